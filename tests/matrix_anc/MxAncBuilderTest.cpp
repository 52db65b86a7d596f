// Build states and builders: per-line decisions from the standard and row, timing
// references against BT.656 / ST 292 framing, payload identifier, frame packets, blanking,
// reference mode and the packet scan.
#include <gtest/gtest.h>

#include <vector>

#include "../matrix_public/MatrixFrameFixture.h"
#include "KvFrameBufTrPars.h"
#include "KvMxVideoProps.h"
#include "KvapiVidStd.h"
#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxAncToc.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxRowConfig.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "VidStd/SdiVideoProps.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

// Owns the creating reference to a MxDataBufAnc and drops it at the end of the scope, so a failed
// ASSERT, which returns early, still releases the buffer. Do not copy a Held: both copies would
// release the same reference.
struct Held
{
    Held() : m_Buf(new MxDataBufAnc()) {}
    ~Held() { m_Buf->Release(); }
    MxDataBufAnc* operator->() const { return m_Buf; }
    MxDataBufAnc* m_Buf;
};

// The same idea for a row configuration. The reference dropped here is the creator's own, so a
// frame that is given m_Row needs an AddRef of its own first.
struct RowRef
{
    explicit RowRef(const KvMxRowConfig& c) : m_Row(new MxRowConfig(c)) {}
    ~RowRef() { m_Row->Release(); }
    MxRowConfig* m_Row;
};

std::vector<int> FlaggedLines(const MxAncBuildState& s, uint8_t MxAncLineFlags::*flag)
{
    std::vector<int> lines;
    for (size_t i = 0; i < s.m_LineFlags.size(); i++)
        if (s.m_LineFlags[i].*flag)
            lines.push_back(int(i) + 1);
    return lines;
}

