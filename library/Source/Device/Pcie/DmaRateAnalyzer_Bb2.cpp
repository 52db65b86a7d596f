/*
 * Measures the data rate of a device's DMA through an accumulator that it reaches over a KvAf.
 * Attach must succeed first: it holds the device, takes exclusive access and looks up the
 * accumulator and the optional port switch. The other calls then forward to those two proxies and
 * report KVAPI_E_NOT_ATTACHED without them. Detach undoes it all and also serves as the clean-up
 * of a failed Attach and of the destructor.
 */
#include "Device/Pcie/DmaRateAnalyzer_Bb2.h"

#include <algorithm>

#include "Device/Core/Device.h"
#include "Device/Pcie/DmaTestDevice.h"
#include "KvCaps.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Dma/KvProxyACCUFIFO.h"
#include "Proxy/Dma/KvProxySWITCH.h"

namespace Kvapi {

namespace {

constexpr int AfDmaPerfAccu = 8;
constexpr int OpIdle = 0;
constexpr int OpRun = 2;
const char* const SwitchName = "DMA_ACCU_SWITCH";

} // namespace

DmaRateAnalyzer_Bb2::~DmaRateAnalyzer_Bb2()
{
    Detach();
}

KVAPI_RESULT DmaRateAnalyzer_Bb2::Attach(Device* device)
{
    if (m_Af != nullptr)
        return KVAPI_E_ATTACHED;
    if (device == nullptr)
        return KVAPI_E_DEVICE;
    KvPcieProxyCORE* core = HoldDmaTestDevice(device, m_Device);
    // Detach copes with a partly built state, so each failure below can go through it, whatever
    // was already acquired.
    auto fail = [this](KVAPI_RESULT r) {
        Detach();
        return r;
    };
    if (core == nullptr)
        return fail(KVAPI_E_NOT_SUPPORTED);
    m_Af = new KvAf();
    if (KVAPI_RESULT r = m_Af->Init(AfDmaPerfAccu, "", core, -1); KvapiFailed(r))
        return fail(r);
    if (KVAPI_RESULT r = m_Af->ExclusiveAccess(1); KvapiFailed(r))
        return fail(r);
    // Set only once access is granted, so Detach gives back no access that was never obtained.
    m_Exclusive = true;
    if (KVAPI_RESULT r = m_Af->GetPal("", &m_Accu); r != KVAPI_OK)
        return fail(r);
    // The switch is optional: without it the accumulator watches the first DMA port.
    if (m_Af->GetPal(SwitchName, &m_Switch) != KVAPI_OK)
        m_Switch = nullptr;
    if (m_Switch != nullptr) {
        if (KVAPI_RESULT r = m_Switch->SetOperationalMode(OpRun); KvapiFailed(r))
            return fail(r);
    }
    return KVAPI_OK;
}

KVAPI_RESULT DmaRateAnalyzer_Bb2::Detach()
{
    // The order matters: the switch is idled while exclusive access is still held, the proxy
    // pointers are dropped before the KvAf they came from is deleted, and the device is released
    // last.
    if (m_Switch != nullptr)
        m_Switch->SetOperationalMode(OpIdle);
    m_Switch = nullptr;
    m_Accu = nullptr;
    if (m_Af != nullptr) {
        if (m_Exclusive)
            m_Af->ExclusiveAccess(2);
        delete m_Af;
        m_Af = nullptr;
    }
    m_Exclusive = false;
    if (m_Device != nullptr) {
        m_Device->Release();
        m_Device = nullptr;
    }
    return KVAPI_OK;
}

KVAPI_RESULT DmaRateAnalyzer_Bb2::GetSamplePeriod(int32_t& period)
{
    if (m_Af == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (m_Accu == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    uint32_t value = 0;
    const KVAPI_RESULT r = m_Accu->GetParam0(&value);
    // On failure the caller's value stays as it was.
    if (r == KVAPI_OK)
        period = int32_t(value);
    return r;
}

KVAPI_RESULT DmaRateAnalyzer_Bb2::GetMaxSamples(int32_t& count)
{
    if (m_Af == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (m_Accu == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    uint32_t value = 0;
    const KVAPI_RESULT r = m_Accu->GetParam1(&value);
    if (r == KVAPI_OK)
        count = int32_t(value);
    return r;
}

KVAPI_RESULT DmaRateAnalyzer_Bb2::GetSampleCount(int32_t& count, bool& flag)
{
    if (m_Af == nullptr || m_Accu == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return m_Accu->GetParams2(&count, &flag);
}

KVAPI_RESULT DmaRateAnalyzer_Bb2::ReadSamples(std::vector<int32_t>& samples, int32_t maxCount)
{
    // Cleared before the checks, so a failed call leaves no samples of an earlier read.
    samples.clear();
    if (m_Af == nullptr || m_Accu == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return m_Accu->GetValues(&samples, maxCount);
}

KVAPI_RESULT DmaRateAnalyzer_Bb2::Arm()
{
    if (m_Af == nullptr || m_Accu == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return m_Accu->Command5();
}

KVAPI_RESULT DmaRateAnalyzer_Bb2::SetSamplePeriod(int32_t period)
{
    if (m_Af == nullptr || m_Accu == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return m_Accu->SetParam6(period);
}

KVAPI_RESULT DmaRateAnalyzer_Bb2::SetSamplesPerRead(int32_t count)
{
    if (m_Af == nullptr || m_Accu == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return m_Accu->SetParam7(count);
}

KVAPI_RESULT DmaRateAnalyzer_Bb2::SelectPort(int32_t port)
{
    if (m_Af == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // Without a switch the accumulator is fixed to port 1, so that is the only choice accepted.
    if (m_Switch == nullptr)
        return port == 1 ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED;
    // Counts the ports with input or output capability up to the requested one; the switch
    // position is that count minus one. If port 2 of 4 has neither, port 3 gives a count of 2 and
    // position 1. A port below 1 or above the port count selects the last capable port.
    const int last = port < 1 ? m_Device->PortCount() : std::min(port, m_Device->PortCount());
    int32_t count = 0;
    for (int p = 0; p < last; ++p) {
        const KvCaps caps = m_Device->GetPortCaps(p);
        if (caps.Has(CAP_INPUT) || caps.Has(CAP_OUTPUT))
            ++count;
    }
    return m_Switch->SetPosition(count - 1, 0);
}

} // namespace Kvapi
