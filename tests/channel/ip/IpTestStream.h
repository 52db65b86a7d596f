// The reference stream of the IP transmit tests: a multicast destination, a source, ports
// and header fields that differ from every default.
#pragma once

#include <cstdint>
#include <cstring>

#include "Channel/Base/IpTxFormat.h"

inline Kvapi::IpTxStream MakeStream(bool ipv6, bool vlan, bool rtp)
{
    using namespace Kvapi;
    IpTxStream s;
    const uint8_t src[6] = {0x00, 0x14, 0xF4, 0x00, 0x00, 0x01};
    std::memcpy(s.m_SrcMac, src, 6);
    s.m_Ipv6 = ipv6;
    if (ipv6) {
        const uint8_t a[16] = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
        const uint8_t d[16] = {0xFF, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3};
        std::memcpy(s.m_SrcIp, a, 16);
        std::memcpy(s.m_DstIp, d, 16);
    } else {
        const uint8_t a[4] = {192, 168, 10, 20};
        const uint8_t d[4] = {239, 1, 2, 3};
        std::memcpy(s.m_SrcIp, a, 4);
        std::memcpy(s.m_DstIp, d, 4);
    }
    IpMulticastMac(ipv6, s.m_DstIp, s.m_DstMac);
    if (vlan) {
        s.m_VlanId = 100;
        s.m_VlanPriority = 5;
    }
    s.m_SrcPort = 40000;
    s.m_DstPort = 5000;
    s.m_Ttl = 7;
    s.m_DiffServ = 0xB8;
    s.m_Rtp = rtp;
    s.m_SsrcChannel = 0x0203;
    return s;
}
