// Address tests, prefix and subnet comparisons and the IPv6 text parser.
// Addresses are byte arrays in network order: 4 bytes for IPv4, 16 for IPv6.
#pragma once

#include <cstdint>

namespace Kvapi {

bool IpIsZero(bool ipv6, const uint8_t* addr);
bool IpIsLinkLocalV4(const uint8_t* addr);
bool IpIsLinkLocalBroadcastV4(const uint8_t* addr);
bool IpIsLoopbackV4(const uint8_t* addr);
bool IpIsMulticastV4(const uint8_t* addr);
bool IpIsSsmV4(const uint8_t* addr);
bool IpIsUniqueLocalV4(const uint8_t* addr);
/// True when every bit outside the 4-byte mask is set.
bool IpIsBroadcastForMask(const uint8_t* addr, const uint8_t* mask);
bool IpIsLinkLocalV6(const uint8_t* addr);
bool IpIsUniqueLocalV6(const uint8_t* addr);
bool IpIsLoopbackV6(const uint8_t* addr);
bool IpIsMulticastV6(const uint8_t* addr);
bool IpIsSsmV6(const uint8_t* addr);
bool IpEqualsV4(const uint8_t* a, const uint8_t* b);
/// True when both 32-bit words of the pair are -1.
bool IpIsUnsetPair(const int32_t* pair);

void IpCopyV4(uint8_t* dst, const uint8_t* src);
void IpCopyV4Bytes(uint8_t* dst, const uint8_t* src);
void IpCopyV6(uint8_t* dst, const uint8_t* src);
void IpCopyV6Bytes(uint8_t* dst, const uint8_t* src);
/// Copies the address out of a socket address: 16 bytes for IPv6, else 4.
void IpFromSockaddr(uint8_t* dst, const void* sockaddr);

/// A 16-byte address; IPv4 fills the first 4 bytes.
struct IpAddrRecord
{
    uint8_t m_Addr[16];
    void Assign(const IpAddrRecord& other);
};

/// Number of leading equal bits (0 to 32, or 0 to 128 for IPv6).
int IpCommonPrefixLength(bool ipv6, const uint8_t* a, const uint8_t* b);
/// True when other is link-local or both agree on every bit of the mask.
bool IpIsOnSubnetV4(const uint8_t* addr, const uint8_t* other, const uint8_t* mask);
/// An all-zero other selects global addresses; without a mask the first two bytes decide.
bool IpIsOnSubnetV6(const uint8_t* addr, const uint8_t* other, const uint8_t* mask);

/// Hexadecimal groups with at most one "::", optionally ending in a dotted quad, or
/// sixteen dotted numbers. Writes the 16 bytes only on success.
bool IpParseV6Text(const wchar_t* text, uint8_t* out);

} // namespace Kvapi
