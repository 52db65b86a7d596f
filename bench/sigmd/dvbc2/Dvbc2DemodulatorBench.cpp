// DVB-C2 demodulator: 8 MHz, one data slice of 3408 carriers, 1024-QAM 5/6 64800-bit
// frames at 32 dB, complex float in at the OFDM rate, raw baseband frames out. The
// counter gives the multiple of real time (seconds of signal per wall-clock second)
// with 1, 2 and 4 threads; the second benchmark adds the iteration allowance, 1 dB above
// the lowest SNR the signal is received at without failed frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "support/AwgnSignal.h"
#include "support/BenchCheck.h"
#include "support/TsPackets.h"
#include "core/utils.h"
#include "dvbc2/dvbc2_dec.h"
#include "dvbc2/dvbc2_enc.h"

namespace {

struct C2Sent {
    std::vector<sigmd_cf32> samples;
    std::vector<std::vector<uint8_t>> frames;  // baseband frames before scrambling
};

// The modulator's five frames without noise.
const C2Sent& C2CleanSignal()
{
    static const C2Sent sent = [] {
        C2Sent t;
        std::vector<sigmd_cf32>& x = t.samples;
        dvbc2_params p;
        sigmd_mod_default_params(&dvbc2_modulator, &p);
        p.guard_interval = 0;
        p.h.output_format = SIGMD_FMT_CF32;
        p.h.opaque = &x;
        p.h.write_cb = [](void* o, const void* data, int n, const void*) {
            auto* v = static_cast<std::vector<sigmd_cf32>*>(o);
            const auto* c = static_cast<const sigmd_cf32*>(data);
            v->insert(v->end(), c, c + n / 8);
        };
        p.trace_opaque = &t.frames;
        p.trace_cb = [](void* o, int code, int, const void* data, int count, int, float, int) {
            const auto* b = static_cast<const uint8_t*>(data);
            if (code == 0)
                static_cast<std::vector<std::vector<uint8_t>>*>(o)->emplace_back(b, b + count);
        };
        dvbc2_plp_params plp{};
        plp.plp_id = 1;
        plp.plp_type = 2;
        plp.payload_type = 3;
        plp.fec_type = 1;
        plp.modulation = 4;
        plp.code_rate = 4;
        plp.psisi_reprocessing = 1;
        dvbc2_dslice_params slice = {0, 71, -71, 71, 0, 0, 0, 0, 0, 1, &plp};
        p.nb_dslices = 1;
        p.dslices = &slice;
        dvbc2_mod* s = dvbc2_modulate_init(&p);
        if (!s)
            return t;
        const std::vector<uint8_t> ts = kvtest::IndexedPackets(2000);
        const size_t want = static_cast<size_t>(5 * dvbc2_frame_samples(&p));
        while (x.size() < want)
            if (dvbc2_modulate_write(s, 0, ts.data(), static_cast<int>(ts.size())) < 0)
                break;
        dvbc2_modulate_end(s);
        return t;
    }();
    return sent;
}

// The signal with noise for an SNR of snr_db over the occupied carriers, made once per
// SNR (a search asks for a few).
const std::vector<sigmd_cf32>& C2DemodSignal(double snr_db)
{
    static std::map<double, std::vector<sigmd_cf32>> made;
    auto it = made.find(snr_db);
    if (it != made.end())
        return it->second;
    if (made.size() > 2)
        made.clear();
    std::vector<sigmd_cf32> x = C2CleanSignal().samples;
    const double sigma = std::sqrt(kvtest::MeanPower(x) * std::pow(10.0, -snr_db / 10) * 3409.0 / 8192.0);
    kvtest::AddGaussianNoise(x, sigma, 32);
    return made.emplace(snr_db, std::move(x)).first->second;
}

struct C2DemodCount {
    int64_t frames = 0;
    int64_t failed = 0;
    double iterations = 0;  // mean LDPC iterations per FECFrame
    std::vector<std::vector<uint8_t>>* keep = nullptr;
    // two of the five frames are received whole: about 470 FECFrames
    bool ErrorFree() const { return frames > 400 && failed == 0; }
};

// The kept frames are a gap-free run of the sent ones.
bool C2FramesAsSent(const std::vector<std::vector<uint8_t>>& got)
{
    const std::vector<std::vector<uint8_t>>& sent = C2CleanSignal().frames;
    if (got.empty())
        return false;
    const auto start = std::find(sent.begin(), sent.end(), got.front());
    return sent.end() - start >= static_cast<std::ptrdiff_t>(got.size()) && std::equal(got.begin(), got.end(), start);
}

// Frames delivered and failed for one pass of the signal; keep (may be null) gets the
// frames.
C2DemodCount C2DemodRun(int threads, int allowance, double snr_db,
                        std::vector<std::vector<uint8_t>>* keep = nullptr)
{
    C2DemodCount c;
    c.keep = keep;
    dvbc2_demod_params p;
    sigmd_demod_default_params(dvbc2_demodulator, &p);
    p.h.threads = threads;
    p.h.sample_rate = static_cast<float>(8e6 * 8 / 7);
    p.rate_track_disable = 1;
    p.ldpc_its_allowance = allowance;
    p.h.opaque = &c;
    p.h.write_cb = [](void* o, int, const uint8_t* data, int length, int flag, const time_stamp*) {
        auto* k = static_cast<C2DemodCount*>(o);
        ++k->frames;
        k->failed += flag ? 1 : 0;
        if (k->keep)
            k->keep->emplace_back(data, data + length);
    };
    sigmd_demod_instance* s = sigmd_demod_open(dvbc2_demodulator, &p);
    if (!s)
        return c;
    sigmd_demod_plp_open(s, 1, 1, 2);
    const std::vector<sigmd_cf32>& x = C2DemodSignal(snr_db);
    const auto* bytes = reinterpret_cast<const uint8_t*>(x.data());
    const size_t total = x.size() * sizeof(sigmd_cf32);
    for (size_t at = 0; at < total; at += 65536)
        sigmd_demod_write(s, bytes + at, static_cast<int>(std::min<size_t>(65536, total - at)));
    dvbc2_demod_info info;
    dvbc2_demod_get_info(s, &info);
    if (info.nb_plps == 1 && info.plps[0].its_frames > 0)
        c.iterations = static_cast<double>(info.plps[0].its_sum) / static_cast<double>(info.plps[0].its_frames);
    sigmd_free(info.plps);
    sigmd_demod_close(s);
    return c;
}

// The lowest SNR (0.1 dB steps) at which the signal is received without a failed
// FECFrame on the full iteration count; 0 when 32 dB is not enough.
double C2LowestErrorFreeSnr()
{
    static const double lowest = [] {
        int lo = 200, hi = 320;  // tenths of a dB: lo fails (assumed), hi must not
        if (!C2DemodRun(4, 0, hi / 10.0).ErrorFree())
            return 0.0;
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            (C2DemodRun(4, 0, mid / 10.0).ErrorFree() ? hi : lo) = mid;
        }
        return hi / 10.0;
    }();
    return lowest;
}

