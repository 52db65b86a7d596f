/*
 * Fills the lines of an output frame, mostly as packed 10-bit symbols, from three kinds of source:
 * ancillary words, the user's raw lines and picture lines. A slice is a run of lines handled by
 * one kernel call. For the ancillary and video tasks, PrepareSlice points the kernel arguments at
 * source memory, RunSlice converts, and the video task's FinishSlice then writes auxiliary lines
 * over the result. PrepareSlice leaves its findings in task members such as m_ShortLine,
 * m_Produced and m_NoSource, so RunSlice must follow it for the same slice before another is
 * prepared. The raw task does all its slices in one Run, and the zero-copy task converts only for
 * frames of the reserve pool.
 */
#include <algorithm>
#include <cstring>

#include "KvMxFrame.h"
#include "Matrix/MxActionVbi.h"
#include "Matrix/MxAncBuildState.h"
#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxAncLineInfo.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrame.h"
#include "Matrix/MxFrameMemless.h"
#include "Matrix/MxPostProcPxCnv.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/PixelConversions/PxCnvRegistry.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

namespace {

// A null result means no frame, no common data or no record for the line. A record that is found
// may still be empty, so callers test its contents themselves.
MxAncLineInfo* MxPostRawVbiRecord(IMxFrame* frame, int line)
{
    if (frame == nullptr || frame->m_pCommonData == nullptr)
        return nullptr;
    auto& map = frame->m_pCommonData->m_LineMap;
    const auto it = map.find(line);
    return it == map.end() ? nullptr : it->second;
}

// An id without a kernel in the selected table is skipped, and the destination then keeps its
// previous contents.
void MxPostRunKernel(PixelConversions::PxCnvId id, PixelConversions::PxCnvKernelArgs& args)
{
    if (const PixelConversions::PxCnvKernel kernel = PixelConversions::PxCnvSelected().Get(id))
        kernel(&args);
}

// One packed 10-bit symbol (little-endian bit order) at symbol index i.
void MxPostPut10(uint8_t* line, int i, uint16_t value)
{
    // Goes bit by bit because a symbol straddles bytes, and touches only its own ten bits so that
    // the neighbours sharing those bytes survive. Symbol 3 covers bits 30 to 39: its two low bits
    // land in the top of byte 3, the other eight fill byte 4.
    for (int b = 0; b < 10; ++b) {
        const int bit = i * 10 + b;
        const uint8_t mask = uint8_t(1u << (bit % 8));
        if ((value >> b) & 1)
            line[bit / 8] |= mask;
        else
            line[bit / 8] &= uint8_t(~mask);
    }
}

} // namespace

// Blanks count symbols from first on and leaves the ones before first as they were. With first 6
// and count 10, start is 4, the kernel gets 12 symbols from byte 5, and symbols 4 and 5 are saved
// beforehand and put back afterwards.
void MxPostProcBlank10(uint8_t* line, int first, int count)
{
    if (count <= 0)
        return;
    PixelConversions::PxCnvKernelArgs args;
    // The kernel writes whole bytes: start it on a byte boundary (every fourth symbol) and
    // rewrite the symbols before first that it covered.
    const int start = first / 4 * 4;
    // At most three entries are used, since first is never more than three past start.
    uint16_t kept[4] = {};
    for (int i = start; i < first; ++i) {
        uint16_t v = 0;
        for (int b = 0; b < 10; ++b)
            v |= uint16_t(((line[(i * 10 + b) / 8] >> ((i * 10 + b) % 8)) & 1) << b);
        kept[i - start] = v;
    }
    args.m_NumDst = 1;
    args.m_Dst[0].m_NumLines = 1;
    args.m_Dst[0].m_Lines[0] = line + start * 10 / 8;
    args.m_Dst[0].m_NumSymbols = first + count - start;
    MxPostRunKernel(PixelConversions::PXCNV_BLANK_UYVY10, args);
    for (int i = start; i < first; ++i)
        MxPostPut10(line, i, kept[i - start]);
}

// ---- HANC and VANC ----

