/* The task cache (libspool): named caches, each a queue object holding a
 * priority-ordered list of tasks, each task an id-ordered list of packets,
 * with a per-cache memory limit and data time-out.
 *
 * Other libraries bind to Cache_Open, Cache_Close and SYSClock only; every
 * other operation is reached through the operation table of the T_QUEUE
 * that Cache_Open returns. Records are in-memory records with natural
 * alignment; their Win32 sizes and offsets are asserted below. */
#ifndef DLL_CACHE_H
#define DLL_CACHE_H

#include <string.h>

#include "hal_interface.h"
#include "shared_word.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the operations and states of tasks and packets: two sets that
 * share values. Every operation returns a result code (set may also return
 * -1); tasks and packets store state codes. */
typedef enum _E_TASKTYPE_ {
    e_OK = 0,             /* result: success */
    e_TASK_INIT = 0,      /* task state: not complete */
    e_FAIL = 1,           /* result: failure, not found, or not complete */
    E_TASK_COMPLETE = 1,  /* task state: complete */
    e_MEM_NOT_ENOUGH = 2, /* result: allocation failed */
    e_DATA_PROCESSED = 2,
    e_DATA_NULL = 3,      /* result: cache empty, or no task or packet to deliver */
    e_DATA_UNUSED = 3,    /* packet state: stored, not yet consumed */
    e_DATA_FULL = 4,      /* result: the task's data ceiling would be exceeded */
    e_DATA_USED = 4,      /* packet state: consumed (tagged) */
    e_DATA_OVERDUE = 5,
    e_PARAM_ERROR = 5,
    e_MAX = 6,
    e_DATA_VIRGIN = 10,
    e_DATA_DONE = 11,
    E_TASK_UNDO = 12
} E_TASKTYPE;

/* What tag does to a packet besides marking it consumed. */
typedef enum _E_OPTION_ {
    eTAG_DEF = 0,    /* keep the packet and its data until the task goes */
    eTAG_REMOVE = 1, /* release the data, keep the packet record */
    eTAG_DELETE = 2  /* remove the packet */
} E_OPTION;

/* Task type: finite tasks are held to the cache's memory limit and
 * complete; any non-zero type is infinite. */
enum _E_BOX_TYPE_ { eBOX_FINITE = 0, eBOX_INFINITE = 1 };

/* Task mode: a second packet with an id already present is refused
 * (REPLACE) or stored after it (INSERT). */
enum _E_BOX_MODE_ { eBOX_REPLACE = 0, eBOX_INSERT = 1 };

/* Task priority: higher values are listed first; 0 is the lowest. */
enum _E_TL_PRIORITY_ { ePRIORITY_MIN = 1, ePRIORITY_NORM = 2, ePRIORITY_HIGH = 3 };

/* Whether storing a packet refreshes its task's time stamp. */
enum _E_TIMESTAMP_ { eTS_DEF = 0, eTS_NOTUPDATE = 1 };

/* Options of get and set. */
enum _E_CMD_ {
    CMD_INIT = 0,
    CMD_GETTASKCNT = 1,
    CMD_GETTASKNODECNT = 2,
    CMD_SELUTAG = 3,
    CMD_GETUTAGLIST = 4,
    CMD_CHECKCOMPLETE = 5,
    CMD_GETNEWESTUTAG = 6,
    CMD_SET_TIMECLOCK = 7,
    CMD_MAX = 8
};

/* Parameters of a cache, given by value to Cache_Open. */
typedef struct _QueueParam_ {
    u_int32_t u32LimitMemSize;   /* bytes of unconsumed data finite tasks may claim */
    u_int32_t u32DataTimeOutSec; /* seconds after a task's last stamp at which it is dropped */
} T_QUEUEPARAM;

/* The accounting of one cache. */
typedef struct _TaskControlCenter_ {
    u_int32_t u32LimitMemSize;
    u_int32_t u32UseMemSize; /* unconsumed bytes of all tasks, as of the last recount */
    u_int32_t u32DataTimeOutSec;
} TCC_T;

