#include <gtest/gtest.h>

#include <vector>

#include "support/DvbtMip.h"
#include "support/DvbtTestUtil.h"
#include "mod/iq_mod.h"

using namespace dvbt_test;

namespace {

constexpr int kMegaframe = 2016;        // packets: 2K, QPSK, rate 1/2
constexpr int kMegaframeSymbols = 2176;  // 8 superframes
constexpr uint32_t kModulus = 64000000;  // 8 MHz
constexpr uint32_t kTicksPerSymbol = 2112 * 7;

// A megaframe initialisation packet.
std::vector<uint8_t> Mip(int pointer, uint32_t sts, unsigned constellation = 0, unsigned rate = 0, unsigned guard = 0,
                         unsigned bandwidth_code = 1)
{
    return kvtest::DvbtMip(pointer, sts, constellation, rate, guard, bandwidth_code);
}

uint64_t Ticks(uint32_t sts)
{
    return (uint64_t(kModulus) * sts + 5000000) / 10000000;
}

struct Captured {
    std::vector<std::vector<uint8_t>> symbols;  // the first ones only
    std::vector<sigmd_output_timestamp> stamps;
    int unstamped = 0;
};

void Capture(void* opaque, const void* data, int length, const void* timing)
{
    auto* c = static_cast<Captured*>(opaque);
    if (c->symbols.size() < 700) {
        const auto* b = static_cast<const uint8_t*>(data);
        c->symbols.emplace_back(b, b + length);
    }
    if (timing)
        c->stamps.push_back(*static_cast<const sigmd_output_timestamp*>(timing));
    else
        ++c->unstamped;
}

dvbt_mod_params Params(Captured* c, int sfn)
{
    dvbt_mod_params p{};
    sigmd_mod_default_params(&dvbt_modulator, &p);
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.level = 1.0f;
    p.h.opaque = c;
    p.h.write_cb = Capture;
    p.tx_mode = 0;
    p.constellation = 0;
    p.code_rate_hp = 0;
    p.sfn_sync = sfn;
    return p;
}

void Append(std::vector<uint8_t>& s, const std::vector<uint8_t>& p)
{
    s.insert(s.end(), p.begin(), p.end());
}

} // namespace