MxAncLineInfo* MxPostProcPxCnvTaskAnc::UseRawVbi(const MxLinePlanEntry& entry) const
{
    // Both the plan entry must ask for raw VBI and the record must hold usable data; otherwise
    // null sends the caller on to the ancillary builder.
    if (!entry.m_RawVbi)
        return nullptr;
    MxAncLineInfo* rec = MxPostRawVbiRecord(m_Frame, entry.m_Line);
    return rec != nullptr && rec->m_HasData != 0 && rec->m_pLine != nullptr && rec->m_NumSymbols > 0 ? rec : nullptr;
}

// Obtains the words for one ancillary line, either from a raw VBI record (VANC only) or from the
// builder, and records how many there are. Each early return before a source is set leaves source
// 0 with no lines, which RunSlice takes as nothing to convert.
void MxPostProcPxCnvTaskAnc::PrepareSlice(PxCnvSlice* slice)
{
    PixelConversions::PxCnvKernelArgs& a = slice->m_Buffers;
    const MxLinePlanEntry* e = slice->m_Lines.empty() ? nullptr : slice->m_Lines[0];
    m_ShortLine = false;
    m_Produced = 0;
    // Slices are reused, so line counts from an earlier frame have to go before any of the returns
    // below.
    for (int p = 0; p < a.m_NumSrc && p < 3; ++p)
        a.m_Src[p].m_NumLines = 0;
    a.m_Dst[0].m_NumSymbols = slice->m_Symbols;
    if (e == nullptr || m_Builder == nullptr || m_Context == nullptr)
        return;
    if (m_Kind == kVanc) {
        // A raw record replaces whatever the builder would have made for this line, hence the
        // return without calling it.
        if (MxAncLineInfo* raw = UseRawVbi(*e)) {
            a.m_Src[0].m_NumLines = 1;
            a.m_Src[0].m_Lines[0] = reinterpret_cast<uint8_t*>(raw->m_pLine);
            a.m_Src[0].m_NumSymbols = std::min(raw->m_NumSymbols, slice->m_Symbols);
            if (a.m_NumSrc > 1)
                a.m_Src[1].m_NumLines = 0;
            m_Produced = a.m_Src[0].m_NumSymbols;
            return;
        }
    }
    MxDataBufAnc* buf = m_Context->m_pAncBuf;
    if (buf == nullptr || buf->m_NumPlanes < 1)
        return;
    const bool two = a.m_NumSrc > 1;
    // Each stream's line area must hold its half of the line.
    const int perPlane = two ? slice->m_Symbols / 2 : slice->m_Symbols;
    uint16_t* words[2] = {nullptr, nullptr};
    for (int p = 0; p < (two ? 2 : 1); ++p) {
        // The factor 2 is the size of a 16-bit word: 1920 symbols over two streams need 960 words,
        // or 1920 bytes, in each plane. The check precedes the build because the builder writes
        // straight into these areas.
        if (p >= buf->m_NumPlanes || buf->m_Planes[p].m_pData == nullptr || buf->m_Planes[p].m_Size < 2 * perPlane)
            return;
        words[p] = reinterpret_cast<uint16_t*>(buf->m_Planes[p].m_pData);
    }
    m_Context->m_Line = e->m_Line;
    // Goes in as the room on the line and is read back as the number of symbols built, summed over
    // both streams.
    int32_t size = slice->m_Symbols;
    if (KvapiFailed(m_Builder->BuildLineAsConfigured(*m_Context, words[0], words[1], size)))
        return;
    // Later steps index the line with this value, so it is held within the slice's width whatever
    // the builder reports.
    size = std::clamp(size, 0, slice->m_Symbols);
    m_Produced = size;
    const int planes = two ? 2 : 1;
    for (int p = 0; p < planes; ++p) {
        a.m_Src[p].m_NumLines = 1;
        a.m_Src[p].m_Lines[0] = reinterpret_cast<uint8_t*>(words[p]);
        a.m_Src[p].m_NumSymbols = size / planes;
    }
    a.m_Dst[0].m_NumSymbols = size;
    // Tells RunSlice that the kernel covers only the first m_Produced symbols and the remainder of
    // the line still has to be filled.
    m_ShortLine = size != slice->m_Symbols;
}

