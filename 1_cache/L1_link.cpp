// The packet list of one task.
#include "L1_link.h"

#include <cstring>
#include <new>

namespace {

// A packet and its bytes in one block: one allocation per push, and the
// bytes released with the packet. Consumed packets give up their bytes in
// name only (pu8Data null, size 0) until the packet itself goes.
L1_NODE_T* new_packet(const L1_NODE_T& item)
{
    void* block = ::operator new(sizeof(L1_NODE_T) + item.elem.lDataSize, std::nothrow);
    if (block == nullptr)
        return nullptr;
    auto* node = new (block) L1_NODE_T();
    auto* data = reinterpret_cast<u_int8_t*>(node + 1);
    if (item.elem.lDataSize > 0 && item.elem.pu8Data != nullptr)
        std::memcpy(data, item.elem.pu8Data, item.elem.lDataSize);
    node->elem.u8State = item.elem.u8State;
    node->elem.lDataSize = item.elem.lDataSize;
    node->elem.u32id = item.elem.u32id;
    node->elem.pu8Data = data;
    node->next = nullptr;
    return node;
}

void release_packet(L1_NODE_T* node)
{
    node->~L1_NODE_T();
    ::operator delete(node);
}

// The task's counts as a packet enters or leaves its list.
void count_in(L0_ELEMENT_T& task, const L1_ELEMENT_T& packet)
{
    ++task._held_count;
    if (packet.u8State == e_DATA_UNUSED) {
        ++task._unused_count;
        task._unused_bytes += packet.lDataSize;
    }
}

// Reads the packet's state and length, so it has to run before the packet is released.
void count_out(L0_ELEMENT_T& task, const L1_ELEMENT_T& packet)
{
    --task._held_count;
    if (packet.u8State == e_DATA_UNUSED) {
        --task._unused_count;
        task._unused_bytes -= packet.lDataSize;
    }
}

} // namespace

// Links a packet in id order. In-order arrivals continue from the previous
// insertion point, so they cost one step each.
static E_TASKTYPE L1_Insert(L0_NODE_T* pL0Node, L1_NODE_T* pL1Node_in)
{
    if (pL0Node == nullptr)
        return e_FAIL;
    L0_ELEMENT_T& task = pL0Node->elem;
    const u_int32_t id = pL1Node_in->elem.u32id;
    if (task.head == nullptr) {
        pL1Node_in->next = nullptr;
        task.head = pL1Node_in;
        task.tail = pL1Node_in;
        return e_OK;
    }

    L1_NODE_T* prev = nullptr;
    L1_NODE_T* at = task.head;
    // An id equal to the cursor's starts at the head, so that the walk meets the packet already
    // holding it. The packets skipped have ids not above the cursor's, so none can match a greater
    // id.
    if (task._push_current != nullptr && task._push_current != task.head && id > task._push_current->elem.u32id) {
        prev = task._push_current;
        at = prev->next;
    }
    for (; at != nullptr; at = at->next) {
        // In this mode the packet already held stays and the new one is refused. In other modes
        // equal ids stand side by side in arrival order, because the walk stops only at a greater
        // id.
        if (at->elem.u32id == id && task.u8Mode == eBOX_REPLACE)
            return e_FAIL;
        if (at->elem.u32id > id)
            break;
        prev = at;
    }

    // The cursor is the new packet's predecessor, not the packet itself: after 1, 2, 3 arrive it
    // rests on 2, and 4 steps over 3 to the end. It is null after an insertion at the head.
    task._push_current = prev;
    if (prev == nullptr) {
        pL1Node_in->next = task.head;
        task.head = pL1Node_in;
    } else {
        pL1Node_in->next = prev->next;
        prev->next = pL1Node_in;
    }
    if (pL1Node_in->next == nullptr)
        task.tail = pL1Node_in;
    return e_OK;
}

