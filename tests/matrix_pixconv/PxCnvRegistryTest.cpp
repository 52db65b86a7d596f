// The registry as a golden table, its search list, and the kernel choice per CPU profile.
#include <gtest/gtest.h>

#include <set>

#include "KvMxFramePieceProps.h"
#include "PxCnvTestSupport.h"

namespace {

using namespace PxCnvTest;

// Pins the conversion registry against tables written out by hand, so an added, moved or changed
// conversion fails here until the tables follow. The index into kRows is also the PxCnvId value,
// which ties the row order to the enum, while kSearchOrder gives the order of the list that
// GetList returns. KindLetters turns the kernels a conversion holds into the string its row
// expects. The selection tests pass fixed CPU profiles, so their results do not depend on the
// machine; where the host's own features are used, the expectation is computed from them or holds
// for any host.
struct Row
{
    const wchar_t* name;
    // Bit numbers in run order, not masks. A fused conversion lists two, such as {8, 1} for the
    // layout step 8 followed by the depth step 1.
    std::vector<int> steps;
    // Lines taken and lines produced by one kernel call, then the cycle: 4 for the blanking row, 3
    // for the V210 pack and unpack rows, 1 elsewhere.
    int srcLines, dstLines, cycle;
    // The letters must stand in the order KindLetters emits them, because the strings are compared
    // whole.
    const char* kinds;  // A AVX2, 4 SSE4.1, S SSSE3, C OPT_C, R REF
    int formats;
    // Source and destination format of the first pair only; the other pairs of a row count towards
    // formats but are not compared row by row. The blanking row has no input, hence the -1.
    std::pair<int, int> firstFormat;
    // True for the rows that mux or demux, which must list 11 video standards; the other rows must
    // list none.
    bool quadLink;
};

// clang-format off
const Row kRows[] = {
    {L"Blank_Uyvy10", {27}, 0, 1, 4, "SCR", 1, {-1, UYVY422_10B}, false},
    {L"Cnv10_16", {2}, 1, 1, 1, "ASCR", 8, {UYVY422_10B, UYVY422_16B}, false},
    {L"Cnv10_8", {1}, 1, 1, 1, "ASCR", 8, {UYVY422_10B, UYVY422_8B}, false},
    {L"Cnv16_10", {3}, 1, 1, 1, "ASCR", 8, {UYVY422_16B, UYVY422_10B}, false},
    {L"Cnv8_10", {0}, 1, 1, 1, "ASCR", 8, {UYVY422_8B, UYVY422_10B}, false},
    {L"CnvFull_Q2si", {4}, 1, 1, 1, "CR", 1, {UYVY422_10B, UYVY422_10B}, false},
    {L"CnvQ2si_Full", {5}, 1, 1, 1, "CR", 1, {UYVY422_10B, UYVY422_10B}, false},
    {L"Demux4k_Uyvy10", {30}, 1, 4, 1, "SR", 1, {UYVY422_10B, UYVY422_10B}, true},
    {L"Demux4k2si_Uyvy10", {31}, 1, 2, 1, "SR", 1, {UYVY422_10B, UYVY422_10B}, true},
    {L"Mux4k_Uyvy10", {28}, 4, 1, 1, "SR", 1, {UYVY422_10B, UYVY422_10B}, true},
    {L"Mux4k2si_Uyvy10", {29}, 2, 1, 1, "SR", 1, {UYVY422_10B, UYVY422_10B}, true},
    {L"Rgb10_Uyvy10", {20}, 1, 1, 1, "SCR", 1, {BGR_10B, UYVY422_10B}, false},
    {L"Uyvy10_Scale2", {12}, 2, 1, 1, "SCR", 1, {UYVY422_10B, UYVY422_10B}, false},
    {L"Uyvy10_Scale4", {13}, 4, 1, 1, "SCR", 1, {UYVY422_10B, UYVY422_10B}, false},
    {L"Uyvy10_Rgb10", {11}, 1, 1, 1, "ASCR", 1, {UYVY422_10B, BGR_10B}, false},
    {L"Uyvy10_V210", {14}, 1, 1, 1, "A4CR", 1, {UYVY422_10B, V210}, false},
    {L"Uyvy10_Y10", {7}, 1, 1, 1, "SCR", 1, {UYVY422_10B, Y_10B}, false},
    {L"Uyvy10_Yuv420P2_10", {10}, 2, 2, 1, "ASCR", 1, {UYVY422_10B, YUV420P2_10B}, false},
    {L"Uyvy10_Yuv422P10", {8}, 1, 1, 1, "ASCR", 1, {UYVY422_10B, YUV422P_10B}, false},
    {L"Uyvy10_Yuv422P2_10", {9}, 1, 1, 1, "ASCR", 1, {UYVY422_10B, YUV422P2_10B}, false},
    {L"Uyvy10_Yuyv10", {6}, 1, 1, 1, "ASCR", 1, {UYVY422_10B, YUYV422_10B}, false},
    {L"V210_Uyvy10", {21}, 1, 1, 1, "4CR", 1, {V210, UYVY422_10B}, false},
    {L"Y10_Uyvy10", {16}, 1, 1, 1, "SCR", 1, {Y_10B, UYVY422_10B}, false},
    {L"Yuv420P2_10_Uyvy10", {19}, 2, 2, 1, "SCR", 1, {YUV420P2_10B, UYVY422_10B}, false},
    {L"Yuv422P2_10_Uyvy10", {18}, 1, 1, 1, "SCR", 1, {YUV422P2_10B, UYVY422_10B}, false},
    {L"Yuv422P10_Uyvy10", {17}, 1, 1, 1, "SCR", 1, {YUV422P_10B, UYVY422_10B}, false},
    {L"Yuyv10_Uyvy10", {15}, 1, 1, 1, "ASCR", 1, {YUYV422_10B, UYVY422_10B}, false},
    {L"Copy10", {24}, 1, 1, 1, "SCR", 8, {UYVY422_10B, UYVY422_10B}, false},
    {L"Pack_V210", {25}, 1, 1, 3, "CR", 1, {V210, V210}, false},
    {L"Unpack_V210", {26}, 1, 1, 3, "CR", 1, {V210, V210}, false},
    {L"Demux4k_Uyvy16_Uyvy10", {3, 30}, 1, 4, 1, "S", 1, {UYVY422_16B, UYVY422_10B}, true},
    {L"Demux4k2si_Uyvy16_Uyvy10", {3, 31}, 1, 2, 1, "S", 1, {UYVY422_16B, UYVY422_10B}, true},
    {L"Mux4k_Uyvy10_Uyvy16", {28, 2}, 4, 1, 1, "S", 1, {UYVY422_10B, UYVY422_16B}, true},
    {L"Mux4k2si_Uyvy10_Uyvy16", {29, 2}, 2, 1, 1, "S", 1, {UYVY422_10B, UYVY422_16B}, true},
    {L"Uyvy10_Yuv422P16", {8, 2}, 1, 1, 1, "S", 1, {UYVY422_10B, YUV422P_16B}, false},
    {L"Uyvy10_Yuv420P2_8", {10, 1}, 2, 2, 1, "S", 1, {UYVY422_10B, YUV420P2_8B}, false},
    {L"Uyvy10_Yuv422P8", {8, 1}, 1, 1, 1, "S", 1, {UYVY422_10B, YUV422P_8B}, false},
    {L"Uyvy10_Yuv422P2_16", {9, 2}, 1, 1, 1, "AS", 1, {UYVY422_10B, YUV422P2_16B}, false},
    {L"Uyvy10_Yuv422P2_8", {9, 1}, 1, 1, 1, "S", 1, {UYVY422_10B, YUV422P2_8B}, false},
    {L"Uyvy10_Yuyv8", {6, 1}, 1, 1, 1, "S", 1, {UYVY422_10B, YUYV422_8B}, false},
    {L"Uyvy10_Yuyv16", {6, 2}, 1, 1, 1, "S", 1, {UYVY422_10B, YUYV422_16B}, false},
    {L"Yuv422P8_Uyvy10", {0, 17}, 1, 1, 1, "S", 1, {YUV422P_8B, UYVY422_10B}, false},
    {L"Yuv422P16_Uyvy10", {3, 17}, 1, 1, 1, "S", 1, {YUV422P_16B, UYVY422_10B}, false},
    {L"Yuv420P2_8_Uyvy10", {0, 19}, 2, 2, 1, "S", 1, {YUV420P2_8B, UYVY422_10B}, false},
    {L"Yuv422P2_8_Uyvy10", {0, 18}, 1, 1, 1, "S", 1, {YUV422P2_8B, UYVY422_10B}, false},
    {L"Yuv422P2_16_Uyvy10", {3, 18}, 1, 1, 1, "AS", 1, {YUV422P2_16B, UYVY422_10B}, false},
};

// Holds 45 names against the 46 rows above, since Blank_Uyvy10 is left out. The sequence also
// differs from the row order, so a position here is not a PxCnvId.
const wchar_t* const kSearchOrder[] = {
    L"Cnv8_10", L"Cnv10_8", L"Cnv10_16", L"Cnv16_10", L"CnvFull_Q2si", L"CnvQ2si_Full",
    L"Demux4k_Uyvy10", L"Demux4k2si_Uyvy10", L"Mux4k_Uyvy10", L"Mux4k2si_Uyvy10", L"Rgb10_Uyvy10",
    L"Uyvy10_Rgb10", L"Uyvy10_Scale2", L"Uyvy10_Scale4", L"Uyvy10_Y10", L"Y10_Uyvy10",
    L"Uyvy10_Yuv420P2_10", L"Yuv420P2_10_Uyvy10", L"Uyvy10_Yuv422P10", L"Yuv422P10_Uyvy10",
    L"Uyvy10_Yuv422P2_10", L"Yuv422P2_10_Uyvy10", L"Uyvy10_Yuyv10", L"Yuyv10_Uyvy10", L"Uyvy10_V210",
    L"V210_Uyvy10", L"Copy10", L"Pack_V210", L"Unpack_V210", L"Demux4k_Uyvy16_Uyvy10",
    L"Demux4k2si_Uyvy16_Uyvy10", L"Mux4k_Uyvy10_Uyvy16", L"Mux4k2si_Uyvy10_Uyvy16", L"Uyvy10_Yuv420P2_8",
    L"Uyvy10_Yuv422P16", L"Uyvy10_Yuv422P8", L"Uyvy10_Yuv422P2_16", L"Uyvy10_Yuv422P2_8", L"Uyvy10_Yuyv8",
    L"Uyvy10_Yuyv16", L"Yuv420P2_8_Uyvy10", L"Yuv422P8_Uyvy10", L"Yuv422P16_Uyvy10", L"Yuv422P2_8_Uyvy10",
    L"Yuv422P2_16_Uyvy10",
};
// clang-format on

std::string KindLetters(const PxCnvConversion& c)
{
    std::string s;
    // This order fixes the spelling of the row strings. A conversion with AVX2, SSE4.1, portable
    // and reference kernels but no SSSE3 one, such as Uyvy10_V210, yields "A4CR".
    const std::pair<PxCnvImplType, char> order[] = {{PXCNV_AVX2, 'A'}, {PXCNV_SSE41, '4'}, {PXCNV_SSSE3, 'S'},
                                                    {PXCNV_OPT_C, 'C'}, {PXCNV_REF, 'R'}};
    for (const auto& [kind, letter] : order)
        if (c.GetKernel(kind) != nullptr)
            s += letter;
    // Kinds that are never registered.
    if (c.GetKernel(PXCNV_EXPERIMENTAL) != nullptr || c.GetKernel(PXCNV_UNDEFINED) != nullptr)
        s += '?';
    // No row contains a question mark, so a kernel registered under either of those two kinds
    // fails the comparison.
    return s;
}

TEST(PxCnvRegistryTest, HoldsTheGoldenTableInRegistrationOrder)
{
    // Must stop the test on a mismatch, because the loop indexes kRows by conversion number and
    // would read past a shorter table.
    ASSERT_EQ(std::size(kRows), size_t(PXCNV_NUM_CONVERSIONS));
    for (int i = 0; i < PXCNV_NUM_CONVERSIONS; ++i) {
        const Row& r = kRows[i];
        const PxCnvConversion& c = PxCnvGetConversion(PxCnvId(i));
        // Counts from 1, so the number in a failure message matches the row numbers used in the
        // test without SSSE3 below.
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(c.m_Name, r.name);
        std::vector<uint64_t> steps;
        // Turns bit numbers into masks and keeps their sequence: {8, 1} becomes 0x100, then 0x2.
        // Comparing the vectors therefore checks the run order too, which a combined mask could
        // not show.
        for (int bit : r.steps)
            steps.push_back(uint64_t(1) << bit);
        EXPECT_EQ(c.m_Steps, steps);
        EXPECT_EQ(c.m_SrcLines, r.srcLines);
        EXPECT_EQ(c.m_DstLines, r.dstLines);
        EXPECT_EQ(c.m_Cycle, r.cycle);
        EXPECT_EQ(KindLetters(c), r.kinds);
        // An assertion, since the next check reads element 0 and would be out of range on an empty
        // format list.
        ASSERT_EQ(c.m_Formats.size(), size_t(r.formats));
        EXPECT_EQ(c.m_Formats[0], r.firstFormat);
        EXPECT_EQ(c.m_VidStds.size(), r.quadLink ? 11u : 0u);
    }
    // The YUYV pair shares its kernels but for REF.
    const PxCnvConversion& there = PxCnvGetConversion(PXCNV_UYVY10_YUYV10);
    const PxCnvConversion& back = PxCnvGetConversion(PXCNV_YUYV10_UYVY10);
    // Exchanging the two symbols of each pair undoes itself, so one kernel can serve both
    // directions. The pointers are compared here, not the output.
    EXPECT_EQ(there.GetKernel(PXCNV_SSSE3), back.GetKernel(PXCNV_SSSE3));
    EXPECT_EQ(there.GetKernel(PXCNV_AVX2), back.GetKernel(PXCNV_AVX2));
    EXPECT_NE(there.GetKernel(PXCNV_REF), back.GetKernel(PXCNV_REF));
    // The depth formats run UYVY, BGR, BGRX, Y, 4:2:0 two-plane, planar, 4:2:2 two-plane, YUYV.
    const std::vector<std::pair<int32_t, int32_t>> depth{
        {UYVY422_10B, UYVY422_8B}, {BGR_10B, BGR_8B}, {BGRX_10B, BGRX_8B}, {Y_10B, Y_8B},
        {YUV420P2_10B, YUV420P2_8B}, {YUV422P_10B, YUV422P_8B}, {YUV422P2_10B, YUV422P2_8B}, {YUYV422_10B, YUYV422_8B}};
    EXPECT_EQ(PxCnvGetConversion(PXCNV_CNV10_8).m_Formats, depth);
}

TEST(PxCnvRegistryTest, SearchListHolds45ConversionsWithUniqueMasks)
{
    const auto& list = PxCnvRegistry::GetList();
    // Guards the indexing of kSearchOrder in the loop below.
    ASSERT_EQ(list.size(), std::size(kSearchOrder));
    std::set<uint64_t> masks;
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]->m_Name, kSearchOrder[i]) << i;
        // A set drops duplicates, so equal sizes at the end prove that no two conversions share a
        // mask. FindKernel is given nothing but a mask and a CPU, and two conversions with the
        // same mask could not be told apart.
        masks.insert(list[i]->GetStepMask());
    }
    EXPECT_EQ(masks.size(), list.size());
}

