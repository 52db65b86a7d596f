// The memoryless process's own work: one frame time of the "MX Proc" handlers for 16
// output rows and 2 phases (clock, sent frames, dispatch, callbacks done), with the stages
// reduced to queues that are emptied once per frame time; and a frame collection taken
// from its cache and given back, beside a plain locked pointer queue. Allocations are
// counted: the cache must make none.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>

#include "Device/Core/Device.h"
#include "Matrix/MxPostProcess.h"
#include "Matrix/MxPreProcess.h"
#include "Matrix/MxProcess.h"
#include "Matrix/MxRowConfig.h"
#include "support/AllocationCounter.h"

namespace {

using namespace Kvapi;

constexpr int kBenchVs1080p60 = 60;
constexpr int kBenchRows = 16;

class BenchOutput : public MxPostProcess
{
public:
    using MxPostProcess::MxPostProcess;
    KVAPI_RESULT Attach(MxProcess*, int row, const MxPortData&) override
    {
        m_Row = row;
        return m_Props.Init(KvVideoStandard{kBenchVs1080p60, 0}, -1) ? KVAPI_OK : KVAPI_E_INVALID_VIDSTD;
    }
    KVAPI_RESULT Detach() override { return KVAPI_OK; }
    KVAPI_RESULT Prepare() override { return KVAPI_OK; }
    KVAPI_RESULT Configure(int, int delay) override
    {
        m_Delay = delay;
        return KVAPI_OK;
    }
    KVAPI_RESULT StartThreads(const KvMxThreadSettings&) override { return KVAPI_OK; }
    KVAPI_RESULT Unprepare() override
    {
        ClearQueue();
        return KVAPI_OK;
    }
    KVAPI_RESULT StopThreads() override { return KVAPI_OK; }
    KVAPI_RESULT SetupChannel() override { return KVAPI_OK; }
    void OnStageMessage(ThreadMessage&) override {}
    void OutputFrame(IMxFrame* frame) override { frame->Release(); }
};

/// The process without threads: the benchmark calls the handlers itself.
class BenchProcess : public MxProcess
{
public:
    ~BenchProcess() override { Unprepare(); }
    std::unique_ptr<MxPostProcess> CreatePostProcess() override
    {
        auto stage = std::make_unique<BenchOutput>(this);
        m_Outs.push_back(stage.get());
        return stage;
    }
    std::unique_ptr<MxPreProcess> CreatePreProcess() override { return nullptr; }
    KVAPI_RESULT PrintProfilingInfo() override { return KVAPI_OK; }
    /// The ports are the benchmark's own: no device to check them against.
    KVAPI_RESULT CheckPort(const MxPortData&, bool) override { return KVAPI_OK; }
    void PostCallbackDone(int) override {}

