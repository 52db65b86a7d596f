// A network-attached device: the device object over a KveHal, and the family factory that
// the device scan calls.
#pragma once

#include <cstdint>

#include "Device/Core/Device.h"
#include "Device/Core/IKveDevice.h"
#include "DeviceDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

class KveHal;

class KveDevice : public Device, public IKveDevice, public IKveDeviceInt
{
public:
    static int MaxDeviceCount() { return 512; }

    /// The family's part of a device scan over the enumerated network devices; without
    /// the internal-caller flag devices in another operating mode are skipped. Modes 1, 3
    /// and 4 attach by serial number, index of the type number or IPv4 address; mode 2
    /// finds nothing. The last byte is handed to the enumeration.
    static KVAPI_RESULT CreateAll(int mode, int internalCaller, int room, int* count,
                                  DeviceDescriptor* descriptors, Device** device, int typeNumber,
                                  int index, int* matched, int64_t serial,
                                  const uint8_t* ipAddress, uint8_t enumerationByte);

    /// Takes ownership of the connected HAL.
    explicit KveDevice(KveHal* hal);

    KVAPI_RESULT CreateChannelDevice(Device** device, uint8_t flags) override;
    KVAPI_RESULT ReadDescriptor() override;
    KVAPI_RESULT GetDescriptor(DeviceDescriptor* descriptor) override;
    KVAPI_RESULT InitVpd(int, uint8_t, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT RebootDevice(int) override { return KVAPI_E_NOT_SUPPORTED; }
    /// PCI bridge EEPROM: a network device has none.
    KVAPI_RESULT ProgramBridgeEeprom() { return KVAPI_E_NOT_IMPLEMENTED; }

    // IKveDevice
    KVAPI_RESULT FlashDisplay(int numFlashes, int onTime, int offTime) override;
    KVAPI_RESULT GetDisplayName(char* name) override;
    KVAPI_RESULT SetDisplayName(const char* name) override;
    // IKveDeviceInt
    KVAPI_RESULT ExecuteTest(int command, int argument, int flags, int* code) override;
    KVAPI_RESULT GetApplication(int* application) override;
    KVAPI_RESULT SetApplication(int application, int* flags) override;
    KVAPI_RESULT UploadFirmware(const uint8_t* data, int length, bool noData,
                                int* progress) override;

    const uint8_t* Ip() const { return m_Ip; }
    const uint8_t* Mac() const { return m_Mac; }

private:
    KveHal& Hal() const;

    uint8_t m_Ip[4] = {};
    uint8_t m_Mac[6] = {};
};

} // namespace Kvapi
