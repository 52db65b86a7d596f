/*
 * Implements the library's shared low-level services, from aligned memory to the delay-line
 * gather. The sample conversions consult one process-wide atomic feature word, filled on first use
 * or overwritten by the setters, to pick an SSE2 kernel or a plain loop. Rational operations build
 * 128-bit products and pass them to frac64_from_128, which brings the result back to 64-bit parts.
 * The ring records take their slots from sigmd_mallocz, so they must be released through their end
 * functions and not with free.
 */
#include "core/utils.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/utils_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void sigmd_assert_fail(const char* expr, const char* file, int line, const char* function)
{
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expr);
    // abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------
// Memory

void* sigmd_malloc(size_t size)
{
    constexpr size_t align = 64;
    // Rejects sizes for which the padded request below would wrap around to a tiny allocation.
    if (size > SIZE_MAX - align - sizeof(void*))
        return nullptr;
    // The block can start at most 71 bytes after raw with 8-byte pointers: up to 63 to reach a
    // boundary, or 64 more when the gap is under 8. That is align + sizeof(void*) - 1.
    void* raw = std::malloc(size + align + sizeof(void*) - 1);
    if (!raw)
        return nullptr;
    // Rounds up to a multiple of 64, then moves one boundary on if the stored pointer would not
    // fit in the gap. A raw of 0x1010 gives 0x1040 with 48 bytes spare; 0x1000 is already aligned,
    // has no gap, and also ends at 0x1040.
    uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + align - 1) & ~uintptr_t(align - 1);
    if (p - reinterpret_cast<uintptr_t>(raw) < sizeof(void*))
        p += align;
    // sigmd_free reads this word back to learn what to hand to free.
    std::memcpy(reinterpret_cast<void*>(p - sizeof(void*)), &raw, sizeof raw);
    return reinterpret_cast<void*>(p);
}

void* sigmd_mallocz(size_t size)
{
    void* p = sigmd_malloc(size);
    if (p)
        std::memset(p, 0, size);
    return p;
}

void sigmd_free(void* block)
{
    if (!block)
        return;
    void* raw;
    std::memcpy(&raw, static_cast<char*>(block) - sizeof(void*), sizeof raw);
    std::free(raw);
}

void sigmd_freep(void* pblock)
{
    // The void* parameter accepts the address of any pointer variable without a cast. pblock
    // itself must not be null, though the pointer it refers to may be.
    void** pp = static_cast<void**>(pblock);
    sigmd_free(*pp);
    *pp = nullptr;
}

char* sigmd_strdup(const char* text)
{
    return static_cast<char*>(sigmd_memdup(text, std::strlen(text) + 1));
}

void* sigmd_memdup(const void* data, size_t n)
{
    void* p = sigmd_malloc(n);
    // With n of 0 the copy is skipped, so data is not touched and may then be null.
    if (p && n)
        std::memcpy(p, data, n);
    return p;
}

// ---------------------------------------------------------------------------
// Processor features

namespace {

// Zero means not detected yet. Each store below includes SIGMD_CPU_DETECTED, so a processor
// without a single listed feature still yields a nonzero word.
std::atomic<uint32_t> g_cpu_flags{0};

uint32_t detect_cpu_flags()
{
    uint32_t flags = SIGMD_CPU_DETECTED;
#if defined(__x86_64__) || defined(__i386__)
    // __get_cpuid_max tests the ID bit of the flags register on 32-bit targets.
    unsigned max_leaf = __get_cpuid_max(0, nullptr);
    // Without CPUID, or with leaf 0 alone, leaf 1 cannot be queried and only the detected bit is
    // reported.
    if (max_leaf == 0)
        return flags;
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    if (d & (1u << 25)) flags |= SIGMD_CPU_SSE;
    if (d & (1u << 26)) flags |= SIGMD_CPU_SSE2;
    if (c & (1u << 0)) flags |= SIGMD_CPU_SSE3;
    if (c & (1u << 9)) flags |= SIGMD_CPU_SSSE3;
    if (c & (1u << 19)) flags |= SIGMD_CPU_SSE41;
    if (c & (1u << 20)) flags |= SIGMD_CPU_SSE42;
    if (max_leaf >= 7) {
        unsigned c1 = c;
        unsigned a7, b7, c7, d7;
        __cpuid_count(7, 0, a7, b7, c7, d7);
        uint32_t xcr0 = 0;
        // Bit 27 (OSXSAVE) says the system has enabled XGETBV; executing it without that raises an
        // invalid-opcode fault.
        if (c1 & (1u << 27)) {
            uint32_t lo, hi;
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            xcr0 = lo;
        }
        const unsigned with = (1u << 1) | (1u << 12) | (1u << 28) | (1u << 29);  // PCLMULQDQ, FMA, AVX, F16C
        // AVX2 counts only if the processor has it, the companion features are all present, and
        // XCR0 bits 1 and 2 show that the system saves XMM and YMM registers. Without that last
        // condition AVX instructions would fault.
        if ((b7 & (1u << 5)) && (xcr0 & 6) == 6 && (c1 & with) == with)
            flags |= SIGMD_CPU_AVX2;
    }
#endif
    return flags;
}

}  // namespace

