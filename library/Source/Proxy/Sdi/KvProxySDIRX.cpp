/*
 * Sends the receiver's commands, one per method, and decodes the replies. The mode, flag and rate
 * methods hand their bounds to the base class helpers. GetStatus fetches a block of words and
 * leaves the decoding to KvSdiRxStatus::FromReply.
 */
#include "Proxy/Sdi/KvProxySDIRX.h"

#include "Proxy/Sdi/KvSdiRate.h"

namespace Kvapi {

KVAPI_RESULT KvProxySDIRX::GetRateCode0(int* rateCode)
{
    return GetRange(IoctlCode, Cmd::GetRateCode0, KvSdiRateFirst, KvSdiRateLast, rateCode);
}

KVAPI_RESULT KvProxySDIRX::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::TwoState, mode);
}

KVAPI_RESULT KvProxySDIRX::GetFlag2(int* value)
{
    return GetStrict01(IoctlCode, Cmd::GetFlag2, value);
}

KVAPI_RESULT KvProxySDIRX::GetRateCode3(int* rateCode)
{
    return GetRange(IoctlCode, Cmd::GetRateCode3, KvSdiRateFirst, KvSdiRateLast, rateCode);
}

KVAPI_RESULT KvProxySDIRX::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::TwoState, mode);
}

KVAPI_RESULT KvProxySDIRX::SetFlag6(int value)
{
    return SetRange(IoctlCode, Cmd::SetFlag6, 0, 1, value);
}

KVAPI_RESULT KvProxySDIRX::SetRateCode(int rateCode)
{
    return SetRange(IoctlCode, Cmd::SetRateCode, KvSdiRateFirst, KvSdiRateLast, rateCode);
}

KVAPI_RESULT KvProxySDIRX::GetStatus(KvSdiRxStatus* status)
{
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Twelve words of four bytes, 48 in all. This reply includes status word 0, hence the 0 passed
    // to FromReply. The caller's status is written only after the query succeeds.
    uint8_t reply[4 * KvSdiRxStatus::Words];
    if (auto r = Query(IoctlCode, Cmd::GetStatus, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *status = KvSdiRxStatus::FromReply(reply, 0);
    return KVAPI_OK;
}

} // namespace Kvapi
