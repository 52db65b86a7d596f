// The DMA sides on a simulated card: the library's share of a frame's transfers (records,
// hand-off to the DMA threads, done message) with the card model's copies turned off, for
// one 1080p60 row and a 2160p60 quad link; with copies on, a 1080i50 picture out through
// the output side and back through the input side beside memcpy of the same bytes; and the
// whole engine looping 1080i50 back through a cable at the card's real frame rate; and a
// 1080i50 row's decode graph beside its actions run directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "support/BenchCheck.h"
#include "Device/Core/Device.h"
#include "Device/Kva/KvaDevice.h"
#include "KvFrameBufTrPars.h"
#include "KvMxFrame.h"
#include "KvRef.h"
#include "Matrix/MxAction.h"
#include "KvMxFramePieceProps.h"
#include "Matrix/MxFrameImplData.h"
#include "Matrix/MxAncBuildState.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxDmaProcess.h"
#include "Matrix/MxInpDma.h"
#include "Matrix/MxProcessImpl.h"
#include "Matrix/MxRowConfig.h"
#include "sim/SimFrameMemory.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"

namespace {

using namespace Kvapi;
using namespace Kvapi::Hlm1_0;

class DmaBenchSink : public IMxEngine
{
public:
    DmaBenchSink()
    {
        m_Options.m_DmaThreads.m_Policy = 0;
        m_Options.m_DmaThreads.m_Priority = 0;
    }
    void PostControlMessage(const MxControlMsg&) override
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        ++m_Count;
        m_Event.notify_all();
    }
    const KvMxProcessOptions& GetProcessOptions() const override { return m_Options; }
    /// Waits for the n-th message, at most a second.
    bool Await(int64_t n)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Event.wait_for(lock, std::chrono::seconds(1), [&] { return m_Count >= n; });
    }

    KvMxProcessOptions m_Options;
    std::mutex m_Lock;
    std::condition_variable m_Event;
    int64_t m_Count = 0;
};

// Eight matrix ports: 1 and 2 share a 1080i50 memory, 3 and 4 a 1080p60 one, 5..8 two
// 1080p60 memories for the links of a quad link.
struct DmaBenchCard
{
    DmaBenchCard() : m_Card(KvSim::SimKvaCard::AddTo(m_Host, 0, Config()))
    {
        const int64_t serial = 2154000888;
        m_Card.SetInfo32(16, 2154);
        std::memcpy(m_Card.Config().m_info.data() + 40, &serial, 8);
        m_Card.SetProperty("REF_CLK_FREQ", -1, 54000000);
        m_Card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
        m_Card.SetProperty("PORT_COUNT", -1, 8);
        for (int port = -1; port < 8; ++port)
            m_Card.SetProperty("DMA_MEM_ALIGNMENT", port, 32);
        for (int port = 0; port < 8; ++port) {
            m_Card.SetProperty(port % 2 == 0 ? "CAP_OUTPUT" : "CAP_INPUT", port, 1);
            m_Card.SetProperty("CAP_MATRIX2", port, 1);
            for (const char* cap : {"CAP_SDI", "CAP_HDSDI", "CAP_3GSDI", "CAP_1080I50", "CAP_1080P50", "CAP_1080P60"})
                m_Card.SetProperty(cap, port, 1);
            m_Card.SetIoConfig(port, "IOSTD", "3GSDI", "1080P60");
        }
        m_Card.AddFrameMemory(0, KVAPI_VIDSTD_1080I50, 4);
        m_Card.AddFrameMemory(1, KVAPI_VIDSTD_1080P60, 4);
        m_Card.AddFrameMemory(2, KVAPI_VIDSTD_1080P60, 4);
        m_Card.AddFrameMemory(3, KVAPI_VIDSTD_1080P60, 4);
        Device* device = nullptr;
        int count = 0, typeCounter = 0;
        KvaDevice::Create(2, 0, 0, &count, nullptr, &device, 0, 0, -1, 0, &typeCounter, -1, false);
        m_Device = KvRef<Device>(device);
    }
    static KvSim::SimKvaCardConfig Config()
    {
        KvSim::SimKvaCardConfig config;
        config.m_driverVersion = {4, 21, 0, 7};
        return config;
    }
    MxPortData Ports(std::initializer_list<int> ports)
    {
        MxPortData p;
        for (const int port : ports) {
            MxPhysPort e;
            e.m_Device = m_Device;
            e.m_Port = port;
            p.m_Ports.push_back(e);
        }
        return p;
    }
    void CopyData(bool on)
    {
        for (int pair = 0; pair < 4; ++pair)
            m_Card.FrameMemory(pair)->m_copyData = on;
    }

