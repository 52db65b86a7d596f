/*
 * Sends an indexed transport stream through modulator, simulated channel and demodulator, and
 * expects it back without errors. The modulator's write callback feeds the demodulator directly,
 * so everything happens inside the packet writes and no signal is stored. Each case sets the
 * constellation, control word and impairments, and says whether decoding should succeed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/ChannelTestUtil.h"
#include "j83b/qamb_dec.h"
#include "j83b/qamb_mod.h"

using namespace dvbt_test;
using namespace channel_test;

namespace {

struct QambCase {
    const char* name;
    int qam_mode, word;
    float snr_db, freq_hz, clock_ppm;
    // The first is what the modulator does, the second what the demodulator is told; they differ
    // in the case that must not decode.
    int inverted, expect_inverted;
    bool decodes;
};

// Members are destroyed in reverse order, so the demodulator goes before the packet store its
// callbacks write to.
struct Link {
    Received received;
    Demod demod;
    qamb_demod_info info{};
};

// Returns void because the fatal assertions need it; they leave only this function, so the caller
// has to test for a failure itself.
void RunLink(const QambCase& c, double seconds, Link& link)
{
    qamb_mod_params mp{};
    sigmd_mod_default_params(&qamb_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYMBOL;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.multi_output = 1;
    mp.qam_mode = c.qam_mode;
    mp.interleave_mode = c.word;
    mp.spectral_inversion = c.inverted;
    frac64 rate{}, sym{};
    // The rates depend on the parameters, so they are asked for once mode and output format are
    // set.
    ASSERT_EQ(sigmd_mod_get_sample_rate(&qamb_modulator, &rate, &mp), 0);
    ASSERT_EQ(sigmd_mod_get_symbol_rate(&qamb_modulator, &sym, &mp), 0);
    const double fs = static_cast<double>(rate.num) / static_cast<double>(rate.den);

    qamb_demod_params dp{};
    sigmd_demod_default_params(qamb_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(fs);
    dp.h.opaque = &link.received;
    dp.h.write_cb = CollectPacket;
    dp.h.rate_cb = CollectRate;
    dp.qam_type = c.qam_mode;
    // Integer division drops any fraction of a symbol per second.
    dp.symbol_rate = static_cast<int>(sym.num / sym.den);
    dp.spectral_inversion = c.expect_inverted;
    link.demod.reset(sigmd_demod_open(qamb_demodulator, &dp));
    ASSERT_TRUE(link.demod);

    // The demodulator has to be open by now, as its handle is the target of the modulator's
    // output.
    mp.h.opaque = link.demod.get();
    mp.h.write_cb = ToDemod;
    ModHandle mod(sigmd_mod_open(&qamb_modulator, &mp));
    ASSERT_TRUE(mod);
    ASSERT_TRUE(ApplyChannel(mod.get(), c.snr_db, {}, c.freq_hz, c.clock_ppm, fs));
    frac64 per_byte{};
    ASSERT_EQ(sigmd_mod_get_symbols_per_unit(&qamb_modulator, &per_byte, 0, &mp), 0);
    const double symbols = seconds * static_cast<double>(sym.num) / static_cast<double>(sym.den);
    // Symbols divided by symbols per byte give bytes. At 5360537 symbols/s and 5190/4697 symbols
    // per byte, 0.3 s is about 1608161 symbols, 1455401 bytes or 7741 packets.
    const auto packets = static_cast<uint32_t>(symbols * static_cast<double>(per_byte.den) /
                                               static_cast<double>(per_byte.num) / 188.0);
    ASSERT_TRUE(WritePackets(mod.get(), packets));
    qamb_demod_get_info(link.demod.get(), &link.info);
}

class QambLoopbackTest : public ::testing::TestWithParam<QambCase> {};

} // namespace

TEST_P(QambLoopbackTest, TransportStreamComesBackWhole)
{
    const QambCase& c = GetParam();
    Link link;
    RunLink(c, 0.3, link);
    if (HasFatalFailure())
        return;
    // Failure has to be silent: neither FEC sync nor a single packet may come out.
    if (!c.decodes) {
        EXPECT_TRUE(link.received.packets.empty());
        EXPECT_EQ(link.info.fec_sync, 0);
        return;
    }
    ExpectRun(link.received, 300);
    EXPECT_EQ(link.info.fec_sync, 1);
    EXPECT_EQ(link.info.mpeg_sync, 1);
    EXPECT_EQ(link.info.interleave_mode, c.word);
    EXPECT_EQ(link.info.rs_uncorrectable, 0);
    EXPECT_EQ(link.info.checksum_errors, 0);
    ASSERT_EQ(link.received.rates.size(), 1u);
}

// The 64-QAM cases vary the control word under a carrier offset, one 256-QAM case has a clock
// offset, and the last two invert the spectrum with and without telling the demodulator.
INSTANTIATE_TEST_SUITE_P(
    Channels, QambLoopbackTest,
    ::testing::Values(QambCase{"qam64_word1", 0, 1, 28.0f, 2000.0f, 0, 0, 0, true},
                      QambCase{"qam64_word5", 0, 5, 28.0f, 2000.0f, 0, 0, 0, true},
                      QambCase{"qam64_word9", 0, 9, 28.0f, 2000.0f, 0, 0, 0, true},
                      QambCase{"qam64_word14", 0, 14, 28.0f, 2000.0f, 0, 0, 0, true},
                      QambCase{"qam256_word6", 1, 6, 34.0f, 0, 20.0f, 0, 0, true},
                      QambCase{"qam64_inverted", 0, 6, 30.0f, 0, 0, 1, 1, true},
                      QambCase{"qam256_inversion_unset", 1, 6, 34.0f, 0, 0, 1, 0, false}),
    [](const ::testing::TestParamInfo<QambCase>& info) { return std::string(info.param.name); });