uint32_t sigmd_get_cpu_flags(void)
{
    uint32_t f = g_cpu_flags.load(std::memory_order_acquire);
    if (f)
        return f;
    // Threads racing through the first call may each run the detection; they arrive at the same
    // word, so no lock is needed.
    f = detect_cpu_flags();
    g_cpu_flags.store(f, std::memory_order_release);
    return f;
}

int sigmd_set_cpu_flags(const char* name)
{
    uint32_t f;
    if (std::strcmp(name, "sse2") == 0)
        f = SIGMD_CPU_SET_SSE2;
    else if (std::strcmp(name, "ssse3") == 0)
        f = SIGMD_CPU_SET_SSSE3;
    else if (std::strcmp(name, "avx2") == 0)
        f = SIGMD_CPU_SET_AVX2;
    else
        return -1;
    // The choice is not compared with what the processor supports, so the caller must name a set
    // the machine can run.
    g_cpu_flags.store(f, std::memory_order_release);
    return 0;
}

void sigmd_set_cpu_flags_word(uint32_t flags)
{
    // Adding the detected bit makes a flags value of 0 stick; otherwise the next read would run
    // the detection again.
    g_cpu_flags.store(flags | SIGMD_CPU_DETECTED, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Integers and rationals

int32_t sigmd_gcd(int32_t a, int32_t b)
{
    // Euclid's algorithm: 12 and 18 become (18, 12), (12, 6), (6, 0) and give 6. The result can be
    // negative because the remainder takes the sign of its dividend, and it is 0 only when both
    // inputs are 0.
    while (b != 0) {
        int32_t t = (b == -1) ? 0 : a % b;  // INT32_MIN % -1 traps
        a = b;
        b = t;
    }
    return a;
}

int64_t sigmd_gcd64(int64_t a, int64_t b)
{
    while (b != 0) {
        // As in sigmd_gcd, a divisor of -1 is handled apart because INT64_MIN % -1 overflows.
        int64_t t = (b == -1) ? 0 : a % b;
        a = b;
        b = t;
    }
    return a;
}

namespace {

#if defined(__SIZEOF_INT128__) && !defined(SIGMD_PORTABLE_INT128)
using U128 = unsigned __int128;
// The portable struct further down offers the same u_ helper names, so frac64_from_128 is written
// once for both representations.
inline U128 u_make(uint64_t v) { return v; }
inline bool u_is_zero(U128 v) { return v == 0; }
inline bool u_fits_i64(U128 v) { return v <= U128(INT64_MAX); }
inline uint64_t u_low(U128 v) { return static_cast<uint64_t>(v); }
inline void u_divmod(U128 a, U128 b, U128* q, U128* r)
{
    if ((a >> 64) == 0 && (b >> 64) == 0) {  // the 64-bit divide is much cheaper
        uint64_t a64 = static_cast<uint64_t>(a), b64 = static_cast<uint64_t>(b);
        *q = a64 / b64;
        *r = a64 % b64;
    } else {
        *q = a / b;
        *r = a % b;
    }
}
inline U128 u_mul_add(U128 a, U128 b, U128 c) { return a * b + c; }
inline U128 u_from_s(sigmd_int128 v, bool* neg)
{
    *neg = v < 0;
    // Negating in unsigned arithmetic is defined for the most negative value too, whose magnitude
    // 2^127 has no signed form.
    return *neg ? U128(0) - U128(v) : U128(v);
}
#else
struct U128 {
    uint64_t hi = 0, lo = 0;
};
inline U128 u_make(uint64_t v) { return U128{0, v}; }
inline bool u_is_zero(U128 v) { return (v.hi | v.lo) == 0; }
inline bool u_fits_i64(U128 v) { return v.hi == 0 && v.lo <= uint64_t(INT64_MAX); }
inline uint64_t u_low(U128 v) { return v.lo; }
inline bool u_less(U128 a, U128 b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }
inline U128 u_sub(U128 a, U128 b)
{
    // The comparison supplies the borrow out of the low word.
    U128 r{a.hi - b.hi - (a.lo < b.lo), a.lo - b.lo};
    return r;
}
inline U128 u_add(U128 a, U128 b)
{
    U128 r{a.hi + b.hi, a.lo + b.lo};
    // A wrapped low sum is smaller than either operand, which signals the carry.
    r.hi += r.lo < a.lo;
    return r;
}
U128 u_mul64(uint64_t a, uint64_t b)
{
    // Schoolbook multiplication on 32-bit halves. mid adds three terms below 2^32, so it cannot
    // overflow; its low half becomes bits 32 to 63 and its high half carries into the upper word.
    uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    U128 r{p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xffffffffu)};
    return r;
}
void u_divmod(U128 a, U128 b, U128* q, U128* r)
{
    if (a.hi == 0 && b.hi == 0) {
        *q = u_make(a.lo / b.lo);
        *r = u_make(a.lo % b.lo);
        return;
    }
    // Binary long division: each round shifts the next bit of a into rem and subtracts b when it
    // fits, setting that quotient bit. b is at most 2^127 here, being a magnitude or a later
    // remainder, so shifting rem never loses its top bit.
    U128 quot, rem;
    for (int i = 127; i >= 0; --i) {
        rem.hi = (rem.hi << 1) | (rem.lo >> 63);
        rem.lo = (rem.lo << 1) | (((i >= 64 ? a.hi >> (i - 64) : a.lo >> i)) & 1);
        if (!u_less(rem, b)) {
            rem = u_sub(rem, b);
            if (i >= 64)
                quot.hi |= 1ull << (i - 64);
            else
                quot.lo |= 1ull << i;
        }
    }
    *q = quot;
    *r = rem;
}
// Only called with a, b below 2^63 (the caller checks), so the product fits.
inline U128 u_mul_add(U128 a, U128 b, U128 c) { return u_add(u_mul64(a.lo, b.lo), c); }
inline U128 u_from_s(sigmd_int128 v, bool* neg)
{
    *neg = (v.hi >> 63) != 0;
    U128 u{v.hi, v.lo};
    if (*neg)
        u = u_sub(U128{}, u);
    return u;
}
#endif

}  // namespace

sigmd_uint128 u64_mul_128(uint64_t a, uint64_t b)
{
#if defined(__SIZEOF_INT128__) && !defined(SIGMD_PORTABLE_INT128)
    // Widening one operand before multiplying keeps the upper 64 bits of the product.
    return sigmd_uint128(a) * b;
#else
    U128 r = u_mul64(a, b);
    return sigmd_uint128(r.hi, r.lo);
#endif
}

sigmd_int128 s64_mul_128(int64_t a, int64_t b)
{
    // Multiplies magnitudes and restores the sign afterwards. Subtracting from an unsigned 0 turns
    // INT64_MIN into 2^63 without signed overflow, and the largest product, 2^126, still fits the
    // signed result.
    bool neg = (a < 0) != (b < 0);
    uint64_t ua = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
    uint64_t ub = b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b);
#if defined(__SIZEOF_INT128__) && !defined(SIGMD_PORTABLE_INT128)
    unsigned __int128 p = static_cast<unsigned __int128>(ua) * ub;
    return static_cast<sigmd_int128>(neg ? 0 - p : p);
#else
    U128 p = u_mul64(ua, ub);
    if (neg)
        p = u_sub(U128{}, p);
    return sigmd_int128(p.hi, p.lo);
#endif
}

