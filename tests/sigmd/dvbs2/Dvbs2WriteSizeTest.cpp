/*
 * Modulates one stream once, captures its samples in memory and plays them to a newly opened
 * demodulator for each of several write sizes. The packets received at each size are compared, and
 * the set handed back is then tested as a run of its own. Because the recording is shared, any
 * difference between runs comes from how the input was cut.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/ChannelTestUtil.h"
#include "support/WriteSizes.h"
#include "dvbs2/dvbs2_dec.h"
#include "dvbs2/dvbs2_mod.h"
#include "dvbs2/dvbs2_tables.h"

// QPSK 1/2 without pilots a dB and a half above its threshold, with a carrier and a clock offset: from
// one sample to sixteen frames per write, the same packets.
TEST(Dvbs2WriteSizeTest, TheSameStreamWhateverTheWriteSize)
{
    constexpr int kSymbolRate = 1000000, kModcod = 8;
    dvbs2_mod_params mp{};
    sigmd_mod_default_params(&dvbs2_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYM4;
    mp.h.shaping = 0;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.multi_output = 1;
    mp.h.shaping = 1;
    mp.symbol_rate = kSymbolRate;
    mp.modcod = kModcod;
    mp.pilots = 0;
    mp.pl_scrambling_code = 3;
    frac64 rate{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&dvbs2_modulator, &rate, &mp), 0);
    const double fs = double(rate.num) / double(rate.den);
    std::vector<uint8_t> signal;
    // The signal vector is declared before the modulator handle, so it still exists when that
    // handle is destroyed.
    mp.h.opaque = &signal;
    mp.h.write_cb = write_size::Capture;
    dvbt_test::ModHandle mod(sigmd_mod_open(&dvbs2_modulator, &mp));
    ASSERT_TRUE(mod);
    // The carrier offset scales with the symbol rate: 1e-3 * 1000000 is 1000 Hz.
    ASSERT_TRUE(channel_test::ApplyChannel(mod.get(), 2.5f, {}, 1e-3f * kSymbolRate, 20.0f, fs));
    int length = 0;
    dvbs2_modcod_info(&length, kModcod, 0, 0);
    // The 10 bytes taken off are the DVB-S2 baseband header, which carries no packet data.
    const int data = dvbs2_modcod_bbframe_bytes(nullptr, kModcod, 0, 0) - 10;
    const int frames = 1150000 / length + 30;
    ASSERT_TRUE(channel_test::WritePackets(mod.get(), static_cast<uint32_t>(int64_t(frames) * data / 188)));

    const auto frame = static_cast<size_t>(length * fs / kSymbolRate);
    // A complex float sample takes 8 bytes; one frame of slack covers a last frame left unfilled.
    ASSERT_GT(signal.size(), 8 * frame * static_cast<size_t>(frames - 1)) << fs;
    const auto reference = write_size::ExpectTheSameWhateverTheWriteSize(
        {1, 999, 4096 + 7, frame, 16 * frame}, 200, [&](size_t n, dvbt_test::Received& r) {
            dvbs2_demod_params dp{};
            sigmd_demod_default_params(dvbs2_demodulator, &dp);
            dp.h.sample_rate = static_cast<float>(fs);
            dp.h.opaque = &r;
            dp.h.write_cb = dvbt_test::CollectPacket;
            dp.symbol_rate = kSymbolRate;
            // Must equal the modulator's scrambling code.
            dp.pl_scrambling_code = 3;
            dvbt_test::Demod demod(sigmd_demod_open(dvbs2_demodulator, &dp));
            ASSERT_TRUE(demod);
            write_size::Feed(demod.get(), signal, n);
        });
    dvbt_test::ExpectRun(reference, 200);
}
