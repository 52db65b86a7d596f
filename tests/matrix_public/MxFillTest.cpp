// Plain-colour fill of video records in every pixel format between guard pages, and the
// generation of black raw SDI frames against an independent model of the timing
// references and line numbers.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "KvMxFrame.h"
#include "KvMxFramePieceProps.h"
#include "Matrix/MxUtility.h"

using namespace Kvapi;

namespace {

// Memory whose last byte sits right before an inaccessible page (and whose first follows
// one), so a write outside it faults.
class GuardedBytes
{
public:
    // Rounds the size up to whole pages and adds one guard page on each side. With 4096-byte pages
    // and a size of 10, the mapping is 12288 bytes and the data starts at offset 8182. If the
    // mapping fails, m_Data stays null, so Data() returns null.
    explicit GuardedBytes(size_t size) : m_Size(size)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const size_t inner = (size + page - 1) / page * page;
        m_Total = inner + 2 * page;
        void* map = mmap(nullptr, m_Total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return;
        m_Map = static_cast<uint8_t*>(map);
        mprotect(m_Map, page, PROT_NONE);
        mprotect(m_Map + page + inner, page, PROT_NONE);
        // The data is pushed against the trailing guard page, so writing one byte past the end
        // faults at once. The start touches the leading guard page only when the size is a whole
        // number of pages; otherwise the slack before it stays writable. The resulting address has
        // no particular alignment.
        m_Data = m_Map + page + inner - size;
        // 0xA5 marks bytes that nothing has written yet; the tests look for it in line padding and
        // after refused calls.
        std::memset(m_Data, 0xA5, size);
    }
    ~GuardedBytes()
    {
        if (m_Map != nullptr)
            munmap(m_Map, m_Total);
    }
    // The destructor unmaps the region, so a copy would unmap it twice. This is also why the tests
    // keep these objects behind unique_ptr when they go into a vector.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    uint8_t* Data() const { return m_Data; }
    size_t Size() const { return m_Size; }

private:
    uint8_t* m_Map = nullptr;
    uint8_t* m_Data = nullptr;
    size_t m_Size;
    size_t m_Total = 0;
};

// A bit string written most significant bit first or least significant first.
struct BitWriter
{
    std::vector<uint8_t> m_Bytes;
    size_t m_Bit = 0;
    bool m_MsbFirst = false;

