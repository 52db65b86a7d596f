/*
 * Feeds host data into a port through the transmit DMA ring of its stream-probe function. Attach
 * takes the function exclusively and allocates the ring, SetTxControl moves between the transmit
 * states, and Write hands bytes to the ring. A non-null m_Af is the sign of being attached, and
 * m_TxControl mirrors the last state the DMA accepted.
 */
#include "Channel/Probe/KvStInjectChannel_Bb2.h"

#include "Channel/Probe/StProbeAf.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Dma/KvPalCDMAC_Tx.h"
#include "KvChannelCodes.h"

namespace Kvapi {

KvStInjectChannel_Bb2::KvStInjectChannel_Bb2(int port, int bufferSize)
    : OutpChannel(port)
    , m_BufferSize(bufferSize)
{
}

KvStInjectChannel_Bb2::~KvStInjectChannel_Bb2()
{
    // Going idle first stops the DMA and clears its FIFO, so the buffer is not released under a
    // running transfer. The function goes last because m_DmaTx was obtained from it.
    if (m_Af != nullptr && m_TxControl != KVAPI_TXCTRL_IDLE)
        SetTxControl(KVAPI_TXCTRL_IDLE);
    if (m_DmaTx != nullptr)
        m_DmaTx->ReleaseBuffer();
    CloseStProbeAf(&m_Af, &m_Exclusive);
}

KVAPI_RESULT KvStInjectChannel_Bb2::Attach(Device* device)
{
    if (m_Af != nullptr)
        return KVAPI_E_ATTACHED;
    if (const KVAPI_RESULT r = OutpChannel::Attach(device); KvapiFailed(r))
        return r;
    KVAPI_RESULT r = OpenStProbeAf(device, Port(), &m_Af, &m_Exclusive);
    if (!KvapiFailed(r))
        r = m_Af->GetPal("", &m_DmaTx);
    if (!KvapiFailed(r))
        r = m_DmaTx->AllocateBuffer(m_BufferSize);
    if (!KvapiFailed(r))
        r = m_DmaTx->ClearFifo();
    // Rolls back whatever succeeded, leaving m_Af empty so the other methods report not attached.
    if (KvapiFailed(r)) {
        if (m_DmaTx != nullptr)
            m_DmaTx->ReleaseBuffer();
        m_DmaTx = nullptr;
        CloseStProbeAf(&m_Af, &m_Exclusive);
    }
    return r;
}

KVAPI_RESULT KvStInjectChannel_Bb2::GetFifoLoad(int* bytes)
{
    if (m_Af == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (m_TxControl == KVAPI_TXCTRL_IDLE) {
        *bytes = 0;
        return KVAPI_OK;
    }
    return m_DmaTx->GetFifoLoad(bytes);
}

KVAPI_RESULT KvStInjectChannel_Bb2::GetTxControl(int* state)
{
    if (m_Af == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    *state = m_TxControl;
    return KVAPI_OK;
}

KVAPI_RESULT KvStInjectChannel_Bb2::SetTxControl(int state)
{
    if (m_Af == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (state < 1 || state > 3)
        return KVAPI_E_INVALID_ARG;
    if (state == m_TxControl)
        return KVAPI_OK;
    KVAPI_RESULT r = m_DmaTx->SetTxControl(state);
    // Going idle also drops the bytes still waiting in the ring.
    if (!KvapiFailed(r) && state == 1)
        r = m_DmaTx->ClearFifo();
    // Stored after the hardware accepted it, so a failed change can be requested again instead of
    // being taken as already done.
    if (!KvapiFailed(r))
        m_TxControl = state;
    return r;
}

KVAPI_RESULT KvStInjectChannel_Bb2::Reset(int)
{
    return SetTxControl(KVAPI_TXCTRL_IDLE);
}

KVAPI_RESULT KvStInjectChannel_Bb2::Write(const uint8_t* buffer, int bytes)
{
    return m_Af == nullptr ? KVAPI_E_NOT_ATTACHED : m_DmaTx->Write(buffer, bytes);
}

} // namespace Kvapi
