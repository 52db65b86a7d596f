/*
 * Checks the add-compare-select kernels of the trellis decoder against each other. A slow
 * reference steps the 16 states one at a time, and its metrics and decisions must equal those of
 * the plain kernel, which in turn judges the vector kernels. Metrics carry over from group to
 * group in every copy, so all must start equal and see the same soft values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/utils.h"
#include "j83b/qamb_acs.h"

namespace {

// Survivor metric of state t after one step, by brute force over its two predecessors.
void ReferenceStep(const int32_t in[16], const int32_t bm[32], int32_t out[16], uint16_t* dec)
{
    int32_t lowest = INT32_MAX;
    *dec = 0;
    for (int t = 0; t < 16; ++t) {
        // The branch index is the 5-bit register: the old state shifted left with the new bit
        // below. State 5 is reached from state 2 over bm[5] or from state 10 over bm[21].
        const int32_t a = in[t / 2] + bm[t], b = in[t / 2 + 8] + bm[16 + t];
        // A tie keeps the lower predecessor and leaves the decision bit clear; a kernel that
        // breaks ties the other way fails the comparison.
        out[t] = b < a ? b : a;
        if (b < a)
            *dec = static_cast<uint16_t>(*dec | 1 << t);
        lowest = out[t] < lowest ? out[t] : lowest;
    }
    // Taking the lowest metric off after each step keeps the numbers bounded over the 8000 steps
    // of the test.
    for (int t = 0; t < 16; ++t)
        out[t] -= lowest;
}

int Parity(unsigned w)
{
    int p = 0;
    for (; w; w >>= 1)
        p ^= static_cast<int>(w & 1);
    return p;
}

} // namespace

// The plain kernel against a reference built from the generators (37, 25 octal),
// then the SSE2 and AVX2 kernels against the plain one bit for bit, over many random
// groups with ties included (soft values in the decoder's -8..8 range).
TEST(QambAcsTest, KernelsFollowTheTrellis)
{
    struct Variant {
        const char* name;
        sigmd_detail::qamb_acs_fn fn;
        uint32_t flag;
        int32_t metric[16];
    };
    std::vector<Variant> variants;
#if defined(__x86_64__) || defined(__i386__)
    variants.push_back({"SSE2", sigmd_detail::qamb_acs_sse2, SIGMD_CPU_SSE2, {}});
    variants.push_back({"AVX2", sigmd_detail::qamb_acs_avx2, SIGMD_CPU_AVX2, {}});
#endif
    std::string missing;
    // The index stays put after an erase, since the next variant has moved into that slot.
    for (size_t i = 0; i < variants.size();) {
        if (sigmd_get_cpu_flags() & variants[i].flag) {
            ++i;
            continue;
        }
        missing += std::string(missing.empty() ? "" : ", ") + variants[i].name;
        variants.erase(variants.begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> soft(-8, 8);
    int32_t ref[16] = {}, plain[16] = {};
    for (int t = 0; t < 16; ++t) {
        ref[t] = plain[t] = static_cast<int32_t>(rng() % 40);
        for (Variant& v : variants)
            v.metric[t] = ref[t];
    }
    for (int group = 0; group < 2000; ++group) {
        int sb[5];
        for (int& v : sb)
            v = soft(rng);
        uint16_t want[4], got[4], got_fast[4];
        for (int step = 0; step < 4; ++step) {
            int32_t bm[32], next[16];
            for (unsigned w = 0; w < 32; ++w) {
                const int g37 = Parity(w), g25 = Parity(w & 025);
                // The first three steps carry only the generator 37 bit, the fourth carries both.
                // For w = 3 the parities are 0 for 37 and 1 for 25, so the fourth step gives sb[4]
                // - sb[3].
                bm[w] = step < 3 ? (g37 ? -sb[step] : sb[step]) : (g25 ? -sb[3] : sb[3]) + (g37 ? -sb[4] : sb[4]);
            }
            ReferenceStep(ref, bm, next, &want[step]);
            std::memcpy(ref, next, sizeof ref);
        }
        sigmd_detail::qamb_acs_plain(plain, sb, got);
        ASSERT_EQ(std::memcmp(ref, plain, sizeof ref), 0) << group;
        ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << group;
        for (Variant& v : variants) {
            v.fn(v.metric, sb, got_fast);
            ASSERT_EQ(std::memcmp(plain, v.metric, sizeof plain), 0) << v.name << " " << group;
            ASSERT_EQ(std::memcmp(got, got_fast, sizeof got), 0) << v.name << " " << group;
        }
    }
    // Skipping comes last so that the plain kernel and the vector kernels present have been
    // checked by then.
    if (!missing.empty())
        GTEST_SKIP() << "this processor lacks " << missing << ": those kernels were not run";
}
