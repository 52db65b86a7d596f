/*
 * Moves picture, ANC and raw SDI data from a source buffer to a target buffer when the two differ
 * in format, stride, scaling or line range. Prepare compares the buffers and records the
 * differences as flags; where one converter is not enough it builds child actions over
 * intermediate buffers. Run then acts on the flags: nothing, the children in order, a copy, a
 * scaling, a line rebuild or a conversion. ShareMemory is the other route, pointing the target
 * into the source's memory. The free functions describe buffers as line descriptors and look up
 * the matching routine of the shared transform instance.
 */
#include "Matrix/MxActionTf.h"

#include <algorithm>
#include <cstring>

#include "KvMxFramePieceProps.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrame.h"
#include "Matrix/MxUtility.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi::Hlm1_0 {

namespace {

// Codes from 0 to 4095 count as success; larger ones are errors.
bool MxTfFailed(KVAPI_RESULT r)
{
    return static_cast<int>(r) > 4095;
}

// An unset alignment becomes 1, so the modulo and rounding done with it cannot divide by zero.
int64_t MxTfAlignOf(const MxDataBuf& b)
{
    return b.m_Alignment > 0 ? b.m_Alignment : 1;
}

/// Bytes of one line of a video plane; the stride when it is set.
int64_t MxTfVideoStride(const KvMxVideoBuf& d, int plane)
{
    const int32_t pitch = d.m_Planes[plane].m_Pitch;
    if (pitch > 0)
        return pitch;
    // Only the planes after the first of the two YUV422P formats ask for the chroma line size.
    const bool chroma = plane > 0 && (d.m_PixelFormat == YUV422P_8B || d.m_PixelFormat == YUV422P_16B);
    return MxUtility::GetLineSize(d.m_PixelFormat, chroma, d.m_Width, -1);
}

int64_t MxTfRawStride(const KvMxRawBuf& d)
{
    // Without a pitch the line is taken as tightly packed: a width of 2200 gives 4400 bytes for
    // formats 0 and 4, 8800 for 2 and 6, and 5500 for the rest at 20 bits per unit, rounded up to
    // a whole byte.
    if (d.m_Pitch > 0)
        return d.m_Pitch;
    switch (d.m_PixelFormat) {
    case 0:
    case 4: return int64_t(d.m_Width) * 2;
    case 2:
    case 6: return int64_t(d.m_Width) * 4;
    default: return (int64_t(d.m_Width) * 20 + 7) / 8;
    }
}

// Gives the symbols on one line of a plane, the unit the line descriptors use; -1 marks a format
// without a description, which makes MxTfVideoDescs fail.
int32_t MxTfVideoSymbols(int format, int plane, int width)
{
    switch (format) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 16: return width * 2;
    case 7: case 8: case 11: case 12: case 13: return width;
    case 9: case 10: return plane == 0 ? width : width / 2;
    case 14: return width * 3;
    default: return -1;
    }
}

} // namespace

// Fills one descriptor per plane, up to three, so out must have room for three; entries past the
// buffer's planes stay untouched. False means the format has no symbol count.
bool MxTfVideoDescs(const MxDataBufVideo& b, MxLineDesc* out, int skipLines, int sizeClass)
{
    const KvMxVideoBuf& d = *b.m_pDesc;
    for (int p = 0; p < d.m_NumPlanes && p < 3; ++p) {
        const int32_t syms = MxTfVideoSymbols(d.m_PixelFormat, p, d.m_Width);
        if (syms < 0)
            return false;
        // The second plane of this format has half the lines, so a skip of 10 picture lines moves
        // it by 5.
        const bool halfLines = d.m_PixelFormat == YUV420P2_8B && p == 1;
        const int skip = halfLines ? skipLines / 2 : skipLines;
        MxLineDesc& l = out[p];
        // The offset uses the computed stride because the pitch may be unset, while the descriptor
        // gets the pitch as it stands.
        l.m_pData = d.m_Planes[p].m_pBuf != nullptr ? d.m_Planes[p].m_pBuf + MxTfVideoStride(d, p) * skip : nullptr;
        l.m_Samples = syms;
        l.m_Lines = halfLines ? d.m_NumLines / 2 : d.m_NumLines;
        l.m_Stride = d.m_Planes[p].m_Pitch;
        l.m_Matrix = p == 0 ? sizeClass : 0;
        l.m_TopDown = 1;
    }
    return true;
}

// Formats 0 and 4 have a line size in MxTfRawStride but no descriptor, so they are refused here.
bool MxTfRawDesc(const MxDataBufRawSdi& b, MxLineDesc& out)
{
    const KvMxRawBuf& d = *b.m_pDesc;
    const int f = d.m_PixelFormat;
    if (f != 1 && f != 2 && f != 3 && f != 5 && f != 6)
        return false;
    out.m_pData = d.m_pBuf;
    out.m_Samples = d.m_Width * 2;
    out.m_Lines = d.m_NumLines;
    out.m_Stride = d.m_Pitch;
    out.m_Matrix = 0;
    out.m_TopDown = 1;
    return true;
}

int64_t MxTfPlaneStride(const KvMxVideoBuf& d, int plane)
{
    return MxTfVideoStride(d, plane);
}