    KvSim::SimHost m_Host;
    KvSim::SimKvaCard& m_Card;
    KvRef<Device> m_Device;
};

KvMxRowConfig DmaBenchRow()
{
    KvMxRowConfig c;
    c.m_Enable = c.m_Video.m_Enable = c.m_Audio.m_Enable = true;
    c.m_Video.m_PixelFormat = 1;
    return c;
}

// One frame's transfers of a side with memory of their own.
struct DmaBenchFrame
{
    DmaBenchFrame(int vidStd, int linkStd) : m_Frame(nullptr, nullptr, 0, KvVideoStandard{vidStd, 0}, linkStd) {}
    ~DmaBenchFrame()
    {
        for (MxAction* a : m_Inputs)
            a->Release();
        m_Config->Release();
    }
    bool GiveMemory(const std::vector<MxAction*>& actions)
    {
        for (MxAction* a : actions) {
            m_Blocks.emplace_back(size_t(a->m_pBuf->GetSize()) + 32);
            uint8_t* p = m_Blocks.back().data();
            p += (32 - reinterpret_cast<uintptr_t>(p) % 32) % 32;
            if (KvapiFailed(a->m_pBuf->SetMemory(p, a->m_pBuf->GetSize())))
                return false;
            m_Bytes += size_t(a->m_pBuf->GetSize());
            // The encoder leaves an ANC area full; here it is sent as it stands.
            if (auto* anc = dynamic_cast<MxDataBufAnc*>(a->m_pBuf)) {
                const auto* pars = static_cast<MxActionDma*>(a)->m_pTrPars.get();
                const int bits = pars->m_DataFormat == 64 ? 10 : 16;
                anc->SetUsedSymbols(int32_t(int64_t(pars->m_BufSize) * 8 / bits) & ~1);
            }
        }
        return true;
    }
    MxFrameImpl m_Frame;
    MxRowConfig* m_Config = new MxRowConfig(DmaBenchRow());
    std::vector<std::vector<uint8_t>> m_Blocks;
    std::vector<MxAction*> m_Inputs;
    size_t m_Bytes = 0;
};

