// DVB-S and DVB-S2 on one core unless said otherwise. "realtime" is the signal time
// handled per second of run time (above 1: faster than real time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "support/BenchCheck.h"
#include "support/CpuFlagsGuard.h"
#include "core/owned.h"
#include "core/sigmd_format.h"
#include "dvbs/dvbs_dec.h"
#include "dvbs/dvbs_mod.h"
#include "dvbs2/dvbs2_dec.h"
#include "dvbs2/dvbs2_mod.h"
#include "dvbs2/dvbs2_mod_internal.h"
#include "dvbs2/dvbs2_tables.h"
#include "dvbs2/dvbs2_track.h"
#include "psk/psk_eq.h"
#include "psk/psk_rx.h"
#include "psk/psk_soft.h"

namespace {

using ModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using Demod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

std::vector<uint8_t> Packets(uint32_t count)
{
    std::vector<uint8_t> s(188 * static_cast<size_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = s.data() + 188 * static_cast<size_t>(i);
        p[0] = 0x47;
        for (int k = 1; k < 188; ++k)
            p[k] = static_cast<uint8_t>(i * 31 + k);
    }
    return s;
}

struct S2Received {
    int64_t good = 0, bad = 0;
    int last = -1;
};

// A packet of Packets(64): its index follows from byte 1 (31 is odd, so i * 31 + 1
// mod 256 differs for every i below 64) and must follow the previous one.
void CheckS2Packet(void* opaque, int, const uint8_t* data, int length, int, const time_stamp*)
{
    auto* r = static_cast<S2Received*>(opaque);
    int index = -1;
    for (int i = 0; i < 64 && length == 188; ++i)
        if (static_cast<uint8_t>(i * 31 + 1) == data[1])
            index = i;
    bool ok = index >= 0 && data[0] == 0x47 && (r->last < 0 || index == (r->last + 1) % 64);
    for (int k = 2; ok && k < 188; ++k)
        ok = data[k] == static_cast<uint8_t>(index * 31 + k);
    ++(ok ? r->good : r->bad);
    r->last = index;
}

struct Count {
    int64_t bytes = 0;
};

void Counted(void* opaque, const void*, int length, const void*)
{
    static_cast<Count*>(opaque)->bytes += length;
}

// S2 modulator, mode 0: arg 0 output format, arg 1 MODCOD, arg 2 shaping.
void BM_Dvbs2Mod(benchmark::State& state)
{
    dvbs2_mod_params p{};
    sigmd_mod_default_params(&dvbs2_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4;
    p.h.shaping = 0;
    p.h.output_format = static_cast<int>(state.range(0));
    p.modcod = static_cast<int>(state.range(1));
    p.h.shaping = static_cast<int>(state.range(2));
    p.pilots = 1;
    p.symbol_rate = 45000000;
    Count out;
    p.h.opaque = &out;
    p.h.write_cb = Counted;
    ModHandle h(sigmd_mod_open(&dvbs2_modulator, &p));
    if (!h) {
        state.SkipWithError("open failed");
        return;
    }
    const auto ts = Packets(2000);
    for (auto _ : state)
        sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size()));
    frac64 rate{};
    dvbs2_mod_get_sample_rate(&rate, &p);
    const int unit = p.h.output_format == SIGMD_FMT_CF32 ? 8 : p.h.output_format == SIGMD_FMT_CS16 ? 4 : 1;
    const double seconds = double(out.bytes / unit) * double(rate.den) / double(rate.num);
    state.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Dvbs2Mod)
    ->Args({SIGMD_FMT_BYTES, 34, 0})
    ->Args({SIGMD_FMT_CF32, 34, 0})
    ->Args({SIGMD_FMT_CF32, 56, 0})
    ->Args({SIGMD_FMT_CF32, 34, 1})
    ->Unit(benchmark::kMillisecond);

struct Shaped {
    int64_t samples = 0;
    double power = 0;
};

void Measure(void* opaque, const void* data, int length, const void*)
{
    auto* out = static_cast<Shaped*>(opaque);
    const auto* x = static_cast<const sigmd_cf32*>(data);
    const int n = length / 8;
    for (int i = 0; i < n; ++i)
        out->power += double(x[i].re) * x[i].re + double(x[i].im) * x[i].im;
    out->samples += n;
}