/* A new task, given by value to create. */
typedef struct _Box_ {
    union _UTAG_ UTAG;
    u_int32_t u32TotalDataSize; /* the task's ceiling of unconsumed bytes */
    u_int16_t u16PacketCnt;     /* packets that make the task complete */
    u_int8_t u8Priority : 2;    /* _E_TL_PRIORITY_ */
    u_int8_t u8Mode : 1;        /* _E_BOX_MODE_ */
    u_int8_t u8Type : 3;        /* _E_BOX_TYPE_ */
    u_int8_t u8Reserve : 2;
    u_int8_t uDestMac[8]; /* kept with the task; the first 6 bytes are reported */
} T_Box;

/* A packet, given by value to push. The cache copies the bytes and never
 * keeps pu8Data: the caller may reuse its buffer when push returns. */
typedef struct _DataBlock_ {
    union _UTAG_ UTAG;
    u_int16_t u16DataSize;
    u_int16_t bIsUpdateTimestamp; /* _E_TIMESTAMP_ */
    u_int32_t u32ID;              /* ordering key inside the task */
    const u_int8_t* pu8Data;
} T_DataBlock;

/* What pop and peek deliver. pu8Data points at the cache's own copy of the
 * packet's bytes; it stays valid only until that packet's data is released
 * (tag with eTAG_REMOVE or eTAG_DELETE, removal of the task, close), so the
 * caller copies what it needs before letting any such operation run. */
typedef struct _T_TASKDATA_OUT_ {
    union _UTAG_ UTAG;
    struct _TASK_ {
        u_int32_t u32TotalDataSize;
        u_int16_t u16PacketCnt;
        u_int8_t u8Priority : 3;
        u_int8_t u8Type : 5;
        u_int8_t uDestMac[8]; /* the first 6 bytes are filled */
    } TB_Info;
    struct _PACKET_ {
        u_int32_t u32ID;
        u_int16_t u16Cnt;  /* the task's packet count */
        u_int8_t u8State;  /* e_DATA_UNUSED or e_DATA_USED */
        u_int16_t u16DataSize;
    } DB_Packet;
    u_int8_t* pu8Data;
} T_TASKDATA_OUT;

/* ---- Packet list -------------------------------------------------------- */

typedef struct _L1_ELEMENT_T_ {
    u_int8_t u8State;    /* e_DATA_UNUSED, or e_DATA_USED once tagged */
    u_int16_t lDataSize; /* 0 once the data is released */
    u_int32_t u32id;
    u_int8_t* pu8Data; /* the cache's copy; null once released */
} L1_ELEMENT_T;

typedef struct _L1_NODE_T_ {
    L1_ELEMENT_T elem;
    struct _L1_NODE_T_* next;
} L1_NODE_T;

/* ---- Task list ---------------------------------------------------------- */

typedef struct _L0_ELEMENT_T_ {
    union _UTAG_ UTAG;
    u_int8_t uDestMac[8];
    u_int8_t u8Priority : 2;
    u_int8_t u8Mode : 1;
    u_int8_t u8TaskState : 2; /* e_TASK_INIT or E_TASK_COMPLETE */
    u_int8_t u8TaskType : 3;  /* 0 finite, anything else infinite */
    u_int16_t size;           /* packets held, as of the last packet recount */
    u_int16_t u16NodeCnt;     /* packets expected */
    u_int32_t u32TotalSize;   /* ceiling of unconsumed bytes */
    L1_NODE_T* head;
    L1_NODE_T* tail;
    L1_NODE_T* _push_current; /* insertion point of the last stored packet */
    L1_NODE_T* _pop_current;  /* packet last delivered by pop */
    L1_NODE_T* _sel_current;  /* packet last found by tag */
    u_int32_t u32TimeStamp;   /* SYSClock of the last refresh; 0: never stamped */
    u_int32_t l0UsedMemSize;  /* unconsumed bytes of this task */
    /* Packet last found by peek: ascending peeks (the transmit engine's
     * pattern) continue from here instead of rescanning from the head. */
    L1_NODE_T* _peek_current;
    /* Packets held, how many of them are unconsumed and their bytes: kept up
     * by every change of the packet list, so that a recount or a completeness
     * check needs no walk over the packets. */
    u_int32_t _held_count;
    u_int32_t _unused_count;
    u_int32_t _unused_bytes;
} L0_ELEMENT_T;

