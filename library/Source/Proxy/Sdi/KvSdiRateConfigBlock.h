// What the SDI transmit protocol stage and physical layer share: the link-rate code with
// its flag, read and written as one pair, under the same command names with other numbers.
#pragma once

#include "Proxy/Core/KvProxyBase.h"
#include "Proxy/Sdi/KvSdiRate.h"

namespace Kvapi {

/// Cmd is the type's command enum.
template <KvProxyType N, class Cmd>
class KvSdiRateConfigBlock : public KvProxyBase<N>
{
public:
    using KvProxyBase<N>::KvProxyBase;
    using KvProxyBase<N>::IoctlCode;

    KVAPI_RESULT GetConfig(int* rateCode, bool* flag)
    {
        if (rateCode == nullptr || flag == nullptr)
            return KVAPI_E_INVALID_ARG;
        uint8_t reply[8];
        if (auto r = this->Query(IoctlCode, Cmd::GetConfig, reply, sizeof reply); r != KVAPI_OK)
            return r;
        int rate = 0;
        if (auto r = KvFbDecodeRange(KvFbGet<uint32_t>(reply, 0), KvSdiRateFirst, KvSdiRateLast, &rate);
            r != KVAPI_OK)
            return r;
        *rateCode = rate;
        *flag = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 4));
        return KVAPI_OK;
    }

    /// A rate code 0 to 4 and the flag as a byte.
    KVAPI_RESULT SetConfig(int rateCode, int flag)
    {
        if (!KvSdiRateIsValid(rateCode))
            return KVAPI_E_INVALID_ARG;
        return this->SetWords(IoctlCode, Cmd::SetConfig, {uint32_t(rateCode), KvFbByte(flag)});
    }
};

} // namespace Kvapi
