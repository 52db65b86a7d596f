// DVB-T2 demodulator: the project's modulator through its output stage (noise,
// echoes) into the demodulator; transport streams and L1 come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/SlowBuild.h"
#include "Dvbt2BackendHarness.h"
#include "Dvbt2ModulatorHarness.h"
#include "demod/sigmd_plot.h"
#include "dsp/iftobb.h"
#include "dvbt2/dvbt2_dec.h"
#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2mi_enc.h"
#include "fec/dvbs2fec_enc.h"

using namespace t2mod;

namespace {

using Demod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

struct Received {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int> ids;
    int damaged = 0;
    std::vector<uint8_t>* ts = nullptr;  // the T2-MI output's bytes, when set
    std::vector<std::pair<int, double>> rates;
    std::map<int, int> plots;  // deliveries per channel id
    float impulse_peak_us = -1;
    double constellation_abs = 0;  // summed |I| + |Q| of constellation cells
    int constellation_cells = 0;
    std::vector<float> mer;  // the last MER-per-carrier delivery, (MHz, dB) pairs
    static void on_plot(void* opaque, int id, const plot_record* r)
    {
        auto* rx = static_cast<Received*>(opaque);
        ++rx->plots[id];
        if (r->kind == PLOT_MER)
            rx->mer.assign(r->data, r->data + 2 * r->count);
        if (r->kind == PLOT_IMPULSE && r->count > 0) {
            int best = 0;
            for (int i = 1; i < r->count; ++i)
                if (r->data[2 * i + 1] > r->data[2 * best + 1])
                    best = i;
            rx->impulse_peak_us = r->data[2 * best];
        }
        if (r->kind == PLOT_CONSTELLATION && id == 905)  // the PLP's channel
            for (int i = 0; i < r->count; ++i) {
                rx->constellation_abs += std::fabs(r->data[2 * i]) + std::fabs(r->data[2 * i + 1]);
                ++rx->constellation_cells;
            }
    }
    static void on_rate(void* opaque, int id, double rate) { static_cast<Received*>(opaque)->rates.emplace_back(id, rate); }
    static void on_packet(void* opaque, int id, const uint8_t* data, int length, int flag, const time_stamp*)
    {
        auto* r = static_cast<Received*>(opaque);
        if (r->ts && id == 300) {
            r->ts->insert(r->ts->end(), data, data + length);
            return;
        }
        r->packets.emplace_back(data, data + length);
        r->ids.push_back(id);
        r->damaged += flag != 0;
    }
};

struct PlpCase {
    int id, type, mod, cod, fec, blocks, rotation, ti_length;
};

struct LinkCase {
    const char* name;
    int fft, guard, pattern, data_symbols, l1_mod;
    std::vector<PlpCase> plps;
    float snr_db;
    int frames;
    std::vector<sigmd_path> paths = {};  // empty: one clean path
    float carrier_offset = 0;            // in carriers
    float ppm = 0;
    void (*tweak)(Modulator&) = nullptr;  // what the columns above leave out
    int second_tx_delay = -1;  // MISO with two transmitter links: samples of the second
    int mer_decimation = 2;
    int freq_interp = 1;
    int p1_block_mode = 0;
};

double dvbt2_fs(int bandwidth)
{
    frac64 rate{};
    dvbt2_sample_rate(&rate, bandwidth);
    return static_cast<double>(rate.num) / static_cast<double>(rate.den);
}

/// C/N of a case's known channel in dB, in the occupied band (as the output stage sets
/// the noise): the paths' power against the noise and the inter-carrier interference
/// of each path's frequency offset from the carrier the demodulator tracks (freq_hz).
double known_cn_db(const LinkCase& c, double fs, double freq_hz)
{
    const double spacing = fs / (1024 << c.fft);
    std::vector<sigmd_path> paths = {{0, 0, 1.0f, 0, 0, 0}};
    paths.insert(paths.end(), c.paths.begin(), c.paths.end());
    if (c.second_tx_delay >= 0)
        paths.push_back({0, c.second_tx_delay, 1.0f, 0, 0, 0});  // the second transmitter's link
    double useful = 0, ici = 0;
    for (const sigmd_path& p : paths) {
        const double power = static_cast<double>(p.amplitude) * p.amplitude;
        const double x = M_PI * (p.shift * fs + c.carrier_offset * spacing - freq_hz) / spacing;
        const double kept = x == 0 ? 1.0 : std::pow(std::sin(x) / x, 2);
        useful += power * kept;
        ici += power * (1 - kept);
    }
    return 10 * std::log10(useful / (std::pow(10.0, -c.snr_db / 10) + ici));
}

sigmd_path echo(int delay, float db)
{
    return {0, delay, std::pow(10.0f, db / 20.0f), 0.7f * delay, 0, 0};
}

struct Link {
    Modulator m;
    Received rx;
    Demod demod;
    std::vector<uint32_t> sent;
    int64_t skip = 0;  // bytes of the signal the receiver never sees
    struct LogLines* log = nullptr;  // level 5 lines, when set
    int log_level = 5;
    std::vector<uint8_t>* rx_ts = nullptr;
    // reference-channel modes: chan_est_mode (-1: none); the output stage's raw signals
    // go along, each transmitter path as received without noise and as sent
    int ref_mode = -1;
    int ref_chan_est = 0;
};

void forward_log(void* opaque, int level, const char* format, va_list args);

struct LogLines {
    std::vector<std::string> lines;
    static void on_log(void* opaque, int, const char* format, va_list args)
    {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<LogLines*>(opaque)->lines.emplace_back(text);
    }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};


void to_demod(void* opaque, const void* data, int length, const void*)
{
    auto* link = static_cast<Link*>(opaque);
    if (link->ref_mode >= 0) {
        sigmd_demod_write(link->demod.get(), data, length);
        return;
    }
    const int64_t drop = std::min<int64_t>(link->skip, length);
    link->skip -= drop;
    if (length > drop)
        sigmd_demod_write(link->demod.get(), static_cast<const uint8_t*>(data) + drop, length - static_cast<int>(drop));
}

/// 2K, guard 1/8, PP2, 60 data symbols, QPSK L1.
void two_k(dvbt2_component_params& c)
{
    c.fft_mode = 1;
    c.guard_interval = 4;
    c.pilot_pattern = 2;
    c.num_data_symbols = 60;
    c.l1_mod = 1;
}

/// The modulator's parameters of a case.
void configure(Modulator& m, const LinkCase& c)
{
    dvbt2_component_params& cp = m.p.comp0;
    cp.fft_mode = c.fft;
    cp.guard_interval = c.guard;
    cp.pilot_pattern = c.pattern;
    cp.num_data_symbols = c.data_symbols;
    cp.l1_mod = c.l1_mod;
    for (const PlpCase& q : c.plps) {
        dvbt2_plp_params& p = m.add_plp(q.id, q.type, q.mod, q.cod, q.fec, q.blocks);
        p.rotation = q.rotation;
        p.time_il_length = q.ti_length;
    }
    if (c.tweak)
        c.tweak(m);
}

/// Modulates the case into a demodulator that has a TS output for every PLP.
void run_link(const LinkCase& c, int threads, Link& link,
              const std::function<void(sigmd_demod_instance*)>& open_outputs = nullptr)
{
    Modulator& m = link.m;
    configure(m, c);
    dvbt2_component_params& cp = m.p.comp0;
    m.p.h.multi_output = 1;
    ASSERT_EQ(m.open(), 0);

    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    frac64 rate{};
    dvbt2_sample_rate(&rate, cp.bandwidth);
    dp.bandwidth = cp.bandwidth;
    dp.h.threads = threads;
    dp.h.sample_rate = static_cast<float>(static_cast<double>(rate.num) / rate.den);
    link.rx.ts = link.rx_ts;
    dp.h.opaque = &link.rx;
    dp.h.write_cb = Received::on_packet;
    dp.h.rate_cb = Received::on_rate;
    dp.h.plot_cb = Received::on_plot;
    dp.mer_decimation = c.mer_decimation;
    dp.freq_interp_type = c.freq_interp;
    dp.p1_block_mode = c.p1_block_mode;
    if (link.ref_mode >= 0) {
        dp.ref_inputs = 1;
        dp.ref_paths = cp.miso;
        dp.rate_track_disable = 1;
        dp.chan_est_mode = link.ref_mode;
        dp.ref_chan_est = link.ref_chan_est;
    }
    if (link.log) {
        dp.log_opaque = link.log;
        dp.log_cb = [](void* opaque, int level, const char* format, va_list args) {
            forward_log(opaque, level, format, args);
        };
    }
    link.demod.reset(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(link.demod);
    if (link.log)
        dvbt2_demod_set_log(link.demod.get(), link.log_level, 1);
    if (open_outputs)
        open_outputs(link.demod.get());
    else
        for (const PlpCase& q : c.plps)
            ASSERT_TRUE(sigmd_demod_plp_open(link.demod.get(), 100 + q.id, q.id, 0));

    m.p.h.opaque = &link;
    m.p.h.write_cb = to_demod;
    m.p.h.raw_outputs = link.ref_mode >= 0;
    // reopen with the demodulator as the sink and noise in the output stage
    m.h.reset(sigmd_mod_open(&dvbt2_modulator, &m.p));
    ASSERT_TRUE(m.h);
    sigmd_mod_set_noise(m.h.get(), 0, 1, c.snr_db, 1);
    if (!c.paths.empty()) {
        std::vector<sigmd_path> paths = {{0, 0, 1.0f, 0, 0, 0}};
        paths.insert(paths.end(), c.paths.begin(), c.paths.end());
        ASSERT_EQ(sigmd_mod_set_paths(m.h.get(), 0, paths.data(), static_cast<int>(paths.size())), 0);
    }
    if (c.second_tx_delay >= 0) {
        const sigmd_path direct = {0, 0, 1.0f, 0, 0, 0}, late = {0, c.second_tx_delay, 1.0f, 0.3f, 0, 0};
        ASSERT_EQ(sigmd_mod_set_paths(m.h.get(), 0, &direct, 1), 0);
        ASSERT_EQ(sigmd_mod_set_paths(m.h.get(), 1, &late, 1), 0);
    }
    const float n = static_cast<float>(1024 << c.fft);
    ASSERT_EQ(sigmd_mod_set_freq_offset(m.h.get(), 0, c.carrier_offset / n), 0);
    if (c.ppm != 0) {
        ASSERT_EQ(sigmd_mod_set_rate_offset(m.h.get(), 0, 1, c.ppm * 1e-6f), 0);
    }
    std::vector<std::function<std::vector<uint8_t>(uint32_t)>> sources;
    for (size_t i = 0; i < c.plps.size(); ++i)
        sources.push_back([i](uint32_t k) { return ts_packet(static_cast<int>(i), k); });
    link.m.feed(sources, static_cast<size_t>(c.frames), link.sent, 200000);
}

/// The packets of a stream on output id come back byte-exact and without a gap once
/// they start (other streams' packets on that output are skipped).
void expect_stream(const Received& rx, int id, int stream, uint32_t at_least)
{
    std::vector<const std::vector<uint8_t>*> mine;
    for (size_t i = 0; i < rx.packets.size(); ++i)
        if (rx.ids[i] == id && rx.packets[i][1] == 0x01 + stream)
            mine.push_back(&rx.packets[i]);
    ASSERT_GE(mine.size(), at_least);
    const auto& first = *mine.front();
    const uint32_t k0 = static_cast<uint32_t>(first[4]) << 24 | first[5] << 16 | first[6] << 8 | first[7];
    for (size_t i = 0; i < mine.size(); ++i)
        ASSERT_EQ(*mine[i], ts_packet(stream, k0 + static_cast<uint32_t>(i))) << "packet " << i;
}

class Dvbt2LoopTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(Dvbt2LoopTest, StreamsAndL1ComeBack)
{
    const LinkCase& c = GetParam();
    Link link;
    run_link(c, 1, link);
    if (HasFatalFailure())
        return;
    sigmd_demod_instance* d = link.demod.get();
    EXPECT_EQ(link.rx.damaged, 0);
    for (size_t i = 0; i < c.plps.size(); ++i)
        expect_stream(link.rx, 100 + c.plps[i].id, static_cast<int>(i), 50);

    dvbt2_demod_info info{};
    dvbt2_demod_get_info(d, &info);
    EXPECT_EQ(info.p1_lock, 1);
    EXPECT_EQ(info.l1_pre_lock, 1);
    EXPECT_EQ(info.l1_post_lock, 1);
    EXPECT_EQ(info.reacquisitions[0], 0u);
    if (c.carrier_offset != 0 || c.ppm != 0) {
        const double fs = dvbt2_fs(link.m.p.comp0.bandwidth);
        EXPECT_NEAR(info.freq_offset, c.carrier_offset * fs / (1024 << c.fft), 2.0);
        EXPECT_NEAR(info.rate_offset, c.ppm * 1e-6, 1e-6);
    }
    EXPECT_EQ(info.cn_valid, 1);
    EXPECT_NEAR(info.cn, known_cn_db(c, dvbt2_fs(link.m.p.comp0.bandwidth), info.freq_offset), 1.0);
    ASSERT_EQ(info.num_plps, static_cast<int>(c.plps.size()));
    for (int i = 0; i < info.num_plps; ++i) {
        EXPECT_GT(info.plps[i].stats.blocks[0], 0u);
        EXPECT_EQ(info.plps[i].stats.uncorrectable[0], 0u);
        if (c.mer_decimation == 0) {
            EXPECT_EQ(info.plps[i].mer_valid, 1);
            EXPECT_NEAR(info.plps[i].mer, c.snr_db, 2.0);
        }
    }
    // data rates: what the allocation allows, for streams without ISSY
    for (size_t i = 0; i < c.plps.size(); ++i) {
        const PlpCase& q = c.plps[i];
        double last = 0;
        for (const auto& [id, rate] : link.rx.rates)
            if (id == 100 + q.id)
                last = rate;
        ASSERT_GT(last, 0.0) << "no rate for PLP " << q.id;
        const dvbt2_plp_params& mp = link.m.plps[i];
        if (mp.issy || mp.time_il_type || link.m.p.comp0.fef_length)
            continue;
        int k_bytes = 0;
        const int k_bch = dvbs2_fec_get_sizes(nullptr, &k_bytes, dvbt2_get_ldpc_code(q.fec, q.cod));
        static constexpr int kGuard[7][2] = {{1, 128}, {1, 32}, {1, 16}, {19, 256}, {1, 8}, {19, 128}, {1, 4}};
        const int n = 1024 << c.fft, g = kGuard[c.guard][0] * n / kGuard[c.guard][1];
        const double frame = (n + g) * (dvbt2_p2_symbols[c.fft] + c.data_symbols) + 2048;
        EXPECT_NEAR(last, (k_bch / 8 - 10) * q.blocks * dvbt2_fs(link.m.p.comp0.bandwidth) / frame, 1.0) << q.id;
    }
    sigmd_free(info.plps);

    dvbt2_l1_record* r = dvbt2_demod_get_L1(d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fft_size, c.fft);
    EXPECT_EQ(r->miso, link.m.p.comp0.miso);
    EXPECT_EQ(r->l1_pre_valid, 1);
    EXPECT_EQ(r->guard_interval, c.guard);
    EXPECT_EQ(r->pre.pilot_pattern, c.pattern);
    EXPECT_EQ(r->pre.num_data_symbols, c.data_symbols);
    EXPECT_EQ(r->pre.l1_mod, c.l1_mod);
    EXPECT_EQ(r->pre.num_rf, 1);
    EXPECT_EQ(r->l1_post_valid, 1);
    ASSERT_EQ(r->num_plp, c.plps.size());
    for (size_t i = 0; i < c.plps.size(); ++i) {
        const PlpCase& q = c.plps[i];
        const dvbt2_l1_plp& p = r->plp[i];
        EXPECT_EQ(p.plp_id, q.id);
        EXPECT_EQ(p.plp_type, q.type);
        EXPECT_EQ(p.plp_mod, q.mod);
        EXPECT_EQ(p.plp_cod, q.cod);
        EXPECT_EQ(p.plp_fec_type, q.fec);
        EXPECT_EQ(p.plp_rotation, q.rotation);
        EXPECT_EQ(p.time_il_length, q.ti_length);
        EXPECT_EQ(p.plp_payload_type, 3);
    }
    dvbt2_demod_free_L1(r);
}

const LinkCase kLinks[] = {
    {"K1_gi8_pp3_qpsk12_noti_10dB", 0, 4, 3, 60, 1, {{1, 1, 1, 0, 0, 3, 0, 0}}, 10.0f, 14},
    {"K2_gi8_pp2_16qam35_rotated_16dB_echo", 1, 4, 2, 60, 1, {{1, 1, 2, 1, 1, 2, 1, 0}}, 16.0f, 14, {echo(40, -6)}},
    {"K4_gi16_pp5_common_two_data_64qam23_ti3_22dB_echo", 2, 2, 5, 60, 2,
     {{0, 0, 3, 2, 0, 3, 0, 3}, {1, 1, 3, 2, 0, 3, 0, 3}, {2, 1, 3, 2, 0, 3, 0, 3}}, 22.0f, 14, {echo(90, -8)}},
    // at 20 ppm the receiver's resampler lets the outermost carriers' images through,
    // turning with the beat: the C/N estimate must not count them as noise
    {"K8_gi32_pp7_ext_type2_64qam45_inband_l1rep_24dB_offsets", 3, 1, 7, 40, 2, {{1, 2, 3, 4, 1, 4, 0, 1}}, 24.0f,
     10, {}, 3.3f, 20.0f,
     [](Modulator& m) {
         m.p.comp0.bwt_ext = 1;
         m.p.comp0.num_sub_slices = 4;
         m.p.comp0.l1_repetition = 1;
         m.p.comp0.t2_version = 1;
         m.plps[0].in_band_a = 1;
         m.plps[0].in_band_b = 1;
     }},
    {"K16_gi19_256_pp3_ext_miso_common_two_data_256qam34_ti2frames_27dB", 4, 3, 3, 21, 1,
     {{0, 0, 4, 3, 1, 8, 0, 2}, {1, 1, 4, 3, 1, 8, 0, 2}, {2, 1, 4, 3, 1, 8, 0, 2}}, 27.0f, 12, {}, 0, 0,
     [](Modulator& m) {
         m.p.comp0.bwt_ext = 1;
         m.p.comp0.miso = 1;
         m.p.miso_mode = 3;
         m.p.h.tx_count = 2;
         m.p.h.rx_count = 1;
         for (auto& q : m.plps)
             q.time_il_type = 1;
     },
     7},
    // no frame-closing symbol: each symbol is estimated from its own pilots, which an
    // echo turning 0.6 rad a symbol needs (held pilots a symbol old lose the stream)
    {"K1_gi16_pp2_no_closing_64qam23_moving_echo_25dB", 0, 2, 2, 60, 1, {{1, 1, 3, 2, 0, 4, 0, 0}}, 25.0f, 12,
     {{1, 6, 0.7f, 0.5f, 900.0f / 9142857.0f, 0}}, 0, 0, nullptr, -1, 2, 0},
    // PP8 holds its pilots whether or not a frame-closing symbol ends the frame: its
    // pilots a symbol are 96 carriers apart, too far for this echo
    {"K16_gi19_256_pp8_64qam23_echo_24dB", 4, 3, 8, 21, 1, {{1, 1, 3, 2, 1, 10, 0, 0}}, 24.0f, 8, {echo(100, -6)}},
    {"K32_gi128_pp7_ext_256qam23_rotated_tr_l1scrambled_hem_issy_28dB", 5, 0, 7, 9, 3, {{1, 1, 4, 2, 1, 20, 1, 0}},
     28.0f, 7, {echo(3, -10), echo(9, -14)}, 0, 0,
     [](Modulator& m) {
         m.p.comp0.bwt_ext = 1;
         m.p.comp0.papr = 2;
         m.p.comp0.tr_mode = 1;
         m.p.comp0.tr_count = 10;
         m.p.comp0.tr_level = 2.5f;
         m.p.comp0.t2_version = 2;
         m.p.comp0.l1_post_scrambled = 1;
         m.plps[0].hem = 1;
         m.plps[0].issy = 1;
     },
     -1, 0},
};

// The FEC-block jobs on three workers give the same stream as inline decoding.
TEST(Dvbt2Demod, WorkersGiveTheSameStream)
{
    const LinkCase& c = kLinks[0];
    Link one, four;
    run_link(c, 1, one);
    run_link(c, 4, four);
    if (HasFatalFailure())
        return;
    ASSERT_GT(one.rx.packets.size(), 50u);
    EXPECT_EQ(one.rx.packets, four.rx.packets);
}

// The diagnostic plots of the channel, the input and a PLP's cells come out; the
// impulse response peaks at the main path.
TEST(Dvbt2Demod, ChannelSpectrumAndConstellationPlots)
{
    Link link;
    run_link(kLinks[0], 1, link, [](sigmd_demod_instance* d) {
        const plot_request impulse = {PLOT_IMPULSE, 900, 5, 0, 0, 0};
        const plot_request amplitude = {PLOT_FREQ_AMPLITUDE, 901, 5, 0, 0, 0};
        const plot_request spectrum = {PLOT_SPECTRUM, 906, 5, 1024, 4, 0};
        const plot_request cells = {PLOT_CONSTELLATION, 905, 5, 0, 1, 500};
        const plot_request carrier = {PLOT_CONSTELLATION, 907, 5, 1, 1, 100};
        ASSERT_TRUE(sigmd_demod_plot_chan_open(d, &cells));
        ASSERT_TRUE(sigmd_demod_plot_chan_open(d, &carrier));
        ASSERT_TRUE(sigmd_demod_plot_chan_open(d, &impulse));
        ASSERT_TRUE(sigmd_demod_plot_chan_open(d, &amplitude));
        ASSERT_TRUE(sigmd_demod_plot_chan_open(d, &spectrum));
        ASSERT_TRUE(sigmd_demod_plp_open(d, 101, 1, 0));
    });
    if (HasFatalFailure())
        return;
    for (const int id : {900, 901, 905, 906, 907})
        EXPECT_GT(link.rx.plots[id], 2) << id;
    // the PLP's QPSK cells sit near +-1/sqrt(2) on both axes
    ASSERT_GT(link.rx.constellation_cells, 1000);
    EXPECT_NEAR(link.rx.constellation_abs / (2 * link.rx.constellation_cells), 0.7071, 0.05);
    // the cut runs a few samples early: the main path sits within a microsecond
    EXPECT_GE(link.rx.impulse_peak_us, 0.0f);
    EXPECT_LT(link.rx.impulse_peak_us, 1.5f);
}

// The MER per carrier follows the notches of an echo: carrier by carrier it moves with
// the channel's power, which a carrier placed at the wrong frequency would not.
TEST(Dvbt2Demod, MerPerCarrierFollowsTheEcho)
{
    const float a = 0.7f;
    const int delay = 20;
    const LinkCase c = {"mer", 0, 4, 3, 60, 1, {{1, 1, 2, 0, 0, 10, 0, 0}}, 25.0f, 14, {{0, delay, a, 1.3f, 0, 0}},
                        0, 0, nullptr, -1, 0};
    Link link;
    run_link(c, 1, link, [](sigmd_demod_instance* d) {
        const plot_request mer = {PLOT_MER, 904, 1, 0, 0, 0};
        ASSERT_TRUE(sigmd_demod_plot_chan_open(d, &mer));
        EXPECT_EQ(sigmd_demod_plot_chan_open(d, &mer), nullptr);  // one per instance
        ASSERT_TRUE(sigmd_demod_plp_open(d, 101, 1, 0));
    });
    if (HasFatalFailure())
        return;
    EXPECT_EQ(link.rx.damaged, 0);
    EXPECT_GE(link.rx.plots[904], 2);
    const std::vector<float>& m = link.rx.mer;
    const int points = static_cast<int>(m.size() / 2);
    // the data carriers of 1K PP3: all but the pilots (853 carriers in all)
    ASSERT_GT(points, 600);
    ASSERT_LT(points, 853);
    const double fs = dvbt2_fs(link.m.p.comp0.bandwidth);
    double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    for (int i = 0; i < points; ++i) {
        const double f = m[2 * i] * 1e6;
        if (i > 0) {
            ASSERT_GT(m[2 * i], m[2 * i - 2]);
        }
        EXPECT_LT(std::fabs(f), 427 * fs / 1024);
        const double ph = 1.3 - 2 * M_PI * f * delay / fs;
        const double h = 10 * std::log10(1 + a * a + 2 * a * std::cos(ph));  // |1 + a e^(i ph)|^2
        const double y = m[2 * i + 1];
        sx += h;
        sy += y;
        sxx += h * h;
        sxy += h * y;
        syy += y * y;
    }
    const double cov = sxy - sx * sy / points, vx = sxx - sx * sx / points, vy = syy - sy * sy / points;
    EXPECT_GT(cov / std::sqrt(vx * vy), 0.9);  // correlation
    EXPECT_NEAR(cov / vx, 1.0, 0.25);          // a dB of channel power is a dB of MER

    // without the MER measurement there is no MER plot
    dvbt2_demod_params p{};
    sigmd_demod_default_params(dvbt2_demodulator, &p);
    p.h.mer_enable = 0;
    Demod quiet(sigmd_demod_open(dvbt2_demodulator, &p));
    ASSERT_TRUE(quiet);
    const plot_request mer = {PLOT_MER, 904, 1, 0, 0, 0};
    EXPECT_EQ(sigmd_demod_plot_chan_open(quiet.get(), &mer), nullptr);
}

// The transmitter-signature stream gives back the transmitter's index at the power of
// a data cell, other indexes far below, with the index bits moving every frame.
TEST(Dvbt2Demod, TransmitterSignatureFindsItsIndex)
{
    // flat, and with an echo whose notches an equalised cell's noise would fill: the
    // power is taken as received, over the symbol's mean channel power
    for (const float echo_db : {-200.0f, -0.5f}) {
        SCOPED_TRACE(echo_db);
        LinkCase c = kLinks[0];
        c.snr_db = 20.0f;
        if (echo_db > -100)
            c.paths = {{0, 3, std::pow(10.0f, echo_db / 20), 2.0f, 0, 0}};
        c.tweak = [](Modulator& m) {
            dvbt2_component_params& p = m.p.comp0;
            p.txsig_aux = 1;
            p.txsig_m = 3;     // 12 signatures
            p.txsig_p = 2;     // 4 cells each a frame
            p.txsig_q = 7;     // ours
            p.txsig_l1_q = 5;  // index bits 0 .. 5
        };
        Link link;
        run_link(c, 1, link, [](sigmd_demod_instance* d) {
            dvbt2_txsig_entry* e = reinterpret_cast<dvbt2_txsig_entry*>(1);
            EXPECT_EQ(dvbt2_demod_txsig_aux_get(d, &e), -1);  // not enabled
            EXPECT_EQ(e, nullptr);
            dvbt2_demod_txsig_aux_set(d, 1, -100.0f, 16);  // every index; four frames an average
            EXPECT_EQ(dvbt2_demod_txsig_aux_get(d, &e), -1);  // nothing averaged yet
            ASSERT_TRUE(sigmd_demod_plp_open(d, 101, 1, 0));
        });
        if (HasFatalFailure())
            return;
        EXPECT_EQ(link.rx.damaged, 0);
        dvbt2_l1_record* r = dvbt2_demod_get_L1(link.demod.get());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->txsig_present, 1);
        EXPECT_EQ(r->txsig_p, 3);
        EXPECT_EQ(r->txsig_q, 2);
        EXPECT_EQ(r->txsig_r, 5);
        dvbt2_demod_free_L1(r);
        dvbt2_txsig_entry* e = nullptr;
        ASSERT_EQ(dvbt2_demod_txsig_aux_get(link.demod.get(), &e), 12);
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(e[i].index, i);
            if (i == 7) {
                EXPECT_NEAR(e[i].power_db, 0.0, 1.0);
            } else {
                EXPECT_LT(e[i].power_db, -12.0f) << i;  // noise only, 20 dB down
            }
        }
        sigmd_free(e);
        dvbt2_demod_txsig_aux_set(link.demod.get(), 0, 0, 0);
        EXPECT_EQ(dvbt2_demod_txsig_aux_get(link.demod.get(), &e), -1);
    }
}