TEST(PxCnvRegistryTest, AnswersItsQueries)
{
    const PxCnvConversion& cnv10_8 = PxCnvGetConversion(PXCNV_CNV10_8);
    EXPECT_EQ(cnv10_8.GetOutputFormat(UYVY422_10B), UYVY422_8B);
    // The lookup goes through the format pairs of the conversion; V210 is the source of none of
    // them, and the answer is -1 rather than an error.
    EXPECT_EQ(cnv10_8.GetOutputFormat(V210), -1);
    // The same pairs read backwards, from destination to source.
    EXPECT_EQ(cnv10_8.GetInputFormat(Y_8B), Y_10B);
    EXPECT_EQ(PxCnvGetConversion(PXCNV_COPY10).GetInputFormat(Y_10B), Y_10B);

    const PxCnvConversion& demux = PxCnvGetConversion(PXCNV_DEMUX4K_UYVY10);
    // The two numbers are matched together: 52 is accepted with 0 but refused with 1.
    EXPECT_TRUE(demux.SupportsVidStd(52, 0));
    EXPECT_FALSE(demux.SupportsVidStd(52, 1));
    EXPECT_FALSE(demux.SupportsVidStd(56, 0));
    // Copy10 has an empty list of standards, which means no restriction, so even -1 with -1 is
    // accepted.
    EXPECT_TRUE(PxCnvGetConversion(PXCNV_COPY10).SupportsVidStd(52, 1));
    EXPECT_TRUE(PxCnvGetConversion(PXCNV_COPY10).SupportsVidStd(-1, -1));

    EXPECT_EQ(PxCnvGetConversion(PXCNV_UYVY10_SCALE4).GetScaleFactor(), 4);
    EXPECT_EQ(PxCnvGetConversion(PXCNV_UYVY10_SCALE2).GetScaleFactor(), 2);
    // Mux4k takes four lines and gives one, just as Scale4 does, yet it is no scaler and reports
    // 1. The factor must not be derived from the line counts.
    EXPECT_EQ(PxCnvGetConversion(PXCNV_MUX4K_UYVY10).GetScaleFactor(), 1);
    EXPECT_FALSE(PxCnvGetConversion(PXCNV_MUX4K_UYVY10).IsScaler());
    // The steps are joined by OR, here 0x100 and 0x2 to 0x102, so the run order is no longer
    // visible in the mask.
    EXPECT_EQ(PxCnvGetConversion(PXCNV_UYVY10_YUV422P8).GetStepMask(), (1ull << 8) | (1ull << 1));
}