// Converts the prepared words, then brings a short line to full width. VANC gets blanking after
// the last word, while the other kind keeps its closing words at the very end of the area with
// blanking in between.
PxCnvRunReport MxPostProcPxCnvTaskAnc::RunSlice(PxCnvSlice* slice)
{
    PixelConversions::PxCnvKernelArgs& a = slice->m_Buffers;
    if (a.m_Src[0].m_NumLines == 0 || a.m_Dst[0].m_NumLines == 0 || a.m_Dst[0].m_Lines[0] == nullptr) {
        // PrepareSlice may have narrowed the destination, so the full width is restored on this
        // path as well.
        a.m_Dst[0].m_NumSymbols = slice->m_Symbols;
        return {};
    }
    const PxCnvRunReport r = PxCnvStageTask::RunSlice(slice);
    uint8_t* line = a.m_Dst[0].m_Lines[0];
    if (m_ShortLine) {
        const int planes = a.m_NumSrc > 1 ? 2 : 1;
        const int produced = m_Produced;
        const int rest = slice->m_Symbols - produced;
        if (m_Kind == kVanc) {
            MxPostProcBlank10(line, produced, rest);
        } else if (produced >= 4 * planes) {
            // The last four words of each stream move to the end of the area; the gap before
            // them is blanking.
            const int p = produced - 4 * planes;
            // With 100 symbols produced of 280 in two streams, p is 92 and rest 180: symbols 92 to
            // 271 become blanking, and the eight closing symbols go to 272 to 279.
            MxPostProcBlank10(line, p, rest);
            // The closing words are read again from the 16-bit source, because the blanking has
            // just overwritten their converted copies. In the example above they are words 46 to
            // 49 of each stream, with stream 1 first in each pair.
            const auto* w0 = reinterpret_cast<const uint16_t*>(a.m_Src[0].m_Lines[0]);
            const auto* w1 = planes > 1 ? reinterpret_cast<const uint16_t*>(a.m_Src[1].m_Lines[0]) : nullptr;
            int at = p + rest;
            for (int k = 0; k < 4; ++k) {
                if (w1 != nullptr) {
                    MxPostPut10(line, at++, w1[p / 2 + k]);
                    MxPostPut10(line, at++, w0[p / 2 + k]);
                } else {
                    MxPostPut10(line, at++, w0[p + k]);
                }
            }
        }
    }
    a.m_Dst[0].m_NumSymbols = slice->m_Symbols;
    return r;
}

// ---- raw ----

KVAPI_RESULT MxPostProcPxCnvTaskRaw::Init(const MxVidStdPropsSdi& props, const KvMxRowConfig& config, int maxLines)
{
    // Ten bits is the starting value; the selection can change it to suit the pixel format, and
    // Run relies on the stored result for its offsets and for the 8-bit case.
    int bits = 10;
    m_Copy = PixelConversions::PxCnvSelectRawSegment(config.m_Raw.m_Sdi.m_PixelFormat, false, bits);
    m_BitsPerSymbol = bits;
    const MxFramePropsSdi& f = props.GetFrameProps();
    // Each slice carries exactly one line, and its single entry always exists, so Run can read
    // m_Lines[0] without a size check. A negative maxLines gives no slices.
    m_Slices.assign(size_t(std::max(0, maxLines)), PxCnvSlice{});
    for (PxCnvSlice& s : m_Slices) {
        s.m_Lines.assign(1, nullptr);
        // One source line is split in two: destination 0 takes the horizontal ancillary part and
        // destination 1 the video part.
        s.m_Buffers.m_NumSrc = 1;
        s.m_Buffers.m_Src[0].m_NumSymbols = f.GetNumSymsPerLine();
        s.m_Buffers.m_NumDst = 2;
        s.m_Buffers.m_Dst[0].m_NumSymbols = f.GetNumSymsHanc(true);
        s.m_Buffers.m_Dst[1].m_NumSymbols = f.GetNumSymsVideo();
    }
    m_Sd = f.IsSd();
    m_UsedSlices = 0;
    m_FilledSlices = 0;
    return KVAPI_OK;
}

