// DVB-T on one core: 8 MHz, 8K, 64-QAM, rate 7/8, guard 1/32. "realtime" is the signal
// time handled per second of run time (above 1: faster than real time).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/job.h"
#include "core/owned.h"
#include "dvbt/dvbt_dec.h"
#include "dvbt/dvbt_mod.h"

namespace {

using ModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using Demod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;
using Queue = sigmd::COwned<sigmd_job_queue, &sigmd_job_queue_end>;

// 64/7 MHz, about 9.142857 MHz, is the elementary sample rate of an 8 MHz DVB-T channel; dividing
// a sample count by it gives seconds of signal.
constexpr double kSampleRate = 64e6 / 7;
// The 8192 useful samples of an 8K symbol plus a guard of 8192 / 32 = 256, so 8448 in all.
constexpr size_t kSymbol = 8192 + 256;
// A frame has 68 symbols: 68 * 8448 = 574464 complex samples, about 62.8 ms of signal.
constexpr size_t kFrame = 68 * kSymbol;

// The filler depends on first + i, so a caller that advances first by count continues one packet
// sequence. Packet 1, for example, has 31 + 1 = 32 in byte 1. The values wrap modulo 256, so the
// pattern repeats every 256 packets.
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

// The result borrows opaque, which has to stay valid for as long as a modulator opened with these
// parameters can call cb.
dvbt_mod_params ModParams(sigmd_mod_write_cb cb, void* opaque)
{
    dvbt_mod_params p{};
    sigmd_mod_default_params(&dvbt_modulator, &p);  // 8K, 64-QAM, 7/8, 1/32, 8 MHz
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.level = 1.0f;
    p.h.opaque = opaque;
    p.h.write_cb = cb;
    return p;
}

// One megaframe (8 frames) of signal: repeated, it stays a valid DVB-T signal whose
// transport stream only breaks inside the byte interleaver at each wrap.
const std::vector<float>& Megaframe()
{
    // Built on the first call and only read afterwards, so the parts of a job can share it. Each
    // Receiver constructor calls Megaframe through Frame, which keeps the modulation out of the
    // timed loops.
    static const std::vector<float> signal = [] {
        std::vector<float> out;
        auto p = ModParams(
            [](void* o, const void* data, int length, const void*) {
                auto* v = static_cast<std::vector<float>*>(o);
                const auto* f = static_cast<const float*>(data);
                // length is in bytes; length / 4 is the number of floats, two for each complex
                // sample.
                v->insert(v->end(), f, f + length / 4);
            },
            &out);
        ModHandle h(sigmd_mod_open(&dvbt_modulator, &p));
        // The output size ends the loop, not a packet count, so delay inside the modulator does
        // not matter. The target is 2 * 8 * 574464 = 9191424 floats.
        for (uint32_t first = 0; out.size() < 2 * 8 * kFrame; first += 256) {
            const auto ts = Packets(first, 256);
            sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size()));
        }
        // The last batch may overshoot. Cutting to exactly eight frames makes the wrap in
        // Receiver::Frame fall on a frame boundary.
        out.resize(2 * 8 * kFrame);
        return out;
    }();
    return signal;
}

void BM_DvbtModulate(benchmark::State& st)
{
    uint64_t samples = 0;
    // A CF32 sample takes 8 bytes, so length / 8 counts complex samples. The signal itself is
    // dropped.
    auto p = ModParams([](void* o, const void*, int length, const void*) { *static_cast<uint64_t*>(o) += length / 8; },
                       &samples);
    ModHandle h(sigmd_mod_open(&dvbt_modulator, &p));
    // 6048 data carriers * 68 symbols * 6 bits * 7/8 = 2159136 bits, and a packet takes 204 * 8 =
    // 1632 of them after RS coding: 1323 exactly.
    const auto ts = Packets(0, 1323);  // a frame's worth
    for (auto _ : st)
        sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size()));
    // The callback's count is used instead of an assumed frame per write, so the figure follows
    // what the modulator really put out.
    st.counters["realtime"] = benchmark::Counter(static_cast<double>(samples) / kSampleRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DvbtModulate)->Unit(benchmark::kMillisecond);

// A demodulator that has locked on the megaframe and then takes it frame by frame.
struct Receiver {
    Demod demod;
    // Offset of the next frame in complex samples, a multiple of kFrame from 0 to 7 * kFrame.
    size_t at = 0;
    uint64_t packets = 0;

    // The demodulator keeps this as its callback argument, so a Receiver must stay at one address:
    // it cannot be copied or moved once built.
    explicit Receiver(int threads)
    {
        dvbt_demod_params p{};
        sigmd_demod_default_params(dvbt_demodulator, &p);
        p.h.threads = threads;
        p.h.opaque = this;
        p.h.write_cb = [](void* o, int, const uint8_t*, int, int, const time_stamp*) {
            ++static_cast<Receiver*>(o)->packets;
        };
        demod.reset(sigmd_demod_open(dvbt_demodulator, &p));
        sigmd_demod_plp_open(demod.get(), 0, 0, 0);
        // Six frames of run-in, outside the timing, for the demodulator to lock; the timed part
        // then begins at the seventh frame of the megaframe.
        for (int i = 0; i < 6; ++i)
            Frame();
    }

    void Frame()
    {
        const auto& s = Megaframe();
        sigmd_demod_write(demod.get(), s.data() + 2 * at, static_cast<int>(kFrame * 8));
        at = (at + kFrame) % (8 * kFrame);
    }
};

void BM_DvbtDemodulate(benchmark::State& st)
{
    Receiver r(static_cast<int>(st.range(0)));
    // Packets that came out during the run-in do not count towards the check after the loop.
    const uint64_t before = r.packets;
    for (auto _ : st)
        r.Frame();
    if (r.packets == before)
        st.SkipWithError("no packets decoded");
    st.counters["realtime"] =
        benchmark::Counter(static_cast<double>(kFrame) * st.iterations() / kSampleRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DvbtDemodulate)->Arg(1)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// Four demodulators as the four parts of one job, on 1, 2 or 4 workers.
void BM_DvbtFourDemodulators(benchmark::State& st)
{
    // Held by pointer because growing the vector would otherwise move receivers whose addresses
    // their callbacks hold.
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < 4; ++i)
        receivers.push_back(std::make_unique<Receiver>(1));
    // Declared after the receivers, so it is destroyed before them and the queue ends while the
    // demodulators still exist.
    Queue queue(sigmd_job_queue_init(static_cast<int>(st.range(0))));
    // The part index selects the receiver, so no two parts of a job touch the same demodulator.
    auto part = [](void* arg, int, int index) {
        (*static_cast<std::vector<std::unique_ptr<Receiver>>*>(arg))[index]->Frame();
        return 0;
    };
    for (auto _ : st)
        sigmd_job_end(sigmd_job_start(queue.get(), part, &receivers, 4));
    // One iteration takes a frame through each of the four receivers, hence the factor 4: the
    // figure is their combined throughput.
    st.counters["realtime"] = benchmark::Counter(4.0 * static_cast<double>(kFrame) * st.iterations() / kSampleRate,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DvbtFourDemodulators)->Arg(1)->Arg(2)->Arg(4)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
