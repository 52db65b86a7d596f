// The demodulator channel whose chip hands its output over as packet records (transport
// packets, pieces of a generic stream, other payloads) through its chip-interface block:
// a worker takes the records out of the DMA ring, the packet-stream converter turns them
// into what the receive mode asks for, and the result goes to the 8 MiB ring the
// application reads (or to the callbacks).
#pragma once

#include <memory>

#include "Channel/Base/DemodInpChannel_Bb2.h"
#include "Channel/Base/DemodRxWorker.h"
#include "Channel/Base/IConverterOutput.h"
#include "Channel/Base/RingBuffer.h"

namespace Kvapi {

class IXpCritSec;
class KvAf;
class KvProxySI2166ITF;
class PsFmtConverter;

class DemodInpChannelPs_Bb2 : public DemodInpChannel_Bb2
{
public:
    static constexpr size_t kRingSize = 8 * 1024 * 1024;
    static constexpr int kDmaSize = 1024 * 1024;
    static constexpr int kChipAfId = 34;
    static constexpr int kDmaAfId = 7;

    explicit DemodInpChannelPs_Bb2(int port);
    ~DemodInpChannelPs_Bb2() override;

    KVAPI_RESULT GetS2StreamSelection(KvDvbS2StreamSel* selection) override;
    /// The input stream id must be -2 or 0..255 (else KVAPI_E_PLP_ID).
    KVAPI_RESULT SetS2StreamSelection(const KvDvbS2StreamSel& selection) override;

    /// One worker step: converts what the DMA ring holds (also run by the load and flag
    /// queries).
    virtual KVAPI_RESULT PollRx();

protected:
    virtual KVAPI_RESULT CreatePals();
    virtual KVAPI_RESULT StartRx();

    void ReleaseHw() override;
    KVAPI_RESULT HwClearFlags(int flags) override;
    KVAPI_RESULT AttachHw(Device* device, bool exclusive) override;
    KVAPI_RESULT HwGetFifoLoad(int* bytes) override;
    KVAPI_RESULT HwGetFlags(int* status, int* latched) override;
    KVAPI_RESULT HwGetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT HwGetTsRateBps(int* bps) override;
    KVAPI_RESULT HwRead(uint8_t* buffer, int bytes) override;
    KVAPI_RESULT HwReset(int mode) override;
    KVAPI_RESULT HwSetRxControl(int control) override;
    KVAPI_RESULT HwSetRxMode(int mode) override;
    KVAPI_RESULT HwSetSpectralInversion(bool) override { return KVAPI_E_NOT_SUPPORTED; }

private:
    class PsHandler : public IConverterOutput
    {
    public:
        explicit PsHandler(DemodInpChannelPs_Bb2& ch) : m_Ch(ch) {}
        int GetFreeSpace() override;
        void Write(const SecNsTime& time, int tag, const char* data, int numBytes) override;

    private:
        DemodInpChannelPs_Bb2& m_Ch;
    };

    /// Takes exclusive access of a function of the port; `held` tells whether it was taken.
    KVAPI_RESULT TakeAf(std::unique_ptr<KvAf>& af, int afId, bool& held);
    void DropAf(std::unique_ptr<KvAf>& af, bool& held);

    PsHandler m_Handler{*this};
    std::unique_ptr<KvAf> m_ChipAf;
    bool m_ChipHeld = false;
    KvProxySI2166ITF* m_Chip = nullptr;
    std::unique_ptr<KvAf> m_DmaAf;
    bool m_DmaHeld = false;
    KvPalCDMAC_Rx* m_Dma = nullptr;
    KvPalBURSTFIFO_Rx* m_Fifo = nullptr;
    DemodRxWorker m_RxWorker;
    std::unique_ptr<IXpCritSec> m_Lock;
    std::unique_ptr<RingBuffer> m_Ring;
    std::unique_ptr<PsFmtConverter> m_Converter;
};

} // namespace Kvapi
