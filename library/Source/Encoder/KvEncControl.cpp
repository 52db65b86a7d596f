/*
 * Attaches to one encoder port and forwards calls to the implementation built for it. AttachToPort
 * checks the port and its capabilities, attaches the implementation and only then takes the guard
 * count; Detach waits for that count before it lets the implementation go. Operations on the
 * running encoder go through Guarded, which holds a guard reference and calls CheckEvents first,
 * or through GuardedLocked, which adds the mutex. Argument checks that need no hardware come
 * before either.
 */
#include "KvEncControl.h"

#include "Caps/IoConfigTable.h"
#include "Channel/Base/PublicChannelChecks.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvaHal.h"
#include "Encoder/EncControl.h"
#include "Encoder/ZephonEncControl.h"
#include "IoConfigRecord.h"
#include "KvDevice.h"
#include "Xp/Threads/IXpMutex.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "Xp/Base/XpGuarded.h"

namespace Kvapi {

KvEncControl::KvEncControl()
{
    m_Lock = Xp::Instance().CreateMutex();
    // A constructor cannot return an error, so a failed mutex is dropped here and shows up later
    // as KVAPI_E_OUT_OF_MEM from the calls that need it.
    if (m_Lock && m_Lock->Create() != KVAPI_OK)
        m_Lock.reset();
}

KvEncControl::~KvEncControl()
{
    if (m_Impl && Detach() != KVAPI_OK && m_Impl) {
        // Calls are still in flight: wait, in bounded steps, until none is, so that the
        // guard, the lock and the implementation outlive them.
        while (XpDetachRefCount(&m_Guard) == KVAPI_E_TIMEOUT) {
        }
        m_Impl->Detach();
        m_Impl.reset();
    }
    if (m_Lock)
        m_Lock->Close();
}

// Runs one call while holding a guard reference, which keeps Detach from destroying m_Impl
// underneath it. m_Impl is used without a null test, so this relies on XpAddRef refusing while
// nothing is attached.
template <class F>
KVAPI_RESULT KvEncControl::Guarded(F&& call)
{
    if (const KVAPI_RESULT r = XpAddRef(&m_Guard); r != KVAPI_OK)
        return r;
    // An error from CheckEvents takes the place of the call: it is not run, but the reference is
    // still released below.
    KVAPI_RESULT r = m_Impl->CheckEvents();
    if (r == KVAPI_OK)
        r = call();
    XpRelease(&m_Guard);
    return r;
}

// The guard is the outer layer and the mutex the inner one, so a thread still waiting for the
// mutex already counts as in flight and Detach cannot free the implementation under it.
// CheckEvents has run before the mutex is taken.
template <class F>
KVAPI_RESULT KvEncControl::GuardedLocked(F&& call)
{
    return Guarded([&] {
        if (!m_Lock)
            return KVAPI_E_OUT_OF_MEM;
        m_Lock->Lock();
        const KVAPI_RESULT r = call();
        m_Lock->Unlock();
        return r;
    });
}

// Callers count ports from 1, the layers below from 0, so port 1 becomes index 0. With accessOnly
// the answer comes straight from the hardware layer and the object stays unattached.
KVAPI_RESULT KvEncControl::AttachToPort(KvDevice* device, int port, bool accessOnly)
{
    if (m_Impl)
        return KVAPI_E_ATTACHED;
    Device* classic = nullptr;
    KvCaps caps;
    if (const KVAPI_RESULT r = CheckClassicPort(device, port, &classic, &caps); r != KVAPI_OK)
        return r;
    if (!caps.Has(CAP_AVENC))
        return KVAPI_E_NO_ENCODER;
    if (accessOnly) {
        auto* hal = dynamic_cast<IKvaHal*>(classic->GetHal());
        return hal != nullptr ? hal->EncAccess(3, port - 1) : KVAPI_E_NOT_SUPPORTED;
    }
    const int type = classic->TypeNumber();
    if (type != KvEncParsBase::kEncType5029 && type != KvEncParsBase::kEncType5643)
        return KVAPI_E_NOT_SUPPORTED;
    // Kept in a local until Attach succeeds, so a failure destroys it and leaves this object
    // unattached.
    auto impl = std::make_unique<ZephonEncControl>(port - 1);
    if (const KVAPI_RESULT r = impl->Attach(classic); r != KVAPI_OK)
        return r;
    m_Impl = std::move(impl);
    m_HwFuncDesc = PortFunction(*device, port);
    // Taken last, once the implementation and descriptor are in place for the calls it admits.
    XpTakeRefCount(&m_Guard);
    return KVAPI_OK;
}

// On an error from the guard, a timeout included, the implementation stays attached and Detach can
// be called again.
KVAPI_RESULT KvEncControl::Detach()
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r = XpDetachRefCount(&m_Guard); r != KVAPI_OK)
        return r;
    m_Impl->Detach();
    m_Impl.reset();
    return KVAPI_OK;
}

