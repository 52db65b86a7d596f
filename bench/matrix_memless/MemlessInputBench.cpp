// The memoryless input path without a card: whole received frames through the input
// scheduler. With nothing to convert it is the per-line bookkeeping (1080p60); with V210
// pictures of a 2160p60 quad link on four workers it is the conversion. Each checks its
// frame before timing; real time is the frame rate (items per second / 60). The receive
// channel on a simulated card: the one line that straddles the ring's end is copied into
// the scratch line, beside a line read in place and a plain memcpy of a line.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Pcie/PcieDevice.h"
#include "Matrix/MxChannelMemlessRx.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxPreProcPxCnv.h"
#include "Matrix/MxThreadPool.h"
#include "matrix_memless/MemlessFixture.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSdiRx.h"
#include "support/BenchCheck.h"

namespace {

using namespace Kvapi;

constexpr int kInBenchVs1080p60 = 60;
constexpr int kInBenchVs2160p60 = 54;

// Packs equal 10-bit symbols back to back, lowest bit first, so bit b of symbol i lands at bit i *
// 10 + b of the buffer. With 0x200 only bit 9 is set: symbol 0 sets bit 1 of byte 1, and symbol 1
// sets bit 19, which is bit 3 of byte 2. Bits are only ORed in, so the target must be zero
// beforehand.
void InBenchPack10(uint8_t* out, int symbols, uint16_t value)
{
    for (int i = 0; i < symbols; ++i)
        for (int b = 0; b < 10; ++b)
            if ((value >> b) & 1)
                out[size_t(i * 10 + b) / 8] |= uint8_t(1u << ((i * 10 + b) % 8));
}

// A received frame in one buffer, with a line descriptor per stride. The descriptors hold raw
// pointers into bytes, so the buffer must not be resized after construction, and a copied frame
// would still point into the one it was copied from.
struct InBenchFrame
{
    explicit InBenchFrame(const MxVidStdPropsSdi& props)
    {
        MxChannelMemlessRx::BuildRxLineLayout(props, 128, layout);
        const MxSdiLineLayout& l = layout.m_Line;
        // The buffer gets its full size, zeroed, before the first pointer is taken; InBenchPack10
        // relies on the zeros.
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
            // Vertical ancillary data and video share one start address, directly behind the
            // horizontal ancillary planes.
            b.m_Video = b.m_Vanc0;
            b.m_InRing = 1;
            lines.push_back(b);
        }
    }
    MxRxLayout layout;
    std::vector<uint8_t> bytes;
    std::vector<MxSdiLineBuf> lines;
};

// Feeds one frame in the order the scheduler is driven by here: begin, the lines numbered from 1,
// end. The number of source lines reported ready is read after EndFrame, and callers compare it
// with the layout's line count to see that no line was lost.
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
    // The configuration lives on the heap and is given up with Release, not delete, so every way
    // out of the benchmark needs that call, the failing one included.
    auto* config = new MxRowConfig(row);
    MxPreProcPxCnvScheduler s;
    // The null pool means that no workers are handed to the scheduler, which suits a row with
    // nothing to convert.
    s.Build(nullptr, props, *config, f.frame.get());
    if (InBenchRunFrame(s, f.frame.get(), rx) != rx.layout.m_Lines) {
        state.SkipWithError("not every line was counted ready");
        config->Release();
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(InBenchRunFrame(s, f.frame.get(), rx));
    state.SetItemsProcessed(state.iterations());
    // A rate of 1.0 means 60 frames in one second of wall time: 600 frames in 2 seconds give 600 /
    // 60 / 2 = 5.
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
    // The benchmark's argument is the number of workers. Since the conversion is handed to them,
    // the registration asks for real time; the CPU time of the calling thread would leave their
    // work out.
    pool.Start(int(state.range(0)), "InBench", KvMxThreadSettings{});
    MxPreProcPxCnvScheduler s;
    s.Build(&pool, props, *config, f.frame.get());
    const bool ready = InBenchRunFrame(s, f.frame.get(), rx) == rx.layout.m_Lines;
    // The decoded picture is reached through pointers that may be null, so each is tested before
    // use. The untimed first run has to yield both the full line count and a non-zero sample.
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
    // The scheduler was built on this pool, so it is aborted while the workers still exist. This
    // order also holds after a failed check, because both branches end here.
    s.Abort();
    pool.Stop();
    config->Release();
}
BENCHMARK(BM_InputV210Quad2160p60)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kInBenchVs1080i50 = 67;
constexpr uint32_t kInBenchRxBlockId = 0x350;