typedef struct _L0_NODE_T_ {
    L0_ELEMENT_T elem;
    struct _L0_NODE_T_* next;
} L0_NODE_T;

/* ---- Queue object ------------------------------------------------------- */

struct os_critical_section;
typedef struct _T_QUEUE_ T_QUEUE;

/* Each operation holds the cache's mutex for its whole run; a sequence of
 * operations is not atomic. Tags are compared as 64-bit keys; a key of 0
 * addresses the first task. get and set carry a key's address in lparam or
 * wparam where an option says so; lparam is pointer-sized (a 32-bit word
 * on Win32, 64 bits on 64-bit Linux, so a key's address fits). */
struct _T_QUEUE_ {
    L0_NODE_T* _head;
    L0_NODE_T* _tail;
    L0_NODE_T* _current; /* task found by the last successful lookup */
    E_TASKTYPE (*create)(T_QUEUE* queue, T_Box box);
    E_TASKTYPE (*push)(T_QUEUE* queue, T_DataBlock db);
    E_TASKTYPE (*pop)(T_QUEUE* queue, u_int64_t uTag, T_TASKDATA_OUT* pTD_Out);
    E_TASKTYPE (*peek)(T_QUEUE* queue, u_int64_t uTag, u_int16_t u16id, T_TASKDATA_OUT* pTD_Out);
    E_TASKTYPE (*tag)(T_QUEUE* queue, u_int64_t uTag, u_int32_t u32id, E_OPTION eParam);
    E_TASKTYPE (*del)(T_QUEUE* queue, u_int64_t uTag);
    E_TASKTYPE (*update)(T_QUEUE* queue, u_int64_t uTag);
    E_TASKTYPE (*get)(T_QUEUE* queue, u_int16_t u16Option, uintptr_t lparam, unsigned int* wparam);
    int (*set)(T_QUEUE* queue, u_int16_t u16Option, uintptr_t lparam, unsigned int* wparam); /* e_OK or -1 */
    E_TASKTYPE (*close)(T_QUEUE* queue);
    /* Tasks as of the last recount. Written with atomic stores, because
     * pop, peek and tag test it before taking the mutex; read it without
     * the mutex through cache_task_count. */
    int32_t _size;
    struct os_critical_section* _lockMutex; /* null: the queue is not locked */
    TCC_T _tcc;
    /* The recount's results kept up by every change of the list (a task
     * linked or removed, a change of a task's l0UsedMemSize): the number of
     * tasks and the sum of their l0UsedMemSize. A recount copies them into
     * _size and _tcc.u32UseMemSize. */
    int32_t _task_count;
    u_int32_t _used_bytes;
    /* Tasks marked complete and still listed: the sweep has work to do. */
    u_int32_t _complete_count;
    /* While _stamps_noted is set, every stamped task's stamp lies at most
     * _stamp_span ms before _stamp_newest, counted on the wrapping 32-bit
     * clock. No task can be overdue while now - _stamp_newest + _stamp_span
     * stays within the data time-out, so the sweep need not walk the list.
     * Stamps change only through the operations, which widen the span. */
    u_int32_t _stamps_noted;
    u_int32_t _stamp_newest;
    u_int32_t _stamp_span;
};

/* Opens the cache of that name (at most 127 characters), or returns the one
 * already open under it, whose first parameters stay. Null for a null,
 * empty or too long name, or when all eight slots are in use. The queue
 * object stays at its address until Cache_Close. */
ORVEX_EXPORT T_QUEUE* Cache_Open(const char* pName, T_QUEUEPARAM QueueParam_in);

