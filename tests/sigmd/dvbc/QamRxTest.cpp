#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "support/DvbtTestUtil.h"
#include "dvbc/dvbc_mod.h"
#include "qam/qam_rx.h"

using dvbt_test::IndexedStream;
using dvbt_test::ModHandle;

namespace {

constexpr int kRate = 6890000;
using Core = sigmd::COwned<qam_rx, &qam_rx_end>;

struct SignalShape {
    int qam_mode = 2;
    float freq_hz = 0;
    float clock_ppm = 0;
    int format = SIGMD_FMT_CF32;
};

void AppendQamRx(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<uint8_t>*>(opaque);
    const auto* p = static_cast<const uint8_t*>(data);
    v->insert(v->end(), p, p + length);
}

// A cable QAM signal at two samples per symbol, as bytes of the chosen format.
std::vector<uint8_t> Signal(const SignalShape& s, int64_t symbols)
{
    std::vector<uint8_t> out;
    dvbc_mod_params p{};
    sigmd_mod_default_params(&dvbc_modulator, &p);
    p.h.output_format = s.format;
    p.h.level = s.format == SIGMD_FMT_CS16 ? 4000.0f : 1.0f;
    p.h.multi_output = 1;
    p.h.sample_rate = {2 * kRate, 1};
    p.h.opaque = &out;
    p.h.write_cb = AppendQamRx;
    p.qam_mode = s.qam_mode;
    ModHandle mod(sigmd_mod_open(&dvbc_modulator, &p));
    EXPECT_TRUE(mod);
    if (!mod)
        return out;
    sigmd_mod_set_noise(mod.get(), 0, 1, 40.0f, 1);
    sigmd_mod_set_freq_offset(mod.get(), 0, s.freq_hz / (2.0f * kRate));
    if (s.clock_ppm)
        sigmd_mod_set_rate_offset(mod.get(), 0, 1, s.clock_ppm * 1e-6f);
    const int64_t per_packet = 204 * 8 / (s.qam_mode + 4);
    for (uint32_t first = 0; first * per_packet < symbols; first += 64) {
        const auto ts = IndexedStream(first, 64);
        sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size()));
    }
    return out;
}

struct Sink {
    std::vector<std::vector<sigmd_cf32>> blocks;
    int64_t position = 0;  // input samples written so far, kept by the feeder
    std::vector<int64_t> at;
    int result = 0;

    static int Take(void* opaque, const sigmd_cf32* symbols, int count)
    {
        auto* s = static_cast<Sink*>(opaque);
        s->blocks.emplace_back(symbols, symbols + count);
        s->at.push_back(s->position);
        return s->result;
    }
};

Core Open(Sink* sink, int kind, int s16 = 0)
{
    const qam_rx_config c{s16, 2.0f * kRate, kRate, 0.15f, kind, Sink::Take, sink, nullptr, nullptr};
    return Core(qam_rx_init(&c));
}

// Feeds the signal in steps of `step` samples, calling `each` after every step.
template <class Each>
void Feed(qam_rx* rx, Sink& sink, const std::vector<uint8_t>& x, int sample_size, int step, Each each)
{
    const auto total = static_cast<int64_t>(x.size()) / sample_size;
    for (int64_t k = 0; k + step <= total; k += step) {
        qam_rx_write(rx, x.data() + k * sample_size, step * sample_size);
        sink.position = k + step;
        each(k + step);
    }
}

} // namespace

// State changes and the first block at the counts of the acquisition plan (two
// resampled samples per input sample here), then blocks of 256 one after another.
TEST(QamRxTest, AcquisitionTimeline)
{
    const auto x = Signal({}, 760000);
    Sink sink;
    auto rx = Open(&sink, QAM_RX_64);
    ASSERT_TRUE(rx);
    int64_t first_seen[5] = {0, -1, -1, -1, -1};
    constexpr int kStep = 64;
    Feed(rx.get(), sink, x, 8, kStep, [&](int64_t pos) {
        const int st = qam_rx_state(rx.get());
        if (first_seen[st] < 0)
            first_seen[st] = pos;
    });
    // the timing loop moves the resampling step by up to 2e-4
    const int64_t expected[6] = {0, 50000, 50128, 50128 + 2 * 100000, 50128 + 2 * 600000, 50128 + 2 * 610256};
    for (int st = 1; st < 6; ++st) {
        const int64_t seen = st < 5 ? first_seen[st] : sink.at.empty() ? -1 : sink.at[0];
        const auto slack = static_cast<int64_t>(2e-4 * static_cast<double>(expected[st])) + 16;
        EXPECT_GE(seen, expected[st] - slack) << st;
        EXPECT_LE(seen, expected[st] + kStep + slack) << st;
    }
    ASSERT_GE(sink.blocks.size(), 300u);
    for (size_t k = 0; k < sink.blocks.size(); ++k)
        ASSERT_EQ(sink.blocks[k].size(), 256u);
    EXPECT_NEAR(static_cast<double>(sink.at.back() - sink.at[0]), 512.0 * static_cast<double>(sink.blocks.size() - 1),
                kStep + 16);
    qam_rx_stats st;
    qam_rx_get_stats(rx.get(), &st);
    EXPECT_EQ(st.mer_valid, 1);
    EXPECT_GT(st.mer_db, 30.0f);
}

