#pragma once
// Four-float vectors of the portable equaliser kernels (GCC vector extensions: SSE on
// x86, plain code elsewhere), with unaligned loads and stores.

#include <cstring>

typedef float qam_v4sf __attribute__((vector_size(16)));

inline qam_v4sf qam_load4(const float* p)
{
    qam_v4sf v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void qam_store4(float* p, qam_v4sf v)
{
    std::memcpy(p, &v, sizeof v);
}