// A data PLP merged with its common PLP gives both streams on one output; raw and
// GSE-less raw frames equal what the modulator coded; muting drops the data link.
TEST(Dvbt2Demod, CommonMergeRawOutputAndMute)
{
    const LinkCase& c = kLinks[2];
    Link link;
    run_link(c, 2, link, [&](sigmd_demod_instance* d) {
        ASSERT_TRUE(sigmd_demod_plp_open(d, 200, 1, DVBT2_OUT_COMMON));
        ASSERT_TRUE(sigmd_demod_plp_open(d, 202, 2, DVBT2_OUT_RAW));
    });
    if (HasFatalFailure())
        return;
    expect_stream(link.rx, 200, 0, 30);
    expect_stream(link.rx, 200, 1, 30);
    std::vector<std::vector<uint8_t>> raw;
    for (size_t i = 0; i < link.rx.packets.size(); ++i)
        if (link.rx.ids[i] == 202)
            raw.push_back(link.rx.packets[i]);
    ASSERT_GT(raw.size(), 10u);
    const auto& sent = link.m.bbframes[2];
    auto at = std::find(sent.begin(), sent.end(), raw.front());
    ASSERT_NE(at, sent.end());
    for (size_t i = 0; i < raw.size(); ++i, ++at) {
        ASSERT_NE(at, sent.end());
        ASSERT_EQ(raw[i], *at) << i;
    }

    Link quiet;
    run_link(c, 1, quiet, [&](sigmd_demod_instance* d) {
        void* out = sigmd_demod_plp_open(d, 200, 1, DVBT2_OUT_COMMON);
        ASSERT_TRUE(out);
        dvbt2_demod_mute_data_plp(d, out, 1);
    });
    if (HasFatalFailure())
        return;
    expect_stream(quiet.rx, 200, 0, 30);
    for (const auto& p : quiet.rx.packets)
        ASSERT_NE(p[1], 0x02) << "a packet of the muted data PLP";
}

