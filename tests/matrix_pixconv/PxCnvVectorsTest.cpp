// Known values through every kind of a conversion that this CPU runs.
#include <gtest/gtest.h>

#include <initializer_list>

#include "PxCnvTestSupport.h"

namespace {

using namespace PxCnvTest;

using Syms = std::vector<uint32_t>;

// Values for one plane. bits is a layout code as SetSym and GetSym take it, so kV210 here selects
// the word layout and is not a symbol width.
struct PlaneVals
{
    int bits;
    std::vector<Syms> lines;  ///< one entry per line
};

// One known case: source symbols in, leading destination symbols and the kernel's return value
// out. The length of a plane's first line also becomes its m_NumSymbols, so the lines of one plane
// should list equally many symbols.
struct Vector
{
    const char* what;
    PxCnvId id;
    std::vector<PlaneVals> src;
    std::vector<PlaneVals> dst;  ///< the expected leading symbols of each line
    std::vector<PxCnvImplType> kinds = {};  ///< empty: every kind
    int phase = 0;
    int32_t ret = 0;
};

// A line of a group of symbols repeated.
Syms Repeat(std::initializer_list<uint32_t> group, int times)
{
    Syms s;
    for (int i = 0; i < times; ++i)
        s.insert(s.end(), group);
    return s;
}

// Consecutive numbers make each symbol carry its own position, so a reordering or demultiplexing
// case shows where every symbol went.
Syms Count(uint32_t from, uint32_t n)
{
    Syms s;
    for (uint32_t i = 0; i < n; ++i)
        s.push_back(from + i);
    return s;
}

// These kinds share the expected values of the colour cases. PXCNV_OPT_C has separate cases
// because its results are one lower in some symbols, such as 783 where these give 784.
const PxCnvImplType kColourSimd[] = {PXCNV_REF, PXCNV_SSSE3, PXCNV_AVX2};

// Builds the table that the first test walks. The values are chosen at the edges of the
// arithmetic. In the 8-bit 4:2:0 case, chroma samples 4 and 3 average to 3 and then drop two bits
// to give 0, while a mean rounded up to 4 would give 1. In the 2:1 case, three ones among four
// samples still give 0.
std::vector<Vector> Vectors()
{
    // Sixteen groups of four symbols make 64 symbols, or 32 pixels, although the RGB cases check
    // only the first one or two pixels.
    const Syms grey64 = Repeat({512, 64, 512, 940}, 16);    // black and white pixels
    const Syms hot = Repeat({512, 1023, 1023, 1023}, 16);   // luma 1023, red chroma 1023
    // 1020 is the 8-bit maximum 255 with two zero bits appended.
    const Syms red = Repeat({0, 0, 1020}, 16);               // B, G, R
    const Syms white = Repeat({1020, 1020, 1020}, 16);
    // For the pack and unpack cases, ret is the position within a word where the next call would
    // go on: (phase + symbols) mod 3. Packing 4 symbols at phase 1 gives 5 mod 3 = 2, and 1 symbol
    // at phase 2 gives 0.
    return {
        {"10-bit to 8-bit drops two bits", PXCNV_CNV10_8, {{10, {{1023, 514, 3}}}}, {{8, {{255, 128, 0}}}}},
        {"8-bit to 10-bit appends two zeros", PXCNV_CNV8_10, {{8, {{255, 128, 1}}}}, {{10, {{1020, 512, 4}}}}},
        {"16-bit to 10-bit keeps bits 0-9", PXCNV_CNV16_10, {{16, {Repeat({0x82C9, 0xFC00, 0x03FF}, 8)}}},
         {{10, {Repeat({0x2C9, 0, 0x3FF}, 8)}}}},
        {"10-bit to 16-bit", PXCNV_CNV10_16, {{10, {{1023, 0}}}}, {{16, {{0x3FF, 0}}}}},
        {"full to Q2si order", PXCNV_CNVFULL_Q2SI, {{10, {Count(0, 16)}}},
         {{10, {{0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15}}}}},
        {"Q2si to full order", PXCNV_CNVQ2SI_FULL, {{10, {{0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15}}}},
         {{10, {Count(0, 16)}}}},
        {"UYVY to V210", PXCNV_UYVY10_V210, {{10, {{1023, 0, 1023, 5}}}}, {{kV210, {{1023, 0, 1023, 5, 0, 0}}}}},
        {"V210 to UYVY", PXCNV_V210_UYVY10, {{kV210, {{1, 2, 3, 4, 5}}}}, {{10, {{1, 2, 3, 4, 5}}}}},
        {"pack at phase 1", PXCNV_PACK_V210, {{kV210, {{11, 12, 13, 14}}}}, {{kV210, {{0, 11, 12, 13, 14, 0}}}}, {}, 1, 2},
        {"pack at phase 2", PXCNV_PACK_V210, {{kV210, {{11}}}}, {{kV210, {{0, 0, 11}}}}, {}, 2, 0},
        {"unpack at phase 2", PXCNV_UNPACK_V210, {{kV210, {{1, 2, 3, 4, 5, 6}}}}, {{kV210, {{3, 4, 5}}}}, {}, 2, 2},
        {"luma to UYVY", PXCNV_Y10_UYVY10, {{10, {{64, 940}}}}, {{10, {{512, 64, 512, 940}}}}},
        {"UYVY to luma", PXCNV_UYVY10_Y10, {{10, {Repeat({512, 64, 512, 940}, 8)}}}, {{10, {Repeat({64, 940}, 8)}}}},
        {"UYVY to YUYV 8-bit", PXCNV_UYVY10_YUYV8, {{10, {Repeat({512, 1023, 512, 3}, 8)}}},
         {{8, {Repeat({255, 128, 0, 128}, 8)}}}},
        {"UYVY to YUYV 16-bit", PXCNV_UYVY10_YUYV16, {{10, {Repeat({512, 1023, 512, 3}, 8)}}},
         {{16, {Repeat({1023, 512, 3, 512}, 8)}}}},
        {"black and white to RGB", PXCNV_UYVY10_RGB10, {{10, {grey64}}}, {{10, {{0, 0, 0, 1020, 1020, 1020}}}},
         {std::begin(kColourSimd), std::end(kColourSimd)}},
        {"black and white to RGB, portable", PXCNV_UYVY10_RGB10, {{10, {grey64}}},
         {{10, {{0, 0, 0, 1020, 1019, 1019}}}}, {PXCNV_OPT_C}},
        {"clipped red to RGB", PXCNV_UYVY10_RGB10, {{10, {hot}}}, {{10, {{1023, 784, 1023}}}},
         {std::begin(kColourSimd), std::end(kColourSimd)}},
        {"clipped red to RGB, portable", PXCNV_UYVY10_RGB10, {{10, {hot}}}, {{10, {{1023, 783, 1023}}}}, {PXCNV_OPT_C}},
        {"black with no luma", PXCNV_UYVY10_RGB10, {{10, {Repeat({512, 0, 512, 0}, 16)}}}, {{10, {{0, 0, 0, 0, 0, 0}}}}},
        {"red to UYVY", PXCNV_RGB10_UYVY10, {{10, {red}}}, {{10, {{387, 294, 960, 294}}}}},
        {"white to UYVY", PXCNV_RGB10_UYVY10, {{10, {white}}}, {{10, {{512, 940, 512, 940}}}}},
        {"black to UYVY", PXCNV_RGB10_UYVY10, {{10, {Syms(48, 0)}}}, {{10, {{512, 64, 512, 64}}}}},
        {"chroma of the even pixel only", PXCNV_RGB10_UYVY10, {{10, {{0, 0, 1020, 1020, 1020, 1020}}}},
         {{10, {{387, 294, 960, 940}}}}},
        {"2:1 means round down", PXCNV_UYVY10_SCALE2, {{10, {{1, 0, 0, 0, 1, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}}}},
         {{10, {{0, 0, 0, 0}}}}},
        {"4:2:0 chroma is the floor of the mean", PXCNV_UYVY10_YUV420P2_10,
         {{10, {{1023, 7, 1, 9, 1023, 7, 1, 9}, {0, 8, 2, 10, 1023, 8, 2, 10}}}},
         {{10, {{7, 9, 7, 9}, {8, 10, 8, 10}}}, {10, {{511, 1, 1023, 1}}}}},
        {"4:2:0 8-bit", PXCNV_UYVY10_YUV420P2_8,
         {{10, {{1023, 1023, 1023, 1023, 4, 0, 4, 0}, {1023, 0, 0, 3, 3, 0, 3, 0}}}},
         {{8, {{255, 255, 0, 0}, {0, 0, 0, 0}}}, {8, {{255, 127, 0, 0}}}}},
        {"4:2:0 to UYVY repeats the chroma line", PXCNV_YUV420P2_8_UYVY10, {{8, {{1, 2}, {3, 4}}}, {8, {{5, 6}}}},
         {{10, {{20, 4, 24, 8}, {20, 12, 24, 16}}}}},
        {"planar 16-bit", PXCNV_UYVY10_YUV422P16, {{10, {{1, 1023, 3, 4}}}}, {{16, {{1023, 4}}}, {16, {{1}}}, {16, {{3}}}}},
        {"planar 8-bit in", PXCNV_YUV422P8_UYVY10, {{8, {{255, 1}}}, {8, {{128}}}, {8, {{2}}}}, {{10, {{512, 1020, 8, 4}}}}},
        {"quad-link demultiplex", PXCNV_DEMUX4K_UYVY10, {{10, {Count(1, 8)}}}, {{10, {{4, 8}, {2, 6}, {3, 7}, {1, 5}}}}},
        {"two-sample interleave demultiplex", PXCNV_DEMUX4K2SI_UYVY10, {{10, {Count(0, 16)}}},
         {{10, {{3, 7, 11, 15, 1, 5, 9, 13}, {2, 6, 10, 14, 0, 4, 8, 12}}}}},
        {"16-bit multiplex", PXCNV_MUX4K_UYVY10_UYVY16, {{10, {{4, 8}, {2, 6}, {3, 7}, {1, 5}}}}, {{16, {Count(1, 8)}}}},
    };
}

// Lines of a plane, each sized for its symbols plus slack, filled from the values.
struct Buffers
{
    // ptrs holds addresses inside these vectors. They stay valid while store grows, because moving
    // an inner vector hands over its heap block, but resizing a line itself would break them.
    std::vector<std::vector<uint8_t>> store;
    std::vector<std::vector<uint8_t*>> ptrs;

