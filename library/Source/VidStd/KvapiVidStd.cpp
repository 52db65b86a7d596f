/*
 * Translates video standards to and from names and I/O configuration pairs, and reports their
 * geometry and data rate. The public overloads check their pointers and forward to one worker per
 * direction, which sets the outputs to -1 or the default standard before it decides. A 2160-line
 * standard is complete only with a link standard from 0 to 3, and the other standards require -1;
 * both the conversion to an I/O pair and the info query enforce this. The data rate is built on
 * the info query and on the exact frame rate fraction.
 */
#include "KvapiVidStd.h"

#include <algorithm>

#include "Caps/IoConfigTable.h"
#include "VidStd/MxFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

namespace {

struct VidStdName
{
    int m_Code;
    const char* m_Name;
};

constexpr VidStdName kNames[] = {
    {50, "KVAPI_VIDSTD_2160P50"},       {51, "KVAPI_VIDSTD_2160P50B"},
    {52, "KVAPI_VIDSTD_2160P59_94"},    {53, "KVAPI_VIDSTD_2160P59_94B"},
    {54, "KVAPI_VIDSTD_2160P60"},       {55, "KVAPI_VIDSTD_2160P60B"},
    {56, "KVAPI_VIDSTD_1080P50"},       {57, "KVAPI_VIDSTD_1080P50B"},
    {58, "KVAPI_VIDSTD_1080P59_94"},    {59, "KVAPI_VIDSTD_1080P59_94B"},
    {60, "KVAPI_VIDSTD_1080P60"},       {61, "KVAPI_VIDSTD_1080P60B"},
    {62, "KVAPI_VIDSTD_2160P23_98"},    {63, "KVAPI_VIDSTD_2160P24"},
    {64, "KVAPI_VIDSTD_2160P25"},       {65, "KVAPI_VIDSTD_2160P29_97"},
    {66, "KVAPI_VIDSTD_2160P30"},       {67, "KVAPI_VIDSTD_1080I50"},
    {68, "KVAPI_VIDSTD_1080I59_94"},    {69, "KVAPI_VIDSTD_1080I60"},
    {70, "KVAPI_VIDSTD_1080P23_98"},    {71, "KVAPI_VIDSTD_1080P24"},
    {72, "KVAPI_VIDSTD_1080P25"},       {73, "KVAPI_VIDSTD_1080P29_97"},
    {74, "KVAPI_VIDSTD_1080P30"},       {75, "KVAPI_VIDSTD_1080PSF23_98"},
    {76, "KVAPI_VIDSTD_1080PSF24"},     {77, "KVAPI_VIDSTD_1080PSF25"},
    {78, "KVAPI_VIDSTD_1080PSF29_97"},  {79, "KVAPI_VIDSTD_1080PSF30"},
    {80, "KVAPI_VIDSTD_720P23_98"},     {81, "KVAPI_VIDSTD_720P24"},
    {82, "KVAPI_VIDSTD_720P25"},        {83, "KVAPI_VIDSTD_720P29_97"},
    {84, "KVAPI_VIDSTD_720P30"},        {85, "KVAPI_VIDSTD_720P50"},
    {86, "KVAPI_VIDSTD_720P59_94"},     {87, "KVAPI_VIDSTD_720P60"},
    {88, "KVAPI_VIDSTD_525I59_94"},     {89, "KVAPI_VIDSTD_625I50"},
    {1000, "KVAPI_VIDSTD_480P59_94"},   {1001, "KVAPI_VIDSTD_525P59_94"},
    {1002, "KVAPI_VIDSTD_625P50"},
};

bool Is4kCode(int code)
{
    return IsVidStd4k(KvVideoStandard{code, 0});
}

// Bytes of x bits packed into 32-bit words.
int64_t W(int64_t bits)
{
    // Rounds up to whole words: 10 * 3842 = 38420 bits need 1201 words, so the result is 4804
    // bytes.
    return 4 * ((bits + 31) / 32);
}

// Shared worker of the four public overloads. The outputs are reset first, so a failure leaves the
// default standard and link -1. linkStd may be null for callers that do not want the link.
KVAPI_RESULT IoStdToVidStd(int value, int subValue, KvVideoStandard* standard, int* linkStd)
{
    *standard = KvVideoStandard();
    if (linkStd != nullptr)
        *linkStd = -1;
    switch (value) {
    // For these values the sub-value already is the video standard code, so it is copied as it
    // stands, without a check against the value.
    case IOCONFIG_12GSDI:
    case IOCONFIG_3GSDI:
    case IOCONFIG_6GSDI:
    case IOCONFIG_HDSDI:
    case IOCONFIG_SDI:
        *standard = KvVideoStandard{subValue, 0};
        break;
    // SPI has sub-values of its own, which must be mapped; just the two interlaced SD formats are
    // accepted.
    case IOCONFIG_SPISDI:
        if (subValue == IOCONFIG_SPI525I59_94)
            *standard = KvVideoStandard{KVAPI_VIDSTD_525I59_94, 0};
        else if (subValue == IOCONFIG_SPI625I50)
            *standard = KvVideoStandard{KVAPI_VIDSTD_625I50, 0};
        else
            return KVAPI_E_INVALID_VIDSTD;
        break;
    default:
        return KVAPI_E_INVALID_VIDSTD;
    }
    // Only 12G and 6G imply a link standard, because there a single link carries the 2160-line
    // picture.
    if (linkStd != nullptr)
        *linkStd = value == IOCONFIG_12GSDI  ? KVAPI_VIDLNK_4K_SMPTE2082
                   : value == IOCONFIG_6GSDI ? KVAPI_VIDLNK_4K_SMPTE2081
                                             : -1;
    return KVAPI_OK;
}

} // namespace

