/*
 * Splits one large picture into up to four link buffers and joins link buffers back into one, for
 * video and for raw SDI. Prepare has to succeed before Execute: it sets up an intermediate band
 * and, where needed, a transform. A split runs the transform from the source into the band and
 * then deals the band out to the links. A combine gathers the links into the band and then
 * converts that to the output, or writes straight into the output when the formats allow. Link
 * standard 1 divides the picture into quadrants, while the other path deals out alternate lines.
 */
#include "Matrix/MxAction4k.h"

#include <algorithm>

#include "KvMxFramePieceProps.h"
#include "KvMxVideoProps.h"
#include "Matrix/MxActionTf.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrame.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/MxUtility.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi::Hlm1_0 {

namespace {

bool Mx4kFailed(KVAPI_RESULT r)
{
    return static_cast<int>(r) > 4095;
}

template <class T>
bool Mx4kAllHaveMemory(const std::vector<T*>& bufs)
{
    for (const T* b : bufs)
        if (b == nullptr || b->m_State != MxDataBuf::kMemory)
            return false;
    // An empty list counts as not ready, so Execute can use element 0 after this check.
    return !bufs.empty();
}

// Adds a reference and returns the pointer, so a member can be initialised and held in one
// expression.
template <class T>
T* Mx4kHold(T* b)
{
    if (b != nullptr)
        b->AddRef();
    return b;
}

// Answers -1 for invalid frame properties, which then takes the alternate-line path because it
// differs from 1.
int Mx4kLinkStd(const IMxFrame& frame)
{
    return frame.m_Props.IsValid() ? frame.m_Props.GetLinkStd() : -1;
}

/// Plane 0 of a link buffer, moved on by skip lines and trimmed by trim lines.
MxLineDesc Mx4kLinkDesc(const MxDataBufVideo& link, int skip, int trim)
{
    MxLineDesc descs[3];
    MxTfVideoDescs(link, descs, 0, 0);
    MxLineDesc d = descs[0];
    const KvMxVideoBuf& v = *link.m_pDesc;
    // A pitch of zero or less means none was given, so the line size is computed from the format
    // and half the sample count.
    const int64_t pitch = v.m_Planes[0].m_Pitch > 0 ? v.m_Planes[0].m_Pitch
                                                    : MxUtility::GetLineSize(v.m_PixelFormat, false, d.m_Samples / 2, 1);
    if (d.m_pData != nullptr)
        d.m_pData += pitch * std::max(skip, 0);
    // Negative skip and trim count as zero. A link of 540 lines with skip 19 and trim 21 starts 19
    // lines later and keeps 500.
    d.m_Lines = std::max(0, d.m_Lines - std::max(skip, 0) - std::max(trim, 0));
    return d;
}

void Mx4kSkip(MxLineDesc& d, int64_t pitch, int lines)
{
    if (lines <= 0)
        return;
    // The skip is limited to the lines present, so the pointer moves at most to the end of the
    // data and the count never turns negative.
    lines = std::min(lines, d.m_Lines);
    if (d.m_pData != nullptr)
        d.m_pData += pitch * lines;
    d.m_Lines -= lines;
}

/// A one-field buffer of the standard for a band of lines in a format.
KVAPI_RESULT Mx4kBand(IMxFrame& frame, int format, int first, int lines, int lineAlign, MxDataBufVideo*& out)
{
    KvMxVideoConfig v;
    v.m_Enable = true;
    v.m_StartLine1 = first;
    v.m_NumLines1 = lines;
    v.m_StartLine2 = 1;
    v.m_NumLines2 = 0;
    v.m_Scaling = 1;
    v.m_LineAlignment = lineAlign;
    v.m_BufAlignment = -1;
    v.m_PixelFormat = format;
    // The new buffer is handed to the caller before it is configured. If configuring fails, the
    // caller's member still owns it and releases it in the next Prepare or in the destructor.
    out = new MxDataBufVideo(1, nullptr, -1);
    return out->ConfigureFromRowConfig(v, KvMxVideoProps(frame.m_Props, format));
}

} // namespace