void DmaBenchOutput(benchmark::State& state, std::initializer_list<int> ports, int vidStd, int linkStd)
{
    DmaBenchCard card;
    DmaBenchSink sink;
    MxOutpDma out;
    out.SetProcess(&sink, 0);
    DmaBenchFrame f(vidStd, linkStd);
    auto* data = new MxDmaData(&f.m_Frame);
    f.m_Frame.m_OutputDma.push_back(data);
    std::vector<std::pair<uint32_t, uint32_t>> ids;
    const bool ready = card.m_Device && KvapiSucceeded(out.AttachPorts(card.Ports(ports), -1)) &&
                       KvapiSucceeded(out.BuildFrameTransfers(f.m_Frame, *f.m_Config, data->m_Actions, false, {})) &&
                       f.GiveMemory(data->m_Actions) && KvapiSucceeded(out.Start(0, ids, false));
    card.CopyData(false);
    int64_t n = 0;
    const bool first = ready && KvapiSucceeded(out.StartTransfer(1, f.m_Frame)) && sink.Await(++n);
    std::string why = ready ? "" : "set-up failed";
    for (const MxAction* a : data->m_Actions)
        if (why.empty() && KvapiFailed(a->m_Result)) {
            const auto* dma = static_cast<const MxActionDma*>(a);
            why = "transfer of kind " + std::to_string(dma->m_pTrPars->m_Kind) + " line " +
                  std::to_string(dma->m_pTrPars->m_StartLine) + "+" + std::to_string(dma->m_pTrPars->m_NumLines) +
                  " size " + std::to_string(dma->m_pTrPars->m_BufSize) + " used " +
                  std::to_string(dynamic_cast<const MxDataBufAnc*>(a->m_pBuf) ? dynamic_cast<const MxDataBufAnc*>(a->m_pBuf)->GetUsedSymbols() : -1) +
                  " mode " + std::to_string(static_cast<const KvFrameBufTrParsAnc2*>(dma->m_pTrPars.get())->m_AncMode) + " failed: " + std::to_string(a->m_Result);
        }
    if (!kvtest::BenchCheck(state, first && why.empty() && f.m_Frame.m_Status == KV_FRMSTATUS_OK &&
                                       !data->m_Actions.empty(),
                            why.empty() ? "no transfer" : why.c_str()))
        return;
    for (auto _ : state) {
        out.StartTransfer(int(n % 3), f.m_Frame);
        sink.Await(++n);
    }
    out.StopThreads();
    const double frameRate = vidStd == KVAPI_VIDSTD_1080P60 || vidStd == KVAPI_VIDSTD_2160P60 ? 60.0 : 25.0;
    state.counters["x_realtime"] =
        benchmark::Counter(double(state.iterations()) / frameRate, benchmark::Counter::kIsRate);
    state.counters["transfers"] = double(data->m_Actions.size());
}

void BM_OutputShare1080p60(benchmark::State& state)
{
    DmaBenchOutput(state, {3}, KVAPI_VIDSTD_1080P60, -1);
}

void BM_OutputShare2160p60Quad(benchmark::State& state)
{
    DmaBenchOutput(state, {5, 6, 7, 8}, KVAPI_VIDSTD_2160P60, KVAPI_VIDLNK_4K_SMPTE425);
}

void BM_LoopBack1080i50(benchmark::State& state)
{
    DmaBenchCard card;
    DmaBenchSink sink;
    MxOutpDma out;
    MxPreProcess in;
    out.SetProcess(&sink, 0);
    DmaBenchFrame sent(KVAPI_VIDSTD_1080I50, -1), got(KVAPI_VIDSTD_1080I50, -1);
    auto* data = new MxDmaData(&sent.m_Frame);
    sent.m_Frame.m_OutputDma.push_back(data);
    std::vector<std::pair<uint32_t, uint32_t>> ids;
    std::vector<MxRowConfig*> rows = {got.m_Config};
    bool ready = card.m_Device && KvapiSucceeded(out.AttachPorts(card.Ports({1}), -1)) &&
                 KvapiSucceeded(in.AttachPorts(card.Ports({2}), -1)) &&
                 KvapiSucceeded(out.BuildFrameTransfers(sent.m_Frame, *sent.m_Config, data->m_Actions, false, {})) &&
                 KvapiSucceeded(in.BuildFrameTransfers(got.m_Frame, rows, got.m_Inputs, false)) &&
                 sent.GiveMemory(data->m_Actions) && got.GiveMemory(got.m_Inputs) && KvapiSucceeded(out.Start(0, ids, false));
    for (MxAction* a : got.m_Inputs)
        static_cast<MxActionDma*>(a)->SetFrameNumber(1);
    uint8_t seed = 1;
    for (auto& b : sent.m_Blocks)
        for (uint8_t& v : b)
            v = seed += 37;
    int64_t n = 0;
    auto once = [&] {
        out.StartTransfer(1, sent.m_Frame);
        sink.Await(++n);
        return RunDmaActions(got.m_Inputs, *in.GetChannel(0), 0);
    };
    // The picture comes back as it went (the first field's bytes).
    ready = ready && KvapiSucceeded(once()) && sent.m_Blocks.size() == got.m_Blocks.size();
    const int fieldBytes = 1920 * 2 * 10 / 8 * 540;
    ready = ready && std::memcmp(static_cast<MxDataBufVideo*>(data->m_Actions[0]->m_pBuf)->m_pDesc->m_Planes[0].m_pBuf,
                                 static_cast<MxDataBufVideo*>(got.m_Inputs[0]->m_pBuf)->m_pDesc->m_Planes[0].m_pBuf,
                                 size_t(fieldBytes)) == 0;
    if (!kvtest::BenchCheck(state, ready, "loop-back failed"))
        return;
    for (auto _ : state)
        once();
    out.StopThreads();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sent.m_Bytes + got.m_Bytes));
}

