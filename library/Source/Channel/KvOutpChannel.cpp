#include "KvOutpChannel.h"

#include <cstdint>

#include "Channel/ChannelClassChoice.h"
#include "Channel/OutpChannel.h"
#include "Channel/PublicChannelChecks.h"
#include "Device/Device.h"
#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvDevice.h"
#include "Xp/XpRefCount.h"

namespace Kvapi {

namespace {

constexpr int kIdle = 1;
// A type and firmware whose FIFO holds a hidden reserve.
constexpr int kReserveType = 5295;
constexpr int kFifoReserve = 4112;

bool Aligned(const void* p, int count)
{
    return (reinterpret_cast<uintptr_t>(p) & 3) == 0 && (count & 3) == 0;
}

} // namespace

KvOutpChannel::KvOutpChannel() : m_Guard(XpNewRefCount()) {}

KvOutpChannel::~KvOutpChannel()
{
    // A timed-out detach leaves calls in flight: wait for them, in bounded steps, before
    // the guard and the implementation go.
    while (KvOutpChannel::Detach(1) == KVAPI_E_TIMEOUT) {
    }
    delete m_Guard;
}

KVAPI_RESULT KvOutpChannel::Attach(KvDevice* device, int port, bool probeOnly)
{
    if (m_Impl)
        return KVAPI_E_ATTACHED;
    Device* classic = nullptr;
    KvCaps caps;
    if (const KVAPI_RESULT r = CheckClassicPort(device, port, &classic, &caps); r != KVAPI_OK)
        return r;
    const int index = port - 1;
    if (!caps.Has(CAP_OUTPUT) && !caps.Has(CAP_IP) && !caps.Has(CAP_PHASENOISE))
        return KVAPI_E_NO_KV_OUTPUT;
    if (probeOnly)
        return ProbeClassicPort(*classic, index, caps, IOCONFIG_OUTPUT, KVAPI_E_NO_KV_OUTPUT);

    const OutpChannelClass kind =
        ChooseOutpChannelClass(caps, classic->HasCoreProxy(), classic->Category());
    if (kind == OutpChannelClass::None)
        return KVAPI_E_NOT_SUPPORTED;
    std::unique_ptr<OutpChannel> impl = CreateOutpChannel(kind, classic, index, &m_Detaching);
    if (!impl)
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = impl->Attach(classic);
    if (KvapiFailed(r))
        return r;
    m_Impl = std::move(impl);
    m_Function = PortFunction(*device, port);
    m_Detaching = false;
    XpTakeRefCount(m_Guard);
    return r;
}

KVAPI_RESULT KvOutpChannel::Detach(int flags)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    if ((flags & 3) == 3)
        return KVAPI_E_INVALID_FLAGS;
    m_Detaching = true;
    if (const KVAPI_RESULT r = XpDetachRefCount(m_Guard); r != KVAPI_OK)
        return r;
    if (flags & 2)
        m_Impl->WaitFifoEmpty();
    if (flags & 1)
        m_Impl->Reset(0);
    m_Impl->SetTxControl(kIdle);
    const KvCaps caps = m_Impl->GetCaps();
    if (caps.Has(CAP_INPUT) && caps.Has(CAP_OUTPUT))
        m_Impl->LedControl(5);
    m_Impl.reset();
    return KVAPI_OK;
}

