// Depth conversions, AVX2: two blocks of eight symbols per step.
#include "Matrix/PixelConversions/PxCnvDepthSimd.h"

namespace Kvapi::PixelConversions::Kernels {

using Simd::V2;

int32_t Cnv10_16_Avx2(const PxCnvKernelArgs* a) { return Simd::Depth<V2, 10, 16>(a); }
int32_t Cnv10_8_Avx2(const PxCnvKernelArgs* a) { return Simd::Depth<V2, 10, 8>(a); }
int32_t Cnv16_10_Avx2(const PxCnvKernelArgs* a) { return Simd::Depth<V2, 16, 10>(a); }
int32_t Cnv8_10_Avx2(const PxCnvKernelArgs* a) { return Simd::Depth<V2, 8, 10>(a); }

} // namespace Kvapi::PixelConversions::Kernels