    // Appends the low bits of value at the running bit position and adds zeroed bytes as needed,
    // so the unused tail of the last byte is zero. Least significant bit first, a 10-bit 512
    // followed by a 10-bit 64 sets stream bits 9 and 16, giving the bytes 00 02 01.
    void Put(unsigned value, int bits)
    {
        for (int b = 0; b < bits; b++, m_Bit++) {
            const unsigned bit = m_MsbFirst ? (value >> (bits - 1 - b)) & 1 : (value >> b) & 1;
            if (m_Bit / 8 >= m_Bytes.size())
                m_Bytes.push_back(0);
            if (bit)
                m_Bytes[m_Bit / 8] |= uint8_t(m_MsbFirst ? 0x80 >> (m_Bit % 8) : 1 << (m_Bit % 8));
        }
    }
};

// The same colour in both forms the formats need: 10-bit y, cb and cr, and 8-bit r, g and b.
struct FillColour
{
    unsigned y, cb, cr;
    uint8_t r, g, b;
};
// The position in this table is the colour number passed to FillVideoBuffer, so the order matters
// and 5 is the first number out of range.
constexpr FillColour kFillTestColours[] = {
    {64, 512, 512, 0, 0, 0}, {325, 359, 960, 255, 0, 0}, {576, 215, 138, 0, 255, 0},
    {164, 960, 440, 0, 0, 255}, {940, 512, 512, 255, 255, 255}};

// The expected bytes of one line of a plane, long enough for any cut.
std::vector<uint8_t> ExpectedLine(int format, int plane, int width, const FillColour& c)
{
    BitWriter w;
    const int pairs = width + 2;  // more than needed; the caller cuts
    // 8-bit formats drop the two low bits of the 10-bit value, so 64 becomes 16 and 512 becomes
    // 128. The 16-bit formats store the value unshifted, low byte first.
    auto sym8 = [&](unsigned v) { w.Put(v >> 2, 8); };
    auto sym16 = [&](unsigned v) { w.Put(v, 16); };
    switch (format) {
    case UYVY422_8B: for (int i = 0; i < pairs; i++) sym8(c.cb), sym8(c.y), sym8(c.cr), sym8(c.y); break;
    case YUYV422_8B: for (int i = 0; i < pairs; i++) sym8(c.y), sym8(c.cb), sym8(c.y), sym8(c.cr); break;
    case UYVY422_10B: for (int i = 0; i < pairs; i++) w.Put(c.cb, 10), w.Put(c.y, 10), w.Put(c.cr, 10), w.Put(c.y, 10); break;
    case YUYV422_10B: for (int i = 0; i < pairs; i++) w.Put(c.y, 10), w.Put(c.cb, 10), w.Put(c.y, 10), w.Put(c.cr, 10); break;
    case UYVY422_16B: for (int i = 0; i < pairs; i++) sym16(c.cb), sym16(c.y), sym16(c.cr), sym16(c.y); break;
    case YUYV422_16B: for (int i = 0; i < pairs; i++) sym16(c.y), sym16(c.cb), sym16(c.y), sym16(c.cr); break;
    case UYVY422_10B_NBO:
        // This is the one format packed from the top bit down. The flag must be set before the
        // first Put, because it decides where each bit lands.
        w.m_MsbFirst = true;
        for (int i = 0; i < pairs; i++) w.Put(c.cb, 10), w.Put(c.y, 10), w.Put(c.cr, 10), w.Put(c.y, 10);
        break;
    case YUV422P_8B: for (int i = 0; i < 2 * pairs; i++) sym8(plane == 0 ? c.y : plane == 1 ? c.cb : c.cr); break;
    case YUV422P_16B: for (int i = 0; i < 2 * pairs; i++) sym16(plane == 0 ? c.y : plane == 1 ? c.cb : c.cr); break;
    case YUV422P2_8B:
    // In the two-plane formats, plane 0 is luma only and the other plane alternates cb and cr.
    // Vertical subsampling changes the number of chroma lines, not their content, so the 4:2:0
    // case shares this line.
    case YUV420P2_8B: for (int i = 0; i < pairs; i++) plane == 0 ? (sym8(c.y), sym8(c.y)) : (sym8(c.cb), sym8(c.cr)); break;
    case YUV422P2_16B: for (int i = 0; i < pairs; i++) plane == 0 ? (sym16(c.y), sym16(c.y)) : (sym16(c.cb), sym16(c.cr)); break;
    case BGR_8B: for (int i = 0; i < pairs; i++) w.Put(c.b, 8), w.Put(c.g, 8), w.Put(c.r, 8); break;
    // Each group of three 10-bit symbols is followed by two zero bits to fill a 32-bit word. Four
    // words hold 12 symbols, which is 6 pixels in 16 bytes, and the cb, y, cr, y order runs on
    // across the word boundaries.
    case V210:
        for (int i = 0; i < pairs; i++) {
            for (unsigned s : {c.cb, c.y, c.cr}) w.Put(s, 10);
            w.Put(0, 2);
            for (unsigned s : {c.y, c.cb, c.y}) w.Put(s, 10);
            w.Put(0, 2);
            for (unsigned s : {c.cr, c.y, c.cb}) w.Put(s, 10);
            w.Put(0, 2);
            for (unsigned s : {c.y, c.cr, c.y}) w.Put(s, 10);
            w.Put(0, 2);
        }
        break;
    default: break;
    }
    return w.m_Bytes;
}

// Planes and their line counts of a three-line picture.
int FillTestPlanes(int format)
{
    // The second test is a numeric range, so it depends on the order of the format constants: a
    // two-plane format whose value lies outside the range would be counted as having one plane.
    return format == YUV422P_8B || format == YUV422P_16B ? 3
           : (format >= YUV422P2_8B && format <= YUV420P2_8B) ? 2 : 1;
}

} // namespace

