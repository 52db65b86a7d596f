#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "IsdbtLinkUtil.h"
#include "isdbt/isdbt_tables.h"

using namespace isdbt_test;

namespace {

// 13 segments, mode 3, guard 1/16: partial QPSK A, 16-QAM B, 64-QAM C.
isdbt_layer_config ThreeLayers()
{
    return Config(3, 1, 1, {{1, 1, 1, 2}, {7, 2, 2, 1}, {5, 3, 4, 1}});
}

int TspOf(const std::vector<uint8_t>& p)
{
    return (p[190] & 0x1F) << 8 | p[191];
}

// A modulator of 204-byte input (one 13-segment signal) into a demodulator of 204-byte
// output.
struct BroadcastLink {
    Received received;
    Demod demod;
    ModHandle mod;

    int64_t samples = 0;

    static void ToDemod(void* opaque, const void* data, int length, const void*)
    {
        auto* l = static_cast<BroadcastLink*>(opaque);
        l->samples += length / 8;
        sigmd_demod_write(l->demod.get(), data, length);
    }

    bool Open()
    {
        isdbt_mod_params mp{};
        sigmd_mod_default_params(&isdbt_modulator, &mp);
        // the symbol output and input this code reads (the defaults give complex samples)
        mp.h.input_format = SIGMD_FMT_TS204;
        mp.layer_config = isdbt_layer_config{0, 1, 0, 0, {{13, 0, 0, 0}, {}, {}}};
        mp.h.input_format = SIGMD_FMT_TS204;
        mp.h.output_format = SIGMD_FMT_CF32;
        mp.h.level = 1.0f;
        mp.signal_count = 1;
        mp.signal_segments[0] = 13;
        isdbt_demod_params dp{};
        sigmd_demod_default_params(isdbt_demodulator, &dp);
        dp.h.opaque = &received;
        dp.h.write_cb = CollectPacket;
        dp.ts_204 = 1;
        demod.reset(sigmd_demod_open(isdbt_demodulator, &dp));
        if (!demod || !sigmd_demod_plp_open(demod.get(), 0, 0, 0))
            return false;
        mp.h.opaque = this;
        mp.h.write_cb = ToDemod;
        mod.reset(sigmd_mod_open(&isdbt_modulator, &mp));
        return mod != nullptr;
    }
};

// Equal but for the frame indicator, whose phase is where each receiver started.
bool SameBut188(std::vector<uint8_t> x, std::vector<uint8_t> y)
{
    x[188] &= 0xFE;
    y[188] &= 0xFE;
    return x == y;
}

// Where `run` (from its element `from` on) lies inside `stream`, or -1.
long FindRun(const std::vector<std::vector<uint8_t>>& stream, const std::vector<std::vector<uint8_t>>& run,
             size_t from)
{
    for (size_t at = 0; at + (run.size() - from) <= stream.size(); ++at) {
        size_t k = from;
        while (k < run.size() && SameBut188(stream[at + k - from], run[k]))
            ++k;
        if (k == run.size())
            return static_cast<long>(at);
    }
    return -1;
}

}  // namespace

