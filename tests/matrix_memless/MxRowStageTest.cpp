// The row-stage bases: the row-configuration checks against the stage's standard, the
// standard from the ports, the master value of the ports and the messages of the stages.
#include <gtest/gtest.h>

#include <functional>

#include "Matrix/MxRowConfig.h"
#include "ScriptedStages.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

// Feeds row configurations to a receive-side or transmit-side stage and compares the result code
// of CheckConfig, then walks one stage of each kind through ports, standard, start and stop. The
// first test is a table: each entry names a stage direction, a video standard and one change to an
// enabled row, and a loop applies it to a fresh stage. The standard has to be set before the
// check, because line limits, scan type and the permitted auxiliary items depend on it. The second
// test follows the standard and the error codes through the port data, and uses a barrier message
// to synchronise with the stage's own thread.
constexpr int kStVs625 = 89, kStVs525 = 88, kStVs1080i50 = 67, kStVs1080p50 = 56, kStVs2160p50 = 50;

struct CheckCase
{
    // Printed with a failed check, as the loop gives no other hint which entry it was running.
    const char* what;
    // True runs the case on the ScriptedPreProcess stage, false on the ScriptedPostProcess stage.
    // The rules differ: scaling 2, for example, passes on input and is refused on output.
    bool input;
    // A vidStd of -1 skips the initialisation of the stage's properties, so the check runs without
    // a standard. The linkStd goes to Init unchanged: the 2160p50 cases use 0, the others -1.
    int vidStd, linkStd;
    // Edits the row that StageRow returns, so an entry spells out only what differs from an
    // enabled default row.
    std::function<void(KvMxRowConfig&)> change;
    KVAPI_RESULT expected;
};

// An enabled row with everything else at its defaults. The flag matters: the first case clears it
// again and gets KVAPI_E_NOT_SUPPORTED.
KvMxRowConfig StageRow()
{
    KvMxRowConfig c;
    c.m_Enable = true;
    return c;
}

// Switches on the video section. Format 1 is accepted in both directions, so cases about other
// settings can rely on it and only format cases pass their own value.
void Video(KvMxRowConfig& c, int format = 1)
{
    c.m_Video.m_Enable = true;
    c.m_Video.m_PixelFormat = format;
}

// Switches on just the auxiliary section. The single items are then chosen through m_Enable in the
// input cases and through m_Mode in the output cases.
void Aux(KvMxRowConfig& c)
{
    c.m_Aux.m_Enable = true;
}

} // namespace

