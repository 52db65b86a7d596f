/*
 * Modulates one impaired DVB-S signal into memory, then demodulates that same signal at several
 * write sizes and requires equal packets from each run.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/ChannelTestUtil.h"
#include "support/WriteSizes.h"
#include "dvbs/dvbs_dec.h"
#include "dvbs/dvbs_mod.h"
#include "core/utils.h"

// Rate 1/2 about 2 dB above quasi-error-free, with a carrier and a clock offset and the
// rate searched: from one sample to a hundred thousand per write, the same packets.
TEST(DvbsWriteSizeTest, TheSameStreamWhateverTheWriteSize)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the demodulator needs AVX2 with FMA";
    dvbs_mod_params mp{};
    sigmd_mod_default_params(&dvbs_modulator, &mp);
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.multi_output = 1;
    // 2.5 samples per symbol; the demodulator below must be given the same two rates.
    mp.h.sample_rate = {2500000, 1};
    mp.symbol_rate = 1000000;
    mp.code_rate = 0;
    mp.h.level = 1.0f;
    std::vector<uint8_t> signal;
    mp.h.opaque = &signal;
    mp.h.write_cb = write_size::Capture;
    dvbt_test::ModHandle mod(sigmd_mod_open(&dvbs_modulator, &mp));
    ASSERT_TRUE(mod);
    // The channel has to be set before the packets are written, as the signal is captured while
    // they go in.
    ASSERT_TRUE(channel_test::ApplyChannel(mod.get(), 6.2f, {}, 1000.0f, 20.0f, 2500000));
    // At rate 1/2 a packet takes 1632 symbols, so this is 428 packets for about 700000 symbols,
    // and 400 more.
    ASSERT_TRUE(channel_test::WritePackets(mod.get(), 700000 / 1632 + 400));

    const auto reference = write_size::ExpectTheSameWhateverTheWriteSize(
        {1, 999, 4096 + 7, 65536, 250000}, 300, [&](size_t n, dvbt_test::Received& r) {
            // Each size gets a new demodulator, so no lock or rate found in one run helps the
            // next.
            dvbs_demod_params dp{};
            sigmd_demod_default_params(dvbs_demodulator, &dp);
            dp.h.sample_rate = 2500000.0f;
            dp.h.opaque = &r;
            dp.h.write_cb = dvbt_test::CollectPacket;
            dp.symbol_rate = 1000000;
            dp.code_rate = -1;
            dvbt_test::Demod demod(sigmd_demod_open(dvbs_demodulator, &dp));
            ASSERT_TRUE(demod);
            write_size::Feed(demod.get(), signal, n);
        });
    dvbt_test::ExpectRun(reference, 300);
}