// A channel receiving 1080i50 on a simulated card with one line in its ring, placed to
// straddle the ring's end or to lie in place.
class InBenchRxRing
{
public:
    // Brings up card, device and channel, then places one line in the ring. A failing step returns
    // early and leaves m_Ready false, which InBenchPeek reports instead of timing a half-built
    // setup.
    explicit InBenchRxRing(bool straddle)
    {
        KvSim::SimPcieCardConfig config;
        config.m_portCount = 1;
        m_Card = &KvSim::SimPcieCard::AddTo(m_Host, 0, config);
        for (const char* cap : {"INPUT", "SDI", "HDSDI", "3GSDI", "1080I50", "MATRIX2"})
            m_Card->SetProperty(std::string("CAP_") + cap, 0, 1);
        m_Card->SetIoConfig(0, "IODIR", {"INPUT", "INPUT", -1});
        m_Rx = static_cast<KvSim::SimSdiRx*>(&m_Card->AddBlock(std::make_unique<KvSim::SimSdiRx>(
            *m_Card, KvSim::SimSdiRx::Kind::ChSdiRx, kInBenchRxBlockId, 0, 16u << 20)));
        m_Card->AddAfInstance("AF_ASISDIRX", 0, "", {{"DF_CHSDIRX_1", "", 55, kInBenchRxBlockId}});
        m_Rx->SetProperties({0, 0, 0, 0, 128});
        int count = 0, typeCounter = 0;
        if (PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0, &typeCounter,
                               int64_t(config.m_serial), false) != KVAPI_OK)
            return;
        MxPortData port;
        // The port entry's KvRef gets a reference of its own; the one from Create stays with
        // m_Device and is dropped in the destructor.
        m_Device->AddRef();
        MxPhysPort entry;
        entry.m_Device = KvRef<Device>(m_Device);
        entry.m_Port = 1;
        port.m_Ports.push_back(std::move(entry));
        if (m_Channel.Attach(port) != KVAPI_OK ||
            m_Channel.SetVidStd(MxVidStdPropsSdi(KvVideoStandard{kInBenchVs1080i50, 0}), 2) != KVAPI_OK ||
            m_Channel.Start(0) != KVAPI_OK)
            return;
        // Ring size and stride decide where the line starts. To straddle, it begins half a stride
        // before the end, rounded down to 16 bytes: with a stride of 1000, 496 bytes lie before
        // the end and 504 wrap to the start. Otherwise it begins in the middle of the ring.
        const uint32_t size = m_Rx->RingSize();
        const uint32_t stride = uint32_t(m_Channel.GetRxLayout().m_Line.m_Stride);
        // The pattern i * 7 alone would repeat after 256 bytes; adding i / 251 breaks that, so
        // byte 0 holds 0 and byte 256 holds 1. Data shifted by 256 bytes therefore does not
        // compare equal.
        m_Line.resize(stride);
        for (size_t i = 0; i < m_Line.size(); ++i)
            m_Line[i] = uint8_t(i * 7 + i / 251);
        // Filler up to where the line goes, given back at once.
        const uint32_t at = straddle ? size - stride / 2 / 16 * 16 : size / 2;
        std::vector<uint8_t> filler(size / 2, 0);
        // Filler goes in by pieces of at most half the ring, and each is skipped before the next
        // arrives, so the ring never has to hold the whole distance at once.
        for (uint32_t left = at; left > 0;) {
            const uint32_t step = std::min<uint32_t>(left, uint32_t(filler.size()));
            if (!m_Rx->Receive(filler.data(), step) || m_Channel.SkipLines(-1) != KVAPI_OK)
                return;
            left -= step;
        }
        // This line is received but not skipped, so it stays in the ring for repeated peeks.
        m_Ready = m_Rx->Receive(m_Line.data(), m_Line.size());
    }
    ~InBenchRxRing()
    {
        // The channel lets go of the port before the device reference is dropped. The simulated
        // host is the first member and so is destroyed last, after the channel.
        m_Channel.Detach();
        if (m_Device != nullptr)
            m_Device->Release();
    }

    /// The line as the stage reads it; true when its bytes are those received.
    bool Peek(MxSdiLineBuf& line)
    {
        int count = 0;
        // The comparison covers a whole stride from m_Hanc0, so it holds only if the line is
        // contiguous there, also when it was received across the ring's end.
        return m_Channel.PeekLines(1, &line, 0, count) == KVAPI_OK && count == 1 && line.m_Hanc0 != nullptr &&
               std::memcmp(line.m_Hanc0, m_Line.data(), m_Line.size()) == 0;
    }

    KvSim::SimHost m_Host;
    KvSim::SimPcieCard* m_Card = nullptr;
    KvSim::SimSdiRx* m_Rx = nullptr;
    Device* m_Device = nullptr;
    MxChannelMemlessRx m_Channel;
    std::vector<uint8_t> m_Line;
    bool m_Ready = false;
};

