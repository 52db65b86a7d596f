/*
 * Converts IP addresses between text and bytes, in narrow and wide characters, and sets the
 * addresses of a fixed parameter record. The IpV4 functions handle dotted IPv4 only and do not
 * validate the numbers they read. The IpAddr functions try IPv6 first, then a scanf-like IPv4
 * form, with the narrow one widening its text and calling the wide one.
 */
#include "KvapiIpText.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "Xp/Net/IpAddress.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

KVAPI_RESULT IpV4ToText(char* buffer, int length, const uint8_t* ipv4)
{
    if (ipv4 == nullptr || length <= 0)
        return KVAPI_E_BUF_TOO_SMALL;
    return XpSnprintf(buffer, static_cast<size_t>(length), "%d.%d.%d.%d", ipv4[0], ipv4[1],
                      ipv4[2], ipv4[3]);
}

KVAPI_RESULT IpV4ToWText(wchar_t* buffer, int length, const uint8_t* ipv4)
{
    if (ipv4 == nullptr || length <= 0)
        return KVAPI_E_BUF_TOO_SMALL;
    if (buffer == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::string narrow(static_cast<size_t>(length), '\0');
    if (const KVAPI_RESULT r = IpV4ToText(narrow.data(), length, ipv4); r != KVAPI_OK)
        return r;
    size_t i = 0;
    for (; narrow[i] != '\0'; i++)
        buffer[i] = static_cast<wchar_t>(narrow[i]);
    buffer[i] = L'\0';
    return KVAPI_OK;
}

KVAPI_RESULT IpV4FromText(uint8_t* ipv4, const char* text)
{
    if (text == nullptr || ipv4 == nullptr)
        return KVAPI_E_INVALID_ARG;
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        // strtol stops at the dot, so one number is converted per round, and the cast keeps its
        // low 8 bits.
        ipv4[i] = static_cast<uint8_t>(std::strtol(p, nullptr, 10));
        if (const char* dot = std::strchr(p, '.'); dot != nullptr)
            p = dot + 1;
    }
    return KVAPI_OK;
}

KVAPI_RESULT IpV4FromWText(uint8_t* ipv4, const wchar_t* text)
{
    if (text == nullptr || ipv4 == nullptr)
        return KVAPI_E_INVALID_ARG;
    const wchar_t* p = text;
    for (int i = 0; i < 4; i++) {
        ipv4[i] = static_cast<uint8_t>(XpWStrToInt(p));
        if (const wchar_t* dot = std::wcschr(p, L'.'); dot != nullptr)
            p = dot + 1;
    }
    return KVAPI_OK;
}

namespace {

// One "%i" conversion as the scanf family does it: blanks, a sign, then decimal,
// octal after a leading 0 or hexadecimal after "0x". Values wrap; callers keep the
// low bits.
bool ScanInteger(const wchar_t*& p, uint32_t& value)
{
    const wchar_t* q = p;
    while (std::iswspace(static_cast<wint_t>(*q)))
        q++;
    bool negative = false;
    if (*q == L'+' || *q == L'-') {
        negative = *q == L'-';
        q++;
    }
    unsigned base = 10;
    // The prefix counts only if a hexadecimal digit follows it; otherwise "0x" reads as an octal 0
    // and scanning stops at the x.
    if (q[0] == L'0' && (q[1] == L'x' || q[1] == L'X') && std::iswxdigit(static_cast<wint_t>(q[2]))) {
        base = 16;
        q += 2;
    } else if (q[0] == L'0') {
        // The leading 0 is not skipped, so a lone "0" still counts as a digit. "010" gives 8.
        base = 8;
    }
    uint32_t v = 0;
    const wchar_t* digits = q;
    for (;; q++) {
        unsigned d;
        if (*q >= L'0' && *q <= L'9')
            d = static_cast<unsigned>(*q - L'0');
        else if (*q >= L'a' && *q <= L'f')
            d = static_cast<unsigned>(*q - L'a' + 10);
        else if (*q >= L'A' && *q <= L'F')
            d = static_cast<unsigned>(*q - L'A' + 10);
        else
            break;
        // A digit too large for the base ends the number: "08" yields 0 and leaves the 8 unread.
        if (d >= base)
            break;
        v = v * base + d;
    }
    // On failure neither p nor value has been changed.
    if (q == digits)
        return false;
    // Negation wraps modulo 2^32, so "-1" becomes 0xffffffff and ends up as the byte 255.
    value = negative ? 0u - v : v;
    p = q;
    return true;
}

} // namespace

KVAPI_RESULT KvapiWTextToIpAddr(const wchar_t* text, uint8_t* address, int* isIpv6)
{
    // Cleared before the argument check, so a failing call also leaves 0 here.
    if (isIpv6 != nullptr)
        *isIpv6 = 0;
    if (text == nullptr || address == nullptr || isIpv6 == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (IpParseV6Text(text, address)) {
        *isIpv6 = 1;
        return KVAPI_OK;
    }
    // "%i.%i.%i.%i.%i": exactly four numbers, a fifth one is an error
    uint32_t numbers[5];
    int read = 0;
    const wchar_t* p = text;
    while (read < 5) {
        if (read > 0) {
            // The dot must follow the number directly, while blanks after the dot are skipped by
            // ScanInteger: "1. 2.3.4" passes, "1 .2.3.4" does not.
            if (*p != L'.')
                break;
            p++;
        }
        if (!ScanInteger(p, numbers[read]))
            break;
        read++;
    }
    // Text after the fourth number is ignored unless it is a dot and another number.
    if (read != 4)
        return KVAPI_E_INVALID_ARG;
    for (int i = 0; i < 4; i++)
        address[i] = static_cast<uint8_t>(numbers[i]);
    return KVAPI_OK;
}

KVAPI_RESULT KvapiTextToIpAddr(const char* text, uint8_t* address, int* isIpv6)
{
    if (text == nullptr) {
        if (isIpv6 != nullptr)
            *isIpv6 = 0;
        return KVAPI_E_INVALID_ARG;
    }
    std::wstring wide;
    // Going through unsigned char keeps bytes above 127 from being sign-extended into other wide
    // characters.
    for (const char* p = text; *p != '\0'; p++)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return KvapiWTextToIpAddr(wide.c_str(), address, isIpv6);
}

KVAPI_RESULT KvapiSetIpAddresses(IpParsFixed& fixed, const char* address, const char* source)
{
    IpPars pars;
    pars.AssignFromFixed(fixed);
    const KVAPI_RESULT r = pars.SetAddresses(address, source);
    // The record is written back whatever SetAddresses returned, so a failure does not skip this
    // copy.
    fixed.AssignFromIpPars(pars);
    return r;
}

KVAPI_RESULT KvapiSetIpAddresses(IpParsFixed& fixed, const wchar_t* address, const wchar_t* source)
{
    IpPars pars;
    pars.AssignFromFixed(fixed);
    const KVAPI_RESULT r = pars.SetAddresses(address, source);
    fixed.AssignFromIpPars(pars);
    return r;
}

} // namespace Kvapi
