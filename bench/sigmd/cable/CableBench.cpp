// Cable QAM and ATSC VSB on one core at their default rates. "realtime" is the signal
// time handled per second of run time (above 1: faster than real time).
#include <benchmark/benchmark.h>

#include <vector>

#include "support/BenchCheck.h"
#include "core/owned.h"
#include "dvbc/dvbc_dec.h"
#include "dvbc/dvbc_mod.h"
#include "j83b/qamb_dec.h"
#include "j83b/qamb_mod.h"
#include "vsb/atsc_dec.h"
#include "vsb/vsb_mod.h"

namespace {

using ModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using Demod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

std::vector<uint8_t> Packets(uint32_t first, uint32_t count)
{
    std::vector<uint8_t> s(188 * static_cast<size_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = s.data() + 188 * static_cast<size_t>(i);
        p[0] = 0x47;
        for (int k = 1; k < 188; ++k)
            p[k] = static_cast<uint8_t>((first + i) * 31 + k);
    }
    return s;
}

void Append(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<uint8_t>*>(opaque);
    const auto* p = static_cast<const uint8_t*>(data);
    v->insert(v->end(), p, p + length);
}

void Discard(void*, const void*, int, const void*) {}

// `seconds` of complex float signal of a modulator class at its default output rate.
template <class Params>
std::vector<uint8_t> Signal(const sigmd_mod_class* cls, Params p, double seconds, double* rate, int64_t* sent)
{
    std::vector<uint8_t> out;
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.level = 1.0f;
    p.h.multi_output = 1;
    p.h.opaque = &out;
    p.h.write_cb = Append;
    frac64 r{};
    sigmd_mod_get_sample_rate(cls, &r, &p);
    *rate = static_cast<double>(r.num) / static_cast<double>(r.den);
    ModHandle h(sigmd_mod_open(cls, &p));
    sigmd_mod_set_noise(h.get(), 0, 1, 35.0f, 1);
    const auto bytes = static_cast<size_t>(seconds * *rate) * 8;
    for (uint32_t first = 0; out.size() < bytes; first += 64) {
        const auto ts = Packets(first, 64);
        sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size()));
        *sent += 64;
    }
    return out;
}

struct CableReceived {
    int64_t good = 0, bad = 0;
    int last = -1;
};

// A packet of Packets(): its number mod 256 follows from byte 1 (223 is 31's inverse mod
// 256) and must follow the previous one.
void CheckCablePacket(void* opaque, int, const uint8_t* data, int length, int, const time_stamp*)
{
    auto* r = static_cast<CableReceived*>(opaque);
    const int n = length == 188 ? ((data[1] - 1) * 223) & 255 : -1;
    bool ok = n >= 0 && data[0] == 0x47 && (r->last < 0 || n == ((r->last + 1) & 255));
    for (int k = 2; ok && k < 188; ++k)
        ok = data[k] == static_cast<uint8_t>(n * 31 + k);
    ++(ok ? r->good : r->bad);
    r->last = n;
}

