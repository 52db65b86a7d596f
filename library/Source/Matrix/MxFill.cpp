// Plain-colour fill of video buffer records and generation of black raw SDI frames.
#include <algorithm>
#include <cstring>
#include <vector>

#include "KvMxFramePieceProps.h"
#include "KvMxFrame.h"
#include "Matrix/MxUtility.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi {

namespace {

// Components as 10-bit values; the 8-bit formats drop the two lowest bits.
struct FillYcc
{
    unsigned y, cb, cr;
};

// Both tables are indexed by the colour number, 0 to 4, so their rows must stay paired and the
// range checks in FillVideoBuffer must match their size.
constexpr FillYcc kFillColours[5] = {
    {64, 512, 512}, {325, 359, 960}, {576, 215, 138}, {164, 960, 440}, {940, 512, 512}};
constexpr uint8_t kFillRgb[5][3] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

void PutFillLe16(uint8_t* p, unsigned v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Four 10-bit symbols packed little-endian into five bytes.
void PutFillGroup10(uint8_t* p, unsigned s0, unsigned s1, unsigned s2, unsigned s3)
{
    // The fourth symbol reaches bit 39, hence the 64-bit value. The symbols 512, 64, 512, 64 give
    // the bytes 00 02 01 20 10 in hexadecimal.
    const uint64_t bits = uint64_t(s0) | uint64_t(s1) << 10 | uint64_t(s2) << 20 | uint64_t(s3) << 30;
    for (int b = 0; b < 5; b++)
        p[b] = uint8_t(bits >> (8 * b));
}

void PutFillLe32(uint8_t* p, uint32_t v)
{
    for (int b = 0; b < 4; b++)
        p[b] = uint8_t(v >> (8 * b));
}

// One line of the plane in the colour, at least `length` bytes and whole groups long.
std::vector<uint8_t> MakeFillLine(int format, int plane, int width, int length, const FillYcc& c,
                                  const uint8_t* rgb)
{
    // The spare 32 bytes take what whole groups write beyond the length; the largest group has 16
    // bytes. The zeros matter as well, since the network-order case only sets bits.
    std::vector<uint8_t> line(size_t(length) + 32, 0);
    uint8_t* p = line.data();
    const unsigned y8 = c.y >> 2, cb8 = c.cb >> 2, cr8 = c.cr >> 2;
    // Two pixels share one pair of chroma values, so an odd width is rounded up: 5 pixels make 3
    // groups.
    const int pairs = (width + 1) / 2;
    switch (format) {
    case UYVY422_8B:
        for (int i = 0; i < pairs; i++, p += 4)
            p[0] = uint8_t(cb8), p[1] = uint8_t(y8), p[2] = uint8_t(cr8), p[3] = uint8_t(y8);
        break;
    case YUYV422_8B:
        for (int i = 0; i < pairs; i++, p += 4)
            p[0] = uint8_t(y8), p[1] = uint8_t(cb8), p[2] = uint8_t(y8), p[3] = uint8_t(cr8);
        break;
    case UYVY422_10B:
        for (int i = 0; i < pairs; i++, p += 5)
            PutFillGroup10(p, c.cb, c.y, c.cr, c.y);
        break;
    case YUYV422_10B:
        for (int i = 0; i < pairs; i++, p += 5)
            PutFillGroup10(p, c.y, c.cb, c.y, c.cr);
        break;
    case UYVY422_16B:
        for (int i = 0; i < pairs; i++, p += 8)
            PutFillLe16(p, c.cb), PutFillLe16(p + 2, c.y), PutFillLe16(p + 4, c.cr), PutFillLe16(p + 6, c.y);
        break;
    case YUYV422_16B:
        for (int i = 0; i < pairs; i++, p += 8)
            PutFillLe16(p, c.y), PutFillLe16(p + 2, c.cb), PutFillLe16(p + 4, c.y), PutFillLe16(p + 6, c.cr);
        break;
    case UYVY422_10B_NBO: {
        // Symbols of 10 bits, most significant bit first, as one bit string.
        const unsigned order[4] = {c.cb, c.y, c.cr, c.y};
        // Counted from the byte length and not the width, plus one symbol for the remainder: 6
        // bytes are 48 bits, so 5 symbols are written and the last 2 bits fall into the spare
        // bytes.
        const int64_t symbols = int64_t(length) * 8 / 10 + 1;
        for (int64_t k = 0; k < symbols; k++) {
            const unsigned s = order[k % 4];
            for (int b = 0; b < 10; b++) {
                const int64_t bit = k * 10 + b;
                if (bit / 8 >= int64_t(line.size()))
                    break;
                // Bit 0 of the string is the top bit of byte 0. The second symbol starts at bit
                // 10, which is byte 1 with mask 0x20.
                if ((s >> (9 - b)) & 1)
                    line[size_t(bit / 8)] |= uint8_t(0x80 >> (bit % 8));
            }
        }
        break;
    }
    case YUV422P_8B:
        std::memset(p, int(plane == 0 ? y8 : plane == 1 ? cb8 : cr8), size_t(length));
        break;
    case YUV422P_16B:
        // An odd length is rounded up to a whole sample, whose second byte lands in the spare
        // room.
        for (int i = 0; i < (length + 1) / 2; i++)
            PutFillLe16(p + 2 * i, plane == 0 ? c.y : plane == 1 ? c.cb : c.cr);
        break;
    case YUV422P2_8B:
    case YUV420P2_8B:
        // The second plane alternates Cb and Cr. Both layouts share this code because they differ
        // in the number of chroma lines, not in the content of a line.
        for (int i = 0; i < length; i++)
            p[i] = uint8_t(plane == 0 ? y8 : (i % 2 == 0 ? cb8 : cr8));
        break;
    case YUV422P2_16B:
        for (int i = 0; i < (length + 1) / 2; i++)
            PutFillLe16(p + 2 * i, plane == 0 ? c.y : (i % 2 == 0 ? c.cb : c.cr));
        break;
    case BGR_8B:
        // The one case that reads rgb, so a caller filling another format may pass null for it.
        for (int i = 0; i < width; i++, p += 3)
            p[0] = rgb[2], p[1] = rgb[1], p[2] = rgb[0];
        break;
    case V210:
        // Six pixels take 16 bytes, three components to a 32-bit word, and the order Cb Y Cr Y
        // runs on across the words. A width of 7 rounds up to two groups, 32 bytes.
        for (int i = 0; i < (width + 5) / 6; i++, p += 16) {
            PutFillLe32(p, c.cb | c.y << 10 | c.cr << 20);
            PutFillLe32(p + 4, c.y | c.cb << 10 | c.y << 20);
            PutFillLe32(p + 8, c.cr | c.y << 10 | c.cb << 20);
            PutFillLe32(p + 12, c.y | c.cr << 10 | c.y << 20);
        }
        break;
    default:
        break;
    }
    return line;
}

// Bytes left in the plane from p; no limit when the record gives no size.
int64_t FillRoom(const KvMxPlaneBuf& plane, const uint8_t* p)
{
    if (plane.m_BufSize < 0)
        return INT64_MAX;
    // The pointer must belong to this plane. The result is 0 or negative once it is at or past the
    // end, which callers take as no room.
    return int64_t(plane.m_BufSize) - (p - plane.m_pBuf);
}

void CopyFillLine(const KvMxPlaneBuf& plane, uint8_t* dst, const std::vector<uint8_t>& line, int length)
{
    const int64_t room = FillRoom(plane, dst);
    if (room <= 0)
        return;
    // Clipped to the room left, so the last line may be written in part. The line must hold at
    // least length bytes, which MakeFillLine ensures.
    std::memcpy(dst, line.data(), size_t(std::min<int64_t>(room, length)));
}

} // namespace

KVAPI_RESULT FillVideoBuffer(KvMxVideoBuf& buffer, int32_t colour)
{
    // A buffer described by line segments is filled segment by segment, each with its own width,
    // before the plane fields are checked at all.
    if (buffer.m_PixelFormat == UYVY422_10B && !buffer.m_LinePtrs.empty()) {
        if (colour < 0 || colour > 4)
            return KVAPI_E_INVALID_ARG;
        const KvMxPlaneBuf& plane = buffer.m_Planes[0];
        for (MxVideoLineSegment* seg : buffer.m_LinePtrs) {
            // Unusable segments are passed over, and the result is still KVAPI_OK.
            if (seg == nullptr || seg->m_pStart == nullptr || seg->m_Width <= 0)
                continue;
            const int length = MxUtility::GetLineSize(UYVY422_10B, false, seg->m_Width, -1);
            const std::vector<uint8_t> line =
                MakeFillLine(UYVY422_10B, 0, seg->m_Width, length, kFillColours[colour], nullptr);
            // With a known plane size, a segment must start inside the plane; its end is clipped
            // by CopyFillLine.
            if (plane.m_pBuf != nullptr && plane.m_BufSize >= 0
                && (seg->m_pStart < plane.m_pBuf || seg->m_pStart >= plane.m_pBuf + plane.m_BufSize))
                continue;
            CopyFillLine(plane.m_pBuf != nullptr ? plane : KvMxPlaneBuf{}, seg->m_pStart, line, length);
        }
        return KVAPI_OK;
    }
    if (buffer.m_NumPlanes < 1 || buffer.m_Planes[0].m_pBuf == nullptr)
        return KVAPI_E_INVALID_BUF;
    const int format = buffer.m_PixelFormat;
    // This range test relies on the numeric order of the pixel format constants. A format added
    // outside it is refused here, and one added inside it needs a case in MakeFillLine, or its
    // lines stay zero.
    if (format == BGRX_8B || format < UYVY422_8B || format > V210)
        return KVAPI_E_NOT_INITIALIZED;
    if (format == Y_8B || format == Y_16B)
        return KVAPI_E_NOT_SUPPORTED;
    if (colour < 0 || colour > 4)
        return KVAPI_E_INVALID_ARG;

    const int width = std::max(buffer.m_Width, 0);
    // The lowest of the buffer's count, the format's count and 3, so surplus planes in the record
    // are left untouched.
    const int planes = std::min({buffer.m_NumPlanes, MxUtility::GetNumPlanes(format), 3});
    for (int p = 0; p < planes; p++) {
        const KvMxPlaneBuf& plane = buffer.m_Planes[p];
        if (plane.m_pBuf == nullptr || plane.m_NumLines <= 0)
            continue;
        // A packed 10-bit network-order plane without pitch is one bit string.
        const bool oneString = format == UYVY422_10B_NBO && plane.m_Pitch <= 0;
        // Three pixels take 60 bits, so without a pitch the next line would start in the middle of
        // a byte. All lines are therefore built as one, width times number of lines long.
        const int lineWidth = oneString ? width * plane.m_NumLines : width;
        const int lines = oneString ? 1 : plane.m_NumLines;
        const int length = MxUtility::GetLineSize(format, p > 0, lineWidth, -1);
        if (length <= 0)
            continue;
        const std::vector<uint8_t> line =
            MakeFillLine(format, p, lineWidth, length, kFillColours[colour], kFillRgb[colour]);
        // Without a positive pitch the lines follow each other directly, one line length apart.
        const int64_t step = plane.m_Pitch > 0 ? plane.m_Pitch : length;
        for (int k = 0; k < lines; k++) {
            uint8_t* dst = plane.m_pBuf + step * k;
            // Later lines lie further on, so the first one without room ends the plane.
            if (FillRoom(plane, dst) <= 0)
                break;
            CopyFillLine(plane, dst, line, length);
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvMxRawBuf::Generate(int32_t colour, const KvVideoStandard& standard, int32_t link)
{
    if (m_pBuf == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (colour != 0)
        return KVAPI_E_NOT_IMPLEMENTED;
    if (m_PixelFormat != UYVY422_10B && m_PixelFormat != UYVY422_16B)
        return KVAPI_E_NOT_INITIALIZED;
    if (link < -1 || link > 3)
        return KVAPI_E_INVALID_ARG;
    const MxFramePropsSdi props(standard);
    if (!props.IsValid())
        return KVAPI_E_INVALID_VIDSTD;

    const int64_t lines = props.GetNumLines();
    const int64_t perLine = props.GetNumSymsPerLine();
    const int64_t total = lines * perLine;
    // Packed symbols take 10 bits each, rounded up to a whole byte: 4950000 symbols need 6187500
    // bytes, or 9900000 in the 16-bit format.
    const int64_t bytes = m_PixelFormat == UYVY422_10B ? (total * 10 + 7) / 8 : total * 2;
    // Checked before the first write, because the writers below don't test for the end of the
    // buffer. Unlike in FillRoom, a negative size is refused.
    if (m_BufSize < 0 || bytes > m_BufSize)
        return KVAPI_E_BUF_TOO_SMALL;

    const bool hd = !props.IsSd();
    const int eav = hd ? 16 : 4, sav = hd ? 8 : 4;
    const int64_t active = props.GetNumSymsVideo();
    // What remains of the line between EAV and SAV: 4400 symbols with 3840 active ones leave 4400
    // - 16 - 8 - 3840 = 536.
    const int64_t blank = perLine - eav - sav - active;
    if (blank < 0)
        return KVAPI_E_INVALID_VIDSTD;

    // Symbols are written in order, so a packed writer only accumulates bits.
    uint8_t* out = m_pBuf;
    uint64_t acc = 0;
    int accBits = 0;
    int64_t at = 0;
    const bool packed = m_PixelFormat == UYVY422_10B;
    // In the packed format whole bytes are written at once and fewer than 8 bits stay in acc, to
    // be joined by the next symbol. Symbols must therefore come strictly in order.
    auto put = [&](unsigned s) {
        if (packed) {
            acc |= uint64_t(s & 0x3FF) << accBits;
            accBits += 10;
            while (accBits >= 8) {
                out[at++] = uint8_t(acc);
                acc >>= 8;
                accBits -= 8;
            }
        } else {
            out[at++] = uint8_t(s);
            out[at++] = uint8_t(s >> 8);
        }
    };
    // Chroma 512 and luma 64 in turn, starting with chroma; an odd count ends on a chroma symbol.
    auto blackPairs = [&](int64_t n) {
        for (int64_t i = 0; i < n; i += 2) {
            put(512);
            if (i + 1 < n)
                put(64);
        }
    };
    // The words that change from line to line, by symbol index within the line.
    struct LineWord
    {
        int64_t m_Index;
        unsigned m_Value;
    };
    // Returns how many words it filled in. writeLine picks them by position and the patch loop by
    // m_Index, so the positions, the indices and the symbol order in writeLine must change
    // together.
    auto lineWords = [&](int n, LineWord* words) {
        const unsigned xyzEav = unsigned(props.GetXyzWord(n, true));
        const unsigned xyzSav = unsigned(props.GetXyzWord(n, false));
        const int64_t savAt = eav + blank;
        if (!hd) {
            words[0] = {3, xyzEav};
            words[1] = {savAt + 3, xyzSav};
            return 2;
        }
        // Line number: bits 6-0 in LN0 bits 8-2, bits 10-7 in LN1 bits 5-2; bit 9 is the
        // inverse of bit 8.
        unsigned ln0 = (unsigned(n) & 0x7F) << 2;
        ln0 |= (~ln0 >> 8 & 1) << 9;
        const unsigned ln1 = ((unsigned(n) >> 7) & 0x0F) << 2 | 1u << 9;
        // Every value appears twice, once for each of the two interleaved streams, chroma and
        // luma.
        const LineWord hdWords[8] = {{6, xyzEav}, {7, xyzEav}, {8, ln0},         {9, ln0},
                                     {10, ln1},   {11, ln1},   {savAt + 6, xyzSav}, {savAt + 7, xyzSav}};
        std::copy(hdWords, hdWords + 8, words);
        return 8;
    };
    auto writeLine = [&](int n) {
        LineWord words[8] = {};
        lineWords(n, words);
        if (hd) {
            for (unsigned s : {0x3FFu, 0x3FFu, 0u, 0u, 0u, 0u, words[0].m_Value, words[1].m_Value,
                               words[2].m_Value, words[3].m_Value, words[4].m_Value, words[5].m_Value,
                               0u, 0u, 0u, 0u})
                put(s);
        } else {
            for (unsigned s : {0x3FFu, 0u, 0u, words[0].m_Value})
                put(s);
        }
        blackPairs(blank);
        if (hd) {
            for (unsigned s : {0x3FFu, 0x3FFu, 0u, 0u, 0u, 0u, words[6].m_Value, words[7].m_Value})
                put(s);
        } else {
            for (unsigned s : {0x3FFu, 0u, 0u, words[1].m_Value})
                put(s);
        }
        blackPairs(active);
    };

    // Lines that start on a byte are copied from the first and patched where they differ.
    if (!packed || perLine % 4 == 0) {
        // Four packed symbols fill five bytes, so a multiple of four ends on a byte: 4400 symbols
        // are 5500 bytes. Nothing is then left in acc after the first line.
        const int64_t lineBytes = packed ? perLine * 10 / 8 : perLine * 2;
        writeLine(1);
        for (int n = 2; n <= int(lines); n++) {
            uint8_t* line = out + (n - 1) * lineBytes;
            std::memcpy(line, out, size_t(lineBytes));
            LineWord words[8] = {};
            const int count = lineWords(n, words);
            for (int w = 0; w < count; w++) {
                const int64_t k = words[w].m_Index;
                const unsigned v = words[w].m_Value & 0x3FF;
                if (!packed) {
                    line[2 * k] = uint8_t(v);
                    line[2 * k + 1] = uint8_t(v >> 8);
                    continue;
                }
                // Symbol 7 starts at bit 70, that is byte 8 with a shift of 6, and spans two
                // bytes.
                const int64_t bit = 10 * k;
                uint8_t* p = line + bit / 8;
                const int shift = int(bit % 8);
                const int spanned = (shift + 10 + 7) / 8;
                uint32_t window = 0;
                for (int i = 0; i < spanned; i++)
                    window |= uint32_t(p[i]) << (8 * i);
                // Only the ten bits of the symbol are replaced; the neighbours sharing its first
                // and last byte keep theirs.
                window = (window & ~(0x3FFu << shift)) | v << shift;
                for (int i = 0; i < spanned; i++)
                    p[i] = uint8_t(window >> (8 * i));
            }
        }
        return KVAPI_OK;
    }
    // Here a line may end within a byte, so all lines go through put and the left-over bits carry
    // on into the next line.
    for (int n = 1; n <= int(lines); n++)
        writeLine(n);
    // Writes the last incomplete byte, which the rounding up in the size check has allowed for.
    if (packed && accBits > 0)
        out[at++] = uint8_t(acc);
    return KVAPI_OK;
}

} // namespace Kvapi