TEST(IsdbtDemodTest, BroadcastTsTrailersAndRoundTrip)
{
    Link a;
    ASSERT_TRUE(a.Open(ThreeLayers(), {30.0f, {}}, 1, 1));
    a.Run(10);
    const std::vector<std::vector<uint8_t>>& out = a.received.packets;
    ExpectLayersWhole(a.received);
    ASSERT_EQ(a.received.rates.size(), 1u);
    EXPECT_NEAR(a.received.rates[0], 8126984.0 / 2, 2.0);  // (N + G) / 2 packets of 204 bytes a frame

    // Trailers: the TSP counter runs through the frame's 4352 packets, the frame head
    // bit marks its first, the indicator toggles per frame, the IIP closes the frame.
    constexpr int kPtot = 4352;
    ASSERT_GT(out.size(), 2u * kPtot);
    size_t head = 0;
    while (head < out.size() && TspOf(out[head]) != 0)
        ++head;
    int frames = 0;
    for (size_t k = 0; k < out.size(); ++k) {
        const std::vector<uint8_t>& p = out[k];
        ASSERT_EQ(p.size(), 204u);
        const int tsp = TspOf(p);
        if (k > 0) {
            ASSERT_EQ(tsp, (TspOf(out[k - 1]) + 1) % kPtot) << k;
        }
        EXPECT_EQ(p[188] & 0xF4, 0xA0) << k;
        EXPECT_EQ((p[188] & 2) != 0, tsp == 0) << k;
        if (k > 0) {
            EXPECT_EQ(p[188] & 1, (out[k - 1][188] & 1) ^ (tsp == 0)) << k;
        }
        EXPECT_EQ(p[190] & 0xE0, 0xE0) << k;
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 192, p.end()), std::vector<uint8_t>(12, 0xFF)) << k;
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const int indicator = p[189] >> 4;
        EXPECT_EQ(p[189] & 0x0F, 0x0F) << k;
        if (pid == 0x1FF0) {
            EXPECT_EQ(indicator, 8) << k;
            EXPECT_EQ(tsp, kPtot - 1) << k;
            EXPECT_EQ(p[4] << 8 | p[5], kPtot - 1);
            EXPECT_EQ(p[7], 3 << 6 | 1 << 4 | 3 << 2 | 1);
            EXPECT_EQ(p[20] & 3, 3);
            ++frames;
        } else if (pid == 0x1FFF) {
            EXPECT_EQ(indicator, 0) << k;
        } else {
            EXPECT_EQ(indicator, p[1]) << k;  // the layer's own PID byte
        }
        if (HasFailure())
            return;
    }
    EXPECT_GE(frames, 2);

    // The stream from its first frame head into a modulator of 204-byte input and a
    // second demodulator comes out the same, frames later.
    BroadcastLink b;
    ASSERT_TRUE(b.Open());
    for (size_t k = head; k < out.size(); ++k)
        ASSERT_GE(sigmd_mod_write(b.mod.get(), 0, out[k].data(), 204), 0);
    const std::vector<std::vector<uint8_t>>& again = b.received.packets;
    size_t first_layer = 0;
    while (first_layer < again.size() && (again[first_layer][1] & 0x1F) == 0x1F)
        ++first_layer;
    ASSERT_LT(first_layer + 1000, again.size());
    const long at = FindRun(out, again, first_layer);
    ASSERT_GE(at, 0);
    ASSERT_GE(static_cast<size_t>(at), first_layer);
    for (size_t k = 0; k < again.size(); ++k)
        ASSERT_TRUE(SameBut188(again[k], out[at - first_layer + k])) << k;

    // the emergency-alarm flag (TMCC bit 26) set in the IIPs comes out in every trailer
    BroadcastLink c;
    ASSERT_TRUE(c.Open());
    for (size_t k = head; k < out.size(); ++k) {
        std::vector<uint8_t> p = out[k];
        if (p[189] >> 4 == 8)
            p[8] |= 0x02;
        ASSERT_GE(sigmd_mod_write(c.mod.get(), 0, p.data(), 204), 0);
    }
    const std::vector<std::vector<uint8_t>>& alarmed = c.received.packets;
    ASSERT_GT(alarmed.size(), 1000u);
    for (size_t k = 0; k < alarmed.size(); ++k) {
        ASSERT_EQ(alarmed[k][188] & 0x08, 0x08) << k;
        if (alarmed[k][189] >> 4 == 8) {
            ASSERT_EQ(alarmed[k][8] & 0x02, 0x02) << k;
        }
    }
}