// Restores the full 0x3FF that opens each timing reference, since 8-bit source symbols cannot
// carry the two lowest bits. c is the symbol count of the part, which starts with one reference
// and ends with another.
void MxPostProcPxCnvTaskRaw::FixTrs(uint8_t* hanc, int c, bool sd)
{
    // Below eight symbols the positions counted back from the end would become negative.
    if (hanc == nullptr || c < 8)
        return;
    hanc[0] = 0xFF;
    // SD has one stream, so the closing four-symbol reference starts at c - 4. Otherwise two
    // streams interleave, the reference takes eight symbols, and both c - 8 and c - 7 need the
    // value. At the front, byte 1 completes symbol 0 and holds the low six bits of symbol 1.
    if (sd) {
        MxPostPut10(hanc, c - 4, 0x3FF);
    } else {
        hanc[1] = 0xFF;
        MxPostPut10(hanc, c - 8, 0x3FF);
        MxPostPut10(hanc, c - 7, 0x3FF);
    }
}

// Copies each collected line out of the frame's raw buffer. Slices that lack a buffer, a plan
// entry, a copy function or a destination are passed over and left out of the reported count.
PxCnvScriptTask::Result MxPostProcPxCnvTaskRaw::Run()
{
    int32_t done = 0;
    MxDataBufRawSdi* raw = m_Frame != nullptr && m_Frame->m_pEncData != nullptr ? m_Frame->m_pEncData->m_pRaw : nullptr;
    const KvMxRawBuf* desc = raw != nullptr ? raw->m_pDesc : nullptr;
    for (int i = 0; i < m_UsedSlices && i < int(m_Slices.size()); ++i) {
        PxCnvSlice& s = m_Slices[size_t(i)];
        const MxLinePlanEntry* e = s.m_Lines[0];
        PixelConversions::PxCnvKernelArgs& a = s.m_Buffers;
        if (desc == nullptr || desc->m_pBuf == nullptr || e == nullptr || m_Copy == nullptr ||
            a.m_Dst[0].m_Lines[0] == nullptr || a.m_Dst[1].m_Lines[0] == nullptr)
            continue;
        // Lines are packed without padding, so the position is counted in bits from the buffer's
        // first line. At 10 bits and 4400 symbols, the third line starts at bit 88000, byte 11000,
        // and ends before byte 16500. The product is 64-bit so that large buffers do not overflow
        // it.
        const int64_t bit = int64_t(m_BitsPerSymbol) * s.m_Symbols * (e->m_Line - desc->m_StartLine);
        const int64_t endByte = (bit + int64_t(m_BitsPerSymbol) * s.m_Symbols + 7) / 8;
        // A line the buffer does not hold would be read from outside it.
        if (e->m_Line < desc->m_StartLine || bit < 0 || endByte > desc->m_BufSize)
            continue;
        a.m_Src[0].m_NumLines = 1;
        a.m_Src[0].m_Lines[0] = desc->m_pBuf + bit / 8;
        a.m_Src[0].m_NumSymbols = s.m_Symbols;
        a.m_Dst[0].m_NumLines = a.m_Dst[1].m_NumLines = 1;
        // A line need not begin on a byte boundary, so the copy also receives the bit offset
        // within the first byte.
        m_Copy(int32_t(bit % 8), a.m_Src, a.m_Dst);
        if (m_BitsPerSymbol == 8)
            FixTrs(a.m_Dst[0].m_Lines[0], a.m_Dst[0].m_NumSymbols, m_Sd);
        ++done;
    }
    return {{done, done}, this};
}

// ---- video ----

