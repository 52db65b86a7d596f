#include "dvbs2/dvbs2_track.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "qam/qam_round.h"

namespace {

const float kRoot2 = std::sqrt(0.5f);

// -v where s is negative, else v, without a branch: the signs of the symbols are
// random, so a branch would miss every other time.
float flip_if_negative(float v, float s)
{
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
        v = kSector[2 - int(b < 0.41421357f * a) - int(b < 2.4142137f * a)];
    } else if (g->decision == DVBS2_DECIDE_TABLE) {
        const float i = qam_rintf(a * g->table_scale), q = qam_rintf(b * g->table_scale);
        v = g->table[32 * int(i < 31.0f ? i : 31.0f) + int(q < 31.0f ? q : 31.0f)];
    } else {
        v = {kRoot2, kRoot2};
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
            rot = {rot.re * dr + rot.im * di, rot.im * dr - rot.re * di};
        }
        const sigmd_cf32 z{y.re * rot.re - y.im * rot.im, y.re * rot.im + y.im * rot.re};
        out[s] = z;
        const sigmd_cf32 dec = a->reference ? a->reference[s] : decide(a, z);
        phase += z.re * dec.im - z.im * dec.re;
        const sigmd_cf32 back{dec.re * rot.re + dec.im * rot.im, dec.im * rot.re - dec.re * rot.im};
        const sigmd_cf32 e{back.re - y.re, back.im - y.im};
        *sum += e.re * e.re + e.im * e.im;
        er[s] = a->mu * e.re;
        ei[s] = a->mu * e.im;
    }
    return phase;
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