// Fills a three-line picture for each combination of format, width and pitch, then compares every
// plane with ExpectedLine. The guard pages catch writes beyond a plane's end, and the 0xA5 check
// catches writes into the padding between lines.
TEST(MxFillTest, FillsEveryFormatWithinItsLines)
{
    const int formats[] = {UYVY422_8B, UYVY422_10B, UYVY422_16B, UYVY422_10B_NBO, YUYV422_8B, YUYV422_10B,
                           YUYV422_16B, YUV422P_8B, YUV422P_16B, YUV422P2_8B, YUV422P2_16B, YUV420P2_8B,
                           BGR_8B, V210};
    std::vector<int> widths;
    for (int w = 1; w <= 40; w++)
        widths.push_back(w);
    for (int w = 41; w <= 1930; w += 53)
        widths.push_back(w);
    widths.insert(widths.end(), {720, 1280, 1920, 1921, 1925});
    constexpr int kLines = 3;
    for (int format : formats) {
        for (int width : widths) {
            for (bool pitched : {false, true}) {
                SCOPED_TRACE(testing::Message() << "format " << format << " width " << width << " pitch " << pitched);
                // Varies the colour with format and width, so the whole table is used without
                // another nested loop.
                const int colour = (format + width) % 5;
                KvMxVideoBuf rec;
                rec.m_PixelFormat = format;
                rec.m_Width = width;
                rec.m_NumLines = kLines;
                rec.m_NumPlanes = FillTestPlanes(format);
                std::vector<std::unique_ptr<GuardedBytes>> memory;
                std::vector<int> lineSizes, pitches, lines;
                for (int p = 0; p < rec.m_NumPlanes; p++) {
                    // The 4:2:0 chroma plane has half the lines, rounded up, so three picture
                    // lines need two chroma lines.
                    const int planeLines = format == YUV420P2_8B && p == 1 ? (kLines + 1) / 2 : kLines;
                    // Without a pitch, this format is expected as one continuous bit string: a
                    // line may begin in the middle of a byte, right after the last symbol of the
                    // line before. The buffer is therefore sized for width times lines pixels and
                    // not for separate lines.
                    const bool oneString = format == UYVY422_10B_NBO && !pitched;
                    const int lineSize = MxUtility::GetLineSize(format, p > 0, width, -1);
                    const int pitch = pitched ? lineSize + 7 : lineSize;
                    // The last line gets no padding, so with a pitch the buffer ends right after
                    // its final pixel bytes. A fill that writes the full pitch on every line runs
                    // into the guard page.
                    const size_t bytes = oneString ? size_t(MxUtility::GetLineSize(format, false, width * planeLines, -1))
                                                   : size_t(pitch) * size_t(planeLines - 1) + size_t(lineSize);
                    memory.push_back(std::make_unique<GuardedBytes>(bytes));
                    KvMxPlaneBuf& plane = rec.m_Planes[p];
                    plane.m_pBuf = memory.back()->Data();
                    plane.m_BufSize = int32_t(bytes);
                    plane.m_Pitch = pitched ? pitch : -1;
                    plane.m_NumLines = planeLines;
                    plane.m_Width = width;
                    lineSizes.push_back(lineSize);
                    pitches.push_back(pitch);
                    lines.push_back(planeLines);
                }
                ASSERT_EQ(FillVideoBuffer(rec, colour), KVAPI_OK);
                for (int p = 0; p < rec.m_NumPlanes; p++) {
                    const uint8_t* data = memory[size_t(p)]->Data();
                    if (format == UYVY422_10B_NBO && !pitched) {
                        const std::vector<uint8_t> want = ExpectedLine(format, 0, width * lines[size_t(p)],
                                                                       kFillTestColours[colour]);
                        const size_t n = memory[size_t(p)]->Size();
                        // The last byte is left out because it may be only partly covered by
                        // symbols. Three lines of width 1 make 60 bits, which is seven and a half
                        // bytes.
                        ASSERT_EQ(std::memcmp(data, want.data(), n - 1), 0);
                        continue;
                    }
                    const std::vector<uint8_t> want = ExpectedLine(format, p, width, kFillTestColours[colour]);
                    // The last byte of a bit-packed line may hold the start of the next symbol.
                    const bool partial = (format == UYVY422_10B || format == YUYV422_10B ||
                                          format == UYVY422_10B_NBO) && width % 2 != 0;
                    // An odd width leaves a 10-bit line ending in mid-byte: width 3 gives 6
                    // symbols or 60 bits, so the eighth byte is half used and is not compared.
                    const size_t compare = size_t(lineSizes[size_t(p)]) - (partial ? 1 : 0);
                    for (int k = 0; k < lines[size_t(p)]; k++) {
                        const uint8_t* line = data + size_t(pitches[size_t(p)]) * size_t(k);
                        ASSERT_EQ(std::memcmp(line, want.data(), compare), 0) << "plane " << p << " line " << k;
                        // The last line is skipped because its padding was never allocated;
                        // reading it would touch the guard page.
                        if (pitched && k + 1 < lines[size_t(p)]) {
                            for (int pad = lineSizes[size_t(p)]; pad < pitches[size_t(p)]; pad++)
                                ASSERT_EQ(line[pad], 0xA5) << "padding written, plane " << p << " line " << k;
                        }
                    }
                }
            }
        }
    }
}

