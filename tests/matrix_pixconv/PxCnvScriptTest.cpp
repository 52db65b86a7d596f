// Scripts and their generation: the chains the generator picks for each kind of request,
// and how a built script takes the caller's lines and carries its phase counters.
#include <gtest/gtest.h>

#include "KvMxFramePieceProps.h"
#include "Matrix/PixelConversions/PxCnvScriptGen.h"
#include "PxCnvTestSupport.h"

namespace {

using namespace PxCnvTest;

// Asks the generator for a chain of conversions between two picture layouts, then checks the nodes
// the script was built from and what its runs do. Generate turns a request into stages, with a
// buffer between neighbouring stages, and repeats stages as nodes until the line counts fit
// together. Run then takes the caller's lines, processes one group of them and reports how many it
// used and wrote, or zero for both if it cannot run. Phase counters belong to the stages and live
// on between runs, so a starting phase has to be set before Run.
KvMxFramePieceProps Props(int format, int width, int lines)
{
    KvMxFramePieceProps p;
    p.Init(format, width, lines, -1);
    return p;
}

// One request with its expected outcome. Where an error is expected, the chain and the counts stay
// empty, because the loop leaves before it reads them.
struct GenCase
{
    const char* what;
    CpuFeatures cpu;
    int srcFormat, srcWidth, srcLines;
    int dstFormat, dstWidth, dstLines;
    // Bit masks of extra steps wanted on the source side and on the destination side; 0 asks for
    // nothing beyond what the two layouts need.
    uint64_t srcRequest, dstRequest;
    KVAPI_RESULT result;
    std::vector<std::pair<const wchar_t*, PxCnvImplType>> chain;  // in run order
    // Lines consumed and produced by one run, and the number of kernel calls in it. Nodes can
    // outnumber the chain's stages, because a stage may be called more than once.
    int srcPerRun, dstPerRun, nodes;
};

TEST(PxCnvScriptGenTest, ChoosesOrdersAndSchedulesTheChain)
{
    // Bit 4 is the step of CnvFull_Q2si itself. Bits 22 and 23 belong to no conversion in the
    // registry: they ask for packing and unpacking, which Pack_V210 and Unpack_V210 with their own
    // steps 25 and 26 carry out.
    const uint64_t b4 = 1ull << 4, b22 = 1ull << 22, b23 = 1ull << 23;
    // The 4:2:0 case with scaling shows the schedule: Uyvy10_Scale2 turns two lines into one, and
    // Uyvy10_Yuv420P2_10 needs two lines at once. The scaler is therefore called twice and the
    // packer once, which gives 3 nodes, 4 source lines and 2 destination lines.
    const GenCase cases[] = {
        {"same layout: one copy", Avx2Cpu(), UYVY422_10B, 1920, 1080, UYVY422_10B, 1920, 1080, 0, 0, KVAPI_OK,
         {{L"Copy10", PXCNV_SSSE3}}, 1, 1, 1},
        {"a fused SIMD conversion beats two AVX2 ones", Avx2Cpu(), UYVY422_10B, 1920, 1080, YUV422P_8B, 1920, 1080,
         0, 0, KVAPI_OK, {{L"Uyvy10_Yuv422P8", PXCNV_SSSE3}}, 1, 1, 1},
        {"without SSSE3 two portable steps", PlainCpu(), UYVY422_10B, 1920, 1080, YUV422P_8B, 1920, 1080, 0, 0,
         KVAPI_OK, {{L"Uyvy10_Yuv422P10", PXCNV_OPT_C}, {L"Cnv10_8", PXCNV_OPT_C}}, 1, 1, 2},
        {"unpack runs first", Avx2Cpu(), V210, 1920, 1080, UYVY422_10B, 1920, 1080, b23, 0, KVAPI_OK,
         {{L"Unpack_V210", PXCNV_OPT_C}, {L"V210_Uyvy10", PXCNV_SSE41}}, 1, 1, 2},
        {"an unpack request without V210 is dropped", Avx2Cpu(), UYVY422_8B, 1920, 1080, UYVY422_10B, 1920, 1080,
         b23, 0, KVAPI_OK, {{L"Cnv8_10", PXCNV_AVX2}}, 1, 1, 1},
        {"pack runs last", Ssse3Cpu(), UYVY422_10B, 1920, 1080, V210, 1920, 1080, 0, b22, KVAPI_OK,
         {{L"Uyvy10_V210", PXCNV_OPT_C}, {L"Pack_V210", PXCNV_OPT_C}}, 1, 1, 2},
        {"scaling runs on the UYVY side", Avx2Cpu(), UYVY422_10B, 3840, 2160, YUV420P2_10B, 1920, 1080, 0, 0,
         KVAPI_OK, {{L"Uyvy10_Scale2", PXCNV_SSSE3}, {L"Uyvy10_Yuv420P2_10", PXCNV_AVX2}}, 4, 2, 3},
        {"a quarter picture", Sse41Cpu(), UYVY422_10B, 3840, 2160, UYVY422_10B, 960, 540, 0, 0, KVAPI_OK,
         {{L"Uyvy10_Scale4", PXCNV_SSSE3}}, 4, 1, 1},
        {"a fused 4:2:0 input", Avx2Cpu(), YUV420P2_8B, 1920, 1080, UYVY422_10B, 1920, 1080, 0, 0, KVAPI_OK,
         {{L"Yuv420P2_8_Uyvy10", PXCNV_SSSE3}}, 2, 2, 1},
        {"neither side UYVY 10-bit", Avx2Cpu(), BGR_10B, 1920, 1080, YUV422P_10B, 1920, 1080, 0, 0,
         KVAPI_E_INVALID_FORMAT, {}, 0, 0, 0},
        {"a source request outside the set", Avx2Cpu(), UYVY422_10B, 1920, 1080, V210, 1920, 1080, b4, 0,
         KVAPI_E_NOT_SUPPORTED, {}, 0, 0, 0},
        {"a pack request for UYVY leaves nothing to cover", Avx2Cpu(), UYVY422_10B, 1920, 1080, UYVY422_10B, 1920,
         1080, 0, b22, KVAPI_E_INTERNAL, {}, 0, 0, 0},
        {"a chain that cannot be ordered", Avx2Cpu(), UYVY422_10B, 1920, 1080, UYVY422_10B, 1920, 1080,
         1ull << 26, 0, KVAPI_E_NOT_SUPPORTED, {}, 0, 0, 0},
        {"a faster depth step waits for the layout step", Avx2Cpu(), UYVY422_10B, 1920, 1080, Y_8B, 1920, 1080, 0,
         0, KVAPI_OK, {{L"Uyvy10_Y10", PXCNV_SSSE3}, {L"Cnv10_8", PXCNV_AVX2}}, 1, 1, 2},
        {"a reorder that only UYVY takes runs before the packing", Avx2Cpu(), UYVY422_10B, 1920, 1080, V210, 1920,
         1080, 0, b4, KVAPI_OK, {{L"CnvFull_Q2si", PXCNV_OPT_C}, {L"Uyvy10_V210", PXCNV_AVX2}}, 1, 1, 2},
        {"BGRX has no layout step", Avx2Cpu(), UYVY422_10B, 1920, 1080, BGRX_10B, 1920, 1080, 0, 0,
         KVAPI_E_NOT_SUPPORTED, {}, 0, 0, 0},
        {"NBO has no layout", Avx2Cpu(), UYVY422_10B_NBO, 1920, 1080, UYVY422_10B, 1920, 1080, 0, 0,
         KVAPI_E_NOT_SUPPORTED, {}, 0, 0, 0},
    };
    for (const GenCase& c : cases) {
        SCOPED_TRACE(c.what);
        PxCnvScriptGen gen(c.cpu);
        PxCnvRequest req;
        req.m_SrcProps = Props(c.srcFormat, c.srcWidth, c.srcLines);
        req.m_DstProps = Props(c.dstFormat, c.dstWidth, c.dstLines);
        if (c.srcFormat == UYVY422_10B_NBO) {  // a format without a layout: only its code
            req.m_SrcProps = KvMxFramePieceProps();
        }
        req.m_SrcRequest = c.srcRequest;
        req.m_DstRequest = c.dstRequest;
        // A new script for each case, so that IsBuilt after an error speaks about this request and
        // not about an earlier success.
        PxCnvScript script;
        ASSERT_EQ(gen.Generate(req, script), c.result);
        if (c.result != KVAPI_OK) {
            EXPECT_FALSE(script.IsBuilt());
            continue;
        }
        bool ordered = false;
        // Plans the chain again from the request the generator kept, so it has to follow Generate.
        // The script exposes nodes, whereas the expected chain is a list of stages.
        const PxCnvScriptGen::Chain chain = gen.PlanChain(gen.RequiredSteps(), ordered);
        EXPECT_TRUE(ordered);
        ASSERT_EQ(chain.size(), c.chain.size());
        for (size_t i = 0; i < chain.size(); ++i) {
            EXPECT_EQ(chain[i].second->m_Name, c.chain[i].first) << i;
            EXPECT_EQ(chain[i].first, c.chain[i].second) << i;
        }
        const PxCnvScript::Info info = script.GetInfo();
        EXPECT_EQ(info.m_SrcLinesPerRun, c.srcPerRun);
        EXPECT_EQ(info.m_DstLinesPerRun, c.dstPerRun);
        EXPECT_EQ(script.GetNumNodes(), c.nodes);
        // One buffer lies between each two neighbouring stages: a single stage needs none, and two
        // stages need one.
        EXPECT_EQ(script.GetNumBuffers() + 1, int(chain.size()));
        // Counters are kept per stage, not per node. The case that scales into 4:2:0 has 3 nodes
        // but 2 counters.
        EXPECT_EQ(script.GetPhases().size(), chain.size());
        for (int i = 0; i < script.GetNumNodes(); ++i)
            EXPECT_NE(script.GetNode(i).m_Kernel, nullptr);
    }
}

TEST(PxCnvScriptGenTest, StreamsTheNodesOfAnUnpackScaleChain)
{
    PxCnvScriptGen gen(Avx2Cpu());
    // The source request names step 26, that of Unpack_V210, directly, where the table above uses
    // request bit 23.
    PxCnvRequest req{Props(V210, 1920, 1080), Props(UYVY422_10B, 960, 540), 1ull << 26, 0};
    PxCnvScript script;
    ASSERT_EQ(gen.Generate(req, script), KVAPI_OK);
    const struct { const wchar_t* name; int srcLine, dstLine; } expect[] = {
        {L"Unpack_V210", 0, 0}, {L"V210_Uyvy10", 0, 0}, {L"Unpack_V210", 0, 0}, {L"V210_Uyvy10", 0, 1},
        {L"Uyvy10_Scale2", 0, 0},
    };
    ASSERT_EQ(script.GetNumNodes(), 5);
    for (int i = 0; i < 5; ++i) {
        const PxCnvNode& n = script.GetNode(i);
        EXPECT_EQ(n.m_Conversion->m_Name, expect[i].name) << i;
        EXPECT_EQ(n.m_SrcLine, expect[i].srcLine) << i;
        EXPECT_EQ(n.m_DstLine, expect[i].dstLine) << i;
    }
    // The two conversions write different lines of the buffer the scaler reads.
    EXPECT_NE(script.GetNode(1).m_Args.m_Dst[0].m_Lines[0], script.GetNode(3).m_Args.m_Dst[0].m_Lines[0]);
    EXPECT_EQ(script.GetNode(4).m_Args.m_Src[0].m_Lines[0], script.GetNode(1).m_Args.m_Dst[0].m_Lines[0]);
    EXPECT_EQ(script.GetNode(4).m_Args.m_Src[0].m_Lines[1], script.GetNode(3).m_Args.m_Dst[0].m_Lines[0]);
    // 3 * 1 * 3 * 1 * 1 = 9. Counting Unpack_V210 once, as a stage, would give 3.
    EXPECT_EQ(script.GetInfo().m_Cycle, 9);  // the product over the nodes: two unpacks of cycle 3
}

// Caller lines for one run: `lines` lines per plane from the given buffers.
PxCnvKernelArgs Caller(std::vector<std::vector<uint8_t>>& src, int srcSyms, std::vector<std::vector<uint8_t>>& dst,
                       int dstSyms)
{
    PxCnvKernelArgs a;
    a.m_NumSrc = a.m_NumDst = 1;
    // Only pointers into the vectors are stored, so these must outlive the arguments and must not
    // be resized while the arguments are in use.
    a.m_Src[0].m_NumLines = int32_t(src.size());
    a.m_Dst[0].m_NumLines = int32_t(dst.size());
    for (size_t i = 0; i < src.size(); ++i)
        a.m_Src[0].m_Lines[i] = src[i].data();
    for (size_t i = 0; i < dst.size(); ++i)
        a.m_Dst[0].m_Lines[i] = dst[i].data();
    // Set apart from the buffer sizes, so a test can offer fewer symbols than its buffers hold.
    a.m_Src[0].m_NumSymbols = srcSyms;
    a.m_Dst[0].m_NumSymbols = dstSyms;
    return a;
}

TEST(PxCnvScriptTest, ASingleNodeRunsOnPartOfALineAndKeepsItsRecord)
{
    PxCnvScript script;
    ASSERT_EQ(PxCnvScriptGen(Avx2Cpu()).Generate(Props(UYVY422_10B, 1920, 1080), Props(V210, 1920, 1080), script),
              KVAPI_OK);
    ASSERT_EQ(script.GetNumNodes(), 1);
    // 3840 symbols take 4800 bytes at 10 bits each, and 5120 bytes as V210 with three symbols to a
    // 32-bit word.
    std::vector<std::vector<uint8_t>> src(1, std::vector<uint8_t>(4800, 0xFF)), dst(1, std::vector<uint8_t>(5120, 0));
    PxCnvKernelArgs caller = Caller(src, 6, dst, 6);
    const PxCnvScript::RunReport r = script.Run(caller);
    EXPECT_EQ(r.m_NumSrcLines, 1);
    EXPECT_EQ(r.m_NumDstLines, 1);
    // Six symbols make two words, bytes 0 to 7. The top two bits of a word stay clear, so its last
    // byte is 0x3F and not 0xFF.
    EXPECT_EQ(dst[0][7], 0x3F);   // two words of symbols 1023
    EXPECT_EQ(dst[0][8], 0x00);   // and nothing after them
    // The run was limited to the caller's 6 symbols, while the node still holds the full line
    // width for later runs.
    EXPECT_EQ(script.GetNode(0).m_Args.m_Src[0].m_NumSymbols, 3840);
}

TEST(PxCnvScriptTest, RefusesRunsItCannotServe)
{
    std::vector<std::vector<uint8_t>> src(2, std::vector<uint8_t>(4800, 0x55)), dst(2, std::vector<uint8_t>(4800, 0));
    PxCnvScript empty;
    PxCnvKernelArgs caller = Caller(src, 3840, dst, 3840);
    EXPECT_EQ(empty.Run(caller).m_NumSrcLines, 0);
    empty.SetFirstPhase(2);  // no counters: nothing happens
    empty.SetLastPhase(2);
    EXPECT_TRUE(empty.GetPhases().empty());
    const PxCnvScript::Info info = empty.GetInfo();
    EXPECT_EQ(info.m_SrcLinesPerRun, 0);
    EXPECT_TRUE(info.m_SrcFactors.empty());
    // With no nodes to multiply, the cycle is the empty product, 1.
    EXPECT_EQ(info.m_Cycle, 1);

    PxCnvScript scale;
    ASSERT_EQ(PxCnvScriptGen(Avx2Cpu()).Generate(Props(UYVY422_10B, 1920, 1080), Props(UYVY422_10B, 960, 540), scale),
              KVAPI_OK);
    std::vector<std::vector<uint8_t>> one(1, std::vector<uint8_t>(4800, 0x55));
    // Halving needs two source lines and gets one. The run must refuse before any kernel is
    // called, which the untouched destination confirms.
    PxCnvKernelArgs shortOfLines = Caller(one, 3840, dst, 1920);
    const PxCnvScript::RunReport r = scale.Run(shortOfLines);
    EXPECT_EQ(r.m_NumSrcLines, 0);
    EXPECT_EQ(r.m_NumDstLines, 0);
    EXPECT_EQ(dst[0][0], 0);  // nothing ran
    PxCnvKernelArgs noPlanes = Caller(src, 3840, dst, 1920);
    noPlanes.m_NumSrc = 0;
    EXPECT_EQ(scale.Run(noPlanes).m_NumSrcLines, 0);
    PxCnvKernelArgs enough = Caller(src, 3840, dst, 1920);
    EXPECT_EQ(scale.Run(enough).m_NumSrcLines, 2);
    // Bytes of 0x55 hold the symbol 0x155 throughout, and a constant picture stays constant when
    // scaled, so the output shows the same byte.
    EXPECT_EQ(dst[0][0], 0x55);

    // A script whose build failed is not run.
    std::vector<PxCnvNodeDesc> noKernel(1);
    // The descriptor has no kernel, so Build fails. The script had just run with the same
    // arguments; the 0 that follows shows that its earlier, working state is not kept.
    EXPECT_EQ(scale.Build(noKernel, Props(UYVY422_10B, 8, 1), Props(UYVY422_10B, 8, 1)), KVAPI_E_INTERNAL);
    EXPECT_EQ(scale.Run(enough).m_NumSrcLines, 0);
}

TEST(PxCnvScriptTest, AChromaLineServesBothLinesOfA420Pair)
{
    PxCnvScript script;
    ASSERT_EQ(PxCnvScriptGen(Ssse3Cpu()).Generate(Props(UYVY422_10B, 16, 2), Props(YUV420P2_10B, 16, 2), script),
              KVAPI_OK);
    const PxCnvScript::Info info = script.GetInfo();
    // Lines of the picture per line of each plane: the first plane has every line, the second one
    // line for two.
    EXPECT_EQ(info.m_DstFactors, (std::vector<int32_t>{1, 2}));
    std::vector<uint8_t> a(40), b(40), ya(20), yb(20), c(20);
    SymbolPtr10 sa(a.data(), 32), sb(b.data(), 32);
    // Even positions carry chroma and odd ones luma. The chroma values 1023 and 0 average to
    // 511.5, so the expected 511 also pins rounding down.
    for (int k = 0; k < 32; ++k) {
        sa.Set(k, k % 2 ? 100 : 1023);
        sb.Set(k, k % 2 ? 200 : 0);
    }
    PxCnvKernelArgs caller;
    caller.m_NumSrc = 1;
    caller.m_NumDst = 2;
    caller.m_Src[0] = {2, {a.data(), b.data()}, 32};
    caller.m_Dst[0] = {2, {ya.data(), yb.data()}, 16};
    // The caller offers a single chroma line although the kernel is given two line pointers.
    caller.m_Dst[1] = {1, {c.data()}, 16};
    const PxCnvScript::RunReport r = script.Run(caller);
    EXPECT_EQ(r.m_NumSrcLines, 2);
    EXPECT_EQ(r.m_NumDstLines, 2);
    const PxCnvNode& node = script.GetNode(0);
    EXPECT_EQ(node.m_Args.m_Dst[1].m_Lines[0], c.data());
    EXPECT_EQ(node.m_Args.m_Dst[1].m_Lines[1], c.data());
    EXPECT_EQ(SymbolPtr10(c.data(), 16).Get(5), 511u);
    EXPECT_EQ(SymbolPtr10(yb.data(), 16).Get(15), 200u);
}

TEST(PxCnvScriptTest, PhaseCountersCarryAPackedStream)
{
    PxCnvScript script;
    // Bit 25 adds Pack_V210 behind Uyvy10_V210; the two stages explain the two counters.
    PxCnvRequest req{Props(UYVY422_10B, 2, 1), Props(V210, 2, 1), 0, 1ull << 25};
    ASSERT_EQ(PxCnvScriptGen(Avx2Cpu()).Generate(req, script), KVAPI_OK);
    ASSERT_EQ(script.GetPhases().size(), 2u);
    std::vector<std::vector<uint8_t>> src(1, std::vector<uint8_t>(5)), dst(1, std::vector<uint8_t>(8, 0));
    SymbolPtr10 s(src[0].data(), 4);
    for (int k = 0; k < 4; ++k)
        s.Set(k, uint32_t(k + 1));
    PxCnvKernelArgs caller = Caller(src, 4, dst, 4);
    // The last counter belongs to the packing stage and must be set before the run, which reads it
    // as the starting slot and then moves it on.
    script.SetLastPhase(2);
    script.Run(caller);
    // The pack started in slot 2 of the first word and ends one symbol into the third.
    uint32_t words[2];
    std::memcpy(words, dst[0].data(), 8);
    // Slot 2 begins at bit 20, so symbol 1 lands there, and symbols 2, 3 and 4 fill slots 0 to 2
    // of the next word.
    EXPECT_EQ(words[0], 1u << 20);
    EXPECT_EQ(words[1], 2u | 3u << 10 | 4u << 20);
    // Starting at 2 and adding four symbols gives 6, which is 0 modulo the three slots of a word.
    EXPECT_EQ(script.GetPhases().back(), 0);
    script.SetFirstPhase(1);
    EXPECT_EQ(script.GetPhases().front(), 1);
    script.ResetCounters();
    EXPECT_EQ(script.GetPhases(), (std::vector<int32_t>{0, 0}));

    PxCnvScript direct;
    ASSERT_EQ(PxCnvScriptGen(Avx2Cpu()).Generate(Props(UYVY422_10B, 2, 1), Props(V210, 2, 1), direct), KVAPI_OK);
    EXPECT_EQ(direct.GetPhases().size(), 1u);  // no intermediate stage
}

} // namespace
