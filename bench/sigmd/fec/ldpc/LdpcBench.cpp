// S2-family LDPC decoding at 10 iterations (the layered SIMD decoder on each
// kernel set against the reference layered integer decoder) and FEC encoding, in
// information bits per second on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "core/owned.h"
#include "core/rng.h"
#include "core/utils.h"
#include "fec/dvbs2fec_dec.h"
#include "fec/dvbs2fec_enc.h"
#include "support/CpuFlagsGuard.h"

namespace {

using DecPtr = sigmd::COwned<dvbs2_fec_dec, &dvbs2_fec_decode_end>;
using EncPtr = sigmd::COwned<dvbs2_fec_enc, &dvbs2_fec_encode_end>;

constexpr int kIterations = 10;
constexpr int kPool = 4;  // distinct frames, cycled

struct Frames {
    int n = 0, k = 0, k_bch = 0;
    std::vector<std::vector<uint8_t>> bits;
    std::vector<std::vector<int8_t>> soft;
};

// QPSK soft bits of random frames at es_n0_db, LLRs in units of 12/31 nat.
Frames MakeFrames(const ldpc_code& code, double es_n0_db)
{
    Frames f;
    int nb = 0, kb = 0;
    f.k_bch = dvbs2_fec_get_sizes(&nb, &kb, &code);
    f.n = 8 * nb;
    f.k = 8 * kb;
    const EncPtr enc{dvbs2_fec_encode_init_default()};
    const sigmd::COwned<mt_rng, &mt_rng_end> noise{mt_rng_init(7)};
    std::mt19937 rng(3);
    const double sigma2 = 1.0 / (2.0 * std::pow(10.0, es_n0_db / 10.0)), a = std::sqrt(0.5);
    std::vector<float> g(f.n);
    for (int i = 0; i < kPool; ++i) {
        std::vector<uint8_t> frame(nb);
        for (int j = 0; j < kb; ++j)
            frame[j] = static_cast<uint8_t>(rng());
        dvbs2_fec_encode(enc.get(), frame.data(), &code, 0);
        mt_rng_gauss(noise.get(), g.data(), f.n);
        std::vector<int8_t> soft(f.n);
        for (int j = 0; j < f.n; ++j) {
            const double y = ((frame[j / 8] >> (7 - j % 8)) & 1 ? -a : a) + std::sqrt(sigma2) * g[j];
            const double llr = 2 * a * y / sigma2 * 31 / 12;
            soft[j] = static_cast<int8_t>(std::lround(std::fmax(-128.0, std::fmin(127.0, llr))));
        }
        f.bits.push_back(frame);
        f.soft.push_back(soft);
    }
    return f;
}

struct Case {
    int index;
    double es_n0_db;  // below the code's threshold: every frame runs all iterations
};
const Case kCases[] = {{3, 0.0}, {10, 5.0}, {14, 0.0}};

uint32_t PathFlags(int path)
{
    switch (path) {
    case 0:
        return 0;  // portable
    case 1:
        return SIGMD_CPU_SSE | SIGMD_CPU_SSE2;
    case 2:
        return SIGMD_CPU_SSE | SIGMD_CPU_SSE2 | SIGMD_CPU_SSE3 | SIGMD_CPU_SSSE3;
    default:
        return sigmd_get_cpu_flags();
    }
}

const char* kPathNames[] = {"portable", "sse2", "ssse3", "avx2"};

// The reference layered decoder's hard decisions and iterations for a frame. That decoder
// keeps no state between frames, so its answer depends on the code and the soft bits
// alone: it decodes each distinct frame once, and the checks of every benchmark that
// makes the same frames compare with that answer.
struct RefDecision {
    std::vector<uint8_t> bits;
    int its = 0;
};
const RefDecision& ReferenceDecision(const ldpc_code& code, const Frames& f, int frame)
{
    static std::map<std::pair<const ldpc_code*, std::vector<int8_t>>, RefDecision> decided;
    auto key = std::make_pair(&code, f.soft[frame]);
    auto it = decided.find(key);
    if (it == decided.end()) {
        const DecPtr ref{dvbs2_fec_decode_init(DVBS2_FEC_REF_LAYERED, &code)};
        RefDecision d;
        d.bits.resize(f.k / 8);
        dvbs2_fec_decode(ref.get(), d.bits.data(), &d.its, f.soft[frame].data(), kIterations, 0);
        it = decided.emplace(std::move(key), std::move(d)).first;
    }
    return it->second;
}

// Checked before timing: count frames of the pool through decode(out, soft, &its) run
// all iterations, fail, and leave the hard decisions of the reference layered decoder.
template <class Decode>
bool FailsLikeTheReference(const ldpc_code& code, const Frames& f, int count, Decode decode)
{
    std::vector<uint8_t> out(f.k / 8);
    for (int i = 0; i < count; ++i) {
        int its = 0;
        const int r = decode(out.data(), f.soft[i % kPool].data(), &its);
        const RefDecision& want = ReferenceDecision(code, f, i % kPool);
        if (its != kIterations || want.its != kIterations || r >= 0 || out != want.bits)
            return false;
    }
    return true;
}

// The check above over checked frames, then decode timed over the pool.
template <class Decode>
void TimeDecode(benchmark::State& st, const ldpc_code& code, const Frames& f, int checked, Decode decode)
{
    if (!FailsLikeTheReference(code, f, checked, decode)) {
        st.SkipWithError("frames do not run all iterations alike");
        return;
    }
    std::vector<uint8_t> out(f.k / 8);
    int i = 0;
    for (auto _ : st) {
        int its = 0;
        benchmark::DoNotOptimize(decode(out.data(), f.soft[i].data(), &its));
        i = (i + 1) % kPool;
    }
    st.counters["info_bits"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * f.k_bch, benchmark::Counter::kIsRate);
}

// range(0): case, range(1): decoder (0..3 kernel set of the SIMD decoder, 4 the
// reference layered integer decoder).
void BM_Decode(benchmark::State& st)
{
    const Case& c = kCases[st.range(0)];
    const int which = static_cast<int>(st.range(1));
    const ldpc_code& code = dvbs2_ldpc_codes[c.index];
    const Frames f = MakeFrames(code, c.es_n0_db);

    DecPtr dec;
    {
        // the decoder picks its kernels when it is made
        const kvtest::CpuFlagsGuard guard;
        if (which == 3 && !guard.Has(SIGMD_CPU_AVX2)) {
            st.SkipWithError("no AVX2 on this processor");
            return;
        }
        if (which < 4)
            sigmd_set_cpu_flags_word(PathFlags(which));
        dec.reset(dvbs2_fec_decode_init(which < 4 ? DVBS2_FEC_SIMD : DVBS2_FEC_REF_LAYERED, &code));
    }
    auto decode = [&](uint8_t* out, const int8_t* soft, int* its) {
        return dvbs2_fec_decode(dec.get(), out, its, soft, kIterations, 0);
    };
    st.SetLabel(which < 4 ? kPathNames[which] : "reference layered");
    TimeDecode(st, code, f, kPool, decode);
}
BENCHMARK(BM_Decode)
    ->ArgNames({"code", "decoder"})
    ->ArgsProduct({{0, 1, 2}, {3, 2, 1, 0, 4}})
    ->Unit(benchmark::kMicrosecond);

// The early stop on frames that do not converge (each code below its threshold), on
// the kernels this processor has: the BCH-checked decode against a check that always
// declines, which leaves the layered pass and the hard decisions it is handed.
const Case kStopCases[] = {{3, 0.0}, {4, 1.0}, {5, 2.0}, {6, 3.0}, {7, 3.5},
                           {8, 4.0}, {9, 5.0}, {10, 5.0}, {14, 0.0}};  // normal 1/2..9/10, short 1/2

int Decline(void*, uint8_t*, int, int)
{
    return -1;
}

// range(0): 0 BCH-checked, 1 declining check (the pair side by side), range(1): case.
void BM_EarlyStop(benchmark::State& st)
{
    const bool bch = st.range(0) == 0;
    const Case& c = kStopCases[st.range(1)];
    const ldpc_code& code = dvbs2_ldpc_codes[c.index];
    const Frames f = MakeFrames(code, c.es_n0_db);
    const DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
    auto decode = [&](uint8_t* out, const int8_t* soft, int* its) {
        return bch ? dvbs2_fec_decode(dec.get(), out, its, soft, kIterations, 0)
                   : dvbs2_fec_decode_cb(dec.get(), out, its, soft, kIterations, 0, Decline, nullptr, 0);
    };
    st.SetLabel(bch ? "BCH-checked" : "declining check");
    // Checked over 16 frames, which also fills the decoder's history so that the timed
    // frames start checking where a long run of such frames does.
    TimeDecode(st, code, f, 16, decode);
}
BENCHMARK(BM_EarlyStop)
    ->ArgNames({"check", "case"})
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8}})
    ->Unit(benchmark::kMicrosecond);

