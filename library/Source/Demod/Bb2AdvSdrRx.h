// The advanced demodulator of an SDR receiver port of a new-generation device: the
// software demodulator reads the port's firmware sample path; the traits come from the
// device's description.
#pragma once

#include <memory>

#include "Demod/AdvDemod2Base.h"

namespace Kvapi {

class KvBb2Device;
class SdrRxFwItf;

class Bb2AdvSdrRx final : public AdvDemod2Base
{
public:
    static constexpr int kStreamBufferSize = 134217728;

    Bb2AdvSdrRx();
    ~Bb2AdvSdrRx() override;

    /// Port from 1; KVAPI_E_INIT_ERROR when a device copy or a service client is held.
    KVAPI_RESULT Attach(KvBb2Device* device, int port, bool exclusive);
    /// Whether the port's "IqDemodRx" function is free.
    static KVAPI_RESULT ProbePort(KvBb2Device* device, int port);

protected:
    bool HoldsDevice() const override { return m_Device != nullptr; }
    void ReleaseDevice() override { m_Device.reset(); }
    int64_t DeviceSerial() const override;
    int DeviceType() const override;
    int DeviceCategory() const override;
    KvCaps PortCaps() override;
    KVAPI_RESULT DeviceIoConfig(IoConfigRecord& record) override;
    KVAPI_RESULT DeviceSetIoConfig(const std::vector<IoConfigRecord>& records) override;
    KVAPI_RESULT DeviceLed(int state) override;
    KVAPI_RESULT SubscribeDevice(KvEventCallback callback, void* context, void** handle) override;
    KVAPI_RESULT MakeTraits(std::unique_ptr<Bb2SdrRxUtils>& traits) override;
    KVAPI_RESULT OpenSamplePath(SoftDemodulation& demod) override;
    void CloseSamplePath() override;
    bool PowerFlagFor(int value, bool current) const override;

private:
    std::unique_ptr<KvBb2Device> m_Device;
    std::unique_ptr<SdrRxFwItf> m_Fw;
};

} // namespace Kvapi