TEST(IsdbtDemodTest, NewIipConfigurationTakesEffectAFrameLater)
{
    constexpr int kPtot = 4352;
    auto stream = [](const isdbt_layer_config& c) {
        Link l;
        EXPECT_TRUE(l.Open(c, {30.0f, {}}, 1, 1));
        l.Run(8);
        std::vector<std::vector<uint8_t>> out = l.received.packets;
        size_t head = 0;
        while (head < out.size() && TspOf(out[head]) != 0)
            ++head;
        out.erase(out.begin(), out.begin() + static_cast<long>(head));
        out.resize(out.size() / kPtot * kPtot);  // whole frames
        return out;
    };
    const auto x = stream(ThreeLayers());
    const auto y = stream(Config(3, 1, 1, {{1, 1, 0, 1}, {12, 3, 2, 1}}));
    ASSERT_GE(x.size(), 3u * kPtot);
    ASSERT_GE(y.size(), 3u * kPtot);

    // three frames of x, the last announcing y in its IIP, then y
    BroadcastLink b;
    ASSERT_TRUE(b.Open());
    for (size_t k = 0; k < 3u * kPtot; ++k) {
        const std::vector<uint8_t>& p = k == 3u * kPtot - 1 ? y[kPtot - 1] : x[k];
        ASSERT_GE(sigmd_mod_write(b.mod.get(), 0, p.data(), 204), 0);
    }
    const size_t before = b.received.packets.size();
    for (const std::vector<uint8_t>& p : y)
        ASSERT_GE(sigmd_mod_write(b.mod.get(), 0, p.data(), 204), 0);
    const std::vector<std::vector<uint8_t>>& out = b.received.packets;
    ASSERT_GT(out.size(), before + 1000);
    // the receiver took the new configuration and its output ends in a run of y
    const isdbt_demod_info info = [&] {
        isdbt_demod_info i;
        isdbt_demod_get_info(b.demod.get(), &i);
        return i;
    }();
    EXPECT_EQ(info.layers[1].segments, 12);
    EXPECT_EQ(info.layers[1].modulation, 3);
    EXPECT_EQ(info.layers[2].segments, 0);
    size_t from = out.size() - 1;
    while (from > before && !(TspOf(out[from]) == 0 && out[from][189] >> 4 != 0))
        --from;
    const std::vector<std::vector<uint8_t>> tail(out.begin() + static_cast<long>(from), out.end());
    ASSERT_GE(tail.size(), 1000u);
    EXPECT_GE(FindRun(y, tail, 0), 0);
}

TEST(IsdbtDemodTest, OneSegmentReceiverTakesLayerA)
{
    // the centre segment of the three-layer signal: layer A only
    Link one;
    ASSERT_TRUE(one.Open(ThreeLayers(), {30.0f, {}}, 1, 0, 1));
    one.Run(5);
    const auto counts = ExpectLayersWhole(one.received);
    EXPECT_GT(counts.count(0) ? counts.at(0) : 0, 64);  // a frame's worth
    EXPECT_EQ(counts.count(1) + counts.count(2), 0u);
    isdbt_demod_info info = one.Info();
    EXPECT_EQ(info.tmcc_locked, 1);
    EXPECT_EQ(info.layers[0].segments, 1);
    EXPECT_EQ(info.layers[1].segments, 0);
    EXPECT_EQ(info.layer_stats[0].ts_locked, 1);

    // without partial reception and with A and B both coherent the word is refused
    Link refused;
    ASSERT_TRUE(refused.Open(Config(3, 1, 0, {{1, 1, 1, 2}, {12, 2, 2, 1}}), {30.0f, {}}, 1, 0, 1));
    refused.Run(3);
    EXPECT_TRUE(refused.received.packets.empty());
    EXPECT_EQ(refused.Info().tmcc_locked, 0);
}

