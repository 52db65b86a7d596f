// The memoryless input path without a card: whole received frames through the input
// scheduler. With nothing to convert it is the per-line bookkeeping (1080p60); with V210
// pictures of a 2160p60 quad link on four workers it is the conversion. Each checks its
// frame before timing; real time is the frame rate (items per second / 60).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Matrix/MxChannelMemlessRx.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxPreProcPxCnv.h"
#include "Matrix/MxThreadPool.h"
#include "matrix_memless/MemlessFixture.h"
#include "support/BenchCheck.h"

namespace {

using namespace Kvapi;

constexpr int kInBenchVs1080p60 = 60;
constexpr int kInBenchVs2160p60 = 54;

void InBenchPack10(uint8_t* out, int symbols, uint16_t value)
{
    for (int i = 0; i < symbols; ++i)
        for (int b = 0; b < 10; ++b)
            if ((value >> b) & 1)
                out[size_t(i * 10 + b) / 8] |= uint8_t(1u << ((i * 10 + b) % 8));
}

struct InBenchFrame
{
    explicit InBenchFrame(const MxVidStdPropsSdi& props)
    {
        MxChannelMemlessRx::BuildRxLineLayout(props, 128, layout);
        const MxSdiLineLayout& l = layout.m_Line;
        bytes.assign(size_t(layout.m_Lines) * size_t(l.m_Stride), 0);
        for (int n = 1; n <= layout.m_Lines; ++n) {
            uint8_t* at = bytes.data() + size_t(n - 1) * size_t(l.m_Stride);
            InBenchPack10(at, l.m_HancSyms0, 0x200);
            if (l.m_NumHancPlanes > 1)
                InBenchPack10(at + l.m_HancBytes0, l.m_HancSyms1, 0x200);
            InBenchPack10(at + l.m_HancBytes0 + l.m_HancBytes1, l.m_VideoSyms, uint16_t(64 + n % 800));
            MxSdiLineBuf b;
            b.m_NumHancPlanes = l.m_NumHancPlanes;
            b.m_HancSyms0 = l.m_HancSyms0;
            b.m_Hanc0 = at;
            b.m_HancSyms1 = l.m_HancSyms1;
            b.m_Hanc1 = l.m_NumHancPlanes > 1 ? at + l.m_HancBytes0 : nullptr;
            b.m_NumVancPlanes = l.m_NumVancPlanes;
            b.m_VancSyms0 = l.m_VancSyms0;
            b.m_Vanc0 = at + l.m_HancBytes0 + l.m_HancBytes1;
            b.m_VideoSyms = l.m_VideoSyms;
            b.m_Video = b.m_Vanc0;
            b.m_InRing = 1;
            lines.push_back(b);
        }
    }
    MxRxLayout layout;
    std::vector<uint8_t> bytes;
    std::vector<MxSdiLineBuf> lines;
};

int InBenchRunFrame(MxPreProcPxCnvScheduler& s, IMxFrame* frame, const InBenchFrame& rx)
{
    s.BeginFrame(frame);
    for (int n = 1; n <= rx.layout.m_Lines; ++n)
        s.AddLine(n, &rx.lines[size_t(n - 1)]);
    s.EndFrame();
    return s.GetReady().m_NumSrcLines;
}

void BM_InputBookkeeping1080p60(benchmark::State& state)
{
    KvMxRowConfig row;
    row.m_Enable = true;  // no video, audio or auxiliary data: nothing to convert
    const MxVidStdPropsSdi props(KvVideoStandard{kInBenchVs1080p60, 0});
    InBenchFrame rx(props);
    Test::MemlessFrameUnderTest f(row, kInBenchVs1080p60);
    auto* config = new MxRowConfig(row);
    MxPreProcPxCnvScheduler s;
    s.Build(nullptr, props, *config, f.frame.get());
    if (InBenchRunFrame(s, f.frame.get(), rx) != rx.layout.m_Lines) {
        state.SkipWithError("not every line was counted ready");
        config->Release();
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(InBenchRunFrame(s, f.frame.get(), rx));
    state.SetItemsProcessed(state.iterations());
    state.counters["xRealTime"] = benchmark::Counter(double(state.iterations()) / 60.0, benchmark::Counter::kIsRate);
    config->Release();
}
BENCHMARK(BM_InputBookkeeping1080p60)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InputV210Quad2160p60(benchmark::State& state)
{
    KvMxRowConfig row;
    row.m_Enable = true;
    row.m_Video.m_Enable = true;
    row.m_Video.m_PixelFormat = V210;
    const MxVidStdPropsSdi props(KvVideoStandard{kInBenchVs2160p60, 0}, 0);
    InBenchFrame rx(props);
    Test::MemlessFrameUnderTest f(row, kInBenchVs2160p60, 0);
    auto* config = new MxRowConfig(row);
    MxThreadPool pool;
    pool.Start(int(state.range(0)), "InBench", KvMxThreadSettings{});
    MxPreProcPxCnvScheduler s;
    s.Build(&pool, props, *config, f.frame.get());
    const bool ready = InBenchRunFrame(s, f.frame.get(), rx) == rx.layout.m_Lines;
    MxDataBufVideo* pic = f.frame->m_pDecData != nullptr ? f.frame->m_pDecData->m_pVideo[0] : nullptr;
    // V210 keeps the first line's value in its first 10-bit word's middle symbol.
    const bool video = pic != nullptr && !pic->m_LineTable.empty() && pic->m_LineTable[0][0].m_pStart != nullptr &&
                       ((*reinterpret_cast<const uint32_t*>(pic->m_LineTable[0][0].m_pStart) >> 10) & 0x3FF) != 0;
    if (!ready || !video) {
        state.SkipWithError("the frame was not converted");
    } else {
        for (auto _ : state)
            benchmark::DoNotOptimize(InBenchRunFrame(s, f.frame.get(), rx));
        state.SetItemsProcessed(state.iterations());
        state.counters["xRealTime"] = benchmark::Counter(double(state.iterations()) / 60.0, benchmark::Counter::kIsRate);
    }
    s.Abort();
    pool.Stop();
    config->Release();
}
BENCHMARK(BM_InputV210Quad2160p60)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
