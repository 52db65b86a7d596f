// The software demodulator's overhead on the same DVB-C samples: through SoftDemodulation
// with the application sample source beside sigmd_demod_write called directly; and the
// sample ring's 1 MiB copies (callback into the ring, demodulator thread out of it) beside
// memcpy of the same chunks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Demod/SoftDemodulation.h"
#include "demod/SoftDemodPlayback.h"
#include "dvbc/dvbc_dec.h"
#include "support/BenchCheck.h"

namespace {

using namespace Kvapi;

// Both paths feed the demodulator in pieces of this size, so a remainder shorter than a chunk has
// to be left out of the comparison.
constexpr int kSdBenchChunk = SoftDemodulation::kChunk;

// The signal is built once, on the first call, and shared by the benchmarks that need it. A smoke
// pass gets a shorter one.
const Playback& SdBenchSignal()
{
    static const Playback p = DvbcPlayback(kvtest::BenchSmokePass() ? 4000 : 24000);
    return p;
}

// Rounds the sample bytes down to whole chunks: with chunks of 1 MiB, 2.5 MiB of samples count as
// 2 MiB.
size_t SdBenchWhole(const Playback& p)
{
    return p.samples.size() / kSdBenchChunk * kSdBenchChunk;
}

void SdBenchCount(void* opaque, int, const uint8_t*, int length, int, const time_stamp*)
{
    *static_cast<int64_t*>(opaque) += length;
}

// Opens, feeds and closes a demodulator of its own and returns the number of bytes it delivered. A
// failed open gives -1, which the callers' test for a positive count rejects together with an
// empty output.
int64_t SdBenchDirect(const Playback& p)
{
    int64_t out = 0;
    dvbc_demod_params dp{};
    sigmd_demod_default_params(dvbc_demodulator, &dp);
    dp.h.threads = 4;
    dp.h.sample_rate = float(p.sampleRate);
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.mer_enable = 1;
    // SdBenchCount gets this pointer back and adds to a plain integer, so the total is read only
    // after sigmd_demod_close.
    dp.h.opaque = &out;
    dp.h.write_cb = SdBenchCount;
    dp.symbol_rate = p.symbolRate;
    dp.roll_off = 0.15f;
    dp.constellation = 2;
    sigmd_demod_instance* d = sigmd_demod_open(dvbc_demodulator, &dp);
    if (d == nullptr)
        return -1;
    const size_t whole = SdBenchWhole(p);
    for (size_t at = 0; at < whole; at += kSdBenchChunk)
        sigmd_demod_write(d, p.samples.data() + at, kSdBenchChunk);
    sigmd_demod_close(d);
    return out;
}

// The count is atomic because the data callback can run on another thread than the one that reads
// the total.
struct SdBenchSink {
    std::atomic<int64_t> bytes{0};
    static void Data(void* o, const KvStreamSelPars*, const uint8_t*, int n, int64_t, int64_t)
    {
        static_cast<SdBenchSink*>(o)->bytes += n;
    }
};

// Runs the samples through a SoftDemodulation until every whole chunk reached the
// demodulator; the TS bytes delivered, or -1.
int64_t SdBenchSoft(const Playback& p, const sigmd_demod_class* override = nullptr,
                    const std::vector<uint8_t>* samples = nullptr, double rate = 0)
{
    // The optional arguments replace the samples and sample rate of the playback; its symbol rate
    // is used in either case.
    const std::vector<uint8_t>& s = samples ? *samples : p.samples;
    // sink and src are declared before sd because it keeps pointers to both. They therefore
    // outlive it on the early returns too.
    SdBenchSink sink;
    PlaybackSource src{&s};
    // The source is held back during setup and released only once receiving has been switched on.
    src.go = false;
    SoftDemodulation sd(-1, &PlaybackSource::Cb, &src, &SdBenchSink::Data, &sink, nullptr, nullptr, nullptr,
                        nullptr);
    sd.SetDemodClassOverride(override);
    KvDemodPars pars;
    pars.SetModType(6);
    pars.GetQamPars()->m_Annex = 2;
    pars.GetQamPars()->m_SymRate = p.symbolRate;
    if (sd.SetDemodControl(pars, false, 0, rate > 0 ? rate : p.sampleRate, 1) != KVAPI_OK)
        return -1;
    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    sel.m_StreamType = 23;
    // With an override no stream is opened. The override used here, kSdBenchNull, never calls back
    // with data, so such a run returns 0 and is judged by g_SdBenchTouched instead.
    if (override == nullptr && sd.OpenStream(sel) != KVAPI_OK)
        return -1;
    sd.SetRxControl(1);
    src.go = true;
    const uint64_t chunks = s.size() / kSdBenchChunk;
    while (sd.NumSamples() < chunks * (kSdBenchChunk / 4))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    sd.SetRxControl(0);
    const int64_t out = sink.bytes.load();
    sd.StopDemodChecked();
    return out;
}

void BM_DvbcDirect(benchmark::State& state)
{
    const Playback& p = SdBenchSignal();
    const int64_t direct = SdBenchDirect(p);
    if (!kvtest::BenchCheck(state, direct > 0, "the direct demodulator delivered nothing"))
        return;
    // Each iteration includes opening and closing the demodulator, just as BM_DvbcSoftDemodulation
    // includes building and stopping its object.
    for (auto _ : state)
        benchmark::DoNotOptimize(SdBenchDirect(p));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SdBenchWhole(p)));
}
// Demodulation runs on several threads, so wall time is measured; the CPU time of the calling
// thread would miss most of the work.
BENCHMARK(BM_DvbcDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DvbcSoftDemodulation(benchmark::State& state)
{
    const Playback& p = SdBenchSignal();
    const int64_t direct = SdBenchDirect(p);
    const int64_t soft = SdBenchSoft(p);
    // Both read the same whole chunks, so both deliver the same stream.
    if (!kvtest::BenchCheck(state, soft > 0 && soft == direct, "the two paths delivered different streams"))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(SdBenchSoft(p));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SdBenchWhole(p)));
}
BENCHMARK(BM_DvbcSoftDemodulation)->Unit(benchmark::kMillisecond)->UseRealTime();

