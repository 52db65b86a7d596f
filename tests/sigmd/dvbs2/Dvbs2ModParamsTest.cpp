/*
 * Checks the parameter side of the DVB-S2 modulator without opening it: the defaults, the rates
 * derived from them, the occupied bandwidth and which combinations are accepted. Except for the
 * last test, which asks dvbs2_modcod_sendable directly, the tests take a struct from Defaults(),
 * change a few fields and pass it to the query functions. Rates come back as frac64 fractions and
 * are compared as integers, so 110000000/3 stays exact where a float would round. The table tests
 * build a new struct for each row, so no row sees the edits of another.
 */
#include <gtest/gtest.h>

#include "core/sigmd_format.h"
#include "dvbs2/dvbs2_mod.h"

namespace {

// The level of 7 is written before the default call, so the 1.0 expected by the first test can
// only come from that call overwriting the header. Fields that a test wants to differ must
// therefore be set after this function returns.
dvbs2_mod_params Defaults()
{
    dvbs2_mod_params p{};
    p.h.level = 7.0f;
    p.h.shaping = 1;
    dvbs2_mod_default_params(&p);
    return p;
}

TEST(Dvbs2ModParams, DefaultsGiveShapedFloatSamplesAtFourThirdsOfTheSymbolRate)
{
    const dvbs2_mod_params p = Defaults();
    EXPECT_EQ(p.h.output_format, SIGMD_FMT_CF32);
    EXPECT_EQ(p.h.level, 1.0f);
    EXPECT_EQ(p.h.shaping, 1);
    EXPECT_EQ(p.symbol_rate, 27500000);
    EXPECT_EQ(p.modcod, 6);
    EXPECT_EQ(p.rolloff, 2);
    EXPECT_EQ(p.cid.entry_count, 1);
    EXPECT_EQ(p.cid.entries[0].value, 1u);
    EXPECT_TRUE(dvbs2_mod_params_valid(&p));

    // The shaped rate is 27500000 x 4/3 = 110000000/3 samples per second, which is no whole
    // number. Hence the numerator and denominator are checked apart, in reduced form.
    frac64 rate{};
    ASSERT_EQ(dvbs2_mod_get_sample_rate(&rate, &p), 0);
    EXPECT_EQ(rate.num, 110000000);
    EXPECT_EQ(rate.den, 3);
    ASSERT_EQ(dvbs2_mod_get_symbol_rate(&rate, &p), 0);
    EXPECT_EQ(rate.num, 27500000);
    EXPECT_EQ(dvbs2_mod_get_stream_count(&p), 1);
    ofdm_params o{-1, -1, 0.0f};
    dvbs2_mod_get_ofdm_params(&p, &o);
    EXPECT_EQ(o.fft_size, -1);
    EXPECT_EQ(o.guard_len, -1);
    EXPECT_EQ(o.bw_ratio, 0.75f);  // shaped: the carrier fills 3/4 of the band
}

TEST(Dvbs2ModParams, ShapingRaisesTheNativeRateByFourThirds)
{
    dvbs2_mod_params p = Defaults();
    p.h.shaping = 1;
    p.h.output_format = SIGMD_FMT_CF32;
    EXPECT_TRUE(dvbs2_mod_params_valid(&p));
    frac64 rate{};
    ASSERT_EQ(dvbs2_mod_get_sample_rate(&rate, &p), 0);
    EXPECT_EQ(rate.num, 110000000);
    EXPECT_EQ(rate.den, 3);
    ASSERT_EQ(dvbs2_mod_get_symbol_rate(&rate, &p), 0);
    EXPECT_EQ(rate.num, 27500000);
    EXPECT_EQ(rate.den, 1);
    ofdm_params o{-1, -1, 0.0f};
    dvbs2_mod_get_ofdm_params(&p, &o);
    EXPECT_EQ(o.bw_ratio, 0.75f);
    // Shaping is accepted with float samples only: the same struct that passed as CF32 must fail
    // as CS16 with nothing else changed.
    p.h.output_format = SIGMD_FMT_CS16;
    EXPECT_FALSE(dvbs2_mod_params_valid(&p));
}

// A requested rate that is a whole multiple of the symbol rate becomes the native rate
// (the shaping filter interpolates to it); any other request keeps 4/3.
TEST(Dvbs2ModParams, WholeMultipleRequestsBecomeTheShapedRate)
{
    struct Case {
        int shaping;
        frac64 request;
        int64_t num, den;  // native sample rate, reduced
        float bw_ratio;
        int64_t stream_num, stream_den;  // QPSK 2/5 normal: 32490 symbols per 3206 bytes
    };
    // With 27500000 symbols per second, 55000000 is 2 samples a symbol: the bandwidth ratio is 1/2
    // and the stream ratio doubles from 16245/1603 to 32490/1603. The second row asks for the same
    // rate as the unreduced fraction 110000000/2, so the multiple has to be found by value and not
    // by a denominator of 1. The third row, 8 a symbol, is the highest multiple accepted here.
    const Case cases[] = {
        {1, {55000000, 1}, 55000000, 1, 0.5f, 16245 * 2, 1603},
        {1, {110000000, 2}, 55000000, 1, 0.5f, 16245 * 2, 1603},
        {1, {220000000, 1}, 220000000, 1, 0.125f, 16245 * 8, 1603},
        {1, {247500000, 1}, 110000000, 3, 0.75f, 16245 * 4, 1603 * 3},  // 9 a symbol: beyond the filter
        {1, {41250000, 1}, 110000000, 3, 0.75f, 16245 * 4, 1603 * 3},   // 3/2 a symbol
        {1, {27500000, 1}, 110000000, 3, 0.75f, 16245 * 4, 1603 * 3},   // 1 a symbol
        {0, {55000000, 1}, 27500000, 1, 1.0f, 16245, 1603},             // no shaping
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.request.num << "/" << c.request.den << " shaping " << c.shaping);
        dvbs2_mod_params p = Defaults();
        p.h.output_format = SIGMD_FMT_CF32;
        p.h.shaping = c.shaping;
        p.h.sample_rate = c.request;
        frac64 rate{};
        ASSERT_EQ(dvbs2_mod_get_sample_rate(&rate, &p), 0);
        EXPECT_EQ(rate.num, c.num);
        EXPECT_EQ(rate.den, c.den);
        ofdm_params o{-1, -1, 0.0f};
        dvbs2_mod_get_ofdm_params(&p, &o);
        EXPECT_EQ(o.bw_ratio, c.bw_ratio);
        ASSERT_EQ(dvbs2_mod_get_stream_ratio(&rate, 0, &p), 0);
        // Cross-multiplying compares the two fractions by value, so the table may keep its factors
        // visible. For example 16245 x 4 / (1603 x 3) is 64980/4809, which reduces to 21660/1603
        // because 16245 is divisible by 3.
        EXPECT_EQ(rate.num * c.stream_den, c.stream_num * rate.den);
    }
}

