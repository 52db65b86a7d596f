// The receive data path of a port on a device with a function-block core: the DMA group
// (controller and burst FIFO) and, when the port has it, the IQ group in front of it
// (down-converter, spectrum inversion, couplers, raw-ADC input selector). Claims both
// groups, starts and stops the path in a fixed order and hands out the receive ring.
#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "Proxy/Af/KvAf.h"

namespace Kvapi {

class Device;
class KvPalBURSTFIFO_Rx;
class KvPalCDMAC_Rx;
class KvProxyDATAC;
class KvProxyIQDOWNSRC;
class KvProxyIQINV;
class KvProxySWITCH;

/// Whether the receive groups of the port (1-based) can be claimed; nothing stays claimed.
KVAPI_RESULT CreateChannelAf(Device* device, int port);

class IqDemodRxChannel
{
public:
    static constexpr int kDmaAfId = 7;
    static constexpr int kIqAfId = 14;

    IqDemodRxChannel() = default;
    /// Closes, then destroys the IQ group and the DMA group.
    virtual ~IqDemodRxChannel();
    IqDemodRxChannel(const IqDemodRxChannel&) = delete;
    IqDemodRxChannel& operator=(const IqDemodRxChannel&) = delete;

    /// Claims both groups of the port (1-based) and builds the path; a failure leaves
    /// nothing claimed.
    KVAPI_RESULT Open(Device* device, int port, bool exclusive, int dmaBufferSize);
    KVAPI_RESULT Close();

    KVAPI_RESULT SetRxControl(uint32_t control);
    KVAPI_RESULT Start();
    KVAPI_RESULT Stop();

    KVAPI_RESULT ClearFlags(int flags);
    KVAPI_RESULT GetFlags(int* status, int* latched);
    KVAPI_RESULT GetFifoLoad(int* bytes);
    /// The ring at its read offset; null when not open or not receiving.
    uint8_t* GetReadPtr(int* load, int* contiguous);
    KVAPI_RESULT SetIqInversion(uint8_t flag);
    KVAPI_RESULT Read(void* buffer, int length);
    KVAPI_RESULT SkipData(int length);
    KVAPI_RESULT SetRateNumerator(int32_t value);
    KVAPI_RESULT SetRateDenominator(int32_t value);
    KVAPI_RESULT GetBufferSize(int* bytes);

    bool IsOpen() const { return m_open; }
    bool HasIqInverter() const { return m_iqInverter != nullptr; }
    uint32_t RxState() const { return m_rxState; }

private:
    KVAPI_RESULT FailOpen(KVAPI_RESULT r);
    /// Start's steps after the FIFO clear.
    KVAPI_RESULT StartBlocks();
    void ReleaseClaims();

    bool m_open = false;
    bool m_claimed = false;
    uint32_t m_rxState = 0;
    int m_bufferSize = 0;
    int32_t m_rateNum = 1;
    int32_t m_rateDen = 1;
    uint8_t m_iqInversion = 0;
    // Which claims are held: a group whose acquire failed is never released.
    bool m_dmaClaimed = false;
    bool m_iqClaimed = false;
    KvAf m_dmaAf;
    KvPalCDMAC_Rx* m_cdmac = nullptr;
    KvPalBURSTFIFO_Rx* m_burstFifo = nullptr;
    KvAf m_iqAf;
    KvProxyIQDOWNSRC* m_downConverter = nullptr;
    KvProxyDATAC* m_iqCoupler = nullptr;
    KvProxyIQINV* m_iqInverter = nullptr;
    KvProxyDATAC* m_rawAdcCoupler = nullptr;
    KvProxySWITCH* m_rawAdcSelector = nullptr;
};

} // namespace Kvapi
