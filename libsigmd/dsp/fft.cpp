#include "dsp/fft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/cf32_math.h"
#include "dsp/fft_kernels.h"

namespace sigmd_detail {

fft_kernel fft_kernel_plain(FftRole role, int radix, int column)
{
    return fftk::lookup<fftk::VPlain, fftk::VPlain>(role, radix, column);
}

}  // namespace sigmd_detail

namespace {

using sigmd_detail::FftRole;


// e^(sign 2 pi i k / n), computed in double from the exact reduced index.
inline void unit_root(long long k, int n, int sign, double* re, double* im)
{
    k %= n;
    double a = kSigmdTwoPi * static_cast<double>(k) / n;
    *re = std::cos(a);
    *im = sign * std::sin(a);
}

// Vector width (complex values) usable for a stage, from the processor features.
int stage_width(uint32_t cpu, int stage, int m)
{
    bool avx2 = (cpu & SIGMD_CPU_AVX2) != 0, sse2 = (cpu & SIGMD_CPU_SSE2) != 0;
    if (stage == 0)
        return avx2 ? 4 : sse2 ? 2 : 1;
    if (avx2 && m % 4 == 0)
        return 4;
    if (sse2 && m % 2 == 0)
        return 2;
    return 1;
}

// Four-lane stages with at least this many twiddles (M (r - 1), 8 KiB expanded) keep
// them packed, half the size, for a shuffle each.
constexpr int kPackedFrom = 512;

fft_kernel kernel_for(int width, FftRole role, int radix, int column)
{
    switch (width) {
#if defined(__x86_64__) || defined(__i386__)
    case 4:
        return sigmd_detail::fft_kernel_avx2(role, radix, column);
    case 2:
        return sigmd_detail::fft_kernel_sse2(role, radix, column);
#endif
    default:
        return sigmd_detail::fft_kernel_plain(role, radix, column);
    }
}

// Radices in the order fft_calc_inplace runs them; 0 when n is not a product of
// 2, 3, 5, 7 and 11 in at most FFT_MAX_STAGES stages.
int plan_radices(int n, int32_t* radix)
{
    int count = 0, rest = n;
    for (int r : {8, 4, 2, 3, 5, 7, 11}) {
        while (rest % r == 0) {
            if (count == FFT_MAX_STAGES)
                return 0;
            radix[count++] = r;
            rest /= r;
        }
    }
    if (rest != 1)
        return 0;
    int even = 0;
    while (even < count && (radix[even] & 1) == 0)
        ++even;
    // A lone 2 and one of the 8s run as two 4s, after the first 8: a radix-2 pass costs
    // a whole pass over the data for little arithmetic.
    if (even >= 2 && radix[even - 1] == 2) {
        const int at = even > 2 ? 1 : 0;
        for (int i = 0; i < even; ++i)
            radix[i] = i == at || i == at + 1 ? 4 : 8;
        return count;
    }
    // A single 4 runs first, the 8s after it.
    for (int i = 0, j = even - 1; i < j; ++i, --j) {
        const int t = radix[i];
        radix[i] = radix[j];
        radix[j] = t;
    }
    return count;
}

// The full table fft_get_twiddles returns (FFT_FLAG_KEEP_TWIDDLES), and every stage's
// expanded twiddles with the kernels that read them.
bool build_twiddles(fft_context* ctx, unsigned flags)
{
    const int n = ctx->n, count = ctx->stage_count;
    const int32_t* radix = ctx->radix;
    const int column = (flags & FFT_FLAG_INVERSE) ? 1 : 0;  // the sign of the forward pass
    const int sign = column ? 1 : -1;

    if (flags & FFT_FLAG_KEEP_TWIDDLES) {
        ctx->twiddles = static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * n));
        if (!ctx->twiddles)
            return false;
        // Conjugated in out-of-place contexts, as the table is exposed.
        const double s = ctx->kernel_column ? 1.0 : -1.0;
        for (int k = 0; k < n; ++k) {
            double a = static_cast<double>(static_cast<float>(k)) * kSigmdTwoPi / static_cast<double>(static_cast<float>(n));
            ctx->twiddles[k].re = static_cast<float>(std::cos(a));
            ctx->twiddles[k].im = static_cast<float>(s * std::sin(a));
        }
    }

    // Expanded stage twiddles: 4 M (r - 1) floats per stage, n - 1 pairs in all, and
    // the lanes of one M = 2 stage run on four-lane vectors (at most 4 (r - 1) more).
    ctx->stage_twiddles = static_cast<float*>(sigmd_malloc(sizeof(float) * (4 * static_cast<size_t>(n) + 64)));
    if (!ctx->stage_twiddles)
        return false;
    const uint32_t cpu = sigmd_get_cpu_flags();
    float* tw = ctx->stage_twiddles;
    int m = 1;
    for (int s = 0; s < count; ++s) {
        const int r = radix[s];
        fft_stage& st = ctx->stages[s];
        st.radix = r;
        st.m = m;
        st.l = n / (r * m);
        int width = stage_width(cpu, s, m);
        if (s == 0) {
            st.forward = kernel_for(width, sigmd_detail::FFT_FIRST, r, column);
            st.reverse = kernel_for(width, sigmd_detail::FFT_FIRST, r, 1 - column);
        } else {
            // M = 2 on four lanes: two groups per vector, the lanes' j repeating
            const bool pairs = (cpu & SIGMD_CPU_AVX2) && m == 2 && st.l % 2 == 0;
            if (pairs)
                width = 4;
            const bool packed = width == 4 && !pairs && m * (r - 1) >= kPackedFrom;
            st.twiddles = tw;
            for (int jb = 0; jb < m; jb += width) {
                for (int p = 1; p < r; ++p) {
                    for (int lane = 0; lane < width; ++lane) {
                        double wr, wi;
                        unit_root(static_cast<long long>(p) * (jb + lane % m) * st.l, n, sign, &wr, &wi);
                        if (packed) {
                            tw[2 * lane] = static_cast<float>(wr);
                            tw[2 * lane + 1] = static_cast<float>(wi);
                        } else {
                            float* tre = tw;
                            float* tim = tw + 2 * width;
                            tre[2 * lane] = tre[2 * lane + 1] = static_cast<float>(wr);
                            tim[2 * lane] = static_cast<float>(-wi);
                            tim[2 * lane + 1] = static_cast<float>(wi);
                        }
                    }
                    tw += packed ? 2 * width : 4 * width;
                }
            }
            const FftRole dit = packed ? sigmd_detail::FFT_DIT_PACKED : pairs ? sigmd_detail::FFT_DIT_M2 : sigmd_detail::FFT_DIT;
            const FftRole dif = packed ? sigmd_detail::FFT_DIF_PACKED : pairs ? sigmd_detail::FFT_DIF_M2 : sigmd_detail::FFT_DIF;
            st.forward = kernel_for(width, dit, r, column);
            st.reverse = kernel_for(width, dif, r, 1 - column);
        }
        m *= r;
    }
    return true;
}

