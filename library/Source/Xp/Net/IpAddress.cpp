/*
 * Classifies, compares and copies raw IP addresses and parses IPv6 text. The tests and copies work
 * directly on the caller's network-order bytes and keep no state, so the caller must supply 4 or
 * 16 readable bytes to match the family. The parser counts separators to choose a form, splits the
 * text into groups before and after the "::", and assembles the result in a local buffer. Its
 * helpers read one field each, and the caller's output is written last.
 */
#include "Xp/Net/IpAddress.h"

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <netinet/in.h>

namespace Kvapi {

bool IpIsZero(bool ipv6, const uint8_t* addr)
{
    const int n = ipv6 ? 16 : 4;
    for (int i = 0; i < n; i++)
        if (addr[i] != 0)
            return false;
    return true;
}

bool IpIsLinkLocalV4(const uint8_t* a) { return a[0] == 169 && a[1] == 254; }
bool IpIsLinkLocalBroadcastV4(const uint8_t* a)
{
    return a[0] == 169 && a[1] == 254 && a[2] == 255 && a[3] == 255;
}
bool IpIsLoopbackV4(const uint8_t* a) { return a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1; }
bool IpIsMulticastV4(const uint8_t* a) { return (a[0] & 0xF0) == 0xE0; }
bool IpIsSsmV4(const uint8_t* a) { return a[0] == 232; }
bool IpIsUniqueLocalV4(const uint8_t*) { return false; }

bool IpIsBroadcastForMask(const uint8_t* addr, const uint8_t* mask)
{
    for (int i = 0; i < 4; i++)
        if ((addr[i] | mask[i]) != 0xFF)
            return false;
    return true;
}

// The /10 prefix leaves six bits of the second byte free, so fe80 to febf all match.
bool IpIsLinkLocalV6(const uint8_t* a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
bool IpIsUniqueLocalV6(const uint8_t* a) { return (a[0] & 0xFE) == 0xFC; }
bool IpIsLoopbackV6(const uint8_t* a)
{
    for (int i = 0; i < 15; i++)
        if (a[i] != 0)
            return false;
    return a[15] == 1;
}
bool IpIsMulticastV6(const uint8_t* a) { return a[0] == 0xFF; }
// The low half of the second byte is the multicast scope, so ff3x matches for every scope.
bool IpIsSsmV6(const uint8_t* a) { return a[0] == 0xFF && (a[1] & 0xF0) == 0x30; }
bool IpEqualsV4(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 4) == 0; }
bool IpIsUnsetPair(const int32_t* pair) { return pair[0] == -1 && pair[1] == -1; }

void IpCopyV4(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 4); }
void IpCopyV4Bytes(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 4); }
void IpCopyV6(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 16); }
void IpCopyV6Bytes(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 16); }

void IpFromSockaddr(uint8_t* dst, const void* sockaddr)
{
    sa_family_t family;
    // Copied out rather than read through a cast, so the buffer needs no particular alignment. Any
    // family but AF_INET6 is read as IPv4.
    std::memcpy(&family, sockaddr, sizeof family);
    if (family == AF_INET6)
        std::memcpy(dst, static_cast<const uint8_t*>(sockaddr) + offsetof(sockaddr_in6, sin6_addr), 16);
    else
        std::memcpy(dst, static_cast<const uint8_t*>(sockaddr) + offsetof(sockaddr_in, sin_addr), 4);
}

void IpAddrRecord::Assign(const IpAddrRecord& other)
{
    std::memcpy(m_Addr, other.m_Addr, sizeof m_Addr);
}

int IpCommonPrefixLength(bool ipv6, const uint8_t* a, const uint8_t* b)
{
    const int n = ipv6 ? 16 : 4;
    for (int i = 0; i < n; i++) {
        const uint8_t diff = a[i] ^ b[i];
        if (diff == 0)
            continue;
        int bit = 0;
        while ((diff & (0x80 >> bit)) == 0)
            bit++;
        return i * 8 + bit;
    }
    return n * 8;
}

bool IpIsOnSubnetV4(const uint8_t* addr, const uint8_t* other, const uint8_t* mask)
{
    // Decided before the mask is touched, and whatever addr is.
    if (IpIsLinkLocalV4(other))
        return true;
    for (int i = 0; i < 4; i++)
        if (((addr[i] ^ other[i]) & mask[i]) != 0)
            return false;
    return true;
}

bool IpIsOnSubnetV6(const uint8_t* addr, const uint8_t* other, const uint8_t* mask)
{
    // Here the mask plays no part: addr is judged by its class alone, and link-local, loopback,
    // multicast and unique-local addresses are turned down.
    if (IpIsZero(true, other)) {
        if (IpIsLinkLocalV6(addr) || IpIsLoopbackV6(addr))
            return false;
        return !IpIsMulticastV6(addr) && !IpIsUniqueLocalV6(addr);
    }
    if (mask == nullptr)
        return addr[0] == other[0] && addr[1] == other[1];
    for (int i = 0; i < 16; i++)
        if (((addr[i] ^ other[i]) & mask[i]) != 0)
            return false;
    return true;
}