int frac64_from_128(frac64* out, sigmd_int128 num, sigmd_int128 den)
{
    bool nneg, dneg;
    U128 p = u_from_s(num, &nneg);
    U128 q = u_from_s(den, &dneg);
    // A zero numerator has the fixed form 0/1, whatever den is.
    if (u_is_zero(p)) {
        out->num = 0;
        out->den = 1;
        return FRAC64_EXACT;
    }
    // Convergents h/k of the continued fraction of p/q.
    U128 h2 = u_make(0), h1 = u_make(1), k2 = u_make(1), k1 = u_make(0);
    int status = FRAC64_APPROXIMATED;
    while (!u_is_zero(q)) {
        U128 a, r;
        u_divmod(p, q, &a, &r);
        // a * h1 overflows int64 whenever a does and h1 is not zero.
        bool h_fits = u_is_zero(h1) || u_fits_i64(a);
        bool k_fits = u_is_zero(k1) || u_fits_i64(a);
        U128 h = h_fits ? (u_is_zero(h1) ? h2 : u_mul_add(a, h1, h2)) : U128{};
        U128 k = k_fits ? (u_is_zero(k1) ? k2 : u_mul_add(a, k1, k2)) : U128{};
        // Leaves h1/k1 at the last convergent whose two parts both fit.
        if (!h_fits || !k_fits || !u_fits_i64(h) || !u_fits_i64(k))
            break;
        h2 = h1;
        h1 = h;
        k2 = k1;
        k1 = k;
        // A zero remainder ends the expansion, and the convergent equals the input in lowest
        // terms. For 6/4 the quotients 1 and 2 give 1/1 and then 3/2.
        if (u_is_zero(r)) {
            status = FRAC64_EXACT;
            break;
        }
        p = q;
        q = r;
    }
    int64_t n = static_cast<int64_t>(u_low(h1));
    int64_t d = static_cast<int64_t>(u_low(k1));
    // k1 is still 0 if den was 0 or if the very first quotient exceeded INT64_MAX. Both cases
    // saturate to INT64_MAX/1.
    if (d == 0) {
        n = INT64_MAX;
        d = 1;
        status = FRAC64_SATURATED;
    }
    // n lies in 0..INT64_MAX, so negating it cannot overflow, and the sign always ends up in the
    // numerator.
    out->num = (nneg != dneg) ? -n : n;
    out->den = d;
    return status;
}

