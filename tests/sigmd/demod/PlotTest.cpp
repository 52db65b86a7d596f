/*
 * Feeds the plot writers with signals whose plots can be worked out by hand and compares the
 * points that reach the callback. The fixture opens one context per test at an input rate of 18
 * MHz and a processing rate of 9 MHz, and OnPlot copies each record into m_got. A channel must be
 * opened before its writer delivers anything, and a period has to pass between deliveries. Time
 * stamps given to the writers decide that, so the tests move time forward through their arguments
 * and need no real clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "support/OfdmTestUtil.h"
#include "core/owned.h"
#include "demod/sigmd_plot.h"

using namespace ofdm_test;

namespace {

// A copy of one plot_record. data holds the points as x, y pairs, so its size is twice the number
// of points.
struct Delivery {
    int channel;
    int kind;
    int64_t time;
    std::vector<float> data;
};

class PlotTest : public ::testing::Test {
protected:
    // Periods are counted at the input rate and the plot axes are scaled by the processing rate: 1
    // ms is 18000 in time stamps, but 9000 processed samples. Keeping the two rates different
    // shows up any mix of them.
    static constexpr int kInRate = 18000000;
    static constexpr int kProcRate = 9000000;

    void SetUp() override { m_ctx = sigmd_plot_init(&PlotTest::OnPlot, this, kInRate, kProcRate); }
    void TearDown() override { sigmd_plot_end(m_ctx); }

    static void OnPlot(void* opaque, int channel, const plot_record* rec)
    {
        auto* self = static_cast<PlotTest*>(opaque);
        // Copied here, so the tests do not depend on the record's buffer after the callback
        // returns.
        std::vector<float> data(rec->data, rec->data + 2 * rec->count);
        self->m_got.push_back({channel, rec->kind, rec->time, data});
    }

    // The meaning of sub and key depends on the type. For a constellation they are the list and
    // the sort key; for a spectrum they are the block length and the number of blocks averaged.
    plot_channel* Open(int type, int id, int period_ms, int sub = 0, int key = 0, int capacity = 0)
    {
        plot_request rq{type, id, period_ms, sub, key, capacity};
        return sigmd_plot_chan_open(m_ctx, &rq);
    }

    plot_context* m_ctx = nullptr;
    std::vector<Delivery> m_got;
};

}  // namespace

// All rows work on one context and build on each other: a refusal such as "slot taken" holds only
// because an earlier row succeeded. Moving a row can change its outcome.
TEST_F(PlotTest, OpeningRules)
{
    ASSERT_NE(m_ctx, nullptr);
    const struct {
        plot_request rq;
        bool ok;
    } cases[] = {
        {{PLOT_IMPULSE, 1, 10, 0, 0, 0}, true},
        {{PLOT_IMPULSE, 2, 10, 0, 0, 0}, false},  // slot taken
        {{PLOT_IMPULSE, 3, 10, 1, 0, 0}, true},
        {{PLOT_FREQ_PHASE, 4, 0, 0, 0, 0}, false},  // no period
        {{PLOT_FREQ_PHASE, 5, 10, 2, 0, 0}, false},  // no sub-channel 2
        {{PLOT_MER, 6, 10, 0, 0, 0}, true},
        {{PLOT_MER, 7, 10, 0, 0, 0}, false},  // one MER channel
        {{PLOT_CONSTELLATION, 8, 10, 0, 5, 100}, true},
        {{PLOT_CONSTELLATION, 9, 10, 0, 5, 100}, false},  // same key, same list
        {{PLOT_CONSTELLATION, 10, 10, 1, 5, 100}, true},  // same key, other list
        {{PLOT_CONSTELLATION, 11, 10, 1, 6, 0}, false},   // no capacity
        {{PLOT_CONSTELLATION, 20, 10, 2, 7, 100}, false}, // no sub-channel 2
        {{PLOT_SPECTRUM, 12, 10, 48, 1, 0}, false},       // not a power of two
        {{PLOT_SPECTRUM, 13, 10, 16, 1, 0}, false},       // too small
        {{PLOT_SPECTRUM, 14, 10, 32, 0, 0}, false},       // no averaging
        {{PLOT_SPECTRUM, 15, 10, 32, 1, 0}, true},
        {{PLOT_SPECTRUM, 16, 10, 64, 1, 0}, false},  // one spectrum channel
        {{7, 17, 10, 0, 0, 0}, false},
        {{-1, 18, 10, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rq.id);
        plot_channel* pc = sigmd_plot_chan_open(m_ctx, &c.rq);
        EXPECT_EQ(pc != nullptr, c.ok);
        if (pc) {
            // 10 ms is 18000 * 10 = 180000 input samples.
            EXPECT_EQ(pc->period, static_cast<int64_t>(kInRate / 1000) * c.rq.period_ms);
        }
    }
    // closing frees the slot for a new channel
    plot_channel* mer = m_ctx->mer_plot;
    sigmd_plot_chan_close(m_ctx, mer);
    EXPECT_NE(Open(PLOT_MER, 19, 10), nullptr);
}

// Writes an impulse response of even and then odd length on sub-channel 1 and compares both axes,
// then tries the next delivery one sample too early and just in time.
TEST_F(PlotTest, ImpulseResponseIsCentredAndGatedByThePeriod)
{
    ASSERT_NE(Open(PLOT_IMPULSE, 42, 1, 1), nullptr);  // period 18000 input samples
    for (int n : {8, 5}) {
        SCOPED_TRACE(n);
        m_got.clear();
        std::vector<sigmd_cf32> h(n);
        for (int k = 0; k < n; ++k)
            h[k] = {static_cast<float>(k), 1.0f};
        // One empty tap, whose power of zero has no logarithm and must come out as the floor of
        // -200 dB.
        h[2] = {0, 0};
        // The second round starts at 100000, well over a period after the last delivery of the
        // first round at 18000, so it is due at once.
        const int64_t t = n == 8 ? 0 : 100000;
        sigmd_plot_write_impulse(m_ctx, 1, h.data(), t, n);
        sigmd_plot_write_impulse(m_ctx, 0, h.data(), t, n);  // no channel on sub-channel 0
        ASSERT_EQ(m_got.size(), 1u);
        const Delivery& d = m_got[0];
        EXPECT_EQ(d.channel, 42);
        EXPECT_EQ(d.kind, PLOT_IMPULSE);
        EXPECT_EQ(d.time, t);
        ASSERT_EQ(d.data.size(), 2u * n);
        for (int p = 0; p < n; ++p) {
            const int i = p - n / 2;  // odd n: -(n-1)/2 .. (n-1)/2
            // Negative delays sit in the upper half of h. For n = 8, point 0 is delay -4 and reads
            // h[4], and point 4 is delay 0 and reads h[0].
            const int k = (i + n) % n;
            EXPECT_NEAR(d.data[2 * p], i / 9.0, 1e-5) << p;  // microseconds at 9 MHz
            // Power is scaled by n squared: for n = 8 and k = 3 it is (9 + 1) / 64, or -8.06 dB.
            const double pw = std::norm(ToC(h[k])) / (n * n);
            EXPECT_NEAR(d.data[2 * p + 1], pw > 0 ? 10 * std::log10(pw) : -200.0, 1e-4) << p;
        }
        // due again only a period later
        sigmd_plot_write_impulse(m_ctx, 1, h.data(), t + 17999, n);
        EXPECT_EQ(m_got.size(), 1u);
        sigmd_plot_write_impulse(m_ctx, 1, h.data(), t + 18000, n);
        EXPECT_EQ(m_got.size(), 2u);
    }
}

TEST_F(PlotTest, FrequencyResponseOfAPureDelay)
{
    // H = e^(-j 2 pi k d / N): amplitude 10 log10(1 / N), linear phase, and a group
    // delay of -d samples in microseconds on every point.
    const int n = 64, count = 33, d = 3;
    ASSERT_NE(Open(PLOT_FREQ_AMPLITUDE, 1, 5), nullptr);
    plot_channel* phase = Open(PLOT_FREQ_PHASE, 2, 5);
    ASSERT_NE(phase, nullptr);
    ASSERT_NE(Open(PLOT_GROUP_DELAY, 3, 5), nullptr);
    std::vector<sigmd_cf32> h(count);
    for (int k = 0; k < count; ++k)
        h[k] = ToF(std::polar(1.0, -2 * M_PI * k * d / n));
    sigmd_plot_write_freq_response(m_ctx, 0, h.data(), 7, n, count);
    ASSERT_EQ(m_got.size(), 3u);
    // The carrier spacing in MHz, 9 / 64 = 0.140625. The 33 points run from -16 to 16 spacings
    // around the centre.
    const double f = kProcRate / (n * 1e6);
    for (int c = 0; c < 3; ++c) {
        // One write serves all three channels, in the order amplitude, phase, group delay, with
        // kinds 1 to 3. The channel ids were chosen to match.
        EXPECT_EQ(m_got[c].kind, c + 1);
        EXPECT_EQ(m_got[c].channel, c + 1);
        for (int i = 0; i < count; ++i) {
            EXPECT_NEAR(m_got[c].data[2 * i], (i - count / 2) * f, 1e-6);
            // Expected values: an amplitude of 10 log10(1 / 64) = -18.06 dB, a phase falling by
            // 360 * 3 / 64 = 16.875 degrees per point, and a group delay of -3 / 9 microseconds.
            // The phase is compared through a remainder, as it may differ by whole turns.
            const float y = m_got[c].data[2 * i + 1];
            if (c == 0)
                EXPECT_NEAR(y, 10 * std::log10(1.0 / n), 1e-4);
            else if (c == 1)
                EXPECT_NEAR(std::remainder(y + 360.0 * i * d / n, 360.0), 0.0, 1e-3) << i;
            else
                EXPECT_NEAR(y, -d * 1e6 / kProcRate, 1e-4) << i;
        }
    }
    // the three share one period; closing one leaves it in force for the others
    sigmd_plot_chan_close(m_ctx, m_ctx->slots[PLOT_FREQ_AMPLITUDE][0]);
    m_got.clear();
    // 5 ms is 90000 input samples and the first delivery was at 7, so 90006 is one sample early
    // and 90007 is due.
    sigmd_plot_write_freq_response(m_ctx, 0, h.data(), 7 + 90000 - 1, n, count);
    EXPECT_TRUE(m_got.empty());
    sigmd_plot_write_freq_response(m_ctx, 0, h.data(), 7 + 90000, n, count);
    EXPECT_EQ(m_got.size(), 2u);
    sigmd_plot_chan_close(m_ctx, phase);
}

// Each value is the mean error of a carrier times the last argument, in dB with the sign turned.
// Carrier 0 gives 0.1 / 10 * 0.5 = 0.005, or 23 dB, and the last one 1.0 / 1 * 0.5 = 0.5, or 3 dB.
// A carrier without cells is left out; one with cells but no error gets 200.
TEST_F(PlotTest, MerPerCarrierSkipsEmptyCarriers)
{
    ASSERT_NE(Open(PLOT_MER, 9, 1), nullptr);
    const float sums[5] = {0.1f, 0.0f, 0.2f, 0.0f, 1.0f};
    const uint16_t counts[5] = {10, 0, 20, 4, 1};
    sigmd_plot_write_mer(m_ctx, sums, counts, 123, 16, 5, 0.5f);
    ASSERT_EQ(m_got.size(), 1u);
    const auto& d = m_got[0].data;
    // Four points of two floats. The remaining ones keep their own frequencies, -2, 0, 1 and 2
    // spacings, and do not close up over the gap.
    ASSERT_EQ(d.size(), 8u);  // carrier 1 has no cells
    const double f = kProcRate / (16 * 1e6);
    const double want[4][2] = {{-2 * f, -10 * std::log10(0.005)},
                               {0, -10 * std::log10(0.005)},
                               {1 * f, 200.0},  // error 0: not positive
                               {2 * f, -10 * std::log10(0.5)}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(d[2 * i], want[i][0], 1e-6) << i;
        EXPECT_NEAR(d[2 * i + 1], want[i][1], 1e-4) << i;
    }
}

TEST_F(PlotTest, ConstellationsFlushInListOrderWhenHoldingCellsAndDue)
{
    // Keys 30 and 10 are opened in falling order in list 1, and 99 and 1 in list 0, so that
    // sorting by key and opening order give different results.
    plot_channel* a = Open(PLOT_CONSTELLATION, 1, 1, 1, 30, 4);
    plot_channel* b = Open(PLOT_CONSTELLATION, 2, 1, 1, 10, 4);
    plot_channel* c = Open(PLOT_CONSTELLATION, 3, 1, 0, 99, 4);
    plot_channel* e = Open(PLOT_CONSTELLATION, 4, 1, 0, 1, 4);
    ASSERT_TRUE(a && b && c && e);
    const auto cells = Noise(6, 3);
    for (plot_channel* pc : {a, b, c})
        sigmd_plot_write_constellation(pc, cells.data(), 6);  // capped at 4
    sigmd_plot_flush(m_ctx, 0);
    // list 0 in opening order (e holds nothing), then list 1 by key
    ASSERT_EQ(m_got.size(), 3u);
    EXPECT_EQ(m_got[0].channel, 3);
    EXPECT_EQ(m_got[1].channel, 2);
    EXPECT_EQ(m_got[2].channel, 1);
    for (const auto& d : m_got) {
        EXPECT_EQ(d.kind, PLOT_CONSTELLATION);
        ASSERT_EQ(d.data.size(), 8u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(d.data[2 * i], cells[i].re);
            EXPECT_EQ(d.data[2 * i + 1], cells[i].im);
        }
    }
    // A delivery empties the channel, so the cell written next is the only one in the following
    // record.
    EXPECT_EQ(a->fill, 0);
    // refilled, but not due before a period has passed
    sigmd_plot_write_constellation(a, cells.data(), 1);
    sigmd_plot_flush(m_ctx, 17999);
    EXPECT_EQ(m_got.size(), 3u);
    // The 1 ms period has passed only now. Just channel a holds a cell, so one record of a single
    // point is added.
    sigmd_plot_flush(m_ctx, 18000);
    ASSERT_EQ(m_got.size(), 4u);
    EXPECT_EQ(m_got[3].data.size(), 2u);
    sigmd_plot_chan_close(m_ctx, b);
    sigmd_plot_chan_close(m_ctx, e);
    // With b and e gone, a and c must be the heads of their lists; b was ahead of a because of its
    // smaller key.
    EXPECT_EQ(m_ctx->constellations[1], a);
    EXPECT_EQ(m_ctx->constellations[0], c);
}

TEST_F(PlotTest, SpectrumOfWhiteNoiseIsFlatAtItsPowerAndSpacedByTheGap)
{
    // 10 ms at 9 MHz over 2 blocks: a gap of 45000 - 64 samples after each block.
    const int n = 64;
    ASSERT_NE(Open(PLOT_SPECTRUM, 5, 10, n, 2), nullptr);
    // The 270000 samples hold six block starts, from 0 to 225000 in steps of 45000, which makes
    // three deliveries of two blocks. Variance 2 in each of the real and imaginary parts adds up
    // to power 4.
    const auto x = Noise(3 * 90000, 8, std::sqrt(0.5f * 4.0f));  // power 4, +6 dB
    for (size_t pos = 0; pos < x.size(); pos += 7000)
        sigmd_plot_write_spectrum(m_ctx, x.data() + pos, static_cast<int>(std::min<size_t>(7000, x.size() - pos)),
                                  static_cast<int64_t>(pos));
    // blocks start at 0, 45000, 90000, ...: a delivery after every second block
    ASSERT_EQ(m_got.size(), 3u);
    EXPECT_EQ(m_got[0].time, 42000);  // the write that completed block 2 began at 42000
    double mean = 0;
    for (const auto& d : m_got) {
        EXPECT_EQ(d.kind, PLOT_SPECTRUM);
        ASSERT_EQ(d.data.size(), 2u * n);
        for (int p = 0; p < n; ++p) {
            EXPECT_NEAR(d.data[2 * p], (p - n / 2) * kProcRate / (n * 1e6), 1e-6);
            // Averages linear power over all 64 bins of the three deliveries. Single bins of noise
            // scatter too much after two blocks, so only the mean is compared, within 0.5 dB of
            // 6.02 dB.
            mean += std::pow(10.0, d.data[2 * p + 1] / 10) / (3.0 * n);
        }
    }
    EXPECT_NEAR(10 * std::log10(mean), 10 * std::log10(4.0), 0.5);
}

TEST_F(PlotTest, SpectrumPutsAToneInItsBin)
{
    const int n = 256;
    ASSERT_NE(Open(PLOT_SPECTRUM, 5, 1, n, 1), nullptr);  // gap 9000 - 256
    // A whole number of cycles in the block, so the tone falls on one bin. It is negative to show
    // that the lower half of the plot is placed correctly: the peak belongs at point 128 - 37 =
    // 91.
    const double f = -37.0 / n;                              // bin -37
    const auto x = Tone(n, f, 2.0);
    // With one block averaged, these 256 samples are enough for a delivery.
    sigmd_plot_write_spectrum(m_ctx, x.data(), n, 5);
    ASSERT_EQ(m_got.size(), 1u);
    const auto& d = m_got[0].data;
    int peak = 0;
    for (int p = 1; p < n; ++p)
        if (d[2 * p + 1] > d[2 * peak + 1])
            peak = p;
    EXPECT_EQ(peak - n / 2, -37);
    // |X|^2 = (A sum w)^2 over n x 0.397
    double sw = 0;
    // The sum of the Hamming window, about 137.8 here. The 0.397 is the mean of its square, 0.54^2
    // + 0.46^2 / 2, so the peak should come out near 28.7 dB.
    for (int i = 0; i < n; ++i)
        sw += 0.54 - 0.46 * std::cos(2 * M_PI * i / (n - 1));
    EXPECT_NEAR(d[2 * peak + 1], 10 * std::log10(4.0 * sw * sw / (n * 0.397)), 0.01);
}

// A MER channel has to be closed through the context that opened it. m_ctx has none open, so its
// mer_plot cannot equal the foreign pointer and the assertion fires. The abort happens in the
// death test's child process, and the parent still ends both contexts as usual.
TEST_F(PlotTest, ClosingAnotherContextsMerChannelStops)
{
    const sigmd::COwned<plot_context, &sigmd_plot_end> other{
        sigmd_plot_init(&PlotTest::OnPlot, this, kInRate, kProcRate)};
    ASSERT_NE(other, nullptr);
    plot_request rq{PLOT_MER, 1, 1, 0, 0, 0};
    plot_channel* foreign = sigmd_plot_chan_open(other.get(), &rq);
    ASSERT_NE(foreign, nullptr);
    EXPECT_DEATH(sigmd_plot_chan_close(m_ctx, foreign), "s->mer_plot == pc");
}
