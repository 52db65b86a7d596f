/*
 * Builds one impaired signal and demodulates it once for each of six write sizes. The ensemble
 * produces 100 ETI frames, and the modulator turns them into CF32 samples that its callback
 * appends to a vector. A new receiver then reads that vector for each size, with its three
 * sub-channels opened under ids 100 to 102. The result handed back as the reference is split by id
 * and compared with the payloads the ensemble kept in e.data.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DabTestUtil.h"
#include "support/WriteSizes.h"
#include "dab/dab_dec.h"

// Mode II with three sub-channels, under noise with a carrier and a clock offset: from
// one sample to a frame per write, the same sub-channel outputs, each the stream sent.
TEST(DabWriteSizeTest, TheSameSubChannelsWhateverTheWriteSize)
{
    // The ensemble hands out the ETI frames and keeps each frame's sub-channel payloads in e.data,
    // indexed by frame and then by sub-channel.
    dab_test::Ensemble e;
    e.mode = 2;
    // UEP 64 kbit/s level 3, EEP-3A 128 kbit/s, EEP-2B 64 kbit/s
    e.subs = {{3, 0, 0x12, 24, false}, {9, 48, 0x22, 48, false}, {12, 200, 0x25, 24, false}};
    // The same three channels as the receiver is told of them, so the two tables must change
    // together: start addresses 0, 48 and 200, and rates 64, 128 and 64 kbit/s. At 64 kbit/s a 24
    // ms frame holds 1536 bits, which is the 24 eight-byte words given in e.subs.
    const dab_subch_params subs[3] = {{0, 0, 3, 64, 0, 0}, {48, 1, 3, 128, 0, 0}, {200, 1, 2, 64, 1, 0}};
    dab_mod_params mp{};
    sigmd_mod_default_params(&dab_modulator, &mp);
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.multi_output = 1;
    std::vector<uint8_t> signal;
    mp.h.opaque = &signal;
    mp.h.write_cb = write_size::Capture;
    dab_test::ModHandle mod(sigmd_mod_open(&dab_modulator, &mp));
    ASSERT_TRUE(mod);
    sigmd_mod_set_noise(mod.get(), 0, 1, 12.0f, 1);
    dab_mode_consts m;
    dab_mode_get(&m, e.mode);
    // An offset of 3.3 carrier spacings has both a whole and a fractional part to correct.
    ASSERT_EQ(sigmd_mod_set_freq_offset(mod.get(), 0, 3.3f / static_cast<float>(m.fft_size)), 0);
    // 20e-6 is a clock error of 20 parts per million.
    ASSERT_EQ(sigmd_mod_set_rate_offset(mod.get(), 0, 1, 20e-6f), 0);
    for (int f = 0; f < 100; ++f) {
        const auto eti = e.Next();
        sigmd_mod_write(mod.get(), 0, eti.data(), static_cast<int>(eti.size()));
    }

    const size_t symbol = static_cast<size_t>(m.symbol_len), frame = static_cast<size_t>(m.frame_len);
    // The 3 * 30 is 30 outputs for each of the three sub-channels, the same minimum asserted for
    // each one below.
    const auto reference = write_size::ExpectTheSameWhateverTheWriteSize(
        {1, 999, symbol, 4 * symbol, 16 * symbol, frame}, 3 * 30, [&](size_t n, dvbt_test::Received& r) {
            dab_demod_params dp;
            sigmd_demod_default_params(dab_demodulator, &dp);
            dp.h.opaque = &r;
            dp.h.write_cb = dvbt_test::CollectPacket;
            dvbt_test::Demod demod(sigmd_demod_open(dab_demodulator, &dp));
            ASSERT_TRUE(demod);
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(dab_demod_plp_open(demod.get(), 100 + i, &subs[i]));
            write_size::Feed(demod.get(), signal, n);
        });
    // each sub-channel's outputs are consecutive frames of its stream
    for (size_t sub = 0; sub < 3; ++sub) {
        SCOPED_TRACE(sub);
        std::vector<const std::vector<uint8_t>*> got;
        for (size_t k = 0; k < reference.packets.size(); ++k)
            if (reference.ids[k] == 100 + static_cast<int>(sub))
                got.push_back(&reference.packets[k]);
        ASSERT_GE(got.size(), 30u);
        size_t start = 0;
        // The first output need not be the first frame sent, so look for the frame it equals.
        // Without a match start ends at e.data.size().
        while (start < e.data.size() && e.data[start][sub] != *got[0])
            ++start;
        // Keeps start + k inside e.data: with 100 frames and start at 20, at most 80 outputs may
        // follow. It also fails when no match was found, as got holds at least 30.
        ASSERT_LT(start + got.size(), e.data.size() + 1);
        for (size_t k = 0; k < got.size(); ++k)
            ASSERT_EQ(*got[k], e.data[start + k][sub]) << "CIF " << k;
    }
}
