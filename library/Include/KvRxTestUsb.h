// A test of the USB receive data path of a new-generation device port: the port's
// constant-rate source sends an incrementing pattern at a chosen bit rate, and the
// application reads the raw bytes that arrive and watches the receive FIFO's overflow
// counter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "KvapiResult.h"

namespace Kvapi {

class KvDevice;
class RxTestUsb;

/// Operations other than Attach, Reset and IsStreamFlagged answer KVAPI_E_NOT_ATTACHED
/// before Attach. One thread at a time.
class KvRxTestUsb
{
public:
    KvRxTestUsb();
    /// Detaches.
    virtual ~KvRxTestUsb();
    KvRxTestUsb(const KvRxTestUsb&) = delete;
    KvRxTestUsb& operator=(const KvRxTestUsb&) = delete;

    /// Claims the port's driver function of that name on a device object of its own.
    /// port: the port's block instance in the device description. KVAPI_E_NOT_SUPPORTED
    /// for a device that is not of the new generation.
    KVAPI_RESULT Attach(KvDevice& device, int port, const std::string& functionName);
    KVAPI_RESULT Detach();
    /// Bits per second of the test pattern; only while idle.
    KVAPI_RESULT SetRate(int64_t rate);
    /// 0 idle, 1 receive.
    KVAPI_RESULT SetRxControl(int rxControl);
    /// length raw stream bytes; KVAPI_E_INVALID_BUF and nothing consumed when fewer wait.
    KVAPI_RESULT Read(char* buffer, int length);
    KVAPI_RESULT GetFifoLoad(int& load);
    KVAPI_RESULT GetBufferSize(int& size);
    /// Receive-FIFO overflow: 2 when the counter moved since the last look.
    KVAPI_RESULT GetFlags(int& flags, int& latched);
    /// Flag 2 re-baselines the overflow counter.
    KVAPI_RESULT ClearFlags(int flags);
    /// Mode 0 stops reception and clears the overflow flag, mode 1 as well.
    KVAPI_RESULT Reset(int mode);
    /// Whether the stream status the driver reports is positive.
    bool IsStreamFlagged();

private:
    /// KVAPI_E_NOT_ATTACHED without an implementation, KVAPI_E_NOT_INITIALIZED before its Init.
    KVAPI_RESULT Ready() const;

    std::unique_ptr<RxTestUsb> m_Impl;
};

} // namespace Kvapi