// The acquisition loop of 32-QAM has no gain: the carrier is left alone until
// tracking; 64-QAM already pulls it in during acquisition.
TEST(QamRxTest, CarrierCorrectionStartsPerConstellation)
{
    struct Case {
        int qam_mode, kind;
        bool moves_in_acquisition;
    };
    for (const Case c : {Case{1, QAM_RX_32, false}, Case{2, QAM_RX_64, true}}) {
        SignalShape shape;
        shape.qam_mode = c.qam_mode;
        shape.freq_hz = 3000.0f;
        const auto x = Signal(shape, 660000);
        Sink sink;
        auto rx = Open(&sink, c.kind);
        ASSERT_TRUE(rx);
        float largest_before = 0, last = 0;
        Feed(rx.get(), sink, x, 8, 1024, [&](int64_t) {
            qam_rx_stats st;
            qam_rx_get_stats(rx.get(), &st);
            if (qam_rx_state(rx.get()) < 4)
                largest_before = std::max(largest_before, std::fabs(st.freq_offset_hz));
            last = st.freq_offset_hz;
        });
        EXPECT_EQ(qam_rx_state(rx.get()), 4);
        if (c.moves_in_acquisition)
            EXPECT_GT(largest_before, 1000.0f) << c.kind;
        else
            EXPECT_EQ(largest_before, 0.0f) << c.kind;
        EXPECT_NEAR(last, 3000.0f, 150.0f) << c.kind;
    }
}

// A clock error beyond what the timing loop may correct keeps it at its bound.
TEST(QamRxTest, RateOffsetStaysWithinItsBound)
{
    SignalShape shape;
    shape.clock_ppm = 500.0f;
    const auto x = Signal(shape, 200000);
    Sink sink;
    auto rx = Open(&sink, QAM_RX_64);
    ASSERT_TRUE(rx);
    float last = 0;
    Feed(rx.get(), sink, x, 8, 256, [&](int64_t) {
        qam_rx_stats st;
        qam_rx_get_stats(rx.get(), &st);
        ASSERT_LE(std::fabs(st.rate_offset), 2e-4f);
        last = st.rate_offset;
    });
    EXPECT_FLOAT_EQ(last, -2e-4f);
}

// 16-bit input: trailing bytes short of a sample are dropped, so the same samples
// with junk bytes after each write give the same symbols. A sink that asks for a
// restart gets its next block a whole acquisition later.
TEST(QamRxTest, Int16InputAndRestartBySink)
{
    SignalShape shape;
    shape.format = SIGMD_FMT_CS16;
    const auto x = Signal(shape, 1300000);
    Sink plain, padded;
    padded.result = 1;
    auto a = Open(&plain, QAM_RX_64, 1), b = Open(&padded, QAM_RX_64, 1);
    ASSERT_TRUE(a && b);
    constexpr int kStep = 1000;
    std::vector<uint8_t> chunk(kStep * 4 + 3, 0x7F);
    const auto total = static_cast<int64_t>(x.size()) / 4;
    for (int64_t k = 0; k + kStep <= total; k += kStep) {
        plain.position = padded.position = k + kStep;
        qam_rx_write(a.get(), x.data() + k * 4, kStep * 4);
        std::memcpy(chunk.data(), x.data() + k * 4, kStep * 4);
        qam_rx_write(b.get(), chunk.data(), static_cast<int>(chunk.size()));
        if (padded.blocks.size() == 1 && qam_rx_state(b.get()) != 0)
            padded.result = 0;
    }
    ASSERT_GE(plain.blocks.size(), 2u);
    ASSERT_GE(padded.blocks.size(), 2u);
    EXPECT_EQ(std::memcmp(plain.blocks[0].data(), padded.blocks[0].data(), 256 * sizeof(sigmd_cf32)), 0);
    const int64_t gap = padded.at[1] - padded.at[0];
    EXPECT_GE(gap, 50128 + 2 * 610256 - 300);
    EXPECT_LE(gap, 50128 + 2 * 610256 + kStep + 300);
}