TEST(PxCnvRegistryTest, SelectsTheFastestKindEachProfileRuns)
{
    const struct
    {
        PxCnvId id;
        // The expected kind for each profile, from the richest to the one without SIMD.
        // PXCNV_UNDEFINED means that nothing can be selected.
        PxCnvImplType avx2, sse41, ssse3, plain;
    } cases[] = {
        {PXCNV_UYVY10_V210, PXCNV_AVX2, PXCNV_SSE41, PXCNV_OPT_C, PXCNV_OPT_C},
        {PXCNV_V210_UYVY10, PXCNV_SSE41, PXCNV_SSE41, PXCNV_OPT_C, PXCNV_OPT_C},
        {PXCNV_CNV10_16, PXCNV_AVX2, PXCNV_SSSE3, PXCNV_SSSE3, PXCNV_OPT_C},
        {PXCNV_BLANK_UYVY10, PXCNV_SSSE3, PXCNV_SSSE3, PXCNV_SSSE3, PXCNV_OPT_C},
        {PXCNV_UYVY10_YUV422P8, PXCNV_SSSE3, PXCNV_SSSE3, PXCNV_SSSE3, PXCNV_UNDEFINED},
        {PXCNV_PACK_V210, PXCNV_OPT_C, PXCNV_OPT_C, PXCNV_OPT_C, PXCNV_OPT_C},
        {PXCNV_DEMUX4K_UYVY10, PXCNV_SSSE3, PXCNV_SSSE3, PXCNV_SSSE3, PXCNV_UNDEFINED},
    };
    // The sequence has to match that of want below, because both are read with the same index p.
    const CpuFeatures profiles[4] = {Avx2Cpu(), Sse41Cpu(), Ssse3Cpu(), PlainCpu()};
    for (const auto& c : cases) {
        const PxCnvConversion& conv = PxCnvGetConversion(c.id);
        SCOPED_TRACE(ConvName(c.id));
        // Selection falls back to the next kind that exists and that the CPU runs. Uyvy10_V210 has
        // no SSSE3 kernel, so the SSSE3 profile goes straight from SSE4.1 to OPT_C, while Cnv10_16
        // drops from AVX2 to SSSE3.
        const PxCnvImplType want[4] = {c.avx2, c.sse41, c.ssse3, c.plain};
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(conv.SelectKind(profiles[p]), want[p]) << "profile " << p;
            // Kind and kernel must agree: an undefined kind goes with a null kernel, so callers
            // have to expect null.
            EXPECT_EQ(conv.SelectKernel(profiles[p]),
                      want[p] == PXCNV_UNDEFINED ? nullptr : conv.GetKernel(want[p]));
        }
    }
    // The process's table is the host's choice.
    for (int i = 0; i < PXCNV_NUM_CONVERSIONS; ++i)
        EXPECT_EQ(PxCnvSelected().Get(PxCnvId(i)), PxCnvGetConversion(PxCnvId(i)).SelectKernel(HostCpu()));
}

