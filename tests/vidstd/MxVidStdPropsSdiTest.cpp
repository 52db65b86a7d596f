/*
 * Checks how a complete video standard is built from a code and link standard, from a payload
 * identifier, or from measured signal timing. MxVidStdPropsSdi holds the code and link standard
 * together with the frame geometry of one link, and MxCodedFramePropsSdi scales that geometry up
 * to the whole picture. The last test reads single fields out of an MxVpid word, the same layout
 * the Vpid helper packs for the table rows.
 */
#include <gtest/gtest.h>

#include "VidStd/MxCodedFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "VidStd/MxVpid.h"

using namespace Kvapi;

namespace {

// A payload identifier word: payload code, picture-rate code and scan bits 15..14.
uint32_t Vpid(int payload, int rateCode, int scanBits)
{
    // Nothing is masked, so a rate code above 15 or scan bits above 3 would spill into
    // neighbouring bits. Vpid(0x85, 5, 1) gives 0x4585.
    return uint32_t(payload) | uint32_t(rateCode) << 8 | uint32_t(scanBits) << 14;
}

constexpr int k25 = 5, k2997 = 6, k50 = 9, k5994 = 10, k60 = 11;

} // namespace

TEST(MxVidStdPropsSdiTest, InitWithLinkStandards)
{
    // A 2160-line code is incomplete without a link standard. With one, the object keeps the full
    // code while its frame properties describe one 1080-line sub-image, code 56 for code 50.
    EXPECT_FALSE(MxVidStdPropsSdi({50, 0}, -1).IsValid());
    const MxVidStdPropsSdi quad({50, 0}, 0);
    ASSERT_TRUE(quad.IsValid());
    EXPECT_EQ(quad.GetFrameProps().GetVidStd().m_VidStd, 56);
    EXPECT_EQ(quad.GetNumLinks(), 4);
    EXPECT_EQ(quad.GetNumSubImages(), 4);
    EXPECT_TRUE(quad.Is4k2si());
    EXPECT_TRUE(MxVidStdPropsSdi({50, 0}, 1).Is4k425B());
    EXPECT_EQ(MxVidStdPropsSdi({50, 0}, 1).GetNumLinks(), 4);
    const MxVidStdPropsSdi sixG({62, 0}, 2);
    EXPECT_EQ(sixG.GetNumLinks(), 1);
    EXPECT_EQ(sixG.GetNumSubImages(), 4);
    EXPECT_EQ(sixG.GetFrameProps().GetVidStd().m_VidStd, 70);
    // A link standard within 0 to 3 is accepted and kept here even for a single-link code; one
    // outside the range invalidates the object and reads back as -1.
    const MxVidStdPropsSdi hd({56, 0}, 2);
    EXPECT_TRUE(hd.IsValid());
    EXPECT_EQ(hd.GetLinkStd(), 2);
    const MxVidStdPropsSdi bad({56, 0}, 4);
    EXPECT_FALSE(bad.IsValid());
    EXPECT_EQ(bad.GetLinkStd(), -1);
    EXPECT_FALSE(MxVidStdPropsSdi({88, 2}, -1).IsValid());
}

TEST(MxVidStdPropsSdiTest, CodedFrameOfA2160LineStandard)
{
    const MxCodedFramePropsSdi uhd({54, 0});
    ASSERT_TRUE(uhd.IsValid());
    EXPECT_EQ(uhd.CountLines(), 2250);
    EXPECT_EQ(uhd.GetNumVideoLines(3), 2160);
    EXPECT_EQ(uhd.GetFirstVideoLine(1), 83);
    EXPECT_EQ(uhd.GetLastVideoLine(1), 2242);
    EXPECT_TRUE(uhd.IsSwitchingLine(13));
    EXPECT_EQ(uhd.GetNumSymsVideo(), 7680);
    EXPECT_EQ(uhd.GetNumSymsPerLine(), 8800);
    EXPECT_EQ(uhd.GetNumSymsVideoPerSubImage(), 3840);
    EXPECT_EQ(uhd.GetNumAudioGroups(), 8) << "audio stays that of one link";

    const MxCodedFramePropsSdi hd({58, 0});
    EXPECT_EQ(hd.GetFactorH(), 1);
    EXPECT_EQ(hd.CountLines(), 1125);
    EXPECT_EQ(hd.GetNumSymsPerLine(), 4400);

    const MxCodedFramePropsSdi fromProps(MxVidStdPropsSdi({50, 0}, 3));
    EXPECT_EQ(fromProps.GetVidStd().m_VidStd, 50);
    EXPECT_EQ(fromProps.CountLines(), 2250);
    EXPECT_FALSE(MxCodedFramePropsSdi(MxVidStdPropsSdi({50, 0}, -1)).IsValid());
}

