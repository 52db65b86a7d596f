#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "atsc3/atsc3_dec.h"
#include "atsc3/atsc3_dec_internal.h"
#include "atsc3/atsc3_dec_track.h"
#include "atsc3/atsc3_tables.h"

namespace {

// A receiver with an 8K SP6_2 subframe geometry; the test hands the tracking each
// symbol's carriers and channel estimate itself.
struct Tracker {
    atsc3_demod_params p{};
    sigmd_demod_instance* inst = nullptr;
    atsc3_demod_ctx* s = nullptr;
    atsc3_rx_geom r{};
    std::vector<sigmd_cf32> y, h;
    Tracker()
    {
        sigmd_demod_default_params(atsc3_demodulator, &p);
        inst = sigmd_demod_open(atsc3_demodulator, &p);
        s = reinterpret_cast<atsc3_demod_ctx*>(inst);
        const int pattern = 4;
        EXPECT_EQ(atsc3_rx_geom_init(&r, s, 0, 0, pattern, atsc3_sp_dxdy[pattern][0], 0.0f, 0, ATSC3_SYM_DATA, 0), 0);
        y.assign(static_cast<size_t>(r.g.noc), sigmd_cf32{1.0f, 0.0f});
        h.assign(static_cast<size_t>(r.g.noc), sigmd_cf32{1.0f, 0.0f});
        s->gi = 1024;
        s->sub_index = 0;
        s->sym_index = 0;
    }
    ~Tracker()
    {
        atsc3_rx_geom_end(&r);
        sigmd_demod_close(inst);
    }
    // A channel estimate of a window d samples late.
    void Late(double d)
    {
        for (int k = 0; k < r.g.noc; ++k)
            h[static_cast<size_t>(k)] = {static_cast<float>(std::cos(2 * M_PI * k * d / 8192)),
                                         static_cast<float>(std::sin(2 * M_PI * k * d / 8192))};
    }
    // The continual pilots turned by phase + slope x (k - centre) against the last symbol.
    void Turn(double phase, double slope)
    {
        for (int i = 0; i < r.g.cp_base; ++i) {
            const int k = r.g.cp[i];
            const std::complex<double> v =
                std::complex<double>(y[static_cast<size_t>(k)].re, y[static_cast<size_t>(k)].im) *
                std::polar(1.0, phase + slope * (k - (r.g.noc - 1) / 2.0));
            y[static_cast<size_t>(k)] = {static_cast<float>(v.real()), static_cast<float>(v.imag())};
        }
    }
    void Symbol() { atsc3_track_symbol(s, r, y.data(), h.data()); }
};

// The window moves by the impulse response's lag, at most 2 samples, measured on the
// first symbol of a subframe only: 3 samples late are corrected by 2 on the next
// symbol, the last one by the next subframe's first symbol.
TEST(Atsc3Track, TimingOnSubframeStarts)
{
    struct Case {
        double late;
        int correction;
    };
    for (const Case& c : {Case{0, 0}, Case{1, -1}, Case{-2, 2}, Case{3, -2}, Case{-40, 2}, Case{40, -2}}) {
        Tracker t;
        t.Late(c.late);
        t.Symbol();
        EXPECT_EQ(atsc3_track_take(&t.s->track, 0), c.correction) << c.late;
        EXPECT_EQ(atsc3_track_take(&t.s->track, 0), 0) << c.late;  // taken once
    }
    Tracker t;
    t.Late(3);
    t.Symbol();
    EXPECT_EQ(atsc3_track_take(&t.s->track, 0), -2);
    t.s->sym_index = 1;
    t.Symbol();  // not measured
    EXPECT_EQ(atsc3_track_take(&t.s->track, 0), 0);
    t.s->sub_index = 1;
    t.s->sym_index = 0;
    t.Late(1);
    t.Symbol();
    EXPECT_EQ(atsc3_track_take(&t.s->track, 0), -1);
}

// The continual pilots' common phase step moves the frequency, their slope the
// sampling rate (half the measured step, clamped to 1e-4); nothing moves on a
// subframe's first symbol, on the second preamble symbol, after a window move or
// across a gap longer than a symbol.
TEST(Atsc3Track, PhaseAndRate)
{
    struct Case {
        const char* what;
        double phase, slope;
        int sub, sym, pre, applied, gap;
        float start_rate;
        bool moves;
    };
    const Case cases[] = {
        {"common phase", 0.3, 0, 0, 1, 0, 0, 0, 0, true},
        {"common phase over extra samples", 0.3, 0, 0, 1, 0, 0, 400, 0, true},
        {"slope", 0, 3e-4, 0, 1, 0, 0, 0, 0, true},
        {"negative slope", 0, -3e-4, 0, 1, 0, 0, 0, 0, true},
        {"sum past the clamp", 0, 3e-4, 0, 1, 0, 0, 0, -0.9e-4f, true},
        {"sum past the clamp, other side", 0, -3e-4, 0, 1, 0, 0, 0, 0.9e-4f, true},
        {"later preamble symbol", 0.3, 3e-4, -1, 0, 2, 0, 0, 0, true},
        {"second preamble symbol", 0.3, 3e-4, -1, 0, 1, 0, 0, 0, false},
        {"subframe start", 0.3, 3e-4, 1, 0, 0, 0, 0, 0, false},
        {"window moved", 0.3, 3e-4, 0, 1, 0, 1, 0, 0, false},
        {"gap longer than a symbol", 0.3, 3e-4, 0, 1, 0, 0, 9217, 0, false},
    };
    for (const Case& c : cases) {
        Tracker t;
        // The pilots do not sit symmetrically about the centre: a common phase also
        // shows in the slope and a slope in the mean.
        double sx = 0, sxx = 0;
        const int n = t.r.g.cp_base;
        for (int i = 0; i < n; ++i) {
            const double x = t.r.g.cp[i] - (t.r.g.noc - 1) / 2.0;
            sx += x;
            sxx += x * x;
        }
        const double len = 2 * M_PI * (8192 + 1024 + c.gap);
        const double mean = c.phase + c.slope * sx / n, slope = c.slope + c.phase * sx / sxx;
        double dfreq = 0, rate = c.start_rate;
        if (c.moves) {
            dfreq = mean / len;
            rate = std::clamp(c.start_rate - 0.5 * slope * 8192 / len, -1e-4, 1e-4);
            // Near the figures without the cross terms.
            EXPECT_NEAR(dfreq, c.phase / len, 0.05 * std::fabs(c.phase / len) + 2.5e-7) << c.what;
            if (c.start_rate == 0) {
                EXPECT_NEAR(rate, -0.5 * c.slope * 8192 / len, 0.05 * std::fabs(c.slope * 8192 / len) + 2.5e-7);
            }
        }
        t.s->sub_index = 0;
        t.s->sym_index = 3;
        t.Symbol();  // stores the pilots
        const double f0 = t.s->freq;
        t.Turn(c.phase, c.slope);
        t.s->sub_index = c.sub;
        t.s->sym_index = c.sym;
        t.s->pre_index = c.pre;
        t.s->track.applied = c.applied;
        t.s->track.gap = c.gap;
        t.s->rate_correction = c.start_rate;
        t.Symbol();
        EXPECT_NEAR(t.s->freq - f0, dfreq, 1e-9) << c.what;
        EXPECT_NEAR(t.s->rate_correction, rate, 1e-9) << c.what;
        if (c.moves) {
            EXPECT_EQ(t.s->input->rate_offset, t.s->rate_correction) << c.what;
        }
    }
}

}  // namespace
