// Radix kernels of the FFT, written once over a vector type V that holds V::W
// complex values (1 plain, 2 SSE2, 4 AVX2). Each SIMD file instantiates them.
//
// V provides: T, W, load, store, add, sub, scale (by a float), mul_j, mul_mj
// (times +j, -j), cmul / cmulc (times a stage twiddle / its conjugate, given as
// the expanded re-re and -im-im lanes; four-lane types also cmul_packed /
// cmulc_packed, from W packed complex twiddles),
// load_groups<R> / store_groups<R> (W groups of R adjacent points, lane order free
// but the same both ways), transpose (W x W complex), column(p, e) (lane l =
// p[l][e], W row pointers) and columns2(p, e, a, b) (columns e and e + 1).
#pragma once

#include "dsp/fft.h"

// The butterflies keep their points in registers only when these small loops are
// unrolled completely; left as loops, the points go through the stack.
#define SIGMD_UNROLL _Pragma("GCC unroll 16")

// Each instruction set's file builds its own copies of these templates, the plain
// type's included, and names them apart by defining SIGMD_FFTK_ISA before it includes
// this header, so that at link time no file's copy stands in for another's built for
// other instructions.
#ifndef SIGMD_FFTK_ISA
#define SIGMD_FFTK_ISA isa_base
#endif