dvbs2_mod_params ShapedParams(int sps)
{
    dvbs2_mod_params p{};
    sigmd_mod_default_params(&dvbs2_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4;
    p.h.shaping = 0;
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.shaping = 1;
    p.modcod = 34;
    p.pilots = 1;
    p.symbol_rate = 45000000;
    if (sps)
        p.h.sample_rate = {int64_t(sps) * p.symbol_rate, 1};
    return p;
}

Shaped ShapeOnce(dvbs2_mod_params p, const std::vector<uint8_t>& ts)
{
    Shaped out;
    p.h.opaque = &out;
    p.h.write_cb = Measure;
    ModHandle h(sigmd_mod_open(&dvbs2_modulator, &p));
    if (h)
        sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size()));
    return out;
}

// S2 modulator with pulse shaping through the handle, 8PSK 9/10 at 45 Msym/s: arg 0
// the 4/3 samples a symbol of the modulator's own filter, 2 two samples a symbol. The
// check before timing: the requested rate, the sample count and the same mean power
// as the 4/3 output.
void BM_Dvbs2ModShaped(benchmark::State& state)
{
    const int sps = static_cast<int>(state.range(0));
    const dvbs2_mod_params p = ShapedParams(sps);
    const auto ts = Packets(2000);
    frac64 rate{};
    const bool rate_ok = sigmd_mod_get_sample_rate(&dvbs2_modulator, &rate, &p) == 0 &&
                         rate.num * (sps ? 1 : 3) == (sps ? sps : 4) * int64_t(p.symbol_rate) * rate.den;
    // The 4/3 output, made once: for arg 0 it is the output checked.
    static const Shaped ref = ShapeOnce(ShapedParams(0), ts);
    const Shaped got = sps ? ShapeOnce(p, ts) : ref;
    const double count_ratio = double(got.samples) / double(ref.samples);
    const double want_ratio = sps ? 3.0 * sps / 4.0 : 1.0;
    const double power_ratio = (got.power / double(got.samples)) / (ref.power / double(ref.samples));
    if (!rate_ok || ref.samples == 0 || std::abs(count_ratio / want_ratio - 1) > 0.005 || ref.power <= 0 ||
        std::abs(power_ratio - 1) > 0.02) {
        state.SkipWithError("shaped output has the wrong rate, length or power");
        return;
    }
    Count out;
    dvbs2_mod_params q = p;
    q.h.opaque = &out;
    q.h.write_cb = Counted;
    ModHandle h(sigmd_mod_open(&dvbs2_modulator, &q));
    for (auto _ : state)
        sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size()));
    const double seconds = double(out.bytes / 8) * double(rate.den) / double(rate.num);
    state.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Dvbs2ModShaped)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

// One normal frame's payload of a constellation type through the mapping kernel, and
// the same mapping bit by bit.
struct MapFixture {
    std::vector<uint8_t> data = std::vector<uint8_t>(8101);
    std::vector<uint8_t> scrambling = std::vector<uint8_t>(33372);
    std::vector<sigmd_cf32> table = std::vector<sigmd_cf32>(4 * 256);
    std::vector<sigmd_cf32> out = std::vector<sigmd_cf32>(33372);
    uint8_t order[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    MapFixture()
    {
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 73 + 11);
        dvbs2_pl_scrambling_init(scrambling.data(), 33372, 3);
        for (size_t i = 0; i < table.size(); ++i)
            table[i] = {float(i), -float(i)};
    }
};

void BM_MapKernel(benchmark::State& state)
{
    const int type = static_cast<int>(state.range(0)), bits = type + 2;
    MapFixture f;
    const int symbols = 64800 / bits;
    for (auto _ : state) {
        dvbs2_map_kernels[DVBS2_OUT_FLOAT][type](f.out.data(), symbols, f.data.data(), 0, symbols, f.order,
                                                  f.table.data(), f.scrambling.data());
        benchmark::DoNotOptimize(f.out.data());
    }
    state.SetItemsProcessed(state.iterations() * symbols);
}
BENCHMARK(BM_MapKernel)->Arg(1)->Arg(2)->Arg(3)->Arg(6);

void BM_MapPerBit(benchmark::State& state)
{
    const int type = static_cast<int>(state.range(0)), bits = type + 2;
    MapFixture f;
    const int symbols = 64800 / bits;
    for (auto _ : state) {
        for (int s = 0; s < symbols; ++s) {
            int label = 0;
            for (int c = 0; c < bits; ++c) {
                const int pos = f.order[c] * symbols + s;
                label |= ((f.data[size_t(pos >> 3)] >> (7 - (pos & 7))) & 1) << (bits - 1 - c);
            }
            f.out[size_t(s)] = f.table[size_t((f.scrambling[size_t(s)] << bits) | label)];
        }
        benchmark::DoNotOptimize(f.out.data());
    }
    state.SetItemsProcessed(state.iterations() * symbols);
}
BENCHMARK(BM_MapPerBit)->Arg(1)->Arg(2)->Arg(3)->Arg(6);

