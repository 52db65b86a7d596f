// Every product is rounded on its own, as in the portable code: no fused multiply-adds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <immintrin.h>

#include <cmath>

#include "psk/psk_eq_avx2.h"
#include "psk/psk_rx.h"
#include "dvbs2/dvbs2_track.h"

namespace {

// v with its sign flipped in the lanes where s is negative (not -0, not NaN).
__m256 flip_if_negative(__m256 v, __m256 s)
{
    // The ordered comparison is false for NaN, which matches the scalar s < 0 test in the portable
    // helper.
    const __m256 negative = _mm256_cmp_ps(s, _mm256_setzero_ps(), _CMP_LT_OQ);
    return _mm256_xor_ps(v, _mm256_and_ps(negative, _mm256_set1_ps(-0.0f)));
}

// Clears the sign bit in each lane, which gives the absolute value.
__m256 magnitude(__m256 v)
{
    return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
}

// Nearest integer as in qam_rintf, at most 31 (NaN too), as lane indices.
__m256i cell(__m256 v)
{
    // The constant is 1.5 x 2^23, where neighbouring floats are 1 apart, so the addition rounds
    // away the fraction and the subtraction restores the scale: 5.7 becomes 6, and the tie 2.5
    // becomes the even 2.
    const __m256 magic = _mm256_set1_ps(12582912.0f);
    const __m256 r = _mm256_sub_ps(_mm256_add_ps(v, magic), magic);
    // The operand order matters: min_ps returns its second operand when either one is NaN, so a
    // NaN becomes cell 31 rather than an index outside the table. The inputs are magnitudes, so no
    // lower clamp is needed.
    return _mm256_cvttps_epi32(_mm256_min_ps(r, _mm256_set1_ps(31.0f)));
}

// Eight complex values from memory as real and imaginary planes.
void deinterleave(const sigmd_cf32* p, __m256* re, __m256* im)
{
    // The shuffles work within 128-bit halves and leave the values in the order 0 1 4 5 2 3 6 7;
    // the 0xD8 permute swaps the middle pairs to bring back symbol order.
    const __m256 a = _mm256_loadu_ps(&p[0].re), b = _mm256_loadu_ps(&p[4].re);
    *re = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8));
    *im = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8));
}

