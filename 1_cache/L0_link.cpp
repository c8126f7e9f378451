// The task list of a cache and the operations of its queue object.
#include "L0_link.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "L1_link.h"
#include "os.h"
#include "shared_word.h"

namespace {

// Holds the cache's mutex for the whole operation. A queue set up by
// createQueue alone has no mutex and is used from one thread.
struct cache_lock : os_cs_guard {
    explicit cache_lock(T_QUEUE* queue) : os_cs_guard(queue->_lockMutex) {}
};

// _head and _size are read without the mutex by pop, peek and tag (and by
// users through cache_task_count), so every write of them is atomic.
void store_head(T_QUEUE* queue, L0_NODE_T* node) { ORVEX_WORD_STORE(queue->_head, node); }
void store_size(T_QUEUE* queue, int32_t size) { ORVEX_WORD_STORE(queue->_size, size); }

// The test pop, peek and tag make before taking the mutex.
bool holds_tasks(const T_QUEUE* queue)
{
    return ORVEX_WORD_LOAD(queue->_size) > 0 && ORVEX_WORD_LOAD(queue->_head) != nullptr;
}

u_int64_t read_key(const void* address)
{
    u_int64_t key;
    std::memcpy(&key, address, sizeof key);
    return key;
}

void write_key(void* address, u_int64_t key) { std::memcpy(address, &key, sizeof key); }

// The tasks of a registry cache by key, so that a lookup does not walk a
// list that may hold thousands of tasks (one per peer in a receive cache).
// Used under the cache's mutex. Made when the cache's first task is linked;
// when memory for it runs out, the cache walks its list again until it is
// closed.
struct task_index {
    std::unordered_map<u_int64_t, L0_NODE_T*> tasks;
    bool usable = true;
};
task_index* _task_index[CACHE_SLOT_COUNT] = {};

task_index* existing_index(const T_QUEUE* queue)
{
    const int slot = cache_slot_of(queue);
    return slot < 0 ? nullptr : _task_index[slot];
}

void index_add(task_index* index, L0_NODE_T* node)
{
    if (index == nullptr || !index->usable)
        return;
    try {
        index->tasks.emplace(node->elem.UTAG.key, node);
    } catch (const std::bad_alloc&) {
        index->usable = false;
        index->tasks.clear();
    }
}

// Adds a newly linked task to the cache's index, or makes the index from
// the list (which holds that task) when there is none yet.
void index_linked(T_QUEUE* queue, L0_NODE_T* node)
{
    const int slot = cache_slot_of(queue);
    if (slot < 0)
        return;
    task_index*& index = _task_index[slot];
    if (index != nullptr) {
        index_add(index, node);
        return;
    }
    index = new (std::nothrow) task_index;
    for (L0_NODE_T* at = queue->_head; index != nullptr && at != nullptr; at = at->next)
        index_add(index, at);
}

// Widens the cache's stamp window to hold `stamp`. A stamp outside it
// becomes the window's newest end, so a run of fresh stamps keeps the span
// at the time between the oldest and the newest.
void note_stamp(T_QUEUE* queue, u_int32_t stamp)
{
    if (stamp == 0)
        return; // never expires
    if (queue->_stamps_noted == 0) {
        queue->_stamps_noted = 1;
        queue->_stamp_newest = stamp;
        queue->_stamp_span = 0;
        return;
    }
    if (static_cast<u_int32_t>(queue->_stamp_newest - stamp) <= queue->_stamp_span)
        return;
    // A span of the whole clock cycle holds every stamp: the sweep then walks.
    const u_int64_t span =
        static_cast<u_int64_t>(queue->_stamp_span) + static_cast<u_int32_t>(stamp - queue->_stamp_newest);
    queue->_stamp_span = span > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u_int32_t>(span);
    queue->_stamp_newest = stamp;
}

// Whether a walk of the list could drop a task: one is marked complete, or
// the oldest stamp the window allows is past the time-out. An age is taken
// modulo the clock's cycle and so is never above the window's bound.
bool sweep_due(const T_QUEUE* queue, u_int32_t now, u_int64_t timeout_ms)
{
    if (queue->_complete_count > 0)
        return true;
    if (queue->_stamps_noted == 0)
        return false;
    const u_int64_t oldest_age =
        static_cast<u_int64_t>(static_cast<u_int32_t>(now - queue->_stamp_newest)) + queue->_stamp_span;
    return oldest_age > timeout_ms;
}

// The packet recount of one task, with the cache's counts following it.
void recount_task(T_QUEUE* queue, L0_NODE_T* task)
{
    const u_int32_t used_before = task->elem.l0UsedMemSize;
    const bool was_complete = task->elem.u8TaskState == E_TASK_COMPLETE;
    L1_Update(task);
    queue->_used_bytes += task->elem.l0UsedMemSize - used_before;
    if (!was_complete && task->elem.u8TaskState == E_TASK_COMPLETE)
        ++queue->_complete_count;
}

// Unlinks `node`, whose predecessor is `prev` (null for the first task),
// and releases it with all its packets.
void unlink_and_release(T_QUEUE* queue, L0_NODE_T* prev, L0_NODE_T* node)
{
    --queue->_task_count;
    queue->_used_bytes -= node->elem.l0UsedMemSize;
    if (node->elem.u8TaskState == E_TASK_COMPLETE)
        --queue->_complete_count;
    if (task_index* index = existing_index(queue); index != nullptr && index->usable)
        index->tasks.erase(node->elem.UTAG.key);
    if (prev == nullptr)
        store_head(queue, node->next);
    else
        prev->next = node->next;
    if (queue->_tail == node)
        queue->_tail = prev;
    if (queue->_current == node)
        queue->_current = nullptr;
    L1_FreeAllNode(node);
    delete node;
}

void fill_out(const L0_NODE_T* task, const L1_NODE_T* packet, T_TASKDATA_OUT* out)
{
    const L0_ELEMENT_T& t = task->elem;
    out->UTAG = t.UTAG;
    out->TB_Info.u32TotalDataSize = t.u32TotalSize;
    out->TB_Info.u16PacketCnt = t.u16NodeCnt;
    out->TB_Info.u8Priority = t.u8Priority;
    out->TB_Info.u8Type = t.u8TaskType;
    std::memcpy(out->TB_Info.uDestMac, t.uDestMac, 6);
    out->DB_Packet.u32ID = packet->elem.u32id;
    out->DB_Packet.u16Cnt = t.u16NodeCnt;
    out->DB_Packet.u8State = packet->elem.u8State;
    out->DB_Packet.u16DataSize = packet->elem.lDataSize;
    out->pu8Data = packet->elem.pu8Data;
}

} // namespace