// DVB-S modulator at 27.5 Msym/s, rate 3/4, symbol bytes.
void BM_DvbsMod(benchmark::State& state)
{
    dvbs_mod_params p{};
    sigmd_mod_default_params(&dvbs_modulator, &p);
    p.h.output_format = static_cast<int>(state.range(0));
    p.h.level = 1.0f;
    p.code_rate = 2;
    Count out;
    p.h.opaque = &out;
    p.h.write_cb = Counted;
    ModHandle h(sigmd_mod_open(&dvbs_modulator, &p));
    if (!h) {
        state.SkipWithError("open failed");
        return;
    }
    const auto ts = Packets(2000);
    for (auto _ : state)
        sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size()));
    // Format 5 packs four symbols per byte, format 3 and 7 hold one.
    const double symbols = double(out.bytes) * (p.h.output_format == SIGMD_FMT_SYM2 ? 4 : 1);
    state.counters["realtime"] = benchmark::Counter(symbols / 27.5e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DvbsMod)->Arg(SIGMD_FMT_SYM2)->Arg(SIGMD_FMT_SYMBOL)->Unit(benchmark::kMillisecond);

// DVB-S demodulator at 27.5 Msym/s from 36.67 MHz complex float, arg 0 threads, arg 1
// code rate (3 = 5/6, 4 = 7/8).
void BM_DvbsDemod(benchmark::State& state)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)) {
        state.SkipWithError("needs AVX2");
        return;
    }
    const int rate = static_cast<int>(state.range(1));
    static std::map<int, std::pair<std::vector<uint8_t>, int64_t>> made;
    auto [it, fresh] = made.try_emplace(rate);
    if (fresh) {
        std::vector<uint8_t>& x = it->second.first;
        dvbs_mod_params p{};
        sigmd_mod_default_params(&dvbs_modulator, &p);
        p.h.output_format = SIGMD_FMT_CF32;
        p.h.level = 1.0f;
        p.h.multi_output = 1;
        p.h.sample_rate = {36666668, 1};
        p.code_rate = rate;
        p.h.opaque = &x;
        p.h.write_cb = [](void* o, const void* d, int n, const void*) {
            auto* v = static_cast<std::vector<uint8_t>*>(o);
            v->insert(v->end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
        };
        ModHandle h(sigmd_mod_open(&dvbs_modulator, &p));
        sigmd_mod_set_noise(h.get(), 0, 1, 12.0f, 1);
        const auto ts = Packets(64);
        while (x.size() < size_t(8) * 36666668 / 10) {  // 0.1 s
            sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size()));
            it->second.second += 64;
        }
    }
    const std::vector<uint8_t>& signal = it->second.first;
    const int64_t sent = it->second.second;
    dvbs_demod_params dp{};
    sigmd_demod_default_params(dvbs_demodulator, &dp);
    dp.h.threads = static_cast<int>(state.range(0));
    dp.code_rate = rate;
    // Untimed run first: whole packets in order, all but those of acquisition and delay.
    S2Received check;
    dp.h.opaque = &check;
    dp.h.write_cb = CheckS2Packet;
    {
        Demod d(sigmd_demod_open(dvbs_demodulator, &dp));
        if (d)
            sigmd_demod_write(d.get(), signal.data(), static_cast<int>(signal.size()));
    }
    if (check.bad > 0 || check.good < sent * 3 / 4 || check.good > sent) {
        state.SkipWithError("the receiver does not give the transport stream back");
        return;
    }
    int64_t packets = 0;
    dp.h.opaque = &packets;
    dp.h.write_cb = [](void* o, int, const uint8_t*, int, int, const time_stamp*) { ++*static_cast<int64_t*>(o); };
    for (auto _ : state) {
        Demod d(sigmd_demod_open(dvbs_demodulator, &dp));
        if (!d) {
            state.SkipWithError("open failed");
            break;
        }
        sigmd_demod_write(d.get(), signal.data(), static_cast<int>(signal.size()));
    }
    const double seconds = double(signal.size() / 8) / 36666668.0;
    state.counters["realtime"] = benchmark::Counter(seconds * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["packets"] = double(packets);
}
BENCHMARK(BM_DvbsDemod)->ArgsProduct({{1, 2}, {3, 4}})->Args({4, 4})->Args({8, 4})->Unit(benchmark::kMillisecond)->UseRealTime();

