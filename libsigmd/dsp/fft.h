// Mixed-radix single-precision complex FFT for even lengths whose prime factors are
// 2, 3, 5, 7 and 11. A context is planned once and is read-only afterwards, so
// several threads may run transforms on one context with their own buffers.
#pragma once

#include <cstdint>

/// A complex sample: real part first.
struct sigmd_cf32 {
    float re;
    float im;
};

/// Most passes a context plans.
constexpr int FFT_MAX_STAGES = 64;

enum : unsigned {
    FFT_FLAG_INVERSE = 1,       // positive exponent
    FFT_FLAG_OUT_OF_PLACE = 2,  // a context for fft_calc
    FFT_FLAG_KEEP_TWIDDLES = 4, // fft_get_twiddles returns the table
    FFT_FLAG_PERM32 = 8,        // 32-bit permutation entries (forced from 65536 on)
};

struct fft_context;
struct fft_stage;

typedef void (*fft_kernel)(const fft_stage* st, float* data, const float* in, const int32_t* perm);

/// One pass over the data.
struct fft_stage {
    int32_t radix;
    int32_t m;  // product of the radices before this stage
    int32_t l;  // n / (radix * m)
    const float* twiddles;
    int32_t perm_cols;   // first stage: columns of the permutation's blocks
    int32_t perm_ahead;  // and how many blocks ahead they prefetch
    fft_kernel forward;  // fft_calc_inplace, and fft_calc after its first stage
    fft_kernel reverse;  // fft_calc_inplace_reverse
};

struct fft_context {
    sigmd_cf32* twiddles;           // full table W, kept only with FFT_FLAG_KEEP_TWIDDLES
    float* stage_twiddles;          // every stage's expanded twiddles, one allocation
    uint16_t* perm16;               // in-place contexts with 16-bit entries
    int32_t* perm32;                // in-place contexts with 32-bit entries
    int32_t n;
    int32_t kernel_column;          // FFT_FLAG_INVERSE XOR FFT_FLAG_OUT_OF_PLACE
    int32_t out_of_place;
    int32_t radix[FFT_MAX_STAGES];  // in execution order of fft_calc_inplace
    int32_t stage_count;
    fft_stage stages[FFT_MAX_STAGES];
    int32_t* perm_table;            // the permutation's blocks: column offsets, starts, order
    fft_kernel permute;             // fft_permute_in by blocks, null for a single stage
    fft_kernel gather;              // out-of-place: the permutation with the first stage
};

/// New context, or null when n is not a positive even product of 2, 3, 5, 7 and 11
/// (at most FFT_MAX_STAGES stages) or memory runs out.
fft_context* fft_init(int n, unsigned flags);
void fft_end(fft_context* ctx);

/// In place, digit-reversed order in, natural order out; sign by FFT_FLAG_INVERSE.
void fft_calc_inplace(const fft_context* ctx, sigmd_cf32* buf);
/// In place with the opposite sign, natural order in, digit-reversed order out; the
/// inverse of fft_calc_inplace up to the factor n.
void fft_calc_inplace_reverse(const fft_context* ctx, sigmd_cf32* buf);
/// Out-of-place contexts: natural order to natural order; in is left untouched and
/// scratch may be null.
void fft_calc(const fft_context* ctx, sigmd_cf32* out, sigmd_cf32* in, sigmd_cf32* scratch);
/// out[P[i]] = in[i]: the order fft_calc_inplace expects. out and in differ.
void fft_permute_in(const fft_context* ctx, sigmd_cf32* out, const sigmd_cf32* in);
/// out[i] = in[P[i]]: natural order from fft_calc_inplace_reverse. out and in differ.
void fft_permute_out(const fft_context* ctx, sigmd_cf32* out, const sigmd_cf32* in);
const uint16_t* fft_get_perm(const fft_context* ctx);
const int32_t* fft_get_perm32(const fft_context* ctx);
const sigmd_cf32* fft_get_twiddles(const fft_context* ctx);

namespace sigmd_detail {

enum FftRole {
    FFT_FIRST, FFT_DIT, FFT_DIF, FFT_DIT_M2, FFT_DIF_M2,
    FFT_PERMUTE, FFT_PERMUTE_LINE, FFT_GATHER, FFT_GATHER_LINE,  // by the first radix
    FFT_DIT_PACKED, FFT_DIF_PACKED  // four lanes, packed twiddles
};

/// Kernel of one role, radix and sign (column 0 negative, 1 positive) for a vector
/// width of 1, 2 or 4 complex values; null when that width has none.
fft_kernel fft_kernel_plain(FftRole role, int radix, int column);
fft_kernel fft_kernel_sse2(FftRole role, int radix, int column);
fft_kernel fft_kernel_avx2(FftRole role, int radix, int column);

}  // namespace sigmd_detail