void frac64_reduce(frac64* f)
{
    if (f->den == 0)
        return;
    int64_t g = sigmd_gcd64(f->num, f->den);
    // Stopping at -1 as well keeps an INT64_MIN part from being divided by -1, which would
    // overflow.
    if (g == 1 || g == 0 || g == -1)
        return;
    f->num /= g;
    f->den /= g;
}

int frac64_mul2(frac64* out, const frac64* x, int64_t a, int64_t b)
{
    // Both products are finished before out is written, which is what permits aliasing. No
    // reduction is needed first: 2/3 times 3/4 is passed on as 6/12 and comes back as 1/2.
    sigmd_int128 n = s64_mul_128(x->num, a);
    sigmd_int128 d = s64_mul_128(x->den, b);
    return frac64_from_128(out, n, d);
}

int frac64_mul(frac64* out, const frac64* x, const frac64* y)
{
    return frac64_mul2(out, x, y->num, y->den);
}

int frac64_div(frac64* out, const frac64* x, const frac64* y)
{
    // Swapping the parts of y multiplies by its reciprocal. A zero y makes the denominator 0, so a
    // nonzero x saturates.
    return frac64_mul2(out, x, y->den, y->num);
}

int frac64_mul_int(frac64* out, const frac64* x, int64_t n)
{
    return frac64_mul2(out, x, n, 1);
}

int frac64_div_int(frac64* out, const frac64* x, int64_t n)
{
    return frac64_mul2(out, x, 1, n);
}