// Describes the picture through m_LinePtrs alone: the width comes from the segments, while the
// record's own width and line count are left at their defaults.
TEST(MxFillTest, FillThroughTheLineTableStaysInsideLines)
{
    // Lines of UYVY422_10B one line size apart, the last one ending at the guard page.
    for (int width : {1, 3, 4, 7, 1280, 1281}) {
        SCOPED_TRACE(width);
        const int lineSize = MxUtility::GetLineSize(UYVY422_10B, false, width, -1);
        GuardedBytes memory(size_t(lineSize) * 4);
        // Sized up front because m_LinePtrs stores the addresses of its elements, and growing the
        // vector later would move them.
        std::vector<MxVideoLineSegment> segments(4);
        KvMxVideoBuf rec;
        rec.m_PixelFormat = UYVY422_10B;
        rec.m_Planes[0].m_pBuf = memory.Data();
        rec.m_Planes[0].m_BufSize = int32_t(memory.Size());
        for (int k = 0; k < 4; k++) {
            segments[size_t(k)].m_pStart = memory.Data() + size_t(lineSize) * size_t(k);
            segments[size_t(k)].m_Width = width;
            rec.m_LinePtrs.push_back(&segments[size_t(k)]);
        }
        // The refused colour comes first, while the memory still holds 0xA5, so the next check can
        // show that nothing was written before the refusal.
        EXPECT_EQ(FillVideoBuffer(rec, 5), KVAPI_E_INVALID_ARG);
        EXPECT_EQ(memory.Data()[0], 0xA5);
        ASSERT_EQ(FillVideoBuffer(rec, 0), KVAPI_OK);
        // Black as cb 512, y 64, cr 512, y 64 in 10 bits each, lowest bit first. The set bits are
        // 9, 16, 29 and 36, which gives these five bytes for every two pixels.
        const uint8_t group[5] = {0x00, 0x02, 0x01, 0x20, 0x10};
        for (int k = 0; k < 4; k++)
            for (int b = 0; b < width * 5 / 2; b++)
                ASSERT_EQ(memory.Data()[size_t(k * lineSize + b)], group[b % 5]) << k << "," << b;
    }
}

TEST(MxFillTest, FillRefusalsLeaveTheBufferAlone)
{
    std::vector<uint8_t> bytes(64, 0xA5);
    // Each row breaks one condition of an otherwise usable 4 by 2 picture and names the result
    // expected for it. All rows share one byte array, which must still be untouched after each
    // call.
    const struct { int format; int planes; bool buffer; int colour; KVAPI_RESULT want; } cases[] = {
        {Y_8B, 1, true, 0, KVAPI_E_NOT_SUPPORTED},
        {Y_16B, 1, true, 0, KVAPI_E_NOT_SUPPORTED},
        {BGRX_8B, 1, true, 0, KVAPI_E_NOT_INITIALIZED},
        {17, 1, true, 0, KVAPI_E_NOT_INITIALIZED},
        {-1, 1, true, 0, KVAPI_E_NOT_INITIALIZED},
        {UYVY422_8B, 1, true, 5, KVAPI_E_INVALID_ARG},
        {UYVY422_8B, 1, true, -1, KVAPI_E_INVALID_ARG},
        {UYVY422_8B, 0, true, 0, KVAPI_E_INVALID_BUF},
        {UYVY422_8B, 1, false, 0, KVAPI_E_INVALID_BUF},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        KvMxVideoBuf rec;
        rec.m_PixelFormat = c.format;
        rec.m_NumPlanes = c.planes;
        rec.m_Width = 4;
        rec.m_Planes[0].m_pBuf = c.buffer ? bytes.data() : nullptr;
        rec.m_Planes[0].m_NumLines = 2;
        rec.m_Planes[0].m_BufSize = 64;
        EXPECT_EQ(FillVideoBuffer(rec, c.colour), c.want) << i;
        EXPECT_EQ(bytes, std::vector<uint8_t>(64, 0xA5)) << i;
    }
    // Counterpart to the refusals: a valid one-line picture of width 4 fills exactly 8 bytes, and
    // the ninth keeps its marker.
    KvMxVideoBuf rec;
    rec.m_PixelFormat = UYVY422_8B;
    rec.m_NumPlanes = 1;
    rec.m_Width = 4;
    rec.m_Planes[0].m_pBuf = bytes.data();
    rec.m_Planes[0].m_NumLines = 1;
    ASSERT_EQ(FillVideoBuffer(rec, 0), KVAPI_OK);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 9),
              (std::vector<uint8_t>{0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0xA5}));
}

