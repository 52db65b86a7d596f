// The USB family's driver-version query and factory. Every node is one device.
#include <memory>

#include "Common/DeviceScanMode.h"
#include "Device/Core/DeviceScanSelect.h"
#include "Device/Kvu/KvuDevice.h"
#include "Device/Kvu/KvuHal.h"
#include "KvRef.h"
#include "Xp/Driver/IXpDriver.h"
#include "Xp/Wire/UsbRequests.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

/// The version query of an older version-only node.
KVAPI_RESULT OldNodeDriverVersion(IXpDriver& driver, int node, int32_t v[4])
{
    // A node that cannot be opened returns the driver's error, and the caller's loop moves on to
    // the next one.
    if (const KVAPI_RESULT r = driver.OpenByIndex(node, false, 0, 0, nullptr); r != KVAPI_OK)
        return r;
    uint32_t size = 4 * sizeof v[0];
    const KVAPI_RESULT r = driver.IoCtl(KvWire::UsbOldDriverVersion, nullptr, 0, v, &size, nullptr);
    // The close follows the query whatever its result, so the same driver object can open the next
    // node.
    driver.Close();
    return r;
}

} // namespace

KVAPI_RESULT KvuDevice::GetDriverVersion(int* major, int* minor, int* bugfix, int* build)
{
    // The numbers are collected here and copied out last, so the caller's outputs keep their
    // values when no node answers.
    int32_t v[4] = {-1, -1, -1, -1};
    bool found = false;
    {
        KvuHal hal;
        for (int node = 0; node < MaxNodeCount() && !found; node++) {
            if (hal.AttachDevice(node, -1, 0) != KVAPI_OK)
                continue;
            // An answer ends the search. A node that attaches but fails the query leaves -1 in all
            // four numbers, and the loop goes on.
            found = hal.GetDriverVersion(&v[0], &v[1], &v[2], &v[3]) == KVAPI_OK;
            hal.DetachDevice();
        }
    }
    if (!found) {
        std::unique_ptr<IXpDriver> driver(Xp::Instance().CreateDriver(KvWire::UsbOldNodePrefix));
        if (driver == nullptr)
            return KVAPI_E_OUT_OF_MEM;
        for (int node = 0; node < MaxNodeCount() && !found; node++)
            found = OldNodeDriverVersion(*driver, node, v) == KVAPI_OK;
    }
    if (!found)
        return KVAPI_E_NO_DEVICE;
    // A null pointer skips that one number.
    int* outs[4] = {major, minor, bugfix, build};
    for (int i = 0; i < 4; i++)
        if (outs[i] != nullptr)
            *outs[i] = v[i];
    return KVAPI_OK;
}

KVAPI_RESULT KvuDevice::Create(int mode, int /*internalCaller*/, int room, int* count,
                               DeviceDescriptor* descriptors, Device** device, int typeNumber,
                               int index, int* typeCounter, int64_t serial, bool waive)
{
    if (const KVAPI_RESULT r = ScanBegin(mode, count, typeCounter); r != KVAPI_OK)
        return r;
    const bool scan = mode == SCAN_DESCRIBE;
    const ScanRequest q{mode, room, descriptors, device, -1, -1, typeNumber, index, serial};
    // One HAL probes node after node until a device takes it over.
    std::unique_ptr<KvuHal> hal;
    for (int node = 0; node < MaxNodeCount(); node++) {
        // The pointer is empty only at the start and after a device took the HAL over. A node that
        // was skipped leaves its HAL here, and the next AttachDevice closes that node first.
        if (!hal)
            hal = std::make_unique<KvuHal>();
        if (hal->AttachDevice(node, -1, 0) != KVAPI_OK)
            continue;
        uint8_t bytes[KvWire::UsbDeviceInfoBytes];
        if (hal->GetDeviceInfo(bytes) != KVAPI_OK)
            continue;
        const KvuDeviceInfo info = KvuDeviceInfo::FromBytes(bytes);
        // No PCI location: the slot mode selects nothing.
        if (mode == SCAN_BY_SLOT ||
            !ScanSelects(q, info.m_Serial, -1, -1, info.m_TypeNumber, typeCounter))
            continue;

        // The device owns the HAL from here on, and the reference frees both on the early returns
        // below.
        KvRef<KvuDevice> found{new KvuDevice(hal.release())};
        // A describing scan skips the check, so devices behind a driver below 4.8.0 are still
        // listed.
        if (!scan && !waive) {
            int v[4] = {};
            // The qualified name asks the device just opened; unqualified, the call would find
            // this class's static search over the nodes.
            if (const KVAPI_RESULT r = found->Device::GetDriverVersion(&v[0], &v[1], &v[2], &v[3]);
                r != KVAPI_OK)
                return r;
            if (const KVAPI_RESULT r = CheckDriverVersion(v[0], v[1], v[2]); r != KVAPI_OK)
                return r;
        }
        // False means that the scan continues with the next node.
        if (KVAPI_RESULT r; ScanInitDeliver(q, found.Detach(), count, &r))
            return r;
    }
    return ScanEnd(q, *count);
}

} // namespace Kvapi