KVAPI_RESULT KvOutpChannel::EnterUse()
{
    if (const KVAPI_RESULT r = XpAddRef(m_Guard); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_Impl->CheckNotRemoved(); r != KVAPI_OK) {
        XpRelease(m_Guard);
        return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvOutpChannel::LeaveUse()
{
    return XpRelease(m_Guard);
}

template <class F>
KVAPI_RESULT KvOutpChannel::Forward(bool locked, F&& call)
{
    if (const KVAPI_RESULT r = EnterUse(); r != KVAPI_OK)
        return r;
    KVAPI_RESULT r = KVAPI_OK;
    if (!locked) {
        r = call(*m_Impl);
    } else if (r = m_Impl->Lock(); r == KVAPI_OK) {
        r = call(*m_Impl);
        m_Impl->Unlock();
    }
    LeaveUse();
    return r;
}

KVAPI_RESULT KvOutpChannel::GetDescriptor(HwFunctionDescriptor& descriptor)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    descriptor = m_Function;
    return KVAPI_OK;
}

KVAPI_RESULT KvOutpChannel::ClearFifo()
{
    return KvOutpChannel::Reset(0);
}

KVAPI_RESULT KvOutpChannel::ClearFlags(int flags)
{
    return Forward(false, [&](OutpChannel& c) { return c.ClearFlags(flags); });
}

KVAPI_RESULT KvOutpChannel::GetExtTsRateBps(int& bps)
{
    const KvCaps& caps = m_Function.m_Caps;
    if (!caps.Has(CAP_EXTTSRATE) && !caps.Has(CAP_EXTRATIO))
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(false, [&](OutpChannel& c) { return c.GetExtTsRateBps(&bps); });
}

KVAPI_RESULT KvOutpChannel::GetFailsafeAlive(bool& alive)
{
    if (!m_Function.m_Caps.Has(CAP_FAILSAFE))
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(false, [&](OutpChannel& c) { return c.GetFailsafeAlive(&alive); });
}

KVAPI_RESULT KvOutpChannel::GetFailsafeConfig(bool& enable, int& timeout)
{
    if (!m_Function.m_Caps.Has(CAP_FAILSAFE))
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(false, [&](OutpChannel& c) { return c.GetFailsafeConfig(&enable, &timeout); });
}

KVAPI_RESULT KvOutpChannel::GetFifoLoad(int& bytes)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetFifoLoad(&bytes, 0); });
}

KVAPI_RESULT KvOutpChannel::GetFifoSize(int& bytes)
{
    return Forward(false, [&](OutpChannel& c) {
        const KVAPI_RESULT r = c.GetFifoSize(&bytes);
        if (!KvapiFailed(r) && m_Function.m_Device.m_TypeNumber == kReserveType &&
            m_Function.m_Device.m_FirmwareVersion == 1)
            bytes -= kFifoReserve;
        return r;
    });
}

KVAPI_RESULT KvOutpChannel::GetMaxFifoSize(int& bytes)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetMaxFifoSize(&bytes); });
}

KVAPI_RESULT KvOutpChannel::GetDefaultFifoSize(int& bytes)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetDefaultFifoSize(&bytes); });
}

KVAPI_RESULT KvOutpChannel::GetFlags(int& flags, int& latched)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetFlags(&flags, &latched); });
}

KVAPI_RESULT KvOutpChannel::GetIoConfig(int group, int& value)
{
    int subValue;
    int64_t par0, par1;
    return GetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT KvOutpChannel::GetIoConfig(int group, int& value, int& subValue)
{
    int64_t par0, par1;
    return GetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT KvOutpChannel::GetIoConfig(int group, int& value, int& subValue, int64_t& par0)
{
    int64_t par1;
    return GetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT KvOutpChannel::GetIoConfig(int group, int& value, int& subValue, int64_t& par0,
                                        int64_t& par1)
{
    value = subValue = -1;
    par0 = par1 = -1;
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r = CheckIoGroupForPort(m_Impl->GetCaps(), group); r != KVAPI_OK)
        return r;
    return Forward(false, [&](OutpChannel& c) {
        int v = -1, s = -1;
        int64_t p0 = -1, p1 = -1;
        const KVAPI_RESULT r = c.GetIoConfig(group, &v, &s, &p0, &p1);
        if (KvapiFailed(r))
            return r;
        if (group == IOCONFIG_IODIR && v == IOCONFIG_INPUT)
            return KVAPI_E_NOT_SUPPORTED;
        value = v;
        subValue = s;
        par0 = p0;
        par1 = p1;
        return r;
    });
}

KVAPI_RESULT KvOutpChannel::GetSpiClock(int& hz)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetSpiClock(&hz); });
}

