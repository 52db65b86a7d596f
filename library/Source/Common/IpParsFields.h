// The meanings the IP channels give to the parameter words of IpPars: where each named
// field lives. The VLAN words of the first stream are its two stream words; the eleven
// common words run from the second stream's VLAN id to the mode, in the record's field
// order (the flag word at its fixed place); the four further words are the IP profile.
#pragma once

#include <cstdint>

#include "KvapiIpPars.h"

namespace Kvapi::IpParsField {

// m_Pars, in the record's order
constexpr int VlanId2 = 0;
constexpr int VlanPriority2 = 1;
constexpr int TimeToLive = 2;
constexpr int NumTpPerIp = 3;
constexpr int Protocol = 4;
constexpr int DiffServ = 5;
constexpr int FecMode = 6;
constexpr int FecNumRows = 7;
constexpr int FecNumCols = 8;
constexpr int Flags = IpParsFixed::FlagsWord;
constexpr int Mode = 10;
static_assert(Flags == 9);
// m_StreamPars
constexpr int VlanId = 0;
constexpr int VlanPriority = 1;
// m_ExtraPars: the IP profile
constexpr int Profile = 0;
constexpr int MaxBitrate = 1;
constexpr int MaxSkew = 2;
constexpr int VideoStandard = 3;

constexpr int32_t FlagIpv6 = 1;
constexpr int32_t FlagSourcePort = 0x10;  ///< the first source-list entry gives the port
constexpr int32_t ProtocolUdp = 0;
constexpr int32_t ProtocolRtp = 1;

inline int32_t& Word(IpPars& p, int index) { return p.m_Pars[index]; }
inline int32_t Word(const IpPars& p, int index) { return p.m_Pars[index]; }
inline int32_t& Extra(IpPars& p, int index) { return p.m_ExtraPars[index]; }
inline int32_t Extra(const IpPars& p, int index) { return p.m_ExtraPars[index]; }

} // namespace Kvapi::IpParsField
