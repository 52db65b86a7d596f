// Packed 4:2:2 depth, order and copy operations, and the V210 and network-order packings.
#include "Channel/Sdi/SdiConvert.h"
#include "Matrix/MxTransformLines.h"

namespace Kvapi::Hlm1_0 {

using namespace MxTf;

namespace MxTf {

// Four packed samples in 5 bytes become four words in the order 1, 0, 3, 2, which puts luma ahead
// of chroma.
void Uyvy10ToYuyv16Line(const uint8_t* src, uint8_t* dst, int n)
{
    int i = 0;
    unsigned s[4];
    for (; i + 4 <= n; i += 4, src += 5, dst += 8) {
        Unpack4(src, s);
        Store16(dst, s[1]);
        Store16(dst + 2, s[0]);
        Store16(dst + 4, s[3]);
        Store16(dst + 6, s[2]);
    }
    // A remainder of two samples is still a full chroma and luma pair and is swapped too. Get10
    // touches bytes 0 to 2 of the started group, where Unpack4 would read all five. A remainder of
    // 1 or 3 is not written.
    if (n - i == 2) {
        Store16(dst, Get10(src, 1));
        Store16(dst + 2, Get10(src, 0));
    }
}

void Uyvy10ToUyvy16Line(const uint8_t* src, uint8_t* dst, int n)
{
    int i = 0;
    unsigned s[4];
    for (; i + 4 <= n; i += 4, src += 5, dst += 8) {
        Unpack4(src, s);
        for (int k = 0; k < 4; ++k)
            Store16(dst + 2 * k, s[k]);
    }
    // The pointers already stand at the started group, so k counts from 0 there while i stays
    // fixed. The order does not change here, so any remainder of 1 to 3 samples can be converted.
    for (int k = 0; i + k < n; ++k)
        Store16(dst + 2 * k, Get10(src, k));
}

// Each written sample has its partner inside the line: a started group is converted as far
// as the line reaches, never past it.
void SwapUyvyYuyv8Line(const uint8_t* src, uint8_t* dst, int n)
{
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        // Holding the first sample back lets src and dst be the same line. With odd n the last
        // sample has no partner and is not written.
        const uint8_t a = src[i];
        dst[i] = src[i + 1];
        dst[i + 1] = a;
    }
}

void SwapUyvyYuyv16Line(const uint8_t* src, uint8_t* dst, int n)
{
    for (int i = 0; i + 2 <= n; i += 2) {
        const uint16_t a = Load16(src + 2 * i);
        Store16(dst + 2 * i, Load16(src + 2 * i + 2));
        Store16(dst + 2 * i + 2, a);
    }
}

void Uyvy8ToY8Line(const uint8_t* src, uint8_t* dst, int n)
{
    // Luma sits at the odd positions. With n = 5 the loop writes samples 1 and 3, which agrees
    // with the n / 2 bytes the walk counts as used.
    for (int j = 0; 2 * j + 1 < n; ++j)
        dst[j] = src[2 * j + 1];
}

void Uyvy16ToY16Line(const uint8_t* src, uint8_t* dst, int n)
{
    for (int j = 0; 2 * j + 1 < n; ++j)
        Store16(dst + 2 * j, Load16(src + 4 * j + 2));
}

} // namespace MxTf

