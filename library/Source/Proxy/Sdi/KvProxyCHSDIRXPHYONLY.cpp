/*
 * Sends the link rate as a single word once its code has been checked, and closes the channel,
 * with no ring mapping to release.
 */
#include "Proxy/Sdi/KvProxyCHSDIRXPHYONLY.h"

#include "Proxy/Sdi/KvSdiRate.h"

namespace Kvapi {

KVAPI_RESULT KvProxyCHSDIRXPHYONLY::SetConfig(int rateCode)
{
    if (!KvSdiRateIsValid(rateCode))
        return KVAPI_E_INVALID_RATE;
    return SetWords(IoctlCode, Cmd::SetConfig, {uint32_t(rateCode)});
}

KVAPI_RESULT KvProxyCHSDIRXPHYONLY::Close()
{
    return Command(IoctlCode, Cmd::Close);
}

} // namespace Kvapi