TEST(IsdbtDemodTest, OpenChecksAndInfoBeforeLock)
{
    struct Bad {
        int segments, subchannel, ts_204, bandwidth;
    };
    for (const Bad& b : {Bad{2, 22, 0, 6}, Bad{13, -1, 0, 6}, Bad{13, 42, 0, 6}, Bad{13, 22, 2, 6},
                         Bad{13, 22, 0, 0}, Bad{13, 22, 0, -6}, Bad{13, 22, 0, 1600}}) {
        isdbt_demod_params p{};
        sigmd_demod_default_params(isdbt_demodulator, &p);
        p.segments = b.segments;
        p.subchannel = b.subchannel;
        p.ts_204 = b.ts_204;
        p.bandwidth = b.bandwidth;
        Demod d(sigmd_demod_open(isdbt_demodulator, &p));
        EXPECT_FALSE(d) << b.segments << " " << b.subchannel << " " << b.ts_204 << " " << b.bandwidth;
    }
    // Input settings the input stage refuses end the open once the demodulator is made.
    using Edit = void (*)(isdbt_demod_params&);
    for (Edit e : {Edit{[](isdbt_demod_params& x) { x.h.sample_format = -1; }},
                   Edit{[](isdbt_demod_params& x) { x.h.if_freq = NAN; }}}) {
        isdbt_demod_params x{};
        sigmd_demod_default_params(isdbt_demodulator, &x);
        e(x);
        Demod d(sigmd_demod_open(isdbt_demodulator, &x));
        EXPECT_FALSE(d);
    }
    isdbt_demod_params p{};
    sigmd_demod_default_params(isdbt_demodulator, &p);
    EXPECT_EQ(sigmd_demod_get_params_size(isdbt_demodulator), static_cast<int>(sizeof p));
    EXPECT_EQ(p.h.threads, 1);
    EXPECT_EQ(p.h.sample_format, SIGMD_SAMPLE_CF32);
    EXPECT_FLOAT_EQ(p.h.sample_rate, 8126984.0f);
    EXPECT_EQ(p.bandwidth, 6);
    EXPECT_EQ(p.subchannel, 22);
    EXPECT_EQ(p.segments, 13);
    EXPECT_EQ(p.ts_204, 0);
    Demod d(sigmd_demod_open(isdbt_demodulator, &p));
    ASSERT_TRUE(d);
    ASSERT_TRUE(sigmd_demod_plp_open(d.get(), 1, 0, 0));
    EXPECT_FALSE(sigmd_demod_plp_open(d.get(), 2, 0, 0));  // one output only
    std::vector<sigmd_cf32> noise(20000, sigmd_cf32{0.1f, -0.2f});
    sigmd_demod_write(d.get(), noise.data(), static_cast<int>(noise.size() * sizeof(sigmd_cf32)));
    isdbt_demod_info info;
    std::memset(&info, 0x5A, sizeof info);
    isdbt_demod_get_info(d.get(), &info);
    const std::vector<uint8_t> zero(sizeof info, 0);
    EXPECT_EQ(std::memcmp(&info, zero.data(), sizeof info), 0);
}

namespace {

// The TMCC word of a configuration: B0..B203 with parity.
std::vector<uint8_t> TmccWord(int partial, std::vector<std::vector<int>> layers, int phase_bits = 7)
{
    std::vector<uint8_t> b(204, 1);
    b[0] = 0;
    for (int i = 0; i < 16; ++i)
        b[1 + i] = ISDBT_TMCC_SYNC_W0 >> (15 - i) & 1;
    b[20] = b[21] = 0;
    b[26] = 0;
    b[27] = static_cast<uint8_t>(partial);
    auto put = [&](int at, int v, int n) {
        for (int i = 0; i < n; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (n - 1 - i) & 1);
    };
    for (size_t l = 0; l < layers.size(); ++l) {
        put(28 + 13 * l, layers[l][0], 3);
        put(31 + 13 * l, layers[l][1], 3);
        put(34 + 13 * l, layers[l][2], 3);
        put(37 + 13 * l, layers[l][3], 4);
    }
    put(107, phase_bits, 3);
    isdbt_tmcc_parity_encode(b.data() + 122, b.data() + 20, 102, 273, 191, isdbt_tmcc_generator);
    return b;
}

}  // namespace

