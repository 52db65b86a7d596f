// Vector kernels of the layered LDPC decoder, written once over an operation set.
// Included only by the instruction-set files (dvbs2fec_dec_sse2.cpp, ...), each
// of which defines its operation set `Ops` first: everything here has internal
// linkage, so each file gets code built for its own instruction set.
//
// Ops provides: V (vector type), W (lanes), Ways (blocks run side by side),
// load/store (aligned), loadu, zero(), splat(int8), subs/adds (signed
// saturating), xor_, min_u (unsigned), magnitude(v) (|v| as unsigned, -128 gives
// 128), box(a, b) (corrected minimum of two magnitudes, one of them at most 31),
// with_sign(mag, s) (mag negated where s is negative, kept where s is 0 or
// positive) and sign_mask(out, slot) (45-byte hard decisions of a slot).
#pragma once

#include <cstring>

#include "fec/dvbs2fec_kernels.h"

namespace {

using namespace sigmd_ldpc;

constexpr int kBlocks = (kLanes + Ops::W - 1) / Ops::W;

// Ways lane blocks of one row from offset off: forward pass with prefix
// corrected minima, then the last entry, a backward pass with the running suffix,
// and the first entry. The prefix and suffix recursions are chains of dependent
// operations, so several blocks run side by side to keep the units busy.
// Entries 0..len-1 are written before they are read; the compiler cannot see
// that len is at least 2. (The warning group is gcc's own; clang does not know it.)
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <int Ways, int Fixed>
inline void check_blocks(int8_t* g, int8_t* m, int len, int off, const int8_t* columns, const int32_t* offset,
                         const int32_t* shift)
{
    using V = typename Ops::V;
    constexpr int kCap = Fixed > 0 ? Fixed : kMaxRowLen;
    const V cap = Ops::splat(31);
    V v[kCap][Ways], p[kCap][Ways], sign[Ways];
#pragma GCC unroll 4
    for (int w = 0; w < Ways; ++w)
        sign[w] = Ops::zero();
    for (int e = 0; e < len; ++e) {
        const int8_t* column = columns + offset[e];
#pragma GCC unroll 4
        for (int w = 0; w < Ways; ++w) {
            int from = off + w * Ops::W + shift[e];  // at most 352 + 359
            from -= from >= kLanes ? kLanes : 0;
            v[e][w] = Ops::subs(Ops::loadu(column + from), Ops::load(m + e * kSlot + off + w * Ops::W));
            sign[w] = Ops::xor_(sign[w], v[e][w]);
        }
    }
#pragma GCC unroll 4
    for (int w = 0; w < Ways; ++w)
        p[0][w] = Ops::min_u(Ops::magnitude(v[0][w]), cap);
    for (int e = 1; e <= len - 2; ++e) {
#pragma GCC unroll 4
        for (int w = 0; w < Ways; ++w)
            p[e][w] = Ops::box(p[e - 1][w], Ops::magnitude(v[e][w]));
    }

    auto finish = [&](int e, int w, V mag) {
        const int at = e * kSlot + off + w * Ops::W;
        const V msg = Ops::with_sign(mag, Ops::xor_(sign[w], v[e][w]));
        Ops::store(m + at, msg);
        Ops::store(g + at, Ops::adds(v[e][w], msg));
    };
    V q[Ways];
#pragma GCC unroll 4
    for (int w = 0; w < Ways; ++w) {
        finish(len - 1, w, p[len - 2][w]);
        q[w] = Ops::min_u(Ops::magnitude(v[len - 1][w]), cap);
    }
    for (int e = len - 2; e >= 1; --e) {
#pragma GCC unroll 4
        for (int w = 0; w < Ways; ++w) {
            finish(e, w, Ops::box(p[e - 1][w], q[w]));
            q[w] = Ops::box(q[w], Ops::magnitude(v[e][w]));
        }
    }
#pragma GCC unroll 4
    for (int w = 0; w < Ways; ++w)
        finish(0, w, q[w]);
}
#pragma GCC diagnostic pop

// One row of len circulants over all lane blocks; Fixed > 0 compiles for that
// length alone.
template <int Fixed>
void check_row(int8_t* g, int8_t* m, int len_rt, const int8_t* columns, const int32_t* offset, const int32_t* shift)
{
    const int len = Fixed > 0 ? Fixed : len_rt;
    if (len < 2)  // rows are built with two circulants at least
        return;
    constexpr int kEnd = kBlocks * Ops::W, kStep = Ops::Ways * Ops::W;
    int off = 0;
    for (; off + kStep <= kEnd; off += kStep)
        check_blocks<Ops::Ways, Fixed>(g, m, len, off, columns, offset, shift);
    for (; off < kEnd; off += Ops::W)
        check_blocks<1, Fixed>(g, m, len, off, columns, offset, shift);
}

void scatter(int8_t* dst, int8_t* src, int shift)
{
    std::memcpy(src + kLanes, src, kCopy);
    for (int off = 0; off < kBlocks * Ops::W; off += Ops::W) {
        int at = off - shift;
        if (at < 0)
            at += kLanes;
        Ops::store(dst + off, Ops::loadu(src + at));
    }
    std::memcpy(dst + kLanes, dst, kCopy);
}

void accumulate(int8_t* column, const int8_t* updated, const int8_t* saved)
{
    for (int off = 0; off < kBlocks * Ops::W; off += Ops::W) {
        const typename Ops::V change = Ops::subs(Ops::load(updated + off), Ops::load(saved + off));
        Ops::store(column + off, Ops::adds(Ops::load(column + off), change));
    }
    std::memcpy(column + kLanes, column, kCopy);
}

void clamp(int8_t* slot)
{
    // Saturating steps: +112 then -112 caps at 15, -113 then +113 floors at -15.
    const typename Ops::V up = Ops::splat(112), down = Ops::splat(113);
    for (int off = 0; off < kBlocks * Ops::W; off += Ops::W) {
        typename Ops::V x = Ops::subs(Ops::adds(Ops::load(slot + off), up), up);
        Ops::store(slot + off, Ops::adds(Ops::subs(x, down), down));
    }
}

void fill_common(kernel_set* k, const char* name)
{
    k->name = name;
    for (int len = 2; len <= kMaxRowLen; ++len)
        k->check[len] = check_row<0>;
    k->scatter = scatter;
    k->accumulate = accumulate;
    k->clamp = clamp;
    k->hard = Ops::sign_mask;
}

}  // namespace