L0_NODE_T* L0_Selcet(T_QUEUE* queue, u_int64_t u64key, u_int32_t* pu32offset)
{
    if (pu32offset != nullptr)
        *pu32offset = 0;
    if (queue == nullptr || queue->_size <= 0 || queue->_head == nullptr)
        return nullptr;
    L0_NODE_T* current = queue->_current;
    if (current != nullptr && current->elem.UTAG.key != 0 && current->elem.UTAG.key == u64key) {
        if (pu32offset != nullptr) {
            for (L0_NODE_T* at = queue->_head; at != current; at = at->next)
                ++*pu32offset;
        }
        return current;
    }
    if (u64key == 0) {
        queue->_current = queue->_head;
        return queue->_head;
    }
    if (pu32offset == nullptr) {
        if (task_index* index = existing_index(queue); index != nullptr && index->usable) {
            const auto found = index->tasks.find(u64key);
            if (found == index->tasks.end())
                return nullptr;
            queue->_current = found->second;
            return found->second;
        }
    }
    u_int32_t position = 0;
    for (L0_NODE_T* at = queue->_head; at != nullptr; at = at->next, ++position) {
        if (at->elem.UTAG.key == u64key) {
            queue->_current = at;
            if (pu32offset != nullptr)
                *pu32offset = position;
            return at;
        }
    }
    return nullptr;
}

