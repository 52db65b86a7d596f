/*
 * Tests the DVB-C modulator at symbol level, before any pulse shaping, plus its rate queries,
 * shaping parameters and refusals. Open asks for raw symbols, one byte each, and Collect stores
 * them with the length of every callback, so a test can see both the data and how it was split by
 * packet. Demap turns the symbols back into coded bytes, which are compared with those of a
 * separately run outer coder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/DvbtTestUtil.h"
#include "core/owned.h"
#include "dvbc/dvbc_map.h"
#include "dvbc/dvbc_mod.h"
#include "fec/dvb_outer.h"

using dvbt_test::IndexedStream;
using dvbt_test::ModHandle;

namespace {

// One entry in calls per callback, which here means one per input packet that gave symbols.
struct Symbols {
    std::vector<uint8_t> all;
    std::vector<int> calls;
};

void Collect(void* opaque, const void* data, int length, const void*)
{
    auto* s = static_cast<Symbols*>(opaque);
    const auto* p = static_cast<const uint8_t*>(data);
    s->all.insert(s->all.end(), p, p + length);
    // A symbol is one byte, so the byte length is also the symbol count.
    s->calls.push_back(length);
}

ModHandle Open(int mode, int inversion, Symbols* out, int format = SIGMD_FMT_TS188)
{
    dvbc_mod_params p{};
    sigmd_mod_default_params(&dvbc_modulator, &p);
    p.h.output_format = SIGMD_FMT_SYMBOL;  // the class's own symbols
    p.h.input_format = format;
    p.qam_mode = mode;
    p.spectral_inversion = inversion;
    p.h.opaque = out;
    p.h.write_cb = Collect;
    return ModHandle(sigmd_mod_open(&dvbc_modulator, &p));
}

// Undoes the mapping with the receiver's demapping: the coded bytes, MSB first.
std::vector<uint8_t> Demap(int mode, const std::vector<uint8_t>& symbols)
{
    // The quadrant gives the top two bits, coded as a difference from the previous symbol's
    // quadrant starting at 0, and the point within it gives the rest.
    const int bits = dvbc_grids[mode].bits;
    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int have = 0, previous = 0;
    for (const uint8_t s : symbols) {
        // The low nibble is the in-phase level and the high one the quadrature level, mapped from
        // 0..15 to the odd values -15..15; nibble 9 becomes 3.
        const float x = static_cast<float>(2 * (s & 15) - 15), q = static_cast<float>(2 * (s >> 4) - 15);
        const int quadrant = dvbc_quadrant(x, q);
        acc = acc << bits | static_cast<uint32_t>(dvbc_diff_decode(previous, quadrant) << (bits - 2)) |
              static_cast<uint32_t>(dvbc_point_lsbs(mode, x, q));
        previous = quadrant;
        // With 6-bit symbols the count goes 6, 12, 10, 8, so four symbols release three bytes.
        // Fewer than 8 bits stay pending, so old bits shifted out of the top of acc have already
        // been emitted.
        for (have += bits; have >= 8; have -= 8)
            bytes.push_back(static_cast<uint8_t>(acc >> (have - 8)));
    }
    return bytes;
}

} // namespace

// Every constellation carries exactly the outer coder's bytes; the symbols per packet
// are whole byte groups, the rest waiting for the next packet.
TEST(DvbcModTest, SymbolsCarryTheCodedPacketsInWholeGroups)
{
    struct Case {
        int mode;
        std::vector<int> calls;  // symbols of the first packets
    };
    // With 5 bits a group is 5 bytes in 8 symbols. The first 204 bytes fill 40 groups (320
    // symbols) and leave 4 bytes; the next packet then has 208, giving 41 groups (328) and leaving
    // 3. After five packets nothing is left and the pattern repeats.
    const Case cases[] = {{0, {408, 408}}, {1, {320, 328, 328, 328, 328, 320}}, {2, {272, 272}}, {3, {232, 232}},
                          {4, {204, 204}}};
    const auto ts = IndexedStream(0, 24);
    sigmd::COwned<dvb_outer_enc, &dvb_outer_enc_end> outer(dvb_outer_enc_init(1));
    std::vector<uint8_t> coded(204 * 24);
    // The coder carries state from packet to packet, so the reference must see the same packets in
    // the same order as the modulator.
    for (int k = 0; k < 24; ++k)
        dvb_outer_enc_packet(outer.get(), &coded[204 * static_cast<size_t>(k)], &ts[188 * static_cast<size_t>(k)]);
    for (const Case& c : cases) {
        Symbols out;
        auto mod = Open(c.mode, 0, &out);
        ASSERT_TRUE(mod);
        ASSERT_EQ(sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
        ASSERT_EQ(out.calls.size(), 24u);
        for (size_t k = 0; k < c.calls.size(); ++k)
            EXPECT_EQ(out.calls[k], c.calls[k]) << c.mode << " packet " << k;
        const auto bytes = Demap(c.mode, out.all);
        // Bytes of an unfinished group are still waiting at the end: of 4896 coded bytes, 128-QAM
        // with its 7-byte groups sends 4893. Only the bytes that arrived are compared.
        ASSERT_LE(bytes.size(), coded.size());
        EXPECT_GE(bytes.size() + 7, coded.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), coded.begin())) << c.mode;
    }
}

TEST(DvbcModTest, InversionExchangesTheNibbles)
{
    Symbols plain, inverted;
    auto a = Open(4, 0, &plain), b = Open(4, 1, &inverted);
    ASSERT_TRUE(a && b);
    const auto ts = IndexedStream(0, 4);
    sigmd_mod_write(a.get(), 0, ts.data(), static_cast<int>(ts.size()));
    sigmd_mod_write(b.get(), 0, ts.data(), static_cast<int>(ts.size()));
    ASSERT_EQ(plain.all.size(), inverted.all.size());
    // Swapping the nibbles swaps the two axes: 0x3A becomes 0xA3.
    for (size_t k = 0; k < plain.all.size(); ++k)
        ASSERT_EQ(inverted.all[k], static_cast<uint8_t>(plain.all[k] << 4 | plain.all[k] >> 4)) << k;
}

TEST(DvbcModTest, RatesShapingAndRefusals)
{
    dvbc_mod_params p{};
    sigmd_mod_default_params(&dvbc_modulator, &p);
    EXPECT_EQ(p.h.level, 1.0f);
    EXPECT_EQ(p.qam_mode, 2);
    frac64 r{};
    ASSERT_EQ(sigmd_mod_get_symbols_per_unit(&dvbc_modulator, &r, 0, &p), 0);
    // Cross-multiplying compares the fractions without requiring the result in lowest terms.
    EXPECT_EQ(r.num * 47, r.den * 68);  // 272 symbols per 188 bytes
    p.h.input_format = SIGMD_FMT_TS204;
    p.qam_mode = 1;
    ASSERT_EQ(sigmd_mod_get_symbols_per_unit(&dvbc_modulator, &r, 0, &p), 0);
    // On average 1632 / 5 = 326.4 symbols per packet, although single packets give 320 or 328.
    EXPECT_EQ(r.num * 204 * 5, r.den * 1632);
    EXPECT_LT(sigmd_mod_get_stream_rate(&dvbc_modulator, &r, 1, &p), 0);
    ASSERT_EQ(sigmd_mod_get_symbol_rate(&dvbc_modulator, &r, &p), 0);
    EXPECT_EQ(r.num, 6890000 * r.den);

    shaping sh{};
    p.h.level = 3.0f;
    dvbc_modulator.shaping(&sh, &p);
    EXPECT_EQ(sh.type, 1);
    EXPECT_FLOAT_EQ(sh.rolloff, 0.15f);
    EXPECT_FLOAT_EQ(sh.gain, 3.0f / std::sqrt(20.0f));

    Symbols out;
    EXPECT_FALSE(Open(5, 0, &out));
    EXPECT_FALSE(Open(-1, 0, &out));
    // A stream format the packet writer refuses ends the open once the modulator is made.
    p = {};
    sigmd_mod_default_params(&dvbc_modulator, &p);
    p.h.input_format = SIGMD_FMT_CF32;
    p.h.opaque = &out;
    p.h.write_cb = Collect;
    // Calls the class's own open function directly, without going through sigmd_mod_open.
    EXPECT_EQ(dvbc_modulator.open(&p), nullptr);
}

TEST(DvbcModTest, JunkBeforeTheSyncIsSkippedAndCounted)
{
    Symbols out;
    auto mod = Open(2, 0, &out);
    ASSERT_TRUE(mod);
    auto ts = IndexedStream(0, 2);
    ts.insert(ts.begin(), {1, 2, 3, 4, 5});
    // These 100 bytes hold the 5 junk bytes and 95 of the first packet, so no packet is complete
    // and no symbols come out yet. The remaining 281 bytes complete both packets.
    ASSERT_EQ(sigmd_mod_write(mod.get(), 0, ts.data(), 100), 100);
    EXPECT_EQ(sigmd_mod_get_input_count(mod.get(), 0), 5u);
    EXPECT_TRUE(out.calls.empty());
    sigmd_mod_write(mod.get(), 0, ts.data() + 100, static_cast<int>(ts.size()) - 100);
    EXPECT_EQ(out.calls.size(), 2u);
}