TEST(IsdbtDemodTest, TmccWordsAcceptedAndRefused)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> word;
        int segments;
        int result;
        int segments_a, segments_b;
    };
    std::vector<uint8_t> flipped = TmccWord(0, {{3, 1, 0, 13}});
    flipped[150] ^= 1;
    const Case cases[] = {
        {"thirteen", TmccWord(0, {{3, 1, 0, 13}}), 13, 0, 13, 0},
        {"parity", flipped, 13, -1, 0, 0},
        {"rate 5 is no layer", TmccWord(0, {{3, 5, 0, 13}}), 13, -1, 0, 0},
        {"sum short", TmccWord(0, {{1, 1, 1, 1}, {2, 2, 1, 11}}), 13, -1, 0, 0},
        {"interleave 4", TmccWord(1, {{1, 1, 4, 1}, {2, 2, 4, 12}}), 13, 0, 1, 12},
        {"one of partial", TmccWord(1, {{1, 1, 1, 1}, {2, 2, 1, 12}}), 1, 0, 1, 0},
        {"one of mixed kinds", TmccWord(0, {{0, 1, 1, 1}, {2, 2, 1, 12}}), 1, 0, 1, 0},
        {"one of coherent", TmccWord(0, {{1, 1, 1, 1}, {2, 2, 1, 12}}), 1, -1, 0, 0},
        {"three", TmccWord(1, {{1, 1, 1, 1}, {2, 2, 1, 2}}), 3, 0, 1, 2},
    };
    for (const Case& c : cases) {
        isdbt_tmcc_config out{};
        ASSERT_EQ(isdbt_tmcc_decode(&out, c.word.data(), c.segments), c.result) << c.name;
        if (c.result < 0)
            continue;
        EXPECT_EQ(out.layers[0].segments, c.segments_a) << c.name;
        EXPECT_EQ(out.layers[1].segments, c.segments_b) << c.name;
        EXPECT_EQ(out.phase_step, 0) << c.name;  // value 7
    }
    isdbt_tmcc_config out{};
    ASSERT_EQ(isdbt_tmcc_decode(&out, TmccWord(1, {{1, 1, 4, 1}, {2, 3, 4, 12}}, 2).data(), 13), 0);
    EXPECT_EQ(out.partial_reception, 1);
    EXPECT_EQ(out.phase_step, 3);
    EXPECT_EQ(out.layers[1].modulation, 2);
    EXPECT_EQ(out.layers[1].code_rate, 3);
    EXPECT_EQ(out.layers[1].interleave, 4);
}

TEST(IsdbtDemodTest, RsFailuresRestartTheReceiver)
{
    Link link;
    ASSERT_TRUE(link.Open(Config(1, 2, 0, {{13, 3, 1, 0}}), {25.0f, {}}, 1));
    link.Run(6);
    ASSERT_EQ(link.Info().layer_stats[0].ts_locked, 1);
    ASSERT_EQ(link.received.rates.size(), 1u);
    // far too noisy for 64-QAM, still enough for the TMCC: more than 1000 failures in a
    // row (1.6 frames) restart it, which drops the lock
    sigmd_mod_set_noise(link.mod.get(), 0, 1, 6.0f, 1);
    bool unlocked = false;
    for (double f = 6.1; f < 10 && !unlocked; f += 0.1) {
        link.Run(f);
        const isdbt_demod_info info = link.Info();
        unlocked = info.tmcc_locked == 0;
        if (!unlocked) {
            EXPECT_LT(info.layer_stats[0].rs_uncorrectable[0], 1000u + 624u);
        }
    }
    EXPECT_TRUE(unlocked);
    // back to a clean channel the receiver locks and the layer starts again
    sigmd_mod_set_noise(link.mod.get(), 0, 1, 25.0f, 1);
    link.Run(16);
    EXPECT_EQ(link.Info().layer_stats[0].ts_locked, 1);
    EXPECT_GE(link.received.rates.size(), 2u);
}

