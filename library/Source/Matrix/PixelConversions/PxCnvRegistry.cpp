/*
 * Describes every pixel conversion in one table and picks the best kernel of each for the running
 * CPU. Rows() supplies the descriptions, and the Registry constructor moves them into an array
 * indexed by conversion id, builds the search list of pointers into that array, and caches one
 * selected kernel per conversion. Queries by id, by step mask or by cached selection all read this
 * single static object, which does not change after construction. The order of the rows therefore
 * has to match the id values, since nothing else ties a row to its id.
 */
#include "Matrix/PixelConversions/PxCnvRegistry.h"

#include <vector>

#include "KvMxFramePieceProps.h"
#include "Matrix/PixelConversions/PxCnvKernels.h"

namespace Kvapi::PixelConversions {

using namespace Kernels;

namespace {

using Pair = std::pair<int32_t, int32_t>;
using Impl = std::pair<PxCnvImplType, PxCnvKernel>;

// The three depth tables run in parallel: the same index must name the same layout in each,
// because Map pairs them by position. Moving an entry in one table alone would make a depth
// conversion change the layout as well.
constexpr int32_t k10[8] = {UYVY422_10B, BGR_10B, BGRX_10B, Y_10B, YUV420P2_10B, YUV422P_10B, YUV422P2_10B, YUYV422_10B};
constexpr int32_t k16[8] = {UYVY422_16B, BGR_16B, BGRX_16B, Y_16B, YUV420P2_16B, YUV422P_16B, YUV422P2_16B, YUYV422_16B};
constexpr int32_t k8[8] = {UYVY422_8B, BGR_8B, BGRX_8B, Y_8B, YUV420P2_8B, YUV422P_8B, YUV422P2_8B, YUYV422_8B};

// Pairs entry i of one table with entry i of the other, so Map(k10, k16) starts with UYVY422_10B
// to UYVY422_16B. Passing the same table twice, as Copy10 does, gives identity pairs.
std::vector<Pair> Map(const int32_t (&from)[8], const int32_t (&to)[8])
{
    std::vector<Pair> pairs;
    for (int i = 0; i < 8; ++i)
        pairs.emplace_back(from[i], to[i]);
    return pairs;
}

// The four 2160-line standards at 24-30 and the seven at 50-60 frames, link standard 0.
std::vector<PxCnvVidStd> QuadLinkStandards()
{
    std::vector<PxCnvVidStd> stds;
    for (int code : {62, 63, 64, 65, 66, 50, 51, 52, 53, 54, 55})
        stds.push_back({code, 0});
    return stds;
}

// The widening has to come before the shift. Step 31 is in use, and shifting a plain int that far
// would reach the sign bit and spread into the upper half of the 64-bit mask.
uint64_t Bit(int n)
{
    return uint64_t(1) << n;
}

// Construction-time form of a conversion. Steps are bit numbers here and become masks in the
// Registry constructor.
struct Row
{
    // Points to a string literal, so the pointer outlives the temporary row.
    const wchar_t* name;
    std::vector<int> stepBits;  // a list here would dangle once Rows() returns
    std::vector<Pair> formats;
    // Lines taken and produced by one kernel call; GetScaleFactor divides the first by the second.
    // Blanking has no source and uses 0.
    int32_t srcLines, dstLines, cycle;
    // The order within the list does not set preference; SelectKind does that by instruction set.
    std::vector<Impl> impls;
    // True limits the conversion to the standards of QuadLinkStandards(); false leaves the list
    // empty, which SupportsVidStd reads as no restriction.
    bool quadLink;
};

// Position is identity: row i becomes the entry with id i, so a new row must go in at the place of
// its id. Rows with two step bits are fused conversions that do both steps in one kernel, listed
// in processing order, such as {3, 30} for 16 to 10 bits and then the demux. The fused rows have
// SIMD kernels only, so on a CPU without the needed instructions they select nothing.
std::vector<Row> Rows()
{
    const std::vector<Pair> uyvy{{UYVY422_10B, UYVY422_10B}};
    // clang-format off
    return {
        {L"Blank_Uyvy10", {27}, {{-1, UYVY422_10B}}, 0, 1, 4,
         {{PXCNV_SSSE3, Blank_Uyvy10_Ssse3}, {PXCNV_OPT_C, Blank_Uyvy10_OptC}, {PXCNV_REF, Blank_Uyvy10_Ref}}, false},
        {L"Cnv10_16", {2}, Map(k10, k16), 1, 1, 1,
         {{PXCNV_AVX2, Cnv10_16_Avx2}, {PXCNV_SSSE3, Cnv10_16_Ssse3}, {PXCNV_OPT_C, Cnv10_16_OptC}, {PXCNV_REF, Cnv10_16_Ref}}, false},
        {L"Cnv10_8", {1}, Map(k10, k8), 1, 1, 1,
         {{PXCNV_AVX2, Cnv10_8_Avx2}, {PXCNV_SSSE3, Cnv10_8_Ssse3}, {PXCNV_OPT_C, Cnv10_8_OptC}, {PXCNV_REF, Cnv10_8_Ref}}, false},
        {L"Cnv16_10", {3}, Map(k16, k10), 1, 1, 1,
         {{PXCNV_AVX2, Cnv16_10_Avx2}, {PXCNV_SSSE3, Cnv16_10_Ssse3}, {PXCNV_OPT_C, Cnv16_10_OptC}, {PXCNV_REF, Cnv16_10_Ref}}, false},
        {L"Cnv8_10", {0}, Map(k8, k10), 1, 1, 1,
         {{PXCNV_AVX2, Cnv8_10_Avx2}, {PXCNV_SSSE3, Cnv8_10_Ssse3}, {PXCNV_OPT_C, Cnv8_10_OptC}, {PXCNV_REF, Cnv8_10_Ref}}, false},
        {L"CnvFull_Q2si", {4}, uyvy, 1, 1, 1, {{PXCNV_OPT_C, CnvFull_Q2si_OptC}, {PXCNV_REF, CnvFull_Q2si_Ref}}, false},
        {L"CnvQ2si_Full", {5}, uyvy, 1, 1, 1, {{PXCNV_OPT_C, CnvQ2si_Full_OptC}, {PXCNV_REF, CnvQ2si_Full_Ref}}, false},
        {L"Demux4k_Uyvy10", {30}, uyvy, 1, 4, 1, {{PXCNV_SSSE3, Demux4k_Uyvy10_Ssse3}, {PXCNV_REF, Demux4k_Uyvy10_Ref}}, true},
        {L"Demux4k2si_Uyvy10", {31}, uyvy, 1, 2, 1, {{PXCNV_SSSE3, Demux4k2si_Uyvy10_Ssse3}, {PXCNV_REF, Demux4k2si_Uyvy10_Ref}}, true},
        {L"Mux4k_Uyvy10", {28}, uyvy, 4, 1, 1, {{PXCNV_SSSE3, Mux4k_Uyvy10_Ssse3}, {PXCNV_REF, Mux4k_Uyvy10_Ref}}, true},
        {L"Mux4k2si_Uyvy10", {29}, uyvy, 2, 1, 1, {{PXCNV_SSSE3, Mux4k2si_Uyvy10_Ssse3}, {PXCNV_REF, Mux4k2si_Uyvy10_Ref}}, true},
        {L"Rgb10_Uyvy10", {20}, {{BGR_10B, UYVY422_10B}}, 1, 1, 1,
         {{PXCNV_SSSE3, Rgb10_Uyvy10_Ssse3}, {PXCNV_OPT_C, Rgb10_Uyvy10_OptC}, {PXCNV_REF, Rgb10_Uyvy10_Ref}}, false},
        {L"Uyvy10_Scale2", {12}, uyvy, 2, 1, 1,
         {{PXCNV_SSSE3, Uyvy10_Scale2_Ssse3}, {PXCNV_OPT_C, Uyvy10_Scale2_OptC}, {PXCNV_REF, Uyvy10_Scale2_Ref}}, false},
        {L"Uyvy10_Scale4", {13}, uyvy, 4, 1, 1,
         {{PXCNV_SSSE3, Uyvy10_Scale4_Ssse3}, {PXCNV_OPT_C, Uyvy10_Scale4_OptC}, {PXCNV_REF, Uyvy10_Scale4_Ref}}, false},
        {L"Uyvy10_Rgb10", {11}, {{UYVY422_10B, BGR_10B}}, 1, 1, 1,
         {{PXCNV_AVX2, Uyvy10_Rgb10_Avx2}, {PXCNV_SSSE3, Uyvy10_Rgb10_Ssse3}, {PXCNV_OPT_C, Uyvy10_Rgb10_OptC}, {PXCNV_REF, Uyvy10_Rgb10_Ref}}, false},
        {L"Uyvy10_V210", {14}, {{UYVY422_10B, V210}}, 1, 1, 1,
         {{PXCNV_AVX2, Uyvy10_V210_Avx2}, {PXCNV_SSE41, Uyvy10_V210_Sse41}, {PXCNV_OPT_C, Uyvy10_V210_OptC}, {PXCNV_REF, Uyvy10_V210_Ref}}, false},
        {L"Uyvy10_Y10", {7}, {{UYVY422_10B, Y_10B}}, 1, 1, 1,
         {{PXCNV_SSSE3, Uyvy10_Y10_Ssse3}, {PXCNV_OPT_C, Uyvy10_Y10_OptC}, {PXCNV_REF, Uyvy10_Y10_Ref}}, false},
        {L"Uyvy10_Yuv420P2_10", {10}, {{UYVY422_10B, YUV420P2_10B}}, 2, 2, 1,
         {{PXCNV_AVX2, Uyvy10_Yuv420P2_10_Avx2}, {PXCNV_SSSE3, Uyvy10_Yuv420P2_10_Ssse3}, {PXCNV_OPT_C, Uyvy10_Yuv420P2_10_OptC}, {PXCNV_REF, Uyvy10_Yuv420P2_10_Ref}}, false},
        {L"Uyvy10_Yuv422P10", {8}, {{UYVY422_10B, YUV422P_10B}}, 1, 1, 1,
         {{PXCNV_AVX2, Uyvy10_Yuv422P10_Avx2}, {PXCNV_SSSE3, Uyvy10_Yuv422P10_Ssse3}, {PXCNV_OPT_C, Uyvy10_Yuv422P10_OptC}, {PXCNV_REF, Uyvy10_Yuv422P10_Ref}}, false},
        {L"Uyvy10_Yuv422P2_10", {9}, {{UYVY422_10B, YUV422P2_10B}}, 1, 1, 1,
         {{PXCNV_AVX2, Uyvy10_Yuv422P2_10_Avx2}, {PXCNV_SSSE3, Uyvy10_Yuv422P2_10_Ssse3}, {PXCNV_OPT_C, Uyvy10_Yuv422P2_10_OptC}, {PXCNV_REF, Uyvy10_Yuv422P2_10_Ref}}, false},
        {L"Uyvy10_Yuyv10", {6}, {{UYVY422_10B, YUYV422_10B}}, 1, 1, 1,
         {{PXCNV_AVX2, Uyvy10_Yuyv10_Avx2}, {PXCNV_SSSE3, Uyvy10_Yuyv10_Ssse3}, {PXCNV_OPT_C, Uyvy10_Yuyv10_OptC}, {PXCNV_REF, Uyvy10_Yuyv10_Ref}}, false},
        {L"V210_Uyvy10", {21}, {{V210, UYVY422_10B}}, 1, 1, 1,
         {{PXCNV_SSE41, V210_Uyvy10_Sse41}, {PXCNV_OPT_C, V210_Uyvy10_OptC}, {PXCNV_REF, V210_Uyvy10_Ref}}, false},
        {L"Y10_Uyvy10", {16}, {{Y_10B, UYVY422_10B}}, 1, 1, 1,
         {{PXCNV_SSSE3, Y10_Uyvy10_Ssse3}, {PXCNV_OPT_C, Y10_Uyvy10_OptC}, {PXCNV_REF, Y10_Uyvy10_Ref}}, false},
        {L"Yuv420P2_10_Uyvy10", {19}, {{YUV420P2_10B, UYVY422_10B}}, 2, 2, 1,
         {{PXCNV_SSSE3, Yuv420P2_10_Uyvy10_Ssse3}, {PXCNV_OPT_C, Yuv420P2_10_Uyvy10_OptC}, {PXCNV_REF, Yuv420P2_10_Uyvy10_Ref}}, false},
        {L"Yuv422P2_10_Uyvy10", {18}, {{YUV422P2_10B, UYVY422_10B}}, 1, 1, 1,
         {{PXCNV_SSSE3, Yuv422P2_10_Uyvy10_Ssse3}, {PXCNV_OPT_C, Yuv422P2_10_Uyvy10_OptC}, {PXCNV_REF, Yuv422P2_10_Uyvy10_Ref}}, false},
        {L"Yuv422P10_Uyvy10", {17}, {{YUV422P_10B, UYVY422_10B}}, 1, 1, 1,
         {{PXCNV_SSSE3, Yuv422P10_Uyvy10_Ssse3}, {PXCNV_OPT_C, Yuv422P10_Uyvy10_OptC}, {PXCNV_REF, Yuv422P10_Uyvy10_Ref}}, false},
        // Exchanging the symbols of each pair is its own inverse: the kernels are shared.
        {L"Yuyv10_Uyvy10", {15}, {{YUYV422_10B, UYVY422_10B}}, 1, 1, 1,
         {{PXCNV_AVX2, Uyvy10_Yuyv10_Avx2}, {PXCNV_SSSE3, Uyvy10_Yuyv10_Ssse3}, {PXCNV_OPT_C, Uyvy10_Yuyv10_OptC}, {PXCNV_REF, Yuyv10_Uyvy10_Ref}}, false},
        {L"Copy10", {24}, Map(k10, k10), 1, 1, 1,
         {{PXCNV_SSSE3, Copy10_Ssse3}, {PXCNV_OPT_C, Copy10_OptC}, {PXCNV_REF, Copy10_Ref}}, false},
        {L"Pack_V210", {25}, {{V210, V210}}, 1, 1, 3, {{PXCNV_OPT_C, Pack_V210_OptC}, {PXCNV_REF, Pack_V210_Ref}}, false},
        {L"Unpack_V210", {26}, {{V210, V210}}, 1, 1, 3, {{PXCNV_OPT_C, Unpack_V210_OptC}, {PXCNV_REF, Unpack_V210_Ref}}, false},
        {L"Demux4k_Uyvy16_Uyvy10", {3, 30}, {{UYVY422_16B, UYVY422_10B}}, 1, 4, 1, {{PXCNV_SSSE3, Demux4k_Uyvy16_Uyvy10_Ssse3}}, true},
        {L"Demux4k2si_Uyvy16_Uyvy10", {3, 31}, {{UYVY422_16B, UYVY422_10B}}, 1, 2, 1, {{PXCNV_SSSE3, Demux4k2si_Uyvy16_Uyvy10_Ssse3}}, true},
        {L"Mux4k_Uyvy10_Uyvy16", {28, 2}, {{UYVY422_10B, UYVY422_16B}}, 4, 1, 1, {{PXCNV_SSSE3, Mux4k_Uyvy10_Uyvy16_Ssse3}}, true},
        {L"Mux4k2si_Uyvy10_Uyvy16", {29, 2}, {{UYVY422_10B, UYVY422_16B}}, 2, 1, 1, {{PXCNV_SSSE3, Mux4k2si_Uyvy10_Uyvy16_Ssse3}}, true},
        {L"Uyvy10_Yuv422P16", {8, 2}, {{UYVY422_10B, YUV422P_16B}}, 1, 1, 1, {{PXCNV_SSSE3, Uyvy10_Yuv422P16_Ssse3}}, false},
        {L"Uyvy10_Yuv420P2_8", {10, 1}, {{UYVY422_10B, YUV420P2_8B}}, 2, 2, 1, {{PXCNV_SSSE3, Uyvy10_Yuv420P2_8_Ssse3}}, false},
        {L"Uyvy10_Yuv422P8", {8, 1}, {{UYVY422_10B, YUV422P_8B}}, 1, 1, 1, {{PXCNV_SSSE3, Uyvy10_Yuv422P8_Ssse3}}, false},
        {L"Uyvy10_Yuv422P2_16", {9, 2}, {{UYVY422_10B, YUV422P2_16B}}, 1, 1, 1,
         {{PXCNV_AVX2, Uyvy10_Yuv422P2_16_Avx2}, {PXCNV_SSSE3, Uyvy10_Yuv422P2_16_Ssse3}}, false},
        {L"Uyvy10_Yuv422P2_8", {9, 1}, {{UYVY422_10B, YUV422P2_8B}}, 1, 1, 1, {{PXCNV_SSSE3, Uyvy10_Yuv422P2_8_Ssse3}}, false},
        {L"Uyvy10_Yuyv8", {6, 1}, {{UYVY422_10B, YUYV422_8B}}, 1, 1, 1, {{PXCNV_SSSE3, Uyvy10_Yuyv8_Ssse3}}, false},
        {L"Uyvy10_Yuyv16", {6, 2}, {{UYVY422_10B, YUYV422_16B}}, 1, 1, 1, {{PXCNV_SSSE3, Uyvy10_Yuyv16_Ssse3}}, false},
        {L"Yuv422P8_Uyvy10", {0, 17}, {{YUV422P_8B, UYVY422_10B}}, 1, 1, 1, {{PXCNV_SSSE3, Yuv422P8_Uyvy10_Ssse3}}, false},
        {L"Yuv422P16_Uyvy10", {3, 17}, {{YUV422P_16B, UYVY422_10B}}, 1, 1, 1, {{PXCNV_SSSE3, Yuv422P16_Uyvy10_Ssse3}}, false},
        {L"Yuv420P2_8_Uyvy10", {0, 19}, {{YUV420P2_8B, UYVY422_10B}}, 2, 2, 1, {{PXCNV_SSSE3, Yuv420P2_8_Uyvy10_Ssse3}}, false},
        {L"Yuv422P2_8_Uyvy10", {0, 18}, {{YUV422P2_8B, UYVY422_10B}}, 1, 1, 1, {{PXCNV_SSSE3, Yuv422P2_8_Uyvy10_Ssse3}}, false},
        {L"Yuv422P2_16_Uyvy10", {3, 18}, {{YUV422P2_16B, UYVY422_10B}}, 1, 1, 1,
         {{PXCNV_AVX2, Yuv422P2_16_Uyvy10_Avx2}, {PXCNV_SSSE3, Yuv422P2_16_Uyvy10_Ssse3}}, false},
    };
    // clang-format on
}

// Order in which GetList() presents the conversions and FindKernel tries them. The step masks in
// Rows() all differ, so at most one entry can match a mask. Blanking is not listed and is reached
// by id only.
constexpr PxCnvId kSearchOrder[] = {
    PXCNV_CNV8_10, PXCNV_CNV10_8, PXCNV_CNV10_16, PXCNV_CNV16_10, PXCNV_CNVFULL_Q2SI,
    PXCNV_CNVQ2SI_FULL, PXCNV_DEMUX4K_UYVY10, PXCNV_DEMUX4K2SI_UYVY10, PXCNV_MUX4K_UYVY10,
    PXCNV_MUX4K2SI_UYVY10, PXCNV_RGB10_UYVY10, PXCNV_UYVY10_RGB10, PXCNV_UYVY10_SCALE2,
    PXCNV_UYVY10_SCALE4, PXCNV_UYVY10_Y10, PXCNV_Y10_UYVY10, PXCNV_UYVY10_YUV420P2_10,
    PXCNV_YUV420P2_10_UYVY10, PXCNV_UYVY10_YUV422P10, PXCNV_YUV422P10_UYVY10,
    PXCNV_UYVY10_YUV422P2_10, PXCNV_YUV422P2_10_UYVY10, PXCNV_UYVY10_YUYV10, PXCNV_YUYV10_UYVY10,
    PXCNV_UYVY10_V210, PXCNV_V210_UYVY10, PXCNV_COPY10, PXCNV_PACK_V210, PXCNV_UNPACK_V210,
    PXCNV_DEMUX4K_UYVY16_UYVY10, PXCNV_DEMUX4K2SI_UYVY16_UYVY10, PXCNV_MUX4K_UYVY10_UYVY16,
    PXCNV_MUX4K2SI_UYVY10_UYVY16, PXCNV_UYVY10_YUV420P2_8, PXCNV_UYVY10_YUV422P16,
    PXCNV_UYVY10_YUV422P8, PXCNV_UYVY10_YUV422P2_16, PXCNV_UYVY10_YUV422P2_8, PXCNV_UYVY10_YUYV8,
    PXCNV_UYVY10_YUYV16, PXCNV_YUV420P2_8_UYVY10, PXCNV_YUV422P8_UYVY10, PXCNV_YUV422P16_UYVY10,
    PXCNV_YUV422P2_8_UYVY10, PXCNV_YUV422P2_16_UYVY10,
};

struct Registry
{
    // Works on its own members and must not call GetRegistry() or anything built on it, such as
    // PxCnvSelectedKernels::Select: the static is still being initialised, and entering it again
    // from the same thread is undefined.
    Registry()
    {
        std::vector<Row> rows = Rows();
        // Bounded by both sizes, so a surplus row cannot write past the array.
        for (size_t i = 0; i < rows.size() && i < std::size(m_Entries); ++i) {
            Row& row = rows[i];
            PxCnvConversion& c = m_Entries[i];
            c.m_Name = row.name;
            // Bits {8, 2} are stored as the masks 0x100 and 0x4, which GetStepMask later joins to
            // 0x104.
            for (int bit : row.stepBits)
                c.m_Steps.push_back(Bit(bit));
            c.m_Formats = std::move(row.formats);
            c.m_SrcLines = row.srcLines;
            c.m_DstLines = row.dstLines;
            c.m_Cycle = row.cycle;
            c.m_Impls = std::move(row.impls);
            if (row.quadLink)
                c.m_VidStds = QuadLinkStandards();
        }
        // The list holds addresses inside m_Entries, so a Registry must not be copied or moved;
        // the copy's list would still point into the source object.
        for (PxCnvId id : kSearchOrder)
            m_List.push_back(&m_Entries[id]);
        CpuFeatures cpu;
        GetCpuFeatures(cpu);
        // Needs the entries filled first, since SelectKernel looks through m_Impls.
        for (int i = 0; i < PXCNV_NUM_CONVERSIONS; ++i)
            m_Selected.m_Kernels[i] = m_Entries[i].SelectKernel(cpu);
    }