// Leaves l0UsedMemSize alone; push adds the bytes to the task and the cache when this returns
// e_OK.
E_TASKTYPE L1_Push(L0_NODE_T* pL0Node, L1_NODE_T item)
{
    if (pL0Node == nullptr)
        return e_FAIL;
    L1_NODE_T* node = new_packet(item);
    if (node == nullptr)
        return e_MEM_NOT_ENOUGH;

    L0_ELEMENT_T& task = pL0Node->elem;
    if (L1_Insert(pL0Node, node) == e_OK) {
        count_in(task, node->elem);
        // Keeps every unconsumed packet at or after the pop cursor.
        if (task._pop_current != nullptr && task._pop_current->elem.u32id > node->elem.u32id)
            task._pop_current = node;
        return e_OK;
    }
    // A repeated packet still shows that its sender is alive.
    task.u32TimeStamp = cache_time_stamp();
    // The copy was not linked or counted, so releasing it leaves the counts right.
    release_packet(node);
    return e_FAIL;
}

// Does not consume: the same packet comes back until L1_Tag marks it or one with a lower id is
// pushed. The packet stays owned by the list.
L1_NODE_T* L1_Pop(L0_NODE_T* pL0Node)
{
    if (pL0Node == nullptr)
        return nullptr;
    L0_ELEMENT_T& task = pL0Node->elem;
    for (L1_NODE_T* at = task._pop_current != nullptr ? task._pop_current : task.head; at != nullptr; at = at->next) {
        if (at->elem.u8State == e_DATA_UNUSED) {
            task._pop_current = at;
            return at;
        }
    }
    return nullptr;
}

// The first packet with `id`, searched from `cursor` when the id lies beyond
// it, else from the head; the cursor moves to the packet found. Packets are
// in ascending id order, so every packet up to the cursor has an id not
// above the cursor's: a greater id is first found after it, and the result
// is the head scan's. Peek and tag each keep a cursor of their own.
static L1_NODE_T* find_from_cursor(L0_ELEMENT_T& task, L1_NODE_T*& cursor, u_int32_t id)
{
    L1_NODE_T* at = task.head;
    if (cursor != nullptr && id > cursor->elem.u32id)
        at = cursor->next;
    for (; at != nullptr; at = at->next) {
        if (at->elem.u32id == id) {
            cursor = at;
            return at;
        }
        // Ids ascend, so no later packet can match. A miss leaves the cursor where it was.
        if (at->elem.u32id > id)
            break;
    }
    return nullptr;
}

L1_NODE_T* L1_Peek(L0_NODE_T* pL0_Node, u_int32_t id)
{
    if (pL0_Node == nullptr)
        return nullptr;
    return find_from_cursor(pL0_Node->elem, pL0_Node->elem._peek_current, id);
}

static L1_NODE_T* L1_Select(L0_NODE_T* pL0Node, u_int32_t id)
{
    if (pL0Node == nullptr)
        return nullptr;
    return find_from_cursor(pL0Node->elem, pL0Node->elem._sel_current, id);
}

E_TASKTYPE L1_Tag(L0_NODE_T* pL0Node, u_int32_t u32id, u_int16_t u16option)
{
    if (pL0Node == nullptr)
        return e_FAIL;
    L1_NODE_T* packet = L1_Select(pL0Node, u32id);
    if (packet == nullptr)
        return e_FAIL;
    // Tagging a consumed packet again must not lower these counts twice. The length is taken off
    // now because releasing the data sets it to 0; l0UsedMemSize follows at the next L1_Update.
    if (packet->elem.u8State == e_DATA_UNUSED) {
        --pL0Node->elem._unused_count;
        pL0Node->elem._unused_bytes -= packet->elem.lDataSize;
    }
    // Set before the release below, since L1_FreeOneNodeRes skips unconsumed packets and count_out
    // would subtract this one a second time.
    packet->elem.u8State = e_DATA_USED;
    if (u16option == eTAG_REMOVE)
        L1_FreeOneNodeRes(packet);
    else if (u16option == eTAG_DELETE)
        L1_Delete1Node(pL0Node, packet);
    return e_OK;
}

