// What the output channel of a new-generation ASI/SDI port forwards to: one transmit
// implementation per IO standard. Every operation answers KVAPI_E_NOT_SUPPORTED unless
// the implementation offers it; the polarity takes only 0 (normal).
#pragma once

#include <atomic>
#include <cstdint>

#include "IoConfigRecord.h"
#include "KvFraction.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvPcieProxyCORE;

class AsiSdiTxImpl_Bb2
{
public:
    /// `port` counts from 0; the device and the core proxy (null: the device's) must
    /// outlive the object.
    AsiSdiTxImpl_Bb2(Device* device, int port, KvPcieProxyCORE* core)
        : m_device(device), m_port(port), m_core(core)
    {
    }
    virtual ~AsiSdiTxImpl_Bb2() = default;
    AsiSdiTxImpl_Bb2(const AsiSdiTxImpl_Bb2&) = delete;
    AsiSdiTxImpl_Bb2& operator=(const AsiSdiTxImpl_Bb2&) = delete;

    virtual KVAPI_RESULT SetTxPolarity(int polarity) { return polarity == 0 ? KVAPI_OK : KVAPI_E_INVALID_ARG; }
    virtual KVAPI_RESULT ClearFlags(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetMinFifoLoad(int&) const { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetTxAuxValue(int&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFifoLoad(int&) { return KVAPI_E_NOT_SUPPORTED; }
    /// The FIFO size set; the largest and the typical size.
    virtual KVAPI_RESULT GetMaxFifoSize(int&) const { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFifoSizeMax(int&) const { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFifoSizeTyp(int&) const { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFlags(int&, int&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetTsRateBps(int&) const { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetTsRateBps(KvFraction&) const { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetTxControl(int&) const { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetTxMode(int&, int&) const { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT Init() { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT Reset(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetFifoSize(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetIoConfig(const IoConfigRecord&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTsRateBps(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTsRateBps(const KvFraction&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTsRateRatio(int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTxControl(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTxMode(int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT Write(const uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
    /// Idles the port's blocks before an IO change (true) and brings them back (false).
    virtual KVAPI_RESULT PrepareIoChange(bool) { return KVAPI_E_NOT_SUPPORTED; }

    /// A flag of the owner's (may be null) that ends every wait of Write once set.
    void SetCancelFlag(const std::atomic<bool>* flag) { m_cancelFlag = flag; }

protected:
    Device* m_device;
    int m_port;
    KvPcieProxyCORE* m_core;
    const std::atomic<bool>* m_cancelFlag = nullptr;
};

} // namespace Kvapi