KVAPI_RESULT MxPostProcPxCnvTaskVideo::InitDestination(const MxVidStdPropsSdi*, const MxRowConfig*)
{
    // PrepareSlice does no fetching unless this holds at least m_SourceLinesPerRun entries.
    m_SourceLines.assign(size_t(std::max(0, m_SourceLinesPerRun)), {});
    return KVAPI_OK;
}

// Collects destination lines into runs of m_DestLinesPerRun and returns true when this line closed
// a run. The slice keeps a pointer to entry, so the plan must outlive the run.
bool MxPostProcPxCnvTaskVideo::AddLine(const MxLinePlanEntry& entry, uint8_t* data, int symbols)
{
    const int n = m_DestLinesPerRun;
    // Interleaved pairs fill two slices side by side. With two lines a run, A1 B1 A2 B2 puts the A
    // lines in one slice and the B lines in the next, and both close together at B2.
    const int target = m_UsedSlices + (m_Interleave && entry.m_PairSecond ? 1 : 0);
    if (n <= 0 || target >= int(m_Slices.size()))
        return false;
    PxCnvSlice& s = FillSlice(target);
    PixelConversions::PxCnvLines& dst = s.m_Buffers.m_Dst[0];
    s.m_Symbols = symbols;
    if (dst.m_NumLines < n && dst.m_NumLines < PixelConversions::PxCnvScript::kMaxLines &&
        size_t(dst.m_NumLines) < s.m_Lines.size()) {
        s.m_Lines[size_t(dst.m_NumLines)] = &entry;
        dst.m_Lines[dst.m_NumLines++] = data;
    }
    const bool full = dst.m_NumLines >= n;
    const int before = m_UsedSlices;
    if (!m_Interleave) {
        // The end of a field or frame closes a run that is not full; PrepareSlice then pads it.
        if (full || entry.m_VideoFieldEnd || entry.m_FrameEnd)
            m_UsedSlices += 1;
    } else if ((entry.m_PairSecond && full) || entry.m_VideoFieldEnd || entry.m_FrameEnd) {
        m_UsedSlices = std::min(m_UsedSlices + 2, int(m_Slices.size()));
    }
    return m_UsedSlices != before;
}

// Completes a short run with scratch lines, fetches the source lines of each destination line and
// hands their plane pointers to the kernel arguments.
void MxPostProcPxCnvTaskVideo::PrepareSlice(PxCnvSlice* slice)
{
    const int n = m_SourceLinesPerRun;
    const int m = m_DestLinesPerRun;
    PixelConversions::PxCnvKernelArgs& a = slice->m_Buffers;
    PixelConversions::PxCnvLines& dst = a.m_Dst[0];
    // Stays true on the early return and when no line can be fetched, which makes RunSlice write
    // black instead of converting.
    m_NoSource = true;
    if (dst.m_NumLines == 0 || n <= 0 || m <= 0 || m_SourceLines.size() < size_t(n))
        return;
    const int real = dst.m_NumLines;
    // A short run: the missing lines go to the scratch line.
    for (int k = 0; k < a.m_NumDst && k < 3; ++k) {
        uint8_t* scratch = size_t(k) < m_ScratchLines.size() ? m_ScratchLines[size_t(k)].data() : nullptr;
        for (int j = (k == 0 ? real : 0); j < m; ++j)
            if (k == 0 || a.m_Dst[k].m_NumLines <= j)
                a.m_Dst[k].m_Lines[j] = scratch;
        a.m_Dst[k].m_NumLines = m;
    }
    // m_NumLines now includes the scratch lines, so this difference is the only way for later
    // steps to recover the number of real ones.
    slice->m_DummyDest = m - real;
    // Source line j serves destination line j x m / n (several source lines a destination
    // line when the user's format packs lines together).
    const int per = std::max(1, n / m);
    MxEncData* enc = m_Frame != nullptr ? m_Frame->m_pEncData : nullptr;
    int fetched = 0;
    for (int j = 0; j < n; ++j) {
        const int d = std::min(j / per, real - 1);
        const MxLinePlanEntry* e = d >= 0 ? slice->m_Lines[size_t(d)] : nullptr;
        if (enc == nullptr || e == nullptr || e->m_VideoFieldIndex < 0 ||
            KvapiFailed(enc->GetFieldLine(e->m_InField2, e->m_VideoFieldIndex * per + j % per, m_SourceLines[size_t(j)])) ||
            m_SourceLines[size_t(j)].empty())
            break;
        ++fetched;
    }
    // Lines that cannot be fetched repeat the last one that could.
    for (int j = fetched; j < n; ++j)
        m_SourceLines[size_t(j)] = fetched > 0 ? m_SourceLines[size_t(fetched - 1)] : std::vector<MxVideoLineSegment>{};
    slice->m_DummySource = n - fetched;
    m_NoSource = fetched == 0;
    for (int p = 0; p < a.m_NumSrc && p < 3; ++p) {
        const int v = size_t(p) < m_SourcePlaneDivisors.size() ? std::max(1, m_SourcePlaneDivisors[size_t(p)]) : 1;
        int count = 0;
        for (int j = 0; j < n && count < PixelConversions::PxCnvScript::kMaxLines; j += v) {
            const auto& planes = m_SourceLines[size_t(j)];
            a.m_Src[p].m_Lines[count++] = size_t(p) < planes.size() ? planes[size_t(p)].m_pStart : nullptr;
        }
        a.m_Src[p].m_NumLines = fetched > 0 ? count : 0;
    }
    // The script's phase starts from the offset of the first segment of the first source line, or
    // from zero when nothing was fetched.
    if (m_Script)
        m_Script->SetFirstPhase(fetched > 0 && !m_SourceLines[0].empty() ? m_SourceLines[0][0].m_Offset : 0);
}