KVAPI_RESULT KvEncControl::Lock()
{
    return m_Lock ? m_Lock->Lock() : KVAPI_E_OUT_OF_MEM;
}

KVAPI_RESULT KvEncControl::Unlock()
{
    return m_Lock ? m_Lock->Unlock() : KVAPI_E_OUT_OF_MEM;
}

KVAPI_RESULT KvEncControl::GetDescriptor(HwFunctionDescriptor& descriptor) const
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    descriptor = m_HwFuncDesc;
    return KVAPI_OK;
}

KVAPI_RESULT KvEncControl::GetVersionString(int item, std::string& text)
{
    return m_Impl ? m_Impl->GetVersionString(item, text) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvEncControl::GetDescriptionString(int item, std::string& text)
{
    return m_Impl ? m_Impl->GetDescriptionString(item, text) : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT KvEncControl::GetIoConfig(int group, int* value)
{
    int subValue = -1;
    int64_t x0 = -1, x1 = -1;
    return GetIoConfig(group, value, &subValue, &x0, &x1);
}

KVAPI_RESULT KvEncControl::GetIoConfig(int group, int* value, int* subValue)
{
    int64_t x0 = -1, x1 = -1;
    return GetIoConfig(group, value, subValue, &x0, &x1);
}

KVAPI_RESULT KvEncControl::GetIoConfig(int group, int* value, int* subValue, int64_t* parXtra0)
{
    int64_t x1 = -1;
    return GetIoConfig(group, value, subValue, parXtra0, &x1);
}

// After the null check the outputs are set to -1, so an early refusal does not leave stale values
// with the caller.
KVAPI_RESULT KvEncControl::GetIoConfig(int group, int* value, int* subValue, int64_t* parXtra0, int64_t* parXtra1)
{
    if (value == nullptr || subValue == nullptr || parXtra0 == nullptr || parXtra1 == nullptr)
        return KVAPI_E_INVALID_ARG;
    *value = *subValue = -1;
    *parXtra0 = *parXtra1 = -1;
    KvCaps needed;
    if (const KVAPI_RESULT r = GetIoConfigValueCaps(GetIoConfigNameMap(), group, -1, -1, &needed); r != KVAPI_OK)
        return r;
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    // The port must have the whole needed set: masking its capabilities with that set has to give
    // the set back. A port with A and B passes for B, but not for B and C.
    if (!KvCaps::Equals(KvCaps::And(m_Impl->PortCaps(), needed), needed))
        return KVAPI_E_NOT_SUPPORTED;
    return Guarded([&] {
        const KVAPI_RESULT r = m_Impl->GetIoConfig(group, value, subValue, parXtra0, parXtra1);
        if (r == KVAPI_OK && group == IOCONFIG_IODIR && *value == IOCONFIG_OUTPUT)
            return KVAPI_E_NOT_SUPPORTED;
        return r;
    });
}

KVAPI_RESULT KvEncControl::SetIoConfig(int group, int value, int subValue, int64_t parXtra0, int64_t parXtra1)
{
    const IoConfigNameMap& map = GetIoConfigNameMap();
    if (const KVAPI_RESULT r = CheckIoConfig(map, group, value, subValue); r != KVAPI_OK)
        return r;
    KvCaps needed;
    if (const KVAPI_RESULT r = GetIoConfigValueCaps(map, group, value, subValue, &needed); r != KVAPI_OK)
        return r;
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    if (!KvCaps::Equals(KvCaps::And(m_Impl->PortCaps(), needed), needed))
        return KVAPI_E_NOT_SUPPORTED;
    if (group == IOCONFIG_IODIR) {
        if (value == IOCONFIG_OUTPUT)
            return KVAPI_E_INVALID_ARG;
        // For a shared antenna parXtra0 is a port number counted from 1: with a PortCount of 4,
        // the values 1 to 4 pass while 0 and 5 are refused.
        if (value == IOCONFIG_INPUT && subValue == IOCONFIG_SHAREDANT
            && (parXtra0 < 1 || parXtra0 > m_Impl->PortCount()))
            return KVAPI_E_INVALID_ARG;
    }
    return GuardedLocked([&] { return m_Impl->SetIoConfig(group, value, subValue, parXtra0, parXtra1); });
}

KVAPI_RESULT KvEncControl::GetState(int* state)
{
    return Guarded([&] { return m_Impl->GetState(state); });
}

KVAPI_RESULT KvEncControl::SetState(int state)
{
    if (state != 2 && state != 3)
        return KVAPI_E_INVALID_ARG;
    return GuardedLocked([&] { return m_Impl->SetUserState(state); });
}

KVAPI_RESULT KvEncControl::WaitForInitialized(int timeoutMs)
{
    return Guarded([&] { return m_Impl->WaitForInitialized(timeoutMs); });
}

KVAPI_RESULT KvEncControl::GetSupportedStatistics(int* count, KvStatistic* statistics)
{
    return Guarded([&] { return m_Impl->GetSupportedStatistics(count, statistics); });
}

KVAPI_RESULT KvEncControl::GetStatistics(int count, KvStatistic* statistics)
{
    return GuardedLocked([&] { return m_Impl->GetStatistics(count, statistics); });
}

// Takes no guard here because GetStatistics does. The record built from the id must carry that id
// and the bool type, or the request ends before the implementation is asked.
KVAPI_RESULT KvEncControl::GetStatistic(int id, bool* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvStatistic st(id);
    if (st.m_StatisticId != id || st.m_ValueType != KvStatistic::kBool)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = GetStatistics(1, &st); r != KVAPI_OK)
        return r;
    // The call as a whole can succeed while this one statistic failed, so its own result is
    // checked too.
    if (KvapiFailed(uint32_t(st.m_Result)))
        return uint32_t(st.m_Result);
    return st.GetValue(*value);
}

KVAPI_RESULT KvEncControl::GetStatistic(int id, int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvStatistic st(id);
    if (st.m_StatisticId != id || st.m_ValueType != KvStatistic::kInt)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = GetStatistics(1, &st); r != KVAPI_OK)
        return r;
    if (KvapiFailed(uint32_t(st.m_Result)))
        return uint32_t(st.m_Result);
    return st.GetValue(*value);
}