// Block-mode P1 detection finds a P1 that starts the stream on a block boundary.
TEST(Dvbt2Demod, BlockModeP1OnABlockBoundary)
{
    LinkCase c = kLinks[0];
    c.p1_block_mode = 1;
    Link link;
    run_link(c, 1, link);
    if (HasFatalFailure())
        return;
    expect_stream(link.rx, 101, 0, 50);
    dvbt2_demod_info info{};
    dvbt2_demod_get_info(link.demod.get(), &info);
    EXPECT_EQ(info.reacquisitions[0], 0u);
    sigmd_free(info.plps);
}

// Reception starting anywhere in a frame, even inside the P1, locks and loses only
// what came before.
TEST(Dvbt2Demod, LocksFromAnyStart)
{
    for (const int64_t samples : {1000, 2047 + 1152 * 3, 45001, 89600 - 700}) {
        SCOPED_TRACE(samples);
        Link link;
        link.skip = samples * 8;
        run_link(kLinks[0], 1, link);
        if (HasFatalFailure())
            return;
        expect_stream(link.rx, 101, 0, 50);
        dvbt2_demod_info info{};
        dvbt2_demod_get_info(link.demod.get(), &info);
        EXPECT_EQ(info.reacquisitions[0], 0u);
        EXPECT_EQ(info.l1_post_lock, 1);
        sigmd_free(info.plps);
    }
}