int frac64_add(frac64* out, const frac64* x, const frac64* y)
{
    // |x.num y.den| + |y.num x.den| < 2^127, so the sum cannot overflow.
#if defined(__SIZEOF_INT128__) && !defined(SIGMD_PORTABLE_INT128)
    sigmd_int128 n = s64_mul_128(x->num, y->den) + s64_mul_128(y->num, x->den);
#else
    sigmd_int128 a = s64_mul_128(x->num, y->den), b = s64_mul_128(y->num, x->den);
    // The low sum falling below a.lo is the carry into the high words.
    sigmd_int128 n(a.hi + b.hi + (a.lo + b.lo < a.lo), a.lo + b.lo);
#endif
    // The common denominator is the plain product; 1/4 + 1/4 arrives as 8/16 and is reduced to 1/2
    // by the call below.
    sigmd_int128 d = s64_mul_128(x->den, y->den);
    return frac64_from_128(out, n, d);
}

// ---------------------------------------------------------------------------
// Sample conversions

namespace sigmd_detail {

int16_t float_to_s16_one(float x)
{
    // Clamping comes first because lrintf on a value beyond the range of long has no defined
    // result. NaN fails this comparison and so becomes -32768. In the default rounding mode 2.5
    // gives 2.
    x = (x > -32768.0f) ? x : -32768.0f;
    x = (x < 32767.0f) ? x : 32767.0f;
    return static_cast<int16_t>(std::lrintf(x));
}

void float_to_s16_plain(int16_t* dst, const float* src, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = float_to_s16_one(src[i]);
}

void float_to_s16_xor_plain(int16_t* dst, const float* src, int pairs, const uint32_t mask[4])
{
    for (int i = 0; i < pairs; ++i) {
        for (int l = 0; l < 4; ++l) {
            uint32_t bits;
            // memcpy moves the bit pattern between float and integer without breaking the aliasing
            // rules.
            std::memcpy(&bits, &src[4 * i + l], 4);
            bits ^= mask[l];
            float v;
            std::memcpy(&v, &bits, 4);
            dst[4 * i + l] = float_to_s16_one(v);
        }
    }
}

}  // namespace sigmd_detail

void float_to_s16(int16_t* dst, const float* src, int n)
{
#if defined(__x86_64__) || defined(__i386__)
    // The kernel is picked on each call, so a changed feature word takes effect at once.
    if (sigmd_get_cpu_flags() & SIGMD_CPU_SSE2)
        return sigmd_detail::float_to_s16_sse2(dst, src, n);
#endif
    sigmd_detail::float_to_s16_plain(dst, src, n);
}

void float_to_s16_xor(int16_t* dst, const float* src, int pairs, const uint32_t mask[4])
{
#if defined(__x86_64__) || defined(__i386__)
    if (sigmd_get_cpu_flags() & SIGMD_CPU_SSE2)
        return sigmd_detail::float_to_s16_xor_sse2(dst, src, pairs, mask);
#endif
    sigmd_detail::float_to_s16_xor_plain(dst, src, pairs, mask);
}

// Blocks of 16 let the compiler turn the conversion into vector steps; a plain loop
// stays scalar at this optimisation level.
void s16_to_float(float* dst, const int16_t* src, int n)
{
    int i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j)
            dst[i + j] = static_cast<float>(src[i + j]);
    // Converts the last n mod 16 values; n = 20 takes one block and then four single steps.
    for (; i < n; ++i)
        dst[i] = static_cast<float>(src[i]);
}

// Two samples a step: a part whose exponent bits are all ones clears both parts.
void cf32_copy_finite(float* dst, const void* src, int n)
{
    const auto* in = static_cast<const uint8_t*>(src);
    int i = 0;
#if defined(__SSE2__)
    const __m128i exponent = _mm_set1_epi32(0x7F800000);
    for (; i + 2 <= n; i += 2) {
        const __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(in + 8 * size_t(i)));
        // An all-ones exponent field marks infinity and NaN; such lanes become all ones in bad.
        const __m128 bad = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(x), exponent), exponent));
        // The shuffle swaps the real and imaginary lanes of each sample, so the OR spreads a bad
        // mark to its partner but not to the other sample.
        const __m128 either = _mm_or_ps(bad, _mm_shuffle_ps(bad, bad, _MM_SHUFFLE(2, 3, 0, 1)));
        _mm_storeu_ps(dst + 2 * i, _mm_andnot_ps(either, x));
    }
