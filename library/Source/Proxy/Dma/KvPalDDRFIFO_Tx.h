// FIFO in the device's DDR memory on a port's transmit path.
#pragma once

#include "Proxy/Core/KvPalTransparent.h"
#include "Proxy/Dma/KvProxyDDRFIFO.h"

namespace Kvapi {

class KvPalDDRFIFO_Tx : public KvPalTransparent<KvProxyDDRFIFO>
{
public:
    /// std::bad_cast when the proxy is not a KvProxyDDRFIFO.
    explicit KvPalDDRFIFO_Tx(const KvProxy& proxy) : KvPalTransparent(proxy) {}

    /// The FIFO load in bytes.
    KVAPI_RESULT GetFifoLoad(int* load);
    /// The 32-bit word and the 64-bit value of the status; warnings count as success.
    KVAPI_RESULT GetStatusWord(int* word);
    KVAPI_RESULT GetStatusValue(uint64_t* value);

private:
    /// The status word and value; warnings count as success.
    KVAPI_RESULT ReadStatus(int32_t* word, uint64_t* value);

    [[maybe_unused]] bool m_flag0 = false;
    [[maybe_unused]] bool m_flag1 = false;
};

} // namespace Kvapi