void L1_FreeOneNodeRes(L1_NODE_T* l1)
{
    if (l1 == nullptr)
        return;
    L1_ELEMENT_T& packet = l1->elem;
    if (packet.pu8Data != nullptr && packet.lDataSize != 0 && packet.u8State == e_DATA_USED) {
        packet.pu8Data = nullptr; // the bytes live in the packet's block
        packet.lDataSize = 0;
    }
}

void L1_FreeUsedNodeRes(L0_NODE_T* pL0_Node)
{
    if (pL0_Node == nullptr)
        return;
    for (L1_NODE_T* at = pL0_Node->elem.head; at != nullptr; at = at->next)
        L1_FreeOneNodeRes(at);
}

void L1_Delete1Node(L0_NODE_T* pL0Node, L1_NODE_T* pL1Node_in)
{
    if (pL0Node == nullptr || pL1Node_in == nullptr)
        return;
    L0_ELEMENT_T& task = pL0Node->elem;
    L1_NODE_T* prev = nullptr;
    L1_NODE_T* at = task.head;
    // Matches by address, as several packets may share an id.
    while (at != nullptr && at != pL1Node_in) {
        prev = at;
        at = at->next;
    }
    if (at == nullptr)
        return;

    L1_FreeOneNodeRes(at);
    // A cursor left on the packet would point to freed memory. Null makes the next search start at
    // the head.
    if (task._pop_current == at)
        task._pop_current = nullptr;
    if (task._sel_current == at)
        task._sel_current = nullptr;
    if (task._push_current == at)
        task._push_current = nullptr;
    if (task._peek_current == at)
        task._peek_current = nullptr;

    if (prev == nullptr)
        task.head = at->next;
    else
        prev->next = at->next;
    if (task.tail == at)
        task.tail = prev;
    count_out(task, at->elem);
    release_packet(at);
}

void L1_FreeAllNode(L0_NODE_T* pL0_Node)
{
    if (pL0_Node == nullptr)
        return;
    L0_ELEMENT_T& task = pL0_Node->elem;
    for (L1_NODE_T* at = task.head; at != nullptr;) {
        // Read first, because the release destroys the link.
        L1_NODE_T* next = at->next;
        release_packet(at);
        at = next;
    }
    task.head = task.tail = nullptr;
    task._push_current = task._pop_current = task._sel_current = task._peek_current = nullptr;
    // l0UsedMemSize keeps its value; unlink_and_release has already taken it off the cache's
    // total.
    task._held_count = task._unused_count = task._unused_bytes = 0;
}

// Reads the kept counts without a walk and leaves the task's state unchanged. A task that expects
// 0 packets and holds none gives e_OK.
E_TASKTYPE L1_CheckComplete(L0_NODE_T* pL0_Node)
{
    if (pL0_Node == nullptr)
        return e_FAIL;
    const L0_ELEMENT_T& task = pL0_Node->elem;
    // The held count is compared in 16 bits, as the packet count is kept.
    return task._unused_count == 0 && static_cast<u_int16_t>(task._held_count) == task.u16NodeCnt ? e_OK : e_FAIL;
}

void L1_Update(L0_NODE_T* pL0Node)
{
    if (pL0Node == nullptr)
        return;
    L0_ELEMENT_T& task = pL0Node->elem;
    // Counts only packets still linked: 5 held with 2 unconsumed gives 3, and a packet deleted by
    // eTAG_DELETE no longer counts.
    const u_int32_t consumed = task._held_count - task._unused_count;
    task.l0UsedMemSize = task._unused_bytes;
    task.size = static_cast<u_int16_t>(task._held_count);
    // Only marks the task; L0_Update unlinks it in its next sweep, which recount_task brings about
    // by raising the cache's _complete_count.
    if (task.u8TaskType == eBOX_FINITE && consumed == task.u16NodeCnt)
        task.u8TaskState = E_TASK_COMPLETE;
}
