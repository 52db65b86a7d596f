#include "vsb/atsc_eq.h"

#include <cstring>

#include "core/utils.h"

namespace {

typedef float v4sf __attribute__((vector_size(16)));

v4sf load4(const float* p)
{
    v4sf v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store4(float* p, v4sf v)
{
    std::memcpy(p, &v, sizeof v);
}

v4sf ffe_group(const sigmd_detail::atsc_eq_view* e, int i, v4sf uu)
{
    v4sf wr = load4(e->w_re + i), wi = load4(e->w_im + i);
    wr += uu * load4(e->pr + i);
    wi -= uu * load4(e->pi + i);
    store4(e->w_re + i, wr);
    store4(e->w_im + i, wi);
    return wr * load4(e->xr + i) - wi * load4(e->xi + i);
}

v4sf dfe_group(const sigmd_detail::atsc_eq_view* e, int i, v4sf vv)
{
    const v4sf d = load4(e->d + i) + vv * load4(e->zp + i);
    store4(e->d + i, d);
    return d * load4(e->z + i);
}

} // namespace

float sigmd_detail::atsc_eq_step_plain(const atsc_eq_view* view, float u, float v, float bias)
{
    const atsc_eq_view local = *view;  // the tap stores cannot touch a local copy
    const atsc_eq_view* e = &local;
    const v4sf uu = {u, u, u, u}, vv = {v, v, v, v};
    v4sf even = {0, 0, 0, 0}, odd = {0, 0, 0, 0};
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
    const v4sf s = even + odd;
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
