// The memoryless output path without a card: whole user frames through the output
// scheduler into ring lines laid out as the transmit channel lays them. With nothing to
// convert it is the per-line bookkeeping (1080p60, on the caller's thread, into the same
// lines or through a ring of the stage's size); with V210 pictures of a 2160p60 quad link,
// HANC built, on four workers it is the conversion. Each checks its frame before and after
// timing; real time is the frame rate (items per second / 60), beside a plain copy of the
// frame's bytes into its ring lines as the reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Matrix/MxChannelMemlessTx.h"
#include "Matrix/MxPostProcPxCnv.h"
#include "Matrix/MxPostProcessMemless.h"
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

// The ring lines of a frame with their descriptors, every area of a line included. With
// ringFrames 0 every frame reuses the same lines; otherwise the frames follow each other
// through a ring sized as the stage sizes its transmit ring, each one header and its lines
// after the last, and a line across the ring's end goes to a scratch line.
struct OutBenchLines
{
    OutBenchLines(const MxVidStdPropsSdi& props, int ringFrames)
    {
        ok = MxChannelMemlessTx::BuildTxLineLayout(props, 128, layout) == KVAPI_OK;
        const int64_t stride = layout.m_Line.m_Stride;
        frameBytes = layout.m_HdrBytes + int64_t(layout.m_Lines) * stride;
        ringBytes = ringFrames > 0 ? MxChannelMemless::ComputeDmaBufferSize(ringFrames, frameBytes)
                                   : int64_t(layout.m_Lines) * stride;
        bytes.assign(size_t(ringBytes) + 64, 0);
        scratch.assign(size_t(stride) + 64, 0);
        lines.resize(size_t(std::max(layout.m_Lines, 0)));
        Place(ringFrames > 0 ? layout.m_HdrBytes : 0);
    }
    // The lines of the frame whose first line starts at stream byte first.
    void Place(int64_t first)
    {
        const MxSdiLineLayout& l = layout.m_Line;
        for (int n = 0; n < layout.m_Lines; ++n) {
            const int64_t at = (first + int64_t(n) * l.m_Stride) % ringBytes;
            const bool inRing = at + l.m_Stride <= ringBytes;
            uint8_t* p = inRing ? bytes.data() + at : scratch.data();
            MxSdiLineBuf& b = lines[size_t(n)];
            b.m_LineHdr = l.m_LineHdrBytes > 0 ? p : nullptr;
            b.m_NumHancPlanes = l.m_NumHancPlanes;
            b.m_HancSyms0 = l.m_HancSyms0;
            b.m_Hanc0 = p + l.m_LineHdrBytes;
            b.m_HancSyms1 = l.m_HancSyms1;
            b.m_Hanc1 = l.m_NumHancPlanes > 1 ? b.m_Hanc0 + l.m_HancBytes0 : nullptr;
            b.m_NumVancPlanes = l.m_NumVancPlanes;
            b.m_VancSyms0 = l.m_VancSyms0;
            b.m_Vanc0 = b.m_Hanc0 + l.m_HancBytes0 + l.m_HancBytes1;
            b.m_VancSyms1 = l.m_VancSyms1;
            b.m_Vanc1 = l.m_NumVancPlanes > 1 ? b.m_Vanc0 + l.m_VancBytes0 : nullptr;
            b.m_VideoSyms = l.m_VideoSyms;
            b.m_Video = b.m_Vanc0;
            b.m_InRing = inRing ? 1 : 0;
        }
    }
    // The next frame's lines, after this frame's and the next frame's header.
    void Advance()
    {
        if (ringBytes > int64_t(layout.m_Lines) * layout.m_Line.m_Stride) {
            stream += frameBytes;
            Place(stream + layout.m_HdrBytes);
        }
    }
    bool ok = false;
    MxTxLayout layout;
    int64_t frameBytes = 0;
    int64_t ringBytes = 0;
    int64_t stream = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> scratch;
    std::vector<MxSdiLineBuf> lines;
};

int OutBenchRunFrame(MxPostProcPxCnvScheduler& s, IMxFrame* frame, OutBenchLines& tx)
{
    tx.Advance();
    if (s.BeginFrame(frame) != KVAPI_OK)
        return -1;
    for (int n = 1; n <= tx.layout.m_Lines; ++n)
        s.AddLine(n, &tx.lines[size_t(n - 1)]);
    s.Collect(-1);
    return s.GetReadyLines();
}