void C2DemodBench(benchmark::State& state, int allowance, double snr_db)
{
    const int threads = static_cast<int>(state.range(0));
    std::vector<std::vector<uint8_t>> got;
    const C2DemodCount check = C2DemodRun(threads, allowance, snr_db, &got);
    if (!kvtest::BenchCheck(state, check.ErrorFree(), "the signal is not received without failed frames") ||
        !kvtest::BenchCheck(state, C2FramesAsSent(got), "the frames received are not the frames sent"))
        return;
    // The checking pass times one run, which would repeat the checked one: it takes that.
    const bool smoke = kvtest::BenchSmokePass();
    int64_t samples = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(smoke ? check : C2DemodRun(threads, allowance, snr_db));
        samples += static_cast<int64_t>(C2DemodSignal(snr_db).size());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(samples) / (8e6 * 8 / 7), benchmark::Counter::kIsRate);
    state.counters["snr_db"] = snr_db;
    state.counters["iterations"] = check.iterations;
}

void BM_Dvbc2Demodulate(benchmark::State& state)
{
    C2DemodBench(state, 0, 32);
}
// With the iteration allowance, 1 dB above the lowest error-free SNR (found first on
// full iterations; the checking pass keeps 32 dB rather than search).
void BM_Dvbc2DemodulateAllowance(benchmark::State& state)
{
    double snr_db = 32;
    if (!kvtest::BenchSmokePass()) {
        const double lowest = C2LowestErrorFreeSnr();
        if (!kvtest::BenchCheck(state, lowest > 0, "no error-free SNR up to 32 dB"))
            return;
        snr_db = lowest + 1;
        state.counters["lowest_snr_db"] = lowest;
    }
    C2DemodBench(state, 20, snr_db);
}
BENCHMARK(BM_Dvbc2Demodulate)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Dvbc2DemodulateAllowance)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
