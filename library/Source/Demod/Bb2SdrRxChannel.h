// The input channel of an SDR receiver port of a new-generation device. The demodulation
// service programs the tuner and answers LNB, scan and hardware statistic requests; the
// received data comes from the port's firmware sample path through a receive path: raw
// I/Q samples (IqDirectRx, after attach and for direct-I/Q parameters) or the software
// demodulator's transport stream (SdrRx, for every other standard).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Bb2/Bb2SdrRxUtils.h"
#include "Channel/Base/IInpChannel2.h"
#include "KvDemodPars.h"
#include "KvPar.h"
#include "KvStatistic.h"
#include "KvapiEvents.h"

namespace Kvapi {

class IDemodSvcClient;
class ISdrRx;
class SdrRxFwItf;

/// The block instance of a port (from 1) in the description: the first block of the
/// port's namespace; -1 when there is none.
int SdrPortInstance(const KvBb2Description& description, int port);

class Bb2SdrRxChannel final : public IInpChannel2
{
public:
    static constexpr int kStreamBufferSize = 134217728;
    static constexpr int kReadChunk = 1048576;
    static constexpr int kPollMs = 5;
    static constexpr int64_t kStartFrequency = 500000000;
    static constexpr int kStartRxMode = 17;

    Bb2SdrRxChannel();
    ~Bb2SdrRxChannel() override;
    Bb2SdrRxChannel(const Bb2SdrRxChannel&) = delete;
    Bb2SdrRxChannel& operator=(const Bb2SdrRxChannel&) = delete;

    KvCaps GetCaps() override;
    KVAPI_RESULT CheckReadSize(const void* buffer, int bytes) override;
    KVAPI_RESULT ClearFifo() override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KvBb2Device* GetDevice() override { return m_Device.get(); }
    bool IsExclusive() override { return m_Exclusive; }
    KVAPI_RESULT GetFifoLoad(int* bytes) override;
    KVAPI_RESULT GetFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetIoConfig(IoConfigRecord* records, int count) override;
    KVAPI_RESULT GetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT GetRxControl(int* state) override;
    KVAPI_RESULT GetRxMode(int* mode) override;
    KVAPI_RESULT GetStatus(int* packetSize, int* invalid, int* clock, int* lock, int* rateOk,
                           int* inversion) override;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    KVAPI_RESULT Attach(KvBb2Device* device, int port, bool exclusive) override;
    KVAPI_RESULT CheckNotRemoved() override;
    KVAPI_RESULT LedControl(int state) override;
    /// Ends early on a stop, a removal or a detach (KVAPI_E_CANCELLED for those two).
    KVAPI_RESULT Read(uint8_t* buffer, int bytes) override;
    KVAPI_RESULT ProbePort(KvBb2Device* device, int port) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetIoConfig(const std::vector<IoConfigRecord>& records) override;
    KVAPI_RESULT SetRxControl(int state) override;
    KVAPI_RESULT SetRxMode(int mode) override;
    void SetDetachFlag(const std::atomic<bool>* detaching) override { m_Detaching = detaching; }

    KVAPI_RESULT CancelScan() override;
    KVAPI_RESULT GetConstellationPoints(int, int, KvConstelPoint*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetDemodControl(KvDemodPars* pars) override;
    KVAPI_RESULT GetPars(int count, KvPar* pars) override;
    KVAPI_RESULT GetStatistics(int count, KvStatistic* stats) override;
    KVAPI_RESULT GetStreamSelection(KvStreamSelPars* sel) override;
    KVAPI_RESULT GetSupportedPars(int* count, KvPar* pars) override;
    KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* stats) override;
    KVAPI_RESULT GetTunerFrequency(int64_t* hz) override;
    KVAPI_RESULT LnbEnable(bool on) override;
    KVAPI_RESULT LnbEnableTone(bool on) override;
    KVAPI_RESULT LnbGetStatus(LnbStatus* status) override;
    KVAPI_RESULT LnbSendBurst(int burst) override;
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length) override;
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length, uint8_t* reply,
                                  int* replyLength) override;
    KVAPI_RESULT LnbSetVoltage(int voltage) override;
    KVAPI_RESULT SetAntPower(int on) override;
    KVAPI_RESULT SetDemodControl(const KvDemodPars* pars) override;
    KVAPI_RESULT SetErrorStatMode(int mode) override;
    KVAPI_RESULT SetPars(int count, const KvPar* pars) override;
    KVAPI_RESULT SetSpectralInversion(int on) override;
    KVAPI_RESULT SetStreamSelection(const KvStreamSelPars* sel) override;
    KVAPI_RESULT SetTunerFrequency(int64_t hz) override;
    KVAPI_RESULT SetStreamOption(int on, int) override;
    KVAPI_RESULT Tune(int64_t hz, const KvDemodPars* pars) override;

    /// The receive path in place; null without exclusive access.
    ISdrRx* RxPath() { return m_Rx.get(); }
    KVAPI_RESULT ConfigStatus() const { return m_ConfigStatus; }

private:
    KVAPI_RESULT CheckExcl() const;
    bool Receiving() const { return m_RxControl.load() != 0; }
    KVAPI_RESULT SwitchPath(const KvDemodPars& pars);
    KVAPI_RESULT ConfigureTuner(int64_t hz, SdrIqSettings& iq);
    void ReleaseAll();
    void Unsubscribe();
    static uint32_t OnEvent(uint32_t event, KvEventArgs* args);

    std::unique_ptr<KvBb2Device> m_Device;
    std::unique_ptr<ISdrRx> m_Rx;
    std::unique_ptr<SdrRxFwItf> m_Fw;
    int m_Port = -1;
    std::unique_ptr<IDemodSvcClient> m_Client;
    std::unique_ptr<Bb2SdrRxUtils> m_Traits;
    bool m_Exclusive = false;
    bool m_PathConfigured = false;
    std::atomic<int> m_RxControl{0};
    int m_RxMode = kStartRxMode;
    int64_t m_Frequency = kStartFrequency;
    KvDemodPars m_Pars;
    int m_FeRate = 0;
    KVAPI_RESULT m_ConfigStatus = KVAPI_E_NOT_INITIALIZED;
    bool m_Inversion = false;
    std::vector<KvPar> m_TuningPars;
    SdrRxTraits m_TraitTriple;
    void* m_DeviceSub = nullptr;
    void* m_GlobalSub = nullptr;
    int64_t m_Serial = -1;
    std::atomic<bool> m_Power{false};
    std::atomic<bool> m_Removed{false};
    const std::atomic<bool>* m_Detaching = nullptr;
};

} // namespace Kvapi
