// The CORE of a PCIe card of the new driver ("/dev/KvPcie<N>"): device-level driver
// queries and the driver-version gate of the function-block types.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Proxy/Core/KvDriverVersionTables.h"
#include "Proxy/Core/KvProxyCORE.h"

namespace Kvapi {

class IXpAsyncIoCtl;

class KvPcieProxyCORE : public KvProxyCORE
{
public:
    static constexpr uint32_t DriverVersionCode = KvWire::FbDriverVersionCode;
    static constexpr uint32_t DeviceInfoCode = KvWire::FbDeviceInfoCode;
    static constexpr uint32_t NwDriverVersionCode = KvWire::FbNwDriverVersionCode;
    static constexpr uint32_t DeviceInfoExCode = KvWire::FbDeviceInfoExCode;

    bool HasIncompatibleDriver() const override { return false; }
    const DriverDescriptor* GetDriverDescriptor() const override;
    /// The record must be a KvPcieDeviceInfo (else KVAPI_E_INVALID_ARG).
    KVAPI_RESULT SetDeviceInfo(KvDeviceInfoReply reply, KvDeviceInfoBase* info) override;
    KVAPI_RESULT SetDeviceInfoEx(KvDeviceInfoReply reply, KvDeviceInfoBase* info) override;
    KvProxyCORE* NewInstance() const override;
    KVAPI_RESULT OnSubProxiesCreated() override { return KVAPI_OK; }

    /// A second, independent CORE on a duplicate of this CORE's driver handle.
    KVAPI_RESULT CreateCoreProxy(std::unique_ptr<KvPcieProxyCORE>* out, uint8_t flag);
    static int GetMaxDeviceCount() { return 50; }

    /// Every failure leaves the four words at -1.
    KVAPI_RESULT GetDriverVersion(DriverVersion* out);
    KVAPI_RESULT GetNwDriverVersion(DriverVersion* out);
    /// The newer request first, then the older one.
    KVAPI_RESULT GetDeviceInfo(KvDeviceInfoBase* out);
    /// Exclusive access of the device-level block (FB id 0) for a port; command 1..4.
    KVAPI_RESULT ExclusiveAccess(int command, int portIndex);
    KVAPI_RESULT GetDriverName(std::string* out);

    KVAPI_RESULT StartAsyncIoCtl(IXpAsyncIoCtl* request);
    KVAPI_RESULT CancelAsyncIoCtl(IXpAsyncIoCtl* request);
    KVAPI_RESULT WaitAsyncIoCtl(IXpAsyncIoCtl* request);
    KVAPI_RESULT WaitAnyAsyncIoCtl(const std::vector<IXpAsyncIoCtl*>& requests, int* index);

    /// Open a temporary CORE on the node, ask, close.
    static KVAPI_RESULT GetDriverVersionOfDevice(int index, DriverVersion* out);
    static KVAPI_RESULT GetNwDriverVersionOfDevice(int index, DriverVersion* out);

    /// 0 when the driver is recent enough for proxies of the type; KVAPI_E_DRIVER_INCOMP
    /// when older; KVAPI_E_NOT_SUPPORTED for a type without a minimum.
    KVAPI_RESULT CheckProxyDriverVersion(int fbType);
    /// The gate rule against one minimum.
    KVAPI_RESULT CheckDriverVersion(const DriverVersion& minimum);

private:
    KVAPI_RESULT QueryVersion(uint32_t code, DriverVersion* out);
    KVAPI_RESULT StoreDeviceInfo(const KvDeviceInfoReply& reply, KvDeviceInfoBase* info,
                                 bool newerForm);
};

} // namespace Kvapi
