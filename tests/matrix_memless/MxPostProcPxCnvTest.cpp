// The output stage's conversion tasks: raw lines into the ring's two line areas (with the
// TRS words an 8-bit line cannot carry), pictures into 10-bit lines (short runs, lines the
// picture lacks), zero-copy frames left alone unless they are black reserve frames, and
// ANC lines whose builder leaves the area short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "KvMxVideoProps.h"
#include "Matrix/MxAncBuildState.h"
#include "Matrix/MxChannelMemlessTx.h"
#include "Matrix/MxThreadPool.h"
#include "VidStd/MxCodedFramePropsSdi.h"
#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxPostProcPxCnv.h"
#include "Matrix/PixelConversions/PxCnvScriptGen.h"
#include "MemlessFixture.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi::Test {
namespace {

constexpr int kOcVs1080i50 = 67;
constexpr int kOcVs625 = 89;

uint16_t OcGet10(const uint8_t* line, int i)
{
    uint16_t v = 0;
    for (int b = 0; b < 10; ++b)
        v |= uint16_t(((line[(i * 10 + b) / 8] >> ((i * 10 + b) % 8)) & 1) << b);
    return v;
}

std::unique_ptr<PixelConversions::PxCnvScript> OcScript(const KvMxFramePieceProps& src, const KvMxFramePieceProps& dst)
{
    auto script = std::make_unique<PixelConversions::PxCnvScript>();
    PixelConversions::PxCnvScriptGen gen;
    PixelConversions::PxCnvRequest request;
    request.m_SrcProps = src;
    request.m_DstProps = dst;
    EXPECT_EQ(gen.Generate(request, *script), KVAPI_OK);
    return script;
}

MxLinePlanEntry OcEntry(int line, int field2, int fieldVideoIndex, bool runEnd = false)
{
    MxLinePlanEntry e;
    e.m_Line = line;
    e.m_InField2 = field2;
    e.m_Video = true;
    e.m_VideoFieldIndex = fieldVideoIndex;
    e.m_VideoFieldEnd = runEnd;
    return e;
}

// Raw rows: each line's symbols land in the HANC and active areas; with 8-bit symbols the
// first TRS words of EAV and SAV are 0x3FF again (SD one word each, HD two).
TEST(MxPostProcPxCnvTaskRawTest, RawLinesFillBothAreasAndEightBitLinesGetTheirTrsBack)
{
    struct Case
    {
        int m_VidStd;
        int m_Format;  // 1 10-bit, 0 8-bit
    };
    for (const Case c : {Case{kOcVs625, 1}, Case{kOcVs625, 0}, Case{kOcVs1080i50, 1}, Case{kOcVs1080i50, 0}}) {
        SCOPED_TRACE(testing::Message() << c.m_VidStd << " format " << c.m_Format);
        KvMxRowConfig config;
        config.m_Enable = true;
        config.m_Raw.m_Enable = true;
        config.m_Raw.m_Sdi.m_PixelFormat = c.m_Format;
        MemlessFrameUnderTest f(config, c.m_VidStd);
        ASSERT_EQ(f.setup, KVAPI_OK);
        ASSERT_NE(f.frame->m_pEncData, nullptr);
        ASSERT_NE(f.frame->m_pEncData->m_pRaw, nullptr);
        KvMxRawBuf& raw = *f.frame->m_pEncData->m_pRaw->m_pDesc;
        ASSERT_NE(raw.m_pBuf, nullptr);
        const MxVidStdPropsSdi props(KvVideoStandard{c.m_VidStd, 0});
        const MxFramePropsSdi& fp = props.GetFrameProps();
        const int hancSyms = fp.GetNumSymsHanc(true), videoSyms = fp.GetNumSymsVideo();
        const int syms = hancSyms + videoSyms;
        const int bits = c.m_Format == 1 ? 10 : 8;
        // Every user symbol of line n: 8-bit all ones, 10-bit a value of n and its place.
        auto userSym = [&](int n, int i) -> uint16_t { return bits == 8 ? 0xFF : uint16_t((n * 37 + i * 11) & 0x3FF); };
        const int first = raw.m_StartLine, lines = 3;
        std::memset(raw.m_pBuf, 0, size_t(raw.m_BufSize));
        for (int n = first; n < first + lines; ++n)
            for (int i = 0; i < syms; ++i) {
                const int64_t bit = int64_t(bits) * syms * (n - first) + int64_t(bits) * i;
                for (int b = 0; b < bits; ++b)
                    if ((userSym(n, i) >> b) & 1)
                        raw.m_pBuf[(bit + b) / 8] |= uint8_t(1u << ((bit + b) % 8));
            }

        MxPostProcPxCnvTaskRaw task;
        ASSERT_EQ(task.Init(props, config, 8), KVAPI_OK);
        EXPECT_EQ(task.GetBitsPerSymbol(), bits);
        ASSERT_EQ(task.SetFrame(f.frame.get()), KVAPI_OK);
        std::vector<MxLinePlanEntry> entries(lines);
        std::vector<std::vector<uint8_t>> hanc(lines, std::vector<uint8_t>(size_t(hancSyms) * 10 / 8 + 8)),
            active(lines, std::vector<uint8_t>(size_t(videoSyms) * 10 / 8 + 8));
        for (int k = 0; k < lines; ++k) {
            entries[size_t(k)].m_Line = first + k;
            entries[size_t(k)].m_Raw = true;
            PxCnvSlice& s = task.CurrentSlice();
            s.m_Symbols = syms;
            s.m_Lines[0] = &entries[size_t(k)];
            s.m_Buffers.m_Dst[0].m_Lines[0] = hanc[size_t(k)].data();
            s.m_Buffers.m_Dst[1].m_Lines[0] = active[size_t(k)].data();
            task.CommitSlice();
        }
        const auto result = task.Run();
        EXPECT_EQ(result.first.m_NumDstLines, lines);
        EXPECT_EQ(result.second, &task);
        for (int k = 0; k < lines; ++k) {
            const int n = first + k;
            auto want = [&](int i) -> uint16_t {
                const uint16_t u = userSym(n, i);
                if (bits == 10)
                    return u;
                const bool trs = fp.IsSd() ? i == 0 || i == hancSyms - 4
                                           : i == 0 || i == 1 || i == hancSyms - 8 || i == hancSyms - 7;
                return trs ? 0x3FF : uint16_t(u << 2);
            };
            int wrong = 0;
            for (int i = 0; i < hancSyms; ++i)
                wrong += OcGet10(hanc[size_t(k)].data(), i) != want(i);
            for (int i = 0; i < videoSyms; ++i)
                wrong += OcGet10(active[size_t(k)].data(), i) != want(hancSyms + i);
            EXPECT_EQ(wrong, 0) << "line " << n;
        }
    }
}

struct OcVideoFixture
{
    explicit OcVideoFixture(bool zeroCopy)
        : config(MemlessRow(UYVY422_8B))
        , props(KvVideoStandard{kOcVs625, 0})
    {
        config.m_Video.m_ZeroCopy = zeroCopy;
        under = std::make_unique<MemlessFrameUnderTest>(config, kOcVs625);
        EXPECT_EQ(under->setup, KVAPI_OK);
        auto script = OcScript(props.GetVideoProps(UYVY422_8B), props.GetVideoProps(UYVY422_10B));
        if (zeroCopy)
            task = std::make_unique<MxPostProcPxCnvTaskVideoZeroCopy>(std::move(script));
        else
            task = std::make_unique<MxPostProcPxCnvTaskVideo>(std::move(script));
        EXPECT_EQ(task->InitSlices(&props, nullptr, PxCnvStageTask::kMaxLinesPerFrameTask, false), KVAPI_OK);
        // Field 1's picture: row r holds the value 16 + r in every byte.
        const KvMxPlaneBuf& p = under->frame->m_VideoBuf1.m_Planes[0];
        rows = p.m_BufSize / p.m_Pitch;
        for (int r = 0; r < rows; ++r)
            std::memset(p.m_pBuf + size_t(r) * size_t(p.m_Pitch), 16 + r % 200, size_t(p.m_Pitch));
        width = props.GetVideoProps(UYVY422_10B).m_Planes[0].m_NumSyms;
    }

