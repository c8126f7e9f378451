// The registry of named caches, the queue object's set-up and the clock.
#include "dll_cache.h"

#include <cstring>

#include "L0_link.h"
#include "os.h"

namespace {

constexpr int kQueueSlots = CACHE_SLOT_COUNT;
constexpr size_t kNameSize = 128; // 127 characters and the terminator

struct QUEUEITEM_T {
    T_QUEUE queue;
    T_QUEUEPARAM queueParam;
    char u8Name[kNameSize];
    u_int32_t u32Enable;
};

// All zero at load. No lock: the stack opens and closes its caches only on
// its registration, open and close paths.
QUEUEITEM_T _QueueList[kQueueSlots];

bool usable_name(const char* pName) { return pName != nullptr && pName[0] != '\0'; }

// Stored names end within the slot, so a name of 128 characters or more
// differs from every one of them at the latest at the stored terminator.
int find_slot(const char* pName)
{
    for (int i = 0; i < kQueueSlots; ++i) {
        if (_QueueList[i].u32Enable != 0 && std::strncmp(_QueueList[i].u8Name, pName, kNameSize) == 0)
            return i;
    }
    return -1;
}

} // namespace

// The slot index of the name: the slot already holding it, else the lowest
// free slot, taken for it. -1 when the registry is full or the queue's
// mutex cannot be made.
static int AddQueue(const char* pName, T_QUEUEPARAM QueueParam_in)
{
    const int found = find_slot(pName);
    if (found >= 0)
        return found;
    for (int i = 0; i < kQueueSlots; ++i) {
        QUEUEITEM_T& slot = _QueueList[i];
        if (slot.u32Enable != 0)
            continue;
        os_critical_section_t* mutex = os_cs_create();
        if (mutex == nullptr)
            return -1;
        createQueue(&slot.queue);
        slot.queue._lockMutex = mutex;
        slot.queue._tcc.u32LimitMemSize = QueueParam_in.u32LimitMemSize;
        slot.queue._tcc.u32DataTimeOutSec = QueueParam_in.u32DataTimeOutSec;
        slot.queueParam = QueueParam_in;
        std::strcpy(slot.u8Name, pName);
        slot.u32Enable = 1;
        return i;
    }
    return -1;
}

T_QUEUE* Cache_Open(const char* pName, T_QUEUEPARAM QueueParam_in)
{
    // A name that does not fit the slot is refused rather than cut, so two
    // long names with a common start cannot end up sharing one cache.
    if (!usable_name(pName) || strnlen(pName, kNameSize) >= kNameSize)
        return nullptr;
    const int slot = AddQueue(pName, QueueParam_in);
    return slot >= 0 ? &_QueueList[slot].queue : nullptr;
}

E_TASKTYPE Cache_Close(const char* pName)
{
    if (!usable_name(pName))
        return e_FAIL;
    const int index = find_slot(pName);
    if (index < 0)
        return e_OK;
    QUEUEITEM_T& slot = _QueueList[index];
    destoryQueue(&slot.queue);
    os_critical_section_t* mutex = slot.queue._lockMutex;
    std::memset(&slot, 0, sizeof slot);
    os_cs_delete(mutex);
    return e_OK;
}

int32_t SYSClock(void)
{
    // Wraps like a signed 32-bit millisecond count; the conversion is
    // modular, so no signed overflow takes place.
    return static_cast<int32_t>(static_cast<u_int32_t>(os_monotonic_ms()));
}

void createQueue(T_QUEUE* pQueue)
{
    if (pQueue == nullptr)
        return;
    pQueue->_size = 0;
    pQueue->_head = nullptr;
    pQueue->_tail = nullptr;
    L0_ResetSweepState(pQueue);
    pQueue->create = create;
    pQueue->push = push;
    pQueue->pop = pop;
    pQueue->peek = peek;
    pQueue->tag = tag;
    pQueue->del = del;
    pQueue->update = update;
    pQueue->get = get;
    pQueue->set = set;
    pQueue->close = L0_Close;
}

int cache_slot_of(const T_QUEUE* queue)
{
    for (int i = 0; i < kQueueSlots; ++i) {
        if (&_QueueList[i].queue == queue)
            return i;
    }
    return -1;
}

void destoryQueue(T_QUEUE* queue)
{
    if (queue != nullptr && queue->close != nullptr)
        queue->close(queue);
}
