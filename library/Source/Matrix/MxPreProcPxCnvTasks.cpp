#include <algorithm>

#include "KvMxFrame.h"
#include "Matrix/MxActionVbi.h"
#include "Matrix/MxAncLineInfo.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrame.h"
#include "Matrix/MxPreProcPxCnv.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/PixelConversions/PxCnvRegistry.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

namespace {

// Returns null for a missing frame, a sub-image outside 0 to 3, or a buffer that is not a
// MxDataBufAnc, so callers need only one null check.
MxDataBufAnc* MxPreAncBuffer(IMxFrame* frame, int subImage, bool vanc)
{
    if (frame == nullptr || frame->m_pDecData == nullptr || subImage < 0 || subImage > 3)
        return nullptr;
    MxDataBuf* buf = vanc ? frame->m_pDecData->m_pAnc2[subImage] : frame->m_pDecData->m_pAnc[subImage];
    return dynamic_cast<MxDataBufAnc*>(buf);
}

MxAncLineInfo* MxPreRawVbiRecord(IMxFrame* frame, int line)
{
    if (frame == nullptr || frame->m_pCommonData == nullptr)
        return nullptr;
    auto& map = frame->m_pCommonData->m_LineMap;
    // find() is used rather than operator[], which would insert an empty record for a line nobody
    // asked for.
    const auto it = map.find(line);
    return it == map.end() ? nullptr : it->second;
}

// A line-at-a-time kernel call: one source and the destination planes of the argument.
void MxPreRunKernel(PixelConversions::PxCnvId id, uint8_t* src, int symbols, PixelConversions::PxCnvKernelArgs& args)
{
    // The caller must have filled in the destination planes and m_NumDst already. When no kernel
    // is registered for the id, nothing is written and no error is reported.
    const PixelConversions::PxCnvKernel kernel = PixelConversions::PxCnvSelected().Get(id);
    if (kernel == nullptr)
        return;
    args.m_NumSrc = 1;
    args.m_Src[0].m_NumLines = 1;
    args.m_Src[0].m_Lines[0] = src;
    args.m_Src[0].m_NumSymbols = symbols;
    kernel(&args);
}

} // namespace

void MxPreProcPxCnvTaskAnc::PrepareSlice(PxCnvSlice* slice)
{
    MxDataBufAnc* buf = MxPreAncBuffer(m_Frame, m_SubImage, m_Kind == kVanc);
    const MxLinePlanEntry* e = slice->m_Lines.empty() ? nullptr : slice->m_Lines[0];
    PixelConversions::PxCnvKernelArgs& a = slice->m_Buffers;
    // Both destinations are cleared before any early return, because FinishSlice takes a zero line
    // count to mean that nothing was stored. A pointer left from an earlier use of the slice would
    // otherwise be parsed again.
    for (int p = 0; p < 2; ++p) {
        a.m_Dst[p].m_NumLines = 0;
        a.m_Dst[p].m_Lines[0] = nullptr;
    }
    if (buf == nullptr || e == nullptr)
        return;
    // VANC and HANC rows are numbered differently: VANC buffers are indexed by the VBI index, HANC
    // buffers by the line index.
    const int row = m_Kind == kVanc ? e->m_VbiIndex : e->m_LineIndex;
    for (int p = 0; p < a.m_NumDst && p < buf->m_NumPlanes && p < 2; ++p) {
        const int syms = a.m_Dst[p].m_NumSymbols;
        // Symbols are stored as 16-bit words, hence the factor 2. With 1920 symbols per row, row 3
        // starts at byte 11520 and needs a plane of at least 15360 bytes. The 64-bit type keeps
        // the product from overflowing.
        const int64_t offset = int64_t(2) * row * syms;
        // Only rows inside the plane are written.
        if (row < 0 || buf->m_Planes[p].m_pData == nullptr || offset + 2 * syms > buf->m_Planes[p].m_Size)
            continue;
        a.m_Dst[p].m_NumLines = 1;
        a.m_Dst[p].m_Lines[0] = buf->m_Planes[p].m_pData + offset;
    }
}

