/*
 * Supplies transmit channels with their lock, with access to configuration and registers through
 * ChannelPort, and with convenience forms built on simpler calls. The forms taking a fraction, a
 * two-word length or a default size convert their arguments and then call virtual methods that a
 * derived class overrides. No method here takes the lock itself, so a caller that needs several
 * steps to stay together must hold it, and Attach must have run before that.
 */
#include "Channel/Base/OutpChannel.h"

#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvHalInt.h"
#include "Xp/Threads/IXpMutex.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

OutpChannel::~OutpChannel()
{
    if (m_Lock != nullptr) {
        m_Lock->Close();
        m_Lock.reset();
    }
}

KVAPI_RESULT OutpChannel::Attach(Device* device)
{
    // The lock is made once and kept if Attach runs again. Failing to make one does not stop the
    // attach; it shows up later in Lock and Unlock.
    if (m_Lock == nullptr) {
        m_Lock = Xp::Instance().CreateMutex();
        if (m_Lock != nullptr)
            m_Lock->Create();
    }
    return m_Link.Attach(device);
}

KVAPI_RESULT OutpChannel::Lock()
{
    return m_Lock == nullptr ? KVAPI_E_OUT_OF_MEM : m_Lock->Lock();
}

KVAPI_RESULT OutpChannel::Unlock()
{
    return m_Lock == nullptr ? KVAPI_E_OUT_OF_MEM : m_Lock->Unlock();
}

KVAPI_RESULT OutpChannel::GetFifoLoad(int* load, int second)
{
    if (second != 0)
        return KVAPI_E_INVALID_ARG;
    return GetFifoLoad(load);
}

KVAPI_RESULT OutpChannel::GetIoConfig(int group, int* value, int* subValue, int64_t* par0,
                                      int64_t* par1)
{
    return m_Link.GetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT OutpChannel::GetIoConfig(IoConfigRecord* records, int count)
{
    return m_Link.GetIoConfig(records, count);
}

KVAPI_RESULT OutpChannel::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                      int64_t par1)
{
    return m_Link.SetIoConfig(group, value, subValue, par0, par1);
}

KVAPI_RESULT OutpChannel::SetIoConfig(const IoConfigRecord* records, int count)
{
    return m_Link.SetIoConfig(records, count);
}

KVAPI_RESULT OutpChannel::GetTsRateBps(KvFraction* rate)
{
    int bps = 0;
    const KVAPI_RESULT r = GetTsRateBps(&bps);
    *rate = KvapiFailed(r) ? KvFraction(0, 1) : KvFraction(bps, 1);
    return r;
}

KVAPI_RESULT OutpChannel::SetTsRateBps(const KvFraction& rate)
{
    // Rounding comes before the range test, so a fraction just above the limit is caught:
    // 2147483647.5 becomes 2147483648 and is refused instead of wrapping in the cast.
    const int64_t bps = rate.Round();
    if (bps < INT32_MIN || bps > INT32_MAX)
        return KVAPI_E_INVALID_RATE;
    return SetTsRateBps(int(bps));
}

// Both steps are virtual, so a derived class sets the default through GetDefaultFifoSize alone. If
// that fails, the FIFO size is not touched.
KVAPI_RESULT OutpChannel::SetDefaultFifoSize()
{
    int size = 0;
    if (const KVAPI_RESULT r = GetDefaultFifoSize(&size); KvapiFailed(r))
        return r;
    return SetFifoSize(size);
}

KVAPI_RESULT OutpChannel::WaitFifoEmpty()
{
    int threshold = 0;
    if (const KVAPI_RESULT r = GetMaxPendingBytes(&threshold); KvapiFailed(r))
        return r;
    // Ends when the load reaches the threshold or cannot be read. There is no time limit, so the
    // FIFO must be draining while a caller waits here.
    for (;;) {
        int load = 0;
        const KVAPI_RESULT r = GetFifoLoad(&load);
        if (KvapiFailed(r) || load <= threshold)
            return r;
        XpSleep(10);
    }
}

KVAPI_RESULT OutpChannel::Write(const uint8_t* buffer, uint32_t low, uint32_t high)
{
    // Keeps the length within a positive int: 0x80000000 would turn negative in the cast below and
    // is refused.
    if (high != 0 || low > uint32_t(INT32_MAX))
        return KVAPI_E_INVALID_ARG;
    return Write(buffer, int(low));
}

KVAPI_RESULT OutpChannel::ReadRegister(int offset, uint32_t* value)
{
    return m_Link.ReadRegister(true, offset, value);
}

KVAPI_RESULT OutpChannel::ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t* value)
{
    return m_Link.ReadRegisterField(true, offset, mask, shift, value);
}

KVAPI_RESULT OutpChannel::WriteRegister(int offset, uint32_t value)
{
    return m_Link.WriteRegister(true, offset, value);
}

KVAPI_RESULT OutpChannel::WriteRegisterField(int offset, uint32_t mask, int shift, uint32_t value)
{
    return m_Link.WriteRegisterField(true, offset, mask, shift, value);
}

KVAPI_RESULT OutpChannel::ReadLoopBackData(uint8_t* buffer, int length)
{
    return Hal() == nullptr ? KVAPI_E_NOT_SUPPORTED : Hal()->TxLoopbackRead(buffer, length);
}

KVAPI_RESULT OutpChannel::SetLoopBackMode(int on)
{
    // Uses the internal HAL interface and not Hal(), so a channel can have a HAL and still answer
    // KVAPI_E_NOT_SUPPORTED here. Any non-zero value switches the loopback on.
    IKvHalInt* hal = m_Link.HalInt();
    return hal == nullptr ? KVAPI_E_NOT_SUPPORTED : hal->SetTxLoopback(on != 0);
}

} // namespace Kvapi