namespace {

// Describes one video standard for the raw frame test. The f and v functions take the line number
// returned by toStd, not the position of the line in the buffer.
struct SdiModel
{
    int code;
    bool hd;
    int lines, symsPerLine, activeSyms;
    // Line number of this system's frame to the standard's own, and F and V there.
    int (*toStd)(int);
    bool (*f)(int);
    bool (*v)(int);
};

const SdiModel kSdiModels[] = {
    {89, false, 625, 1728, 1440, [](int n) { return n; }, [](int n) { return n >= 313; },
     [](int n) { return !((n >= 23 && n <= 310) || (n >= 336 && n <= 623)); }},
    // The frame starts with the first line of field 1 (line 4 of the 525-line count).
    {88, false, 525, 1716, 1440, [](int n) { return (n + 2) % 525 + 1; },
     [](int s) { return s <= 3 || s >= 266; },
     [](int s) { return !((s >= 20 && s <= 263) || (s >= 283 && s <= 525)); }},
    {85, true, 750, 3960, 2560, [](int n) { return n; }, [](int) { return false; },
     [](int n) { return n < 26 || n > 745; }},
    {67, true, 1125, 5280, 3840, [](int n) { return n; }, [](int n) { return n >= 564; },
     [](int n) { return !((n >= 21 && n <= 560) || (n >= 584 && n <= 1123)); }},
};

// Builds the fourth word of a timing reference: bit 9 is set, bits 8 to 6 are F, V and H, and bits
// 5 to 2 are the protection bits derived from them. With F 0, V 1 and H 1 the result is 0x2D8.
unsigned ModelXyz(bool f, bool v, bool h)
{
    return 0x200 | f << 8 | v << 7 | h << 6 | (v ^ h) << 5 | (f ^ h) << 4 | (f ^ v) << 3 | (f ^ v ^ h) << 2;
}

} // namespace