// Parses the words just written to the frame's planes, so it relies on the destinations chosen by
// PrepareSlice. Without a parser, a context or a first-plane line it does nothing, and the raw VBI
// record stays unmarked.
void MxPreProcPxCnvTaskAnc::FinishSlice(PxCnvSlice* slice)
{
    const MxLinePlanEntry* e = slice->m_Lines.empty() ? nullptr : slice->m_Lines[0];
    const PixelConversions::PxCnvKernelArgs& a = slice->m_Buffers;
    if (e == nullptr || m_Parser == nullptr || m_Context == nullptr || a.m_Dst[0].m_NumLines == 0)
        return;
    // The parser receives the line number through the shared context, so it must be set before
    // ParseLine.
    m_Context->m_Line = e->m_Line;
    const auto* y = reinterpret_cast<const uint16_t*>(a.m_Dst[0].m_Lines[0]);
    if (a.m_NumDst >= 2 && a.m_Dst[1].m_NumLines > 0) {
        // HD: the chroma stream first, then the luma stream.
        m_Parser->ParseLine(*m_Context, reinterpret_cast<const uint16_t*>(a.m_Dst[1].m_Lines[0]), y, slice->m_Symbols);
    } else if (a.m_NumDst < 2) {
        m_Parser->ParseLine(*m_Context, y, nullptr, slice->m_Symbols);
    }
    if (m_Kind == kVanc && e->m_RawVbi) {
        if (MxAncLineInfo* rec = MxPreRawVbiRecord(m_Frame, e->m_Line))
            rec->m_HasData = 1;
    }
}

// Sets up one slice per line, each with two sources, the HANC part and the video part, that are
// packed into one destination line. A negative maxLines gives no slices.
KVAPI_RESULT MxPreProcPxCnvTaskRaw::Init(const MxVidStdPropsSdi& props, const KvMxRowConfig& config, int maxLines)
{
    int bits = 10;
    m_Packer = PixelConversions::PxCnvSelectRawSegment(config.m_Raw.m_Sdi.m_PixelFormat, true, bits);
    // Run() derives each line's position from this width, so it must match what m_Packer writes.
    m_BitsPerSymbol = bits;
    const MxFramePropsSdi& f = props.GetFrameProps();
    m_Slices.assign(size_t(std::max(0, maxLines)), PxCnvSlice{});
    for (PxCnvSlice& s : m_Slices) {
        s.m_Lines.assign(1, nullptr);
        s.m_Buffers.m_NumSrc = 2;
        s.m_Buffers.m_Src[0].m_NumSymbols = f.GetNumSymsHanc(true);
        s.m_Buffers.m_Src[1].m_NumSymbols = f.GetNumSymsVideo();
        s.m_Buffers.m_NumDst = 1;
        s.m_Buffers.m_Dst[0].m_NumSymbols = f.GetNumSymsPerLine();
    }
    m_Sd = f.IsSd();
    m_UsedSlices = 0;
    m_FilledSlices = 0;
    return KVAPI_OK;
}

// Packs the queued lines into the raw buffer and reports how many were written. Lines that are
// skipped for a missing buffer, plan entry or packer, or for lying out of range, are not counted.
PxCnvScriptTask::Result MxPreProcPxCnvTaskRaw::Run()
{
    int32_t done = 0;
    MxDataBufRawSdi* raw = m_Frame != nullptr && m_Frame->m_pDecData != nullptr ? m_Frame->m_pDecData->m_pRaw : nullptr;
    const KvMxRawBuf* desc = raw != nullptr ? raw->m_pDesc : nullptr;
    for (int i = 0; i < m_UsedSlices && i < int(m_Slices.size()); ++i) {
        PxCnvSlice& s = m_Slices[size_t(i)];
        const MxLinePlanEntry* e = s.m_Lines[0];
        if (desc == nullptr || desc->m_pBuf == nullptr || e == nullptr || m_Packer == nullptr)
            continue;
        // Lines are packed without padding, so one may start inside a byte. At 10 bits and 1001
        // symbols, the line after m_StartLine begins at bit 10010, which is byte 1251 with a shift
        // of 2.
        const int64_t bit = int64_t(m_BitsPerSymbol) * s.m_Symbols * (e->m_Line - desc->m_StartLine);
        // The end is rounded up to a whole byte. In the same example the line ends at bit 20020,
        // so the buffer must hold at least 2503 bytes.
        const int64_t endByte = (bit + int64_t(m_BitsPerSymbol) * s.m_Symbols + 7) / 8;
        // A line the configured range does not cover would land outside the buffer.
        if (e->m_Line < desc->m_StartLine || bit < 0 || endByte > desc->m_BufSize)
            continue;
        s.m_Buffers.m_Dst[0].m_NumLines = 1;
        s.m_Buffers.m_Dst[0].m_Lines[0] = desc->m_pBuf + bit / 8;
        s.m_Buffers.m_Dst[0].m_NumSymbols = s.m_Symbols;
        m_Packer(int32_t(bit % 8), s.m_Buffers.m_Src, s.m_Buffers.m_Dst);
        ++done;
    }
    return {{done, done}, this};
}

