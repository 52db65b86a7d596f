/*
 * Implements the network device object on top of KveHal and the scan that creates such objects.
 * CreateAll lists devices through KveEnum, filters them by the scan mode, connects a HAL to each
 * one taken and hands the new device to the shared scan code. The object's other methods mostly
 * forward to that HAL, while ReadDescriptor caches the identity, including the IP and MAC
 * addresses that GetDescriptor later reports.
 */
#include "Network/KveDevice.h"

#include <cstring>
#include <memory>
#include <vector>

#include "Common/DeviceScanMode.h"
#include "Device/Core/DeviceScanSelect.h"
#include "Network/KveEnum.h"
#include "Network/KveHal.h"
#include "Rpc/KveDeviceInfo.h"

namespace Kvapi {

KVAPI_RESULT KveDevice::CreateAll(int mode, int internalCaller, int room, int* count,
                                  DeviceDescriptor* descriptors, Device** device, int typeNumber,
                                  int index, int* matched, int64_t serial,
                                  const uint8_t* ipAddress, uint8_t refresh)
{
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    *count = 0;
    // Running count that ScanSelects updates and matched reports; a search by IP address never
    // touches it, so matched stays 0 there.
    int typeCount = 0;
    if (matched != nullptr)
        *matched = 0;
    // Network devices have no slot, so the scan ends before any enumeration.
    if (mode == SCAN_BY_SLOT)
        return KVAPI_E_NO_SUCH_DEVICE;
    std::vector<KveDeviceInfo> list(static_cast<size_t>(MaxDeviceCount()));
    // Holds the capacity on entry to Scan and the number of records on return.
    int listed = MaxDeviceCount();
    if (const KVAPI_RESULT r = KveEnum::Scan(list.data(), &listed, refresh); r != KVAPI_OK)
        return r;
    if (listed <= 0)
        return mode == SCAN_DESCRIBE ? KVAPI_E_NO_DEVICE : KVAPI_E_NO_SUCH_DEVICE;
    if (listed > MaxDeviceCount())
        listed = MaxDeviceCount();
    // Descriptors are written only with room and an array.
    const ScanRequest q{mode, descriptors != nullptr ? room : 0, descriptors, device, -1, -1,
                        typeNumber, index, serial};
    for (int i = 0; i < listed; i++) {
        const KveDeviceInfo& info = list[size_t(i)];
        // Skipped before selection, so a device in another operating mode does not take part in
        // the type count either.
        if (info.m_OpMode != 0 && internalCaller != 1)
            continue;
        bool take;
        if (mode == SCAN_BY_IP)
            take = ipAddress != nullptr && std::memcmp(ipAddress, info.m_Ip, 4) == 0;
        else if (mode == SCAN_DESCRIBE || mode == SCAN_BY_SERIAL || mode == SCAN_BY_TYPE)
            take = ScanSelects(q, info.m_Serial, -1, -1, info.m_TypeNumber, &typeCount);
        else
            take = false;
        if (matched != nullptr)
            *matched = typeCount;
        if (!take)
            continue;
        // The unique_ptr frees the HAL when Connect fails; after success release() hands it to the
        // KveDevice, which owns it from then on.
        auto hal = std::make_unique<KveHal>();
        if (const KVAPI_RESULT r = hal->Connect(info.m_Ip); r != KVAPI_OK) {
            // While describing, an unreachable device is left out and the scan goes on. When
            // attaching, it was the device asked for, so its error is the answer.
            if (mode == SCAN_DESCRIBE)
                continue;
            return r;
        }
        if (KVAPI_RESULT r; ScanInitDeliver(q, new KveDevice(hal.release()), count, &r))
            return r;
    }
    // An attaching mode gets here only when no listed device was taken and delivered.
    if (mode != SCAN_DESCRIBE)
        return KVAPI_E_NO_SUCH_DEVICE;
    if (*count == 0)
        return KVAPI_E_NO_DEVICE;
    // With a null descriptor array the room is 0, so one device found already gives this result,
    // and count tells how much room is needed.
    return *count > q.m_Room ? KVAPI_E_BUF_TOO_SMALL : KVAPI_OK;
}

KveDevice::KveDevice(KveHal* hal)
    : Device(KV_CAT_NW, hal, nullptr)
{
}

KveHal& KveDevice::Hal() const
{
    // The cast holds because the constructor accepts nothing but a KveHal.
    return *static_cast<KveHal*>(m_Hal);
}

KVAPI_RESULT KveDevice::CreateChannelDevice(Device**, uint8_t)
{
    // No second device object on a second HAL: the event watchers of a network device
    // have nothing to wait on.
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KveDevice::ReadDescriptor()
{
    KveDeviceInfo info;
    if (const KVAPI_RESULT r = Hal().GetDescriptor(&info); r != KVAPI_OK)
        return r;
    m_TypeNumber = info.m_TypeNumber;
    // The device id is the type number here, unlike KveHal's m_DeviceId, which identifies the
    // attachment.
    m_DeviceId = info.m_TypeNumber;
    m_FirmwareVersion = info.m_FirmwareVersion;
    m_FirmwareVariant = info.m_FirmwareVariant;
    m_Serial = info.m_Serial;
    m_FirmwareStatus = 0;
    std::memcpy(m_Ip, info.m_Ip, sizeof m_Ip);
    std::memcpy(m_Mac, info.m_Mac, sizeof m_Mac);
    return KVAPI_OK;
}

KVAPI_RESULT KveDevice::GetDescriptor(DeviceDescriptor* d)
{
    const KVAPI_RESULT r = Device::GetDescriptor(d);
    if (d == nullptr)
        return r;
    // Copied even when the base class reports an error; the addresses are zero until
    // ReadDescriptor has succeeded.
    std::memcpy(d->m_Ip, m_Ip, sizeof m_Ip);
    std::memcpy(d->m_Mac, m_Mac, sizeof m_Mac);
    return r;
}

KVAPI_RESULT KveDevice::FlashDisplay(int numFlashes, int onTime, int offTime)
{
    return static_cast<IKveHal&>(Hal()).FlashDisplay(numFlashes, onTime, offTime);
}

KVAPI_RESULT KveDevice::GetDisplayName(char* name)
{
    return static_cast<IKveHal&>(Hal()).GetDisplayName(name);
}

KVAPI_RESULT KveDevice::SetDisplayName(const char* name)
{
    return static_cast<IKveHal&>(Hal()).SetDisplayName(name);
}

KVAPI_RESULT KveDevice::ExecuteTest(int command, int argument, int flags, int* code)
{
    return static_cast<IKvHalInt&>(Hal()).ManufExecuteTest(command, argument, flags, code);
}

KVAPI_RESULT KveDevice::GetApplication(int* application)
{
    return static_cast<IKvHalInt&>(Hal()).ManufGetApplication(application);
}

KVAPI_RESULT KveDevice::SetApplication(int application, int* flags)
{
    // flags is only read, with null counting as 0; nothing is written back through it.
    return static_cast<IKvHalInt&>(Hal()).ManufSetApplication(application,
                                                              flags != nullptr ? *flags : 0);
}

KVAPI_RESULT KveDevice::UploadFirmware(const uint8_t* data, int length, bool, int* progress)
{
    // The bool argument is ignored: the HAL's first argument is derived from the length, 1 for an
    // empty upload and 0 otherwise.
    return static_cast<IKvHalInt&>(Hal()).ManufUploadFirmware(length == 0 ? 1 : 0, data, length,
                                                              progress);
}

} // namespace Kvapi
