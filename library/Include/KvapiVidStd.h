// Video standards, the link standards of the 2160-line standards, and their conversions
// to IO standards, geometry records and data rates.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

/// Video-standard codes.
enum KvVidStdCode : int32_t {
    KVAPI_VIDSTD_2160P50 = 50,
    KVAPI_VIDSTD_2160P50B = 51,
    KVAPI_VIDSTD_2160P59_94 = 52,
    KVAPI_VIDSTD_2160P59_94B = 53,
    KVAPI_VIDSTD_2160P60 = 54,
    KVAPI_VIDSTD_2160P60B = 55,
    KVAPI_VIDSTD_1080P50 = 56,
    KVAPI_VIDSTD_1080P50B = 57,
    KVAPI_VIDSTD_1080P59_94 = 58,
    KVAPI_VIDSTD_1080P59_94B = 59,
    KVAPI_VIDSTD_1080P60 = 60,
    KVAPI_VIDSTD_1080P60B = 61,
    KVAPI_VIDSTD_2160P23_98 = 62,
    KVAPI_VIDSTD_2160P24 = 63,
    KVAPI_VIDSTD_2160P25 = 64,
    KVAPI_VIDSTD_2160P29_97 = 65,
    KVAPI_VIDSTD_2160P30 = 66,
    KVAPI_VIDSTD_1080I50 = 67,
    KVAPI_VIDSTD_1080I59_94 = 68,
    KVAPI_VIDSTD_1080I60 = 69,
    KVAPI_VIDSTD_1080P23_98 = 70,
    KVAPI_VIDSTD_1080P24 = 71,
    KVAPI_VIDSTD_1080P25 = 72,
    KVAPI_VIDSTD_1080P29_97 = 73,
    KVAPI_VIDSTD_1080P30 = 74,
    KVAPI_VIDSTD_1080PSF23_98 = 75,
    KVAPI_VIDSTD_1080PSF24 = 76,
    KVAPI_VIDSTD_1080PSF25 = 77,
    KVAPI_VIDSTD_1080PSF29_97 = 78,
    KVAPI_VIDSTD_1080PSF30 = 79,
    KVAPI_VIDSTD_720P23_98 = 80,
    KVAPI_VIDSTD_720P24 = 81,
    KVAPI_VIDSTD_720P25 = 82,
    KVAPI_VIDSTD_720P29_97 = 83,
    KVAPI_VIDSTD_720P30 = 84,
    KVAPI_VIDSTD_720P50 = 85,
    KVAPI_VIDSTD_720P59_94 = 86,
    KVAPI_VIDSTD_720P60 = 87,
    KVAPI_VIDSTD_525I59_94 = 88,
    KVAPI_VIDSTD_625I50 = 89,
    KVAPI_VIDSTD_480P59_94 = 1000,
    KVAPI_VIDSTD_525P59_94 = 1001,
    KVAPI_VIDSTD_625P50 = 1002,
};

/// Link standards of the 2160-line standards; -1 for none.
enum KvVidLinkStd : int32_t {
    KVAPI_VIDLNK_4K_SMPTE425 = 0,   ///< quad link
    KVAPI_VIDLNK_4K_SMPTE425B = 1,  ///< quad link, level B
    KVAPI_VIDLNK_4K_SMPTE2081 = 2,  ///< one 6G link
    KVAPI_VIDLNK_4K_SMPTE2082 = 3,  ///< one 12G link
};

/// A video-standard code and its line variant: 0 for the plain standard, 1 for the
/// 512-line form of 525i59.94, 2 for the 608-line form of 625i50.
struct KvVideoStandard
{
    int32_t m_VidStd = -1;
    int32_t m_Variant = 0;

    /// KVAPI_OK for code -1 and 50..87 with variant 0, 88 with 0 or 1, 89 with 0 or 2;
    /// KVAPI_E_INVALID_VIDSTD otherwise.
    static KVAPI_RESULT Check(const KvVideoStandard& standard);
};

/// Geometry and rates of a video standard. For a 2160-line standard width and height are
/// those of the whole picture and everything from m_IsInterlaced on is one 1080-line link.
struct KvVidStdInfo
{
    KvVideoStandard m_VidStd;
    int32_t m_LinkStd;
    bool m_IsHd;
    bool m_Is4k;
    int32_t m_Width;   ///< active pixels per line
    int32_t m_Height;  ///< active lines of both fields
    bool m_IsInterlaced;
    int32_t m_NumLines;
    double m_FrameRate;
    double m_FieldRate;
    bool m_IsFractional;
    int32_t m_NumSymsPerFrame;
    int32_t m_NumSymsPerLine;
    int32_t m_NumSymsHanc;
    int32_t m_NumSymsVideo;
    int32_t m_NumSymsEav;
    int32_t m_NumSymsSav;
    int32_t m_Field1FirstLine, m_Field1LastLine, m_Field1FirstVideoLine, m_Field1LastVideoLine;
    int32_t m_Field2FirstLine, m_Field2LastLine, m_Field2FirstVideoLine, m_Field2LastVideoLine;
};

/// Static name of the pair; "???" for a code outside the table.
const char* KvapiVidStdName(const KvVideoStandard& standard);
/// Static name of a link standard; "???" for any other value.
const char* KvapiVidLinkStdName(int linkStd);

/// IO-configuration value and sub-value of an IO standard to a video standard.
KVAPI_RESULT KvapiIoStdToVidStd(int value, int subValue, KvVideoStandard* standard);
KVAPI_RESULT KvapiIoStdToVidStd(int value, int subValue, int* vidStd);
KVAPI_RESULT KvapiIoStdToVidStd(int value, int subValue, KvVideoStandard* standard, int* linkStd);
KVAPI_RESULT KvapiIoStdToVidStd(int value, int subValue, int* vidStd, int* linkStd);

/// Video standard (with the link standard of a 2160-line standard) to the IO standard.
KVAPI_RESULT KvapiVidStdToIoStd(const KvVideoStandard& standard, int linkStd, int* value,
                                int* subValue);
KVAPI_RESULT KvapiVidStdToIoStd(const KvVideoStandard& standard, int* value, int* subValue);

KVAPI_RESULT KvapiGetVidStdInfo(const KvVideoStandard& standard, int linkStd, KvVidStdInfo* info);
KVAPI_RESULT KvapiGetVidStdInfo(const KvVideoStandard& standard, KvVidStdInfo* info);

/// Bits per second of the standard's frames in a transfer format (0x10001..0x1000A, 0x1000F).
KVAPI_RESULT KvapiGetVidStdDataRate(const KvVideoStandard& standard, int format, uint64_t* rate);

} // namespace Kvapi
