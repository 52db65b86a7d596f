/*
 * Runs the receive side of a demodulator port through an L3InpChannel_Bb2. An exclusive attach
 * takes the port's DMA function, fetches its DMA and FIFO proxies and builds the receive channel
 * on them; ReleaseHw undoes this in reverse. The Hw hooks then forward to that channel, and answer
 * KVAPI_E_NOT_INITIALIZED while there is none.
 */
#include "Channel/L3/DemodInpChannelL3_Bb2.h"

#include "Proxy/Af/KvAf.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"

namespace Kvapi {

namespace {

constexpr int kDemodL3AfDma = 7;
constexpr int kDemodL3DmaSize = 4 * 1024 * 1024;

} // namespace

DemodInpChannelL3_Bb2::DemodInpChannelL3_Bb2(int port) : DemodInpChannel_Bb2(port) {}

DemodInpChannelL3_Bb2::~DemodInpChannelL3_Bb2()
{
    // Detaching must happen in this destructor: once the base destructor runs, virtual calls no
    // longer reach the ReleaseHw of this class.
    Detach();
}

KVAPI_RESULT DemodInpChannelL3_Bb2::GetS2StreamSelection(KvDvbS2StreamSel* selection)
{
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_L3 == nullptr)
        return NoRx();
    int id = -1;
    const KVAPI_RESULT r = m_L3->GetStreamId(&id);
    // The caller's selection stays untouched when the query fails.
    if (r == KVAPI_OK)
        selection->m_Isi = id;
    return r;
}

KVAPI_RESULT DemodInpChannelL3_Bb2::SetS2StreamSelection(const KvDvbS2StreamSel& selection)
{
    // The range is tested before the attach state, so a bad id gives KVAPI_E_PLP_ID even on a
    // detached channel.
    if (selection.m_Isi < -1 || selection.m_Isi > 255)
        return KVAPI_E_PLP_ID;
    if (const KVAPI_RESULT r = CheckAttached(true, false); r != KVAPI_OK)
        return r;
    if (m_L3 == nullptr)
        return NoRx();
    return m_L3->SetStreamId(selection.m_Isi);
}

KVAPI_RESULT DemodInpChannelL3_Bb2::AttachHw(Device*, bool exclusive)
{
    // A shared attach takes no hardware, so m_L3 stays null and the receive hooks report that
    // there is no receiver.
    if (!exclusive)
        return KVAPI_OK;
    m_Af = std::make_unique<KvAf>();
    KVAPI_RESULT r = m_Af->InitUnnamed(kDemodL3AfDma, GetCoreProxy(), Port());
    if (r == KVAPI_OK) {
        r = m_Af->ExclusiveAccess(1);
        // Set only when the access was granted, so that ReleaseHw does not give back what was
        // never taken.
        m_AfHeld = r == KVAPI_OK;
    }
    if (r == KVAPI_OK)
        r = CreatePals();
    if (r == KVAPI_OK)
        r = StartRx(true);
    // The base detaches on a failure, which releases what was taken here.
    return r;
}

KVAPI_RESULT DemodInpChannelL3_Bb2::CreatePals()
{
    if (const KVAPI_RESULT r = m_Af->GetPal("", &m_Dma); r != KVAPI_OK) {
        m_Dma = nullptr;
        return r;
    }
    if (const KVAPI_RESULT r = m_Af->GetPal("", &m_Fifo); r != KVAPI_OK) {
        m_Fifo = nullptr;
        return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannelL3_Bb2::StartRx(bool ownWorker)
{
    if (const KVAPI_RESULT r = PrepareRxDma(m_Dma, m_Fifo, kDemodL3DmaSize); r != KVAPI_OK)
        return r;
    // Preset so that a null result still returns an error if Create leaves r unwritten.
    KVAPI_RESULT r = KVAPI_E_OUT_OF_MEM;
    std::unique_ptr<L3InpChannel_Bb2> fresh =
        L3InpChannel_Bb2::Create(m_Dma, m_Fifo, 0, Port(), GetCaps(), ownWorker, &r);
    if (fresh == nullptr)
        return r;
    // The new channel is made before the old one goes.
    m_L3.swap(fresh);
    // After the swap this holds the previous channel, or null on the first start.
    fresh.reset();
    return KVAPI_OK;
}

void DemodInpChannelL3_Bb2::ReleaseHw()
{
    // The receive channel's worker reads the DMA ring: it stops before the ring goes.
    m_L3.reset();
    if (m_Af != nullptr && m_AfHeld)
        m_Af->ExclusiveAccess(2);
    m_AfHeld = false;
    m_Af.reset();
    // Both proxies were obtained from m_Af and are not owned here, so they must not outlive it.
    m_Dma = nullptr;
    m_Fifo = nullptr;
}

KVAPI_RESULT DemodInpChannelL3_Bb2::HwClearFlags(int flags)
{
    return m_L3 != nullptr ? m_L3->ClearFlags(flags) : NoRx();
}

KVAPI_RESULT DemodInpChannelL3_Bb2::HwGetFifoLoad(int* bytes)
{
    return m_L3 != nullptr ? m_L3->GetFifoLoad(bytes) : NoRx();
}

KVAPI_RESULT DemodInpChannelL3_Bb2::HwGetFlags(int* status, int* latched)
{
    return m_L3 != nullptr ? m_L3->GetFlags(status, latched) : NoRx();
}

KVAPI_RESULT DemodInpChannelL3_Bb2::HwGetMaxFifoSize(int* bytes)
{
    return m_L3 != nullptr ? m_L3->GetMaxFifoSize(bytes) : NoRx();
}

KVAPI_RESULT DemodInpChannelL3_Bb2::HwGetTsRateBps(int* bps)
{
    if (m_L3 == nullptr)
        return NoRx();
    int64_t rate = 0;
    const KVAPI_RESULT r = m_L3->GetTsRateBps(&rate);
    // The 64-bit rate is clamped to what an int holds: 3000000000 is reported as 2147483647. On
    // failure *bps is left alone.
    if (r == KVAPI_OK)
        *bps = rate > INT32_MAX ? INT32_MAX : int(rate);
    return r;
}

KVAPI_RESULT DemodInpChannelL3_Bb2::HwRead(uint8_t* buffer, int bytes)
{
    return m_L3 != nullptr ? m_L3->Read(buffer, bytes) : NoRx();
}

KVAPI_RESULT DemodInpChannelL3_Bb2::HwReset(int mode)
{
    return m_L3 != nullptr ? m_L3->Reset(mode) : NoRx();
}

KVAPI_RESULT DemodInpChannelL3_Bb2::HwSetRxControl(int control)
{
    return m_L3 != nullptr ? m_L3->SetRxControl(control) : NoRx();
}

KVAPI_RESULT DemodInpChannelL3_Bb2::HwSetRxMode(int mode)
{
    return m_L3 != nullptr ? m_L3->SetRxMode(mode) : NoRx();
}

KVAPI_RESULT DemodInpChannelL3_Bb2::HwSetSpectralInversion(bool)
{
    return KVAPI_E_NOT_SUPPORTED;
}

} // namespace Kvapi