// The whole engine on real threads: an output row on port 5 cabled to an input row on port
// 8, 1080i50 at the card clock's real rate (the argument: the clock slowed by arg / 100);
// or 2160p50 over four links, each output port cabled to the input port of its pair.
struct EngineLoopProbe
{
    std::mutex m_Lock;
    std::condition_variable m_Event;
    int64_t m_Calls = 0;
    /// Since the first picture came back: frames not captured on time, and skipped ones.
    bool m_Back = false;
    int64_t m_Late = 0;
    int64_t m_Skipped = 0;
    /// Pictures that do not follow the one before (both on time, no frame skipped between).
    int64_t m_Wrong = 0;
    int m_LastGot = -1;
};

void EngineLoopCallback(KvMxData* data, void* opaque)
{
    auto* probe = static_cast<EngineLoopProbe*>(opaque);
    KvMxFrame* out = data->m_Rows.size() > 1 ? data->m_Rows[0].m_pFrame : nullptr;
    KvMxFrame* in = data->m_Rows.size() > 1 ? data->m_Rows[1].m_pFrame : nullptr;
    const int64_t n = data->m_FrameNumber;
    if (out != nullptr && out->m_VideoBuf1.m_Planes[0].m_pBuf != nullptr) {
        // The frame number on the first byte of each field's picture.
        out->m_VideoBuf1.m_Planes[0].m_pBuf[0] = uint8_t(20 + n % 200);
        if (out->m_VideoBuf2.m_Planes[0].m_pBuf != nullptr)
            out->m_VideoBuf2.m_Planes[0].m_pBuf[0] = uint8_t(20 + n % 200);
    }
    const int got = in != nullptr && in->m_VideoBuf1.m_Planes[0].m_pBuf != nullptr ? in->m_VideoBuf1.m_Planes[0].m_pBuf[0] : -1;
    std::lock_guard<std::mutex> guard(probe->m_Lock);
    ++probe->m_Calls;
    const bool ok = in != nullptr && in->m_Status == KV_FRMSTATUS_OK && got >= 20 && got < 220;
    if (!probe->m_Back && ok) {
        probe->m_Back = true;
    } else if (probe->m_Back) {
        probe->m_Late += ok ? 0 : 1;
        probe->m_Skipped += data->m_NumSkipped;
        if (ok && probe->m_LastGot >= 20 && data->m_NumSkipped == 0)
            probe->m_Wrong += got == 20 + (probe->m_LastGot - 20 + 1) % 200 ? 0 : 1;
    }
    probe->m_LastGot = ok ? got : -1;
    probe->m_Event.notify_all();
}

