// The advanced demodulator of a classic receiver port, or of samples an application supplies:
// a demodulator channel whose demodulation is always done by an owned SoftDemodulation with
// several output streams delivered to registered callbacks. The channel's receive blocks
// and the demodulation service prepare the I/Q samples that feed it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Channel/Demod/DemodInpChannel.h"
#include "Demod/AdvStreamCallbacks.h"
#include "Demod/SoftDemodulation.h"
#include "KvCaps.h"
#include "KvStreamSel.h"

namespace Kvapi {

class IXpCritSec;

class AdvDemod : public DemodInpChannel
{
public:
    using DataCallback = AdvStreamCallbacks::DataCallback;
    using TimedDataCallback = AdvStreamCallbacks::TimedDataCallback;
    using TsRateCallback = AdvStreamCallbacks::TsRateCallback;
    using StreamInfoCallback = AdvStreamCallbacks::StreamInfoCallback;

    explicit AdvDemod(int port);
    /// For samples the application supplies: port 0, no hardware.
    struct SampleSourceTag
    {
    };
    explicit AdvDemod(SampleSourceTag);
    ~AdvDemod() override;

    /// False when the callback lock could not be made: such an object must not be used.
    bool IsValid() const { return m_Callbacks.IsValid(); }
    bool IsSampleSource() const { return m_SampleSource; }

    KVAPI_RESULT AttachDevice(Device* device, bool exclusive);
    KVAPI_RESULT AttachSampleSource(SoftDemodulation::SampleCb callback, const KvCaps& caps,
                                    void* user);

    KVAPI_RESULT OpenStream(KvStreamSelPars selection);
    KVAPI_RESULT CloseStream(int streamNumber);
    KVAPI_RESULT GetOpenStreams(std::vector<KvStreamSelPars>& selections);
    KVAPI_RESULT GetTsRateBps(int streamNumber, int* bitRate);
    using DemodInpChannel::GetTsRateBps;

    KVAPI_RESULT RegisterTsRateCallback(TsRateCallback callback, void* user);
    KVAPI_RESULT RegisterStreamInfoCallback(StreamInfoCallback callback, void* user);
    KVAPI_RESULT RegisterDataCallback(DataCallback callback, void* user);
    KVAPI_RESULT RegisterTimedDataCallback(TimedDataCallback callback, void* user);

    /// Stream types that need a demodulator of the current standard are checked against
    /// the port's advanced-demodulation capabilities.
    KVAPI_RESULT CheckStreamType(int streamType) const;
    /// {position, rate} of a signal time in 54 MHz units; 0 for a negative position.
    static uint64_t Time54MHz(int64_t position, int64_t rate) { return AdvStreamCallbacks::Time54MHz(position, rate); }

    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT GetFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetRxControl(int* state) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetRxControl(int state) override;
    KVAPI_RESULT GetDemodPars(KvDemodPars* pars) override;
    KVAPI_RESULT GetPars(int count, KvPar* pars) override;
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) override;
    KVAPI_RESULT GetSupportedPars(int* count, KvPar* pars) override;
    KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics) override;
    KVAPI_RESULT SetPars(int count, const KvPar* pars) override;
    KVAPI_RESULT SetSpectralInversion(bool on) override;
    KVAPI_RESULT SetTunerFrequency(int64_t hz, int tuner) override;
    KVAPI_RESULT ApplyDemodPars(int64_t hz, const KvDemodPars& pars) override;

    SoftDemodulation* SoftDemod() const { return m_SoftDemod.get(); }

private:
    std::unique_ptr<SoftDemodulation> MakeSoftDemod(int typeNumber, SoftDemodulation::SampleCb samples,
                                                    void* user);

    std::unique_ptr<SoftDemodulation> m_SoftDemod;
    AdvStreamCallbacks m_Callbacks;
    bool m_SampleSource = false;
};

} // namespace Kvapi
