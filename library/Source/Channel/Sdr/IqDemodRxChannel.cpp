/*
 * Runs the receive path of one port through the function blocks of its DMA group and, where
 * present, its IQ group. Open claims the groups, looks up their blocks and leaves them idle;
 * SetRxControl then switches the path through Start and Stop, and Close gives the claims back. The
 * optional IQ blocks are held as pointers that may be null, and every step on them is skipped when
 * they are. Rates are only stored by their setters and reach the down-converter at the next start.
 * Samples are taken from the DMA controller with Read, or in place with GetReadPtr followed by
 * SkipData.
 */
#include "Channel/Sdr/IqDemodRxChannel.h"

#include <numeric>

#include "Device/Core/Device.h"
#include "KvFraction.h"
#include "Proxy/Core/KvFbConventions.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Proxy/Dma/KvProxyDATAC.h"
#include "Proxy/Iq/KvProxyIQDOWNSRC.h"
#include "Proxy/Iq/KvProxyIQINV.h"
#include "Proxy/Dma/KvProxySWITCH.h"

namespace Kvapi {

namespace {

constexpr int kAcquire = 1;
constexpr int kRelease = 2;
constexpr int kMayClaim = 3;
constexpr int kAllFlags = 255;

// An optional block: absent on any failure of its lookup.
template <class T>
T* Optional(KvAf& af, const char* name)
{
    T* p = nullptr;
    return af.GetPal<T>(name, &p) == KVAPI_OK ? p : nullptr;
}

// Asks on a group object of its own, so the answer neither needs nor disturbs a channel that is
// already open. The port index counts from 0 here, which is why callers pass port - 1.
KVAPI_RESULT MayClaim(int afId, KvPcieProxyCORE* core, int portIndex)
{
    KvAf af;
    if (auto r = af.InitUnnamed(afId, core, portIndex); r != KVAPI_OK)
        return r;
    return af.ExclusiveAccess(kMayClaim);
}

} // namespace

KVAPI_RESULT CreateChannelAf(Device* device, int port)
{
    if (device == nullptr || device->GetCoreProxy() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (auto r = MayClaim(IqDemodRxChannel::kDmaAfId, device->GetCoreProxy(), port - 1); r != KVAPI_OK)
        return r;
    return MayClaim(IqDemodRxChannel::kIqAfId, device->GetCoreProxy(), port - 1);
}

IqDemodRxChannel::~IqDemodRxChannel()
{
    Close();
}

// The flags are cleared whatever the releases answer, so a second call does nothing. The IQ group
// goes first, the reverse of the order in which Open claims.
void IqDemodRxChannel::ReleaseClaims()
{
    if (m_iqClaimed)
        m_iqAf.ExclusiveAccess(kRelease);
    if (m_dmaClaimed)
        m_dmaAf.ExclusiveAccess(kRelease);
    m_iqClaimed = m_dmaClaimed = false;
    m_claimed = false;
}

// Hands its argument back, so each failing step of Open can undo the claims and return the
// original error in one statement.
KVAPI_RESULT IqDemodRxChannel::FailOpen(KVAPI_RESULT r)
{
    ReleaseClaims();
    m_open = false;
    return r;
}

KVAPI_RESULT IqDemodRxChannel::Open(Device* device, int port, bool exclusive, int dmaBufferSize)
{
    if (m_open)
        return KVAPI_E_INIT_ERROR;
    if (!exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    if (device == nullptr || device->GetCoreProxy() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    KvPcieProxyCORE* core = device->GetCoreProxy();
    // Close leaves these pointers set, so a reopened channel must drop them first: Stop uses each
    // pointer that is not null and could otherwise reach a block of the earlier port.
    m_cdmac = nullptr;
    m_burstFifo = nullptr;
    m_downConverter = nullptr;
    m_iqCoupler = m_rawAdcCoupler = nullptr;
    m_rawAdcSelector = nullptr;
    m_iqInverter = nullptr;

    if (auto r = m_dmaAf.InitUnnamed(kDmaAfId, core, port - 1); r != KVAPI_OK)
        return FailOpen(r);
    if (auto r = m_dmaAf.ExclusiveAccess(kAcquire); r != KVAPI_OK)
        return FailOpen(r);
    m_dmaClaimed = true;
    // A port without an IQ group is accepted and works with the DMA group alone. Only
    // KVAPI_E_NOT_FOUND counts as absent; another error, or a group that exists but can't be
    // acquired, fails the open.
    if (auto r = m_iqAf.InitUnnamed(kIqAfId, core, port - 1); r == KVAPI_OK) {
        if (r = m_iqAf.ExclusiveAccess(kAcquire); r != KVAPI_OK)
            return FailOpen(r);
        m_iqClaimed = true;
    } else if (r != KVAPI_E_NOT_FOUND) {
        return FailOpen(r);
    }
    m_claimed = true;
    m_bufferSize = dmaBufferSize;

    if (auto r = m_dmaAf.GetPal<KvPalCDMAC_Rx>("", &m_cdmac); r != KVAPI_OK)
        return FailOpen(r);
    if (auto r = m_cdmac->AllocateBuffer(dmaBufferSize); r != KVAPI_OK)
        return FailOpen(r);
    if (auto r = m_dmaAf.GetPal<KvPalBURSTFIFO_Rx>("", &m_burstFifo); r != KVAPI_OK)
        return FailOpen(r);
    m_downConverter = Optional<KvProxyIQDOWNSRC>(m_iqAf, "");
    m_iqCoupler = Optional<KvProxyDATAC>(m_iqAf, "IQ_COUPLER");
    m_rawAdcCoupler = Optional<KvProxyDATAC>(m_iqAf, "RAW_ADC_COUPLER");
    m_rawAdcSelector = Optional<KvProxySWITCH>(m_iqAf, "RAW_ADC_SELECT");
    m_iqInverter = Optional<KvProxyIQINV>(m_iqAf, "");

    // Stop can run before m_open is set because it checks only the block pointers. It puts blocks
    // that were left running into idle, and the burst FIFO flags are cleared after that.
    m_rxState = 0;
    if (auto r = Stop(); r != KVAPI_OK)
        return FailOpen(r);
    if (auto r = m_burstFifo->ClearFlags(kAllFlags); r != KVAPI_OK)
        return FailOpen(r);
    m_open = true;
    return KVAPI_OK;
}

KVAPI_RESULT IqDemodRxChannel::Close()
{
    if (!m_open && !m_claimed)
        return KVAPI_E_NOT_INITIALIZED;
    // The result of Stop is ignored, so the claims are released even when a block refuses to go
    // idle.
    if (m_claimed) {
        Stop();
        ReleaseClaims();
    }
    m_open = false;
    return KVAPI_OK;
}

// Takes 0 for idle and 1 for receive. Asking for the current state succeeds without touching the
// blocks, and m_rxState follows only a successful switch, so a failed stop can be tried again.
KVAPI_RESULT IqDemodRxChannel::SetRxControl(uint32_t control)
{
    if (!m_open)
        return KVAPI_E_NOT_INITIALIZED;
    if (control > 1)
        return KVAPI_E_INVALID_ARG;
    if (control == m_rxState)
        return KVAPI_OK;
    const KVAPI_RESULT r = control == 1 ? Start() : Stop();
    if (r == KVAPI_OK)
        m_rxState = control;
    return r;
}

KVAPI_RESULT IqDemodRxChannel::Start()
{
    // After a close the blocks belong to others.
    if (!m_open || m_cdmac == nullptr || m_burstFifo == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (auto r = m_cdmac->ClearFifo(); r != KVAPI_OK)
        return r;
    // A failure further on must not leave the DMA or a block running.
    const KVAPI_RESULT r = StartBlocks();
    if (r != KVAPI_OK)
        Stop();
    return r;
}

// Configures the selector, converter and inverter while they are idle, then sets blocks running
// from the DMA end back to the couplers. The receiving side is thus ready before the couplers let
// samples in.
KVAPI_RESULT IqDemodRxChannel::StartBlocks()
{
    if (auto r = m_burstFifo->ClearFlags(kAllFlags); r != KVAPI_OK)
        return r;
    if (m_rawAdcSelector != nullptr)
        if (auto r = m_rawAdcSelector->SetPosition(0, 0); r != KVAPI_OK)
            return r;
    if (m_downConverter != nullptr) {
        // The setters accept any value, so the fraction is checked here, and only when there is a
        // converter to use it.
        if (m_rateNum <= 0 || m_rateDen <= 0)
            return KVAPI_E_INVALID_PARS;
        const int32_t g = std::gcd(m_rateNum, m_rateDen);
        const KvFraction f(m_rateNum / g, m_rateDen / g);
        const bool bypass = f == KvFraction(1, 1);
        // A fraction above 1 is not refused: the converter gets the low 32 bits.
        const auto ratio = static_cast<uint32_t>((f * KvFraction(int64_t{1} << 32)).Round());
        if (auto r = m_downConverter->SetConfig(bypass ? 1 : 0, ratio); r != KVAPI_OK)
            return r;
    }
    if (m_iqInverter != nullptr)
        if (auto r = m_iqInverter->SetInversion(m_iqInversion); r != KVAPI_OK)
            return r;
    if (auto r = m_cdmac->SetRxControl(KvPalCDMAC_Rx::RxReceive); r != KVAPI_OK)
        return r;
    if (auto r = m_burstFifo->SetOperationalMode(KvOpModeRun); r != KVAPI_OK)
        return r;
    if (m_rawAdcSelector != nullptr)
        if (auto r = m_rawAdcSelector->SetOperationalMode(KvOpModeRun); r != KVAPI_OK)
            return r;
    if (m_downConverter != nullptr)
        if (auto r = m_downConverter->SetOperationalMode(KvOpModeRun); r != KVAPI_OK)
            return r;
    if (m_iqInverter != nullptr)
        if (auto r = m_iqInverter->SetOperationalMode(KvOpModeRun); r != KVAPI_OK)
            return r;
    if (m_iqCoupler != nullptr)
        if (auto r = m_iqCoupler->SetOperationalMode(KvOpModeRun); r != KVAPI_OK)
            return r;
    if (m_rawAdcCoupler != nullptr)
        if (auto r = m_rawAdcCoupler->SetOperationalMode(KvOpModeRun); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

KVAPI_RESULT IqDemodRxChannel::Stop()
{
    // From the sample source to the DMA; after the first step a failure does not stop
    // the sequence, the last one is reported.
    if (m_rawAdcCoupler != nullptr)
        if (auto r = m_rawAdcCoupler->SetOperationalMode(KvOpModeIdle); r != KVAPI_OK)
            return r;
    KVAPI_RESULT last = KVAPI_OK;
    auto step = [&last](KVAPI_RESULT r) {
        if (r != KVAPI_OK)
            last = r;
    };
    if (m_iqCoupler != nullptr)
        step(m_iqCoupler->SetOperationalMode(KvOpModeIdle));
    if (m_iqInverter != nullptr)
        step(m_iqInverter->SetOperationalMode(KvOpModeIdle));
    if (m_downConverter != nullptr)
        step(m_downConverter->SetOperationalMode(KvOpModeIdle));
    if (m_rawAdcSelector != nullptr)
        step(m_rawAdcSelector->SetOperationalMode(KvOpModeIdle));
    if (m_burstFifo != nullptr)
        step(m_burstFifo->SetOperationalMode(KvOpModeIdle));
    if (m_cdmac != nullptr)
        step(m_cdmac->SetRxControl(KvPalCDMAC_Rx::RxIdle));
    return last;
}

// Open fails without the DMA controller or the burst FIFO, so m_open is enough of a check before
// using either, here and in the methods below.
KVAPI_RESULT IqDemodRxChannel::ClearFlags(int flags)
{
    if (!m_open)
        return KVAPI_E_NOT_INITIALIZED;
    return m_burstFifo->ClearFlags(flags);
}

KVAPI_RESULT IqDemodRxChannel::GetFlags(int* status, int* latched)
{
    if (!m_open)
        return KVAPI_E_NOT_INITIALIZED;
    return m_burstFifo->GetFlags(status, latched);
}

KVAPI_RESULT IqDemodRxChannel::GetFifoLoad(int* bytes)
{
    if (!m_open)
        return KVAPI_E_NOT_INITIALIZED;
    return m_cdmac->GetFifoLoad(bytes);
}

uint8_t* IqDemodRxChannel::GetReadPtr(int* load, int* contiguous)
{
    if (!m_open)
        return nullptr;
    return m_cdmac->GetReadPtr(load, contiguous);
}

// Allowed while receiving, unlike a rate change. The value is stored only after the inverter took
// it, so after a failure the same call reaches the block again.
KVAPI_RESULT IqDemodRxChannel::SetIqInversion(uint8_t flag)
{
    if (!m_open)
        return KVAPI_E_NOT_INITIALIZED;
    if (flag == m_iqInversion)
        return KVAPI_OK;
    // Without an inverter the value is kept: Start applies it where the block exists.
    if (m_iqInverter != nullptr)
        if (auto r = m_iqInverter->SetInversion(flag); r != KVAPI_OK)
            return r;
    m_iqInversion = flag;
    return KVAPI_OK;
}

KVAPI_RESULT IqDemodRxChannel::Read(void* buffer, int length)
{
    if (!m_open)
        return KVAPI_E_NOT_INITIALIZED;
    // Only SetRxControl moves m_rxState to 1; after a direct call of Start this still answers
    // KVAPI_E_IDLE.
    if (m_rxState != 1)
        return KVAPI_E_IDLE;
    return m_cdmac->Read(buffer, length);
}

KVAPI_RESULT IqDemodRxChannel::SkipData(int length)
{
    if (!m_open)
        return KVAPI_E_NOT_INITIALIZED;
    return m_cdmac->SkipData(length);
}

KVAPI_RESULT IqDemodRxChannel::SetRateNumerator(int32_t value)
{
    if (!m_open)
        return KVAPI_E_NOT_INITIALIZED;
    // A new value is refused while receiving because the ratio is worked out only in StartBlocks;
    // repeating the current one is harmless. Numerator and denominator can be set in either order,
    // as the pair is first used at the start.
    if (value != m_rateNum && m_rxState == 1)
        return KVAPI_E_NOT_IDLE;
    m_rateNum = value;
    return KVAPI_OK;
}

KVAPI_RESULT IqDemodRxChannel::SetRateDenominator(int32_t value)
{
    if (!m_open)
        return KVAPI_E_NOT_INITIALIZED;
    if (value != m_rateDen && m_rxState == 1)
        return KVAPI_E_NOT_IDLE;
    m_rateDen = value;
    return KVAPI_OK;
}

// Answers the size Open was asked for; it is not read back from the controller.
KVAPI_RESULT IqDemodRxChannel::GetBufferSize(int* bytes)
{
    if (!m_open)
        return KVAPI_E_NOT_INITIALIZED;
    if (bytes == nullptr)
        return KVAPI_E_INVALID_ARG;
    *bytes = m_bufferSize;
    return KVAPI_OK;
}

} // namespace Kvapi
