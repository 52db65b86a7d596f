// Planar 4:2:2 and 4:2:0 conversions, SSSE3, with their fused depth forms.
#include "Matrix/PixelConversions/PxCnvPlanarSimd.h"

namespace Kvapi::PixelConversions::Kernels {

using namespace Simd;

// Binds the shared planar templates to the 128-bit register type V1 and a sample depth, one
// instantiation per kernel name. Depths 8 and 16 fold the depth change into the same pass as the
// layout change, so no intermediate 10-bit planes are written. Each kernel runs whole register
// steps and leaves the rest of the line to scalar range functions: splitting 70 pixel pairs into
// three planes takes eight steps of 8 pairs and leaves 6 pairs to the scalar code.
int32_t Uyvy10_Yuv422P10_Ssse3(const PxCnvKernelArgs* a) { return UyvyToPlanes3<V1, 10>(a); }
int32_t Uyvy10_Yuv422P16_Ssse3(const PxCnvKernelArgs* a) { return UyvyToPlanes3<V1, 16>(a); }
int32_t Uyvy10_Yuv422P8_Ssse3(const PxCnvKernelArgs* a) { return UyvyToPlanes3<V1, 8>(a); }
int32_t Uyvy10_Yuv422P2_10_Ssse3(const PxCnvKernelArgs* a) { return UyvyToPlanes2<V1, 10>(a); }
int32_t Uyvy10_Yuv422P2_16_Ssse3(const PxCnvKernelArgs* a) { return UyvyToPlanes2<V1, 16>(a); }
int32_t Uyvy10_Yuv422P2_8_Ssse3(const PxCnvKernelArgs* a) { return UyvyToPlanes2<V1, 8>(a); }
int32_t Yuv422P10_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return Planes3ToUyvy<V1, 10>(a); }
int32_t Yuv422P8_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return Planes3ToUyvy<V1, 8>(a); }
int32_t Yuv422P16_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return Planes3ToUyvy<V1, 16>(a); }
int32_t Yuv422P2_10_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return Planes2ToUyvy<V1, 10>(a); }
int32_t Yuv422P2_8_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return Planes2ToUyvy<V1, 8>(a); }
int32_t Yuv422P2_16_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return Planes2ToUyvy<V1, 16>(a); }
int32_t Uyvy10_Yuv420P2_10_Ssse3(const PxCnvKernelArgs* a) { return UyvyTo420<V1, 10>(a); }
int32_t Uyvy10_Yuv420P2_8_Ssse3(const PxCnvKernelArgs* a) { return UyvyTo420<V1, 8>(a); }
int32_t Yuv420P2_10_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return From420<V1, 10>(a); }
int32_t Yuv420P2_8_Uyvy10_Ssse3(const PxCnvKernelArgs* a) { return From420<V1, 8>(a); }

} // namespace Kvapi::PixelConversions::Kernels
