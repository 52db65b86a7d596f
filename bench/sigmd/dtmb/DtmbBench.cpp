// DTMB modulator throughput as a multiple of real time (counter "realtime"), and the
// shares of its stages: LDPC coding of one FEC block, frame construction (interleaving,
// mapping and, with 3780 carriers, the transform).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "support/BenchCheck.h"
#include "dtmb/dtmb_internal.h"
#include "dtmb/dtmb_mod.h"

namespace {

void Discard(void*, const void*, int, const void*) {}

dtmb_params Params(int64_t which)
{
    dtmb_params p;
    sigmd_mod_default_params(&dtmb_modulator, &p);
    p.h.write_cb = Discard;
    if (which == 1) {  // 64QAM 0.8, PN945, single carrier
        p.code_rate = 2;
        p.header_mode = 2;
        p.carrier_mode = 0;
    }
    return p;
}

std::vector<uint8_t> Packets(int n)
{
    std::vector<uint8_t> ts(188 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        ts[188 * static_cast<size_t>(i)] = 0x47;
        for (int k = 1; k < 188; ++k)
            ts[188 * static_cast<size_t>(i) + k] = static_cast<uint8_t>(i * 31 + k);
    }
    return ts;
}

// Output samples of ten writes of the packets, by a counting callback.
double CountedSamples(dtmb_params p, const std::vector<uint8_t>& ts)
{
    double bytes = 0;
    p.h.opaque = &bytes;
    p.h.write_cb = [](void* o, const void*, int length, const void*) { *static_cast<double*>(o) += length; };
    void* inst = dtmb_modulator.open(&p);
    if (inst == nullptr)
        return -1;
    for (int i = 0; i < 10; ++i)
        dtmb_modulator.write(inst, 0, ts.data(), static_cast<int>(ts.size()));
    dtmb_modulator.close(inst);
    return bytes / (p.h.output_format == SIGMD_FMT_CS16 ? 4 : 8);
}

void BM_DtmbModulate(benchmark::State& st)
{
    dtmb_params p = Params(st.range(0));
    {
        // Checked before timing: the samples delivered follow the stream's ratio, short of
        // what is still queued (at most a few frames of 4725 samples).
        frac64 r{};
        dtmb_modulator.stream_rate(&r, 0, &p);
        const auto packets = Packets(240);
        const double want = 10.0 * static_cast<double>(packets.size()) * r.num / r.den;
        const double got = CountedSamples(p, packets);
        if (!kvtest::BenchCheck(st, got <= want + 1 && got >= want - 3 * 4725, "the output does not follow the stream ratio"))
            return;
    }
    void* inst = dtmb_modulator.open(&p);
    frac64 ratio{}, rate{};
    dtmb_modulator.stream_rate(&ratio, 0, &p);
    dtmb_modulator.sample_rate(&rate, &p);
    const auto ts = Packets(240);
    double samples = 0;
    for (auto _ : st) {
        dtmb_modulator.write(inst, 0, ts.data(), static_cast<int>(ts.size()));
        samples += static_cast<double>(ts.size()) * ratio.num / ratio.den;
    }
    dtmb_modulator.close(inst);
    st.counters["realtime"] = benchmark::Counter(samples * rate.den / rate.num, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DtmbModulate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One FEC block (BCH, LDPC, codeword assembly) of the rate.
void BM_DtmbFecBlock(benchmark::State& st)
{
    dtmb_params p = Params(0);
    p.code_rate = static_cast<int32_t>(st.range(0));
    auto* s = static_cast<dtmb_context*>(dtmb_modulator.open(&p));
    std::vector<uint8_t> block(752, 0x5A), cw(DTMB_CODEWORD_BYTES);
    for (auto _ : st) {
        dtmb_fec_encode(s, cw.data(), block.data());
        benchmark::DoNotOptimize(cw.data());
    }
    dtmb_modulator.close(s);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DtmbFecBlock)->Arg(0)->Arg(2);

// One frame from its data symbols: interleaving, system information, header, mapping,
// and the transform in 3780-carrier mode.
void BM_DtmbBuildFrame(benchmark::State& st)
{
    dtmb_params p = Params(st.range(0));
    auto* s = static_cast<dtmb_context*>(dtmb_modulator.open(&p));
    for (auto _ : st) {
        dtmb_build_frame(s);
        benchmark::DoNotOptimize(s->frame);
    }
    dtmb_modulator.close(s);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DtmbBuildFrame)->Arg(0)->Arg(1);

} // namespace
BENCHMARK_MAIN();
