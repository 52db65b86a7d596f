// Row configurations: the combining rules, completion for a video standard and the check
// of the process options.
#include <gtest/gtest.h>

#include "KvMxRowConfig.h"
#include "Matrix/MxRowConfig.h"
#include "VidStd/MxVidStdPropsSdi.h"

using namespace Kvapi;

namespace {

constexpr int kRowVs625 = 89, kRowVs525 = 88, kRowVs1080i50 = 67;

// Builds an enabled row with only the first field's range set; the second field and the other
// sections keep their defaults.
KvMxRowConfig VideoRow(int start1, int lines1)
{
    KvMxRowConfig c;
    c.m_Enable = true;
    c.m_Video.m_Enable = true;
    c.m_Video.m_StartLine1 = start1;
    c.m_Video.m_NumLines1 = lines1;
    return c;
}

// Resolves a copy for a standard; the copy is handed back by value.
KvMxRowConfig Resolved(const KvMxRowConfig& config, int vidStd, int variant = 0)
{
    // Row configurations are reference counted, so the object lives on the heap and goes away
    // through Release. The public part is copied out first because Release drops the only
    // reference.
    MxRowConfig* copy = new MxRowConfig(config);
    copy->Resolve(MxVidStdPropsSdi(KvVideoStandard{vidStd, variant}, -1));
    KvMxRowConfig out = *copy;
    copy->Release();
    return out;
}

} // namespace

TEST(MxRowConfigTest, CombinesRowsSectionBySection)
{
    // Line ranges combine to the smallest range covering both: 10 to 109 and 50 to 249 give 10 to
    // 249, which is 240 lines. The frame count takes the larger value, and m_Reserved2 is dropped
    // when both rows are enabled.
    KvMxRowConfig a = VideoRow(10, 100), b = VideoRow(50, 200);
    a.m_NumFrames = 2;
    b.m_NumFrames = 5;
    a.m_Reserved2 = 7;
    KvMxRowConfig r = CombineRowConfigs(a, b);
    EXPECT_TRUE(r.m_Enable);
    EXPECT_EQ(r.m_NumFrames, 5);
    EXPECT_EQ(r.m_Reserved2, 0);
    EXPECT_EQ(r.m_Video.m_StartLine1, 10);
    EXPECT_EQ(r.m_Video.m_NumLines1, 240);
    EXPECT_TRUE(r.m_Video.m_Enable);
    EXPECT_FALSE(r.m_Audio.m_Enable);

    // A count of -1 leaves the range open, and one open side makes the combined range open too.
    b.m_Video.m_NumLines1 = -1;
    EXPECT_EQ(CombineRowConfigs(a, b).m_Video.m_NumLines1, -1);

    // One side enabled: that side whole, m_Reserved2 included; neither: a copy of a.
    KvMxRowConfig off;
    off.m_Reserved2 = 3;
    EXPECT_EQ(CombineRowConfigs(off, a).m_Reserved2, 7);
    EXPECT_EQ(CombineRowConfigs(a, off).m_Video.m_NumLines1, 100);
    EXPECT_FALSE(CombineRowConfigs(off, KvMxRowConfig()).m_Enable);
    EXPECT_EQ(CombineRowConfigs(off, KvMxRowConfig()).m_Reserved2, 3);

    // A section only one side has comes from that side, enabled.
    KvMxRowConfig audio = VideoRow(1, -1);
    audio.m_Audio.m_Enable = true;
    audio.m_Audio.m_Channels = {{3, true, false, 0, 1}};
    r = CombineRowConfigs(a, audio);
    EXPECT_TRUE(r.m_Audio.m_Enable);
    ASSERT_EQ(r.m_Audio.m_Channels.size(), 1u);
    EXPECT_EQ(r.m_Audio.m_Channels[0].m_Index, 3);
}