KVAPI_RESULT MxPreProcPxCnvTaskVideo::InitDestination(const MxVidStdPropsSdi*, const MxRowConfig*)
{
    // One entry per destination line of a run, each with room for three planes; PrepareSlice
    // refills them for every slice.
    m_DestLines.assign(size_t(std::max(0, m_DestLinesPerRun)), std::vector<DestPlane>(3));
    return KVAPI_OK;
}

// Returns true when this line moved m_UsedSlices on. False means either that the slice still waits
// for more lines or that no slot was free and the line was dropped.
bool MxPreProcPxCnvTaskVideo::AddLine(const MxLinePlanEntry& entry, uint8_t* data, int symbols)
{
    const int n = m_SourceLinesPerRun;
    // When interleaving, two slices fill side by side. With m_UsedSlices at 4, first lines of a
    // pair go to slice 4 and second lines to slice 5.
    int target = m_UsedSlices + (m_Interleave && entry.m_PairSecond ? 1 : 0);
    if (n <= 0 || target >= int(m_Slices.size()))
        return false;
    PxCnvSlice& s = FillSlice(target);
    PixelConversions::PxCnvLines& src = s.m_Buffers.m_Src[0];
    s.m_Symbols = symbols;
    if (src.m_NumLines < n && src.m_NumLines < PixelConversions::PxCnvScript::kMaxLines) {
        s.m_Lines[size_t(src.m_NumLines)] = &entry;
        src.m_Lines[src.m_NumLines++] = data;
    }
    const bool full = src.m_NumLines >= n;
    const int before = m_UsedSlices;
    if (!m_Interleave) {
        // The end of a field or frame closes a slice even if it is short; PrepareSlice then pads
        // it.
        if (full || entry.m_VideoFieldEnd || entry.m_FrameEnd)
            m_UsedSlices += 1;
    } else if ((entry.m_PairSecond && full) || entry.m_VideoFieldEnd || entry.m_FrameEnd) {
        // Both slices of the pair are released together, and the clamp keeps the count within
        // m_Slices when only one slot remains.
        m_UsedSlices = std::min(m_UsedSlices + 2, int(m_Slices.size()));
    }
    return m_UsedSlices != before;
}

