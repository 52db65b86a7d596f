#include "vsb/atsc_eq.h"

#include "core/utils.h"
#include "qam/qam_vec4.h"

namespace {

qam_v4sf ffe_group(const sigmd_detail::atsc_eq_view* e, int i, qam_v4sf uu)
{
    qam_v4sf wr = qam_load4(e->w_re + i), wi = qam_load4(e->w_im + i);
    wr += uu * qam_load4(e->pr + i);
    wi -= uu * qam_load4(e->pi + i);
    qam_store4(e->w_re + i, wr);
    qam_store4(e->w_im + i, wi);
    return wr * qam_load4(e->xr + i) - wi * qam_load4(e->xi + i);
}

qam_v4sf dfe_group(const sigmd_detail::atsc_eq_view* e, int i, qam_v4sf vv)
{
    const qam_v4sf d = qam_load4(e->d + i) + vv * qam_load4(e->zp + i);
    qam_store4(e->d + i, d);
    return d * qam_load4(e->z + i);
}

qam_v4sf ffe_output(const sigmd_detail::atsc_eq_view* e, int i)
{
    return qam_load4(e->w_re + i) * qam_load4(e->xr + i) - qam_load4(e->w_im + i) * qam_load4(e->xi + i);
}

qam_v4sf dfe_output(const sigmd_detail::atsc_eq_view* e, int i)
{
    return qam_load4(e->d + i) * qam_load4(e->z + i);
}

} // namespace

float sigmd_detail::atsc_eq_step_plain(const atsc_eq_view* view, float u, float v, float bias)
{
    const atsc_eq_view local = *view;  // the tap stores cannot touch a local copy
    const atsc_eq_view* e = &local;
    const qam_v4sf uu = {u, u, u, u}, vv = {v, v, v, v};
    qam_v4sf even = {0, 0, 0, 0}, odd = {0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= e->n; i += 8) {
        even += ffe_group(e, i, uu);
        odd += ffe_group(e, i + 4, uu);
    }
    if (i < e->n)
        even += ffe_group(e, i, uu);
    for (i = 0; i + 8 <= e->m; i += 8) {
        even += dfe_group(e, i, vv);
        odd += dfe_group(e, i + 4, vv);
    }
    if (i < e->m)
        even += dfe_group(e, i, vv);
    const qam_v4sf s = even + odd;
    return bias + (s[0] + s[1]) + (s[2] + s[3]);
}

float sigmd_detail::atsc_eq_filter_plain(const atsc_eq_view* e, float bias)
{
    qam_v4sf even = {0, 0, 0, 0}, odd = {0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= e->n; i += 8) {
        even += ffe_output(e, i);
        odd += ffe_output(e, i + 4);
    }
    if (i < e->n)
        even += ffe_output(e, i);
    for (i = 0; i + 8 <= e->m; i += 8) {
        even += dfe_output(e, i);
        odd += dfe_output(e, i + 4);
    }
    if (i < e->m)
        even += dfe_output(e, i);
    const qam_v4sf s = even + odd;
    return bias + (s[0] + s[1]) + (s[2] + s[3]);
}

sigmd_detail::atsc_eq_fn sigmd_detail::atsc_eq_kernel()
{
#if defined(__x86_64__) || defined(__i386__)
    if (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)
        return atsc_eq_step_avx2;
#endif
    return atsc_eq_step_plain;
}

sigmd_detail::atsc_eq_filter_fn sigmd_detail::atsc_eq_filter_kernel()
{
#if defined(__x86_64__) || defined(__i386__)
    if (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2)
        return atsc_eq_filter_avx2;
#endif
    return atsc_eq_filter_plain;
}