TEST(MxRowConfigTest, CombinesVideoRawAndModes)
{
    KvMxVideoConfig a, b;
    a.m_PixelFormat = 4;
    b.m_PixelFormat = 9;
    a.m_Scaling = 2;
    b.m_Scaling = 3;
    a.m_LineAlignment = 64;
    a.m_Weave = b.m_Weave = true;
    // Differing pixel formats, 4 and 9, fall back to the third argument, 1, while equal ones are
    // kept, as the second round with 4 shows. The lower scaling value wins, an alignment set on
    // one side survives, and weave comes out off even though both sides ask for it.
    KvMxVideoConfig v = CombineVideoConfigs(a, b, 1);
    EXPECT_EQ(v.m_PixelFormat, 1);
    EXPECT_EQ(v.m_Scaling, 2);
    EXPECT_EQ(v.m_LineAlignment, 64);
    EXPECT_FALSE(v.m_Weave);
    b.m_PixelFormat = 4;
    b.m_Scaling = 1;
    EXPECT_EQ(CombineVideoConfigs(a, b, 1).m_PixelFormat, 4);
    EXPECT_EQ(CombineVideoConfigs(a, b, 1).m_Scaling, 1);

    KvMxRawSdiConfig ra, rb;
    ra.m_PixelFormat = 2;
    ra.m_StartLine = 5;
    ra.m_NumLines = 10;
    rb.m_StartLine = 20;
    rb.m_NumLines = 1;
    KvMxRawSdiConfig raw = CombineRawSdiConfigs(ra, rb);
    EXPECT_EQ(raw.m_PixelFormat, 1);
    EXPECT_EQ(raw.m_StartLine, 5);
    EXPECT_EQ(raw.m_NumLines, 16);
    KvMxRawConfig typed;
    typed.m_Type = 1;
    typed.m_Sdi = ra;
    EXPECT_EQ(CombineRawConfigs(typed, KvMxRawConfig()).m_Sdi.m_PixelFormat, 1);
    EXPECT_EQ(CombineRawConfigs(typed, KvMxRawConfig()).m_Sdi.m_StartLine, 1);

    // Mode 1 wins over everything, then 0, then 2. An unknown mode gives way to a known one, so 2
    // with 7 is 2, and two unknown modes end as 0.
    const struct { int a, b, want; } modes[] = {
        {1, 0, 1}, {2, 1, 1}, {0, 2, 0}, {2, 2, 2}, {0, 0, 0}, {3, 5, 0}, {2, 7, 2},
    };
    for (const auto& m : modes)
        EXPECT_EQ(CombineOutputModes(m.a, m.b), m.want) << m.a << "," << m.b;

    // The same ranking as for the modes: 1 before 0 before 2, with the unknown 3 giving way to 2.
    const struct { int fa, fb, want; } formats[] = {
        {0, 1, 1}, {2, 0, 0}, {2, 2, 2}, {2, 1, 1}, {0, 0, 0}, {3, 2, 2},
    };
    for (const auto& f : formats) {
        KvMxAudioChannelConfig ca, cb;
        ca.m_Format = f.fa;
        cb.m_Format = f.fb;
        // Set on one side only, and it does not reach the result.
        ca.m_Flag2 = true;
        const KvMxAudioChannelConfig c = CombineAudioChannelConfigs(ca, cb);
        EXPECT_EQ(c.m_Format, f.want) << f.fa << "," << f.fb;
        EXPECT_FALSE(c.m_Flag2);
    }
}

