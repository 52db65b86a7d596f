/*
 * Computes one equaliser output per call, either adapting the taps on the way or leaving them
 * alone, and picks the kernel for the CPU. Forward and feedback groups add into the same eight
 * vector sums, which are then folded into one float together with the bias. The newest decision is
 * masked out of the sums and enters only in that last fold.
 */
#include "vsb/atsc_eq.h"

#include "core/utils.h"
#include "qam/qam_vec4.h"

namespace {

qam_v4sf ffe_group(const sigmd_detail::atsc_eq_view* e, int i, qam_v4sf uu)
{
    // The taps are adapted before they filter, so this output already uses the new values. The
    // minus on the imaginary part applies conj(p).
    qam_v4sf wr = qam_load4(e->w_re + i), wi = qam_load4(e->w_im + i);
    wr += uu * qam_load4(e->pr + i);
    wi -= uu * qam_load4(e->pi + i);
    qam_store4(e->w_re + i, wr);
    qam_store4(e->w_im + i, wi);
    return wr * qam_load4(e->xr + i) - wi * qam_load4(e->xi + i);
}

// z[i .. i + 3], the newest value left out (it is added last)
qam_v4sf feedback(const sigmd_detail::atsc_eq_view* e, int i)
{
    qam_v4sf z = qam_load4(e->z + i);
    // Only the last group holds z[m - 1], in lane 3; with m = 24 that is i = 20.
    if (i + 4 == e->m)
        z[3] = 0;
    return z;
}

qam_v4sf dfe_group(const sigmd_detail::atsc_eq_view* e, int i, qam_v4sf vv)
{
    const qam_v4sf d = qam_load4(e->d + i) + vv * qam_load4(e->zp + i);
    qam_store4(e->d + i, d);
    return d * feedback(e, i);
}

qam_v4sf ffe_output(const sigmd_detail::atsc_eq_view* e, int i)
{
    return qam_load4(e->w_re + i) * qam_load4(e->xr + i) - qam_load4(e->w_im + i) * qam_load4(e->xi + i);
}

qam_v4sf dfe_output(const sigmd_detail::atsc_eq_view* e, int i)
{
    return qam_load4(e->d + i) * feedback(e, i);
}

// Group g of four floats (the taps from 4 g on) adds into sum g % 8.
template <class Group>
void accumulate(qam_v4sf* s, int n, Group group)
{
    // With n = 40 the second pass starts at 32 and adds just groups 8 and 9, into s[0] and s[1].
    for (int i = 0; i < n; i += 32) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            if (i + 4 * j < n)
                s[j] += group(i + 4 * j);
    }
}

float reduce(const sigmd_detail::atsc_eq_view* e, const qam_v4sf* s, float bias)
{
    // Float addition is not associative, so this pairing must match the AVX2 reduce or the bits
    // differ.
    const qam_v4sf r = ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
    const float rest = bias + (r[0] + r[1]) + (r[2] + r[3]);
    // Runs after the feedback pass, so a step reads the adapted d[m - 1]; m = 0 would index d[-1].
    return e->m > 0 ? rest + e->d[e->m - 1] * e->z_new : rest;
}

} // namespace

float sigmd_detail::atsc_eq_step_plain(const atsc_eq_view* view, float u, float v, float bias)
{
    const atsc_eq_view local = *view;  // the tap stores cannot touch a local copy
    const atsc_eq_view* e = &local;
    const qam_v4sf uu = {u, u, u, u}, vv = {v, v, v, v};
    qam_v4sf s[8] = {};
    accumulate(s, e->n, [&](int i) { return ffe_group(e, i, uu); });
    accumulate(s, e->m, [&](int i) { return dfe_group(e, i, vv); });
    return reduce(e, s, bias);
}

float sigmd_detail::atsc_eq_filter_plain(const atsc_eq_view* e, float bias)
{
    qam_v4sf s[8] = {};
    accumulate(s, e->n, [&](int i) { return ffe_output(e, i); });
    accumulate(s, e->m, [&](int i) { return dfe_output(e, i); });
    return reduce(e, s, bias);
}

sigmd_detail::atsc_eq_fn sigmd_detail::atsc_eq_kernel()
{
#if defined(__x86_64__) || defined(__i386__)
    if (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)
        return atsc_eq_step_avx2;
#endif
    return atsc_eq_step_plain;
}

// Tests the same flag as atsc_eq_kernel, so both choices come from the same variant.
sigmd_detail::atsc_eq_filter_fn sigmd_detail::atsc_eq_filter_kernel()
{
#if defined(__x86_64__) || defined(__i386__)
    if (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)
        return atsc_eq_filter_avx2;
#endif
    return atsc_eq_filter_plain;
}