TEST(Dvbs2ModParams, StreamRatioFollowsTheFrameOfTheModcod)
{
    // The ratio is output samples per input byte: frame symbols over data-field bytes, times 4/3
    // when shaped. Input packets of 204 bytes carry only 188 that are sent, so the ratio per input
    // byte shrinks by 188/204.
    struct Case {
        int modcod, pilots, extended, input_format, shaping;
        int64_t num, den;
    };
    // QPSK 2/5 normal: 32490 symbols per 3206 data bytes.
    const Case cases[] = {
        {6, 0, 0, SIGMD_FMT_TS188, 0, 16245, 1603},
        {6, 0, 0, SIGMD_FMT_TS204, 0, 16245 * 188, 1603 * 204},
        {6, 0, 0, SIGMD_FMT_TS188, 1, 16245 * 4, 1603 * 3},
        // 8PSK 9/10 normal with pilots: 21600 + 14 x 36 + 90 symbols, 58192 / 8 - 10 bytes.
        {34, 1, 0, SIGMD_FMT_TS188, 0, 22194, 7264},
        // An extended header adds 90 symbols.
        {6, 0, 1, SIGMD_FMT_TS188, 0, 32580, 3206},
    };
    for (const Case& c : cases) {
        dvbs2_mod_params p = Defaults();
        p.modcod = c.modcod;
        p.pilots = c.pilots;
        p.extended_plh = c.extended;
        p.h.input_format = c.input_format;
        p.h.shaping = c.shaping;
        // The table holds unreduced values such as 22194/7264, while the function returns lowest
        // terms, here 11097/3632. Reducing the expected value first lets both parts be compared
        // directly.
        frac64 r{}, want{c.num, c.den};
        frac64_reduce(&want);
        ASSERT_EQ(dvbs2_mod_get_stream_ratio(&r, 0, &p), 0);
        EXPECT_EQ(r.num, want.num) << "modcod " << c.modcod;
        EXPECT_EQ(r.den, want.den) << "modcod " << c.modcod;
    }
    dvbs2_mod_params p = Defaults();
    frac64 r{};
    // There is a single input stream, so index 0 is the only one accepted; the indexes on both
    // sides of it must fail.
    EXPECT_EQ(dvbs2_mod_get_stream_ratio(&r, 1, &p), -1);
    EXPECT_EQ(dvbs2_mod_get_stream_ratio(&r, -1, &p), -1);
}

TEST(Dvbs2ModParams, NonTsInputModesUseThePlaceholderRate)
{
    for (int mode = 1; mode <= 3; ++mode) {
        dvbs2_mod_params p = Defaults();
        p.input_mode = mode;
        frac64 r{};
        ASSERT_EQ(dvbs2_mod_get_stream_ratio(&r, 0, &p), 0);
        EXPECT_EQ(r.num, 4);
        EXPECT_EQ(r.den, 1);
        // Mode 3 has no stream to write to, because its records are pulled through the data
        // callback. The ratio query for stream 0 still succeeds in that mode.
        EXPECT_EQ(dvbs2_mod_get_stream_count(&p), mode == 3 ? 0 : 1) << "mode " << mode;
    }
}