PxCnvRunReport MxPostProcPxCnvTaskVideo::RunSlice(PxCnvSlice* slice)
{
    if (!m_NoSource)
        return PxCnvStageTask::RunSlice(slice);
    // Nothing to convert from: the lines still go out, as black, so that the frame keeps
    // its length in the ring.
    const PixelConversions::PxCnvLines& dst = slice->m_Buffers.m_Dst[0];
    // Scratch lines are neither blanked nor reported.
    const int real = dst.m_NumLines - slice->m_DummyDest;
    for (int j = 0; j < real; ++j)
        if (dst.m_Lines[j] != nullptr)
            MxPostProcBlank10(dst.m_Lines[j], 0, slice->m_Symbols);
    return {0, std::max(real, 0)};
}

// Replaces converted picture lines with their auxiliary content. It has to come after RunSlice,
// whose output would otherwise cover the insertions.
void MxPostProcPxCnvTaskVideo::FinishSlice(PxCnvSlice* slice)
{
    const PixelConversions::PxCnvLines& dst = slice->m_Buffers.m_Dst[0];
    const int real = dst.m_NumLines - slice->m_DummyDest;
    for (int j = 0; j < real && size_t(j) < slice->m_Lines.size(); ++j) {
        const MxLinePlanEntry* e = slice->m_Lines[size_t(j)];
        uint8_t* line = dst.m_Lines[j];
        if (e == nullptr || line == nullptr)
            continue;
        if (e->m_RawVbi && InsertRawVbi(*e, line, slice->m_Symbols))
            return;
        // The result is not needed: an insertion that declines returns before writing, so the line
        // keeps its converted picture.
        if (e->m_Wss)
            InsertWss(*e, line, slice->m_Symbols);
        if (e->m_Line21)
            InsertLine21(*e, line, slice->m_Symbols);
    }
}

