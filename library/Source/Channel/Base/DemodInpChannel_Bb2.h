// The base of the demodulator input channels of devices driven through function blocks:
// control goes to the demodulation service through a client of the channel's own, the
// received data is the business of each variant (I/Q, carrier ID, layer 3, transport
// packets, packet stream), reached through the Hw* hooks. The base holds the attach and
// detach sequence, the checks every receive operation makes, the stored receive state,
// the callback delivery and the parameter and frequency checks; for the layer-3,
// transport-packet and packet-stream variants it also answers the demodulator operations
// through the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Channel/Base/InpChannel.h"
#include "Device/Hal/IDemodSvcClient.h"
#include "KvDemodPars.h"
#include "KvSecNsTime.h"
#include "KvStreamSel.h"
#include "KvapiResult.h"

namespace Kvapi {

class IXpCritSec;
class KvPalBURSTFIFO_Rx;
class KvPalCDMAC_Rx;

class DemodInpChannel_Bb2 : public InpChannel
{
public:
    using DataCallback = void (*)(void* user, const KvStreamSelPars& stream, const uint8_t* data,
                                  int length);
    using TimedDataCallback = void (*)(void* user, const KvStreamSelPars& stream,
                                       const uint8_t* data, int length, uint64_t time54MHz);

    explicit DemodInpChannel_Bb2(int port);
    ~DemodInpChannel_Bb2() override;

    /// False when the callback lock could not be made: such a channel must not be used.
    bool IsValid() const { return m_CreateResult == KVAPI_OK; }

    virtual void Detach();
    virtual KVAPI_RESULT CloseStream(int streamNumber);
    /// Service attributes 4 to 7, as read at attach.
    virtual KVAPI_RESULT GetAttribute(int id, int* value);
    virtual KVAPI_RESULT GetOpenStreams(std::vector<KvStreamSelPars>* streams);
    virtual KVAPI_RESULT AttachDemod(Device* device, bool exclusive, bool delivery);
    virtual bool IsAttached() { return m_Attached; }
    virtual KVAPI_RESULT OpenStream(const KvStreamSelPars& stream);
    virtual KVAPI_RESULT RegisterDataCallback(DataCallback callback, void* user);
    virtual KVAPI_RESULT RegisterTimedDataCallback(TimedDataCallback callback, void* user);
    /// Hands received data to the registered callback with the open stream of its id
    /// (-1: the first open stream); dropped without an open stream or callback.
    virtual void DeliverData(const SecNsTime& time, int streamId, const uint8_t* data, int length);
    virtual int GetRxControlState() { return m_RxControl; }
    virtual int GetRxModeState() { return m_RxMode; }
    /// Passed to the service; not an operation of the input base.
    virtual KVAPI_RESULT SetChannelOption(int value);

    // InpChannel operations common to every variant.
    bool IsExclusive() override { return m_Exclusive; }
    KVAPI_RESULT Attach(Device* device, bool exclusive) override;
    KVAPI_RESULT SetAntPower(int value) override;
    KVAPI_RESULT CheckReadSize(const void* buffer, int size) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetFifoLoad(int* load) override;
    KVAPI_RESULT GetFlags(int* status, int* latched) override;
    KVAPI_RESULT GetMaxFifoSize(int* size) override;
    KVAPI_RESULT GetRxControl(int* control) override;
    KVAPI_RESULT GetRxMode(int* mode) override;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    KVAPI_RESULT Read(uint8_t* buffer, int size) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetRxControl(int control) override;
    KVAPI_RESULT SetRxMode(int mode) override;
    KVAPI_RESULT CancelSpectrumScan() override;
    KVAPI_RESULT GetTunerFrequency(int64_t* frequencyHz, int tunerId) override;
    KVAPI_RESULT LnbEnable(bool enable) override;
    KVAPI_RESULT LnbEnableTone(bool enable) override;
    KVAPI_RESULT LnbGetStatus(LnbStatus* status) override;
    KVAPI_RESULT LnbSendBurst(int value) override;
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length) override;
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length, uint8_t* reply,
                                  int* replyLength) override;
    KVAPI_RESULT LnbSetVoltage(int value) override;
    KVAPI_RESULT RegisterEventCallback(void* callback, int64_t context) override;
    KVAPI_RESULT SetSpectralInversion(bool inverted) override;
    KVAPI_RESULT SpectrumScan(int64_t startHz, int64_t endHz, int64_t stepHz, int kind,
                              void (*callback)(const void*, void*), void* user) override;

    // Demodulator operations through the service (the I/Q variant replaces them).
    KVAPI_RESULT GetStatus(int* packetSize, int* invalidBytes, int* clockDetect, int* fourth,
                           int* rateOk, int* sixth) override;
    KVAPI_RESULT BlindScan(int, int*, KvTransmitter*, int64_t, int64_t, int64_t) override;
    KVAPI_RESULT StartBlindScan(void (*callback)(void*), void* user, const KvDemodPars* pars,
                                int64_t startHz, int64_t endHz, int64_t stepHz) override;
    KVAPI_RESULT CancelBlindScan() override;
    KVAPI_RESULT GetConstellationPoints(int streamId, KvConstelPoint* points, int count) override;
    KVAPI_RESULT GetDemodControl(int* modType, int* xtra0, int* xtra1, int* xtra2) override;
    KVAPI_RESULT GetDemodPars(KvDemodPars* pars) override;
    KVAPI_RESULT GetPars(int, KvPar*) override;
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) override;
    KVAPI_RESULT GetStreamSelection(KvAtsc3StreamSel* selection) override;
    KVAPI_RESULT GetStreamSelection(KvDvbC2StreamSel* selection) override;
    KVAPI_RESULT GetStreamSelection(KvDvbT2StreamSel* selection) override;
    KVAPI_RESULT GetStreamSelection(KvIsdbtStreamSel* selection) override;
    KVAPI_RESULT GetSupportedPars(int*, KvPar*) override;
    KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics) override;
    KVAPI_RESULT SetDemodControl(int modType, int xtra0, int xtra1, int xtra2) override;
    KVAPI_RESULT SetDemodPars(const KvDemodPars* pars) override;
    KVAPI_RESULT SetErrorStatMode(int mode, int argument) override;
    KVAPI_RESULT SetPars(int, const KvPar*) override;
    KVAPI_RESULT SetStreamSelection(const KvAtsc3StreamSel& selection) override;
    KVAPI_RESULT SetStreamSelection(const KvDvbC2StreamSel& selection) override;
    KVAPI_RESULT SetStreamSelection(const KvDvbT2StreamSel& selection) override;
    KVAPI_RESULT SetServiceFlag(bool flag) override;
    KVAPI_RESULT SetServiceMode(int mode) override;
    KVAPI_RESULT SetTunerFrequency(int64_t frequencyHz, int tunerId) override;
    KVAPI_RESULT Tune(int64_t frequencyHz, int modType, int xtra0, int xtra1, int xtra2) override;
    KVAPI_RESULT Tune(int64_t frequencyHz, const KvDemodPars* pars) override;

