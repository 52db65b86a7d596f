// The demodulator channel whose port delivers layer-3 frames by DMA: control through the
// demodulation service (the base), the data path an L3 receive channel over the port's
// DMA function, which every receive hook forwards to.
#pragma once

#include <memory>

#include "Channel/Base/DemodInpChannel_Bb2.h"
#include "Channel/L3/L3InpChannel.h"

namespace Kvapi {

class KvAf;

class DemodInpChannelL3_Bb2 : public DemodInpChannel_Bb2
{
public:
    explicit DemodInpChannelL3_Bb2(int port);
    ~DemodInpChannelL3_Bb2() override;

    KVAPI_RESULT GetS2StreamSelection(KvDvbS2StreamSel* selection) override;
    KVAPI_RESULT SetS2StreamSelection(const KvDvbS2StreamSel& selection) override;

protected:
    virtual KVAPI_RESULT CreatePals();
    virtual KVAPI_RESULT StartRx(bool ownWorker);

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
    KVAPI_RESULT HwSetSpectralInversion(bool inverted) override;

private:
    KVAPI_RESULT NoRx() const { return KVAPI_E_NOT_INITIALIZED; }

    std::unique_ptr<L3InpChannel_Bb2> m_L3;
    std::unique_ptr<KvAf> m_Af;
    bool m_AfHeld = false;  // exclusive access taken on m_Af
    KvPalCDMAC_Rx* m_Dma = nullptr;
    KvPalBURSTFIFO_Rx* m_Fifo = nullptr;
};

} // namespace Kvapi