bool MxPostProcPxCnvTaskVideo::InsertRawVbi(const MxLinePlanEntry& entry, uint8_t* line, int symbols)
{
    const MxAncLineInfo* rec = MxPostRawVbiRecord(m_Frame, entry.m_Line);
    if (rec == nullptr || rec->m_HasData == 0 || rec->m_pLine == nullptr || rec->m_NumSymbols <= 0 ||
        rec->m_PixelFormat != 2)
        return false;
    PixelConversions::PxCnvKernelArgs args;
    args.m_NumSrc = 1;
    args.m_Src[0].m_NumLines = 1;
    args.m_Src[0].m_Lines[0] = reinterpret_cast<uint8_t*>(rec->m_pLine);
    // Caps a long record at the line's width. A shorter one replaces only the start of the line.
    args.m_Src[0].m_NumSymbols = std::min(rec->m_NumSymbols, symbols);
    args.m_NumDst = 1;
    args.m_Dst[0].m_NumLines = 1;
    args.m_Dst[0].m_Lines[0] = line;
    args.m_Dst[0].m_NumSymbols = args.m_Src[0].m_NumSymbols;
    MxPostRunKernel(PixelConversions::PXCNV_CNV16_10, args);
    return true;
}

namespace {

// The rendered 8-bit two-plane line into the 10-bit destination line.
bool MxPostAuxLineOut(MxDataBufVideo* buf, uint8_t* line, int symbols)
{
    if (buf == nullptr || buf->m_pDesc == nullptr || buf->m_pDesc->m_NumPlanes < 2)
        return false;
    const KvMxPlaneBuf* planes = buf->m_pDesc->m_Planes;
    // Each plane carries half the symbols at one byte each, so a line of 1440 symbols needs 720
    // bytes in both.
    if (planes[0].m_pBuf == nullptr || planes[1].m_pBuf == nullptr || planes[0].m_BufSize < symbols / 2 ||
        planes[1].m_BufSize < symbols / 2)
        return false;
    PixelConversions::PxCnvKernelArgs args;
    args.m_NumSrc = 2;
    for (int k = 0; k < 2; ++k) {
        args.m_Src[k].m_NumLines = 1;
        args.m_Src[k].m_Lines[0] = planes[k].m_pBuf;
        args.m_Src[k].m_NumSymbols = symbols / 2;
    }
    args.m_NumDst = 1;
    args.m_Dst[0].m_NumLines = 1;
    args.m_Dst[0].m_Lines[0] = line;
    args.m_Dst[0].m_NumSymbols = symbols;
    MxPostRunKernel(PixelConversions::PXCNV_YUV422P2_8_UYVY10, args);
    return true;
}

} // namespace

// Renders the field's setting into the frame's own buffer for that field, then converts that
// buffer into the line. Type 0 means there is nothing to insert.
bool MxPostProcPxCnvTaskVideo::InsertWss(const MxLinePlanEntry& entry, uint8_t* line, int symbols)
{
    MxEncData* enc = m_Frame != nullptr ? m_Frame->m_pEncData : nullptr;
    if (enc == nullptr || !m_Frame->m_HasAux)
        return false;
    const KvMxWss& wss = entry.m_InField2 != 0 ? m_Frame->m_Wss2 : m_Frame->m_Wss1;
    MxDataBufVideo* buf = enc->m_pWss[entry.m_InField2 != 0 ? 1 : 0];
    if (wss.m_Type == 0 || buf == nullptr || KvapiFailed(Hlm1_0::WssEncodeLine(wss, *buf)))
        return false;
    return MxPostAuxLineOut(buf, line, symbols);
}

// Works as InsertWss does, with m_Valid deciding whether the field has data to render.
bool MxPostProcPxCnvTaskVideo::InsertLine21(const MxLinePlanEntry& entry, uint8_t* line, int symbols)
{
    MxEncData* enc = m_Frame != nullptr ? m_Frame->m_pEncData : nullptr;
    if (enc == nullptr || !m_Frame->m_HasAux)
        return false;
    const KvMxLine21& l21 = entry.m_InField2 != 0 ? m_Frame->m_Line21_2 : m_Frame->m_Line21_1;
    MxDataBufVideo* buf = enc->m_pLine21[entry.m_InField2 != 0 ? 1 : 0];
    if (!l21.m_Valid || buf == nullptr || KvapiFailed(Hlm1_0::Line21EncodeLine(l21, *buf)))
        return false;
    return MxPostAuxLineOut(buf, line, symbols);
}

// ---- zero copy ----

