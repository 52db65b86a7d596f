// The behaviour the advanced demodulators of PCIe I/Q ports and of new-generation SDR ports
// share: a software demodulator over the port's sample path, the demodulation service for
// the tuner, the receiver traits for the tuning plan, deferred configuration failures, and
// the device's removal and power events. The classes differ in the device they hold, the
// sample path and where the traits come from.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Bb2/Bb2SdrRxUtils.h"
#include "Demod/IAdvDemod2.h"
#include "KvapiEvents.h"

namespace Kvapi {

class IDemodSvcClient;
class SoftDemodulation;

class AdvDemod2Base : public IAdvDemod2
{
public:
    static constexpr int64_t kStartFrequency = 500000000;

    ~AdvDemod2Base() override;

    KvCaps GetCaps() override { return PortCaps(); }
    KVAPI_RESULT ClearFlags(int flags) override;
    bool IsExclusive() override { return m_Exclusive; }
    KVAPI_RESULT GetFlags(int& flags, int& latched) override;
    KVAPI_RESULT GetIoConfig(std::vector<IoConfigRecord>& records) override;
    KVAPI_RESULT GetRxControl(int& control) override;
    KVAPI_RESULT GetTsRateBps(int streamNumber, int& bps) override;
    KVAPI_RESULT CheckNotRemoved() override;
    KVAPI_RESULT LedControl(int state) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetIoConfig(const std::vector<IoConfigRecord>& records) override;
    KVAPI_RESULT SetRxControl(int control) override;
    KVAPI_RESULT GetDemodPars(KvDemodPars& pars) override;
    KVAPI_RESULT GetPars(std::vector<KvPar>& pars) override;
    KVAPI_RESULT GetStatistics(std::vector<KvStatistic>& stats) override;
    KVAPI_RESULT GetSupportedPars(std::vector<KvPar>& pars) override;
    KVAPI_RESULT GetSupportedStatistics(std::vector<KvStatistic>& stats) override;
    KVAPI_RESULT GetTunerFrequency(int64_t& hz, int tunerId) override;
    KVAPI_RESULT SetAntPower(int value) override;
    KVAPI_RESULT SetDemodPars(const KvDemodPars& pars) override;
    KVAPI_RESULT SetPars(const std::vector<KvPar>& pars) override;
    KVAPI_RESULT SetSpectralInversion(int on) override;
    /// Needs exclusive access (KVAPI_E_EXCL_ACCESS_REQD) and the traits
    /// (KVAPI_E_NOT_SUPPORTED); the tuner index is not used.
    KVAPI_RESULT SetTunerFrequency(int64_t hz, int tunerId) override;
    KVAPI_RESULT Tune(int64_t hz, const KvDemodPars& pars) override;
    KVAPI_RESULT OpenStream(KvStreamSelPars selection) override;
    KVAPI_RESULT CloseStream(int streamNumber) override;
    KVAPI_RESULT GetOpenStreams(std::vector<KvStreamSelPars>& selections) override;
    KVAPI_RESULT RegisterTsRateCallback(AdvStreamCallbacks::TsRateCallback callback, void* user) override;
    KVAPI_RESULT RegisterStreamInfoCallback(AdvStreamCallbacks::StreamInfoCallback callback, void* user) override;
    KVAPI_RESULT RegisterDataCallback(AdvStreamCallbacks::DataCallback callback, void* user) override;
    KVAPI_RESULT RegisterTimedDataCallback(AdvStreamCallbacks::TimedDataCallback callback, void* user) override;

    /// The port's capabilities hold the one the parameters' type needs.
    bool IsModTypeSupported(const KvDemodPars& pars);
    KVAPI_RESULT CheckStreamType(int streamType);
    KVAPI_RESULT ConfigStatus() const { return m_ConfigStatus; }
    SoftDemodulation* SoftDemod() const { return m_SoftDemod.get(); }

protected:
    AdvDemod2Base();

    /// After the device copy was made: the service, the traits, the subscriptions and,
    /// with exclusive access, the sample path and the software demodulator. On a failure
    /// the demodulator, the sample path, the client and the device copy go.
    KVAPI_RESULT AttachSequence(int port, bool exclusive);
    /// Withdraws the subscriptions and deletes everything attach made; the derived
    /// destructor calls it while its device and sample path still exist.
    void Teardown();

    virtual bool HoldsDevice() const = 0;
    virtual void ReleaseDevice() = 0;
    virtual int64_t DeviceSerial() const = 0;
    virtual int DeviceType() const = 0;
    virtual int DeviceCategory() const = 0;
    virtual KvCaps PortCaps() = 0;
    virtual KVAPI_RESULT DeviceIoConfig(IoConfigRecord& record) = 0;
    virtual KVAPI_RESULT DeviceSetIoConfig(const std::vector<IoConfigRecord>& records) = 0;
    virtual KVAPI_RESULT DeviceLed(int state) = 0;
    virtual KVAPI_RESULT SubscribeDevice(KvEventCallback callback, void* context, void** handle) = 0;
    /// The traits object, or null where the device has none.
    virtual KVAPI_RESULT MakeTraits(std::unique_ptr<Bb2SdrRxUtils>& traits) = 0;
    /// Opens the sample path and makes it the demodulator's source.
    virtual KVAPI_RESULT OpenSamplePath(SoftDemodulation& demod) = 0;
    virtual void CloseSamplePath() = 0;
    /// Type 4 events: the flag's new state, or the old one for values that do not count.
    virtual bool PowerFlagFor(int value, bool current) const = 0;

    int Port() const { return m_Port; }
    IDemodSvcClient* Client() const { return m_Client.get(); }
    bool HoldsClient() const { return m_Client != nullptr; }

private:
    KVAPI_RESULT NeedsDemod() const;
    /// The plan of the stored parameters and the service's tuner configuration for hz.
    KVAPI_RESULT ConfigureTuner(int64_t hz, SdrIqSettings& iq);
    void ReleaseAttach();
    static uint32_t OnDeviceEvent(uint32_t event, KvEventArgs* args);

    AdvStreamCallbacks m_Callbacks;
    int m_Port = 0;
    std::unique_ptr<IDemodSvcClient> m_Client;
    bool m_Exclusive = false;
    std::unique_ptr<Bb2SdrRxUtils> m_Traits;
    std::unique_ptr<SoftDemodulation> m_SoftDemod;
    int64_t m_Frequency = 0;
    KvDemodPars m_Pars;
    int m_FeRate = 0;
    KVAPI_RESULT m_ConfigStatus = KVAPI_OK;
    void* m_DeviceSub = nullptr;
    void* m_GlobalSub = nullptr;
    int64_t m_Serial = -1;
    std::atomic<bool> m_Power{false};
    std::atomic<bool> m_Removed{false};
};

} // namespace Kvapi
