/* The packet list of one task: packets in ascending id order, three cursors
 * that keep in-order traffic cheap, consumption and completion tests.
 * Every function runs with the cache's mutex held by the calling task-list
 * operation and takes no lock of its own. */
#ifndef L1_LINK_H
#define L1_LINK_H

#include "dll_cache.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies item's bytes into a new packet and links it in id order.
 * e_OK stored; e_FAIL refused as a duplicate (the task's stamp is
 * refreshed) or no task; e_MEM_NOT_ENOUGH nothing stored for lack of memory. */
ORVEX_EXPORT E_TASKTYPE L1_Push(L0_NODE_T* pL0Node, L1_NODE_T item);
/* The next unconsumed packet at or after the pop cursor, or null. */
ORVEX_EXPORT L1_NODE_T* L1_Pop(L0_NODE_T* pL0Node);
/* The first packet with that id, in any state, or null. */
ORVEX_EXPORT L1_NODE_T* L1_Peek(L0_NODE_T* pL0_Node, u_int32_t id);
/* Marks the packet consumed, then releases its data (eTAG_REMOVE) or the
 * packet (eTAG_DELETE). e_FAIL for no task or no such packet. */
ORVEX_EXPORT E_TASKTYPE L1_Tag(L0_NODE_T* pL0Node, u_int32_t u32id, u_int16_t u16option);
/* Unlinks and releases that very packet; nothing if it is not in the list. */
ORVEX_EXPORT void L1_Delete1Node(L0_NODE_T* pL0Node, L1_NODE_T* pL1Node_in);
/* Releases the data of a consumed packet; an unconsumed one keeps it. */
ORVEX_EXPORT void L1_FreeOneNodeRes(L1_NODE_T* l1);
/* L1_FreeOneNodeRes on every packet of the task. */
ORVEX_EXPORT void L1_FreeUsedNodeRes(L0_NODE_T* pL0_Node);
/* Releases every packet and its data, whatever its state. */
ORVEX_EXPORT void L1_FreeAllNode(L0_NODE_T* pL0_Node);
/* e_OK when every packet present is consumed and their number equals the
 * expected count; e_FAIL otherwise. */
ORVEX_EXPORT E_TASKTYPE L1_CheckComplete(L0_NODE_T* pL0_Node);
/* Recounts size and unconsumed bytes; completes a finite task whose
 * consumed packets reach the expected count. */
ORVEX_EXPORT void L1_Update(L0_NODE_T* pL0Node);

#ifdef __cplusplus
}

/* A task time stamp for now. A reading of 0 would mean "never stamped", so
 * that one millisecond of the clock's cycle is stamped as 1 instead. */
inline u_int32_t cache_time_stamp()
{
    const auto now = static_cast<u_int32_t>(SYSClock());
    return now != 0 ? now : 1u;
}
#endif

#endif
