/*
 * Sends the receive protocol stage's commands and decodes the replies. Status uses the same record
 * as KvProxySDIRX, but the reply starts one word later. SetRateCode checks its own range to give
 * its own error code.
 */
#include "Proxy/Sdi/KvProxySDIRXP.h"

#include "Proxy/Sdi/KvSdiRate.h"

namespace Kvapi {

KVAPI_RESULT KvProxySDIRXP::GetParam0(int32_t* value)
{
    return QueryWord(IoctlCode, Cmd::GetParam0, value);
}

KVAPI_RESULT KvProxySDIRXP::GetRateCode1(int* rateCode)
{
    return GetRange(IoctlCode, Cmd::GetRateCode1, KvSdiRateFirst, KvSdiRateLast, rateCode);
}

KVAPI_RESULT KvProxySDIRXP::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxySDIRXP::GetRateCode3(int* rateCode)
{
    return GetRange(IoctlCode, Cmd::GetRateCode3, KvSdiRateFirst, KvSdiRateLast, rateCode);
}

KVAPI_RESULT KvProxySDIRXP::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxySDIRXP::SetRateCode(int rateCode)
{
    if (!KvSdiRateIsValid(rateCode))
        return KVAPI_E_DEV_DRIVER;
    return SetWords(IoctlCode, Cmd::SetRateCode, {uint32_t(rateCode)});
}

KVAPI_RESULT KvProxySDIRXP::GetStatus(KvSdiRxStatus* status)
{
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Eleven words, 44 bytes. The 1 passed to FromReply makes byte 0 count as status word 1, and
    // m_detected[0] stays false; buffer size and first word have to change together.
    uint8_t reply[4 * (KvSdiRxStatus::Words - 1)];
    if (auto r = Query(IoctlCode, Cmd::GetStatus, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *status = KvSdiRxStatus::FromReply(reply, 1);
    return KVAPI_OK;
}

} // namespace Kvapi
