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

class IpPars;

/// Fixed-layout record: one source filter per stream.
struct IpParsFixed
{
    static constexpr int FlagsWord = 9;  ///< index in m_Pars of the flag word
    static constexpr int32_t FlagIpv6 = 1;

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
