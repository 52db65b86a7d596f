// IP addresses and their texts, and the setting of addresses in an IP parameter record.
#pragma once

#include <cstdint>

#include "KvapiIpPars.h"
#include "KvapiResult.h"

namespace Kvapi {

/// "%d.%d.%d.%d"; KVAPI_E_BUF_TOO_SMALL when cut, or for a null address or length 0.
KVAPI_RESULT IpV4ToText(char* buffer, int length, const uint8_t* ipv4);
KVAPI_RESULT IpV4ToWText(wchar_t* buffer, int length, const uint8_t* ipv4);
/// Lenient: four decimal numbers, each reading on from the next '.', keeping the low
/// 8 bits ("10" gives 10.10.10.10); only a null text is refused.
KVAPI_RESULT IpV4FromText(uint8_t* ipv4, const char* text);
KVAPI_RESULT IpV4FromWText(uint8_t* ipv4, const wchar_t* text);
/// An IPv6 text, or exactly four numbers "%i.%i.%i.%i" (decimal, 0 octal, 0x hexadecimal)
/// into the first 4 bytes of the 16-byte buffer; *isIpv6 tells which.
KVAPI_RESULT KvapiWTextToIpAddr(const wchar_t* text, uint8_t* address, int* isIpv6);
KVAPI_RESULT KvapiTextToIpAddr(const char* text, uint8_t* address, int* isIpv6);
/// IpPars::SetAddresses on the fixed record, which takes the result whatever it is.
KVAPI_RESULT KvapiSetIpAddresses(IpParsFixed& pars, const char* address, const char* source);
KVAPI_RESULT KvapiSetIpAddresses(IpParsFixed& pars, const wchar_t* address, const wchar_t* source);

} // namespace Kvapi