// Every line starts with an EAV; picture lines carry the painted value, or black.
bool OutBenchLinesHold(const MxPostProcPxCnvScheduler& s, const OutBenchLines& tx, uint16_t picture)
{
    int pictures = 0;
    for (int n = 1; n <= tx.layout.m_Lines; ++n) {
        const MxSdiLineBuf& b = tx.lines[size_t(n - 1)];
        if (OutBenchGet10(b.m_Hanc0, 0) != 0x3FF)
            return false;
        if (s.GetLinePlan()[size_t(n - 1)].m_Video) {
            // Without a picture the line is black: chroma 0x200, luma 0x040.
            const int last = b.m_VideoSyms - 1;
            if (picture != 0 ? OutBenchGet10(b.m_Video, 1) != picture
                             : OutBenchGet10(b.m_Video, 0) != 0x200 || OutBenchGet10(b.m_Video, last) != 0x040)
                return false;
            ++pictures;
        }
    }
    return pictures > 0;
}

void OutBenchRun(benchmark::State& state, const KvMxRowConfig& row, int vidStd, int linkStd, int workers,
                 uint16_t picture, int ringFrames)
{
    const MxVidStdPropsSdi props(KvVideoStandard{vidStd, 0}, linkStd);
    OutBenchLines tx(props, ringFrames);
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
        if (ready != tx.layout.m_Lines || s.GetNumFailedTasks() != 0 || !OutBenchLinesHold(s, tx, picture))
            state.SkipWithError("a timed frame lost lines");
        state.SetItemsProcessed(state.iterations());
        state.counters["xRealTime"] = benchmark::Counter(double(state.iterations()) / 60.0, benchmark::Counter::kIsRate);
    }
    s.Abort();
    if (workers > 0)
        pool.Stop();
}

// Argument: 0, every frame into the same (cached) lines; the stage's ring depth, frames
// through a ring of the stage's size.
void BM_OutputBookkeeping1080p60(benchmark::State& state)
{
    KvMxRowConfig row;
    row.m_Enable = true;  // no video, audio or auxiliary data: empty scripts
    OutBenchRun(state, row, kOutBenchVs1080p60, -1, 0, 0, int(state.range(0)));
}
BENCHMARK(BM_OutputBookkeeping1080p60)
    ->Arg(0)
    ->Arg(MxPostProcessMemless::kMinRingFrames)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_OutputV210Quad2160p60(benchmark::State& state)
{
    KvMxRowConfig row = Test::MemlessRow(V210);  // video, embedded audio and packets
    OutBenchRun(state, row, kOutBenchVs2160p60, 0, int(state.range(0)), 0x1A4, 0);
}
BENCHMARK(BM_OutputV210Quad2160p60)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference of the same runs: a plain copy of a 1080p60 frame's bytes into its ring
// lines, line by line.
void BM_OutputRingCopy1080p60(benchmark::State& state)
{
    OutBenchLines tx(MxVidStdPropsSdi(KvVideoStandard{kOutBenchVs1080p60, 0}), int(state.range(0)));
    const size_t stride = size_t(tx.layout.m_Line.m_Stride);
    const std::vector<uint8_t> from(size_t(tx.layout.m_Lines) * stride, 0x5A);
    const auto copy = [&] {
        tx.Advance();
        for (size_t n = 0; n < tx.lines.size(); ++n) {
            MxSdiLineBuf& b = tx.lines[n];
            std::memcpy(b.m_LineHdr != nullptr ? b.m_LineHdr : b.m_Hanc0, from.data() + n * stride, stride);
        }
    };
    copy();
    if (!tx.ok || tx.lines.empty() || tx.lines.back().m_Hanc0[0] != 0x5A) {
        state.SkipWithError("no copy");
        return;
    }
    for (auto _ : state) {
        copy();
        benchmark::DoNotOptimize(tx.bytes.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["xRealTime"] = benchmark::Counter(double(state.iterations()) / 60.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OutputRingCopy1080p60)
    ->Arg(0)
    ->Arg(MxPostProcessMemless::kMinRingFrames)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