#endif
    // Handles the odd last sample, or the whole array where SSE2 is not compiled in.
    for (; i < n; ++i) {
        float x[2];
        std::memcpy(x, in + 8 * size_t(i), sizeof x);
        const bool ok = std::isfinite(x[0]) && std::isfinite(x[1]);
        dst[2 * i] = ok ? x[0] : 0.0f;
        dst[2 * i + 1] = ok ? x[1] : 0.0f;
    }
}

void s16_add_float_sat(int16_t* dst, int n, const float* src)
{
    for (int i = 0; i < 2 * n; ++i) {
        // The sum of two int16 values is formed in int, where it cannot overflow, and then
        // clamped: 30000 + 5000 gives 32767.
        int v = dst[i] + sigmd_detail::float_to_s16_one(src[i]);
        dst[i] = static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
    }
}

// ---------------------------------------------------------------------------
// Vector kernels: plain loops the compiler vectorises; aligned library buffers
// let it take the aligned path.

void vec_add_f32(float* out, int n, const float* a, const float* b)
{
    for (int i = 0; i < n; ++i)
        out[i] = a[i] + b[i];
}

void vec_scale_f32(float* out, int n, const float* a, float x)
{
    // in blocks, as s16_to_float
    int i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j)
            out[i + j] = x * a[i + j];
    for (; i < n; ++i)
        out[i] = x * a[i];
}

void vec_axpy_f32(float* out, int n, const float* a, const float* b, float x)
{
    for (int i = 0; i < n; ++i)
        out[i] = x * b[i] + a[i];
}

void vec_mix_f32(float* out, int n, const float* a, const float* b, float wa, float wb)
{
    for (int i = 0; i < n; ++i)
        out[i] = wa * a[i] + wb * b[i];
}

void vec_cmul_const(float* out, int n, const float* a, float re, float im)
{
    for (int i = 0; i < n; ++i) {
        // Both parts are loaded before either is stored, so out may be the same array as a.
        float ar = a[2 * i], ai = a[2 * i + 1];
        out[2 * i] = ar * re - ai * im;
        out[2 * i + 1] = ar * im + ai * re;
    }
}

void vec_cmul(float* out, int n, const float* a, const float* b)
{
    for (int i = 0; i < n; ++i) {
        float ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
        out[2 * i] = ar * br - ai * bi;
        out[2 * i + 1] = ar * bi + ai * br;
    }
}

void vec_freq_shift(float* out, const float* in, int n, float w, float phasor[2])
{
    double s1 = std::sin(static_cast<double>(w)), c1 = std::cos(static_cast<double>(w));
    // e^(j 2w) from the one evaluation of w
    const float c2 = static_cast<float>(c1 * c1 - s1 * s1), s2 = static_cast<float>(2 * c1 * s1);
    float p0r = phasor[0], p0i = phasor[1];
    // Two phasors run side by side, p0 for even and p1 for odd samples, one step of w apart. Each
    // then advances by 2w a round.
    float p1r = static_cast<float>(p0r * c1 - p0i * s1), p1i = static_cast<float>(p0r * s1 + p0i * c1);
    int k = 0;
    for (; k + 1 < n; k += 2) {
        float xr = in[2 * k], xi = in[2 * k + 1], yr = in[2 * k + 2], yi = in[2 * k + 3];
        out[2 * k] = xr * p0r - xi * p0i;
        out[2 * k + 1] = xr * p0i + xi * p0r;
        out[2 * k + 2] = yr * p1r - yi * p1i;
        out[2 * k + 3] = yr * p1i + yi * p1r;
        // The new parts go through temporaries because each one needs both old parts.
        float t0r = p0r * c2 - p0i * s2, t0i = p0r * s2 + p0i * c2;
        float t1r = p1r * c2 - p1i * s2, t1i = p1r * s2 + p1i * c2;
        p0r = t0r, p0i = t0i, p1r = t1r, p1i = t1i;
    }
    // For n = 3 the loop covers samples 0 and 1 and leaves p0 at 2w for this sample, with p1 at 3w
    // ready as the next start.
    if (k < n) {
        float xr = in[2 * k], xi = in[2 * k + 1];
        out[2 * k] = xr * p0r - xi * p0i;
        out[2 * k + 1] = xr * p0i + xi * p0r;
        // the phasor after an odd count is the second of the pair
        p0r = p1r, p0i = p1i;
    }
    // Repeated float rotations let the magnitude drift, so it is brought back to 1 before the
    // phasor is handed to the next call. A zero phasor is left as it was.
    double mag = std::sqrt(static_cast<double>(p0r) * p0r + static_cast<double>(p0i) * p0i);
    if (mag > 0) {
        phasor[0] = static_cast<float>(p0r / mag);
        phasor[1] = static_cast<float>(p0i / mag);
    }
}

