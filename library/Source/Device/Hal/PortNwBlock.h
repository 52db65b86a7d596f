// The network block of a port of a card with a function-block core, through a temporary
// hardware function the caller holds for as long as it uses the block.
#pragma once

#include "KvapiResult.h"

namespace Kvapi {

class KvAf;
class KvPcieProxyCORE;
class KvProxyNw;

/// KVAPI_E_NOT_FOUND when the port has no network block.
KVAPI_RESULT OpenPortNwBlock(KvAf& af, KvPcieProxyCORE* core, int portIndex, KvProxyNw** nw);

} // namespace Kvapi
