// The receive channel of a demodulator or IF-ADC port of a classic device (PCI, USB and
// network devices). Demodulation goes through the HAL: the demodulation service for the
// tuner and demodulator, the port's receive blocks (ADC, IQD, RPM, SRC, RXLED, I2C) through
// their register operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Channel/Base/IqSwDemod.h"
#include "Channel/Base/L3RxPath.h"
#include "Channel/Base/NonIpInpChannel.h"
#include "Device/Hal/RfCalTable.h"
#include "KvDemodPars.h"

namespace Kvapi {

class DemodInpChannel : public NonIpInpChannel
{
public:
    /// Reference clock of the receive blocks (Hz).
    static constexpr int64_t kBlockClockHz = 20000000;
    /// The sample rate the SRC is set to at attach (Hz).
    static constexpr int kDefaultSrcRate = 20647059;

    struct LpfEntry
    {
        int m_Bandwidth = 0;  ///< Hz
        int m_Scale = 0;
        std::vector<int> m_Coefs;
    };

    explicit DemodInpChannel(int port);
    ~DemodInpChannel() override;

    KVAPI_RESULT Attach(Device* device, bool exclusive) override;

    // Receive operations.
    KVAPI_RESULT ClearFifo() override;
    KVAPI_RESULT SelectLpf(int bandwidth) override;
    KVAPI_RESULT SetAntPower(int on) override;
    KVAPI_RESULT CheckReadSize(const void* buffer, int bytes) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetFifoLoad(int* load) override;
    KVAPI_RESULT GetFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetMaxFifoSize(int* bytes) override;
    KVAPI_RESULT GetRxControl(int* state) override;
    KVAPI_RESULT GetRxMode(int* mode) override;
    KVAPI_RESULT GetStatus(int* packetSize, int* invalid, int* clock, int* lock, int* rateOk,
                           int* inversion) override;
    KVAPI_RESULT GetTsRateBps(int* bps) override;
    KVAPI_RESULT PolarityControl(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Read(uint8_t* buffer, int bytes) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetRxControl(int state) override;
    KVAPI_RESULT SetRxMode(int mode) override;

    // Demodulator operations.
    KVAPI_RESULT BlindScan(int capacity, int* found, KvTransmitter* transmitters, int64_t start,
                           int64_t end, int64_t step) override;
    KVAPI_RESULT StartBlindScan(void (*callback)(void*), void* user, const KvDemodPars* pars,
                                int64_t start, int64_t end, int64_t step) override;
    KVAPI_RESULT CancelBlindScan() override;
    KVAPI_RESULT CancelSpectrumScan() override;
    KVAPI_RESULT GetConstellationPoints(int stream, KvConstelPoint* points, int count) override;
    KVAPI_RESULT GetDemodControl(int* modType, int* par0, int* par1, int* par2) override;
    KVAPI_RESULT GetDemodPars(KvDemodPars* pars) override;
    KVAPI_RESULT GetPars(int count, KvPar* pars) override;
    KVAPI_RESULT GetSupportedPars(int* count, KvPar* pars) override;
    KVAPI_RESULT SetPars(int count, const KvPar* pars) override;
    KVAPI_RESULT SetSpectralInversion(bool on) override;
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) override;
    KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics) override;
    KVAPI_RESULT GetTunerFrequency(int64_t* hz, int tuner) override;
    KVAPI_RESULT I2cLock(int timeoutMs) override;
    KVAPI_RESULT I2cRead(int address, uint8_t* buffer, int length) override;
    KVAPI_RESULT I2cUnlock() override;
    KVAPI_RESULT I2cWrite(int address, const uint8_t* data, int length) override;
    KVAPI_RESULT I2cWriteRead(int writeAddress, const uint8_t* data, int writeLength,
                              int readAddress, uint8_t* buffer, int readLength) override;
    KVAPI_RESULT LnbEnable(bool on) override;
    KVAPI_RESULT LnbEnableTone(bool on) override;
    KVAPI_RESULT LnbGetStatus(LnbStatus* status) override;
    KVAPI_RESULT LnbSendBurst(int burst) override;
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length) override;
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length, uint8_t* reply,
                                  int* replyLength) override;
    KVAPI_RESULT LnbSetVoltage(int level) override;
    KVAPI_RESULT SetDemodControl(int modType, int par0, int par1, int par2) override;
    KVAPI_RESULT SetDemodPars(const KvDemodPars* pars) override;
    KVAPI_RESULT SetErrorStatMode(int mode, int) override;
    KVAPI_RESULT SetServiceMode(int mode) override;
    KVAPI_RESULT SetServiceFlag(bool on) override;
    KVAPI_RESULT SetOnOffOption(int on) override;
    /// The service's channel option.
    KVAPI_RESULT SetChannelOption(int value);
    KVAPI_RESULT SetTunerFrequency(int64_t hz, int tuner) override;
    using InpChannel::GetStreamSelection;
    using InpChannel::SetStreamSelection;
    KVAPI_RESULT GetStreamSelection(KvAtsc3StreamSel* selection) override;
    KVAPI_RESULT GetStreamSelection(KvDabStreamSel* selection) override;
    KVAPI_RESULT GetStreamSelection(KvDabEnsembleStreamSel* selection) override;
    KVAPI_RESULT GetStreamSelection(KvDvbC2StreamSel* selection) override;
    KVAPI_RESULT GetStreamSelection(KvDvbTStreamSel* selection) override;
    KVAPI_RESULT GetStreamSelection(KvDvbT2StreamSel* selection) override;
    KVAPI_RESULT GetStreamSelection(KvIsdbtStreamSel* selection) override;
    KVAPI_RESULT GetStreamSelection(KvT2MiStreamSel* selection) override;
    KVAPI_RESULT SetStreamSelection(const KvAtsc3StreamSel& selection) override;
    KVAPI_RESULT SetStreamSelection(const KvDabStreamSel& selection) override;
    KVAPI_RESULT SetStreamSelection(const KvDabEnsembleStreamSel& selection) override;
    KVAPI_RESULT SetStreamSelection(const KvDvbTStreamSel& selection) override;
    KVAPI_RESULT SetStreamSelection(const KvDvbC2StreamSel& selection) override;
    KVAPI_RESULT SetStreamSelection(const KvDvbT2StreamSel& selection) override;
    KVAPI_RESULT SetStreamSelection(const KvIsdbtStreamSel& selection) override;
    KVAPI_RESULT SetStreamSelection(const KvT2MiStreamSel& selection) override;
    KVAPI_RESULT Tune(int64_t hz, int modType, int par0, int par1, int par2) override;
    KVAPI_RESULT Tune(int64_t hz, const KvDemodPars* pars) override;

    /// Index 4 to 7: MOD_FREQ_ABSMAX, ABSMIN, MAX, MIN in MHz.
    virtual KVAPI_RESULT GetFrequencyLimit(int index, int* mhz);
    /// Applies a checked set, tuning when hz is not -1.
    virtual KVAPI_RESULT ApplyDemodPars(int64_t hz, const KvDemodPars& pars);

    /// Whether the port's receive capabilities take the set's type.
    bool IsModTypeSupported(const KvDemodPars& pars) const;
    KVAPI_RESULT CheckDemodPars(const KvDemodPars& pars) const;
    /// The SRC ratio of a sample rate (Hz); ratio 0 and the converter off at the clock.
    KVAPI_RESULT SetSrcRate(int64_t rate);
    /// The IQD mixer word of a frequency (Hz).
    KVAPI_RESULT SetIqdNco(int64_t hz);
    /// Sets up the receive blocks again (after a full reset).
    KVAPI_RESULT InitBlocks();
    /// The RF level (statistic 5) from the uncalibrated level, temperature and frequency.
    KVAPI_RESULT ComputeRfLevel(KvStatistic* statistic);

    /// The I/Q bandwidth (Hz), sample rate and front-end rate (Hz) the software
    /// demodulator needs for a set of a software type.
    static KVAPI_RESULT SwFrontEnd(const KvDemodPars& pars, int* bandwidth, double* sampleRate,
                                   int* frontEndRate);

    /// How long BlindScan waits for the service's end of the scan, and again for the end
    /// after cancelling it (ms).
    void SetBlindScanTimeout(int ms) { m_BlindScanTimeoutMs = ms; }

    /// Before attach: no software demodulator is made.
    void SetNoSwDemod(int value) { m_NoSwDemod = value; }
    IqSwDemod* SwDemod() const { return m_SwDemod.get(); }
    L3RxPath* L3Path() const { return m_L3.get(); }
    const KvDemodPars& CurrentPars() const { return m_CurrentPars; }
    const std::vector<LpfEntry>& LpfTable() const { return m_Lpf; }

