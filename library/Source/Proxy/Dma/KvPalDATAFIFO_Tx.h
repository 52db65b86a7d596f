// Data FIFO of a port's transmit path, with latched FIFO flags.
#pragma once

#include "Proxy/Dma/KvPalLatchedFifo.h"

namespace Kvapi {

class KvPalDATAFIFO_Tx : public KvPalLatchedFifo<KvProxyDATAFIFO>
{
public:
    /// std::bad_cast when the proxy is not a KvProxyDATAFIFO.
    explicit KvPalDATAFIFO_Tx(const KvProxy& proxy) : KvPalLatchedFifo(proxy) {}

    /// The first and the third of the four property words.
    KVAPI_RESULT GetPropertyWord1(int* value);
    KVAPI_RESULT GetPropertyWord3(int* value);
    /// The first word of the FIFO status.
    KVAPI_RESULT GetFifoStatusWord1(int* value);

private:
    KVAPI_RESULT PropertyWord(int index, int* value);
};

} // namespace Kvapi