// ---------------------------------------------------------------------------
// Bit strings

uint32_t get_bits(const uint8_t* buf, int* pos, int n)
{
    int p = *pos;
    uint64_t v = 0;
    int first = p >> 3, skip = p & 7;
    // Only bytes that hold wanted bits are read. With pos 6 and n 4 that is two bytes; the 16 bits
    // are shifted right by 6 and masked to 4.
    int bytes = (skip + n + 7) >> 3;  // at most 5
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | buf[first + i];
    v >>= bytes * 8 - skip - n;
    *pos = p + n;
    return static_cast<uint32_t>(v & ((n == 32) ? 0xffffffffull : ((1ull << n) - 1)));
}

void put_bits(uint8_t* buf, int* pos, int n, uint32_t value)
{
    int p = *pos;
    // Goes from the value's top bit down while p moves forward. Zero bits are not written, so the
    // target range has to be cleared beforehand.
    for (int i = n - 1; i >= 0; --i, ++p) {
        if ((value >> i) & 1)
            buf[p >> 3] |= static_cast<uint8_t>(0x80u >> (p & 7));
    }
    *pos += n;
}

namespace {
void bit_copy_slow(uint8_t* dst, const uint8_t* src, int dst_pos, int src_pos, int n)
{
    // Writes ones and zeros alike and leaves the neighbouring bits of a shared byte untouched.
    for (int i = 0; i < n; ++i) {
        int s = src_pos + i, d = dst_pos + i;
        uint8_t bit = static_cast<uint8_t>(0x80u >> (d & 7));
        if ((src[s >> 3] << (s & 7)) & 0x80)
            dst[d >> 3] |= bit;
        else
            dst[d >> 3] &= static_cast<uint8_t>(~bit);
    }
}
}  // namespace

void bit_copy(uint8_t* dst, const uint8_t* src, int dst_pos, int src_pos, int n)
{
    if (n <= 0)
        return;
    // The OR tests both positions for byte alignment in one step.
    if (((dst_pos | src_pos) & 7) == 0) {
        std::memmove(dst + (dst_pos >> 3), src + (src_pos >> 3), static_cast<size_t>(n >> 3));
        bit_copy_slow(dst, src, dst_pos + (n & ~7), src_pos + (n & ~7), n & 7);
        return;
    }
    // Bit by bit up to a destination byte boundary, then whole destination bytes
    // assembled from two source bytes each (baseband framing copies most of its
    // data at odd offsets), then the last bits.
    const int head = std::min((8 - (dst_pos & 7)) & 7, n);
    bit_copy_slow(dst, src, dst_pos, src_pos, head);
    dst_pos += head, src_pos += head, n -= head;
    uint8_t* d = dst + (dst_pos >> 3);
    const uint8_t* s = src + (src_pos >> 3);
    const int bytes = n >> 3, sh = src_pos & 7;
    // Both positions had the same offset within a byte, so whole bytes can be moved unshifted.
    if (sh == 0) {
        std::memmove(d, s, static_cast<size_t>(bytes));
    } else {
        // s[i + 1] still lies inside the source bits: they reach bit sh + 8 bytes - 1.
        for (int i = 0; i < bytes; ++i)
            d[i] = static_cast<uint8_t>(s[i] << sh | s[i + 1] >> (8 - sh));
    }
    bit_copy_slow(dst, src, dst_pos + 8 * bytes, src_pos + 8 * bytes, n & 7);
}

void bit_zero(uint8_t* buf, int pos, int n)
{
    // Single bits up to a byte boundary, then whole bytes, then the rest. For pos 5 and n 20 that
    // is 3 bits, 2 bytes and 1 bit.
    while (n > 0 && (pos & 7)) {
        buf[pos >> 3] &= static_cast<uint8_t>(~(0x80u >> (pos & 7)));
        ++pos, --n;
    }
    if (n >= 8) {
        std::memset(buf + (pos >> 3), 0, static_cast<size_t>(n >> 3));
        pos += n & ~7;
        n &= 7;
    }
    while (n > 0) {
        buf[pos >> 3] &= static_cast<uint8_t>(~(0x80u >> (pos & 7)));
        ++pos, --n;
    }
}

