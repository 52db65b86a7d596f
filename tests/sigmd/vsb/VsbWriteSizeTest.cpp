#include <gtest/gtest.h>

#include <vector>

#include "support/ChannelTestUtil.h"
#include "support/WriteSizes.h"
#include "vsb/atsc_dec.h"
#include "vsb/vsb_mod.h"

// 8-VSB with trellis coding a few dB above its threshold, with a carrier and a clock
// offset: from one sample to a field and more per write, the same packets.
TEST(VsbWriteSizeTest, TheSameStreamWhateverTheWriteSize)
{
    atsc_mod_params mp{};
    sigmd_mod_default_params(&atsc_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYM4_ATSC;
    mp.vsb_mode = 0;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.multi_output = 1;
    frac64 rate{}, per_byte{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&atsc_modulator, &rate, &mp), 0);
    ASSERT_EQ(sigmd_mod_get_stream_rate(&atsc_modulator, &per_byte, 0, &mp), 0);
    const double fs = static_cast<double>(rate.num) / static_cast<double>(rate.den);
    std::vector<uint8_t> signal;
    mp.h.opaque = &signal;
    mp.h.write_cb = write_size::Capture;
    dvbt_test::ModHandle mod(sigmd_mod_open(&atsc_modulator, &mp));
    ASSERT_TRUE(mod);
    ASSERT_TRUE(channel_test::ApplyChannel(mod.get(), 19.0f, {}, 5000.0f, 10.0f, fs));
    ASSERT_TRUE(channel_test::WritePackets(
        mod.get(), static_cast<uint32_t>(0.45 * fs * static_cast<double>(per_byte.den) /
                                         static_cast<double>(per_byte.num) / 188.0)));

    const auto reference = write_size::ExpectTheSameWhateverTheWriteSize(
        {1, 999, 832 * 4 + 1, 65536, 313 * 832 * 2}, 300, [&](size_t n, dvbt_test::Received& r) {
            atsc_demod_params dp{};
            sigmd_demod_default_params(atsc_demodulator, &dp);
            dp.h.sample_rate = static_cast<float>(fs);
            dp.h.opaque = &r;
            dp.h.write_cb = dvbt_test::CollectPacket;
            dp.vsb_mode = 0;
            dp.start_delay_ms = 2;
            dvbt_test::Demod demod(sigmd_demod_open(atsc_demodulator, &dp));
            ASSERT_TRUE(demod);
            write_size::Feed(demod.get(), signal, n);
        });
    dvbt_test::ExpectRun(reference, 300);
}