// Links a new task after every task of its own or a higher priority.
static E_TASKTYPE L0_Insert(T_QUEUE* queue, L0_NODE_T* pL0Node_in)
{
    if (queue == nullptr || pL0Node_in == nullptr)
        return e_FAIL;
    const unsigned priority = pL0Node_in->elem.u8Priority;
    L0_NODE_T* prev = nullptr;
    L0_NODE_T* at = queue->_head;
    // The list is in descending priority: when the last task's is not lower,
    // the new task goes last, and no walk is needed to find that out.
    if (queue->_tail != nullptr && queue->_tail->elem.u8Priority >= priority) {
        prev = queue->_tail;
        at = nullptr;
    }
    while (at != nullptr && at->elem.u8Priority >= priority) {
        prev = at;
        at = at->next;
    }
    pL0Node_in->next = at;
    if (prev == nullptr)
        store_head(queue, pL0Node_in);
    else
        prev->next = pL0Node_in;
    if (at == nullptr)
        queue->_tail = pL0Node_in;
    index_linked(queue, pL0Node_in);
    ++queue->_task_count;
    queue->_used_bytes += pL0Node_in->elem.l0UsedMemSize;
    return e_OK;
}

E_TASKTYPE L0_Remove(T_QUEUE* queue, u_int64_t uTag)
{
    L0_NODE_T* node = L0_Selcet(queue, uTag, nullptr);
    if (node == nullptr)
        return e_FAIL;
    L0_NODE_T* prev = nullptr;
    for (L0_NODE_T* at = queue->_head; at != node; at = at->next)
        prev = at;
    unlink_and_release(queue, prev, node);
    return e_OK;
}

void L0_ResetSweepState(T_QUEUE* queue)
{
    queue->_task_count = 0;
    queue->_used_bytes = 0;
    queue->_complete_count = 0;
    queue->_stamps_noted = 0;
    queue->_stamp_newest = 0;
    queue->_stamp_span = 0;
}

void L0_Update(T_QUEUE* queue)
{
    if (queue == nullptr)
        return;
    const auto now = static_cast<u_int32_t>(SYSClock());
    // In 64 bits, so that a long time-out cannot wrap into a short one.
    const u_int64_t timeout_ms = static_cast<u_int64_t>(queue->_tcc.u32DataTimeOutSec) * 1000u;
    // Most sweeps find nothing to drop (a burst of new receive tasks runs
    // one per task); their recount is the counts kept up by every change.
    if (!sweep_due(queue, now, timeout_ms)) {
        store_size(queue, queue->_task_count);
        queue->_tcc.u32UseMemSize = queue->_used_bytes;
        return;
    }
    // One walk drops, recounts and narrows the stamp window to the tasks left.
    int32_t tasks = 0;
    u_int32_t used = 0;
    bool stamped = false;
    u_int32_t oldest_age = 0;
    L0_NODE_T* prev = nullptr;
    for (L0_NODE_T* at = queue->_head; at != nullptr;) {
        L0_NODE_T* next = at->next;
        const u_int32_t stamp = at->elem.u32TimeStamp;
        const bool overdue = stamp != 0 && static_cast<u_int32_t>(now - stamp) > timeout_ms;
        if (overdue || at->elem.u8TaskState == E_TASK_COMPLETE) {
            unlink_and_release(queue, prev, at);
        } else {
            prev = at;
            ++tasks;
            used += at->elem.l0UsedMemSize;
            if (stamp != 0) {
                stamped = true;
                oldest_age = std::max(oldest_age, static_cast<u_int32_t>(now - stamp));
            }
        }
        at = next;
    }
    store_size(queue, tasks);
    queue->_tcc.u32UseMemSize = used;
    queue->_task_count = tasks;
    queue->_used_bytes = used;
    queue->_complete_count = 0;
    queue->_stamps_noted = stamped ? 1 : 0;
    queue->_stamp_newest = now;
    queue->_stamp_span = oldest_age;
}

E_TASKTYPE create(T_QUEUE* queue, T_Box box)
{
    if (queue == nullptr)
        return e_FAIL;
    cache_lock lock(queue);
    if (L0_Selcet(queue, box.UTAG.key, nullptr) != nullptr)
        return e_OK;
    // In 64 bits: a declared size near 4 GiB must not wrap past the limit.
    if (box.u8Type == eBOX_FINITE &&
        static_cast<u_int64_t>(queue->_tcc.u32UseMemSize) + box.u32TotalDataSize > queue->_tcc.u32LimitMemSize)
        return e_FAIL;

    auto* node = new (std::nothrow) L0_NODE_T();
    if (node == nullptr)
        return e_FAIL; // reported like a task that does not fit; the cache is unchanged
    L0_ELEMENT_T& task = node->elem;
    task.UTAG = box.UTAG;
    std::memcpy(task.uDestMac, box.uDestMac, sizeof task.uDestMac);
    task.u8Priority = box.u8Priority;
    task.u8Mode = box.u8Mode;
    task.u8TaskState = e_TASK_INIT;
    task.u8TaskType = box.u8Type;
    task.u16NodeCnt = box.u16PacketCnt;
    task.u32TotalSize = box.u32TotalDataSize;
    L0_Insert(queue, node);
    L0_Update(queue);
    // A new task is what the next operation usually names (its first packet).
    queue->_current = node;
    return e_OK;
}

