/*
 * Sends indexed packets through modulator, simulated channel and demodulator, and checks that they
 * come back whole, or not at all where the spectral inversion settings disagree. RunLink builds
 * the chain backwards, demodulator first, because the modulator's callback writes its samples
 * straight into it. Each table entry gives one constellation with its noise, offsets and echoes,
 * and the test body compares the collected packets, rate report and receiver statistics with that
 * entry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/ChannelTestUtil.h"
#include "dvbc/dvbc_dec.h"
#include "dvbc/dvbc_mod.h"

using namespace dvbt_test;
using namespace channel_test;

namespace {

struct CableCase {
    const char* name;
    int constellation;
    float snr_db;
    float freq_hz;
    float clock_ppm;
    int inverted;   // modulator
    // Kept apart from the modulator's setting so that a case can make the two disagree.
    int expect_inverted;  // demodulator
    std::vector<sigmd_path> paths;
    bool decodes;
};

// The demodulator holds a pointer to received, so received is declared first: members are
// destroyed in reverse order, and the demodulator goes before its target.
struct Link {
    Received received;
    Demod demod;
    dvbc_demod_info info{};
};

// Runs `extra` packets beyond the receiver's acquisition time through the channel.
void RunLink(const CableCase& c, int extra, Link& link)
{
    dvbc_mod_params mp{};
    sigmd_mod_default_params(&dvbc_modulator, &mp);
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.multi_output = 1;
    mp.qam_mode = c.constellation;
    mp.spectral_inversion = c.inverted;
    frac64 rate{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&dvbc_modulator, &rate, &mp), 0);
    const double fs = static_cast<double>(rate.num) / static_cast<double>(rate.den);

    dvbc_demod_params dp{};
    sigmd_demod_default_params(dvbc_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(fs);
    dp.h.opaque = &link.received;
    dp.h.write_cb = CollectPacket;
    dp.h.rate_cb = CollectRate;
    dp.symbol_rate = mp.symbol_rate;
    dp.roll_off = mp.roll_off;
    dp.constellation = c.constellation;
    dp.spectral_inversion = c.expect_inverted;
    link.demod.reset(sigmd_demod_open(dvbc_demodulator, &dp));
    ASSERT_TRUE(link.demod);

    // The modulator is local to this function and so closes before the demodulator it writes to,
    // which lives on in the link.
    mp.h.opaque = link.demod.get();
    mp.h.write_cb = ToDemod;
    ModHandle mod(sigmd_mod_open(&dvbc_modulator, &mp));
    ASSERT_TRUE(mod);
    ASSERT_TRUE(ApplyChannel(mod.get(), c.snr_db, c.paths, c.freq_hz, c.clock_ppm, fs));

    // Constellation 0 is 16-QAM with 4 bits, and each step adds one. For 64-QAM a packet is 1632 /
    // 6 = 272 symbols, so 700000 symbols need 2573 packets, plus the extra. Where the division
    // truncates, as for 32-QAM (326), slightly more packets are sent.
    const int bits = c.constellation + 4;
    const int per_packet = 204 * 8 / bits;
    const auto packets = static_cast<uint32_t>(700000 / per_packet + extra);
    ASSERT_TRUE(WritePackets(mod.get(), packets));
    dvbc_demod_get_info(link.demod.get(), &link.info);
}

class DvbcLoopbackTest : public ::testing::TestWithParam<CableCase> {};

} // namespace

TEST_P(DvbcLoopbackTest, TransportStreamComesBackWhole)
{
    const CableCase& c = GetParam();
    Link link;
    RunLink(c, 400, link);
    // A failed ASSERT inside RunLink leaves only that function, so the test has to stop here
    // itself.
    if (HasFatalFailure())
        return;
    if (!c.decodes) {
        EXPECT_TRUE(link.received.packets.empty());
        EXPECT_EQ(link.info.locked, 0);
        EXPECT_TRUE(link.received.rates.empty());
        return;
    }
    ExpectRun(link.received, 200);
    EXPECT_EQ(link.info.locked, 1);
    EXPECT_EQ(link.info.rs_uncorrectable, 0);
    ASSERT_EQ(link.received.rates.size(), 1u);
    // This is 188 * bits / (204 * 8) bytes per symbol with bits = constellation + 4; for 64-QAM,
    // 1128 / 1632 * 6890000 is about 4.76 MB/s.
    EXPECT_DOUBLE_EQ(link.received.rates[0], (188.0 * c.constellation + 752.0) / 1632.0 * 6890000.0);
    EXPECT_NEAR(link.info.rate_offset, -c.clock_ppm * 1e-6f, 3e-6f);  // a faster transmit clock shortens the step
    EXPECT_NEAR(link.info.freq_offset_hz, c.freq_hz, 200.0f);
}

// The signal-to-noise ratio rises 3 dB with each added bit per symbol. The rotated case turns both
// paths by a quarter turn, which the differential coding of the quadrant bits makes harmless. The
// last two cases set the inversion on one side only, once each way, and expect no lock.
INSTANTIATE_TEST_SUITE_P(
    Channels, DvbcLoopbackTest,
    ::testing::Values(CableCase{"qam16", 0, 24.0f, 2000.0f, 20.0f, 0, 0, {}, true},
                      CableCase{"qam32", 1, 27.0f, 2000.0f, 20.0f, 0, 0, {}, true},
                      CableCase{"qam64", 2, 30.0f, 2000.0f, 20.0f, 0, 0, {}, true},
                      CableCase{"qam128", 3, 33.0f, 2000.0f, 20.0f, 0, 0, {}, true},
                      CableCase{"qam256", 4, 36.0f, 2000.0f, 20.0f, 0, 0, {}, true},
                      CableCase{"qam64_inverted_echo", 2, 30.0f, 0, 0, 1, 1, {Path(0, 0), Path(3, -15)}, true},
                      CableCase{"qam64_rotated_echo", 2, 30.0f, 0, 0, 0, 0,
                                {Path(0, 0, float(M_PI / 2)), Path(3, -15, float(M_PI / 2))}, true},
                      CableCase{"qam64_inversion_unset", 2, 30.0f, 0, 0, 1, 0, {}, false},
                      CableCase{"qam64_inversion_unexpected", 2, 30.0f, 0, 0, 0, 1, {}, false}),
    [](const ::testing::TestParamInfo<CableCase>& info) { return std::string(info.param.name); });