namespace {
struct PopTable {
    uint8_t v[256];
    constexpr PopTable() : v()
    {
        // Each entry builds on a smaller, already filled one: v[5] = 1 + v[2] = 2.
        for (int i = 0; i < 256; ++i)
            v[i] = static_cast<uint8_t>((i & 1) + v[i >> 1]);
    }
};
constexpr PopTable kPop;
}  // namespace

int bit_count(const uint8_t* buf, int nbits)
{
    int count = 0, whole = nbits >> 3;
    for (int i = 0; i < whole; ++i)
        count += kPop.v[buf[i]];
    // The extra byte is read only if bits remain. The shifted mask keeps the leading ones: rest =
    // 3 gives 0xE0.
    if (int rest = nbits & 7)
        count += kPop.v[buf[whole] & static_cast<uint8_t>(0xff00u >> rest)];
    return count;
}

void bytes_xor(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = a[i] ^ b[i];
}

// ---------------------------------------------------------------------------
// Small records

int ififo_init(ififo* ring, int size)
{
    ring->size = size;
    ring->w0 = ring->w1 = ring->w2 = 0;
    // A size of zero or less skips the allocation and leaves slots null, so init returns -1 and
    // ififo_end can still be called.
    ring->slots = size > 0 ? static_cast<int32_t*>(sigmd_mallocz(sizeof(int32_t) * size)) : nullptr;
    return ring->slots ? 0 : -1;
}

void ififo_end(ififo* ring)
{
    sigmd_freep(&ring->slots);
}

int moving_sum_init(moving_sum* window, int size)
{
    window->size = size;
    window->pos = window->fill = window->counter = 0;
    window->sum = 0;
    window->slots = size > 0 ? static_cast<float*>(sigmd_mallocz(sizeof(float) * size)) : nullptr;
    return window->slots ? 0 : -1;
}

void moving_sum_reset(moving_sum* window)
{
    // Adds up the slots afresh instead of correcting the old sum, so rounding error held in it is
    // dropped. Slots not written since init are zero and add nothing.
    double s = 0;
    for (int i = 0; i < window->size; ++i)
        s += window->slots[i];
    window->sum = s;
    window->counter = 0;
}

void moving_sum_end(moving_sum* window)
{
    sigmd_freep(&window->slots);
}

void lfsr23_byte_table(uint16_t table[256])
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 23;
        // Each set bit from 30 down to 23 is cancelled by XOR-ing the polynomial aligned to it,
        // whose lower terms land below bit 23. For i = 1 bit 23 is replaced by 0x21, which is
        // table[1].
        for (int b = 30; b >= 23; --b)
            if (r & (1u << b))
                r ^= 0x800021u << (b - 23);
        table[i] = static_cast<uint16_t>(r & 0xffff);
    }
}

// ---------------------------------------------------------------------------
// Delay-line gather

namespace {

template <size_t Cell>
int conv_delay_gather(void* out, const void* cells, int width, int rows, int lines)
{
    auto* o = static_cast<uint8_t*>(out);
    auto* c = static_cast<const uint8_t*>(cells);
    int written = 0;
    for (int i = 0; i < lines; ++i) {
        for (int j = 0; j < width; ++j) {
            const int r = rows - lines + (i + j) % lines;
            if (r < 0)
                continue;
            // Indexing by written keeps the output packed when cells are skipped, and the size_t
            // cast makes the offset arithmetic wider than int on 64-bit targets.
            std::memcpy(o + Cell * written, c + Cell * (static_cast<size_t>(r) * width + j), Cell);
            ++written;
        }
    }
    return written;
}

}  // namespace

int conv_delay_gather8(void* out, const void* cells, int width, int rows, int lines)
{
    return conv_delay_gather<8>(out, cells, width, rows, lines);
}

int conv_delay_gather16(void* out, const void* cells, int width, int rows, int lines)
{
    return conv_delay_gather<16>(out, cells, width, rows, lines);
}
