// Stand-in until the firmware flash of the PCIe cards is read: no release record is
// available, so the newest firmware version and the firmware status are unknown (-1).
// Rebooting the card and writing a fresh VPD image wait for the same work.
// Replace this file with the release-document reader and the status computation.
#include "Device/PcieDevice.h"

namespace Kvapi {

KVAPI_RESULT PcieDevice::GetFirmwareReleaseInfo(KvFirmwareReleaseInfo*, bool)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

int PcieDevice::GetFirmwareStatus()
{
    return -1;
}

KVAPI_RESULT PcieDevice::RebootDevice(int)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT PcieDevice::InitVpd(int, uint8_t, int)
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

} // namespace Kvapi
