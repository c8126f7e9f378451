/* Fixed-width names used throughout the stack's records and signatures,
 * and the export and calling-convention macros of its libraries. */
#ifndef ORVEX_TYPES_H
#define ORVEX_TYPES_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GLIBC__) || defined(__linux__)
#include <sys/types.h> /* u_int8_t ... u_int64_t */
#else
typedef uint8_t u_int8_t;
typedef uint16_t u_int16_t;
typedef uint32_t u_int32_t;
typedef uint64_t u_int64_t;
#endif

/* Marks an export of a library's .def list. Windows exports come from each DLL's .def file;
 * on ELF the symbol is made visible and the library's export list keeps it. */
#if defined(_WIN32)
#define ORVEX_EXPORT
#else
#define ORVEX_EXPORT __attribute__((visibility("default")))
#endif

/* The Win32 standard calling convention (callee pops), for the host API and
 * the virtual device's injector, as GCC and clang (__i386__) and MSVC
 * (_M_IX86) spell it. Elsewhere the platform's only convention. */
#if defined(_WIN32) && defined(_MSC_VER) && defined(_M_IX86)
#define ORVEX_STDCALL __stdcall
#elif defined(_WIN32) && defined(__i386__)
#define ORVEX_STDCALL __attribute__((stdcall))
#else
#define ORVEX_STDCALL
#endif

/* The symbol a host's reference to a standard-call export binds to. The
 * DLL exports each one under its bare name (Orvex_Stub_SendData), and the
 * import libraries, made from the shipped .def files by any tool, name it
 * bare as well (_Orvex_Stub_SendData), where the compiler's own reference
 * would carry the argument bytes (_Orvex_Stub_SendData@28). GCC and clang
 * take the bare symbol as the declaration's assembler name; for MSVC,
 * orvex_host.h names it as the decorated symbol's alternate. */
#if defined(_WIN32) && defined(__i386__) && !defined(_MSC_VER)
#define ORVEX_BARE_SYMBOL(name) __asm__("_" #name)
#else
#define ORVEX_BARE_SYMBOL(name)
#endif

/* The C calling convention (the caller pops), with which the stack calls
 * every callback, hook and table operation and with which libfacet's
 * exports are called. Spelled on every function type of the headers, so a
 * host built with another default (MSVC /Gz, stdcall) still matches the
 * stack: a callback of the wrong convention then fails to compile instead
 * of corrupting the stack at its first call. */
#if defined(_WIN32) && defined(_MSC_VER) && defined(_M_IX86)
#define ORVEX_CDECL __cdecl
#elif defined(_WIN32) && defined(__i386__)
#define ORVEX_CDECL __attribute__((cdecl))
#else
#define ORVEX_CDECL
#endif

/* The headers need C99 or C++11 at least (inline functions, <stdint.h>,
 * declarations in for loops). Before C11, a check of a record's size is an
 * array declaration whose size is negative when the check fails: always
 * the same object of the same type, so any number of them may coexist. */
#ifdef __cplusplus
#define ORVEX_EXTERN_C extern "C"
#define ORVEX_STATIC_ASSERT static_assert
#else
#define ORVEX_EXTERN_C
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ORVEX_STATIC_ASSERT _Static_assert
#else
#define ORVEX_STATIC_ASSERT(cond, text) extern char orvex_static_assert_holds[(cond) ? 1 : -1]
#endif
#endif

/* True where records must have their exact Win32 sizes and offsets. */
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define ORVEX_WIN32_ABI 1
#else
#define ORVEX_WIN32_ABI 0
#endif

#endif
