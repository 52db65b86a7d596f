/*
 * Gives callers a guarded handle on a DmaRateAnalyzer_Bb2. Attach checks the device, builds the
 * analyzer and takes the first reference on m_Guard; after that the sampling calls run through
 * Forward, which enters the guard and passes the result back. Detach and the destructor hand
 * m_Impl to the same guard. EnterUse and LeaveUse let a caller hold a reference across several
 * calls and must be paired.
 */
#include "KvDmaRateAnalyzer.h"

#include "Device/Core/Device.h"
#include "Device/Pcie/DmaRateAnalyzer_Bb2.h"
#include "Device/Pcie/DmaTestDevice.h"
#include "Xp/Base/XpGuarded.h"

namespace Kvapi {

KvDmaRateAnalyzer::KvDmaRateAnalyzer() = default;

KvDmaRateAnalyzer::~KvDmaRateAnalyzer()
{
    XpGuardedDestroy(&m_Guard, m_Impl);
}

template <class F>
KVAPI_RESULT KvDmaRateAnalyzer::Forward(F&& call)
{
    // m_Impl is dereferenced without a test, so this relies on the guard not running the call
    // while nothing is attached.
    return XpGuardedCall(&m_Guard, [&] { return call(*m_Impl); });
}

KVAPI_RESULT KvDmaRateAnalyzer::Attach(KvDevice* device)
{
    if (m_Impl)
        return KVAPI_E_ATTACHED;
    if (const KVAPI_RESULT r = CheckDmaTestDevice(device); r != KVAPI_OK)
        return r;
    Device* target = device->GetDevice();
    if (const KVAPI_RESULT r = target->CheckFirmwareStatus(); KvapiFailed(r))
        return r;
    // Kept local until its own Attach succeeds. On failure it is destroyed here, m_Impl stays
    // empty and Attach can be tried again. On success m_Impl is set before the reference is taken,
    // so a call the guard lets in finds an object.
    auto impl = std::make_unique<DmaRateAnalyzer_Bb2>();
    const KVAPI_RESULT r = impl->Attach(target);
    if (r == KVAPI_OK) {
        m_Impl = std::move(impl);
        XpTakeRefCount(&m_Guard);
    }
    return r;
}

KVAPI_RESULT KvDmaRateAnalyzer::Detach()
{
    return XpGuardedDetach(&m_Guard, m_Impl);
}

KVAPI_RESULT KvDmaRateAnalyzer::GetSamplePeriod(int& period)
{
    return Forward([&](DmaRateAnalyzer_Bb2& a) { return a.GetSamplePeriod(period); });
}

KVAPI_RESULT KvDmaRateAnalyzer::GetMaxSamples(int& count)
{
    return Forward([&](DmaRateAnalyzer_Bb2& a) { return a.GetMaxSamples(count); });
}

KVAPI_RESULT KvDmaRateAnalyzer::GetSampleCount(int& count, bool& flag)
{
    return Forward([&](DmaRateAnalyzer_Bb2& a) { return a.GetSampleCount(count, flag); });
}

KVAPI_RESULT KvDmaRateAnalyzer::ReadSamples(std::vector<int32_t>& samples, int maxCount)
{
    return Forward([&](DmaRateAnalyzer_Bb2& a) { return a.ReadSamples(samples, maxCount); });
}

KVAPI_RESULT KvDmaRateAnalyzer::Arm()
{
    return Forward([](DmaRateAnalyzer_Bb2& a) { return a.Arm(); });
}

KVAPI_RESULT KvDmaRateAnalyzer::SelectPort(int port)
{
    return Forward([&](DmaRateAnalyzer_Bb2& a) { return a.SelectPort(port); });
}

KVAPI_RESULT KvDmaRateAnalyzer::SetSamplePeriod(int period)
{
    return Forward([&](DmaRateAnalyzer_Bb2& a) { return a.SetSamplePeriod(period); });
}

KVAPI_RESULT KvDmaRateAnalyzer::SetSamplesPerRead(int count)
{
    return Forward([&](DmaRateAnalyzer_Bb2& a) { return a.SetSamplesPerRead(count); });
}

KVAPI_RESULT KvDmaRateAnalyzer::EnterUse()
{
    return XpAddRef(&m_Guard);
}

KVAPI_RESULT KvDmaRateAnalyzer::LeaveUse()
{
    return XpRelease(&m_Guard);
}

} // namespace Kvapi