void interleave(sigmd_cf32* p, __m256 re, __m256 im)
{
    // The unpacks pair re with im inside each 128-bit half, so lo holds symbols 0, 1, 4, 5 and hi
    // holds 2, 3, 6, 7. The two permutes then join the low halves for symbols 0 to 3 and the high
    // halves for 4 to 7.
    const __m256 lo = _mm256_unpacklo_ps(re, im), hi = _mm256_unpackhi_ps(re, im);
    _mm256_storeu_ps(&p[0].re, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(&p[4].re, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// A full group (descrambling in all lanes or none) with the outputs y in registers: the
// symbols to out, mu times the errors to er and ei, the energies added to *sum in symbol
// order; returns the phase detector's sum in symbol order.
__attribute__((always_inline)) inline float dd_group8(const dvbs2_dd_group* a, __m256 yr, __m256 yi, sigmd_cf32* out,
                                                      __m256* er, __m256* ei, float* sum)
{
    __m256 rr = _mm256_set1_ps(a->nco.re), ri = _mm256_set1_ps(a->nco.im);
    // The caller guarantees either no descrambled lanes or all eight, so any positive count may
    // load eight values here.
    if (a->desc_lanes > 0) {
        const __m256 dr = _mm256_loadu_ps(a->desc_re), di = _mm256_loadu_ps(a->desc_im);
        // tr holds the new real part until ri has been computed, since ri still needs the old rr.
        const __m256 tr = _mm256_add_ps(_mm256_mul_ps(rr, dr), _mm256_mul_ps(ri, di));
        ri = _mm256_sub_ps(_mm256_mul_ps(ri, dr), _mm256_mul_ps(rr, di));
        rr = tr;
    }
    const __m256 zr = _mm256_sub_ps(_mm256_mul_ps(yr, rr), _mm256_mul_ps(yi, ri));
    const __m256 zi = _mm256_add_ps(_mm256_mul_ps(yr, ri), _mm256_mul_ps(yi, rr));
    interleave(out, zr, zi);
    __m256 dr, di;
    if (a->reference) {
        // Reference symbols already carry their signs, so the quadrant flips below apply only to
        // decisions made on magnitudes.
        deinterleave(a->reference, &dr, &di);
    } else {
        const __m256 m = magnitude(zr), n = magnitude(zi);
        if (a->decision == DVBS2_DECIDE_8PSK) {
            // Below 22.5 degrees (1, 0), up to 67.5 the diagonal, above (0, 1).
            const __m256 low = _mm256_cmp_ps(n, _mm256_mul_ps(_mm256_set1_ps(0.41421357f), m), _CMP_LT_OQ);
            // Every lane that passes low also passes mid, so the outer blend on low must come last
            // to override the diagonal. A zero symbol fails both and gets (0, 1), as in the
            // portable code.
            const __m256 mid = _mm256_cmp_ps(n, _mm256_mul_ps(_mm256_set1_ps(2.4142137f), m), _CMP_LT_OQ);
            const __m256 diag = _mm256_set1_ps(0.70710677f), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
            dr = _mm256_blendv_ps(_mm256_blendv_ps(zero, diag, mid), one, low);
            di = _mm256_blendv_ps(_mm256_blendv_ps(one, diag, mid), zero, low);
        } else if (a->decision == DVBS2_DECIDE_TABLE) {
            const __m256 scale = _mm256_set1_ps(a->table_scale);
            const __m256i i = cell(_mm256_mul_ps(m, scale)), q = cell(_mm256_mul_ps(n, scale));
            // The gather counts in floats and a table entry is two floats, hence the final
            // doubling: i = 10, q = 5 is entry 325 and float index 650. The imaginary gather uses
            // the same index from a base one float further on.
            const __m256i at = _mm256_slli_epi32(_mm256_add_epi32(_mm256_slli_epi32(i, 5), q), 1);
            dr = _mm256_i32gather_ps(&a->table[0].re, at, 4);
            di = _mm256_i32gather_ps(&a->table[0].im, at, 4);
        } else {
            dr = di = _mm256_set1_ps(std::sqrt(0.5f));
        }
        dr = flip_if_negative(dr, zr);
        di = flip_if_negative(di, zi);
    }
    alignas(32) float phase_terms[8], energy[8];
    _mm256_store_ps(phase_terms, _mm256_sub_ps(_mm256_mul_ps(zr, di), _mm256_mul_ps(zi, dr)));
    // Turns the decision back by the conjugate of the full rotation, descrambling included, so
    // that it can be compared with the equaliser output y.
    const __m256 br = _mm256_add_ps(_mm256_mul_ps(dr, rr), _mm256_mul_ps(di, ri));
    const __m256 bi = _mm256_sub_ps(_mm256_mul_ps(di, rr), _mm256_mul_ps(dr, ri));
    const __m256 fr = _mm256_sub_ps(br, yr), fi = _mm256_sub_ps(bi, yi);
    // The energy is taken before mu scales the error, so the returned sum does not depend on the
    // step size.
    _mm256_store_ps(energy, _mm256_add_ps(_mm256_mul_ps(fr, fr), _mm256_mul_ps(fi, fi)));
    const __m256 mu = _mm256_set1_ps(a->mu);
    *er = _mm256_mul_ps(mu, fr);
    *ei = _mm256_mul_ps(mu, fi);
    // The sums in symbol order, as the loop adds them.
    float phase = 0, total = *sum;
    // Float addition is not associative. A horizontal vector add would group the terms differently
    // and could change the last bits against the portable code, and through the carrier loop every
    // later symbol.
    for (int s = 0; s < 8; ++s) {
        phase += phase_terms[s];
        total += energy[s];
    }
    *sum = total;
    return phase;
}

// qam_fast_atan2 in eight lanes: the same operations, selections for its branches.
__m256 fast_atan2(__m256 y, __m256 x)
{
    const __m256 zero = _mm256_setzero_ps();
    const __m256 a = magnitude(x), b = magnitude(y);
    const __m256 wider = _mm256_cmp_ps(a, b, _CMP_GT_OQ);
    const __m256 hi = _mm256_blendv_ps(b, a, wider), lo = _mm256_blendv_ps(a, b, wider);
    // False when both inputs are zero or either is NaN. The division below may then yield NaN, and
    // the final mask turns such lanes into angle 0.
    const __m256 valid = _mm256_and_ps(_mm256_cmp_ps(hi, zero, _CMP_GT_OQ), _mm256_cmp_ps(lo, zero, _CMP_GE_OQ));
    // Dividing the smaller magnitude by the larger keeps rho within 0 to 1, the range the cubic
    // covers; the blends that follow unfold the other octants.
    const __m256 rho = _mm256_mul_ps(lo, _mm256_div_ps(_mm256_set1_ps(1.0f), hi));
    const __m256 cube = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.19195f), rho), rho), rho);
    __m256 t = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(0.97239f), rho), cube);
    // Unfolding must go in this order: the diagonal, then the left half plane, then the sign of y.
    // For x = -1, y = 1, rho is 1 and the cubic gives 0.7804; the steps lead to 0.7904 and then
    // 2.3512, close to 3 pi / 4.
    t = _mm256_blendv_ps(t, _mm256_sub_ps(_mm256_set1_ps(static_cast<float>(M_PI / 2)), t),
                         _mm256_cmp_ps(a, b, _CMP_LE_OQ));
    t = _mm256_blendv_ps(t, _mm256_sub_ps(_mm256_set1_ps(static_cast<float>(M_PI)), t),
                         _mm256_cmp_ps(x, zero, _CMP_LT_OQ));
    t = flip_if_negative(t, y);
    return _mm256_and_ps(t, valid);
}

} // namespace