namespace {

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// A whole field [begin, end) as one number in the given base; values wrap, only the
// low bits are kept by the callers.
bool ReadDigits(const wchar_t* begin, const wchar_t* end, int base, uint32_t& value)
{
    if (begin == end)
        return false;
    value = 0;
    for (const wchar_t* p = begin; p != end; p++) {
        // HexDigit knows all sixteen digits, so the comparison with base is what refuses an 'a' in
        // a decimal field or an '8' in an octal one.
        const int d = HexDigit(*p);
        if (d < 0 || d >= base)
            return false;
        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    }
    return true;
}

bool HasHexPrefix(const wchar_t* begin, const wchar_t* end)
{
    // At least one character must follow the prefix; a bare "0x" is then read as plain digits and
    // fails at the 'x'.
    return end - begin > 2 && begin[0] == L'0' && (begin[1] == L'x' || begin[1] == L'X');
}

// A hexadecimal group, optional "0x" prefix.
bool ReadHexGroup(const wchar_t* begin, const wchar_t* end, uint16_t& group)
{
    if (HasHexPrefix(begin, end))
        begin += 2;
    uint32_t v;
    if (!ReadDigits(begin, end, 16, v))
        return false;
    group = static_cast<uint16_t>(v);
    return true;
}

// A dotted number: decimal, octal with a leading 0, hexadecimal with "0x".
bool ReadDottedNumber(const wchar_t* begin, const wchar_t* end, uint8_t& byte)
{
    uint32_t v;
    bool ok;
    // The prefix test must come first, as "0x10" also starts with 0. "10" gives 10, "010" gives 8
    // and "0x10" gives 16; a lone "0" is one character long and goes the decimal way.
    if (HasHexPrefix(begin, end))
        ok = ReadDigits(begin + 2, end, 16, v);
    else if (end - begin > 1 && begin[0] == L'0')
        ok = ReadDigits(begin + 1, end, 8, v);
    else
        ok = ReadDigits(begin, end, 10, v);
    if (ok)
        byte = static_cast<uint8_t>(v);
    return ok;
}

// count numbers separated by '.', filling out[0..count).
bool ReadDotted(const wchar_t* begin, const wchar_t* end, int count, uint8_t* out)
{
    for (int i = 0; i < count; i++) {
        const wchar_t* dot = begin;
        while (dot != end && *dot != L'.')
            dot++;
        if (!ReadDottedNumber(begin, dot, out[i]))
            return false;
        // The text must end exactly with the last number: too few numbers reach the end early, too
        // many leave a dot after the last one. Earlier bytes of out are already written by then,
        // so callers pass a scratch buffer.
        if ((dot == end) != (i == count - 1))
            return false;
        begin = dot + 1;
    }
    return true;
}

} // namespace

bool IpParseV6Text(const wchar_t* text, uint8_t* out)
{
    if (text == nullptr || out == nullptr)
        return false;
    const wchar_t* end = text + std::wcslen(text);
    int colons = 0, dots = 0;
    for (const wchar_t* p = text; p != end; p++) {
        colons += *p == L':';
        dots += *p == L'.';
    }

    uint8_t result[16] = {};
    // Fifteen dots without a colon can only be the form of sixteen dotted numbers, one per byte.
    if (colons == 0 && dots == 15) {
        if (!ReadDotted(text, end, 16, result))
            return false;
        std::memcpy(out, result, 16);
        return true;
    }
    const bool dottedTail = dots == 3;
    if (dottedTail ? (colons < 2 || colons > 6) : (dots != 0 || colons < 2 || colons > 7))
        return false;

    // Split into fields at ':'; "::" shows up as one empty field between two colons,
    // or as two empty fields at either end of the text.
    uint16_t head[8], tail[8];
    // Groups before the gap go to head and those after it to tail, because the place of the tail
    // is known only once all groups are counted.
    int nHead = 0, nTail = 0;
    bool gap = false;
    const wchar_t* p = text;
    if (p[0] == L':') {
        if (p[1] != L':')
            return false;
        // Both colons are consumed here, so a third one shows up as an empty field and is refused
        // as a second gap.
        gap = true;
        p += 2;
    }
    const wchar_t* tailDotted = nullptr;
    while (p != end) {
        const wchar_t* q = p;
        while (q != end && *q != L':')
            q++;
        if (q == p) {
            // an empty field: the gap, allowed once
            if (gap)
                return false;
            gap = true;
            p = q + 1;
            continue;
        }
        // Only the last field may be the dotted quad; dots in an earlier field fail in
        // ReadHexGroup.
        if (dottedTail && q == end) {
            tailDotted = p;
            p = q;
            break;
        }
        uint16_t g;
        if (!ReadHexGroup(p, q, g))
            return false;
        // Keeps the write below inside the eight entries of either array.
        if ((gap ? nTail : nHead) >= 8)
            return false;
        (gap ? tail[nTail++] : head[nHead++]) = g;
        if (q == end) {
            p = q;
            break;
        }
        p = q + 1;
        if (p == end)
            return false;  // a single trailing ':'
    }
    if (p != end)
        return false;

    uint8_t quad[4];
    int groups = nHead + nTail;
    if (dottedTail) {
        if (tailDotted == nullptr || !ReadDotted(tailDotted, end, 4, quad))
            return false;
        // The quad fills four bytes, the room of two groups.
        groups += 2;
    }
    // A gap must stand for at least one zero group; without one, all eight groups have to be
    // written out.
    if (gap ? groups > 7 : groups != 8)
        return false;

    int at = 0;
    for (int i = 0; i < nHead; i++, at += 2) {
        result[at] = static_cast<uint8_t>(head[i] >> 8);
        result[at + 1] = static_cast<uint8_t>(head[i]);
    }
    at = 16 - (dottedTail ? 4 : 0) - 2 * nTail;
    for (int i = 0; i < nTail; i++, at += 2) {
        result[at] = static_cast<uint8_t>(tail[i] >> 8);
        result[at + 1] = static_cast<uint8_t>(tail[i]);
    }
    if (dottedTail)
        std::memcpy(result + 12, quad, 4);
    std::memcpy(out, result, 16);
    return true;
}

} // namespace Kvapi
