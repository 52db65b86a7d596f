// The demodulator channel of a port that delivers I/Q samples: the port's receive path
// brings the samples by DMA, a worker moves them in whole words into a 64 MiB ring the
// application reads, and the demodulation service programs the tuner (directly on type
// 5923, through the tuning plan of the receiver traits on type 5376). With the parameters
// of a standard the software demodulator takes, it reads the receive path instead and the
// channel offers its transport stream.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "Channel/Base/DemodInpChannel_Bb2.h"
#include "Channel/Base/DemodRxWorker.h"
#include "Channel/Base/RingBuffer.h"
#include "Channel/Base/IqSwDemod.h"

namespace Kvapi {

class Bb2SdrRxUtils;
class IqDemodRxChannel;
class IXpCritSec;

/// The sample rate a DVB-S signal of the symbol rate is taken at on type 5923 (1.35 x the
/// symbol rate, rounded up to 5, 10, 20, 40 or 80 MS/s); KVAPI_E_INVALID_SYMRATE outside.
KVAPI_RESULT ChooseDvbSSampleRate5923(int symbolRate, int* sampleRate);

class DemodInpChannelIq_Bb2 : public DemodInpChannel_Bb2
{
public:
    static constexpr size_t kRingSize = 64 * 1024 * 1024;
    static constexpr int kDmaSize = 40 * 1024 * 1024;

    explicit DemodInpChannelIq_Bb2(int port);
    ~DemodInpChannelIq_Bb2() override;

    /// One worker step: moves what the DMA ring holds into the ring (also run by the load
    /// and flag queries).
    virtual KVAPI_RESULT PollRx();

    KVAPI_RESULT GetStatus(int* packetSize, int* invalidBytes, int* clockDetect, int* fourth,
                           int* rateOk, int* sixth) override;
    KVAPI_RESULT BlindScan(int, int*, KvTransmitter*, int64_t, int64_t, int64_t) override;
    KVAPI_RESULT StartBlindScan(void (*)(void*), void*, const KvDemodPars*, int64_t, int64_t,
                                int64_t) override;
    KVAPI_RESULT CancelBlindScan() override;
    KVAPI_RESULT GetConstellationPoints(int, KvConstelPoint*, int) override;
    KVAPI_RESULT GetDemodControl(int* modType, int* xtra0, int* xtra1, int* xtra2) override;
    KVAPI_RESULT GetDemodPars(KvDemodPars* pars) override;
    KVAPI_RESULT GetPars(int, KvPar*) override;
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) override;
    KVAPI_RESULT GetStreamSelection(KvAtsc3StreamSel*) override;
    KVAPI_RESULT GetStreamSelection(KvDvbC2StreamSel*) override;
    KVAPI_RESULT GetStreamSelection(KvDvbT2StreamSel*) override;
    KVAPI_RESULT GetStreamSelection(KvIsdbtStreamSel*) override;
    KVAPI_RESULT GetStreamSelection(KvDvbTStreamSel*) override;
    KVAPI_RESULT GetS2StreamSelection(KvDvbS2StreamSel*) override;
    KVAPI_RESULT GetSupportedPars(int*, KvPar*) override;
    KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics) override;
    KVAPI_RESULT SetDemodControl(int modType, int xtra0, int xtra1, int xtra2) override;
    KVAPI_RESULT SetDemodPars(const KvDemodPars* pars) override;
    KVAPI_RESULT SetErrorStatMode(int, int) override;
    KVAPI_RESULT SetPars(int, const KvPar*) override;
    KVAPI_RESULT SetStreamSelection(const KvAtsc3StreamSel&) override;
    KVAPI_RESULT SetStreamSelection(const KvDvbC2StreamSel&) override;
    KVAPI_RESULT SetStreamSelection(const KvDvbT2StreamSel&) override;
    KVAPI_RESULT SetStreamSelection(const KvDvbTStreamSel&) override;
    KVAPI_RESULT SetS2StreamSelection(const KvDvbS2StreamSel&) override;
    KVAPI_RESULT SetServiceFlag(bool) override;
    KVAPI_RESULT SetServiceMode(int) override;
    KVAPI_RESULT SetTunerFrequency(int64_t frequencyHz, int tunerId) override;
    KVAPI_RESULT Tune(int64_t frequencyHz, int modType, int xtra0, int xtra1, int xtra2) override;
    KVAPI_RESULT Tune(int64_t frequencyHz, const KvDemodPars* pars) override;
    KVAPI_RESULT CloseStream(int) override;
    KVAPI_RESULT GetOpenStreams(std::vector<KvStreamSelPars>*) override;
    KVAPI_RESULT OpenStream(const KvStreamSelPars&) override;

protected:
    virtual KVAPI_RESULT StartRx();

    void ReleaseHw() override;
    KVAPI_RESULT HwClearFlags(int flags) override;
    KVAPI_RESULT AttachHw(Device* device, bool exclusive) override;
    KVAPI_RESULT HwGetFifoLoad(int* bytes) override;
    KVAPI_RESULT HwGetFlags(int* status, int* latched) override;
    KVAPI_RESULT HwGetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT HwGetTsRateBps(int* bitRate) override;
    KVAPI_RESULT HwRead(uint8_t* buffer, int bytes) override;
    KVAPI_RESULT HwReset(int mode) override;
    KVAPI_RESULT HwSetRxControl(int control) override;
    KVAPI_RESULT HwSetRxMode(int mode) override;
    KVAPI_RESULT HwSetSpectralInversion(bool inverted) override;

    /// The software demodulator exists and its parameters are of a standard it takes.
    bool IsSwDemodActive() const { return m_SwDemod != nullptr && m_SwDemod->IsSwDemodActive(); }

    /// Attached (else KVAPI_E_NOT_INITIALIZED), then KVAPI_E_NOT_SUPPORTED.
    KVAPI_RESULT NotSupportedWhenAttached();

private:
    KVAPI_RESULT TuneIq(int64_t frequencyHz, const KvDemodPars& pars);
    KVAPI_RESULT TuneSoftware(int64_t frequencyHz, const KvDemodPars& pars);
    /// Attached, software demodulation active and a record given.
    KVAPI_RESULT CheckSwStreamSelection(const void* record);
    KVAPI_RESULT SetSwStream(int type, std::initializer_list<int32_t> pars);

    std::unique_ptr<IqDemodRxChannel> m_Rx;
    std::unique_ptr<IqSwDemod> m_SwDemod;
    std::unique_ptr<RingBuffer> m_Ring;
    DemodRxWorker m_RxWorker;
    std::unique_ptr<IXpCritSec> m_Lock;
    int64_t m_Frequency = -1;
    std::unique_ptr<Bb2SdrRxUtils> m_Traits;
};

} // namespace Kvapi
