// Local network adapters presented as devices of one port each: the family factory and
// the device object over a NicHal.
#pragma once

#include <cstdint>

#include "Device/Core/Device.h"
#include "DeviceDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

class NicHal;

class NicDevice : public Device
{
public:
    static int MaxNodeCount() { return 50; }

    /// The family's part of a device scan; mode 4 matches an adapter's IPv4 address
    /// (4 bytes, most significant first); mode 2 finds nothing.
    static KVAPI_RESULT Create(int mode, int internalCaller, int room, int* count,
                               DeviceDescriptor* descriptors, Device** device, int typeNumber,
                               int index, int64_t serial, const uint8_t* ipAddress);

    /// Takes ownership of the attached HAL.
    explicit NicDevice(NicHal* hal);

    KVAPI_RESULT CreateChannelDevice(Device** device, uint8_t flags) override;
    KVAPI_RESULT ReadDescriptor() override;
    KVAPI_RESULT GetDescriptor(DeviceDescriptor* descriptor) override;
    KVAPI_RESULT InitVpd(int, uint8_t, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT RebootDevice(int) override { return KVAPI_E_NOT_SUPPORTED; }

private:
    uint8_t m_Mac[6] = {};
    uint8_t m_Ipv4[4] = {};
    uint8_t m_Ipv6[3][16] = {};
};

} // namespace Kvapi