// --- split ---

MxActionSplit4k::MxActionSplit4k(MxDataBufVideo* source, int32_t firstLine, int32_t numLines)
    : MxAction(kSplit4k), m_pSrc(Mx4kHold(source)), m_FirstLine(firstLine), m_NumLines(numLines)
{
}

// Drops the references taken by the constructor and AddDestination as well as the objects made in
// Prepare.
MxActionSplit4k::~MxActionSplit4k()
{
    MxReleaseRef(m_pSrc);
    MxReleaseRef(m_pTf);
    MxReleaseRef(m_pInterm);
    for (MxDataBufVideo*& d : m_Dests)
        MxReleaseRef(d);
}

// The order of the calls is the link order: the first two links form one pair and the next two the
// other. Null is ignored and takes no slot.
void MxActionSplit4k::AddDestination(MxDataBufVideo* link)
{
    if (link != nullptr)
        m_Dests.push_back(Mx4kHold(link));
}

KVAPI_RESULT MxActionSplit4k::Prepare(IMxFrame& frame)
{
    if (m_pSrc == nullptr || m_Dests.empty())
        return KVAPI_E_INVALID_BUF;
    const int S = m_pSrc->m_pDesc->m_PixelFormat;
    const int D = m_Dests[0]->m_pDesc->m_PixelFormat;
    const bool square = Mx4kLinkStd(frame) == 1;
    // Decides where the conversion happens. For the listed pairs the band keeps the source format
    // and MxTfSplit4k converts while dealing out. For the rest the band already has the link
    // format and the transform converts first.
    const bool keep = S == 0 || S == 9 || S == 10 || ((S == 1 || S == 16) && D == 1) || (S == 2 && D != 1) ||
                      (S == 2 && D == 1 && square);
    const int band = keep ? S : D;
    const MxRowConfig* config = dynamic_cast<const MxRowConfig*>(frame.m_pRowConfig);
    // A converted band gets 16-byte line alignment. A band in the source format takes the row
    // configuration's alignment, or -1 when the frame has no such configuration.
    const int align = !keep ? 16 : config != nullptr ? config->m_Video.m_LineAlignment : -1;
    MxReleaseRef(m_pInterm);
    KVAPI_RESULT r = Mx4kBand(frame, band, m_FirstLine, m_NumLines, align, m_pInterm);
    if (Mx4kFailed(r))
        return r;
    MxReleaseRef(m_pTf);
    m_pTf = new MxActionTf;
    m_pTf->SetSource(m_pSrc);
    m_pTf->SetBuffer(m_pInterm);
    r = m_pTf->Prepare(frame);
    if (Mx4kFailed(r))
        return r;
    // When nothing has to be converted, the band shares memory through the transform instead of
    // allocating its own, which saves a full copy per frame.
    if (m_pTf->IsPassThrough() || (m_pTf->m_Flags & MxActionTf::kCopy) != 0) {
        m_pTf->m_Shared = true;
        m_pTf->ShareMemory();
        return KVAPI_OK;
    }
    return m_pInterm->AllocFromFrame(frame);
}

