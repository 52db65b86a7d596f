// The two receive paths of the SDR receive channel over the port's firmware sample path:
// IqDirectRx hands the raw I/Q samples to the reader, SdrRx runs the software demodulator
// on them and hands out its transport stream. Neither owns the firmware path.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Bb2/Bb2SdrRxUtils.h"
#include "IoConfigRecord.h"
#include "KvDemodPars.h"
#include "KvPar.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "KvapiResult.h"

namespace Kvapi {

class BasicSwDemod;
class SdrRxFwItf;

// Common face of both receive paths, so that the owner can switch between raw samples and
// demodulated data without knowing which one is active. IsDirect tells them apart where it
// matters.
class ISdrRx
{
public:
    // Virtual because a path is destroyed through this base, and SdrRx has a demodulator to stop
    // when that happens.
    virtual ~ISdrRx() = default;

    virtual KVAPI_RESULT ClearFlags(int flags) = 0;
    virtual KVAPI_RESULT GetFifoLoad(int& bytes) = 0;
    virtual KVAPI_RESULT GetFlags(int& flags, int& latched) = 0;
    virtual bool IsLocked() = 0;
    virtual KVAPI_RESULT GetMaxFifoSize(int& bytes) = 0;
    virtual KVAPI_RESULT GetTsRateBps(int& bps) = 0;
    // The bytes are 16-bit I/Q pairs on the direct path and transport stream data on the
    // demodulating one.
    virtual KVAPI_RESULT Read(uint8_t* buffer, int bytes) = 0;
    virtual KVAPI_RESULT Reset(int mode) = 0;
    /// Only "IODIR" = "INPUT" and "IOSTD" = "DEMOD" records; else KVAPI_E_NOT_SUPPORTED.
    KVAPI_RESULT CheckIoConfig(const std::vector<IoConfigRecord>& records) const;
    // 0 is idle and 1 is receive; the direct path refuses 1 until it has accepted parameters.
    virtual KVAPI_RESULT SetRxControl(int control) = 0;
    virtual KVAPI_RESULT SetRxMode(int mode) = 0;
    virtual KVAPI_RESULT GetDemodPars(KvDemodPars& pars) = 0;
    // Fills both iq and tuner from the parameters. The direct path refuses modulation types other
    // than the direct I/Q ones, the other path leaves that decision to its Bb2SdrRxUtils.
    virtual KVAPI_RESULT MakeTuningPlan(const KvDemodPars& pars, SdrIqSettings& iq,
                                        SdrTunerSettings& tuner) = 0;
    virtual KVAPI_RESULT GetPars(std::vector<KvPar>& pars) = 0;
    virtual KVAPI_RESULT GetStatistics(std::vector<KvStatistic>& stats) = 0;
    virtual KVAPI_RESULT GetStreamSelection(KvStreamSelPars& sel) = 0;
    virtual KVAPI_RESULT GetSupportedPars(std::vector<KvPar>& pars) = 0;
    virtual KVAPI_RESULT GetSupportedStatistics(std::vector<KvStatistic>& stats) = 0;
    // sampleRate is the rate of the samples in samples per second and feRate goes along as a
    // second rate; on the direct path it becomes the output rate of the firmware path.
    virtual KVAPI_RESULT SetDemodPars(const KvDemodPars& pars, int sampleRate, int feRate) = 0;
    virtual KVAPI_RESULT SetPars(const std::vector<KvPar>& pars) = 0;
    virtual KVAPI_RESULT SetSpectralInversion(bool on) = 0;
    virtual KVAPI_RESULT SetStreamSelection(const KvStreamSelPars& sel) = 0;
    virtual KVAPI_RESULT Tune(int64_t hz) = 0;

