/*
 * Records one impaired signal, then decodes it repeatedly with different write sizes and expects
 * identical packets. Modulation and channel run once, ahead of the decoding, so the write size is
 * all that changes between runs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/ChannelTestUtil.h"
#include "support/WriteSizes.h"
#include "j83b/qamb_dec.h"
#include "j83b/qamb_mod.h"

// 64-QAM a few dB above its threshold, with a carrier and a clock offset: from one sample
// to a hundred thousand per write, the same packets.
TEST(QambWriteSizeTest, TheSameStreamWhateverTheWriteSize)
{
    qamb_mod_params mp{};
    sigmd_mod_default_params(&qamb_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYMBOL;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.multi_output = 1;
    mp.qam_mode = 0;
    mp.interleave_mode = 6;
    frac64 rate{}, sym{}, per_byte{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&qamb_modulator, &rate, &mp), 0);
    ASSERT_EQ(sigmd_mod_get_symbol_rate(&qamb_modulator, &sym, &mp), 0);
    ASSERT_EQ(sigmd_mod_get_symbols_per_unit(&qamb_modulator, &per_byte, 0, &mp), 0);
    const double fs = static_cast<double>(rate.num) / static_cast<double>(rate.den);
    std::vector<uint8_t> signal;
    mp.h.opaque = &signal;
    mp.h.write_cb = write_size::Capture;
    dvbt_test::ModHandle mod(sigmd_mod_open(&qamb_modulator, &mp));
    ASSERT_TRUE(mod);
    // The impairments are applied before the capture, so each run meets exactly the same noise and
    // offsets.
    ASSERT_TRUE(channel_test::ApplyChannel(mod.get(), 26.0f, {}, 2000.0f, 20.0f, fs));
    const double symbols = 0.3 * static_cast<double>(sym.num) / static_cast<double>(sym.den);
    ASSERT_TRUE(channel_test::WritePackets(
        mod.get(), static_cast<uint32_t>(symbols * static_cast<double>(per_byte.den) /
                                         static_cast<double>(per_byte.num) / 188.0)));

    // The sizes include a single unit and lengths such as 999 and 4103 that do not line up with
    // power-of-two blocks.
    const auto reference = write_size::ExpectTheSameWhateverTheWriteSize(
        {1, 999, 4096 + 7, 65536, 200000}, 300, [&](size_t n, dvbt_test::Received& r) {
            // Each run opens its own demodulator, so no loop or decoder state passes from one size
            // to the next.
            qamb_demod_params dp{};
            sigmd_demod_default_params(qamb_demodulator, &dp);
            dp.h.sample_rate = static_cast<float>(fs);
            dp.h.opaque = &r;
            dp.h.write_cb = dvbt_test::CollectPacket;
            dp.qam_type = 0;
            dp.symbol_rate = static_cast<int>(sym.num / sym.den);
            dvbt_test::Demod demod(sigmd_demod_open(qamb_demodulator, &dp));
            // A failure here leaves only the lambda, not the test.
            ASSERT_TRUE(demod);
            write_size::Feed(demod.get(), signal, n);
        });
    // Equal runs could still be equally wrong, so the reference is also checked for content.
    dvbt_test::ExpectRun(reference, 300);
}
