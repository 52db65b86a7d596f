#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "vsb/atsc_trellis.h"

using sigmd_detail::atsc_trellis_bank;

namespace {

// Segments of values near the eight levels, then far off (metrics run to their limit),
// then with NaN and infinities among them.
std::vector<float> Segments(int count, float spread, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> level(0, 7);
    std::normal_distribution<float> noise(0.0f, spread);
    std::vector<float> x(static_cast<size_t>(count) * 828);
    for (float& v : x)
        v = static_cast<float>(2 * level(rng) - 7) + noise(rng);
    return x;
}

} // namespace

// The four-lane add-compare-select leaves the base form's metrics, decisions and
// symbols bit for bit, over the three decoder rotations and through the trace-back's
// renormalisation.
TEST(VsbTrellisTest, VectorFormMatchesBaseForm)
{
    struct Case {
        const char* name;
        float spread;
        bool specials;
        bool limit;  // some metric reaches its limit
    };
    for (const Case c : {Case{"levels", 0.6f, false, false}, Case{"far", 3000.0f, false, true},
                         Case{"specials", 1.0f, true, true}}) {
        SCOPED_TRACE(c.name);
        auto a = std::make_unique<atsc_trellis_bank>(), b = std::make_unique<atsc_trellis_bank>();
        std::memset(a.get(), 0, sizeof *a);
        std::memset(b.get(), 0, sizeof *b);
        std::vector<float> x = Segments(24, c.spread, 7);
        if (c.specials)
            for (size_t k = 5; k < x.size(); k += 97)
                x[k] = k % 3 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                  : (k % 3 == 1 ? std::numeric_limits<float>::infinity() : -1e30f);
        bool at_limit = false;
        for (int seg = 0; seg < 24; ++seg) {
            const int first = 4 * (seg % 3);
            sigmd_detail::atsc_trellis_acs_plain(a.get(), x.data() + 828 * seg, first);
            sigmd_detail::atsc_trellis_acs(b.get(), x.data() + 828 * seg, first);
            ASSERT_EQ(std::memcmp(a.get(), b.get(), sizeof *a), 0) << "segment " << seg;
            if (seg % 2 == 0) {
                uint8_t oa[12][sigmd_detail::kAtscTrellisPerSegment], ob[12][sigmd_detail::kAtscTrellisPerSegment];
                const bool ga = sigmd_detail::atsc_trellis_get_data(a.get(), oa);
                ASSERT_EQ(ga, sigmd_detail::atsc_trellis_get_data(b.get(), ob));
                if (ga) {
                    EXPECT_EQ(std::memcmp(oa, ob, sizeof oa), 0) << "segment " << seg;
                }
            }
            for (const auto& row : a->metric)
                for (int32_t m : row)
                    at_limit = at_limit || m == 2000000000;
        }
        EXPECT_EQ(at_limit, c.limit);
    }
}

// A noiseless coded sequence traces back to its own bits: the levels of a 4-state
// coder driven by known X1 and Z2 bits, one decoder per symbol slot.
TEST(VsbTrellisTest, TraceBackReturnsTheCodedBits)
{
    auto bank = std::make_unique<atsc_trellis_bank>();
    std::memset(bank.get(), 0, sizeof *bank);
    std::mt19937 rng(3);
    constexpr int kSegments = 6;
    std::vector<float> x(828 * kSegments);
    std::vector<uint8_t> sent(828 * kSegments);
    int state[12] = {};  // 2 S1 + S0 of each decoder
    for (int seg = 0; seg < kSegments; ++seg)
        for (int p = 0; p < 828; ++p) {
            const int d = (4 * (seg % 3) + p % 12) % 12;
            const int x1 = static_cast<int>(rng() & 1), z2 = static_cast<int>(rng() & 1);
            const int s1 = state[d] >> 1, s0 = state[d] & 1;
            const int subset = 2 * x1 + s0;
            x[828 * seg + p] = static_cast<float>(z2 ? 2 * subset + 1 : 2 * subset - 7);
            sent[828 * seg + p] = static_cast<uint8_t>(z2 << 1 | x1);
            state[d] = s0 << 1 | (s1 ^ x1);
        }
    for (int seg = 0; seg < kSegments; ++seg) {
        sigmd_detail::atsc_trellis_acs(bank.get(), x.data() + 828 * seg, 4 * (seg % 3));
        if (seg == 0)
            continue;  // the decoders hold two segments before the oldest is given out
        uint8_t out[12][sigmd_detail::kAtscTrellisPerSegment];
        ASSERT_TRUE(sigmd_detail::atsc_trellis_get_data(bank.get(), out));
        const int old = seg - 1;
        for (int p = 0; p < 828; ++p) {
            const int d = (4 * (old % 3) + p % 12) % 12;
            ASSERT_EQ(out[d][p / 12], sent[828 * old + p]) << "segment " << old << " symbol " << p;
        }
    }
}
