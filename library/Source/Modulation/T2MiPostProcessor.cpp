/*
 * Passes a transport stream on packet by packet while adding PAT, PMT and PCR packets. Each
 * insertion raises m_Compensation, and each null packet swallowed later lowers it, so the output
 * returns to the input's packet count. Process drives this for every packet and also sends those
 * of the first T2-MI PID through TrackHeaders, which follows headers across packet borders to
 * count superframes. Init comes first, then SetOutput, then Process.
 */
#include "Modulation/T2MiPostProcessor.h"

#include <algorithm>
#include <cstring>

namespace Kvapi {

namespace {

constexpr int kT2MiPostTableRate = 15040;  // bits of 10 packets: tables ten times a second
constexpr int kT2MiPostPcrMs = 40;
constexpr int kT2MiHdrBytes = 6;

} // namespace

void T2MiPostProcessor::Init(int tsRate, bool dropNulls, int t2miPid, int t2miPid2, int pcrPid, int pmtPid)
{
    if (tsRate <= 0)
        tsRate = kDefaultRate;
    m_Pat.Clear();
    m_Pmt.Clear();
    if (pmtPid == -1) {
        m_PatInterval = m_PmtInterval = -1;
    } else {
        if (pcrPid == -1)
            pcrPid = kTsNullPid;
        m_Pat.Build(1, pmtPid, 1);
        // 72000000 / 15040 gives 4787. InsertTable lets that many packets pass between two tables,
        // so one goes out every 4788 packets, about 100 ms.
        m_PatInterval = m_PmtInterval = tsRate / kT2MiPostTableRate;
        // Starting beyond the interval makes both tables due at the first packet.
        m_PatCounter = m_PmtCounter = m_PatInterval + 1;
        // Two 5-byte stream entries: type, PID under three set bits, and an empty descriptor
        // length. The second is used only when t2miPid2 is not negative.
        uint8_t loop[10] = {0x06, uint8_t(0xE0 | ((t2miPid >> 8) & 0x1F)), uint8_t(t2miPid), 0xF0, 0x00,
                            0x06, uint8_t(0xE0 | ((t2miPid2 >> 8) & 0x1F)), uint8_t(t2miPid2), 0xF0, 0x00};
        m_Pmt.Build(1, pmtPid, pcrPid, t2miPid2 >= 0 ? 10 : 5, loop);
    }
    m_Pcr.Init(pcrPid, tsRate, kT2MiPostPcrMs);
    m_Compensation = 0;
    m_DropNulls = dropNulls;
    m_T2MiPid = t2miPid;
    m_T2MiPid2 = t2miPid2;
    m_LastSfIdx = 0;
    m_HdrCollected = -1;
    m_SfCount = 0;
    // Init drops the callback, so SetOutput has to follow it; until then Forward discards packets.
    m_Func = nullptr;
    m_Context = nullptr;
}

void T2MiPostProcessor::SetOutput(T2MiPacketFunc func, void* context)
{
    m_Func = func;
    m_Context = context;
}

void T2MiPostProcessor::Forward(const uint8_t* packet)
{
    if (m_Func != nullptr)
        m_Func(m_Context, packet, kTsPacketSize, m_SfCount);
}

bool T2MiPostProcessor::InsertTable(int interval, int& counter, bool isPat)
{
    if (interval < 0)
        return false;
    if (counter + 1 <= interval) {
        ++counter;
        return false;
    }
    counter = 0;
    if (!(isPat ? m_Pat.Insert(m_Scratch) : m_Pmt.Insert(m_Scratch)))
        return false;
    ++m_Compensation;
    // m_Scratch is reused by the next insertion, so its content holds only during the callback.
    Forward(m_Scratch);
    return true;
}

void T2MiPostProcessor::Process(const uint8_t* buffer, int length)
{
    if (buffer == nullptr)
        return;
    for (int at = 0; at + kTsPacketSize <= length; at += kTsPacketSize) {
        const uint8_t* p = buffer + at;
        const int pid = TsPid(p);
        if (pid == m_T2MiPid)
            TrackHeaders(p);
        // Packet times to report to the PCR inserter. A null swallowed as compensation counts 0
        // because the inserted packet it pays for was counted instead; one removed by m_DropNulls
        // still counts 1.
        int elapsed = 1;
        if (pid == kTsNullPid) {
            if (m_Compensation > 0) {
                --m_Compensation;
                elapsed = 0;
            } else if (!m_DropNulls) {
                Forward(p);
            }
        } else {
            // Packets of the second T2-MI PID are also treated as extra and paid for with nulls.
            if (m_T2MiPid2 >= 0 && pid == m_T2MiPid2)
                ++m_Compensation;
            Forward(p);
        }
        if (InsertTable(m_PatInterval, m_PatCounter, true))
            ++elapsed;
        if (InsertTable(m_PmtInterval, m_PmtCounter, false))
            ++elapsed;
        if (m_Pcr.Insert(m_Scratch, elapsed)) {
            ++m_Compensation;
            Forward(m_Scratch);
        }
    }
}

void T2MiPostProcessor::TrackHeaders(const uint8_t* p)
{
    const int afc = (p[3] >> 4) & 3;
    if ((afc & 1) == 0)
        return;
    int pos = 4;
    if ((afc & 2) != 0) {
        if (p[4] > 182) {
            m_HdrCollected = -1;
            return;
        }
        pos = 5 + p[4];
    }
    int cur;
    bool several;
    if (TsPusi(p)) {
        const int target = pos + 1 + p[pos];
        if (target >= kTsPacketSize) {
            m_HdrCollected = -1;
            return;
        }
        // Without sync, reading starts at the pointer target. With part of a header collected, it
        // goes on right after the pointer byte.
        if (m_HdrCollected < 0) {
            cur = target;
            m_HdrCollected = 0;
        } else {
            cur = pos + 1;
        }
        several = true;
    } else {
        if (m_HdrCollected < 0)
            return;
        cur = pos;
        several = false;
    }
    for (;;) {
        const int take = std::min(kT2MiHdrBytes - m_HdrCollected, kTsPacketSize - cur);
        std::memcpy(m_Hdr + m_HdrCollected, p + cur, size_t(take));
        m_HdrCollected += take;
        cur += take;
        if (m_HdrCollected < kT2MiHdrBytes)
            return;
        if (m_Hdr[0] == 0x00) {
            const int s = m_Hdr[2] >> 4;
            // An index one behind the last is ignored, so a late packet does not count a
            // superframe twice. After 5, a 6 counts and a 4 does not; after 0, a 15 does not.
            if (s != m_LastSfIdx && m_LastSfIdx != (s + 1) % 16) {
                ++m_SfCount;
                m_LastSfIdx = s;
            }
        }
        const int bits = (m_Hdr[4] << 8) | m_Hdr[5];
        // Skips payload and CRC: 1000 bits are 125 + 4 = 129 bytes. If that leaves this packet,
        // sync is given up until the next packet with a start, whose pointer locates the header.
        const int next = cur + (bits + 7) / 8 + 4;
        if (next < kTsPacketSize && several) {
            cur = next;
            m_HdrCollected = 0;
            continue;
        }
        m_HdrCollected = -1;
        return;
    }
}

} // namespace Kvapi
