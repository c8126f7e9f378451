/* The task list of a cache and the ten operations of its queue object.
 * The operations are exported under their own names (close only on
 * Windows, where the .def maps it to L0_Close: on ELF it would replace the
 * C library's close); every library reaches them through T_QUEUE. */
#ifndef L0_LINK_H
#define L0_LINK_H

#include "dll_cache.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The operation table, in its order. */
ORVEX_EXPORT E_TASKTYPE create(T_QUEUE* queue, T_Box box);
ORVEX_EXPORT E_TASKTYPE push(T_QUEUE* queue, T_DataBlock db);
ORVEX_EXPORT E_TASKTYPE pop(T_QUEUE* queue, u_int64_t uTag, T_TASKDATA_OUT* pTD_Out);
ORVEX_EXPORT E_TASKTYPE peek(T_QUEUE* queue, u_int64_t uTag, u_int16_t u16id, T_TASKDATA_OUT* pTD_Out);
ORVEX_EXPORT E_TASKTYPE tag(T_QUEUE* queue, u_int64_t uTag, u_int32_t u32id, E_OPTION eParam);
ORVEX_EXPORT E_TASKTYPE del(T_QUEUE* queue, u_int64_t uTag);
ORVEX_EXPORT E_TASKTYPE update(T_QUEUE* queue, u_int64_t uTag);
ORVEX_EXPORT E_TASKTYPE get(T_QUEUE* queue, u_int16_t u16Option, uintptr_t lparam, unsigned int* wparam);
ORVEX_EXPORT int set(T_QUEUE* queue, u_int16_t u16Option, uintptr_t lparam, unsigned int* wparam);
E_TASKTYPE L0_Close(T_QUEUE* queue); /* the table's close */

/* Task-level functions, called with the mutex held. */
/* The task of that key (0: the first) or null; its 0-based position
 * through pu32offset when that is not null. */
L0_NODE_T* L0_Selcet(T_QUEUE* queue, u_int64_t u64key, u_int32_t* pu32offset);
/* Unlinks and releases one task with its packets. e_OK or e_FAIL. */
ORVEX_EXPORT E_TASKTYPE L0_Remove(T_QUEUE* queue, u_int64_t uTag);
/* Clears the counts and the stamp window the sweep keeps, for a queue that
 * holds no task. */
void L0_ResetSweepState(T_QUEUE* queue);
/* Drops overdue and completed tasks, then recounts _size and the used bytes. */
ORVEX_EXPORT void L0_Update(T_QUEUE* queue);

/* The registry slot (0 to 7) holding this queue object, or -1 for a queue
 * set up outside the registry. */
int cache_slot_of(const T_QUEUE* queue);
#define CACHE_SLOT_COUNT 8

#ifdef __cplusplus
}
#endif

#endif