E_TASKTYPE push(T_QUEUE* queue, T_DataBlock db)
{
    if (queue == nullptr)
        return e_FAIL;
    cache_lock lock(queue);
    if (db.u16DataSize == 0 || db.pu8Data == nullptr)
        return e_FAIL;
    L0_NODE_T* task = L0_Selcet(queue, db.UTAG.key, nullptr);
    if (task == nullptr)
        return e_FAIL;
    if (static_cast<u_int64_t>(task->elem.l0UsedMemSize) + db.u16DataSize > task->elem.u32TotalSize)
        return e_DATA_FULL;

    L1_NODE_T item = {};
    item.elem.u8State = e_DATA_UNUSED;
    item.elem.lDataSize = db.u16DataSize;
    item.elem.u32id = db.u32ID;
    item.elem.pu8Data = const_cast<u_int8_t*>(db.pu8Data); // only read: L1_Push copies it
    const E_TASKTYPE stored = L1_Push(task, item);
    if (stored == e_OK) {
        if (db.bIsUpdateTimestamp == eTS_DEF)
            task->elem.u32TimeStamp = cache_time_stamp();
        task->elem.l0UsedMemSize += db.u16DataSize;
        queue->_used_bytes += db.u16DataSize;
    }
    // Also after a refusal, which refreshes the stamp in the packet list.
    note_stamp(queue, task->elem.u32TimeStamp);
    // A refused duplicate is not an error for the sender; lost bytes are.
    return stored == e_MEM_NOT_ENOUGH ? e_MEM_NOT_ENOUGH : e_OK;
}

E_TASKTYPE pop(T_QUEUE* queue, u_int64_t uTag, T_TASKDATA_OUT* pTD_Out)
{
    if (queue == nullptr || !holds_tasks(queue))
        return e_DATA_NULL;
    if (pTD_Out == nullptr)
        return e_FAIL;
    cache_lock lock(queue);
    std::memset(pTD_Out, 0, sizeof *pTD_Out);
    L0_NODE_T* task = L0_Selcet(queue, uTag, nullptr);
    if (task == nullptr)
        return e_DATA_NULL;
    pTD_Out->UTAG = task->elem.UTAG;
    L1_NODE_T* packet = L1_Pop(task);
    if (packet == nullptr)
        return e_DATA_NULL;
    fill_out(task, packet, pTD_Out);
    return e_OK;
}

E_TASKTYPE peek(T_QUEUE* queue, u_int64_t uTag, u_int16_t u16id, T_TASKDATA_OUT* pTD_Out)
{
    if (queue == nullptr || !holds_tasks(queue))
        return e_DATA_NULL;
    if (pTD_Out == nullptr)
        return e_FAIL;
    cache_lock lock(queue);
    std::memset(pTD_Out, 0, sizeof *pTD_Out);
    L0_NODE_T* task = L0_Selcet(queue, uTag, nullptr);
    if (task == nullptr || u16id >= task->elem.u16NodeCnt)
        return e_FAIL;
    L1_NODE_T* packet = L1_Peek(task, u16id);
    if (packet == nullptr)
        return e_DATA_NULL;
    fill_out(task, packet, pTD_Out);
    return e_OK;
}

E_TASKTYPE tag(T_QUEUE* queue, u_int64_t uTag, u_int32_t u32id, E_OPTION eParam)
{
    if (queue == nullptr || !holds_tasks(queue))
        return e_DATA_NULL;
    cache_lock lock(queue);
    L1_Tag(L0_Selcet(queue, uTag, nullptr), u32id, static_cast<u_int16_t>(eParam));
    return e_OK;
}

E_TASKTYPE del(T_QUEUE* queue, u_int64_t uTag)
{
    if (queue == nullptr)
        return e_OK;
    cache_lock lock(queue);
    L0_Remove(queue, uTag);
    return e_OK;
}