// Each case gives the exact code, not just a failure, because the code tells the caller which
// section of the row was refused. Where a row breaks two rules, the expected code also pins down
// which check comes first.
TEST(MxRowStageTest, CheckConfigReachesEveryCode)
{
    const bool in = true, out = false;
    const CheckCase cases[] = {
        {"default row", in, kStVs1080i50, -1, [](KvMxRowConfig& c) { c.m_Enable = false; }, KVAPI_E_NOT_SUPPORTED},
        {"history 0", in, kStVs1080i50, -1, [](KvMxRowConfig& c) { c.m_NumFrames = 0; }, KVAPI_E_CONFIG},
        {"history 33", out, kStVs1080i50, -1, [](KvMxRowConfig& c) { c.m_NumFrames = 33; }, KVAPI_E_CONFIG},
        {"history 32", out, kStVs1080i50, -1, [](KvMxRowConfig& c) { c.m_NumFrames = 32; }, KVAPI_OK},
        {"raw and video, no standard", in, -1, -1,
         [](KvMxRowConfig& c) {
             // This row breaks two rules: raw together with video, and no standard. The raw code
             // is expected, while video alone gives KVAPI_E_NO_VIDSTD below, so the conflict is
             // found before the standard is needed.
             c.m_Raw.m_Enable = true;
             Video(c);
         },
         KVAPI_E_CONFIG_RAW},
        {"no standard", in, -1, -1, [](KvMxRowConfig& c) { Video(c); }, KVAPI_E_NO_VIDSTD},
        {"raw word", in, kStVs625, -1,
         [](KvMxRowConfig& c) {
             c.m_Raw.m_Enable = true;
             // The raw type itself is refused with the general raw code; bad line ranges,
             // alignments and formats get the SDI-specific one.
             c.m_Raw.m_Type = 1;
         },
         KVAPI_E_CONFIG_RAW},
        {"raw 2160", in, kStVs2160p50, 0, [](KvMxRowConfig& c) { c.m_Raw.m_Enable = true; }, KVAPI_E_CONFIG_RAW_SDI},
        {"raw start 0", in, kStVs625, -1,
         [](KvMxRowConfig& c) {
             c.m_Raw.m_Enable = true;
             // Lines are counted from 1, so 0 is not a line.
             c.m_Raw.m_Sdi.m_StartLine = 0;
         },
         KVAPI_E_CONFIG_RAW_SDI},
        {"raw past the frame", in, kStVs625, -1,
         [](KvMxRowConfig& c) {
             c.m_Raw.m_Enable = true;
             // The last line is start + count - 1: 600 + 27 - 1 = 626, one past the 625 lines of
             // the frame.
             c.m_Raw.m_Sdi.m_StartLine = 600;
             c.m_Raw.m_Sdi.m_NumLines = 27;
         },
         KVAPI_E_CONFIG_RAW_SDI},
        {"raw alignment 3", out, kStVs625, -1,
         [](KvMxRowConfig& c) {
             c.m_Raw.m_Enable = true;
             // 3 is not a power of two; the accepted raw case further down uses 512.
             c.m_Raw.m_Sdi.m_LineAlignment = 3;
         },
         KVAPI_E_CONFIG_RAW_SDI},
        {"raw format 0", out, kStVs625, -1,
         [](KvMxRowConfig& c) {
             c.m_Raw.m_Enable = true;
             c.m_Raw.m_Sdi.m_PixelFormat = 0;
         },
         KVAPI_E_CONFIG_RAW_SDI},
        {"raw to the last line", out, kStVs625, -1,
         [](KvMxRowConfig& c) {
             c.m_Raw.m_Enable = true;
             c.m_Raw.m_Sdi.m_StartLine = 600;
             // The boundary from the other side: 600 + 26 - 1 = 625 is exactly the last line and
             // passes.
             c.m_Raw.m_Sdi.m_NumLines = 26;
             c.m_Raw.m_Sdi.m_LineAlignment = 512;
         },
         KVAPI_OK},
        {"video 1080i all lines", in, kStVs1080i50, -1, [](KvMxRowConfig& c) { Video(c); }, KVAPI_OK},
        {"video 541 lines", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             // A 1080i field has 540 lines, so 541 is the smallest count that is too large.
             c.m_Video.m_NumLines1 = 541;
         },
         KVAPI_E_CONFIG_VIDEO},
        {"video field 2 start 0", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             // The second field is checked here because the standard is interlaced; the next case
             // sets the same value with a progressive standard and passes.
             c.m_Video.m_StartLine2 = 0;
         },
         KVAPI_E_CONFIG_VIDEO},
        {"progressive ignores field 2", in, kStVs1080p50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             c.m_Video.m_StartLine2 = 0;
         },
         KVAPI_OK},
        {"line alignment 256", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             // Both alignments are powers of two and within their limits.
             c.m_Video.m_LineAlignment = 256;
             c.m_Video.m_BufAlignment = 4096;
         },
         KVAPI_OK},
        {"line alignment 384", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             // 384 is 256 + 128, a multiple of 128 but not a power of two.
             c.m_Video.m_LineAlignment = 384;
         },
         KVAPI_E_CONFIG_VIDEO},
        {"stride alignment 8192", out, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             // 8192 is a power of two as well, so its size is what gets it refused; 4096 passes in
             // the input case above.
             c.m_Video.m_BufAlignment = 8192;
         },
         KVAPI_E_CONFIG_VIDEO},
        {"input scaling from line 10", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             c.m_Video.m_Scaling = 2;
             c.m_Video.m_StartLine1 = 10;
         },
         KVAPI_E_CONFIG_VIDEO},
        {"input scaling, whole fields", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             c.m_Video.m_Scaling = 2;
         },
         KVAPI_OK},
        {"input scaling, field 1 unused", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             c.m_Video.m_Scaling = 2;
             c.m_Video.m_StartLine1 = 10;
             // With no lines taken from field 1 its start line is not looked at, so the 10 that
             // failed above does no harm.
             c.m_Video.m_NumLines1 = 0;
         },
         KVAPI_OK},
        {"input scaling 4", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             // Scaling 2 passes on the same stage and standard, 4 does not.
             c.m_Video.m_Scaling = 4;
         },
         KVAPI_E_CONFIG_VIDEO},
        {"input format unknown", in, kStVs1080i50, -1, [](KvMxRowConfig& c) { Video(c, 40); }, KVAPI_E_CONFIG_VIDEO},
        {"output scaling", out, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             // The same scaling value that an input stage accepts for whole fields.
             c.m_Video.m_Scaling = 2;
         },
         KVAPI_E_CONFIG_VIDEO},
        {"output format 3", out, kStVs1080i50, -1, [](KvMxRowConfig& c) { Video(c, 3); }, KVAPI_E_CONFIG_VIDEO},
        {"output format 17", out, kStVs1080i50, -1, [](KvMxRowConfig& c) { Video(c, 17); }, KVAPI_E_CONFIG_VIDEO},
        {"reserved flag", out, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             c.m_Video.m_Reserved = true;
         },
         KVAPI_E_CONFIG_VIDEO},
        {"weave progressive", in, kStVs1080p50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             c.m_Video.m_Weave = true;
             // The alignment is set so that the progressive standard is the only reason left to
             // refuse the weave.
             c.m_Video.m_LineAlignment = 16;
         },
         KVAPI_E_CONFIG_VIDEO_WEAVE},
        {"weave part of a field", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             c.m_Video.m_Weave = true;
             c.m_Video.m_LineAlignment = 16;
             // Weaving interleaves two complete fields; 100 lines of field 2 cannot pair up with a
             // full field 1.
             c.m_Video.m_NumLines2 = 100;
         },
         KVAPI_E_CONFIG_VIDEO_WEAVE},
        {"weave without alignment", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             // Same as the accepted weave below except for the missing line alignment.
             c.m_Video.m_Weave = true;
         },
         KVAPI_E_CONFIG_VIDEO_WEAVE},
        {"weave", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             c.m_Video.m_Weave = true;
             c.m_Video.m_LineAlignment = 16;
             // Writing out the full field height of 540 counts as a whole field, just like leaving
             // the default.
             c.m_Video.m_NumLines1 = 540;
         },
         KVAPI_OK},
        {"zero copy", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             c.m_Video.m_ZeroCopy = true;
         },
         KVAPI_OK},
        {"zero copy aligned", out, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Video(c);
             c.m_Video.m_ZeroCopy = true;
             // Zero copy does not go together with a line alignment, and the zero-copy code is
             // returned rather than the general video code.
             c.m_Video.m_LineAlignment = 64;
         },
         KVAPI_E_CONFIG_VIDEO_ZEROCOPY},
        {"zero copy format 0", out, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             // Format 0 is what zero copy objects to here; the input case above passes with format
             // 1.
             Video(c, 0);
             c.m_Video.m_ZeroCopy = true;
         },
         KVAPI_E_CONFIG_VIDEO_ZEROCOPY},
        {"audio channel 16 of 16", in, kStVs625, -1,
         [](KvMxRowConfig& c) {
             c.m_Audio.m_Enable = true;
             // Channels count from 0, so with 16 channels the last valid one is 15.
             c.m_Audio.m_Channels.push_back({16, true, false, 1, 0});
         },
         KVAPI_E_CONFIG_AUDIO},
        {"audio channel listed twice", in, kStVs625, -1,
         [](KvMxRowConfig& c) {
             c.m_Audio.m_Enable = true;
             c.m_Audio.m_Channels.push_back({3, true, false, 1, 0});
             // Two identical entries for channel 3 do not contradict each other and are refused
             // all the same.
             c.m_Audio.m_Channels.push_back({3, true, false, 1, 0});
         },
         KVAPI_E_CONFIG_AUDIO},
        {"audio kind 3", in, kStVs625, -1,
         [](KvMxRowConfig& c) {
             c.m_Audio.m_Enable = true;
             c.m_Audio.m_Default.m_Mode = 3;
         },
         KVAPI_E_CONFIG_AUDIO},
        {"audio value 3 of kind 0", in, kStVs625, -1,
         [](KvMxRowConfig& c) {
             c.m_Audio.m_Enable = true;
             c.m_Audio.m_Default.m_Mode = 0;
             // The value is checked against its mode: the mode 0 is fine, the format 3 does not
             // exist for it.
             c.m_Audio.m_Default.m_Format = 3;
         },
         KVAPI_E_CONFIG_AUDIO},
        {"audio mixed group", out, kStVs625, -1,
         [](KvMxRowConfig& c) {
             c.m_Audio.m_Enable = true;
             // SDI carries audio in groups of four channels. Only 2 and 3 of the group 0 to 3 are
             // listed, so the group is not described alike throughout.
             c.m_Audio.m_Channels.push_back({2, false, false, 0, 0});
             c.m_Audio.m_Channels.push_back({3, false, false, 0, 0});
         },
         KVAPI_E_CONFIG_AUDIO},
        {"audio of four links", out, kStVs2160p50, 0,
         [](KvMxRowConfig& c) {
             c.m_Audio.m_Enable = true;
             // 120 is 4 x 30, so channels 120 to 123 fill one whole group. Numbers this high pass
             // only because the standard runs over several links; the 625 case above already stops
             // at 16.
             for (int i = 120; i < 124; i++)
                 c.m_Audio.m_Channels.push_back({i, true, false, 2, 2});
         },
         KVAPI_OK},
        {"aux word", in, kStVs625, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_Type = 1;
         },
         KVAPI_E_CONFIG_AUX},
        {"in: line 21 in HD", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_Line21.m_Enable = true;
             c.m_Aux.m_RawVbi.m_Enable = true;
         },
         KVAPI_E_CONFIG_AUX_LINE21},
        {"in: raw VBI in HD", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_RawVbi.m_Enable = true;
         },
         KVAPI_E_CONFIG_AUX_RAWVBI},
        {"in: teletext in 525", in, kStVs525, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             // Teletext belongs to 625-line video; the same item passes with that standard in the
             // SD case below.
             c.m_Aux.m_Teletext.m_Enable = true;
         },
         KVAPI_E_CONFIG_AUX_TELETEXT},
        {"in: video index in HD", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_VidIndex.m_Enable = true;
         },
         KVAPI_E_CONFIG_AUX_VIDINDEX},
        {"in: VITC in HD", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_Vitc.m_Enable = true;
         },
         KVAPI_E_CONFIG_AUX_VITC},
        {"in: WSS in HD", in, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_Wss.m_Enable = true;
         },
         KVAPI_E_CONFIG_AUX_WSS},
        {"in: raw VBI line 626", in, kStVs625, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_RawVbi.m_Enable = true;
             c.m_Aux.m_RawVbi.m_Lines = {7, 626};
         },
         KVAPI_E_CONFIG_AUX_RAWVBI},
        {"in: video index on a picture line", in, kStVs625, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_VidIndex.m_Enable = true;
             c.m_Aux.m_VidIndex.m_Line1 = 100;
         },
         KVAPI_E_CONFIG_AUX_VIDINDEX},
        {"in: VITC field 2 line in field 1", in, kStVs625, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_Vitc.m_Enable = true;
             c.m_Aux.m_Vitc.m_Line1 = 19;
             c.m_Aux.m_Vitc.m_Line2 = 21;
         },
         KVAPI_E_CONFIG_AUX_VITC},
        {"in: SD items", in, kStVs625, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_Teletext.m_Enable = true;
             c.m_Aux.m_Vitc.m_Enable = true;
             c.m_Aux.m_Vitc.m_Line1 = 19;
             c.m_Aux.m_Vitc.m_Line2 = 332;
             c.m_Aux.m_RawVbi.m_Enable = true;
             // 625 is the highest line of the standard and passes, the counterpart of the 626
             // above.
             c.m_Aux.m_RawVbi.m_Lines = {7, 625};
         },
         KVAPI_OK},
        {"out: ANC mode 3", out, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_Anc.m_Mode = 3;
         },
         KVAPI_E_CONFIG_AUX_ANC},
        {"out: line 21 mode 0 in HD", out, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             // Mode 0 makes the item active on output, so the HD standard refuses it although no
             // enable flag is set.
             c.m_Aux.m_Line21.m_Mode = 0;
         },
         KVAPI_E_CONFIG_AUX_LINE21},
        {"out: raw VBI mode 1 in HD", out, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_RawVbi.m_Mode = 1;
         },
         KVAPI_E_CONFIG_AUX_RAWVBI},
        {"out: teletext mode 0 in 525", out, kStVs525, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             // The same mode passes with 625 in the next case, so the standard alone decides.
             c.m_Aux.m_Teletext.m_Mode = 0;
         },
         KVAPI_E_CONFIG_AUX_TELETEXT},
        {"out: teletext mode 0 in 625", out, kStVs625, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_Teletext.m_Mode = 0;
         },
         KVAPI_OK},
        {"out: video index mode 3", out, kStVs625, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_VidIndex.m_Mode = 3;
         },
         KVAPI_E_CONFIG_AUX_VIDINDEX},
        {"out: VITC mode 1 in HD", out, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_Vitc.m_Mode = 1;
         },
         KVAPI_E_CONFIG_AUX_VITC},
        {"out: WSS mode 1 in 1080i", out, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_Wss.m_Mode = 1;
         },
         KVAPI_E_CONFIG_AUX_WSS},
        {"out: raw VBI mode 0 line 0", out, kStVs625, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_RawVbi.m_Mode = 0;
             // Raw VBI lines count from 1 as the raw SDI lines do.
             c.m_Aux.m_RawVbi.m_Lines = {0};
         },
         KVAPI_E_CONFIG_AUX_RAWVBI},
        {"out: VPID of four on one link", out, kStVs1080i50, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             // Four VPID entries need four links. One link refuses them; the next case passes the
             // same list with a four-link standard.
             c.m_Aux.m_Vpid.assign(4, {0, 0});
         },
         KVAPI_E_CONFIG_AUX_VPID},
        {"out: VPID of four links", out, kStVs2160p50, 0,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_Vpid.assign(4, {0, 0});
         },
         KVAPI_OK},
        {"out: video index mode 0 on a picture line", out, kStVs625, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_VidIndex.m_Mode = 0;
             c.m_Aux.m_VidIndex.m_Line1 = 100;
         },
         KVAPI_E_CONFIG_AUX_VIDINDEX},
        {"out: VITC mode 0 line 2 in field 1", out, kStVs625, -1,
         [](KvMxRowConfig& c) {
             Aux(c);
             c.m_Aux.m_Vitc.m_Mode = 0;
             c.m_Aux.m_Vitc.m_Line2 = 20;
         },
         KVAPI_E_CONFIG_AUX_VITC},
    };
    for (const CheckCase& c : cases) {
        // Both stages are built anew for each case, so no standard or other state carries over
        // from the entry before.
        ScriptedPreProcess pre(nullptr);
        ScriptedPostProcess post(nullptr);
        // The cast gives both branches of the conditional a common type; without it two unrelated
        // stage classes would not compile.
        MxRowStage& stage = c.input ? static_cast<MxRowStage&>(pre) : post;
        if (c.vidStd != -1) {
            // A failed Init ends the whole test, since the code checked afterwards would mean
            // nothing; a wrong code below only marks its case and lets the loop go on.
            ASSERT_TRUE(stage.m_Props.Init(KvVideoStandard{c.vidStd, 0}, c.linkStd)) << c.what;
        }
        KvMxRowConfig config = StageRow();
        c.change(config);
        EXPECT_EQ(stage.CheckConfig(config), c.expected) << c.what;
    }
}

