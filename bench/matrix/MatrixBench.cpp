// The matrix services that run on every frame: a log call at the delivered level 0 against
// an empty call of the same shape, a profiled frame against its two bare clock reads (with
// its allocations counted: there must be none), a message from post to handling on a
// running loop, and a pool task from Enqueue to its result.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "Matrix/MxClock.h"
#include "Matrix/MxProfile.h"
#include "Matrix/MxThread2.h"
#include "Matrix/MxThreadPool.h"
#include "Matrix/MxUtility.h"
#include "support/AllocationCounter.h"

namespace {

using namespace Kvapi;

const KvMxThreadSettings kNormal{{}, 0, 0};

// The cost a call of the log's shape has without any work.
__attribute__((noipa)) void EmptyLogCall(int, int, const char*, int, const char*, ...) {}

void BM_EmptyCall(benchmark::State& st)
{
    long long frame = 0;
    for (auto _ : st) {
        EmptyLogCall(kMxLogLevel, 3, "MxProcess", __LINE__, "Frame #%lld is early", frame++);
        benchmark::DoNotOptimize(frame);
    }
}

void BM_LogAtLevel0(benchmark::State& st)
{
    MxUtility& logger = MxUtility::GetLogger();
    int level = kMxLogLevel;
    benchmark::DoNotOptimize(level);  // the test itself runs, as with a level set elsewhere
    long long frame = 0;
    for (auto _ : st) {
        logger.Log(level, 3, "MxProcess", __LINE__, "Frame #%lld is early", frame++);
        benchmark::DoNotOptimize(frame);
    }
}

void BM_TwoClockReads(benchmark::State& st)
{
    for (auto _ : st) {
        uint64_t a = MxNowUs();
        benchmark::DoNotOptimize(a);
        uint64_t b = MxNowUs();
        benchmark::DoNotOptimize(b);
    }
}

void BM_ProfileFrame(benchmark::State& st)
{
    MxProfile profile;
    const kvtest::AllocationMeter allocations;
    for (auto _ : st) {
        profile.BeginFrame();
        profile.EndFrame();
        benchmark::DoNotOptimize(profile.m_Stats);
    }
    allocations.Report(st, "allocs/frame");
}

void BM_PostToHandling(benchmark::State& st)
{
    std::atomic<uint64_t> handled{0};
    MxThreadWithMsgLoop loop(
        "MX Bench",
        [&](MxThreadWithMsgLoop::ThreadMessage&) { handled.fetch_add(1, std::memory_order_release); },
        200);
    if (loop.Start(kNormal) != KVAPI_OK) {
        st.SkipWithError("the loop did not start");
        return;
    }
    uint64_t posted = 0;
    for (auto _ : st) {
        loop.PostMessage(new MxThreadWithMsgLoop::ThreadMessage(1, 1));
        ++posted;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (handled.load(std::memory_order_acquire) != posted) {
            if (std::chrono::steady_clock::now() > deadline) {
                st.SkipWithError("the message was not handled");
                break;
            }
            std::this_thread::yield();
        }
    }
    loop.Stop();
    st.SetItemsProcessed(st.iterations());
}

struct NoopTask
{
    std::pair<int, NoopTask*> Run() { return {1, this}; }
};

void BM_EnqueueToResult(benchmark::State& st)
{
    MxThreadPool pool;
    if (pool.Start(1, "MxBench Worker", kNormal) != KVAPI_OK) {
        st.SkipWithError("the pool did not start");
        return;
    }
    NoopTask task;
    for (auto _ : st) {
        auto result = pool.Enqueue(&NoopTask::Run, &task);
        benchmark::DoNotOptimize(result.get());
    }
    pool.Stop();
    st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_EmptyCall);
BENCHMARK(BM_LogAtLevel0);
BENCHMARK(BM_TwoClockReads);
BENCHMARK(BM_ProfileFrame);
BENCHMARK(BM_PostToHandling)->UseRealTime();
BENCHMARK(BM_EnqueueToResult)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