TEST(IsdbtDemodTest, PlotChannels)
{
    Link link;
    ASSERT_TRUE(link.Open(ThreeLayers(), {30.0f, {}}, 1));
    sigmd_demod_instance* d = link.demod.get();
    // refused: a type above 6, a layer key above 2 on sub-channel 0
    const plot_request refused[] = {{7, 1, 10, 0, 0, 100}, {5, 1, 10, 0, 3, 100}, {-1, 1, 10, 0, 0, 100}};
    for (const plot_request& r : refused)
        EXPECT_EQ(sigmd_demod_plot_chan_open(d, &r), nullptr) << r.type << " " << r.key;
    // layer B's cells after time de-interleaving, and carrier 5 of the band
    const plot_request layer_b{5, 11, 10, 0, 1, 4000};
    const plot_request carrier{5, 12, 10, 1, 5, 100};
    const plot_request mer{4, 13, 10, 0, 0, 0};
    plot_channel* pb = sigmd_demod_plot_chan_open(d, &layer_b);
    plot_channel* pc = sigmd_demod_plot_chan_open(d, &carrier);
    plot_channel* pm = sigmd_demod_plot_chan_open(d, &mer);
    ASSERT_TRUE(pb && pc && pm);
    EXPECT_EQ(pb->state.re, 1.0f);  // the differential reference starts at 1
    link.Run(4);
    const std::vector<float>& cells = link.received.plots[11];
    ASSERT_GT(cells.size(), 2000u);
    // 16-QAM at unit mean power: levels +-1 and +-3 over sqrt(10)
    double err = 0;
    const size_t from = cells.size() / 2;  // after the interleaver has filled
    for (size_t i = from; i < cells.size(); ++i) {
        const double v = cells[i] * std::sqrt(10.0);
        const double level = std::clamp(2 * std::floor(v / 2) + 1, -3.0, 3.0);
        err += (v - level) * (v - level);
    }
    EXPECT_LT(err / static_cast<double>(cells.size() - from), 0.05);
    EXPECT_FALSE(link.received.plots[12].empty());
    EXPECT_FALSE(link.received.plots[13].empty());
    sigmd_demod_plot_chan_close(d, pb);
    sigmd_demod_plot_chan_close(d, pc);
    sigmd_demod_plot_chan_close(d, pm);

    // no MER channel without MER
    isdbt_demod_params p{};
    sigmd_demod_default_params(isdbt_demodulator, &p);
    p.h.mer_enable = 0;
    Demod quiet(sigmd_demod_open(isdbt_demodulator, &p));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(sigmd_demod_plot_chan_open(quiet.get(), &mer), nullptr);
}

namespace {

// The link's modulator replaced by one of the same layer in mode 2, from sample 0.
bool SwitchToMode2(Link& link)
{
    isdbt_mod_params mp = link.mp;
    mp.layer_config = Config(2, 1, 0, {{13, 1, 0, 0}});
    link.mod.reset(sigmd_mod_open(&isdbt_modulator, &mp));
    if (!link.mod)
        return false;
    sigmd_mod_set_noise(link.mod.get(), 0, 1, 30.0f, 1);
    link.mp = mp;
    link.samples = 0;
    return true;
}

}  // namespace

TEST(IsdbtDemodTest, SignalLostBeforeTheFirstWordRestartsTheSearch)
{
    // a mode-3 signal long enough for detection and the frequency lock but not for a
    // TMCC word, then a mode-2 signal: the receiver stays on mode 3 until more than 611
    // symbols passed without a word, then finds mode 2
    Link link;
    ASSERT_TRUE(link.Open(Config(3, 1, 0, {{13, 1, 0, 0}}), {30.0f, {}}, 1));
    link.Run(100.0 / 204);
    EXPECT_EQ(link.Info().tmcc_locked, 0);
    ASSERT_TRUE(SwitchToMode2(link));
    link.Run(5);  // 611 symbols of mode 3 are about six frames of mode 2
    EXPECT_EQ(link.Info().tmcc_locked, 0);
    link.Run(12);
    const isdbt_demod_info info = link.Info();
    EXPECT_EQ(info.tmcc_locked, 1);
    EXPECT_EQ(info.mode, 2);
}

TEST(IsdbtDemodTest, TenFailedWordsWithoutLayersRestartTheSearch)
{
    // locked on mode 3 with the output closed (no layer runs), then a mode-2 signal: ten
    // failed words later the receiver searches again and finds mode 2
    Link link;
    ASSERT_TRUE(link.Open(Config(3, 1, 0, {{13, 1, 0, 0}}), {30.0f, {}}, 1));
    sigmd_demod_plp_close(link.demod.get(), link.demod.get());
    link.Run(3);
    ASSERT_EQ(link.Info().tmcc_locked, 1);
    ASSERT_EQ(link.Info().mode, 3);
    ASSERT_TRUE(SwitchToMode2(link));
    link.Run(16);  // nine words of mode 3: still the old lock
    EXPECT_EQ(link.Info().mode, 3);
    link.Run(26);
    const isdbt_demod_info info = link.Info();
    EXPECT_EQ(info.tmcc_locked, 1);
    EXPECT_EQ(info.mode, 2);
    EXPECT_TRUE(link.received.packets.empty());
}