// f(i): i's mixed-radix digits (least significant first) read with the first digit
// most significant.
int digit_reversed(int i, const int32_t* radix, int count)
{
    int f = 0;
    for (int s = 0; s < count; ++s) {
        f = f * radix[s] + i % radix[s];
        i /= radix[s];
    }
    return f;
}

// The blocks of the permutation (see PermuteBlocks) and their kernels. The columns
// take the last radix and, while they are fewer than 16, the radices below it, so
// that small last radices still read whole lines; but never so many that all their
// output lines would fall into one cache set. A block holds as many groups as fill
// an output line when the block count allows it. Beyond the first-level cache the
// blocks run with a middle digit of their index fastest and prefetch two ahead.
bool plan_blocks(fft_context* ctx, unsigned flags)
{
    const int n = ctx->n, count = ctx->stage_count, a = ctx->radix[0];
    const int32_t* radix = ctx->radix;
    int cols = radix[count - 1], top = count - 1;  // radices top.. make the columns
    while (top > 1 && cols < 16 && (n / (cols * radix[top - 1])) % 512 != 0)
        cols *= radix[--top];
    const int groups = n / (a * cols), per_block = groups % (8 / a) == 0 ? 8 / a : 1;
    const int blocks = groups / per_block;
    const bool spread = static_cast<size_t>(n) * sizeof(sigmd_cf32) > 32768;

    ctx->perm_table = static_cast<int32_t*>(sigmd_malloc(sizeof(int32_t) * static_cast<size_t>(cols + groups + blocks)));
    if (!ctx->perm_table)
        return false;
    int32_t* to = ctx->perm_table;
    int32_t* starts = to + cols;
    int32_t* order = starts + groups;
    for (int i = 0; i < n; ++i) {
        const int f = digit_reversed(i, radix, count);
        if (f < cols)
            to[f] = i;
    }
    for (int j = 0; j < groups; ++j)
        starts[j] = digit_reversed(a * j, radix, count);
    // Block index digits: the middle radices, the first divided by the groups per block.
    int digit_radix[FFT_MAX_STAGES], digits = 0;
    for (int s = 1; s < top; ++s)
        digit_radix[digits++] = s == 1 ? radix[s] / per_block : radix[s];
    int seq[FFT_MAX_STAGES], at = 0;  // the digits from the fastest
    const int fast = spread && digits >= 3 ? digits / 2 : 0;
    seq[at++] = fast;
    for (int d = 0; d < digits; ++d)
        if (d != fast)
            seq[at++] = d;
    int digit[FFT_MAX_STAGES] = {};
    for (int b = 0; b < blocks; ++b) {
        int q = 0;
        for (int d = digits - 1; d >= 0; --d)
            q = q * digit_radix[d] + digit[d];
        order[b] = q * per_block;
        for (int t = 0; t < digits && ++digit[seq[t]] == digit_radix[seq[t]]; ++t)
            digit[seq[t]] = 0;
    }

    fft_stage& st = ctx->stages[0];
    st.perm_cols = cols;
    st.perm_ahead = spread ? 2 : 0;
    const int column = (flags & FFT_FLAG_INVERSE) ? 1 : 0;
    const bool line = per_block > 1;
    const int width = std::min(stage_width(sigmd_get_cpu_flags(), 0, 1), line ? 8 : a);
    ctx->permute = kernel_for(width, line ? sigmd_detail::FFT_PERMUTE_LINE : sigmd_detail::FFT_PERMUTE, a, column);
    if (ctx->out_of_place)
        ctx->gather = kernel_for(width, line ? sigmd_detail::FFT_GATHER_LINE : sigmd_detail::FFT_GATHER, a, column);
    return ctx->permute && (!ctx->out_of_place || ctx->gather);
}