protected:
    /// Stores the parameters the service took; a variant whose worker reads them takes its
    /// worker's lock here.
    virtual void StoreCurrentPars(const KvDemodPars& pars) { m_CurrentPars = pars; }
    virtual void ReleaseHw() = 0;
    virtual KVAPI_RESULT HwClearFlags(int flags) = 0;
    /// Allocates the receive DMA buffer and leaves DMA and FIFO idle and cleared.
    virtual KVAPI_RESULT PrepareRxDma(KvPalCDMAC_Rx* dma, KvPalBURSTFIFO_Rx* fifo, int size);
    virtual KVAPI_RESULT AttachHw(Device* device, bool exclusive) = 0;
    virtual bool IsDemodParsSupported(const KvDemodPars& pars);

public:
    /// The capability the parameters' modulation type needs is in caps.
    static bool IsModTypeOnCaps(const KvDemodPars& pars, const KvCaps& caps);

protected:
    virtual bool IsVirtualPort();
    virtual KVAPI_RESULT HwGetFifoLoad(int* bytes) = 0;
    virtual KVAPI_RESULT HwGetFlags(int* status, int* latched) = 0;
    virtual KVAPI_RESULT HwGetMaxFifoSize(int* bytes) = 0;
    virtual KVAPI_RESULT HwGetTsRateBps(int* bps) = 0;
    virtual KVAPI_RESULT HwRead(uint8_t* buffer, int bytes) = 0;
    virtual KVAPI_RESULT HwReset(int mode) = 0;
    virtual KVAPI_RESULT HwSetRxControl(int control) = 0;
    virtual KVAPI_RESULT HwSetRxMode(int mode) = 0;
    virtual KVAPI_RESULT HwSetSpectralInversion(bool inverted) = 0;

    KVAPI_RESULT CheckDemodPars(const KvDemodPars& pars);
    KVAPI_RESULT CheckTunerFrequency(int64_t frequencyHz);
    KVAPI_RESULT ReadServiceAttributes();
    /// Not attached: KVAPI_E_NOT_INITIALIZED; then, as asked, not exclusive:
    /// KVAPI_E_EXCL_ACCESS_REQD, a virtual port: KVAPI_E_NOT_SUPPORTED.
    KVAPI_RESULT CheckAttached(bool exclusive, bool notVirtual);
    /// Why a reader waiting for data must stop (KVAPI_OK: keep waiting): reception
    /// stopped, the channel detached or the device removed.
    KVAPI_RESULT WaitEnded();

    std::unique_ptr<IDemodSvcClient> m_Client;
    KvDemodPars m_CurrentPars;
    std::vector<KvStreamSelPars> m_OpenStreams;
    bool m_Delivery = false;
    std::unique_ptr<IXpCritSec> m_CallbackLock;
    TimedDataCallback m_TimedCallback = nullptr;
    void* m_TimedUser = nullptr;
    DataCallback m_DataCallback = nullptr;
    void* m_DataUser = nullptr;
    int32_t m_Attributes[4] = {0, 0, 0, 0};  // service attributes 4, 5, 6, 7
    bool m_Exclusive = false;
    std::atomic<bool> m_Attached{false};
    int m_RxMode = 17;
    std::atomic<int> m_RxControl{0};

private:
    /// The open streams as the service now reports them (under the callback lock).
    void RefreshOpenStreams();
    /// Blind-scan progress from the service's event thread, for the caller's callback.
    static void OnScanProgress(const void* progress, void* self);

    void (*m_ScanCallback)(void*) = nullptr;
    void* m_ScanUser = nullptr;

    KVAPI_RESULT ReadCounted(uint8_t* buffer, int size);

    KVAPI_RESULT m_CreateResult = KVAPI_E_OUT_OF_MEM;
    std::atomic<int> m_Readers{0};
};

/// A new channel of the variant the port's data types choose (the caller owns it); null
/// for invalid arguments or when no variant fits.
DemodInpChannel_Bb2* CreateDemodInpChannel_Bb2(Device* device, int port);

/// 54 MHz clock count of a time: seconds x 54,000,000 + nanoseconds x 54 / 1000.
uint64_t DemodTime54MHz(const SecNsTime& time);

} // namespace Kvapi
