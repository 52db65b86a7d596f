// One captured signal cut into writes of n samples: whatever n, a receiver must give the
// same outputs as when it is fed one sample at a time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "support/SlowBuild.h"
#include "support/DvbtTestUtil.h"

namespace write_size {

using kvtest::kSlowBuild;

/// A modulator's write_cb (single output) that appends its bytes to a std::vector<uint8_t>.
inline void Capture(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<uint8_t>*>(opaque);
    const auto* b = static_cast<const uint8_t*>(data);
    v->insert(v->end(), b, b + length);
}

/// Writes `signal` into `demod` in pieces of `samples` samples of `sample_bytes` bytes
/// (the last piece shorter).
inline void Feed(sigmd_demod_instance* demod, const std::vector<uint8_t>& signal, size_t samples,
                 size_t sample_bytes = 8)
{
    const size_t piece = samples * sample_bytes;
    for (size_t at = 0; at < signal.size(); at += piece) {
        const size_t n = std::min(piece, signal.size() - at);
        sigmd_demod_write(demod, &signal[at], static_cast<int>(n));
    }
}

/// Where two deliveries first differ, for a short failure message.
inline ::testing::AssertionResult SameDeliveries(const dvbt_test::Received& got, const dvbt_test::Received& want)
{
    const size_t n = std::min(got.packets.size(), want.packets.size());
    for (size_t k = 0; k < n; ++k)
        if (got.packets[k] != want.packets[k] || got.flags[k] != want.flags[k] || got.ids[k] != want.ids[k])
            return ::testing::AssertionFailure() << "delivery " << k << " of " << got.packets.size() << " differs";
    if (got.packets.size() != want.packets.size())
        return ::testing::AssertionFailure() << got.packets.size() << " deliveries, " << want.packets.size()
                                             << " with writes of one sample";
    return ::testing::AssertionSuccess();
}

/// Runs `decode(samples_per_write, received)` for each size (the first must be 1): that
/// run delivers at least `min_count` outputs, none flagged, and every other size delivers
/// the same outputs in the same order. Under the sanitizers only the first and the last
/// size run. Returns the one-sample run's deliveries.
template <class Decode>
dvbt_test::Received ExpectTheSameWhateverTheWriteSize(std::initializer_list<size_t> sizes, size_t min_count,
                                                      Decode decode)
{
    dvbt_test::Received reference;
    EXPECT_EQ(*sizes.begin(), 1u);
    bool first = true;
    for (const size_t n : sizes) {
        if (kSlowBuild && !first && n != *(sizes.end() - 1))
            continue;
        SCOPED_TRACE(::testing::Message() << "writes of " << n << " samples");
        dvbt_test::Received r;
        decode(n, r);
        if (::testing::Test::HasFatalFailure())
            return reference;
        if (first) {
            EXPECT_GE(r.packets.size(), min_count);
            EXPECT_EQ(std::count(r.flags.begin(), r.flags.end(), 0), static_cast<std::ptrdiff_t>(r.flags.size()))
                << "flagged deliveries";
            reference = r;
            first = false;
        } else {
            EXPECT_TRUE(SameDeliveries(r, reference));
        }
    }
    return reference;
}

}  // namespace write_size