    // Indexed by PxCnvId.
    PxCnvConversion m_Entries[PXCNV_NUM_CONVERSIONS];
    std::vector<const PxCnvConversion*> m_List;
    // Kernels for the CPU the process runs on, null where a conversion has none it can use.
    PxCnvSelectedKernels m_Selected;
};

// A function-local static is built on the first call, under the language's own locking. An
// initialiser in another source file may therefore ask for the registry before this file's globals
// are set up.
const Registry& GetRegistry()
{
    static const Registry registry;
    return registry;
}

// Complete before main, so that no frame thread pays for it.
[[maybe_unused]] const Registry& g_builtAtStart = GetRegistry();

} // namespace

// Gives null for a kind the conversion does not list, which SelectKind uses as its test for
// availability.
PxCnvKernel PxCnvConversion::GetKernel(PxCnvImplType type) const
{
    for (const auto& [kind, kernel] : m_Impls)
        if (kind == type)
            return kernel;
    return nullptr;
}

uint64_t PxCnvConversion::GetStepMask() const
{
    uint64_t mask = 0;
    for (uint64_t step : m_Steps)
        mask |= step;
    return mask;
}

// The first matching pair wins, and -1 means the input format is not supported. Blanking lists -1
// as its input, so asking it with -1 gives UYVY422_10B.
int PxCnvConversion::GetOutputFormat(int inputFormat) const
{
    for (const auto& [in, out] : m_Formats)
        if (in == inputFormat)
            return out;
    return -1;
}

// For blanking a result of -1 is the listed input, not a failed search, so the two cases look the
// same to the caller.
int PxCnvConversion::GetInputFormat(int outputFormat) const
{
    for (const auto& [in, out] : m_Formats)
        if (out == outputFormat)
            return in;
    return -1;
}

bool PxCnvConversion::IsScaler() const
{
    return (GetStepMask() & (PXCNV_STEP_SCALE2 | PXCNV_STEP_SCALE4)) != 0;
}

// The step check comes before the line ratio because the mux rows also turn 4 or 2 lines into 1
// without scaling. Uyvy10_Scale4 gives 4 / 1 = 4, while Mux4k_Uyvy10 gives 1.
int PxCnvConversion::GetScaleFactor() const
{
    return IsScaler() && m_DstLines > 0 ? m_SrcLines / m_DstLines : 1;
}

// Both codes have to match one entry: standard 62 on link standard 0 passes for a quad-link
// conversion, but 62 on any other link standard does not.
bool PxCnvConversion::SupportsVidStd(int vidStd, int linkStd) const
{
    if (m_VidStds.empty())
        return true;
    for (const PxCnvVidStd& s : m_VidStds)
        if (s.m_VidStd == vidStd && s.m_LinkStd == linkStd)
            return true;
    return false;
}

// Tries the kinds from the widest instruction set down, and a kind counts only if the CPU has it
// and the conversion lists it. V210_Uyvy10 has no AVX2 kernel, so an AVX2 machine that also
// reports SSE4.1 gets the SSE4.1 one.
PxCnvImplType PxCnvConversion::SelectKind(const CpuFeatures& cpu) const
{
    if (cpu.m_avx2 && GetKernel(PXCNV_AVX2))
        return PXCNV_AVX2;
    if (cpu.m_sse41 && GetKernel(PXCNV_SSE41))
        return PXCNV_SSE41;
    if (cpu.m_ssse3 && GetKernel(PXCNV_SSSE3))
        return PXCNV_SSSE3;
    // The reference kernel is never chosen here; it can be had only by asking GetKernel for it.
    return GetKernel(PXCNV_OPT_C) ? PXCNV_OPT_C : PXCNV_UNDEFINED;
}

PxCnvKernel PxCnvConversion::SelectKernel(const CpuFeatures& cpu) const
{
    const PxCnvImplType kind = SelectKind(cpu);
    return kind == PXCNV_UNDEFINED ? nullptr : GetKernel(kind);
}

// Detects the CPU on each call; per-line code should read PxCnvSelected() instead.
PxCnvKernel PxCnvConversion::SelectKernel() const
{
    CpuFeatures cpu;
    GetCpuFeatures(cpu);
    return SelectKernel(cpu);
}

// The id is used as an array index without a range check, so it must be below
// PXCNV_NUM_CONVERSIONS. The reference stays valid until the registry is destroyed at exit.
const PxCnvConversion& PxCnvGetConversion(PxCnvId id)
{
    return GetRegistry().m_Entries[id];
}

const std::vector<const PxCnvConversion*>& PxCnvRegistry::GetList()
{
    return GetRegistry().m_List;
}

// The mask must be equal, not merely contained: 0x104 finds Uyvy10_Yuv422P16 and never the plain
// 0x100 row. The search ends at the match, so null means either that no conversion has these steps
// or that the one found has no kernel for this CPU.
PxCnvKernel PxCnvRegistry::FindKernel(uint64_t stepMask, const CpuFeatures& cpu)
{
    for (const PxCnvConversion* c : GetList())
        if (c->GetStepMask() == stepMask)
            return c->SelectKernel(cpu);
    return nullptr;
}

PxCnvKernel PxCnvRegistry::FindKernel(uint64_t stepMask)
{
    CpuFeatures cpu;
    GetCpuFeatures(cpu);
    return FindKernel(stepMask, cpu);
}

// Builds a fresh table for the given features and leaves the cached one alone, so a caller can
// select for a reduced instruction set.
PxCnvSelectedKernels PxCnvSelectedKernels::Select(const CpuFeatures& cpu)
{
    PxCnvSelectedKernels selected;
    for (int i = 0; i < PXCNV_NUM_CONVERSIONS; ++i)
        selected.m_Kernels[i] = GetRegistry().m_Entries[i].SelectKernel(cpu);
    return selected;
}

const PxCnvSelectedKernels& PxCnvSelected()
{
    return GetRegistry().m_Selected;
}

} // namespace Kvapi::PixelConversions
