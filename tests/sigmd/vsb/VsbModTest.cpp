/*
 * Runs the ATSC modulator on generated transport packets and compares its output with known sync
 * patterns, rates and refusals. The modulator hands its output to a write callback, which stores
 * the bytes of every call as a separate entry, so the tests can check segment boundaries as well
 * as symbols. The collector is passed as the opaque pointer and has to outlive the modulator
 * handle, so each test declares it first. The randomiser table is checked directly, without a
 * modulator.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/DvbtTestUtil.h"
#include "vsb/vsb_common.h"
#include "vsb/vsb_mod.h"

using dvbt_test::IndexedStream;
using dvbt_test::ModHandle;

namespace {

struct Calls {
    std::vector<std::vector<uint8_t>> data;
    static void Take(void* opaque, const void* d, int length, const void*)
    {
        const auto* p = static_cast<const uint8_t*>(d);
        static_cast<Calls*>(opaque)->data.emplace_back(p, p + length);
    }
};

atsc_mod_params Params(Calls* out)
{
    atsc_mod_params p{};
    // Defaults go in first so that they cannot overwrite the settings below.
    sigmd_mod_default_params(&atsc_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4_ATSC;
    p.h.opaque = out;
    p.h.write_cb = Calls::Take;
    return p;
}

} // namespace

TEST(VsbModTest, RandomiserMatchesTheStandardsFirstBytes)
{
    // first bytes of the field-start sequence and bytes 240..255
    const uint8_t head[16] = {192, 109, 63, 153, 56, 106, 41, 82, 182, 100, 208, 69, 138, 235, 222, 75};
    const uint8_t row15[16] = {79, 99, 220, 186, 100, 37, 191, 124, 250, 17, 58, 155, 38, 70, 105, 218};
    // The repeat check reads up to index 65535 + 186 = 65721, so the table needs at least 65722
    // bytes.
    std::vector<uint8_t> t(VSB_RANDOMIZER_TABLE);
    vsb_randomizer_table(t.data(), VSB_RANDOMIZER_TABLE);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(t[static_cast<size_t>(k)], head[k]) << k;
        EXPECT_EQ(t[static_cast<size_t>(240 + k)], row15[k]) << k;
    }
    // one period of 65535 bytes, then the table repeats for straight 187-byte reads
    for (int k = 0; k < 187; ++k)
        ASSERT_EQ(t[static_cast<size_t>(65535 + k)], t[static_cast<size_t>(k)]) << k;
}

// Field sync first, then 312 data segments per field sync, each one call of 416
// bytes; the field sync carries the segment sync, PN511, the three PN63 (middle one
// inverted every other field) and the mode code.
TEST(VsbModTest, FieldStructureOfTheSymbolOutput)
{
    Calls out;
    const auto p = Params(&out);
    ModHandle h(sigmd_mod_open(&atsc_modulator, &p));
    ASSERT_TRUE(h);
    const auto ts = IndexedStream(0, 2 * 312 + 8);
    sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size()));
    ASSERT_GE(out.data.size(), 2u * 313 + 1);
    // Two symbols share a byte, the even one in the high nibble: symbol 5 is the low nibble of
    // byte 2.
    auto symbol = [&](size_t call, int n) { return out.data[call][static_cast<size_t>(n / 2)] >> (n % 2 ? 0 : 4) & 15; };
    for (size_t call = 0; call < out.data.size(); ++call) {
        ASSERT_EQ(out.data[call].size(), 416u);
        // A nibble is z + 4 for level 2z - 7, so 10 stands for +5 and 5 for -5; the eight levels
        // span 4 to 11.
        const int expect[4] = {10, 5, 5, 10};
        for (int n = 0; n < 4; ++n)
            ASSERT_EQ(symbol(call, n), expect[n]) << call;
        for (int n = 4; n < 832; ++n) {
            const int v = symbol(call, n);
            ASSERT_GE(v, 4);
            ASSERT_LE(v, 11);
        }
    }
    // A field takes 1 + 312 calls, which puts the second field sync at call 313.
    for (const size_t field : {size_t{0}, size_t{313}}) {
        const int parity = field == 0 ? 0 : 1;
        for (int j = 0; j < 511; ++j)
            ASSERT_EQ(symbol(field, 4 + j), vsb_pn511[j] ? 10 : 5) << j;
        for (int j = 0; j < 63; ++j) {
            ASSERT_EQ(symbol(field, 515 + j), vsb_pn63[j] ? 10 : 5);
            ASSERT_EQ(symbol(field, 578 + j), (vsb_pn63[j] ^ parity) ? 10 : 5) << field;
            ASSERT_EQ(symbol(field, 641 + j), vsb_pn63[j] ? 10 : 5);
        }
        for (int j = 0; j < 24; ++j)
            ASSERT_EQ(symbol(field, 704 + j), vsb_mode_code[0][j] ? 10 : 5);
        // Field 0 has no segment before it, and field - 1 would wrap around in size_t.
        if (field) {
            // the last 12 symbols of the field's last data segment
            for (int j = 0; j < 12; ++j)
                EXPECT_EQ(symbol(field, 820 + j), symbol(field - 1, 820 + j));
        }
    }
}

TEST(VsbModTest, RatesRefusalsAndSkippedBytes)
{
    Calls out;
    auto p = Params(&out);
    frac64 r{};
    ASSERT_EQ(sigmd_mod_get_stream_rate(&atsc_modulator, &r, 0, &p), 0);
    // Symbols per input byte: 313 * 832 / (312 * 188) = 626 / 141.
    EXPECT_EQ(r.num, 626);
    EXPECT_EQ(r.den, 141);
    p.h.output_format = SIGMD_FMT_CF32;
    ASSERT_EQ(sigmd_mod_get_sample_rate(&atsc_modulator, &r, &p), 0);
    // Cross-multiplied, so the fraction need not be reduced. The sample rate is 2/3 of the symbol
    // rate 1539000000 / 143, which turns 626/141 into 1252/423 below.
    EXPECT_EQ(r.num * 143 * 3, r.den * 1539000000LL * 2);
    ASSERT_EQ(atsc_modulator.stream_rate(&r, 0, &p), 0);
    EXPECT_EQ(r.num, 1252);
    EXPECT_EQ(r.den, 423);
    struct Case {
        int mode, format;
        bool opens;
    };
    for (const Case c : {Case{6, SIGMD_FMT_SYM4_ATSC, false}, Case{0, SIGMD_FMT_SYMBOL, false},
                         Case{5, SIGMD_FMT_SYM4_ATSC, false}, Case{4, SIGMD_FMT_CS16, true}}) {
        auto q = Params(&out);
        q.vsb_mode = c.mode;
        q.h.output_format = c.format;
        ModHandle h(sigmd_mod_open(&atsc_modulator, &q));
        EXPECT_EQ(h != nullptr, c.opens) << c.mode << " " << c.format;
    }
    auto q = Params(&out);
    ModHandle h(sigmd_mod_open(&atsc_modulator, &q));
    // 0x11 differs from the packet sync byte 0x47, so no packet can start within these 100 bytes.
    std::vector<uint8_t> junk(100, 0x11);
    const auto ts = IndexedStream(0, 4);
    junk.insert(junk.end(), ts.begin(), ts.end());
    sigmd_mod_write(h.get(), 0, junk.data(), static_cast<int>(junk.size()));
    EXPECT_EQ(sigmd_mod_get_input_count(h.get(), 0), 100u);
    // Preset to 7, so a 0 in info[0] must come from the call.
    int32_t info[2] = {7, 7};
    EXPECT_EQ(atsc_mod_get_info(h.get(), info), 0);
    EXPECT_EQ(info[0], 0);
}
