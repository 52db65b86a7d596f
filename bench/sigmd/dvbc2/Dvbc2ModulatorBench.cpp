// DVB-C2 modulator: 8 MHz, one data slice of 3408 carriers, 1024-QAM 5/6 64800-bit
// frames, TS in, complex int16 out. The counter gives the multiple of real time
// (seconds of signal per CPU second) on one core.
#include <benchmark/benchmark.h>

#include <vector>

#include "support/BenchCheck.h"
#include "support/TsPackets.h"
#include "dvbc2/dvbc2_enc.h"

namespace {

// Holds one modulator together with the parameters it was opened with and the counters its
// callbacks update. The output is only counted, never stored.
struct C2Bench {
    dvbc2_params p;
    dvbc2_plp_params plp{};
    dvbc2_dslice_params slice{};
    dvbc2_mod* s = nullptr;
    int64_t samples = 0;
    // Value of samples when each frame start was reported; the difference of two neighbours is a
    // frame length.
    std::vector<int64_t> frame_starts;

    C2Bench()
    {
        sigmd_mod_default_params(&dvbc2_modulator, &p);
        p.guard_interval = 0;
        p.h.opaque = this;
        // The callback length is in bytes, and one complex int16 sample takes 4.
        p.h.write_cb = [](void* o, const void*, int n, const void*) { static_cast<C2Bench*>(o)->samples += n / 4; };
        p.trace_opaque = this;
        p.trace_cb = [](void* o, int code, int, const void*, int, int, float, int first) {
            auto* b = static_cast<C2Bench*>(o);
            if (code == 5 && first)
                b->frame_starts.push_back(b->samples);
        };
        plp.plp_id = 1;
        plp.plp_type = 2;
        plp.payload_type = 3;
        plp.fec_type = 1;
        plp.modulation = 4;
        plp.code_rate = 4;
        plp.psisi_reprocessing = 1;
        // The parameters form a chain of pointers into this object: p refers to slice, and slice
        // to plp.
        slice = {0, 71, -71, 71, 0, 0, 0, 0, 0, 1, &plp};
        p.nb_dslices = 1;
        p.dslices = &slice;
        s = dvbc2_modulate_init(&p);
    }
    ~C2Bench() { dvbc2_modulate_end(s); }
    // The callbacks hold this, and p and slice point at members, so a copy would still refer to
    // the original object.
    C2Bench(const C2Bench&) = delete;

    void Write(const std::vector<uint8_t>& ts)
    {
        // A write may take only part of the data, so the loop goes on from the first byte not
        // taken. A result of zero or less ends it and drops the rest.
        for (size_t at = 0; at < ts.size();) {
            const int n = dvbc2_modulate_write(s, 0, ts.data() + at, static_cast<int>(ts.size() - at));
            if (n <= 0)
                return;
            at += static_cast<size_t>(n);
        }
    }
};

void BM_Dvbc2Modulate(benchmark::State& state)
{
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(4000);
    {
        C2Bench check;
        if (!kvtest::BenchCheck(state, check.s != nullptr, "the modulator does not open"))
            return;
        // two whole frames: a frame start lies one frame length after the one before
        while (check.frame_starts.size() < 3)
            check.Write(ts);
        // Uses the second and third starts, so whatever precedes the second start does not enter
        // the measured length.
        if (!kvtest::BenchCheck(state, check.frame_starts[2] - check.frame_starts[1] == dvbc2_frame_samples(&check.p),
                                "frame length differs from dvbc2_frame_samples"))
            return;
    }
    // A new instance, so that samples holds only what the timed writes delivered.
    C2Bench b;
    for (auto _ : state)
        b.Write(ts);
    frac64 rate;
    dvbc2_get_sample_rate(&rate, &b.p);
    // The rate is the fraction num / den in samples per second, so its inverse is applied: at
    // 64000000 / 7, a count of 64000000 samples is 7 seconds.
    const double seconds = static_cast<double>(b.samples) * static_cast<double>(rate.den) / static_cast<double>(rate.num);
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Dvbc2Modulate)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
