// A cache of its own per test, records built in one line, and views of the
// task and packet lists as plain vectors.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dll_cache.h"

namespace spool_test {

using Bytes = std::vector<u_int8_t>;

// Non-zero task keys that differ in their id.
inline u_int64_t key(unsigned n)
{
    // The address is the same for each key, so two keys differ only through n.
    const u_int8_t mac[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    return utag_make(mac, n, 1);
}

// Fields not set here stay zero. The masks cut oversized arguments down instead of refusing them:
// a priority of 5 becomes 1.
inline T_Box box(u_int64_t k, u_int32_t total, u_int16_t count, unsigned priority = ePRIORITY_NORM,
                 unsigned mode = eBOX_REPLACE, unsigned type = eBOX_FINITE)
{
    T_Box b = {};
    b.UTAG.key = k;
    b.u32TotalDataSize = total;
    b.u16PacketCnt = count;
    b.u8Priority = priority & 3u;
    b.u8Mode = mode & 1u;
    b.u8Type = type & 7u;
    const u_int8_t dest[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    std::memcpy(b.uDestMac, dest, sizeof dest);
    return b;
}

// Total size and packet count are set to the largest values of their types.
inline T_Box infinite_box(u_int64_t k, unsigned mode = eBOX_REPLACE)
{
    return box(k, 0xFFFFFFFFu, 0xFFFF, ePRIORITY_NORM, mode, eBOX_INFINITE);
}

// Bytes that tell packets apart: the id, then a running pattern.
inline Bytes payload(u_int32_t id, size_t size, u_int8_t salt = 0)
{
    Bytes b(size);
    // Id 1 gives 31, 32, 33 and so on. Another salt changes the bytes under the same id, which
    // tells a replaced packet from the original.
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<u_int8_t>(id * 31u + i + salt);
    return b;
}

// Borrows the data pointer, so bytes must outlive the use of the block. The size is cut to 16
// bits: 65536 bytes would be declared as 0.
inline T_DataBlock block(u_int64_t k, u_int32_t id, const Bytes& bytes, unsigned stamp = eTS_DEF)
{
    T_DataBlock db = {};
    db.UTAG.key = k;
    db.u16DataSize = static_cast<u_int16_t>(bytes.size());
    db.bIsUpdateTimestamp = static_cast<u_int16_t>(stamp);
    db.u32ID = id;
    db.pu8Data = bytes.data();
    return db;
}

// Pass a named variable: the address of a temporary is dangling once the full expression ends.
inline uintptr_t address_of(const u_int64_t& k) { return reinterpret_cast<uintptr_t>(&k); }
inline unsigned int* word_at(u_int64_t& k) { return reinterpret_cast<unsigned int*>(&k); }

// Returns the first match, or null when no task has the key. The pointer leads into the cache's
// own list, so it is good only while that node exists.
inline L0_NODE_T* find_task(const T_QUEUE* q, u_int64_t k)
{
    for (L0_NODE_T* at = q->_head; at != nullptr; at = at->next) {
        if (at->elem.UTAG.key == k)
            return at;
    }
    return nullptr;
}

inline std::vector<u_int64_t> task_keys(const T_QUEUE* q)
{
    std::vector<u_int64_t> keys;
    for (const L0_NODE_T* at = q->_head; at != nullptr; at = at->next)
        keys.push_back(at->elem.UTAG.key);
    return keys;
}

inline std::vector<u_int32_t> packet_ids(const L0_NODE_T* task)
{
    std::vector<u_int32_t> ids;
    for (const L1_NODE_T* at = task->elem.head; at != nullptr; at = at->next)
        ids.push_back(at->elem.u32id);
    return ids;
}

inline Bytes packet_bytes(const L1_NODE_T* packet)
{
    return Bytes(packet->elem.pu8Data, packet->elem.pu8Data + packet->elem.lDataSize);
}

// The list's tail pointer agrees with a walk from its head.
inline bool tail_is_last(const L0_NODE_T* task)
{
    // Stays null for an empty list, so the tail must then be null too.
    const L1_NODE_T* last = nullptr;
    for (const L1_NODE_T* at = task->elem.head; at != nullptr; at = at->next)
        last = at;
    return task->elem.tail == last;
}

class CacheTest : public ::testing::Test {
protected:
    static constexpr const char* kName = "cache[test]";

    // A failed assertion leaves only this function, so a test calling it directly would carry on
    // with a null q.
    void open(u_int32_t limit, u_int32_t timeout_sec)
    {
        q = Cache_Open(kName, T_QUEUEPARAM{limit, timeout_sec});
        ASSERT_NE(q, nullptr);
    }
    void SetUp() override { open(1048576, 60); }
    // Closes by name, so a test that opens another cache under a different name must close that
    // one itself.
    void TearDown() override { Cache_Close(kName); }

    E_TASKTYPE push_packet(u_int64_t k, u_int32_t id, size_t size = 8, unsigned stamp = eTS_DEF, u_int8_t salt = 0)
    {
        // Lives only until the push returns, so packet bytes read later must come from the cache's
        // own copy.
        const Bytes bytes = payload(id, size, salt);
        return q->push(q, block(k, id, bytes, stamp));
    }

    unsigned task_count()
    {
        // Preset to zero, so the count reads 0 if get stores nothing.
        unsigned int n = 0;
        q->get(q, CMD_GETTASKCNT, 0, &n);
        return n;
    }

    T_QUEUE* q = nullptr;
};

} // namespace spool_test
