// IP address texts, narrow and wide: the lenient IPv4 reader, the strict address reader,
// the IPv6 reader and the address setter of the IP parameters. An IPv4 address that was
// read must read back the same from the text written for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KvapiIpPars.h"
#include "KvapiIpText.h"
#include "Xp/Net/IpAddress.h"
#include "FuzzCheck.h"

using namespace Kvapi;

namespace {

void ReadBack(const uint8_t* address)
{
    char text[16];
    FuzzCheck(IpV4ToText(text, sizeof text, address) == KVAPI_OK);
    uint8_t again[16] = {};
    int isIpv6 = -1;
    FuzzCheck(KvapiTextToIpAddr(text, again, &isIpv6) == KVAPI_OK && isIpv6 == 0);
    FuzzCheck(std::memcmp(again, address, 4) == 0);
    uint8_t lenient[4] = {};
    FuzzCheck(IpV4FromText(lenient, text) == KVAPI_OK && std::memcmp(lenient, address, 4) == 0);
}

void Texts(const std::string& narrow, const std::wstring& wide)
{
    uint8_t address[16] = {};
    int isIpv6 = -1;
    if (KvapiTextToIpAddr(narrow.c_str(), address, &isIpv6) == KVAPI_OK && isIpv6 == 0)
        ReadBack(address);
    if (KvapiWTextToIpAddr(wide.c_str(), address, &isIpv6) == KVAPI_OK && isIpv6 == 0)
        ReadBack(address);
    IpV4FromText(address, narrow.c_str());
    IpV4FromWText(address, wide.c_str());
    IpParseV6Text(wide.c_str(), address);

    // Address and source filter, split at the first line break.
    const size_t split = wide.find(L'\n');
    const std::wstring first = wide.substr(0, split);
    const std::wstring second = split == std::wstring::npos ? std::wstring() : wide.substr(split + 1);
    Kvapi::IpPars pars;
    pars.SetAddresses(first.c_str(), split == std::wstring::npos ? nullptr : second.c_str());
    IpParsFixed fixed;
    KvapiSetIpAddresses(fixed, narrow.substr(0, narrow.find('\n')).c_str(), narrow.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    // The bytes as text (up to the first zero), and as 32-bit characters.
    const std::string narrow(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    Texts(narrow, std::wstring(narrow.begin(), narrow.end()));
    std::wstring wide;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t unit;
        std::memcpy(&unit, data + i, 4);
        if (unit == 0)
            break;
        wide.push_back(static_cast<wchar_t>(unit & 0x7FFFFFFF));
    }
    std::string narrowed;
    for (const wchar_t c : wide)
        narrowed.push_back(static_cast<char>(c));
    Texts(narrowed.substr(0, narrowed.find('\0')), wide);
    return 0;
}
