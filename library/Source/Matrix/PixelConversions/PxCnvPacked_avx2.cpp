// YUYV and V210 conversions, AVX2: two blocks per step.
#include "Matrix/PixelConversions/PxCnvPackedSimd.h"

namespace Kvapi::PixelConversions::Kernels {

using Simd::V2;

int32_t Uyvy10_Yuyv10_Avx2(const PxCnvKernelArgs* a) { return Simd::SwapPairs<V2, 10>(a); }
int32_t Uyvy10_V210_Avx2(const PxCnvKernelArgs* a) { return Simd::UyvyToV210<V2>(a); }

} // namespace Kvapi::PixelConversions::Kernels
