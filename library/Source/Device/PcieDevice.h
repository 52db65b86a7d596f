// The PCIe cards of the new driver ("/dev/KvPcie<N>"): the family factory the device scan
// calls, the driver-version queries of the family, and the device object, which reaches
// everything through the CORE proxy of its node.
#pragma once

#include <cstdint>

#include "Device/Device.h"
#include "KvFirmwareReleaseInfo.h"
#include "Proxy/KvPcieDeviceInfo.h"
#include "Proxy/KvDriverVersionTables.h"

namespace Kvapi {

class PcieDevice : public Device
{
public:
    static int MaxNodeCount() { return 50; }
    /// The version of the first node that answers; KVAPI_E_NO_DEVICE when none does.
    static KVAPI_RESULT GetDriverVersion(DriverVersion* version);
    /// The same for the network variant of the driver.
    static KVAPI_RESULT GetNwDriverVersion(DriverVersion* version);
    /// KVAPI_E_DRIVER_INCOMP below 1.3.1.0.
    static KVAPI_RESULT CheckDriverVersion(const DriverVersion& version);

    /// The family's part of a device scan. Mode 0 describes every device into the array
    /// while room is left and counts them all; modes 1..3 hand out the first device with
    /// the serial number, at the PCI bus and slot, or the index-th of the type number;
    /// mode 4 finds nothing (the family has no IP addresses).
    static KVAPI_RESULT Create(int mode, int internalCaller, int room, int* count,
                               DeviceDescriptor* descriptors, Device** device, int pciBus,
                               int pciSlot, int typeNumber, int index, int* typeCounter,
                               int64_t serial, bool waive);

    /// Takes ownership of the opened core.
    explicit PcieDevice(KvPcieProxyCORE* core);

    const KvPcieDeviceInfo& Info() const { return m_Info; }

    int LastFirmwareVersion() override;
    KVAPI_RESULT ReadDescriptor() override;
    KVAPI_RESULT GetDescriptor(DeviceDescriptor* descriptor) override;
    KVAPI_RESULT CreateChannelDevice(Device** device, uint8_t flags) override;
    KVAPI_RESULT RebootDevice(int value) override;
    KVAPI_RESULT InitVpd(int typeNumber, uint8_t flag, int value) override;

    /// The release record of the firmware package in the card's flash.
    KVAPI_RESULT GetFirmwareReleaseInfo(KvFirmwareReleaseInfo* record, bool refresh);
    /// 0..5 from the release record and the driver's firmware properties; -1 when unknown.
    int GetFirmwareStatus();

private:
    KvPcieDeviceInfo m_Info;
};

} // namespace Kvapi