// The tracking pass's per-symbol work in groups of eight, arg 0 decision kind (0 grid,
// 1 8PSK, 2 table), arg 1 the eight-lane kernel (1) or the portable code (0), with
// descrambling as in a frame's payload.
void BM_Dvbs2TrackGroup(benchmark::State& state)
{
    if (state.range(1) && !(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)) {
        state.SkipWithError("needs AVX2");
        return;
    }
    constexpr int kSymbols = 4096;
    std::vector<float> yr(kSymbols), yi(kSymbols), dr(kSymbols), di(kSymbols);
    std::vector<sigmd_cf32> out(kSymbols), table(32 * 32);
    for (int i = 0; i < kSymbols; ++i) {
        yr[size_t(i)] = 0.9f * std::cos(2.7f * float(i)) + 0.05f * std::sin(0.3f * float(i));
        yi[size_t(i)] = 0.9f * std::sin(2.7f * float(i)) + 0.05f * std::cos(0.7f * float(i));
        dr[size_t(i)] = (i * 7) % 4 == 0 ? 1.0f : (i * 7) % 4 == 2 ? -1.0f : 0.0f;
        di[size_t(i)] = (i * 7) % 4 == 1 ? 1.0f : (i * 7) % 4 == 3 ? -1.0f : 0.0f;
    }
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = {std::fabs(std::sin(0.37f * float(i))), std::fabs(std::cos(0.61f * float(i)))};
    const dvbs2_dd_group_fn fn = state.range(1) ? dvbs2_dd_group_avx2 : dvbs2_dd_group_portable;
    dvbs2_dd_group a{};
    a.nco = {0.8f, -0.6f};
    a.desc_lanes = 8;
    a.decision = static_cast<int>(state.range(0));
    a.table = table.data();
    a.table_scale = 31.0f;
    a.mu = 1.25e-5f;
    float sum = 0, phase = 0, er[8], ei[8];
    for (auto _ : state) {
        for (int k = 0; k < kSymbols; k += 8) {
            a.yr = yr.data() + k;
            a.yi = yi.data() + k;
            a.desc_re = dr.data() + k;
            a.desc_im = di.data() + k;
            phase += fn(&a, 8, out.data() + k, er, ei, &sum);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(phase);
    }
    state.SetItemsProcessed(state.iterations() * kSymbols);
}
BENCHMARK(BM_Dvbs2TrackGroup)->ArgsProduct({{0, 1, 2}, {0, 1}});

// The decision-directed pass over a 128-symbol segment of 8PSK with descrambling, arg 0
// the equaliser taps, arg 1 the pass with a group's values in registers (1) or its
// kernels one after the other (0).
void BM_Dvbs2DdPass(benchmark::State& state)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)) {
        state.SkipWithError("needs AVX2");
        return;
    }
    const int taps = static_cast<int>(state.range(0));
    float plane[4][PSK_PLANE];
    for (int i = 0; i < PSK_PLANE; ++i) {
        const float a = 0.785398f * float((i * 5) % 8) + 0.01f * float(i);
        plane[0][i] = std::cos(a);
        plane[1][i] = std::sin(a);
        plane[2][i] = 0.6f * std::cos(a + 0.3f);
        plane[3][i] = 0.6f * std::sin(a + 0.3f);
    }
    std::vector<sigmd_cf32> nco(PSK_NCO_SIZE), out(128);
    psk_nco_table(nco.data());
    std::vector<float> dr(4096), di(4096);
    for (size_t i = 0; i < dr.size(); ++i) {
        dr[i] = (i * 7) % 4 == 0 ? 1.0f : (i * 7) % 4 == 2 ? -1.0f : 0.0f;
        di[i] = (i * 7) % 4 == 1 ? 1.0f : (i * 7) % 4 == 3 ? -1.0f : 0.0f;
    }
    float w_re[64] = {}, w_im[64] = {};
    dvbs2_dd_loop l{};
    l.w_re = w_re;
    l.w_im = w_im;
    l.taps = taps;
    for (int p = 0; p < 4; ++p)
        l.plane[p] = plane[p];
    l.nco = nco.data();
    l.kp = 854456.5625f;
    l.ki = 85.44566f;
    l.leak = 0.99999922f;
    l.desc_re = dr.data();
    l.desc_im = di.data();
    l.desc_count = 4096;
    l.decision = DVBS2_DECIDE_8PSK;
    l.mu = 1.25e-5f;
    float sum = 0;
    for (auto _ : state) {
        // Fresh taps each time, so the loop state stays where a receiver's would.
        std::fill(w_re, w_re + 64, 0.0f);
        std::fill(w_im, w_im + 64, 0.0f);
        w_re[3 * taps / 4] = 1.0f;
        l.theta = 0;
        l.freq = 1000;
        sum += state.range(1) ? dvbs2_dd_pass_avx2(&l, out.data(), 128)
                              : dvbs2_dd_pass_steps(&l, out.data(), 128, sigmd_detail::psk_ffe_avx2,
                                                    dvbs2_dd_group_avx2, sigmd_detail::psk_adapt_avx2);
        benchmark::DoNotOptimize(out.data());
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_Dvbs2DdPass)->ArgsProduct({{16, 32, 64}, {0, 1}});

