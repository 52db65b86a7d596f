// The input channel of an ASI/SDI port of a new-generation device: keeps the port's IO
// direction, standard and reference items and forwards to the receive implementation
// the standard asks for. SDI reception goes through the matrix, whose role puts the SDI
// implementation's maker in place; without it an SDI standard answers
// KVAPI_E_NOT_IMPLEMENTED at attach and at a switch to it.
#pragma once

#include <memory>

#include "IoConfigRecord.h"
#include "Channel/Asi/AsiSdiRxImpl_Bb2.h"
#include "Channel/Base/InpChannel.h"

namespace Kvapi {

class AsiSdiInpChannel_Bb2 : public InpChannel
{
public:
    /// Makes the SDI receive implementation of a port (not yet attached).
    using SdiRxImplCreator = AsiSdiRxImpl_Bb2* (*)(Device* device, int port, KvPcieProxyCORE* core);
    static void InstallSdiRxImplCreator(SdiRxImplCreator create);

    explicit AsiSdiInpChannel_Bb2(int port);
    ~AsiSdiInpChannel_Bb2() override;

    KVAPI_RESULT DetectIoStd(int* value, int* subValue) override;
    bool IsExclusive() override { return m_exclusive; }
    KVAPI_RESULT Attach(Device* device, bool exclusive) override;
    KVAPI_RESULT RefreshIoConfig() override;
    /// One IO-configuration item of the port, while idle; the receive mode is kept, or
    /// becomes the new implementation's default when the standard changes kind.
    using InpChannel::SetIoConfig;
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0, int64_t par1) override;
    /// The auxiliary input switch: only off.
    KVAPI_RESULT SetOnOffOption(int on) override;
    KVAPI_RESULT CheckReadSize(const void* buffer, int bytes) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT SetRxOption(int option) override;
    KVAPI_RESULT CheckSdiFrame(uint32_t* buffer, int start, int* words, bool* done) override;
    KVAPI_RESULT GetFifoLoad(int* bytes) override;
    KVAPI_RESULT GetFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetSdiFrameSize(uint32_t* buffer, int* words, bool* done) override;
    KVAPI_RESULT GetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT GetRxControl(int* state) override;
    KVAPI_RESULT GetRxMode(int* mode) override;
    KVAPI_RESULT GetStatus(int* packetSize, int* numInv, int* clkDet, int* asiLock, int* rateOk,
                           int* asiInv) override;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    KVAPI_RESULT GetSdiFrameFormat(bool* known, int* format) override;
    KVAPI_RESULT LedControl(int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT PolarityControl(int value) override;
    /// Waits for the data through ReadInChunks: ends when the channel detaches or
    /// reception stops.
    KVAPI_RESULT Read(uint8_t* buffer, int bytes) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetRxControl(int state) override;
    KVAPI_RESULT SetRxMode(int mode) override;
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) override;

    /// The receiver's value of its auxiliary status word.
    KVAPI_RESULT GetRxAuxValue(int* value);
    /// The implementation; null while not attached.
    AsiSdiRxImpl_Bb2* Impl() const { return m_rxImpl.get(); }

private:
    /// The implementation for an IO standard, attached; KVAPI_E_NOT_IMPLEMENTED for SDI
    /// without a maker in place.
    KVAPI_RESULT MakeImpl(int ioStd, std::unique_ptr<AsiSdiRxImpl_Bb2>& out);

    IoConfigRecord m_ioDirRecord;
    IoConfigRecord m_ioStdRecord;
    IoConfigRecord m_genRefRecord;
    bool m_exclusive = false;
    std::unique_ptr<AsiSdiRxImpl_Bb2> m_rxImpl;
};

} // namespace Kvapi
