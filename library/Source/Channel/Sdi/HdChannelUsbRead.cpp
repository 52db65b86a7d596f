// Reads of a USB HD channel: a frame slot, in the form the device sent it, turned into
// active video, whole lines or an ANC area in 8-bit, packed 10-bit or 16-bit symbols.
#include <cstring>
#include <mutex>

#include "Channel/Sdi/AncBuilder.h"
#include "Channel/Sdi/HdChannelUsb.h"
#include "Channel/Sdi/IAncCache.h"
#include "Channel/Sdi/KvSdiSymbolPtr.h"
#include "Channel/Sdi/SdiPack10.h"
#include "KvFrameBufTrPars.h"
#include "VidStd/MxFramePropsSdi.h"

namespace Kvapi {

namespace {

constexpr int kUsbFmt8 = 32;
constexpr int kUsbFmt10 = 64;
constexpr int kUsbFmt16 = 128;
constexpr int kUsbFmt10Net = 256;

// Yields 0 for an unknown format, and UsbSizeOf then yields 0 bytes.
int UsbBitsOfFormat(int format)
{
    switch (format) {
    case kUsbFmt8: return 8;
    case kUsbFmt10:
    case kUsbFmt10Net: return 10;
    case kUsbFmt16: return 16;
    default: return 0;
    }
}

// Rounds up to whole blocks of 256 bits, or 32 bytes: 1440 symbols of 10 bits are 14400 bits,
// which take 57 blocks and so 1824 bytes.
int UsbSizeOf(int64_t symbols, int format)
{
    const int64_t bits = symbols * UsbBitsOfFormat(format);
    return int((bits + 255) / 256 * 32);
}

// Maps the scaling setting to the divisor used in both directions: 2 halves, 3 quarters, and other
// values leave the picture at full size.
int UsbScaleOf(int scaling)
{
    return scaling == 2 ? 2 : scaling == 3 ? 4 : 1;
}

// Lines first .. first + n - 1 within the frame.
bool UsbLinesInFrame(const MxFramePropsSdi& p, int first, int n)
{
    // The sum is made in 64 bits so that a huge line count cannot wrap round and pass. Zero lines
    // are accepted; in a frame of 1125 lines, 6 lines from 1120 fit and 7 do not.
    return first >= 1 && n >= 0 && int64_t(first) + n - 1 <= p.GetNumLines();
}

// The index counts from the cursor's m_Position, which ReadLines sets to the start of the part it
// is about to write.
void UsbPutWords(KvSdiSymbolPtr& cur, int at, std::initializer_list<uint16_t> words)
{
    for (uint16_t w : words)
        cur.WriteSymbol(at++, w);
}

} // namespace

// The low three bits of the frame number pick the slot, so frames 5 and 13 both lead to slot 5.
// The caller owns the lock through hold and must keep it until its copy is done, since the slot
// pointer is of use only that long.
KVAPI_RESULT HdChannelUsb::LockValidSlot(int64_t frame, std::unique_lock<std::mutex>& hold,
                                         UsbFrameSlot** slot)
{
    if (frame < 0 || !m_Slots[0])
        return KVAPI_E_INVALID_FRAME;
    *slot = m_Slots[size_t(frame & 7)].get();
    // The lock comes before the test of m_Valid: the receive thread holds it while filling, so the
    // flag and the data behind it belong together.
    hold = std::unique_lock((*slot)->m_Lock);
    return (*slot)->m_Valid ? KVAPI_OK : KVAPI_E_INVALID_FRAME;
}

// The plain channel refuses nothing here and leaves unsuitable kinds to the switch in each read;
// the matrix channel overrides this to narrow the choice.
KVAPI_RESULT HdChannelUsb::CheckReadKind(bool, int, int) const
{
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelUsb::GetVideoSize(KvFrameBufTrParsVideo& pars, int* size)
{
    if (pars.m_Stride != -1 || pars.m_VideoOption != 0)
        return KVAPI_E_NOT_SUPPORTED;
    const int s = UsbScaleOf(pars.m_Scaling);
    // Lines and symbols are divided separately, each rounding down. At scaling 3, 540 lines of
    // 3840 symbols become 135 lines of 960, which is 129600 bytes in 8-bit form.
    const int64_t syms = int64_t(pars.m_NumLines / s) * (m_Props.GetNumSymsVideo() / s);
    *size = UsbSizeOf(syms, pars.m_DataFormat);
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelUsb::GetAncAreaSize(KvFrameBufTrParsAnc2& pars, int* size)
{
    if (pars.m_AncMode != 0)
        return KVAPI_E_INTERNAL;
    // The plain channel delivers the area as a single stream without timing references, hence the
    // refusal here and the zero second size below.
    if (pars.m_Flag != 0)
        return KVAPI_E_NOT_SUPPORTED;
    const int width = pars.m_AncArea == 2 ? m_Props.GetNumSymsHanc(true) : m_Props.GetNumSymsVideo();
    *size = UsbSizeOf(int64_t(pars.m_NumLines) * width, pars.m_DataFormat);
    pars.m_BufSize2 = 0;
    return KVAPI_OK;
}

KVAPI_RESULT HdChannelUsb::GetLinesSize(KvFrameBufTrParsRaw& pars, int* size)
{
    if (pars.m_RawMode != 0 || pars.m_Stride != -1)
        return KVAPI_E_NOT_SUPPORTED;
    *size = UsbSizeOf(int64_t(pars.m_NumLines) * m_Props.GetNumSymsPerLine(), pars.m_DataFormat);
    return KVAPI_OK;
}

// Everything that depends on the request alone is checked before the slot is locked; the kind is
// checked after, because it belongs to the slot and may change with the next frame. The lock then
// lasts to the return, over the whole copy. On failure m_BufSize keeps the caller's value.
KVAPI_RESULT HdChannelUsb::ReadVideo(KvFrameBufTrParsVideo& pars, int)
{
    if (!m_ChannelHal)
        return KVAPI_E_NOT_ATTACHED;
    if (pars.m_Buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    int size = 0;
    if (const KVAPI_RESULT r = GetVideoSize(pars, &size); r != KVAPI_OK)
        return r;
    if (pars.m_BufSize < size)
        return KVAPI_E_BUF_TOO_SMALL;
    UsbFrameSlot* slot = nullptr;
    std::unique_lock<std::mutex> hold;
    if (const KVAPI_RESULT r = LockValidSlot(pars.m_Frame, hold, &slot); r != KVAPI_OK)
        return r;

    if (const KVAPI_RESULT r = CheckReadKind(false, slot->m_Kind, pars.m_DataFormat); r != KVAPI_OK)
        return r;
    const MxFramePropsSdi& p = m_Props;
    const int s = UsbScaleOf(pars.m_Scaling);
    const int fmt = pars.m_DataFormat;
    const int n = pars.m_NumLines;
    const int vsyms = p.GetNumSymsVideo();
    const int kind = slot->m_Kind;
    // In these two kinds the payload holds complete lines with their blanking, in 10-bit and 8-bit
    // symbols; the other kinds read here hold active video alone. This decides both the start and
    // the stride of the source.
    const bool wholeFrame = kind == 2 || kind == 15;
    const int firstVideo = p.GetFirstVideoLine(pars.m_Field);
    if (firstVideo < 0 || pars.m_StartLine < firstVideo || n < 0 ||
        pars.m_StartLine + n - 1 > p.GetLastVideoLine(pars.m_Field))
        return KVAPI_E_INVALID_LINE;
    const int row = pars.m_StartLine - firstVideo + (pars.m_Field == 2 ? p.GetNumVideoLines(1) : 0);
    // Skips the lines before the first one and then the horizontal blanking, with timing words,
    // that precedes the picture on its own line.
    const int64_t lineSym = int64_t(pars.m_StartLine - 1) * p.GetNumSymsPerLine() + p.GetNumSymsHanc(true);
    const int64_t srcSym = wholeFrame ? lineSym : int64_t(row) * vsyms;
    const int srcStride = wholeFrame ? p.GetNumSymsPerLine() : vsyms;
    const uint8_t* src = slot->m_Payload.data();
    uint8_t* out = pars.m_Buffer;

    switch (kind) {
    case 2:
    case 3:
    case 7:
        if (s == 1) {
            // Clears the full rounded size, so the padding behind the last packed symbol is zero
            // and not what the caller's buffer held before.
            if (fmt == kUsbFmt10)
                std::memset(out, 0, size_t(size));
            for (int l = 0; l < n; ++l) {
                // Offsets are in bits because packed 10-bit lines need not begin on a byte. The
                // output rows follow one another without a gap, while the source advances by its
                // own stride.
                const int64_t bit = (srcSym + int64_t(l) * srcStride) * 10;
                if (fmt == kUsbFmt10)
                    CopyPacked10(out, int64_t(l) * vsyms * 10, src, vsyms, bit);
                else if (fmt == kUsbFmt16)
                    Unpack10To16(reinterpret_cast<uint16_t*>(out) + int64_t(l) * vsyms, src, vsyms, bit);
                else if (fmt == kUsbFmt8)
                    Unpack10To8(out + int64_t(l) * vsyms, src, vsyms, bit);
            }
            break;
        }
        // A reduced picture is available in 8-bit form alone, whatever depth the slot has.
        if (fmt != kUsbFmt8)
            return KVAPI_E_INVALID_ARG;
        Downscale10To8(out, src, srcSym * 10, s, n, vsyms, srcStride);
        break;
    case 4:
    case 8:
    case 15:
        // An 8-bit slot is not widened to 10 or 16 bits; the error code differs between the
        // whole-frame kind and the video kinds.
        if (fmt != kUsbFmt8)
            return kind == 15 ? KVAPI_E_UNSUP_FORMAT : KVAPI_E_INVALID_ARG;
        if (s == 1) {
            for (int l = 0; l < n; ++l)
                std::memcpy(out + int64_t(l) * vsyms, src + srcSym + int64_t(l) * srcStride, size_t(vsyms));
        } else {
            Downscale8(out, src + srcSym, s, n, vsyms, srcStride);
        }
        break;
    case 5:
    case 9:
    case 6:
    case 10: {
        // The picture in these slots is already reduced, by 2 for kinds 5 and 9 and by 4 for kinds
        // 6 and 10. A read can get that size or a smaller one, since the lost detail cannot be
        // restored.
        const int native = kind == 5 || kind == 9 ? 2 : 4;
        if (s == 1 || s < native)
            return KVAPI_E_UNSUP_FORMAT;
        if (fmt != kUsbFmt8)
            return KVAPI_E_INVALID_ARG;
        // The row is counted at full size and must be scaled to the stored picture: row 540 of a
        // 3840-symbol picture stored at half size begins at 270 * 1920 = 518400 bytes.
        const uint8_t* from = src + int64_t(row / native) * (vsyms / native);
        // Past the checks above, a scale that differs from the stored one can only be 4 on a
        // half-size slot, so a further reduction by 2 is what remains.
        if (s == native)
            std::memcpy(out, from, size_t(n / native) * size_t(vsyms / native));
        else
            Downscale8(out, from, 2, n / native, vsyms / native, vsyms / native);
        break;
    }
    default:
        return KVAPI_E_UNSUP_FORMAT;
    }
    pars.m_BufSize = size;
    return KVAPI_OK;
}

// Whole-frame slots are copied as one run, since their lines are contiguous. For kind 3 each line
// is put together again from generated timing words, the ANC symbols kept beside the payload and
// the video in the payload.
KVAPI_RESULT HdChannelUsb::ReadLines(KvFrameBufTrParsRaw& pars, int)
{
    if (!m_ChannelHal)
        return KVAPI_E_NOT_ATTACHED;
    if (pars.m_Buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    int size = 0;
    if (const KVAPI_RESULT r = GetLinesSize(pars, &size); r != KVAPI_OK)
        return r;
    if (pars.m_BufSize < size)
        return KVAPI_E_BUF_TOO_SMALL;
    UsbFrameSlot* slot = nullptr;
    std::unique_lock<std::mutex> hold;
    if (const KVAPI_RESULT r = LockValidSlot(pars.m_Frame, hold, &slot); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = CheckReadKind(true, slot->m_Kind, pars.m_DataFormat); r != KVAPI_OK)
        return r;
    const MxFramePropsSdi& p = m_Props;
    if (!UsbLinesInFrame(p, pars.m_StartLine, pars.m_NumLines))
        return KVAPI_E_INVALID_LINE;
    const int fmt = pars.m_DataFormat;
    const int spl = p.GetNumSymsPerLine();
    const int n = pars.m_NumLines;
    const uint8_t* src = slot->m_Payload.data();
    uint8_t* out = pars.m_Buffer;
    const int64_t first = int64_t(pars.m_StartLine - 1) * spl;
    switch (slot->m_Kind) {
    case 2:
        if (fmt == kUsbFmt10) {
            std::memset(out, 0, size_t(size));
            CopyPacked10(out, 0, src, int(int64_t(n) * spl), first * 10);
        } else if (fmt == kUsbFmt16) {
            Unpack10To16(reinterpret_cast<uint16_t*>(out), src, int(int64_t(n) * spl), first * 10);
        } else if (fmt == kUsbFmt8) {
            Unpack10To8(out, src, int(int64_t(n) * spl), first * 10);
        } else {
            return KVAPI_E_INVALID_ARG;
        }
        break;
    case 15:
        if (fmt != kUsbFmt8)
            return KVAPI_E_UNSUP_FORMAT;
        std::memcpy(out, src + first, size_t(n) * size_t(spl));
        break;
    case 3: {
        // Formats are settled before the buffer is cleared, so the final else of the video copy
        // below can only mean 8-bit.
        if (fmt != kUsbFmt8 && fmt != kUsbFmt10 && fmt != kUsbFmt16)
            return KVAPI_E_UNSUP_FORMAT;
        std::memset(out, 0, size_t(size));
        const bool hd = p.IsHd();
        const int lines = p.GetNumLines();
        // Without the timing words, which are laid out apart here. A line is EAV, HANC, SAV and
        // active part: with 16, 536, 8 and 3840 symbols these begin at 0, 16, 552 and 560 of 4400.
        const int hanc = p.GetNumSymsHanc(false);
        const int vsyms = p.GetNumSymsVideo();
        const int eav = p.GetNumSymsEav();
        const int sav = p.GetNumSymsSav();
        KvSdiSymbolPtr cur(out, 0, int32_t(int64_t(n) * spl), UsbBitsOfFormat(fmt));
        for (int i = 0; i < n; ++i) {
            const int line = pars.m_StartLine + i;
            const int base = i * spl;
            const uint16_t xe = uint16_t(p.GetXyzWord(line, true));
            const uint16_t xs = uint16_t(p.GetXyzWord(line, false));
            cur.m_Position = base;
            if (hd) {
                // HD interleaves C and Y, so each timing and line number word appears twice in a
                // row, once for each stream.
                UsbPutWords(cur, 0, {0x3FF, 0x3FF, 0, 0, 0, 0, xe, xe});
                const auto ln0 = uint16_t(((line & 0x7F) << 2) | ((line & 0x40) == 0 ? 0x200 : 0));
                const auto ln1 = uint16_t((((line >> 7) & 0xF) << 2) | 0x200);
                UsbPutWords(cur, 8, {ln0, ln0, ln1, ln1, 0, 0, 0, 0});
            } else {
                UsbPutWords(cur, 0, {0x3FF, 0, 0, xe});
            }
            // How many symbols really arrived for this line; the buffers reserve a fixed width per
            // line, so the count has to travel with the data.
            const auto& counts = slot->m_LineCounts[size_t(line)];
            cur.m_Position = base + eav;
            const uint16_t* h = slot->m_Hanc.data();
            if (hd) {
                const size_t half = size_t(hanc / 2);
                WriteCySymbols(cur, h + size_t(line - 1) * half, int(counts[0]),
                               h + size_t(lines) * half + size_t(line - 1) * half, int(counts[1]), hanc);
            } else {
                WriteSymbols(cur, h + size_t(line - 1) * size_t(hanc), int(counts[0]), hanc);
            }
            cur.m_Position = base + eav + hanc;
            if (hd)
                UsbPutWords(cur, 0, {0x3FF, 0x3FF, 0, 0, 0, 0, xs, xs});
            else
                UsbPutWords(cur, 0, {0x3FF, 0, 0, xs});
            const int act = base + eav + hanc + sav;
            cur.m_Position = act;
            if (p.IsVbiLine(line)) {
                const uint16_t* v = slot->m_Vanc.data();
                // Vertical-interval lines are stored close together, so the place of a line is the
                // number of such lines before it, not its line number.
                const size_t at = size_t(m_VbiIndex[size_t(line)]);
                if (hd) {
                    const size_t half = size_t(vsyms / 2);
                    // Taken from the buffer's size, because the C half begins after the Y halves
                    // of all the stored lines.
                    const size_t vbiLines = slot->m_Vanc.size() / size_t(vsyms);
                    WriteCySymbols(cur, v + at * half, int(counts[2]),
                                   v + vbiLines * half + at * half, int(counts[3]), vsyms);
                } else {
                    WriteSymbols(cur, v + at * size_t(vsyms), int(counts[2]), vsyms);
                }
            } else {
                const int field = p.GetFieldOfLine(line);
                // Same row order as in ReadVideo, field 2 behind field 1, as kind 3 holds active
                // video alone.
                const int row = line - p.GetFirstVideoLine(field) + (field == 2 ? p.GetNumVideoLines(1) : 0);
                const int64_t bit = int64_t(row) * vsyms * 10;
                if (fmt == kUsbFmt10)
                    CopyPacked10(out, int64_t(act) * 10, src, vsyms, bit);
                else if (fmt == kUsbFmt16)
                    Unpack10To16(reinterpret_cast<uint16_t*>(out) + act, src, vsyms, bit);
                else
                    Unpack10To8(out + act, src, vsyms, bit);
            }
        }
        break;
    }
    default:
        return KVAPI_E_UNSUP_FORMAT;
    }
    pars.m_BufSize = size;
    return KVAPI_OK;
}

// Kinds that carry ANC apart from the video go through an AncBuilder fed from the slot's cache;
// whole-frame kinds are cut straight from the payload. The slot lock covers both ways, so the
// cache cannot be refilled by the receive thread during the build.
KVAPI_RESULT HdChannelUsb::ReadAncArea(KvFrameBufTrParsAnc2& pars, int)
{
    if (!m_ChannelHal)
        return KVAPI_E_NOT_ATTACHED;
    if (pars.m_Buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    int size = 0;
    if (const KVAPI_RESULT r = GetAncAreaSize(pars, &size); r != KVAPI_OK)
        return r;
    if (pars.m_BufSize < size)
        return KVAPI_E_BUF_TOO_SMALL;
    UsbFrameSlot* slot = nullptr;
    std::unique_lock<std::mutex> hold;
    if (const KVAPI_RESULT r = LockValidSlot(pars.m_Frame, hold, &slot); r != KVAPI_OK)
        return r;
    const MxFramePropsSdi& p = m_Props;
    if (!UsbLinesInFrame(p, pars.m_StartLine, pars.m_NumLines))
        return KVAPI_E_INVALID_LINE;
    const int fmt = pars.m_DataFormat;
    // Anything but 2 is taken as the vertical area, in agreement with the width chosen by
    // GetAncAreaSize.
    const int area = pars.m_AncArea == 2 ? 2 : 4;
    const int width = area == 2 ? p.GetNumSymsHanc(true) : p.GetNumSymsVideo();
    const int kind = slot->m_Kind;
    uint8_t* out = pars.m_Buffer;
    if (kind == 1 || (kind >= 3 && kind <= 6)) {
        std::unique_ptr<AncBuilder> builder = AncBuilder::Create(p, area);
        if (!builder)
            return KVAPI_E_OUT_OF_MEM;
        if (const KVAPI_RESULT r = builder->Prepare(0x80); r != KVAPI_OK)
            return r;
        IAncCache& cache = *slot->m_Cache;
        // The requested line range reaches the builder for the HD vertical area alone. BuildFrame
        // gets no range, so the length of its result does not follow from the request and is
        // compared with the buffer again before each copy.
        const KVAPI_RESULT built =
            p.IsHd() && area == 4 ? builder->BuildLines(cache, pars.m_StartLine, pars.m_NumLines)
                                  : builder->BuildFrame(cache, false, 0, KvVideoStandard(), -1);
        if (built != KVAPI_OK)
            return built;
        uint8_t* result = nullptr;
        int bytes = 0;
        if (const KVAPI_RESULT r = builder->GetResult(result, bytes, 32); r != KVAPI_OK)
            return r;
        // The builder's result is in 16-bit words, whatever format the caller wants; packing or
        // narrowing happens below.
        const int syms = bytes / 2;
        std::vector<uint16_t> words(static_cast<size_t>(syms));
        std::memcpy(words.data(), result, size_t(syms) * 2);
        if (fmt == kUsbFmt10) {
            if (int64_t(syms) * 10 > int64_t(pars.m_BufSize) * 8)
                return KVAPI_E_INTERNAL;
            // Packing works on whole 32-bit words, so it goes to a temporary buffer and just the
            // bytes in use are copied: 100 symbols are 1000 bits, packed in 32 words or 128 bytes,
            // of which 125 reach the caller.
            std::vector<uint32_t> packed(size_t((int64_t(syms) * 10 + 31) / 32));
            Pack16To10(packed.data(), words.data(), syms);
            std::memcpy(out, packed.data(), size_t((int64_t(syms) * 10 + 7) / 8));
        } else if (fmt == kUsbFmt16) {
            if (pars.m_BufSize < bytes)
                return KVAPI_E_INTERNAL;
            std::memcpy(out, words.data(), size_t(syms) * 2);
        } else if (fmt == kUsbFmt8) {
            if (pars.m_BufSize < bytes / 2)
                return KVAPI_E_INTERNAL;
            // Drops the two low bits of each 10-bit symbol: 0x200 becomes 0x80 and 0x3FF becomes
            // 0xFF.
            for (int i = 0; i < syms; ++i)
                out[i] = uint8_t(words[size_t(i)] >> 2);
        }
        pars.m_BufSize = size;
        return KVAPI_OK;
    }
    const int spl = p.GetNumSymsPerLine();
    // The horizontal area starts with the line itself, the vertical one where the active part
    // begins.
    const int skip = area == 4 ? p.GetNumSymsHanc(true) : 0;
    const uint8_t* src = slot->m_Payload.data();
    if (kind == 2) {
        if (fmt == kUsbFmt10)
            std::memset(out, 0, size_t(size));
        for (int l = 0; l < pars.m_NumLines; ++l) {
            const int64_t bit = (int64_t(pars.m_StartLine - 1 + l) * spl + skip) * 10;
            if (fmt == kUsbFmt10)
                CopyPacked10(out, int64_t(l) * width * 10, src, width, bit);
            else if (fmt == kUsbFmt16)
                Unpack10To16(reinterpret_cast<uint16_t*>(out) + int64_t(l) * width, src, width, bit);
            else if (fmt == kUsbFmt8)
                Unpack10To8(out + int64_t(l) * width, src, width, bit);
        }
    } else if (kind == 15) {
        // One byte per symbol in this kind, so a line is a plain copy and other depths are
        // refused.
        if (fmt != kUsbFmt8)
            return KVAPI_E_UNSUP_FORMAT;
        for (int l = 0; l < pars.m_NumLines; ++l)
            std::memcpy(out + int64_t(l) * width,
                        src + int64_t(pars.m_StartLine - 1 + l) * spl + skip, size_t(width));
    } else {
        return KVAPI_E_UNSUP_FORMAT;
    }
    // Reports the rounded size, padding included, as the other reads of this channel do.
    pars.m_BufSize = size;
    return KVAPI_OK;
}

} // namespace Kvapi
