#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "atsc3/atsc3_dec.h"

namespace {

// Allocations of 1 KiB or more are counted; the one numbered g_fail_at (from 1) fails.
// Smaller blocks (the test's own machinery) pass.
std::atomic<int> g_fail_at{0};
std::atomic<int> g_count{0};

} // namespace

extern "C" void* __real_malloc(size_t size);

extern "C" void* __wrap_malloc(size_t size)
{
    if (size >= 1024 && g_fail_at.load(std::memory_order_relaxed) > 0 &&
        g_count.fetch_add(1, std::memory_order_relaxed) + 1 == g_fail_at.load(std::memory_order_relaxed))
        return nullptr;
    return __real_malloc(size);
}

namespace {

// An allocation of an open that fails makes the open answer null, and what was made
// before it is freed (the sanitizer build checks for leaks). Two inputs with the MER
// measurement and a worker thread make every part the receiver has. Only the input
// interpolators' wide tap tables (one per input, where AVX2 runs) may be missing: the
// interpolator then runs narrower, and the receiver takes its samples.
TEST(Atsc3AllocTest, OpenAnswersNullWhicheverAllocationFails)
{
    atsc3_demod_params p{};
    sigmd_demod_default_params(atsc3_demodulator, &p);
    p.nb_inputs = 2;
    p.h.mer_enable = 1;
    p.h.threads = 2;
    // The allocations a successful open makes.
    g_count = 0;
    g_fail_at = 1 << 30;
    sigmd_demod_instance* s = sigmd_demod_open(atsc3_demodulator, &p);
    const int made = g_count.exchange(0);
    g_fail_at = 0;
    ASSERT_NE(s, nullptr);
    sigmd_demod_close(s);
    ASSERT_GT(made, 20);
    int opened = 0;
    for (int k = 1; k <= made; ++k) {
        g_count = 0;
        g_fail_at = k;
        s = sigmd_demod_open(atsc3_demodulator, &p);
        g_fail_at = 0;
        if (!s)
            continue;
        ++opened;
        static const sigmd_cf32 zeros[4096] = {};
        const void* inputs[2] = {zeros, zeros};
        EXPECT_EQ(sigmd_demod_write_bytes(s, inputs, sizeof zeros), static_cast<int>(sizeof zeros)) << k;  // bytes taken per input
        sigmd_demod_close(s);
    }
    EXPECT_LE(opened, 2) << "of " << made << " allocations";
}

} // namespace
