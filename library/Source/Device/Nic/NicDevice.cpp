/*
 * Scans the local network adapters and wraps each selected one in a device object. The scan
 * attaches a NicHal to one adapter index after another, tests the identity it reports against the
 * request, and hands the HAL over to a new device on a match. ReadDescriptor later copies that
 * identity from the HAL into the device, and GetDescriptor adds the network addresses to what the
 * base class reports.
 */
#include "Device/Nic/NicDevice.h"

#include <cstring>
#include <memory>

#include "Common/DeviceScanMode.h"
#include "Device/Core/DeviceScanSelect.h"
#include "Device/Nic/NicHal.h"

namespace Kvapi {

KVAPI_RESULT NicDevice::Create(int mode, int, int room, int* count,
                               DeviceDescriptor* descriptors, Device** device, int typeNumber,
                               int index, int64_t serial, const uint8_t* ipAddress)
{
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    *count = 0;
    if (mode == SCAN_BY_SLOT)
        return KVAPI_E_NO_SUCH_DEVICE;
    const ScanRequest q{mode, room, descriptors, device, -1, -1, typeNumber, index, serial};
    int matches = 0;
    std::unique_ptr<NicHal> hal;
    for (int adapter = 0; adapter < MaxNodeCount(); adapter++) {
        // A HAL that was not handed out is attached again to the next index; a new one is made
        // only after release() gave the last to a device.
        if (!hal)
            hal = std::make_unique<NicHal>();
        NicInfo info;
        if (hal->AttachDevice(adapter, -1, 0) != KVAPI_OK || hal->GetNicInfo(&info) != KVAPI_OK)
            continue;
        // With SCAN_BY_IP a null ipAddress matches no adapter; the other modes leave the choice to
        // ScanSelects, which also gets the running match count.
        const bool take = mode == SCAN_BY_IP
                              ? ipAddress != nullptr && std::memcmp(ipAddress, info.m_Ipv4, 4) == 0
                              : ScanSelects(q, int64_t(info.m_Serial), -1, -1, info.m_TypeNumber,
                                            &matches);
        if (!take)
            continue;
        if (KVAPI_RESULT r; ScanInitDeliver(q, new NicDevice(hal.release()), count, &r))
            return r;
    }
    return ScanEnd(q, *count);
}

NicDevice::NicDevice(NicHal* hal)
    : Device(KV_CAT_LOCAL_NW, hal, nullptr)
{
}

KVAPI_RESULT NicDevice::CreateChannelDevice(Device** device, uint8_t flags)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::unique_ptr<IKvHal> hal;
    if (const KVAPI_RESULT r = m_Hal->CreateChannelHal(&hal, -1, flags); KvapiFailed(r))
        return r;
    // The downcast holds because NicHal::CreateChannelHal builds another NicHal.
    return HandOutChannelDevice(new NicDevice(static_cast<NicHal*>(hal.release())), device);
}

KVAPI_RESULT NicDevice::ReadDescriptor()
{
    auto* hal = dynamic_cast<INicHal*>(m_Hal);
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    NicInfo info;
    if (const KVAPI_RESULT r = hal->GetNicInfo(&info); r != KVAPI_OK)
        return r;
    m_TypeNumber = info.m_TypeNumber;
    m_DeviceId = info.m_TypeNumber;
    m_SubType = info.m_Flags;
    m_Serial = int64_t(info.m_Serial);
    std::memcpy(m_Mac, info.m_Mac, sizeof m_Mac);
    std::memcpy(m_Ipv4, info.m_Ipv4, sizeof m_Ipv4);
    std::memcpy(m_Ipv6, info.m_Ipv6, sizeof m_Ipv6);
    return KVAPI_OK;
}

KVAPI_RESULT NicDevice::GetDescriptor(DeviceDescriptor* d)
{
    const KVAPI_RESULT r = Device::GetDescriptor(d);
    // The base class decides the result for a null descriptor; the addresses are copied whatever r
    // is.
    if (d == nullptr)
        return r;
    std::memcpy(d->m_Ip, m_Ipv4, sizeof d->m_Ip);
    std::memcpy(d->m_IpV6, m_Ipv6, sizeof d->m_IpV6);
    std::memcpy(d->m_Mac, m_Mac, sizeof d->m_Mac);
    return r;
}

} // namespace Kvapi
