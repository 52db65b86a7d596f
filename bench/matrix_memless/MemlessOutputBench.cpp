// The memoryless output path without a card: whole user frames through the output
// scheduler into ring lines laid out as the transmit channel lays them. With nothing to
// convert it is the per-line bookkeeping (1080p60, on the caller's thread); with V210
// pictures of a 2160p60 quad link, HANC built, on four workers it is the conversion. Each
// checks its frame before and after timing; real time is the frame rate (items per
// second / 60), beside a plain copy of the frame's ring bytes as the reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Matrix/MxChannelMemlessTx.h"
#include "Matrix/MxPostProcPxCnv.h"
#include "Matrix/MxThreadPool.h"
#include "matrix_memless/MemlessFixture.h"

namespace {

using namespace Kvapi;

constexpr int kOutBenchVs1080p60 = 60;
constexpr int kOutBenchVs2160p60 = 54;

uint16_t OutBenchGet10(const uint8_t* line, int i)
{
    const int bit = i * 10;
    return uint16_t(((line[bit / 8] | line[bit / 8 + 1] << 8) >> (bit % 8)) & 0x3FF);
}

// One frame's ring lines with their descriptors, every area of a line included.
struct OutBenchLines
{
    explicit OutBenchLines(const MxVidStdPropsSdi& props)
    {
        ok = MxChannelMemlessTx::BuildTxLineLayout(props, 128, layout) == KVAPI_OK;
        const MxSdiLineLayout& l = layout.m_Line;
        bytes.assign(size_t(layout.m_Lines) * size_t(l.m_Stride) + 64, 0);
        for (int n = 0; n < layout.m_Lines; ++n) {
            uint8_t* at = bytes.data() + size_t(n) * size_t(l.m_Stride);
            MxSdiLineBuf b;
            b.m_LineHdr = l.m_LineHdrBytes > 0 ? at : nullptr;
            b.m_NumHancPlanes = l.m_NumHancPlanes;
            b.m_HancSyms0 = l.m_HancSyms0;
            b.m_Hanc0 = at + l.m_LineHdrBytes;
            b.m_HancSyms1 = l.m_HancSyms1;
            b.m_Hanc1 = l.m_NumHancPlanes > 1 ? b.m_Hanc0 + l.m_HancBytes0 : nullptr;
            b.m_NumVancPlanes = l.m_NumVancPlanes;
            b.m_VancSyms0 = l.m_VancSyms0;
            b.m_Vanc0 = b.m_Hanc0 + l.m_HancBytes0 + l.m_HancBytes1;
            b.m_VancSyms1 = l.m_VancSyms1;
            b.m_Vanc1 = l.m_NumVancPlanes > 1 ? b.m_Vanc0 + l.m_VancBytes0 : nullptr;
            b.m_VideoSyms = l.m_VideoSyms;
            b.m_Video = b.m_Vanc0;
            b.m_InRing = 1;
            lines.push_back(b);
        }
    }
    bool ok = false;
    MxTxLayout layout;
    std::vector<uint8_t> bytes;
    std::vector<MxSdiLineBuf> lines;
};

int OutBenchRunFrame(MxPostProcPxCnvScheduler& s, IMxFrame* frame, const OutBenchLines& tx)
{
    if (s.BeginFrame(frame) != KVAPI_OK)
        return -1;
    for (int n = 1; n <= tx.layout.m_Lines; ++n)
        s.AddLine(n, &tx.lines[size_t(n - 1)]);
    s.Collect(-1);
    return s.GetReadyLines();
}

// Every line starts with an EAV; picture lines carry the painted value.
bool OutBenchLinesHold(const MxPostProcPxCnvScheduler& s, const OutBenchLines& tx, uint16_t picture)
{
    int pictures = 0;
    for (int n = 1; n <= tx.layout.m_Lines; ++n) {
        const MxSdiLineBuf& b = tx.lines[size_t(n - 1)];
        if (OutBenchGet10(b.m_Hanc0, 0) != 0x3FF)
            return false;
        if (picture != 0 && s.GetLinePlan()[size_t(n - 1)].m_Video) {
            if (OutBenchGet10(b.m_Video, 1) != picture)
                return false;
            ++pictures;
        }
    }
    return picture == 0 || pictures > 0;
}

void OutBenchRun(benchmark::State& state, const KvMxRowConfig& row, int vidStd, int linkStd, int workers,
                 uint16_t picture)
{
    const MxVidStdPropsSdi props(KvVideoStandard{vidStd, 0}, linkStd);
    OutBenchLines tx(props);
    Test::MemlessFrameUnderTest f(row, vidStd, linkStd);
    if (!tx.ok || f.setup != KVAPI_OK) {
        state.SkipWithError("no frame for the standard");
        return;
    }
    if (picture != 0) {
        // V210: three 10-bit symbols a word, all the painted value.
        const uint32_t word = uint32_t(picture) | uint32_t(picture) << 10 | uint32_t(picture) << 20;
        for (KvMxVideoBuf* buf : {&f.frame->m_VideoBuf1, &f.frame->m_VideoBuf2}) {
            KvMxPlaneBuf& p = buf->m_Planes[0];
            for (int32_t i = 0; p.m_pBuf != nullptr && i + 4 <= p.m_BufSize; i += 4)
                std::memcpy(p.m_pBuf + i, &word, 4);
        }
        f.frame->m_HasVideo = true;
    }
    MxThreadPool pool;
    if (workers > 0 && pool.Start(workers, "OutBench", KvMxThreadSettings{}) != KVAPI_OK) {
        state.SkipWithError("no workers");
        return;
    }
    MxPostProcPxCnvScheduler s;
    const bool built = s.Build(workers > 0 ? &pool : nullptr, props, *f.frame->GetRowConfig(), f.frame.get()) == KVAPI_OK;
    if (!built || OutBenchRunFrame(s, f.frame.get(), tx) != tx.layout.m_Lines || !OutBenchLinesHold(s, tx, picture)) {
        state.SkipWithError("the frame did not become its lines");
    } else {
        int ready = tx.layout.m_Lines;
        for (auto _ : state) {
            ready = OutBenchRunFrame(s, f.frame.get(), tx);
            benchmark::DoNotOptimize(tx.bytes.data());
        }
        if (ready != tx.layout.m_Lines || s.GetNumFailedTasks() != 0)
            state.SkipWithError("a timed frame lost lines");
        state.SetItemsProcessed(state.iterations());
        state.counters["xRealTime"] = benchmark::Counter(double(state.iterations()) / 60.0, benchmark::Counter::kIsRate);
    }
    s.Abort();
    if (workers > 0)
        pool.Stop();
}

void BM_OutputBookkeeping1080p60(benchmark::State& state)
{
    KvMxRowConfig row;
    row.m_Enable = true;  // no video, audio or auxiliary data: empty scripts
    OutBenchRun(state, row, kOutBenchVs1080p60, -1, 0, 0);
}
BENCHMARK(BM_OutputBookkeeping1080p60)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OutputV210Quad2160p60(benchmark::State& state)
{
    KvMxRowConfig row = Test::MemlessRow(V210);  // video, embedded audio and packets
    OutBenchRun(state, row, kOutBenchVs2160p60, 0, int(state.range(0)), 0x1A4);
}
BENCHMARK(BM_OutputV210Quad2160p60)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference of the same run: one plain copy of the 1080p60 frame's ring bytes.
void BM_OutputRingCopy1080p60(benchmark::State& state)
{
    const OutBenchLines tx(MxVidStdPropsSdi(KvVideoStandard{kOutBenchVs1080p60, 0}));
    std::vector<uint8_t> from(tx.bytes.size(), 0x5A), to(tx.bytes.size(), 0);
    std::memcpy(to.data(), from.data(), to.size());
    if (!tx.ok || to.back() != 0x5A) {
        state.SkipWithError("no copy");
        return;
    }
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size());
        benchmark::DoNotOptimize(to.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["xRealTime"] = benchmark::Counter(double(state.iterations()) / 60.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OutputRingCopy1080p60)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