    /// Whether this is the direct I/Q path.
    virtual bool IsDirect() const = 0;
};

/// Types 15 and 78126315.
bool IsDirectIqPars(const KvDemodPars& pars);

// Stateless apart from m_Pars: samples, flags and buffer levels all live in the firmware path.
// Calls that make sense only for a demodulator have fixed answers below, some as success without
// effect, others as KVAPI_E_NOT_SUPPORTED.
class IqDirectRx final : public ISdrRx
{
public:
    IqDirectRx(const SdrRxTraits& traits, SdrRxFwItf* fw);

    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetFifoLoad(int& bytes) override;
    KVAPI_RESULT GetFlags(int& flags, int& latched) override;
    bool IsLocked() override { return true; }
    KVAPI_RESULT GetMaxFifoSize(int& bytes) override;
    // There is no transport stream here, hence no rate to report.
    KVAPI_RESULT GetTsRateBps(int&) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Read(uint8_t* buffer, int bytes) override;
    // Succeeds without touching the firmware path, so samples already buffered there stay
    // readable.
    KVAPI_RESULT Reset(int) override { return KVAPI_OK; }
    KVAPI_RESULT SetRxControl(int control) override;
    KVAPI_RESULT SetRxMode(int) override { return KVAPI_OK; }
    KVAPI_RESULT GetDemodPars(KvDemodPars& pars) override;
    KVAPI_RESULT MakeTuningPlan(const KvDemodPars& pars, SdrIqSettings& iq,
                                SdrTunerSettings& tuner) override;
    KVAPI_RESULT GetPars(std::vector<KvPar>& pars) override;
    KVAPI_RESULT GetStatistics(std::vector<KvStatistic>& stats) override;
    KVAPI_RESULT GetStreamSelection(KvStreamSelPars&) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetSupportedPars(std::vector<KvPar>& pars) override;
    KVAPI_RESULT GetSupportedStatistics(std::vector<KvStatistic>& stats) override;
    KVAPI_RESULT SetDemodPars(const KvDemodPars& pars, int sampleRate, int feRate) override;
    // Accepts the list and drops it; GetPars still reports its entries as not supported.
    KVAPI_RESULT SetPars(const std::vector<KvPar>&) override { return KVAPI_OK; }
    KVAPI_RESULT SetSpectralInversion(bool on) override;
    KVAPI_RESULT SetStreamSelection(const KvStreamSelPars&) override { return KVAPI_E_NOT_SUPPORTED; }
    // Does not tune anything; success only lets callers treat both paths alike.
    KVAPI_RESULT Tune(int64_t) override { return KVAPI_OK; }
    bool IsDirect() const override { return true; }

private:
    std::unique_ptr<Bb2SdrRxUtils> m_Traits;
    // Not owned; must outlive this object.
    SdrRxFwItf* m_Fw;
    // Last parameters accepted by SetDemodPars; before that it holds the NoParameters type.
    KvDemodPars m_Pars;
};

// Adapter without logic of its own: what a call returns is what the demodulator returns, apart
// from the two buffer size queries that wrap a plain value.
class SdrRx final : public ISdrRx
{
public:
    SdrRx(const SdrRxTraits& traits, SdrRxFwItf* fw);
    // Defined in the source file because BasicSwDemod is only declared here, and the unique_ptr
    // needs the complete type to delete it.
    ~SdrRx() override;

    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetFifoLoad(int& bytes) override;
    KVAPI_RESULT GetFlags(int& flags, int& latched) override;
    bool IsLocked() override;
    KVAPI_RESULT GetMaxFifoSize(int& bytes) override;
    KVAPI_RESULT GetTsRateBps(int& bps) override;
    KVAPI_RESULT Read(uint8_t* buffer, int bytes) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetRxControl(int control) override;
    KVAPI_RESULT SetRxMode(int mode) override;
    KVAPI_RESULT GetDemodPars(KvDemodPars& pars) override;
    KVAPI_RESULT MakeTuningPlan(const KvDemodPars& pars, SdrIqSettings& iq,
                                SdrTunerSettings& tuner) override;
    KVAPI_RESULT GetPars(std::vector<KvPar>& pars) override;
    KVAPI_RESULT GetStatistics(std::vector<KvStatistic>& stats) override;
    KVAPI_RESULT GetStreamSelection(KvStreamSelPars& sel) override;
    KVAPI_RESULT GetSupportedPars(std::vector<KvPar>& pars) override;
    KVAPI_RESULT GetSupportedStatistics(std::vector<KvStatistic>& stats) override;
    KVAPI_RESULT SetDemodPars(const KvDemodPars& pars, int sampleRate, int feRate) override;
    KVAPI_RESULT SetPars(const std::vector<KvPar>& pars) override;
    KVAPI_RESULT SetSpectralInversion(bool on) override;
    KVAPI_RESULT SetStreamSelection(const KvStreamSelPars& sel) override;
    KVAPI_RESULT Tune(int64_t hz) override;
    bool IsDirect() const override { return false; }

    // The reference is valid only as long as this object, which keeps ownership of the
    // demodulator.
    BasicSwDemod& SwDemod() { return *m_Demod; }

private:
    std::unique_ptr<Bb2SdrRxUtils> m_Traits;
    std::unique_ptr<BasicSwDemod> m_Demod;
    SdrRxFwItf* m_Fw;
};

} // namespace Kvapi