namespace {

void Uyvy10ToYuyv8Line(const uint8_t* src, uint8_t* dst, int n)
{
    int i = 0;
    unsigned s[4];
    for (; i + 4 <= n; i += 4, src += 5, dst += 4) {
        Unpack4(src, s);
        // Dropping the two low bits maps 0..1023 to 0..255 without rounding, so 1023 gives 255 and
        // 7 gives 1.
        dst[0] = uint8_t(s[1] >> 2);
        dst[1] = uint8_t(s[0] >> 2);
        dst[2] = uint8_t(s[3] >> 2);
        dst[3] = uint8_t(s[2] >> 2);
    }
    if (n - i == 2) {
        dst[0] = uint8_t(Get10(src, 1) >> 2);
        dst[1] = uint8_t(Get10(src, 0) >> 2);
    }
}

// Bits 0-9 of each word only: a stray high bit must not reach the neighbouring sample.
void Uyvy16ToUyvy10Line(const uint8_t* src, uint8_t* dst, int n)
{
    int i = 0;
    for (; i + 4 <= n; i += 4, src += 8, dst += 5)
        Pack4(dst, Load16(src) & 0x3FF, Load16(src + 2) & 0x3FF, Load16(src + 4) & 0x3FF,
              Load16(src + 6) & 0x3FF);
    // One to three samples are left. Only those present are read from the source; the missing ones
    // are packed as zero, so the spare bits of the last byte are zero.
    const int r = n - i;
    if (r > 0) {
        uint8_t g[5];
        Pack4(g, Load16(src) & 0x3FF, r > 1 ? Load16(src + 2) & 0x3FF : 0,
              r > 2 ? Load16(src + 4) & 0x3FF : 0, 0);
        // The group is built aside because Pack4 writes 5 bytes, while 1, 2 or 3 samples own just
        // 2, 3 or 4 of them.
        std::memcpy(dst, g, Bytes10(r));
    }
}

// Packs with the high bits first, the reverse of Pack4. A first sample of 0x201 gives byte 0x80
// and then the top bits 01 of the next byte, where Pack4 would start with 0x01.
void Uyvy10ToNboLine(const uint8_t* src, uint8_t* dst, int n)
{
    int i = 0;
    unsigned s[4];
    for (; i + 4 <= n; i += 4, src += 5, dst += 5) {
        Unpack4(src, s);
        dst[0] = uint8_t(s[0] >> 2);
        dst[1] = uint8_t((s[0] & 3) << 6 | s[1] >> 4);
        dst[2] = uint8_t((s[1] & 15) << 4 | s[2] >> 6);
        dst[3] = uint8_t((s[2] & 63) << 2 | s[3] >> 8);
        dst[4] = uint8_t(s[3]);
    }
    // The tail writes r + 1 bytes, the same as Bytes10(r). Entries of s from r on are stale or
    // unset, so the conditions keep them out and leave zero bits in their place.
    const int r = n - i;
    if (r > 0) {
        for (int k = 0; k < r; ++k)
            s[k] = Get10(src, k);
        dst[0] = uint8_t(s[0] >> 2);
        dst[1] = uint8_t((s[0] & 3) << 6 | (r > 1 ? s[1] >> 4 : 0));
        if (r > 1)
            dst[2] = uint8_t((s[1] & 15) << 4 | (r > 2 ? s[2] >> 6 : 0));
        if (r > 2)
            dst[3] = uint8_t((s[2] & 63) << 2);
    }
}

void SwapUyvyYuyv10Line(const uint8_t* src, uint8_t* dst, int n)
{
    unsigned s[4];
    // Whole groups only: samples after the last full group of four are not written, in line with
    // the byte counts SwapUyvyYuyv10 passes.
    for (int i = 0; i + 4 <= n; i += 4, src += 5, dst += 5) {
        Unpack4(src, s);
        Pack4(dst, s[1], s[0], s[3], s[2]);
    }
}

// Here n counts luma samples written, not source samples. Output j is word 2j + 1 of the source,
// at byte 4j + 2.
void Uyvy16ToY8Line(const uint8_t* src, uint8_t* dst, int n)
{
    for (int j = 0; j < n; ++j)
        dst[j] = uint8_t(Load16(src + 4 * j + 2) >> 2);
}

void Yuyv8ToY8Line(const uint8_t* src, uint8_t* dst, int n)
{
    // In YUYV order luma is at the even positions, so an odd n still yields its last sample: n = 5
    // gives 3, matching (n + 1) / 2 in the caller.
    for (int j = 0; 2 * j < n; ++j)
        dst[j] = src[2 * j];
}

// The "-1" rule copy of one plane: bytes per line and strides of exactly -1 replaced by them.
void CopyPlane(const MxLineDesc& src, const MxLineDesc& dst, int lines, int bytes)
{
    // The copies bypass the cache and are not fenced here, so a caller has to run StoreFence after
    // its last plane.
    const intptr_t ss = StrideOr(src.m_Stride, bytes), ds = StrideOr(dst.m_Stride, bytes);
    for (int i = 0; i < lines; ++i)
        StreamCopy(LineAt(dst.m_pData, ds, i), LineAt(src.m_pData, ss, i), size_t(bytes));
}

} // namespace

void MxTf::Cnv16To8Line(const uint8_t* src, uint8_t* dst, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = uint8_t(Load16(src + 2 * i) >> 2);
}

void MxTransform::Uyvy10ToYuyv8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    // The two byte counts matter for a side whose stride is below 1, as its next line starts right
    // after them. For n = 3840 they are 4800 and 3840.
    Walk11(*src, *dst, dst->m_Lines, n, &Uyvy10ToYuyv8Line, size_t(n / 4) * 5,
           size_t(n / 4) * 4 + (n % 4 == 2 ? 2 : 0));
}

void MxTransform::Uyvy10ToYuyv16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Uyvy10ToYuyv16Line, size_t(n / 4) * 5,
           size_t(n / 4) * 8 + (n % 4 == 2 ? 4 : 0));
}

