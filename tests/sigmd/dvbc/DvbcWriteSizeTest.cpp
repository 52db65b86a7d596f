/*
 * Checks that the demodulator's output does not depend on how its input is cut into writes. The
 * signal is modulated once and kept as bytes, so each run sees identical noise and offsets, and
 * only the write size differs between runs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/ChannelTestUtil.h"
#include "support/WriteSizes.h"
#include "dvbc/dvbc_dec.h"
#include "dvbc/dvbc_mod.h"

// 64-QAM a few dB above its threshold, with a carrier and a clock offset: from one sample
// to a hundred thousand per write, the same packets.
TEST(DvbcWriteSizeTest, TheSameStreamWhateverTheWriteSize)
{
    dvbc_mod_params mp{};
    sigmd_mod_default_params(&dvbc_modulator, &mp);
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.multi_output = 1;
    mp.qam_mode = 2;
    frac64 rate{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&dvbc_modulator, &rate, &mp), 0);
    const double fs = static_cast<double>(rate.num) / static_cast<double>(rate.den);
    std::vector<uint8_t> signal;
    mp.h.opaque = &signal;
    mp.h.write_cb = write_size::Capture;
    dvbt_test::ModHandle mod(sigmd_mod_open(&dvbc_modulator, &mp));
    ASSERT_TRUE(mod);
    ASSERT_TRUE(channel_test::ApplyChannel(mod.get(), 27.0f, {}, 2000.0f, 20.0f, fs));
    // A 64-QAM packet is 272 symbols, so this is 2573 packets to cover acquisition and 300 more to
    // compare.
    ASSERT_TRUE(channel_test::WritePackets(mod.get(), 700000 / (204 * 8 / 6) + 300));

    const auto reference = write_size::ExpectTheSameWhateverTheWriteSize(
        {1, 999, 4096 + 7, 65536, 100000}, 200, [&](size_t n, dvbt_test::Received& r) {
            // Each size gets a newly opened demodulator, so no loop state or partial sample
            // carries over from the run before.
            dvbc_demod_params dp{};
            sigmd_demod_default_params(dvbc_demodulator, &dp);
            dp.h.sample_rate = static_cast<float>(fs);
            dp.h.opaque = &r;
            dp.h.write_cb = dvbt_test::CollectPacket;
            dp.symbol_rate = mp.symbol_rate;
            dp.roll_off = mp.roll_off;
            dp.constellation = 2;
            dvbt_test::Demod demod(sigmd_demod_open(dvbc_demodulator, &dp));
            ASSERT_TRUE(demod);
            write_size::Feed(demod.get(), signal, n);
        });
    // Equal outputs could all be equally wrong, so the reference itself must also be a good run.
    dvbt_test::ExpectRun(reference, 200);
}