void EngineLoopBack(benchmark::State& state, bool quad)
{
    DmaBenchCard card;
    const int clockPair = quad ? 0 : 2;
    if (quad) {
        for (int pair = 0; pair < 4; ++pair) {
            card.m_Card.AddFrameMemory(pair, KVAPI_VIDSTD_1080P50, 16);
            if (pair > 0)
                card.m_Card.FrameMemory(pair)->RunOnClockOf(*card.m_Card.FrameMemory(0));
            card.m_Card.Cable(2 * pair, 2 * pair + 1);
        }
    } else {
        card.m_Card.AddFrameMemory(2, KVAPI_VIDSTD_1080I50, 16);
        card.m_Card.AddFrameMemory(3, KVAPI_VIDSTD_1080I50, 16);
        card.m_Card.Cable(4, 7);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(card.m_Card.Mutex());
        card.m_Card.FrameMemory(clockPair)->m_clockScale = double(state.range(0)) / 100.0;
        card.m_Card.FrameMemory(clockPair)->SetPaced(true);
    }
    EngineLoopProbe probe;
    MxProcessImpl p;
    KvMxProcessOptions options;
    options.m_DmaThreads.m_Policy = options.m_ProcThreads.m_Policy = options.m_CbThreads.m_Policy = 0;
    options.m_DmaThreads.m_Priority = options.m_ProcThreads.m_Priority = options.m_CbThreads.m_Priority = 0;
    p.SetProcessOptions(options);
    MxPortData out5 = quad ? card.Ports({1, 3, 5, 7}) : card.Ports({5});
    MxPortData in8 = quad ? card.Ports({2, 4, 6, 8}) : card.Ports({8});
    out5.m_VidStd = in8.m_VidStd = KvVideoStandard{quad ? KVAPI_VIDSTD_2160P50 : KVAPI_VIDSTD_1080I50, 0};
    out5.m_LinkStd = in8.m_LinkStd = quad ? KVAPI_VIDLNK_4K_SMPTE425 : -1;
    KvMxRowConfig row;
    row.m_Enable = row.m_Video.m_Enable = true;
    row.m_Video.m_PixelFormat = 0;  // UYVY 8-bit
    bool ready = card.m_Device && p.AttachRowToOutput(0, out5, 0) == KVAPI_OK && p.AttachRowToInput(1, in8) == KVAPI_OK &&
                 p.SetRowConfig(0, row) == KVAPI_OK && p.SetRowConfig(1, row) == KVAPI_OK &&
                 p.AddCallback(EngineLoopCallback, &probe) == KVAPI_OK && p.Start() == KVAPI_OK;
    // Before timing: the output's pictures come back through the cable.
    if (ready) {
        std::unique_lock<std::mutex> lock(probe.m_Lock);
        ready = probe.m_Event.wait_for(lock, std::chrono::seconds(20), [&] { return probe.m_Back; });
    }
    if (!kvtest::BenchCheck(state, ready, "no picture came back")) {
        p.Stop();
        return;
    }
    int64_t calls = 0;
    {
        std::lock_guard<std::mutex> guard(probe.m_Lock);
        calls = probe.m_Calls;
        probe.m_Late = probe.m_Skipped = probe.m_Wrong = 0;
    }
    const int64_t first = calls;
    const std::clock_t cpu0 = std::clock();
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(probe.m_Lock);
        ++calls;
        probe.m_Event.wait_for(lock, std::chrono::seconds(2), [&] { return probe.m_Calls >= calls; });
    }
    const double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
    p.Stop();
    std::lock_guard<std::mutex> guard(probe.m_Lock);
    const double frames = double(std::max<int64_t>(probe.m_Calls - first, 1));
    state.counters["late"] = double(probe.m_Late);
    state.counters["skipped"] = double(probe.m_Skipped);
    state.counters["wrong"] = double(probe.m_Wrong);
    state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / frames;
}

void BM_EngineLoopBack1080i50(benchmark::State& state)
{
    EngineLoopBack(state, false);
}

void BM_EngineLoopBack2160p50Quad(benchmark::State& state)
{
    EngineLoopBack(state, true);
}

void BM_Memcpy1080i50(benchmark::State& state)
{
    // The same bytes as the loop-back moves: the frame's buffers out and back.
    DmaBenchCard card;
    MxOutpDma out;
    DmaBenchFrame f(KVAPI_VIDSTD_1080I50, -1);
    std::vector<MxAction*> actions;
    const bool ready = card.m_Device && KvapiSucceeded(out.AttachPorts(card.Ports({1}), -1)) &&
                       KvapiSucceeded(out.BuildFrameTransfers(f.m_Frame, *f.m_Config, actions, false, {}));
    size_t bytes = 0;
    for (MxAction* a : actions) {
        bytes += size_t(a->m_pBuf->GetSize());
        a->Release();
    }
    std::vector<uint8_t> a(bytes, 1), b(bytes, 0);
    std::memcpy(b.data(), a.data(), bytes);
    if (!kvtest::BenchCheck(state, ready && bytes > 0 && b[bytes - 1] == 1, "no bytes"))
        return;
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        std::memcpy(a.data(), b.data(), bytes);
        benchmark::DoNotOptimize(a.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * bytes));
}

