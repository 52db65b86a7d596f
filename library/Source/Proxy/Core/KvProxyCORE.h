// The object that owns the driver node of a new-generation PCIe device and its six
// device-level sub-proxies.
#pragma once

#include <cstdint>
#include <memory>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"
#include "Xp/Driver/IXpDriver.h"
#include "Xp/Wire/FbTypes.h"

namespace Kvapi {

class KvDeviceInfoBase;
class KvProxyCORE_DEBUG;
class KvProxyCORE_EVENT;
class KvProxyCORE_IOCONFIG;
class KvProxyCORE_PROPS;
class KvProxyCORE_TOD;
class KvProxyCORE_VPD;

/// Where a family's nodes are: the prefix followed by the decimal device index.
struct DriverDescriptor
{
    const char* m_nodePrefix;
    int32_t m_maxDeviceCount;
};

/// The raw device-information reply of the driver.
struct KvDeviceInfoReply
{
    static constexpr uint32_t Size = KvWire::FbDeviceInfoSize;
    uint8_t m_bytes[Size];
};

class KvProxyCORE : public IInterface
{
public:
    KvProxyCORE() = default;
    ~KvProxyCORE() override;
    KvProxyCORE(const KvProxyCORE&) = delete;
    KvProxyCORE& operator=(const KvProxyCORE&) = delete;

    /// When true both driver-version gates refuse at once.
    virtual bool HasIncompatibleDriver() const = 0;
    virtual const DriverDescriptor* GetDriverDescriptor() const = 0;
    /// Store the family part of the device-information reply (older and newer form).
    virtual KVAPI_RESULT SetDeviceInfo(KvDeviceInfoReply reply, KvDeviceInfoBase* info) = 0;
    virtual KVAPI_RESULT SetDeviceInfoEx(KvDeviceInfoReply reply, KvDeviceInfoBase* info) = 0;
    /// A new, closed CORE of the same family.
    virtual KvProxyCORE* NewInstance() const = 0;
    virtual KVAPI_RESULT OnSubProxiesCreated() = 0;

    /// Opens node index of the family; on failure the CORE is left closed.
    KVAPI_RESULT Open(int index, bool flag);
    /// Safe on a closed CORE.
    void Close();
    KVAPI_RESULT CreateSubProxies();

    bool IsOpen() const { return m_driver != nullptr; }
    IXpDriver* GetDriver() const { return m_driver.get(); }
    KvProxyCORE_DEBUG* GetDebug() const { return m_debug; }
    KvProxyCORE_EVENT* GetEvent() const { return m_event; }
    KvProxyCORE_IOCONFIG* GetIoConfig() const { return m_ioConfig; }
    KvProxyCORE_PROPS* GetProps() const { return m_props; }
    KvProxyCORE_TOD* GetTod() const { return m_tod; }
    KvProxyCORE_VPD* GetVpd() const { return m_vpd; }

protected:
    void DeleteSubProxies();

    KvProxyCORE_DEBUG* m_debug = nullptr;
    KvProxyCORE_EVENT* m_event = nullptr;
    KvProxyCORE_IOCONFIG* m_ioConfig = nullptr;
    KvProxyCORE_PROPS* m_props = nullptr;
    KvProxyCORE_TOD* m_tod = nullptr;
    KvProxyCORE_VPD* m_vpd = nullptr;
    std::unique_ptr<IXpDriver> m_driver;  // owned; the sub-proxies share it
};

} // namespace Kvapi
