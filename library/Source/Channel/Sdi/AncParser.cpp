/*
 * Walks the 10-bit words of HANC and VANC buffers from one timing reference to the next, records
 * the packet headers it meets in an AncCacheToc, and reads payload or audio back through those
 * entries. SD and contiguous buffers are read with stride 1, interleaved HD buffers with stride 2,
 * one pass per stream. Parse checks the first timing reference and hands the position after it to
 * AncScan. Entries point into the symbol buffer instead of copying it, so the buffer must stay
 * alive and unchanged until extraction is done.
 */
#include "Channel/Sdi/AncParser.h"

#include <algorithm>

#include "AncPacket.h"
#include "Channel/Sdi/AncCacheToc.h"
#include "Channel/Sdi/AncWords.h"

namespace Kvapi {

namespace {

// One word stream of a symbol buffer: every symbol of an SD or contiguous buffer, or
// every second symbol of an interleaved HD buffer.
struct AncStreamView
{
    const uint16_t* m_Base;
    int m_Stride;
    int m_Len;
    uint16_t operator[](int i) const { return m_Base[static_cast<ptrdiff_t>(i) * m_Stride]; }
};

AncStreamView AncMakeView(const uint16_t* buffer, int numSymbols, bool interleaved, int stream)
{
    if (!interleaved)
        return {buffer, 1, numSymbols};
    const int first = stream == 2 ? 1 : 0;
    // Rounded so that an odd last symbol goes to stream 1: 9 symbols give stream 1 five words and
    // stream 2 four.
    return {buffer + first, 2, std::max(0, (numSymbols - first + 1) / 2)};
}

// The scanner's view, with the stride known at compile time.
template <int kStride>
struct AncScanView
{
    const uint16_t* m_Base;
    int m_Len;
    uint16_t operator[](int i) const { return m_Base[static_cast<ptrdiff_t>(i) * kStride]; }
};

enum class AncFind { None, Packet, Trs, Stop };

template <class View>
AncFind AncClassify(const View& s, int q)
{
    if (q + 2 >= s.m_Len)
        return AncFind::None;
    // A header counts only if its DC word at q + 5 lies inside the stream, because the scanner
    // reads it without a further check.
    if (AncIsZero(s[q]) && AncIsOnes(s[q + 1]) && AncIsOnes(s[q + 2]))
        return q + 5 < s.m_Len ? AncFind::Packet : AncFind::None;
    if (!AncIsOnes(s[q]))
        return AncFind::None;
    // Four all-ones words in a row cannot open a timing reference; the scanner takes them as the
    // end of the data.
    if (q + 3 < s.m_Len && AncIsOnes(s[q + 1]) && AncIsOnes(s[q + 2]) && AncIsOnes(s[q + 3]))
        return AncFind::Stop;
    // Only the first zero is tested here. The scanner checks the second and ends the parse if it
    // is missing.
    if (AncIsZero(s[q + 1]))
        return AncFind::Trs;
    return AncFind::None;
}

int AncLineFromLn(uint16_t ln0, uint16_t ln1)
{
    return ((ln0 >> 2) & 0x7F) | (((ln1 >> 2) & 0xF) << 7);
}

struct AncScanArgs
{
    const uint16_t* m_Buffer;
    int m_NumSymbols;
    int m_Type;
    int m_Stream;  // -1 SD
    bool m_Hd;
};

// Scans from pos (just after the first timing reference) to the end of the stream.
template <class View>
KVAPI_RESULT AncScanIn(const View& s, const AncScanArgs& a, int pos, int line, AncCacheToc& toc)
{
    const bool hanc = a.m_Type == kAncTypeHanc;
    const int endMark = s.m_Len - (a.m_Hd ? 3 : 4);
    while (pos <= endMark) {
        // A packet header (000 3FF 3FF) and a timing reference (3FF 000 000) both open with three
        // words of all zeros or all ones, so probing every third word cannot step over one. From
        // pos 10 the probes are 12, 15 and 18; a header at 14 is hit at 15.
        int h = pos + 2;
        while (h < s.m_Len && !AncIsZero(s[h]) && !AncIsOnes(s[h]))
            h += 3;
        if (h >= s.m_Len)
            return KVAPI_OK;
        AncFind kind = AncFind::None;
        // The probe may have hit the first, second or third word of the mark, so the starts h - 2
        // to h are tried, earliest first. The lower bound pos keeps words already consumed out of
        // the test.
        int q = std::max(pos, h - 2);
        for (; q <= h; ++q) {
            kind = AncClassify(s, q);
            if (kind != AncFind::None)
                break;
        }
        switch (kind) {
        case AncFind::None:
            // Starts up to and including h are ruled out by now.
            pos = h + 1;
            break;
        case AncFind::Stop:
            return KVAPI_OK;
        case AncFind::Packet: {
            AncTocEntry e;
            e.m_Buffer = a.m_Buffer;
            e.m_BufSize = a.m_NumSymbols;
            e.m_Offset = q;
            e.m_Did = s[q + 3] & 0xFF;
            e.m_Sdid = s[q + 4] & 0xFF;
            // The 7 are three ADF words, DID, SDID, DC and checksum. DC 24 gives 31, and the scan
            // resumes at q + 31, so payload words are never searched for marks. The body may run
            // past the buffer end; AncExtract clips it.
            e.m_Length = (s[q + 5] & 0xFF) + 7;
            e.m_Line = line;
            e.m_Stream = a.m_Stream;
            e.m_Type = a.m_Type;
            // A table that takes no more entries ends the scan, and the entries added before stay
            // in it.
            if (auto r = toc.AddEntry(e); r != KVAPI_OK)
                return r;
            pos = q + e.m_Length;
            break;
        }
        case AncFind::Trs:
            if (q + 3 >= s.m_Len || !AncIsZero(s[q + 2]))
                return KVAPI_OK;
            if (!a.m_Hd) {
                if (hanc) {
                    // The mark found in a HANC buffer is the SAV that closes the line, so the next
                    // line's EAV has to follow at once: SAV at q, EAV at q + 4, first HANC word at
                    // q + 8.
                    if (q + 7 >= s.m_Len || !AncIsOnes(s[q + 4]) || !AncIsZero(s[q + 5])
                        || !AncIsZero(s[q + 6]))
                        return KVAPI_OK;
                    pos = q + 8;
                } else {
                    pos = q + 4;
                }
                if (pos > endMark)
                    return KVAPI_OK;
                ++line;
            } else if (hanc) {
                // Bit 6 of the fourth word is H, which is set in an EAV. Two line number words and
                // two CRC words follow the HD EAV, which puts the first HANC word at q + 12.
                if (q + 12 > s.m_Len || !AncIsOnes(s[q + 4]) || !AncIsZero(s[q + 5])
                    || !AncIsZero(s[q + 6]) || !(s[q + 7] & 0x40))
                    return KVAPI_OK;
                // The line comes from the buffer and is not counted, so skipped lines do not shift
                // the numbers.
                line = AncLineFromLn(s[q + 8], s[q + 9]);
                pos = q + 12;
            } else {
                // Bit 9 is one in a valid timing reference. Without it the call fails, but entries
                // already found remain in the table.
                if (!(s[q + 3] & 0x200))
                    return KVAPI_E_OUT_OF_SYNC;
                pos = q + 4;
                ++line;
            }
            break;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT AncScan(const AncStreamView& s, const AncScanArgs& a, int pos, int line,
                     AncCacheToc& toc)
{
    // Picks the stride once, so that the inner loop multiplies by a constant.
    if (s.m_Stride == 1)
        return AncScanIn(AncScanView<1>{s.m_Base, s.m_Len}, a, pos, line, toc);
    return AncScanIn(AncScanView<2>{s.m_Base, s.m_Len}, a, pos, line, toc);
}

// ADF, DID, SDID and DC in the stream at q.
bool AncHasHeader(const AncStreamView& s, int q)
{
    return q >= 0 && q + 6 <= s.m_Len && AncIsZero(s[q]) && AncIsOnes(s[q + 1])
           && AncIsOnes(s[q + 2]);
}

// Leaves the packet untouched when no header stands at q. DID, SDID and DC lose their parity bits,
// while payload words are copied with all their bits.
KVAPI_RESULT AncExtract(AncPacket& packet, const AncStreamView& s, int q)
{
    if (!AncHasHeader(s, q))
        return KVAPI_E_INTERNAL;
    const int dc = s[q + 5] & 0xFF;
    packet.Resize(dc);
    packet.m_Did = s[q + 3] & 0xFF;
    packet.m_Sdid = s[q + 4] & 0xFF;
    // A packet cut off by the buffer end gives the words that are there: DC 24 with 20 words left
    // yields m_NumWords 20, and no checksum is read.
    const int n = std::min(dc, s.m_Len - (q + 6));
    uint16_t* out = packet.GetData();
    for (int i = 0; i < n; ++i)
        out[i] = s[q + 6 + i];
    packet.m_NumWords = n;
    if (q + 6 + n < s.m_Len)
        packet.m_Checksum = s[q + 6 + n] & 0x1FF;
    return KVAPI_OK;
}

AncStreamView AncEntryView(const AncTocEntry& e, bool contiguousHd)
{
    // SD entries carry stream -1 and so are read with stride 1. The flag must match the buffer
    // layout, because m_Offset counts words of the view chosen here.
    const bool interleaved = e.m_Stream >= 1 && !contiguousHd;
    return AncMakeView(e.m_Buffer, e.m_BufSize, interleaved, e.m_Stream);
}

// The 24 words of an ST 299-1 data packet up to its last channel word.
bool AncHasHdAudio(const AncStreamView& s, int q)
{
    // The channel words are q + 8 to q + 23, four per channel; what follows them is not needed, so
    // a packet cut after q + 23 still passes.
    return AncHasHeader(s, q) && (s[q + 5] & 0xFF) == 24 && q + 24 <= s.m_Len;
}

} // namespace

std::unique_ptr<AncParser> AncParser::Create(const KvVideoStandard& standard)
{
    if (standard.m_VidStd == KVAPI_VIDSTD_525I59_94 || standard.m_VidStd == KVAPI_VIDSTD_625I50)
        return std::make_unique<SdAncParser>();
    return std::make_unique<HdAncParser>();
}

KVAPI_RESULT SdAncParser::Parse(const uint16_t* buffer, int numSymbols, int, int type,
                                AncCacheToc& toc, int firstLine, int startOffset)
{
    if (!buffer)
        return KVAPI_E_INVALID_BUF;
    if (numSymbols < 5 || startOffset < 0 || numSymbols - startOffset < 5)
        return KVAPI_E_INVALID_SIZE;
    const AncStreamView s{buffer, 1, numSymbols};
    const int p = startOffset;
    if (!AncIsOnes(s[p]))
        return KVAPI_E_OUT_OF_SYNC;
    // A buffer that opens with all ones holds no lines: success with no entries.
    if (AncIsOnes(s[p + 1]) && AncIsOnes(s[p + 2]) && AncIsOnes(s[p + 3]))
        return KVAPI_OK;
    if (!AncIsZero(s[p + 1]) || !AncIsZero(s[p + 2]))
        return KVAPI_E_OUT_OF_SYNC;
    // SD words carry no line number, so lines are counted up from firstLine for both types.
    return AncScan(s, {buffer, numSymbols, type, -1, false}, p + 4, firstLine, toc);
}

KVAPI_RESULT HdAncParser::Parse(const uint16_t* buffer, int numSymbols, int format, int type,
                                AncCacheToc& toc, int firstLine, int startOffset)
{
    if (!buffer)
        return KVAPI_E_INVALID_BUF;
    if (numSymbols < 9)
        return KVAPI_E_INVALID_SIZE;
    // The entries of stream 1 go in before those of stream 2, and a failure in stream 1 leaves
    // stream 2 unparsed.
    if (auto r = ParseStream(buffer, numSymbols, format, type, toc, 1, firstLine, startOffset);
        r != KVAPI_OK)
        return r;
    return ParseStream(buffer, numSymbols, format, type, toc, 2, firstLine, startOffset);
}

KVAPI_RESULT HdAncParser::ParseStream(const uint16_t* buffer, int numSymbols, int, int type,
                                      AncCacheToc& toc, int stream, int firstLine,
                                      int startOffset)
{
    if (!buffer)
        return KVAPI_E_INVALID_BUF;
    if (numSymbols < 9 || startOffset < 0)
        return KVAPI_E_INVALID_SIZE;
    const AncStreamView s = AncMakeView(buffer, numSymbols, true, stream);
    // startOffset counts symbols of the interleaved buffer, so offset 8 is word 4 in either
    // stream.
    const int p = startOffset / 2;
    if (p + 4 > s.m_Len)
        return KVAPI_E_INVALID_SIZE;
    if (!AncIsOnes(s[p]))
        return KVAPI_E_OUT_OF_SYNC;
    if (AncIsOnes(s[p + 1]) && AncIsOnes(s[p + 2]) && AncIsOnes(s[p + 3]))
        return KVAPI_OK;
    if (!AncIsZero(s[p + 1]) || !AncIsZero(s[p + 2]))
        return KVAPI_E_OUT_OF_SYNC;
    const AncScanArgs args{buffer, numSymbols, type, stream, true};
    if (type == kAncTypeHanc) {
        // Eight words must be there: EAV, two line number words and two CRC words. In this branch
        // firstLine is not used.
        if (!(s[p + 3] & 0x40) || p + 8 > s.m_Len)
            return KVAPI_E_OUT_OF_SYNC;
        return AncScan(s, args, p + 8, AncLineFromLn(s[p + 4], s[p + 5]), toc);
    }
    if (!(s[p + 3] & 0x200))
        return KVAPI_E_OUT_OF_SYNC;
    return AncScan(s, args, p + 4, firstLine, toc);
}

KVAPI_RESULT AncParser::ExtractPacket(AncPacket& packet, const uint16_t* buffer, int position,
                                      int numSymbols)
{
    if (!buffer)
        return KVAPI_E_INTERNAL;
    return AncExtract(packet, AncMakeView(buffer, numSymbols, false, -1), position);
}

KVAPI_RESULT AncParser::ExtractPacketHd(AncPacket& packet, const uint16_t* buffer,
                                        int position, int stream, int numSymbols)
{
    if (!buffer)
        return KVAPI_E_INTERNAL;
    return AncExtract(packet, AncMakeView(buffer, numSymbols, true, stream), position);
}

KVAPI_RESULT AncParser::ExtractPacket(AncPacket& packet, const AncTocEntry& entry,
                                      bool contiguousHd)
{
    if (!entry.m_Buffer)
        return KVAPI_E_INTERNAL;
    if (auto r = AncExtract(packet, AncEntryView(entry, contiguousHd), entry.m_Offset);
        r != KVAPI_OK)
        return r;
    // The packet's own words do not tell the line; it is known only from the entry.
    packet.m_Line = entry.m_Line;
    return KVAPI_OK;
}

// Returns the position after the sample. The value 0x123456 becomes 34 12 in format 0, losing its
// low byte, 56 34 12 in format 1 and 00 56 34 12 otherwise.
uint8_t* AncParser::WriteSample(uint8_t* out, int32_t value24, int format)
{
    const uint32_t v = static_cast<uint32_t>(value24) & 0xFFFFFFu;
    if (format == 0) {
        out[0] = static_cast<uint8_t>(v >> 8);
        out[1] = static_cast<uint8_t>(v >> 16);
        return out + 2;
    }
    if (format == 1) {
        out[0] = static_cast<uint8_t>(v);
        out[1] = static_cast<uint8_t>(v >> 8);
        out[2] = static_cast<uint8_t>(v >> 16);
        return out + 3;
    }
    out[0] = 0;
    out[1] = static_cast<uint8_t>(v);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v >> 16);
    return out + 4;
}

// Each sample takes three words. Bits 0..3 of channelMask select the channels within the packet's
// group. Since out is passed by value, the caller advances its own pointer by numWritten samples.
KVAPI_RESULT AncParser::ExtractSdAudio(uint8_t* out, int capacity, int channelMask, int format,
                                       const AncTocEntry& entry, int& numWritten,
                                       int& foundMask)
{
    numWritten = 0;
    foundMask = 0;
    if (!out)
        return KVAPI_E_INVALID_BUF;
    if (!entry.m_Buffer)
        return KVAPI_E_INTERNAL;
    const AncStreamView s = AncMakeView(entry.m_Buffer, entry.m_BufSize, false, -1);
    const int q = entry.m_Offset;
    if (!AncHasHeader(s, q))
        return KVAPI_E_INTERNAL;
    const int dc = s[q + 5] & 0xFF;
    const int end = std::min(q + 6 + dc, s.m_Len);
    // An incomplete group of one or two words at the end is ignored.
    for (int x = q + 6; x + 3 <= end; x += 3) {
        const uint16_t w0 = s[x], w1 = s[x + 1], w2 = s[x + 2];
        // Bit 5 of the third word is the validity flag; set means the sample is not valid.
        if (w2 & 0x20)
            continue;
        const int ch = (w0 >> 1) & 3;
        if (!(channelMask & (1 << ch)))
            continue;
        // On this failure numWritten and foundMask still describe the samples already stored.
        if (numWritten >= capacity)
            return KVAPI_E_BUF_TOO_SMALL;
        // The 20 audio bits are 6 from w0, 9 from w1 and 5 from w2. They land in bits 4..23, so
        // the low four bits of the 24-bit value are zero.
        const int32_t v = ((w0 & 0x1F8) << 1) | ((w1 & 0x1FF) << 10) | ((w2 & 0x1F) << 19);
        out = WriteSample(out, v, format);
        ++numWritten;
        foundMask |= 1 << ch;
    }
    return KVAPI_OK;
}

KVAPI_RESULT AncParser::GetHdAudioChannels(const AncTocEntry& entry, bool contiguousHd,
                                           int& mask)
{
    mask = 0;
    if (!entry.m_Buffer)
        return KVAPI_E_INTERNAL;
    const AncStreamView s = AncEntryView(entry, contiguousHd);
    if (!AncHasHdAudio(s, entry.m_Offset))
        return KVAPI_E_INTERNAL;
    // The flag sits in the last word of each channel, at offsets 11, 15, 19 and 23; a clear bit 4
    // means valid.
    for (int n = 0; n < 4; ++n)
        if (!(s[entry.m_Offset + 11 + 4 * n] & 0x10))
            mask |= 1 << n;
    return KVAPI_OK;
}

// Joins 4, 8, 8 and 4 bits from four words, lowest first. The result lies in 0..0xFFFFFF and is
// not sign-extended.
int32_t AncParser::GetHdAudioSample(const AncTocEntry& entry, bool contiguousHd, int channel)
{
    const AncStreamView s = AncEntryView(entry, contiguousHd);
    const int q = entry.m_Offset + 8 + 4 * (channel - 1);
    // Bad arguments give 0, which looks the same as a silent sample.
    if (!entry.m_Buffer || channel < 1 || channel > 4 || !AncHasHdAudio(s, entry.m_Offset))
        return 0;
    return ((s[q] >> 4) & 0xF) | ((s[q + 1] & 0xFF) << 4) | ((s[q + 2] & 0xFF) << 12)
           | ((s[q + 3] & 0xF) << 20);
}

} // namespace Kvapi
