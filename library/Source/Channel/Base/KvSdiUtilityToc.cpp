// The table of contents of an uncompressed SD frame and the extractions over it.
#include <cstring>

#include "Channel/Sdi/KvSdiSymbolPtr.h"
#include "Channel/Base/KvSdiUtility.h"
#include "Channel/Sdi/SdiConvert.h"
#include "Channel/Sdi/SdiSdLines.h"

namespace Kvapi {

namespace {

const SdiSdLayout& TocLayout(uint32_t format)
{
    // Without the 625-line flag the frame is read with the 525-line layout.
    return (format & KV_SDI_625) ? kSdiLayout625 : kSdiLayout525;
}

int TocBits(uint32_t format)
{
    // The 16-bit flag must be tested before falling back to 10, because BuildFrameToc accepts
    // 16-bit frames only with the 10-bit flag set too.
    if (format & KV_SDI_8B)
        return 8;
    return (format & KV_SDI_16B) ? 16 : 10;
}

bool IsAncEntry(const KvSdiTocEntry& e)
{
    return e.m_EntryType == KvSdiTocEntry::ANC_HANC || e.m_EntryType == KvSdiTocEntry::ANC_VANC;
}

} // namespace

KvSdiSymbolPtr KvSdiUtility::LineCursor(int line) const
{
    const SdiSdLayout& l = TocLayout(m_FrameFlags);
    const int bits = TocBits(m_FrameFlags);
    // Lines of every width start on a byte.
    const size_t lineBytes = size_t(l.m_SymsPerLine) * size_t(bits) / 8;
    return KvSdiSymbolPtr(const_cast<uint8_t*>(m_FrameData) + size_t(line - 1) * lineBytes, 0,
                          l.m_SymsPerLine, bits);
}

void KvSdiUtility::AddTocEntry(const KvSdiTocEntry& e)
{
    // Entries beyond the capacity are dropped without an error, so a full table may not describe
    // the whole frame.
    if (m_TocCount < m_TocCapacity)
        m_TocEntries[size_t(m_TocCount++)] = e;
}

void KvSdiUtility::ScanAncPackets(const KvSdiSymbolPtr& line, int from, int type)
{
    // Positions wrap within the line; a chain of packets that comes round to where it
    // started would otherwise never end.
    int p = from;
    for (int covered = 0; covered < line.m_NumSymbols;) {
        // Packets must follow one another without a gap: the first place without the flag 0,
        // 0x3FF, 0x3FF ends the scan.
        if (line.ReadSymbol(p) != 0 || line.ReadSymbol(p + 1) != 0x3FF ||
            line.ReadSymbol(p + 2) != 0x3FF)
            return;
        KvSdiTocEntry e;
        e.m_EntryType = type;
        e.m_Line = m_CurLine;
        e.m_Field = m_CurField;
        e.m_Position = p % line.m_NumSymbols;
        // The DID keeps all ten bits, while SDID and data count are cut to eight. ExtractAudio
        // compares the whole value, so its caller must pass the DID with the two upper bits
        // included.
        e.m_Did = line.ReadSymbol(p + 3);
        e.m_Sdid = line.ReadSymbol(p + 4) & 0xFF;
        e.m_DataCount = line.ReadSymbol(p + 5) & 0xFF;
        e.m_AncType = (e.m_Did & 0x80) ? 1 : 2;
        // The length counts DID, SDID, data count, data and checksum, but not the three flag
        // words. A packet with 36 data words has length 40 and moves the scan on by 43.
        e.m_Length = e.m_DataCount + 4;
        AddTocEntry(e);
        const int step = 3 + 3 + e.m_DataCount + 1;
        covered += step;
        p = (p + step) % line.m_NumSymbols;
    }
}

KVAPI_RESULT KvSdiUtility::BuildFrameToc(const uint8_t* frame, int size, uint32_t format,
                                         int mask, const KvSdiTocEntry** entries, int* count)
{
    // Forgets the earlier frame first. A call refused by the checks below leaves none behind, and
    // GetFrameToc and the extractions then answer KVAPI_E_NO_FRAME.
    m_FrameData = nullptr;
    m_TocCount = 0;
    if (frame == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (entries == nullptr || count == nullptr)
        return KVAPI_E_INVALID_ARG;
    const bool eightBit = (format & KV_SDI_8B) != 0;
    const bool tenBit = (format & KV_SDI_10B) != 0;
    // Exactly one of the 8-bit and 10-bit flags must be set; the 16-bit flag may only accompany
    // the 10-bit one.
    if (!(format & KV_SDI_FULL) || (format & (KV_SDI_ACTVID | KV_SDI_COMPRESSED)) ||
        eightBit == tenBit || (eightBit && (format & KV_SDI_16B)))
        return KVAPI_E_UNSUP_FORMAT;
    // For 8-bit frames every mask bit other than video is refused.
    if (eightBit && (mask & ~kTocVideo))
        return KVAPI_E_NOT_SUPPORTED;
    if (size != GetSdiFrameSize(format))
        return KVAPI_E_INVALID_SIZE;
    // Allocated on the first accepted build and then reused, which is why a later build overwrites
    // entries handed out before.
    if (!m_TocEntries)
        m_TocEntries = std::make_unique<KvSdiTocEntry[]>(size_t(kTocCapacity));
    m_FrameData = frame;
    m_FrameSize = size;
    m_FrameFlags = format;
    m_TocMask = mask;
    const KVAPI_RESULT r = ScanToc();
    if (r != KVAPI_OK)
        return r;
    *entries = m_TocEntries.get();
    *count = m_TocCount;
    return KVAPI_OK;
}

KVAPI_RESULT KvSdiUtility::ScanToc()
{
    const SdiSdLayout& l = TocLayout(m_FrameFlags);
    const bool anc = (m_TocMask & kTocAnc) && !(m_FrameFlags & KV_SDI_8B);
    // Line and field are members rather than locals because ScanAncPackets copies them into each
    // entry it adds.
    for (m_CurLine = 1; m_CurLine <= l.m_Lines; ++m_CurLine) {
        KvSdiSymbolPtr c = LineCursor(m_CurLine);
        uint16_t status = 0;
        // The line must open with an EAV, which bit 0x040 marks; its bit 0x100 then gives the
        // field for the whole line.
        if (!ReadTrs(c, m_FrameFlags, &status) || !(status & 0x040))
            return KVAPI_E_OUT_OF_SYNC;
        m_CurField = (status & 0x100) ? 2 : 1;
        // The four symbols of the EAV are skipped, so horizontal packets must begin right after
        // it.
        if (anc)
            ScanAncPackets(c, 4, KvSdiTocEntry::ANC_HANC);
        c.m_Position = l.m_Sav;
        if (!ReadTrs(c, m_FrameFlags, &status))
            return KVAPI_E_OUT_OF_SYNC;
        // Back to the start of the line, because the positions given to ScanAncPackets count from
        // there.
        c.m_Position = 0;
        const uint16_t fieldBit = m_CurField == 2 ? 0x100 : 0;
        // A blanked line carries the blanking bit and the field of its EAV: 0x080 in field 1,
        // 0x180 in field 2. It may hold vertical packets but gets no video entry.
        if ((status & 0x1C0) == (0x080 | fieldBit)) {
            if (anc)
                ScanAncPackets(c, l.m_Sav + 4, KvSdiTocEntry::ANC_VANC);
            continue;
        }
        // What is left must be an active line of the same field, 0x000 or 0x100; an EAV in this
        // place or a change of field fails the frame.
        if ((status & 0x1C0) != fieldBit)
            return KVAPI_E_OUT_OF_SYNC;
        if (m_TocMask & kTocVideo) {
            KvSdiTocEntry e;
            e.m_EntryType = KvSdiTocEntry::VIDEO_LINE;
            e.m_Line = m_CurLine;
            e.m_Field = m_CurField;
            e.m_Position = l.m_Sav + 4;
            e.m_Length = kSdiActiveSyms;
            AddTocEntry(e);
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvSdiUtility::GetFrameToc(const KvSdiTocEntry** entries, int* count) const
{
    if (m_FrameData == nullptr)
        return KVAPI_E_NO_FRAME;
    if (entries == nullptr || count == nullptr)
        return KVAPI_E_INVALID_BUF;
    *entries = m_TocEntries.get();
    *count = m_TocCount;
    return KVAPI_OK;
}

KVAPI_RESULT KvSdiUtility::ExtractAncPacket(const KvSdiTocEntry* entry, uint16_t* out,
                                            int* capacity) const
{
    if (m_FrameData == nullptr)
        return KVAPI_E_NO_FRAME;
    if (out == nullptr || capacity == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (m_FrameFlags & KV_SDI_8B)
        return KVAPI_E_UNSUP_FORMAT;
    if (entry == nullptr || !IsAncEntry(*entry))
        return KVAPI_E_INVALID_TYPE;
    const SdiSdLayout& l = TocLayout(m_FrameFlags);
    if (entry->m_Line < 1 || entry->m_Line > l.m_Lines || entry->m_Length < 0)
        return KVAPI_E_INVALID_ARG;
    if (*capacity < entry->m_Length)
        return KVAPI_E_INVALID_SIZE;
    const KvSdiSymbolPtr c = LineCursor(entry->m_Line);
    // Adding 3 steps over the flag words, so the first word copied is the DID.
    for (int i = 0; i < entry->m_Length; ++i)
        out[i] = c.ReadSymbol(entry->m_Position + 3 + i);
    *capacity = entry->m_Length;
    return KVAPI_OK;
}

KVAPI_RESULT KvSdiUtility::ExtractAudio(int did, int* channelMask, int16_t* out,
                                        int* capacity) const
{
    if (m_FrameData == nullptr)
        return KVAPI_E_NO_FRAME;
    // Audio can be found only if the table was built with the ancillary bit in its mask.
    if (!(m_TocMask & kTocAnc) || m_TocCount == 0)
        return KVAPI_E_NO_SUCH_DATA;
    if (out == nullptr || capacity == nullptr || channelMask == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (m_FrameFlags & KV_SDI_8B)
        return KVAPI_E_UNSUP_FORMAT;
    const int wanted = *channelMask;
    int found = 0, n = 0;
    for (int k = 0; k < m_TocCount; ++k) {
        const KvSdiTocEntry& e = m_TocEntries[size_t(k)];
        if (!IsAncEntry(e) || e.m_Did != did)
            continue;
        const KvSdiSymbolPtr c = LineCursor(e.m_Line);
        // Each sample takes three data words, and adding 6 skips the flag, DID, SDID and data
        // count.
        for (int w = 0; w < e.m_DataCount; w += 3) {
            const int at = e.m_Position + 6 + w;
            const uint16_t x0 = c.ReadSymbol(at), x1 = c.ReadSymbol(at + 1), x2 = c.ReadSymbol(at + 2);
            // A sample with bit 5 set in its third word is left out and does not mark its channel
            // as found.
            if (x2 & 0x20)
                continue;
            // The channel is 0 to 3 within the packet's group, so only the low four bits of the
            // mask matter.
            const int channel = (x0 >> 1) & 3;
            if (!(wanted & (1 << channel)))
                continue;
            // The capacity counts samples. On this return the samples already written stay in the
            // output, but neither *capacity nor *channelMask is changed.
            if (n >= *capacity)
                return KVAPI_E_BUF_TOO_SMALL;
            // The sample is spread over the words: bits 7-8 of the first become bits 0-1, nine
            // bits of the second become bits 2-10, and five bits of the third become bits 11-15.
            // The words 0x180, 0x001 and 0x010 give 0x8007, which is -32761.
            out[n++] = int16_t(uint16_t(((x0 >> 7) & 3) | (x1 & 0x1FF) << 2 | (x2 & 0x1F) << 11));
            found |= 1 << channel;
        }
    }
    *capacity = n;
    *channelMask = found;
    return KVAPI_OK;
}

KVAPI_RESULT KvSdiUtility::ExtractVideoLine(const KvSdiTocEntry* entry, uint16_t* out,
                                            int* capacity) const
{
    if (m_FrameData == nullptr)
        return KVAPI_E_NO_FRAME;
    if (out == nullptr || capacity == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (entry == nullptr || entry->m_EntryType != KvSdiTocEntry::VIDEO_LINE)
        return KVAPI_E_INVALID_TYPE;
    const SdiSdLayout& l = TocLayout(m_FrameFlags);
    // A caller's entry may be changed: it must stay inside its line.
    if (entry->m_Line < 1 || entry->m_Line > l.m_Lines || entry->m_Position < 0 ||
        entry->m_Length < 0 || entry->m_Length % 2 != 0 ||
        entry->m_Position > l.m_SymsPerLine - entry->m_Length)
        return KVAPI_E_INVALID_ARG;
    // The capacity is in 16-bit units holding two samples each, so a line of 1440 samples needs
    // 720.
    if (*capacity < entry->m_Length / 2)
        return KVAPI_E_INVALID_SIZE;
    const KvSdiSymbolPtr c = LineCursor(entry->m_Line);
    uint8_t* dst = reinterpret_cast<uint8_t*>(out);
    const int bits = TocBits(m_FrameFlags);
    if (bits == 8) {
        std::memcpy(dst, c.m_pData + entry->m_Position, size_t(entry->m_Length));
    } else if (bits == 16) {
        // Dropping the two low bits keeps the top eight, so 0x3AC becomes 0xEB.
        for (int i = 0; i < entry->m_Length; ++i)
            dst[i] = uint8_t(c.ReadSymbol(entry->m_Position + i) >> 2);
    } else {
        // The start is passed as a bit offset, since a packed symbol need not begin on a byte.
        SdiConvert10To8(dst, c.m_pData, entry->m_Length, entry->m_Position * 10);
    }
    *capacity = entry->m_Length / 2;
    return KVAPI_OK;
}

KVAPI_RESULT KvSdiUtility::ExtractVideoField(uint16_t* out, int* capacity, int field,
                                             int stride) const
{
    if (m_FrameData == nullptr)
        return KVAPI_E_NO_FRAME;
    if (!(m_TocMask & kTocVideo) || m_TocCount == 0)
        return KVAPI_E_NO_SUCH_DATA;
    if (out == nullptr || capacity == nullptr)
        return KVAPI_E_INVALID_BUF;
    // A stride below -1 would step back in front of the output.
    if (stride < -1)
        return KVAPI_E_INVALID_ARG;
    int64_t remaining = *capacity;
    int64_t at = 0;
    for (int k = 0; k < m_TocCount; ++k) {
        const KvSdiTocEntry& e = m_TocEntries[size_t(k)];
        if (e.m_EntryType != KvSdiTocEntry::VIDEO_LINE || e.m_Field != field)
            continue;
        // Once a stride has used up more than the capacity, a further line is refused before
        // anything is written for it.
        int room = remaining < 0 ? -1 : int(remaining);
        if (room < 0)
            return KVAPI_E_INVALID_SIZE;
        const KVAPI_RESULT r = ExtractVideoLine(&e, out + at, &room);
        if (r != KVAPI_OK)
            return r;
        // The full stride is charged after the last line too. Two 720-unit lines at stride 1000
        // need 2000 units; with 1720 both are copied, but the rest is -280 and the call fails
        // below.
        const int64_t step = stride == -1 ? e.m_Length / 2 : stride;
        at += step;
        remaining -= step;
    }
    if (remaining < 0)
        return KVAPI_E_INVALID_BUF;
    *capacity = int(*capacity - remaining);
    return KVAPI_OK;
}

} // namespace Kvapi
