// The advanced demodulator of an I/Q receiver port of a PCIe device driven through
// function-block proxies: the software demodulator reads the port's I/Q receive path; only
// type 5376 has receiver traits, built from the service's tuner limits.
#pragma once

#include <memory>

#include "Demod/AdvDemod2Base.h"

namespace Kvapi {

class Device;
class IqDemodRxChannel;

class AdvDemod_Bb2 final : public AdvDemod2Base
{
public:
    static constexpr int kDmaBufferSize = 16777216;

    AdvDemod_Bb2();
    ~AdvDemod_Bb2() override;

    /// Port from 1; KVAPI_E_INIT_ERROR when a device reference or a service client is held.
    KVAPI_RESULT Attach(Device* device, int port, bool exclusive);
    /// Whether the port's receive functions can be claimed.
    static KVAPI_RESULT ProbePort(Device* device, int port);

protected:
    bool HoldsDevice() const override { return m_Device != nullptr; }
    void ReleaseDevice() override;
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
    bool PowerFlagFor(int, bool) const override { return true; }

private:
    Device* m_Device = nullptr;  ///< a counted reference
    std::unique_ptr<IqDemodRxChannel> m_Rx;
};

} // namespace Kvapi
