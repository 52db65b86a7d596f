// Core services of the modulation library: aligned memory, processor features,
// exact 64-bit rationals, sample conversions, vector kernels, bit strings and
// small ring records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sigmd_assert.h"

// ---------------------------------------------------------------------------
// Memory. Blocks start on a 64-byte boundary; the word before the block holds
// the pointer the system allocator returned. Never mix with malloc/free.

/// Aligned block of size bytes, or null when the system allocator fails.
void* sigmd_malloc(size_t size);
/// sigmd_malloc followed by zero-filling.
void* sigmd_mallocz(size_t size);
/// Frees a block of sigmd_malloc; null is ignored.
void sigmd_free(void* block);
/// Frees *pblock and stores null.
void sigmd_freep(void* pblock);
/// Copy of a NUL-terminated string (terminator included), or null.
char* sigmd_strdup(const char* text);
/// Copy of n bytes, or null.
void* sigmd_memdup(const void* data, size_t n);

// ---------------------------------------------------------------------------
// Processor features.

enum : uint32_t {
    SIGMD_CPU_SSE = 1u << 0,
    SIGMD_CPU_SSE2 = 1u << 1,
    SIGMD_CPU_SSE3 = 1u << 2,
    SIGMD_CPU_SSSE3 = 1u << 3,
    SIGMD_CPU_SSE41 = 1u << 4,
    SIGMD_CPU_SSE42 = 1u << 5,
    SIGMD_CPU_AVX2 = 1u << 6,  // with FMA, AVX, F16C, PCLMULQDQ and OS-saved YMM state
    SIGMD_CPU_DETECTED = 1u << 31,
    // The words sigmd_set_cpu_flags stores for "sse2", "ssse3" and "avx2".
    SIGMD_CPU_SET_SSE2 = SIGMD_CPU_DETECTED | SIGMD_CPU_SSE | SIGMD_CPU_SSE2,
    SIGMD_CPU_SET_SSSE3 = SIGMD_CPU_SET_SSE2 | SIGMD_CPU_SSSE3,
    SIGMD_CPU_SET_AVX2 = SIGMD_CPU_SET_SSSE3 | SIGMD_CPU_AVX2,
};

/// The process-wide feature word, detected on the first call.
uint32_t sigmd_get_cpu_flags(void);
/// Forces the word to the set of "sse2", "ssse3" or "avx2"; 0, or -1 for any other
/// name (the word is then unchanged). Call before any other use of the library.
int sigmd_set_cpu_flags(const char* name);
/// Stores a raw feature word (SIGMD_CPU_DETECTED is added). Lets tests pin every
/// kernel, the plain ones included, to its counterparts on one machine.
void sigmd_set_cpu_flags_word(uint32_t flags);

// ---------------------------------------------------------------------------
// Integers and exact rationals.

#if defined(__SIZEOF_INT128__) && !defined(SIGMD_PORTABLE_INT128)
using sigmd_int128 = __int128;
using sigmd_uint128 = unsigned __int128;
#else
// Two's complement 128-bit integers for targets without a native type; only what
// the rational arithmetic needs.
struct sigmd_uint128 {
    uint64_t lo = 0, hi = 0;
    sigmd_uint128() = default;
    sigmd_uint128(uint64_t v) : lo(v) {}
    sigmd_uint128(uint64_t h, uint64_t l) : lo(l), hi(h) {}
};
struct sigmd_int128 {
    uint64_t lo = 0, hi = 0;
    sigmd_int128() = default;
    sigmd_int128(int64_t v) : lo(static_cast<uint64_t>(v)), hi(v < 0 ? ~0ull : 0) {}
    sigmd_int128(uint64_t h, uint64_t l) : lo(l), hi(h) {}
};
#endif

/// An exact rational, numerator first (the field order is part of parameter blocks).
struct frac64 {
    int64_t num;
    int64_t den;
};

enum { FRAC64_EXACT = 0, FRAC64_APPROXIMATED = 1, FRAC64_SATURATED = 2 };

int32_t sigmd_gcd(int32_t a, int32_t b);
int64_t sigmd_gcd64(int64_t a, int64_t b);

sigmd_uint128 u64_mul_128(uint64_t a, uint64_t b);
sigmd_int128 s64_mul_128(int64_t a, int64_t b);