    KvMxRowConfig config;
    MxVidStdPropsSdi props;
    std::unique_ptr<MemlessFrameUnderTest> under;
    std::unique_ptr<MxPostProcPxCnvTaskVideo> task;
    int rows = 0;
    int width = 0;
};

// Three lines ending a field, one run each; the last asks for a picture row beyond the
// picture and goes out black, still counted, so that the frame keeps its length.
TEST(MxPostProcPxCnvTaskVideoTest, PictureRowsBecomeTenBitLinesAndAMissingRowGoesOutBlack)
{
    OcVideoFixture fx(false);
    ASSERT_GT(fx.rows, 10);
    ASSERT_EQ(fx.task->SetFrame(fx.under->frame.get()), KVAPI_OK);
    std::vector<MxLinePlanEntry> entries = {OcEntry(23, 0, 5), OcEntry(24, 0, 6), OcEntry(25, 0, fx.rows + 3, true)};
    std::vector<std::vector<uint8_t>> out(3, std::vector<uint8_t>(size_t(fx.width) * 10 / 8 + 8, 0xEE));
    for (size_t k = 0; k < entries.size(); ++k)
        EXPECT_TRUE(fx.task->AddLine(entries[k], out[k].data(), fx.width));
    EXPECT_EQ(fx.task->GetUsedSlices(), 3);
    const auto result = fx.task->Run();
    EXPECT_EQ(result.first.m_NumDstLines, 3);
    EXPECT_EQ(result.first.m_NumSrcLines, 2);
    for (size_t k = 0; k < 3; ++k) {
        int wrong = 0;
        for (int i = 0; i < fx.width; ++i) {
            const uint16_t want = k < 2 ? uint16_t((16 + 5 + int(k)) << 2) : i % 2 == 0 ? 0x200 : 0x040;
            wrong += OcGet10(out[k].data(), i) != want;
        }
        EXPECT_EQ(wrong, 0) << "line " << k;
    }
}

// Pairs of lines interleaved into slices: a frame abandoned after the first line of a pair
// leaves that line in a slice that was never counted as used. The reset must forget it, or
// the next frame's first line is not taken and the run writes into the abandoned line.
TEST(MxPostProcPxCnvTaskVideoTest, AResetForgetsALineOfAnAbandonedPair)
{
    OcVideoFixture fx(false);
    ASSERT_GT(fx.rows, 10);
    ASSERT_EQ(fx.task->InitSlices(&fx.props, nullptr, PxCnvStageTask::kMaxLinesPerFrameTask, true), KVAPI_OK);
    ASSERT_EQ(fx.task->SetFrame(fx.under->frame.get()), KVAPI_OK);
    const size_t bytes = size_t(fx.width) * 10 / 8 + 8;
    std::vector<uint8_t> abandoned(bytes, 0xEE), first(bytes, 0xEE), second(bytes, 0xEE);
    MxLinePlanEntry pairFirst = OcEntry(23, 0, 4), nextFirst = OcEntry(23, 0, 6), nextSecond = OcEntry(24, 0, 7);
    nextSecond.m_PairSecond = true;
    EXPECT_FALSE(fx.task->AddLine(pairFirst, abandoned.data(), fx.width));
    EXPECT_EQ(fx.task->GetUsedSlices(), 0);
    fx.task->Reset();

    EXPECT_FALSE(fx.task->AddLine(nextFirst, first.data(), fx.width));
    EXPECT_TRUE(fx.task->AddLine(nextSecond, second.data(), fx.width));
    EXPECT_EQ(fx.task->GetUsedSlices(), 2);
    EXPECT_EQ(fx.task->Run().first.m_NumDstLines, 2);
    const auto holds = [&](const std::vector<uint8_t>& line, uint16_t want) {
        int wrong = 0;
        for (int i = 0; i < fx.width; ++i)
            wrong += OcGet10(line.data(), i) != want;
        return wrong;
    };
    EXPECT_EQ(holds(first, uint16_t((16 + 6) << 2)), 0);
    EXPECT_EQ(holds(second, uint16_t((16 + 7) << 2)), 0);
    EXPECT_TRUE(std::all_of(abandoned.begin(), abandoned.end(), [](uint8_t b) { return b == 0xEE; }));
}

// A user frame's lines were written in place (line 0 is mapped to its ring line) or, for a
// line the stage could not map, are copied from the frame's own picture line (line 1); a
// black reserve frame is converted.
TEST(MxPostProcPxCnvTaskVideoTest, ZeroCopyLeavesUserLinesCopiesUnmappedOnesAndConvertsReserveFrames)
{
    for (const bool reserve : {false, true}) {
        SCOPED_TRACE(reserve);
        OcVideoFixture fx(true);
        fx.under->frame->m_PoolKind = reserve ? MxFrame::kReservePool : MxFrame::kNormalPool;
        ASSERT_EQ(fx.task->SetFrame(fx.under->frame.get()), KVAPI_OK);
        std::vector<MxLinePlanEntry> entries = {OcEntry(23, 0, 2), OcEntry(24, 0, 3, true)};
        std::vector<std::vector<uint8_t>> out(2, std::vector<uint8_t>(size_t(fx.width) * 10 / 8 + 8, 0xEE));
        MxDataBufVideo* field = fx.under->frame->m_pEncData->m_pVideo[0];
        ASSERT_NE(field, nullptr);
        ASSERT_GT(field->m_LineTable.size(), 3u);
        if (!reserve)
            field->m_LineTable[2][0].m_pStart = out[0].data();  // mapped: the user wrote the ring line
        for (size_t k = 0; k < entries.size(); ++k)
            fx.task->AddLine(entries[k], out[k].data(), fx.width);
        EXPECT_EQ(fx.task->GetUsedSlices(), 2);
        const auto result = fx.task->Run();
        EXPECT_EQ(result.first.m_NumDstLines, 2);
        int wrong = 0;
        if (reserve) {
            for (size_t k = 0; k < 2; ++k)
                for (int i = 0; i < fx.width; ++i)
                    wrong += OcGet10(out[k].data(), i) != uint16_t((16 + 2 + int(k)) << 2);
        } else {
            for (uint8_t b : out[0])
                wrong += b != 0xEE;
            const int pitch = fx.under->frame->m_VideoBuf1.m_Planes[0].m_Pitch;
            for (int i = 0; i < pitch; ++i)
                wrong += out[1][size_t(i)] != 16 + 3;
        }
        EXPECT_EQ(wrong, 0);
    }
}

// A builder that writes a numbered word sequence of the length the test asks for.
class OcCountingBuilder : public MxAncBuilder
{
public:
    explicit OcCountingBuilder(const MxFramePropsSdi& props) : MxAncBuilder(props, 0) {}
    KVAPI_RESULT BuildLine(MxAncBuildState&, uint16_t* words1, uint16_t*, int32_t& size, bool) override
    {
        for (int i = 0; i < m_Produce && i < size; ++i)
            words1[i] = uint16_t(0x100 + i);
        size = std::min(size, m_Produce);
        return KVAPI_OK;
    }
    KVAPI_RESULT BuildFrame(MxAncBuildState&) override { return KVAPI_OK; }
    void FillBlanking(Cursor, const uint16_t*, const MxAncBuildState&) override {}
    KVAPI_RESULT EmbedAudio(Cursor, const uint16_t*, MxAncBuildState&) override { return KVAPI_OK; }
    KVAPI_RESULT AddAudioControl(Cursor, const uint16_t*, MxAncBuildState&) override { return KVAPI_OK; }
    void AddPayloadId(Cursor, const uint16_t*, MxAncBuildState&) override {}
    void WriteEav(Cursor, const uint16_t*, int) override {}
    void WriteSav(Cursor, const uint16_t*, int) override {}