bool MxPostProcPxCnvTaskVideoZeroCopy::Converts() const
{
    // A null frame or one of another class fails the cast and counts as written in place. Each
    // step asks again, so m_Frame must stay the same from AddLine to FinishSlice.
    const auto* frame = dynamic_cast<const MxFrame*>(m_Frame);
    return frame != nullptr && frame->m_PoolKind == MxFrame::kReservePool;
}

// Without conversion there is no run to fill: every line takes a slice of its own and closes it at
// once.
bool MxPostProcPxCnvTaskVideoZeroCopy::AddLine(const MxLinePlanEntry& entry, uint8_t* data, int symbols)
{
    if (Converts())
        return MxPostProcPxCnvTaskVideo::AddLine(entry, data, symbols);
    if (m_UsedSlices >= int(m_Slices.size()) || m_Slices[size_t(m_UsedSlices)].m_Lines.empty())
        return false;
    PxCnvSlice& s = FillSlice(m_UsedSlices);
    s.m_Symbols = symbols;
    s.m_Lines[0] = &entry;
    s.m_Buffers.m_Dst[0].m_Lines[0] = data;
    s.m_Buffers.m_Dst[0].m_NumLines = 1;
    ++m_UsedSlices;
    return true;
}

void MxPostProcPxCnvTaskVideoZeroCopy::PrepareSlice(PxCnvSlice* slice)
{
    if (Converts())
        MxPostProcPxCnvTaskVideo::PrepareSlice(slice);
}

PxCnvRunReport MxPostProcPxCnvTaskVideoZeroCopy::RunSlice(PxCnvSlice* slice)
{
    if (Converts())
        return MxPostProcPxCnvTaskVideo::RunSlice(slice);
    // The user wrote the line in place, unless it is one the stage could not map (a line
    // around the ring's end): that one is copied from the frame's own picture line.
    const MxLinePlanEntry* e = slice->m_Lines.empty() ? nullptr : slice->m_Lines[0];
    uint8_t* dst = slice->m_Buffers.m_Dst[0].m_Lines[0];
    MxEncData* enc = m_Frame != nullptr ? m_Frame->m_pEncData : nullptr;
    // The cast to size_t also turns a negative field number into one that fails the test.
    if (e != nullptr && dst != nullptr && enc != nullptr && e->m_VideoFieldIndex >= 0 &&
        size_t(e->m_InField2) < 2 && enc->m_pVideo[e->m_InField2] != nullptr) {
        MxDataBufVideo* field = enc->m_pVideo[e->m_InField2];
        const KvMxVideoBuf* pic = field->m_pDesc;
        if (size_t(e->m_VideoFieldIndex) < field->m_LineTable.size() && !field->m_LineTable[size_t(e->m_VideoFieldIndex)].empty() &&
            pic != nullptr && pic->m_NumPlanes >= 1) {
            const uint8_t* src = field->m_LineTable[size_t(e->m_VideoFieldIndex)][0].m_pStart;
            // Rounded up to whole bytes: 3840 symbols are 38400 bits, or 4800 bytes.
            const int64_t bytes = (int64_t(slice->m_Symbols) * 10 + 7) / 8;
            const KvMxPlaneBuf& plane = pic->m_Planes[0];
            // The whole line must lie inside plane 0 before it is copied. When src equals dst, the
            // user has already written into the destination and no copy is made.
            const bool inPicture = src >= plane.m_pBuf && src + bytes <= plane.m_pBuf + plane.m_BufSize;
            if (src != nullptr && src != dst && inPicture)
                std::memcpy(dst, src, size_t(bytes));
        }
    }
    return {m_SourceLinesPerRun - slice->m_DummySource, m_DestLinesPerRun - slice->m_DummyDest};
}

// Lines written in place get no auxiliary insertions.
void MxPostProcPxCnvTaskVideoZeroCopy::FinishSlice(PxCnvSlice* slice)
{
    if (Converts())
        MxPostProcPxCnvTaskVideo::FinishSlice(slice);
}

} // namespace Kvapi
