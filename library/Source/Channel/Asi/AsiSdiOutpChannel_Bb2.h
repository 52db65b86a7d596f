// The output channel of an ASI/SDI port of a new-generation device: keeps the port's
// IO direction and standard and forwards to the transmit implementation the standard
// asks for. SDI transmission goes through the matrix, whose role puts the SDI
// implementation's maker in place; without it an SDI standard answers
// KVAPI_E_NOT_IMPLEMENTED at attach.
#pragma once

#include <atomic>
#include <memory>

#include "IoConfigRecord.h"
#include "Channel/Asi/AsiSdiTxImpl_Bb2.h"
#include "Channel/Base/OutpChannel.h"

namespace Kvapi {

class AsiSdiOutpChannel_Bb2 : public OutpChannel
{
public:
    /// Makes the SDI transmit implementation of a port (not yet initialised).
    using SdiTxImplCreator = AsiSdiTxImpl_Bb2* (*)(Device* device, int port, KvPcieProxyCORE* core);
    static void InstallSdiTxImplCreator(SdiTxImplCreator create);

    /// `detaching` (may be null) ends the waits of Write once set.
    explicit AsiSdiOutpChannel_Bb2(int port, const std::atomic<bool>* detaching = nullptr);
    ~AsiSdiOutpChannel_Bb2() override;

    KVAPI_RESULT Attach(Device* device) override;
    /// One IO-configuration item of the port, while idle; a switch between ASI and SDI
    /// replaces the implementation (a failure leaves the channel without one). The transmit mode is kept.
    using OutpChannel::SetIoConfig;
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0, int64_t par1) override;
    KVAPI_RESULT GetFailsafeAlive(bool* alive) override;
    KVAPI_RESULT GetFailsafeConfig(bool* enable, int* timeout) override;
    KVAPI_RESULT SetFailsafeAlive() override;
    KVAPI_RESULT SetFailsafeConfig(bool enable, int timeout) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    using OutpChannel::GetFifoLoad;
    KVAPI_RESULT GetFifoLoad(int* bytes) override;
    KVAPI_RESULT GetFifoSize(int* bytes) override;
    KVAPI_RESULT GetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT GetDefaultFifoSize(int* bytes) override;
    KVAPI_RESULT GetFlags(int* flags, int* latched) override;
    using OutpChannel::GetTsRateBps;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    KVAPI_RESULT GetTsRateBps(KvFraction* bps) override;
    KVAPI_RESULT GetTxControl(int* state) override;
    KVAPI_RESULT GetTxMode(int* mode, int* stuffing) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetFifoSize(int bytes) override;
    using OutpChannel::SetTsRateBps;
    KVAPI_RESULT SetTsRateBps(int bps) override;
    KVAPI_RESULT SetTsRateBps(const KvFraction& bps) override;
    KVAPI_RESULT SetTxControl(int state) override;
    KVAPI_RESULT SetTxMode(int mode, int stuffing) override;
    KVAPI_RESULT SetTxPolarity(int polarity) override;
    using OutpChannel::Write;
    KVAPI_RESULT Write(const uint8_t* data, int length) override;
    KVAPI_RESULT SetTsRateRatio(int num, int den) override;
    /// Only 0, which changes nothing.
    KVAPI_RESULT SetInternalTxOption(int value) override;
    KVAPI_RESULT SetTxSignalOption(int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetMinFifoLoad(int* bytes);
    KVAPI_RESULT GetTxAuxValue(int* value);

    /// The implementation; null while not attached.
    AsiSdiTxImpl_Bb2* Impl() const { return m_txImpl.get(); }

private:
    /// The implementation for an IO standard, initialised; KVAPI_E_NOT_IMPLEMENTED for SDI.
    KVAPI_RESULT MakeImpl(int ioStd, std::unique_ptr<AsiSdiTxImpl_Bb2>& out);

    const std::atomic<bool>* m_detaching;
    IoConfigRecord m_ioDirRecord;
    IoConfigRecord m_ioStdRecord;
    std::unique_ptr<AsiSdiTxImpl_Bb2> m_txImpl;
};

} // namespace Kvapi