float dvbs2_dd_group_avx2(const dvbs2_dd_group* a, int g, sigmd_cf32* out, float er[8], float ei[8], float* sum)
{
    // The vector kernel loads and stores eight of everything, so a short group would run past the
    // caller's data, and it cannot descramble only some of its lanes.
    if (g != 8 || (a->desc_lanes > 0 && a->desc_lanes < 8))
        return dvbs2_dd_group_portable(a, g, out, er, ei, sum);
    __m256 r, i;
    const float phase = dd_group8(a, _mm256_loadu_ps(a->yr), _mm256_loadu_ps(a->yi), out, &r, &i, sum);
    _mm256_storeu_ps(er, r);
    _mm256_storeu_ps(ei, i);
    return phase;
}

// The taps as a template parameter, which unrolled the tap update too, was slower.
float dvbs2_dd_pass_avx2(dvbs2_dd_loop* l, sigmd_cf32* out, int n)
{
    const int half = l->taps / 2;
    float* const w_re = l->w_re;
    float* const w_im = l->w_im;
    const float* const plane[4] = {l->plane[0], l->plane[1], l->plane[2], l->plane[3]};
    dvbs2_dd_group group{};
    group.decision = l->decision;
    group.table = l->table;
    group.table_scale = l->table_scale;
    group.mu = l->mu;
    // The phase and frequency live in locals during the loop and reach l only at the end, so
    // l->theta and l->freq are stale until then. The taps are updated in place through w_re and
    // w_im.
    uint32_t theta = l->theta;
    int32_t freq = l->freq;
    float sum = 0;
    for (int k = 0; k < n; k += 8) {
        const int g = n - k < 8 ? n - k : 8;
        __m256 yr, yi, er, ei;
        sigmd_detail::psk_ffe_avx2_body(w_re, w_im, half, plane, k, &yr, &yi);
        group.nco = psk_nco_at(l->nco, theta);
        const int p = l->payload + k;
        group.desc_lanes =
            l->payload < 0 || p >= l->desc_count ? 0 : l->desc_count - p < g ? l->desc_count - p : g;
        group.desc_re = group.desc_lanes ? l->desc_re + p : nullptr;
        group.desc_im = group.desc_lanes ? l->desc_im + p : nullptr;
        group.reference = l->reference ? l->reference + k : nullptr;
        float phase;
        // Registers are kept only when all lanes are treated alike. A full group in which
        // descrambling ends, say after 4 lanes, spills to memory and takes the portable code.
        if (g == 8 && (group.desc_lanes == 0 || group.desc_lanes == 8)) {
            phase = dd_group8(&group, yr, yi, out + k, &er, &ei, &sum);
        } else {
            float y[2][8], e[2][8];
            _mm256_storeu_ps(y[0], yr);
            _mm256_storeu_ps(y[1], yi);
            group.yr = y[0];
            group.yi = y[1];
            phase = dvbs2_dd_group_portable(&group, g, out + k, e[0], e[1], &sum);
            // Only a last partial group leaves here. Its errors fill just the first g entries of
            // e, so they must not reach the tap update.
            if (g < 8) {
                theta += static_cast<uint32_t>(g * freq);
                continue;
            }
            // A full group that took the portable path still adapts taps and carrier, so its
            // errors go back into registers.
            er = _mm256_loadu_ps(e[0]);
            ei = _mm256_loadu_ps(e[1]);
        }
        sigmd_detail::psk_adapt_avx2_body(w_re, w_im, half, plane, k, sigmd_detail::psk_errors_in_registers{er, ei},
                                          l->leak);
        // Uses freq before its correction on the next line, as the steps form does; swapping the
        // two would change the phase of every later group.
        theta += static_cast<uint32_t>(8 * freq) + static_cast<uint32_t>(psk_nearest(phase * l->kp));
        freq += psk_nearest(phase * l->ki);
    }
    l->theta = theta;
    l->freq = freq;
    return sum;
}

