/*
 * Reads and writes the transmit protocol stage's three flags and its two-state mode, and reads its
 * rate code, while the base template handles the pair of rate and flag.
 */
#include "Proxy/Sdi/KvProxySDITXP.h"

#include "Proxy/Sdi/KvSdiRate.h"

namespace Kvapi {

KVAPI_RESULT KvProxySDITXP::GetFlags(std::array<bool, 3>* flags)
{
    if (flags == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Each flag fills a whole reply word, and a nonzero word reads as true.
    uint8_t reply[12];
    if (auto r = Query(IoctlCode, Cmd::GetFlags, reply, sizeof reply); r != KVAPI_OK)
        return r;
    for (uint32_t i = 0; i < 3; ++i)
        (*flags)[i] = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 4 * i));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxySDITXP::GetRateCode(int* rateCode)
{
    return GetRange(IoctlCode, Cmd::GetRateCode, KvSdiRateFirst, KvSdiRateLast, rateCode);
}

KVAPI_RESULT KvProxySDITXP::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::TwoState, mode);
}

KVAPI_RESULT KvProxySDITXP::SetFlags(int flag0, int flag1, int flag2)
{
    // Each flag goes in a word of its own, reduced to its low byte: 256 goes out as 0.
    return SetWords(IoctlCode, Cmd::SetFlags, {KvFbByte(flag0), KvFbByte(flag1), KvFbByte(flag2)});
}

KVAPI_RESULT KvProxySDITXP::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::TwoState, mode);
}

} // namespace Kvapi