    std::vector<BenchOutput*> m_Outs;
};

void BenchNoCallback(KvMxData*, void*) {}

bool BenchPrepare(BenchProcess& p)
{
    MxPortData port;
    KvMxRowConfig config;
    config.m_Enable = true;
    for (int r = 0; r < kBenchRows; r++) {
        if (p.AttachRowToOutput(r, port, 0) != KVAPI_OK || p.SetRowConfig(r, config) != KVAPI_OK)
            return false;
    }
    return p.AddCallback(BenchNoCallback, nullptr) == KVAPI_OK && p.SetNumPhases(2) == KVAPI_OK
           && p.Prepare() == KVAPI_OK;
}

/// One frame time: the clock, every output reporting its frame, the callbacks of the frame
/// set dispatched ending, and the outputs taking what they were given.
int64_t BenchFrameTime(BenchProcess& p, int64_t r)
{
    p.OnHlmClock(r, nullptr);
    for (int row = 0; row < kBenchRows; row++)
        p.OnFrameSent(row, p.GetFrameFromCache(row, r + 2, false), nullptr);
    const int64_t dispatched = p.m_LastDispatched;
    for (int phase = 0; phase < 2; phase++)
        if (p.m_PhaseBusy[phase])
            p.OnCallbackDone(phase);
    for (BenchOutput* out : p.m_Outs)
        out->ClearQueue();
    return dispatched;
}

void BM_ProcFrameTime16Rows2Phases(benchmark::State& st)
{
    BenchProcess p;
    if (!BenchPrepare(p)) {
        st.SkipWithError("prepare failed");
        return;
    }
    // Check: once the pipeline is full, frame time r hands on the frame set r + delay.
    int64_t r = 1000;
    for (int k = 0; k < 10; k++)
        BenchFrameTime(p, r++);
    const uint64_t before = kvtest::AllocationCount();
    constexpr int kChecked = 300;
    for (int k = 0; k < kChecked; k++, r++) {
        if (BenchFrameTime(p, r) != r + p.m_Delay || p.m_FastRecovery != MxProcess::kFrOff) {
            st.SkipWithError("frame sets not handed on one per frame time");
            return;
        }
    }
    // Only messages (the clock and the frame to each output) and queue nodes are allocated.
    const uint64_t perFrame = 2 * kBenchRows;
    if (kvtest::AllocationCount() - before > uint64_t(kChecked) * (perFrame + 1)) {
        st.SkipWithError("allocations beyond messages and queue nodes");
        return;
    }
    const kvtest::AllocationMeter allocations;
    for (auto _ : st)
        benchmark::DoNotOptimize(BenchFrameTime(p, r++));
    allocations.Report(st, "allocs/frame");
    // Frame times of 1/60 s handled per second of work.
    st.counters["x_realtime_60Hz"] = benchmark::Counter(double(st.iterations()) / 60.0, benchmark::Counter::kIsRate);
}

// Argument 1: a 1080p60 video row (its frame reset clears 32 audio channels and services);
// 0: a disabled row, whose frames have no data: the cache's own bookkeeping.
void BM_CacheGetRelease(benchmark::State& st)
{
    MxFrameCollCache cache;
    KvMxRowConfig config;
    config.m_Enable = st.range(0) != 0;
    config.m_Video.m_Enable = true;
    config.m_Video.m_PixelFormat = 1;
    auto* row = new MxRowConfig(config);
    cache.AddRow(row, 0);
    row->Release();
    cache.SetVidStdProps(MxVidStdPropsSdi(KvVideoStandard{kBenchVs1080p60, 0}, -1));
    if (cache.Init(8, 0) != KVAPI_OK) {
        st.SkipWithError("cache not sized");
        return;
    }
    MxFrameCollection* first = cache.Get(1, 0, MxFrame::kNormalPool);
    if (first == nullptr || first->GetFrame(0)->m_FrameNumber != 1 || !first->GetFrame(0)->m_DataBuilt
        || (first->GetFrame(0)->m_pCommonData != nullptr) != config.m_Enable) {
        st.SkipWithError("no prepared frame from the cache");
        return;
    }
    first->GetFrame(0)->Release();
    const kvtest::AllocationMeter allocations;
    int64_t n = 0;
    for (auto _ : st) {
        MxFrameCollection* c = cache.Get(n++, 0, MxFrame::kNormalPool);
        c->GetFrame(0)->Release();
    }
    allocations.Report(st, "allocs/frame");
}

void BM_PlainPointerQueue(benchmark::State& st)
{
    std::mutex lock;
    std::deque<int*> queue;
    int items[8] = {};
    for (int& i : items)
        queue.push_back(&i);
    for (auto _ : st) {
        int* p = nullptr;
        {
            std::lock_guard<std::mutex> g(lock);
            p = queue.front();
            queue.pop_front();
        }
        benchmark::DoNotOptimize(*p += 1);
        std::lock_guard<std::mutex> g(lock);
        queue.push_back(p);
    }
}

BENCHMARK(BM_ProcFrameTime16Rows2Phases);
BENCHMARK(BM_CacheGetRelease)->Arg(1)->Arg(0);
BENCHMARK(BM_PlainPointerQueue);

} // namespace

BENCHMARK_MAIN();
