// The TS tools of the modulators beside a reference measured in the same run: the splitter
// with its converters beside memcpy of the same bytes, the T2-MI analysis (below the rate
// threshold) beside the CRC over the same bytes, the FIR filter in taps per second and the
// ISDB-T multiplexer in output packets per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "support/AllocationCounter.h"
#include "support/BenchCheck.h"
#include "KvModRecords.h"
#include "Modulation/IsdbtMux.h"
#include "Modulation/ModPars.h"
#include "Demod/FirFilter.h"
#include "KvapiFunctions.h"
#include "Modulation/TsPackets.h"
#include "Modulation/TsSplitter.h"
#include "dvbt2/dvbt2mi_enc.h"

namespace {

using namespace Kvapi;

// Builds synthetic transport streams in memory and times four tools on them: the service splitter,
// the T2-MI analysis, a FIR filter and the ISDB-T multiplexer. BenchPacket makes the packets for
// the splitter and the multiplexer, while BenchT2Mi lets the encoder fill a stream through its
// callback. The splitter, CRC, filter and multiplexer are checked before their timed loops, and
// the analysis checks its result in each iteration. The two memcpy and CRC references run over the
// same generated bytes as the tool they stand beside, so their byte rates compare directly.
constexpr int kBenchTsPackets = 20000;

// Appends one 188-byte packet filled with 0x5A. Only the low four bits of cc are used, so callers
// can pass a running index. pid must fit in 13 bits, or its high part would spill into the flag
// bits.
void BenchPacket(std::vector<uint8_t>& ts, int pid, int cc, bool pusi)
{
    uint8_t p[188];
    std::memset(p, 0x5A, sizeof p);
    p[0] = 0x47;
    p[1] = uint8_t((pusi ? 0x40 : 0) | (pid >> 8));
    p[2] = uint8_t(pid);
    p[3] = uint8_t(0x10 | (cc & 15));
    if (pusi) {
        // A zero pointer field puts the section right behind it, at p[5]. The length bytes give
        // 40, so the section ends after 3 + 40 bytes, well inside the packet. The body stays
        // filler.
        p[4] = 0;
        p[5] = pid == 0x11 ? 0x42 : (pid == 0x12 ? 0x4E : 0x00);
        p[6] = 0xB0;
        p[7] = 40;
    }
    ts.insert(ts.end(), p, p + 188);
}

// Three services: video and audio PIDs, PAT, PMTs, SDT, EIT sections and nulls.
std::vector<uint8_t> BenchThreeServiceTs()
{
    std::vector<uint8_t> ts;
    for (int i = 0; i < kBenchTsPackets; ++i) {
        // The pattern repeats every 50 packets, 400 times in all: one PAT, three PMT, one SDT,
        // three EIT, four null and 38 elementary packets. Slots 12, 13 and 14 fall on PIDs 0x101,
        // 0x202 and 0x301, so the elementary packets rotate through the services.
        const int slot = i % 50;
        if (slot == 0)
            BenchPacket(ts, 0x0000, i, true);
        else if (slot < 4)
            BenchPacket(ts, 0x100 * slot, i, true);
        else if (slot == 4)
            BenchPacket(ts, 0x0011, i, true);
        else if (slot < 8)
            BenchPacket(ts, 0x0012, i, true);
        else if (slot < 12)
            BenchPacket(ts, 0x1FFF, i, false);
        else
            BenchPacket(ts, 0x100 * (1 + slot % 3) + 1 + slot % 2, i, false);
    }
    return ts;
}

// Takes the low five bits of the second byte and all of the third, which drops the flags above the
// 13-bit PID.
int BenchPid(const uint8_t* p)
{
    return (p[1] & 0x1F) << 8 | p[2];
}

// Checked before timing: one packet out per packet in, the output's two elementary PIDs
// pass byte for byte, the other services' become null packets.
bool SplitsAsConfigured(const std::vector<uint8_t>& in, const std::vector<uint8_t>& out)
{
    if (in.size() != out.size())
        return false;
    for (size_t at = 0; at < in.size(); at += 188) {
        const uint8_t* a = in.data() + at;
        const uint8_t* b = out.data() + at;
        const int pid = BenchPid(a);
        if (b[0] != 0x47)
            return false;
        if ((pid == 0x101 || pid == 0x102) && std::memcmp(a, b, 188) != 0)
            return false;
        // The low-byte test narrows the range to 0x201, 0x202, 0x301 and 0x302. It leaves out
        // 0x300, a PMT PID, which like the other tables is checked for its sync byte only.
        if (pid >= 0x201 && pid <= 0x302 && (pid & 0xFF) >= 1 && (pid & 0xFF) <= 2 && BenchPid(b) != 0x1FFF)
            return false;
    }
    return true;
}

void BM_SplitterWithConverters(benchmark::State& st)
{
    const std::vector<uint8_t> src = BenchThreeServiceTs();
    std::vector<uint8_t> work(src.size());
    TsSplitter sp;
    // The two PIDs handed to the splitter are the ones SplitsAsConfigured expects to pass
    // unchanged, so the two places must change together.
    const int pids[2] = {0x101, 0x102};
    sp.Configure(0, 0, 1, 0x100, 0x41, false, 0, pids, 2);
    const uint8_t loop[5] = {0, 1, 0xFC, 0x80, 0};
    for (int s = 1; s <= 3; ++s)
        sp.AddService(1, 2, s, 0, 0x40 + s, 5, loop);
    sp.FinishService();
    std::memcpy(work.data(), src.data(), src.size());
    sp.Process(work.data(), int(work.size()), 188);
    if (!kvtest::BenchCheck(st, SplitsAsConfigured(src, work), "the splitter does not keep exactly its PIDs"))
        return;
    for (auto _ : st) {
        // Process rewrites the buffer in place, so each iteration needs a fresh copy of the
        // source. The timed figure therefore includes one memcpy, the same copy that
        // BM_MemcpyOfTheSameTs measures alone.
        std::memcpy(work.data(), src.data(), src.size());
        sp.Process(work.data(), int(work.size()), 188);
        benchmark::DoNotOptimize(work.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_SplitterWithConverters);

void BM_MemcpyOfTheSameTs(benchmark::State& st)
{
    const std::vector<uint8_t> src = BenchThreeServiceTs();
    std::vector<uint8_t> work(src.size());
    for (auto _ : st) {
        std::memcpy(work.data(), src.data(), src.size());
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemcpyOfTheSameTs);

std::vector<uint8_t> BenchT2Mi()
{
    std::vector<uint8_t> ts;
    t2mi_encoder_settings es{};
    es.opaque = &ts;
    // Without captures the lambda converts to a plain function pointer. The vector reaches it
    // through opaque instead.
    es.ts_cb = [](void* o, const uint8_t* p, int n) {
        auto* v = static_cast<std::vector<uint8_t>*>(o);
        v->insert(v->end(), p, p + n);
    };
    es.pid = 0x1000;
    t2mi_encoder* enc = t2mi_encoder_init(&es);
    std::vector<uint8_t> payload(4000, 0x3C);
    // The loop has no count of its own: ts grows through the callback until it holds at least 4
    // MiB. The frame argument wraps from 15 to 0.
    for (int frame = 0; ts.size() < 4u * 1024 * 1024; ++frame)
        t2mi_encode_raw_packet(enc, 0, frame % 16, payload.data(), 3, payload.data(), 8 * 4000, 0);
    t2mi_encoder_end(enc);
    // Cuts the stream to whole packets: 4194304 / 188 gives 22310, so 4194280 bytes remain. This
    // comes after the encoder has ended, since its callback appends to the same vector.
    ts.resize(4u * 1024 * 1024 / 188 * 188);
    return ts;
}

void BM_T2MiAnalyseNoRate(benchmark::State& st)
{
    const std::vector<uint8_t> ts = BenchT2Mi();
    std::vector<int> pids;
    int bw = 0, rate = 0;
    for (auto _ : st) {
        const KVAPI_RESULT r = KvapiT2MiAnalyse(ts.data(), int(ts.size()), pids, &bw, &rate);
        // The expected result is the insufficient-load code together with exactly one PID, so
        // success counts as a failure here. pids is reused, so the list must still hold one entry
        // after repeated calls.
        if (r != KVAPI_E_INSUF_LOAD || pids.size() != 1)
            st.SkipWithError("analysis found no T2-MI");
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(ts.size()));
}
BENCHMARK(BM_T2MiAnalyseNoRate)->Unit(benchmark::kMillisecond);

void BM_CrcOfTheSameBytes(benchmark::State& st)
{
    const std::vector<uint8_t> ts = BenchT2Mi();
    // The section CRC's check value over "123456789".
    if (!kvtest::BenchCheck(st, TsCrc32(reinterpret_cast<const uint8_t*>("123456789"), 9) == 0x0376E6E7u,
                            "the CRC misses its check value"))
        return;
    for (auto _ : st)
        benchmark::DoNotOptimize(TsCrc32(ts.data(), int(ts.size())));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(ts.size()));
}
BENCHMARK(BM_CrcOfTheSameBytes)->Unit(benchmark::kMillisecond);

void BM_FirTaps(benchmark::State& st)
{
    const int taps = int(st.range(0));
    std::vector<float> coef(size_t(taps), 0.01f);
    // The timed filter is separate from the one used for checking, so it starts without the
    // check's samples.
    FirFilter f(taps, coef.data());
    {
        // Checked before timing: once the window is full, each output is the taps' sum.
        FirFilter check(taps, coef.data());
        bool ok = true;
        for (int i = 0; i < 2 * taps; ++i) {
            check.Push(float(i));
            if (i + 1 >= taps) {
                // The window holds i down to i - taps + 1, whose sum is i * taps - taps * (taps -
                // 1) / 2. For 16 taps at i = 15 that is 240 - 120 = 120, times 0.01 gives 1.2. The
                // tolerance on the next line allows for float rounding.
                const double want = 0.01 * (double(i) * taps - double(taps) * (taps - 1) / 2);
                ok = ok && std::fabs(check.Output() - want) <= 1e-3 * std::fabs(want) + 1e-3;
            }
        }
        if (!kvtest::BenchCheck(st, ok, "the filter's output is not the sum over its taps"))
            return;
    }
    // Summing the outputs into acc keeps each one in use, so none of the filter work can be
    // optimized away.
    float x = 0.0f, acc = 0.0f;
    for (auto _ : st) {
        for (int i = 0; i < 1024; ++i) {
            f.Push(x);
            acc += f.Output();
            x += 0.001f;
        }
        benchmark::DoNotOptimize(acc);
    }
    st.counters["taps/s"] = benchmark::Counter(double(st.iterations()) * 1024.0 * taps, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FirTaps)->Arg(16)->Arg(64);

struct BenchMuxSink
{
    int64_t packets = 0;
    int64_t layerPackets = 0;
    bool wellFormed = true;
    static void Take(void* context, const uint8_t* p, int length)
    {
        auto* s = static_cast<BenchMuxSink*>(context);
        s->packets++;
        // The comparison adds 0 or 1. These are the two PIDs that the record's m_PidLayers maps to
        // layers.
        s->layerPackets += BenchPid(p) == 0x100 || BenchPid(p) == 0x200;
        // Once false it stays false, so one bad packet anywhere fails the check. Packets go in
        // with 188 bytes and must come out with 204.
        s->wellFormed = s->wellFormed && length == 204 && p[0] == 0x47;
    }
};

// Mode 3, layer A one QPSK 2/3 segment, layer B 12 segments of 64-QAM 3/4: 4224 packets a
// frame, 64 and 2592 of them the layers'.
void BM_IsdbtMuxPackets(benchmark::State& st)
{
    KvIsdbtPars rec;
    rec.m_Multiplex = rec.m_ParsFilled = true;
    rec.m_Mode = 3;
    rec.m_Guard = 0;
    rec.m_PartialReception = 1;
    rec.m_InfoPacketPid = 0x1FF0;
    rec.m_Layers[0].m_NumSegments = 1, rec.m_Layers[0].m_Modulation = 1, rec.m_Layers[0].m_CodeRate = 1;
    rec.m_Layers[1].m_NumSegments = 12, rec.m_Layers[1].m_Modulation = 3, rec.m_Layers[1].m_CodeRate = 2;
    rec.m_PidLayers = {{0x100, 1}, {0x200, 2}};
    // The same value goes into the record and, below, into SetModControl as an argument, so the
    // two cannot differ.
    rec.m_ParXtra0 = (22 << 12) | 0x120 | 13;
    ModPars pars;
    pars.SetModControl(12, rec.m_ParXtra0, -1, -1, &rec);
    IsdbtMux mux;
    BenchMuxSink sink;
    if (!kvtest::BenchCheck(st, mux.Init(&pars, &BenchMuxSink::Take, &sink) == KVAPI_OK, "the multiplexer refuses"))
        return;
    constexpr int kFrames = 4;
    std::vector<uint8_t> ts;
    for (int i = 0; i < kFrames * 4224; ++i) {
        const int slot = i % 4224;
        // Slots 0 to 63 fill layer A, the next 2500 go to layer B and the last 1660 are null
        // packets. Layer B stays 92 packets below its 2592, so no layer packet should be lost.
        BenchPacket(ts, slot < 64 ? 0x100 : slot < 64 + 2500 ? 0x200 : 0x1FFF, i, false);
    }
    // Checked before timing: whole frames of well-formed packets, every layer packet out.
    mux.Write(ts.data(), int(ts.size()));
    // This one packet belongs to a fifth frame. The check still wants exactly 4 * 4224 = 16896
    // packets out, of which 4 * 2564 = 10256 are the layers', so it must not show up yet.
    mux.Write(ts.data(), 188);
    uint32_t status = 0, latched = 0;
    mux.GetStatus(status, latched);
    if (!kvtest::BenchCheck(st,
                            sink.packets == int64_t(kFrames) * 4224 && sink.wellFormed &&
                                sink.layerPackets == int64_t(kFrames) * (64 + 2500) && latched == 0,
                            "the multiplexer's frames are not whole"))
        return;
    // Clears the checked frames from the count, so that packets/s covers the timed writes alone.
    sink.packets = 0;
    const kvtest::AllocationMeter allocations;
    for (auto _ : st)
        mux.Write(ts.data(), int(ts.size()));
    allocations.Report(st, "allocs/iter");
    st.counters["packets/s"] = benchmark::Counter(double(sink.packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IsdbtMuxPackets)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