// Digit-reversal table P[f(i)] = i of in-place contexts, as 16- or 32-bit entries,
// and the blocks of the permutation when there are two stages or more.
bool build_permutation(fft_context* ctx, unsigned flags)
{
    const int n = ctx->n, count = ctx->stage_count;
    const int32_t* radix = ctx->radix;
    if (count >= 2 && !plan_blocks(ctx, flags))
        return false;
    if (ctx->out_of_place)
        return true;
    if (flags & FFT_FLAG_PERM32) {
        ctx->perm32 = static_cast<int32_t*>(sigmd_malloc(sizeof(int32_t) * static_cast<size_t>(n)));
        if (!ctx->perm32)
            return false;
        for (int i = 0; i < n; ++i)
            ctx->perm32[digit_reversed(i, radix, count)] = i;
        return true;
    }
    ctx->perm16 = static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * static_cast<size_t>(n)));
    if (!ctx->perm16)
        return false;
    for (int i = 0; i < n; ++i)
        ctx->perm16[digit_reversed(i, radix, count)] = static_cast<uint16_t>(i);
    return true;
}

}  // namespace

fft_context* fft_init(int n, unsigned flags)
{
    if (n <= 0 || (n & 1))
        return nullptr;
    if (n >= 65536)
        flags |= FFT_FLAG_PERM32;
    int32_t radix[FFT_MAX_STAGES];
    const int count = plan_radices(n, radix);
    if (count == 0)
        return nullptr;

    sigmd::COwned<fft_context, &fft_end> ctx{static_cast<fft_context*>(sigmd_mallocz(sizeof(fft_context)))};
    if (!ctx)
        return nullptr;
    const bool out_of_place = (flags & FFT_FLAG_OUT_OF_PLACE) != 0;
    ctx->n = n;
    ctx->out_of_place = out_of_place ? 1 : 0;
    ctx->kernel_column = ((flags & FFT_FLAG_INVERSE) != 0) != out_of_place ? 1 : 0;
    ctx->stage_count = count;
    std::memcpy(ctx->radix, radix, sizeof(int32_t) * count);
    if (!build_twiddles(ctx.get(), flags) || !build_permutation(ctx.get(), flags))
        return nullptr;
    return ctx.release();
}