    int m_Produce = 0;
};

// SD HANC lines: a builder that fills the area runs the script only; a short one leaves
// blanking before the last four words, which move to the area's end.
TEST(MxPostProcPxCnvTaskAncTest, ShortHancLinesAreBlankedWithTheirLastWordsAtTheEnd)
{
    const MxVidStdPropsSdi props(KvVideoStandard{kOcVs625, 0});
    const MxFramePropsSdi& fp = props.GetFrameProps();
    const int syms = fp.GetNumSymsHanc(true);
    MemlessFrameUnderTest f(MemlessRow(UYVY422_8B), kOcVs625);
    ASSERT_EQ(f.setup, KVAPI_OK);
    auto* anc = dynamic_cast<MxDataBufAnc*>(f.frame->m_pEncData->m_pAnc[0]);
    ASSERT_NE(anc, nullptr);
    const KvMxFramePieceProps src(KvMxFramePieceProps::PIECE_HANC, UYVY422_16B, syms / 2, fp.GetNumLines(), 1);
    const KvMxFramePieceProps dst(KvMxFramePieceProps::PIECE_HANC, UYVY422_10B, syms / 2, fp.GetNumLines(), 1);
    OcCountingBuilder builder(fp);
    MxAncBuildState state;
    state.m_pAncBuf = anc;
    MxPostProcPxCnvTaskAnc task(false, OcScript(src, dst), 0, &builder, &state);
    ASSERT_EQ(task.InitSlices(&props, nullptr, PxCnvStageTask::kMaxLinesPerFrameTask, false), KVAPI_OK);
    ASSERT_EQ(task.SetFrame(f.frame.get()), KVAPI_OK);
    for (const int produce : {syms, syms - 40}) {
        SCOPED_TRACE(produce);
        builder.m_Produce = produce;
        task.Reset();
        MxLinePlanEntry e;
        e.m_Line = 7;
        e.m_Hanc = true;
        std::vector<uint8_t> line(size_t(syms) * 10 / 8 + 8, 0xEE);
        PxCnvSlice& s = task.CurrentSlice();
        s.m_Symbols = syms;
        s.m_Lines[0] = &e;
        s.m_Buffers.m_Dst[0].m_NumLines = 1;
        s.m_Buffers.m_Dst[0].m_Lines[0] = line.data();
        task.CommitSlice();
        const auto result = task.Run();
        EXPECT_EQ(result.first.m_NumDstLines, 1);
        EXPECT_EQ(task.GetProduced(), produce);
        EXPECT_EQ(state.m_Line, 7);
        const int p = produce - 4;
        int wrong = 0;
        for (int i = 0; i < syms; ++i) {
            uint16_t want;
            if (produce == syms || i < p)
                want = uint16_t(0x100 + i);
            else if (i >= syms - 4)
                want = uint16_t(0x100 + p + (i - (syms - 4)));
            else
                want = i % 2 == 0 ? 0x200 : 0x040;  // blanking: chroma, luma
            wrong += OcGet10(line.data(), i) != want;
        }
        EXPECT_EQ(wrong, 0);
    }
}


// The ring's lines of one frame as the transmit channel lays them, with their descriptors.
struct OcTxLines
{
    explicit OcTxLines(const MxVidStdPropsSdi& props)
    {
        EXPECT_EQ(MxChannelMemlessTx::BuildTxLineLayout(props, 128, layout), KVAPI_OK);
        const MxSdiLineLayout& l = layout.m_Line;
        bytes.assign(size_t(layout.m_Lines) * size_t(l.m_Stride), 0xEE);
        for (int n = 0; n < layout.m_Lines; ++n) {
            uint8_t* at = bytes.data() + size_t(n) * size_t(l.m_Stride);
            MxSdiLineBuf b;
            b.m_LineHdr = l.m_LineHdrBytes > 0 ? at : nullptr;
            b.m_NumHancPlanes = l.m_NumHancPlanes;
            b.m_HancSyms0 = l.m_HancSyms0;
            b.m_Hanc0 = at + l.m_LineHdrBytes;
            b.m_NumVancPlanes = l.m_NumVancPlanes;
            b.m_VancSyms0 = l.m_VancSyms0;
            b.m_Vanc0 = b.m_Hanc0 + l.m_HancBytes0 + l.m_HancBytes1;
            b.m_VideoSyms = l.m_VideoSyms;
            b.m_Video = b.m_Vanc0;
            b.m_InRing = 1;
            lines.push_back(b);
        }
    }
    MxTxLayout layout;
    std::vector<uint8_t> bytes;
    std::vector<MxSdiLineBuf> lines;
};

struct OcHeldRow
{
    explicit OcHeldRow(const KvMxRowConfig& c) : m_Row(new MxRowConfig(c)) {}
    ~OcHeldRow() { m_Row->Release(); }
    OcHeldRow(const OcHeldRow&) = delete;
    OcHeldRow& operator=(const OcHeldRow&) = delete;
    MxRowConfig& operator*() const { return *m_Row; }
    MxRowConfig* m_Row;
};

uint8_t OcPictureValue(int field, int row)
{
    return uint8_t(field == 0 ? 16 + row % 200 : 120 + row % 100);
}

TEST(MxPostProcPxCnvSchedulerTest, TheLinePlanMarksWssLinesSubImagesAndRawRows)
{
    KvMxRowConfig wssRow = MemlessRow(UYVY422_8B);
    wssRow.m_Aux.m_Wss.m_Mode = 0;
    MxPostProcPxCnvScheduler s;
    ASSERT_EQ(s.BuildLinePlan(MxVidStdPropsSdi(KvVideoStandard{kOcVs625, 0}), *OcHeldRow(wssRow)), KVAPI_OK);
    std::vector<int> wss, fieldEnds;
    for (const MxLinePlanEntry& e : s.GetLinePlan()) {
        if (e.m_Wss)
            wss.push_back(e.m_Line);
        if (e.m_FieldEnd)
            fieldEnds.push_back(e.m_Line);
        EXPECT_TRUE(e.m_Hanc);
        EXPECT_NE(e.m_Vbi, e.m_Video) << e.m_Line;
    }
    EXPECT_EQ(wss, (std::vector<int>{23, 336}));
    EXPECT_EQ(fieldEnds, (std::vector<int>{312, 625}));

    KvMxRowConfig raw;
    raw.m_Enable = true;
    raw.m_Raw.m_Enable = true;
    ASSERT_EQ(s.BuildLinePlan(MxVidStdPropsSdi(KvVideoStandard{kOcVs625, 0}), *OcHeldRow(raw)), KVAPI_OK);
    for (const MxLinePlanEntry& e : s.GetLinePlan())
        ASSERT_TRUE(e.m_Raw && !e.m_Hanc && !e.m_Video && !e.m_Vbi) << e.m_Line;

    // A 2160-line frame of square division: lines alternate between sub-images {0, 1} and
    // {2, 3}, and the picture lines are remapped.
    ASSERT_EQ(s.BuildLinePlan(MxVidStdPropsSdi(KvVideoStandard{50, 0}, KVAPI_VIDLNK_4K_SMPTE425B),
                              *OcHeldRow(MemlessRow(UYVY422_8B))),
              KVAPI_OK);
    const auto& plan = s.GetLinePlan();
    ASSERT_GE(plan.size(), 4u);
    EXPECT_EQ(plan[0].m_SubImages, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(plan[1].m_SubImages, (std::vector<int32_t>{2, 3}));
    EXPECT_TRUE(plan[plan.size() - 2].m_FrameEndPair);
    EXPECT_FALSE(plan[plan.size() - 2].m_FrameEnd);
    EXPECT_TRUE(s.GetFieldRemap());
}

// A whole 625i50 frame into the ring's lines, on the caller's thread and on two workers:
// the ready count keeps up with each field end and reaches every line; pictures become the
// active areas, the builder's timing references the HANC areas, blanking the VANC areas.
class OcSchedulerFrameTest : public ::testing::TestWithParam<int>
{
};

TEST_P(OcSchedulerFrameTest, AFrameBecomesItsLinesAndTheReadyCountFollows)
{
    const int workers = GetParam();
    const MxVidStdPropsSdi props(KvVideoStandard{kOcVs625, 0});
    MemlessFrameUnderTest f(MemlessRow(UYVY422_8B), kOcVs625);
    ASSERT_EQ(f.setup, KVAPI_OK);
    for (int field = 0; field < 2; ++field) {
        const KvMxPlaneBuf& p = (field == 0 ? f.frame->m_VideoBuf1 : f.frame->m_VideoBuf2).m_Planes[0];
        ASSERT_NE(p.m_pBuf, nullptr);
        for (int r = 0; r < p.m_BufSize / p.m_Pitch; ++r)
            std::memset(p.m_pBuf + size_t(r) * size_t(p.m_Pitch), OcPictureValue(field, r), size_t(p.m_Pitch));
    }
    OcTxLines tx(props);
    MxThreadPool pool;
    if (workers > 0) {
        ASSERT_EQ(pool.Start(workers, "OcTest", KvMxThreadSettings{{}, 0, 0}), KVAPI_OK);
    }
    MxPostProcPxCnvScheduler s;
    ASSERT_EQ(s.Build(workers > 0 ? &pool : nullptr, props, *f.frame->GetRowConfig(), f.frame.get()), KVAPI_OK);
    ASSERT_EQ(s.BeginFrame(f.frame.get()), KVAPI_OK);
    const MxCodedFramePropsSdi coded(props);
    int last = 0;
    for (int n = 1; n <= tx.layout.m_Lines; ++n) {
        const PxCnvRunReport r = s.AddLine(n, &tx.lines[size_t(n - 1)]);
        EXPECT_EQ(r.m_NumSrcLines, n);
        EXPECT_GE(r.m_NumDstLines, last);
        last = r.m_NumDstLines;
        if (n == coded.GetLastLine(1)) {
            // The field end waits for every task; the blanking run that goes on into
            // field 2 is still being filled.
            EXPECT_EQ(r.m_NumDstLines, coded.GetLastVideoLine(1));
        }
    }
    EXPECT_EQ(s.GetReadyLines(), tx.layout.m_Lines);
    EXPECT_EQ(s.GetNumFailedTasks(), 0);
    EXPECT_EQ(f.frame->m_Status, KV_FRMSTATUS_OK);

    int videoLines = 0, wrong = 0;
    for (int n = 1; n <= tx.layout.m_Lines; ++n) {
        const MxLinePlanEntry& e = s.GetLinePlan()[size_t(n - 1)];
        const MxSdiLineBuf& b = tx.lines[size_t(n - 1)];
        const int c = b.m_HancSyms0;
        // EAV at the start of the HANC area, SAV at its end.
        wrong += OcGet10(b.m_Hanc0, 0) != 0x3FF || OcGet10(b.m_Hanc0, 1) != 0 || OcGet10(b.m_Hanc0, 2) != 0;
        wrong += OcGet10(b.m_Hanc0, c - 4) != 0x3FF || OcGet10(b.m_Hanc0, c - 3) != 0;
        if (e.m_Video) {
            ++videoLines;
            const uint16_t want = uint16_t(OcPictureValue(e.m_InField2, e.m_VideoFieldIndex) << 2);
            for (int i = 0; i < b.m_VideoSyms; ++i)
                wrong += OcGet10(b.m_Video, i) != want;
        } else {
            wrong += OcGet10(b.m_Vanc0, 0) != 0x200 || OcGet10(b.m_Vanc0, 1) != 0x040;
        }
    }
    EXPECT_EQ(videoLines, 576);
    EXPECT_EQ(wrong, 0);
    pool.Stop();
}

INSTANTIATE_TEST_SUITE_P(Workers, OcSchedulerFrameTest, ::testing::Values(0, 2));

// Every submission fails (the pool is stopped): the stage goes on, the lines still count so
// that the frame keeps its length, and the frame reports the failure.
TEST(MxPostProcPxCnvSchedulerTest, FailedTasksAreCaughtAtCollectAndTheFrameReportsThem)
{
    const MxVidStdPropsSdi props(KvVideoStandard{kOcVs625, 0});
    MemlessFrameUnderTest f(MemlessRow(UYVY422_8B), kOcVs625);
    ASSERT_EQ(f.setup, KVAPI_OK);
    OcTxLines tx(props);
    MxThreadPool pool;
    ASSERT_EQ(pool.Start(1, "OcTest", KvMxThreadSettings{{}, 0, 0}), KVAPI_OK);
    ASSERT_EQ(pool.Stop(), KVAPI_OK);
    MxPostProcPxCnvScheduler s;
    ASSERT_EQ(s.Build(&pool, props, *f.frame->GetRowConfig(), f.frame.get()), KVAPI_OK);
    ASSERT_EQ(s.BeginFrame(f.frame.get()), KVAPI_OK);
    for (int n = 1; n <= tx.layout.m_Lines; ++n)
        s.AddLine(n, &tx.lines[size_t(n - 1)]);
    EXPECT_EQ(s.GetReadyLines(), tx.layout.m_Lines);
    EXPECT_GT(s.GetNumFailedTasks(), 0);
    EXPECT_EQ(f.frame->m_Status, KV_FRMSTATUS_ERROR_INTERNAL);
    EXPECT_EQ(s.Abort(), KVAPI_OK);
}

} // namespace
} // namespace Kvapi::Test
