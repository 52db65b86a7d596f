// Field merge, split and deinterlace operations.
#include <algorithm>

#include "Channel/Sdi/KvSdiSymbolPtr.h"
#include "Matrix/MxTransformLines.h"

namespace Kvapi::Hlm1_0 {

using namespace MxTf;

namespace {

void Merge(const MxLineDesc* fields, const MxLineDesc& frame, int format)
{
    // A 4:2:2 pixel has two samples on average, so half the sample count is the width.
    const int bytes = LineSize(format, 0, frame.m_Samples / 2);
    const intptr_t fs = StrideOr(fields[0].m_Stride, bytes);
    const intptr_t ps = StrideOr(frame.m_Stride, bytes);
    for (int f = 0; f < 2; ++f)
        for (int k = 0; k < fields[f].m_Lines; ++k)
            StreamCopy(LineAt(frame.m_pData, ps, 2 * k + f), LineAt(fields[f].m_pData, fs, k), size_t(bytes));
    // StreamCopy leaves fencing to its caller; one fence after the last line covers the whole
    // frame.
    StoreFence();
}

// Uses the row mapping of Merge the other way round. With 3840-byte lines and strides of -1 and
// 4096 it copies 3840 bytes per line. A stride of 0, or a negative one other than -1, brings the
// count to 0.
void Split(const MxLineDesc& frame, const MxLineDesc* fields, int format)
{
    const int bytes = LineSize(format, 0, fields[0].m_Samples / 2);
    const intptr_t fs = StrideOr(fields[0].m_Stride, bytes);
    const intptr_t ps = StrideOr(frame.m_Stride, bytes);
    // The smaller stride, but never more than the line: the last line ends at the buffer.
    const size_t copy = size_t(std::max<intptr_t>(0, std::min<intptr_t>({fs, ps, bytes})));
    for (int f = 0; f < 2; ++f)
        for (int k = 0; k < fields[f].m_Lines; ++k)
            StreamCopy(LineAt(fields[f].m_pData, fs, k), LineAt(frame.m_pData, ps, 2 * k + f), copy);
    StoreFence();
}

// Strides below 1 are taken as the line size: this filter indexes lines directly.
intptr_t RealStride(const MxLineDesc& d, int format, int samples)
{
    return d.m_Stride > 0 ? d.m_Stride : LineSize(format, 0, samples / 2);
}

struct FieldLines
{
    const MxLineDesc* m_pField;
    intptr_t m_Stride;
    int m_Last;
    uint8_t* Line(int k) const
    {
        return m_pField->m_pData + m_Stride * std::clamp(k, 0, m_Last);
    }
};

// Odd frame line luma: (4 F1[n] + 4 F1[n+1] + 2 F2[n] - F2[n-1] - F2[n+1] + 4) / 8, clipped.
inline unsigned Filter(int a, unsigned max)
{
    // Negative sums must be caught before the unsigned conversion, which would turn them into huge
    // values that clip to max instead of 0.
    if (a < 0)
        return 0;
    // The weights add up to 8, so a flat area keeps its level: 100 everywhere sums to 800, and 804
    // / 8 is 100.
    const unsigned v = unsigned(a + 4) / 8;
    return v > max ? max : v;
}

} // namespace

void MxTransform::MergeFieldsUyvy8(const MxLineDesc* fields, const MxLineDesc* frame)
{
    Merge(fields, *frame, UYVY422_8B);
}

void MxTransform::MergeFieldsUyvy10(const MxLineDesc* fields, const MxLineDesc* frame)
{
    Merge(fields, *frame, UYVY422_10B);
}

// Both entries point at the same field memory, so line k fills rows 2k and 2k + 1. The second
// field is not read.
void MxTransform::DoubleFieldUyvy8(const MxLineDesc* fields, const MxLineDesc* frame)
{
    const MxLineDesc both[2] = {fields[0], fields[0]};
    MergeFieldsUyvy8(both, frame);
}

void MxTransform::DoubleFieldUyvy10(const MxLineDesc* fields, const MxLineDesc* frame)
{
    const MxLineDesc both[2] = {fields[0], fields[0]};
    MergeFieldsUyvy10(both, frame);
}

void MxTransform::SplitFieldsUyvy8(const MxLineDesc* frame, const MxLineDesc* fields)
{
    Split(*frame, fields, UYVY422_8B);
}

void MxTransform::SplitFieldsV210(const MxLineDesc* frame, const MxLineDesc* fields)
{
    Split(*frame, fields, V210);
}

void MxTransform::SplitFields(const MxLineDesc* frame, const MxLineDesc* fields, int pixelFormat)
{
    Split(*frame, fields, pixelFormat);
}

// Row 2k is line k of the first field unchanged. Row 2k + 1 is rebuilt around line k of the second
// field, with lines k and k + 1 of the first as the rows directly above and below it.
void MxTransform::DeinterlaceUyvy8(const MxLineDesc* fields, const MxLineDesc* frame)
{
    const int n = frame->m_Samples;
    const FieldLines f1{&fields[0], RealStride(fields[0], UYVY422_8B, fields[0].m_Samples), fields[0].m_Lines - 1};
    const FieldLines f2{&fields[1], RealStride(fields[1], UYVY422_8B, fields[1].m_Samples), fields[1].m_Lines - 1};
    const intptr_t ps = RealStride(*frame, UYVY422_8B, n);
    // A field without lines has m_Last = -1, which Line cannot clamp to; the frame is then left as
    // it was.
    if (f1.m_Last < 0 || f2.m_Last < 0)
        return;
    for (int i = 0; i < frame->m_Lines; ++i) {
        uint8_t* out = frame->m_pData + ps * i;
        const int k = i / 2;
        if ((i & 1) == 0) {
            std::memcpy(out, f1.Line(k), size_t(std::min(fields[0].m_Samples, n)));
            continue;
        }
        const uint8_t* a = f1.Line(k);
        const uint8_t* b = f1.Line(k + 1);
        const uint8_t* c = f2.Line(k);
        const uint8_t* up = f2.Line(k - 1);
        const uint8_t* dn = f2.Line(k + 1);
        for (int s = 0; s < n; ++s) {
            // Even UYVY positions are chroma and come straight from the second field; luma is
            // filtered. With a, b, up and dn at 100 and c at 200 the sum is 1000, giving 125.
            if ((s & 1) == 0)
                out[s] = c[s];
            else
                out[s] = uint8_t(Filter(4 * a[s] + 4 * b[s] + 2 * c[s] - up[s] - dn[s], 255));
        }
    }
}

void MxTransform::DeinterlaceUyvy10(const MxLineDesc* fields, const MxLineDesc* frame)
{
    const int n = frame->m_Samples;
    const FieldLines f1{&fields[0], RealStride(fields[0], UYVY422_10B, fields[0].m_Samples), fields[0].m_Lines - 1};
    const FieldLines f2{&fields[1], RealStride(fields[1], UYVY422_10B, fields[1].m_Samples), fields[1].m_Lines - 1};
    const intptr_t ps = RealStride(*frame, UYVY422_10B, n);
    if (f1.m_Last < 0 || f2.m_Last < 0)
        return;
    auto cursor = [n](uint8_t* line) { return KvSdiSymbolPtr(line, 0, n, 10); };
    for (int i = 0; i < frame->m_Lines; ++i) {
        uint8_t* out = frame->m_pData + ps * i;
        const int k = i / 2;
        if ((i & 1) == 0) {
            // The whole line: its last byte may hold the last sample's top bits.
            std::memcpy(out, f1.Line(k), Bytes10(std::min(fields[0].m_Samples, n)));
            continue;
        }
        // The cursors are set up anew for each odd row, since clamping can make neighbouring lines
        // coincide at the top and bottom of the frame.
        const KvSdiSymbolPtr a = cursor(f1.Line(k)), b = cursor(f1.Line(k + 1)), c = cursor(f2.Line(k));
        const KvSdiSymbolPtr up = cursor(f2.Line(k - 1)), dn = cursor(f2.Line(k + 1));
        KvSdiSymbolPtr o = cursor(out);
        for (int s = 0; s < n; ++s) {
            if ((s & 1) == 0) {
                o.WriteSymbol(s, c.ReadSymbol(s));
            } else {
                const int v = 4 * a.ReadSymbol(s) + 4 * b.ReadSymbol(s) + 2 * c.ReadSymbol(s)
                              - up.ReadSymbol(s) - dn.ReadSymbol(s);
                // Samples of at most 1023 keep the sum within 10230, and clipping to 1023 makes
                // the result fit its 10 bits again.
                o.WriteSymbol(s, uint16_t(Filter(v, 1023)));
            }
        }
    }
}

} // namespace Kvapi::Hlm1_0
