// The only path from the library to the new-generation driver: one open node,
// "/dev/KvBb2<N>", and one object per area of its request protocol.
#pragma once

#include "Bb2/IKvDal.h"
#include "Bb2/KvBb2Dal_Brp.h"
#include "Bb2/KvBb2Dal_Device.h"
#include "Bb2/KvBb2Dal_Event.h"
#include "Bb2/KvBb2Dal_IoConfig.h"
#include "Bb2/KvBb2Dal_Stream.h"
#include "Bb2/KvBb2Dal_Vpd.h"
#include "Xp/Driver/IXpDriver.h"
#include "Xp/Wire/Bb2Requests.h"

namespace Kvapi {

class KvBb2Dal : public IKvDal
{
public:
    static constexpr const char* NodePrefix = KvWire::Bb2NodePrefix;

    KvBb2Dal() = default;
    ~KvBb2Dal() override;
    KvBb2Dal(const KvBb2Dal&) = delete;
    KvBb2Dal& operator=(const KvBb2Dal&) = delete;

    /// A layer on a duplicate of this one's driver handle. KVAPI_E_DEV_DRIVER for a closed
    /// layer, KVAPI_E_OUT_OF_RESOURCES when the handle cannot be duplicated.
    KVAPI_RESULT Clone(std::unique_ptr<IKvDal>& out, bool flag) override;
    void Close() override;
    /// Opens "/dev/KvBb2<index>"; on failure the layer is closed again.
    KVAPI_RESULT OpenByIndex(int index, bool flag) override;
    /// Not available on Linux (KVAPI_E_NOT_SUPPORTED); the layer stays closed.
    KVAPI_RESULT Open(const char* identifier, bool flag) override;
    KVAPI_RESULT GetDriverVersion(int version[4]) override;
    KVAPI_RESULT CancelAsyncIoCtl(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT StartAsyncIoCtl(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT WaitAsyncIoCtl(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT WaitAsyncIoCtls(const std::vector<IXpAsyncIoCtl*>& requests, int* index) override;
    IXpDriver* GetDriver() const override { return m_driver.get(); }
    /// KVAPI_E_DEV_DRIVER while closed.
    KVAPI_RESULT GetNodeName(std::string& name) override;
    KvBb2Dal_Device* GetDevice() const override { return m_device.get(); }
    KvBb2Dal_Brp* GetBrp() const override { return m_brp.get(); }
    KvBb2Dal_Event* GetEvent() const override { return m_event.get(); }
    KvBb2Dal_IoConfig* GetIoConfig() const override { return m_ioConfig.get(); }
    KvBb2Dal_Stream* GetStream() const override { return m_stream.get(); }
    KvBb2Dal_Vpd* GetVpd() const override { return m_vpd.get(); }

private:
    /// Takes the driver handle and makes fresh areas on it.
    void Attach(std::unique_ptr<IXpDriver> driver);

    std::unique_ptr<KvBb2Dal_Brp> m_brp;
    std::unique_ptr<KvBb2Dal_Device> m_device;
    std::unique_ptr<KvBb2Dal_Event> m_event;
    std::unique_ptr<KvBb2Dal_IoConfig> m_ioConfig;
    std::unique_ptr<KvBb2Dal_Stream> m_stream;
    std::unique_ptr<KvBb2Dal_Vpd> m_vpd;
    std::unique_ptr<IXpDriver> m_driver;
};

/// The driver version of one node, through a temporary layer.
KVAPI_RESULT ReadBb2DriverVersion(int index, int version[4]);

} // namespace Kvapi