const char* KvapiVidStdName(const KvVideoStandard& standard)
{
    // The variants must be tested before the table search, which compares the code alone and would
    // return the plain name.
    if (standard.m_VidStd == KVAPI_VIDSTD_525I59_94 && standard.m_Variant == 1)
        return "KVAPI_VIDSTD_525I59_94 (512I)";
    if (standard.m_VidStd == KVAPI_VIDSTD_625I50 && standard.m_Variant == 2)
        return "KVAPI_VIDSTD_625I50 (608I)";
    for (const VidStdName& n : kNames)
        if (n.m_Code == standard.m_VidStd)
            return n.m_Name;
    // An unknown code yields a printable string, never null, so the result can go straight into a
    // log message.
    return "???";
}

const char* KvapiVidLinkStdName(int linkStd)
{
    switch (linkStd) {
    case KVAPI_VIDLNK_4K_SMPTE425: return "KVAPI_VIDLNK_4K_SMPTE425";
    case KVAPI_VIDLNK_4K_SMPTE425B: return "KVAPI_VIDLNK_4K_SMPTE425B";
    case KVAPI_VIDLNK_4K_SMPTE2081: return "KVAPI_VIDLNK_4K_SMPTE2081";
    case KVAPI_VIDLNK_4K_SMPTE2082: return "KVAPI_VIDLNK_4K_SMPTE2082";
    default: return "???";
    }
}

KVAPI_RESULT KvapiIoStdToVidStd(int value, int subValue, KvVideoStandard* standard)
{
    if (standard == nullptr)
        return KVAPI_E_INVALID_ARG;
    return IoStdToVidStd(value, subValue, standard, nullptr);
}