/// Nearest rational num/den with both parts in int64 (continued-fraction convergents);
/// returns FRAC64_EXACT, FRAC64_APPROXIMATED or FRAC64_SATURATED (den was 0).
int frac64_from_128(frac64* out, sigmd_int128 num, sigmd_int128 den);
/// Divides by the gcd; a zero denominator or a gcd of 1 leaves f unchanged.
void frac64_reduce(frac64* f);
/// out = x * a / b. out may alias x in all operations below.
int frac64_mul2(frac64* out, const frac64* x, int64_t a, int64_t b);
int frac64_mul(frac64* out, const frac64* x, const frac64* y);
int frac64_div(frac64* out, const frac64* x, const frac64* y);
int frac64_mul_int(frac64* out, const frac64* x, int64_t n);
int frac64_div_int(frac64* out, const frac64* x, int64_t n);
int frac64_add(frac64* out, const frac64* x, const frac64* y);

// ---------------------------------------------------------------------------
// Sample conversions. Rounding is to nearest, ties to even; saturation to int16.

void float_to_s16(int16_t* dst, const float* src, int n);
/// Converts pairs x 4 floats after XOR-ing each group of four with mask (a lane
/// whose mask word is 0x80000000 is negated).
void float_to_s16_xor(int16_t* dst, const float* src, int pairs, const uint32_t mask[4]);
void s16_to_float(float* dst, const int16_t* src, int n);
/// Copies n complex floats from unaligned bytes; a sample with a non-finite part becomes 0
/// (in a receiver it would stay in the filter and equaliser state for good).
void cf32_copy_finite(float* dst, const void* src, int n);
/// dst (n complex int16) = saturate(dst + saturate(round(src))) per component.
void s16_add_float_sat(int16_t* dst, int n, const float* src);

// ---------------------------------------------------------------------------
// Vector kernels over float arrays; "complex" counts are interleaved re, im pairs.

void vec_add_f32(float* out, int n, const float* a, const float* b);
void vec_scale_f32(float* out, int n, const float* a, float x);
/// out = x * b + a
void vec_axpy_f32(float* out, int n, const float* a, const float* b, float x);
/// out = wa * a + wb * b
void vec_mix_f32(float* out, int n, const float* a, const float* b, float wa, float wb);
/// out = a * (re + j im), n complex
void vec_cmul_const(float* out, int n, const float* a, float re, float im);
/// out = a * b, n complex, no conjugate
void vec_cmul(float* out, int n, const float* a, const float* b);
/// out[k] = in[k] * p * e^(j w k) with p = phasor (re, im); phasor becomes
/// p * e^(j w n) renormalised to magnitude 1.
void vec_freq_shift(float* out, const float* in, int n, float w, float phasor[2]);

// ---------------------------------------------------------------------------
// Bit strings: bit 0 is the most significant bit of byte 0.

/// n (1..32) bits at *pos, first bit most significant; *pos += n.
uint32_t get_bits(const uint8_t* buf, int* pos, int n);
/// ORs the low n bits of value into buf at *pos (bits are only set); *pos += n.
void put_bits(uint8_t* buf, int* pos, int n, uint32_t value);
void bit_copy(uint8_t* dst, const uint8_t* src, int dst_pos, int src_pos, int n);
void bit_zero(uint8_t* buf, int pos, int n);
int bit_count(const uint8_t* buf, int nbits);
void bytes_xor(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n);

// ---------------------------------------------------------------------------
// Small ring records; their positions belong to the demodulators that use them.

struct ififo {
    int32_t size;
    int32_t* slots;
    int32_t w0, w1, w2;
};
int ififo_init(ififo* ring, int size);
void ififo_end(ififo* ring);

struct moving_sum {
    int32_t size;
    float* slots;
    int32_t pos;
    int32_t fill;
    double sum;
    int32_t counter;
};
int moving_sum_init(moving_sum* window, int size);
/// sum = sum of all slots (in double); counter = 0; position and fill are kept.
void moving_sum_reset(moving_sum* window);
void moving_sum_end(moving_sum* window);

/// table[i] = (i * 2^23) mod (x^23 + x^5 + 1), low 16 bits.
void lfsr23_byte_table(uint16_t table[256]);

// ---------------------------------------------------------------------------
// Gather out of a bank of convolutional delay lines: for output row i < lines and
// branch j < width, the cell of row rows - lines + (i + j) mod lines and branch j,
// skipped while that row is negative (the line is still filling). Cells are written
// one after another; returns their number.

int conv_delay_gather8(void* out, const void* cells, int width, int rows, int lines);
int conv_delay_gather16(void* out, const void* cells, int width, int rows, int lines);