void fft_end(fft_context* ctx)
{
    if (!ctx)
        return;
    sigmd_free(ctx->perm16);
    sigmd_free(ctx->perm32);
    sigmd_free(ctx->perm_table);
    sigmd_free(ctx->stage_twiddles);
    sigmd_free(ctx->twiddles);
    sigmd_free(ctx);
}

void fft_calc_inplace(const fft_context* ctx, sigmd_cf32* buf)
{
    float* a = reinterpret_cast<float*>(buf);
    for (int s = 0; s < ctx->stage_count; ++s)
        ctx->stages[s].forward(&ctx->stages[s], a, nullptr, nullptr);
}

void fft_calc_inplace_reverse(const fft_context* ctx, sigmd_cf32* buf)
{
    float* a = reinterpret_cast<float*>(buf);
    for (int s = ctx->stage_count - 1; s >= 0; --s)
        ctx->stages[s].reverse(&ctx->stages[s], a, nullptr, nullptr);
}

void fft_calc(const fft_context* ctx, sigmd_cf32* out, sigmd_cf32* in, sigmd_cf32*)
{
    float* o = reinterpret_cast<float*>(out);
    if (ctx->gather) {
        ctx->gather(&ctx->stages[0], o, reinterpret_cast<const float*>(in), ctx->perm_table);
    } else {  // a single stage: natural order already
        std::memcpy(out, in, sizeof(sigmd_cf32) * static_cast<size_t>(ctx->n));
        ctx->stages[0].forward(&ctx->stages[0], o, nullptr, nullptr);
    }
    for (int s = 1; s < ctx->stage_count; ++s)
        ctx->stages[s].forward(&ctx->stages[s], o, nullptr, nullptr);
}

void fft_permute_in(const fft_context* ctx, sigmd_cf32* out, const sigmd_cf32* in)
{
    if (!ctx->permute) {  // a single stage: nothing to reorder
        std::memcpy(out, in, sizeof(sigmd_cf32) * static_cast<size_t>(ctx->n));
        return;
    }
    ctx->permute(&ctx->stages[0], reinterpret_cast<float*>(out), reinterpret_cast<const float*>(in),
                 ctx->perm_table);
}

void fft_permute_out(const fft_context* ctx, sigmd_cf32* out, const sigmd_cf32* in)
{
    const int n = ctx->n;
    if (ctx->perm32) {
        for (int i = 0; i < n; ++i)
            out[i] = in[ctx->perm32[i]];
    } else {
        for (int i = 0; i < n; ++i)
            out[i] = in[ctx->perm16[i]];
    }
}

const uint16_t* fft_get_perm(const fft_context* ctx)
{
    return ctx->perm16;
}

const int32_t* fft_get_perm32(const fft_context* ctx)
{
    return ctx->perm32;
}

const sigmd_cf32* fft_get_twiddles(const fft_context* ctx)
{
    return ctx->twiddles;
}
