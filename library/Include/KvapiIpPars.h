// IP transport parameters of a channel, with lists of source filters and in a
// fixed-layout form without lists.
#pragma once

#include <cstdint>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

/// A source filter: address (IPv4 in the first 4 bytes) and port.
struct SrcFltEntry
{
    uint8_t m_Ip[16];
    uint16_t m_Port;
};
static_assert(sizeof(SrcFltEntry) == 18);

// The parameter words of both records: where each lives and the values the channels give
// them. The words of the first stream are in m_StreamPars, the common words in m_Pars
// (the second stream's VLAN among them), the IP profile in m_ExtraPars.

/// Indices in m_StreamPars.
enum : int {
    KVAPI_IPSTREAM_VLANID = 0,        ///< VLAN id of the first stream, 0..4095 (0: no tag)
    KVAPI_IPSTREAM_VLANPRIORITY = 1,  ///< VLAN priority of the first stream, 0..7
};

/// Indices in m_Pars.
enum : int {
    KVAPI_IPPAR_VLANID2 = 0,        ///< VLAN id of the second stream, 0..4095 (0: no tag)
    KVAPI_IPPAR_VLANPRIORITY2 = 1,  ///< VLAN priority of the second stream, 0..7
    KVAPI_IPPAR_TIMETOLIVE = 2,     ///< TTL or hop limit of outputs, 0..255 (0: 1 multicast, 32 unicast)
    KVAPI_IPPAR_NUMTPPERIP = 3,     ///< transport packets per datagram, 1..7
    KVAPI_IPPAR_PROTOCOL = 4,       ///< a KVAPI_IP_PROTO_ value
    KVAPI_IPPAR_DIFFSERV = 5,       ///< DiffServ byte of outputs, 0..255
    KVAPI_IPPAR_FECMODE = 6,        ///< a KVAPI_IP_FEC_ value
    KVAPI_IPPAR_FECNUMROWS = 7,     ///< rows D of the FEC matrix (0 with columns 0: the default)
    KVAPI_IPPAR_FECNUMCOLS = 8,     ///< columns L of the FEC matrix
    KVAPI_IPPAR_FLAGS = 9,          ///< KVAPI_IP_FLAG_ bits
    KVAPI_IPPAR_MODE = 10,          ///< a KVAPI_IP_MODE_ value
};

/// Indices in m_ExtraPars: the IP profile.
enum : int {
    KVAPI_IPPROFILE_PROFILE = 0,        ///< 0: the two words below; 2..10 fixed skew and rate pairs
    KVAPI_IPPROFILE_MAXBITRATE = 1,     ///< largest bit rate, bit/s (0: 270 Mbit/s)
    KVAPI_IPPROFILE_MAXSKEW = 2,        ///< largest skew between the two streams, ms (0: 50)
    KVAPI_IPPROFILE_VIDEOSTANDARD = 3,  ///< KVAPI_VIDSTD_ code of SDI, 0 transport stream, -1 as received
};

/// Values of the word KVAPI_IPPAR_PROTOCOL.
enum : int32_t {
    KVAPI_IP_PROTO_UDP = 0,   ///< plain UDP datagrams
    KVAPI_IP_PROTO_RTP = 1,   ///< RTP over UDP
    KVAPI_IP_PROTO_AUTO = 2,  ///< inputs: either, as the stream arrives
};

/// Bits of the word KVAPI_IPPAR_FLAGS.
enum : int32_t {
    KVAPI_IP_FLAG_IPV6 = 0x01,     ///< the addresses are IPv6
    KVAPI_IP_FLAG_SRCPORT = 0x10,  ///< outputs: the first source-list entry gives the UDP source port
};

/// Values of the word KVAPI_IPPAR_MODE.
enum : int32_t {
    KVAPI_IP_MODE_SINGLE = 0,  ///< one stream
    KVAPI_IP_MODE_PAIR = 1,    ///< outputs: the same stream on this port and the next
    KVAPI_IP_MODE_DUAL = 2,    ///< two streams (the second on the next port)
};

/// Values of the word KVAPI_IPPAR_FECMODE. Modes 1 and 2 stagger the column packets;
/// modes 1 and 3 send each FEC packet with the media packet before it, 2 and 4 in a slot
/// of its own.
enum : int32_t {
    KVAPI_IP_FEC_OFF = 0,              ///< no FEC packets
    KVAPI_IP_FEC_STAGGERED = 1,        ///< staggered columns, FEC packets with the media
    KVAPI_IP_FEC_STAGGERED_SLOTS = 2,  ///< staggered columns, FEC packets in slots of their own
    KVAPI_IP_FEC_ALIGNED = 3,          ///< aligned columns, FEC packets with the media
    KVAPI_IP_FEC_ALIGNED_SLOTS = 4,    ///< aligned columns, FEC packets in slots of their own
};

class IpPars;

/// Fixed-layout record: one source filter per stream.
struct IpParsFixed
{
    static constexpr int FlagsWord = KVAPI_IPPAR_FLAGS;  ///< index in m_Pars of the flag word
    static constexpr int32_t FlagIpv6 = KVAPI_IP_FLAG_IPV6;

    uint8_t m_Ip[16];
    uint16_t m_Port;
    uint8_t m_SrcFltIp[16];
    uint16_t m_SrcFltPort;
    int32_t m_StreamPars[2];
    uint8_t m_Ip2[16];
    uint16_t m_Port2;
    uint8_t m_SrcFltIp2[16];
    uint16_t m_SrcFltPort2;
    int32_t m_Pars[11];
    int32_t m_ExtraPars[4];

    void Clear();
    /// Takes the first entry of each source-filter list, zeros for an empty list.
    void AssignFromIpPars(const IpPars& pars);
    bool operator==(const IpParsFixed& other) const;
    bool operator!=(const IpParsFixed& other) const { return !(*this == other); }
};
static_assert(sizeof(IpParsFixed) == 140);

/// The record with lists; its single source-filter pairs stay zero, the lists carry
/// the filters.
class IpPars
{
public:
    IpPars();
    void Clear();
    /// Empties both lists and appends each source-filter pair of the fixed record
    /// that has a non-zero address or port.
    void AssignFromFixed(const IpParsFixed& fixed);
    /// Clears address, IPv6 flag and the first list, then parses the texts (either may
    /// be null); an IPv6 address with an IPv4 source, or the reverse, is refused.
    KVAPI_RESULT SetAddresses(const wchar_t* address, const wchar_t* source);
    KVAPI_RESULT SetAddresses(const char* address, const char* source);

    int32_t& Flags() { return m_Pars[IpParsFixed::FlagsWord]; }
    int32_t Flags() const { return m_Pars[IpParsFixed::FlagsWord]; }

    uint8_t m_Ip[16];
    uint16_t m_Port;
    uint8_t m_SrcFltIp[16];
    uint16_t m_SrcFltPort;
    std::vector<SrcFltEntry> m_SrcFlt;
    int32_t m_StreamPars[2];
    uint8_t m_Ip2[16];
    uint16_t m_Port2;
    uint8_t m_SrcFltIp2[16];
    uint16_t m_SrcFltPort2;
    std::vector<SrcFltEntry> m_SrcFlt2;
    int32_t m_Pars[11];
    int32_t m_ExtraPars[4];
    /// Gateways of the two streams for the outputs (all zero: the adapter's); the fixed
    /// record has no room for them.
    uint8_t m_Gateway[16];
    uint8_t m_Gateway2[16];
};

} // namespace Kvapi
