// The catalogue of pixel conversions: 46 registered conversions, each one elementary step
// (or a fused pair) between pixel layouts with its kernels by implementation kind, the
// search list of 45 of them, and the kernel chosen for the CPU for each. Built before main
// and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Matrix/PixelConversions/PxCnvKernel.h"
#include "Xp/Base/XpCpu.h"

namespace Kvapi::PixelConversions {

/// Elementary steps, one bit each. Bits 22 and 23 are requests that the script generator
/// resolves; no conversion performs them.
enum PxCnvStep : uint64_t {
    PXCNV_STEP_8_TO_10 = 1ull << 0,
    PXCNV_STEP_10_TO_8 = 1ull << 1,
    PXCNV_STEP_10_TO_16 = 1ull << 2,
    PXCNV_STEP_16_TO_10 = 1ull << 3,
    PXCNV_STEP_FULL_TO_Q2SI = 1ull << 4,
    PXCNV_STEP_Q2SI_TO_FULL = 1ull << 5,
    PXCNV_STEP_UYVY_TO_YUYV = 1ull << 6,
    PXCNV_STEP_UYVY_TO_Y = 1ull << 7,
    PXCNV_STEP_UYVY_TO_422P = 1ull << 8,
    PXCNV_STEP_UYVY_TO_422P2 = 1ull << 9,
    PXCNV_STEP_UYVY_TO_420P2 = 1ull << 10,
    PXCNV_STEP_UYVY_TO_RGB = 1ull << 11,
    PXCNV_STEP_SCALE2 = 1ull << 12,
    PXCNV_STEP_SCALE4 = 1ull << 13,
    PXCNV_STEP_UYVY_TO_V210 = 1ull << 14,
    PXCNV_STEP_YUYV_TO_UYVY = 1ull << 15,
    PXCNV_STEP_Y_TO_UYVY = 1ull << 16,
    PXCNV_STEP_422P_TO_UYVY = 1ull << 17,
    PXCNV_STEP_422P2_TO_UYVY = 1ull << 18,
    PXCNV_STEP_420P2_TO_UYVY = 1ull << 19,
    PXCNV_STEP_RGB_TO_UYVY = 1ull << 20,
    PXCNV_STEP_V210_TO_UYVY = 1ull << 21,
    PXCNV_REQ_PACK_IF_V210 = 1ull << 22,
    PXCNV_REQ_UNPACK_IF_V210 = 1ull << 23,
    PXCNV_STEP_COPY = 1ull << 24,
    PXCNV_STEP_PACK_V210 = 1ull << 25,
    PXCNV_STEP_UNPACK_V210 = 1ull << 26,
    PXCNV_STEP_BLANK = 1ull << 27,
    PXCNV_STEP_MUX4K = 1ull << 28,
    PXCNV_STEP_MUX4K2SI = 1ull << 29,
    PXCNV_STEP_DEMUX4K = 1ull << 30,
    PXCNV_STEP_DEMUX4K2SI = 1ull << 31,
};

/// The registered conversions, in registration order.
enum PxCnvId : int32_t {
    PXCNV_BLANK_UYVY10,
    PXCNV_CNV10_16,
    PXCNV_CNV10_8,
    PXCNV_CNV16_10,
    PXCNV_CNV8_10,
    PXCNV_CNVFULL_Q2SI,
    PXCNV_CNVQ2SI_FULL,
    PXCNV_DEMUX4K_UYVY10,
    PXCNV_DEMUX4K2SI_UYVY10,
    PXCNV_MUX4K_UYVY10,
    PXCNV_MUX4K2SI_UYVY10,
    PXCNV_RGB10_UYVY10,
    PXCNV_UYVY10_SCALE2,
    PXCNV_UYVY10_SCALE4,
    PXCNV_UYVY10_RGB10,
    PXCNV_UYVY10_V210,
    PXCNV_UYVY10_Y10,
    PXCNV_UYVY10_YUV420P2_10,
    PXCNV_UYVY10_YUV422P10,
    PXCNV_UYVY10_YUV422P2_10,
    PXCNV_UYVY10_YUYV10,
    PXCNV_V210_UYVY10,
    PXCNV_Y10_UYVY10,
    PXCNV_YUV420P2_10_UYVY10,
    PXCNV_YUV422P2_10_UYVY10,
    PXCNV_YUV422P10_UYVY10,
    PXCNV_YUYV10_UYVY10,
    PXCNV_COPY10,
    PXCNV_PACK_V210,
    PXCNV_UNPACK_V210,
    PXCNV_DEMUX4K_UYVY16_UYVY10,
    PXCNV_DEMUX4K2SI_UYVY16_UYVY10,
    PXCNV_MUX4K_UYVY10_UYVY16,
    PXCNV_MUX4K2SI_UYVY10_UYVY16,
    PXCNV_UYVY10_YUV422P16,
    PXCNV_UYVY10_YUV420P2_8,
    PXCNV_UYVY10_YUV422P8,
    PXCNV_UYVY10_YUV422P2_16,
    PXCNV_UYVY10_YUV422P2_8,
    PXCNV_UYVY10_YUYV8,
    PXCNV_UYVY10_YUYV16,
    PXCNV_YUV422P8_UYVY10,
    PXCNV_YUV422P16_UYVY10,
    PXCNV_YUV420P2_8_UYVY10,
    PXCNV_YUV422P2_8_UYVY10,
    PXCNV_YUV422P2_16_UYVY10,
    PXCNV_NUM_CONVERSIONS
};

/// A (video-standard code, link standard) pair.
struct PxCnvVidStd
{
    int32_t m_VidStd;
    int32_t m_LinkStd;
    bool operator==(const PxCnvVidStd&) const = default;
};

class PxCnvConversion
{
public:
    /// The kernel of that kind, or null.
    PxCnvKernel GetKernel(PxCnvImplType type) const;
    uint64_t GetStepMask() const;
    /// What the input format becomes, or -1 when the conversion does not accept it.
    int GetOutputFormat(int inputFormat) const;
    /// The input that gives the output format, or -1.
    int GetInputFormat(int outputFormat) const;
    bool IsScaler() const;
    /// Source lines per destination line for a scaler, else 1.
    int GetScaleFactor() const;
    /// True when the conversion is limited to no standard or lists this exact pair.
    bool SupportsVidStd(int vidStd, int linkStd) const;
    /// The kind that runs on a CPU with these features: AVX2, then SSE4.1, then SSSE3,
    /// then OPT_C; never REF. PXCNV_UNDEFINED when the conversion has none of them.
    PxCnvImplType SelectKind(const CpuFeatures& cpu) const;
    /// The kernel of SelectKind, null when there is none.
    PxCnvKernel SelectKernel(const CpuFeatures& cpu) const;
    /// The same for the CPU this process runs on.
    PxCnvKernel SelectKernel() const;