TEST(QamRxTest, InitRefusesWhatItCannotServe)
{
    Sink sink;
    struct Case {
        float sample_rate;
        int symbol_rate, kind;
        float roll_off;
        bool sink;
    };
    const Case cases[] = {
        {2.0f * kRate, kRate, 6, 0.15f, true},  {2.0f * kRate, kRate, -1, 0.15f, true},
        {0.9f * kRate, kRate, 3, 0.15f, true},  {2.0f * kRate, 0, 3, 0.15f, true},
        {NAN, kRate, 3, 0.15f, true},           {2.0f * kRate, kRate, 3, 0.15f, false},
        {2.0f * kRate, kRate, 3, -0.1f, true},  {1e12f, kRate, 3, 0.15f, true},
    };
    for (const Case& c : cases) {
        const qam_rx_config cfg{0, c.sample_rate, c.symbol_rate, c.roll_off, c.kind,
                                c.sink ? Sink::Take : nullptr, &sink, nullptr, nullptr};
        EXPECT_EQ(qam_rx_init(&cfg), nullptr) << c.sample_rate << " " << c.symbol_rate << " " << c.kind;
    }
    const qam_rx_config ok{0, 1.0f * kRate, kRate, 0.15f, QAM_RX_QPSK, Sink::Take, &sink, nullptr, nullptr};
    Core rx(qam_rx_init(&ok));
    EXPECT_TRUE(rx);
}

// The carrier loop's integrator holds an eighth of a turn per symbol at most, whatever the
// steps; added as plain 32-bit words the steps at the edges would overflow.
TEST(QamRxTest, LoopFrequencyStaysWithinThePullInRange)
{
    constexpr int32_t kEdge = 1 << 29;
    const struct { int32_t freq; int64_t step; int32_t want; } cases[] = {
        {0, 1000, 1000},
        {-5, -10, -15},
        {kEdge - 10, 1000, kEdge},
        {kEdge, INT32_MAX, kEdge},
        {-kEdge, INT32_MIN, -kEdge},
        {kEdge, -int64_t{INT32_MIN}, kEdge},
        {kEdge, -2 * int64_t{kEdge}, -kEdge},
        {0, INT64_MIN, -kEdge},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qam_rx_loop_frequency(c.freq, c.step), c.want) << c.freq << " + " << c.step;
}

// The arctangent of the loops: within 0.005 rad of atan2 around the circle, 0 at the origin
// and for NaN; the four-lane form gives the scalar's bits for every input, the branch
// edges included (axes, diagonals, signed zeros, infinities, denormals).
TEST(QamRxTest, FastArctangentAndItsFourLaneForm)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    std::vector<std::pair<float, float>> points;  // (y, x)
    for (int k = 0; k < 720; ++k) {
        const double a = 2 * M_PI * k / 720 - M_PI + 1e-4;
        points.emplace_back(static_cast<float>(3 * std::sin(a)), static_cast<float>(3 * std::cos(a)));
        EXPECT_NEAR(qam_fast_atan2(points.back().first, points.back().second), std::atan2(std::sin(a), std::cos(a)), 5e-3)
            << a;
    }
    for (float y : {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, tiny, -tiny, inf, -inf, nan})
        for (float x : {0.0f, -0.0f, 1.0f, -1.0f, -2.5f, tiny, inf, -inf, nan})
            points.emplace_back(y, x);
    EXPECT_EQ(qam_fast_atan2(0.0f, 0.0f), 0.0f);
    EXPECT_EQ(qam_fast_atan2(nan, 1.0f), 0.0f);
    EXPECT_EQ(qam_fast_atan2(1.0f, nan), 0.0f);
#if defined(__SSE2__)
    while (points.size() % 4)
        points.emplace_back(1.0f, 1.0f);
    for (size_t i = 0; i < points.size(); i += 4) {
        alignas(16) float y[4], x[4], got[4];
        for (int k = 0; k < 4; ++k) {
            y[k] = points[i + k].first;
            x[k] = points[i + k].second;
        }
        _mm_store_ps(got, qam_fast_atan2_x4(_mm_load_ps(y), _mm_load_ps(x)));
        for (int k = 0; k < 4; ++k) {
            const float want = qam_fast_atan2(y[k], x[k]);
            EXPECT_EQ(std::memcmp(&got[k], &want, sizeof want), 0) << y[k] << ", " << x[k] << ": " << got[k];
        }
    }
#endif
}
