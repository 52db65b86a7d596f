// The demodulator channel whose port delivers transport records through its packet-format
// block: a worker takes the records out of the DMA ring, the transport converter turns
// them into the packets of the receive mode, and the packets go to the 8 MiB ring the
// application reads (or to the callbacks). With ATSC 3.0 parameters the link-layer
// packets carried in PID 0x2D are rebuilt and stored back to back instead.
#pragma once

#include <memory>

#include "Channel/Base/DemodInpChannel_Bb2.h"
#include "Channel/Base/DemodRxWorker.h"
#include "Channel/Base/IConverterOutput.h"
#include "Channel/Base/TrpFmtConverter.h"
#include "Channel/Base/RingBuffer.h"
#include "Channel/Demod/TsToAlp.h"

namespace Kvapi {

class IXpCritSec;
class KvAf;
class KvProxyTSRXFMT;

class DemodInpChannelTrp_Bb2 : public DemodInpChannel_Bb2
{
public:
    static constexpr size_t kRingSize = 8 * 1024 * 1024;
    static constexpr int kDmaSize = 1024 * 1024;

    explicit DemodInpChannelTrp_Bb2(int port);
    ~DemodInpChannelTrp_Bb2() override;

    KVAPI_RESULT GetS2StreamSelection(KvDvbS2StreamSel*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetS2StreamSelection(const KvDvbS2StreamSel&) override { return KVAPI_E_NOT_SUPPORTED; }

    /// One worker step: converts what the DMA ring holds (also called by the load and
    /// flag queries).
    virtual KVAPI_RESULT PollRx();

protected:
    virtual KVAPI_RESULT CreatePals();
    virtual KVAPI_RESULT StartRx();

    void StoreCurrentPars(const KvDemodPars& pars) override;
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
    class TrpHandler : public IConverterOutput
    {
    public:
        explicit TrpHandler(DemodInpChannelTrp_Bb2& ch) : m_Ch(ch) {}
        int GetFreeSpace() override;
        void Write(const SecNsTime& time, int tag, const char* data, int numBytes) override;

    private:
        DemodInpChannelTrp_Bb2& m_Ch;
    };
    class AlpHandler : public IConverterOutput
    {
    public:
        explicit AlpHandler(DemodInpChannelTrp_Bb2& ch) : m_Ch(ch) {}
        int GetFreeSpace() override;
        void Write(const SecNsTime& time, int tag, const char* data, int numBytes) override;

    private:
        DemodInpChannelTrp_Bb2& m_Ch;
    };

    bool IsAtsc3() const { return m_CurrentPars.IsAtsc3(); }
    void Store(const char* data, int numBytes);

    TrpHandler m_TrpHandler{*this};
    AlpHandler m_AlpHandler{*this};
    TsToAlp m_Alp{&m_AlpHandler};
    std::unique_ptr<KvAf> m_Af;
    bool m_AfHeld = false;  // exclusive access taken on m_Af
    KvPalCDMAC_Rx* m_Dma = nullptr;
    KvPalBURSTFIFO_Rx* m_Fifo = nullptr;
    KvProxyTSRXFMT* m_Format = nullptr;
    std::unique_ptr<TrpFmtConverter> m_Converter;
    DemodRxWorker m_RxWorker;
    std::unique_ptr<IXpCritSec> m_Lock;
    std::unique_ptr<RingBuffer> m_Ring;
};

} // namespace Kvapi