// An untimed run first: whole packets of the sent stream in order, at least a third of
// them (acquisition and the receiver's delay take 0.1-0.2 s of the signal).
template <class Params>
void RunDemod(benchmark::State& state, const sigmd_demod_class* dc, Params dp, const std::vector<uint8_t>& x,
              double rate, int64_t sent)
{
    dp.h.sample_rate = static_cast<float>(rate);
    CableReceived check;
    dp.h.opaque = &check;
    dp.h.write_cb = CheckCablePacket;
    {
        Demod d(sigmd_demod_open(dc, &dp));
        if (d)
            sigmd_demod_write(d.get(), x.data(), static_cast<int>(x.size()));
    }
    if (check.bad > 0 || check.good < sent / 3 || check.good > sent) {
        state.SkipWithError("the receiver does not give the transport stream back");
        return;
    }
    int64_t packets = 0;
    dp.h.opaque = &packets;
    dp.h.write_cb = [](void* o, int, const uint8_t*, int, int, const time_stamp*) { ++*static_cast<int64_t*>(o); };
    for (auto _ : state) {
        Demod d(sigmd_demod_open(dc, &dp));
        if (!d) {
            state.SkipWithError("open failed");
            break;
        }
        sigmd_demod_write(d.get(), x.data(), static_cast<int>(x.size()));
    }
    const double seconds = static_cast<double>(x.size() / 8) / rate;
    state.counters["realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["packets"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
}

void BM_DvbcDemod64(benchmark::State& state)
{
    dvbc_mod_params mp{};
    sigmd_mod_default_params(&dvbc_modulator, &mp);
    static double rate = 0;
    static int64_t sent = 0;
    static const auto x = Signal(&dvbc_modulator, mp, 0.2, &rate, &sent);
    dvbc_demod_params dp{};
    sigmd_demod_default_params(dvbc_demodulator, &dp);
    RunDemod(state, dvbc_demodulator, dp, x, rate, sent);
}
BENCHMARK(BM_DvbcDemod64)->Unit(benchmark::kMillisecond)->MinTime(kvtest::BenchMinTime(2.0));

void BM_DvbcDemod256(benchmark::State& state)
{
    dvbc_mod_params mp{};
    sigmd_mod_default_params(&dvbc_modulator, &mp);
    mp.qam_mode = 4;
    static double rate = 0;
    static int64_t sent = 0;
    static const auto x = Signal(&dvbc_modulator, mp, 0.2, &rate, &sent);
    dvbc_demod_params dp{};
    sigmd_demod_default_params(dvbc_demodulator, &dp);
    dp.constellation = 4;
    RunDemod(state, dvbc_demodulator, dp, x, rate, sent);
}
BENCHMARK(BM_DvbcDemod256)->Unit(benchmark::kMillisecond)->MinTime(kvtest::BenchMinTime(2.0));

void BM_QambDemod256(benchmark::State& state)
{
    qamb_mod_params mp{};
    sigmd_mod_default_params(&qamb_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYMBOL;
    mp.qam_mode = 1;
    mp.interleave_mode = 6;
    static double rate = 0;
    static int64_t sent = 0;
    static const auto x = Signal(&qamb_modulator, mp, 0.3, &rate, &sent);
    qamb_demod_params dp{};
    sigmd_demod_default_params(qamb_demodulator, &dp);
    dp.qam_type = 1;
    dp.symbol_rate = 5360537;
    RunDemod(state, qamb_demodulator, dp, x, rate, sent);
}
BENCHMARK(BM_QambDemod256)->Unit(benchmark::kMillisecond)->MinTime(kvtest::BenchMinTime(2.0));

void BM_AtscDemod(benchmark::State& state)
{
    atsc_mod_params mp{};
    sigmd_mod_default_params(&atsc_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYM4_ATSC;
    static double rate = 0;
    static int64_t sent = 0;
    static const auto x = Signal(&atsc_modulator, mp, 0.4, &rate, &sent);
    atsc_demod_params dp{};
    sigmd_demod_default_params(atsc_demodulator, &dp);
    dp.start_delay_ms = 2;
    RunDemod(state, atsc_demodulator, dp, x, rate, sent);
}
BENCHMARK(BM_AtscDemod)->Unit(benchmark::kMillisecond)->MinTime(kvtest::BenchMinTime(2.0));

// A modulator to complex int16 through its shaping chain, 0.1 s of signal per run.
template <class Params>
void RunMod(benchmark::State& state, const sigmd_mod_class* cls, Params p)
{
    p.h.output_format = SIGMD_FMT_CS16;
    p.h.write_cb = Discard;
    frac64 r{}, per{};
    sigmd_mod_get_sample_rate(cls, &r, &p);
    sigmd_mod_get_input_rate(cls, &per, 0, &p);
    const double rate = static_cast<double>(r.num) / static_cast<double>(r.den);
    const double bytes_per_second = static_cast<double>(per.num) / static_cast<double>(per.den);
    const auto packets = static_cast<uint32_t>(0.1 * bytes_per_second / 188);
    const auto ts = Packets(0, packets);
    for (auto _ : state) {
        ModHandle h(sigmd_mod_open(cls, &p));
        sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size()));
    }
    state.counters["realtime"] = benchmark::Counter(packets * 188.0 / bytes_per_second *
                                                        static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["rate_hz"] = rate;
}

void BM_DvbcMod(benchmark::State& state)
{
    dvbc_mod_params p{};
    sigmd_mod_default_params(&dvbc_modulator, &p);
    RunMod(state, &dvbc_modulator, p);
}
BENCHMARK(BM_DvbcMod)->Unit(benchmark::kMillisecond);

void BM_QambMod256(benchmark::State& state)
{
    qamb_mod_params p{};
    sigmd_mod_default_params(&qamb_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYMBOL;
    p.qam_mode = 1;
    RunMod(state, &qamb_modulator, p);
}
BENCHMARK(BM_QambMod256)->Unit(benchmark::kMillisecond);

void BM_AtscMod(benchmark::State& state)
{
    atsc_mod_params p{};
    sigmd_mod_default_params(&atsc_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4_ATSC;
    RunMod(state, &atsc_modulator, p);
}
BENCHMARK(BM_AtscMod)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
