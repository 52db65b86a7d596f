/*
 * Finds the PCIe cards by trying driver nodes 0 to 49 in turn and makes a PcieDevice of each
 * match. Create checks the driver version, opens nodes through a CORE proxy, filters them with
 * ScanSelects and passes devices to ScanDeliver; the mode decides whether a card's error ends the
 * scan or only skips the card. ReadDescriptor copies the card's info into the object, and
 * GetDescriptor adds PCI fields from that copy.
 */
#include "Device/PcieDevice.h"

#include <memory>

#include "Common/DeviceScanMode.h"
#include "Device/DeviceScanSelect.h"
#include "KvRef.h"
#include "Proxy/KvPcieProxyCORE.h"

namespace Kvapi {

namespace {

using VersionQuery = KVAPI_RESULT (*)(int, DriverVersion*);

// A failing query only moves on to the next node, so gaps in the numbering do no harm. When none
// answers, version is reset, which wipes whatever the failed queries left in it.
KVAPI_RESULT FirstNodeVersion(VersionQuery query, DriverVersion* version)
{
    if (version == nullptr)
        return KVAPI_E_INVALID_ARG;
    for (int node = 0; node < PcieDevice::MaxNodeCount(); node++)
        if (query(node, version) == KVAPI_OK)
            return KVAPI_OK;
    *version = DriverVersion{};
    return KVAPI_E_NO_DEVICE;
}

} // namespace

KVAPI_RESULT PcieDevice::GetDriverVersion(DriverVersion* version)
{
    return FirstNodeVersion(&KvPcieProxyCORE::GetDriverVersionOfDevice, version);
}

KVAPI_RESULT PcieDevice::GetNwDriverVersion(DriverVersion* version)
{
    return FirstNodeVersion(&KvPcieProxyCORE::GetNwDriverVersionOfDevice, version);
}

KVAPI_RESULT PcieDevice::CheckDriverVersion(const DriverVersion& v)
{
    const bool old = v.m_major < 1 || (v.m_major == 1 && v.m_minor < 3) ||
                     (v.m_major == 1 && v.m_minor == 3 && v.m_bugfix < 1) ||
                     (v.m_major == 1 && v.m_minor == 3 && v.m_bugfix == 1 && v.m_build < 0);
    return old ? KVAPI_E_DRIVER_INCOMP : KVAPI_OK;
}

KVAPI_RESULT PcieDevice::Create(int mode, int /*internalCaller*/, int room, int* count,
                                DeviceDescriptor* descriptors, Device** device, int pciBus,
                                int pciSlot, int typeNumber, int index, int* typeCounter,
                                int64_t serial, bool waive)
{
    if (const KVAPI_RESULT r = ScanBegin(mode, count, typeCounter); r != KVAPI_OK)
        return r;
    const bool scan = mode == SCAN_DESCRIBE;
    DriverVersion version;
    // With no node answering, a describing scan reports that there is no device, a search that its
    // card does not exist.
    if (GetDriverVersion(&version) != KVAPI_OK)
        return scan ? KVAPI_E_NO_DEVICE : KVAPI_E_NO_SUCH_DEVICE;
    if (!waive && CheckDriverVersion(version) != KVAPI_OK)
        return KVAPI_E_DRIVER_INCOMP;

    const ScanRequest q{mode, room, descriptors, device, pciBus, pciSlot, typeNumber, index,
                        serial};
    bool versionChecked = false;
    std::unique_ptr<KvPcieProxyCORE> core;
    for (int node = 0; node < MaxNodeCount(); node++) {
        // The proxy is kept for the next node until a device takes it over through release, so a
        // new one is needed only then.
        if (!core)
            core = std::make_unique<KvPcieProxyCORE>();
        if (core->Open(node, true) != KVAPI_OK)
            continue;
        // A search checks the first node it can open once more through its own proxy; an old or
        // unreadable version ends the search, whichever card was asked for.
        if (!scan && !waive && !versionChecked) {
            DriverVersion nodeVersion;
            if (const KVAPI_RESULT r = core->GetDriverVersion(&nodeVersion); r != KVAPI_OK)
                return r;
            if (CheckDriverVersion(nodeVersion) != KVAPI_OK)
                return KVAPI_E_DRIVER_INCOMP;
            versionChecked = true;
        }
        KvPcieDeviceInfo info;
        if (core->GetDeviceInfo(&info) != KVAPI_OK)
            continue;
        if (!ScanSelects(q, int64_t(info.m_Serial), info.m_PciBus, info.m_PciSlot,
                         info.m_TypeNumber, typeCounter))
            continue;

        KvRef<PcieDevice> found{new PcieDevice(core.release())};
        if (const KVAPI_RESULT r = found->InitPorts(); r != KVAPI_OK) {
            // A describing scan leaves out a card whose ports fail; a search has found its card by
            // now, so the caller gets the error.
            if (!scan)
                return r;
            continue;
        }
        if (ScanDeliver(q, found.Detach(), count))
            return KVAPI_OK;
    }
    return ScanEnd(q, *count);
}

PcieDevice::PcieDevice(KvPcieProxyCORE* core)
    : Device(KV_CAT_PCI, nullptr, core)
{
}

KVAPI_RESULT PcieDevice::CreateChannelDevice(Device** device, uint8_t flags)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvPcieProxyCORE* core = nullptr;
    if (const KVAPI_RESULT r = m_Core->CreateCoreProxy(&core, flags); KvapiFailed(r))
        return r;
    auto* created = new PcieDevice(core);
    // The new device owns the core by now, so releasing it is the whole cleanup, and *device stays
    // untouched on failure.
    if (const KVAPI_RESULT r = created->InitPorts(); KvapiFailed(r)) {
        created->Release();
        return r;
    }
    *device = created;
    return KVAPI_OK;
}