E_TASKTYPE update(T_QUEUE* queue, u_int64_t uTag)
{
    if (queue == nullptr)
        return e_FAIL;
    cache_lock lock(queue);
    L0_NODE_T* task = L0_Selcet(queue, uTag, nullptr);
    if (task != nullptr)
        recount_task(queue, task);
    L0_Update(queue);
    return task != nullptr ? e_OK : e_FAIL;
}

E_TASKTYPE get(T_QUEUE* queue, u_int16_t u16Option, uintptr_t lparam, unsigned int* wparam)
{
    if (queue == nullptr)
        return e_FAIL;
    cache_lock lock(queue);
    switch (u16Option) {
    case CMD_GETTASKCNT:
        if (wparam != nullptr)
            *wparam = static_cast<unsigned int>(queue->_size);
        return e_OK;
    case CMD_GETTASKNODECNT: {
        if (lparam == 0)
            return e_FAIL;
        L0_NODE_T* task = L0_Selcet(queue, read_key(reinterpret_cast<const void*>(lparam)), nullptr);
        if (task == nullptr)
            return e_FAIL;
        recount_task(queue, task);
        if (wparam != nullptr)
            *wparam = task->elem.size;
        return e_OK;
    }
    case CMD_SELUTAG:
        return e_OK;
    case CMD_GETUTAGLIST: {
        if (wparam == nullptr)
            return e_FAIL;
        auto* keys = reinterpret_cast<u_int8_t*>(wparam);
        int32_t written = 0;
        for (L0_NODE_T* at = queue->_head; at != nullptr && written < queue->_size; at = at->next, ++written)
            write_key(keys + written * sizeof(u_int64_t), at->elem.UTAG.key);
        return e_OK;
    }
    case CMD_CHECKCOMPLETE: {
        if (wparam == nullptr)
            return e_FAIL;
        L0_NODE_T* task = L0_Selcet(queue, read_key(wparam), nullptr);
        return task != nullptr ? L1_CheckComplete(task) : e_FAIL;
    }
    case CMD_GETNEWESTUTAG: {
        if (wparam == nullptr)
            return e_FAIL;
        // Only a strictly later stamp wins, so the earliest listed task wins
        // a tie; a never-stamped task (0) is never chosen.
        const L0_NODE_T* newest = nullptr;
        u_int32_t newest_stamp = 0;
        for (const L0_NODE_T* at = queue->_head; at != nullptr; at = at->next) {
            if (at->elem.u32TimeStamp > newest_stamp) {
                newest = at;
                newest_stamp = at->elem.u32TimeStamp;
            }
        }
        if (newest == nullptr)
            return e_FAIL;
        write_key(wparam, newest->elem.UTAG.key);
        return e_OK;
    }
    default: // CMD_INIT, CMD_SET_TIMECLOCK and above
        return e_FAIL;
    }
}

int set(T_QUEUE* queue, u_int16_t u16Option, uintptr_t lparam, unsigned int* wparam)
{
    (void)lparam;
    if (queue == nullptr || u16Option != CMD_SET_TIMECLOCK)
        return -1;
    cache_lock lock(queue);
    if (wparam != nullptr) {
        L0_NODE_T* task = L0_Selcet(queue, read_key(wparam), nullptr);
        if (task != nullptr) {
            task->elem.u32TimeStamp = cache_time_stamp();
            note_stamp(queue, task->elem.u32TimeStamp);
        }
    }
    return e_OK;
}

E_TASKTYPE L0_Close(T_QUEUE* queue)
{
    if (queue == nullptr)
        return e_OK;
    cache_lock lock(queue);
    for (L0_NODE_T* at = queue->_head; at != nullptr;) {
        L0_NODE_T* next = at->next;
        L1_FreeAllNode(at);
        delete at;
        at = next;
    }
    store_head(queue, nullptr);
    queue->_tail = nullptr;
    queue->_current = nullptr;
    store_size(queue, 0);
    queue->_tcc = TCC_T{};
    L0_ResetSweepState(queue);
    if (const int slot = cache_slot_of(queue); slot >= 0) {
        delete _task_index[slot];
        _task_index[slot] = nullptr;
    }
    return e_OK;
}