KVAPI_RESULT MxActionSplit4k::Execute(IMxFrame& frame, bool prereqsOk)
{
    if (!prereqsOk)
        return Finish(m_Result = KVAPI_E_INTERNAL);
    if (m_pTf == nullptr || m_pInterm == nullptr || !Mx4kAllHaveMemory(m_Dests))
        return Finish(m_Result = KVAPI_E_INVALID_BUF);
    // The transform fills the band first, since the split below reads from it.
    m_Result = m_pTf->Run(frame);
    if (Mx4kFailed(m_Result))
        return Finish(m_Result);
    MxLineDesc src[3];
    if (!MxTfVideoDescs(*m_pInterm, src, 0, 0))
        return Finish(m_Result = KVAPI_E_NOT_SUPPORTED);
    // The descriptor arrays hold four entries, so further destinations are not served.
    const size_t n = std::min<size_t>(m_Dests.size(), 4);
    // t counts the lines to skip at the top of a link and b those to leave out at the bottom, so
    // that a link buffer larger than the band is written only where the band has data.
    int t[4] = {}, b[4] = {};
    auto first = [this](size_t j) { return m_Dests[j]->m_pDesc->m_Planes[0].m_StartLine; };
    auto lines = [this](size_t j) { return m_Dests[j]->m_pDesc->m_Planes[0].m_NumLines; };
    const int c = m_pInterm->m_pDesc->m_Planes[0].m_StartLine;
    const int L = m_pInterm->m_pDesc->m_Planes[0].m_NumLines;
    const int linkStd = Mx4kLinkStd(frame);
    if (linkStd == 1) {
        const int H = KvMxVideoProps(frame.m_Props, m_pInterm->m_pDesc->m_PixelFormat).m_NumLines / 2;
        const int f = c <= H ? c : c - H;
        if (first(0) < f)
            t[0] = t[1] = f - first(0);
        int last = c + L - 1;
        if (last > H)
            last -= H;
        // The bottom trim belongs to the last pair of links. The size check also keeps the
        // unsigned n - 2 from wrapping around.
        if (n >= 2) {
            const int g = first(n - 2) + lines(n - 2) - 1;
            if (last < g)
                b[n - 2] = b[n - 1] = g - last;
        }
    } else {
        const int f = (c + 1) / 2;
        if (first(0) < f)
            t[0] = t[1] = f - first(0);
        // An odd line count gives the extra line to the first pair, hence L + 1 here and plain L
        // for the second. A negative trim is taken as zero by Mx4kLinkDesc.
        b[0] = b[1] = lines(0) - (L + 1) / 2 - t[0];
        if (n > 2) {
            const int m = (c + 2) / 2;
            if (first(2) < m)
                t[2] = t[3] = m - first(2);
            b[2] = b[3] = lines(2) - L / 2 - t[2];
        }
    }
    MxLineDesc dst[4];
    for (size_t j = 0; j < n; ++j)
        dst[j] = Mx4kLinkDesc(*m_Dests[j], t[j], b[j]);
    m_Result = MxTfSplit4k(m_pInterm->m_pDesc->m_PixelFormat, m_Dests[0]->m_pDesc->m_PixelFormat, linkStd, src,
                           m_pInterm->m_pDesc->m_NumPlanes, dst, int(n));
    return Finish(m_Result);
}

// --- combine ---

MxActionCombine4k::MxActionCombine4k(MxDataBufVideo* output) : MxAction(kCombine4k), m_pOut(Mx4kHold(output)) {}

MxActionCombine4k::~MxActionCombine4k()
{
    MxReleaseRef(m_pInterm);
    MxReleaseRef(m_pTf);
    MxReleaseRef(m_pOut);
    for (MxDataBufVideo*& s : m_Srcs)
        MxReleaseRef(s);
}

void MxActionCombine4k::AddSource(MxDataBufVideo* link)
{
    if (link != nullptr)
        m_Srcs.push_back(Mx4kHold(link));
}