// A demodulator that only reads the first byte of each chunk.
std::atomic<uint64_t> g_SdBenchTouched{0};
// Hands out one static instance, which is enough because the runs follow one another and the
// instance holds no state of a run. SdBenchClose therefore has nothing to free.
sigmd_demod_instance* SdBenchOpen(const sigmd_demod_class* dc, void*)
{
    static sigmd_demod_instance inst;
    inst.dc = dc;
    return &inst;
}
// Adds up the first bytes and reports the whole chunk as taken, so nearly all the time of a run is
// spent on the ring and its threads.
int SdBenchWrite(sigmd_demod_instance*, const void* s, int n)
{
    g_SdBenchTouched += static_cast<const uint8_t*>(s)[0];
    return n;
}
void SdBenchClose(sigmd_demod_instance*) {}
const sigmd_demod_class kSdBenchNull = {512, nullptr, SdBenchOpen, SdBenchWrite, nullptr, SdBenchClose,
                                        nullptr, nullptr, nullptr, nullptr, nullptr};

const std::vector<uint8_t>& SdBenchBlock()
{
    static const std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(size_t(kvtest::BenchSmokePass() ? 32 : 256) * kSdBenchChunk);
        // With chunks of 1 MiB the first term is 0 modulo 256 at each chunk start, so chunk k
        // begins with the byte k: chunk 5 starts with 5. Up to 256 chunks thus have different
        // first bytes.
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uint8_t(i * 31 + (i >> 20));
        return v;
    }();
    return b;
}

void BM_RingChunks(benchmark::State& state)
{
    const std::vector<uint8_t>& b = SdBenchBlock();
    // Only the symbol rate is needed from this playback. The samples and the 8 MHz sample rate are
    // passed as arguments.
    Playback p;
    p.symbolRate = 6900000;
    // The counter is global and keeps growing, so it is cleared before the one run whose sum is
    // checked. For 256 chunks of 1 MiB the sum is 0 + 1 + ... + 255 = 32640.
    g_SdBenchTouched = 0;
    SdBenchSoft(p, &kSdBenchNull, &b, 8e6);
    uint64_t want = 0;
    for (size_t at = 0; at < b.size(); at += kSdBenchChunk)
        want += b[at];
    if (!kvtest::BenchCheck(state, g_SdBenchTouched.load() == want, "chunks reached the demodulator changed"))
        return;
    for (auto _ : state)
        SdBenchSoft(p, &kSdBenchNull, &b, 8e6);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_RingChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RingMemcpy(benchmark::State& state)
{
    const std::vector<uint8_t>& b = SdBenchBlock();
    std::vector<uint8_t> ring(SoftDemodulation::kRingSize);
    // The offset wraps at the ring size, which must be a multiple of the chunk or the last copy
    // before the wrap would run past the end.
    for (size_t at = 0; at < b.size(); at += kSdBenchChunk)
        std::memcpy(ring.data() + at % ring.size(), b.data() + at, kSdBenchChunk);
    // After the loop the ring equals the tail of the block only if the block is a whole multiple
    // of the ring size. That has to hold for the 32 chunks of a smoke pass as well.
    if (!kvtest::BenchCheck(state, std::memcmp(ring.data(), b.data() + b.size() - ring.size(), ring.size()) == 0,
                            "memcpy reference"))
        return;
    for (auto _ : state) {
        for (size_t at = 0; at < b.size(); at += kSdBenchChunk)
            std::memcpy(ring.data() + at % ring.size(), b.data() + at, kSdBenchChunk);
        benchmark::DoNotOptimize(ring.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_RingMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
BENCHMARK_MAIN();