TEST(PxCnvRegistryTest, WithoutSsse3SixteenConversionsHaveNoKernel)
{
    // Both tables are built from explicit profiles, so the test gives the same result on a host
    // with SSSE3 and on one without.
    const PxCnvSelectedKernels plain = PxCnvSelectedKernels::Select(PlainCpu());
    const PxCnvSelectedKernels ssse3 = PxCnvSelectedKernels::Select(Ssse3Cpu());
    std::vector<int> missing;
    for (int i = 0; i < PXCNV_NUM_CONVERSIONS; ++i) {
        if (plain.Get(PxCnvId(i)) == nullptr)
            missing.push_back(i + 1);  // rows counted from 1
        // With SSSE3 no conversion is left out: a row without an S in its kinds has a C, and the
        // portable kernel steps in.
        EXPECT_NE(ssse3.Get(PxCnvId(i)), nullptr) << i + 1;
        // REF is never selected.
        if (plain.Get(PxCnvId(i)) != nullptr) {
            EXPECT_NE(plain.Get(PxCnvId(i)), PxCnvGetConversion(PxCnvId(i)).GetKernel(PXCNV_REF));
        }
    }
    // Rows 8 to 11 are the mux and demux steps with kinds SR, and 31 to 46 are the two-step
    // conversions with S or AS. None of them has a C kernel, and a registered REF kernel does not
    // fill the gap.
    const std::vector<int> rows{8, 9, 10, 11, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46};
    EXPECT_EQ(missing, rows);
}

