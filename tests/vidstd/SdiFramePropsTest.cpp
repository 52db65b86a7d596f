/*
 * Checks the plain records SdiFrameProps and SdiVideoProps in two ways: against the independently
 * written matrix classes for all 42 valid code and variant pairs, and against numbers worked out
 * by hand. Init fills a record from a standard and may be called again on the same one, which
 * several tests rely on. The remaining tests cover refused input, the SDI rate class per link
 * standard and the payload identifier computed for a link.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VidStd/MxFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "VidStd/SdiFrameProps.h"
#include "VidStd/SdiVideoProps.h"

using namespace Kvapi;

namespace {

std::vector<KvVideoStandard> AllSdiStandards()
{
    std::vector<KvVideoStandard> all;
    for (int code = 50; code <= 89; ++code)
        all.push_back({code, 0});
    all.push_back({88, 1});
    all.push_back({89, 2});
    return all;
}

bool Is2160(int code)
{
    // These codes need a link standard in Init; the others take -1.
    return (code >= 50 && code <= 55) || (code >= 62 && code <= 66);
}

} // namespace

// Two writings of the same geometry: every row must agree with the matrix record.
TEST(SdiFramePropsTest, EveryStandardAgreesWithTheMatrixGeometry)
{
    for (const KvVideoStandard& s : AllSdiStandards()) {
        SCOPED_TRACE(testing::Message() << s.m_VidStd << "/" << s.m_Variant);
        SdiFrameProps p;
        ASSERT_TRUE(p.Init(s, 1));
        const MxFramePropsSdi mx(s);
        ASSERT_TRUE(mx.IsValid());
        EXPECT_TRUE(p == mx);

        // Alters exactly one value, in the second field for two-field records and in the first
        // otherwise, to show that the comparison notices a difference of one line.
        SdiFrameProps changed = p;
        changed.m_SecondFieldLines[2] += p.m_IsInterlaced ? 1 : 0;
        changed.m_FirstFieldLines[3] -= p.m_IsInterlaced ? 0 : 1;
        EXPECT_TRUE(changed != mx);

        SdiVideoProps v;
        // The record gets link standard 2 and the matrix object 0, yet they must compare equal, so
        // the comparison leaves the link standard out.
        const int link = Is2160(s.m_VidStd) ? 2 : -1;
        ASSERT_TRUE(v.Init(s, link));
        const MxVidStdPropsSdi mv(s, Is2160(s.m_VidStd) ? 0 : -1);
        EXPECT_TRUE(v == mv);
        SdiVideoProps wider = v;
        wider.m_Width += 2;
        EXPECT_TRUE(wider != mv);
    }
}

TEST(SdiFramePropsTest, HandWorkedRows)
{
    SdiFrameProps p;
    ASSERT_TRUE(p.Init({68, 0}, 1));  // 1080i59.94
    EXPECT_EQ(p.m_NumLines, 1125);
    EXPECT_EQ(p.m_SwitchingLine1, 7);
    EXPECT_EQ(p.m_SwitchingLine2, 569);
    EXPECT_EQ(p.m_NumSymsHanc, 536);
    EXPECT_TRUE(p.m_IsFractional);
    EXPECT_EQ(p.GetFieldRate(), KvFraction(60000, 1001));
    const int samples[] = {1602, 1601, 1602, 1601, 1602};
    ASSERT_EQ(p.m_AudioCadence.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p.m_AudioCadence[i].m_Samples, samples[i]);
        // Two switching lines leave 1123 lines for audio; 1602 / 1123 is above one, so the limit
        // rounds up to 2.
        EXPECT_EQ(p.m_AudioCadence[i].m_MaxPerLine, 2);
    }
    EXPECT_EQ(p.m_AudioGroupLimit, 4);

    ASSERT_TRUE(p.Init({85, 0}, 1));  // 720p50
    EXPECT_EQ(p.m_NumSymsHanc, 1376);
    ASSERT_EQ(p.m_AudioCadence.size(), 1u);
    EXPECT_EQ(p.m_AudioCadence[0].m_Samples, 960);
    EXPECT_EQ(p.m_AudioCadence[0].m_MaxPerLine, 2);  // 960 over 749 lines
    EXPECT_EQ(p.m_SecondFieldLines[0], 0);
    // An absent second field reads as -1 from GetFirstLine but as 0 from GetFirstVideoLine, so
    // callers cannot test both the same way.
    EXPECT_EQ(p.GetFirstLine(2), -1);
    EXPECT_EQ(p.GetFirstVideoLine(2), 0);

    // Level B: 562 + 1 and 562 usable lines alternate; 801/563 and 800/562 both give 2.
    ASSERT_TRUE(p.Init({59, 0}, 1));
    const int levelB[] = {801, 800, 801, 801, 801};
    ASSERT_EQ(p.m_AudioCadence.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(p.m_AudioCadence[i].m_Samples, levelB[i]);
    EXPECT_EQ(p.m_AudioGroupLimit, 8);
    EXPECT_EQ(p.m_AudioChannelLimit, 32);

    ASSERT_TRUE(p.Init({67, 0}, 1));
    EXPECT_EQ(p.GetSampleRate(), KvFraction(74250000, 1));

    ASSERT_TRUE(p.Init({88, 0}, 1));
    EXPECT_EQ(p.GetXyzWord(1, true), 0x2D8);
    // The last line is blanking in field 2, so F, V and H are all set and the protection bits are
    // 0,0,0,1, giving 0x3C4.
    EXPECT_EQ(p.GetXyzWord(525, true), 0x3C4);
    EXPECT_EQ(p.GetXyzWord(17, false), 0x200);
    EXPECT_EQ(p.GetXyzWord(280, true), 0x368);
    ASSERT_TRUE(p.Init({88, 1}, 1));
    EXPECT_EQ(p.GetNumVideoLines(1) + p.GetNumVideoLines(2), 512);
    ASSERT_TRUE(p.Init({89, 2}, 1));
    EXPECT_EQ(p.GetNumVideoLines(1) + p.GetNumVideoLines(2), 608);
}

TEST(SdiFramePropsTest, RefusedInitLeavesAnInvalidRecord)
{
    SdiFrameProps p;
    EXPECT_FALSE(p.Init({90, 0}, 1));
    EXPECT_FALSE(p.IsValid());
    EXPECT_EQ(p.m_NumLines, -1);
    EXPECT_EQ(p.GetFirstLine(1), 0);
    EXPECT_EQ(p.GetLastLine(1), -1);
    EXPECT_EQ(p.GetFrameRate(), KvFraction(-1, 1));
    // The code is valid here, but audio rate code 2 is refused, and that invalidates the whole
    // record, not just its cadence.
    EXPECT_FALSE(p.Init({67, 0}, 2));  // no 48 kHz
    EXPECT_FALSE(p.IsValid());
    EXPECT_TRUE(p.m_AudioCadence.empty());
    EXPECT_EQ(GetVideoStandardFrameRate({49, 0}), KvFraction(-1, 1));
    EXPECT_EQ(AudioRateOfCode(0), KvFraction(-1, 1));
}

TEST(SdiVideoPropsTest, LinkIndexSuitsTheCode)
{
    const struct { int code, link; bool ok; int width, height, subImages; } cases[] = {
        {50, -1, false, 0, 0, 0},  {50, 2, true, 3840, 2160, 4}, {66, 0, true, 3840, 2160, 4},
        {66, 4, false, 0, 0, 0},   {67, 0, false, 0, 0, 0},      {67, -1, true, 1920, 1080, 1},
        {85, -1, true, 1280, 720, 1}, {88, -1, true, 720, 487, 1}, {89, -1, true, 720, 576, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " link " << c.link);
        SdiVideoProps v;
        EXPECT_EQ(v.Init({c.code, 0}, c.link), c.ok);
        if (!c.ok) {
            EXPECT_EQ(v.m_VideoStandard.m_VidStd, -1);
            EXPECT_EQ(v.m_LinkIndex, -1);
            continue;
        }
        EXPECT_EQ(v.m_Width, c.width);
        EXPECT_EQ(v.m_Height, c.height);
        EXPECT_EQ(v.GetNumSubImages(), c.subImages);
    }
    SdiVideoProps v;
    ASSERT_TRUE(v.Init({52, 0}, 3));
    // Reset clears the geometry but keeps the link index, whereas a refused Init sets it to -1.
    v.Reset();
    EXPECT_EQ(v.m_LinkIndex, 3);
    EXPECT_FALSE(v.m_FrameProps.IsValid());
}

TEST(SdiVideoPropsTest, SdiRateOfEveryCodeAndLinkStandard)
{
    // Expected class per link standard -1, 0, 1, 2, 3.
    struct Row { int first, last; int rate[5]; };
    // The array index is the link standard plus one. Where a link standard has no signal of its
    // own for a group, the class is that of the 1080-line sub-image: codes 50 to 55 with link
    // standard 2 give 2, and codes 62 to 66 with 3 give 1.
    const Row rows[] = {
        {50, 55, {-1, 2, 2, 2, 4}}, {56, 61, {2, -1, -1, -1, -1}}, {62, 66, {-1, 1, 1, 3, 1}},
        {67, 87, {1, -1, -1, -1, -1}}, {88, 89, {0, -1, -1, -1, -1}}, {40, 49, {-1, -1, -1, -1, -1}},
        {90, 99, {-1, -1, -1, -1, -1}},
    };
    for (const Row& r : rows)
        for (int code = r.first; code <= r.last; ++code)
            for (int link = -1; link <= 3; ++link) {
                SCOPED_TRACE(testing::Message() << code << " link " << link);
                EXPECT_EQ(GetVideoStandardSdiRate({code, 0}, link), r.rate[link + 1]);
            }
    EXPECT_EQ(GetVideoStandardSdiRate({50, 0}, 4), -1);
    EXPECT_EQ(GetVideoStandardSdiRate({88, 1}, -1), 0);
}

TEST(SdiVideoPropsTest, PayloadIdentifierOverCodesAndLinks)
{
    // Code 55, link standard 0, link 1, second stream: payload 0x98 puts 2 * 1 + 1 = 3 into bits
    // 31..29, which with bit 24, scan bits 01 and rate code 11 makes 0x61004B98. A link index of
    // -1 adds nothing, and neither does the second-stream flag on the single-stream code 60.
    // Unknown codes leave bit 24 alone.
    const struct { int code, linkStd, linkIndex; bool second; uint32_t id; } cases[] = {
        {52, 0, 3, false, 0xC100CA97}, {55, 0, 1, true, 0x61004B98},
        {88, -1, -1, false, 0x01000681}, {90, -1, -1, false, 0x01000000},
        {59, -1, -1, true, 0x41004A8A}, {59, -1, -1, false, 0x01004A8A},
        {50, 3, 2, false, 0x0100C9CE}, {54, 1, 0, false, 0x0100CB89}, {50, 0, -1, false, 0x0100C997},
        {53, 1, 0, true, 0x41004A8A}, {51, 0, 0, false, 0x01004998},
        {56, -1, 1, false, 0x0100C989}, {60, -1, -1, true, 0x0100CB89},
        {62, 2, 0, false, 0x0100C2C0}, {63, 0, 2, false, 0x8100C397}, {64, 3, 0, false, 0x0100C585},
        {67, -1, -1, false, 0x01000585}, {69, -1, -1, false, 0x01000785},
        {72, -1, -1, false, 0x0100C585}, {78, -1, -1, false, 0x01004685},
        {80, -1, -1, false, 0x01004284}, {87, -1, -1, false, 0x01004B84},
        {89, -1, -1, false, 0x01000581}, {49, 0, 0, true, 0x01000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " " << c.linkStd << " " << c.linkIndex);
        EXPECT_EQ(ComputeSdiPayloadId({c.code, 0}, c.linkStd, c.linkIndex, c.second), c.id);
    }
}
