// Allocation failures are reported and leave the cache as it was. The test
// fails chosen non-throwing allocations by replacing the global operator;
// a Windows DLL carries its own runtime, so this works on ELF only.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "cache_fixture.h"
#include "os.h"

namespace {
int g_allocations_before_failure = -1; // -1: never fail
} // namespace

// Replacing the operator reaches the library only where the process shares
// one runtime; elsewhere the cases skip.
namespace {

template <bool array>
void* counted_allocation(std::size_t n)
{
    if (g_allocations_before_failure == 0) {
        g_allocations_before_failure = -1;
        return nullptr;
    }
    if (g_allocations_before_failure > 0)
        --g_allocations_before_failure;
    try {
        return array ? ::operator new[](n) : ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}
} // namespace

OS_API void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return counted_allocation<false>(n);
}
OS_API void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return counted_allocation<true>(n);
}

namespace {

using namespace spool_test;

class CacheAllocation : public CacheTest {
protected:
    void SetUp() override
    {
        if (!OS_SHARED_RUNTIME)
            GTEST_SKIP() << "the DLL's allocator cannot be replaced from outside";
        CacheTest::SetUp();
    }
    void fail_allocation(int after) { g_allocations_before_failure = after; }
};

TEST_F(CacheAllocation, CreateReportsAFailedNodeAsFailureAndChangesNothing)
{
    ASSERT_EQ(q->create(q, box(key(1), 100, 1)), e_OK);
    fail_allocation(0);
    EXPECT_EQ(q->create(q, box(key(2), 100, 1)), e_FAIL);
    EXPECT_EQ(task_keys(q), std::vector<u_int64_t>{key(1)});
    EXPECT_EQ(q->_size, 1);
    EXPECT_EQ(q->create(q, box(key(2), 100, 1)), e_OK);
}

TEST_F(CacheAllocation, PushReportsAFailedPacketAndStoresNothing)
{
    // A packet and its bytes are one allocation.
    ASSERT_EQ(q->create(q, box(key(1), 1000, 5)), e_OK);
    ASSERT_EQ(push_packet(key(1), 0), e_OK);
    L0_ELEMENT_T& task = find_task(q, key(1))->elem;
    task.u32TimeStamp = 1;
    fail_allocation(0);
    EXPECT_EQ(push_packet(key(1), 1), e_MEM_NOT_ENOUGH);
    EXPECT_EQ(packet_ids(find_task(q, key(1))), std::vector<u_int32_t>{0});
    EXPECT_EQ(task.u32TimeStamp, 1u);
    EXPECT_EQ(task.l0UsedMemSize, 8u);
    EXPECT_EQ(push_packet(key(1), 1), e_OK);
}

TEST_F(CacheAllocation, OpenWithoutAMutexTakesNoSlot)
{
    fail_allocation(0);
    EXPECT_EQ(Cache_Open("no mutex", T_QUEUEPARAM{1, 1}), nullptr);
    for (int i = 0; i < 7; ++i) // the fixture's cache holds the eighth slot
        EXPECT_NE(Cache_Open(("slot" + std::to_string(i)).c_str(), T_QUEUEPARAM{1, 1}), nullptr) << i;
}

} // namespace