    // symbols is a minimum: a line gets room for that many or for its listed values, whichever is
    // more. Without fill the line stays zero, and the pack cases expect those zeros in the slots
    // before their phase.
    void Add(const PlaneVals& p, size_t symbols, bool fill)
    {
        ptrs.emplace_back();
        for (const Syms& line : p.lines) {
            store.emplace_back(size_t(LineBytes(p.bits, int64_t(std::max(symbols, line.size())))) + 16, uint8_t(0));
            if (fill)
                for (size_t k = 0; k < line.size(); ++k)
                    SetSym(store.back().data(), p.bits, int64_t(k), line[k]);
            ptrs.back().push_back(store.back().data());
        }
    }
};

TEST(PxCnvVectorsTest, EveryKindGivesTheKnownValues)
{
    const PxCnvImplType kinds[] = {PXCNV_AVX2, PXCNV_SSE41, PXCNV_SSSE3, PXCNV_OPT_C, PXCNV_REF};
    for (const Vector& v : Vectors()) {
        const PxCnvConversion& c = PxCnvGetConversion(v.id);
        int ran = 0;
        for (PxCnvImplType kind : kinds) {
            std::string why;
            const PxCnvKernel kernel = c.GetKernel(kind);
            // A conversion need not have a kernel for each kind, so a null one is skipped just
            // like a kind the host cannot run.
            if (kernel == nullptr || !HostRuns(kind, why))
                continue;
            if (!v.kinds.empty() && std::find(v.kinds.begin(), v.kinds.end(), kind) == v.kinds.end())
                continue;
            SCOPED_TRACE(std::string(v.what) + ", " + KindName(kind));
            // Counts the kinds that got past all the skips. The check after the loop fails a case
            // that no kind ran, which would otherwise pass without testing anything.
            ++ran;
            Buffers src, dst;
            PxCnvKernelArgs a;
            a.m_Phase = v.phase;
            a.m_NumSrc = int32_t(v.src.size());
            a.m_NumDst = int32_t(v.dst.size());
            for (size_t p = 0; p < v.src.size(); ++p) {
                src.Add(v.src[p], 0, true);
                a.m_Src[p].m_NumSymbols = int32_t(v.src[p].lines[0].size());
                a.m_Src[p].m_NumLines = int32_t(v.src[p].lines.size());
                for (size_t l = 0; l < v.src[p].lines.size(); ++l)
                    a.m_Src[p].m_Lines[l] = src.ptrs[p][l];
            }
            for (size_t p = 0; p < v.dst.size(); ++p) {
                // Reserves 256 symbols because a case may list far fewer than its source yields:
                // 32 pixels make 96 RGB symbols, of which at most 6 are listed.
                dst.Add(v.dst[p], 256, false);
                a.m_Dst[p].m_NumSymbols = int32_t(v.dst[p].lines[0].size()) - v.phase;
                a.m_Dst[p].m_NumLines = int32_t(v.dst[p].lines.size());
                for (size_t l = 0; l < v.dst[p].lines.size(); ++l)
                    a.m_Dst[p].m_Lines[l] = dst.ptrs[p][l];
            }
            // These two conversions list symbols that are not all transferred, so the count is
            // replaced. Pack at phase 1 lists 6 symbols but moves the 4 of its source; unpack at
            // phase 2 moves 3, source symbols 2 to 4.
            if (v.id == PXCNV_PACK_V210 || v.id == PXCNV_UNPACK_V210)
                a.m_Dst[0].m_NumSymbols = int32_t(v.id == PXCNV_PACK_V210 ? v.src[0].lines[0].size() : 3);
            EXPECT_EQ(kernel(&a), v.ret);
            for (size_t p = 0; p < v.dst.size(); ++p)
                for (size_t l = 0; l < v.dst[p].lines.size(); ++l) {
                    Syms got;
                    for (size_t k = 0; k < v.dst[p].lines[l].size(); ++k)
                        got.push_back(GetSym(dst.ptrs[p][l], v.dst[p].bits, int64_t(k)));
                    EXPECT_EQ(got, v.dst[p].lines[l]) << "plane " << p << " line " << l;
                }
        }
        EXPECT_GT(ran, 0) << v.what;
    }
}

// Symbol 1 is 0 between symbols of 1023, so the first word must be 0x3FF | 0x3FF << 20 =
// 0x3FF003FF. A swapped order or a wrong shift would change it.
TEST(PxCnvVectorsTest, V210WordsCarryThreeSymbolsAndZeroTopBits)
{
    uint8_t src[8] = {};
    SymbolPtr10 s(src, 4);
    for (int k = 0; k < 4; ++k)
        s.Set(k, k == 1 ? 0 : 1023);
    // The kernel is called below without a null test, so a kind belongs in this list only if the
    // conversion has a kernel for it.
    for (PxCnvImplType kind : {PXCNV_AVX2, PXCNV_SSE41, PXCNV_OPT_C, PXCNV_REF}) {
        std::string why;
        if (!HostRuns(kind, why))
            continue;
        SCOPED_TRACE(KindName(kind));
        // Starting from all ones shows two things: the top two bits of a written word are really
        // cleared, and the third word is not touched.
        uint32_t words[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
        PxCnvKernelArgs a;
        a.m_NumSrc = a.m_NumDst = 1;
        a.m_Src[0].m_Lines[0] = src;
        a.m_Dst[0].m_Lines[0] = reinterpret_cast<uint8_t*>(words);
        a.m_Src[0].m_NumSymbols = 4;
        PxCnvGetConversion(PXCNV_UYVY10_V210).GetKernel(kind)(&a);
        // Word 1 holds the fourth symbol alone; nothing after it is written.
        EXPECT_EQ(words[0], 0x3FF003FFu);
        EXPECT_EQ(words[1], 0x3FFu);
        EXPECT_EQ(words[2], 0xFFFFFFFFu);
    }
}

// The pattern is 512, 64, 512, 64 in 10-bit symbols packed from the lowest bit up, which gives the
// five bytes 00 02 01 20 10. Symbol 1 starts at bit 10, so its 64 sets bit 16, the lowest bit of
// the third byte.
TEST(PxCnvVectorsTest, BlankingWritesWholeBytesFromItsPhase)
{
    const struct
    {
        // An odd count is rounded down to pairs: 7 symbols act like 6, whose 60 bits fill 8 bytes,
        // and 1 symbol writes nothing and returns the phase unchanged. Otherwise ret is (phase +
        // n) mod 4. At phase 2 the first byte also holds bits of the symbol before, so it is left
        // alone.
        int phase, n;
        std::vector<uint8_t> bytes;  // from the call's first byte; 0xEE: left alone
        int32_t ret;
    } cases[] = {
        {0, 8, {0x00, 0x02, 0x01, 0x20, 0x10, 0x00, 0x02, 0x01, 0x20, 0x10, 0xEE}, 0},
        {0, 6, {0x00, 0x02, 0x01, 0x20, 0x10, 0x00, 0x02, 0x01, 0xEE}, 2},
        {0, 7, {0x00, 0x02, 0x01, 0x20, 0x10, 0x00, 0x02, 0x01, 0xEE}, 2},
        {0, 1, {0xEE, 0xEE}, 0},
        {3, 1, {0xEE, 0xEE}, 3},
        {2, 2, {0xEE, 0x20, 0x10, 0xEE}, 0},
        {2, 4, {0xEE, 0x20, 0x10, 0x00, 0x02, 0x01, 0xEE}, 2},
        {0, 40, {0x00, 0x02, 0x01, 0x20, 0x10, 0x00, 0x02, 0x01, 0x20, 0x10, 0x00, 0x02, 0x01, 0x20, 0x10}, 0},
    };
    for (PxCnvImplType kind : {PXCNV_SSSE3, PXCNV_OPT_C, PXCNV_REF}) {
        std::string why;
        if (!HostRuns(kind, why))
            continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(KindName(kind) + " phase " + std::to_string(c.phase) + " n " + std::to_string(c.n));
            std::vector<uint8_t> line(64, 0xEE);
            PxCnvKernelArgs a;
            a.m_NumDst = 1;
            a.m_Dst[0].m_Lines[0] = line.data() + 1;  // an odd address
            a.m_Dst[0].m_NumSymbols = c.n;
            a.m_Phase = c.phase;
            EXPECT_EQ(PxCnvGetConversion(PXCNV_BLANK_UYVY10).GetKernel(kind)(&a), c.ret);
            // Compares from the call's first byte on. A trailing 0xEE in the expected bytes proves
            // that the kernel stopped there; the case of 40 symbols checks only the first 15 of
            // its 50 bytes.
            EXPECT_EQ(std::vector<uint8_t>(line.begin() + 1, line.begin() + 1 + ptrdiff_t(c.bytes.size())), c.bytes);
        }
    }
}

} // namespace
