/*
 * Builds PCR-only packets and decides when one is due. Init must succeed first; it prepares the
 * fixed bytes and the threshold. Insert then adds up elapsed packets as bits times 27 MHz, which
 * compares with the interval without a division, and fills in the clock value once the threshold
 * is passed.
 */
#include "Modulation/PcrInserter.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Kvapi {

namespace {

constexpr int64_t kPcrBitsPerPacket = 1504LL * 27000000LL;  // one 188-byte packet, bits x 27 MHz
constexpr int64_t kPcrWrap = (int64_t(1) << 33) * 300;

} // namespace

bool PcrInserter::Init(int pid, int tsRate, int intervalMs)
{
    m_Valid = false;
    if (tsRate <= 0 || intervalMs <= 0 || unsigned(pid) > 8190u)
        return false;
    m_Acc = 0;
    m_Pcr = 0;
    m_TsRate = tsRate;
    // rate x interval x 27000 fits: both factors are below 2^31.
    m_Threshold = m_TsRate * int64_t(intervalMs) * 27000;
    uint8_t* p = m_Packet;
    std::memset(p, 0xFF, kTsPacketSize);
    p[0] = kTsSyncByte;
    p[1] = uint8_t((pid >> 8) & 0x1F);
    p[2] = uint8_t(pid);
    p[3] = 0x20;
    // 183 bytes of adaptation field follow this byte, which fills the packet: 4 + 1 + 183 = 188.
    p[4] = 0xB7;
    p[5] = 0x10;
    m_Valid = true;
    return true;
}

bool PcrInserter::Insert(uint8_t* out, int packets)
{
    if (!m_Valid)
        return false;
    if (packets > 0) {
        // Saturates rather than overflows for absurd counts.
        const int64_t room = (std::numeric_limits<int64_t>::max() - m_Acc) / kPcrBitsPerPacket;
        m_Acc += std::min<int64_t>(packets, room) * kPcrBitsPerPacket;
    }
    if (m_Acc <= m_Threshold)
        return false;
    // Dividing by the rate gives 27 MHz ticks: 1504 bits at 1504000 bit/s are 27000 ticks, or 1
    // ms. The remainder is kept below, so rounding does not add up.
    m_Pcr = (m_Pcr + (m_Acc / m_TsRate) % kPcrWrap) % kPcrWrap;
    m_Acc %= m_TsRate;
    const int64_t base = m_Pcr / 300;
    const int ext = int(m_Pcr % 300);
    uint8_t* p = m_Packet;
    p[6] = uint8_t(base >> 25);
    p[7] = uint8_t(base >> 17);
    p[8] = uint8_t(base >> 9);
    p[9] = uint8_t(base >> 1);
    p[10] = uint8_t(((base & 1) << 7) | 0x7E | ((ext >> 8) & 1));
    p[11] = uint8_t(ext);
    std::memcpy(out, p, kTsPacketSize);
    m_Acc += kPcrBitsPerPacket;
    return true;
}

} // namespace Kvapi