TEST(Dvbt2Demod, OpenRefusesWhatItCannotRun)
{
    const struct {
        const char* what;
        void (*change)(dvbt2_demod_params&);
    } cases[] = {
        {"two RF inputs", [](dvbt2_demod_params& p) { p.num_rf_inputs = 2; }},
        {"no RF input", [](dvbt2_demod_params& p) { p.num_rf_inputs = 0; }},
        {"forced guard 7", [](dvbt2_demod_params& p) { p.gi_forced = 1; p.gi_index = 7; }},
        {"forced guard -1", [](dvbt2_demod_params& p) { p.gi_forced = 1; p.gi_index = -1; }},
        {"MER decimation 32", [](dvbt2_demod_params& p) { p.mer_decimation = 32; }},
        {"bandwidth 6", [](dvbt2_demod_params& p) { p.bandwidth = 6; }},
        {"bandwidth -1", [](dvbt2_demod_params& p) { p.bandwidth = -1; }},
        {"estimation mode 2", [](dvbt2_demod_params& p) { p.chan_est_mode = 2; }},
        {"estimation mode 5", [](dvbt2_demod_params& p) { p.chan_est_mode = 5; }},
        {"reference mode without inputs", [](dvbt2_demod_params& p) { p.chan_est_mode = 1; }},
        {"measured estimate without reference inputs", [](dvbt2_demod_params& p) { p.ref_chan_est = 1; }},
        {"reference inputs with rate tracking", [](dvbt2_demod_params& p) { p.ref_inputs = 1; }},
        {"reference inputs for three paths",
         [](dvbt2_demod_params& p) {
             p.ref_inputs = 1;
             p.rate_track_disable = 1;
             p.ref_paths = 2;
         }},
        {"interpolator 2", [](dvbt2_demod_params& p) { p.freq_interp_type = 2; }},
        {"genie without payload", [](dvbt2_demod_params& p) { p.genie_demap = 1; }},
        // refused by the input stage once the receiver and its parts are made
        {"sample format -1", [](dvbt2_demod_params& p) { p.h.sample_format = -1; }},
        {"IF frequency NaN, three threads",
         [](dvbt2_demod_params& p) {
             p.h.if_freq = std::nanf("");
             p.h.threads = 3;
         }},
    };
    dvbt2_demod_params base{};
    sigmd_demod_default_params(dvbt2_demodulator, &base);
    EXPECT_EQ(sigmd_demod_get_params_size(dvbt2_demodulator), static_cast<int>(sizeof base));
    EXPECT_EQ(base.chan_est_mode, 4);
    EXPECT_EQ(base.ldpc_max_its, 50);
    {
        Demod ok(sigmd_demod_open(dvbt2_demodulator, &base));
        ASSERT_TRUE(ok);
        // queries before any signal
        EXPECT_EQ(dvbt2_demod_get_L1(ok.get()), nullptr);
        dvbt2_demod_info info{};
        dvbt2_demod_get_info(ok.get(), &info);
        EXPECT_EQ(info.num_plps, 0);
        EXPECT_EQ(info.p1_lock, 0);
        sigmd_free(info.plps);
        EXPECT_EQ(sigmd_demod_plp_open(ok.get(), 1, 256, 0), nullptr);
        EXPECT_TRUE(sigmd_demod_plp_open(ok.get(), 1, 3, 0));
        EXPECT_EQ(sigmd_demod_plp_open(ok.get(), 2, 3, 0), nullptr);
        dvbt2_demod_free_L1(nullptr);
    }
    for (const auto& c : cases) {
        dvbt2_demod_params p = base;
        c.change(p);
        Demod d(sigmd_demod_open(dvbt2_demodulator, &p));
        EXPECT_FALSE(d) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Dvbt2LoopTest, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

/// The link's streams came back whole: every PLP's TS gap-free, no damaged packet, no
/// uncorrectable block, no re-acquisition; the demodulator's record for more checks.
void expect_clean_link(const LinkCase& c, Link& link, dvbt2_demod_info& info)
{
    EXPECT_EQ(link.rx.damaged, 0);
    for (size_t i = 0; i < c.plps.size(); ++i)
        expect_stream(link.rx, 100 + c.plps[i].id, static_cast<int>(i), 50);
    dvbt2_demod_get_info(link.demod.get(), &info);
    EXPECT_EQ(info.l1_post_lock, 1);
    EXPECT_EQ(info.reacquisitions[0], 0u);
    ASSERT_EQ(info.num_plps, static_cast<int>(c.plps.size()));
    for (int i = 0; i < info.num_plps; ++i) {
        EXPECT_GT(info.plps[i].stats.blocks[0], 0u);
        EXPECT_EQ(info.plps[i].stats.uncorrectable[0], 0u);
    }
}

// Reference-channel modes: each symbol's channel is the reference streams' ratio
// (mode 0 rescaled every symbol, mode 1 with its first factor kept), MISO per path;
// and held pilots (PP8) measured against the reference on the way. The moving echo
// (1K) locks at once: the guard search tries only the guards 1K has, not a 12-sample
// 19/256 increment that the echo can push over the threshold.
TEST(Dvbt2Demod, ReferenceChannelModesGiveTheStreams)
{
    const struct {
        int row, mode, measured;
    } cases[] = {{0, 1, 0}, {1, 0, 0}, {2, 1, 0}, {4, 0, 0}, {5, 1, 0}, {6, 1, 0}, {7, 0, 0}, {6, 3, 1}};
    for (const auto& k : cases) {
        const LinkCase& c = kLinks[k.row];
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(k.mode));
        Link link;
        link.ref_mode = k.mode;
        link.ref_chan_est = k.measured;
        run_link(c, 1, link);
        if (HasFatalFailure())
            return;
        dvbt2_demod_info info{};
        expect_clean_link(c, link, info);
        sigmd_free(info.plps);
    }
}

// The reference channel is the channel itself: where linear interpolation across 12
// carriers cannot follow a 90-sample echo, equalising with the reference lifts the MER
// to the noise's; and measured beside the pilot estimate, it rates that estimate
// (Wiener interpolation well above linear).
TEST(Dvbt2Demod, ReferenceChannelRatesThePilotEstimate)
{
    LinkCase c = kLinks[2];
    c.mer_decimation = 0;
    const auto mer_of = [&](Link& link, float* est_mer) {
        dvbt2_demod_info info{};
        expect_clean_link(c, link, info);
        float mer = 0;
        for (int i = 0; i < info.num_plps; ++i) {
            EXPECT_EQ(info.plps[i].mer_valid, 1);
            mer += info.plps[i].mer / static_cast<float>(info.num_plps);
        }
        sigmd_free(info.plps);
        if (est_mer && link.log) {
            *est_mer = -1;
            for (const std::string& line : link.log->lines)
                if (line.find("chan est MER=") != std::string::npos)
                    *est_mer = std::stof(line.substr(line.find("avg=") + 4));
        }
        return mer;
    };
    Link pilots, reference;
    run_link(c, 1, pilots);
    reference.ref_mode = 0;
    run_link(c, 1, reference);
    if (HasFatalFailure())
        return;
    const float mer_pilots = mer_of(pilots, nullptr), mer_reference = mer_of(reference, nullptr);
    EXPECT_GT(mer_reference, mer_pilots + 2.0f);
    EXPECT_NEAR(mer_reference, c.snr_db, 1.5);

    float est[2] = {};
    for (int wiener = 0; wiener < 2; ++wiener) {
        LinkCase w = c;
        w.freq_interp = wiener ? 0 : 1;
        LogLines log;
        Link link;
        link.ref_mode = 4;
        link.ref_chan_est = 1;
        link.log = &log;
        link.log_level = 11;
        run_link(w, 1, link);
        if (HasFatalFailure())
            return;
        mer_of(link, &est[wiener]);
    }
    // linear: about the MER the data cells show with it
    EXPECT_NEAR(est[0], mer_pilots, 2.0);
    EXPECT_GT(est[1], est[0] + 5.0f);
}

}  // namespace

namespace {

TEST(Dvbt2DemodCells, ClosedFormSoftBits)
{
    // QPSK at weight 2^-14: 46340.95 x I / 16384, saturated both ways
    const struct {
        float i;
        int soft;
    } qpsk[] = {{10, 28}, {100, 127}, {-100, -128}, {0, 0}};
    for (const auto& c : qpsk) {
        const float cell[2] = {c.i, 0}, w[1] = {1.0f / 16384};
        int8_t soft[2];
        demap_qam(soft, cell, w, 1, 1);
        EXPECT_EQ(soft[0], c.soft) << c.i;
    }
    // 16-QAM on the point (3d, d): y0 y1 y2 y3 = 0 0 0 1
    const float d = 16384.0f / std::sqrt(10.0f);
    const float cell[2] = {3 * d, d}, w[1] = {1e-6f};
    int8_t soft[4];
    demap_qam(soft, cell, w, 1, 2);
    EXPECT_GT(soft[0], 0);
    EXPECT_GT(soft[1], 0);
    EXPECT_GT(soft[2], 0);
    EXPECT_LT(soft[3], 0);
}

// The vector demapper gives the portable one's bytes, tails included.
TEST(Dvbt2DemodCells, VectorDemapperMatchesThePortableOne)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_SSE2))
        GTEST_SKIP() << "no SSE2";
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-40000.0f, 40000.0f), wd(0.0f, 4e-5f);
    for (int m = 1; m <= 4; ++m)
        for (int n : {1, 3, 4, 5, 8, 31, 37}) {
            std::vector<float> x(static_cast<size_t>(n)), y(x.size()), wx(x.size()), wy(x.size());
            for (int i = 0; i < n; ++i) {
                x[static_cast<size_t>(i)] = u(rng);
                y[static_cast<size_t>(i)] = u(rng) / 8;
                wx[static_cast<size_t>(i)] = i % 7 == 0 ? 0.0f : wd(rng);
                wy[static_cast<size_t>(i)] = wd(rng) / 16;
            }
            std::vector<int8_t> a(static_cast<size_t>(2 * m * n), 99), b(a.size(), 99);
            demap_axes_plain(a.data(), x.data(), y.data(), wx.data(), wy.data(), n, m);
            demap_axes_sse2(b.data(), x.data(), y.data(), wx.data(), wy.data(), n, m);
            EXPECT_EQ(a, b) << m << " bits per axis, " << n << " cells";
        }
}

// The vector equalisers give the portable one's cells and weight sum, bit for bit:
// lengths with and without a tail, dead carriers, cells beyond the int16 range.
TEST(Dvbt2DemodCells, VectorEqualiserMatchesThePortableOne)
{
    const struct {
        const char* name;
        uint32_t needs;
        siso_cells_fn kernel;
    } kernels[] = {
        {"SSE2", SIGMD_CPU_SSE2, siso_decode_cells_sse2},
        {"AVX2", SIGMD_CPU_AVX2, siso_decode_cells_avx2},
    };
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int carriers = 320;  // what the longest case steps through
    std::vector<sigmd_cf32> chan(carriers), car(carriers);
    for (int k = 0; k < carriers; ++k) {
        chan[k] = k % 11 == 0 ? sigmd_cf32{0, 0} : sigmd_cf32{u(rng), u(rng)};
        // some cells far beyond the channel: they saturate
        const float big = k % 13 == 0 ? 40.0f : 1.0f;
        car[k] = {big * u(rng), big * u(rng)};
    }
    std::string missing;
    for (const auto& kc : kernels) {
        if ((sigmd_get_cpu_flags() & kc.needs) != kc.needs) {
            missing += std::string(" ") + kc.name;
            continue;
        }
        for (int n : {1, 3, 4, 5, 7, 8, 9, 16, 17, 31, 37, 150}) {
            SCOPED_TRACE(testing::Message() << kc.name << ", " << n << " cells");
            std::vector<int32_t> data_k;
            for (int k = 0; static_cast<int>(data_k.size()) < n; k += 1 + k % 3)
                data_k.push_back(k);
            ASSERT_LT(data_k.back(), carriers);
            std::vector<uint16_t> index(static_cast<size_t>(n));
            std::iota(index.begin(), index.end(), 0);
            std::shuffle(index.begin(), index.end(), rng);
            std::vector<eq_cell> a(static_cast<size_t>(n), {99, 99, 9}), b(a);
            float sum_a = -1, sum_b = -2;
            siso_decode_cells(a.data(), n, car.data(), data_k.data(), index.data(), chan.data(), &sum_a);
            kc.kernel(b.data(), n, car.data(), data_k.data(), index.data(), chan.data(), &sum_b);
            EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(eq_cell) * a.size()), 0);
            EXPECT_EQ(sum_a, sum_b);
        }
    }
    if (!missing.empty())
        GTEST_SKIP() << "not on this processor:" << missing;
}

// The AVX2 frequency correction gives the portable one's samples bit for bit: lengths
// around the vector step and the exact restart, both signs of the offset, with and
// without the alternating sign, huge and non-finite samples among the others.
TEST(Dvbt2DemodCells, VectorFrequencyCorrectionMatchesThePortableOne)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> u(-30000.0f, 30000.0f);
    std::vector<sigmd_cf32> in(2 * T2_FREQ_EXACT + 40);
    for (auto& v : in)
        v = {u(rng), u(rng)};
    in[3] = {3.0e38f, -3.0e38f};  // the products overflow
    in[17] = {INFINITY, 1.0f};
    in[T2_FREQ_EXACT + 5] = {NAN, 2.0f};
    const struct {
        double f, ph;
        bool alternate;
    } settings[] = {
        {0.0, 0.0, true}, {1.2345e-3, 0.7, true}, {-3.1e-5, -2.0, false}, {0.37, 12.5, true},
    };
    for (const auto& c : settings)
        for (int n : {0, 1, 7, 8, 9, 15, 1023, 1024, 1025, 2 * T2_FREQ_EXACT + 37}) {
            SCOPED_TRACE(testing::Message() << "f " << c.f << ", " << n << " samples");
            // and one more sample, which stays
            std::vector<sigmd_cf32> a(in.begin(), in.begin() + n + 1), b(a);
            freq_correct_plain(a.data(), n, c.f, c.ph, c.alternate);
            freq_correct_avx2(b.data(), n, c.f, c.ph, c.alternate);
            EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(sigmd_cf32) * a.size()), 0);
            EXPECT_EQ(std::memcmp(&b[n], &in[n], sizeof(sigmd_cf32)), 0);
        }
    // and it turns: a tone at -f comes out as DC
    std::vector<sigmd_cf32> tone(100);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = {static_cast<float>(std::cos(-0.02 * M_PI * i)), static_cast<float>(std::sin(-0.02 * M_PI * i))};
    freq_correct_avx2(tone.data(), 100, 0.01, 0.0, false);
    for (const auto& v : tone) {
        EXPECT_NEAR(v.re, 1.0f, 1e-5f);
        EXPECT_NEAR(v.im, 0.0f, 1e-5f);
    }
}

