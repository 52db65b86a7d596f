// Burst FIFO of a port's transmit path (underflow).
#pragma once

#include "Proxy/KvPalBURSTFIFO.h"

namespace Kvapi {

class KvPalBURSTFIFO_Tx : public KvPalBURSTFIFO
{
public:
    /// std::bad_cast when the proxy is not a KvProxyBURSTFIFO.
    explicit KvPalBURSTFIFO_Tx(const KvProxy& proxy) : KvPalBURSTFIFO(proxy) {}
};

} // namespace Kvapi
