/*
 * Builds one impaired signal in memory with the modulator, then has a new demodulator decode that
 * same buffer on each run, so the write size is what differs between runs. The packets of the
 * reference run are finally checked against the numbered ones that were sent.
 */
#include <gtest/gtest.h>

#include <vector>

#include "IsdbtLinkUtil.h"
#include "support/WriteSizes.h"

using namespace isdbt_test;

// Mode 1, 13 segments of 16-QAM 1/2, a few dB above the threshold, with a carrier and a
// clock offset: from one sample to a frame per write, the same packets.
TEST(IsdbtWriteSizeTest, TheSameStreamWhateverTheWriteSize)
{
    isdbt_mod_params mp{};
    sigmd_mod_default_params(&isdbt_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.input_format = SIGMD_FMT_TS204;
    mp.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
    mp.h.input_format = SIGMD_FMT_TS188;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.multi_output = 1;
    mp.fft_size_index = 0;
    mp.layer_config = Config(1, 2, 0, {{13, 2, 0, 0}});
    frac64 rate{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&isdbt_modulator, &rate, &mp), 0);
    std::vector<uint8_t> signal;
    // The modulator keeps a pointer to this vector, so the vector is declared before the handle
    // and outlives it.
    mp.h.opaque = &signal;
    mp.h.write_cb = write_size::Capture;
    ModHandle mod(sigmd_mod_open(&isdbt_modulator, &mp));
    ASSERT_TRUE(mod);
    sigmd_mod_set_noise(mod.get(), 0, 1, 14.0f, 1);
    const int fft = mod->ofdm.fft_size, symbol = fft + mod->ofdm.guard_len;
    ASSERT_EQ(sigmd_mod_set_freq_offset(mod.get(), 0, 2.3f / static_cast<float>(fft)), 0);
    ASSERT_EQ(sigmd_mod_set_rate_offset(mod.get(), 0, 1, 20e-6f), 0);
    const size_t frame = 204 * static_cast<size_t>(symbol);
    // A CF32 sample takes 8 bytes, so this writes packets until five frames of 204 symbols are
    // captured.
    for (uint32_t k = 0; signal.size() < 8 * 5 * frame; ++k) {
        const auto p = LayerPacket(0, k);
        for (int at = 0; at < 188;) {
            const int n = sigmd_mod_write(mod.get(), 0, p.data() + at, 188 - at);
            ASSERT_GE(n, 0);
            // A write may accept only part of a packet, so the next one resumes at the first byte
            // not taken.
            at += n;
        }
    }

    const auto s = static_cast<size_t>(symbol);
    dvbt_test::Received reference = write_size::ExpectTheSameWhateverTheWriteSize(
        {1, 999, s, 4 * s, 16 * s, frame}, 300, [&](size_t n, dvbt_test::Received& r) {
            isdbt_demod_params dp{};
            sigmd_demod_default_params(isdbt_demodulator, &dp);
            // Dividing in double keeps the fraction's precision until the final narrowing to
            // float.
            dp.h.sample_rate = static_cast<float>(static_cast<double>(rate.num) / rate.den);
            dp.h.opaque = &r;
            dp.h.write_cb = dvbt_test::CollectPacket;
            dp.segments = 13;
            Demod demod(sigmd_demod_open(isdbt_demodulator, &dp));
            // A failed ASSERT returns from the lambda only; the test body carries on.
            ASSERT_TRUE(demod);
            ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 7, 0, 0));
            write_size::Feed(demod.get(), signal, n);
        });
    // The layer check takes another Received type, so the packets and their flags are copied over.
    Received layers;
    layers.packets = reference.packets;
    layers.flags = reference.flags;
    EXPECT_GE(ExpectLayersWhole(layers)[0], 300);
}