void MxPreProcPxCnvTaskVideo::PrepareSlice(PxCnvSlice* slice)
{
    const int n = m_SourceLinesPerRun;
    const int m = m_DestLinesPerRun;
    PixelConversions::PxCnvKernelArgs& a = slice->m_Buffers;
    PixelConversions::PxCnvLines& src = a.m_Src[0];
    if (src.m_NumLines == 0 || n <= 0 || m <= 0)
        return;
    // The kernel expects n source lines, so a short slice repeats its last real line. The repeats
    // are counted as dummies to keep them out of the destination lookup and of FinishSlice.
    if (src.m_NumLines < n) {
        for (int j = src.m_NumLines; j < n; ++j)
            src.m_Lines[j] = src.m_Lines[src.m_NumLines - 1];
        slice->m_DummySource += n - src.m_NumLines;
        src.m_NumLines = n;
    }
    const int c = std::max(1, n / m);
    MxDecData* dec = m_Frame != nullptr ? m_Frame->m_pDecData : nullptr;
    int fetched = 0;
    for (int j = 0; j < n - slice->m_DummySource && fetched < m; j += c) {
        const MxLinePlanEntry* e = slice->m_Lines[size_t(j)];
        MxDataBufVideo* field = dec != nullptr && e != nullptr ? dec->m_pVideo[e->m_InField2] : nullptr;
        const int row = e != nullptr ? e->m_VideoFieldIndex / c : -1;
        // The first line without a usable row ends the search, and the remaining destinations fall
        // through to scratch.
        if (field == nullptr || field->m_State != MxDataBuf::kMemory || row < 0 ||
            size_t(row) >= field->m_LineTable.size())
            break;
        const auto& planes = field->m_LineTable[size_t(row)];
        auto& dest = m_DestLines[size_t(fetched)];
        for (size_t p = 0; p < dest.size(); ++p)
            dest[p] = p < planes.size() ? DestPlane{planes[p].m_pStart, planes[p].m_Width, planes[p].m_Offset, -1}
                                        : DestPlane{};
        ++fetched;
    }
    // The kernel still writes all m lines, so those without a place in the frame go to scratch
    // memory and are counted as dummies.
    for (int i = fetched; i < m; ++i) {
        auto& dest = m_DestLines[size_t(i)];
        for (size_t p = 0; p < dest.size(); ++p)
            dest[p] = DestPlane{p < m_ScratchLines.size() ? m_ScratchLines[p].data() : nullptr, 0, 0, -1};
    }
    slice->m_DummyDest += m - fetched;
    for (int k = 0; k < a.m_NumDst && k < 3; ++k) {
        const int v = size_t(k) < m_DestPlaneDivisors.size() ? std::max(1, m_DestPlaneDivisors[size_t(k)]) : 1;
        int count = 0;
        for (int i = 0; i < m && count < PixelConversions::PxCnvScript::kMaxLines; i += v)
            a.m_Dst[k].m_Lines[count++] = m_DestLines[size_t(i)][size_t(k)].m_Data;
        a.m_Dst[k].m_NumLines = count;
    }
    if (m_Script)
        m_Script->SetLastPhase(m_DestLines.empty() ? 0 : m_DestLines[0][0].m_Extra);
}

void MxPreProcPxCnvTaskVideo::FinishSlice(PxCnvSlice* slice)
{
    const PixelConversions::PxCnvLines& src = slice->m_Buffers.m_Src[0];
    // Padded repeats are left out, so no line is decoded twice.
    const int real = src.m_NumLines - slice->m_DummySource;
    MxDecData* dec = m_Frame != nullptr ? m_Frame->m_pDecData : nullptr;
    for (int j = 0; j < real && size_t(j) < slice->m_Lines.size(); ++j) {
        const MxLinePlanEntry* e = slice->m_Lines[size_t(j)];
        uint8_t* p = src.m_Lines[j];
        if (e == nullptr || p == nullptr)
            continue;
        const int field = e->m_InField2;
        if ((e->m_Wss || e->m_Line21) && dec != nullptr) {
            MxDataBufVideo* buf = e->m_Wss ? dec->m_pWss[field] : dec->m_pLine21[field];
            // The conversion splits the line into two 8-bit planes of half the symbols each, so
            // 1440 symbols need 720 bytes in both planes. The decoder then reads that same buffer.
            if (buf != nullptr && buf->m_pDesc != nullptr && buf->m_pDesc->m_NumPlanes >= 2 &&
                buf->m_pDesc->m_Planes[0].m_pBuf != nullptr && buf->m_pDesc->m_Planes[1].m_pBuf != nullptr &&
                buf->m_pDesc->m_Planes[0].m_BufSize >= slice->m_Symbols / 2 &&
                buf->m_pDesc->m_Planes[1].m_BufSize >= slice->m_Symbols / 2) {
                PixelConversions::PxCnvKernelArgs args;
                args.m_NumDst = 2;
                for (int k = 0; k < 2; ++k) {
                    args.m_Dst[k].m_NumLines = 1;
                    args.m_Dst[k].m_Lines[0] = buf->m_pDesc->m_Planes[k].m_pBuf;
                    args.m_Dst[k].m_NumSymbols = slice->m_Symbols / 2;
                }
                MxPreRunKernel(PixelConversions::PXCNV_UYVY10_YUV422P2_8, p, slice->m_Symbols, args);
                if (e->m_Wss)
                    Hlm1_0::WssDecodeLine(field == 0 ? m_Frame->m_Wss1 : m_Frame->m_Wss2, *buf);
                else
                    Hlm1_0::Line21DecodeLine(field == 0 ? m_Frame->m_Line21_1 : m_Frame->m_Line21_2, *buf);
            }
        }
        if (e->m_RawVbi) {
            MxAncLineInfo* rec = MxPreRawVbiRecord(m_Frame, e->m_Line);
            if (rec != nullptr && rec->m_pLine != nullptr && rec->m_NumSymbols > 0) {
                PixelConversions::PxCnvKernelArgs args;
                args.m_NumDst = 1;
                args.m_Dst[0].m_NumLines = 1;
                args.m_Dst[0].m_Lines[0] = reinterpret_cast<uint8_t*>(rec->m_pLine);
                // The shorter of the two lengths is used, so neither the record nor the received
                // line is overrun.
                args.m_Dst[0].m_NumSymbols = std::min(rec->m_NumSymbols, slice->m_Symbols);
                MxPreRunKernel(PixelConversions::PXCNV_CNV10_16, p, args.m_Dst[0].m_NumSymbols, args);
                rec->m_HasData = 1;
            }
        }
    }
}

