/* Words that threads share without a lock: configuration fields, flags,
 * hooks and counts that keep their plain (often volatile) types because
 * records and module state keep their fixed layouts. Each is read and
 * written whole through these macros, so the access is well defined and the
 * thread sanitizer sees it as atomic; the word itself stays a plain field.
 *
 * ORVEX_WORD_LOAD / ORVEX_WORD_STORE: relaxed; a change takes effect at the
 * word's next use and publishes nothing else.
 * ORVEX_WORD_PUBLISH / ORVEX_WORD_ACQUIRE: for a word that hands over what
 * was prepared before it was stored (a hook, a table, a stop request whose
 * waiter then reads state).
 *
 * A word that is changed by a read-modify-write (a claim taken once, a
 * count of writers) is a std::atomic of its own instead. For C and C++. */
#ifndef ORVEX_SHARED_WORD_H
#define ORVEX_SHARED_WORD_H

#define ORVEX_WORD_LOAD(word) __atomic_load_n(&(word), __ATOMIC_RELAXED)
#define ORVEX_WORD_STORE(word, value) __atomic_store_n(&(word), (value), __ATOMIC_RELAXED)
#define ORVEX_WORD_ACQUIRE(word) __atomic_load_n(&(word), __ATOMIC_ACQUIRE)
#define ORVEX_WORD_PUBLISH(word, value) __atomic_store_n(&(word), (value), __ATOMIC_RELEASE)

#endif