KVAPI_RESULT MxActionCombine4k::Prepare(IMxFrame& frame)
{
    if (m_pOut == nullptr || m_Srcs.empty())
        return KVAPI_E_INVALID_BUF;
    // The output needs its memory now, because the direct case uses the output itself as the band.
    KVAPI_RESULT r = m_pOut->m_State == MxDataBuf::kMemory ? KVAPI_OK : m_pOut->AllocFromFrame(frame);
    if (Mx4kFailed(r))
        return r;
    const int L = m_Srcs[0]->m_pDesc->m_PixelFormat;
    const int O = m_pOut->m_pDesc->m_PixelFormat;
    // Joining straight into the output requires links of exactly half its width. Otherwise the
    // band and the transform are used.
    const bool W = m_Srcs[0]->m_pDesc->m_Width * 2 == m_pOut->m_pDesc->m_Width;
    const int linkStd = Mx4kLinkStd(frame);
    const bool square = linkStd == 1;
    const bool tsi = linkStd == 0 || linkStd == 2 || linkStd == 3;
    const bool direct = W && ((L == 0 && O == 0) || (L == 0 && O == 9 && !square) || (L == 0 && O == 13 && !tsi) ||
                              (L == 1 && (O == 1 || O == 10 || O == 16)) || (L == 1 && O == 2 && !square) ||
                              (L == 2 && O == 2) || (L == 2 && O == 10 && !square));
    MxReleaseRef(m_pInterm);
    MxReleaseRef(m_pTf);
    // In the direct case the band is a second reference to the output and no transform is made, so
    // Execute ends after joining.
    if (direct) {
        m_pInterm = Mx4kHold(m_pOut);
        return KVAPI_OK;
    }
    const MxDataBufVideo& link0 = *m_Srcs[0];
    int first = link0.m_pDesc->m_Planes[0].m_StartLine;
    if (!square)
        first = first * 2 - 1;
    else if (link0.m_LinkIndex == 2)
        first += frame.m_Props.GetFrameProps().GetNumVideoLines(1);
    int lines = link0.m_pDesc->m_Planes[0].m_NumLines;
    // Links 0 and 1 cover the same lines side by side, so only one link of each pair adds to the
    // height.
    if (m_Srcs.size() > 2)
        lines += m_Srcs[2]->m_pDesc->m_Planes[0].m_NumLines;
    // The band has the links' format, so joining needs no conversion and the transform below
    // converts to the output format.
    r = Mx4kBand(frame, L, first, lines, 16, m_pInterm);
    if (!Mx4kFailed(r))
        r = m_pInterm->AllocFromFrame(frame);
    if (Mx4kFailed(r))
        return r;
    m_pTf = new MxActionTf;
    m_pTf->SetSource(m_pInterm);
    m_pTf->SetBuffer(m_pOut);
    return m_pTf->Prepare(frame);
}

KVAPI_RESULT MxActionCombine4k::Execute(IMxFrame& frame, bool prereqsOk)
{
    if (!prereqsOk)
        return Finish(m_Result = KVAPI_E_INTERNAL);
    if (m_pInterm == nullptr || m_pInterm->m_State != MxDataBuf::kMemory || !Mx4kAllHaveMemory(m_Srcs))
        return Finish(m_Result = KVAPI_E_INVALID_BUF);
    const size_t n = std::min<size_t>(m_Srcs.size(), 4);
    MxLineDesc src[4];
    for (size_t j = 0; j < n; ++j)
        src[j] = Mx4kLinkDesc(*m_Srcs[j], 0, 0);
    MxLineDesc dst[3];
    if (!MxTfVideoDescs(*m_pInterm, dst, 0, 0))
        return Finish(m_Result = KVAPI_E_NOT_SUPPORTED);
    const int R = m_pInterm->m_pDesc->m_Planes[0].m_StartLine;
    const MxDataBufVideo& link0 = *m_Srcs[0];
    // Link 0's stride is used to skip lines in all links, so they must share its layout.
    const int64_t p = MxTfPlaneStride(*link0.m_pDesc, 0);
    const int linkStd = Mx4kLinkStd(frame);
    int count = int(n);
    if (linkStd == 1) {
        int c = R - link0.m_pDesc->m_Planes[0].m_StartLine;
        if (link0.m_LinkIndex == 2)
            c -= frame.m_Props.GetFrameProps().GetNumVideoLines(1);
        for (size_t j = 0; j < std::min<size_t>(n, 2); ++j)
            Mx4kSkip(src[j], p, c);
    } else {
        int c = link0.m_pDesc->m_Planes[0].m_StartLine;
        int d = n == 4 ? m_Srcs[2]->m_pDesc->m_Planes[0].m_StartLine : 0;
        // With a single pair, empty descriptors stand in for the other one, so the join still sees
        // four inputs. Link index 2 marks the second pair, which moves to slots 2 and 3, and c = 0
        // then turns off skipping for the empty slots.
        if (n == 2) {
            src[2] = MxLineDesc{nullptr, 0, 1, -1, 0, 1};
            src[3] = MxLineDesc{nullptr, 0, 1, -1, 0, 1};
            count = 4;
            if (link0.m_LinkIndex == 2) {
                std::swap(src[0], src[2]);
                std::swap(src[1], src[3]);
                d = c;
                c = 0;
            }
        }
        int g = R / 2 + 1 - c;
        if (c != 0 && g > 0) {
            Mx4kSkip(src[0], p, g);
            Mx4kSkip(src[1], p, g);
        }
        g = (R - 1) / 2 + 1 - d;
        if (d != 0 && g > 0) {
            Mx4kSkip(src[2], p, g);
            Mx4kSkip(src[3], p, g);
        }
        // A band that starts on an even line begins with the second pair, so the pairs trade
        // places to put its first line in front.
        if (R % 2 == 0) {
            std::swap(src[0], src[2]);
            std::swap(src[1], src[3]);
        }
    }
    m_Result = MxTfCombine4k(link0.m_pDesc->m_PixelFormat, m_pInterm->m_pDesc->m_PixelFormat, linkStd, src, count, dst,
                             m_pInterm->m_pDesc->m_NumPlanes);
    // The conversion to the output runs only after a successful join, so a failed join keeps its
    // own error code.
    if (!Mx4kFailed(m_Result) && m_pTf != nullptr)
        m_Result = m_pTf->Run(frame);
    return Finish(m_Result);
}

