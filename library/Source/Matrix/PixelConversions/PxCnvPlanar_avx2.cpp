// Planar 4:2:2 and 4:2:0 conversions, AVX2: two blocks per step.
#include "Matrix/PixelConversions/PxCnvPlanarSimd.h"

namespace Kvapi::PixelConversions::Kernels {

using namespace Simd;

// Instantiates the shared planar templates with the 256-bit register type V2, one sample depth per
// kernel. Each step covers two register halves, and the templates give the symbols after the last
// whole step to scalar range functions.
int32_t Uyvy10_Yuv422P10_Avx2(const PxCnvKernelArgs* a) { return UyvyToPlanes3<V2, 10>(a); }
int32_t Uyvy10_Yuv422P2_10_Avx2(const PxCnvKernelArgs* a) { return UyvyToPlanes2<V2, 10>(a); }
int32_t Uyvy10_Yuv422P2_16_Avx2(const PxCnvKernelArgs* a) { return UyvyToPlanes2<V2, 16>(a); }
int32_t Uyvy10_Yuv420P2_10_Avx2(const PxCnvKernelArgs* a) { return UyvyTo420<V2, 10>(a); }
int32_t Yuv422P2_16_Uyvy10_Avx2(const PxCnvKernelArgs* a) { return Planes2ToUyvy<V2, 16>(a); }

} // namespace Kvapi::PixelConversions::Kernels
