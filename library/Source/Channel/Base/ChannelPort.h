// What every channel implementation holds of its port: the device with one reference, the
// channel HAL or the channel's own core proxy, the port's capabilities, a few device facts
// and the event flags; and the port's IO-configuration and register access, shared by the
// input and output bases.
#pragma once

#include <cstdint>
#include <memory>

#include "Channel/Base/ChannelEvents.h"
#include "Device/Hal/IKvHal.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class IKvHalInt;

class ChannelPort
{
public:
    explicit ChannelPort(int port) : m_Port(port) {}
    /// Unsubscribes, frees the channel HAL or core proxy, releases the device.
    ~ChannelPort();
    ChannelPort(const ChannelPort&) = delete;
    ChannelPort& operator=(const ChannelPort&) = delete;

    /// References the device, makes the channel HAL (or, without a device HAL, a core
    /// proxy), subscribes to events and copies the device facts; a failure gives the
    /// reference back.
    KVAPI_RESULT Attach(Device* device);

    KVAPI_RESULT GetIoConfig(IoConfigRecord* records, int count);
    KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count);
    /// One record {port + 1, group, ...}.
    KVAPI_RESULT GetIoConfig(int group, int* value, int* subValue, int64_t* par0,
                             int64_t* par1);
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0, int64_t par1);

    /// The HAL's internal view; null without a HAL.
    IKvHalInt* HalInt() const;
    /// The receive or transmit register block of the HAL's internal view; not supported
    /// without one.
    KVAPI_RESULT ReadRegister(bool tx, int offset, uint32_t* value);
    KVAPI_RESULT ReadRegisterField(bool tx, int offset, uint32_t mask, int shift,
                                   uint32_t* value);
    KVAPI_RESULT WriteRegister(bool tx, int offset, uint32_t value);
    KVAPI_RESULT WriteRegisterField(bool tx, int offset, uint32_t mask, int shift,
                                    uint32_t value);

    int m_Port;
    Device* m_Device = nullptr;
    std::unique_ptr<IKvHal> m_Hal;
    std::unique_ptr<KvPcieProxyCORE> m_CoreProxy;
    KvCaps m_Caps;
    int m_Category = -1;
    int m_FirmwareVersion = -1;
    int m_FirmwareVariant = 0;
    int m_TypeNumber = -1;
    int m_PortCount = -1;
    ChannelEventFlags m_Events;
};

} // namespace Kvapi