// --- raw ---

MxActionSplit4kRaw::MxActionSplit4kRaw(MxDataBufRawSdi* source) : MxAction(kSplit4kRaw), m_pSrc(Mx4kHold(source)) {}

MxActionSplit4kRaw::~MxActionSplit4kRaw()
{
    MxReleaseRef(m_pInterm);
    MxReleaseRef(m_pTf);
    MxReleaseRef(m_pSrc);
    for (MxDataBufRawSdi*& d : m_Dests)
        MxReleaseRef(d);
}

void MxActionSplit4kRaw::AddDestination(MxDataBufRawSdi* link)
{
    if (link != nullptr)
        m_Dests.push_back(Mx4kHold(link));
}

KVAPI_RESULT MxActionSplit4kRaw::Prepare(IMxFrame& frame)
{
    if (m_pSrc == nullptr || m_Dests.empty())
        return KVAPI_E_INVALID_BUF;
    // The band copies format, first line and line count from the source, so the transform only has
    // to bring the lines into the band's own layout.
    KvMxRawSdiConfig sdi;
    sdi.m_PixelFormat = m_pSrc->m_pDesc->m_PixelFormat;
    sdi.m_StartLine = m_pSrc->m_pDesc->m_StartLine;
    sdi.m_NumLines = m_pSrc->m_pDesc->m_NumLines;
    sdi.m_LineAlignment = -1;
    MxReleaseRef(m_pInterm);
    m_pInterm = new MxDataBufRawSdi(nullptr, -1);
    KVAPI_RESULT r = m_pInterm->ConfigureFromRowConfig(sdi, frame.m_Props.GetFrameProps(), frame.m_Props.GetNumSubImages());
    if (Mx4kFailed(r))
        return r;
    MxReleaseRef(m_pTf);
    m_pTf = new MxActionTf;
    m_pTf->SetSource(m_pSrc);
    m_pTf->SetBuffer(m_pInterm);
    r = m_pTf->Prepare(frame);
    if (Mx4kFailed(r))
        return r;
    // As in the video split, an unconverted band shares memory and needs no allocation.
    if (m_pTf->IsPassThrough() || (m_pTf->m_Flags & MxActionTf::kCopy) != 0) {
        m_pTf->m_Shared = true;
        m_pTf->ShareMemory();
        return KVAPI_OK;
    }
    return m_pInterm->AllocFromFrame(frame);
}

