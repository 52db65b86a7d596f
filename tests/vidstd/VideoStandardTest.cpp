/*
 * Checks the public functions around video standard codes: names, validity checks, conversion to
 * and from I/O configuration values, the info record and transfer data rates. The pair of code and
 * variant is judged apart from the link standard, and the two kinds of failure have separate
 * result codes. Failure handling differs between the functions: the conversions overwrite their
 * outputs with -1, while the info record and the data rate are left as they were.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Caps/IoConfigTable.h"
#include "KvapiVidStd.h"
#include "VidStd/VidStdChecks.h"

using namespace Kvapi;

TEST(VideoStandardTest, EveryCodeHasItsNameAndTheVariantsTheirs)
{
    // Indexed by code - 50, so the names must stay in code order without gaps; a missing one would
    // shift all that follow.
    const char* const names[] = {
        "2160P50", "2160P50B", "2160P59_94", "2160P59_94B", "2160P60", "2160P60B", "1080P50",
        "1080P50B", "1080P59_94", "1080P59_94B", "1080P60", "1080P60B", "2160P23_98",
        "2160P24", "2160P25", "2160P29_97", "2160P30", "1080I50", "1080I59_94", "1080I60",
        "1080P23_98", "1080P24", "1080P25", "1080P29_97", "1080P30", "1080PSF23_98",
        "1080PSF24", "1080PSF25", "1080PSF29_97", "1080PSF30", "720P23_98", "720P24", "720P25",
        "720P29_97", "720P30", "720P50", "720P59_94", "720P60", "525I59_94", "625I50",
    };
    for (int code = 50; code <= 89; code++)
        EXPECT_EQ(KvapiVidStdName({code, 0}), std::string("KVAPI_VIDSTD_") + names[code - 50]);
    EXPECT_STREQ(KvapiVidStdName({1000, 0}), "KVAPI_VIDSTD_480P59_94");
    EXPECT_STREQ(KvapiVidStdName({1001, 0}), "KVAPI_VIDSTD_525P59_94");
    EXPECT_STREQ(KvapiVidStdName({1002, 0}), "KVAPI_VIDSTD_625P50");

    EXPECT_STREQ(KvapiVidStdName({88, 1}), "KVAPI_VIDSTD_525I59_94 (512I)");
    // A name does not imply a valid standard. Variant 2 of code 88 is refused by the pair check
    // below and still gets the plain name, and codes 1000 to 1002 have names but code 1000 fails
    // that check too.
    EXPECT_STREQ(KvapiVidStdName({88, 2}), "KVAPI_VIDSTD_525I59_94");
    EXPECT_STREQ(KvapiVidStdName({89, 2}), "KVAPI_VIDSTD_625I50 (608I)");
    for (int code : {-1, 0, 49, 90, 999, 1003})
        EXPECT_STREQ(KvapiVidStdName({code, 0}), "???") << code;

    EXPECT_STREQ(KvapiVidLinkStdName(0), "KVAPI_VIDLNK_4K_SMPTE425");
    EXPECT_STREQ(KvapiVidLinkStdName(1), "KVAPI_VIDLNK_4K_SMPTE425B");
    EXPECT_STREQ(KvapiVidLinkStdName(2), "KVAPI_VIDLNK_4K_SMPTE2081");
    EXPECT_STREQ(KvapiVidLinkStdName(3), "KVAPI_VIDLNK_4K_SMPTE2082");
    EXPECT_STREQ(KvapiVidLinkStdName(-1), "???");
    EXPECT_STREQ(KvapiVidLinkStdName(4), "???");
}

TEST(VideoStandardTest, PairAndLinkChecks)
{
    // Code -1 stands for no standard and passes, but only with variant 0. Variants are tied to
    // their code: 1 belongs to 88 and 2 to 89, not the other way round.
    const struct { KvVideoStandard vs; KVAPI_RESULT pair; } pairs[] = {
        {{-1, 0}, KVAPI_OK},  {{50, 0}, KVAPI_OK},  {{87, 0}, KVAPI_OK},
        {{88, 1}, KVAPI_OK},  {{89, 2}, KVAPI_OK},  {{-1, 1}, KVAPI_E_INVALID_VIDSTD},
        {{56, 1}, KVAPI_E_INVALID_VIDSTD},  {{88, 2}, KVAPI_E_INVALID_VIDSTD},
        {{89, 1}, KVAPI_E_INVALID_VIDSTD},  {{49, 0}, KVAPI_E_INVALID_VIDSTD},
        {{1000, 0}, KVAPI_E_INVALID_VIDSTD},
    };
    for (const auto& c : pairs)
        EXPECT_EQ(KvVideoStandard::Check(c.vs), c.pair) << c.vs.m_VidStd << "/" << c.vs.m_Variant;

    for (int link = -3; link <= 5; link++)
        EXPECT_EQ(CheckLinkIndex(link), link >= -1 && link <= 3 ? KVAPI_OK : KVAPI_E_INVALID_LINKSTD)
            << link;

    EXPECT_EQ(CheckVidStdLink({72, 0}, 0), KVAPI_E_INVALID_LINKSTD);
    EXPECT_EQ(CheckVidStdLink({72, 0}, -1), KVAPI_OK);
    // With no standard set, a link standard in range is still accepted.
    EXPECT_EQ(CheckVidStdLink({-1, 0}, 2), KVAPI_OK);
    EXPECT_EQ(CheckVidStdLink({50, 0}, 3), KVAPI_OK);
    EXPECT_EQ(CheckVidStdLink({66, 0}, 0), KVAPI_OK);
    EXPECT_EQ(CheckVidStdLink({66, 0}, 4), KVAPI_E_INVALID_LINKSTD);
    EXPECT_EQ(CheckVidStdLink({56, 1}, -1), KVAPI_E_INVALID_VIDSTD) << "pair check first";
}

TEST(VideoStandardTest, IoStandardToVideoStandard)
{
    // The I/O value decides the link standard: 12G gives 3, 6G gives 2 and the rest give -1. The
    // sub-value is normally passed on as the code, but SPISDI has sub-values of its own, so the
    // plain code 88 is refused there.
    const struct
    {
        int value, sub;
        KVAPI_RESULT r;
        KvVideoStandard vs;
        int link;
    } cases[] = {
        {IOCONFIG_12GSDI, 50, KVAPI_OK, {50, 0}, 3},
        {IOCONFIG_6GSDI, 62, KVAPI_OK, {62, 0}, 2},
        {IOCONFIG_3GSDI, 56, KVAPI_OK, {56, 0}, -1},
        {IOCONFIG_HDSDI, 12345, KVAPI_OK, {12345, 0}, -1},  // the sub-value is not checked
        {IOCONFIG_SDI, 89, KVAPI_OK, {89, 0}, -1},
        {IOCONFIG_SPISDI, IOCONFIG_SPI525I59_94, KVAPI_OK, {88, 0}, -1},
        {IOCONFIG_SPISDI, IOCONFIG_SPI625I50, KVAPI_OK, {89, 0}, -1},
        {IOCONFIG_SPISDI, 88, KVAPI_E_INVALID_VIDSTD, {-1, 0}, -1},
        {IOCONFIG_INPUT, 50, KVAPI_E_INVALID_VIDSTD, {-1, 0}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + "/" + std::to_string(c.sub));
        // The start values of 7 show that a refused conversion writes its outputs too: code -1,
        // variant 0 and link -1.
        KvVideoStandard vs{7, 7};
        int link = 7, code = 7;
        EXPECT_EQ(KvapiIoStdToVidStd(c.value, c.sub, &vs, &link), c.r);
        EXPECT_EQ(vs.m_VidStd, c.vs.m_VidStd);
        EXPECT_EQ(vs.m_Variant, 0);
        EXPECT_EQ(link, c.link);
        // The short overload returns the bare code, so its caller does not learn the link
        // standard.
        EXPECT_EQ(KvapiIoStdToVidStd(c.value, c.sub, &code), c.r);
        EXPECT_EQ(code, c.vs.m_VidStd);
    }
}

TEST(VideoStandardTest, VideoStandardToIoStandard)
{
    // The result describes a single physical link. Code 64 keeps its own code on 6G with link
    // standard 2, but with 3 it becomes HD-SDI code 72, its 1080-line sub-image. In the same way
    // code 55 over link standard 0 becomes 3G code 61, one of four links.
    const struct
    {
        KvVideoStandard vs;
        int link;
        KVAPI_RESULT r;
        int value, sub;
    } cases[] = {
        {{50, 0}, 3, KVAPI_OK, IOCONFIG_12GSDI, 50},
        {{55, 0}, 0, KVAPI_OK, IOCONFIG_3GSDI, 61},  // one 3G link of four
        {{52, 0}, 2, KVAPI_OK, IOCONFIG_3GSDI, 58},
        {{64, 0}, 2, KVAPI_OK, IOCONFIG_6GSDI, 64},
        {{64, 0}, 3, KVAPI_OK, IOCONFIG_HDSDI, 72},
        {{50, 0}, -1, KVAPI_E_INVALID_LINKSTD, -1, -1},
        {{66, 0}, 4, KVAPI_E_INVALID_LINKSTD, -1, -1},
        {{56, 0}, -1, KVAPI_OK, IOCONFIG_3GSDI, 56},
        {{67, 0}, -1, KVAPI_OK, IOCONFIG_HDSDI, 67},
        {{87, 0}, -1, KVAPI_OK, IOCONFIG_HDSDI, 87},
        {{88, 1}, -1, KVAPI_OK, IOCONFIG_SDI, 88},
        {{89, 0}, -1, KVAPI_OK, IOCONFIG_SDI, 89},
        {{67, 0}, 0, KVAPI_E_INVALID_LINKSTD, -1, -1},
        {{1000, 0}, -1, KVAPI_E_INVALID_VIDSTD, -1, -1},
        {{-1, 0}, -1, KVAPI_E_INVALID_VIDSTD, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.vs.m_VidStd) + " link " + std::to_string(c.link));
        int value = 7, sub = 7;
        EXPECT_EQ(KvapiVidStdToIoStd(c.vs, c.link, &value, &sub), c.r);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(sub, c.sub);
    }
    // Every single-link code converts back to itself.
    for (int code = 56; code <= 89; code++) {
        // Codes 62 to 66 need a link standard, which the short overload called below does not
        // take.
        if (code >= 62 && code <= 66)
            continue;
        int value, sub, link;
        KvVideoStandard back;
        ASSERT_EQ(KvapiVidStdToIoStd({code, 0}, &value, &sub), KVAPI_OK) << code;
        ASSERT_EQ(KvapiIoStdToVidStd(value, sub, &back, &link), KVAPI_OK) << code;
        // Only variant 0 makes the round trip; code 88 with variant 1 converts to plain sub-value
        // 88, and the way back yields variant 0.
        EXPECT_EQ(back.m_VidStd, code);
        EXPECT_EQ(link, -1);
    }
}

TEST(VideoStandardTest, InfoRecordOfEveryStandard)
{
    for (int code = 50; code <= 89; code++) {
        SCOPED_TRACE(code);
        const bool is4k = (code >= 50 && code <= 55) || (code >= 62 && code <= 66);
        KvVidStdInfo info{};
        ASSERT_EQ(KvapiGetVidStdInfo({code, 0}, is4k ? 0 : -1, &info), KVAPI_OK);
        EXPECT_EQ(info.m_VidStd.m_VidStd, code);
        EXPECT_EQ(info.m_Is4k, is4k);
        EXPECT_EQ(info.m_IsHd, code <= 87);
        // The four parts must fill the line exactly. For code 88 they are 4 + 268 + 4 + 1440 =
        // 1716 symbols.
        EXPECT_EQ(info.m_NumSymsPerLine,
                  info.m_NumSymsEav + info.m_NumSymsHanc + info.m_NumSymsSav + info.m_NumSymsVideo);
        EXPECT_EQ(info.m_NumSymsPerFrame, info.m_NumLines * info.m_NumSymsPerLine);
        EXPECT_DOUBLE_EQ(info.m_FieldRate, info.m_IsInterlaced ? 2 * info.m_FrameRate : info.m_FrameRate);
        EXPECT_EQ(info.m_Field2FirstLine == -1, !info.m_IsInterlaced);

        int width = 1920, height = 1080, lines = 1125;
        // For 2160-line codes the width and height describe the full picture, while the line count
        // stays at the 1125 of one link.
        if (is4k)
            width = 3840, height = 2160;
        else if (code >= 80 && code <= 87)
            width = 1280, height = 720, lines = 750;
        else if (code == 88)
            width = 720, height = 487, lines = 525;
        else if (code == 89)
            width = 720, height = 576, lines = 625;
        EXPECT_EQ(info.m_Width, width);
        EXPECT_EQ(info.m_Height, height);
        EXPECT_EQ(info.m_NumLines, lines);
    }

    KvVidStdInfo info{};
    ASSERT_EQ(KvapiGetVidStdInfo({68, 0}, &info), KVAPI_OK);
    EXPECT_TRUE(info.m_IsInterlaced);
    EXPECT_TRUE(info.m_IsFractional);
    EXPECT_NEAR(info.m_FrameRate, 29.97, 0.001);
    EXPECT_EQ(info.m_Field2FirstLine, 564);
    EXPECT_EQ(info.m_Field2LastVideoLine, 1123);
    // The record still holds code 68 from the call before, so this also shows that a successful
    // call replaces it.
    ASSERT_EQ(KvapiGetVidStdInfo({88, 1}, &info), KVAPI_OK);
    EXPECT_EQ(info.m_Height, 512);
    EXPECT_EQ(info.m_VidStd.m_Variant, 1);

    KvVidStdInfo untouched{};
    // A marker value that must survive all four refusals: a missing link standard, an unwanted
    // one, an unsupported code and a wrong variant.
    untouched.m_Width = 99;
    EXPECT_EQ(KvapiGetVidStdInfo({50, 0}, &untouched), KVAPI_E_INVALID_LINKSTD);
    EXPECT_EQ(KvapiGetVidStdInfo({56, 0}, 0, &untouched), KVAPI_E_INVALID_LINKSTD);
    EXPECT_EQ(KvapiGetVidStdInfo({1000, 0}, &untouched), KVAPI_E_INVALID_VIDSTD);
    EXPECT_EQ(KvapiGetVidStdInfo({89, 1}, &untouched), KVAPI_E_INVALID_VIDSTD);
    EXPECT_EQ(untouched.m_Width, 99);
}

TEST(VideoStandardTest, DataRateOfEveryTransferFormat)
{
    // Frame sizes from the packing rules, times the frame rate, in bit/s.
    const struct
    {
        int format;
        uint64_t p60, i5994, i50;  // 1080p60, 525i59.94, 1080i50
    } cases[] = {
        {0x10001, 2959205760, 269877000, 1480502400},
        {0x10002, 2970005760, 270003592, 1485002400},
        {0x10003, 2959205760, 269877000, 1480502400},
        {0x10004, 2959205760, 269877000, 1480502400},
        {0x10005, 2959205760, 269877000, 1480502400},
        {0x10006, 2959205760, 269877000, 1480502400},
        {0x10007, 2592005760, 226576296, 1080002400},
        {0x10008, 2073605760, 181261616, 864002400},
        {0x10009, 518405760, 45317560, 216002400},
        {0x1000A, 129605760, 11331544, 54002400},
        {0x1000F, 297006720, 27003712, 148502400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        uint64_t rate = 0;
        ASSERT_EQ(KvapiGetVidStdDataRate({60, 0}, c.format, &rate), KVAPI_OK);
        EXPECT_EQ(rate, c.p60);
        ASSERT_EQ(KvapiGetVidStdDataRate({88, 0}, c.format, &rate), KVAPI_OK);
        EXPECT_EQ(rate, c.i5994);
        ASSERT_EQ(KvapiGetVidStdDataRate({67, 0}, c.format, &rate), KVAPI_OK);
        EXPECT_EQ(rate, c.i50);
    }
    uint64_t rate = 5;
    EXPECT_EQ(KvapiGetVidStdDataRate({60, 0}, 0x1000B, &rate), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(KvapiGetVidStdDataRate({60, 0}, 0x10000, &rate), KVAPI_E_INVALID_ARG);
    // This function takes no link standard, so a 2160-line code is refused whatever the format.
    EXPECT_EQ(KvapiGetVidStdDataRate({50, 0}, 0x10001, &rate), KVAPI_E_INVALID_LINKSTD);
    EXPECT_EQ(KvapiGetVidStdDataRate({1001, 0}, 0x10001, &rate), KVAPI_E_INVALID_VIDSTD);
    EXPECT_EQ(rate, 5u);
}
