/*
 * Checks three separate output steps against results worked out in the tests: laying a symbol out
 * with its cyclic extensions, cutting a byte stream into transport packets, and reading delayed
 * cells out of convolutional delay lines. The symbol tests rebuild expected samples from the bare
 * symbol with Pattern and Round16, so signs, conjugation, blending and rounding are modelled apart
 * from the library. The packet tests drive the writer through a sink that can refuse a packet; the
 * writer keeps that packet, a partial packet and its count of skipped bytes from one write to the
 * next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "support/OfdmTestUtil.h"
#include "core/owned.h"
#include "core/sigmd_format.h"
#include "core/utils.h"
#include "dsp/ofdm_output.h"
#include "stream/ts_writer.h"

using namespace ofdm_test;

namespace {

using OutputPtr = sigmd::COwned<ofdm_output, &ofdm_output_end>;
using WriterPtr = sigmd::COwned<ts_writer, &ts_writer_end>;

// Sign of output sample k (counted from the first symbol sample) under the pattern:
// (-1)^k, conjugated when asked.
sigmd_cf32 Pattern(sigmd_cf32 v, long k, bool conjugate)
{
    // The low bit gives the parity of a negative k as well, so guard samples work too: k = -1 is
    // negated, k = -2 is not.
    const float s = (k & 1) ? -1.0f : 1.0f;
    return {s * v.re, s * (conjugate ? -v.im : v.im)};
}

std::vector<sigmd_cf32> Symbol(int n, unsigned seed)
{
    return Noise(static_cast<size_t>(n), seed, 3000.0f);
}

// Rounds in the current rounding mode, by default halves to even, so 2.5 gives 2. The clamp comes
// before the cast because a float outside the int16 range has no defined conversion: 40000 ends as
// 32767.
int16_t Round16(float v)
{
    float r = std::nearbyint(v);
    return static_cast<int16_t>(r < -32768 ? -32768 : r > 32767 ? 32767 : r);
}

}  // namespace

TEST(OfdmSymbolOutputTest, GuardIsTheMaskedTailOfTheSymbol)
{
    const sigmd_cf32 s[4] = {{1, 10}, {2, 20}, {3, 30}, {4, 40}};
    sigmd_cf32 out[6];
    // The call returns bytes, here six samples of 8. The guard holds s2 and s3 at positions -2 and
    // -1, so the first keeps its sign and the second is negated.
    EXPECT_EQ(ofdm_insert_guard(out, s, 4, 2, SIGMD_FMT_CF32, 0), 6 * 8);
    const sigmd_cf32 want[6] = {{3, 30}, {-4, -40}, {1, 10}, {-2, -20}, {3, 30}, {-4, -40}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i].re, want[i].re) << i;
        EXPECT_EQ(out[i].im, want[i].im) << i;
    }

    sigmd_cf32 ext[8];
    // The last two arguments are the conjugation and the suffix length: 2 guard, 4 symbol and 2
    // suffix samples make 8.
    EXPECT_EQ(ofdm_insert_guard_ext(ext, s, 4, 2, SIGMD_FMT_CF32, 1, 2), 8 * 8);
    // conjugated: (re, -im), (-re, im) alternately; the suffix repeats s0, -s1
    const sigmd_cf32 want_conj[8] = {{3, -30}, {-4, 40}, {1, -10}, {-2, 20}, {3, -30}, {-4, 40}, {1, -10}, {-2, 20}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(ext[i].re, want_conj[i].re) << i;
        EXPECT_EQ(ext[i].im, want_conj[i].im) << i;
    }
}

TEST(OfdmSymbolOutputTest, CyclicExtensionsInBothFormats)
{
    // Covers an absent guard, an absent suffix and extensions as long as the symbol. With the odd
    // guard of 5 the output starts at position -5, which is negated, so a sign pattern counted
    // from the start of the buffer would fail.
    const struct {
        int n, guard, suffix, conjugate;
    } cases[] = {{16, 4, 0, 0}, {16, 5, 3, 1}, {64, 16, 7, 0}, {8, 0, 0, 1}, {8, 8, 8, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.guard << " " << c.suffix << " " << c.conjugate);
        const auto sym = Symbol(c.n, 11);
        const int total = c.guard + c.n + c.suffix;
        std::vector<sigmd_cf32> f(total + 1);
        std::vector<int16_t> q(2 * total + 2, 0x5a5a);
        EXPECT_EQ(ofdm_insert_guard_ext(f.data(), sym.data(), c.n, c.guard, SIGMD_FMT_CF32, c.conjugate, c.suffix),
                  total * 8);
        EXPECT_EQ(ofdm_insert_guard_ext(q.data(), sym.data(), c.n, c.guard, SIGMD_FMT_CS16, c.conjugate, c.suffix),
                  total * 4);
        for (int i = 0; i < total; ++i) {
            const long k = i - c.guard;  // symbol-relative index
            // The remainder takes the sign of k, so n is added and the sum reduced again: with n =
            // 16, k = -5 reads sample 11 and k = 17 reads sample 1.
            const int src = static_cast<int>(((k % c.n) + c.n) % c.n);
            const sigmd_cf32 want = Pattern(sym[src], ((k % 2) + 2) % 2, c.conjugate);
            ASSERT_EQ(f[i].re, want.re) << i;
            ASSERT_EQ(f[i].im, want.im) << i;
            ASSERT_EQ(q[2 * i], Round16(want.re)) << i;
            ASSERT_EQ(q[2 * i + 1], Round16(want.im)) << i;
        }
        EXPECT_EQ(q[2 * total], 0x5a5a);  // nothing written past the end
    }
}

TEST(OfdmSymbolOutputTest, WindowedOutputBlendsThePreviousContinuationIntoThePrefix)
{
    const int n = 32, guard = 8, wlen = 5;
    for (int format : {SIGMD_FMT_CF32, SIGMD_FMT_CS16}) {
        SCOPED_TRACE(format);
        ofdm_output_config cfg{format, 1, 1, wlen};
        const OutputPtr obj{ofdm_output_init(&cfg)};
        ASSERT_NE(obj, nullptr);
        std::vector<float> w(wlen);
        // A raised cosine whose mirrored weights add up to one: for wlen 5 it is 0.067, 0.25, 0.5,
        // 0.75, 0.933. Fading one signal out with the reversed window while the other fades in
        // therefore keeps a constant level.
        for (int i = 0; i < wlen; ++i)
            w[i] = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * (i + 1) / (wlen + 1)));
        // Zeros stand for what precedes the first symbol, so its prefix fades in from silence.
        std::vector<sigmd_cf32> prev(wlen, {0, 0});
        for (int sym_no = 0; sym_no < 3; ++sym_no) {
            const auto sym = Symbol(n, 20 + sym_no);
            std::vector<sigmd_cf32> f(n + guard);
            std::vector<int16_t> q(2 * (n + guard));
            void* out = format == SIGMD_FMT_CF32 ? static_cast<void*>(f.data()) : static_cast<void*>(q.data());
            EXPECT_EQ(ofdm_output_calc(obj.get(), out, sym.data(), n, guard), (n + guard) * (format == SIGMD_FMT_CS16 ? 4 : 8));
            for (int i = 0; i < n + guard; ++i) {
                sigmd_cf32 v;
                if (i < wlen) {
                    // The blend is made on raw samples: p comes from the symbol's tail, prev from
                    // the symbol before. Sign and conjugation are applied to the sum afterwards,
                    // by the new symbol's index.
                    const sigmd_cf32 p = sym[n - guard + i];
                    v = {prev[i].re * w[wlen - 1 - i] + p.re * w[i], prev[i].im * w[wlen - 1 - i] + p.im * w[i]};
                } else {
                    v = sym[(i - guard + n) % n];
                }
                const sigmd_cf32 want = Pattern(v, (i - guard) & 1, true);
                if (format == SIGMD_FMT_CF32) {
                    ASSERT_NEAR(f[i].re, want.re, 1e-3f) << sym_no << " " << i;
                    ASSERT_NEAR(f[i].im, want.im, 1e-3f) << sym_no << " " << i;
                } else {
                    ASSERT_NEAR(q[2 * i], want.re, 1.0f) << sym_no << " " << i;
                    ASSERT_NEAR(q[2 * i + 1], want.im, 1.0f) << sym_no << " " << i;
                }
            }
            // Past its end a cyclic symbol repeats its own start, so these samples are the
            // continuation that the next prefix has to fade out.
            prev.assign(sym.begin(), sym.begin() + wlen);
        }
    }
}

TEST(OfdmSymbolOutputTest, WindowWithoutOverlapEqualsThePlainGuard)
{
    const auto sym = Symbol(64, 31);
    ofdm_output_config cfg{SIGMD_FMT_CF32, 1, 0, 0};
    OutputPtr obj{ofdm_output_init(&cfg)};
    ASSERT_NE(obj, nullptr);
    std::vector<sigmd_cf32> a(80), b(80);
    ofdm_output_calc(obj.get(), a.data(), sym.data(), 64, 16);
    ofdm_insert_guard(b.data(), sym.data(), 64, 16, SIGMD_FMT_CF32, 0);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(sigmd_cf32) * 80), 0);

    // an odd overlap filling the whole guard leaves the first symbol sample alone
    ofdm_output_config odd{SIGMD_FMT_CS16, 1, 0, 3};
    obj.reset(ofdm_output_init(&odd));
    ASSERT_NE(obj, nullptr);
    std::vector<int16_t> q(2 * 67);
    ofdm_output_calc(obj.get(), q.data(), sym.data(), 64, 3);
    // After 3 guard samples, values 6 and 7 are the two parts of symbol sample 0, which has an
    // even index and so keeps its sign.
    EXPECT_EQ(q[6], Round16(sym[0].re));
    EXPECT_EQ(q[7], Round16(sym[0].im));

    ofdm_output_config negative{SIGMD_FMT_CF32, 1, 0, -1};
    EXPECT_EQ(OutputPtr(ofdm_output_init(&negative)), nullptr);
}

TEST(OfdmSymbolOutputDeathTest, OverlapLongerThanTheGuardStops)
{
    const auto sym = Symbol(16, 1);
    // Init accepts an overlap of 5 because the guard length only arrives with each symbol. The
    // later call with a guard of 4 has to abort, and its message is matched in the error output of
    // the child process.
    ofdm_output_config cfg{SIGMD_FMT_CF32, 1, 0, 5};
    const OutputPtr obj{ofdm_output_init(&cfg)};
    ASSERT_NE(obj, nullptr);
    std::vector<sigmd_cf32> out(32);
    EXPECT_DEATH(ofdm_output_calc(obj.get(), out.data(), sym.data(), 16, 4), "wlen <= guard_len");
}

namespace {

struct PacketSink {
    std::vector<std::vector<uint8_t>> packets;
    int refuse = 0;  // refuse this many offers
    int offers = 0;
    int value = 0;
    static int Take(void* opaque, int value, const uint8_t* packet)
    {
        auto* s = static_cast<PacketSink*>(opaque);
        // An offer counts even when it is refused, which lets a test tell a repeated offer from
        // none.
        ++s->offers;
        s->value = value;
        if (s->refuse > 0) {
            --s->refuse;
            return -1;
        }
        // The callback is given no length, so size must be set to the writer's packet length, 188
        // or 204, before the first offer.
        s->packets.emplace_back(packet, packet + s->size);
        return 0;
    }
    int size = 188;
};

std::vector<uint8_t> Packet(int size, uint8_t fill)
{
    std::vector<uint8_t> p(size, fill);
    p[0] = 0x47;
    return p;
}

}  // namespace

TEST(TsWriterTest, SkipsToSyncBytesAndCountsWhatItSkips)
{
    PacketSink sink;
    const WriterPtr w{ts_writer_init(SIGMD_FMT_TS188, PacketSink::Take, &sink, 7)};
    ASSERT_NE(w, nullptr);
    std::vector<uint8_t> data = {0x00, 0x00};
    const auto p = Packet(188, 0x11);
    data.insert(data.end(), p.begin(), p.end());
    // The result counts consumed bytes, the two skipped ones included: 2 + 188.
    EXPECT_EQ(ts_writer_write(w.get(), data.data(), static_cast<int>(data.size())), 190);
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0], p);
    EXPECT_EQ(sink.value, 7);
    EXPECT_EQ(ts_writer_get_count(w.get()), 2u);

    // a packet split over three writes, and junk that never shows a sync byte
    const auto q = Packet(188, 0x22);
    EXPECT_EQ(ts_writer_write(w.get(), q.data(), 1), 1);
    EXPECT_EQ(ts_writer_write(w.get(), q.data() + 1, 100), 100);
    EXPECT_EQ(ts_writer_write(w.get(), q.data() + 101, 87), 87);
    ASSERT_EQ(sink.packets.size(), 2u);
    EXPECT_EQ(sink.packets[1], q);
    const uint8_t junk[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(ts_writer_write(w.get(), junk, 5), 5);
    // The count of skipped bytes runs on over the writer's life: 2 from the first write and 5
    // here.
    EXPECT_EQ(ts_writer_get_count(w.get()), 7u);
}

TEST(TsWriterTest, RefusedPacketIsOfferedAgainBeforeNewData)
{
    PacketSink sink;
    sink.size = 204;
    const WriterPtr w{ts_writer_init(SIGMD_FMT_TS204, PacketSink::Take, &sink, 0)};
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(ts_writer_write(w.get(), nullptr, 0), 0);  // empty: nothing offered
    EXPECT_EQ(sink.offers, 0);

    auto two = Packet(204, 0x33);
    const auto second = Packet(204, 0x44);
    two.insert(two.end(), second.begin(), second.end());
    sink.refuse = 2;
    // The refused packet is held by the writer and counts as taken. The second packet is not, so
    // the caller has to pass it again.
    EXPECT_EQ(ts_writer_write(w.get(), two.data(), 408), 204);  // first packet kept back
    EXPECT_EQ(sink.offers, 1);
    EXPECT_EQ(ts_writer_write(w.get(), nullptr, 0), 0);  // offered again, refused again
    EXPECT_EQ(sink.offers, 2);
    // Both refusals are used up, so the held packet goes out first and the new one follows in
    // stream order.
    EXPECT_EQ(ts_writer_write(w.get(), two.data() + 204, 204), 204);
    ASSERT_EQ(sink.packets.size(), 2u);
    EXPECT_EQ(sink.packets[0][1], 0x33);
    EXPECT_EQ(sink.packets[1][1], 0x44);
    EXPECT_EQ(ts_writer_get_count(w.get()), 0u);

    EXPECT_EQ(WriterPtr(ts_writer_init(SIGMD_FMT_BYTES, PacketSink::Take, &sink, 0)), nullptr);
    EXPECT_EQ(WriterPtr(ts_writer_init(SIGMD_FMT_TS188, nullptr, &sink, 0)), nullptr);
}

TEST(ConvDelayGatherTest, TakesTheDiagonalOfTheDelayLines)
{
    // cell value = row * 10 + branch
    auto cells = [](int rows, int width) {
        std::vector<uint64_t> c(static_cast<size_t>(rows) * width);
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < width; ++j)
                c[r * width + j] = static_cast<uint64_t>(r * 10 + j);
        return c;
    };
    // Output cell (i, j) comes from row rows - lines + (i + j) % lines of branch j. For width 3, 2
    // rows and 3 lines the base is -1: the first pass skips branch 0 and gives 1 and 12, the next
    // gives 0 and 11, the last 10 and 2.
    const struct {
        int width, rows, lines;
        std::vector<uint64_t> want;
    } cases[] = {
        {3, 3, 3, {0, 11, 22, 10, 21, 2, 20, 1, 12}},
        // the lines are still filling: rows below zero are skipped
        {3, 2, 3, {1, 12, 0, 11, 10, 2}},
        {2, 5, 2, {30, 41, 40, 31}},
        {4, 1, 1, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " " << c.rows << " " << c.lines);
        const auto in = cells(c.rows, c.width);
        std::vector<uint64_t> out(c.want.size() + 1, 999);
        EXPECT_EQ(conv_delay_gather8(out.data(), in.data(), c.width, c.rows, c.lines), static_cast<int>(c.want.size()));
        EXPECT_EQ(std::vector<uint64_t>(out.begin(), out.end() - 1), c.want);
        EXPECT_EQ(out.back(), 999u);

        // 16-byte cells: the same order, both halves moved
        std::vector<uint64_t> wide(2 * in.size()), out16(2 * c.want.size());
        // The second half is the complement of the first, so a half that is lost, swapped or
        // doubled shows up.
        for (size_t i = 0; i < in.size(); ++i)
            wide[2 * i] = in[i], wide[2 * i + 1] = ~in[i];
        EXPECT_EQ(conv_delay_gather16(out16.data(), wide.data(), c.width, c.rows, c.lines),
                  static_cast<int>(c.want.size()));
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(out16[2 * i], c.want[i]);
            EXPECT_EQ(out16[2 * i + 1], ~c.want[i]);
        }
    }
}
