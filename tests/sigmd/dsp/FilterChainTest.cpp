/*
 * Drives the filter chain through its whole life: create it with a mode and input format, append
 * stages, start it, then feed samples. Push chains deliver output through Collect into a Sink,
 * whose bytes, counts and pointers the tests compare with values worked out by hand or by formula;
 * the pull test takes output from sigmd_filter_process and compares it with a bare resampler.
 * Several tests split the input over many writes, since stages carry state from one write to the
 * next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "core/utils.h"
#include "dsp/filter.h"
#include "dsp/filter_chain.h"
#include "dsp/resampler.h"

namespace {

// Collects what reaches the callback; unit = bytes per counted item.
struct Sink {
    // Must agree with the chain's mode and output format, because Collect uses it to size its
    // copy: 1 when bytes are pushed, 8 for pushed CF32 samples, 2 for RS16.
    int unit = 1;
    std::vector<uint8_t> bytes;
    std::vector<int> counts;
    // Kept for comparing addresses, never read through; the data itself is copied into bytes
    // during the callback.
    std::vector<const void*> pointers;
};

// A call with count 0 still adds an entry to counts and pointers, which lets a test see that the
// callback ran without output.
void Collect(void* opaque, const void* data, int count, int flags)
{
    EXPECT_EQ(flags, 0);
    auto* s = static_cast<Sink*>(opaque);
    s->counts.push_back(count);
    s->pointers.push_back(data);
    auto* p = static_cast<const uint8_t*>(data);
    s->bytes.insert(s->bytes.end(), p, p + static_cast<size_t>(count) * s->unit);
}

using FilterPtr = sigmd::COwned<sigmd_filter, &sigmd_filter_end>;

FilterPtr Chain(int mode, int format, Sink* sink)
{
    // The sink is handed over as the opaque pointer that Collect receives back, so it has to
    // outlive every write to the chain; the tests declare it before the chain.
    sigmd_filter_params p{mode, format, sink, Collect};
    return FilterPtr{sigmd_filter_init(&p)};
}

// Aligned library block holding a copy of the data at a byte offset.
struct Block {
    // The 64 spare bytes make room for offsets up to 64. The offset is applied to an aligned base,
    // so 0 gives an aligned block and 8 a misaligned one.
    Block(const void* data, size_t bytes, size_t offset) : base(static_cast<uint8_t*>(sigmd_malloc(bytes + 64)))
    {
        p = base + offset;
        std::memcpy(p, data, bytes);
    }
    // Frees base, not p, which may point inside the block.
    ~Block() { sigmd_free(base); }
    uint8_t* base;
    uint8_t* p;
};

std::vector<sigmd_cf32> ChainNoise(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> d;
    std::vector<sigmd_cf32> v(n);
    for (auto& c : v)
        c = {d(gen), d(gen)};
    return v;
}

// Copies instead of casting, as a byte vector holds no sigmd_cf32 objects. Trailing bytes short of
// a whole sample are dropped: 20 bytes give 2 samples.
std::vector<sigmd_cf32> AsComplex(const std::vector<uint8_t>& bytes)
{
    std::vector<sigmd_cf32> v(bytes.size() / sizeof(sigmd_cf32));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(sigmd_cf32));
    return v;
}

}  // namespace

TEST(FilterChainTest, CopyOnlyChainPassesAlignedInputStraightThrough)
{
    auto x = ChainNoise(100, 1);
    for (int mode : {int(SIGMD_FILTER_PUSH_BYTES), int(SIGMD_FILTER_PUSH_SAMPLES)}) {
        SCOPED_TRACE(mode);
        Sink sink;
        sink.unit = mode == SIGMD_FILTER_PUSH_BYTES ? 1 : 8;
        const FilterPtr ch = Chain(mode, SIGMD_FMT_CF32, &sink);
        ASSERT_NE(ch.get(), nullptr);
        ASSERT_EQ(sigmd_filter_start(ch.get()), 0);
        // An offset of 8 bytes is one whole sample, so the data stays valid CF32 and merely loses
        // its wider alignment.
        Block aligned(x.data(), 800, 0), unaligned(x.data(), 800, 8);
        sigmd_filter_write(ch.get(), aligned.p, 100);
        ASSERT_EQ(sink.pointers.size(), 1u);
        EXPECT_EQ(sink.pointers[0], aligned.p);  // no copy
        // The write is counted in samples in both modes; the callback count follows the mode, 800
        // bytes or 100 samples for the same data.
        EXPECT_EQ(sink.counts[0], mode == SIGMD_FILTER_PUSH_BYTES ? 800 : 100);
        sigmd_filter_write(ch.get(), unaligned.p, 100);
        // Misaligned input must arrive from another address, with the same contents.
        EXPECT_NE(sink.pointers.back(), unaligned.p);
        ASSERT_EQ(sink.bytes.size(), 1600u);
        EXPECT_EQ(std::memcmp(sink.bytes.data(), x.data(), 800), 0);
        EXPECT_EQ(std::memcmp(sink.bytes.data() + 800, x.data(), 800), 0);
    }
}

TEST(FilterChainTest, FrequencyShiftHoldsAnOddSampleForTheNextWrite)
{
    auto x = ChainNoise(8, 2);
    Sink sink;
    sink.unit = 8;
    const FilterPtr ch = Chain(SIGMD_FILTER_PUSH_SAMPLES, SIGMD_FMT_CF32, &sink);
    // Gain 2, a tenth of a cycle per sample and a starting phase of 0.5 radian, as the expected
    // values below spell out.
    ASSERT_NE(sigmd_filter_add_freq_shift(ch.get(), 2.0f, 0.1f, 0.5f), nullptr);
    ASSERT_EQ(sigmd_filter_start(ch.get()), 0);
    Block b(x.data(), sizeof(sigmd_cf32) * 8, 0);
    sigmd_filter_write(ch.get(), b.p, 1);  // nothing can be made, the callback still runs
    ASSERT_EQ(sink.counts.size(), 1u);
    EXPECT_EQ(sink.counts[0], 0);
    // The held sample and these 4 make 5, of which 4 come out and one is held again; the last 3
    // complete the eight. The pointer offsets are in bytes, so 8 is sample 1 and 40 is sample 5.
    sigmd_filter_write(ch.get(), b.p + 8, 4);
    EXPECT_EQ(sink.bytes.size(), 4 * 8u);
    sigmd_filter_write(ch.get(), b.p + 40, 3);
    auto y = AsComplex(sink.bytes);
    ASSERT_EQ(y.size(), 8u);
    // k runs over the whole stream, so a phase that restarted or slipped at a write boundary would
    // fail. At k = 5 the expected phase is 0.5 + pi.
    for (int k = 0; k < 8; ++k) {
        std::complex<double> want = std::complex<double>(x[k].re, x[k].im) * 2.0 *
                                    std::polar(1.0, 0.5 + 2 * M_PI * 0.1 * k);
        EXPECT_NEAR(y[k].re, want.real(), 1e-5) << k;
        EXPECT_NEAR(y[k].im, want.imag(), 1e-5) << k;
    }
}

// A quarter cycle per sample: successive samples turn by 90 degrees, and the
// oscillator is back on the exact phase after each 4096 samples.
TEST(FilterChainTest, FrequencyShiftStaysOnTheExactPhase)
{
    // Passes three multiples of 4096 and ends with a partial block. The length is even, so no
    // sample stays held at the end.
    const int n = 3 * 4096 + 100;
    std::vector<sigmd_cf32> ones(n, sigmd_cf32{1.0f, 0.0f});
    const int formats[] = {SIGMD_FMT_CF32, SIGMD_FMT_RF32, SIGMD_FMT_RS16};
    for (int fmt : formats) {
        SCOPED_TRACE(fmt);
        Sink sink;
        sink.unit = 8;
        const FilterPtr ch = Chain(SIGMD_FILTER_PUSH_SAMPLES, fmt, &sink);
        ASSERT_NE(sigmd_filter_add_freq_shift(ch.get(), 1.0f, 0.25f, 0.0f), nullptr);
        ASSERT_EQ(sigmd_filter_start(ch.get()), 0);
        // Real inputs count as complex samples with a zero imaginary part. The 16-bit value 1 must
        // come out as 1.0, so integers are not scaled to full range.
        std::vector<float> real_f(n, 1.0f);
        std::vector<int16_t> real_s(n, 1);
        const void* src = fmt == SIGMD_FMT_CF32 ? static_cast<const void*>(ones.data())
                          : fmt == SIGMD_FMT_RF32 ? static_cast<const void*>(real_f.data())
                                                  : static_cast<const void*>(real_s.data());
        sigmd_filter_write(ch.get(), src, n);
        auto y = AsComplex(sink.bytes);
        ASSERT_EQ(y.size(), static_cast<size_t>(n));
        const float quarter[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        for (int k = 0; k < n; ++k) {
            ASSERT_NEAR(y[k].re, quarter[k % 4][0], 1e-5) << k;
            ASSERT_NEAR(y[k].im, quarter[k % 4][1], 1e-5) << k;
        }
        // 4096 is a multiple of 4, so the exact phase is zero, and the comparison allows none of
        // the rounding drift tolerated above.
        EXPECT_EQ(y[4096].re, 1.0f);  // resynchronised exactly
        EXPECT_EQ(y[4096].im, 0.0f);
    }
}

TEST(FilterChainTest, ConversionsGainAndSymbolMap)
{
    const float in[6] = {2.5f, -2.5f, 40000.0f, -0.4f, 7.0f, 1.5f};
    {
        Sink sink;
        sink.unit = 1;
        const FilterPtr ch = Chain(SIGMD_FILTER_PUSH_BYTES, SIGMD_FMT_CF32, &sink);
        ASSERT_NE(sigmd_filter_add_gain(ch.get(), 2.0f), nullptr);
        ASSERT_NE(sigmd_filter_add_convert(ch.get(), SIGMD_FMT_CS16), nullptr);
        ASSERT_EQ(sigmd_filter_start(ch.get()), 0);
        sigmd_filter_write(ch.get(), in, 3);
        ASSERT_EQ(sink.bytes.size(), 12u);
        int16_t out[6];
        std::memcpy(out, sink.bytes.data(), 12);
        // After the gain of 2: 2.5 becomes 5, 40000 becomes 80000 and saturates at 32767, and -0.4
        // becomes -0.8, which rounds to -1 where truncation would give 0.
        const int16_t want[6] = {5, -5, 32767, -1, 14, 3};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(out[i], want[i]) << i;
    }
    {
        Sink sink;
        sink.unit = 2;
        const FilterPtr ch = Chain(SIGMD_FILTER_PUSH_SAMPLES, SIGMD_FMT_CF32, &sink);
        ASSERT_NE(sigmd_filter_add_convert(ch.get(), SIGMD_FMT_RS16), nullptr);
        ASSERT_EQ(sigmd_filter_start(ch.get()), 0);
        sigmd_filter_write(ch.get(), in, 3);
        int16_t out[3];
        ASSERT_EQ(sink.bytes.size(), 6u);
        std::memcpy(out, sink.bytes.data(), 6);
        // 2.5 lies halfway between two integers and goes to the even one, 2; 40000 saturates as
        // before.
        EXPECT_EQ(out[0], 2);  // real parts only
        EXPECT_EQ(out[1], 32767);
        EXPECT_EQ(out[2], 7);
    }
    {
        Sink sink;
        sink.unit = 8;
        const FilterPtr ch = Chain(SIGMD_FILTER_PUSH_SAMPLES, SIGMD_FMT_SYMBOL, &sink);
        ASSERT_NE(sigmd_filter_add_symbol_map(ch.get(), 0.5f), nullptr);
        ASSERT_EQ(sigmd_filter_start(ch.get()), 0);
        // The low nibble sets re and the high nibble im, each level v mapping to (2v - 15) times
        // the gain. For 0x3A, v = 10 gives 2.5 and v = 3 gives -4.5.
        const uint8_t symbols[3] = {0x00, 0xF0, 0x3A};
        sigmd_filter_write(ch.get(), symbols, 3);
        auto y = AsComplex(sink.bytes);
        ASSERT_EQ(y.size(), 3u);
        EXPECT_FLOAT_EQ(y[0].re, -7.5f);
        EXPECT_FLOAT_EQ(y[0].im, -7.5f);
        EXPECT_FLOAT_EQ(y[1].re, -7.5f);
        EXPECT_FLOAT_EQ(y[1].im, 7.5f);
        EXPECT_FLOAT_EQ(y[2].re, (10 * 2 - 15) * 0.5f);
        EXPECT_FLOAT_EQ(y[2].im, (3 * 2 - 15) * 0.5f);
    }
}

// Pull mode through a rational stage gives the resampler's own output bit for bit.
TEST(FilterChainTest, PullModeMatchesTheResamplerAlone)
{
    auto x = ChainNoise(20000, 3);
    // Pull mode needs no callback, since the caller passes an output buffer with each call.
    sigmd_filter_params p{SIGMD_FILTER_PULL, SIGMD_FMT_CF32, nullptr, nullptr};
    const FilterPtr ch{sigmd_filter_init(&p)};
    ASSERT_NE(ch, nullptr);
    // The ratio 10:12 is given unreduced while the resampler gets 5:6; equal bits show that the
    // chain reduces it to lowest terms.
    ASSERT_NE(sigmd_filter_add_fir(ch.get(), FIR_TYPE_RRC, 0.5f, 0.2f, 7.0f, 1.0f, 16, 10, 12, 0), nullptr);
    ASSERT_EQ(sigmd_filter_start(ch.get()), 0);
    const sigmd::COwned<resampler, &resampler_end> r{
        resampler_create(FIR_TYPE_RRC, 0.5f, 0.2f, 7.0f, 1.0f, 16, 5, 6, 0)};
    ASSERT_NE(r, nullptr);
    std::vector<sigmd_cf32> a, b(30000);
    int nb = 0;
    for (int pos = 0; pos < 20000; pos += 1234) {
        int n = std::min(1234, 20000 - pos);
        // Six samples out for five in, plus headroom: a block of 1234 gets room for 1480 + 64.
        std::vector<sigmd_cf32> out(n * 6 / 5 + 64);
        int made = sigmd_filter_process(ch.get(), out.data(), x.data() + pos, n);
        a.insert(a.end(), out.begin(), out.begin() + made);
        // nb is both the running count and the write position, so b fills without gaps.
        nb += resampler_write(r.get(), b.data() + nb, x.data() + pos, n);
    }
    ASSERT_EQ(static_cast<int>(a.size()), nb);
    EXPECT_GT(nb, 23000);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(sigmd_cf32) * nb), 0);
}

// A modulator-like chain: the output does not depend on how the input is split.
TEST(FilterChainTest, OutputDoesNotDependOnWriteSizes)
{
    std::mt19937 gen(4);
    std::vector<uint8_t> symbols(30000);
    for (auto& s : symbols)
        s = static_cast<uint8_t>(gen());
    auto build = [](Sink* sink) {
        sigmd_filter_params p{SIGMD_FILTER_PUSH_BYTES, SIGMD_FMT_SYMBOL, sink, Collect};
        FilterPtr ch{sigmd_filter_init(&p)};
        // EXPECT is used here because GoogleTest's ASSERT macros return without a value, which a
        // lambda returning the chain cannot do.
        EXPECT_NE(sigmd_filter_add_symbol_map(ch.get(), 0.1f), nullptr);
        EXPECT_NE(sigmd_filter_add_fir(ch.get(), FIR_TYPE_RRC, 0.5f, 0.15f, 7.0f, 1.0f, 24, 1, 4, 0), nullptr);
        EXPECT_NE(sigmd_filter_add_interp(ch.get(), FIR_TYPE_SINC, 0.45f, 0.0f, 7.0f, 1.0f, 16, 0.9137f), nullptr);
        EXPECT_NE(sigmd_filter_add_freq_shift(ch.get(), 0.5f, -0.1234f, 1.0f), nullptr);
        EXPECT_NE(sigmd_filter_add_convert(ch.get(), SIGMD_FMT_CS16), nullptr);
        EXPECT_EQ(sigmd_filter_start(ch.get()), 0);
        return ch;
    };
    Sink one, many;
    const FilterPtr a = build(&one);
    const FilterPtr b = build(&many);
    sigmd_filter_write(a.get(), symbols.data(), 30000);
    for (size_t pos = 0; pos < symbols.size();) {
        // Sizes vary from 1 to 3001 and repeat from run to run: the first write is 1 symbol, the
        // second 1918. At least one symbol is taken each time, so the loop ends, and the minimum
        // keeps the last write inside the data.
        int n = std::min<int>(static_cast<int>(symbols.size() - pos), 1 + static_cast<int>((pos * 7919) % 3001));
        sigmd_filter_write(b.get(), symbols.data() + pos, n);
        pos += n;
    }
    ASSERT_GT(one.bytes.size(), 30000u * 4 * 4);  // about x 4.38, 4 bytes a sample
    ASSERT_EQ(one.bytes.size(), many.bytes.size());
    EXPECT_EQ(one.bytes, many.bytes);
}

TEST(FilterChainTest, RefusedStagesAndFormats)
{
    Sink sink;
    const FilterPtr ch = Chain(SIGMD_FILTER_PUSH_BYTES, SIGMD_FMT_CF32, &sink);
    ASSERT_NE(ch.get(), nullptr);
    EXPECT_EQ(sigmd_filter_add_fir(ch.get(), FIR_TYPE_SINC, 0.4f, 0.0f, 5.0f, 1.0f, 8, 0, 2, 0), nullptr);
    EXPECT_EQ(sigmd_filter_add_fir(ch.get(), FIR_TYPE_SINC, 0.4f, 0.0f, 5.0f, 1.0f, 8, 3, -2, 0), nullptr);
    EXPECT_EQ(sigmd_filter_add_interp(ch.get(), FIR_TYPE_SINC, 0.4f, 0.0f, 5.0f, 1.0f, 8, 0.0f), nullptr);
    EXPECT_EQ(sigmd_filter_add_interp(ch.get(), FIR_TYPE_SINC, 0.4f, 0.0f, 5.0f, 1.0f, 8, -1.0f), nullptr);
    EXPECT_EQ(sigmd_filter_add_symbol_map(ch.get(), 1.0f), nullptr);         // needs symbols in
    EXPECT_EQ(sigmd_filter_add_convert(ch.get(), SIGMD_FMT_RF32), nullptr);  // not a supported pair
    EXPECT_EQ(sigmd_filter_add_freq_shift(ch.get(), 1.0f, NAN, 0.0f), nullptr);
    // A chain without added stages already counts one, and none of the refused calls may change
    // that.
    EXPECT_EQ(ch->stage_count, 1);

    sigmd_filter_stage* interp =
        sigmd_filter_add_fir(ch.get(), FIR_TYPE_SINC, 0.4f, 0.0f, 5.0f, 1.0f, 8, 1001, 1000, 0);
    ASSERT_NE(interp, nullptr);  // 1000 phases: the interpolation path
    EXPECT_EQ(interp->rate_num, 16777216);
    // The ratio passes through float before scaling by 2^24. Floats just above 1 are 2^-23 apart,
    // so 1.001 scales to the even number 16793994, whereas the double would round to 16793993.
    EXPECT_EQ(interp->rate_den, std::lrint(static_cast<double>(static_cast<float>(1001.0 / 1000.0)) * 16777216.0));

    while (ch->stage_count < 32)
        ASSERT_NE(sigmd_filter_add_gain(ch.get(), 1.0f), nullptr);
    EXPECT_EQ(sigmd_filter_add_gain(ch.get(), 1.0f), nullptr);  // the 33rd

    // Of the symbol formats, these are refused as chain input while SIGMD_FMT_SYMBOL is accepted
    // above.
    for (int bad : {0, int{SIGMD_FMT_SYM4_ATSC}, int{SIGMD_FMT_SYM2}, int{SIGMD_FMT_SYM4}, 12}) {
        sigmd_filter_params p{SIGMD_FILTER_PUSH_BYTES, bad, &sink, Collect};
        EXPECT_EQ(FilterPtr(sigmd_filter_init(&p)), nullptr) << bad;
    }
    // A push chain without a callback has nowhere to deliver its output and is refused at
    // creation.
    sigmd_filter_params nocb{SIGMD_FILTER_PUSH_BYTES, SIGMD_FMT_CF32, &sink, nullptr};
    EXPECT_EQ(FilterPtr(sigmd_filter_init(&nocb)), nullptr);
    EXPECT_EQ(sigmd_format_bits(SIGMD_FMT_CF32), 64);
    EXPECT_EQ(sigmd_format_bits(SIGMD_FMT_SYMBOL), 8);
    EXPECT_EQ(sigmd_format_bits(12), 0);  // no such format
}
