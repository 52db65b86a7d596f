/*
 * Examines the modulator without a receiver: which settings it opens with, the rates and pulse
 * shaping it reports, and the symbol bytes it writes. A callback gathers the symbols together with
 * the length of each call, so both content and block size can be checked. Two modulators fed the
 * same packets show what spectral inversion does.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/DvbtTestUtil.h"
#include "j83b/qamb_common.h"
#include "j83b/qamb_mod.h"

using dvbt_test::IndexedStream;
using dvbt_test::ModHandle;

namespace {

// Has to outlive the modulator that points to it; the tests declare it ahead of the handle for
// that reason.
struct Out {
    std::vector<uint8_t> symbols;
    std::vector<int> calls;
};

void Collect(void* opaque, const void* data, int length, const void*)
{
    auto* o = static_cast<Out*>(opaque);
    const auto* p = static_cast<const uint8_t*>(data);
    o->symbols.insert(o->symbols.end(), p, p + length);
    o->calls.push_back(length);
}

qamb_mod_params Params(int mode, int word, Out* out)
{
    qamb_mod_params p{};
    sigmd_mod_default_params(&qamb_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYMBOL;
    p.qam_mode = mode;
    p.interleave_mode = word;
    p.h.opaque = out;
    p.h.write_cb = Collect;
    return p;
}

} // namespace

TEST(QambModTest, RefusedModesAndControlWords)
{
    Out out;
    struct Case {
        int mode, word;
        bool opens;
    };
    // Both constellations are tried with accepted and refused words; 16 does not fit in four bits,
    // and modes 2 and -1 lie on either side of the valid pair.
    const Case cases[] = {{0, 0, true}, {1, 12, true}, {0, 11, false}, {1, 13, false},
                          {0, 15, false}, {0, 16, false}, {2, 0, false}, {-1, 0, false}};
    for (const Case& c : cases) {
        const auto p = Params(c.mode, c.word, &out);
        ModHandle h(sigmd_mod_open(&qamb_modulator, &p));
        EXPECT_EQ(h != nullptr, c.opens) << c.mode << " " << c.word;
    }
    // A stream format the packet writer refuses ends the open once the modulator is made.
    auto p = Params(0, 0, &out);
    p.h.input_format = SIGMD_FMT_CF32;
    // Goes to the modulator's own open rather than through sigmd_mod_open, so its own refusal path
    // is the one exercised.
    EXPECT_EQ(qamb_modulator.open(&p), nullptr);
    EXPECT_EQ(qamb_interleaver_table[12].i, 128);
    EXPECT_EQ(qamb_interleaver_table[12].j, 7);
}

TEST(QambModTest, RatesAndShaping)
{
    Out out;
    auto p = Params(0, 0, &out);
    frac64 r{};
    p.h.input_format = SIGMD_FMT_TS204;
    ASSERT_EQ(sigmd_mod_get_symbols_per_unit(&qamb_modulator, &r, 0, &p), 0);
    // The 16 extra bytes of a 204-byte packet yield no symbols: 188 bytes at 1.5 symbols make 282,
    // and 282/204 is 47/34.
    EXPECT_EQ(r.num, 47);
    EXPECT_EQ(r.den, 34);
    p.h.input_format = SIGMD_FMT_TS188;
    p.qam_mode = 1;
    ASSERT_EQ(sigmd_mod_get_symbols_per_unit(&qamb_modulator, &r, 0, &p), 0);
    EXPECT_EQ(r.num, 5190);
    EXPECT_EQ(r.den, 4697);
    ASSERT_EQ(sigmd_mod_get_symbol_rate(&qamb_modulator, &r, &p), 0);
    // Multiplying by the denominator tests for a whole number of symbols per second without
    // requiring a reduced fraction.
    EXPECT_EQ(r.num, 5360537 * r.den);
    shaping sh{};
    qamb_modulator.shaping(&sh, &p);
    EXPECT_FLOAT_EQ(sh.rolloff, 0.12f);
    // The mean energy of the 256-QAM grid with odd levels from -15 to 15 is 170, so this gain
    // gives an RMS of 5000.
    EXPECT_FLOAT_EQ(sh.gain, 5000.0f / std::sqrt(170.0f));
}

// Symbols come in blocks of 5000; the count per input matches the stream ratio over
// whole frames; inversion exchanges the nibbles; junk before a sync byte is counted
// and the partial packet waits.
TEST(QambModTest, OutputBlocksInversionAndSkippedBytes)
{
    for (int mode = 0; mode < 2; ++mode) {
        Out plain, inverted;
        const auto pp = Params(mode, 1, &plain);
        auto pi = Params(mode, 1, &inverted);
        pi.spectral_inversion = 1;
        ModHandle a(sigmd_mod_open(&qamb_modulator, &pp)), b(sigmd_mod_open(&qamb_modulator, &pi));
        ASSERT_TRUE(a && b);
        // 64-QAM: 2 frames = 12810 bytes; 256-QAM: 1 frame = 9394 bytes
        const int bytes = mode == 0 ? 12810 : 9394;
        // Rounded up: 128100 bytes for 64-QAM need 682 packets, 93940 bytes for 256-QAM need 500.
        const int packets = (bytes * 10 + 187) / 188;  // enough for ten such spans
        const auto ts = IndexedStream(0, static_cast<uint32_t>(packets));
        sigmd_mod_write(a.get(), 0, ts.data(), static_cast<int>(ts.size()));
        sigmd_mod_write(b.get(), 0, ts.data(), static_cast<int>(ts.size()));
        ASSERT_FALSE(plain.calls.empty());
        for (const int c : plain.calls)
            EXPECT_EQ(c, 5000);
        const double per_byte = mode == 0 ? 1.5 : 5190.0 / 4697.0;
        // Only full blocks are written, so up to 4999 symbols may still be held back; the other
        // 1000 is slack.
        EXPECT_NEAR(static_cast<double>(plain.symbols.size()), per_byte * 187.0 * packets, 5000 + 1000);
        ASSERT_EQ(plain.symbols.size(), inverted.symbols.size());
        for (size_t k = 0; k < plain.symbols.size(); ++k) {
            const uint8_t s = plain.symbols[k];
            // For example, 0x4B becomes 0xB4.
            ASSERT_EQ(inverted.symbols[k], static_cast<uint8_t>(s << 4 | s >> 4)) << k;
            if (mode == 0) {
                // 64-QAM takes the middle eight of the sixteen levels: 2n - 15 runs from -7 at 4
                // to 7 at 11.
                ASSERT_GE(s & 15, 4);
                ASSERT_LE(s & 15, 11);
            }
        }
    }
    Out out;
    const auto p = Params(0, 0, &out);
    ModHandle h(sigmd_mod_open(&qamb_modulator, &p));
    auto ts = IndexedStream(0, 1);
    ts.insert(ts.begin(), {0, 1, 2, 3, 4});
    // The 100 bytes are 5 of junk, none of them a sync byte, and the first 95 of the packet. All
    // are accepted, but only the junk is counted so far.
    ASSERT_EQ(sigmd_mod_write(h.get(), 0, ts.data(), 100), 100);
    EXPECT_EQ(sigmd_mod_get_input_count(h.get(), 0), 5u);
}