void InBenchPeek(benchmark::State& state, bool straddle)
{
    InBenchRxRing ring(straddle);
    MxSdiLineBuf line;
    // m_InRing must be 0 for the straddling line and 1 for the line in place; without this test
    // both benchmarks could time the same path unnoticed.
    if (!kvtest::BenchCheck(state, ring.m_Ready && ring.Peek(line) && line.m_InRing == (straddle ? 0 : 1),
                            "the line was not read as received"))
        return;
    // Nothing is skipped in the loop, so the same line at the same position is peeked in each
    // pass.
    for (auto _ : state) {
        int count = 0;
        ring.m_Channel.PeekLines(1, &line, 0, count);
        benchmark::DoNotOptimize(line.m_Hanc0);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ring.m_Line.size()));
}

void BM_RxPeekStraddlingLine(benchmark::State& state)
{
    InBenchPeek(state, true);
}
BENCHMARK(BM_RxPeekStraddlingLine);

void BM_RxPeekLineInPlace(benchmark::State& state)
{
    InBenchPeek(state, false);
}
BENCHMARK(BM_RxPeekLineInPlace);

// The reference: one 1080i50 receive line (its stride) copied by memcpy in two pieces.
void BM_MemcpyOfALine(benchmark::State& state)
{
    // The ring serves only as the source of the stride and the pattern. If its setup fails before
    // the line is sized, the stride is 0 and the check below ends the benchmark.
    InBenchRxRing ring(false);
    const size_t stride = ring.m_Line.size();
    std::vector<uint8_t> out(stride, 0);
    // The same split as for the straddling line, so the two results compare like with like.
    const size_t half = stride / 2 / 16 * 16;
    std::memcpy(out.data(), ring.m_Line.data(), half);
    std::memcpy(out.data() + half, ring.m_Line.data() + half, stride - half);
    if (!kvtest::BenchCheck(state, stride > 0 && out == ring.m_Line, "the copy differs"))
        return;
    for (auto _ : state) {
        std::memcpy(out.data(), ring.m_Line.data(), half);
        std::memcpy(out.data() + half, ring.m_Line.data() + half, stride - half);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stride));
}
BENCHMARK(BM_MemcpyOfALine);

} // namespace
