/*
 * Converts stream addressing between two forms: one keeps its source filters in vectors, the other
 * is a flat record that can be zeroed, copied and compared as raw bytes. Going to the record keeps
 * the first source of each list, and coming back builds lists of at most one entry. The text
 * setters fill the first address, its source list and the IPv6 flag; the narrow overload widens
 * its arguments and hands them to the wide one.
 */
#include "KvapiIpPars.h"

#include <cstring>
#include <string>

#include "KvapiIpText.h"
#include "Xp/Net/IpAddress.h"

namespace Kvapi {

void IpParsFixed::Clear()
{
    std::memset(this, 0, sizeof *this);
}

// The filters come from the front of each list, not from the m_SrcFltIp fields of pars. Further
// sources and the gateways are not carried over.
void IpParsFixed::AssignFromIpPars(const IpPars& pars)
{
    std::memcpy(m_Ip, pars.m_Ip, 16);
    m_Port = pars.m_Port;
    std::memcpy(m_StreamPars, pars.m_StreamPars, sizeof m_StreamPars);
    std::memcpy(m_Ip2, pars.m_Ip2, 16);
    m_Port2 = pars.m_Port2;
    std::memcpy(m_Pars, pars.m_Pars, sizeof m_Pars);
    std::memcpy(m_ExtraPars, pars.m_ExtraPars, sizeof m_ExtraPars);
    // Stands in for an empty list, so a missing filter is stored as a zero address with port 0,
    // which AssignFromFixed reads back as no entry.
    const SrcFltEntry none{};
    const SrcFltEntry& first = pars.m_SrcFlt.empty() ? none : pars.m_SrcFlt.front();
    const SrcFltEntry& second = pars.m_SrcFlt2.empty() ? none : pars.m_SrcFlt2.front();
    std::memcpy(m_SrcFltIp, first.m_Ip, 16);
    m_SrcFltPort = first.m_Port;
    std::memcpy(m_SrcFltIp2, second.m_Ip, 16);
    m_SrcFltPort2 = second.m_Port;
}

bool IpParsFixed::operator==(const IpParsFixed& other) const
{
    // No padding in the record (checked by its size), so the bytes are the fields.
    return std::memcmp(this, &other, sizeof *this) == 0;
}

IpPars::IpPars()
{
    Clear();
}

void IpPars::Clear()
{
    std::memset(m_Ip, 0, sizeof m_Ip);
    m_Port = 0;
    std::memset(m_SrcFltIp, 0, sizeof m_SrcFltIp);
    m_SrcFltPort = 0;
    m_SrcFlt.clear();
    std::memset(m_StreamPars, 0, sizeof m_StreamPars);
    std::memset(m_Ip2, 0, sizeof m_Ip2);
    m_Port2 = 0;
    std::memset(m_SrcFltIp2, 0, sizeof m_SrcFltIp2);
    m_SrcFltPort2 = 0;
    m_SrcFlt2.clear();
    std::memset(m_Pars, 0, sizeof m_Pars);
    std::memset(m_ExtraPars, 0, sizeof m_ExtraPars);
    std::memset(m_Gateway, 0, sizeof m_Gateway);
    std::memset(m_Gateway2, 0, sizeof m_Gateway2);
}

// The gateways keep their earlier values, because nothing here writes them.
void IpPars::AssignFromFixed(const IpParsFixed& fixed)
{
    std::memcpy(m_Ip, fixed.m_Ip, 16);
    m_Port = fixed.m_Port;
    std::memcpy(m_StreamPars, fixed.m_StreamPars, sizeof m_StreamPars);
    std::memcpy(m_Ip2, fixed.m_Ip2, 16);
    m_Port2 = fixed.m_Port2;
    std::memcpy(m_Pars, fixed.m_Pars, sizeof m_Pars);
    std::memcpy(m_ExtraPars, fixed.m_ExtraPars, sizeof m_ExtraPars);
    std::memset(m_SrcFltIp, 0, sizeof m_SrcFltIp);
    m_SrcFltPort = 0;
    std::memset(m_SrcFltIp2, 0, sizeof m_SrcFltIp2);
    m_SrcFltPort2 = 0;
    m_SrcFlt.clear();
    m_SrcFlt2.clear();

    const bool ipv6 = (fixed.m_Pars[IpParsFixed::FlagsWord] & IpParsFixed::FlagIpv6) != 0;
    auto append = [ipv6](std::vector<SrcFltEntry>& list, const uint8_t* ip, uint16_t port) {
        // Both parts must be zero to skip: a zero address with port 5000 still becomes an entry.
        if (IpIsZero(ipv6, ip) && port == 0)
            return;
        SrcFltEntry e{};
        std::memcpy(e.m_Ip, ip, 16);
        e.m_Port = port;
        list.push_back(e);
    };
    append(m_SrcFlt, fixed.m_SrcFltIp, fixed.m_SrcFltPort);
    append(m_SrcFlt2, fixed.m_SrcFltIp2, fixed.m_SrcFltPort2);
}

// The old values are cleared before parsing, so a failed call does not restore them. A null
// address leaves m_Ip zero and lets the source alone decide the IPv6 flag.
KVAPI_RESULT IpPars::SetAddresses(const wchar_t* address, const wchar_t* source)
{
    Flags() &= ~IpParsFixed::FlagIpv6;
    std::memset(m_Ip, 0, sizeof m_Ip);
    m_SrcFlt.clear();

    int addressIpv6 = 0;
    if (address != nullptr) {
        if (const KVAPI_RESULT r = KvapiWTextToIpAddr(address, m_Ip, &addressIpv6); r != KVAPI_OK)
            return r;
        if (source == nullptr) {
            if (addressIpv6)
                Flags() |= IpParsFixed::FlagIpv6;
            return KVAPI_OK;
        }
    }
    if (source == nullptr)
        return KVAPI_OK;
    SrcFltEntry entry{};
    int sourceIpv6 = 0;
    if (const KVAPI_RESULT r = KvapiWTextToIpAddr(source, entry.m_Ip, &sourceIpv6); r != KVAPI_OK)
        return r;
    m_SrcFlt.push_back(entry);
    if (address != nullptr && addressIpv6 != sourceIpv6)
        return KVAPI_E_INVALID_ARG;
    if (sourceIpv6)
        Flags() |= IpParsFixed::FlagIpv6;
    return KVAPI_OK;
}

namespace {
std::wstring Widen(const char* text)
{
    std::wstring wide;
    // The step through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9 even where
    // char is signed.
    for (const char* p = text; *p != '\0'; p++)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return wide;
}
} // namespace

KVAPI_RESULT IpPars::SetAddresses(const char* address, const char* source)
{
    const std::wstring a = address != nullptr ? Widen(address) : std::wstring();
    const std::wstring s = source != nullptr ? Widen(source) : std::wstring();
    // Null means not given and must stay null; an empty string would go to the parser instead.
    return SetAddresses(address != nullptr ? a.c_str() : nullptr,
                        source != nullptr ? s.c_str() : nullptr);
}

} // namespace Kvapi