TEST(MxRowConfigTest, MergesChannelListsAndAuxItems)
{
    std::vector<KvMxAudioChannelConfig> a{{0, true, false, 2, 0}, {4, false, false, 0, 0}};
    std::vector<KvMxAudioChannelConfig> b{{1, true, false, 2, 0}, {4, true, false, 2, 2}, {9, false, false, 1, 0}};
    // The lists merge by channel index into ascending order. Channel 4 is in both and yields one
    // entry: enabled because one side enables it, and in mode 0 because 0 ranks before 2. That
    // makes 2 + 3 - 1 = 4 entries.
    const auto merged = CombineAudioChannelLists(a, b);
    ASSERT_EQ(merged.size(), 4u);
    const int want[] = {0, 1, 4, 9};
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(merged[i].m_Index, want[i]);
    EXPECT_TRUE(merged[2].m_Enable);
    EXPECT_EQ(merged[2].m_Mode, 0);

    // A line of -1 counts as unset and gives way to the other side's 21, while two set lines, 14
    // and 16, give 14. WSS needs only one side to be enabled, but teletext and the raw VBI lines
    // of one side are not taken over.
    KvMxAuxConfig x, y;
    x.m_VidIndex.m_Line1 = -1;
    y.m_VidIndex.m_Line1 = 21;
    x.m_Vitc.m_Line1 = 14;
    y.m_Vitc.m_Line1 = 16;
    y.m_Wss.m_Enable = true;
    y.m_Teletext.m_Enable = true;
    y.m_RawVbi.m_Lines = {7};
    KvMxAuxConfig r = CombineAuxConfigs(x, y);
    EXPECT_EQ(r.m_VidIndex.m_Line1, 21);
    EXPECT_EQ(r.m_Vitc.m_Line1, 14);
    EXPECT_TRUE(r.m_Wss.m_Enable);
    EXPECT_EQ(r.m_Anc.m_Mode, 1);
    EXPECT_FALSE(r.m_Teletext.m_Enable);
    EXPECT_TRUE(r.m_RawVbi.m_Lines.empty());
    // Changing only the type of one side is enough to lose the WSS item that was combined a moment
    // ago.
    x.m_Type = 1;
    EXPECT_FALSE(CombineAuxConfigs(x, y).m_Wss.m_Enable);
}

TEST(MxRowConfigTest, ResolvesAlignmentsAndLineCounts)
{
    // An alignment becomes the least common multiple with 32: 48 gives 96 rather than 64, and 8
    // gives 32. The buffer alignment is never below the line alignment, so 128 with 32 ends as 128
    // for both, and an unset one follows the line. With neither set, both stay at -1.
    const struct { int line, buf, wantLine, wantBuf; } cases[] = {
        {48, -1, 96, 96}, {8, -1, 32, 32}, {64, -1, 64, 64}, {-1, -1, -1, -1},
        {64, 4096, 64, 4096}, {-1, 16, -1, 32}, {128, 32, 128, 128},
    };
    for (const auto& c : cases) {
        KvMxRowConfig row = VideoRow(1, -1);
        row.m_Video.m_LineAlignment = c.line;
        row.m_Video.m_BufAlignment = c.buf;
        const KvMxRowConfig r = Resolved(row, kRowVs1080i50);
        EXPECT_EQ(r.m_Video.m_LineAlignment, c.wantLine) << c.line << "," << c.buf;
        EXPECT_EQ(r.m_Video.m_BufAlignment, c.wantBuf) << c.line << "," << c.buf;
    }

    // Line counts by standard: active lines of each field, raw lines of the frame.
    const struct { int vidStd; int start1, start2, rawStart; int lines1, lines2, rawLines; } geo[] = {
        {kRowVs625, 1, 1, 1, 288, 288, 625},
        {kRowVs525, 1, 11, 26, -1, -1, 500},
        {kRowVs1080i50, 10, 1, 1, 531, 540, 1125},
    };
    for (const auto& g : geo) {
        KvMxRowConfig row = VideoRow(g.start1, -1);
        row.m_Video.m_StartLine2 = g.start2;
        row.m_Raw.m_Enable = true;
        row.m_Raw.m_Sdi.m_StartLine = g.rawStart;
        row.m_Raw.m_Sdi.m_LineAlignment = 48;
        const KvMxRowConfig r = Resolved(row, g.vidStd);
        const MxFramePropsSdi frame(KvVideoStandard{g.vidStd, 0});
        const int lines1 = g.lines1 != -1 ? g.lines1 : frame.GetNumVideoLines(1) - g.start1 + 1;
        const int lines2 = g.lines2 != -1 ? g.lines2 : frame.GetNumVideoLines(2) - g.start2 + 1;
        EXPECT_EQ(r.m_Video.m_NumLines1, lines1) << g.vidStd;
        EXPECT_EQ(r.m_Video.m_NumLines2, lines2) << g.vidStd;
        EXPECT_EQ(r.m_Raw.m_Sdi.m_NumLines, g.rawLines) << g.vidStd;
        EXPECT_EQ(r.m_Raw.m_Sdi.m_LineAlignment, 96);
        // Both ends of the range are checked: the last line is inside, while the line after it and
        // the line before the start are outside.
        EXPECT_TRUE(r.IsLineInVideo(1, g.start1 + lines1 - 1));
        EXPECT_FALSE(r.IsLineInVideo(1, g.start1 + lines1));
        EXPECT_FALSE(r.IsLineInVideo(1, g.start1 - 1));
    }
}