void dvbs2_blind_pass_avx2(dvbs2_blind_loop* l, sigmd_cf32* out, int n)
{
    const int half = l->taps / 2;
    const float* const plane[4] = {l->plane[0], l->plane[1], l->plane[2], l->plane[3]};
    uint32_t theta = l->theta;
    int32_t freq = l->freq;
    for (int k = 0; k < n; k += 8) {
        const int g = n - k < 8 ? n - k : 8;
        __m256 yr, yi;
        sigmd_detail::psk_ffe_avx2_body(l->w_re, l->w_im, half, plane, k, &yr, &yi);
        const sigmd_cf32 rot = psk_nco_at(l->nco, theta);
        // The portable code handles the short tail so that no more than g symbols are written to
        // out. Its acquisition sum is dropped, and the taps are left alone.
        if (g < 8) {
            float y[2][8], e[2][8];
            _mm256_storeu_ps(y[0], yr);
            _mm256_storeu_ps(y[1], yi);
            dvbs2_blind_group_portable(l, rot, y[0], y[1], g, out + k, e[0], e[1]);
            if (l->acquire)
                theta += static_cast<uint32_t>(g * freq);
            continue;
        }
        // One real factor per symbol, positive when the power of y is below radius, so the error
        // points outwards along y and inwards when the power is above it.
        const __m256 c = _mm256_mul_ps(
            _mm256_set1_ps(l->mu),
            _mm256_sub_ps(_mm256_set1_ps(l->radius), _mm256_add_ps(_mm256_mul_ps(yr, yr), _mm256_mul_ps(yi, yi))));
        const __m256 er = _mm256_mul_ps(c, yr), ei = _mm256_mul_ps(c, yi);
        const __m256 rr = _mm256_set1_ps(rot.re), ri = _mm256_set1_ps(rot.im);
        const __m256 zr = _mm256_sub_ps(_mm256_mul_ps(yr, rr), _mm256_mul_ps(yi, ri));
        const __m256 zi = _mm256_add_ps(_mm256_mul_ps(yr, ri), _mm256_mul_ps(yi, rr));
        interleave(out + k, zr, zi);
        if (l->acquire) {
            const __m256 sector = _mm256_set1_ps(l->sector);
            // The ordered comparison leaves NaN symbols out of the sum, like the scalar test.
            const __m256 strong = _mm256_cmp_ps(_mm256_add_ps(_mm256_mul_ps(zr, zr), _mm256_mul_ps(zi, zi)),
                                                _mm256_set1_ps(l->threshold), _CMP_GE_OQ);
            const __m256 a = _mm256_sub_ps(fast_atan2(zi, zr), _mm256_set1_ps(l->offset));
            // Nearest integer as qam_rintf rounds it.
            const __m256 magic = _mm256_set1_ps(12582912.0f);
            // Divides by sector rather than multiplying by a reciprocal, because the extra
            // rounding could differ from the portable result.
            const __m256 turns = _mm256_sub_ps(_mm256_add_ps(_mm256_div_ps(a, sector), magic), magic);
            alignas(32) float terms[8];
            _mm256_store_ps(terms, _mm256_sub_ps(a, _mm256_mul_ps(sector, turns)));
            // The strong symbols' terms in symbol order; the others add nothing.
            const int mask = _mm256_movemask_ps(strong);
            float f = 0;
            for (int s = 0; s < 8; ++s)
                if (mask >> s & 1)
                    f += terms[s];
            // The error is positive when symbols are ahead of the sector centre, so both
            // corrections are subtracted.
            theta += static_cast<uint32_t>(8 * freq) - static_cast<uint32_t>(psk_nearest(f * l->kp));
            freq -= psk_nearest(f * l->ki);
        }
        sigmd_detail::psk_adapt_avx2_body(l->w_re, l->w_im, half, plane, k,
                                          sigmd_detail::psk_errors_in_registers{er, ei}, 1.0f);
    }
    l->theta = theta;
    l->freq = freq;
}

void dvbs2_intake_avx2(sigmd_cf32* x, int n, int invert)
{
    // v - v is 0 exactly for finite v, NaN for infinities and NaN; a sample goes when
    // either of its parts does.
    const __m256 conj = invert ? _mm256_setr_ps(0, -0.0f, 0, -0.0f, 0, -0.0f, 0, -0.0f) : _mm256_setzero_ps();
    int i = 0;
    // A register holds four complex samples; with n = 7 one round runs here and the portable code
    // takes the last three.
    for (; i + 4 <= n; i += 4) {
        const __m256 v = _mm256_loadu_ps(&x[i].re);
        const __m256 finite = _mm256_cmp_ps(_mm256_sub_ps(v, v), _mm256_setzero_ps(), _CMP_EQ_OQ);
        // Swaps each re result with its im neighbour and combines them, so one bad part clears the
        // whole sample.
        const __m256 both = _mm256_and_ps(finite, _mm256_permute_ps(finite, _MM_SHUFFLE(2, 3, 0, 1)));
        // The mask comes before the sign flip, so a cleared sample under invert ends with an
        // imaginary part of -0, the same bits the portable code produces.
        _mm256_storeu_ps(&x[i].re, _mm256_xor_ps(_mm256_and_ps(v, both), conj));
    }
    dvbs2_intake_portable(x + i, n - i, invert);
}
