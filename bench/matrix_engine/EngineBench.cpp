// A frame time of the engine's encode graph: a 1080i50 row (V210 user fields into 10-bit
// DMA buffers, ANC with 16 audio channels) run through the graph beside the same actions
// executed directly, and a 2160p60 frame split into four 10-bit links on the encode
// threads. Allocations per frame are counted.
#include <benchmark/benchmark.h>

#include <thread>

#include "support/AllocationCounter.h"
#include "support/BenchCheck.h"
#include "KvFrameBufTrPars.h"
#include "KvMxVideoProps.h"
#include "Matrix/MxAction.h"
#include "Matrix/MxAncBuildState.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrameImplData.h"
#include "Matrix/MxRowConfig.h"
#include "VidStd/MxFramePropsSdi.h"

namespace {

using namespace Kvapi;
using namespace Kvapi::Hlm1_0;

// Times the encoding of a frame in three ways around one fixture, BenchRow. The fixture gives
// BenchRows to a MxFrameCollection as its way to the output and encode sides; the output's
// BuildFrameTransfers supplies the DMA actions, and the work is read back from the frame's EncData
// as action lists. Each benchmark keeps the same order: Prepare, audio samples where the row
// carries them, then the lists. One run checked by AllOk comes before the timed loop, and a failed
// check returns without timing.
class BenchOutput : public IMxOutputSide
{
public:
    KVAPI_RESULT BuildFrameTransfers(MxFrameImpl& frame, MxRowConfig&, std::vector<MxAction*>& actions, bool,
                                     std::vector<MxAction*>) override
    {
        const int links = frame.m_Props.GetNumLinks();
        const MxFramePropsSdi& geo = frame.m_Props.GetFrameProps();
        const KvMxVideoProps linkProps(geo.GetVidStd(), UYVY422_10B);
        // Each link gets one video action per field, then one for ANC if wanted: three for an
        // interlaced single link with ANC, four for a progressive frame on four links without it.
        for (int j = 0; j < links; ++j) {
            for (int field = 1; field <= (linkProps.IsInterlaced() ? 2 : 1); ++field) {
                KvMxVideoConfig v;
                v.m_Enable = true;
                v.m_PixelFormat = UYVY422_10B;
                v.m_NumLines1 = v.m_NumLines2 = linkProps.m_Fields[size_t(field - 1)].m_NumLines;
                auto* buf = new MxDataBufVideo(field, nullptr, links > 1 ? j : -1);
                buf->ConfigureFromRowConfig(v, linkProps);
                actions.push_back(Dma(buf, j));
            }
            if (m_WithAnc) {
                auto* anc = new MxDataBufAnc;
                KvFrameBufTrParsAnc2 pars(2, 0, 1);
                pars.Init(0, nullptr, 0, 128, 1, geo.CountLines());
                anc->ConfigureFromTransferPars(pars, geo, links > 1 ? j : -1);
                actions.push_back(Dma(anc, j));
            }
        }
        return KVAPI_OK;
    }
    static MxAction* Dma(MxDataBuf* buf, int link)
    {
        auto* a = new MxActionDma;
        a->SetBuffer(buf);
        // Gives up the reference that came with new once SetBuffer has the buffer, so the caller
        // must not use its pointer after Dma returns.
        buf->Release();
        a->m_Link = link;
        return a;
    }
    bool m_WithAnc = true;
};

class BenchEncode : public IMxOutputEncode
{
public:
    explicit BenchEncode(int threads) : m_Threads(threads) {}
    int32_t GetNumThreads() const override { return m_Threads; }
    std::vector<MxAncBuildState>* GetAncBuildStates() override { return &m_States; }
    int m_Threads;
    // Handed out by pointer, so it must outlive the collection's use of it. It holds four states
    // whatever m_Threads is; the benchmarks ask for 1 and 3 threads.
    std::vector<MxAncBuildState> m_States = std::vector<MxAncBuildState>(4);
};

class BenchRows : public IMxRowSides
{
public:
    explicit BenchRows(int threads) : m_Encode(threads) {}
    IMxInputSide* GetRowInputSide(int32_t) override { return nullptr; }
    IMxOutputEncode* GetRowOutputEncode(int32_t) override { return &m_Encode; }
    std::vector<IMxOutputSide*> GetRowOutputSides(int32_t) override { return {&m_Out}; }
    BenchEncode m_Encode;
    BenchOutput m_Out;
};

/// One sending row of a standard with its collection built.
struct BenchRow
{
    BenchRow(int code, int linkStd, int threads, bool anc) : m_Rows(threads)
    {
        m_Rows.m_Out.m_WithAnc = anc;
        const KvVideoStandard std{code, 0};
        KvMxRowConfig row;
        row.m_Enable = true;
        row.m_Video.m_Enable = true;
        row.m_Video.m_PixelFormat = V210;
        row.m_Audio.m_Enable = anc;
        row.m_Aux.m_Enable = anc;
        row.m_Aux.m_Anc.m_Mode = 0;
        m_Config = new MxRowConfig(row);
        m_Config->Resolve(MxVidStdPropsSdi(std, linkStd));
        MxFrameDesc desc;
        desc.m_Rows = {{m_Config, 0}};
        desc.m_VidStd = std;
        desc.m_LinkStd = linkStd;
        m_Coll = std::make_unique<MxFrameCollection>(&m_Rows, 2, desc, nullptr);
        m_Frame = m_Coll->m_Frames[0];
        m_Enc = static_cast<MxFrameImpl::EncData*>(m_Frame->m_pEncData);
    }
    ~BenchRow() { m_Config->Release(); }
    // Gives each channel its own ramp and pairs neighbours into services, channels 4 and 5 into
    // service 2 for example. Runs after Prepare and before the actions, so that they find samples.
    void Audio()
    {
        KvFixedVector<KvMxAudioService>& services = m_Frame->m_Audio.m_Services;
        for (size_t c = 0; c < m_Frame->m_Audio.m_Channels.size(); ++c) {
            KvMxAudioChannel& ch = m_Frame->m_Audio.m_Channels[c];
            ch.m_NumSamples = ch.m_NumSamplesFrame;
            // The capacity bound keeps writes inside the channel's memory. Values sit above eight
            // zero bits: sample 2 of channel 1 is (1954 + 1) << 8 = 500480.
            for (int i = 0; i < ch.m_NumSamples && i < ch.m_Capacity; ++i)
                ch.m_pSamples[i] = int32_t(uint32_t(i * 977 + int(c)) << 8);
            if (c % 2 == 0) {
                services[c / 2].m_Complete = true;
                services[c / 2].m_ChannelIdx = {int32_t(c), int32_t(c + 1)};
            }
        }
    }
    // Reads the results left by the last run. Having no action lists counts as failure, so a frame
    // that built nothing cannot pass.
    bool AllOk() const
    {
        for (const auto& list : m_Enc->m_ActionLists)
            for (const MxAction* a : list)
                if (a->m_Result != KVAPI_OK)
                    return false;
        return !m_Enc->m_ActionLists.empty();
    }