TEST(MxAncBuildStateTest, LineDecisionsFollowStandardAndRow)
{
    KvMxRowConfig c;
    c.m_Aux.m_Enable = true;
    c.m_Aux.m_VidIndex.m_Mode = 0;
    c.m_Aux.m_Vitc.m_Mode = 1;
    c.m_Aux.m_Teletext.m_Mode = 0;
    RowRef row(c);
    // Expected lines for fields 1 and 2 of each service. The 625-line teletext count is 17 lines
    // (6 to 22) plus 18 lines (318 to 335); the 1080-line standard gets none of the three services
    // although the row asks for them.
    const struct { int code; std::vector<int> vi1, vi2, vitc1, vitc2; size_t teletext; } cases[] = {
        {KVAPI_VIDSTD_525I59_94, {11}, {274}, {11}, {274}, 0},
        {KVAPI_VIDSTD_625I50, {19}, {332}, {9}, {322}, 17 + 18},
        {KVAPI_VIDSTD_1080I50, {}, {}, {}, {}, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.code);
        MxAncBuildState s;
        // The link is passed as -1 here and must end up as link 0 in the state.
        ASSERT_EQ(s.Configure(MxVidStdPropsSdi(KvVideoStandard{t.code, 0}), row.m_Row, -1, false), KVAPI_OK);
        EXPECT_TRUE(s.m_Configured);
        EXPECT_EQ(s.m_Link, 0);
        EXPECT_EQ(FlaggedLines(s, &MxAncLineFlags::m_VidIndex1), t.vi1);
        EXPECT_EQ(FlaggedLines(s, &MxAncLineFlags::m_VidIndex2), t.vi2);
        EXPECT_EQ(FlaggedLines(s, &MxAncLineFlags::m_Vitc1), t.vitc1);
        EXPECT_EQ(FlaggedLines(s, &MxAncLineFlags::m_Vitc2), t.vitc2);
        const auto tt = FlaggedLines(s, &MxAncLineFlags::m_Teletext);
        EXPECT_EQ(tt.size(), t.teletext);
        // front() and back() are undefined on an empty vector, so the positions are looked at only
        // when there are teletext lines. Index 16 is the last of the 17 lines in field 1 and index
        // 17 the first in field 2.
        if (!tt.empty()) {
            EXPECT_EQ(tt.front(), 6);
            EXPECT_EQ(tt[16], 22);
            EXPECT_EQ(tt[17], 318);
            EXPECT_EQ(tt.back(), 335);
        }
        EXPECT_TRUE(FlaggedLines(s, &MxAncLineFlags::m_Audio).empty());  // audio embedding off
    }

    // A configured VITC line wins; the other keeps its default.
    c.m_Aux.m_Vitc.m_Line1 = 15;
    RowRef vitc(c);
    MxAncBuildState s;
    ASSERT_EQ(s.Configure(MxVidStdPropsSdi(KvVideoStandard{KVAPI_VIDSTD_625I50, 0}), vitc.m_Row, 0, false), KVAPI_OK);
    EXPECT_EQ(FlaggedLines(s, &MxAncLineFlags::m_Vitc1), std::vector<int>{15});
    EXPECT_EQ(FlaggedLines(s, &MxAncLineFlags::m_Vitc2), std::vector<int>{322});
    // Payload identifier on the third line after each switching line (625: 6 and 319),
    // none when suppressed or not wanted.
    EXPECT_EQ(FlaggedLines(s, &MxAncLineFlags::m_PayloadId), (std::vector<int>{9, 322}));
    // Same state, standard and row, but the last argument is now true: this alone takes the
    // payload identifier away. It also shows that a second Configure rebuilds the flags instead of
    // adding to the old ones.
    ASSERT_EQ(s.Configure(MxVidStdPropsSdi(KvVideoStandard{KVAPI_VIDSTD_625I50, 0}), vitc.m_Row, 0, true), KVAPI_OK);
    EXPECT_TRUE(FlaggedLines(s, &MxAncLineFlags::m_PayloadId).empty());
    // This time the argument stays false and m_Reserved3 of the row removes the identifier. Audio
    // is switched on in the same row for the control and audio checks below.
    c.m_Aux.m_Reserved3 = true;
    c.m_Audio.m_Enable = true;
    RowRef suppressed(c);
    ASSERT_EQ(s.Configure(MxVidStdPropsSdi(KvVideoStandard{KVAPI_VIDSTD_625I50, 0}), suppressed.m_Row, 0, false), KVAPI_OK);
    EXPECT_TRUE(FlaggedLines(s, &MxAncLineFlags::m_PayloadId).empty());
    // Control packets go on the second line after each switching line: 6 + 2 = 8 and 319 + 2 =
    // 321. Audio data is expected on all but two of the 625 lines.
    EXPECT_EQ(FlaggedLines(s, &MxAncLineFlags::m_Control), (std::vector<int>{8, 321}));
    EXPECT_EQ(FlaggedLines(s, &MxAncLineFlags::m_Audio).size(), 625u - 2u);

    // Invalid properties leave the state alone.
    const auto before = s.m_LineFlags.size();
    // Link 3 is passed with the invalid properties, so a state that stored the link before
    // checking the standard would show 3 here instead of 0.
    EXPECT_EQ(s.Configure(MxVidStdPropsSdi(), suppressed.m_Row, 3, false), KVAPI_E_NO_VIDSTD);
    EXPECT_EQ(s.m_Link, 0);
    EXPECT_EQ(s.m_LineFlags.size(), before);
}