// A 1080i50 row's decode graph per frame: 10-bit DMA buffers (a frame encoded with 16
// audio channels, sent to the card and read back once) into V210 user fields, the ANC
// areas decoded and the audio post-processed; beside the same actions executed directly.
class DecodeBenchEncode : public IMxOutputEncode
{
public:
    int32_t GetNumThreads() const override { return 1; }
    std::vector<MxAncBuildState>* GetAncBuildStates() override { return &m_States; }
    std::vector<MxAncBuildState> m_States = std::vector<MxAncBuildState>(1);
};

class DecodeBenchRows : public IMxRowSides
{
public:
    IMxInputSide* GetRowInputSide(int32_t) override { return m_pIn; }
    IMxOutputEncode* GetRowOutputEncode(int32_t) override { return m_pIn != nullptr ? nullptr : &m_Encode; }
    std::vector<IMxOutputSide*> GetRowOutputSides(int32_t) override
    {
        return m_pIn != nullptr ? std::vector<IMxOutputSide*>{} : std::vector<IMxOutputSide*>{m_pOut};
    }
    MxPreProcess* m_pIn = nullptr;
    MxOutpDma* m_pOut = nullptr;
    DecodeBenchEncode m_Encode;
};

struct DecodeBenchRow
{
    DecodeBenchRow(DecodeBenchRows& sides, int kind)
    {
        const KvVideoStandard std{KVAPI_VIDSTD_1080I50, 0};
        KvMxRowConfig row;
        row.m_Enable = row.m_Video.m_Enable = row.m_Audio.m_Enable = true;
        row.m_Video.m_PixelFormat = V210;
        row.m_Audio.m_Default.m_Enable = true;
        row.m_Audio.m_Default.m_Mode = 0;
        row.m_Audio.m_Default.m_Format = 0;
        row.m_Aux.m_Enable = kind == 2;
        row.m_Aux.m_Anc.m_Mode = 0;
        m_Config = new MxRowConfig(row);
        m_Config->Resolve(MxVidStdPropsSdi(std, -1));
        MxFrameDesc desc;
        desc.m_Rows = {{m_Config, 0}};
        desc.m_VidStd = std;
        m_Coll = std::make_unique<MxFrameCollection>(&sides, kind, desc, nullptr);
        m_Frame = m_Coll->m_Frames[0];
    }
    ~DecodeBenchRow()
    {
        m_Coll.reset();
        m_Config->Release();
    }
    MxRowConfig* m_Config;
    std::unique_ptr<MxFrameCollection> m_Coll;
    MxFrameImpl* m_Frame;
};