    // Declared before m_Coll and so destroyed after it, because the collection is given a pointer
    // to this object.
    BenchRows m_Rows;
    MxRowConfig* m_Config;
    std::unique_ptr<MxFrameCollection> m_Coll;
    MxFrameImpl* m_Frame;
    MxFrameImpl::EncData* m_Enc;
};

void BM_Graph1080i50(benchmark::State& state)
{
    BenchRow row(KVAPI_VIDSTD_1080I50, -1, 1, true);
    int64_t frame = 0;
    auto once = [&] {
        row.m_Coll->Prepare(frame++, 0);
        row.Audio();
        RunActionList(row.m_Enc->m_ActionLists[0], *row.m_Frame);
    };
    // Takes frame number 0 outside the timing. The meter is made after it, so allocations of the
    // first run stay out of allocs/frame.
    once();
    if (!kvtest::BenchCheck(state, row.AllOk(), "graph failed"))
        return;
    const kvtest::AllocationMeter meter;
    for (auto _ : state)
        once();
    meter.Report(state, "allocs/frame");
}

void BM_Direct1080i50(benchmark::State& state)
{
    // The same transform and builder calls without the runner's waits and re-arming.
    BenchRow row(KVAPI_VIDSTD_1080I50, -1, 1, true);
    int64_t frame = 0;
    auto once = [&] {
        row.m_Coll->Prepare(frame++, 0);
        row.Audio();
        // Walks the list front to back on this thread. Prepare and Audio stay inside the timing as
        // in BM_Graph1080i50, so the two differ only in how the actions are run.
        for (MxAction* a : row.m_Enc->m_ActionLists[0])
            a->Execute(*row.m_Frame, true);
    };
    once();
    if (!kvtest::BenchCheck(state, row.AllOk(), "actions failed"))
        return;
    for (auto _ : state)
        once();
}

void BM_Split2160p60(benchmark::State& state)
{
    const int threads = 3;
    BenchRow row(KVAPI_VIDSTD_2160P60, 1, threads, false);
    auto once = [&] {
        row.m_Coll->Prepare(0, 0);
        std::vector<std::thread> pool;
        // One thread per list, with l captured by value because the loop changes it. All are
        // joined before the next Prepare touches the frame; starting and joining them is part of
        // the measured time.
        for (size_t l = 0; l < row.m_Enc->m_ActionLists.size(); ++l)
            pool.emplace_back([&row, l] { RunActionList(row.m_Enc->m_ActionLists[l], *row.m_Frame); });
        for (auto& t : pool)
            t.join();
    };
    once();
    if (!kvtest::BenchCheck(state, row.AllOk(), "split failed"))
        return;
    for (auto _ : state)
        once();
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Graph1080i50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct1080i50)->Unit(benchmark::kMillisecond);
// Real time is used because the actions run in the pool threads, whose work the main thread's CPU
// time would leave out.
BENCHMARK(BM_Split2160p60)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
