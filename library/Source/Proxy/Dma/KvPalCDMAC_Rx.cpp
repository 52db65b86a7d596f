/*
 * Answers the receive ring's requests that depend on its state and forwards them to the proxy only
 * when that state allows it. Without a ring the two queries fail. With a ring that is not
 * receiving, GetStatus reports zeros and GetCounters an error, and the driver is not asked.
 */
#include "Proxy/Dma/KvPalCDMAC_Rx.h"

namespace Kvapi {

KVAPI_RESULT KvPalCDMAC_Rx::ClearFifo()
{
    if (m_rxControl != RxIdle)
        return KVAPI_E_NOT_IDLE;
    return m_proxy->ClearFifo();
}

KVAPI_RESULT KvPalCDMAC_Rx::SetDmaMode(int mode)
{
    if (Receiving())
        return KVAPI_E_NOT_IDLE;
    const KVAPI_RESULT r = m_proxy->SetDmaMode(mode);
    // Codes below 0x1000 count as success here.
    return r < 0x1000 ? KVAPI_OK : r;
}

KVAPI_RESULT KvPalCDMAC_Rx::GetStatus(int32_t* fifoLoad, int32_t* word1)
{
    if (fifoLoad == nullptr || word1 == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (!Receiving()) {
        *fifoLoad = 0;
        *word1 = 0;
        return KVAPI_OK;
    }
    return m_proxy->GetStatus(fifoLoad, word1);
}

KVAPI_RESULT KvPalCDMAC_Rx::GetCounters(KvDmaCounters* counters)
{
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (!Receiving())
        return KVAPI_E_IDLE;
    return m_proxy->GetCounters(counters);
}

} // namespace Kvapi
