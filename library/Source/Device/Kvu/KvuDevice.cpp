/*
 * Presents a USB device to the library by turning the driver's raw information record into device
 * fields and forwarding the rest to the USB HAL. ReadDescriptor fills the fields that
 * GetDescriptor later hands out, so it has to run first. Port queries check the port's
 * capabilities before they ask the driver.
 */
#include "Device/Kvu/KvuDevice.h"

#include <cstring>

#include "Device/Core/FamilyChannelDevice.h"
#include "Device/Hal/IKvHalInt.h"
#include "Device/Kvu/KvuHal.h"
#include "Xp/Wire/UsbRequests.h"

namespace Kvapi {

namespace {
// Copies instead of casting, so the offset needs no alignment; the caller must make sure four
// bytes are there.
int32_t Word(const uint8_t* bytes, int at)
{
    int32_t v = 0;
    std::memcpy(&v, bytes + at, 4);
    return v;
}
} // namespace

// Decodes fixed offsets in host byte order and needs at least 40 bytes. Bytes 28 to 31 are passed
// over, as the 8-byte serial starts at 32.
KvuDeviceInfo KvuDeviceInfo::FromBytes(const uint8_t* bytes)
{
    KvuDeviceInfo info;
    std::memcpy(&info.m_UsbDeviceId, bytes, 2);
    std::memcpy(&info.m_UsbVendorId, bytes + 2, 2);
    info.m_UsbAddress = Word(bytes, 4);
    info.m_InfoWord = Word(bytes, 8);
    info.m_TypeNumber = Word(bytes, 12);
    info.m_HwRevision = Word(bytes, 16);
    info.m_FirmwareVersion = Word(bytes, 20);
    info.m_FirmwareVariant = Word(bytes, 24);
    std::memcpy(&info.m_Serial, bytes + 32, 8);
    return info;
}

// Accepts 4.8.0 and later: 4.7.9 is too old, while 5.0.0 passes because minor counts only when
// major is 4.
KVAPI_RESULT KvuDevice::CheckDriverVersion(int major, int minor, int bugfix)
{
    const bool old = major < 4 || (major == 4 && minor < 8) || (major == 4 && minor == 8 && bugfix < 0);
    return old ? KVAPI_E_DRIVER_INCOMP : KVAPI_OK;
}

KvuDevice::KvuDevice(KvuHal* hal)
    : Device(KV_CAT_USB, hal, nullptr)
    , m_KvuHal(hal)
{
    m_TypeNumber = -1;
}

// If the record can't be read, no field changes. If only the subtype query fails, its error is
// returned but the other fields are already set.
KVAPI_RESULT KvuDevice::ReadDescriptor()
{
    uint8_t bytes[KvWire::UsbDeviceInfoBytes];
    if (const KVAPI_RESULT r = m_KvuHal->GetDeviceInfo(bytes); r != KVAPI_OK)
        return r;
    const KvuDeviceInfo info = KvuDeviceInfo::FromBytes(bytes);
    m_UsbDeviceId = info.m_UsbDeviceId;
    m_UsbVendorId = info.m_UsbVendorId;
    m_UsbAddress = info.m_UsbAddress;
    m_TypeNumber = info.m_TypeNumber;
    m_Serial = info.m_Serial;
    m_FirmwareVersion = info.m_FirmwareVersion;
    m_FirmwareVariant = info.m_FirmwareVariant;
    m_HwRevision = info.m_HwRevision;
    m_DeviceId = info.m_UsbDeviceId;
    return m_KvuHal->GetSubType(&m_SubType);
}

KVAPI_RESULT KvuDevice::GetDescriptor(DeviceDescriptor* d)
{
    const KVAPI_RESULT r = Device::GetDescriptor(d);
    // The base result decides the return value, yet the USB fields are filled in whenever there is
    // a descriptor to write to.
    if (d == nullptr)
        return r;
    d->m_DeviceId = m_UsbDeviceId;
    d->m_VendorId = m_UsbVendorId;
    d->m_UsbAddress = m_UsbAddress;
    return r;
}

KVAPI_RESULT KvuDevice::CreateChannelDevice(Device** device, uint8_t flags)
{
    return CreateFamilyChannelDevice<KvuDevice, KvuHal>(m_Hal, flags, device);
}

// The caller names the capability to test: DetectPortVidStd and GetPortLinkStd ask for different
// ones. Without it the driver isn't asked and standard stays untouched, so callers use it only on
// KVAPI_OK.
KVAPI_RESULT KvuDevice::ReadPortStandard(int port, int capability, KvVideoStandard* standard)
{
    if (!GetPortCaps(port).Has(capability))
        return KVAPI_E_NOT_SUPPORTED;
    *standard = KvVideoStandard{-1, 0};
    return m_KvuHal->GetPortVidStd(port, standard);
}

KVAPI_RESULT KvuDevice::DetectPortVidStd(int port, int* vidStd)
{
    if (vidStd == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvVideoStandard standard;
    *vidStd = -1;
    const KVAPI_RESULT r = ReadPortStandard(port, CAP_MATRIX2, &standard);
    if (r == KVAPI_OK)
        *vidStd = standard.m_VidStd;
    return r;
}

// Both outputs are set to -1 first and stay so on any later failure, including a standard that
// Check rejects.
KVAPI_RESULT KvuDevice::GetPortLinkStd(int port, int* vidStd, int* linkStd)
{
    if (vidStd == nullptr || linkStd == nullptr)
        return KVAPI_E_INVALID_ARG;
    *vidStd = *linkStd = -1;
    KvVideoStandard standard;
    if (const KVAPI_RESULT r = ReadPortStandard(port, CAP_MATRIX, &standard); r != KVAPI_OK)
        return r;
    // The driver reports one single-link standard per port; its link word is always 0.
    if (const KVAPI_RESULT r = KvVideoStandard::Check(standard); r != KVAPI_OK)
        return r;
    *vidStd = standard.m_VidStd;
    *linkStd = standard.m_Variant;
    return KVAPI_OK;
}

KVAPI_RESULT KvuDevice::RebootDevice(int value)
{
    IKvHalInt* hal = HalInt();
    return hal == nullptr ? KVAPI_E_NOT_SUPPORTED : hal->RebootDevice(value);
}

// --- IKvuDevice -------------------------------------------------------------------------

KVAPI_RESULT KvuDevice::GetDeviceInfoWord(int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t bytes[KvWire::UsbDeviceInfoBytes];
    if (const KVAPI_RESULT r = m_KvuHal->GetDeviceInfo(bytes); r != KVAPI_OK)
        return r;
    *value = KvuDeviceInfo::FromBytes(bytes).m_InfoWord;
    return KVAPI_OK;
}

KVAPI_RESULT KvuDevice::GetPortStatus(int port, int* status)
{
    // Ports count from 1 here and from 0 in the driver, so port 1 becomes 0; -1 stands for the
    // whole device and passes unchanged.
    return m_KvuHal->GetPortStatus(port == -1 ? -1 : port - 1, status);
}

// --- IKvuDeviceInt ----------------------------------------------------------------------

KVAPI_RESULT KvuDevice::SetUsbDriverValue(int value)
{
    return m_KvuHal->SetUsbDriverValue(value);
}

KVAPI_RESULT KvuDevice::SendDriverTrigger()
{
    return m_KvuHal->SendDriverTrigger();
}

KVAPI_RESULT KvuDevice::SetPortValue(int port, int value)
{
    return m_KvuHal->SetPortValue(port, value);
}

KVAPI_RESULT KvuDevice::VendorRequest(int request, int value, int index, int direction,
                                      uint8_t* buffer, int* length)
{
    // Cut to the field widths of a USB control request, 8 bits for the request and 16 for value
    // and index; a request of 0x1C0 goes out as 0xC0.
    return m_KvuHal->VendorRequest(request & 0xFF, value & 0xFFFF, index & 0xFFFF, direction,
                                   buffer, length);
}

} // namespace Kvapi
