#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "support/DvbtTestUtil.h"

using namespace dvbt_test;

namespace {

// While armed, every allocation of 1 KiB or more fails: the tables and buffers of the
// acquisition, not the small blocks of the test's own machinery.
std::atomic<bool> g_armed{false};
std::atomic<int> g_failed{0};

} // namespace

extern "C" void* __real_malloc(size_t size);

extern "C" void* __wrap_malloc(size_t size)
{
    if (size >= 1024 && g_armed.load(std::memory_order_relaxed)) {
        g_failed.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    return __real_malloc(size);
}

TEST(DvbtAllocTest, AFailedAllocationDuringAcquisitionRestartsIt)
{
    struct Case {
        const char* name;
        bool (*arm)(const dvbt_demod_info&);  // when to make allocations fail
    } cases[] = {
        {"tables of the detected mode", [](const dvbt_demod_info&) { return true; }},
        {"de-interleaver and output path", [](const dvbt_demod_info& i) { return i.freq_locked && !i.tps_locked; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectLink link;
        ASSERT_TRUE(link.Open(ModParams2k()));
        enum { kWaiting, kArmed, kFailed } state = kWaiting;
        dvbt_demod_info after{};
        link.rewrite = [&](std::vector<cf>&, int64_t) {
            if (state == kWaiting && c.arm(link.Info())) {
                g_failed = 0;
                g_armed = true;
                state = kArmed;
            } else if (state == kArmed && g_failed > 0) {
                g_armed = false;
                after = link.Info();  // right after the symbol whose processing failed
                state = kFailed;
            }
        };
        link.Run(12);
        g_armed = false;
        ASSERT_EQ(state, kFailed) << "no allocation failed";
        // back to searching rather than on with a missing table ...
        EXPECT_EQ(after.detected, 0);
        EXPECT_EQ(after.tps_locked, 0);
        // ... and locked again once memory is back
        EXPECT_EQ(link.Info().tps_locked, 1);
        ExpectRun(link.received, 100);
    }
}
