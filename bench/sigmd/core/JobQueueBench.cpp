// Job-queue scaling: one fixed batch (64 parts, each an FFT-sized piece of work)
// with 0 (inline) to 8 workers; real time per batch.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "core/job.h"
#include "core/owned.h"
#include "core/utils.h"
#include "dsp/fft.h"
#include "support/BenchCheck.h"

namespace {

constexpr int kParts = 64;
constexpr int kSize = 8192;

using Buffer = sigmd::COwned<sigmd_cf32[], &sigmd_free>;

struct Batch {
    sigmd::COwned<fft_context, &fft_end> fft;
    std::vector<Buffer> in, out;
    std::atomic<int> partsRun{0};
};

int RunPart(void* arg, int, int part)
{
    auto* b = static_cast<Batch*>(arg);
    for (int k = 0; k < 4; ++k)
        fft_calc(b->fft.get(), b->out[part].get(), b->in[part].get(), nullptr);
    b->partsRun.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void BM_JobQueue(benchmark::State& st)
{
    const int workers = static_cast<int>(st.range(0));
    Batch b;
    b.fft.reset(fft_init(kSize, FFT_FLAG_OUT_OF_PLACE));
    for (int p = 0; p < kParts; ++p) {
        b.in.emplace_back(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * kSize)));
        b.out.emplace_back(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * kSize)));
    }
    const sigmd::COwned<sigmd_job_queue, &sigmd_job_queue_end> q{sigmd_job_queue_init(workers)};
    // An impulse in each part: every part's transform is flat once the job has ended.
    for (int p = 0; p < kParts; ++p)
        b.in[p][0] = sigmd_cf32{1, 0};
    {
        const sigmd::COwned<sigmd_job, &sigmd_job_end> job{sigmd_job_start(q.get(), RunPart, &b, kParts)};
    }
    bool flat = b.partsRun.load() == kParts;
    for (int p = 0; p < kParts && flat; ++p)
        for (int k : {0, 1, kSize / 2, kSize - 1})
            flat = flat && b.out[p][k].re == 1.0f && b.out[p][k].im == 0.0f;
    if (!kvtest::BenchCheck(st, flat, "a part of the job did not run"))
        return;
    for (auto _ : st) {
        // ending the job waits for its last part
        const sigmd::COwned<sigmd_job, &sigmd_job_end> job{sigmd_job_start(q.get(), RunPart, &b, kParts)};
    }
    st.SetItemsProcessed(st.iterations() * kParts);
}
BENCHMARK(BM_JobQueue)->DenseRange(0, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
