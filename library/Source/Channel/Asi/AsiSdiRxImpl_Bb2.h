// What the input channel of a new-generation ASI/SDI port forwards to: one receive
// implementation per IO standard. Every operation answers KVAPI_E_NOT_SUPPORTED unless
// the implementation offers it.
#pragma once

#include <atomic>
#include <cstdint>

#include "IoConfigRecord.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvPcieProxyCORE;

class AsiSdiRxImpl_Bb2
{
public:
    /// `port` counts from 0; the device and the core proxy must outlive the object.
    AsiSdiRxImpl_Bb2(Device* device, int port, KvPcieProxyCORE* core)
        : m_device(device), m_port(port), m_core(core)
    {
    }
    virtual ~AsiSdiRxImpl_Bb2() = default;
    AsiSdiRxImpl_Bb2(const AsiSdiRxImpl_Bb2&) = delete;
    AsiSdiRxImpl_Bb2& operator=(const AsiSdiRxImpl_Bb2&) = delete;

    virtual KVAPI_RESULT ClearFlags(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT DetectIoStd(int&, int&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetRxOption(int) { return KVAPI_E_NOT_SUPPORTED; }
    /// Buffer, index of the newly read words, word count in/out, frame complete out.
    virtual KVAPI_RESULT ReadFrameEnd(uint32_t*, int, int&, bool&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFifoLoad(int&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFlags(int&, int&) { return KVAPI_E_NOT_SUPPORTED; }
    /// Buffer, its size in 32-bit words in / the frame's out, frame complete out.
    virtual KVAPI_RESULT ReadFrameBegin(uint32_t*, int&, bool&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetMaxFifoSize(int&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetRxControl(int&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetRxMode(int&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetStatistics() { return KVAPI_E_NOT_SUPPORTED; }
    /// Packet size, invalid bytes, clock detect, lock, rate OK, inversion.
    virtual KVAPI_RESULT GetStatus(int&, int&, int&, int&, int&, int&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetTsRateBps(int&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetRxAuxValue(int&) { return KVAPI_E_NOT_SUPPORTED; }
    /// Without exclusive access only the status can be asked for.
    virtual KVAPI_RESULT Attach(bool) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT ReloadIoConfig() { return KVAPI_OK; }
    virtual KVAPI_RESULT QuerySdiFormat(bool&, int&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT PolarityControl(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT Read(uint8_t*, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT Reset(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetIoConfig(const IoConfigRecord&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetRxControl(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetRxMode(int) { return KVAPI_E_NOT_SUPPORTED; }

    /// A flag of the owner's (may be null) that ends every wait of Read once set.
    void SetCancelFlag(const std::atomic<bool>* flag) { m_cancelFlag = flag; }

protected:
    bool Cancelled() const { return m_cancelFlag != nullptr && m_cancelFlag->load(); }

    Device* m_device;
    int m_port;
    KvPcieProxyCORE* m_core;
    const std::atomic<bool>* m_cancelFlag = nullptr;
};

} // namespace Kvapi
