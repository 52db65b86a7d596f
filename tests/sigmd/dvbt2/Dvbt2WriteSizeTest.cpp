#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "Dvbt2ModulatorHarness.h"
#include "support/WriteSizes.h"
#include "dvbt2/dvbt2_dec.h"

// Under noise with a carrier and a clock offset, from one sample to several frames per
// write and the whole capture in one: the same packets, a gap-free run of the stream sent.
TEST(Dvbt2WriteSizeTest, TheSameStreamWhateverTheWriteSize)
{
    struct Case {
        const char* name;
        int fft, guard, pattern, data_symbols, mod, cod, blocks;
        float snr_db, carriers, ppm;
        int frames;
        size_t packets;
        int threads;
    };
    // a long write once kept the offset set at its start, with workers or without: 16K
    // and 32K, needing more than one guess of the clock offset, locked only in the next
    for (const Case& c : {Case{"2K QPSK 1/2", 1, 4, 2, 60, 1, 0, 3, 7.0f, 0.4f, 20.0f, 14, 100, 1},
                         Case{"16K 16-QAM 3/5, workers", 4, 4, 2, 21, 2, 1, 8, 14.0f, 0.4f, 30.0f, 12, 300, 3},
                         Case{"32K 16-QAM 3/5", 5, 4, 2, 9, 2, 1, 4, 14.0f, 0.4f, 20.0f, 12, 200, 1}}) {
        SCOPED_TRACE(c.name);
        t2mod::Modulator m;
        dvbt2_component_params& cp = m.p.comp0;
        cp.fft_mode = c.fft;
        cp.guard_interval = c.guard;
        cp.pilot_pattern = c.pattern;
        cp.num_data_symbols = c.data_symbols;
        cp.l1_mod = 1;
        m.add_plp(1, 1, c.mod, c.cod, 0, c.blocks);
        m.p.h.multi_output = 1;
        m.keep_samples = true;
        ASSERT_EQ(m.open(), 0);
        sigmd_mod_set_noise(m.h.get(), 0, 1, c.snr_db, 1);
        ASSERT_EQ(sigmd_mod_set_freq_offset(m.h.get(), 0, c.carriers / static_cast<float>(1 << (10 + c.fft))), 0);
        ASSERT_EQ(sigmd_mod_set_rate_offset(m.h.get(), 0, 1, c.ppm * 1e-6f), 0);
        std::vector<uint32_t> sent;
        m.feed({[](uint32_t k) { return t2mod::ts_packet(0, k); }}, static_cast<size_t>(c.frames), sent, 200000);
        if (HasFatalFailure())
            return;
        frac64 rate{};
        dvbt2_sample_rate(&rate, cp.bandwidth);

        const int n = 1 << (10 + c.fft);
        const size_t symbol = static_cast<size_t>(n + n / 8),
                     frame = static_cast<size_t>(t2mod::dvbt2_frame_samples_for_test(cp));
        const auto reference = write_size::ExpectTheSameWhateverTheWriteSize(
            {1, 999, symbol, 4 * symbol, frame, 4 * frame, m.samples.size() / 8}, c.packets, [&](size_t w, dvbt_test::Received& r) {
                dvbt2_demod_params dp{};
                sigmd_demod_default_params(dvbt2_demodulator, &dp);
                dp.bandwidth = cp.bandwidth;
                dp.h.threads = c.threads;
                dp.h.sample_rate = static_cast<float>(static_cast<double>(rate.num) / rate.den);
                dp.h.opaque = &r;
                dp.h.write_cb = dvbt_test::CollectPacket;
                dvbt_test::Demod demod(sigmd_demod_open(dvbt2_demodulator, &dp));
                ASSERT_TRUE(demod);
                ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 101, 1, 0));
                write_size::Feed(demod.get(), m.samples, w);
            });
        if (reference.packets.empty())
            continue;
        const auto& p = reference.packets[0];
        const uint32_t k0 = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
        for (size_t k = 0; k < reference.packets.size(); ++k)
            ASSERT_EQ(reference.packets[k], t2mod::ts_packet(0, k0 + static_cast<uint32_t>(k))) << "packet " << k;
    }
}
