/*
 * Builds a receive record out of one test datagram: a descriptor, then Ethernet, IP and UDP
 * headers, then the payload. UdpOffset does the layout arithmetic for both public functions, so
 * the payload offset a test asks for agrees with the bytes SimNwRxRecord wrote. The buffer starts
 * as zeros, and whatever isn't written, such as the FCS, the padding and the UDP checksum, stays
 * zero. A datagram too large for the descriptor's fields gives an empty vector.
 */
#include "sim/SimNwRecord.h"

#include <cstring>

#include "Xp/Wire/NwPipeRecord.h"

namespace KvSim {

namespace {

constexpr uint32_t EthBytes = 14;
constexpr uint32_t VlanBytes = 4;
constexpr uint32_t Ipv4Bytes = 20;
constexpr uint32_t Ipv6Bytes = 40;
constexpr uint32_t UdpBytes = 8;

void Be16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

uint16_t Ipv4Checksum(const uint8_t* h)
{
    // Bytes 10 and 11 of the header must still be zero here. The loop folds until no carry is
    // left, as one fold may not do: 0x2FFFE becomes 0x10000, then 1.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < Ipv4Bytes; i += 2)
        sum += uint32_t(h[i] << 8 | h[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

uint32_t UdpOffset(const SimDatagram& d)
{
    return KvWire::NwRecordHeaderBytes + EthBytes + (d.m_vlanId >= 0 ? VlanBytes : 0) +
           (d.m_ipv6 ? Ipv6Bytes : Ipv4Bytes);
}

} // namespace

uint32_t SimNwRxPayloadOffset(const SimDatagram& datagram) { return UdpOffset(datagram) + UdpBytes; }

std::vector<uint8_t> SimNwRxRecord(const SimDatagram& d)
{
    const uint32_t udp = UdpOffset(d);
    const uint32_t end = udp + UdpBytes + uint32_t(d.m_payload.size());
    const uint32_t frame = end - KvWire::NwRecordHeaderBytes + KvWire::NwRecordFcsBytes;
    // Rounded up to whole 8-byte units; 255 units allow at most 2040 bytes. The frame length above
    // counts the FCS but neither descriptor nor padding.
    const uint32_t bytes = (end + KvWire::NwRecordFcsBytes + 7) / 8 * 8;
    if (frame > KvWire::NwRecordMaxFrame || bytes / 8 > 255)
        return {};
    std::vector<uint8_t> r(bytes, 0);
    uint8_t* p = r.data();
    KvWire::NwRecPut16(p, KvWire::NwRecMarkerAt, KvWire::NwRecordMarker);
    p[KvWire::NwRecUnitsAt] = uint8_t(bytes / 8);
    KvWire::NwRecPut16(p, KvWire::NwRecFrameLenAt, uint16_t(frame));
    p[KvWire::NwRecUdpWordAt] = uint8_t(udp / 4);
    p[KvWire::NwRecFlagsAt] = KvWire::NwRecFlagIp;
    KvWire::NwRecPut32(p, KvWire::NwRecNsAt, d.m_nanoseconds);
    KvWire::NwRecPut32(p, KvWire::NwRecSecAt, d.m_seconds);

    uint8_t* eth = p + KvWire::NwRecordHeaderBytes;
    const uint8_t dstMac[6] = {0x01, 0x00, 0x5E, uint8_t(d.m_dst[1] & 0x7F), d.m_dst[2], d.m_dst[3]};
    const uint8_t srcMac[6] = {0x00, 0x14, 0xF4, 0x00, 0x00, 0x01};
    std::memcpy(eth, dstMac, 6);
    std::memcpy(eth + 6, srcMac, 6);
    uint8_t* type = eth + 12;
    if (d.m_vlanId >= 0) {
        Be16(type, 0x8100);
        Be16(type + 2, uint32_t(d.m_vlanId) & 0xFFF);
        type += VlanBytes;
    }
    Be16(type, d.m_ipv6 ? 0x86DD : 0x0800);
    uint8_t* ip = type + 2;
    const uint32_t udpLength = UdpBytes + uint32_t(d.m_payload.size());
    if (d.m_ipv6) {
        ip[0] = 0x60;
        Be16(ip + 4, udpLength);
        ip[6] = 17;
        ip[7] = 64;
        std::memcpy(ip + 8, d.m_src.data(), 16);
        std::memcpy(ip + 24, d.m_dst.data(), 16);
    } else {
        ip[0] = 0x45;
        Be16(ip + 2, Ipv4Bytes + udpLength);
        ip[8] = 64;
        ip[9] = 17;
        std::memcpy(ip + 12, d.m_src.data(), 4);
        std::memcpy(ip + 16, d.m_dst.data(), 4);
        // Must come last, since the sum covers the length and addresses written above.
        Be16(ip + 10, Ipv4Checksum(ip));
    }
    uint8_t* u = p + udp;
    Be16(u, d.m_srcPort);
    Be16(u + 2, d.m_dstPort);
    Be16(u + 4, udpLength);
    if (!d.m_payload.empty())
        std::memcpy(u + UdpBytes, d.m_payload.data(), d.m_payload.size());
    return r;
}

} // namespace KvSim
