/*
 * Checks the Viterbi decoder from its parts up to a whole block. The SIMD kernels are held to the
 * portable one bit for bit: from equal start metrics and soft values they must leave the same
 * decision words and the same 64 final metrics. The block test goes through conv_encode, Soft,
 * deliberate sign flips and viterbi_decode_block, then compares the bytes and the error count.
 * Puncturing phase links these steps, since a run that begins in mid-stream must continue the
 * pattern where the earlier bits left it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "FecTestUtil.h"
#include "core/owned.h"
#include "core/utils.h"
#include "fec/conv_enc.h"
#include "fec/viterbi.h"

using namespace fectest;

namespace {

using Viterbi = sigmd::COwned<viterbi_dec, &viterbi_end>;
using Encoder = sigmd::COwned<conv_enc, &conv_enc_end>;

// Soft values of a punctured code stream: bit 1 -> +level, bit 0 -> -level.
std::vector<int8_t> Soft(const std::vector<uint8_t>& coded, int bits, int level)
{
    std::vector<int8_t> s(bits);
    for (int i = 0; i < bits; ++i)
        s[i] = static_cast<int8_t>(GetBit(coded.data(), i) ? level : -level);
    return s;
}

// A stream of 204-byte packets whose sync bytes follow the DVB pattern.
std::vector<uint8_t> PacketStream(std::mt19937& rng, int packets)
{
    // The generator fills the sync positions too and the loop then replaces them: 0xB8, the
    // complement of 0x47, in every eighth packet starting with the first, and 0x47 in the others.
    std::vector<uint8_t> s = RandomBytes(rng, 204 * static_cast<size_t>(packets));
    for (int p = 0; p < packets; ++p)
        s[204 * p] = p % 8 == 0 ? 0xB8 : 0x47;
    return s;
}

} // namespace

TEST(ViterbiTest, PuncturedLengthCountsThePatternBits)
{
    for (int rate = 0; rate < 5; ++rate) {
        const dvb_puncture& p = dvb_puncture_table[rate];
        Viterbi v(viterbi_init(rate));
        ASSERT_TRUE(v);
        for (int phase = 0; phase < p.period; ++phase)
            for (int steps = 0; steps < 4 * p.period + 3; ++steps) {
                int count = 0;
                for (int t = 0; t < steps; ++t) {
                    // The pattern wraps after period steps, and its first step is the highest of
                    // the period bits in each mask, hence the shift by period - 1 - q.
                    const int q = (phase + t) % p.period;
                    count += (p.x_mask >> (p.period - 1 - q)) & 1;
                    count += (p.y_mask >> (p.period - 1 - q)) & 1;
                }
                ASSERT_EQ(viterbi_punct_len(v.get(), steps, phase), count) << rate << " " << phase << " " << steps;
            }
    }
    Viterbi r34(viterbi_init(2)), r78(viterbi_init(4));
    // 1632 steps are the bits of one 204-byte packet. At rate 3/4 three steps send four bits: 544
    // * 4 = 2176.
    EXPECT_EQ(viterbi_punct_len(r34.get(), 1632, 0), 2176);
    // At rate 7/8 the packet is not a whole number of patterns: 1632 = 233 * 7 + 1, giving 233 * 8
    // = 1864 bits plus the two sent in the first step of the next pattern.
    EXPECT_EQ(viterbi_punct_len(r78.get(), 1632, 0), 1866);
    EXPECT_FALSE(viterbi_init(5));
    EXPECT_FALSE(viterbi_init(-1));
}

TEST(ViterbiTest, Sse2KernelMatchesThePortableOne)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_SSE2))
        GTEST_SKIP() << "no SSE2 on this processor";
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(-128, 127);
    for (int rate = 0; rate < 5; ++rate)
        for (int steps : {0, 1, 7, 8, 9, 31, 1023}) {
            Viterbi a(viterbi_init(rate)), b(viterbi_init(rate));
            const int phase = steps % a->period;
            // A step consumes at most two soft values; the extra two keep the buffer non-empty
            // when steps is 0.
            std::vector<int8_t> soft(2 * steps + 2);
            // Dividing by 16 narrows the values to -8..7, just past the limit of 6 on both sides.
            for (auto& s : soft)  // out-of-range values count as the limit in both
                s = static_cast<int8_t>(value(rng) / 16);
            viterbi_set_start(a.get(), 5, 0, 64);
            viterbi_set_start(b.get(), 5, 0, 64);
            // The spare word stays zero unless a kernel writes beyond its steps, and it is part of
            // the comparison below.
            std::vector<uint64_t> da(steps + 1), db(steps + 1);
            const int ua = sigmd_detail::viterbi_run_plain(a.get(), da.data(), soft.data(), steps, phase);
            const int ub = sigmd_detail::viterbi_run_sse2(b.get(), db.data(), soft.data(), steps, phase);
            // A run returns how many soft values it consumed, which must agree with the length
            // computed from the puncturing pattern.
            EXPECT_EQ(ua, viterbi_punct_len(a.get(), steps, phase));
            EXPECT_EQ(ua, ub);
            EXPECT_EQ(da, db) << rate << " " << steps;
            EXPECT_EQ(std::vector<uint8_t>(a->metrics, a->metrics + 64), std::vector<uint8_t>(b->metrics, b->metrics + 64));
        }
}

// Two runs at once against two portable runs: every rate, lengths around the
// renormalisation groups, the runs at different puncturing phases, and start metrics
// from the decoder's forced start to random ones high enough to saturate (where the
// renormalisation steps decide the metrics).
TEST(ViterbiTest, PairKernelMatchesTwoPortableRuns)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(9);
    // The metric range reaches the top of uint8_t, so additions during the run come up against
    // saturation.
    std::uniform_int_distribution<int> value(-128, 127), metric(120, 255);
    for (int rate = 0; rate < 5; ++rate)
        for (int steps : {0, 1, 3, 4, 5, 9, 17, 31, 1630})
            for (int start : {0, 1, 2}) {
                SCOPED_TRACE(testing::Message() << rate << " " << steps << " " << start);
                Viterbi pair(viterbi_init(rate)), v(viterbi_init(rate));
                const int period = v->period;
                // With a period of 7, nine steps give phases 2 and 1641 % 7 = 3. A period that
                // divides 1632 gives both runs the same phase.
                const int phase[2] = {steps % period, (steps + 1632) % period};
                uint8_t metrics[2][64];
                std::vector<uint8_t> expected_metrics[2];
                std::vector<uint64_t> expected[2], got[2];
                std::vector<int8_t> soft[2];
                for (int k = 0; k < 2; ++k) {
                    soft[k].resize(2 * size_t(steps) + 2);
                    for (auto& s : soft[k])  // out-of-range values count as the limit
                        s = static_cast<int8_t>(value(rng) / 16);
                    // Start 2 writes random metrics straight into the decoder; 0 and 1 force a
                    // start state, a different one for each run.
                    if (start == 2)
                        for (auto& m : v->metrics)
                            m = static_cast<uint8_t>(metric(rng));
                    else
                        viterbi_set_start(v.get(), 17 * k + 5, 0, start ? 200 : 64);
                    // Must come before the portable run, which updates v->metrics in place; the
                    // pair kernel needs the same starting values.
                    std::memcpy(metrics[k], v->metrics, 64);
                    expected[k].resize(size_t(steps) + 1);
                    got[k].resize(size_t(steps) + 1);
                    sigmd_detail::viterbi_run_plain(v.get(), expected[k].data(), soft[k].data(), steps, phase[k]);
                    expected_metrics[k].assign(v->metrics, v->metrics + 64);
                }
                uint64_t* const decisions[2] = {got[0].data(), got[1].data()};
                const int8_t* const from[2] = {soft[0].data(), soft[1].data()};
                // The pair kernel works on the metrics array passed in and leaves the final values
                // there, so that array is compared rather than the decoder's own metrics.
                sigmd_detail::viterbi_run_pair_avx2(pair.get(), metrics, decisions, from, steps, phase);
                for (int k = 0; k < 2; ++k) {
                    EXPECT_EQ(got[k], expected[k]) << k;
                    EXPECT_EQ(std::vector<uint8_t>(metrics[k], metrics[k] + 64), expected_metrics[k]) << k;
                }
            }
}

TEST(ViterbiTest, BlockDecodingCorrectsSparseErrorsAndCountsExactlyThem)
{
    std::mt19937 rng(11);
    for (int rate = 0; rate < 5; ++rate) {
        SCOPED_TRACE(rate);
        Encoder enc(conv_enc_init(rate));
        Viterbi v(viterbi_init(rate));
        const auto stream = PacketStream(rng, 4);  // packets 0..2 and the sync byte of 3
        // Two coded bits per input bit is the most any rate produces; the extra bytes leave some
        // slack.
        std::vector<uint8_t> coded(2 * stream.size() + 8);
        const int bytes = conv_encode(enc.get(), coded.data(), stream.data(), 8 * static_cast<int>(stream.size()));
        auto soft = Soft(coded, 8 * bytes, 4);
        // the block starts after the sync byte of packet 1
        const int start = viterbi_punct_len(v.get(), 8 * 205, 0);
        // 205 bytes, packet 0 and the next sync byte, come before the block, so decoding starts
        // 1640 steps into the pattern.
        const int phase0 = (8 * 205) % v->period;
        // 3264 steps are two packets of 1632 bits each.
        const int n_soft = viterbi_punct_len(v.get(), 3264, phase0);
        ASSERT_LE(start + n_soft, static_cast<int>(soft.size()));
        // one flipped value every 60, the first and the last of the block included
        int injected = 0;
        // The flips are far enough apart for the decoder to correct each one. At rate 1/2 there
        // are 6528 values: 109 flips at 0, 60, ..., 6480, and one more at 6527.
        for (int i = 0; i < n_soft; i += 60, ++injected)
            soft[start + i] = static_cast<int8_t>(-soft[start + i]);
        soft[start + n_soft - 1] = static_cast<int8_t>(-soft[start + n_soft - 1]);
        ++injected;

        uint8_t area[409];
        // The known sync bytes are put in place before decoding, including the one that closes the
        // second packet; the decoded bytes go between them.
        area[0] = stream[204];
        area[204] = stream[408];
        area[408] = stream[612];
        std::vector<uint64_t> decisions(2 * 1630);
        int phase = phase0, bits = 0, errors = 0;
        viterbi_decode_block(v.get(), area, soft.data() + start, n_soft, &phase, 2, decisions.data(), &bits, &errors,
                             rate);
        EXPECT_EQ(std::vector<uint8_t>(area, area + 408), std::vector<uint8_t>(stream.begin() + 204, stream.begin() + 612));
        EXPECT_EQ(errors, injected);
        EXPECT_EQ(bits, n_soft);
        // The caller's phase is advanced past the block, so a following call can carry on from it.
        EXPECT_EQ(phase, (phase0 + 3264) % v->period);
    }
}

TEST(ViterbiTest, ClampLimitsToSix)
{
    // The input includes -128, whose magnitude does not fit in int8_t, and values on either side
    // of the limit.
    int8_t v[] = {127, -128, 7, -7, 6, -6, 0, 3};
    soft_bits_clamp(v, 8);
    EXPECT_EQ(std::vector<int8_t>(v, v + 8), (std::vector<int8_t>{6, -6, 6, -6, 6, -6, 0, 3}));
}
