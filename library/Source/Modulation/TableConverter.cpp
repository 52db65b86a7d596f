/*
 * Filters and rewrites table sections inside TS packets, in place, by a list of rules. Process
 * walks the sections of a packet: EnterSection picks the rule and patches the header fields, and
 * the loop then runs through the body and replaces the CRC if something changed. The decision for
 * a section lives in members, since a section can span many packets, so packets have to arrive in
 * stream order. Packets without any kept section become null packets; the others get a continuity
 * counter of their own.
 */
#include "Modulation/TableConverter.h"

#include <algorithm>
#include <cstring>

namespace Kvapi {

TableConverter::TableConverter() : m_Rules(new TableConvRule[kMaxRules]) {}

bool TableConverter::AddRule(int tableId, int tableIdExt, int bytes8, int bytes10, int newTableId,
                             int newTableIdExt, int newBytes8, int newBytes10, bool keep, bool count)
{
    if (m_NumRules >= m_Capacity)
        return false;
    // Order matters: FindRule stops at the first match, so a rule matching everything hides those
    // added after it.
    m_Rules[size_t(m_NumRules++)] = {tableId,    tableIdExt,    bytes8,    bytes10, newTableId,
                                     newTableIdExt, newBytes8, newBytes10, keep,    count};
    return true;
}

bool TableConverter::FindRule(int tableId, int tableIdExt, int bytes8, int bytes10, int* newTableId,
                              int* newTableIdExt, int* newBytes8, int* newBytes10, bool* keep, bool* count) const
{
    // -1 in a rule matches anything. A field outside the packet also arrives as -1, so a rule
    // asking for a definite value there does not match.
    const auto matches = [](int32_t want, int have) { return want == -1 || want == have; };
    for (int i = 0; i < m_NumRules; ++i) {
        const TableConvRule& r = m_Rules[size_t(i)];
        if (matches(r.m_TableId, tableId) && matches(r.m_TableIdExt, tableIdExt) && matches(r.m_Bytes8, bytes8)
            && matches(r.m_Bytes10, bytes10)) {
            *newTableId = r.m_NewTableId;
            *newTableIdExt = r.m_NewTableIdExt;
            *newBytes8 = r.m_NewBytes8;
            *newBytes10 = r.m_NewBytes10;
            *keep = r.m_Keep;
            *count = r.m_Count;
            return true;
        }
    }
    *keep = false;
    *count = false;
    return false;
}

void TableConverter::EndSection()
{
    // m_ExpectedCc and m_OutCc are left alone because they belong to the packet sequence, not to
    // the section.
    m_InSection = false;
    m_Keep = false;
    m_Count = false;
    m_CrcRewrite = false;
    m_SectionLeft = -1;
    m_CrcLeft = 0;
}

namespace {

// A 16-bit section field at `at`, or -1 when it does not lie inside the packet.
int TableConvField16(const uint8_t* p, int at)
{
    return at + 1 < kTsPacketSize ? (p[at] << 8) | p[at + 1] : -1;
}

void TableConvPut16(uint8_t* p, int at, int value)
{
    if (value != -1 && at + 1 < kTsPacketSize) {
        p[at] = uint8_t(value >> 8);
        p[at + 1] = uint8_t(value);
    }
}

} // namespace

// Starts the section at `at` (at least 3 bytes inside the packet). Returns 1 when entered,
// 0 when the scan ends there.
int TableConverter::EnterSection(uint8_t* p, int at, bool& pktKeep, bool& pktCount, bool forceDrop)
{
    const int tableId = p[at];
    if (tableId == 0xFF)
        return 0;
    const int length = ((p[at + 1] & 0x0F) << 8) | p[at + 2];
    if (length < 4)  // no room for the CRC: not a section
        return 0;
    const int ext = TableConvField16(p, at + 3);
    const int b8 = TableConvField16(p, at + 8);
    const int b10 = TableConvField16(p, at + 10);
    int nTid = -1, nExt = -1, n8 = -1, n10 = -1;
    bool keep = false, count = false;
    const bool found = !forceDrop && FindRule(tableId, ext, b8, b10, &nTid, &nExt, &n8, &n10, &keep, &count);
    m_InSection = true;
    // The length field does not count the three bytes up to its own end: a length of 13 means 16
    // bytes, the last four being the CRC.
    m_SectionLeft = length + 3;
    m_CrcLeft = 4;
    m_CrcRewrite = false;
    m_Keep = found && keep;
    m_Count = found && count;
    // The flags collect over all sections of the packet, so one kept section is enough to keep it.
    pktKeep = pktKeep || m_Keep;
    pktCount = pktCount || m_Count;
    if (m_Keep) {
        const auto differs = [](int nv, int v) { return nv != -1 && nv != v; };
        // A new value of -1 leaves the field alone. If nothing differs, the section keeps its
        // original CRC.
        if (differs(nTid, tableId) || differs(nExt, ext) || differs(n8, b8) || differs(n10, b10)) {
            if (nTid != -1)
                p[at] = uint8_t(nTid);
            TableConvPut16(p, at + 3, nExt);
            TableConvPut16(p, at + 8, n8);
            TableConvPut16(p, at + 10, n10);
            // The fields are patched before any CRC is taken, and the position has not moved, so
            // Process computes it over the new bytes from the table id on.
            m_Crc = 0xFFFFFFFFu;
            m_CrcRewrite = true;
        }
    }
    return 1;
}

void TableConverter::Process(uint8_t* p)
{
    if (m_NumRules == 0) {
        TsMakeNullPacket(p);
        return;
    }
    if (p[0] != kTsSyncByte || (p[1] & 0x80) != 0) {
        EndSection();
        TsMakeNullPacket(p);
        return;
    }
    const int cc = p[3] & 0x0F;
    // After a gap the rest of the section is abandoned. This has to precede pktKeep below, or the
    // packet would be kept for a section that is no longer followed.
    if (m_InSection && cc != m_ExpectedCc)
        EndSection();
    m_ExpectedCc = (cc + 1) & 0x0F;
    bool pktKeep = m_InSection && m_Keep;
    bool pktCount = m_InSection && m_Count;
    const bool pusi = TsPusi(p);
    int keptStart = -1;     // first kept section start in this packet
    int droppedStart = -1;  // first dropped section start in this packet
    int pointerAt = -1;

    const int afc = (p[3] >> 4) & 3;
    int pos = 4;
    bool scan = (afc & 1) != 0;
    if ((afc & 2) != 0) {
        if (p[4] > 182)
            scan = false;
        pos = 5 + p[4];
    }
    if (scan) {
        if (pusi) {
            pointerAt = pos;
            const int target = pos + 1 + p[pos];
            // Inside a section only the pointer byte is skipped so its tail is handled first;
            // otherwise the scan jumps to the first new section.
            pos = m_InSection ? pos + 1 : target;
        } else if (!m_InSection) {
            scan = false;
        }
    }
    while (scan && pos < kTsPacketSize) {
        if (m_InSection) {
            const int room = kTsPacketSize - pos;
            // Everything but the last four bytes goes into the CRC. With 100 bytes left and 184 of
            // room, body is 96.
            const int body = std::min(room, std::max(0, m_SectionLeft - 4));
            if (m_CrcRewrite)
                m_Crc = TsCrc32(p + pos, body, m_Crc);
            pos += body;
            m_SectionLeft -= body;
            while (m_SectionLeft > 0 && pos < kTsPacketSize) {
                // Written most significant byte first: 4 left shifts by 24, 1 left by 0. The CRC
                // may be split between packets, as m_Crc and m_SectionLeft carry over.
                if (m_CrcRewrite)
                    p[pos] = uint8_t(m_Crc >> (8 * (m_SectionLeft - 1)));
                ++pos;
                --m_SectionLeft;
                m_CrcLeft = m_SectionLeft;
            }
            if (m_SectionLeft == 0)
                EndSection();
            continue;
        }
        // A section can begin only in a packet with the start flag, and its id and length need
        // three bytes.
        if (!pusi || kTsPacketSize - pos <= 2) {
            m_SectionLeft = -1;
            break;
        }
        // Once a dropped section started here, what follows in this packet is stuffed away,
        // so later sections go with it.
        if (EnterSection(p, pos, pktKeep, pktCount, droppedStart >= 0) == 0)
            break;
        if (m_Keep) {
            if (keptStart < 0)
                keptStart = pos;
        } else if (droppedStart < 0) {
            droppedStart = pos;
        }
    }

    if (!pktKeep) {
        TsMakeNullPacket(p);
    } else {
        if (droppedStart >= 0) {
            if (keptStart >= 0 && keptStart < droppedStart) {
                // A kept section before the dropped one: it stays whole, with its pointer.
                std::memset(p + droppedStart, 0xFF, size_t(kTsPacketSize - droppedStart));
            } else {
                // Only the tail of an earlier section is kept: no section starts here any more.
                p[1] = uint8_t(p[1] & ~0x40);
                // Without the start flag the pointer byte must go, so the tail moves down by one.
                // With pointerAt 4 and droppedStart 30, 25 bytes move to 4..28 and stuffing fills
                // 29..187.
                std::memmove(p + pointerAt, p + pointerAt + 1, size_t(droppedStart - pointerAt - 1));
                std::memset(p + droppedStart - 1, 0xFF, size_t(kTsPacketSize - droppedStart + 1));
            }
        }
        p[3] = uint8_t((p[3] & 0xF0) | (m_OutCc & 0x0F));
    }
    // Counting is separate from keeping: a packet that is kept but not counted leaves m_OutCc
    // unchanged, so the next kept packet carries the same number.
    if (pktCount)
        ++m_OutCc;
}

} // namespace Kvapi