// Rebuilds each line from the model and compares it with the 16-bit frame. Once that frame has
// matched, its symbols serve as the reference for the packed 10-bit frame.
TEST(MxFillTest, GeneratesRawFramesLineByLine)
{
    for (const SdiModel& m : kSdiModels) {
        SCOPED_TRACE(m.code);
        const size_t symbols = size_t(m.lines) * size_t(m.symsPerLine);
        GuardedBytes memory16(symbols * 2);
        KvMxRawBuf raw;
        raw.m_pBuf = memory16.Data();
        // One byte less than the frame needs, so the call must refuse and leave the first byte
        // alone.
        raw.m_BufSize = int32_t(symbols * 2 - 1);
        raw.m_PixelFormat = UYVY422_16B;
        EXPECT_EQ(raw.Generate(0, KvVideoStandard{m.code, 0}, -1), KVAPI_E_BUF_TOO_SMALL);
        EXPECT_EQ(memory16.Data()[0], 0xA5);
        raw.m_BufSize = int32_t(symbols * 2);
        ASSERT_EQ(raw.Generate(0, KvVideoStandard{m.code, 0}, -1), KVAPI_OK);
        const uint8_t* b = memory16.Data();
        auto sym = [b](size_t i) { return unsigned(b[2 * i] | b[2 * i + 1] << 8); };
        // Counts are in symbols over both interleaved streams. HD repeats each timing word for
        // chroma and luma, and its EAV also carries the line number and four more words, hence 16
        // against 4.
        const int eav = m.hd ? 16 : 4, sav = m.hd ? 8 : 4;
        // What remains is horizontal blanking: 1728 - 4 - 4 - 1440 = 280 symbols for the 625-line
        // entry.
        const int blank = m.symsPerLine - eav - sav - m.activeSyms;
        for (int n = 1; n <= m.lines; n++) {
            const size_t at = size_t(n - 1) * size_t(m.symsPerLine);
            const int s = m.toStd(n);
            const unsigned xyzE = ModelXyz(m.f(s), m.v(s), true), xyzS = ModelXyz(m.f(s), m.v(s), false);
            std::vector<unsigned> want;
            if (m.hd) {
                const unsigned ln0 = (unsigned(s & 0x7F) << 2) | (((s >> 6) & 1) ? 0 : 0x200);
                const unsigned ln1 = (unsigned((s >> 7) & 0x0F) << 2) | 0x200;
                // The last four words of the HD EAV are expected to be zero.
                want = {0x3FF, 0x3FF, 0, 0, 0, 0, xyzE, xyzE, ln0, ln0, ln1, ln1, 0, 0, 0, 0};
            } else {
                want = {0x3FF, 0, 0, xyzE};
            }
            // The header before this has an even length, so even positions are chroma at 512 and
            // odd ones luma at 64. The active part uses the same black values.
            for (int k = 0; k < blank; k++)
                want.push_back(k % 2 == 0 ? 512 : 64);
            if (m.hd)
                want.insert(want.end(), {0x3FF, 0x3FF, 0, 0, 0, 0, xyzS, xyzS});
            else
                want.insert(want.end(), {0x3FF, 0, 0, xyzS});
            for (int k = 0; k < m.activeSyms; k++)
                want.push_back(k % 2 == 0 ? 512 : 64);
            ASSERT_EQ(want.size(), size_t(m.symsPerLine));
            size_t k = 0;
            // Stops at the first mismatch, so k gives the symbol position for the failure message.
            while (k < want.size() && sym(at + k) == want[k])
                k++;
            ASSERT_EQ(k, want.size()) << "line " << n << " differs at symbol " << k;
        }

        // The packed form holds the same symbols, ten bits each, little-endian.
        const size_t packedBytes = (symbols * 10 + 7) / 8;
        GuardedBytes memory10(packedBytes);
        // Copies the settings of the 16-bit buffer; the pointer, size and format must then all be
        // replaced, or the call would write over the reference frame that sym still reads.
        KvMxRawBuf packed = raw;
        packed.m_pBuf = memory10.Data();
        packed.m_BufSize = int32_t(packedBytes);
        packed.m_PixelFormat = UYVY422_10B;
        ASSERT_EQ(packed.Generate(0, KvVideoStandard{m.code, 0}, -1), KVAPI_OK);
        BitWriter w;
        for (size_t i = 0; i < symbols; i++)
            w.Put(sym(i), 10);
        ASSERT_EQ(std::memcmp(w.m_Bytes.data(), memory10.Data(), packedBytes), 0);
    }
}

// Changes one input at a time. The 16-byte buffer is too small for any of these frames, so the
// expected codes also fix the order of checks: mode, format, standard and third argument must be
// refused before the size is.
TEST(MxFillTest, GenerateRefusals)
{
    std::vector<uint8_t> bytes(16, 0xA5);
    KvMxRawBuf raw;
    EXPECT_EQ(raw.Generate(0, KvVideoStandard{89, 0}, -1), KVAPI_E_INVALID_BUF);
    raw.m_pBuf = bytes.data();
    raw.m_BufSize = 16;
    raw.m_PixelFormat = UYVY422_16B;
    EXPECT_EQ(raw.Generate(1, KvVideoStandard{89, 0}, -1), KVAPI_E_NOT_IMPLEMENTED);
    raw.m_PixelFormat = UYVY422_8B;
    EXPECT_EQ(raw.Generate(0, KvVideoStandard{89, 0}, -1), KVAPI_E_NOT_INITIALIZED);
    raw.m_PixelFormat = UYVY422_16B;
    EXPECT_EQ(raw.Generate(0, KvVideoStandard{-1, 0}, -1), KVAPI_E_INVALID_VIDSTD);
    EXPECT_EQ(raw.Generate(0, KvVideoStandard{89, 0}, 4), KVAPI_E_INVALID_ARG);
    // Every other argument is now acceptable, so only the buffer size is left to refuse.
    EXPECT_EQ(raw.Generate(0, KvVideoStandard{89, 0}, -1), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(bytes, std::vector<uint8_t>(16, 0xA5));
}
