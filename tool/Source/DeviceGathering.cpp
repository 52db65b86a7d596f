#include "DeviceGathering.h"

#include "KvDeviceInt.h"
#include "KvapiDeviceScan.h"

namespace Lanthor {

DeviceSource DeviceSource::Library()
{
    return DeviceSource{
        [](int room, int* count, Kvapi::DeviceDescriptor* descriptors) {
            return Kvapi::KvapiDeviceScan(room, count, descriptors, true, 0);
        },
        &ReadFirmwareFacts,
    };
}

std::vector<DeviceInfo> GatherDevices(const DeviceSource& source)
{
    int count = 0;
    source.scan(0, &count, nullptr);
    if (count <= 0)
        return {};

    std::vector<Kvapi::DeviceDescriptor> descriptors;
    for (int attempt = 0; attempt < kMaxDescriptorScans; attempt++) {
        descriptors.assign(size_t(count), Kvapi::DeviceDescriptor{});
        int found = 0;  // a scan that fails without counting describes nothing
        source.scan(int(descriptors.size()), &found, descriptors.data());
        if (found <= int(descriptors.size())) {
            descriptors.resize(size_t(found > 0 ? found : 0));
            break;
        }
        // More devices than room: describe them all in another pass. After the last pass
        // the array holds only what the scan wrote.
        count = found;
    }

    std::vector<DeviceInfo> devices;
    devices.reserve(descriptors.size());
    for (const Kvapi::DeviceDescriptor& d : descriptors) {
        DeviceInfo info;
        info.descriptor = d;
        source.readFirmware(&info);
        devices.push_back(std::move(info));
    }
    return devices;
}

void ReadFirmwareFacts(DeviceInfo* info)
{
    Kvapi::KvDeviceInt device;
    info->firmwareRelease = Kvapi::KvFirmwareReleaseInfo{};
    // A device that cannot be attached passes through: every query below answers for a
    // detached object.
    device.AttachToSerialInt(info->descriptor.m_Serial, false);
    info->firmwareInfoValid =
        device.GetFirmwareReleaseInfo(&info->firmwareRelease, false) == KVAPI_OK;
    if (!info->firmwareInfoValid) {
        // Keep nothing a failed release query may have left half written.
        info->firmwareRelease = Kvapi::KvFirmwareReleaseInfo{};
        const int version = device.LastFirmwareVersion();
        if (version >= 0) {
            info->firmwareRelease.m_Version = version;
            info->firmwareInfoValid = true;
        }
    }
    info->firmwareStatus = device.FirmwareStatus();
    device.Detach();
}

} // namespace Lanthor
