// The SDI receiver of the ASI/SDI inputs, with the video standard of what it receives.
#pragma once

#include "Proxy/Core/KvPalTransparent.h"
#include "Proxy/Sdi/KvProxySDIRX.h"
#include "Proxy/Sdi/KvRxVidStdInfo.h"

namespace Kvapi {

class KvPalSDIRX : public KvPalTransparent<KvProxySDIRX>
{
public:
    /// std::bad_cast when the proxy is not a KvProxySDIRX.
    explicit KvPalSDIRX(const KvProxy& proxy) : KvPalTransparent(proxy) {}

    /// A receiver without lock is no failure: the record then holds no standard.
    KVAPI_RESULT GetVidStdInfo(KvRxVidStdInfo* info, bool singleLinkAdjust);
};

} // namespace Kvapi