void MxTransform::Uyvy16ToY8(const MxLineDesc* src, const MxLineDesc* dst)
{
    // Taken from the destination because the kernel counts luma; a source line then uses 4 bytes
    // for each of them.
    const int n = dst->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Uyvy16ToY8Line, size_t(n) * 4, size_t(n));
}

void MxTransform::Cnv16To8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Cnv16To8Line, size_t(n) * 2, size_t(n));
}

void MxTransform::Uyvy16ToUyvy10(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Uyvy16ToUyvy10Line, size_t(n) * 2, Bytes10(n));
}

void MxTransform::Uyvy10ToUyvy8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    const uint8_t* s = src->m_pData;
    uint8_t* d = dst->m_pData;
    // The walk is written out because SdiConvert10To8 takes the destination first and a fourth
    // argument, so it does not fit Line11. The stride rule is that of Walk: positive strides count
    // from the base, others continue after the line.
    for (int i = 0; i < dst->m_Lines; ++i) {
        SdiConvert10To8(d, s, n, 0);
        s = src->m_Stride > 0 ? src->m_pData + intptr_t(src->m_Stride) * (i + 1) : s + size_t(n) * 10 / 8;
        d = dst->m_Stride > 0 ? dst->m_pData + intptr_t(dst->m_Stride) * (i + 1) : d + n;
    }
}

void MxTransform::Uyvy10ToUyvy16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Uyvy10ToUyvy16Line, size_t(n / 4) * 5, size_t(n) * 2);
}

void MxTransform::Uyvy10ToUyvy10Nbo(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    // A started group adds just the bytes its samples need: n = 6 uses 5 + 3 = 8 destination
    // bytes, as many as the kernel writes.
    Walk11(*src, *dst, dst->m_Lines, n, &Uyvy10ToNboLine, size_t(n / 4) * 5,
           size_t(n / 4) * 5 + (n % 4 ? Bytes10(n % 4) : 0));
}

void MxTransform::CopyLines8(const MxLineDesc* src, const MxLineDesc* dst)
{
    CopyPlane(*src, *dst, dst->m_Lines, LineSize(UYVY422_8B, 0, src->m_Samples / 2));
    StoreFence();
}

void MxTransform::CopyLines10(const MxLineDesc* src, const MxLineDesc* dst)
{
    CopyPlane(*src, *dst, dst->m_Lines, LineSize(UYVY422_10B, 0, src->m_Samples / 2));
    StoreFence();
}

void MxTransform::CopyLines16(const MxLineDesc* src, const MxLineDesc* dst)
{
    CopyPlane(*src, *dst, dst->m_Lines, LineSize(UYVY422_16B, 0, src->m_Samples / 2));
    StoreFence();
}

void MxTransform::CopyLinesYuv420P2_8(const MxLineDesc* src, const MxLineDesc* dst)
{
    // Each plane has its own line count, and its m_Samples is passed undivided as the width. One
    // fence after the loop serves both planes.
    for (int p = 0; p < 2; ++p)
        CopyPlane(src[p], dst[p], dst[p].m_Lines, LineSize(YUV420P2_8B, p, src[p].m_Samples));
    StoreFence();
}

void MxTransform::CopyLinesBgr8(const MxLineDesc* src, const MxLineDesc* dst)
{
    // BGR has three samples per pixel, so the width is a third of the count rather than half.
    CopyPlane(*src, *dst, dst->m_Lines, LineSize(BGR_8B, 0, src->m_Samples / 3));
    StoreFence();
}

void MxTransform::CopyLinesV210(const MxLineDesc* src, const MxLineDesc* dst)
{
    CopyPlane(*src, *dst, dst->m_Lines, LineSize(V210, 0, src->m_Samples / 2));
    StoreFence();
}

void MxTransform::SwapUyvyYuyv8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &SwapUyvyYuyv8Line, size_t(n), size_t(n));
}

void MxTransform::SwapUyvyYuyv10(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &SwapUyvyYuyv10Line, size_t(n / 4) * 5, size_t(n / 4) * 5);
}

void MxTransform::SwapUyvyYuyv16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &SwapUyvyYuyv16Line, size_t(n) * 2, size_t(n) * 2);
}

void MxTransform::Uyvy8ToY8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Uyvy8ToY8Line, size_t(n), size_t(n / 2));
}

void MxTransform::Uyvy16ToY16(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Uyvy16ToY16Line, size_t(n) * 2, size_t(n / 2) * 2);
}

