/*
 * Checks how an SDI video standard is turned into the pieces of a frame: the active picture with
 * its fields, the VANC areas above and below it, and the HANC space beside it. The cases start
 * from a standard code, take the pieces from the standard's properties or from the piece
 * constructors, and compare them with tables of widths and line numbers. 4K standards need extra
 * care: a link number makes them valid for MxVidStdPropsSdi, and VANC and HANC then describe one
 * link while the picture stays whole. Scaling and direct initialisation follow the same field
 * rules.
 */
#include <gtest/gtest.h>

#include "KvMxVideoProps.h"
#include "VidStd/MxVidStdPropsSdi.h"

using namespace Kvapi;

namespace {

struct Area
{
    int firstLine;
    int numLines;
    bool operator==(const Area&) const = default;
};

// Lets a failed comparison print line numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Area& a)
{
    return os << "(" << a.firstLine << ", " << a.numLines << ")";
}

// Checks that each field has as many planes as the picture and as many symbols per line; only the
// line count is divided among fields. A failed ASSERT here leaves this helper, not the calling
// test.
void ExpectFields(const KvMxVideoProps& video, std::vector<int> lines)
{
    ASSERT_EQ(video.m_Fields.size(), lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(video.m_Fields[i].m_NumLines, lines[i]);
        ASSERT_EQ(video.m_Fields[i].m_Planes.size(), size_t(video.GetNumPlanes()));
        EXPECT_EQ(video.m_Fields[i].m_Planes[0].m_NumLines, lines[i]);
        EXPECT_EQ(video.m_Fields[i].m_Planes[0].m_NumSyms, video.m_Planes[0].m_NumSyms);
    }
}

} // namespace

TEST(KvMxVideoPropsTest, VancAreasOfEachField)
{
    const struct
    {
        int code;
        int width;
        std::vector<Area> areas;
    } cases[] = {
        {KVAPI_VIDSTD_1080P50, 1920, {{1, 41}, {1122, 4}}},
        {KVAPI_VIDSTD_1080I50, 1920, {{1, 20}, {561, 3}, {564, 20}, {1124, 2}}},
        {KVAPI_VIDSTD_720P60, 1280, {{1, 25}, {746, 5}}},
        {KVAPI_VIDSTD_525I59_94, 720, {{1, 16}, {261, 2}, {263, 17}, {523, 3}}},
        {KVAPI_VIDSTD_2160P50, 1920, {{1, 41}, {1122, 4}}},  // the areas of one link
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A 4K standard is valid only with a link number, the others are looked up with -1.
        const MxVidStdPropsSdi props({c.code, 0}, IsVidStd4k({c.code, 0}) ? 0 : -1);
        ASSERT_TRUE(props.IsValid());
        std::vector<Area> got;
        for (const KvMxVancProps& area : props.GetVancProps(UYVY422_10B)) {
            EXPECT_EQ(area.m_PieceType, KvMxFramePieceProps::PIECE_VANC);
            EXPECT_EQ(area.m_Width, c.width);
            got.push_back({area.m_FirstLine, area.m_NumLines});
        }
        EXPECT_EQ(got, c.areas);
        // A format without a layout gives an empty list, not areas that are invalid.
        EXPECT_TRUE(props.GetVancProps(UYVY422_10B_NBO).empty());
    }
}

