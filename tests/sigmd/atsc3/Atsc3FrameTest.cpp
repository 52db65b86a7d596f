/*
 * Checks the numbers a frame is built from before any signal is made: its length in samples, the
 * values carried by the bootstrap and the signalled time. FrameRecord supplies one 50-symbol
 * subframe with one PLP, and the tests change single fields of it and compute again. The clock
 * test works on its own, and its calls must keep their order because the clock carries state
 * between them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "atsc3/atsc3_enc_internal.h"

namespace {

struct FrameRecord {
    atsc3_mod_params p{};
    atsc3_subframe_params sf{};
    atsc3_plp_params plp{};
    FrameRecord()
    {
        sigmd_mod_default_params(&atsc3_modulator, &p);
        p.preamble_guard_interval = 1, p.preamble_dx = 5;
        sf.fft_size = 0, sf.guard_interval = 1, sf.pilot_pattern = 10, sf.num_ofdm_symbols = 50;
        sf.num_plps = 1, sf.plps = &plp;
        // The parameters point at members of this same object, so a FrameRecord has to be used
        // where it was built; a copy would still refer to the original's subframe.
        p.num_subframes = 1, p.subframes = &sf;
    }
};

TEST(Atsc3Frame, TimingOfBothFrameModes)
{
    FrameRecord r;
    atsc3_frame_timing t;
    atsc3_compute_timing(&t, &r.p, 2);
    const int64_t need = 4 * (192 * 2 + 3072) + 2 * (8192 + 192) + 50 * (8192 + 192);
    EXPECT_EQ(t.needed, need);
    EXPECT_EQ(t.samples, need);
    EXPECT_EQ(t.excess, 0);
    // 449016 samples at 6.912 MHz: 64.96 ms, so codes for 100 ms on are above it.
    EXPECT_EQ(t.min_time_code, 0);
    r.p.frame_length_mode = 0;
    r.p.frame_length = 20;  // 100 ms
    atsc3_compute_timing(&t, &r.p, 2);
    EXPECT_EQ(t.samples, 691200);
    // A frame of fixed length spreads its spare samples over the 50 symbols: 691200 - need is
    // 241408, which makes 4828 for each symbol and a remainder of 8.
    EXPECT_EQ(t.excess, static_cast<int32_t>((691200 - need) / 50));
    EXPECT_EQ(t.remainder, static_cast<int32_t>((691200 - need) % 50));
    EXPECT_EQ(t.needed + 50LL * t.excess + t.remainder, t.samples);
    EXPECT_EQ(t.min_time_code, 1);
    r.p.frame_length = 1000;  // 5000 ms: entries 100 .. 4900
    atsc3_compute_timing(&t, &r.p, 2);
    EXPECT_EQ(t.min_time_code, 29);
}

TEST(Atsc3Frame, BootstrapValues)
{
    FrameRecord r;
    r.p.ea_wake_up = 3;
    r.p.bandwidth = 1;
    r.p.l1_basic_mode = 3;
    r.p.bootstrap_num_symb = 5;
    uint16_t v[15];
    uint8_t b[15];
    atsc3_bootstrap_values(v, b, &r.p, 7);
    // The argument 7 is placed from bit 2 upwards with bandwidth 1 below it: 128 + 28 + 1 = 157.
    EXPECT_EQ(v[0], 0x80 | 7 << 2 | 1);
    EXPECT_EQ(v[1], 0x80 | 5);
    EXPECT_EQ(v[2], 3 + 5 * 0 - 1);
    EXPECT_EQ(v[3], 0);
    EXPECT_EQ(b[0], 8);
    r.p.preamble_fft_size = 2, r.p.preamble_guard_interval = 10, r.p.preamble_dx = 0;  // row 29
    atsc3_bootstrap_values(v, b, &r.p, 7);
    EXPECT_EQ(v[2], 3 + 5 * 29 - 1);
    r.p.bootstrap_custom_data_enable = 1;
    r.p.bootstrap_custom_data[0] = 5, r.p.bootstrap_custom_data_len[0] = 3;
    atsc3_bootstrap_values(v, b, &r.p, 7);
    EXPECT_EQ(v[0], 5);
    EXPECT_EQ(b[0], 3);
}

TEST(Atsc3Frame, SignalledTimeCountsOnFromAPendingTime)
{
    const int64_t fs = 6912000;
    atsc3_clock c;
    atsc3_clock_init(&c, 100, 500000000);
    uint32_t s = 0, ns = 0;
    atsc3_clock_frame(&c, 0, fs, &s, &ns);
    EXPECT_EQ(s, 100u);
    EXPECT_EQ(ns, 500000000u);
    atsc3_clock_frame(&c, fs * 3 / 2, fs, &s, &ns);  // 1.5 s later
    EXPECT_EQ(s, 102u);
    EXPECT_EQ(ns, 0u);
    // A pending time is signalled exactly by the next frame, and later ones count on.
    c.pending = 1, c.pending_sec = 10, c.pending_nsec = 999999999;
    const int64_t at = fs * 2 + 691200;  // 2.1 s after open
    atsc3_clock_frame(&c, at, fs, &s, &ns);
    EXPECT_EQ(s, 10u);
    EXPECT_EQ(ns, 999999999u);
    EXPECT_EQ(c.pending, 0);
    // Counting goes on from the time just signalled: 10.999999999 s plus 0.1 s has to carry into
    // the seconds.
    atsc3_clock_frame(&c, at + 691200, fs, &s, &ns);  // one 100 ms frame later
    EXPECT_EQ(s, 11u);
    EXPECT_EQ(ns, 99999999u);
}

}  // namespace