TEST(DvbtSfnTest, MegaframeCountsFollowTheParameters)
{
    // 8K, 64-QAM, rate 2/3: 8064 packets; without a MIP nothing is sent
    Captured c;
    auto p = Params(&c, 1);
    p.tx_mode = 2;
    p.constellation = 2;
    p.code_rate_hp = 1;
    ModHandle h(sigmd_mod_open(&dvbt_modulator, &p));
    ASSERT_TRUE(h);
    const auto ts = IndexedStream(0, 9000);
    ASSERT_EQ(sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
    EXPECT_TRUE(c.symbols.empty());
    EXPECT_EQ(sigmd_mod_get_input_count(h.get(), 0), ts.size());
    // synchronised by a MIP, then MIPs that point at the next boundary agree with it
    std::vector<uint8_t> m;
    Append(m, Mip(0, 0, 2, 1, 0, 0));  // bandwidth code 0 is 7 MHz: a parameter error
    Append(m, Mip(0, 0, 2, 1, 0, 1));
    for (int i = 0; i < 8064 + 10; ++i) {
        const int at = i % 8064;
        Append(m, (i == 1 || i == 8064 + 2) ? Mip(8064 - 1 - at, 0, 2, 1, 0, 1) : IndexedPacket(static_cast<uint32_t>(i)));
    }
    Append(m, Mip(8064 - 1 - 10 + 1, 0, 2, 1, 0, 1));  // one too far
    ASSERT_EQ(sigmd_mod_write(h.get(), 0, m.data(), static_cast<int>(m.size())), static_cast<int>(m.size()));
    dvbt_mod_info info{};
    ASSERT_EQ(dvbt_mod_get_info(h.get(), &info), 0);
    EXPECT_EQ(info.mip_param_errors, 1u);
    EXPECT_EQ(info.mip_pointer_errors, 1u);
    EXPECT_FALSE(c.symbols.empty());
}

TEST(DvbtSfnTest, StartsAtTheMegaframeBoundaryWithTheStampsOfTheMips)
{
    constexpr uint32_t kSts1 = 4973439;  // the first megaframe then ends 6 ticks before the second
    const uint64_t t0 = Ticks(kSts1);
    ASSERT_EQ((t0 + uint64_t(kMegaframeSymbols) * kTicksPerSymbol) % kModulus, kModulus - 6);

    std::vector<uint8_t> s;
    for (uint32_t i = 0; i < 10; ++i)
        Append(s, IndexedPacket(900000 + i));  // before any MIP: dropped
    Append(s, Mip(5, 1234, 1));               // announces 16-QAM: counted, dropped
    Append(s, Mip(5, kSts1));
    for (uint32_t i = 0; i < 5; ++i)
        Append(s, IndexedPacket(800000 + i));  // the rest of the running megaframe
    // megaframe 0: a MIP at packet 1000 whose STS is 6 ticks off across the second's wrap
    for (int i = 0; i < kMegaframe; ++i)
        Append(s, i == 1000 ? Mip(kMegaframe - 1 - 1000, 0) : IndexedPacket(static_cast<uint32_t>(i)));
    // megaframe 1: a MIP at packet 500 whose pointer is 5 too far, and a new time
    for (int i = 0; i < kMegaframe; ++i)
        Append(s, i == 500 ? Mip(kMegaframe - 1 - 500 + 5, 156) : IndexedPacket(static_cast<uint32_t>(10000 + i)));
    for (uint32_t i = 0; i < 5 + 200; ++i)
        Append(s, IndexedPacket(20000 + i));

    Captured c;
    auto p = Params(&c, 1);
    ModHandle h(sigmd_mod_open(&dvbt_modulator, &p));
    ASSERT_TRUE(h);
    ASSERT_EQ(sigmd_mod_write(h.get(), 0, s.data(), static_cast<int>(s.size())), static_cast<int>(s.size()));
    dvbt_mod_info info{};
    ASSERT_EQ(dvbt_mod_get_info(h.get(), &info), 0);
    EXPECT_EQ(info.mip_param_errors, 1u);
    EXPECT_EQ(info.mip_pointer_errors, 1u);
    EXPECT_EQ(info.sfn_time_corrections, 1u);
    EXPECT_EQ(sigmd_mod_get_input_count(h.get(), 0), 188u * (10 + 1 + 1 + 5 + 5));

    // every symbol stamped, relative to the second: the first with the first STS, the
    // second megaframe continuing, the third at the STS of megaframe 1's MIP
    EXPECT_EQ(c.unstamped, 0);
    ASSERT_GT(c.stamps.size(), 2u * kMegaframeSymbols);
    for (size_t k = 0; k < c.stamps.size(); ++k) {
        const auto& st = c.stamps[k];
        ASSERT_EQ(+st.type, 1);
        ASSERT_EQ(+st.modulus, kModulus);
        ASSERT_EQ(+st.utc_offset, -1);
        const uint64_t expect = k < 2u * kMegaframeSymbols
                                    ? (t0 + k * kTicksPerSymbol) % kModulus
                                    : Ticks(156) + (k - 2 * kMegaframeSymbols) * kTicksPerSymbol;
        ASSERT_EQ(static_cast<uint64_t>(st.ticks), expect) << k;
    }

    // the same samples as a plain modulator fed only the packets from the boundary on
    Captured plain;
    auto q = Params(&plain, 0);
    ModHandle g(sigmd_mod_open(&dvbt_modulator, &q));
    const auto ts = IndexedStream(0, 1000);
    ASSERT_EQ(sigmd_mod_write(g.get(), 0, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
    ASSERT_GT(plain.symbols.size(), 600u);
    for (size_t k = 0; k < plain.symbols.size() && k < c.symbols.size(); ++k)
        ASSERT_EQ(c.symbols[k], plain.symbols[k]) << k;

    // and demodulated, the packets from the boundary on
    Received r;
    auto dp = DemodParams(&r);
    Demod d(sigmd_demod_open(dvbt_demodulator, &dp));
    ASSERT_TRUE(sigmd_demod_plp_open(d.get(), 0, 0, 0));
    for (const auto& sym : c.symbols)
        sigmd_demod_write(d.get(), sym.data(), static_cast<int>(sym.size()));
    const uint32_t first = ExpectRun(r, 200);
    EXPECT_LT(first, 600u);
}

TEST(DvbtSfnTest, TheLargestStampConvertsWithoutOverflow)
{
    Captured c;
    auto p = Params(&c, 1);
    ModHandle h(sigmd_mod_open(&dvbt_modulator, &p));
    std::vector<uint8_t> s;
    Append(s, Mip(0, 9999999));
    Append(s, IndexedStream(0, 100));
    Append(s, Mip(0, 10000000));  // beyond a second: ordinary data, no count
    ASSERT_EQ(sigmd_mod_write(h.get(), 0, s.data(), static_cast<int>(s.size())), static_cast<int>(s.size()));
    ASSERT_FALSE(c.stamps.empty());
    EXPECT_EQ(+c.stamps[0].ticks, 63999994);
    dvbt_mod_info info{};
    ASSERT_EQ(dvbt_mod_get_info(h.get(), &info), 0);
    EXPECT_EQ(info.mip_param_errors + info.mip_pointer_errors, 0u);
    EXPECT_EQ(sigmd_mod_get_input_count(h.get(), 0), 188u);

    const sigmd_mod_handle other{&iq_modulator, &c, nullptr, {}, nullptr, 0};
    EXPECT_EQ(dvbt_mod_get_info(&other, &info), -1);
}
