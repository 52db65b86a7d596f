// The input stage's conversions: the line plan of a coded frame, and whole received frames
// through the scheduler into a frame's pictures, raw buffer and ready-line count.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Matrix/MxChannelMemlessRx.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxPreProcPxCnv.h"
#include "Matrix/MxThreadPool.h"
#include "MemlessFixture.h"
#include "VidStd/MxCodedFramePropsSdi.h"

namespace Kvapi::Test {
namespace {

constexpr int kPcVs2160p50 = 50;
constexpr int kPcVs1080i50 = 67;
constexpr int kPcVs525 = 88;
constexpr int kPcVs625 = 89;

// Packs one 10-bit value repeatedly, lowest bit first and without gaps: bit b of symbol i goes to
// stream bit i * 10 + b, so symbol 1 starts at bit 2 of byte 1. The buffer needs symbols * 10 / 8
// + 1 bytes.
void PackConstant10(uint8_t* out, int symbols, uint16_t value)
{
    // The loop only ORs bits in, so the area must be zero first. With a multiple of four symbols
    // this clears one byte past the packed data: 276 symbols fill 345 bytes, and 346 are cleared.
    std::memset(out, 0, size_t(symbols) * 10 / 8 + 1);
    for (int i = 0; i < symbols; ++i)
        for (int b = 0; b < 10; ++b)
            if ((value >> b) & 1)
                out[size_t(i * 10 + b) / 8] |= uint8_t(1u << ((i * 10 + b) % 8));
}

// A received coded frame laid out as the ring holds it, and its line descriptors.
struct ReceivedFrame
{
    // All lines share one blanking value, while videoValue is called with line numbers counted
    // from 1. The descriptors point into bytes, so this object must outlive every use of them, and
    // a copy would still point into the original's storage.
    ReceivedFrame(const MxVidStdPropsSdi& props, uint16_t (*videoValue)(int line))
    {
        // ASSERT macros cannot be used in a constructor, so a failed layout is only recorded here
        // and construction goes on.
        EXPECT_EQ(MxChannelMemlessRx::BuildRxLineLayout(props, 128, layout), KVAPI_OK);
        const MxSdiLineLayout& l = layout.m_Line;
        // The spare bytes at the end leave room for the extra byte that PackConstant10 may clear
        // behind the last line.
        bytes.assign(size_t(layout.m_Lines) * size_t(l.m_Stride) + 64, 0);
        for (int n = 1; n <= layout.m_Lines; ++n) {
            uint8_t* at = bytes.data() + size_t(n - 1) * size_t(l.m_Stride);
            PackConstant10(at, l.m_HancSyms0, 0x200);  // blanking: no data flags
            // Packed after the blanking, because the clear in that call can reach the first byte
            // of this area.
            PackConstant10(at + l.m_HancBytes0 + l.m_HancBytes1, l.m_VideoSyms, videoValue(n));
            MxSdiLineBuf b;
            b.m_NumHancPlanes = l.m_NumHancPlanes;
            b.m_HancSyms0 = l.m_HancSyms0;
            b.m_Hanc0 = at;
            b.m_NumVancPlanes = l.m_NumVancPlanes;
            b.m_VancSyms0 = l.m_VancSyms0;
            b.m_Vanc0 = at + l.m_HancBytes0 + l.m_HancBytes1;
            b.m_VideoSyms = l.m_VideoSyms;
            // Blanking data and picture share one address, since the same stretch of a line
            // carries either, depending on the line number.
            b.m_Video = b.m_Vanc0;
            b.m_InRing = 1;
            lines.push_back(b);
        }
    }
    MxRxLayout layout;
    std::vector<uint8_t> bytes;
    std::vector<MxSdiLineBuf> lines;
};

uint16_t LineValue(int line)
{
    return uint16_t(64 + 4 * (line % 200));
}

// A counted row configuration, released at the end of its scope.
struct HeldRow
{
    // The object is given up through Release, not delete. Copying is disabled because a second
    // holder would release the same reference again.
    explicit HeldRow(const KvMxRowConfig& c) : m_Row(new MxRowConfig(c)) {}
    ~HeldRow() { m_Row->Release(); }
    HeldRow(const HeldRow&) = delete;
    HeldRow& operator=(const HeldRow&) = delete;
    MxRowConfig& operator*() const { return *m_Row; }
    MxRowConfig* m_Row;
};

// A test calls this once for the frame and once for the scheduler. Both calls need the same
// arguments, so that the frame's buffers fit what the scheduler is configured to produce.
KvMxRowConfig VideoRow(int pixelFormat, bool zeroCopy)
{
    KvMxRowConfig c = MemlessRow(pixelFormat);
    c.m_Video.m_ZeroCopy = zeroCopy;
    return c;
}

TEST(MxPreProcPxCnvTest, TheLinePlanMarksPiecesEndsAndDecodedLines)
{
    // Both line decoders are switched on for every standard, so it is the standard that decides
    // which lines get marked: 625 lines yield only signalling lines, 525 only caption lines, and
    // 1080i50 neither.
    KvMxRowConfig wssRow = MemlessRow();
    wssRow.m_Aux.m_DecodeAll = false;
    wssRow.m_Aux.m_Wss.m_Enable = true;
    wssRow.m_Aux.m_Line21.m_Enable = true;
    // An empty wss or line21 list demands that no line is marked, whereas an empty fieldEnds list
    // means the field ends are not compared for that standard.
    const struct
    {
        int vidStd, linkStd;
        std::vector<int> wss, line21, fieldEnds;
    } cases[] = {
        {kPcVs625, -1, {23, 336}, {}, {312, 625}},
        {kPcVs525, -1, {}, {18, 281}, {}},
        {kPcVs1080i50, -1, {}, {}, {563, 1125}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vidStd);
        HeldRow config(wssRow);
        MxPreProcPxCnvScheduler s;
        const MxVidStdPropsSdi props(KvVideoStandard{c.vidStd, 0}, c.linkStd);
        ASSERT_EQ(s.BuildLinePlan(props, *config), KVAPI_OK);
        const auto& plan = s.GetLinePlan();
        std::vector<int> wss, line21, fieldEnds;
        int video = 0, vbi = 0;
        for (const MxLinePlanEntry& e : plan) {
            if (e.m_Wss)
                wss.push_back(e.m_Line);
            if (e.m_Line21)
                line21.push_back(e.m_Line);
            if (e.m_FieldEnd)
                fieldEnds.push_back(e.m_Line);
            video += e.m_Video;
            vbi += e.m_Vbi;
            EXPECT_EQ(e.m_SubImages, std::vector<int32_t>{0});
            EXPECT_TRUE(e.m_Hanc);
        }
        EXPECT_EQ(wss, c.wss);
        EXPECT_EQ(line21, c.line21);
        if (!c.fieldEnds.empty()) {
            EXPECT_EQ(fieldEnds, c.fieldEnds);
        }
        EXPECT_TRUE(plan.back().m_FrameEnd);
        EXPECT_EQ(video + vbi + props.GetFrameProps().GetNumSwitchingLines() * 0,
                  props.GetFrameProps().GetNumVideoLines(3) + props.GetFrameProps().GetNumVbiLines(3));
        EXPECT_TRUE(s.HancActive() && s.VancActive() && s.VideoActive());
    }

    // A quad link: odd coded lines feed sub-images 2 and 3; the ends are marked on both
    // lines of a pair; with link standard 1 the active lines alternate between the halves.
    HeldRow config(MemlessRow());
    // The plan holds one entry per coded line, two for each of the 1125 picture-standard lines,
    // hence 2250. The first entry of a pair feeds sub-images 0 and 1, the second feeds 2 and 3.
    for (int linkStd : {0, 1}) {
        SCOPED_TRACE(linkStd);
        MxPreProcPxCnvScheduler s;
        ASSERT_EQ(s.BuildLinePlan(MxVidStdPropsSdi(KvVideoStandard{kPcVs2160p50, 0}, linkStd), *config), KVAPI_OK);
        const auto& plan = s.GetLinePlan();
        ASSERT_EQ(plan.size(), 2250u);
        EXPECT_EQ(plan[0].m_SubImages, (std::vector<int32_t>{0, 1}));
        EXPECT_EQ(plan[1].m_SubImages, (std::vector<int32_t>{2, 3}));
        EXPECT_EQ(plan[1].m_Line, 1);
        EXPECT_TRUE(plan[1].m_PairSecond);
        // The last pair sits at indexes 2248 and 2249. Only its second line ends the frame; the
        // first carries just the pair mark.
        EXPECT_TRUE(plan[2248].m_FrameEndPair && plan[2249].m_FrameEnd && !plan[2248].m_FrameEnd);
        EXPECT_EQ(s.Interleave2Si(), linkStd == 1);
        // Blanking entries have a negative video index and are passed over, so this collects the
        // picture rows of the first four active coded lines.
        std::vector<int> first;
        for (const MxLinePlanEntry& e : plan)
            if (e.m_VideoIndex >= 0 && first.size() < 4)
                first.push_back(e.m_VideoIndex);
        ASSERT_EQ(first.size(), 4u);
        // With 2160 rows the lower half begins at row 1080, so alternating between the halves
        // gives 0, 1080, 1, 1081, while the other link standard simply counts up.
        const std::vector<int> want = linkStd == 1 ? std::vector<int>{0, 1080, 1, 1081} : std::vector<int>{0, 1, 2, 3};
        EXPECT_EQ(first, want);
    }
}

// The parameter chooses where the conversion runs: true hands the scheduler a pool of two workers,
// false passes no pool at all. The expected results are the same for both.
class PxCnvFrameTest : public ::testing::TestWithParam<bool>
{
};

// A whole 1080i50 frame, then a second one after an abandoned half frame: the pictures
// hold each line's value, the ready count reaches every line exactly once.
TEST_P(PxCnvFrameTest, ReceivedFramesFillThePicturesAndTheReadyCount)
{
    const bool workers = GetParam();
    const MxVidStdPropsSdi props(KvVideoStandard{kPcVs1080i50, 0});
    ReceivedFrame rx(props, LineValue);
    // Build sees only the first frame, but the second is filled through the same scheduler, so
    // both are made from the same row and standard.
    MemlessFrameUnderTest first(VideoRow(UYVY422_8B, false), kPcVs1080i50);
    MemlessFrameUnderTest second(VideoRow(UYVY422_8B, false), kPcVs1080i50);
    ASSERT_EQ(first.setup, KVAPI_OK);
    // Declared before the scheduler that receives its address, so that on an early return from a
    // failed ASSERT the scheduler is destroyed first.
    MxThreadPool pool;
    if (workers) {
        ASSERT_EQ(pool.Start(2, "PxCnvTest", KvMxThreadSettings{{}, 0, 0}), KVAPI_OK);
    }
    MxPreProcPxCnvScheduler s;
    HeldRow config(VideoRow(UYVY422_8B, false));
    ASSERT_EQ(s.Build(workers ? &pool : nullptr, props, *config, first.frame.get()), KVAPI_OK);

    ASSERT_EQ(s.BeginFrame(first.frame.get()), KVAPI_OK);
    for (int n = 1; n <= 600; ++n)  // into field 2, then the frame is abandoned
        s.AddLine(n, &rx.lines[size_t(n - 1)]);
    // Begins a new frame without an EndFrame for the old one. Nothing counted for the abandoned
    // frame may carry over, so the ready count has to be back at 0.
    ASSERT_EQ(s.BeginFrame(second.frame.get()), KVAPI_OK);
    EXPECT_EQ(s.GetReady().m_NumSrcLines, 0);
    PxCnvRunReport ready;
    int lastReady = 0;
    for (int n = 1; n <= rx.layout.m_Lines; ++n) {
        ready = s.AddLine(n, &rx.lines[size_t(n - 1)]);
        // The count may lag behind the lines added, as runs are still filling or being converted,
        // but it may never fall or pass the line just added.
        EXPECT_GE(ready.m_NumSrcLines, lastReady);
        EXPECT_LE(ready.m_NumSrcLines, n);
        lastReady = ready.m_NumSrcLines;
        if (n == 563) {
            // The field end waits for everything submitted; the blanking run that goes on
            // into field 2 (lines 561 on) is still being filled.
            EXPECT_EQ(ready.m_NumSrcLines, 560);
        }
    }
    // EndFrame has to finish the last partial run and wait for the workers: right after it the
    // count must be complete, and the pictures are read without further synchronisation.
    ASSERT_EQ(s.EndFrame(), KVAPI_OK);
    EXPECT_EQ(s.GetReady().m_NumSrcLines, 1125);
    EXPECT_EQ(s.GetNumFailedTasks(), 0);

    MxDecData* dec = second.frame->m_pDecData;
    ASSERT_NE(dec, nullptr);
    int checked = 0;
    for (const MxLinePlanEntry& e : s.GetLinePlan()) {
        // A negative field index marks a line without picture content. For the others m_InField2
        // picks the field's buffer and m_VideoFieldIndex the row inside it.
        if (e.m_VideoFieldIndex < 0)
            continue;
        MxDataBufVideo* field = dec->m_pVideo[e.m_InField2];
        ASSERT_NE(field, nullptr);
        ASSERT_LT(size_t(e.m_VideoFieldIndex), field->m_LineTable.size());
        const uint8_t* p = field->m_LineTable[size_t(e.m_VideoFieldIndex)][0].m_pStart;
        const uint8_t want = uint8_t(LineValue(e.m_Line) >> 2);
        for (int i = 0; i < 3840; ++i)
            ASSERT_EQ(p[i], want) << "line " << e.m_Line << " byte " << i;
        ++checked;
    }
    // Guards against a plan without picture lines, with which the loop above would pass without
    // comparing anything.
    EXPECT_EQ(checked, 1080);
    pool.Stop();
}

INSTANTIATE_TEST_SUITE_P(OnTheStageThreadAndOnWorkers, PxCnvFrameTest, ::testing::Bool());

TEST(MxPreProcPxCnvTest, ZeroCopyPicturesPointIntoTheReceivedLines)
{
    const MxVidStdPropsSdi props(KvVideoStandard{kPcVs1080i50, 0});
    // The pictures will refer to this memory instead of owning a copy, so it is declared before
    // the frame and is destroyed after it.
    ReceivedFrame rx(props, LineValue);
    MemlessFrameUnderTest f(VideoRow(UYVY422_10B, true), kPcVs1080i50);
    ASSERT_EQ(f.setup, KVAPI_OK);
    MxPreProcPxCnvScheduler s;
    HeldRow config(VideoRow(UYVY422_10B, true));
    ASSERT_EQ(s.Build(nullptr, props, *config, f.frame.get()), KVAPI_OK);
    ASSERT_EQ(s.BeginFrame(f.frame.get()), KVAPI_OK);
    for (int n = 1; n <= rx.layout.m_Lines; ++n)
        s.AddLine(n, &rx.lines[size_t(n - 1)]);
    ASSERT_EQ(s.EndFrame(), KVAPI_OK);
    EXPECT_EQ(s.GetReady().m_NumSrcLines, 1125);
    for (const MxLinePlanEntry& e : s.GetLinePlan()) {
        if (e.m_VideoFieldIndex < 0)
            continue;
        const uint8_t* p = f.frame->m_pDecData->m_pVideo[e.m_InField2]->m_LineTable[size_t(e.m_VideoFieldIndex)][0].m_pStart;
        // Compares addresses, not contents: a path that copied the pixels correctly would still
        // fail here.
        ASSERT_EQ(p, rx.lines[size_t(e.m_Line - 1)].m_Video) << e.m_Line;
    }
}

TEST(MxPreProcPxCnvTest, AFailedRunMarksTheFrameInsteadOfEndingTheStage)
{
    const MxVidStdPropsSdi props(KvVideoStandard{kPcVs1080i50, 0});
    ReceivedFrame rx(props, LineValue);
    MemlessFrameUnderTest f(VideoRow(UYVY422_8B, false), kPcVs1080i50);
    MxThreadPool pool;
    ASSERT_EQ(pool.Start(1, "PxCnvTest", KvMxThreadSettings{{}, 0, 0}), KVAPI_OK);
    ASSERT_EQ(pool.Stop(), KVAPI_OK);  // every submission now fails
    MxPreProcPxCnvScheduler s;
    HeldRow config(VideoRow(UYVY422_8B, false));
    // Build must succeed even with the stopped pool; the failure only comes up once runs are
    // submitted.
    ASSERT_EQ(s.Build(&pool, props, *config, f.frame.get()), KVAPI_OK);
    ASSERT_EQ(s.BeginFrame(f.frame.get()), KVAPI_OK);
    // A run may be submitted while lines are added or only at the end of the frame, so neither
    // call may throw.
    for (int n = 1; n <= 30; ++n)
        EXPECT_NO_THROW(s.AddLine(n, &rx.lines[size_t(n - 1)]));
    EXPECT_NO_THROW(s.EndFrame());
    // How many runs these 30 lines make depends on the scheduler's grouping, so only a count above
    // zero is required. The frame's status is what tells its receiver about the failure.
    EXPECT_GT(s.GetNumFailedTasks(), 0);
    EXPECT_EQ(f.frame->m_Status, KV_FRMSTATUS_ERROR_INTERNAL);
}

// Starts from a default configuration instead of MemlessRow, so only the raw output is on and the
// blanking and picture paths stay inactive. A numLines of -1 covers everything up to the last
// line.
KvMxRowConfig RawRow(int startLine, int numLines)
{
    KvMxRowConfig c;
    c.m_Enable = true;
    c.m_Raw.m_Enable = true;
    c.m_Raw.m_Sdi.m_PixelFormat = 1;  // packed 10-bit
    c.m_Raw.m_Sdi.m_StartLine = startLine;
    c.m_Raw.m_Sdi.m_NumLines = numLines;
    return c;
}

// 525 lines of 1716 symbols: line L lands at byte 2145 x (L - F), its active part right
// behind its 276 EAV, HANC and SAV symbols. Lines outside the configured range are not
// written (they would land outside the buffer).
TEST(MxPreProcPxCnvTest, RawLinesLandBackToBackInTheRawBuffer)
{
    const MxVidStdPropsSdi props(KvVideoStandard{kPcVs525, 0});
    ReceivedFrame rx(props, LineValue);
    for (const auto& range : {std::pair{1, -1}, std::pair{10, 20}}) {
        SCOPED_TRACE(range.first);
        MemlessFrameUnderTest f(RawRow(range.first, range.second), kPcVs525);
        ASSERT_EQ(f.setup, KVAPI_OK);
        const KvMxRawBuf* raw = f.frame->m_pDecData->m_pRaw->m_pDesc;
        ASSERT_EQ(raw->m_StartLine, range.first);
        // Fills the buffer with a known pattern, so that bytes the scheduler should leave alone
        // can be recognised afterwards.
        std::memset(raw->m_pBuf, 0xEE, size_t(raw->m_BufSize));
        MxPreProcPxCnvScheduler s;
        HeldRow config(RawRow(range.first, range.second));
        ASSERT_EQ(s.Build(nullptr, props, *config, f.frame.get()), KVAPI_OK);
        EXPECT_FALSE(s.HancActive() || s.VancActive() || s.VideoActive());
        ASSERT_EQ(s.BeginFrame(f.frame.get()), KVAPI_OK);
        for (int n = 1; n <= rx.layout.m_Lines; ++n)
            s.AddLine(n, &rx.lines[size_t(n - 1)]);
        ASSERT_EQ(s.EndFrame(), KVAPI_OK);
        const int covered = range.second == -1 ? 525 : range.second;
        // The ready count covers only lines within the configured range: for start 10 and 20 lines
        // it ends at 20, although all 525 lines were added.
        EXPECT_EQ(s.GetReady().m_NumSrcLines, covered);
        ASSERT_GE(raw->m_BufSize, covered * 2145);
        for (int l = range.first; l < range.first + covered; ++l) {
            const uint8_t* at = raw->m_pBuf + size_t(2145) * size_t(l - range.first);
            const MxSdiLineBuf& line = rx.lines[size_t(l - 1)];
            ASSERT_EQ(std::memcmp(at, line.m_Hanc0, 345), 0) << l;
            ASSERT_EQ(std::memcmp(at + 345, line.m_Video, 1800), 0) << l;
        }
        for (int i = covered * 2145; i < raw->m_BufSize; ++i)
            ASSERT_EQ(raw->m_pBuf[i], 0xEE) << i;
    }
}

// Bit 8 makes the parity of the low nine bits even and bit 9 is its inverse, so a data word can
// never equal the 0x000 or 0x3FF that introduce packets and timing references. 0x45 has three ones
// and becomes 0x145; 0x05 has two and becomes 0x205.
uint16_t AncWord(uint16_t v)
{
    const int ones = __builtin_popcount(v & 0xFF);
    const uint16_t b8 = uint16_t(ones & 1);
    return uint16_t((v & 0xFF) | b8 << 8 | (b8 ^ 1) << 9);
}

// Same bit order and same extra cleared byte as PackConstant10, but with a separate value for each
// symbol.
void PackWords10(uint8_t* out, const std::vector<uint16_t>& words)
{
    std::memset(out, 0, words.size() * 10 / 8 + 1);
    for (size_t i = 0; i < words.size(); ++i)
        for (int b = 0; b < 10; ++b)
            if ((words[i] >> b) & 1)
                out[(i * 10 + size_t(b)) / 8] |= uint8_t(1u << ((i * 10 + size_t(b)) % 8));
}

// A 625-line HANC with its timing references and a user packet on line 10: the packet
// reaches the frame's table of contents with its words.
TEST(MxPreProcPxCnvTest, HancPacketsReachTheFrame)
{
    const MxVidStdPropsSdi props(KvVideoStandard{kPcVs625, 0});
    ReceivedFrame rx(props, LineValue);
    const MxFramePropsSdi& fp = props.GetFrameProps();
    // Only the low byte of each word survives AncWord, which replaces bits 8 and 9: 0x122 is sent
    // as 0x222. The comparison at the end therefore masks both sides to 8 bits.
    const std::vector<uint16_t> user = {0x011, 0x122, 0x233, 0x344, 0x055};
    const int hancSyms = rx.layout.m_Line.m_HancSyms0;
    ASSERT_EQ(hancSyms, fp.GetNumSymsHanc(true));
    for (int n = 1; n <= rx.layout.m_Lines; ++n) {
        std::vector<uint16_t> w(static_cast<size_t>(hancSyms), uint16_t(0));
        for (size_t i = 0; i < w.size(); ++i)
            w[i] = i % 2 == 0 ? 0x200 : 0x040;
        // Each timing reference is 0x3FF, 0, 0 and a word that depends on the line: one opens the
        // blanking and one closes it, leaving everything in between for packets.
        w[0] = 0x3FF, w[1] = 0, w[2] = 0, w[3] = uint16_t(fp.GetXyzWord(n, true));
        w[w.size() - 4] = 0x3FF, w[w.size() - 3] = 0, w[w.size() - 2] = 0;
        w[w.size() - 1] = uint16_t(fp.GetXyzWord(n, false));
        if (n == 10) {
            std::vector<uint16_t> p = {0x000, 0x3FF, 0x3FF, AncWord(0x45), AncWord(0x01), AncWord(uint16_t(user.size()))};
            for (uint16_t u : user)
                p.push_back(AncWord(u));
            // The checksum adds the low nine bits from the identifier at index 3 through the last
            // user word, leaving out the three flag words. Here the sum is 0x14A; its bit 8 is
            // set, so bit 9 stays clear and 0x14A is sent.
            uint16_t sum = 0;
            for (size_t i = 3; i < p.size(); ++i)
                sum = uint16_t((sum + p[i]) & 0x1FF);
            p.push_back(uint16_t(sum | ((~sum >> 8) & 1) << 9));
            // Places the packet directly behind the four words of the opening timing reference.
            // Its 12 words, six of header, five of data and the checksum, take positions 4 to 15.
            std::copy(p.begin(), p.end(), w.begin() + 4);
        }
        PackWords10(rx.lines[size_t(n - 1)].m_Hanc0, w);
    }
    MemlessFrameUnderTest f(MemlessRow(), kPcVs625);
    ASSERT_EQ(f.setup, KVAPI_OK);
    HeldRow config(MemlessRow());
    MxPreProcPxCnvScheduler s;
    ASSERT_EQ(s.Build(nullptr, props, *config, f.frame.get()), KVAPI_OK);
    ASSERT_EQ(s.BeginFrame(f.frame.get()), KVAPI_OK);
    for (int n = 1; n <= rx.layout.m_Lines; ++n)
        s.AddLine(n, &rx.lines[size_t(n - 1)]);
    ASSERT_EQ(s.EndFrame(), KVAPI_OK);
    EXPECT_EQ(s.GetReady().m_NumSrcLines, 625);

    KvMxAncPacket packets[4];
    // Goes in as the room in the array and comes back as the number of packets found.
    int32_t count = 4;
    ASSERT_EQ(f.frame->GetAncPackets(0x45, 0x01, packets, count, 2, -1, -1, -1, -1), KVAPI_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(packets[0].m_Line, 10);
    ASSERT_EQ(packets[0].m_NumWords, int(user.size()));
    ASSERT_NE(packets[0].m_pData, nullptr);
    for (size_t i = 0; i < user.size(); ++i)
        EXPECT_EQ(packets[0].m_pData[i] & 0xFF, user[i] & 0xFF) << i;
}

// Status bits of a 24-byte block as sample words from index at on: bit 30 carries the
// status bit, bit 3 marks the block start (when mark), the sample sits in bits 4..27.
void PutStatusBlock(KvMxAudioChannel& ch, const uint8_t (&block)[24], int at, bool mark)
{
    // 24 bytes give 192 bits, highest bit of each byte first. The 0xA5 in byte 2 sets the status
    // bit in words at + 16, 18, 21 and 23. Bits are only set, never cleared, so the words must
    // come in with bits 3 and 30 clear.
    for (int b = 0; b < 192; ++b) {
        uint32_t& w = reinterpret_cast<uint32_t&>(ch.m_pSamples[at + b]);
        if ((block[b / 8] >> (7 - b % 8)) & 1)
            w |= 1u << 30;
        if (b == 0 && mark)
            w |= 0x8;
    }
}

TEST(MxPreProcPxCnvTest, FrameAudioGetsChannelStatusSamplesAndServices)
{
    const MxVidStdPropsSdi props(KvVideoStandard{kPcVs1080i50, 0});
    MemlessFrameUnderTest f(MemlessRow(), kPcVs1080i50);
    ASSERT_EQ(f.setup, KVAPI_OK);
    HeldRow config(MemlessRow());
    MxPreProcPxCnvScheduler s;
    ASSERT_EQ(s.Build(nullptr, props, *config, f.frame.get()), KVAPI_OK);
    auto& bufs = f.frame->m_pCommonData->m_AudioBufs;
    ASSERT_GE(bufs.size(), 8u);
    ASSERT_GE(f.frame->m_Audio.m_Services.size(), 4u);
    // Long enough for one whole block from either start used below: 10 + 192 ends at word 201 and
    // 100 + 192 at word 291.
    constexpr int kWords = 300;
    for (MxDataBufAudio* b : bufs) {
        ASSERT_GE(b->m_pChannel->m_Capacity, kWords);
        b->m_pChannel->m_NumSamples = kWords;
        for (int i = 0; i < kWords; ++i)
            b->m_pChannel->m_pSamples[i] = int32_t(0x12345u << 4);
    }
    uint8_t pcmPair[24] = {0x00, 0x00, 0xA5};      // PCM, two-channel mode
    uint8_t late[24] = {0x00, 0x00, 0x5A, 0x11};
    PutStatusBlock(*bufs[0]->m_pChannel, pcmPair, 10, true);
    PutStatusBlock(*bufs[1]->m_pChannel, pcmPair, 10, false);  // its partner's start counts
    PutStatusBlock(*bufs[2]->m_pChannel, late, 100, true);
    bufs[2]->m_pChannel->m_pSamples[10] |= 0x8;                 // an earlier start, restarted
    PutStatusBlock(*bufs[3]->m_pChannel, late, 100, false);    // the partner restarted: no start
    bufs[0]->m_ChannelCfg.m_Mode = 0;
    bufs[1]->m_ChannelCfg.m_Mode = 1;
    bufs[2]->m_ChannelCfg.m_Mode = 2;
    bufs[3]->m_ChannelCfg.m_Mode = 0;
    bufs[4]->m_ChannelCfg.m_Enable = false;

    // Works directly on the sample words placed above; no line has been added to the scheduler in
    // this test.
    s.FinishAudio(*f.frame);

    const KvMxAudioChannel& c0 = *bufs[0]->m_pChannel;
    const KvMxAudioChannel& c1 = *bufs[1]->m_pChannel;
    const KvMxAudioChannel& c2 = *bufs[2]->m_pChannel;
    const KvMxAudioChannel& c3 = *bufs[3]->m_pChannel;
    EXPECT_TRUE(c0.m_ChanStatus.m_Valid);
    EXPECT_EQ(std::memcmp(c0.m_ChanStatus.m_Data, pcmPair, 24), 0);
    EXPECT_TRUE(c1.m_ChanStatus.m_Valid);
    EXPECT_EQ(std::memcmp(c1.m_ChanStatus.m_Data, pcmPair, 24), 0);
    // The start at word 10 would have had a complete block up to word 201, but the new start at
    // word 100 discards it, so the block from 100 is the one reported.
    EXPECT_TRUE(c2.m_ChanStatus.m_Valid);
    EXPECT_EQ(std::memcmp(c2.m_ChanStatus.m_Data, late, 24), 0);
    EXPECT_FALSE(c3.m_ChanStatus.m_Valid);

    // Mode 0 keeps PCM samples as 24 bits at the top, mode 1 leaves them, mode 2 drops PCM.
    EXPECT_EQ(uint32_t(c0.m_pSamples[0]), 0x12345u << 8);
    // Samples arrive in bits 4 to 27, so mode 0 moves them up by four bits while mode 1 leaves the
    // word as it was. Word 0 lies before every status block, so no status or start bit disturbs
    // the comparison.
    EXPECT_EQ(uint32_t(c1.m_pSamples[0]), 0x12345u << 4);
    EXPECT_EQ(c2.m_NumSamples, 0);
    // Without a valid channel status the samples are treated as PCM, so mode 0 keeps and shifts
    // them just as for channel 0.
    EXPECT_EQ(c3.m_NumSamples, kWords);
    EXPECT_EQ(uint32_t(c3.m_pSamples[0]), 0x12345u << 8);

    const auto& sv = f.frame->m_Audio.m_Services;
    EXPECT_EQ(sv[0].m_ChannelIdx, (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(sv[0].m_Complete);
    EXPECT_EQ(sv[0].m_Type, 2);
    EXPECT_FALSE(sv[0].m_NonPcm);
    // A service counts the samples of all its channels together, here 300 from each of two.
    EXPECT_EQ(sv[0].m_NumSamples, 2 * kWords);
    EXPECT_EQ(sv[1].m_ChannelIdx, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(sv[1].m_NumSamples, kWords);  // channel 2 dropped its samples
    EXPECT_EQ(bufs[4]->m_pChannel->m_ServiceIndex, -1);  // disabled: uses up service 2
    EXPECT_EQ(bufs[5]->m_pChannel->m_ServiceIndex, 3);
    // Pairing starts afresh behind the disabled channel, so channel 5 is joined with 6 and not
    // with 4.
    EXPECT_EQ(sv[3].m_ChannelIdx, (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(sv[3].m_SampleRate, 48000);  // no status, no control packet
    EXPECT_EQ(sv[3].m_SampleSize, 24);
}

} // namespace
} // namespace Kvapi::Test