TEST(KvMxVideoPropsTest, ActivePictureOfStandards)
{
    const struct
    {
        int code;
        int linkStd;
        int width;
        int lines;
        // With an odd total the first field has the extra line: 487 is 244 + 243.
        std::vector<int> fields;
        std::pair<int, int> rate;
    } cases[] = {
        {KVAPI_VIDSTD_1080I50, -1, 1920, 1080, {540, 540}, {25, 1}},
        {KVAPI_VIDSTD_525I59_94, -1, 720, 487, {244, 243}, {30000, 1001}},
        {KVAPI_VIDSTD_1080P50, -1, 1920, 1080, {1080}, {50, 1}},
        {KVAPI_VIDSTD_720P60, -1, 1280, 720, {720}, {60, 1}},
        {KVAPI_VIDSTD_2160P50, 0, 3840, 2160, {2160}, {50, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const MxVidStdPropsSdi props({c.code, 0}, c.linkStd);
        // Both ways to the picture must agree. For 2160p50 even the properties of link 0 give the
        // full 3840 by 2160.
        for (const KvMxVideoProps& video :
             {props.GetVideoProps(UYVY422_10B), KvMxVideoProps({c.code, 0}, UYVY422_10B)}) {
            ASSERT_TRUE(video.IsValid());
            EXPECT_EQ(video.m_PieceType, KvMxFramePieceProps::PIECE_VIDEO);
            EXPECT_EQ(video.m_Width, c.width);
            EXPECT_EQ(video.m_NumLines, c.lines);
            // The picture has no single first line, unlike the VANC and HANC pieces, and reports
            // -1.
            EXPECT_EQ(video.m_FirstLine, -1);
            EXPECT_EQ(video.m_Planes[0].m_NumSyms, 2 * c.width);
            ExpectFields(video, c.fields);
            EXPECT_EQ(std::make_pair(video.m_FrameRateNum, video.m_FrameRateDen), c.rate);
            EXPECT_EQ(video.IsInterlaced(), c.fields.size() == 2);
            // 1 and 2 select a field and 3 both together. A progressive picture has all its lines
            // in field 1 and answers 0 for field 2.
            EXPECT_EQ(video.GetNumLines(1), c.fields[0]);
            EXPECT_EQ(video.GetNumLines(2), c.fields.size() == 2 ? c.fields[1] : 0);
            EXPECT_EQ(video.GetNumLines(3), c.lines);
        }
    }

    EXPECT_FALSE(KvMxVideoProps({KVAPI_VIDSTD_1080I50, 0}, UYVY422_10B_NBO).IsValid());
    EXPECT_FALSE(KvMxVideoProps({49, 0}, UYVY422_10B).IsValid());
    // Without a link number the 4K properties are invalid, and the picture built from them is too,
    // although the constructor taking the standard itself accepts this code.
    const KvMxVideoProps refused(MxVidStdPropsSdi({KVAPI_VIDSTD_2160P50, 0}, -1), UYVY422_10B);
    EXPECT_FALSE(refused.IsValid());
    EXPECT_EQ(refused.GetNumLines(3), 0);
    EXPECT_FALSE(refused.IsInterlaced());
}

TEST(KvMxVideoPropsTest, ScaledLayouts)
{
    const KvMxVideoProps full({KVAPI_VIDSTD_1080I50, 0}, YUV422P2_8B);
    ASSERT_TRUE(full.IsValid());

    const KvMxVideoProps same = full.Scaled(1);
    EXPECT_EQ(same.m_Width, 1920);
    ExpectFields(same, {540, 540});

    const struct
    {
        // A selector, not a divisor: 2 halves each side and 3 quarters it, so 1920 becomes 960 or
        // 480. Fields shrink along with the picture, 540 to 270 or 135.
        int scaling;
        int width;
        int lines;
        int field;
    } cases[] = {{2, 960, 540, 270}, {3, 480, 270, 135}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scaling);
        const KvMxVideoProps scaled = full.Scaled(c.scaling);
        ASSERT_TRUE(scaled.IsValid());
        EXPECT_EQ(scaled.GetPixelFormat(), YUV422P2_8B);
        EXPECT_EQ(scaled.m_Width, c.width);
        EXPECT_EQ(scaled.m_NumLines, c.lines);
        ExpectFields(scaled, {c.field, c.field});
        EXPECT_EQ(scaled.m_FrameRateNum, 25);
        EXPECT_EQ(scaled.m_FrameRateDen, 1);
    }
    for (const int scaling : {0, 4, -1}) {
        const KvMxVideoProps invalid = full.Scaled(scaling);
        EXPECT_FALSE(invalid.IsValid()) << scaling;
        EXPECT_TRUE(invalid.m_Fields.empty());
    }
}

TEST(KvMxVideoPropsTest, InitSplitsLinesOverFieldsAndReducesTheRate)
{
    KvMxVideoProps video;
    // The arguments after the format are the field count, width, lines and frame rate. 60000/2002
    // is reduced by 2 to 30000/1001.
    ASSERT_TRUE(video.Init(UYVY422_8B, 2, 720, 487, 60000, 2002));
    ExpectFields(video, {244, 243});
    EXPECT_EQ(video.m_FrameRateNum, 30000);
    EXPECT_EQ(video.m_FrameRateDen, 1001);
    // Runs on the same object to show that the two earlier fields are replaced by one. Two
    // negative signs cancel: -50/-2 becomes 25/1.
    ASSERT_TRUE(video.Init(UYVY422_8B, 1, 720, 487, -50, -2));
    ExpectFields(video, {487});
    EXPECT_EQ(video.m_FrameRateNum, 25);
    EXPECT_EQ(video.m_FrameRateDen, 1);
    EXPECT_FALSE(video.Init(PLANE_Y, 1, 720, 487, 25, 1));
    EXPECT_FALSE(video.IsValid());
}

TEST(KvMxVideoPropsTest, HancSpacesOfAllLines)
{
    const struct
    {
        int code;
        int width;
        // HANC runs beside all lines of the frame, so this is the total and not the picture
        // height: 750 for 720p60, made up of 25 + 720 + 5.
        int lines;
    } cases[] = {
        {KVAPI_VIDSTD_1080P60, 280, 1125},
        {KVAPI_VIDSTD_1080P50, 720, 1125},
        {KVAPI_VIDSTD_1080I50, 720, 1125},
        {KVAPI_VIDSTD_720P60, 370, 750},
        {KVAPI_VIDSTD_525I59_94, 138, 525},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const KvMxHancProps hanc({c.code, 0}, UYVY422_10B);
        ASSERT_TRUE(hanc.IsValid());
        EXPECT_EQ(hanc.m_PieceType, KvMxFramePieceProps::PIECE_HANC);
        EXPECT_EQ(hanc.m_Width, c.width);
        EXPECT_EQ(hanc.m_NumLines, c.lines);
        EXPECT_EQ(hanc.m_FirstLine, 1);
        ASSERT_EQ(hanc.GetNumPlanes(), 1);
        EXPECT_EQ(hanc.m_Planes[0].m_NumSyms, 2 * c.width);
    }

    // There is no way to name a link in this constructor, so a 4K standard is refused. Going
    // through the properties with a link number, as below, works.
    EXPECT_FALSE(KvMxHancProps({KVAPI_VIDSTD_2160P50, 0}, UYVY422_10B).IsValid());
    EXPECT_FALSE(KvMxHancProps(MxFramePropsSdi(), UYVY422_10B).IsValid());
    const MxVidStdPropsSdi uhd({KVAPI_VIDSTD_2160P50, 0}, 2);
    const KvMxHancProps link = uhd.GetHancProps(UYVY422_10B);
    EXPECT_EQ(link.m_Width, 720) << "the HANC of one 1080p50 link";
    EXPECT_EQ(link.m_NumLines, 1125);
}