KVAPI_RESULT MxActionSplit4kRaw::Execute(IMxFrame& frame, bool prereqsOk)
{
    if (!prereqsOk)
        return Finish(m_Result = KVAPI_E_INTERNAL);
    if (m_pTf == nullptr || m_pInterm == nullptr || !Mx4kAllHaveMemory(m_Dests))
        return Finish(m_Result = KVAPI_E_INVALID_BUF);
    m_Result = m_pTf->Run(frame);
    if (Mx4kFailed(m_Result))
        return Finish(m_Result);
    MxLineDesc src, dst[4];
    const size_t n = std::min<size_t>(m_Dests.size(), 4);
    bool ok = MxTfRawDesc(*m_pInterm, src);
    // Stops at the first buffer that cannot be described, and the split is then not attempted.
    // Unlike video, links are used whole, without skipping or trimming lines.
    for (size_t j = 0; j < n && ok; ++j)
        ok = MxTfRawDesc(*m_Dests[j], dst[j]);
    m_Result = ok ? MxTfSplit4kRaw(m_pInterm->m_pDesc->m_PixelFormat, m_Dests[0]->m_pDesc->m_PixelFormat,
                                   Mx4kLinkStd(frame), &src, 1, dst, int(n))
                  : KVAPI_E_NOT_SUPPORTED;
    return Finish(m_Result);
}

MxActionCombine4kRaw::MxActionCombine4kRaw(MxDataBufRawSdi* output) : MxAction(kCombine4kRaw), m_pOut(Mx4kHold(output)) {}

MxActionCombine4kRaw::~MxActionCombine4kRaw()
{
    MxReleaseRef(m_pInterm);
    MxReleaseRef(m_pTf);
    MxReleaseRef(m_pOut);
    for (MxDataBufRawSdi*& s : m_Srcs)
        MxReleaseRef(s);
}

void MxActionCombine4kRaw::AddSource(MxDataBufRawSdi* link)
{
    if (link != nullptr)
        m_Srcs.push_back(Mx4kHold(link));
}

KVAPI_RESULT MxActionCombine4kRaw::Prepare(IMxFrame& frame)
{
    if (m_pOut == nullptr || m_Srcs.empty())
        return KVAPI_E_INVALID_BUF;
    const KVAPI_RESULT r = m_pOut->m_State == MxDataBuf::kMemory ? KVAPI_OK : m_pOut->AllocFromFrame(frame);
    MxReleaseRef(m_pInterm);
    // Raw joins go straight into the output, so the band is a second reference to it. It is set
    // even when the allocation failed, and the memory check in Execute then refuses to run.
    m_pInterm = Mx4kHold(m_pOut);
    return r;
}

KVAPI_RESULT MxActionCombine4kRaw::Execute(IMxFrame& frame, bool prereqsOk)
{
    if (!prereqsOk)
        return Finish(m_Result = KVAPI_E_INTERNAL);
    if (m_pInterm == nullptr || m_pInterm->m_State != MxDataBuf::kMemory || !Mx4kAllHaveMemory(m_Srcs))
        return Finish(m_Result = KVAPI_E_INVALID_BUF);
    MxLineDesc src[4], dst;
    const size_t n = std::min<size_t>(m_Srcs.size(), 4);
    bool ok = MxTfRawDesc(*m_pInterm, dst);
    for (size_t j = 0; j < n && ok; ++j)
        ok = MxTfRawDesc(*m_Srcs[j], src[j]);
    // The format of the first source is applied to all of them, so the links must agree in format.
    m_Result = ok ? MxTfCombine4kRaw(m_Srcs[0]->m_pDesc->m_PixelFormat, m_pInterm->m_pDesc->m_PixelFormat,
                                     Mx4kLinkStd(frame), src, int(n), &dst, 1)
                  : KVAPI_E_NOT_SUPPORTED;
    return Finish(m_Result);
}

} // namespace Kvapi::Hlm1_0