KVAPI_RESULT MxPreProcPxCnvTaskVideoZeroCopy::InitDestination(const MxVidStdPropsSdi*, const MxRowConfig*)
{
    m_DestLines.assign(1, std::vector<DestPlane>(1));
    return KVAPI_OK;
}

// Every accepted line completes a slice of its own, so true is returned at once; false means no
// slot was free.
bool MxPreProcPxCnvTaskVideoZeroCopy::AddLine(const MxLinePlanEntry& entry, uint8_t* data, int symbols)
{
    if (m_UsedSlices >= int(m_Slices.size()) || m_Slices[size_t(m_UsedSlices)].m_Lines.empty())
        return false;
    PxCnvSlice& s = FillSlice(m_UsedSlices);
    s.m_Symbols = symbols;
    PixelConversions::PxCnvLines& src = s.m_Buffers.m_Src[0];
    s.m_Lines[0] = &entry;
    src.m_Lines[0] = data;
    src.m_NumLines = 1;
    ++m_UsedSlices;
    return true;
}

void MxPreProcPxCnvTaskVideoZeroCopy::PrepareSlice(PxCnvSlice* slice)
{
    m_DestLines[0][0] = DestPlane{slice->m_Buffers.m_Src[0].m_Lines[0], slice->m_Symbols, 0, -1};
    if (m_Script)
        m_Script->SetLastPhase(0);
}

PxCnvRunReport MxPreProcPxCnvTaskVideoZeroCopy::RunSlice(PxCnvSlice* slice)
{
    // No kernel runs here; only the line counts without dummies are reported.
    return {m_SourceLinesPerRun - slice->m_DummySource, m_DestLinesPerRun - slice->m_DummyDest};
}

void MxPreProcPxCnvTaskVideoZeroCopy::FinishSlice(PxCnvSlice* slice)
{
    MxPreProcPxCnvTaskVideo::FinishSlice(slice);
    const MxLinePlanEntry* e = slice->m_Lines.empty() ? nullptr : slice->m_Lines[0];
    MxDecData* dec = m_Frame != nullptr ? m_Frame->m_pDecData : nullptr;
    if (e == nullptr || dec == nullptr)
        return;
    MxDataBufVideo* field = dec->m_pVideo[e->m_InField2];
    const int row = e->m_VideoFieldIndex;
    if (field == nullptr || row < 0 || size_t(row) >= field->m_LineTable.size() || field->m_LineTable[size_t(row)].empty())
        return;
    // The picture line is the received line itself.
    field->m_LineTable[size_t(row)][0].m_pStart = slice->m_Buffers.m_Src[0].m_Lines[0];
}

} // namespace Kvapi