double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The same pair frame by frame: each iteration decodes one frame BCH-checked and then
// with the declining check, each timed on the thread's clock, so that both sides see
// the same moments of a busy machine. Reports both rates and the share of the checked
// decode the check takes.
void BM_EarlyStopPaired(benchmark::State& st)
{
    const Case& c = kStopCases[st.range(0)];
    const ldpc_code& code = dvbs2_ldpc_codes[c.index];
    const Frames f = MakeFrames(code, c.es_n0_db);
    const DecPtr checked{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
    const DecPtr declining{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
    auto with_bch = [&](uint8_t* out, const int8_t* soft, int* its) {
        return dvbs2_fec_decode(checked.get(), out, its, soft, kIterations, 0);
    };
    auto without = [&](uint8_t* out, const int8_t* soft, int* its) {
        return dvbs2_fec_decode_cb(declining.get(), out, its, soft, kIterations, 0, Decline, nullptr, 0);
    };
    if (!FailsLikeTheReference(code, f, 16, with_bch) || !FailsLikeTheReference(code, f, 16, without)) {
        st.SkipWithError("frames do not run all iterations alike");
        return;
    }
    std::vector<uint8_t> out(f.k / 8);
    double time_checked = 0, time_declining = 0;
    int i = 0;
    for (auto _ : st) {
        int its = 0;
        const double t0 = ThreadSeconds();
        benchmark::DoNotOptimize(with_bch(out.data(), f.soft[i].data(), &its));
        const double t1 = ThreadSeconds();
        benchmark::DoNotOptimize(without(out.data(), f.soft[i].data(), &its));
        time_declining += ThreadSeconds() - t1;
        time_checked += t1 - t0;
        i = (i + 1) % kPool;
    }
    const double bits = static_cast<double>(st.iterations()) * f.k_bch;
    st.counters["checked_Mbps"] = bits / time_checked / 1e6;
    st.counters["declining_Mbps"] = bits / time_declining / 1e6;
    st.counters["check_share_pct"] = 100.0 * (1.0 - time_declining / time_checked);
}
BENCHMARK(BM_EarlyStopPaired)->ArgName("case")->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

// range(0): list index, range(1): parity interleaving.
void BM_Encode(benchmark::State& st)
{
    const ldpc_code& code = dvbs2_ldpc_codes[st.range(0)];
    const int interleave = static_cast<int>(st.range(1));
    Frames f = MakeFrames(code, 10.0);
    const EncPtr enc{dvbs2_fec_encode_init_default()};
    std::vector<uint8_t> frame(f.n / 8);
    int i = 0;
    for (auto _ : st) {
        std::memcpy(frame.data(), f.bits[i].data(), f.k_bch / 8);
        dvbs2_fec_encode(enc.get(), frame.data(), &code, interleave);
        benchmark::DoNotOptimize(frame.data());
        i = (i + 1) % kPool;
    }
    if (!interleave && frame != f.bits[(i + kPool - 1) % kPool])
        st.SkipWithError("codeword differs from the first encoding");
    st.counters["info_bits"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * f.k_bch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode)
    ->ArgNames({"code", "interleave"})
    ->ArgsProduct({{0, 3, 6, 10, 14, 23}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
