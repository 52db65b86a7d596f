// The ATSC 3.0 modulator fed by a studio-to-transmitter tunnel beside the direct
// modulator on the same signal: three frames of the same record each way, as frames per
// second (counter "frames"); the tunnel's output is checked to equal the direct one.
#include <benchmark/benchmark.h>

#include <vector>

#include "atsc3/atsc3_stltp.h"
#include "sigmd/atsc3/Atsc3StltpStream.h"
#include "support/BenchCheck.h"

namespace {

using atsc3_stltp_test::Bytes;

// Compares two ways to the same frames, with one shared signal as the reference. The constructor
// runs the direct modulator, cuts its frames into tunnel packets and keeps the output expected
// from them; StltpSignal holds the single instance. BM_Atsc3StltpInput replays the packets through
// StltpBenchFeed, and BM_Atsc3StltpDirect makes as many frames from plain input. If ok is false,
// the packets and the expected bytes are empty and must not be used.
struct StltpBenchSignal {
    atsc3_stltp_test::DirectRun direct;
    std::vector<Bytes> tunnel;
    Bytes want;
    bool ok = false;
    StltpBenchSignal()
    {
        atsc3_test::Record r;
        if (!direct.Run(r, 4))
            return;
        atsc3_stltp_test::Tunnel t;
        tunnel = t.Cut(atsc3_stltp_test::InnerPackets(direct.frames, atsc3_stltp_test::TmOf(r.p, direct)));
        // Four frames were run but only the first three are expected, and the comparison in
        // BM_Atsc3StltpInput is exact, so a fourth in the tunnel's output would fail it.
        for (int i = 0; i < 3; ++i)
            want.insert(want.end(), direct.frames[static_cast<size_t>(i)].out[0].begin(),
                        direct.frames[static_cast<size_t>(i)].out[0].end());
        ok = true;
    }
};

// Built on the first call and then shared. Both benchmarks call it before their timed loop, so its
// cost is not measured, and either can run without the other.
const StltpBenchSignal& StltpSignal()
{
    static const StltpBenchSignal s;
    return s;
}

void StltpBenchAppend(void* opaque, const void* data, int length, const void*)
{
    auto* b = static_cast<Bytes*>(opaque);
    const auto* p = static_cast<const uint8_t*>(data);
    b->insert(b->end(), p, p + length);
}

void StltpBenchDrop(void*, const void*, int, const void*) {}

bool StltpBenchFeed(const StltpBenchSignal& s, sigmd_mod_write_cb cb, void* opaque)
{
    atsc3_stltp_params p;
    sigmd_mod_default_params(&atsc3_stltp_modulator, &p);
    p.h.write_cb = cb;
    p.h.opaque = opaque;
    sigmd_mod_handle* h = sigmd_mod_open(&atsc3_stltp_modulator, &p);
    if (!h)
        return false;
    // Each tunnel packet is one write, in the order it was cut. Opening and closing belong to the
    // run, as in the loop of the direct benchmark.
    for (const Bytes& t : s.tunnel)
        sigmd_mod_write(h, 0, t.data(), static_cast<int>(t.size()));
    sigmd_mod_close(h);
    return true;
}

void BM_Atsc3StltpInput(benchmark::State& st)
{
    const StltpBenchSignal& s = StltpSignal();
    if (!kvtest::BenchCheck(st, s.ok, "the direct modulator does not run"))
        return;
    Bytes out;
    if (!kvtest::BenchCheck(st, StltpBenchFeed(s, StltpBenchAppend, &out) && out == s.want,
                            "the tunnel's output differs from the direct modulator's"))
        return;
    for (auto _ : st)
        benchmark::DoNotOptimize(StltpBenchFeed(s, StltpBenchDrop, nullptr));
    st.counters["frames"] = benchmark::Counter(3.0 * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Atsc3StltpInput)->Unit(benchmark::kMillisecond);

int StltpBenchRead(void*, int, uint8_t* buffer, int capacity, const atsc3_input_time*)
{
    const int n = capacity < 188 ? capacity : 188;
    for (int i = 0; i < n; ++i)
        buffer[i] = static_cast<uint8_t>(i);
    return n;
}

void BM_Atsc3StltpDirect(benchmark::State& st)
{
    atsc3_test::Record r;
    // The check below compares lengths in bytes, so the sample format has to take as much room as
    // that of the reference signal.
    r.p.h.output_format = SIGMD_FMT_CS16;
    r.p.read_input = StltpBenchRead;
    Bytes out;
    r.p.h.write_cb = StltpBenchAppend;
    r.p.h.opaque = &out;
    sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
    if (!kvtest::BenchCheck(st, h != nullptr, "the direct modulator does not open"))
        return;
    // One write makes one frame, so three times its length must equal the three frames of the
    // reference; the contents are not compared.
    sigmd_mod_write(h, 0, nullptr, 0);
    sigmd_mod_close(h);
    const StltpBenchSignal& s = StltpSignal();
    if (!kvtest::BenchCheck(st, s.ok && out.size() * 3 == s.want.size(), "a frame has not the tunnel's length"))
        return;
    // The instance is closed at this point, and the next open takes the callback that drops the
    // output.
    r.p.h.write_cb = StltpBenchDrop;
    for (auto _ : st) {
        h = sigmd_mod_open(&atsc3_modulator, &r.p);
        for (int i = 0; i < 3; ++i)
            sigmd_mod_write(h, 0, nullptr, 0);
        sigmd_mod_close(h);
    }
    // Each iteration makes three frames, so 10 iterations in 2 s read 15.
    st.counters["frames"] = benchmark::Counter(3.0 * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Atsc3StltpDirect)->Unit(benchmark::kMillisecond);

}  // namespace
