/*
 * Builds PAT, PMT and SDT sections as complete transport packets and copies them over packets of a
 * passing stream. Each Build lays down a packet header, the section and its CRC, and marks the
 * packet valid; Insert then copies that packet and patches the continuity counter in the copy
 * alone. Build leaves the counter as it is, so a section can be rebuilt in mid-stream without a
 * jump, while Clear restarts it at 0. The SDT table holds many such packets and plays them out in
 * turn, putting one common counter over those of its slots.
 */
#include "Modulation/PsiInserters.h"

#include <cstring>

namespace Kvapi {

namespace {

constexpr int kSdtPid = 0x0011;
// The largest loops that still fit one packet: 17 bytes before the PMT loop + 167 + 4 of CRC =
// 188, and 16 + 168 + 4 = 188 for the SDT.
constexpr int kPmtMaxLoop = 167;
constexpr int kSdtMaxLoop = 168;

void PsiHeader(uint8_t* p, int pid)
{
    // The 0xFF fill doubles as the stuffing after the section. Byte 1 sets the payload start flag
    // with the top five PID bits, byte 3 means payload only with counter 0, and byte 4 is a zero
    // pointer field, so the section starts at byte 5.
    std::memset(p, 0xFF, kTsPacketSize);
    p[0] = kTsSyncByte;
    p[1] = uint8_t(0x40 | ((pid >> 8) & 0x1F));
    p[2] = uint8_t(pid);
    p[3] = 0x10;
    p[4] = 0x00;
}

// CRC over the section from byte 5 up to `crcAt`, written at `crcAt`.
void PsiFinish(uint8_t* p, int crcAt) { TsPutCrc(p + crcAt, TsCrc32(p + 5, crcAt - 5)); }

bool PsiInsert(const uint8_t* own, int32_t& cc, bool valid, uint8_t* packet)
{
    if (!valid)
        return false;
    std::memcpy(packet, own, kTsPacketSize);
    // Only the low four bits go into the packet, so counter 16 is sent as 0. An invalid inserter
    // returns before this point and uses up no counter value.
    packet[3] = uint8_t((packet[3] & 0xF0) | (cc & 0x0F));
    ++cc;
    return true;
}

} // namespace

bool PatInserter::Build(int programNumber, int pmtPid, int tsId)
{
    if (programNumber == -1 || pmtPid == -1 || tsId == -1) {
        m_Valid = false;
        return false;
    }
    uint8_t* p = m_Packet;
    PsiHeader(p, 0x0000);
    // The length byte 0x11 is 17: the 13 bytes that follow the length field here plus 4 of CRC.
    // The 16 bytes fill positions 5 to 20, which puts the CRC at 21.
    const uint8_t section[16] = {0x00, 0xB0, 0x11, uint8_t(tsId >> 8), uint8_t(tsId), 0xC1, 0x00, 0x00,
                                 0x00, 0x00, 0xE0, 0x10, uint8_t(programNumber >> 8), uint8_t(programNumber),
                                 uint8_t(0xE0 | ((pmtPid >> 8) & 0x1F)), uint8_t(pmtPid)};
    std::memcpy(p + 5, section, sizeof section);
    PsiFinish(p, 21);
    m_Valid = true;
    return true;
}

void PatInserter::Clear()
{
    m_Valid = false;
    m_Cc = 0;
}

bool PatInserter::Insert(uint8_t* packet) { return PsiInsert(m_Packet, m_Cc, m_Valid, packet); }

bool PatInserter::Replace(uint8_t* packet)
{
    // The PID is not checked here; the caller passes only PAT packets. A continuation packet must
    // go, since its section has been replaced by the single-packet one.
    if (m_Valid && TsPusi(packet))
        return Insert(packet);
    TsMakeNullPacket(packet);
    return false;
}

bool PmtInserter::Build(int programNumber, int pmtPid, int pcrPid, int loopLength, const uint8_t* loop)
{
    if (loop == nullptr || loopLength <= 0) {
        m_Valid = false;
        return false;
    }
    if (loopLength > kPmtMaxLoop)
        return false;
    uint8_t* p = m_Packet;
    PsiHeader(p, pmtPid);
    // The length covers 9 further header bytes, the loop and 4 bytes of CRC, hence loopLength +
    // 13. At the limit of 167 that is 180, which still fits the one byte written. The program info
    // length is zero, so the loop follows at byte 17.
    const uint8_t head[12] = {0x02, 0xB0, uint8_t(loopLength + 13), uint8_t(programNumber >> 8),
                              uint8_t(programNumber), 0xC1, 0x00, 0x00, uint8_t(0xE0 | ((pcrPid >> 8) & 0x1F)),
                              uint8_t(pcrPid), 0xF0, 0x00};
    std::memcpy(p + 5, head, sizeof head);
    std::memcpy(p + 17, loop, size_t(loopLength));
    PsiFinish(p, 17 + loopLength);
    m_Valid = true;
    return true;
}

void PmtInserter::Clear()
{
    m_Valid = false;
    m_Cc = 0;
}

bool PmtInserter::Insert(uint8_t* packet) { return PsiInsert(m_Packet, m_Cc, m_Valid, packet); }

bool SdtInserter::Build(bool actual, int onid, int tsId, int loopLength, const uint8_t* loop)
{
    if (loop == nullptr || loopLength <= 0 || onid == -1 || tsId == -1) {
        m_Valid = false;
        return false;
    }
    if (loopLength > kSdtMaxLoop)
        return false;
    uint8_t* p = m_Packet;
    PsiHeader(p, kSdtPid);
    // Here 8 header bytes and the CRC are added to the loop, hence loopLength + 12.
    const uint8_t head[11] = {uint8_t(actual ? 0x42 : 0x46), 0xB0, uint8_t(loopLength + 12), uint8_t(tsId >> 8),
                              uint8_t(tsId), 0xC1, 0x00, 0x00, uint8_t(onid >> 8), uint8_t(onid), 0xFF};
    std::memcpy(p + 5, head, sizeof head);
    std::memcpy(p + 16, loop, size_t(loopLength));
    PsiFinish(p, 16 + loopLength);
    m_Valid = true;
    return true;
}

void SdtInserter::Clear()
{
    m_Valid = false;
    m_Cc = 0;
}

bool SdtInserter::Insert(uint8_t* packet) { return PsiInsert(m_Packet, m_Cc, m_Valid, packet); }

bool SdtTableIns::AddSection(bool actual, int onid, int tsId, int loopLength, const uint8_t* loop)
{
    if (m_NumSections >= kMaxSections)
        return false;
    m_Slots[m_NumSections].Build(actual, onid, tsId, loopLength, loop);
    ++m_NumSections;
    return true;
}

namespace {

// True when an SDT-PID packet starts a section whose table_id is 0x42.
bool SdtActualStart(const uint8_t* p)
{
    if (!TsPusi(p) || (p[3] & 0x10) == 0)
        return false;
    int pos = 4;
    if ((p[3] & 0x20) != 0) {
        // A longer adaptation field leaves no payload byte. With 182 the pointer field sits at 4 +
        // 1 + 182 = 187, the last byte of the packet.
        if (p[4] > 182)
            return false;
        pos += 1 + p[4];
    }
    if (pos >= kTsPacketSize)
        return false;
    // The pointer field skips the tail of a previous section: with no adaptation field and a
    // pointer of 0 the table_id is at byte 5. The range test comes first so that a large pointer
    // does not read past the packet.
    const int section = pos + 1 + p[pos];
    return section < kTsPacketSize && p[section] == 0x42;
}

} // namespace

bool SdtTableIns::Process(uint8_t* packet)
{
    const int pid = TsPid(packet);
    if (pid == kTsNullPid && !m_Cycling)
        return true;
    // The packet that starts a cycle is itself overwritten with the first slot below. A further
    // SDT-actual start during the cycle does not restart it but carries the next slot.
    if (pid == kSdtPid && !m_Cycling && m_NumSections > 0 && SdtActualStart(packet))
        m_Cycling = true;
    if (!m_Cycling) {
        if (pid == kSdtPid)
            TsMakeNullPacket(packet);
        return true;
    }
    // The slot's own counter is replaced, because all slots share one PID and the receiver expects
    // a single continuous count across them.
    if (m_Slots[m_Index].Insert(packet))
        packet[3] = uint8_t((packet[3] & 0xF0) | (m_Cc & 0x0F));
    else if (pid == kSdtPid)
        TsMakeNullPacket(packet);
    ++m_Cc;
    // With three stored sections the cycle takes three calls, and the third sets the index back to
    // 0 for the next trigger.
    if (++m_Index >= m_NumSections) {
        m_Index = 0;
        m_Cycling = false;
    }
    return true;
}

} // namespace Kvapi
