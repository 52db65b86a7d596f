// Base of every function-block proxy: one object per function block, each operation one
// ioctl on the device node of the PCIe driver.
#pragma once

#include <cstdint>
#include <string>

#include "KvapiResult.h"
#include "Proxy/KvFbRequest.h"
#include "Proxy/KvProxyType.h"

namespace Kvapi {

class IXpDriver;

class KvProxy
{
public:
    /// The driver handle is shared with the device's CORE and not owned.
    KvProxy(IXpDriver* driver, KvProxyType type, const std::string& fbName, int32_t portIndex,
            uint32_t fbId);
    /// Frees the name only: an acquired block stays acquired in the driver.
    virtual ~KvProxy() = default;
    KvProxy(const KvProxy&) = default;
    KvProxy& operator=(const KvProxy&) = default;

    virtual KvProxyType GetType() const = 0;

    /// Access codes: 1 acquire, 2 release, 3 check, 4 passed on as is. KVAPI_E_IN_USE when
    /// another holder has the block (acquire and check).
    virtual KVAPI_RESULT ExclusiveAccess(uint32_t accessCode) final;

    IXpDriver* GetDriver() const { return m_driver; }
    const std::string& GetFbName() const { return m_fbName; }
    int32_t GetPortIndex() const { return m_portIndex; }
    uint32_t GetFbId() const { return m_fbId; }

    /// Ioctl code of exclusive access, the same for every type.
    static constexpr uint32_t ExclusiveAccessCode = KvIoctlCode(KvFbIoctlType, 0x69, 16);

protected:
    /// A request addressed to this block.
    KvFbRequest Request(int32_t command, uint32_t size) const;
    /// Sends the request with reply room (or none) and returns the driver's answer;
    /// KVAPI_E_DEV_DRIVER without a driver handle.
    KVAPI_RESULT Send(uint32_t code, KvFbRequest& request, void* reply = nullptr,
                      uint32_t replySize = 0, int32_t* status = nullptr) const;

private:
    IXpDriver* m_driver;
    [[maybe_unused]] KvProxyType m_type;  // kept with the block; GetType answers the class's own
    std::string m_fbName;
    int32_t m_portIndex;
    uint32_t m_fbId;
};

/// Sends the exclusive-access request for one block: shared by the proxies and the CORE.
KVAPI_RESULT KvFbExclusiveAccess(IXpDriver* driver, uint32_t fbId, int32_t portIndex,
                                 uint32_t accessCode);

} // namespace Kvapi
