#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "atsc3/atsc3_dec.h"
#include "atsc3/atsc3_dec_internal.h"
#include "atsc3/atsc3_dec_txid.h"
#include "atsc3/atsc3_tables.h"
#include "core/utils.h"

namespace {

constexpr double kRate = 6912000.0;

// Every pass of the scan: the whole sorted range and the count above the threshold.
struct Scan {
    int size = 0;
    std::vector<std::vector<atsc3_txid_result>> passes;
    std::vector<int> counts;
    static void Cb(void* opaque, const atsc3_txid_result* r, int count)
    {
        auto* s = static_cast<Scan*>(opaque);
        s->passes.emplace_back(r, r + s->size);
        s->counts.push_back(count);
    }
};

struct Plots {
    std::vector<int> ids;
    std::vector<int64_t> times;
    std::vector<std::vector<float>> points;
    static void Cb(void* opaque, int id, const plot_record* rec)
    {
        auto* p = static_cast<Plots*>(opaque);
        EXPECT_EQ(rec->kind, 7);
        p->ids.push_back(id);
        p->times.push_back(rec->time);
        p->points.emplace_back(rec->data, rec->data + 2 * rec->count);
    }
};

// A receiver whose first preamble symbols the test writes itself: unit-power noise
// carrying the chips of an address as the modulator adds them, at a frequency offset
// the receiver has tracked.
struct Rx {
    Plots plots;
    atsc3_demod_params p{};
    sigmd_demod_instance* inst = nullptr;
    atsc3_demod_ctx* s = nullptr;
    std::mt19937 rng{5};
    Rx()
    {
        sigmd_demod_default_params(atsc3_demodulator, &p);
        p.h.opaque = &plots;
        p.h.plot_cb = Plots::Cb;
        inst = sigmd_demod_open(atsc3_demodulator, &p);
        s = reinterpret_cast<atsc3_demod_ctx*>(inst);
    }
    ~Rx()
    {
        if (inst)
            sigmd_demod_close(inst);
    }
    void Symbol(int fft, int address, int code, double f = 0.0)
    {
        const int len = (8192 << fft) + 1024;
        std::normal_distribution<double> g(0.0, std::sqrt(0.5));
        std::vector<sigmd_cf32> x(static_cast<size_t>(len));
        for (sigmd_cf32& v : x)
            v = {static_cast<float>(g(rng)), static_cast<float>(g(rng))};
        if (code > 0) {
            std::vector<uint8_t> chips(8191);
            atsc3_txid_sequence(chips.data(), address);
            atsc3_txid_inject(x.data(), len, chips.data(), fft, code, 1.0f);
        }
        for (int t = 0; t < len; ++t) {
            const std::complex<double> v =
                std::complex<double>(x[static_cast<size_t>(t)].re, x[static_cast<size_t>(t)].im) *
                std::polar(1.0, 2.0 * M_PI * f * t + 0.7);
            s->sym[t] = {static_cast<float>(v.real()), static_cast<float>(v.imag())};
        }
        s->sym_len = len;
        s->freq = f;
        s->bs_res.v.preamble_fft = static_cast<uint8_t>(fft);
        s->bs_res.v.bs_symbol_count = 4;
        atsc3_txid_preamble(s);
    }
};

// Injection level of code c relative to the signal of unit power it is added to.
double Injected(int code)
{
    const double a2 = std::pow(10.0, -(3.0 * (13 - code) + 9) / 10.0);
    return 10 * std::log10(a2 / (1 + a2));
}

// The scan ranks the injected address first at its level, within 1 dB, also at a
// frequency offset; the others stay far below, and a threshold above every level
// counts none of the full sorted range.
TEST(Atsc3TxIdDetect, ScanRanksTheInjectedAddressAtItsLevel)
{
    struct Case {
        int fft, address, code;
        double offset_hz;
        float threshold;
        int counted;
    };
    const Case cases[] = {
        {0, 1234, 10, 0.0, -24.0f, 1},  {2, 8191, 11, 30000.0, -24.0f, 1}, {1, 0, 13, -107000.0, -20.0f, 1},
        {0, 1234, 10, 0.0, 0.0f, 0},
    };
    for (const Case& c : cases) {
        Rx rx;
        ASSERT_NE(rx.inst, nullptr);
        Scan scan;
        const int first = std::max(c.address - 5, 0), last = std::min(c.address + 2, 8191);
        scan.size = last - first + 1;
        atsc3_demod_set_txid(rx.inst, c.threshold, first, last, 2, &scan, Scan::Cb);
        const int symbols = (scan.size * 2 + (1 << c.fft) - 1) >> c.fft;
        for (int i = 0; i < symbols; ++i)
            rx.Symbol(c.fft, c.address, c.code, c.offset_hz / kRate);
        ASSERT_EQ(scan.passes.size(), 1u) << c.address;
        const std::vector<atsc3_txid_result>& r = scan.passes[0];
        EXPECT_EQ(scan.counts[0], c.counted) << c.address;
        EXPECT_EQ(r[0].address, c.address);
        EXPECT_NEAR(r[0].level, Injected(c.code), 1.0) << c.address;
        EXPECT_LT(r[1].level, -25.0f) << c.address;
        std::vector<int> addresses;
        for (size_t k = 0; k < r.size(); ++k) {
            addresses.push_back(r[k].address);
            if (k > 0) {
                EXPECT_LE(r[k].level, r[k - 1].level);
            }
        }
        std::sort(addresses.begin(), addresses.end());
        for (int k = 0; k < scan.size; ++k)
            EXPECT_EQ(addresses[static_cast<size_t>(k)], first + k);
    }
}

// One window per symbol at 8K, two at 16K, four at 32K; the address moves on after
// the windows to average and the callback comes after the last address.
TEST(Atsc3TxIdDetect, ScanCadence)
{
    struct Case {
        int fft, first, last, windows, symbols, passes;
    };
    const Case cases[] = {
        {0, 0, 0, 1, 3, 3},  // one entry each frame
        {0, 5, 6, 4, 7, 0}, {0, 5, 6, 4, 8, 1},  // 8K, four frames per address
        {1, 5, 6, 4, 3, 0}, {1, 5, 6, 4, 4, 1},
        {2, 5, 6, 4, 2, 1}, {2, 5, 6, 4, 6, 3},  // 32K, an address per frame
        {2, 0, 0, 1, 1, 4},
    };
    for (const Case& c : cases) {
        Rx rx;
        Scan scan;
        scan.size = c.last - c.first + 1;
        atsc3_demod_set_txid(rx.inst, -40.0f, c.first, c.last, c.windows, &scan, Scan::Cb);
        for (int i = 0; i < c.symbols; ++i)
            rx.Symbol(c.fft, 0, 0);
        EXPECT_EQ(static_cast<int>(scan.passes.size()), c.passes) << c.fft << " " << c.windows << " " << c.symbols;
        for (const auto& pass : scan.passes)
            EXPECT_EQ(static_cast<int>(pass.size()), scan.size);
    }
}

// Refused ranges and counts keep the running scan; a null callback stops it and frees
// its buffers, and the preamble then costs nothing.
TEST(Atsc3TxIdDetect, SetTxIdArguments)
{
    Rx rx;
    Scan scan;
    scan.size = 3;
    atsc3_demod_set_txid(rx.inst, -40.0f, 10, 12, 1, &scan, Scan::Cb);
    Scan other;
    struct Bad {
        int first, last, windows;
    };
    for (const Bad& b : {Bad{0, 8192, 1}, Bad{5, 4, 1}, Bad{0, 3, 0}, Bad{-1, 3, 1}, Bad{0, 3, -2}})
        atsc3_demod_set_txid(rx.inst, -40.0f, b.first, b.last, b.windows, &other, Scan::Cb);
    rx.Symbol(0, 11, 10);
    rx.Symbol(0, 11, 10);
    rx.Symbol(0, 11, 10);
    EXPECT_TRUE(other.passes.empty());
    ASSERT_EQ(scan.passes.size(), 1u);
    EXPECT_EQ(scan.passes[0][0].address, 11);

    atsc3_demod_set_txid(rx.inst, 0.0f, 0, 0, 0, nullptr, nullptr);
    EXPECT_EQ(rx.s->txid, nullptr);
    for (int i = 0; i < 3; ++i)
        rx.Symbol(0, 11, 10);
    EXPECT_EQ(scan.passes.size(), 1u);

    // The full range is accepted; a new request starts afresh at its first address.
    Scan full;
    full.size = 8192;
    atsc3_demod_set_txid(rx.inst, -40.0f, 0, 8191, 1, &full, Scan::Cb);
    ASSERT_NE(rx.s->txid, nullptr);
    EXPECT_EQ(rx.s->txid->current, 0);
    atsc3_demod_set_txid(rx.inst, -40.0f, 100, 101, 1, &scan, Scan::Cb);
    EXPECT_EQ(rx.s->txid->current, 100);
}

// A type-7 channel delivers the profile of its address after its windows: 4096 lags
// from -1024 samples, peaking at lag 0 at the injection level. Refused requests and
// closing leave nothing behind.
TEST(Atsc3TxIdDetect, PlotProfilePeaksAtLagZero)
{
    Rx rx;
    plot_request bad{7, 1, 100, 8192, 1, 0};
    EXPECT_EQ(sigmd_demod_plot_chan_open(rx.inst, &bad), nullptr);
    bad.sub = -1;
    EXPECT_EQ(sigmd_demod_plot_chan_open(rx.inst, &bad), nullptr);
    bad = {8, 1, 100, 0, 1, 0};
    EXPECT_EQ(sigmd_demod_plot_chan_open(rx.inst, &bad), nullptr);
    EXPECT_EQ(rx.s->txid, nullptr);

    const plot_request a{7, 21, 100, 300, 2, 0};
    const plot_request b{7, 22, 100, 301, 1, 0};
    plot_channel* pa = sigmd_demod_plot_chan_open(rx.inst, &a);
    plot_channel* pb = sigmd_demod_plot_chan_open(rx.inst, &b);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    rx.s->frame_start = 5000;
    rx.Symbol(0, 300, 10);
    rx.Symbol(0, 300, 10);
    // b every symbol, a every second.
    ASSERT_EQ(rx.plots.ids, (std::vector<int>{22, 22, 21}));
    const int64_t bootstrap = 4 * rx.s->bs->l;
    EXPECT_EQ(rx.plots.times[0], 5000 + bootstrap);
    for (size_t k = 0; k < rx.plots.ids.size(); ++k) {
        const std::vector<float>& pts = rx.plots.points[k];
        ASSERT_EQ(pts.size(), 2u * 4096);
        EXPECT_NEAR(pts[0], -1024e6 / kRate, 1e-3);
        EXPECT_NEAR(pts[2 * 4095], 3071e6 / kRate, 1e-3);
        int peak = 0;
        for (int j = 1; j < 4096; ++j)
            if (pts[2 * j + 1] > pts[2 * peak + 1])
                peak = j;
        if (rx.plots.ids[k] == 21) {
            EXPECT_EQ(peak, 1024);
            EXPECT_EQ(pts[2 * peak], 0.0f);
            EXPECT_NEAR(pts[2 * peak + 1], Injected(10), 1.0);
        } else {
            EXPECT_LT(pts[2 * peak + 1], -25.0f);  // another address: no peak
        }
    }
    sigmd_demod_plot_chan_close(rx.inst, pb);
    EXPECT_NE(rx.s->txid, nullptr);
    sigmd_demod_plot_chan_close(rx.inst, pa);
    EXPECT_EQ(rx.s->txid, nullptr);
    rx.Symbol(0, 300, 10);
    EXPECT_EQ(rx.plots.ids.size(), 3u);
}

}  // namespace