TEST(MxRowConfigTest, ResolvesAudioGroupsOnce)
{
    KvMxRowConfig row;
    row.m_Enable = true;
    row.m_Audio.m_Enable = true;
    // The default is disabled, in mode 1 and format 2, so that the channels added by Resolve show
    // which values they take from it.
    row.m_Audio.m_Default.m_Enable = false;
    row.m_Audio.m_Default.m_Mode = 1;
    row.m_Audio.m_Default.m_Format = 2;
    row.m_Audio.m_Channels = {{5, false, false, 0, 0}, {6, true, false, 2, 0}, {9, true, false, 1, 0}};

    MxRowConfig* copy = new MxRowConfig(row);
    const MxVidStdPropsSdi standard(KvVideoStandard{kRowVs1080i50, 0}, -1);
    copy->Resolve(standard);
    // Group 1 has channel 5 in mode 0: 4 and 7 are added, 5 (mode 0) and 6 (enabled) stay.
    ASSERT_EQ(copy->m_Audio.m_Channels.size(), 5u);
    // Added channels go to the end, so the list is no longer in index order. Channel 9 does not
    // bring in the rest of its group, so 8, 10 and 11 stay out.
    const int want[] = {5, 6, 9, 4, 7};
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(copy->m_Audio.m_Channels[i].m_Index, want[i]);
    for (size_t i = 3; i < 5; i++) {
        // Mode 0 comes from channel 5, which caused the addition, and not from the default's mode
        // 1; the format and the enable flag are the default's.
        EXPECT_EQ(copy->m_Audio.m_Channels[i].m_Mode, 0);
        EXPECT_EQ(copy->m_Audio.m_Channels[i].m_Format, 2);
        EXPECT_FALSE(copy->m_Audio.m_Channels[i].m_Enable);
    }
    EXPECT_TRUE(copy->IsResolved());

    // A second pass over a changed copy changes nothing.
    copy->m_Video.m_Enable = true;
    copy->m_Audio.m_Channels[0].m_Mode = 0;
    copy->Resolve(standard);
    EXPECT_EQ(copy->m_Audio.m_Channels.size(), 5u);
    // Video was off during the first pass, so its line count was never filled in. Still finding -1
    // after video was enabled proves that the second call did no work.
    EXPECT_EQ(copy->m_Video.m_NumLines1, -1);
    copy->Release();
}

