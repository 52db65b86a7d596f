// The DMA test path of one port of a device with a function-block core: a constant source
// feeding the receive DMA (input port) or the transmit DMA draining into a constant sink
// (output port), at a programmable rate.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvAf;
class KvPalBURSTFIFO;
class KvPalBURSTFIFO_Rx;
class KvPalBURSTFIFO_Tx;
class KvPalCDMAC;
class KvPalCDMAC_Rx;
class KvPalCDMAC_Tx;
class KvProxyCDMAC;
class KvProxyCONSTSINK;
class KvProxyCONSTSOURCE;

class DmaRateTestChannel_Bb2
{
public:
    /// The host ring of the path.
    static constexpr int RingBytes = 16 * 1024 * 1024;

    explicit DmaRateTestChannel_Bb2(int portIndex) : m_PortIndex(portIndex) {}
    virtual ~DmaRateTestChannel_Bb2();
    DmaRateTestChannel_Bb2(const DmaRateTestChannel_Bb2&) = delete;
    DmaRateTestChannel_Bb2& operator=(const DmaRateTestChannel_Bb2&) = delete;

    KVAPI_RESULT Attach(Device* device, bool testAccess);
    /// Idles every block, gives up the ring and exclusive access, and writes DMATESTMODE
    /// FALSE; results ignored.
    KVAPI_RESULT Detach();

    KVAPI_RESULT ClearFlags();
    KVAPI_RESULT ControlDma();
    KVAPI_RESULT GetFifoStatus(int32_t& a, int32_t& b, int32_t& c, int32_t& d);
    KVAPI_RESULT GetFifoSize(int32_t& size);
    KVAPI_RESULT GetEndpointValue64(uint64_t& value);
    KVAPI_RESULT GetEndpointWordA(int32_t& value);
    KVAPI_RESULT GetEndpointWordB(int32_t& value);
    KVAPI_RESULT GetSinkWord(int32_t& value);
    KVAPI_RESULT GetDmaCounters(int64_t& a, int64_t& b, int64_t& c, int64_t& d);
    KVAPI_RESULT QuerySource(uint64_t x, int32_t y, int32_t& out);
    KVAPI_RESULT QuerySink(int32_t x, int32_t y, int32_t z, int32_t& out1, int32_t& out2);
    KVAPI_RESULT SetSinkByte(uint8_t value);
    KVAPI_RESULT SetEndpointFlag(int32_t value);
    /// Bit/s.
    KVAPI_RESULT SetTestRate(uint64_t rate);
    KVAPI_RESULT SetTestMode(int32_t value);
    KVAPI_RESULT Start();
    KVAPI_RESULT Stop();
    KVAPI_RESULT TriggerEndpoint();

    bool IsInput() const { return m_Input; }
    bool IsStarted() const { return m_Started; }

private:
    bool Attached() const;
    /// The attached state, then test access when asked.
    KVAPI_RESULT Check(bool needTestAccess) const;
    KvPalCDMAC* Dma() const;
    KvPalBURSTFIFO* Burst() const;
    KvProxyCDMAC* DmaProxy() const;
    KVAPI_RESULT WriteTestMode(bool on);
    KVAPI_RESULT StartInput();
    KVAPI_RESULT StartOutput();

    bool m_TestAccess = false;
    bool m_Started = false;
    bool m_Input = false;
    int32_t m_PortIndex;
    Device* m_Device = nullptr;
    KvAf* m_Af = nullptr;
    KvPalCDMAC_Rx* m_RxDma = nullptr;
    KvPalBURSTFIFO_Rx* m_RxBurst = nullptr;
    KvProxyCONSTSINK* m_Sink = nullptr;
    KvPalCDMAC_Tx* m_TxDma = nullptr;
    KvPalBURSTFIFO_Tx* m_TxBurst = nullptr;
    KvProxyCONSTSOURCE* m_Source = nullptr;
    int32_t m_DmaWord2 = 0;
    int32_t m_DmaFifoSize = 0;
    int32_t m_BurstFifoSize = 0;
};

} // namespace Kvapi
