/*
 * Turns a pixel format code, a width and a line count into a list of planes with their lines,
 * symbols and bit packing. A constant table describes the formats; MxPixelFormatProps::Init copies
 * one row of it, and KvMxFramePieceProps::Init builds one MxPlaneProps from each plane code found
 * there. Line sizes, symbol counts and conversions between frame and plane units are then computed
 * from the stored plane values alone. Unsupported formats raise no error: the objects are reset
 * first and stay invalid, without planes.
 */
#include "KvMxFramePieceProps.h"

#include <algorithm>
#include <cstddef>

#include "KvFraction.h"

namespace Kvapi {

namespace {

// Rows with hasLayout false serve GetName only; Init leaves the object invalid for them.
struct FormatRow
{
    const char* name;
    bool hasLayout;
    // Selects the branch in KvMxFramePieceProps::Init: 1 halves the lines of planes other than
    // PLANE_Y, 2 derives the symbols from the number of planes, and other values split
    // symsPerPixel * width evenly over the planes.
    int32_t sampling;
    int32_t bitsPerSym;
    int32_t symsPerPixel;
    // Of every containerBits, payloadBits carry symbols and the rest is padding. V210 packs three
    // 10 bit symbols, 30 bits, into 32; the other layouts have no padding and equal values.
    int32_t payloadBits;
    int32_t containerBits;
    int32_t planes[3];  // 0 ends the list; -1 stands for the format itself
};

// Needed because UYVY422_8B, in row 1, has code 0, which would read as the end of the plane list.
// Init replaces the marker with the real code.
constexpr int32_t kSelf = -1;

// Indexed by code + 1, from -1 to PLANE_UV.
constexpr FormatRow kFormats[] = {
    {"INVALID", false, 0, 0, 0, 1, 1, {}},
    {"UYVY422_8B", true, 2, 8, 2, 8, 8, {kSelf}},
    {"UYVY422_10B", true, 2, 10, 2, 10, 10, {kSelf}},
    {"UYVY422_16B", true, 2, 16, 2, 16, 16, {kSelf}},
    {"UYVY422_10B_NBO", false, 0, 0, 0, 1, 1, {}},
    {"YUYV422_8B", true, 2, 8, 2, 8, 8, {kSelf}},
    {"YUYV422_10B", true, 2, 10, 2, 10, 10, {kSelf}},
    {"YUYV422_16B", true, 2, 16, 2, 16, 16, {kSelf}},
    {"Y_8B", true, 2, 8, 1, 8, 8, {PLANE_Y}},
    {"Y_16B", true, 2, 16, 1, 16, 16, {PLANE_Y}},
    {"YUV422P_8B", true, 2, 8, 2, 8, 8, {PLANE_Y, PLANE_U, PLANE_V}},
    {"YUV422P_16B", true, 2, 16, 2, 16, 16, {PLANE_Y, PLANE_U, PLANE_V}},
    {"YUV422P2_8B", true, 2, 8, 2, 8, 8, {PLANE_Y, PLANE_UV}},
    {"YUV422P2_16B", true, 2, 16, 2, 16, 16, {PLANE_Y, PLANE_UV}},
    {"YUV420P2_8B", true, 1, 8, 2, 8, 8, {PLANE_Y, PLANE_UV}},
    {"BGR_8B", true, 3, 8, 3, 8, 8, {kSelf}},
    {"BGRX_8B", true, 0, 8, 4, 8, 8, {kSelf}},
    {"V210", true, 2, 10, 2, 30, 32, {kSelf}},
    {"Y_10B", true, 2, 10, 1, 10, 10, {PLANE_Y}},
    {"YUV422P_10B", true, 2, 10, 2, 10, 10, {PLANE_Y, PLANE_U, PLANE_V}},
    {"YUV422P2_10B", true, 2, 10, 2, 10, 10, {PLANE_Y, PLANE_UV}},
    {"YUV420P2_10B", true, 1, 10, 2, 10, 10, {PLANE_Y, PLANE_UV}},
    {"YUV420P2_16B", true, 1, 16, 2, 16, 16, {PLANE_Y, PLANE_UV}},
    {"BGR_10B", true, 3, 10, 3, 10, 10, {kSelf}},
    {"BGR_16B", true, 3, 16, 3, 16, 16, {kSelf}},
    {"BGRX_10B", true, 0, 10, 4, 10, 10, {kSelf}},
    {"BGRX_16B", true, 0, 16, 4, 16, 16, {kSelf}},
    {"PLANE_Y", false, 0, 0, 0, 1, 1, {}},
    {"PLANE_U", false, 0, 0, 0, 1, 1, {}},
    {"PLANE_V", false, 0, 0, 0, 1, 1, {}},
    {"PLANE_UV", false, 0, 0, 0, 1, 1, {}},
};

const FormatRow* FindFormat(int pixelFormat)
{
    // The position in the table is the key: code -1 is row 0 and code 0 is row 1. A new row must
    // therefore sit exactly at its code + 1, or every later format shifts.
    const int index = pixelFormat + 1;
    if (index < 0 || index >= int(std::size(kFormats)))
        return nullptr;
    return &kFormats[index];
}

// Reduced with the sign on the numerator (x/0 gives 1/0), then within 31 bits.
std::pair<int32_t, int32_t> Ratio31(int64_t num, int64_t den)
{
    KvFraction ratio(num, den);
    // Must come before the casts, which need both parts to fit int32_t.
    ratio.LimitPrecision(31);
    return {int32_t(ratio.m_num), int32_t(ratio.m_den)};
}

// Rounds up for a >= 0 and b > 0: 10 and 4 give 13 / 4 = 3.
int64_t CeilDiv(int64_t a, int64_t b)
{
    return (a + b - 1) / b;
}

} // namespace

MxPixelFormatProps::MxPixelFormatProps(int pixelFormat)
{
    Init(pixelFormat);
}

void MxPixelFormatProps::Init(int pixelFormat)
{
    // Resetting before the lookup means a reused object keeps nothing of its former format when
    // the new code is refused.
    m_PlaneCodes.clear();
    m_Sampling = m_BitsPerSym = m_SymsPerPixel = 0;
    m_PayloadBits = m_ContainerBits = 1;
    m_PixelFormat = PXFMT_INVALID;
    const FormatRow* row = FindFormat(pixelFormat);
    if (row == nullptr || !row->hasLayout)
        return;
    m_Sampling = row->sampling;
    m_BitsPerSym = row->bitsPerSym;
    m_SymsPerPixel = row->symsPerPixel;
    m_PayloadBits = row->payloadBits;
    m_ContainerBits = row->containerBits;
    for (const int32_t plane : row->planes) {
        if (plane == 0)
            break;
        m_PlaneCodes.push_back(plane == kSelf ? pixelFormat : plane);
    }
    m_PixelFormat = pixelFormat;
}

// Reads the table, not the object, so it also names codes that Init refuses, such as PLANE_Y. The
// result is a string literal and must not be freed.
const char* MxPixelFormatProps::GetName(int pixelFormat)
{
    const FormatRow* row = FindFormat(pixelFormat);
    return row != nullptr ? row->name : "???";
}

// This test and those down to IsBgr list their codes by hand, so a new bit depth has to be added
// here as well as in kFormats. An invalid object matches none of them.
bool MxPixelFormatProps::IsY() const
{
    return m_PixelFormat == Y_8B || m_PixelFormat == Y_16B || m_PixelFormat == Y_10B;
}

bool MxPixelFormatProps::IsYuv422P() const
{
    return m_PixelFormat == YUV422P_8B || m_PixelFormat == YUV422P_16B
        || m_PixelFormat == YUV422P_10B;
}

bool MxPixelFormatProps::IsYuv422P2() const
{
    return m_PixelFormat == YUV422P2_8B || m_PixelFormat == YUV422P2_16B
        || m_PixelFormat == YUV422P2_10B;
}

bool MxPixelFormatProps::IsYuv420P2() const
{
    return m_PixelFormat == YUV420P2_8B || m_PixelFormat == YUV420P2_10B
        || m_PixelFormat == YUV420P2_16B;
}

// The four symbol BGRX formats are not included.
bool MxPixelFormatProps::IsBgr() const
{
    return m_PixelFormat == BGR_8B || m_PixelFormat == BGR_10B || m_PixelFormat == BGR_16B;
}

bool MxPixelFormatProps::operator==(const MxPixelFormatProps& other) const
{
    if (this == &other)
        return true;
    // Payload and container bits go to RatioEquals32 as pairs instead of being compared one by
    // one, so m_BitsPerSym needs its own comparison.
    return m_Sampling == other.m_Sampling && m_PixelFormat == other.m_PixelFormat
        && m_SymsPerPixel == other.m_SymsPerPixel && m_PlaneCodes == other.m_PlaneCodes
        && RatioEquals32({m_PayloadBits, m_ContainerBits},
                         {other.m_PayloadBits, other.m_ContainerBits})
        && m_BitsPerSym == other.m_BitsPerSym;
}

// Each of these functions builds a temporary object, plane list included, so for several questions
// about one format it is cheaper to keep an MxPixelFormatProps. Unsupported codes answer as
// PXFMT_INVALID does.
bool Is8Bit(int pixelFormat) { return MxPixelFormatProps(pixelFormat).Is8Bit(); }
bool Is10Bit(int pixelFormat) { return MxPixelFormatProps(pixelFormat).Is10Bit(); }
bool Is16Bit(int pixelFormat) { return MxPixelFormatProps(pixelFormat).Is16Bit(); }
bool IsUyvy(int pixelFormat) { return MxPixelFormatProps(pixelFormat).IsUyvy(); }
bool IsYuyv(int pixelFormat) { return MxPixelFormatProps(pixelFormat).IsYuyv(); }
bool IsY(int pixelFormat) { return MxPixelFormatProps(pixelFormat).IsY(); }
bool IsYuv422P(int pixelFormat) { return MxPixelFormatProps(pixelFormat).IsYuv422P(); }
bool IsYuv422P2(int pixelFormat) { return MxPixelFormatProps(pixelFormat).IsYuv422P2(); }
bool IsYuv420P2(int pixelFormat) { return MxPixelFormatProps(pixelFormat).IsYuv420P2(); }
bool IsBgr(int pixelFormat) { return MxPixelFormatProps(pixelFormat).IsBgr(); }
bool IsV210(int pixelFormat) { return MxPixelFormatProps(pixelFormat).IsV210(); }
bool IsPacked(int pixelFormat) { return MxPixelFormatProps(pixelFormat).IsPacked(); }
bool IsPlanar(int pixelFormat) { return MxPixelFormatProps(pixelFormat).IsPlanar(); }

// For planes without padding: payload and container are equal, so GetLineSize skips its container
// step.
MxPlaneProps::MxPlaneProps(int code, int numLines, int numSyms, int bitsPerSym)
    : m_Code(code)
    , m_NumLines(numLines)
    , m_NumSyms(numSyms)
    , m_BitsPerSym(bitsPerSym)
    , m_PayloadBits(bitsPerSym)
    , m_ContainerBits(bitsPerSym)
{
}

// Both ratios are frame units over plane units, the order ToPlaneUnits and FromPlaneUnits rely on.
MxPlaneProps::MxPlaneProps(int code, int numLines, int numSyms, int bitsPerSym,
                           int payloadBits, int containerBits,
                           std::pair<int32_t, int32_t> horRatio,
                           std::pair<int32_t, int32_t> verRatio)
    : m_Code(code)
    , m_NumLines(numLines)
    , m_NumSyms(numSyms)
    , m_BitsPerSym(bitsPerSym)
    , m_PayloadBits(payloadBits)
    , m_ContainerBits(containerBits)
    , m_HorRatio(horRatio)
    , m_VerRatio(verRatio)
{
}

// Rounds up twice, first to whole containers, then to the alignment in bytes. V210 at width 1280
// has 2560 symbols or 25600 bits, which need 854 containers of 32 bits, 27328 bits or 3416 bytes;
// with an alignment of 128 the line takes 27 * 128 = 3456 bytes.
int MxPlaneProps::GetLineSize(int alignment) const
{
    // An alignment of 0 or less counts as 1, which also keeps the divisor below above zero.
    const int64_t align = std::max(alignment, 1);
    int64_t bits = int64_t(m_NumSyms) * m_BitsPerSym;
    if (m_ContainerBits != m_PayloadBits && m_PayloadBits > 0)
        bits = m_ContainerBits * CeilDiv(bits, m_PayloadBits);
    return int(align * CeilDiv(bits, 8 * align));
}

// Counts symbols in whole containers only and reports the remaining bits. For V210, 10 bytes are
// 80 bits: 2 containers with 6 symbols, and 16 bits left over.
int MxPlaneProps::GetNumSymsInBytes(int bytes, int& leftoverBits) const
{
    leftoverBits = 0;
    // A plane without symbols, or a record never laid out, has nothing to divide by.
    if (m_NumSyms <= 0 || m_ContainerBits <= 0 || m_BitsPerSym <= 0)
        return 0;
    const int64_t bits = 8 * int64_t(bytes);
    const int64_t containers = bits / m_ContainerBits;
    leftoverBits = int(bits % m_ContainerBits);
    return int(containers * m_ContainerBits * m_PayloadBits / m_ContainerBits / m_BitsPerSym);
}

int MxPlaneProps::ToPlaneUnits(int n, bool horizontal) const
{
    const auto& ratio = horizontal ? m_HorRatio : m_VerRatio;
    // A zero part comes from a degenerate plane: YUV422P at width 1 has 1 / 2 = 0 symbols in its U
    // plane, for which Ratio31 gives 1/0.
    if (ratio.first == 0 || ratio.second == 0)
        return 0;
    // Multiplies in 64 bits before dividing, and truncates. With a vertical ratio of 2/1, 1081
    // lines become 540; with a horizontal ratio of 1/2, 10 pixels become 20 symbols.
    return int(int64_t(n) * ratio.second / ratio.first);
}

int MxPlaneProps::FromPlaneUnits(int n, bool horizontal) const
{
    const auto& ratio = horizontal ? m_HorRatio : m_VerRatio;
    if (ratio.first == 0 || ratio.second == 0)
        return 0;
    return int(int64_t(n) * ratio.first / ratio.second);
}

KvMxFramePieceProps::KvMxFramePieceProps(int pieceType, int pixelFormat, int width,
                                         int numLines, int firstLine)
    : m_PieceType(pieceType)
{
    // The result is dropped, so after construction a refused format shows only in the object's
    // state: no planes, and -1 for width and lines.
    Init(pixelFormat, width, numLines, firstLine);
}

bool KvMxFramePieceProps::Init(int pixelFormat, int width, int numLines, int firstLine)
{
    m_PxFmt.Init(PXFMT_INVALID);
    m_FirstLine = m_Width = m_NumLines = -1;
    m_Planes.clear();
    if (pixelFormat == PXFMT_INVALID)
        return false;
    // Built as a local and moved into m_PxFmt after the loop, so the member stays invalid until
    // the planes are complete.
    MxPixelFormatProps format(pixelFormat);
    if (!format.IsValid())
        return false;

    m_FirstLine = firstLine;
    m_Width = width;
    m_NumLines = numLines;
    const int n = int(format.m_PlaneCodes.size());
    for (const int32_t code : format.m_PlaneCodes) {
        int lines = numLines;
        int syms;
        std::pair<int32_t, int32_t> verRatio{1, 1};
        if (format.m_Sampling == 1) {
            // Both planes get width symbols per line, because the PLANE_UV line holds width / 2
            // pairs of two symbols.
            syms = width;
            if (code == PLANE_Y) {
                lines = std::max(numLines, 1);
            } else {
                // An odd count rounds down, 1081 to 540, but a piece of one line still gets one
                // chroma line.
                lines = std::max(numLines / 2, 1);
                verRatio = {2, 1};
            }
        } else if (format.m_Sampling == 2) {
            // A single plane holds all symbols, 2 * width for UYVY and width for the Y formats.
            // With two planes, PLANE_UV interleaves U and V and is as wide as PLANE_Y; with three,
            // U and V get half the width each.
            if (n == 1)
                syms = format.m_SymsPerPixel * width;
            else if (n == 2 || code == PLANE_Y)
                syms = width;
            else
                syms = width / 2;
        } else {
            // n cannot be 0 here, since the loop runs only for formats with a plane. The BGR and
            // BGRX rows have one, giving 3 or 4 symbols per pixel.
            syms = format.m_SymsPerPixel * width / n;
        }
        // The horizontal ratio is pixels over symbols: UYVY at width 1920 has 3840 symbols, hence
        // 1/2.
        m_Planes.emplace_back(code, lines, syms, format.m_BitsPerSym, format.m_PayloadBits,
                              format.m_ContainerBits, Ratio31(width, syms),
                              Ratio31(verRatio.first, verRatio.second));
    }
    m_PxFmt = std::move(format);
    return true;
}

} // namespace Kvapi
