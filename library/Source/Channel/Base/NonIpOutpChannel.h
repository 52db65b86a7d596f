// The base of the non-IP transmit channels (ASI/SDI, SPI, modulator, phase-noise and
// frame-buffer outputs): claims the port exclusively, checks that it is an output, caches
// its IO direction, standard and TS-rate selection, forwards the transmit operations to the
// channel HAL and converts TS rates to the rate register and the P/Q oscillator. Without a
// channel HAL every forward answers KVAPI_E_NOT_SUPPORTED.
#pragma once

#include <cstdint>

#include "Channel/Base/OutpChannel.h"

namespace Kvapi {

class NonIpOutpChannel : public OutpChannel
{
public:
    explicit NonIpOutpChannel(int port);
    ~NonIpOutpChannel() override;

    KVAPI_RESULT Attach(Device* device) override;
    using OutpChannel::SetIoConfig;
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0,
                             int64_t par1) override;
    KVAPI_RESULT SetLoopBackMode(int on) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetMaxPendingBytes(int* bytes) override;
    KVAPI_RESULT GetExtTsRateBps(int* bps) override;
    using OutpChannel::GetFifoLoad;
    KVAPI_RESULT GetFifoLoad(int* load) override;
    KVAPI_RESULT GetFifoSize(int* bytes) override;
    KVAPI_RESULT GetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT GetDefaultFifoSize(int* bytes) override;
    KVAPI_RESULT GetFlags(int* flags, int* latched) override;
    using OutpChannel::GetTsRateBps;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    KVAPI_RESULT GetTxControl(int* state) override;
    KVAPI_RESULT GetTxMode(int* mode, int* second) override;
    KVAPI_RESULT LedControl(int state) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetFifoSize(int bytes) override;
    using OutpChannel::SetTsRateBps;
    KVAPI_RESULT SetTsRateBps(int bps) override;
    KVAPI_RESULT SetTsRateRatio(int a, int b) override;
    KVAPI_RESULT SetTxControl(int state) override;
    KVAPI_RESULT SetTxPolarity(int value) override;
    using OutpChannel::Write;
    KVAPI_RESULT Write(const uint8_t* buffer, int bytes) override;
    virtual KVAPI_RESULT GetPqNco(uint32_t* p, uint32_t* q);
    virtual KVAPI_RESULT SetPqNco(uint32_t p, uint32_t q);

    int IoStd() const { return m_IoStd; }
    int TsRateSel() const { return m_TsRateSel; }
    int CachedTxMode() const { return m_TxMode; }
    bool HasPqNco() const { return m_HasPqNco; }

protected:
    /// Whether the class has its own SetTxMode (attach then sets the default mode).
    virtual bool HasTxMode() const { return false; }
    /// The packet size of the transmit mode the HAL reports (188 when it cannot be read).
    int PacketSize();
    static bool IsSdiStd(int std);

    bool m_Exclusive = false;
    bool m_HasPqNco = false;
    int m_IoDir = -1;
    int m_IoStd = -1;
    int m_IoStdSub = -1;
    int m_TsRateSel = -1;
    int m_TxMode = -1;
    int m_TxControl = -1;
    int m_RefClkFreq = -1;
};

} // namespace Kvapi
