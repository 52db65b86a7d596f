// Host descriptions: IP ports of function-block ("pcie") and classic ("kva") cards, whose
// wire is the host's loopback network. What the card's IP outputs send leaves as UDP
// datagrams from the port's address to their destination; datagrams sent to the port's
// address (or a group it joined) at the UDP port of one of its IP inputs arrive there.
//   port pcie0:1 kind=ip address=127.20.0.1
//   port kva0:2 kind=ip
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimHostDescription.h"

namespace KvSim {

bool BuildPcieIpPort(SimPortBuild& build, std::string* error);
bool BuildKvaIpPort(SimPortBuild& build, std::string* error);

/// One UDP datagram of an Ethernet frame: IPv4, with or without an 802.1Q tag.
struct SimUdpDatagram
{
    std::array<uint8_t, 4> m_src{};
    std::array<uint8_t, 4> m_dst{};
    uint16_t m_srcPort = 0;
    uint16_t m_dstPort = 0;
    uint8_t m_ttl = 0;
    std::vector<uint8_t> m_payload;
};

/// The datagram an Ethernet frame carries; false for a frame that is no IPv4 UDP datagram
/// or whose lengths do not fit the frame.
bool SimParseUdpFrame(const uint8_t* frame, size_t size, SimUdpDatagram* datagram);

/// The transport-stream bytes of a datagram as a classic card's receive engine gives them:
/// the payload of a UDP datagram, or of an RTP datagram without its header, when it is whole
/// 188- or 204-byte packets; empty for any other. rtp tells which it was.
std::vector<uint8_t> SimTsOfDatagram(const std::vector<uint8_t>& payload, bool* rtp);

} // namespace KvSim
