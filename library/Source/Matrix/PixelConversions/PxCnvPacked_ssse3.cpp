// Luma-only and YUYV conversions, SSSE3.
#include "Matrix/PixelConversions/PxCnvPackedSimd.h"

namespace Kvapi::PixelConversions::Kernels {

using Simd::V1;

// One 128-bit register handles eight luma samples per step; the scalar routine finishes the line.
int32_t Uyvy10_Y10_Ssse3(const PxCnvKernelArgs* a) { return Simd::UyvyToY<V1>(a); }
int32_t Y10_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return Simd::YToUyvy<V1>(a); }
// The second argument is the stored sample width in bits and also selects the scalar routine for
// the rest.
int32_t Uyvy10_Yuyv10_Ssse3(const PxCnvKernelArgs* a) { return Simd::SwapPairs<V1, 10>(a); }
int32_t Uyvy10_Yuyv8_Ssse3(const PxCnvKernelArgs* a) { return Simd::SwapPairs<V1, 8>(a); }
int32_t Uyvy10_Yuyv16_Ssse3(const PxCnvKernelArgs* a) { return Simd::SwapPairs<V1, 16>(a); }

} // namespace Kvapi::PixelConversions::Kernels