struct S2DemodSignal {
    std::vector<uint8_t> x;  // complex float samples
    int64_t sent = 0;        // packets in
};

// 0.2 s of shaped signal (4/3 samples per symbol, 20 dB) of a MODCOD and symbol rate, made
// once: every thread count demodulates the same signal.
const S2DemodSignal& S2DemodSignalOf(int modcod, int symbol_rate)
{
    static std::map<std::pair<int, int>, S2DemodSignal> made;
    const auto [it, fresh] = made.try_emplace({modcod, symbol_rate});
    S2DemodSignal& s = it->second;
    if (!fresh)
        return s;
    dvbs2_mod_params p{};
    sigmd_mod_default_params(&dvbs2_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4;
    p.h.shaping = 0;
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.multi_output = 1;
    p.h.shaping = 1;
    p.symbol_rate = symbol_rate;
    p.modcod = modcod;
    p.h.opaque = &s.x;
    p.h.write_cb = [](void* o, const void* d, int n, const void*) {
        auto* v = static_cast<std::vector<uint8_t>*>(o);
        v->insert(v->end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    };
    ModHandle h(sigmd_mod_open(&dvbs2_modulator, &p));
    sigmd_mod_set_noise(h.get(), 0, 1, 20.0f, 1);
    const auto ts = Packets(64);
    while (s.x.size() < size_t(8) * size_t(symbol_rate) * 4 / 3 / 5) {
        sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size()));
        s.sent += 64;
    }
    return s;
}