KVAPI_RESULT KvOutpChannel::QueryPortState(int& state, int& value)
{
    return Forward(false, [&](OutpChannel& c) { return c.QueryPortState(&state, &value); });
}

KVAPI_RESULT KvOutpChannel::GetTsRateBps(int& bps)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetTsRateBps(&bps); });
}

KVAPI_RESULT KvOutpChannel::GetTsRateBps(KvFraction& bps)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetTsRateBps(&bps); });
}

KVAPI_RESULT KvOutpChannel::GetTxControl(int& state)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetTxControl(&state); });
}

KVAPI_RESULT KvOutpChannel::GetTxMode(int& mode, int& stuffing)
{
    return Forward(false, [&](OutpChannel& c) { return c.GetTxMode(&mode, &stuffing); });
}

KVAPI_RESULT KvOutpChannel::LedControl(int state)
{
    if (!ValidLedState(state))
        return KVAPI_E_INVALID_MODE;
    return Forward(false, [&](OutpChannel& c) {
        const KvCaps caps = c.GetCaps();
        if (!caps.Has(CAP_INPUT) || !caps.Has(CAP_OUTPUT))
            return KVAPI_E_NOT_SUPPORTED;
        return c.LedControl(state);
    });
}

KVAPI_RESULT KvOutpChannel::Reset(int mode)
{
    return Forward(true, [&](OutpChannel& c) { return c.Reset(mode); });
}

KVAPI_RESULT KvOutpChannel::SetFailsafeAlive()
{
    return Forward(false, [&](OutpChannel& c) { return c.SetFailsafeAlive(); });
}

KVAPI_RESULT KvOutpChannel::SetFailsafeConfig(bool enable, int timeout)
{
    return Forward(false, [&](OutpChannel& c) { return c.SetFailsafeConfig(enable, timeout); });
}

KVAPI_RESULT KvOutpChannel::SetFifoSize(int bytes)
{
    if (bytes < 16 || bytes % 16 != 0)
        return KVAPI_E_INVALID_SIZE;
    int max = 0;
    if (const KVAPI_RESULT r = GetMaxFifoSize(max); KvapiFailed(r))
        return r;
    if (bytes > max)
        return KVAPI_E_INVALID_SIZE;
    return Forward(true, [&](OutpChannel& c) { return c.SetFifoSize(bytes); });
}

KVAPI_RESULT KvOutpChannel::SetFifoSizeMax()
{
    int max = 0;
    if (const KVAPI_RESULT r = GetMaxFifoSize(max); KvapiFailed(r))
        return r;
    return SetFifoSize(max);
}

KVAPI_RESULT KvOutpChannel::SetDefaultFifoSize()
{
    return Forward(true, [&](OutpChannel& c) { return c.SetDefaultFifoSize(); });
}

KVAPI_RESULT KvOutpChannel::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                        int64_t par1)
{
    if (!m_Impl)
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r =
            CheckIoValueForPort(m_Impl->GetCaps(), m_Impl->HasCoreProxy(), group, value, subValue);
        r != KVAPI_OK)
        return r;
    if (group == IOCONFIG_IODIR) {
        if (value == IOCONFIG_INPUT)
            return KVAPI_E_INVALID_ARG;
        const bool partnered = subValue == IOCONFIG_DBLBUF || subValue == IOCONFIG_LOOPS2L3 ||
                               subValue == IOCONFIG_LOOPS2TS || subValue == IOCONFIG_LOOPTHR;
        if (value == IOCONFIG_OUTPUT && partnered &&
            (par0 < 1 || par0 > m_Impl->GetPortCount()))
            return KVAPI_E_INVALID_ARG;
    }
    return Forward(true, [&](OutpChannel& c) {
        return c.SetIoConfig(group, value, subValue, par0, par1);
    });
}

