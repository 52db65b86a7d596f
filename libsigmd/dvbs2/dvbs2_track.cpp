/*
 * Equalises, derotates and decides DVB-S2 symbols in groups of up to eight, in a decision-directed
 * and a blind pass, and conditions raw input samples. Each pass filters a group with the ffe
 * kernel, turns it by the NCO at the current theta and forms errors in the frame of the unturned
 * outputs, because the taps act before the rotation. A full group then moves the taps and, where
 * it is running, the carrier loop, so groups depend on each other and must run in order. The taps,
 * theta and freq stay in the caller's loop struct and carry over to the next call.
 */
#include "dvbs2/dvbs2_track.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "psk/psk_rx.h"
#include "qam/qam_round.h"
#include "qam/qam_rx.h"

namespace {

const float kDvbs2TrackRoot2 = std::sqrt(0.5f);

// -v where s is negative, else v, without a branch: the signs of the symbols are
// random, so a branch would miss every other time.
float flip_if_negative(float v, float s)
{
    // Only the sign bit is toggled. An s of -0 or NaN does not compare below zero, so v passes
    // through unchanged.
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits ^= static_cast<uint32_t>(s < 0) << 31;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

sigmd_cf32 decide(const dvbs2_dd_group* g, sigmd_cf32 z)
{
    const float a = std::fabs(z.re), b = std::fabs(z.im);
    sigmd_cf32 v;
    if (g->decision == DVBS2_DECIDE_8PSK) {
        // Sectors of the first quadrant: below 22.5 degrees, up to 67.5, above.
        static constexpr sigmd_cf32 kSector[3] = {{1, 0}, {0.70710677f, 0.70710677f}, {0, 1}};
        // The limits are tan 22.5 and tan 67.5 degrees. For a = 1, b = 0.5 only the second test
        // holds, giving index 1, the diagonal; a zero symbol fails both and gets (0, 1).
        v = kSector[2 - int(b < 0.41421357f * a) - int(b < 2.4142137f * a)];
    } else if (g->decision == DVBS2_DECIDE_TABLE) {
        const float i = qam_rintf(a * g->table_scale), q = qam_rintf(b * g->table_scale);
        // The clamp is written so that NaN also lands on 31 and the index stays inside the table.
        // Rounded cells i = 10, q = 5 read entry 325.
        v = g->table[32 * int(i < 31.0f ? i : 31.0f) + int(q < 31.0f ? q : 31.0f)];
    } else {
        v = {kDvbs2TrackRoot2, kDvbs2TrackRoot2};
    }
    return {flip_if_negative(v.re, z.re), flip_if_negative(v.im, z.im)};
}

} // namespace

float dvbs2_dd_group_portable(const dvbs2_dd_group* a, int g, sigmd_cf32* out, float er[8], float ei[8], float* sum)
{
    float phase = 0;
    for (int s = 0; s < g; ++s) {
        const sigmd_cf32 y{a->yr[s], a->yi[s]};
        sigmd_cf32 rot = a->nco;
        if (s < a->desc_lanes) {
            const float dr = a->desc_re[s], di = a->desc_im[s];
            // Multiplies the NCO value by the conjugate descrambling value, so one rotation does
            // both jobs and can be undone in one step below.
            rot = {rot.re * dr + rot.im * di, rot.im * dr - rot.re * di};
        }
        const sigmd_cf32 z{y.re * rot.re - y.im * rot.im, y.re * rot.im + y.im * rot.re};
        out[s] = z;
        const sigmd_cf32 dec = a->reference ? a->reference[s] : decide(a, z);
        // Imaginary part of dec times conj(z): positive when the decision is ahead of z in angle.
        // z = (1, 0) decided as (0.707, 0.707) adds 0.707.
        phase += z.re * dec.im - z.im * dec.re;
        const sigmd_cf32 back{dec.re * rot.re + dec.im * rot.im, dec.im * rot.re - dec.re * rot.im};
        const sigmd_cf32 e{back.re - y.re, back.im - y.im};
        *sum += e.re * e.re + e.im * e.im;
        er[s] = a->mu * e.re;
        ei[s] = a->mu * e.im;
    }
    return phase;
}

float dvbs2_dd_pass_steps(dvbs2_dd_loop* l, sigmd_cf32* out, int n, sigmd_detail::psk_ffe_fn ffe,
                          dvbs2_dd_group_fn group_fn, sigmd_detail::psk_adapt_fn adapt)
{
    const sigmd_detail::psk_eq_view view{l->w_re, l->w_im, l->taps, {l->plane[0], l->plane[1], l->plane[2], l->plane[3]}};
    dvbs2_dd_group group{};
    group.decision = l->decision;
    group.table = l->table;
    group.table_scale = l->table_scale;
    group.mu = l->mu;
    float sum = 0;
    for (int k = 0; k < n; k += 8) {
        const int g = n - k < 8 ? n - k : 8;
        float yr[8], yi[8], er[8], ei[8];
        ffe(&view, k, yr, yi);
        group.yr = yr;
        group.yi = yi;
        group.nco = psk_nco_at(l->nco, l->theta);
        const int p = l->payload + k;
        // Lanes still inside the descrambled span: with payload 0, desc_count 20 and k = 16, only
        // 4 of the 8 are descrambled.
        group.desc_lanes =
            l->payload < 0 || p >= l->desc_count ? 0 : l->desc_count - p < g ? l->desc_count - p : g;
        group.desc_re = group.desc_lanes ? l->desc_re + p : nullptr;
        group.desc_im = group.desc_lanes ? l->desc_im + p : nullptr;
        group.reference = l->reference ? l->reference + k : nullptr;
        const float phase = group_fn(&group, g, out + k, er, ei, &sum);
        if (g < 8) {
            l->theta += static_cast<uint32_t>(g * l->freq);
            continue;
        }
        adapt(&view, k, er, ei, l->leak);
        // The phase advances by the old frequency; freq is corrected only afterwards. Unsigned
        // arithmetic lets theta wrap around the circle.
        l->theta += static_cast<uint32_t>(8 * l->freq) + static_cast<uint32_t>(psk_nearest(phase * l->kp));
        l->freq += psk_nearest(phase * l->ki);
    }
    return sum;
}

float dvbs2_blind_group_portable(const dvbs2_blind_loop* l, sigmd_cf32 rot, const float yr[8], const float yi[8],
                                 int g, sigmd_cf32* out, float er[8], float ei[8])
{
    float f = 0;
    for (int s = 0; s < g; ++s) {
        const sigmd_cf32 y{yr[s], yi[s]};
        // The error depends on the power of y alone, so the taps can converge before the carrier
        // is locked.
        const float c = l->mu * (l->radius - (y.re * y.re + y.im * y.im));
        er[s] = c * y.re;
        ei[s] = c * y.im;
        const sigmd_cf32 z{y.re * rot.re - y.im * rot.im, y.re * rot.im + y.im * rot.re};
        out[s] = z;
        if (l->acquire && z.re * z.re + z.im * z.im >= l->threshold) {
            const float a = qam_fast_atan2(z.im, z.re) - l->offset;
            // Leaves a residue within half a sector: with sector 0.5236, a = 0.6 rounds to one
            // sector and adds about 0.076.
            f += a - l->sector * qam_rintf(a / l->sector);
        }
    }
    return f;
}

void dvbs2_blind_pass_steps(dvbs2_blind_loop* l, sigmd_cf32* out, int n, sigmd_detail::psk_ffe_fn ffe,
                            sigmd_detail::psk_adapt_fn adapt)
{
    const sigmd_detail::psk_eq_view view{l->w_re, l->w_im, l->taps, {l->plane[0], l->plane[1], l->plane[2], l->plane[3]}};
    for (int k = 0; k < n; k += 8) {
        const int g = n - k < 8 ? n - k : 8;
        float yr[8], yi[8], er[8], ei[8];
        ffe(&view, k, yr, yi);
        const float f = dvbs2_blind_group_portable(l, psk_nco_at(l->nco, l->theta), yr, yi, g, out + k, er, ei);
        if (g < 8) {
            if (l->acquire)
                l->theta += static_cast<uint32_t>(g * l->freq);
            continue;
        }
        if (l->acquire) {
            // Subtracted, unlike in the decision-directed pass, because f is positive when the
            // symbols are ahead.
            l->theta += static_cast<uint32_t>(8 * l->freq) - static_cast<uint32_t>(psk_nearest(f * l->kp));
            l->freq -= psk_nearest(f * l->ki);
        }
        adapt(&view, k, er, ei, 1.0f);
    }
}

void dvbs2_intake_portable(sigmd_cf32* x, int n, int invert)
{
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(x[i].re) || !std::isfinite(x[i].im))
            x[i] = {0, 0};
        if (invert)
            x[i].im = -x[i].im;
    }
}