/* Releases every task and packet of the named cache and frees its slot;
 * the queue object must not be used afterwards. e_OK, also for a name that
 * is not open; e_FAIL for a null or empty name. Not to be run concurrently
 * with Cache_Open or with any operation on that cache. */
ORVEX_EXPORT E_TASKTYPE Cache_Close(const char* pName);

/* Milliseconds of the monotonic clock as a wrapping signed 32-bit value;
 * differences are taken as unsigned 32-bit. Any thread. */
ORVEX_EXPORT int32_t SYSClock(void);

/* Puts a queue object into its empty state and fills its operation table;
 * the mutex, _current and _tcc are left to the caller. */
ORVEX_EXPORT void createQueue(T_QUEUE* pQueue);

/* Runs the queue's own close. */
ORVEX_EXPORT void destoryQueue(T_QUEUE* queue);

/* The number of tasks as of the last recount, read without the mutex. */
static inline int32_t cache_task_count(const T_QUEUE* queue)
{
    return ORVEX_WORD_LOAD(queue->_size);
}

/* The receive task of a layer's receive cache: one infinite task per
 * incoming tag, never complete, exempt from the memory limit. */
static inline T_Box cache_receive_task_box(u_int64_t key)
{
    T_Box box;
    memset(&box, 0, sizeof box);
    box.UTAG.key = key;
    box.u32TotalDataSize = 0xFFFFFFFFu;
    box.u16PacketCnt = 0xFFFF;
    box.u8Priority = ePRIORITY_NORM;
    box.u8Mode = eBOX_REPLACE;
    box.u8Type = eBOX_INFINITE;
    return box;
}

#ifdef __cplusplus
}
#endif

#if ORVEX_WIN32_ABI
ORVEX_STATIC_ASSERT(sizeof(T_QUEUEPARAM) == 8 && sizeof(TCC_T) == 12, "cache parameters");
ORVEX_STATIC_ASSERT(offsetof(T_Box, u32TotalDataSize) == 8 && offsetof(T_Box, u16PacketCnt) == 12 &&
                        offsetof(T_Box, uDestMac) == 15 && sizeof(T_Box) == 24,
                    "T_Box: bit-field byte at offset 14");
ORVEX_STATIC_ASSERT(offsetof(T_DataBlock, u16DataSize) == 8 && offsetof(T_DataBlock, bIsUpdateTimestamp) == 10 &&
                        offsetof(T_DataBlock, u32ID) == 12 && offsetof(T_DataBlock, pu8Data) == 16 &&
                        sizeof(T_DataBlock) == 24,
                    "T_DataBlock");
ORVEX_STATIC_ASSERT(offsetof(T_TASKDATA_OUT, TB_Info) == 8 && offsetof(T_TASKDATA_OUT, TB_Info.uDestMac) == 15 &&
                        offsetof(T_TASKDATA_OUT, DB_Packet) == 24 &&
                        offsetof(T_TASKDATA_OUT, DB_Packet.u8State) == 30 &&
                        offsetof(T_TASKDATA_OUT, DB_Packet.u16DataSize) == 32 &&
                        offsetof(T_TASKDATA_OUT, pu8Data) == 36 && sizeof(T_TASKDATA_OUT) == 40,
                    "T_TASKDATA_OUT: bit-field byte of TB_Info at offset 14");
ORVEX_STATIC_ASSERT(offsetof(T_QUEUE, create) == 12 && offsetof(T_QUEUE, close) == 48 &&
                        offsetof(T_QUEUE, _size) == 52 && offsetof(T_QUEUE, _lockMutex) == 56 &&
                        offsetof(T_QUEUE, _tcc) == 60 && offsetof(T_QUEUE, _task_count) == 72 &&
                        offsetof(T_QUEUE, _stamp_span) == 92 && sizeof(T_QUEUE) == 96,
                    "T_QUEUE: three task pointers, ten operations, size, mutex, accounting, sweep state");
#endif

#endif
