// The ATSC-M/H exciter (with the tests' group template) beside the plain 8-VSB
// modulator on the same transport stream (four fields a write to an open instance),
// symbol output on one core. "realtime" is
// the signal time produced per second of run time.
#include <benchmark/benchmark.h>

#include <vector>

#include "sigmd/vsb/VsbMhStream.h"
#include "support/BenchCheck.h"
#include "vsb/vsb_mh.h"
#include "vsb/vsb_mod.h"

namespace {

struct AtscMhBenchOut {
    int64_t bytes = 0;
};

void AtscMhBenchCount(void* opaque, const void*, int length, const void*)
{
    static_cast<AtscMhBenchOut*>(opaque)->bytes += length;
}

const std::vector<uint8_t>& AtscMhBenchStream()
{
    static const std::vector<uint8_t> s = [] {
        std::vector<uint8_t> v;
        for (const auto& p : vsb_mh_test::MhStream(312 * 4, 0))
            v.insert(v.end(), p.begin(), p.end());
        return v;
    }();
    return s;
}

// 0: plain 8-VSB, 1: M/H exciter.
void BM_AtscMhExciter(benchmark::State& st)
{
    const bool mh = st.range(0) == 1;
    const std::vector<uint8_t>& ts = AtscMhBenchStream();
    const auto t = vsb_mh_test::MhTestTemplate(0);
    atsc_mod_params p;
    sigmd_mod_default_params(&atsc_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4_ATSC;
    p.h.output_format = SIGMD_FMT_SYM4_ATSC;  // two symbol indexes a byte
    AtscMhBenchOut out;
    p.h.opaque = &out;
    p.h.write_cb = AtscMhBenchCount;
    auto open = [&] { return mh ? atsc_mod_open_mh(&p, t.get()) : atsc_modulator.open(&p); };
    // Every packet comes out: 312 data segments and one sync a field, 416 bytes each.
    void* s = open();
    if (!kvtest::BenchCheck(st, s != nullptr, "the modulator does not open"))
        return;
    atsc_modulator.write(s, 0, ts.data(), static_cast<int>(ts.size()));
    atsc_modulator.close(s);
    const int64_t packets = static_cast<int64_t>(ts.size() / 188);
    if (!kvtest::BenchCheck(st, out.bytes == (packets + packets / 312) * 416, "not every packet came out"))
        return;
    s = open();
    for (auto _ : st)
        atsc_modulator.write(s, 0, ts.data(), static_cast<int>(ts.size()));
    atsc_modulator.close(s);
    const double seconds = static_cast<double>(packets + packets / 312) * 832.0 * 143.0 / 1539000000.0;
    st.counters["realtime"] =
        benchmark::Counter(seconds * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AtscMhExciter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
