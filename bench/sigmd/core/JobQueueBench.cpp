// Job-queue scaling: one fixed batch (64 parts, each an FFT-sized piece of work)
// with 0 (inline) to 8 workers; real time per batch.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/job.h"
#include "core/utils.h"
#include "dsp/fft.h"

namespace {

constexpr int kParts = 64;
constexpr int kSize = 8192;

struct Batch {
    fft_context* fft;
    std::vector<sigmd_cf32*> in, out;
};

int RunPart(void* arg, int, int part)
{
    auto* b = static_cast<Batch*>(arg);
    for (int k = 0; k < 4; ++k)
        fft_calc(b->fft, b->out[part], b->in[part], nullptr);
    return 0;
}

void BM_JobQueue(benchmark::State& st)
{
    const int workers = static_cast<int>(st.range(0));
    Batch b;
    b.fft = fft_init(kSize, FFT_FLAG_OUT_OF_PLACE);
    for (int p = 0; p < kParts; ++p) {
        b.in.push_back(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * kSize)));
        b.out.push_back(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * kSize)));
    }
    sigmd_job_queue* q = sigmd_job_queue_init(workers);
    for (auto _ : st) {
        sigmd_job* job = sigmd_job_start(q, RunPart, &b, kParts);
        sigmd_job_end(job);
    }
    st.SetItemsProcessed(st.iterations() * kParts);
    sigmd_job_queue_end(q);
    for (int p = 0; p < kParts; ++p) {
        sigmd_free(b.in[p]);
        sigmd_free(b.out[p]);
    }
    fft_end(b.fft);
}
BENCHMARK(BM_JobQueue)->DenseRange(0, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