TEST(PxCnvRegistryTest, FindKernelMatchesTheWholeMask)
{
    const struct
    {
        // Bits 1 and 2 each belong to a conversion of their own, but no single conversion has
        // both, so the combined mask finds nothing. A partial match does not count.
        uint64_t mask;
        PxCnvId expect;  // PXCNV_NUM_CONVERSIONS: none
    } cases[] = {
        {(1ull << 1) | (1ull << 8), PXCNV_UYVY10_YUV422P8},
        {1ull << 8, PXCNV_UYVY10_YUV422P10},
        {1ull << 27, PXCNV_NUM_CONVERSIONS},  // the blanking generator is not searched
        {0, PXCNV_NUM_CONVERSIONS},
        {(1ull << 1) | (1ull << 2), PXCNV_NUM_CONVERSIONS},
    };
    for (const CpuFeatures& cpu : {Avx2Cpu(), Ssse3Cpu(), PlainCpu()})
        for (const auto& c : cases) {
            // Null is expected in two situations: no conversion has the mask, or one has it but
            // offers no kernel for this CPU, as with Uyvy10_Yuv422P8 on the plain profile.
            const PxCnvKernel want = c.expect == PXCNV_NUM_CONVERSIONS ? nullptr
                                                                       : PxCnvGetConversion(c.expect).SelectKernel(cpu);
            EXPECT_EQ(PxCnvRegistry::FindKernel(c.mask, cpu), want) << std::hex << c.mask;
        }
    // Without a CPU argument the chosen kind is not known here, so only its presence is checked.
    // Uyvy10_Yuv422P10 has a portable kernel, which makes this hold on any host.
    EXPECT_NE(PxCnvRegistry::FindKernel(1ull << 8), nullptr);
}

} // namespace
