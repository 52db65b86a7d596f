/*
 * Initialises the caller's KvAf for the port, then fetches its unnamed network proxy; a failed
 * initialisation returns before the lookup.
 */
#include "Device/Hal/PortNwBlock.h"

#include "Proxy/Af/KvAf.h"
#include "Proxy/Network/KvProxyNw.h"

namespace Kvapi {

namespace {

constexpr int kNwAfId = 20;

} // namespace

KVAPI_RESULT OpenPortNwBlock(KvAf& af, KvPcieProxyCORE* core, int portIndex, KvProxyNw** nw)
{
    if (const KVAPI_RESULT r = af.InitUnnamed(kNwAfId, core, portIndex); r != KVAPI_OK)
        return r;
    return af.GetPal<KvProxyNw>("", nw);
}

} // namespace Kvapi