TEST(Dvbs2ModParams, ChecksRefuseWhatCannotBeSent)
{
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. Each edit makes
        // the whole change for its row, so a failure points to that combination.
        void (*edit)(dvbs2_mod_params&);
        bool valid;
    };
    const Case cases[] = {
        {"input mode 4", [](dvbs2_mod_params& p) { p.input_mode = 4; }, false},
        {"input mode -1", [](dvbs2_mod_params& p) { p.input_mode = -1; }, false},
        {"carrier ID on index output", [](dvbs2_mod_params& p) { p.cid_enable = 1; }, false},
        {"carrier ID on format 7",
         [](dvbs2_mod_params& p) {
             p.cid_enable = 1;
             p.h.output_format = SIGMD_FMT_BYTES;
         },
         false},
        {"carrier ID on int16 IQ",
         [](dvbs2_mod_params& p) {
             p.cid_enable = 1;
             p.h.output_format = SIGMD_FMT_CS16;
         },
         true},
        {"output format 3", [](dvbs2_mod_params& p) { p.h.output_format = SIGMD_FMT_SYMBOL; }, false},
        {"roll-off 5", [](dvbs2_mod_params& p) { p.rolloff = 5; }, true},
        {"roll-off 6", [](dvbs2_mod_params& p) { p.rolloff = 6; }, false},
        {"roll-off -1", [](dvbs2_mod_params& p) { p.rolloff = -1; }, false},
        {"dummy MODCOD", [](dvbs2_mod_params& p) { p.modcod = 0; }, false},
        {"VL-SNR dummy MODCOD", [](dvbs2_mod_params& p) { p.modcod = 129; }, false},
        {"MODCOD 133", [](dvbs2_mod_params& p) { p.modcod = 133; }, false},
        {"MODCOD 1 (no row)", [](dvbs2_mod_params& p) { p.modcod = 1; }, false},
        {"short 9/10 (no row)", [](dvbs2_mod_params& p) { p.modcod = 23; }, false},
        {"S2X row gap", [](dvbs2_mod_params& p) { p.modcod = 80; }, false},
        {"GSE mode checks the MODCOD",
         [](dvbs2_mod_params& p) {
             p.input_mode = 3;
             p.modcod = 129;
         },
         false},
        {"framed input ignores the MODCOD",
         [](dvbs2_mod_params& p) {
             p.input_mode = 1;
             p.modcod = 0;
         },
         true},
        {"VL-SNR frame", [](dvbs2_mod_params& p) { p.modcod = 120; }, true},
    };
    for (const Case& c : cases) {
        dvbs2_mod_params p = Defaults();
        // This must come before the edit, since some rows replace the output format themselves.
        // Shaping is switched off because it is refused for formats other than float, which would
        // make the int16 carrier ID row fail for the wrong reason. The roll-off 5 row shows that
        // this starting point is itself valid.
        p.h.output_format = SIGMD_FMT_SYM4;  // the cases start from index output
        p.h.shaping = 0;
        c.edit(p);
        EXPECT_EQ(dvbs2_mod_params_valid(&p), c.valid) << c.what;
    }
}

TEST(Dvbs2ModParams, IndexFormatsHoldOnlyTheirTablesConstellations)
{
    // The format6 column stands for SYM4, which packs two 4-bit indexes into a byte, and format7
    // for BYTES, with one index per byte. A wider index is not enough by itself: 8APSK has only
    // eight points, yet neither index format takes it, because its points are not in their tables.
    // The iq column is checked for both float and int16, which must agree.
    struct Case {
        int modcod;
        bool format6, format7, iq;
    };
    const Case cases[] = {
        {4, true, true, true},     // QPSK 1/3
        {24, true, true, true},    // 8PSK 3/5
        {61, false, false, true},  // 8APSK
        {36, false, true, true},   // 16APSK 2/3, first DVB-S2 variant
        {46, false, true, true},   // 16APSK 9/10, last DVB-S2 variant
        {66, false, false, true},  // S2X 16APSK
        {56, false, true, true},   // 32APSK 9/10
        {79, false, false, true},  // S2X 32APSK
        {84, false, false, true},  // 64APSK
        {92, false, false, true},  // 128APSK
        {94, false, false, true},  // 256APSK
        {119, true, true, true},   // pi/2-BPSK
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dvbs2_modcod_sendable(c.modcod, SIGMD_FMT_SYM4), c.format6) << c.modcod;
        EXPECT_EQ(dvbs2_modcod_sendable(c.modcod, SIGMD_FMT_BYTES), c.format7) << c.modcod;
        EXPECT_EQ(dvbs2_modcod_sendable(c.modcod, SIGMD_FMT_CF32), c.iq) << c.modcod;
        EXPECT_EQ(dvbs2_modcod_sendable(c.modcod, SIGMD_FMT_CS16), c.iq) << c.modcod;
    }
}

} // namespace
