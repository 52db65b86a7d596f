// Every kernel of the registered conversions, one function per conversion and kind. The
// SIMD kinds live in sources of their own, built for their instruction set; the registry
// runs one only on a CPU that has it.
#pragma once

#include <cstdint>

#include "Matrix/PixelConversions/PxCnvKernel.h"

namespace Kvapi::PixelConversions::Kernels {

#define KV_PXCNV_KERNELS(X)                                                                 \
    X(Blank_Uyvy10_Ref) X(Blank_Uyvy10_OptC) X(Blank_Uyvy10_Ssse3)                          \
    X(Copy10_Ref) X(Copy10_OptC) X(Copy10_Ssse3)                                            \
    X(Cnv10_16_Ref) X(Cnv10_16_OptC) X(Cnv10_16_Ssse3) X(Cnv10_16_Avx2)                     \
    X(Cnv10_8_Ref) X(Cnv10_8_OptC) X(Cnv10_8_Ssse3) X(Cnv10_8_Avx2)                         \
    X(Cnv16_10_Ref) X(Cnv16_10_OptC) X(Cnv16_10_Ssse3) X(Cnv16_10_Avx2)                     \
    X(Cnv8_10_Ref) X(Cnv8_10_OptC) X(Cnv8_10_Ssse3) X(Cnv8_10_Avx2)                         \
    X(CnvFull_Q2si_Ref) X(CnvFull_Q2si_OptC) X(CnvQ2si_Full_Ref) X(CnvQ2si_Full_OptC)       \
    X(Uyvy10_V210_Ref) X(Uyvy10_V210_OptC) X(Uyvy10_V210_Sse41) X(Uyvy10_V210_Avx2)         \
    X(V210_Uyvy10_Ref) X(V210_Uyvy10_OptC) X(V210_Uyvy10_Sse41)                             \
    X(Pack_V210_Ref) X(Pack_V210_OptC) X(Unpack_V210_Ref) X(Unpack_V210_OptC)               \
    X(Uyvy10_Y10_Ref) X(Uyvy10_Y10_OptC) X(Uyvy10_Y10_Ssse3)                                \
    X(Y10_Uyvy10_Ref) X(Y10_Uyvy10_OptC) X(Y10_Uyvy10_Ssse3)                                \
    X(Uyvy10_Yuyv10_Ref) X(Uyvy10_Yuyv10_OptC) X(Uyvy10_Yuyv10_Ssse3) X(Uyvy10_Yuyv10_Avx2) \
    X(Yuyv10_Uyvy10_Ref) X(Uyvy10_Yuyv8_Ssse3) X(Uyvy10_Yuyv16_Ssse3)                       \
    X(Uyvy10_Rgb10_Ref) X(Uyvy10_Rgb10_OptC) X(Uyvy10_Rgb10_Ssse3) X(Uyvy10_Rgb10_Avx2)     \
    X(Rgb10_Uyvy10_Ref) X(Rgb10_Uyvy10_OptC) X(Rgb10_Uyvy10_Ssse3)                          \
    X(Uyvy10_Scale2_Ref) X(Uyvy10_Scale2_OptC) X(Uyvy10_Scale2_Ssse3)                       \
    X(Uyvy10_Scale4_Ref) X(Uyvy10_Scale4_OptC) X(Uyvy10_Scale4_Ssse3)                       \
    X(Uyvy10_Yuv422P10_Ref) X(Uyvy10_Yuv422P10_OptC) X(Uyvy10_Yuv422P10_Ssse3)              \
    X(Uyvy10_Yuv422P10_Avx2)                                                                \
    X(Uyvy10_Yuv422P2_10_Ref) X(Uyvy10_Yuv422P2_10_OptC) X(Uyvy10_Yuv422P2_10_Ssse3)        \
    X(Uyvy10_Yuv422P2_10_Avx2)                                                              \
    X(Uyvy10_Yuv422P16_Ssse3) X(Uyvy10_Yuv422P8_Ssse3) X(Uyvy10_Yuv422P2_16_Ssse3)          \
    X(Uyvy10_Yuv422P2_16_Avx2) X(Uyvy10_Yuv422P2_8_Ssse3)                                   \
    X(Yuv422P10_Uyvy10_Ref) X(Yuv422P10_Uyvy10_OptC) X(Yuv422P10_Uyvy10_Ssse3)              \
    X(Yuv422P2_10_Uyvy10_Ref) X(Yuv422P2_10_Uyvy10_OptC) X(Yuv422P2_10_Uyvy10_Ssse3)        \
    X(Yuv422P8_Uyvy10_Ssse3) X(Yuv422P16_Uyvy10_Ssse3) X(Yuv422P2_8_Uyvy10_Ssse3)           \
    X(Yuv422P2_16_Uyvy10_Ssse3) X(Yuv422P2_16_Uyvy10_Avx2)                                 \
    X(Uyvy10_Yuv420P2_10_Ref) X(Uyvy10_Yuv420P2_10_OptC) X(Uyvy10_Yuv420P2_10_Ssse3)        \
    X(Uyvy10_Yuv420P2_10_Avx2) X(Uyvy10_Yuv420P2_8_Ssse3)                                   \
    X(Yuv420P2_10_Uyvy10_Ref) X(Yuv420P2_10_Uyvy10_OptC) X(Yuv420P2_10_Uyvy10_Ssse3)        \
    X(Yuv420P2_8_Uyvy10_Ssse3)                                                              \
    X(Demux4k_Uyvy10_Ref) X(Demux4k_Uyvy10_Ssse3) X(Demux4k2si_Uyvy10_Ref)                  \
    X(Demux4k2si_Uyvy10_Ssse3) X(Mux4k_Uyvy10_Ref) X(Mux4k_Uyvy10_Ssse3)                    \
    X(Mux4k2si_Uyvy10_Ref) X(Mux4k2si_Uyvy10_Ssse3)                                         \
    X(Demux4k_Uyvy16_Uyvy10_Ssse3) X(Demux4k2si_Uyvy16_Uyvy10_Ssse3)                        \
    X(Mux4k_Uyvy10_Uyvy16_Ssse3) X(Mux4k2si_Uyvy10_Uyvy16_Ssse3)

#define KV_PXCNV_DECLARE(name) int32_t name(const PxCnvKernelArgs* args);
KV_PXCNV_KERNELS(KV_PXCNV_DECLARE)
#undef KV_PXCNV_DECLARE

// Scalar pieces that the portable kinds share with the rests of the SIMD kinds. Each
// converts the units [first, end) and writes whole bytes: the bits above the last symbol
// written in its last byte become 0, and a 10-bit destination line is continued at the
// bit where the previous unit ended. None reads or writes a byte beyond its units.

// Depth (units: symbols of one plane).
void Cnv10_16_Range(const uint8_t* src, uint8_t* dst, int64_t first, int64_t end);
void Cnv10_8_Range(const uint8_t* src, uint8_t* dst, int64_t first, int64_t end);
void Cnv16_10_Range(const uint8_t* src, uint8_t* dst, int64_t first, int64_t end);
void Cnv8_10_Range(const uint8_t* src, uint8_t* dst, int64_t first, int64_t end);
/// Blank pairs from the stream phase at byte dst; returns the new phase.
int32_t BlankPairs(uint8_t* dst, int32_t phase, int64_t pairs);

// Packed YUV (units: source symbols, a multiple of 3 for V210 output; Y symbols for luma).
void Uyvy10_V210_Range(const uint8_t* src, uint8_t* dst, int64_t first, int64_t n);
void V210_Uyvy10_Range(const uint8_t* src, uint8_t* dst, int64_t first, int64_t n);
void Uyvy10_Y10_Range(const uint8_t* src, uint8_t* dst, int64_t firstY, int64_t numY);
void Y10_Uyvy10_Range(const uint8_t* src, uint8_t* dst, int64_t firstY, int64_t numY);
void Uyvy10_Yuyv10_Range(const uint8_t* src, uint8_t* dst, int64_t first, int64_t n);
void Uyvy10_Yuyv8_Range(const uint8_t* src, uint8_t* dst, int64_t first, int64_t n);
void Uyvy10_Yuyv16_Range(const uint8_t* src, uint8_t* dst, int64_t first, int64_t n);

// RGB and scaling (units: UYVY groups of 4 symbols, RGB pixel pairs, scaler groups).
struct RgbPixel
{
    int32_t b, g, r;
};
/// The portable fixed-point formula with built-in BT.2020 constants.
RgbPixel YccToRgbOptC(int32_t y, int32_t cb, int32_t cr);
void Uyvy10_Rgb10_Range(const uint8_t* src, uint8_t* dst, int64_t group, int64_t groups);
void Rgb10_Uyvy10_Range(const int16_t* rgbToYccFix, const uint8_t* src, uint8_t* dst,
                        int64_t pair, int64_t pairs);
void Scale2_Range(const uint8_t* line0, const uint8_t* line1, uint8_t* dst, int64_t group,
                  int64_t groups);
void Scale4_Range(uint8_t* const* lines, uint8_t* dst, int64_t group, int64_t groups);

// Planar (units: UYVY pixel pairs; pixel pairs from three planes, pixels from two; samples
// at 8, 10 or 16 bits).
void UyvyToPlanes_Range(const uint8_t* src, uint8_t* const* dst, int planes, int bits,
                        int64_t pair, int64_t pairs);
/// Symbol pairs q of a UYVY line: chroma[q] = s[2q], Y[q] = s[2q + 1].
void UyvyToP2_10_Range(const uint8_t* src, uint8_t* y, uint8_t* c, int64_t q, int64_t end);
void PlanesToUyvy_Range(uint8_t* const* src, int planes, int bits, uint8_t* dst, int64_t unit,
                        int64_t end);
void UyvyTo420_Range(const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* c,
                     int bits, int64_t pair, int64_t pairs);
void From420_Range(const uint8_t* ya, const uint8_t* yb, const uint8_t* c, int bits, uint8_t* a,
                   uint8_t* b, int64_t pixel, int64_t end);

// Quad-link multiplexing (units: granules of 8, blocks of 16 multiplexed symbols); the
// multiplexed side is packed or, with mux16, 16-bit words.
void Demux4k_Range(const uint8_t* mux, bool mux16, uint8_t* const* links, int64_t granule,
                   int64_t granules);
void Mux4k_Range(uint8_t* const* links, uint8_t* mux, bool mux16, int64_t granule, int64_t granules);
void Demux4k2si_Range(const uint8_t* mux, bool mux16, uint8_t* const* lines, int64_t block,
                      int64_t blocks);
void Mux4k2si_Range(uint8_t* const* lines, uint8_t* mux, bool mux16, int64_t block, int64_t blocks);

} // namespace Kvapi::PixelConversions::Kernels