// The soft demapper alone on one normal frame of 32APSK symbols near their points (the
// first 32APSK shape), arg 0 the form: 0 portable, 1 four symbols a step (SSE2), 2 eight
// (AVX2). Each form is checked against the portable loop first. "realtime" is against 30
// Msym/s.
void BM_Dvbs2LabelMetrics(benchmark::State& state)
{
    const int form = static_cast<int>(state.range(0));
    const kvtest::CpuFlagsGuard guard;
    if ((form == 1 && !guard.Pin(SIGMD_CPU_SET_SSE2)) || (form == 2 && !guard.Has(SIGMD_CPU_AVX2))) {
        state.SkipWithError("the processor lacks this form");
        return;
    }
    constexpr int kBits = 5, kSymbols = 64800 / kBits;
    std::vector<sigmd_cf32> table(DVBS2X_CONSTELLATION_POINTS), z(kSymbols);
    int offsets[7];
    dvbs2x_build_constellations(table.data(), offsets, 0);
    const sigmd_cf32* points = &table[size_t(offsets[DVBS2_TYPE_32APSK])];
    for (int i = 0; i < kSymbols; ++i) {
        const sigmd_cf32 p = points[(i * 13 + i / 7) % 32];
        z[size_t(i)] = {p.re + 0.08f * std::sin(0.37f * float(i)), p.im + 0.08f * std::cos(0.71f * float(i))};
    }
    auto run = [&](float (*metric)[DVBS2_METRIC_BLOCK], int k0, bool portable) {
        const int m = std::min(DVBS2_METRIC_BLOCK, kSymbols - k0);
        if (portable)
            dvbs2_label_metrics_portable(metric, points, kBits, z.data(), kSymbols, k0, m);
        else if (form == 2)
            dvbs2_label_metrics_avx2(metric, points, kBits, z.data(), kSymbols, k0, m);
        else
            dvbs2_label_metrics(metric, points, kBits, z.data(), kSymbols, k0, m);
    };
    // Each symbol lies nearest its own point, so each bit's metric has the sign of the
    // point's label bit (positive for 0); the vector forms also give the loop's values.
    static float metric[8][DVBS2_METRIC_BLOCK], reference[8][DVBS2_METRIC_BLOCK];
    for (int k0 = 0; k0 < kSymbols; k0 += DVBS2_METRIC_BLOCK) {
        run(metric, k0, form == 0);
        run(reference, k0, true);
        bool ok = form == 0 || std::memcmp(metric, reference, sizeof metric) == 0;
        for (int k = 0; ok && k < std::min(DVBS2_METRIC_BLOCK, kSymbols - k0); ++k) {
            const int i = k0 + k, label = (i * 13 + i / 7) % 32;
            for (int b = 0; b < kBits; ++b)
                ok = ok && (metric[b][k] > 0) == (((label >> (kBits - 1 - b)) & 1) == 0);
        }
        if (!ok) {
            state.SkipWithError("the demapper's metrics are wrong");
            return;
        }
    }
    for (auto _ : state) {
        for (int k0 = 0; k0 < kSymbols; k0 += DVBS2_METRIC_BLOCK) {
            run(metric, k0, form == 0);
            benchmark::DoNotOptimize(metric);
        }
    }
    state.SetItemsProcessed(state.iterations() * kSymbols);
    state.counters["realtime"] =
        benchmark::Counter(double(kSymbols) / 30e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Dvbs2LabelMetrics)->DenseRange(0, 2);

} // namespace
// DVB-S2 demodulator on 0.2 s of shaped signal (4/3 samples per symbol, 20 dB):
// args MODCOD, symbol rate in kHz, threads. Acquisition is part of the run.
void BM_Dvbs2Demod(benchmark::State& state)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)) {
        state.SkipWithError("needs AVX2");
        return;
    }
    const int modcod = static_cast<int>(state.range(0));
    const int symbol_rate = static_cast<int>(state.range(1)) * 1000;
    const S2DemodSignal& signal = S2DemodSignalOf(modcod, symbol_rate);
    const std::vector<uint8_t>& x = signal.x;
    const int64_t sent = signal.sent;
    dvbs2_demod_params dp{};
    sigmd_demod_default_params(dvbs2_demodulator, &dp);
    dp.h.sample_rate = float(symbol_rate) * 4.0f / 3.0f;
    dp.h.threads = static_cast<int>(state.range(2));
    dp.symbol_rate = symbol_rate;
    // Untimed run first: the packets come back whole and in order, all but those of
    // acquisition (up to a tenth of the signal at the lower rates) and of the frames
    // still in the modulator.
    S2Received check;
    dp.h.opaque = &check;
    dp.h.write_cb = CheckS2Packet;
    {
        Demod d(sigmd_demod_open(dvbs2_demodulator, &dp));
        if (d)
            sigmd_demod_write(d.get(), x.data(), static_cast<int>(x.size()));
    }
    if (check.bad > 0 || check.good < sent * 3 / 4 || check.good > sent) {
        state.SkipWithError("the receiver does not give the transport stream back");
        return;
    }
    int64_t packets = 0;
    dp.h.opaque = &packets;
    dp.h.write_cb = [](void* o, int, const uint8_t*, int, int, const time_stamp*) { ++*static_cast<int64_t*>(o); };
    // The checking pass times one run, which would repeat the checked one: it counts that.
    const bool smoke = kvtest::BenchSmokePass();
    for (auto _ : state) {
        if (smoke) {
            packets += check.good + check.bad;
            continue;
        }
        Demod d(sigmd_demod_open(dvbs2_demodulator, &dp));
        if (!d) {
            state.SkipWithError("open failed");
            break;
        }
        sigmd_demod_write(d.get(), x.data(), static_cast<int>(x.size()));
    }
    const double seconds = double(x.size() / 8) / (double(symbol_rate) * 4 / 3);
    state.counters["realtime"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["packets"] = double(packets);
}
BENCHMARK(BM_Dvbs2Demod)
    ->ArgsProduct({{34}, {45000}, {1, 2, 4, 8}})
    ->ArgsProduct({{14, 56}, {27500}, {1, 2, 4, 8}})
    ->ArgsProduct({{56}, {30000}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
