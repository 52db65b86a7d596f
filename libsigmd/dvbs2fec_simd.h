// Vector kernels of the layered LDPC decoder, written once over an operation set.
// Included only by the instruction-set files (dvbs2fec_dec_sse2.cpp, ...), each
// of which defines its operation set `Ops` first: everything here has internal
// linkage, so each file gets code built for its own instruction set.
//
// Ops provides: V (vector type), W (lanes), load/store (aligned), loadu,
// zero(), splat(int8), subs/adds (signed saturating), xor_, min_u (unsigned),
// magnitude(v) (|v| as unsigned, -128 -> 128), box(a, b) (corrected minimum of
// two magnitudes), with_sign(mag, s) (mag negated where s is negative, kept where
// s is 0 or positive) and sign_mask(out, slot) (45-byte hard decisions of a slot).
#pragma once

#include <cstring>

#include "libsigmd/dvbs2fec_kernels.h"

namespace {

using namespace sigmd_ldpc;

constexpr int kBlocks = (kLanes + Ops::W - 1) / Ops::W;

// One row: forward pass with prefix corrected minima, then the last entry, a
// backward pass with the running suffix, and the first entry.
template <int Fixed>
void check_row(int8_t* g, int8_t* m, int len_rt)
{
    using V = typename Ops::V;
    constexpr int kCap = Fixed > 0 ? Fixed : kMaxRowLen;
    const int len = Fixed > 0 ? Fixed : len_rt;
    if (len < 2)  // rows are built with two circulants at least
        return;
    const V cap = Ops::splat(31);
    for (int off = 0; off < kBlocks * Ops::W; off += Ops::W) {
        V v[kCap], p[kCap];
        V sign = Ops::zero();
#pragma GCC unroll 16
        for (int e = 0; e < len; ++e) {
            v[e] = Ops::subs(Ops::load(g + e * kSlot + off), Ops::load(m + e * kSlot + off));
            sign = Ops::xor_(sign, v[e]);
        }
        p[0] = Ops::min_u(Ops::magnitude(v[0]), cap);
#pragma GCC unroll 16
        for (int e = 1; e <= len - 2; ++e)
            p[e] = Ops::box(p[e - 1], Ops::magnitude(v[e]));

        auto finish = [&](int e, V mag) {
            const V msg = Ops::with_sign(mag, Ops::xor_(sign, v[e]));
            Ops::store(m + e * kSlot + off, msg);
            Ops::store(g + e * kSlot + off, Ops::adds(v[e], msg));
        };
        finish(len - 1, p[len - 2]);
        V q = Ops::min_u(Ops::magnitude(v[len - 1]), cap);
#pragma GCC unroll 16
        for (int e = len - 2; e >= 1; --e) {
            finish(e, Ops::box(p[e - 1], q));
            q = Ops::box(q, Ops::magnitude(v[e]));
        }
        finish(0, q);
    }
}

void gather(int8_t* dst, int8_t* src, int shift)
{
    for (int off = 0; off < kBlocks * Ops::W; off += Ops::W) {
        int at = off + shift;
        if (at >= kLanes)
            at -= kLanes;
        Ops::store(dst + off, Ops::loadu(src + at));
    }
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

void fill_common(kernel_set* k, const char* name)
{
    k->name = name;
    for (int len = 2; len <= kMaxRowLen; ++len)
        k->check[len] = check_row<0>;
    k->gather = gather;
    k->scatter = scatter;
    k->accumulate = accumulate;
    k->hard = Ops::sign_mask;
}

}  // namespace