KVAPI_RESULT KvOutpChannel::SetSpiClock(int hz)
{
    return Forward(true, [&](OutpChannel& c) { return c.SetSpiClock(hz); });
}

KVAPI_RESULT KvOutpChannel::SetTsRateBps(int bps)
{
    return Forward(true, [&](OutpChannel& c) { return c.SetTsRateBps(bps); });
}

KVAPI_RESULT KvOutpChannel::SetTsRateBps(int64_t num, int64_t den)
{
    if (den == 0)
        return KVAPI_E_INVALID_ARG;
    const KvFraction rate = KvFraction(num, den).Normalized();
    return Forward(true, [&](OutpChannel& c) { return c.SetTsRateBps(rate); });
}

KVAPI_RESULT KvOutpChannel::SetTsRateRatio(int a, int b)
{
    if (!m_Function.m_Caps.Has(CAP_EXTRATIO))
        return KVAPI_E_NOT_SUPPORTED;
    return Forward(true, [&](OutpChannel& c) { return c.SetTsRateRatio(a, b); });
}

KVAPI_RESULT KvOutpChannel::SetTxControl(int state)
{
    return Forward(true, [&](OutpChannel& c) { return c.SetTxControl(state); });
}

KVAPI_RESULT KvOutpChannel::SetTxMode(int mode, int stuffing)
{
    if ((mode & 0x1010) == 0x1010)
        return KVAPI_E_INVALID_MODE;
    return Forward(true, [&](OutpChannel& c) {
        if (m_Function.m_Device.m_TypeNumber == 918 ? (mode & 0x20) != 0 : (mode & 0x1F) == 0x12)
            return KVAPI_E_INVALID_MODE;
        if (mode & 0x1000) {
            const int sub = mode & 0x1F00;
            if (sub != 0x1100 && sub != 0x1200)
                mode |= 0x1100;
            const KvCaps caps = c.GetCaps();
            if (((mode & 0x2000) && !caps.Has(CAP_HUFFMAN)) ||
                ((mode & 0x10000) && !caps.Has(CAP_SDI10BNBO)))
                return KVAPI_E_INVALID_MODE;
        }
        return c.SetTxMode(mode, stuffing);
    });
}

KVAPI_RESULT KvOutpChannel::SetTxPolarity(int polarity)
{
    return Forward(true, [&](OutpChannel& c) { return c.SetTxPolarity(polarity); });
}

KVAPI_RESULT KvOutpChannel::Write(const uint8_t* buffer, int count, int high)
{
    if (count < 0)
        return KVAPI_E_INVALID_SIZE;
    return Forward(true, [&](OutpChannel& c) {
        int state = 0;
        const KVAPI_RESULT r = c.GetTxControl(&state);
        const bool misaligned = c.AlignedWrites() && !Aligned(buffer, count);
        if (!KvapiFailed(r) && state == kIdle)
            return misaligned ? KVAPI_E_INVALID_BUF : KVAPI_E_IDLE;
        if (misaligned)
            return KVAPI_E_INVALID_BUF;
        if (KvapiFailed(r))
            return r;
        return c.Write(buffer, uint32_t(count), uint32_t(high));
    });
}

KVAPI_RESULT KvOutpChannel::WriteEx(const uint8_t* value, int count, int third)
{
    if (count < 0)
        return KVAPI_E_INVALID_SIZE;
    return Forward(true, [&](OutpChannel& c) {
        int state = 0;
        const KVAPI_RESULT r = c.GetTxControl(&state);
        if (KvapiFailed(r))
            return r;
        if (state == kIdle)
            return KVAPI_E_IDLE;
        return c.WriteEx(value, count, third);
    });
}

} // namespace Kvapi