KVAPI_RESULT KvapiIoStdToVidStd(int value, int subValue, int* vidStd)
{
    if (vidStd == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvVideoStandard standard;
    // The result is copied out even on failure, so the caller then reads the code of a default
    // standard and not a stale value.
    const KVAPI_RESULT r = IoStdToVidStd(value, subValue, &standard, nullptr);
    *vidStd = standard.m_VidStd;
    return r;
}

KVAPI_RESULT KvapiIoStdToVidStd(int value, int subValue, KvVideoStandard* standard, int* linkStd)
{
    if (standard == nullptr || linkStd == nullptr)
        return KVAPI_E_INVALID_ARG;
    return IoStdToVidStd(value, subValue, standard, linkStd);
}

KVAPI_RESULT KvapiIoStdToVidStd(int value, int subValue, int* vidStd, int* linkStd)
{
    if (vidStd == nullptr || linkStd == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvVideoStandard standard;
    const KVAPI_RESULT r = IoStdToVidStd(value, subValue, &standard, linkStd);
    *vidStd = standard.m_VidStd;
    return r;
}

// Turns a standard and its link into the I/O pair of one physical link. The variant is not part of
// the pair, so 525I59_94 gives the same result with or without the 512-line variant. On failure
// both outputs stay -1.
KVAPI_RESULT KvapiVidStdToIoStd(const KvVideoStandard& standard, int linkStd, int* value,
                                int* subValue)
{
    if (value == nullptr || subValue == nullptr)
        return KVAPI_E_INVALID_ARG;
    *value = -1;
    *subValue = -1;
    const int code = standard.m_VidStd;
    if (Is4kCode(code)) {
        if (linkStd < 0 || linkStd > 3)
            return KVAPI_E_INVALID_LINKSTD;
        // A single link carries the full picture in two cases: codes 50 to 55 over SMPTE 2082, and
        // codes 62 to 66 over SMPTE 2081. The other bound of each range needs no test, since
        // Is4kCode has already limited the code.
        if ((code <= 55 && linkStd == KVAPI_VIDLNK_4K_SMPTE2082) ||
            (code >= 62 && linkStd == KVAPI_VIDLNK_4K_SMPTE2081)) {
            *value = code <= 55 ? IOCONFIG_12GSDI : IOCONFIG_6GSDI;
            *subValue = code;
            return KVAPI_OK;
        }
        // Any other link standard carries the picture as 1080-line links.
        const MxVidStdPropsSdi props(standard, linkStd);
        if (!props.IsValid())
            return KVAPI_E_INTERNAL;
        // The call recurses at most once: link -1 makes a 2160-line code fail, and other codes
        // take the branch below. The pair then names the standard of the link, so converting it
        // back does not return the 2160-line standard.
        return KvapiVidStdToIoStd(props.GetFrameProps().GetVidStd(), -1, value, subValue);
    }
    if (linkStd != -1)
        return KVAPI_E_INVALID_LINKSTD;
    // Codes 1000 to 1002 have names in the table but no I/O configuration, so they end in the
    // error branch.
    if (code >= 56 && code <= 61)
        *value = IOCONFIG_3GSDI;
    else if (code >= 67 && code <= 87)
        *value = IOCONFIG_HDSDI;
    else if (code == 88 || code == 89)
        *value = IOCONFIG_SDI;
    else
        return KVAPI_E_INVALID_VIDSTD;
    *subValue = code;
    return KVAPI_OK;
}

KVAPI_RESULT KvapiVidStdToIoStd(const KvVideoStandard& standard, int* value, int* subValue)
{
    // Link -1 means that 2160-line standards are refused here with KVAPI_E_INVALID_LINKSTD.
    return KvapiVidStdToIoStd(standard, -1, value, subValue);
}

KVAPI_RESULT KvapiGetVidStdInfo(const KvVideoStandard& standard, int linkStd, KvVidStdInfo* info)
{
    if (info == nullptr)
        return KVAPI_E_INVALID_ARG;
    const bool is4k = Is4kCode(standard.m_VidStd);
    if (is4k ? (linkStd < 0 || linkStd > 3) : linkStd != -1)
        return KVAPI_E_INVALID_LINKSTD;
    const MxVidStdPropsSdi props(standard, linkStd);
    if (!props.IsValid())
        return KVAPI_E_INVALID_VIDSTD;
    const MxFramePropsSdi& g = props.GetFrameProps();
    const int scale = is4k ? 2 : 1;

    // Filled locally and copied at the end, so that *info is untouched on any error return.
    KvVidStdInfo r{};
    r.m_VidStd = standard;
    r.m_LinkStd = linkStd;
    r.m_IsHd = g.IsHd();
    r.m_Is4k = is4k;
    // Only the width and height are scaled to the full picture. The line and symbol counts that
    // follow are those of the frame geometry: 2160P50 can report a height of 2160 next to 1125
    // lines.
    r.m_Width = scale * g.GetNumSymsVideo() / 2;
    r.m_Height = scale * g.GetNumVideoLines(3);
    r.m_IsInterlaced = g.IsInterlaced();
    r.m_NumLines = g.CountLines();
    r.m_FrameRate =
        g.GetFrameRateDen() == 0 ? 0.0 : double(g.GetFrameRateNum()) / double(g.GetFrameRateDen());
    // Two fields make a frame, so 1080I50 has a frame rate of 25 and a field rate of 50. PSF
    // standards also have two fields and are doubled as well.
    r.m_FieldRate = r.m_IsInterlaced ? 2 * r.m_FrameRate : r.m_FrameRate;
    r.m_IsFractional = g.GetFrameRateDen() == 1001;
    r.m_NumSymsPerFrame = g.GetNumSymsPerFrame();
    r.m_NumSymsPerLine = g.GetNumSymsPerLine();
    r.m_NumSymsHanc = g.GetNumSymsHanc(false);
    r.m_NumSymsVideo = g.GetNumSymsVideo();
    r.m_NumSymsEav = g.GetNumSymsEav();
    r.m_NumSymsSav = g.GetNumSymsSav();
    r.m_Field1FirstLine = g.GetFirstLine(1);
    r.m_Field1LastLine = g.GetLastLine(1);
    r.m_Field1FirstVideoLine = g.GetFirstVideoLine(1);
    r.m_Field1LastVideoLine = g.GetLastVideoLine(1);
    r.m_Field2FirstLine = g.GetFirstLine(2);
    r.m_Field2LastLine = g.GetLastLine(2);
    r.m_Field2FirstVideoLine = g.GetFirstVideoLine(2);
    r.m_Field2LastVideoLine = g.GetLastVideoLine(2);
    *info = r;
    return KVAPI_OK;
}

KVAPI_RESULT KvapiGetVidStdInfo(const KvVideoStandard& standard, KvVidStdInfo* info)
{
    return KvapiGetVidStdInfo(standard, -1, info);
}

KVAPI_RESULT KvapiGetVidStdDataRate(const KvVideoStandard& standard, int format, uint64_t* rate)
{
    if (rate == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvVidStdInfo info;
    // Link -1 again excludes the 2160-line standards.
    if (const KVAPI_RESULT r = KvapiGetVidStdInfo(standard, -1, &info); r != KVAPI_OK)
        return r;
    const int64_t v = info.m_NumSymsVideo;
    const int64_t h = info.m_NumSymsHanc;
    const int64_t l = info.m_NumLines;
    const int64_t s = info.m_NumSymsPerFrame;
    const int64_t k = info.m_IsHd ? 2 : 1;
    // Rounded down to whole groups of 2 and 4 symbols, for the formats that keep half or a quarter
    // of the symbols.
    const int64_t v2 = 2 * (v / 2);
    const int64_t v4 = 4 * (v / 4);
    const int64_t hanc = W(10 * (h + k));
    const int64_t video = W(10 * (v + k));
    int64_t frame;
    // Gives the bytes per frame. The padding to 32 bits is applied per line, except in 0x10002 and
    // 0x1000F, which pack the frame as one run. For 1080P25 in 0x10008 a line takes 3840 bytes, so
    // the frame has 3840 * 1125 + 12 = 4320012 bytes and the rate is 4320012 * 25 * 8 = 864002400
    // bits per second.
    switch (format) {
    case 0x10001: frame = (hanc + video) * l + 12; break;
    case 0x10002: frame = W(10 * s) + 12; break;
    case 0x10003: frame = (hanc + std::max(video, W(10 * v))) * l + 12; break;
    case 0x10004: frame = (hanc + std::max(video, W(8 * v))) * l + 12; break;
    case 0x10005: frame = (hanc + std::max(video, W(4 * v2))) * l + 12; break;
    case 0x10006: frame = (hanc + std::max(video, W(2 * v4))) * l + 12; break;
    case 0x10007: frame = W(10 * v) * l + 12; break;
    case 0x10008: frame = W(8 * v) * l + 12; break;
    case 0x10009: frame = (W(4 * v2) * l) / 2 + 12; break;
    case 0x1000A: frame = (W(2 * v4) * l) / 4 + 12; break;
    case 0x1000F: frame = W(s) + 12; break;
    default: return KVAPI_E_INVALID_ARG;
    }
    // Exact, so that a whole number of bytes per second is not lost to rounding.
    const auto [num, den] = GetFrameRateOfVidStd(standard);
    *rate = den == 0 ? 0 : uint64_t(frame * num / den) * 8;
    return KVAPI_OK;
}

} // namespace Kvapi
