/*
 * Reads and sets the receiver's mode and rate codes and fetches its status. Rate codes are bounded
 * by the limits in KvSdiRate.h.
 */
#include "Proxy/KvProxySDIRXP.h"

#include "Proxy/KvSdiRate.h"

namespace Kvapi {

KVAPI_RESULT KvProxySDIRXP::GetParam0(int32_t* value)
{
    return QueryWord(IoctlCode, 0, value);
}

KVAPI_RESULT KvProxySDIRXP::GetRateCode1(int* rateCode)
{
    return GetRange(IoctlCode, 1, KvSdiRateFirst, KvSdiRateLast, rateCode);
}

KVAPI_RESULT KvProxySDIRXP::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, 2, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxySDIRXP::GetRateCode3(int* rateCode)
{
    return GetRange(IoctlCode, 3, KvSdiRateFirst, KvSdiRateLast, rateCode);
}

KVAPI_RESULT KvProxySDIRXP::SetOperationalMode(int mode)
{
    // The setters begin at 5; the number does not follow on from the last getter's 3.
    return SetOpMode(IoctlCode, 5, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxySDIRXP::SetRateCode(int rateCode)
{
    // An invalid rate is refused before anything is sent, with KVAPI_E_DEV_DRIVER rather than the
    // invalid-argument code.
    if (!KvSdiRateIsValid(rateCode))
        return KVAPI_E_DEV_DRIVER;
    return SetWords(IoctlCode, 6, {uint32_t(rateCode)});
}

KVAPI_RESULT KvProxySDIRXP::GetStatus(KvSdiRxStatus* status)
{
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The reply is one 4-byte word shorter than KvSdiRxStatus::Words.
    uint8_t reply[4 * (KvSdiRxStatus::Words - 1)];
    if (auto r = Query(IoctlCode, 7, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *status = KvSdiRxStatus::FromReply(reply, 1);
    return KVAPI_OK;
}

} // namespace Kvapi
