/*
 * Adapts complex taps and filters with them in one pass, and picks the portable or AVX2 variant
 * from the CPU flags; the pair form is two single steps, so the step's order of additions fixes
 * the bits of both.
 */
#include "qam/qam_eq.h"

#include "core/utils.h"
#include "qam/qam_vec4.h"

void sigmd_detail::qam_eq_step_plain(const qam_eq_view* view, float ur, float ui, float out[2])
{
    const qam_eq_view e = *view;  // the tap stores cannot touch a local copy
    const qam_v4sf vr = {ur, ur, ur, ur}, vi = {ui, ui, ui, ui};
    qam_v4sf yr = {0, 0, 0, 0}, yi = {0, 0, 0, 0};
    for (int i = 0; i < e.n; i += 4) {
        const qam_v4sf a = qam_load4(e.pr + i), b = qam_load4(e.pi + i);
        qam_v4sf wr = qam_load4(e.tap_re + i), wi = qam_load4(e.tap_im + i);
        // For u = 1 + 2i and p = 3 + 4i, u conj(p) adds 11 to the real tap and 2 to the imaginary
        // one.
        wr += vr * a + vi * b;
        wi += vi * a - vr * b;
        qam_store4(e.tap_re + i, wr);
        qam_store4(e.tap_im + i, wi);
        const qam_v4sf c = qam_load4(e.xr + i), d = qam_load4(e.xi + i);
        // Filters with the taps just updated, so the output already carries this step's
        // correction.
        yr += wr * c - wi * d;
        yi += wr * d + wi * c;
    }
    // Float sums depend on order; the AVX2 kernels add the lanes in this one too.
    out[0] = yr[0] + yr[1] + yr[2] + yr[3];
    out[1] = yi[0] + yi[1] + yi[2] + yi[3];
}

void sigmd_detail::qam_eq_pair_plain(const qam_eq_view* ffe, const qam_eq_view* dfe, float ur, float ui, float out[2])
{
    float f[2], b[2];
    qam_eq_step_plain(ffe, ur, ui, f);
    qam_eq_step_plain(dfe, ur, ui, b);
    // Each equaliser's sum is complete before this addition; one running sum over both would round
    // differently.
    out[0] = f[0] + b[0];
    out[1] = f[1] + b[1];
}

sigmd_detail::qam_eq_fn sigmd_detail::qam_eq_kernel()
{
#if defined(__x86_64__) || defined(__i386__)
    // The AVX2 kernels are compiled only for x86, hence the guard around the reference.
    if (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)
        return qam_eq_step_avx2;
#endif
    return qam_eq_step_plain;
}

sigmd_detail::qam_eq_pair_fn sigmd_detail::qam_eq_pair_kernel()
{
#if defined(__x86_64__) || defined(__i386__)
    if (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)
        return qam_eq_pair_avx2;
#endif
    return qam_eq_pair_plain;
}
