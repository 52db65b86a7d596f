/*
 * Checks the DVB-C demodulator through its public calls: which parameters it opens with, and how
 * it behaves over a long, damaged stream. The second test modulates indexed transport packets into
 * a vector of samples and writes that vector to the demodulator by hand, so silence, invalid
 * values and noise can be put between stretches of good signal. Packets and rate reports arrive
 * through callbacks in one Received, whose counts are compared before and after the damage. The
 * order of the writes matters, since one demodulator carries its state through all of them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "support/DvbtTestUtil.h"
#include "dvbc/dvbc_dec.h"
#include "dvbc/dvbc_mod.h"

using namespace dvbt_test;

namespace {

dvbc_demod_params Params(Received* r)
{
    dvbc_demod_params p{};
    sigmd_demod_default_params(dvbc_demodulator, &p);
    p.h.opaque = r;
    p.h.write_cb = CollectPacket;
    p.h.rate_cb = CollectRate;
    return p;
}

void Append(void* opaque, const void* data, int length, const void*)
{
    // The length is in bytes and a complex float sample takes 8, so the division gives samples.
    // Calls append, so the vector must be cleared between stretches.
    auto* v = static_cast<std::vector<sigmd_cf32>*>(opaque);
    const auto* p = static_cast<const sigmd_cf32*>(data);
    v->insert(v->end(), p, p + length / 8);
}

} // namespace

TEST(DvbcDemodTest, OpenRefusesUnknownFormatsAndConstellations)
{
    Received r;
    struct Case {
        int format, constellation;
        bool opens;
    };
    // Constellations run from 0 to 4, so 5 and -1 lie just outside either end.
    const Case cases[] = {{SIGMD_SAMPLE_CF32, 2, true}, {SIGMD_SAMPLE_CS16, 4, true}, {SIGMD_SAMPLE_RS16, 2, false},
                          {SIGMD_SAMPLE_RF32, 2, false}, {SIGMD_SAMPLE_CF32, 5, false}, {SIGMD_SAMPLE_CF32, -1, false}};
    for (const Case& c : cases) {
        auto p = Params(&r);
        p.h.sample_format = c.format;
        p.constellation = c.constellation;
        Demod d(sigmd_demod_open(dvbc_demodulator, &p));
        EXPECT_EQ(d != nullptr, c.opens) << c.format << " " << c.constellation;
    }
    auto p = Params(&r);
    EXPECT_EQ(p.h.sample_rate, 9186667.0f);
    EXPECT_EQ(p.symbol_rate, 6890000);
    EXPECT_EQ(p.constellation, 2);
}

// Silence, a lock, invalid samples and noise, and the stream again: nothing is
// reported before the lock, the noise costs a restart after 500000 symbols without
// lock, and each lock reports the transport rate once.
TEST(DvbcDemodTest, CorruptedStreamRestartsAndLocksAgain)
{
    std::vector<sigmd_cf32> x;
    dvbc_mod_params mp{};
    sigmd_mod_default_params(&dvbc_modulator, &mp);
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.multi_output = 1;
    mp.symbol_rate = 6900000;
    mp.h.opaque = &x;
    mp.h.write_cb = Append;
    ModHandle mod(sigmd_mod_open(&dvbc_modulator, &mp));
    ASSERT_TRUE(mod);
    sigmd_mod_set_noise(mod.get(), 0, 1, 30.0f, 1);
    // The packet index runs on over all calls of modulate, so a gap in the received indices shows
    // packets lost in the receiver, not a restart of the source.
    uint32_t next = 0;
    auto modulate = [&](int packets) {
        x.clear();
        const auto ts = IndexedStream(next, static_cast<uint32_t>(packets));
        next += static_cast<uint32_t>(packets);
        sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size()));
    };
    frac64 rate{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&dvbc_modulator, &rate, &mp), 0);

    Received r;
    auto p = Params(&r);
    p.h.sample_rate = static_cast<float>(static_cast<double>(rate.num) / static_cast<double>(rate.den));
    p.symbol_rate = 6900000;
    Demod d(sigmd_demod_open(dvbc_demodulator, &p));
    ASSERT_TRUE(d);
    auto write = [&](const std::vector<sigmd_cf32>& v) {
        sigmd_demod_write(d.get(), v.data(), static_cast<int>(v.size() * sizeof(sigmd_cf32)));
    };
    dvbc_demod_info info;
    // Filling the struct with a nonzero pattern makes the zero checks below meaningful: they pass
    // only if the call really writes those fields before a lock.
    std::memset(&info, 0x5A, sizeof info);
    write(std::vector<sigmd_cf32>(200000, sigmd_cf32{0, 0}));
    // At 64-QAM a packet takes 272 symbols, so this is 272000 symbols, too few to finish
    // acquisition; the 2000 packets written later take it past that point.
    modulate(1000);
    write(x);
    dvbc_demod_get_info(d.get(), &info);
    EXPECT_EQ(info.locked, 0);
    EXPECT_EQ(info.packets, 0);
    EXPECT_EQ(info.mer_db, 0.0f);
    EXPECT_EQ(info.mer_valid, 0);
    EXPECT_EQ(info.freq_offset_hz, 0.0f);
    EXPECT_EQ(info.rate_offset, 0.0f);

    modulate(2000);
    write(x);
    ASSERT_GT(r.packets.size(), 100u);
    const size_t before = r.packets.size();
    dvbc_demod_get_info(d.get(), &info);
    EXPECT_EQ(info.locked, 1);
    EXPECT_EQ(info.packets, static_cast<int64_t>(before));
    ASSERT_EQ(r.rates.size(), 1u);
    // Each 204-byte coded packet carries 188 payload bytes, and 6 bits go into a symbol: 188 * 6 /
    // (204 * 8) = 1128 / 1632 bytes per symbol.
    EXPECT_DOUBLE_EQ(r.rates[0], 1128.0 / 1632.0 * 6900000.0);  // about 4.77 MB/s

    // a burst of invalid values, then noise for longer than the no-lock limit
    write(std::vector<sigmd_cf32>(20000, sigmd_cf32{NAN, INFINITY}));
    std::vector<sigmd_cf32> noise(900000);
    uint32_t seed = 1;
    for (auto& v : noise) {
        // A fixed linear congruential sequence gives the same noise on each run; its high and low
        // halves become the two parts, each from -0.5 to just below 0.5.
        seed = seed * 1664525u + 1013904223u;
        v = {static_cast<float>(seed >> 16) / 65536.0f - 0.5f, static_cast<float>(seed & 0xFFFF) / 65536.0f - 0.5f};
    }
    write(noise);
    for (int k = 0; k < 8; ++k) {
        modulate(1000);
        write(x);
    }
    ASSERT_EQ(r.rates.size(), 2u);
    EXPECT_EQ(r.rates[1], r.rates[0]);
    // the packets after the new lock are again one clean run
    Received after;
    // Walks back from the end while packets are unflagged and consecutive. With indices 40, 41,
    // 900, 901, 902 it stops at k = 2, the packet numbered 900.
    size_t k = r.packets.size();
    while (k > before && r.flags[k - 1] == 0 &&
           (k == r.packets.size() || IndexOf(r.packets[k - 1].data()) + 1 == IndexOf(r.packets[k].data())))
        --k;
    after.packets.assign(r.packets.begin() + static_cast<std::ptrdiff_t>(k), r.packets.end());
    after.flags.assign(r.flags.begin() + static_cast<std::ptrdiff_t>(k), r.flags.end());
    // The clean run must begin after the packets of the first lock, or it would prove nothing
    // about the second.
    EXPECT_GT(k, before);
    ExpectRun(after, 500);
}