void MxTransform::Yuyv8ToY8(const MxLineDesc* src, const MxLineDesc* dst)
{
    const int n = src->m_Samples;
    Walk11(*src, *dst, dst->m_Lines, n, &Yuyv8ToY8Line, size_t(n), size_t(n + 1) / 2);
}

// V210: the source and destination keep their position inside a group or word across
// lines that continue one another (stride below 1); whole groups take the fast path.
namespace {

struct PackedPos
{
    // m_Phase runs from 0 to 3 and goes back to 0 when the pointer moves on to the next group.
    uint8_t* m_pGroup;  // first byte of the current 5-byte group
    int m_Phase;        // samples of it already passed
};
struct V210Pos
{
    // The 4-byte word in progress, with m_Slot, from 0 to 2, as the place of the next sample in
    // it.
    uint8_t* m_pWord;
    int m_Slot;
};

// Converts n samples and leaves s and d at the next one, so a following line can go on in the
// middle of a group or word.
void ToV210Line(PackedPos& s, V210Pos& d, int n)
{
    int i = 0;
    if (s.m_Phase == 0 && d.m_Slot == 0) {
        // Twelve is the smallest count that ends both a group of 4 and a word of 3: 15 packed
        // bytes against 16 in V210. The fast path therefore needs both positions at a boundary and
        // leaves both there.
        const int whole = n / 12 * 12;
        MxTransform::Uyvy10ToV210Group(s.m_pGroup, d.m_pWord, whole);
        s.m_pGroup += whole / 4 * 5;
        d.m_pWord += whole / 3 * 4;
        i = whole;
    }
    // With n = 2560 the fast path takes 2556 samples and this loop 4, ending at phase 0 but slot
    // 1. A line that continues from there runs through this loop entirely.
    for (; i < n; ++i) {
        PutV210(d.m_pWord, d.m_Slot, Get10(s.m_pGroup, s.m_Phase));
        if (++s.m_Phase == 4) {
            s.m_Phase = 0;
            s.m_pGroup += 5;
        }
        if (++d.m_Slot == 3) {
            d.m_Slot = 0;
            d.m_pWord += 4;
        }
    }
}

void FromV210Line(V210Pos& s, PackedPos& d, int n)
{
    int i = 0;
    if (d.m_Phase == 0 && s.m_Slot == 0) {
        const int whole = n / 12 * 12;
        MxTransform::V210ToUyvy10Group(s.m_pWord, d.m_pGroup, whole);
        d.m_pGroup += whole / 4 * 5;
        s.m_pWord += whole / 3 * 4;
        i = whole;
    }
    for (; i < n; ++i) {
        // Put10 keeps the other bits of the two bytes it touches, which matters when a line starts
        // inside a byte that also holds the end of the previous one.
        Put10(d.m_pGroup, d.m_Phase, GetV210(s.m_pWord, s.m_Slot));
        if (++d.m_Phase == 4) {
            d.m_Phase = 0;
            d.m_pGroup += 5;
        }
        if (++s.m_Slot == 3) {
            s.m_Slot = 0;
            s.m_pWord += 4;
        }
    }
}

} // namespace

void MxTransform::Uyvy10ToV210(const MxLineDesc* src, const MxLineDesc* dst)
{
    PackedPos s{src->m_pData, 0};
    V210Pos d{dst->m_pData, 0};
    for (int i = 0; i < dst->m_Lines; ++i) {
        ToV210Line(s, d, src->m_Samples);
        // Each side decides for itself. A positive stride restarts it at the next line with phase
        // or slot 0; otherwise the position left by ToV210Line stands, including a half-filled
        // word.
        if (src->m_Stride > 0)
            s = {src->m_pData + intptr_t(src->m_Stride) * (i + 1), 0};
        if (dst->m_Stride > 0)
            d = {dst->m_pData + intptr_t(dst->m_Stride) * (i + 1), 0};
    }
}

void MxTransform::V210ToUyvy10(const MxLineDesc* src, const MxLineDesc* dst)
{
    V210Pos s{src->m_pData, 0};
    PackedPos d{dst->m_pData, 0};
    // The destination gives the number of lines and the source the samples per line; both
    // positions live outside the loop so that they can carry over.
    for (int i = 0; i < dst->m_Lines; ++i) {
        FromV210Line(s, d, src->m_Samples);
        if (src->m_Stride > 0)
            s = {src->m_pData + intptr_t(src->m_Stride) * (i + 1), 0};
        if (dst->m_Stride > 0)
            d = {dst->m_pData + intptr_t(dst->m_Stride) * (i + 1), 0};
    }
}

} // namespace Kvapi::Hlm1_0