    std::wstring m_Name;
    int32_t m_SrcLines = 1;  ///< source lines one call consumes (0: reads nothing)
    int32_t m_DstLines = 1;  ///< destination lines one call produces
    int32_t m_Cycle = 1;     ///< packing cycle, in symbols, of the stream the phase tracks
    std::vector<uint64_t> m_Steps;
    std::vector<std::pair<int32_t, int32_t>> m_Formats;  ///< (input, output); input -1: none
    std::vector<std::pair<PxCnvImplType, PxCnvKernel>> m_Impls;
    std::vector<PxCnvVidStd> m_VidStds;  ///< empty: any standard
};

/// A registered conversion by its place in the registration order.
const PxCnvConversion& PxCnvGetConversion(PxCnvId id);

class PxCnvRegistry
{
public:
    /// The 45 searchable conversions (all but the blanking generator), in search order.
    static const std::vector<const PxCnvConversion*>& GetList();
    /// SelectKernel of the first listed conversion whose step mask equals the mask; null
    /// when none does.
    static PxCnvKernel FindKernel(uint64_t stepMask);
    static PxCnvKernel FindKernel(uint64_t stepMask, const CpuFeatures& cpu);
};

/// One kernel per registered conversion, chosen for a CPU (null where it has none).
struct PxCnvSelectedKernels
{
    static PxCnvSelectedKernels Select(const CpuFeatures& cpu);
    PxCnvKernel Get(PxCnvId id) const { return m_Kernels[id]; }

    PxCnvKernel m_Kernels[PXCNV_NUM_CONVERSIONS] = {};
};

/// The kernels chosen for this process's CPU when the registry was built.
const PxCnvSelectedKernels& PxCnvSelected();

} // namespace Kvapi::PixelConversions