TEST(MxAncBuildStateTest, LevelBFlagsAndPayloadIdentifiers)
{
    KvMxRowConfig c;
    c.m_Aux.m_Enable = true;
    // One pair per link, with the identifier of stream A first and of stream B second. Configuring
    // link 1 below must therefore pick 0x33333333 and 0x44444444.
    c.m_Aux.m_Vpid = {{0x11111111u, 0x22222222u}, {0x33333333u, 0x44444444u}};
    RowRef row(c);
    const MxVidStdPropsSdi levelB(KvVideoStandard{KVAPI_VIDSTD_1080P50B, 0});
    MxAncBuildState s;
    ASSERT_EQ(s.Configure(levelB, row.m_Row, 1, false), KVAPI_OK);
    EXPECT_TRUE(s.m_LevelB);
    EXPECT_EQ(s.m_LevelBPhase, 2);
    EXPECT_EQ(s.m_PayloadIdUsedA, 0x33333333u);
    EXPECT_EQ(s.m_PayloadIdUsedB, 0x44444444u);
    // Two links of four groups each. The packet identifiers repeat after four groups: group 5 uses
    // row 5 - 4 = 1, which gives 0xE6 for audio data and 0xE2 for control.
    EXPECT_EQ(s.m_AudioGroups.size(), 8u);
    EXPECT_EQ(s.m_AudioGroups[5].m_DataInfo.m_Did, 0xE6);  // groups 4-7 take rows 0-3
    EXPECT_EQ(s.m_AudioGroups[5].m_ControlInfo.m_Did, 0xE2);

    // Line 1's flags sit at link line 1125 in phase 1 and 563 in phase 2; lines 2 and 3 share link line 1.
    s.m_LineFlags.assign(s.m_LineFlags.size(), MxAncLineFlags());
    // The table was just cleared, so a flag that GetLineFlags returns can only come from one of
    // these three entries. A different flag is used in each place, which tells a wrong phase or a
    // wrong index from the right one.
    s.m_LineFlags[1124].m_Vitc1 = 1;
    s.m_LineFlags[562].m_Vitc2 = 1;
    s.m_LineFlags[0].m_Teletext = 1;
    s.m_LevelBPhase = 1;
    EXPECT_TRUE(s.GetLineFlags(1)->m_Vitc1);
    EXPECT_TRUE(s.GetLineFlags(2)->m_Teletext);
    EXPECT_TRUE(s.GetLineFlags(3)->m_Teletext);
    s.m_LevelBPhase = 2;
    EXPECT_TRUE(s.GetLineFlags(1)->m_Vitc2);

    // The row holds identifiers for links 0 and 1 only. For link 2 the state falls back to the
    // computed ones, where the last argument of ComputeSdiPayloadId tells stream B from stream A.
    MxAncBuildState other;
    ASSERT_EQ(other.Configure(levelB, row.m_Row, 2, false), KVAPI_OK);
    EXPECT_EQ(other.m_PayloadIdUsedA, ComputeSdiPayloadId(levelB.GetVidStd(), -1, 2, false));
    EXPECT_EQ(other.m_PayloadIdUsedB, ComputeSdiPayloadId(levelB.GetVidStd(), -1, 2, true));
}

// BeginFrame on a fresh state configures it from the frame's standard and row, so no earlier
// Configure call is needed. The test goes through the failing cases first and uses the same state
// again, which shows that a failed bind does not block a later good one.
TEST(MxAncBuildStateTest, BindingConfiguresOnTheFirstFrame)
{
    TestFrameCollection collection;
    TestFrame frame(&collection, 0, KvVideoStandard{KVAPI_VIDSTD_625I50, 0}, -1);
    TestCommonData* common = new TestCommonData(&frame);
    frame.AddFrameData(common);
    KvMxRowConfig c;
    c.m_Aux.m_Enable = true;
    c.m_Aux.m_Teletext.m_Mode = 0;
    std::vector<MxTeletextLine> teletext(1);

    MxAncBuildState s;
    // Without a row the call fails, but the frame pointer is already stored by then. A caller must
    // go by the result or m_Configured, not by m_pFrame being set.
    EXPECT_EQ(s.BeginFrame(frame, nullptr, nullptr, nullptr, nullptr, &teletext), KVAPI_E_INTERNAL);
    EXPECT_FALSE(s.m_Configured);
    EXPECT_EQ(s.m_pFrame, &frame);
    frame.m_pRowConfig = &c;  // not an MxRowConfig
    EXPECT_EQ(s.BeginFrame(frame, nullptr, nullptr, nullptr, nullptr, &teletext), KVAPI_E_INTERNAL);
    RowRef row(c);
    row.m_Row->AddRef();  // the frame holds a reference
    frame.m_pRowConfig = row.m_Row;
    ASSERT_EQ(s.BeginFrame(frame, nullptr, nullptr, nullptr, nullptr, &teletext), KVAPI_OK);
    EXPECT_TRUE(s.m_Configured);
    EXPECT_EQ(s.m_pTeletext, &teletext);
    EXPECT_TRUE(FlaggedLines(s, &MxAncLineFlags::m_PayloadId).empty());  // engine path: never

    // The memless variant gets neither packet list nor teletext as arguments and takes both from
    // the frame: list 0 of its common data and the frame's own teletext lines. Unlike the engine
    // path it does place the payload identifier.
    MxAncBuildState m;
    m.m_TocCursor[2] = 7;
    ASSERT_EQ(m.BeginFrameMemless(frame, nullptr), KVAPI_OK);
    EXPECT_EQ(m.m_pToc, &common->m_AncToc[0]);
    EXPECT_EQ(m.m_pTeletext, &frame.m_TeletextLines);
    EXPECT_EQ(FlaggedLines(m, &MxAncLineFlags::m_PayloadId), (std::vector<int>{9, 322}));
    m.m_TocCursor[2] = 7;
    m.m_Line = 40;
    ASSERT_EQ(m.BeginFrameMemless(frame, nullptr), KVAPI_OK);
    EXPECT_EQ(m.m_TocCursor[2], 0);
    EXPECT_EQ(m.m_Line, 1);

    TestFrame invalid(&collection, 0, KvVideoStandard{-1, 0}, -1);
    // The second frame needs a reference of its own, beside the one that the first frame holds and
    // the one that RowRef releases.
    row.m_Row->AddRef();
    invalid.m_pRowConfig = row.m_Row;
    MxAncBuildState n;
    EXPECT_EQ(n.BeginFrame(invalid, nullptr, nullptr, nullptr, nullptr, nullptr), KVAPI_E_NO_VIDSTD);
    EXPECT_FALSE(n.m_Configured);
}