// Leads an input and an output stage through the calls that need ports, from no ports at all to a
// running thread. The order matters, as later steps build on the ports and the standard that
// earlier ones left.
TEST_F(MemlessProcessTest, StagesTakeTheirStandardFromThePorts)
{
    ScriptedPreProcess in(nullptr);
    ScriptedPostProcess out(nullptr);
    EXPECT_EQ(in.GetMaxPortValue(), -1);
    // An empty port list has no device behind it and counts as not attached.
    EXPECT_EQ(in.SetPorts(MxPortData()), KVAPI_E_NOT_ATTACHED);

    in.m_Ports.Assign(Port(3));
    EXPECT_EQ(in.GetMaxPortValue(), 3);
    EXPECT_EQ(in.Prepare(), KVAPI_OK);  // the ports' standard, then the channel
    EXPECT_TRUE(in.GetVidStdProps().IsVidStd(kVs1080i50));
    // 1080i50 has 25 frames a second: 1,000,000 / 25 = 40000 microseconds per frame.
    EXPECT_EQ(in.m_Profile.m_Stats[0].m_Period, 40000);
    // A failure from the scripted channel setup must come out of Prepare unchanged.
    in.m_SetupResult = KVAPI_E_DEVICE;
    EXPECT_EQ(in.Prepare(), KVAPI_E_DEVICE);

    MxPortData& ports = Port(0);
    ports.m_Ports.push_back(ports.m_Ports.front());
    // The second port differs from its copy only in this value, so the maximum of 5 has to come
    // from looking beyond the first port.
    ports.m_Ports.back().m_Value1 = 5;
    in.m_Ports.Assign(ports);
    EXPECT_EQ(in.GetMaxPortValue(), 5);

    // Two ports without a standard and without a 6G/12G link: nothing to detect from.
    ports.m_VidStd = KvVideoStandard();
    EXPECT_EQ(out.SetPorts(ports), KVAPI_E_NO_VIDSTD);
    // A standard the port does not carry is refused; the new standard is kept.
    out.m_Ports.Assign(Port(0));
    EXPECT_EQ(out.SetVidStd(KvVideoStandard{kStVs625, 0}, -1), KVAPI_E_NOT_SUPPORTED);
    // The refused standard is still the one stored, so the next SetVidStd starts from it and has
    // to replace it.
    EXPECT_EQ(out.m_Ports.m_VidStd.m_VidStd, kStVs625);
    EXPECT_EQ(out.SetVidStd(KvVideoStandard{kVs1080i50, 0}, -1), KVAPI_OK);
    EXPECT_TRUE(out.GetVidStdProps().IsVidStd(kVs1080i50));
    EXPECT_EQ(out.PrepareOutputOnlyFrame(nullptr), KVAPI_E_NOT_SUPPORTED);

    // ConfigureAndStart configures an idle stage, refuses a started one.
    EXPECT_EQ(out.ConfigureAndStart(KvMxThreadSettings(), 1, 4), KVAPI_OK);
    // The last argument of ConfigureAndStart arrives as the delay.
    EXPECT_EQ(out.m_Delay, 4);
    EXPECT_EQ(out.ConfigureAndStart(KvMxThreadSettings(), 1, 4), KVAPI_E_STARTED);
    // The reference clock reaches the stage's own thread.
    out.PostHlmClock(42, SecNsTime().FromNs(7));
    // Posted after the clock, so once the barrier is counted the clock message has been handled
    // too. Without it the checks below could read m_RefFrame before the stage's thread has written
    // it.
    out.PostMessage(new MxThreadWithMsgLoop::ThreadMessage(1, kScriptBarrier));
    ASSERT_TRUE(out.m_Waiter.WaitFor([&] { return out.m_Barriers == 1; }));
    EXPECT_EQ(out.m_RefFrame, 42);
    EXPECT_EQ(out.m_RefTime.ToNs(), 7u);
    EXPECT_EQ(out.Stop(), KVAPI_OK);
    // Stop brings the stage back to the idle state 0.
    EXPECT_EQ(out.m_State, 0);
}
