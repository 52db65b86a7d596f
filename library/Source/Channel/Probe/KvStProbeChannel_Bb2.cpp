/*
 * Delivers a port's data to the host through the receive DMA ring of its stream-probe function.
 * Attach claims the function, allocates the ring and looks up the burst FIFO that SetRxControl
 * switches together with the DMA. Read serves a request straight from the ring when enough is
 * loaded and otherwise splits it into chunks the ring can hold. A non-null m_Af marks the channel
 * as attached.
 */
#include "Channel/Probe/KvStProbeChannel_Bb2.h"

#include <algorithm>

#include "Channel/Probe/StProbeAf.h"
#include "Device/Core/Device.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Proxy/Dma/KvProxyBURSTFIFO.h"
#include "Proxy/Core/KvRing.h"
#include "KvChannelCodes.h"

namespace Kvapi {

KvStProbeChannel_Bb2::KvStProbeChannel_Bb2(int port, int bufferSize)
    : InpChannel(port)
    , m_BufferSize(bufferSize)
{
}

KvStProbeChannel_Bb2::~KvStProbeChannel_Bb2()
{
    if (m_Af != nullptr && m_RxControl == KVAPI_RXCTRL_RCV)
        SetRxControl(KVAPI_RXCTRL_IDLE);
    Detach();
}

// Shared by the destructor and a failed Attach, so it copes with a ring that was never found. The
// two proxies came from m_Af, hence their pointers are dropped before the function is closed.
void KvStProbeChannel_Bb2::Detach()
{
    if (m_DmaRx != nullptr)
        m_DmaRx->ReleaseBuffer();
    m_DmaRx = nullptr;
    m_BurstFifo = nullptr;
    CloseStProbeAf(&m_Af, &m_Exclusive);
}

KVAPI_RESULT KvStProbeChannel_Bb2::Attach(Device* device, bool exclusive)
{
    if (m_Af != nullptr)
        return KVAPI_E_ATTACHED;
    if (!exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    KVAPI_RESULT r = OpenStProbeAf(device, Port(), &m_Af, &m_Exclusive);
    if (!KvapiFailed(r))
        r = m_Af->GetPal("", &m_DmaRx);
    if (!KvapiFailed(r))
        r = m_DmaRx->AllocateBuffer(m_BufferSize);
    if (!KvapiFailed(r))
        r = m_DmaRx->ClearFifo();
    if (!KvapiFailed(r))
        r = m_Af->GetPal("", &m_BurstFifo);
    // Mode 0 is also what SetRxControl selects for idle, so the hardware matches the initial
    // m_RxControl of 0.
    if (!KvapiFailed(r))
        r = m_BurstFifo->SetOperationalMode(0);
    if (KvapiFailed(r)) {
        Detach();
        return r;
    }
    // Held while attached, as every channel does, so the device outlives the DMA ring.
    m_Link.m_Device = device;
    // Taken after the last step that can fail, so a failed attach leaves no reference behind.
    device->AddRef();
    return r;
}

KVAPI_RESULT KvStProbeChannel_Bb2::CheckReadSize(const void* buffer, int bytes)
{
    if (m_Af == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return CheckWordRead(buffer, bytes);
}

KVAPI_RESULT KvStProbeChannel_Bb2::GetFifoLoad(int* bytes)
{
    return m_Af == nullptr ? KVAPI_E_NOT_ATTACHED : m_DmaRx->GetFifoLoad(bytes);
}

KVAPI_RESULT KvStProbeChannel_Bb2::GetSdiFrameSize(uint32_t*, int*, bool*)
{
    return m_Af == nullptr ? KVAPI_E_NOT_ATTACHED : KVAPI_E_NOT_SDI_MODE;
}

KVAPI_RESULT KvStProbeChannel_Bb2::GetRxControl(int* state)
{
    if (m_Af == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    *state = m_RxControl;
    return KVAPI_OK;
}

KVAPI_RESULT KvStProbeChannel_Bb2::SetRxControl(int state)
{
    if (m_Af == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (state < 0 || state > 1)
        return KVAPI_E_INVALID_ARG;
    if (state == m_RxControl)
        return KVAPI_OK;
    KVAPI_RESULT r;
    // Starting enables the DMA before the burst FIFO, so the ring is receiving when the FIFO
    // changes mode. Stopping goes the other way round and then clears the ring, so old data does
    // not show up after the next start.
    if (state == 1) {
        r = m_DmaRx->SetRxControl(1);
        if (!KvapiFailed(r))
            r = m_BurstFifo->SetOperationalMode(2);
    } else {
        r = m_BurstFifo->SetOperationalMode(0);
        if (!KvapiFailed(r))
            r = m_DmaRx->SetRxControl(0);
        if (!KvapiFailed(r))
            r = m_DmaRx->ClearFifo();
    }
    if (!KvapiFailed(r))
        m_RxControl = state;
    return r;
}

KVAPI_RESULT KvStProbeChannel_Bb2::Reset(int)
{
    return SetRxControl(KVAPI_RXCTRL_IDLE);
}

KVAPI_RESULT KvStProbeChannel_Bb2::Read(uint8_t* buffer, int bytes)
{
    if (const KVAPI_RESULT r = CheckReadSize(buffer, bytes); KvapiFailed(r))
        return r;
    int load = 0;
    if (const KVAPI_RESULT r = GetFifoLoad(&load); KvapiFailed(r))
        return r;
    if (load >= bytes)
        return m_DmaRx->Read(buffer, bytes);
    // The load never passes the ring less its reserve and the granule that tells a full
    // ring from an empty one, so a chunk larger than that would never complete.
    int ring = 0, fifo = 0;
    if (const KVAPI_RESULT r = m_DmaRx->GetBufferSize(&ring); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = m_DmaRx->GetFifoSize(&fifo); KvapiFailed(r))
        return r;
    // The chunk is rounded down to whole granules. For a granule of 32, a ring of 1024 and a FIFO
    // of 1000 bytes, the smaller of 1000 and 992 is 992, already a multiple of 32.
    int holds = std::min(fifo, ring - KvRingGranule);
    holds -= holds % KvRingGranule;
    if (holds <= 0)
        return KVAPI_E_INTERNAL;
    return ReadInChunks(
        bytes, [&](int offset, int n) { return m_DmaRx->Read(buffer + offset, n); }, holds);
}

} // namespace Kvapi