protected:
    KVAPI_RESULT ReadPortProperties();
    KVAPI_RESULT LoadLpfTables();
    KVAPI_RESULT ReadPropertyTable(const char* name, std::vector<KvTableEntry>* rows);
    KVAPI_RESULT CheckFrequency(int64_t hz) const;
    KVAPI_RESULT SetOrTune(int64_t hz, const KvDemodPars& pars);
    KVAPI_RESULT InitRpm();
    KVAPI_RESULT InitAdc();
    bool HasIqdOrIfAdc() const { return m_HasIqd || m_Link.m_Caps.Has(CAP_IFADC); }
    bool SwActive() const;
    bool L3Active() const { return m_L3 != nullptr && m_L3->IsActive(); }
    KVAPI_RESULT ApplySwPars(int64_t hz, const KvDemodPars& pars);
    /// Puts the card's front end on a software demodulator's band (`SwFrontEnd`'s results):
    /// through the IQ demodulator (tuner, mixer, source rate, filter) or else the IF ADC;
    /// `tune` retunes the software demodulator, `start` starts it on the samples' form
    /// (real IF, IF frequency, sample rate, source-rate divider).
    KVAPI_RESULT SetSwFrontEnd(int64_t hz, int bandwidth, double rate, int frontEnd,
                               const std::function<KVAPI_RESULT(int64_t)>& tune,
                               const std::function<KVAPI_RESULT(bool, double, double, int32_t)>& start);

    static void OnScanProgress(const void* progress, void* self);

    int m_NoSwDemod = 0;
    int m_BlindScanTimeoutMs = 30 * 60 * 1000;
    // The caller of StartBlindScan: told of each progress record.
    void (*m_ScanCallback)(void*) = nullptr;
    void* m_ScanUser = nullptr;
    bool m_ScanRegistered = false;
    std::unique_ptr<IqSwDemod> m_SwDemod;
    std::unique_ptr<L3RxPath> m_L3;

    KvDemodPars m_CurrentPars;
    bool m_HasRpm = false;
    bool m_HasAdc = false;
    bool m_HasIqd = false;
    bool m_HasSrc = false;
    bool m_HasRxLed = false;
    bool m_HasI2c = false;
    int m_FreqAbsMax = 0;
    int m_FreqAbsMin = 0;
    int m_FreqMax = 0;
    int m_FreqMin = 0;
    std::vector<LpfEntry> m_Lpf;
    std::unique_ptr<RfCalTable> m_RfCal;
};

} // namespace Kvapi