/// Sends one encoded frame into card buffer 2 and builds the receiving row; false when any
/// step fails.
bool DecodeBenchSetUp(DmaBenchCard& card, MxOutpDma& out, MxPreProcess& in, DecodeBenchRows& sending,
                      DecodeBenchRows& receiving, std::unique_ptr<DecodeBenchRow>& rx)
{
    sending.m_pOut = &out;
    receiving.m_pIn = &in;
    std::vector<std::pair<uint32_t, uint32_t>> ids;
    if (!card.m_Device || KvapiFailed(out.AttachPorts(card.Ports({1}), -1)) ||
        KvapiFailed(in.AttachPorts(card.Ports({2}), -1)) || KvapiFailed(out.Start(0, ids, false)))
        return false;
    DecodeBenchRow tx(sending, 2);
    tx.m_Coll->Prepare(7, 0);
    MxFrameImpl& f = *tx.m_Frame;
    for (size_t c = 0; c < f.m_Audio.m_Channels.size(); ++c) {
        KvMxAudioChannel& ch = f.m_Audio.m_Channels[c];
        ch.m_NumSamples = ch.m_NumSamplesFrame;
        ch.m_ChanStatus.m_Valid = true;
        for (int i = 0; i < ch.m_NumSamples && i < ch.m_Capacity; ++i)
            ch.m_pSamples[i] = int32_t(uint32_t(i * 977 + int(c)) << 8);
        if (c % 2 == 0) {
            f.m_Audio.m_Services[c / 2].m_Complete = true;
            f.m_Audio.m_Services[c / 2].m_ChannelIdx = {int32_t(c), int32_t(c + 1)};
        }
    }
    auto* enc = dynamic_cast<MxFrameImpl::EncData*>(f.m_pEncData);
    if (enc == nullptr || f.m_OutputDma.size() != 1)
        return false;
    RunActionList(enc->m_ActionLists[0], f);
    f.m_OutputDma[0]->SetFrameNumber(2);
    if (KvapiFailed(RunDmaActions(f.m_OutputDma[0]->m_Actions, *out.GetChannel(0), 0)))
        return false;
    out.StopThreads();
    rx = std::make_unique<DecodeBenchRow>(receiving, 0);
    return rx->m_Frame->m_pInputDma != nullptr && rx->m_Frame->m_pDecData != nullptr;
}

void DecodeBench(benchmark::State& state, bool graph)
{
    DmaBenchCard card;
    MxOutpDma out;
    MxPreProcess in;
    DecodeBenchRows sending, receiving;
    std::unique_ptr<DecodeBenchRow> rx;
    const bool ready = DecodeBenchSetUp(card, out, in, sending, receiving, rx);
    if (!kvtest::BenchCheck(state, ready, "set-up failed"))
        return;
    MxFrameImpl& f = *rx->m_Frame;
    auto* dec = static_cast<MxFrameImpl::DecData*>(f.m_pDecData);
    int64_t n = 0;
    // Per frame: the buffers come back from the card (not timed), then the decode runs.
    auto fetch = [&] {
        rx->m_Coll->Prepare(n++, 0);
        f.m_pInputDma->SetFrameNumber(2);
        return RunDmaActions(f.m_pInputDma->m_Actions, *in.GetChannel(0), 0);
    };
    auto decode = [&] {
        if (graph) {
            RunActionList(dec->m_ActionLists[0], f);
        } else {
            for (MxAction* a : dec->m_ActionLists[0])
                if (a->m_Kind != MxAction::kDma)
                    a->Execute(f, true);
        }
    };
    bool ok = KvapiSucceeded(fetch());
    decode();
    for (const MxAction* a : dec->m_ActionLists[0])
        ok = ok && KvapiSucceeded(a->m_Result);
    const KvMxAudioChannel& last = f.m_Audio.m_Channels[15];
    ok = ok && last.m_NumSamples == 1920 && last.m_pSamples != nullptr &&
         last.m_pSamples[1] == int32_t(uint32_t(977 + 15) << 8);
    if (!kvtest::BenchCheck(state, ok, "the frame did not decode with 16 channels of audio"))
        return;
    // Allocations of the decode alone (the card model's requests allocate).
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fetch();
        state.ResumeTiming();
        const uint64_t before = kvtest::AllocationCount();
        decode();
        allocations += kvtest::AllocationCount() - before;
    }
    state.counters["allocs/frame"] = double(allocations) / double(std::max<int64_t>(state.iterations(), 1));
}

void BM_DecodeGraph1080i50(benchmark::State& state)
{
    DecodeBench(state, true);
}

void BM_DecodeDirect1080i50(benchmark::State& state)
{
    DecodeBench(state, false);
}

BENCHMARK(BM_OutputShare1080p60)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OutputShare2160p60Quad)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoopBack1080i50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineLoopBack1080i50)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineLoopBack2160p50Quad)->Arg(100)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy1080i50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeGraph1080i50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDirect1080i50)->Unit(benchmark::kMillisecond);

} // namespace