// BT.656 (625 lines) and 1125-line interlaced framing: field 2 and vertical blanking.
struct TrsModel
{
    // First line of field 2. The model is written down apart from the library's tables, so that
    // the builder is checked against the framing and not against itself.
    int m_Lines, m_Field2Start;
    std::vector<std::pair<int, int>> m_Blank;
    uint16_t Xyz(int line, bool eav) const
    {
        const int f = line >= m_Field2Start ? 1 : 0;
        int v = 0;
        for (const auto& b : m_Blank)
            v |= line >= b.first && line <= b.second;
        const int h = eav ? 1 : 0;
        // Indexed by F, V and H as a three-bit number with F on top. The protection bits are
        // already part of the words, so the order of the table must not change.
        static const uint16_t kWords[8] = {0x200, 0x274, 0x2AC, 0x2D8, 0x31C, 0x368, 0x3B0, 0x3C4};
        return kWords[f << 2 | v << 1 | h];
    }
};
const TrsModel kModel625{625, 313, {{1, 22}, {311, 335}, {624, 625}}};
const TrsModel kModel1125{1125, 564, {{1, 20}, {561, 583}, {1124, 1125}}};

TEST(MxAncBuilderTest, TimingWordsAndPayloadPacket)
{
    const MxFramePropsSdi hd(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
    const auto sd = MxAncBuilder::Create(MxFramePropsSdi(KvVideoStandard{KVAPI_VIDSTD_625I50, 0}));
    // Create chooses between the SD and the HD builder by the frame properties. The 625-line
    // standard gives the SD one, 720 and 1080 lines the HD one.
    EXPECT_FALSE(sd->IsHd());
    EXPECT_TRUE(MxAncBuilder::Create(MxFramePropsSdi(KvVideoStandard{KVAPI_VIDSTD_720P50, 0}))->IsHd());
    const auto b = MxAncBuilder::Create(hd);
    ASSERT_TRUE(b->IsHd());
    for (int line = 1; line <= 1125; line++) {
        ASSERT_EQ(b->GetXyz(line, false), kModel1125.Xyz(line, false)) << line;
        ASSERT_EQ(b->GetXyz(line, true), kModel1125.Xyz(line, true)) << line;
    }
    for (int line = 1; line <= 625; line++)
        ASSERT_EQ(sd->GetXyz(line, true), kModel625.Xyz(line, true)) << line;

    const struct { int line; uint16_t ln0, ln1; } eavs[] = {{100, 0x190, 0x200}, {1125, 0x194, 0x220}, {1, 0x204, 0x200}};
    for (const auto& e : eavs) {
        // One word more than an HD EAV needs, so a builder that ran on would show in the cursor.
        // The last two of the eight words are the places of the line CRC, which the builder fills
        // with 0x200.
        uint16_t w[9] = {};
        uint16_t* cur = w;
        b->WriteEav(cur, w + 9, e.line);
        EXPECT_EQ(cur - w, 8);
        EXPECT_EQ(std::vector<uint16_t>(w, w + 8), (std::vector<uint16_t>{0x3FF, 0, 0, kModel1125.Xyz(e.line, true), e.ln0, e.ln1, 0x200, 0x200}));
    }
    uint16_t w[12] = {};
    uint16_t* cur = w;
    // Eleven words: flag, DID, SDID, count, four data words and the checksum place, which holds
    // 0x0CC. The identifier goes out lowest byte first. Bit 8 makes the parity even and bit 9 is
    // its inverse: 0x89 has three ones and becomes 0x189, while 0xC0 has two and becomes 0x2C0.
    // The twelfth word stays 0.
    b->WritePayloadIdPacket(cur, w + 12, 0x01C08589u);
    EXPECT_EQ(std::vector<uint16_t>(w, w + 12), (std::vector<uint16_t>{0x000, 0x3FF, 0x3FF, 0x241, 0x101, 0x104, 0x189, 0x185, 0x2C0, 0x101, 0x0CC, 0}));
    cur = w;
    // The packet needs 11 words and has 10. The cursor must stay put, because the caller carries
    // on writing from there.
    b->WritePayloadIdPacket(cur, w + 10, 1);  // no room: nothing written
    EXPECT_EQ(cur, w);
}

TEST(MxAncBuilderTest, PacketScan)
{
    // The last column is where the cursor stands afterwards. With a hit it is the first word of
    // the flag. Without one it is a ones-like word that is not part of a flag, such as the start
    // of a timing reference or a run of 0x3FF, or else the end of the words.
    const struct { std::vector<uint16_t> words; bool found; int at; } cases[] = {
        {{0x040, 0x000, 0x3FF, 0x3FF}, true, 1},
        {{0x3FF, 0x000, 0x000, 0x274}, false, 0},
        {{0x200, 0x040, 0x200, 0x3FF, 0x3FF, 0x3FF, 0x3FF}, false, 3},
        {{0x200, 0x040, 0x200, 0x040, 0x003, 0x3FC, 0x3FD}, true, 4},  // zero- and ones-like words
        {{0x200, 0x040, 0x200, 0x040, 0x200}, false, 5},
        {{0x040, 0x000, 0x3FF}, false, 3},  // flag cut by the end
    };
    for (const auto& c : cases) {
        const uint16_t* cur = c.words.data();
        EXPECT_EQ(MxAncBuilder::FindNextAncFlag(cur, c.words.data() + c.words.size()), c.found);
        EXPECT_EQ(cur - c.words.data(), c.at);
    }
    // A flag at every offset of a blank line is found at its place.
    for (int at = 0; at < 20; at++) {
        // The flag takes three words, so the last offset, 19, uses words 19 to 21 of the 24 and
        // leaves blanking behind it.
        std::vector<uint16_t> line(24, 0x200);
        line[size_t(at)] = 0;
        line[size_t(at) + 1] = line[size_t(at) + 2] = 0x3FF;
        const uint16_t* cur = line.data();
        EXPECT_TRUE(MxAncBuilder::FindNextAncFlag(cur, line.data() + line.size())) << at;
        EXPECT_EQ(cur - line.data(), at);
    }
}

// Offers a 625-line frame with common data and memory for ancillary packets. The member
// initialisers use one another, so the collection must stay declared before the frame and the
// frame before the common data.
class AncFrameTest : public ::testing::Test
{
protected:
    AncFrameTest() { m_Frame.AddFrameData(m_Common); }
    void AddPacket(int did, int sdid, std::vector<uint16_t> data, int line, int space, int stream)
    {
        // The packet points into this vector, so the words are kept for the life of the fixture.
        // Growth of m_Data moves the inner vectors, which leaves their storage and thus the
        // earlier pointers in place.
        m_Data.push_back(std::move(data));
        KvMxAncPacket p;
        p.m_Did = did;
        p.m_Sdid = sdid;
        p.m_NumWords = int(m_Data.back().size());
        p.m_pData = m_Data.back().data();
        p.m_Line = line;
        ASSERT_EQ(m_Common->m_AncToc[0].AddPacket(p, space, stream, *m_Common), KVAPI_OK);
    }
    TestFrameCollection m_Collection;
    TestFrame m_Frame{&m_Collection, 0, KvVideoStandard{KVAPI_VIDSTD_625I50, 0}, -1};
    TestCommonData* m_Common = new TestCommonData(&m_Frame);
    std::vector<uint16_t> m_Memory = std::vector<uint16_t>(4096);
    std::vector<std::vector<uint16_t>> m_Data;
    void SetUp() override
    {
        // Must be in place before the first AddPacket. SetUp runs ahead of the test body, so the
        // tests can add packets at once.
        m_Common->m_pAncMemory = m_Memory.data();
        m_Common->m_AncMemorySize = int(m_Memory.size());
    }
};

TEST_F(AncFrameTest, SdHancLinesCarryReferencesPayloadPacketsAndBlanking)
{
    const MxVidStdPropsSdi props(KvVideoStandard{KVAPI_VIDSTD_625I50, 0});
    AddPacket(0x61, 0x02, {1, 2, 3}, 10, 2, -1);
    AddPacket(0x62, 0x02, {4}, 10, 2, -1);
    AddPacket(0x63, 0x02, {}, 10, 2, -1);
    AddPacket(0x64, 0x02, {}, 11, 2, -1);
    AddPacket(0x65, 0x02, {}, 11, 2, 2);  // another stream: not in SD
    m_Common->m_AncToc[0].MarkPackets(0x62, 0x02, 1, -1, 2, -1, 1);
    m_Common->m_AncToc[0].MarkPackets(0x63, 0x02, 1, -1, 2, -1, 2);

    Held buf;
    ASSERT_EQ(buf->ConfigureHanc(KvMxVancProps(UYVY422_16B, 144, 625, 1), -1), KVAPI_OK);
    ASSERT_EQ(buf->AllocFromFrame(m_Frame), KVAPI_OK);
    MxAncBuildState s;
    // No row is needed for a build: timing references, listed packets and the payload identifier
    // are still produced.
    ASSERT_EQ(s.Configure(props, nullptr, 0, false), KVAPI_OK);
    ASSERT_EQ(s.BeginFrame(m_Frame, buf.m_Buf, &m_Common->m_AncToc[0], nullptr, nullptr, nullptr), KVAPI_OK);
    const auto b = MxAncBuilder::Create(props.GetFrameProps());
    ASSERT_EQ(b->Build(s), KVAPI_OK);
    EXPECT_FALSE(s.m_RefMode);
    // With this fixed layout the whole buffer counts as used: 288 words for each of the 625 lines,
    // 180000 in total.
    EXPECT_EQ(buf->GetUsedSymbols(), 288 * 625);

    const uint16_t* words = reinterpret_cast<const uint16_t*>(buf->m_Planes[0].m_pData);
    const uint32_t vpid = ComputeSdiPayloadId(props.GetVidStd(), -1, 0, false);
    for (int line = 1; line <= 625; line++) {
        SCOPED_TRACE(line);
        // Lines have a fixed pitch of 288 words: 4 for the EAV, 280 for packets and blanking, 4
        // for the SAV. This is what makes direct indexing possible here, unlike in reference mode.
        const uint16_t* w = words + (line - 1) * 288;
        ASSERT_EQ(std::vector<uint16_t>(w, w + 4), (std::vector<uint16_t>{0x3FF, 0, 0, kModel625.Xyz(line, true)}));
        ASSERT_EQ(std::vector<uint16_t>(w + 284, w + 288), (std::vector<uint16_t>{0x3FF, 0, 0, kModel625.Xyz(line, false)}));
        std::vector<uint16_t> body;
        if (line == 9 || line == 322)
            body = {0x000, 0x3FF, 0x3FF, 0x241, 0x101, 0x104, MxAncWords::ParityWord(int(vpid & 0xFF)),
                    MxAncWords::ParityWord(int(vpid >> 8 & 0xFF)), MxAncWords::ParityWord(int(vpid >> 16 & 0xFF)),
                    MxAncWords::ParityWord(int(vpid >> 24)), 0x0CC};
        // DID, SDID and count get their parity bits (0x61 becomes 0x161, a count of 3 becomes
        // 0x203), while the data words 1, 2, 3 and 4 are sent as they were given. The second
        // packet follows the first without a gap.
        if (line == 10)
            body = {0, 0x3FF, 0x3FF, 0x161, 0x102, 0x203, 1, 2, 3, 0x0CC, 0, 0x3FF, 0x3FF, 0x180, 0x102, 0x101, 4, 0x0CC};
        if (line == 11)
            body = {0, 0x3FF, 0x3FF, 0x164, 0x102, 0x200, 0x0CC};
        ASSERT_EQ(std::vector<uint16_t>(w + 4, w + 4 + body.size()), body);
        // Blanking fills the rest; with an odd count it starts with a luma word.
        for (size_t k = 4 + body.size(); k < 284; k++)
            ASSERT_EQ(w[k], (284 - k) % 2 == 1 ? 0x040 : 0x200) << k;
    }
}

TEST_F(AncFrameTest, HdReferenceModeKeepsStreamsEquallyLong)
{
    // A frame of its own, since the fixture's frame is a 625-line one. The packet list still comes
    // from the fixture's common data and is handed to BeginFrame directly.
    TestFrame hdFrame{&m_Collection, 0, KvVideoStandard{KVAPI_VIDSTD_1080I50, 0}, -1};
    const MxVidStdPropsSdi props(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
    AddPacket(0x61, 0x02, std::vector<uint16_t>(11, 0x155), 5, 2, 2);  // 18 words on Y only
    AddPacket(0x62, 0x02, {7}, 6, 2, 1);                                 // 8 words on C only
    AddPacket(0x63, 0x02, {}, 1, 2, 2);
    m_Common->m_AncToc[0].Sort();

    Held buf;
    // In this transfer mode lines are packed: each is only as long as its contents. The last
    // argument is 1 for HD, which gives separate planes for Y and C.
    KvFrameBufTrParsAnc2 pars(2, 1, 1);
    pars.Init(0, nullptr, 0, 128, 1, 1125);
    ASSERT_EQ(buf->ConfigureFromTransferPars(pars, props.GetFrameProps(), -1), KVAPI_OK);
    ASSERT_EQ(buf->AllocFromFrame(hdFrame), KVAPI_OK);
    MxAncBuildState s;
    ASSERT_EQ(s.Configure(props, nullptr, 0, false), KVAPI_OK);
    ASSERT_EQ(s.BeginFrame(hdFrame, buf.m_Buf, &m_Common->m_AncToc[0], nullptr, nullptr, nullptr), KVAPI_OK);
    const auto b = MxAncBuilder::Create(props.GetFrameProps());
    ASSERT_EQ(b->Build(s), KVAPI_OK);
    EXPECT_TRUE(s.m_RefMode);

    const uint16_t* y = reinterpret_cast<const uint16_t*>(buf->m_Planes[0].m_pData);
    const uint16_t* c = reinterpret_cast<const uint16_t*>(buf->m_Planes[1].m_pData);
    // One offset serves both planes. Lines differ in length, so the position can only be found by
    // walking, and it stays right only if Y and C grow by the same number of words on every line.
    size_t at = 0;
    for (int line = 1; line <= 1125; line++) {
        SCOPED_TRACE(line);
        for (const uint16_t* w : {y, c})
            ASSERT_EQ(std::vector<uint16_t>(w + at, w + at + 4), (std::vector<uint16_t>{0x3FF, 0, 0, kModel1125.Xyz(line, true)}));
        ASSERT_EQ(y[at + 4], (line & 0x7F) << 2 | ((line & 0x40) == 0 ? 0x200 : 0));
        at += 8;
        size_t body = 0;
        if (line == 10 || line == 572) {  // payload identifier on Y; C filled to match
            ASSERT_EQ(y[at + 3], 0x241);
            ASSERT_EQ(c[at], 0x200);
            body = 11;
        }
        if (line == 5) {
            ASSERT_EQ(y[at + 3], 0x161);
            ASSERT_EQ(y[at + 6], 0x155);
            for (size_t k = 0; k < 18; k++)
                ASSERT_EQ(c[at + k], 0x200) << k;
            body = 18;
        }
        if (line == 6) {
            ASSERT_EQ(c[at + 3], 0x162);
            for (size_t k = 0; k < 8; k++)
                ASSERT_EQ(y[at + k], 0x040) << k;
            body = 8;
        }
        if (line == 1) {
            ASSERT_EQ(y[at + 3], 0x263);
            body = 7;
        }
        // The SAV comes straight after the longer stream's packets. There is no blanking up to the
        // full line width, so a line without packets takes just 8 + 4 = 12 words per stream.
        at += body;
        for (const uint16_t* w : {y, c})
            ASSERT_EQ(std::vector<uint16_t>(w + at, w + at + 4), (std::vector<uint16_t>{0x3FF, 0, 0, kModel1125.Xyz(line, false)}));
        at += 4;
    }
    // Four words of 0x3FF close each stream behind the last line. They count as used: 1125 * 12 +
    // 2 * 11 + 18 + 8 + 7 = 13555 words, plus 4, times two streams gives 27118.
    for (const uint16_t* w : {y, c})
        EXPECT_EQ(std::vector<uint16_t>(w + at, w + at + 4), (std::vector<uint16_t>{0x3FF, 0x3FF, 0x3FF, 0x3FF}));
    EXPECT_EQ(buf->GetUsedSymbols(), int(2 * (at + 4)));
}

TEST_F(AncFrameTest, PacketsThatDoNotFitAreLeftOutAndErrorsReported)
{
    const MxVidStdPropsSdi props(KvVideoStandard{KVAPI_VIDSTD_625I50, 0});
    // With its 7 words of framing the first packet takes 207 of the 280 words between EAV and SAV,
    // which leaves 73.
    AddPacket(0x61, 0x02, std::vector<uint16_t>(200, 1), 3, 2, -1);
    AddPacket(0x62, 0x02, std::vector<uint16_t>(100, 2), 3, 2, -1);  // 107 words: no room left
    AddPacket(0x63, 0x02, {}, 3, 2, -1);
    Held buf;
    ASSERT_EQ(buf->ConfigureHanc(KvMxVancProps(UYVY422_16B, 144, 4, 1), -1), KVAPI_OK);
    ASSERT_EQ(buf->AllocFromFrame(m_Frame), KVAPI_OK);
    MxAncBuildState s;
    const auto b = MxAncBuilder::Create(props.GetFrameProps());
    // A state that was never configured is refused before a buffer is looked at.
    EXPECT_EQ(b->Build(s), KVAPI_E_NOT_INITIALIZED);
    ASSERT_EQ(s.Configure(props, nullptr, 0, true), KVAPI_OK);
    ASSERT_EQ(s.BeginFrame(m_Frame, buf.m_Buf, &m_Common->m_AncToc[0], nullptr, nullptr, nullptr), KVAPI_OK);
    ASSERT_EQ(b->Build(s), KVAPI_OK);
    // The count is 1 although two packets are missing on the line. The 7-word packet would still
    // fit into the 73 words, but packets behind one that does not fit are not tried.
    EXPECT_EQ(s.m_NumLeftOut, 1);
    const uint16_t* w = reinterpret_cast<const uint16_t*>(buf->m_Planes[0].m_pData) + 2 * 288;
    EXPECT_EQ(w[4 + 3], 0x161);
    // The rest is blanking (73 words, so luma first): neither later packet of the line.
    EXPECT_EQ(w[4 + 207], 0x040);
    EXPECT_EQ(w[4 + 208], 0x200);
    EXPECT_EQ(w[284], 0x3FF);       // and the SAV keeps its place

    // A buffer without memory or of another layout is refused.
    Held bare;
    // The layout is set but AllocFromFrame is not called. BeginFrame accepts such a buffer; it is
    // Build that refuses it.
    ASSERT_EQ(bare->ConfigureHanc(KvMxVancProps(UYVY422_16B, 144, 4, 1), -1), KVAPI_OK);
    ASSERT_EQ(s.BeginFrame(m_Frame, bare.m_Buf, &m_Common->m_AncToc[0], nullptr, nullptr, nullptr), KVAPI_OK);
    EXPECT_EQ(b->Build(s), KVAPI_E_INVALID_BUF);
}

} // namespace