// The lookup yields a member function pointer for the shared transform instance. A failed lookup
// and a null pointer both end as not supported before a sample is touched; the three sibling
// functions below follow the same pattern.
KVAPI_RESULT MxTfSplit4k(int fmt4k, int linkFormat, int linkStd, const MxLineDesc* src, int nSrc, const MxLineDesc* dst,
                         int nDst)
{
    MxTransform::QuadOp op = nullptr;
    if (MxTfFailed(MxTransform::FindSplit4k(fmt4k, linkFormat, linkStd, op)) || op == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    (MxTransform::Instance().*op)(src, nSrc, dst, nDst);
    return KVAPI_OK;
}

KVAPI_RESULT MxTfCombine4k(int linkFormat, int fmt4k, int linkStd, const MxLineDesc* src, int nSrc, const MxLineDesc* dst,
                           int nDst)
{
    MxTransform::QuadOp op = nullptr;
    if (MxTfFailed(MxTransform::FindCombine4k(linkFormat, fmt4k, linkStd, op)) || op == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    (MxTransform::Instance().*op)(src, nSrc, dst, nDst);
    return KVAPI_OK;
}

KVAPI_RESULT MxTfSplit4kRaw(int srcFormat, int linkFormat, int linkStd, const MxLineDesc* src, int nSrc,
                            const MxLineDesc* dst, int nDst)
{
    MxTransform::QuadOp op = nullptr;
    if (MxTfFailed(MxTransform::FindSplit4kRaw(srcFormat, linkFormat, linkStd, op)) || op == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    (MxTransform::Instance().*op)(src, nSrc, dst, nDst);
    return KVAPI_OK;
}

KVAPI_RESULT MxTfCombine4kRaw(int linkFormat, int dstFormat, int linkStd, const MxLineDesc* src, int nSrc,
                              const MxLineDesc* dst, int nDst)
{
    MxTransform::QuadOp op = nullptr;
    if (MxTfFailed(MxTransform::FindCombine4kRaw(linkFormat, dstFormat, linkStd, op)) || op == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    (MxTransform::Instance().*op)(src, nSrc, dst, nDst);
    return KVAPI_OK;
}

KVAPI_RESULT MxTfConvert(int srcFormat, int dstFormat, const MxLineDesc* src, const MxLineDesc* dst)
{
    MxTransform::ConvertOp op = nullptr;
    const KVAPI_RESULT r = MxTransform::FindConvert(srcFormat, dstFormat, op);
    if (MxTfFailed(r) || op == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    (MxTransform::Instance().*op)(src, dst);
    return KVAPI_OK;
}

// Kind 0 merges fields into a frame, 1 doubles a field and 2 deinterlaces. The format is checked
// first, so an unsuitable one fails whatever the kind.
KVAPI_RESULT MxTfFields(const MxLineDesc* fields, int kind, const MxLineDesc* frame, int format)
{
    if (format != UYVY422_8B && format != UYVY422_10B)
        return KVAPI_E_NOT_SUPPORTED;
    const bool ten = format == UYVY422_10B;
    MxTransform& t = MxTransform::Instance();
    switch (kind) {
    case 0:
        ten ? t.MergeFieldsUyvy10(fields, frame) : t.MergeFieldsUyvy8(fields, frame);
        return KVAPI_OK;
    case 1:
        ten ? t.DoubleFieldUyvy10(fields, frame) : t.DoubleFieldUyvy8(fields, frame);
        return KVAPI_OK;
    case 2:
        ten ? t.DeinterlaceUyvy10(fields, frame) : t.DeinterlaceUyvy8(fields, frame);
        return KVAPI_OK;
    default:
        return KVAPI_E_NOT_SUPPORTED;
    }
}

// Splitting also takes V210, which the opposite direction above refuses.
KVAPI_RESULT MxTfSplitFields(const MxLineDesc* frame, int format, const MxLineDesc* fields)
{
    if (format != UYVY422_8B && format != UYVY422_10B && format != V210)
        return KVAPI_E_NOT_SUPPORTED;
    MxTransform::Instance().SplitFields(frame, fields, format);
    return KVAPI_OK;
}

// Nothing converts between the fields' format and the frame's, so both must be equal; then the
// shorter overload does the work.
KVAPI_RESULT MxTfFields(const MxLineDesc* fields, int fieldsFormat, int kind, const MxLineDesc* frame,
                        int frameFormat)
{
    if (fields == nullptr || frame == nullptr || fieldsFormat != frameFormat)
        return KVAPI_E_INVALID_ARG;
    return MxTfFields(fields, kind, frame, frameFormat);
}

KVAPI_RESULT MxTfSplitFields(const MxLineDesc* frame, int frameFormat, const MxLineDesc* fields,
                             int fieldsFormat)
{
    if (fields == nullptr || frame == nullptr || fieldsFormat != frameFormat)
        return KVAPI_E_INVALID_ARG;
    return MxTfSplitFields(frame, frameFormat, fields);
}

KVAPI_RESULT MxTfScale(int format, int srcScaling, int dstScaling, const MxLineDesc* src, const MxLineDesc* dst)
{
    MxTransform& t = MxTransform::Instance();
    // The quarter routines are for going from scaling 1 straight to 3; a step from 2 to 3 is just
    // another halving, so it uses the half routines like 1 to 2.
    const bool quarter = dstScaling == 3 && srcScaling == 1;
    switch (format) {
    case UYVY422_10B:
        quarter ? t.ScaleQuarterUyvy10(src, dst) : t.ScaleHalfUyvy10(src, dst);
        break;
    case UYVY422_16B:
        quarter ? t.ScaleQuarterUyvy16(src, dst) : t.ScaleHalfUyvy16(src, dst);
        break;
    default:
        quarter ? t.ScaleQuarterUyvy8(src, dst) : t.ScaleHalfUyvy8(src, dst);
        break;
    }
    return KVAPI_OK;
}

// Lays the source out again as lines of fixed length made of EAV, HANC and SAV. A source line may
// have a shorter HANC part, so the SAV is searched for and the gap is filled with zeros. It stops
// early when the target has no room for another line, and returns the symbols written, a whole
// number of lines.
int32_t MxRebuildHancLines(const uint16_t* src, int32_t srcSyms, uint16_t* dst, int32_t dstSyms, int32_t eavSyms,
                           int32_t hancSyms, int32_t savSyms, int32_t numLines)
{
    const int32_t lineSyms = eavSyms + hancSyms + savSyms;
    int64_t in = 0;
    int64_t out = 0;
    // Once cleared this stays false: after a missing sync code or a wrong line number the place in
    // the source is lost, and the remaining lines are written as zeros.
    bool inStep = src != nullptr;
    // Looks for a sync code on one of two interleaved streams, hence the step of two symbols. The
    // low two bits of the first three words are ignored, and bit 6 of the fourth tells EAV (set)
    // from SAV. The bound for an EAV leaves room for the line number words behind it.
    auto trs = [&](int64_t at, bool eav) {
        if (at + (eav ? 11 : 7) >= srcSyms)
            return false;
        const uint16_t* s = src + at;
        if ((s[0] >> 2) != 0xFF || (s[2] >> 2) != 0 || (s[4] >> 2) != 0)
            return false;
        return ((s[6] & 0x40) != 0) == eav;
    };
    for (int line = 1; line <= numLines; ++line) {
        if (out + lineSyms > dstSyms)
            break;
        bool done = false;
        if (inStep && trs(in, true)) {
            const int ln = ((src[in + 8] >> 2) & 0x7F) | (((src[in + 10] >> 2) & 0xF) << 7);
            if (ln == line) {
                const int64_t start = in;
                // The search starts right after the fixed EAV part and moves by even steps, so it
                // stays on the same stream.
                int64_t pos = in + (eavSyms & ~1);
                for (int k = 0; k < hancSyms / 2; ++k, pos += 2) {
                    if (!trs(pos, false))
                        continue;
                    const int64_t head = pos - start;
                    // With eavSyms + hancSyms at 560 and the SAV found 100 symbols into the line,
                    // 100 symbols are copied, 460 zeros follow, and the SAV lands at 560.
                    const int64_t copy = std::min<int64_t>(head, eavSyms + hancSyms);
                    std::memcpy(dst + out, src + start, size_t(copy) * 2);
                    std::fill(dst + out + copy, dst + out + eavSyms + hancSyms, uint16_t(0));
                    // A cut-off SAV leaves done false, so the part already copied is overwritten
                    // with zeros below.
                    if (pos + savSyms > srcSyms)
                        break;
                    std::memcpy(dst + out + eavSyms + hancSyms, src + pos, size_t(savSyms) * 2);
                    in = pos + savSyms;
                    done = true;
                    break;
                }
            }
        }
        if (!done) {
            std::fill(dst + out, dst + out + lineSyms, uint16_t(0));
            inStep = false;
        }
        out += lineSyms;
    }
    return static_cast<int32_t>(out);
}

// Gives back the reference taken by SetSource and the creation references of the children.
MxActionTf::~MxActionTf()
{
    MxReleaseRef(m_pSrc);
    for (MxActionTf*& c : m_Children)
        MxReleaseRef(c);
}

// The action holds its own reference on the source until the next SetSource or its destruction.
void MxActionTf::SetSource(MxDataBuf* source)
{
    MxReleaseRef(m_pSrc);
    m_pSrc = source;
    if (m_pSrc != nullptr)
        m_pSrc->AddRef();
}

KVAPI_RESULT MxActionTf::AddChild(IMxFrame& frame, MxDataBuf* from, MxDataBuf* to)
{
    auto* child = new MxActionTf;
    // The child is stored before it is prepared, so the destructor releases it even if Prepare
    // fails. Its own Prepare may in turn build a chain.
    m_Children.push_back(child);
    child->SetSource(from);
    child->SetBuffer(to);
    return child->Prepare(frame);
}

// Chooses the comparison by the source's kind; what is neither raw SDI nor ANC is taken as video,
// and a target of another type is refused. Both buffers must be set beforehand with their layout
// filled in, since the flags come from it.
KVAPI_RESULT MxActionTf::Prepare(IMxFrame& frame)
{
    if (m_pSrc == nullptr || m_pBuf == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (m_pSrc->m_Kind == MxDataBuf::kRawSdi) {
        auto* s = dynamic_cast<MxDataBufRawSdi*>(m_pSrc);
        auto* t = dynamic_cast<MxDataBufRawSdi*>(m_pBuf);
        if (s == nullptr || t == nullptr)
            return KVAPI_E_INVALID_TYPE;
        return PrepareRaw(*s, *t);
    }
    if (m_pSrc->m_Kind == MxDataBuf::kAnc) {
        auto* s = dynamic_cast<MxDataBufAnc*>(m_pSrc);
        auto* t = dynamic_cast<MxDataBufAnc*>(m_pBuf);
        if (s == nullptr || t == nullptr)
            return KVAPI_E_INVALID_TYPE;
        return PrepareAnc(frame, *s, *t);
    }
    auto* s = dynamic_cast<MxDataBufVideo*>(m_pSrc);
    auto* t = dynamic_cast<MxDataBufVideo*>(m_pBuf);
    if (s == nullptr || t == nullptr)
        return KVAPI_E_INVALID_TYPE;
    return PrepareVideo(frame, *s, *t);
}

// Flags left at 0 make Run do nothing, which suits a target that uses the source's memory. With
// equal formats no children are made; otherwise a change of scaling or an indirect format pair
// becomes a chain of child actions.
KVAPI_RESULT MxActionTf::PrepareVideo(IMxFrame& frame, MxDataBufVideo& s, MxDataBufVideo& t)
{
    const KvMxVideoBuf& S = *s.m_pDesc;
    const KvMxVideoBuf& T = *t.m_pDesc;
    m_Flags = 0;
    if (S.m_PixelFormat != T.m_PixelFormat)
        m_Flags |= kFormat;
    if (S.m_Planes[0].m_Pitch != T.m_Planes[0].m_Pitch)
        m_Flags |= kStride;
    if (S.m_Scaling != T.m_Scaling)
        m_Flags |= kScaling;
    // Line counts are brought to full-size lines before comparing, and the slack forgives the
    // rounding of a scaled height: with the same first line, a source of 487 lines fits a
    // half-size target of 243, since 2 * 243 + 1 = 487.
    auto factor = [](int scaling) { return scaling == 2 ? 2 : scaling == 3 ? 4 : 1; };
    const int slack = T.m_Scaling == 2 ? 1 : T.m_Scaling == 3 ? 3 : 0;
    const int64_t sFirst = S.m_Planes[0].m_StartLine, tFirst = T.m_Planes[0].m_StartLine;
    const int64_t sLines = int64_t(S.m_Planes[0].m_NumLines) * factor(S.m_Scaling);
    const int64_t tLines = int64_t(T.m_Planes[0].m_NumLines) * factor(T.m_Scaling);
    // kLines means the target does not cover the whole source.
    if (!(sFirst >= tFirst && tFirst + tLines - 1 + slack >= sFirst + sLines - 1))
        m_Flags |= kLines;
    if ((m_Flags & kFormat) == 0) {
        // With only the line range differing, the target can point into the source at its own
        // first line, unless that address misses the target's alignment; one such plane is enough
        // to ask for a copy.
        if (m_Flags == kLines) {
            for (int p = 0; p < S.m_NumPlanes; ++p) {
                const int64_t stride = S.m_Planes[p].m_Pitch > 0 ? S.m_Planes[p].m_Pitch : MxTfVideoStride(T, p);
                const uintptr_t at = reinterpret_cast<uintptr_t>(S.m_Planes[p].m_pBuf) +
                                     uintptr_t(stride * (T.m_Planes[p].m_StartLine - S.m_Planes[p].m_StartLine));
                if (at % uintptr_t(MxTfAlignOf(t)) != 0) {
                    m_Flags |= kCopy;
                    break;
                }
            }
        } else if (m_Flags == kStride) {
            // An unset pitch and an explicit one can mean the same line length, in which case the
            // difference is dropped if the address is aligned too; otherwise a copy is needed.
            const uintptr_t at = reinterpret_cast<uintptr_t>(S.m_Planes[0].m_pBuf);
            if (at % uintptr_t(MxTfAlignOf(t)) == 0 && MxTfVideoStride(S, 0) == MxTfVideoStride(T, 0))
                m_Flags &= ~uint32_t(kStride);
            else
                m_Flags |= kCopy;
        } else if (m_Flags == (kLines | kStride)) {
            m_Flags |= kCopy;
        }
        return KVAPI_OK;
    }
    // A chain: an optional scaling step, then the format detour the converters need.
    MxDataBuf* current = &s;
    bool scaled = false;
    // Adds one link to the chain: an intermediate buffer laid out like the current one except for
    // its scaling or its format, and a child that fills it. After a failure current may point to a
    // freed buffer, so the caller has to return at once.
    auto step = [&](int format, bool scaleStep) -> KVAPI_RESULT {
        const auto* cur = static_cast<const MxDataBufVideo*>(current);
        auto* mid = new MxDataBufVideo(cur->m_FieldIndex, nullptr, -1);
        *mid->m_pDesc = *cur->m_pDesc;
        // Line pointers copied along with the descriptor would still belong to the previous
        // buffer.
        mid->m_pDesc->m_LinePtrs.clear();
        mid->m_SizeClass = cur->m_SizeClass;
        // A scaling step takes the target's size and start line but keeps the source's format, so
        // scaling and format change stay separate steps.
        if (scaleStep) {
            mid->m_pDesc->m_Scaling = T.m_Scaling;
            mid->m_pDesc->m_Width = T.m_Width;
            mid->m_pDesc->m_NumLines = T.m_NumLines;
            for (KvMxPlaneBuf& pl : mid->m_pDesc->m_Planes)
                pl.m_StartLine = T.m_Planes[0].m_StartLine;
        } else {
            mid->m_pDesc->m_PixelFormat = format;
        }
        KVAPI_RESULT r = mid->ConfigureFromDescriptor();
        if (!MxTfFailed(r))
            r = mid->AllocFromFrame(frame);
        if (!MxTfFailed(r))
            r = AddChild(frame, current, mid);
        mid->Release();  // the child holds it
        current = mid;
        return r;
    };
    KVAPI_RESULT r = KVAPI_OK;
    // Scaling comes first, so the format steps work on a picture already in the target's size.
    if ((m_Flags & kScaling) != 0) {
        r = step(S.m_PixelFormat, true);
        scaled = true;
        if (MxTfFailed(r))
            return r;
    }
    const int sf = S.m_PixelFormat, df = T.m_PixelFormat;
    // via is the format to pass through, or -1 when the pair is converted directly. Going from 1
    // to 7 with a change of scaling gives three children: scaling in format 1, then 1 to 0, then 0
    // to 7.
    int via = -1;
    if (sf == 1 && (df == 4 || df == 7 || df == 13 || df == 14))
        via = 0;
    else if (sf == 1 && (df == 8 || df == 10 || df == 12))
        via = 2;
    else if (sf == 5 && df == 7)
        via = 4;
    else if (sf == 6 && (df == 1 || df == 7))
        via = 2;
    else if ((sf == 10 || sf == 12) && df == 7 && scaled)
        via = 2;
    if (via >= 0) {
        r = step(via, false);
        if (MxTfFailed(r))
            return r;
    }
    // Without an intermediate buffer there are no children, and Run converts the pair itself.
    if (current != &s)
        r = AddChild(frame, current, &t);
    return r;
}

KVAPI_RESULT MxActionTf::PrepareRaw(MxDataBufRawSdi& s, MxDataBufRawSdi& t)
{
    const KvMxRawBuf& S = *s.m_pDesc;
    const KvMxRawBuf& T = *t.m_pDesc;
    m_Flags = 0;
    if (S.m_PixelFormat != T.m_PixelFormat)
        m_Flags |= kFormat;
    if (S.m_Pitch != T.m_Pitch)
        m_Flags |= kStride;
    if (!(T.m_StartLine <= S.m_StartLine && int64_t(T.m_StartLine) + T.m_NumLines >= int64_t(S.m_StartLine) + S.m_NumLines))
        m_Flags |= kLines;
    // Here just stride or line range differ, so the question is whether the target can point into
    // the source.
    if (m_Flags != 0 && (m_Flags & ~uint32_t(kStride | kLines)) == 0) {
        int64_t bitsPerLine = 0;
        if (S.m_Pitch > 0)
            bitsPerLine = int64_t(S.m_Pitch) * 8;
        else
            bitsPerLine = int64_t(S.m_Width) * (S.m_PixelFormat == 2 || S.m_PixelFormat == 6 ? 32 : 20);
        const int64_t offset = bitsPerLine * (T.m_StartLine - S.m_StartLine);
        const uintptr_t at = reinterpret_cast<uintptr_t>(S.m_pBuf) + uintptr_t(offset / 8);
        // Lines of 20-bit units need not end on a byte: at width 2201 without a pitch a line is
        // 44020 bits, so an offset of one line ends mid-byte and sets kCopy. Otherwise kStride can
        // go, because ShareMemory gives the target the source's pitch.
        if (offset % 8 != 0 || at % uintptr_t(MxTfAlignOf(t)) != 0)
            m_Flags |= kCopy;
        else
            m_Flags &= ~uint32_t(kStride);
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxActionTf::PrepareAnc(IMxFrame& frame, MxDataBufAnc& s, MxDataBufAnc& t)
{
    // An ANC pair does not end with m_Flags at 0: one without differences gets kCopy, because the
    // used symbol count still has to be carried over at run time, even for shared memory.
    m_Flags = 0;
    if (s.m_PixelFormat != t.m_PixelFormat)
        m_Flags |= kFormat;
    const bool contained = t.m_FirstLine <= s.m_FirstLine &&
                           int64_t(t.m_FirstLine) + t.m_NumLines >= int64_t(s.m_FirstLine) + s.m_NumLines;
    // A source with SAV and a target without it needs its lines laid out again by RebuildHanc,
    // which takes format 2 on both sides.
    const bool rebuild = s.m_IncludeSav != 0 && t.m_IncludeSav == 0;
    if (rebuild) {
        m_Flags |= kRebuild;
        if (!contained)
            m_Flags |= kLines;
    } else if (!contained) {
        m_Flags |= kLines;
    } else if (m_Flags == 0) {
        m_Flags = kCopy;
    }
    if ((m_Flags & kFormat) == 0)
        return KVAPI_OK;
    MxDataBuf* current = &s;
    // Adds an intermediate buffer in format 2. As in the video chain, current must not be used
    // after a failure.
    auto via2 = [&](int32_t includeSav) -> KVAPI_RESULT {
        auto* mid = new MxDataBufAnc;
        KVAPI_RESULT r = mid->ConfigureLike(*static_cast<MxDataBufAnc*>(current), 2, includeSav);
        if (!MxTfFailed(r))
            r = mid->AllocFromFrame(frame);
        if (!MxTfFailed(r))
            r = AddChild(frame, current, mid);
        mid->Release();
        current = mid;
        return r;
    };
    const int sf = s.m_PixelFormat, df = t.m_PixelFormat;
    const int32_t keep = s.m_IncludeSav;
    KVAPI_RESULT r = KVAPI_OK;
    // The rebuild is done by the child whose source still has the SAV and whose target does not.
    // From 1 to 7 with a rebuild this gives three children: 1 to 2 with SAV, 2 to 2 as the
    // rebuild, then 2 to 7.
    if (sf == 1 && df == 2) {
        if (rebuild)
            r = via2(keep);
    } else if (sf == 1 && (df == 7 || df == 12)) {
        r = via2(keep);
        if (!MxTfFailed(r) && rebuild)
            r = via2(0);
    } else if (sf == 12 && df == 2) {
        if (rebuild)
            r = via2(keep);
    } else if (sf == 12 && (df == 1 || df == 7)) {
        if (rebuild) {
            r = via2(keep);
            if (!MxTfFailed(r))
                r = via2(0);
        }
    } else if (sf == 2 && (df == 1 || df == 7 || df == 12)) {
        if (rebuild)
            r = via2(0);
    }
    if (MxTfFailed(r))
        return r;
    if (current != &s)
        r = AddChild(frame, current, &t);
    return r;
}

// Points the target at the source's memory and marks it allocated, so the source's memory has to
// stay in place while the target is in use. Buffers of unlike types are left alone.
void MxActionTf::ShareMemory()
{
    if (m_pSrc == nullptr || m_pBuf == nullptr)
        return;
    if (auto* s = dynamic_cast<MxDataBufVideo*>(m_pSrc)) {
        auto* t = dynamic_cast<MxDataBufVideo*>(m_pBuf);
        if (t == nullptr)
            return;
        KvMxVideoBuf& T = *t->m_pDesc;
        const KvMxVideoBuf& S = *s->m_pDesc;
        for (int p = 0; p < S.m_NumPlanes && p < 3; ++p) {
            const int64_t stride = S.m_Planes[p].m_Pitch > 0 ? S.m_Planes[p].m_Pitch : MxTfVideoStride(T, p);
            const int64_t skip = int64_t(T.m_Planes[p].m_StartLine) - S.m_Planes[p].m_StartLine;
            T.m_Planes[p].m_pBuf = S.m_Planes[p].m_pBuf != nullptr ? S.m_Planes[p].m_pBuf + skip * stride : nullptr;
            const int64_t a = MxTfAlignOf(*t);
            // Rounds the size up to the target's alignment: 1000 bytes at 256 become 1024.
            T.m_Planes[p].m_BufSize = int32_t((stride * T.m_Planes[p].m_NumLines + a - 1) / a * a);
        }
    } else if (auto* sa = dynamic_cast<MxDataBufAnc*>(m_pSrc)) {
        auto* ta = dynamic_cast<MxDataBufAnc*>(m_pBuf);
        if (ta == nullptr)
            return;
        // ANC planes are shared from their start, without a line offset; the used counts follow
        // later in CopyAnc.
        for (int p = 0; p < std::min(ta->m_NumPlanes, 2); ++p) {
            ta->m_Planes[p].m_pData = sa->m_Planes[p].m_pData;
            ta->m_Planes[p].m_Size = sa->m_Planes[p].m_Size;
        }
    } else if (auto* sr = dynamic_cast<MxDataBufRawSdi*>(m_pSrc)) {
        auto* tr = dynamic_cast<MxDataBufRawSdi*>(m_pBuf);
        if (tr == nullptr)
            return;
        KvMxRawBuf& T = *tr->m_pDesc;
        const KvMxRawBuf& S = *sr->m_pDesc;
        // The pitch is taken over before the stride is worked out, as the target now walks the
        // source's lines.
        T.m_Pitch = S.m_Pitch;
        const int64_t stride = S.m_Pitch > 0 ? S.m_Pitch : MxTfRawStride(T);
        T.m_pBuf = S.m_pBuf != nullptr ? S.m_pBuf + (int64_t(T.m_StartLine) - S.m_StartLine) * stride : nullptr;
        const int64_t a = MxTfAlignOf(*tr);
        T.m_BufSize = int32_t((stride * T.m_NumLines + a - 1) / a * a);
    }
    m_pBuf->MarkAllocated();
}

// Answers false with nothing registered when a buffer is missing or, for video and raw sources,
// when the target's type does not fit. An ANC source is registered without a line range from the
// target.
bool MxActionTf::RegisterSourceUse(int32_t use)
{
    if (m_pSrc == nullptr || m_pBuf == nullptr)
        return false;
    if (m_pSrc->m_Kind == MxDataBuf::kVideo) {
        const auto* t = dynamic_cast<const MxDataBufVideo*>(m_pBuf);
        return t != nullptr && m_pSrc->RegisterUse(use, t->m_pDesc->m_Planes[0].m_StartLine, t->m_pDesc->m_NumPlanes);
    }
    if (m_pSrc->m_Kind == MxDataBuf::kRawSdi) {
        const auto* t = dynamic_cast<const MxDataBufRawSdi*>(m_pBuf);
        return t != nullptr && m_pSrc->RegisterUse(use, t->m_pDesc->m_StartLine, t->m_pDesc->m_NumLines);
    }
    return m_pSrc->RegisterUse(use, 1, -1);
}

// Failed prerequisites leave the buffers untouched; Finish is called in both cases.
KVAPI_RESULT MxActionTf::Execute(IMxFrame& frame, bool prereqsOk)
{
    m_Result = prereqsOk ? Run(frame) : KVAPI_E_INTERNAL;
    return Finish(m_Result);
}

KVAPI_RESULT MxActionTf::Run(IMxFrame& frame)
{
    if (m_Flags == 0)
        return KVAPI_OK;
    if (!m_Children.empty()) {
        // Children go through Run, not Execute, so Finish is called for the outer action alone.
        // Their order matters, because a child reads what the one before it wrote.
        for (MxActionTf* c : m_Children) {
            const KVAPI_RESULT r = c->Run(frame);
            if (MxTfFailed(r))
                return r;
        }
        return KVAPI_OK;
    }
    // A frame whose builder failed may lack memory: refuse rather than touch it.
    if (m_pSrc == nullptr || m_pBuf == nullptr || m_pSrc->m_State != MxDataBuf::kMemory ||
        m_pBuf->m_State != MxDataBuf::kMemory)
        return KVAPI_E_INVALID_BUF;
    // Tested before m_Shared, because a shared ANC pair still needs CopyAnc to carry over its used
    // counts.
    if ((m_Flags & kCopy) != 0) {
        switch (m_pSrc->m_Kind) {
        case MxDataBuf::kVideo: return CopyVideo();
        case MxDataBuf::kAnc: return CopyAnc();
        case MxDataBuf::kRawSdi: return KVAPI_OK;
        default: return KVAPI_E_NOT_IMPLEMENTED;
        }
    }
    if (m_Shared)
        return KVAPI_OK;
    // A pair that changes both scaling and format has children and was handled above, so here
    // source and target have the same format.
    if ((m_Flags & kScaling) != 0)
        return ScaleVideo();
    if ((m_Flags & kRebuild) != 0)
        return RebuildHanc(frame);
    if ((m_Flags & kFormat) != 0) {
        switch (m_pSrc->m_Kind) {
        case MxDataBuf::kVideo: return ConvertVideo();
        case MxDataBuf::kAnc: return ConvertAnc();
        case MxDataBuf::kRawSdi: return ConvertRaw();
        default: return KVAPI_E_NOT_IMPLEMENTED;
        }
    }
    // Reached, for example, with kLines alone on a pair whose m_Shared is not set.
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT MxActionTf::CopyVideo()
{
    auto* s = dynamic_cast<MxDataBufVideo*>(m_pSrc);
    auto* t = dynamic_cast<MxDataBufVideo*>(m_pBuf);
    if (s == nullptr || t == nullptr)
        return KVAPI_E_INVALID_BUF;
    const KvMxVideoBuf& S = *s->m_pDesc;
    KvMxVideoBuf& T = *t->m_pDesc;
    for (int p = 0; p < S.m_NumPlanes && p < T.m_NumPlanes && p < 3; ++p) {
        const int64_t c = MxTfVideoStride(S, p), n = MxTfVideoStride(T, p);
        const int64_t skip = int64_t(T.m_Planes[p].m_StartLine) - S.m_Planes[p].m_StartLine;
        // Only the source's own lines are read.
        const int64_t lines = std::min<int64_t>(T.m_Planes[p].m_NumLines, S.m_Planes[p].m_NumLines - skip);
        if (skip < 0 || lines <= 0 || S.m_Planes[p].m_pBuf == nullptr || T.m_Planes[p].m_pBuf == nullptr)
            continue;
        const uint8_t* from = S.m_Planes[p].m_pBuf + skip * c;
        uint8_t* to = T.m_Planes[p].m_pBuf;
        // Equal strides allow one block move; otherwise rows are moved singly, cut to the shorter
        // stride.
        if (c == n) {
            std::memmove(to, from, size_t(n * lines));
            continue;
        }
        for (int64_t l = 0; l < lines; ++l)
            std::memmove(to + l * n, from + l * c, size_t(std::min(c, n)));
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxActionTf::CopyAnc()
{
    auto* s = dynamic_cast<MxDataBufAnc*>(m_pSrc);
    auto* t = dynamic_cast<MxDataBufAnc*>(m_pBuf);
    if (s == nullptr || t == nullptr)
        return KVAPI_E_INVALID_BUF;
    for (int p = 0; p < std::min(t->m_NumPlanes, 2); ++p) {
        // The memory is the same, so just the pointer and the used count are brought up to date.
        if (m_Shared) {
            t->m_Planes[p].m_pData = s->m_Planes[p].m_pData;
            t->m_Planes[p].m_NumSymsUsed = s->m_Planes[p].m_NumSymsUsed;
            continue;
        }
        // Symbols take two bytes. With 1000 used symbols and a target of 1500 bytes, 1500 bytes
        // are copied and the target then counts 750 symbols.
        const int64_t bytes = std::min<int64_t>(int64_t(s->m_Planes[p].m_NumSymsUsed) * 2,
                                                std::min(s->m_Planes[p].m_Size, t->m_Planes[p].m_Size));
        if (bytes > 0 && s->m_Planes[p].m_pData != nullptr && t->m_Planes[p].m_pData != nullptr)
            std::memmove(t->m_Planes[p].m_pData, s->m_Planes[p].m_pData, size_t(bytes));
        t->m_Planes[p].m_NumSymsUsed = int32_t(std::max<int64_t>(bytes, 0) / 2);
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxActionTf::ScaleVideo()
{
    auto* s = dynamic_cast<MxDataBufVideo*>(m_pSrc);
    auto* t = dynamic_cast<MxDataBufVideo*>(m_pBuf);
    if (s == nullptr || t == nullptr)
        return KVAPI_E_INVALID_BUF;
    MxLineDesc src[3], dst[3];
    if (!MxTfVideoDescs(*s, src, 0, 0) || !MxTfVideoDescs(*t, dst, 0, 0))
        return KVAPI_E_NOT_SUPPORTED;
    // Both scaling codes are passed, because the step between them picks the half or the quarter
    // routine.
    return MxTfScale(s->m_pDesc->m_PixelFormat, s->m_pDesc->m_Scaling, t->m_pDesc->m_Scaling, src, dst);
}

KVAPI_RESULT MxActionTf::ConvertVideo()
{
    auto* s = dynamic_cast<MxDataBufVideo*>(m_pSrc);
    auto* t = dynamic_cast<MxDataBufVideo*>(m_pBuf);
    if (s == nullptr || t == nullptr)
        return KVAPI_E_INVALID_BUF;
    // Source lines ahead of the target's first line are skipped; a target that starts earlier
    // gives 0, so reading begins at the source's first line.
    const int k = std::max(0, t->m_pDesc->m_Planes[0].m_StartLine - s->m_pDesc->m_Planes[0].m_StartLine);
    MxLineDesc src[3], dst[3];
    if (!MxTfVideoDescs(*s, src, k, 0) || !MxTfVideoDescs(*t, dst, 0, t->m_SizeClass))
        return KVAPI_E_NOT_SUPPORTED;
    return MxTfConvert(s->m_pDesc->m_PixelFormat, t->m_pDesc->m_PixelFormat, src, dst);
}

KVAPI_RESULT MxActionTf::ConvertAnc()
{
    auto* s = dynamic_cast<MxDataBufAnc*>(m_pSrc);
    auto* t = dynamic_cast<MxDataBufAnc*>(m_pBuf);
    if (s == nullptr || t == nullptr)
        return KVAPI_E_INVALID_BUF;
    const int k = std::max(0, t->m_FirstLine - s->m_FirstLine);
    MxLineDesc src[2], dst[2];
    for (int p = 0; p < 2; ++p) {
        // A plane is passed as a single line holding its used symbols, so the real line structure
        // matters only for the skip below.
        src[p].m_pData = s->m_Planes[p].m_pData;
        src[p].m_Samples = s->m_Planes[p].m_NumSymsUsed;
        src[p].m_Lines = 1;
        src[p].m_Stride = -1;
        if (k > 0 && s->m_NumLines > 0) {
            // With 5600 used symbols in 20 lines, per is 280; a target starting 3 lines later
            // drops 840 symbols, which is a width of 840 for format 12 and 420 for the others. The
            // byte skip is limited to the plane's size.
            const int per = s->m_Planes[p].m_NumSymsUsed / s->m_NumLines;
            const int width = s->m_PixelFormat == 12 ? k * per : k * per / 2;
            const int64_t skip = MxUtility::GetLineSize(s->m_PixelFormat, false, width, -1);
            if (src[p].m_pData != nullptr)
                src[p].m_pData += std::min<int64_t>(skip, s->m_Planes[p].m_Size);
            src[p].m_Samples = std::max(0, src[p].m_Samples - k * per);
        }
    }
    // The target holds what the source used, halved for 8-bit luma. Between one interleaved
    // plane and two stream planes the words of both streams count: each of two planes holds
    // half of them, one plane all.
    const int srcPlanes = std::clamp(s->m_NumPlanes, 1, 2), dstPlanes = std::clamp(t->m_NumPlanes, 1, 2);
    int64_t total = 0;
    for (int p = 0; p < srcPlanes; ++p)
        total += src[p].m_Samples;
    for (int p = 0; p < 2; ++p) {
        // One source plane of 2000 symbols gives two target planes 1000 each; two planes of 1000
        // going into one give it 2000 and leave the second at 0.
        int32_t used = t->m_PixelFormat == 7 ? src[p].m_Samples / 2 : src[p].m_Samples;
        if (t->m_PixelFormat != 7 && srcPlanes != dstPlanes)
            used = p < dstPlanes ? int32_t(total / dstPlanes) : 0;
        t->m_Planes[p].m_NumSymsUsed = used;
        dst[p].m_pData = t->m_Planes[p].m_pData;
        dst[p].m_Samples = used;
        dst[p].m_Lines = 1;
        dst[p].m_Stride = -1;
    }
    return MxTfConvert(s->m_PixelFormat, t->m_PixelFormat, src, dst);
}

KVAPI_RESULT MxActionTf::ConvertRaw()
{
    auto* s = dynamic_cast<MxDataBufRawSdi*>(m_pSrc);
    auto* t = dynamic_cast<MxDataBufRawSdi*>(m_pBuf);
    if (s == nullptr || t == nullptr)
        return KVAPI_E_INVALID_BUF;
    const KvMxRawBuf& S = *s->m_pDesc;
    const KvMxRawBuf& T = *t->m_pDesc;
    auto described = [](int f) { return f == 1 || f == 2 || f == 3 || f == 5 || f == 6; };
    if (!described(S.m_PixelFormat) || !described(T.m_PixelFormat))
        return KVAPI_E_NOT_SUPPORTED;
    const int k = std::max(0, T.m_StartLine - S.m_StartLine);
    MxLineDesc src, dst;
    src.m_pData = S.m_pBuf != nullptr ? S.m_pBuf + MxTfRawStride(S) * k : nullptr;
    src.m_Samples = S.m_Width * 2;
    src.m_Lines = std::max(0, std::min(S.m_NumLines - k, T.m_NumLines));
    src.m_Stride = S.m_Pitch;
    dst.m_pData = T.m_pBuf;
    dst.m_Samples = T.m_Width * 2;
    dst.m_Lines = src.m_Lines;
    dst.m_Stride = T.m_Pitch;
    return MxTfConvert(S.m_PixelFormat, T.m_PixelFormat, &src, &dst);
}

KVAPI_RESULT MxActionTf::RebuildHanc(IMxFrame& frame)
{
    auto* s = dynamic_cast<MxDataBufAnc*>(m_pSrc);
    auto* t = dynamic_cast<MxDataBufAnc*>(m_pBuf);
    // The rebuild works on format 2 at both ends, which the chain in PrepareAnc provides for pairs
    // it routes through that format.
    if (s == nullptr || t == nullptr || s->m_PixelFormat != 2 || t->m_PixelFormat != 2)
        return KVAPI_E_INTERNAL;
    const MxFramePropsSdi& props = frame.m_Props.GetFrameProps();
    // The used count is limited to what the plane can hold, at two bytes per symbol, before it
    // bounds the reads.
    const int32_t srcSyms = std::min(s->m_Planes[0].m_NumSymsUsed, s->m_Planes[0].m_Size / 2);
    const int32_t written = MxRebuildHancLines(reinterpret_cast<const uint16_t*>(s->m_Planes[0].m_pData), srcSyms,
                                               reinterpret_cast<uint16_t*>(t->m_Planes[0].m_pData),
                                               t->m_Planes[0].m_Size / 2, props.GetNumSymsEav(),
                                               props.GetNumSymsHanc(false), props.GetNumSymsSav(), props.CountLines());
    // The count covers whole lines, including those filled with zeros, so the target keeps a
    // regular layout even when the source breaks off.
    t->m_Planes[0].m_NumSymsUsed = written;
    return KVAPI_OK;
}

} // namespace Kvapi::Hlm1_0
