// The physical layer of a channel SDI receiver, for the slave ports of the SDI inputs:
// owner, rate, operational mode and the video standard it receives.
#pragma once

#include <string>

#include "Proxy/Core/KvPalSpecific.h"
#include "Proxy/Sdi/KvProxyCHSDIRXPHYONLY.h"
#include "Proxy/Sdi/KvRxVidStdInfo.h"

namespace Kvapi {

class KvPalCHSDIRXPHYONLY : public KvPalSpecific<KvProxyCHSDIRXPHYONLY>
{
public:
    /// std::bad_cast when the proxy is not a KvProxyCHSDIRXPHYONLY.
    explicit KvPalCHSDIRXPHYONLY(KvProxy& proxy) : KvPalSpecific(proxy) {}

    /// An empty owner is replaced, in the caller's string, by the process's name and id.
    KVAPI_RESULT Open(bool flag, std::string& owner);
    /// Sets the receiver idle, then its link rate (0 to 4, else KVAPI_E_INVALID_RATE).
    KVAPI_RESULT Configure(int rateCode);
    KVAPI_RESULT Close();
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT SetOperationalMode(int mode);
    KVAPI_RESULT GetVidStdInfo(KvRxVidStdInfo* info, bool singleLinkAdjust);
};

} // namespace Kvapi