TEST(MxVidStdPropsSdiTest, StandardFromPayloadIdentifier)
{
    // Payload 0x85 at 25 Hz shows the scan bits choosing between interlaced (0), segmented (1) and
    // progressive (3), with 2 refused. Rows with code -1 expect an invalid object, and their link
    // value is not compared.
    const struct
    {
        uint32_t vpid;
        int code, link;
    } cases[] = {
        {Vpid(0x85, k25, 0), 67, -1},   {Vpid(0x85, k25, 1), 77, -1},
        {Vpid(0x85, k25, 3), 72, -1},   {Vpid(0x85, k25, 2), -1, -1},
        {Vpid(0x81, k2997, 0), 88, -1}, {Vpid(0x89, k5994, 1), 58, -1},
        {Vpid(0x8A, k60, 1), 61, -1},   {Vpid(0x89, k60, 0), -1, -1},  // needs bit 14
        {Vpid(0x97, k50, 1), 50, 0},    {Vpid(0x98, k5994, 1), 53, 0},
        {Vpid(0xC0, k2997, 1), 65, 2},  {Vpid(0xC0, k50, 1), -1, -1},
        {Vpid(0xCE, k60, 1), 54, 3},    {Vpid(0x42, k25, 0), -1, -1},
        {Vpid(0x84, 1, 1), -1, -1},  // a picture-rate code without a rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vpid);
        const MxVidStdPropsSdi p = MxVidStdPropsSdi::FromVpid(c.vpid);
        EXPECT_EQ(p.GetVidStd().m_VidStd, c.code);
        EXPECT_EQ(p.IsValid(), c.code != -1);
        if (p.IsValid()) {
            EXPECT_EQ(p.GetLinkStd(), c.link);
        }
    }
}

TEST(MxVidStdPropsSdiTest, StandardFromMeasurement)
{
    // The blank count is the whole line minus video, EAV and SAV included: 5280 - 3840 = 1440.
    // Timing alone cannot separate code 67 from 77, which share lines, symbols and rate, so 67 is
    // the answer until an identifier says otherwise. An SDI rate of 3 or 4 turns the 1080p50
    // timing into code 50 on one link.
    const struct
    {
        int f1, f2, blank, video;
        double rate;
        bool levelB;
        uint32_t vpid;
        int sdiRate;
        int code, link;
    } cases[] = {
        {1125, 0, 1440, 3840, 50.0, false, 0, 2, 56, -1},
        {1125, 0, 1440, 3840, 50.0, false, 0, 3, 50, 2},
        {1125, 0, 1440, 3840, 50.0, false, 0, 4, 50, 3},
        {1125, 0, 1440, 3840, 50.0, true, 0, 2, 57, -1},
        {563, 562, 1440, 3840, 25.0, false, 0, -1, 67, -1},
        {563, 562, 1660, 3840, 24.0, false, 0, -1, 76, -1},
        {1125, 0, 560, 3840, 59.94, false, 0, 2, 58, -1},
        {1125, 0, 560, 3840, 60.0, false, 0, 2, 60, -1},
        {262, 263, 276, 1440, 29.97, false, 0, 0, 88, -1},
        {1125, 0, 1440, 3840, 49.0, false, 0, 2, -1, -1},  // no rate fits
        {750, 0, 5360, 2560, 25.0, false, 0, 1, 82, -1},
        // The payload identifier decides where the measurement fits it.
        {563, 562, 1440, 3840, 25.0, false, Vpid(0x85, k25, 1), 1, 77, -1},
        {1125, 0, 1440, 3840, 50.0, false, Vpid(0x8A, k50, 1), 2, 57, -1},
        {1125, 0, 1440, 3840, 50.0, false, Vpid(0x89, k50, 1), 2, 56, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.f1) + "+" + std::to_string(c.f2) + " @" +
                     std::to_string(c.rate));
        const MxVidStdPropsSdi p = MxVidStdPropsSdi::FromMeasurement(
            c.f1, c.f2, c.blank, c.video, c.rate, c.levelB, c.vpid, 0, c.sdiRate);
        EXPECT_EQ(p.GetVidStd().m_VidStd, c.code);
        if (p.IsValid()) {
            EXPECT_EQ(p.GetLinkStd(), c.link);
        }
    }
}

TEST(MxVidStdPropsSdiTest, PayloadIdentifierFields)
{
    MxVpid id;
    // For payload 0x98 the channel overlaps the link: bits 31..30 read 10, channel 2, and bits
    // 31..29 read 101, link 5.
    id.Set(0xA0000098);  // payload 0x98, bits 31..29 = 101
    int link = 0;
    EXPECT_EQ(id.GetChannelAndLink(&link), 2);
    EXPECT_EQ(link, 5);
    id.Set(0x40000089);
    EXPECT_EQ(id.GetChannelAndLink(&link), 0);
    EXPECT_EQ(link, 1);
    id.Set(0x03800000);
    EXPECT_EQ(id.GetBitDepth(), 0);
    EXPECT_EQ(id.GetStreamMode(), 2);
    id.Set(uint32_t(1) << 8);
    EXPECT_EQ(id.GetPictureRate(), std::make_pair(0, 0));
    id.Set(uint32_t(k5994) << 8);
    EXPECT_EQ(id.GetPictureRate(), std::make_pair(60000, 1001));
    EXPECT_TRUE(id.IsInterlacedPicture());
}