// The AVX2 weight-scaling copy gives the portable one's cells bit for bit: I and Q
// whatever their bits (as floats they would be odd numbers), weights that overflow,
// vanish or are not finite, lengths around the vector step.
TEST(Dvbt2DemodCells, VectorScaledCopyMatchesThePortableOne)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(5);
    std::vector<eq_cell> src(1100);
    for (auto& c : src)
        c = {static_cast<int16_t>(rng()), static_cast<int16_t>(rng()), std::ldexp(static_cast<float>(rng() % 1000), -20)};
    src[1] = {-1, -1, 3.0e38f};     // I and Q as a NaN pattern; the product overflows
    src[2] = {0, 0x7F80, -0.0f};    // Q as an infinity's high bits
    src[5] = {0x0001, 0, 1.0e-42f}; // a denormal weight
    src[9] = {7, -7, INFINITY};
    src[12].w = NAN;
    for (const float k : {0.0f, 1.0f, 3.7e-9f, 2.0e30f})
        for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 1099}) {
            SCOPED_TRACE(testing::Message() << "scale " << k << ", " << n << " cells");
            std::vector<eq_cell> a(static_cast<size_t>(n) + 1, {5, 5, 5.0f}), b(a);
            cells_copy_scaled(a.data(), src.data(), n, k);
            cells_copy_scaled_avx2(b.data(), src.data(), n, k);
            EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(eq_cell) * a.size()), 0);  // the cell after stays
        }
}

// Alamouti pairs come back from any pair of channels; a dead pair gives zeros.
TEST(Dvbt2DemodCells, MisoPairsSolveBothTransmitters)
{
    using C = std::complex<float>;
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 1.0f);
    const int n = 64;
    std::vector<sigmd_cf32> car(n), h1(n), h2(n);
    std::vector<int32_t> data_k(n);
    std::vector<uint16_t> index(n);
    std::vector<C> e(n);
    for (int i = 0; i < n; ++i) {
        data_k[static_cast<size_t>(i)] = i;
        index[static_cast<size_t>(i)] = static_cast<uint16_t>(n - 1 - i);
        const float e_im = g(rng), e_re = g(rng);
        e[static_cast<size_t>(i)] = C(e_re, e_im) * 0.5f;
        h1[static_cast<size_t>(i)] = {g(rng), g(rng)};
        h2[static_cast<size_t>(i)] = {g(rng), g(rng)};
    }
    h1[62] = h1[63] = h2[62] = h2[63] = {0, 0};  // the last pair hears nothing
    auto c = [](const sigmd_cf32& v) { return C(v.re, v.im); };
    for (int i = 0; i < n; i += 2) {
        const size_t a = static_cast<size_t>(i), b = a + 1;
        const C r0 = c(h1[a]) * e[a] - c(h2[a]) * std::conj(e[b]);
        const C r1 = c(h1[b]) * e[b] + c(h2[b]) * std::conj(e[a]);
        car[a] = {r0.real(), r0.imag()};
        car[b] = {r1.real(), r1.imag()};
    }
    std::vector<eq_cell> out(n);
    float sum = 0;
    miso_decode_cells(out.data(), n, car.data(), data_k.data(), index.data(), h1.data(), h2.data(), &sum);
    for (int i = 0; i < 62; ++i) {
        const eq_cell& q = out[static_cast<size_t>(n - 1 - i)];
        EXPECT_NEAR(q.i, 16384 * e[static_cast<size_t>(i)].real(), 2.0f) << i;
        EXPECT_NEAR(q.q, 16384 * e[static_cast<size_t>(i)].imag(), 2.0f) << i;
        EXPECT_GT(q.w, 0.0f);
    }
    EXPECT_EQ(out[0].i, 0);
    EXPECT_EQ(out[0].q, 0);
    EXPECT_EQ(out[0].w, 0.0f);
    EXPECT_GT(sum, 0.0f);
}

// The fast rotated demapper decides as the exhaustive one on every clean point.
TEST(Dvbt2DemodCells, FastRotatedDemapAgreesOnCleanPoints)
{
    for (int m = 3; m <= 4; ++m) {
        const int points = 1 << (2 * m);
        std::vector<sigmd_cf32> plain(static_cast<size_t>(points)), rot(static_cast<size_t>(points));
        qam_build_constellation(plain.data(), m, 16384.0f);
        constellation_rotate(rot.data(), plain.data(), points, dvbt2_rotation_degrees[m - 1]);
        std::vector<float> cells(2 * static_cast<size_t>(points)), w(static_cast<size_t>(points) + 1, 1e-5f);
        for (int i = 0; i < points; ++i) {
            cells[2 * static_cast<size_t>(i)] = rot[static_cast<size_t>(i)].re;
            cells[2 * static_cast<size_t>(i) + 1] = rot[static_cast<size_t>(i)].im;
        }
        std::vector<int8_t> fast(static_cast<size_t>(points * 2 * m)), full(fast.size());
        demap_rot(fast.data(), cells.data(), w.data(), points, m, 1);
        demap_rot(full.data(), cells.data(), w.data(), points, m, 0);
        for (int i = 0; i < points; ++i)
            for (int b = 0; b < 2 * m; ++b) {
                const int bit = (i >> (2 * m - 1 - b)) & 1;
                const size_t at = static_cast<size_t>(i * 2 * m + b);
                EXPECT_EQ(full[at] < 0, bit == 1) << m << " " << i << " " << b;
                EXPECT_EQ(fast[at] < 0, bit == 1) << m << " " << i << " " << b;
            }
    }
}