TEST(MxRowConfigTest, ResolvesAuxiliaryDefaultsBySize)
{
    // The second field's line is the first field's plus a fixed distance: 19 + 313 = 332 and 9 +
    // 313 = 322 on 625 lines, 11 + 263 = 274 on 525. For HD the lines stay unset.
    const struct { int vidStd, variant; int vidIdx1, vidIdx2, vitc1, vitc2; bool sdItems; } cases[] = {
        {kRowVs625, 0, 19, 332, 9, 322, true},
        {kRowVs525, 0, 11, 274, 11, 274, true},
        {kRowVs1080i50, 0, -1, -1, -1, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vidStd);
        KvMxRowConfig row;
        row.m_Enable = true;
        row.m_Aux.m_Enable = true;
        // This switches on the items the standard can carry without naming them one by one: ANC
        // for each standard here, the others only for SD.
        row.m_Aux.m_DecodeAll = true;
        row.m_Aux.m_Wss.m_Enable = true;  // switched off again for HD
        const KvMxRowConfig r = Resolved(row, c.vidStd, c.variant);
        EXPECT_EQ(r.m_Aux.m_VidIndex.m_Line1, c.vidIdx1);
        EXPECT_EQ(r.m_Aux.m_VidIndex.m_Line2, c.vidIdx2);
        EXPECT_EQ(r.m_Aux.m_Vitc.m_Line1, c.vitc1);
        EXPECT_EQ(r.m_Aux.m_Vitc.m_Line2, c.vitc2);
        EXPECT_TRUE(r.m_Aux.m_Anc.m_Enable);
        for (bool on : {r.m_Aux.m_Wss.m_Enable, r.m_Aux.m_Line21.m_Enable, r.m_Aux.m_Teletext.m_Enable,
                        r.m_Aux.m_VidIndex.m_Enable, r.m_Aux.m_Vitc.m_Enable, r.m_Aux.m_RawVbi.m_Enable})
            EXPECT_EQ(on, c.sdItems);
        const MxFramePropsSdi frame(KvVideoStandard{c.vidStd, c.variant});
        if (c.sdItems) {
            // Fatal, because front() below must not be called on an empty list.
            ASSERT_FALSE(r.m_Aux.m_RawVbi.m_Lines.empty());
            EXPECT_EQ(int(r.m_Aux.m_RawVbi.m_Lines.size()), frame.GetNumVbiLines(3));
            EXPECT_EQ(r.m_Aux.m_RawVbi.m_Lines.front(), 1);
            for (int line : r.m_Aux.m_RawVbi.m_Lines)
                EXPECT_TRUE(frame.IsVbiLine(line)) << line;
        } else {
            EXPECT_TRUE(r.m_Aux.m_RawVbi.m_Lines.empty());
        }
    }
}

TEST(MxRowConfigTest, ChecksProcessOptions)
{
    EXPECT_EQ(CheckProcessOptions(KvMxProcessOptions()), KVAPI_OK);
    // Each case changes a single field, so a refusal can only come from that field. The limits are
    // tested at their edges: 4 workers pass while 0 and 5 do not, and priority 19 passes while 0
    // and 20 do not. One negative CPU number refuses the list even next to a valid one.
    const struct { void (*change)(KvMxProcessOptions&); KVAPI_RESULT want; } cases[] = {
        {[](KvMxProcessOptions& o) { o.m_NumWorkers = 0; }, KVAPI_E_INVALID_ARG},
        {[](KvMxProcessOptions& o) { o.m_NumWorkers = 5; }, KVAPI_E_INVALID_ARG},
        {[](KvMxProcessOptions& o) { o.m_NumWorkers = 4; }, KVAPI_OK},
        {[](KvMxProcessOptions& o) { o.m_DmaThreads.m_Policy = 3; }, KVAPI_E_INVALID_ARG},
        {[](KvMxProcessOptions& o) { o.m_ProcThreads.m_Priority = 0; }, KVAPI_E_INVALID_ARG},
        {[](KvMxProcessOptions& o) { o.m_CbThreads.m_Priority = 19; }, KVAPI_OK},
        {[](KvMxProcessOptions& o) { o.m_CbThreads.m_Priority = 20; }, KVAPI_E_INVALID_ARG},
        {[](KvMxProcessOptions& o) { o.m_CbThreads.m_Cpus = {0, -1}; }, KVAPI_E_INVALID_ARG},
        {[](KvMxProcessOptions& o) { o.m_DmaThreads.m_Cpus = {0, 3}; }, KVAPI_OK},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        // Fresh defaults for each case, so that an earlier change cannot affect a later result.
        KvMxProcessOptions o;
        cases[i].change(o);
        EXPECT_EQ(CheckProcessOptions(o), cases[i].want) << i;
    }
}