namespace sigmd_detail::fftk {
inline namespace SIGMD_FFTK_ISA {

template <int R> struct OddConst;
template <> struct OddConst<3> {
    static constexpr float c[3] = {1.000000000f, -0.500000000f, -0.500000000f};
    static constexpr float s[3] = {0.000000000f, 0.866025404f, -0.866025404f};
};
template <> struct OddConst<5> {
    static constexpr float c[5] = {1.000000000f, 0.309016994f, -0.809016994f, -0.809016994f, 0.309016994f};
    static constexpr float s[5] = {0.000000000f, 0.951056516f, 0.587785252f, -0.587785252f, -0.951056516f};
};
template <> struct OddConst<7> {
    static constexpr float c[7] = {1.000000000f, 0.623489802f, -0.222520934f, -0.900968868f, -0.900968868f, -0.222520934f, 0.623489802f};
    static constexpr float s[7] = {0.000000000f, 0.781831482f, 0.974927912f, 0.433883739f, -0.433883739f, -0.974927912f, -0.781831482f};
};
template <> struct OddConst<11> {
    static constexpr float c[11] = {1.000000000f, 0.841253533f, 0.415415013f, -0.142314838f, -0.654860734f, -0.959492974f, -0.959492974f, -0.654860734f, -0.142314838f, 0.415415013f, 0.841253533f};
    static constexpr float s[11] = {0.000000000f, 0.540640817f, 0.909631995f, 0.989821442f, 0.755749574f, 0.281732557f, -0.281732557f, -0.755749574f, -0.989821442f, -0.909631995f, -0.540640817f};
};

constexpr float kSqrtHalf = 0.70710678118654752f;

// In-place DFT of R vectors with exponent sign S (-1 or +1).
template <class V, int R, int S>
inline void dft(typename V::T* x)
{
    using T = typename V::T;
    if constexpr (R == 2) {
        T a = x[0], b = x[1];
        x[0] = V::add(a, b);
        x[1] = V::sub(a, b);
    } else if constexpr (R == 4) {
        T a = V::add(x[0], x[2]), b = V::sub(x[0], x[2]);
        T c = V::add(x[1], x[3]), d = V::sub(x[1], x[3]);
        d = S < 0 ? V::mul_mj(d) : V::mul_j(d);
        x[0] = V::add(a, c);
        x[2] = V::sub(a, c);
        x[1] = V::add(b, d);
        x[3] = V::sub(b, d);
    } else if constexpr (R == 8) {
        // two radix-4 halves (even and odd points), then w8^k combining
        T e0 = V::add(x[0], x[4]), e1 = V::sub(x[0], x[4]);
        T e2 = V::add(x[2], x[6]), e3 = V::sub(x[2], x[6]);
        T o0 = V::add(x[1], x[5]), o1 = V::sub(x[1], x[5]);
        T o2 = V::add(x[3], x[7]), o3 = V::sub(x[3], x[7]);
        e3 = S < 0 ? V::mul_mj(e3) : V::mul_j(e3);
        o3 = S < 0 ? V::mul_mj(o3) : V::mul_j(o3);
        T E0 = V::add(e0, e2), E2 = V::sub(e0, e2), E1 = V::add(e1, e3), E3 = V::sub(e1, e3);
        T O0 = V::add(o0, o2), O2 = V::sub(o0, o2), O1 = V::add(o1, o3), O3 = V::sub(o1, o3);
        // O1 *= w8, O2 *= w8^2 = S j, O3 *= w8^3
        T jO1 = S < 0 ? V::mul_mj(O1) : V::mul_j(O1);
        T jO3 = S < 0 ? V::mul_mj(O3) : V::mul_j(O3);
        O1 = V::scale(V::add(O1, jO1), kSqrtHalf);
        O3 = V::scale(V::sub(jO3, O3), kSqrtHalf);
        O2 = S < 0 ? V::mul_mj(O2) : V::mul_j(O2);
        x[0] = V::add(E0, O0);
        x[4] = V::sub(E0, O0);
        x[1] = V::add(E1, O1);
        x[5] = V::sub(E1, O1);
        x[2] = V::add(E2, O2);
        x[6] = V::sub(E2, O2);
        x[3] = V::add(E3, O3);
        x[7] = V::sub(E3, O3);
    } else {
        constexpr int H = (R - 1) / 2;
        T s[H], d[H];
        SIGMD_UNROLL
        for (int p = 1; p <= H; ++p) {
            s[p - 1] = V::add(x[p], x[R - p]);
            d[p - 1] = V::sub(x[p], x[R - p]);
        }
        T x0 = x[0], sum = x[0];
        SIGMD_UNROLL
        for (int p = 0; p < H; ++p)
            sum = V::add(sum, s[p]);
        x[0] = sum;
        SIGMD_UNROLL
        for (int q = 1; q <= H; ++q) {
            T a = x0;
            T b = V::scale(d[0], OddConst<R>::s[q % R]);
            a = V::fmadd(s[0], OddConst<R>::c[q % R], a);
            SIGMD_UNROLL
            for (int p = 2; p <= H; ++p) {
                int k = (p * q) % R;
                a = V::fmadd(s[p - 1], OddConst<R>::c[k], a);
                b = V::fmadd(d[p - 1], OddConst<R>::s[k], b);
            }
            T jb = S < 0 ? V::mul_mj(b) : V::mul_j(b);
            x[q] = V::add(a, jb);
            x[R - q] = V::sub(a, jb);
        }
    }
}

// Stage 0 of both in-place passes: L groups of R adjacent points, no twiddles.
template <class V, class Plain, int R, int S>
void first_stage(const fft_stage* st, float* a, const float*, const int32_t*)
{
    using T = typename V::T;
    const int L = st->l;
    int g = 0;
    if constexpr (V::W > 1) {
        for (; g + V::W <= L; g += V::W) {
            T x[R];
            float* p = a + 2 * g * R;
            V::template load_groups<R>(p, x);
            dft<V, R, S>(x);
            V::template store_groups<R>(p, x);
        }
    }
    for (; g < L; ++g) {
        typename Plain::T x[R];
        float* p = a + 2 * g * R;
        Plain::template load_groups<R>(p, x);
        dft<Plain, R, S>(x);
        Plain::template store_groups<R>(p, x);
    }
}

// Decimation in time: inputs 1..R-1 times their twiddles, then the DFT.
// Packed: the stage's twiddles are W complex values each (V::cmul_packed), half the
// expanded table, for stages whose table would crowd the first-level cache.
template <class V, int R, int S, bool Packed = false>
void dit_stage(const fft_stage* st, float* a, const float*, const int32_t*)
{
    using T = typename V::T;
    const int L = st->l, M = st->m;
    // floats per twiddle: re-re lanes, then -im,im lanes; or W complex values
    constexpr int TW = Packed ? 2 * V::W : 4 * V::W;
    for (int g = 0; g < L; ++g) {
        float* base = a + 2 * g * R * M;
        const float* t = st->twiddles;
        for (int j = 0; j < M; j += V::W, t += (R - 1) * TW) {
            T x[R];
            x[0] = V::load(base + 2 * j);
            SIGMD_UNROLL
            for (int p = 1; p < R; ++p) {
                const T y = V::load(base + 2 * (p * M + j));
                if constexpr (Packed)
                    x[p] = V::cmul_packed(y, t + (p - 1) * TW);
                else
                    x[p] = V::cmul(y, t + (p - 1) * TW, t + (p - 1) * TW + 2 * V::W);
            }
            dft<V, R, S>(x);
            SIGMD_UNROLL
            for (int q = 0; q < R; ++q)
                V::store(base + 2 * (q * M + j), x[q]);
        }
    }
}

// Decimation in frequency: the DFT, then outputs 1..R-1 times conjugated twiddles.
template <class V, int R, int S, bool Packed = false>
void dif_stage(const fft_stage* st, float* a, const float*, const int32_t*)
{
    using T = typename V::T;
    const int L = st->l, M = st->m;
    constexpr int TW = Packed ? 2 * V::W : 4 * V::W;
    for (int g = 0; g < L; ++g) {
        float* base = a + 2 * g * R * M;
        const float* t = st->twiddles;
        for (int j = 0; j < M; j += V::W, t += (R - 1) * TW) {
            T x[R];
            SIGMD_UNROLL
            for (int p = 0; p < R; ++p)
                x[p] = V::load(base + 2 * (p * M + j));
            dft<V, R, S>(x);
            V::store(base + 2 * j, x[0]);
            SIGMD_UNROLL
            for (int q = 1; q < R; ++q) {
                if constexpr (Packed)
                    V::store(base + 2 * (q * M + j), V::cmulc_packed(x[q], t + (q - 1) * TW));
                else
                    V::store(base + 2 * (q * M + j), V::cmulc(x[q], t + (q - 1) * TW, t + (q - 1) * TW + 2 * V::W));
            }
        }
    }
}

// Stages with M = 2 on four-lane vectors: the two j of two adjacent groups share a
// vector (lanes g j0, g j1, g+1 j0, g+1 j1), so the twiddle block has one entry per p.
template <class V, int R, int S>
void dit_stage_m2(const fft_stage* st, float* a, const float*, const int32_t*)
{
    using T = typename V::T;
    constexpr int TW = 4 * V::W;
    const float* t = st->twiddles;
    for (int g = 0; g < st->l; g += 2) {
        float* b0 = a + 2 * g * R * 2;
        float* b1 = b0 + 2 * R * 2;
        T x[R];
        x[0] = V::load_halves(b0, b1);
        SIGMD_UNROLL
        for (int p = 1; p < R; ++p)
            x[p] = V::cmul(V::load_halves(b0 + 4 * p, b1 + 4 * p), t + (p - 1) * TW, t + (p - 1) * TW + 2 * V::W);
        dft<V, R, S>(x);
        SIGMD_UNROLL
        for (int q = 0; q < R; ++q)
            V::store_halves(b0 + 4 * q, b1 + 4 * q, x[q]);
    }
}

template <class V, int R, int S>
void dif_stage_m2(const fft_stage* st, float* a, const float*, const int32_t*)
{
    using T = typename V::T;
    constexpr int TW = 4 * V::W;
    const float* t = st->twiddles;
    for (int g = 0; g < st->l; g += 2) {
        float* b0 = a + 2 * g * R * 2;
        float* b1 = b0 + 2 * R * 2;
        T x[R];
        SIGMD_UNROLL
        for (int p = 0; p < R; ++p)
            x[p] = V::load_halves(b0 + 4 * p, b1 + 4 * p);
        dft<V, R, S>(x);
        V::store_halves(b0, b1, x[0]);
        SIGMD_UNROLL
        for (int q = 1; q < R; ++q)
            V::store_halves(b0 + 4 * q, b1 + 4 * q, V::cmulc(x[q], t + (q - 1) * TW, t + (q - 1) * TW + 2 * V::W));
    }
}

// The digit-reversal permutation by blocks. The first digit d of an output index i
// (radix A) is the most significant of f(i), and the last digits of f(i), a column c
// of C values, come from the top digits of i: i = d + A j + to[c] reads
// in[d R + starts[j] + c] (R = n / A), so each j moves A input runs of C values into
// C output runs of A values, a small transpose. A block takes Run / A consecutive j,
// so that an output run fills a cache line when it can; input and output lines are
// then touched once each, where a plain scatter over power-of-two strides keeps
// evicting half-written lines. Beyond the first-level cache the blocks run in an
// order that spreads consecutive blocks over cache sets, and each prefetches the
// input of the block perm_ahead places on. table: to[0..C), starts[0..n / (A C)),
// then the first j of every block in running order.
template <int A, int Run>
struct PermuteBlocks {
    static_assert(Run % A == 0, "a run is whole groups");
    const int R, C, blocks, ahead;
    const int32_t* to;
    const int32_t* starts;
    const int32_t* order;
    PermuteBlocks(const fft_stage* st, const int32_t* table)
        : R(st->l), C(st->perm_cols), blocks(R / C / (Run / A)), ahead(st->perm_ahead), to(table),
          starts(table + C), order(starts + R / C)
    {
    }
    // Source run of each of the Run output values of block b, and its output.
    float* rows(float* out, const float* in, int b, const float** p) const
    {
        const int j0 = order[b];
        SIGMD_UNROLL
        for (int k = 0; k < Run; ++k)
            p[k] = in + 2 * (starts[j0 + k / A] + k % A * R);
        if (ahead && b + ahead < blocks) {
            const int next = order[b + ahead];
            SIGMD_UNROLL
            for (int k = 0; k < Run; ++k)
                __builtin_prefetch(in + 2 * (starts[next + k / A] + k % A * R));
        }
        return out + 2 * A * j0;
    }
    // f(o, p) for every block in running order: o its output, p its source runs.
    template <class F>
    void each(float* out, const float* in, F f) const
    {
        for (int blk = 0; blk < blocks; ++blk) {
            const float* p[Run];
            float* o = rows(out, in, blk, p);
            f(o, p);
        }
    }
};

// Sizes from which the permutation moves whole vectors of columns.
constexpr int kPermuteByVectors = 4096;

// U::W columns from c of a block's source runs to their output runs, by W x W transposes.
template <class U, int Run>
inline void permute_columns(float* o, const float* const* p, const int32_t* to, int c)
{
    constexpr int W = U::W;
    typename U::T x[Run];
    SIGMD_UNROLL
    for (int k = 0; k < Run; ++k)
        x[k] = U::load(p[k] + 2 * c);
    SIGMD_UNROLL
    for (int v = 0; v < Run; v += W) {
        U::transpose(x + v);
        SIGMD_UNROLL
        for (int l = 0; l < W; ++l)
            U::store(o + 2 * (to[c + l] + v), x[v + l]);
    }
}

template <class V, int A, int Run>
void permute_stage(const fft_stage* st, float* out, const float* in, const int32_t* table)
{
    constexpr int W = V::W;
    static_assert(Run % W == 0, "a run is whole vectors");
    const PermuteBlocks<A, Run> b(st, table);
    b.each(out, in, [&](float* o, const float* const* p) {
        int c = 0;
        if constexpr (W > 1) {
            // Beyond the first-level cache and with many columns, whole-vector loads,
            // which touch each input line fewer times, beat loading two columns at a time.
            if (A * b.R >= kPermuteByVectors && b.C >= 16)
                for (; c + W <= b.C; c += W)
                    permute_columns<V, Run>(o, p, b.to, c);
        }
        for (; c + 2 <= b.C; c += 2) {
            float* o0 = o + 2 * b.to[c];
            float* o1 = o + 2 * b.to[c + 1];
            SIGMD_UNROLL
            for (int v = 0; v < Run; v += W) {
                typename V::T x, y;
                V::columns2(p + v, c, x, y);
                V::store(o0 + 2 * v, x);
                V::store(o1 + 2 * v, y);
            }
        }
        if (c < b.C) {
            float* o0 = o + 2 * b.to[c];
            SIGMD_UNROLL
            for (int v = 0; v < Run; v += W)
                V::store(o0 + 2 * v, V::column(p + v, c));
        }
    });
}

// U::W columns from c of a block's source runs, through the first stage's DFTs, to
// their output runs: the columns load as vectors, each group's A vectors take their
// DFT, and W x W transposes turn the columns into runs.
template <class U, int A, int Run, int S>
inline void gather_columns(float* o, const float* const* p, const int32_t* to, int c)
{
    constexpr int W = U::W;
    typename U::T x[Run];
    SIGMD_UNROLL
    for (int k = 0; k < Run; ++k)
        x[k] = U::load(p[k] + 2 * c);
    SIGMD_UNROLL
    for (int g = 0; g < Run; g += A)
        dft<U, A, S>(x + g);
    SIGMD_UNROLL
    for (int v = 0; v < Run; v += W) {
        U::transpose(x + v);
        SIGMD_UNROLL
        for (int l = 0; l < W; ++l)
            U::store(o + 2 * (to[c + l] + v), x[v + l]);
    }
}

// The same permutation with the first stage's DFTs on the way, for fft_calc: whole
// vectors of columns, then the plain kernels for the columns left.
template <class V, class Plain, int A, int Run, int S>
void gather_stage(const fft_stage* st, float* out, const float* in, const int32_t* table)
{
    constexpr int W = V::W;
    static_assert(Run % W == 0, "a run is whole vectors");
    const PermuteBlocks<A, Run> b(st, table);
    b.each(out, in, [&](float* o, const float* const* p) {
        int c = 0;
        if constexpr (W > 1) {
            for (; c + W <= b.C; c += W)
                gather_columns<V, A, Run, S>(o, p, b.to, c);
        }
        for (; c < b.C; ++c)
            gather_columns<Plain, A, Run, S>(o, p, b.to, c);
    });
}

// Permutation and gather kernels of the first radix R, for runs of one group (Line
// false) or of a cache line, 8 values.
template <class V, class Plain, int R, bool Line>
fft_kernel block_kernel(FftRole role, int column)
{
    constexpr int Run = Line ? 8 : R;
    if constexpr (Run % V::W == 0) {
        if (role == FFT_PERMUTE || role == FFT_PERMUTE_LINE)
            return permute_stage<V, R, Run>;
        return column ? gather_stage<V, Plain, R, Run, 1> : gather_stage<V, Plain, R, Run, -1>;
    }
    return nullptr;
}

// The kernel table of one vector width. Widths above 1 have no DIT/DIF kernels
// for stages whose M they do not divide; the planner checks M itself.
template <class V, class Plain>
fft_kernel lookup(FftRole role, int radix, int column)
{
#define SIGMD_FFT_CASE(R)                                                                              \
    case R:                                                                                            \
        if (role == FFT_DIT)                                                                           \
            return column ? dit_stage<V, R, 1> : dit_stage<V, R, -1>;                                  \
        if (role == FFT_DIF)                                                                           \
            return column ? dif_stage<V, R, 1> : dif_stage<V, R, -1>;                                  \
        if constexpr (V::W == 4) {                                                                     \
            if (role == FFT_DIT_PACKED)                                                                \
                return column ? dit_stage<V, R, 1, true> : dit_stage<V, R, -1, true>;                  \
            if (role == FFT_DIF_PACKED)                                                                \
                return column ? dif_stage<V, R, 1, true> : dif_stage<V, R, -1, true>;                  \
            if (role == FFT_DIT_M2)                                                                    \
                return column ? dit_stage_m2<V, R, 1> : dit_stage_m2<V, R, -1>;                        \
            if (role == FFT_DIF_M2)                                                                    \
                return column ? dif_stage_m2<V, R, 1> : dif_stage_m2<V, R, -1>;                        \
        }                                                                                              \
        if constexpr (R == 2 || R == 4 || R == 8) {                                                    \
            if (role == FFT_FIRST)                                                                     \
                return column ? first_stage<V, Plain, R, 1> : first_stage<V, Plain, R, -1>;            \
            if (role == FFT_PERMUTE || role == FFT_GATHER)                                             \
                return block_kernel<V, Plain, R, false>(role, column);                                 \
            if (role == FFT_PERMUTE_LINE || role == FFT_GATHER_LINE)                                   \
                return block_kernel<V, Plain, R, true>(role, column);                                  \
        }                                                                                              \
        return nullptr;
    switch (radix) {
        SIGMD_FFT_CASE(2)
        SIGMD_FFT_CASE(3)
        SIGMD_FFT_CASE(4)
        SIGMD_FFT_CASE(5)
        SIGMD_FFT_CASE(7)
        SIGMD_FFT_CASE(8)
        SIGMD_FFT_CASE(11)
    default:
        return nullptr;
    }
#undef SIGMD_FFT_CASE
}

// The plain vector type: one complex value.
struct VPlain {
    static constexpr int W = 1;
    struct T {
        float r, i;
    };
    static inline T load(const float* p) { return T{p[0], p[1]}; }
    static inline void store(float* p, T v) { p[0] = v.r, p[1] = v.i; }
    static inline T add(T a, T b) { return T{a.r + b.r, a.i + b.i}; }
    static inline T sub(T a, T b) { return T{a.r - b.r, a.i - b.i}; }
    static inline T scale(T a, float c) { return T{a.r * c, a.i * c}; }
    static inline T fmadd(T a, float c, T acc) { return T{acc.r + a.r * c, acc.i + a.i * c}; }
    static inline T mul_j(T a) { return T{-a.i, a.r}; }
    static inline T mul_mj(T a) { return T{a.i, -a.r}; }
    static inline T cmul(T x, const float* tre, const float* tim)
    {
        return T{x.r * tre[0] + x.i * tim[0], x.i * tre[1] + x.r * tim[1]};
    }
    static inline T cmulc(T x, const float* tre, const float* tim)
    {
        return T{x.r * tre[0] - x.i * tim[0], x.i * tre[1] - x.r * tim[1]};
    }
    template <int R>
    static inline void load_groups(const float* p, T* x)
    {
        SIGMD_UNROLL
        for (int k = 0; k < R; ++k)
            x[k] = load(p + 2 * k);
    }
    template <int R>
    static inline void store_groups(float* p, const T* x)
    {
        SIGMD_UNROLL
        for (int k = 0; k < R; ++k)
            store(p + 2 * k, x[k]);
    }
    static inline void transpose(T*) {}
    static inline T column(const float* const* p, int e) { return load(p[0] + 2 * e); }
    static inline void columns2(const float* const* p, int e, T& a, T& b)
    {
        a = load(p[0] + 2 * e);
        b = load(p[0] + 2 * e + 2);
    }
};

}  // namespace SIGMD_FFTK_ISA
}  // namespace sigmd_detail::fftk