int PcieDevice::LastFirmwareVersion()
{
    KvFirmwareReleaseInfo record;
    // A result below 4096 counts as usable even when it is not KVAPI_OK.
    return GetFirmwareReleaseInfo(&record, false) < 4096 ? record.m_Version : -1;
}

KVAPI_RESULT PcieDevice::ReadDescriptor()
{
    KvPcieDeviceInfo info;
    if (m_Core == nullptr)
        return KVAPI_E_DEV_DRIVER;
    if (const KVAPI_RESULT r = m_Core->GetDeviceInfo(&info); r != KVAPI_OK)
        return r;
    m_Info = info;
    m_Serial = int64_t(info.m_Serial);
    m_TypeNumber = info.m_TypeNumber;
    m_DeviceId = info.m_DeviceId;
    m_FirmwareVersion = info.m_FirmwareVersion;
    m_FirmwareVariant = info.m_FirmwareVariant;
    m_NewestFirmwareVersion = info.m_NewestFirmwareVersion;
    m_FirmwareStatus = info.m_FirmwareStatus;
    m_FamilyWords[0] = info.m_Word48;
    m_FamilyWords[1] = info.m_Byte52;
    m_FamilyWords[2] = info.m_Byte56;
    m_FamilyWords[3] = info.m_Byte60;
    m_FamilyWords[4] = info.m_Byte64;
    m_HwRevision = info.m_Revision;
    m_SubType = info.m_SubType;
    return KVAPI_OK;
}

KVAPI_RESULT PcieDevice::GetDescriptor(DeviceDescriptor* d)
{
    // The PCI fields are filled in even when the base class reports an error, whose code is still
    // returned. They are only as current as the last ReadDescriptor.
    const KVAPI_RESULT r = Device::GetDescriptor(d);
    if (d == nullptr)
        return r;
    d->m_DeviceId = m_Info.m_DeviceId;
    d->m_VendorId = m_Info.m_VendorId;
    d->m_SubVendorId = m_Info.m_SubVendorId;
    d->m_SubSystemId = m_Info.m_SubSystemId;
    d->m_PciBus = m_Info.m_PciBus;
    d->m_PciSlot = m_Info.m_PciSlot;
    for (int i = 0; i < 7; i++)
        d->m_PcieInfo[i] = m_Info.m_Ext[i];
    return r;
}

} // namespace Kvapi