// Accepts integer statistics as well and widens them, so 5 is returned as 5.0; the other two
// overloads insist on their exact type.
KVAPI_RESULT KvEncControl::GetStatistic(int id, double* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvStatistic st(id);
    if (st.m_StatisticId != id || (st.m_ValueType != KvStatistic::kDouble && st.m_ValueType != KvStatistic::kInt))
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = GetStatistics(1, &st); r != KVAPI_OK)
        return r;
    if (KvapiFailed(uint32_t(st.m_Result)))
        return uint32_t(st.m_Result);
    if (st.m_ValueType == KvStatistic::kInt) {
        int v = 0;
        const KVAPI_RESULT r = st.GetValue(v);
        *value = double(v);
        return r;
    }
    return st.GetValue(*value);
}

KVAPI_RESULT KvEncControl::GetEncPars(KvEncPars& pars)
{
    return GuardedLocked([&] { return m_Impl->GetEncPars(pars); });
}

KVAPI_RESULT KvEncControl::SetEncPars(const KvEncPars& pars)
{
    return GuardedLocked([&] { return m_Impl->SetEncPars(pars); });
}

KVAPI_RESULT KvEncControl::GetFwVersion(int* fwMajor, int* fwMinor, int* fwBuild, int* fwDate)
{
    return Guarded([&] { return m_Impl->GetFwVersion(fwMajor, fwMinor, fwBuild, fwDate); });
}

KVAPI_RESULT KvEncControl::GetSourcePort(int* port)
{
    return Guarded([&] { return m_Impl->GetSourcePort(port); });
}

KVAPI_RESULT KvEncControl::CanApplySeamlessly(const KvEncPars& pars, bool* result)
{
    return GuardedLocked([&] { return m_Impl->CanApplySeamlessly(pars, result); });
}

KVAPI_RESULT KvEncControl::Reset()
{
    return GuardedLocked([&] { return m_Impl->Reset(); });
}

// The lambda returns KVAPI_OK itself, so an error seen by the caller comes from the guard,
// CheckEvents or a missing mutex.
KVAPI_RESULT KvEncControl::SetAuxFlag(bool flag)
{
    return GuardedLocked([&] {
        m_Impl->SetAuxFlag(flag);
        return KVAPI_OK;
    });
}

} // namespace Kvapi