// De-interleaving undoes the transmitter's column twist and demultiplexer for every
// constellation and frame size that has them.
TEST(Dvbt2DemodCells, BitDeinterleaveUndoesTheTransmitter)
{
    const struct {
        int mod, fec, cod, columns;
    } cases[] = {{2, 1, 1, 8}, {3, 1, 2, 12}, {4, 1, 3, 16}, {4, 0, 3, 8}, {2, 0, 0, 8}, {3, 0, 4, 12}};
    std::mt19937 rng(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mod << "/" << c.fec << "/" << c.cod);
        const int n = c.fec ? 64800 : 16200, bpc = 2 * c.mod, rows = n / c.columns;
        std::vector<uint8_t> cw(static_cast<size_t>(n / 8) + 8, 0);
        for (int i = 0; i < n / 8; ++i)
            cw[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
        const int* twist;
        const int* demux;
        dvbt2_get_table_pair(&twist, &demux, c.mod, c.fec, c.cod);
        const int pw = dvbt2_plane_words(c.columns);
        std::vector<uint32_t> planes(static_cast<size_t>(16 * pw), 0);
        std::vector<uint8_t> words(static_cast<size_t>(n / bpc));
        bit_interleave_rows(planes.data(), pw, cw.data(), c.columns, rows, twist, demux);
        planes_to_words(words.data(), planes.data(), pw, c.columns, rows, bpc);
        std::vector<int8_t> soft(static_cast<size_t>(n)), out(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            soft[static_cast<size_t>(i)] = (words[static_cast<size_t>(i / bpc)] >> (bpc - 1 - i % bpc)) & 1 ? -1 : 1;
        bit_deinterleave(out.data(), soft.data(), c.columns, n / 8, twist, demux);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(out[static_cast<size_t>(i)] < 0, ((cw[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1) != 0) << i;
    }
}

}  // namespace

namespace {

/// L1 of a 2K 1/8 PP2 signal of 10 data symbols with one PLP, as fields we can bend.
struct CraftedL1 {
    int pattern = 2, num_rf = 1, frame_interval = 1, plp_blocks = 0, plp_max = 1;
    int info_bits = 318;
    // further PLPs after PLP 1: their IDs and code rates
    std::vector<std::pair<int, int>> more_plps;

    static int info_bits_for(int plps) { return 318 + (plps - 1) * (89 + 48); }

    std::vector<uint8_t> pre(int post_cells) const
    {
        std::vector<uint8_t> b(32, 0);
        int pos = 0;
        const int fields[][2] = {{0, 8},  {0, 1},  {0, 3},     {0, 4},           {0, 1},         {2, 3},
                                 {0, 4},  {0, 4},  {0, 2},     {0, 2},           {post_cells, 18}, {info_bits, 18},
                                 {pattern - 1, 4}, {0, 8}, {0x1234, 16}, {0x3085, 16}, {0x8001, 16}, {2, 8},
                                 {10, 12}, {0, 3}, {0, 1},     {num_rf, 3},      {0, 3},         {0, 4},
                                 {0, 1},  {0, 1},  {0, 4}};
        for (const auto& f : fields)
            put_bits(b.data(), &pos, f[1], static_cast<uint32_t>(f[0]));
        return b;
    }

    std::vector<uint8_t> post(int frame_idx) const
    {
        std::vector<uint8_t> b(64, 0);
        int pos = 0;
        auto put = [&](int n, uint32_t v) { put_bits(b.data(), &pos, n, v); };
        std::vector<std::pair<int, int>> plps{{1, 0}};
        plps.insert(plps.end(), more_plps.begin(), more_plps.end());
        put(15, 1), put(8, static_cast<uint32_t>(plps.size())), put(4, 0), put(8, 0);  // no auxiliary stream
        put(3, 0), put(32, 474000000);
        // type 1, TS, QPSK 16K, no time interleaving
        for (const auto& [id, cod] : plps) {
            put(8, static_cast<uint32_t>(id)), put(3, 1), put(5, 3), put(1, 0), put(3, 0), put(8, 0), put(8, 1);
            put(3, static_cast<uint32_t>(cod)), put(3, 0);
            put(1, 0), put(2, 0), put(10, static_cast<uint32_t>(plp_max)), put(8, static_cast<uint32_t>(frame_interval));
            put(8, 0), put(1, 0), put(1, 0), put(1, 0), put(11, 0), put(2, 0), put(1, 0), put(1, 0);
        }
        put(2, 0), put(30, 0);
        // dynamic
        put(8, static_cast<uint32_t>(frame_idx)), put(22, 0), put(22, 0), put(8, 0), put(3, 0), put(8, 0);
        for (const auto& plp : plps)
            put(8, static_cast<uint32_t>(plp.first)), put(22, 0), put(10, static_cast<uint32_t>(plp_blocks)), put(8, 0);
        put(8, 0);
        EXPECT_EQ(pos, info_bits_for(static_cast<int>(plps.size())));
        return b;
    }
};

/// A demodulator fed frame by frame from the back end with crafted L1.
struct CraftedLink {
    t2test::Harness h;
    Received rx;
    Demod demod;
    int frames = 0;

    explicit CraftedLink(int info_bits = 318)
    {
        h.cfg.l1_post_size = info_bits + 32;
        EXPECT_TRUE(h.open());
        dvbt2_demod_params dp{};
        sigmd_demod_default_params(dvbt2_demodulator, &dp);
        dp.h.sample_rate = static_cast<float>(dvbt2_fs(4));
        dp.h.opaque = &rx;
        dp.h.write_cb = Received::on_packet;
        demod.reset(sigmd_demod_open(dvbt2_demodulator, &dp));
        EXPECT_TRUE(demod);
        EXPECT_TRUE(sigmd_demod_plp_open(demod.get(), 7, 1, 0));
    }

    /// noise_after_p1: everything behind the P1 is sent as noise, so the L1 cannot be decoded.
    dvbt2_demod_info send(const CraftedL1& l1, bool noise_after_p1 = false)
    {
        const auto pre = l1.pre(h.s()->l1_fec.cells);
        const auto post = l1.post(frames % 2);
        h.out[0].clear();
        h.frame(frames % 2, {}, {}, pre.data(), post.data(), [](int, int) { return nullptr; });
        ++frames;
        if (noise_after_p1) {
            std::mt19937 noise_rng(static_cast<unsigned>(frames));
            std::normal_distribution<float> noise(0.0f, 0.05f);
            for (size_t i = 2048; i < h.out[0].size(); ++i) {
                const float re = noise(noise_rng), im = noise(noise_rng);
                h.out[0][i] = cf(re, im);
            }
        }
        sigmd_demod_write(demod.get(), h.out[0].data(), static_cast<int>(h.out[0].size() * sizeof(cf)));
        dvbt2_demod_info info{};
        dvbt2_demod_get_info(demod.get(), &info);
        sigmd_free(info.plps);
        return info;
    }
};

// Contents with a valid CRC that the receiver refuses are counted as invalid; one
// failure keeps the lock, two in a row re-acquire.
TEST(Dvbt2DemodL1, RefusedContentsAreCountedAndTwoReacquire)
{
    const struct {
        const char* what;
        void (*bend)(CraftedL1&);
        bool pre;  // an L1-pre refusal, else L1-post
    } cases[] = {
        {"PP8 at 2K 1/8", [](CraftedL1& l) { l.pattern = 8; }, true},
        {"L1-post beyond the P2 cells", [](CraftedL1& l) { l.info_bits = 200000; }, true},
        {"frame interval 3 of 2 frames", [](CraftedL1& l) { l.frame_interval = 3; }, false},
        {"blocks above the maximum", [](CraftedL1& l) { l.plp_blocks = 1000; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CraftedLink link;
        const CraftedL1 good;
        CraftedL1 bad;
        c.bend(bad);
        // the PLP has no cells: the blocks and interval cases keep the L1-post length
        link.send(good);
        dvbt2_demod_info info = link.send(good);
        ASSERT_EQ(info.l1_post_lock, 1);
        info = link.send(bad);
        EXPECT_EQ(info.reacquisitions[0], 0u);
        EXPECT_EQ(info.l1_pre_invalid[0] + info.l1_post_invalid[0], 1u);
        EXPECT_EQ(info.l1_pre_invalid[0], c.pre ? 1u : 0u);
        info = link.send(good);
        EXPECT_EQ(info.l1_post_lock, 1);
        EXPECT_EQ(info.reacquisitions[0], 0u);
        link.send(bad);
        info = link.send(bad);
        EXPECT_EQ(info.reacquisitions[0], 1u);
        EXPECT_EQ(info.l1_pre_crc_errors[0] + info.l1_post_crc_errors[0], 0u);
    }
}

// At a low C/N the first L1-post after acquisition comes before any data symbol has
// measured the noise: decoded with the starting figure (17 dB) its soft values saturate
// and it failed; the P2 pilots' noise decodes it, and no CRC error is counted.
TEST(Dvbt2DemodL1, FirstL1PostAtLowCnDecodes)
{
    const LinkCase c = {"K2_gi8_pp2_qpsk12_qpsk_l1_4dB", 1, 4, 2, 60, 1, {{1, 1, 1, 0, 0, 3, 0, 0}}, 4.0f, 6};
    Link link;
    run_link(c, 1, link);
    if (HasFatalFailure())
        return;
    dvbt2_demod_info info{};
    dvbt2_demod_get_info(link.demod.get(), &info);
    sigmd_free(info.plps);
    EXPECT_EQ(info.l1_post_lock, 1);
    EXPECT_EQ(info.l1_post_crc_errors[0], 0u);
    EXPECT_EQ(info.reacquisitions[0], 0u);
    EXPECT_EQ(link.rx.damaged, 0);
    expect_stream(link.rx, 101, 0, 50);
}

// An L1-pre the LDPC decoder cannot mend fails its CRC in the receiver: counted as a CRC
// error, never parsed as contents; one such frame keeps the lock.
TEST(Dvbt2DemodL1, UndecodableL1PreCountsACrcError)
{
    CraftedLink link;
    const CraftedL1 good;
    link.send(good);
    dvbt2_demod_info info = link.send(good);
    ASSERT_EQ(info.l1_post_lock, 1);
    ASSERT_EQ(info.l1_pre_crc_errors[0], 0u);
    info = link.send(good, true);
    EXPECT_EQ(info.l1_pre_crc_errors[0], 1u);
    EXPECT_EQ(info.l1_pre_invalid[0], 0u);
    EXPECT_EQ(info.reacquisitions[0], 0u);
    info = link.send(good);
    EXPECT_EQ(info.l1_post_lock, 1);
}

// An L1-post that lists one PLP ID twice with different configurations is refused,
// and the PLP decoders it would have replaced go on.
TEST(Dvbt2DemodL1, RepeatedPlpIdIsRefused)
{
    CraftedL1 good;
    good.more_plps = {{2, 1}};
    good.info_bits = CraftedL1::info_bits_for(2);
    CraftedL1 bad = good;
    bad.more_plps = {{1, 1}};
    CraftedLink link(good.info_bits);
    link.send(good);
    dvbt2_demod_info info = link.send(good);
    ASSERT_EQ(info.l1_post_lock, 1);
    ASSERT_EQ(info.num_plps, 1);
    info = link.send(bad);
    EXPECT_EQ(info.l1_post_invalid[0], 1u);
    EXPECT_EQ(info.num_plps, 1);
    info = link.send(good);
    EXPECT_EQ(info.l1_post_lock, 1);
    EXPECT_EQ(info.l1_post_invalid[0], 1u);
    EXPECT_EQ(info.reacquisitions[0], 0u);
}

}  // namespace

namespace {

struct TwoDemods {
    Demod base, lite;
};

void to_both(void* opaque, const void* data, int length, const void*)
{
    auto* d = static_cast<TwoDemods*>(opaque);
    sigmd_demod_write(d->base.get(), data, length);
    sigmd_demod_write(d->lite.get(), data, length);
}

// A 32K T2-base signal whose FEF parts carry 16K T2-Lite frames: each profile
// decodes its own PLPs and skips the other's frames.
TEST(Dvbt2Demod, LiteInFefPartsAndProfiles)
{
    Modulator m;
    dvbt2_component_params& c0 = m.p.comp0;
    c0.fft_mode = 5;
    c0.guard_interval = 0;
    c0.pilot_pattern = 7;
    c0.num_data_symbols = 9;
    c0.l1_mod = 1;
    m.add_plp(1, 1, 3, 2, 1, 4);
    m.add_plp(2, 1, 3, 2, 1, 4);
    std::vector<dvbt2_plp_params> lite(1);
    lite[0] = m.plps[0];
    lite[0].plp_id = 5;
    lite[0].mod = 1;
    lite[0].cod = 6;
    lite[0].fec_type = 0;
    lite[0].num_blocks = 4;
    lite[0].time_il_length = 0;
    dvbt2_component_params& c1 = m.p.comp1;
    c1 = c0;
    c1.fft_mode = 4;
    c1.guard_interval = 4;
    c1.pilot_pattern = 3;
    c1.num_data_symbols = 7;
    c1.t2_lite = 1;
    c1.t2_version = 2;
    c1.num_plps = 1;
    c1.plps = lite.data();
    m.p.two_components = 1;
    c0.num_plps = 2;
    c0.plps = m.plps.data();
    dvbt2_param_info info0{}, info1{};
    ASSERT_EQ(dvbt2_check_params_info(&info0, &info1, &m.p, 0), -21);
    for (auto* c : {&c0, &c1}) {
        c->fef_interval = 1;
        c->fef_s2 = 1;
    }
    c0.fef_length = info1.frame_samples;
    c1.fef_length = info0.frame_samples;
    c1.component_offset = info0.frame_samples;
    m.p.h.multi_output = 1;
    ASSERT_EQ(m.open(), 0);

    TwoDemods d;
    Received rx_base, rx_lite;
    for (int profile = 0; profile < 2; ++profile) {
        dvbt2_demod_params dp{};
        sigmd_demod_default_params(dvbt2_demodulator, &dp);
        dp.profile = profile;
        dp.h.sample_rate = static_cast<float>(dvbt2_fs(c0.bandwidth));
        dp.h.opaque = profile ? &rx_lite : &rx_base;
        dp.h.write_cb = Received::on_packet;
        Demod& dm = profile ? d.lite : d.base;
        dm.reset(sigmd_demod_open(dvbt2_demodulator, &dp));
        ASSERT_TRUE(dm);
    }
    ASSERT_TRUE(sigmd_demod_plp_open(d.base.get(), 101, 1, 0));
    ASSERT_TRUE(sigmd_demod_plp_open(d.base.get(), 102, 2, 0));
    ASSERT_TRUE(sigmd_demod_plp_open(d.lite.get(), 105, 5, 0));
    m.p.h.opaque = &d;
    m.p.h.write_cb = to_both;
    m.h.reset(sigmd_mod_open(&dvbt2_modulator, &m.p));
    ASSERT_TRUE(m.h);
    sigmd_mod_set_noise(m.h.get(), 0, 1, 22.0f, 1);
    std::vector<std::function<std::vector<uint8_t>(uint32_t)>> sources;
    for (int i = 0; i < 3; ++i)
        sources.push_back([i](uint32_t k) { return ts_packet(i, k); });
    std::vector<uint32_t> sent;
    m.feed(sources, 16, sent, 400000);

    expect_stream(rx_base, 101, 0, 50);
    expect_stream(rx_base, 102, 1, 50);
    expect_stream(rx_lite, 105, 2, 20);
    for (const auto& [dm, rx, profile] :
         {std::tuple{d.base.get(), &rx_base, 0}, std::tuple{d.lite.get(), &rx_lite, 1}}) {
        SCOPED_TRACE(profile);
        EXPECT_EQ(rx->damaged, 0);
        dvbt2_demod_info info{};
        dvbt2_demod_get_info(dm, &info);
        EXPECT_EQ(info.reacquisitions[0], 0u);
        sigmd_free(info.plps);
        dvbt2_l1_record* r = dvbt2_demod_get_L1(dm);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->profile, profile);
        EXPECT_EQ(r->fft_size, profile ? 4 : 5);
        EXPECT_EQ(r->fef, 1);
        EXPECT_EQ(r->pre.t2_base_lite, 0);
        EXPECT_EQ(r->fef_p1_found, 1);
        EXPECT_EQ(r->fef_p1_s1, profile ? 0 : 3);
        dvbt2_demod_free_L1(r);
    }
}

}  // namespace

namespace {

// The padding field's length decides what the dump reads: short fields are reported,
// never read past.
TEST(Dvbt2DemodInBand, LengthsAndShortFields)
{
    LogLines log;
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.log_opaque = &log;
    dp.log_cb = LogLines::on_log;
    Demod d(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(d);
    dvbt2_demod_set_log(d.get(), 5, 1);
    const auto* s = reinterpret_cast<const dvbt2_demod*>(d.get());
    const int k_bch_bytes = 400;
    auto frame_with = [&](int padding, int others) {
        std::vector<uint8_t> f(static_cast<size_t>(k_bch_bytes), 0);
        const int dfl = 8 * k_bch_bytes - 80 - padding;
        f[4] = static_cast<uint8_t>(dfl >> 8);
        f[5] = static_cast<uint8_t>(dfl);
        int pos = 80 + dfl + 28 + 55;
        if (padding >= 36 + 77)
            put_bits(f.data(), &pos, 8, static_cast<uint32_t>(others));
        return f;
    };
    const struct {
        int padding, a, b, others, length;
    } cases[] = {
        {112, 1, 0, 0, -1},  {113, 1, 0, 0, 113}, {311, 1, 1, 2, 311}, {310, 1, 1, 2, -1},
        {102, 0, 1, 0, 102}, {0, 1, 1, 0, -1},    {-8, 0, 1, 0, -1},
    };
    for (const auto& c : cases) {
        const auto f = frame_with(c.padding, c.others);
        EXPECT_EQ(t2_inband_length(f.data(), k_bch_bytes, c.a, c.b, 1), c.length) << c.padding;
    }
    const auto f = frame_with(112, 0);
    t2_inband_dump(s, 3, f.data(), k_bch_bytes, 1, 0, 1);
    EXPECT_TRUE(log.has("PLP #3: In-band-signalling:\n"));
    EXPECT_TRUE(log.has("  data too short: 112 bits, expected=113\n"));
    EXPECT_FALSE(log.has("  Type A:\n"));
}

// The in-band fields of a received PLP describe its own blocks.
TEST(Dvbt2DemodInBand, DumpOfAReceivedPlp)
{
    const LinkCase& c = kLinks[3];
    LogLines log;
    Link link;
    link.log = &log;
    run_link(c, 1, link);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(log.has("PLP #1: In-band-signalling:\n"));
    EXPECT_TRUE(log.has("  Type A:\n"));
    EXPECT_TRUE(log.has("  Type B:\n"));
    EXPECT_TRUE(log.has("  current_plp_num_blocks=4\n"));
    EXPECT_FALSE(log.has("  data too short: 0 bits, expected=215\n"));
}

}  // namespace

namespace {
void forward_log(void* opaque, int level, const char* format, va_list args)
{
    LogLines::on_log(opaque, level, format, args);
}
}  // namespace

namespace {

/// The test transport stream of PLP 0: sync byte, then 187 bytes of the 24-bit
/// generator x^24 + x^23 + x^22 + x^17 + 1, byte by byte from seed 0x41FFFF.
struct TestStream {
    uint32_t table[256];
    uint32_t reg = 0x41FFFF;
    TestStream()
    {
        const uint32_t poly = (1u << 24) | (1u << 23) | (1u << 22) | (1u << 17) | 1u;
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t t = i << 24;
            for (int n = 7; n >= 0; --n)
                if (t & (1u << (n + 24)))
                    t ^= poly << n;
            table[i] = t;
        }
    }
    std::vector<uint8_t> next()
    {
        std::vector<uint8_t> p(188);
        p[0] = 0x47;
        reg = (reg << 8) ^ table[(reg >> 16) & 0xFF];  // the sync byte's turn
        for (int i = 1; i < 188; ++i) {
            const uint32_t v = table[(reg >> 16) & 0xFF];
            p[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
            reg = (reg << 8) ^ v;
        }
        return p;
    }
};

// The built-in test payload: no error when clean; near the threshold its pre-FEC
// count equals the normal path's while every block is corrected.
TEST(Dvbt2Demod, TestPayloadCountsAgainstTheKnownStream)
{
    for (const float snr : {30.0f, 6.5f}) {
        SCOPED_TRACE(snr);
        Modulator m;
        dvbt2_component_params& c = m.p.comp0;
        two_k(c);
        dvbt2_plp_params& plp = m.add_plp(0, 1, 1, 0, 0, 6);
        plp.hem = 1;
        plp.time_il_length = 0;
        m.p.h.multi_output = 1;
        m.p.h.noise_seed = 3;
        ASSERT_EQ(m.open(), 0);
        // normal, test payload, and test payload with genie demapping
        struct Three {
            Demod d[3];
        } three;
        Received rx[3];
        for (int k = 0; k < 3; ++k) {
            dvbt2_demod_params dp{};
            sigmd_demod_default_params(dvbt2_demodulator, &dp);
            dp.test_payload = k > 0;
            dp.genie_demap = k == 2;
            dp.h.sample_rate = static_cast<float>(dvbt2_fs(c.bandwidth));
            dp.h.opaque = &rx[k];
            dp.h.write_cb = Received::on_packet;
            three.d[k].reset(sigmd_demod_open(dvbt2_demodulator, &dp));
            ASSERT_TRUE(three.d[k]);
            ASSERT_TRUE(sigmd_demod_plp_open(three.d[k].get(), 1, 0, 0));
        }
        m.p.h.opaque = &three;
        m.p.h.write_cb = [](void* o, const void* data, int length, const void*) {
            for (Demod& d : static_cast<Three*>(o)->d)
                sigmd_demod_write(d.get(), data, length);
        };
        m.h.reset(sigmd_mod_open(&dvbt2_modulator, &m.p));
        ASSERT_TRUE(m.h);
        sigmd_mod_set_noise(m.h.get(), 0, 1, snr, 1);
        TestStream ts;
        std::vector<std::function<std::vector<uint8_t>(uint32_t)>> sources = {
            [&ts](uint32_t) { return ts.next(); }};
        std::vector<uint32_t> sent;
        m.feed(sources, 12, sent, 400000);

        dvbt2_demod_info info[3]{};
        for (int k = 0; k < 3; ++k) {
            dvbt2_demod_get_info(three.d[k].get(), &info[k]);
            ASSERT_EQ(info[k].num_plps, 1);
        }
        const t2_plp_stats& a = info[0].plps[0].stats;
        EXPECT_EQ(a.uncorrectable[0], 0u);
        for (int k = 1; k < 3; ++k) {
            SCOPED_TRACE(k == 2 ? "genie" : "test payload");
            const t2_plp_stats& b = info[k].plps[0].stats;
            EXPECT_GT(b.blocks[0], 20u);
            EXPECT_EQ(a.blocks[0], b.blocks[0]);
            EXPECT_EQ(b.uncorrectable[0], 0u);
            EXPECT_EQ(b.residual_errors[0], 0u);
            EXPECT_EQ(b.corrected_bits[0], 0u);
            // QPSK: the genie's decisions are the demapper's, so are the counts
            EXPECT_EQ(a.pre_fec_errors[0], b.pre_fec_errors[0]);
            if (snr > 20)
                EXPECT_EQ(b.pre_fec_errors[0], 0u);
            else
                EXPECT_GT(b.pre_fec_errors[0], 1000u);
        }
        for (auto& i : info)
            sigmd_free(i.plps);
    }
}

}  // namespace

namespace {

struct T2miPacket {
    int type;
    std::vector<uint8_t> payload;  // after the 6-byte header, CRC excluded
};

/// The T2-MI packets of a stream; every CRC and continuity counter must hold.
std::vector<T2miPacket> t2mi_packets_of(const std::vector<uint8_t>& ts)
{
    struct Sink {
        std::vector<T2miPacket> packets;
        static void on_packet(void* opaque, const uint8_t* p, int length)
        {
            static_cast<Sink*>(opaque)->packets.push_back({p[0], std::vector<uint8_t>(p + 6, p + length - 4)});
        }
        static void on_event(void*, int code, const void*) { ADD_FAILURE() << "T2-MI decoder event " << code; }
    } sink;
    const t2mi_decoder_settings ds = {8, 4096, -1, &sink, &Sink::on_packet, &Sink::on_event};
    sigmd::COwned<t2mi_decoder, &t2mi_decoder_end> dec(t2mi_decoder_init(&ds));
    EXPECT_EQ(ts_writer_write(dec->writer, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
    return sink.packets;
}

std::vector<const T2miPacket*> of_type(const std::vector<T2miPacket>& all, int type)
{
    std::vector<const T2miPacket*> out;
    for (const auto& p : all)
        if (p.type == type)
            out.push_back(&p);
    return out;
}

/// got must be a run of want: same packets (from byte skip on), in order, from where
/// it starts.
void expect_run(const std::vector<const T2miPacket*>& got, const std::vector<const T2miPacket*>& want, size_t least,
                size_t skip = 0)
{
    ASSERT_GE(got.size(), least);
    auto tail = [skip](const T2miPacket* p) { return std::vector<uint8_t>(p->payload.begin() + skip, p->payload.end()); };
    size_t at = 0;
    while (at < want.size() && (tail(want[at]) != tail(got[0]) || want[at]->payload[0] != got[0]->payload[0]))
        ++at;
    ASSERT_LT(at, want.size()) << "the first packet is not in the modulator's stream";
    for (size_t i = 0; i < got.size() && at + i < want.size(); ++i)
        ASSERT_EQ(tail(got[i]), tail(want[at + i])) << i;
}

// The receiver's T2-MI stream of an in-band signalling PLP equals the modulator's own
// T2-MI output: baseband frames with their in-band fields cleared, L1-current and the
// L1-future packets that carry the in-band bits.
TEST(Dvbt2Demod, T2miOutputEqualsTheModulators)
{
    const LinkCase& c = kLinks[3];
    Link link;
    void* t2mi = nullptr;
    std::vector<uint8_t> ts;
    link.rx_ts = &ts;
    run_link(c, 2, link, [&](sigmd_demod_instance* d) {
        const dvbt2_t2mi_request req = {4096, 1, 0, 1};
        t2mi = dvbt2_demod_t2mi_open(d, 300, &req);
        ASSERT_TRUE(t2mi);
        EXPECT_EQ(dvbt2_demod_t2mi_open(d, 301, &req), nullptr);
        EXPECT_EQ(sigmd_demod_plp_open(d, 302, 1, 0), nullptr);
    });
    if (HasFatalFailure())
        return;

    Modulator ref;
    configure(ref, c);
    ref.p.t2mi_output = 1;
    ref.p.h.output_format = SIGMD_FMT_TS188;
    ref.p.comp0.t2mi_pid = 4096;
    ASSERT_EQ(ref.open(), 0);
    std::vector<uint32_t> sent;
    ref.feed({[](uint32_t k) { return ts_packet(0, k); }}, 4000, sent);

    const auto got = t2mi_packets_of(ts);
    const auto want = t2mi_packets_of(ref.ts_out);
    expect_run(of_type(got, 0x00), of_type(want, 0x00), 8);
    // L1-current: the L1-pre as received, then the L1-post parts as the modulator's
    const auto current = of_type(got, 0x10);
    expect_run(current, of_type(want, 0x10), 4, 23);
    const auto& on_air = link.m.frames.back().pre;
    for (const T2miPacket* p : current)
        ASSERT_TRUE(std::equal(on_air.begin(), on_air.begin() + 21, p->payload.begin() + 2));
    // L1-future: the repeated dynamic part is the received one (the modulator's own
    // stream may differ in its reserved bits); the in-band records as the modulator's
    const int next_dyn = 79 + 48;
    expect_run(of_type(got, 0x11), of_type(want, 0x11), 4, 4 + (next_dyn + 7) / 8);
    for (const T2miPacket* p : of_type(got, 0x11))
        ASSERT_EQ(p->payload[2] << 8 | p->payload[3], next_dyn);
    sigmd_demod_plp_close(link.demod.get(), t2mi);
}

}  // namespace

namespace {

// A generic-stream PLP beside a TS PLP: the GSE output gives the modulator's records.
TEST(Dvbt2Demod, GseOutputGivesTheRecords)
{
    Modulator m;
    dvbt2_component_params& c = m.p.comp0;
    two_k(c);
    case_e(m);
    m.p.h.multi_output = 1;
    ASSERT_EQ(m.open(), 0);
    Received rx;
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(dvbt2_fs(c.bandwidth));
    dp.h.opaque = &rx;
    dp.h.write_cb = Received::on_packet;
    Demod d(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(d);
    ASSERT_TRUE(sigmd_demod_plp_open(d.get(), 41, 1, DVBT2_OUT_GSE));
    ASSERT_TRUE(sigmd_demod_plp_open(d.get(), 42, 2, 0));
    m.p.h.opaque = d.get();
    m.p.h.write_cb = [](void* o, const void* data, int length, const void*) {
        sigmd_demod_write(static_cast<sigmd_demod_instance*>(o), data, length);
    };
    m.h.reset(sigmd_mod_open(&dvbt2_modulator, &m.p));
    ASSERT_TRUE(m.h);
    sigmd_mod_set_noise(m.h.get(), 0, 1, 20.0f, 1);
    std::vector<uint32_t> sent;
    m.feed({[](uint32_t k) { return ts_packet(1, k); }}, 14, sent);

    std::vector<std::vector<uint8_t>> records;
    for (size_t i = 0; i < rx.packets.size(); ++i)
        if (rx.ids[i] == 41)
            records.push_back(rx.packets[i]);
    ASSERT_GE(records.size(), 10u);
    const auto& want = m.gse_records.at(9);
    auto at = std::find(want.begin(), want.end(), records.front());
    ASSERT_NE(at, want.end());
    for (size_t i = 0; i < records.size(); ++i, ++at) {
        ASSERT_NE(at, want.end());
        ASSERT_EQ(records[i], *at) << "record " << i;
    }
    expect_stream(rx, 42, 1, 30);
    EXPECT_EQ(rx.damaged, 0);
}

}  // namespace

namespace {

// Wiener interpolation with a window the caller sets still gives the stream back.
TEST(Dvbt2Demod, WienerInterpolationWithACallersWindow)
{
    LinkCase c = kLinks[1];
    c.frames = 10;
    c.freq_interp = 0;
    Link link;
    run_link(c, 1, link, [](sigmd_demod_instance* d) {
        dvbt2_demod_set_chan_est_params(d, 1, 0.5f, 10.0f, 25.0f);
        ASSERT_TRUE(sigmd_demod_plp_open(d, 101, 1, 0));
    });
    if (HasFatalFailure())
        return;
    expect_stream(link.rx, 101, 0, 50);
    EXPECT_EQ(link.rx.damaged, 0);
}

// Without a frame-closing symbol PP7's own pilots a symbol lie 96 carriers apart, where
// the early cut alone turns the phase 1.8 rad from pilot to pilot (2K). Linear
// interpolation read 8.8 dB at 26 dB, the Wiener filters for the guard's whole window
// lost every block.
TEST(Dvbt2Demod, SparsePilotsWithoutAClosingSymbolKeepTheMer)
{
    for (const int freq_interp : {1, 0}) {
        SCOPED_TRACE(freq_interp);
        LinkCase c = {"K2_gi16_pp7_no_closing_16qam12_26dB", 1, 2, 7, 60, 1, {{1, 1, 2, 0, 1, 4, 0, 0}}, 26.0f, 6};
        c.mer_decimation = 0;
        c.freq_interp = freq_interp;
        Link link;
        run_link(c, 1, link);
        if (HasFatalFailure())
            return;
        expect_stream(link.rx, 101, 0, 50);
        dvbt2_demod_info info{};
        dvbt2_demod_get_info(link.demod.get(), &info);
        ASSERT_EQ(info.num_plps, 1);
        EXPECT_EQ(info.plps[0].stats.uncorrectable[0], 0u);
        EXPECT_EQ(info.plps[0].mer_valid, 1);
        EXPECT_GE(info.plps[0].mer, c.snr_db - (freq_interp ? 1.5f : 5.0f));
        sigmd_free(info.plps);
    }
}

}  // namespace

namespace {

// The receiver's T2-MI stream drives the modulator's T2-MI input; demodulated again,
// the transport stream is the one first sent.
TEST(Dvbt2Demod, T2miOutputRemodulatesToTheSameStream)
{
    const LinkCase& c = kLinks[0];
    Link first;
    std::vector<uint8_t> t2mi;
    first.rx_ts = &t2mi;
    run_link(c, 1, first, [](sigmd_demod_instance* d) {
        const dvbt2_t2mi_request req = {4096, 1, 0, 1};
        ASSERT_TRUE(dvbt2_demod_t2mi_open(d, 300, &req));
    });
    if (HasFatalFailure())
        return;
    ASSERT_GT(t2mi.size(), 188u * 100);

    // the second modulator learns the PLPs from the stream's L1
    Modulator again;
    configure(again, c);
    again.plps.clear();
    again.p.t2mi_input = 1;
    again.keep_samples = true;
    ASSERT_EQ(again.open(), 0);
    for (size_t at = 0; at < t2mi.size(); at += 188 * 16) {
        const int n = static_cast<int>(std::min<size_t>(188 * 16, t2mi.size() - at));
        ASSERT_EQ(sigmd_mod_write(again.h.get(), 0, t2mi.data() + at, n), n);
    }
    ASSERT_GT(again.samples.size(), 8u * 89600 * 4);

    Received rx;
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(dvbt2_fs(again.p.comp0.bandwidth));
    dp.h.opaque = &rx;
    dp.h.write_cb = Received::on_packet;
    Demod d(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(d);
    ASSERT_TRUE(sigmd_demod_plp_open(d.get(), 101, 1, 0));
    sigmd_demod_write(d.get(), again.samples.data(), static_cast<int>(again.samples.size()));
    expect_stream(rx, 101, 0, 30);
    EXPECT_EQ(rx.damaged, 0);
}

}  // namespace

namespace {

// Each reset flag clears its own counters and no others.
TEST(Dvbt2Demod, ResetInfoClearsWhatItsFlagsName)
{
    const struct {
        int flags;
        bool blocks, iterations, extremes;
    } cases[] = {{2, true, false, false}, {4, false, true, false}, {16, false, false, true}, {30, true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        Link link;
        run_link(kLinks[0], 1, link);
        if (HasFatalFailure())
            return;
        sigmd_demod_instance* d = link.demod.get();
        dvbt2_demod_set_log(d, 14, 1);  // no such level: nothing changes
        dvbt2_demod_reset_info(d, c.flags, 7);  // no PLP 7: nothing changes
        dvbt2_demod_info before{}, after{};
        dvbt2_demod_get_info(d, &before);
        dvbt2_demod_reset_info(d, c.flags, -1);
        dvbt2_demod_get_info(d, &after);
        ASSERT_EQ(after.num_plps, 1);
        const t2_plp_stats& a = before.plps[0].stats;
        const t2_plp_stats& b = after.plps[0].stats;
        EXPECT_GT(a.blocks[0], 0u);
        EXPECT_GE(a.its_min, 1);
        EXPECT_EQ(before.plps[0].plp_num_blocks_min, 3);
        EXPECT_EQ(b.blocks[0], c.blocks ? 0u : a.blocks[0]);
        EXPECT_EQ(b.info_bits[0], c.blocks ? 0u : a.info_bits[0]);
        EXPECT_EQ(b.its_blocks[0], c.iterations ? 0u : a.its_blocks[0]);
        EXPECT_EQ(b.its_min, c.iterations ? -1 : a.its_min);
        EXPECT_EQ(b.its_max, c.iterations ? -1 : a.its_max);
        EXPECT_EQ(after.plps[0].plp_num_blocks_min, c.extremes ? -1 : 3);
        EXPECT_EQ(after.plps[0].plp_num_blocks_max, c.extremes ? -1 : 3);
        EXPECT_EQ(after.plps[0].plp_num_blocks, 3);
        sigmd_free(before.plps);
        sigmd_free(after.plps);
    }
}

}  // namespace

namespace {

// Frame starts without frame ends (the signal lost in mid-frame) keep the T2-MI frame
// FIFO within its size instead of stopping the program.
TEST(Dvbt2Demod, T2miFrameStartsWithoutEndsStayBounded)
{
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    Demod d(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(d);
    const dvbt2_t2mi_request req = {4096, 1, 0, 1};
    ASSERT_TRUE(dvbt2_demod_t2mi_open(d.get(), 1, &req));
    auto* s = reinterpret_cast<dvbt2_demod*>(d.get());
    s->n = 2048;
    s->n_p2 = 8;
    s->gi = 4;
    s->pre.num_data_symbols = 60;
    s->pre.num_t2_frames = 2;
    const uint8_t post[8] = {};
    for (int frame = 0; frame < 6; ++frame) {
        s->frame_idx = frame & 1;
        t2mi_write_frame_start(s, post, 40);
        EXPECT_LE(s->t2mi_fifo_count, s->t2mi_fifo_size);
    }
    EXPECT_EQ(s->t2mi_fifo_count, 2);
}

}  // namespace

namespace {

// the larger FFT sizes' rows are left to the unsanitized builds
using kvtest::kSlowBuild;

void ext_band(Modulator& m) { m.p.comp0.bwt_ext = 1; }

/// 16-QAM 1/2, 64K blocks: two a frame in 2K, four in the larger sizes.
constexpr PlpCase kQam16Half2k = {1, 1, 2, 0, 1, 2, 0, 0}, kQam16Half = {1, 1, 2, 0, 1, 4, 0, 0};

/// The stream came back gap-free from its first packet, every block decoded.
void expect_held(const LinkCase& c, Link& link, dvbt2_demod_info& info)
{
    EXPECT_EQ(link.rx.damaged, 0);
    expect_stream(link.rx, 101, 0, 150);
    dvbt2_demod_get_info(link.demod.get(), &info);
    EXPECT_EQ(info.l1_post_lock, 1);
    ASSERT_EQ(info.num_plps, static_cast<int>(c.plps.size()));
    EXPECT_GT(info.plps[0].stats.blocks[0], 0u);
    EXPECT_EQ(info.plps[0].stats.uncorrectable[0], 0u);
}

}  // namespace

// A 0 dB two-path echo inside the guard (1/8: 256 samples in 2K, 1024 in 8K, 2048 in
// 16K): the P1 metric, the guard search and the P1's frequency estimate must all hold
// under it, with Wiener interpolation. The guard's correlation rises once both paths
// are in it and reaches past the main path's guard by the echo's delay.
TEST(Dvbt2EchoTest, ZeroDbEchoInsideTheGuardDecodes)
{
    const LinkCase rows[] = {
        {"2K at 128", 1, 4, 2, 60, 1, {kQam16Half2k}, 16.0f, 10, {echo(128, 0)}},
        {"2K at 200", 1, 4, 2, 60, 1, {kQam16Half2k}, 16.0f, 10, {echo(200, 0)}},
        {"2K -3 dB at 200", 1, 4, 2, 60, 1, {kQam16Half2k}, 16.0f, 10, {echo(200, -3)}},
        {"8K extended at 300", 3, 4, 2, 40, 1, {kQam16Half}, 16.0f, 6, {echo(300, 0)}, 0, 0, ext_band},
        {"8K extended at 950", 3, 4, 2, 40, 1, {kQam16Half}, 16.0f, 6, {echo(950, 0)}, 0, 0, ext_band},
        {"16K at 500", 4, 4, 2, 21, 1, {kQam16Half}, 16.0f, 6, {echo(500, 0)}},
        {"16K at 1500", 4, 4, 2, 21, 1, {kQam16Half}, 16.0f, 6, {echo(1500, 0)}},
    };
    for (LinkCase c : rows) {
        if (kSlowBuild && c.fft > 1)
            continue;
        SCOPED_TRACE(c.name);
        c.freq_interp = 0;
        Link link;
        run_link(c, 1, link);
        if (HasFatalFailure())
            return;
        dvbt2_demod_info info{};
        expect_held(c, link, info);
        sigmd_free(info.plps);
    }
}

// Sampling clocks up to 100 ppm off, with a carrier offset: a 32K symbol's guard copy
// then lies 3.3 samples from where it should, and its outer carriers turn by more than
// a carrier within the symbol. Acquisition sets the clock from the guard and the loop
// holds it without a re-acquisition.
TEST(Dvbt2OffsetTest, ClockOffsetsAcquireAndHold)
{
    const LinkCase rows[] = {
        {"2K 100 ppm", 1, 4, 2, 60, 1, {kQam16Half2k}, 16.0f, 10, {}, -20.4f, 100.0f},
        {"8K 100 ppm", 3, 4, 2, 40, 1, {kQam16Half}, 16.0f, 6, {}, 6.3f, 100.0f},
        {"16K -60 ppm", 4, 4, 2, 21, 1, {kQam16Half}, 16.0f, 6, {}, 0, -60.0f},
        {"32K 25 ppm", 5, 1, 4, 9, 1, {kQam16Half}, 16.0f, 6, {}, 2.4f, 25.0f},
        {"32K -100 ppm", 5, 1, 4, 9, 1, {kQam16Half}, 16.0f, 6, {}, -1.7f, -100.0f},
    };
    for (const LinkCase& c : rows) {
        if (kSlowBuild && c.fft > 1)
            continue;
        SCOPED_TRACE(c.name);
        Link link;
        run_link(c, 1, link);
        if (HasFatalFailure())
            return;
        dvbt2_demod_info info{};
        expect_held(c, link, info);
        EXPECT_EQ(info.reacquisitions[0], 0u);
        // 2K's few continual pilots read both offsets the least closely
        EXPECT_NEAR(info.rate_offset, c.ppm * 1e-6, 1.5e-6);
        const double spacing = dvbt2_fs(link.m.p.comp0.bandwidth) / (1024 << c.fft);
        EXPECT_NEAR(info.freq_offset, c.carrier_offset * spacing, 0.006 * spacing);
        sigmd_free(info.plps);
    }
}
