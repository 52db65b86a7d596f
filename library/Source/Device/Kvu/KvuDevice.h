// The USB devices ("/dev/usb/Vorlex/Kvu<N>", type numbers 600 to 799, 700 and up USB-3):
// the family factory, the driver-version query of the family, and the device object of one
// node, driven through its KvuHal.
#pragma once

#include <cstdint>

#include "Device/Core/Device.h"
#include "DeviceDescriptor.h"
#include "KvapiResult.h"
#include "KvapiVidStd.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

class KvuHal;

class IKvuDevice : public IInterface
{
public:
    /// Word 8 of the driver's device information.
    virtual KVAPI_RESULT GetDeviceInfoWord(int* value) = 0;
    /// Port 1-based, or -1 for the device.
    virtual KVAPI_RESULT GetPortStatus(int port, int* status) = 0;
};

class IKvuDeviceInt : public IInterface
{
public:
    virtual KVAPI_RESULT SetUsbDriverValue(int value) = 0;
    virtual KVAPI_RESULT SendDriverTrigger() = 0;
    virtual KVAPI_RESULT SetPortValue(int port, int value) = 0;
    /// The request goes out as its low byte, value and index as their low 16 bits.
    virtual KVAPI_RESULT VendorRequest(int request, int value, int index, int direction,
                                       uint8_t* buffer, int* length) = 0;
};

/// The 40-byte device information of the USB driver.
struct KvuDeviceInfo
{
    uint16_t m_UsbDeviceId = 0;
    uint16_t m_UsbVendorId = 0;
    int32_t m_UsbAddress = 0;
    int32_t m_InfoWord = 0;
    int32_t m_TypeNumber = -1;
    int32_t m_HwRevision = -1;
    int32_t m_FirmwareVersion = -1;
    int32_t m_FirmwareVariant = -1;
    int64_t m_Serial = -1;

    static KvuDeviceInfo FromBytes(const uint8_t* bytes);
};

class KvuDevice : public Device, public IKvuDevice, public IKvuDeviceInt
{
public:
    static int MaxNodeCount() { return 50; }
    /// Version of the USB driver from the first node that answers, else from the older
    /// version-only nodes; KVAPI_E_NO_DEVICE when none answers.
    static KVAPI_RESULT GetDriverVersion(int* major, int* minor, int* bugfix, int* build);
    /// KVAPI_E_DRIVER_INCOMP below 4.8.0.
    static KVAPI_RESULT CheckDriverVersion(int major, int minor, int bugfix);

    /// The family's part of a device scan. Mode 0 describes every device into the array
    /// while room is left and counts them all; modes 1 and 3 hand out the device with the
    /// serial number or the index-th of the type number, after the driver-version check
    /// unless waived; modes 2 and 4 find nothing (no PCI location, no IP address).
    static KVAPI_RESULT Create(int mode, int internalCaller, int room, int* count,
                               DeviceDescriptor* descriptors, Device** device, int typeNumber,
                               int index, int* typeCounter, int64_t serial, bool waive);

    /// Takes ownership of the HAL, which must not be null.
    explicit KvuDevice(KvuHal* hal);

    KvuHal* UsbHal() const { return m_KvuHal; }
    int UsbAddress() const { return m_UsbAddress; }

    // Device
    KVAPI_RESULT ReadDescriptor() override;
    KVAPI_RESULT GetDescriptor(DeviceDescriptor* descriptor) override;
    KVAPI_RESULT CreateChannelDevice(Device** device, uint8_t flags) override;
    /// Needs MATRIX; the code and link standard of what the driver detects.
    KVAPI_RESULT GetPortLinkStd(int port, int* vidStd, int* linkStd) override;
    /// Needs MATRIX2.
    KVAPI_RESULT DetectPortVidStd(int port, int* vidStd) override;
    /// Writes a fresh EEPROM image (boot header and an empty VPD) for the type number (-1:
    /// the device's own), then the "VPD_ID" text as the identifier. The flag and the port
    /// have no effect: the EEPROM belongs to the device.
    KVAPI_RESULT InitVpd(int typeNumber, uint8_t flag, int port) override;
    KVAPI_RESULT RebootDevice(int value) override;

    // IKvuDevice
    KVAPI_RESULT GetDeviceInfoWord(int* value) override;
    KVAPI_RESULT GetPortStatus(int port, int* status) override;

    // IKvuDeviceInt
    KVAPI_RESULT SetUsbDriverValue(int value) override;
    KVAPI_RESULT SendDriverTrigger() override;
    KVAPI_RESULT SetPortValue(int port, int value) override;
    KVAPI_RESULT VendorRequest(int request, int value, int index, int direction,
                               uint8_t* buffer, int* length) override;

private:
    KVAPI_RESULT ReadPortStandard(int port, int capability, KvVideoStandard* standard);

    KvuHal* m_KvuHal;
    uint16_t m_UsbDeviceId = 0;
    int32_t m_UsbAddress = 0;
    uint16_t m_UsbVendorId = 0;
};

} // namespace Kvapi
