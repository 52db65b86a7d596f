/*
 * Finds the PCIe cards by probing driver nodes and implements the device object for each one.
 * Create opens node after node, compares its device info with the request and passes a matching
 * core proxy to a new PcieDevice, which then owns it. ReadDescriptor fills m_Info from that core,
 * and GetDescriptor later adds those PCI values to the base class result. The remaining methods
 * check that the block they need is there, answer KVAPI_E_NOT_SUPPORTED if it is not, and convert
 * between its raw values and the public units. InitPorts caches the genlock references that
 * GetGenlockRefs and GetClockCount work from.
 */
#include "Device/Pcie/PcieDevice.h"

#include <cmath>
#include <memory>

#include "Common/DeviceScanMode.h"
#include "Device/Core/DeviceScanSelect.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Board/KvProxyCLKCNT.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"
#include "Proxy/Board/KvProxyGENLOCKCTRL.h"
#include "Proxy/Board/KvProxyKA.h"
#include "Device/Hal/PortNwBlock.h"
#include "Proxy/Network/KvProxyNw.h"
#include "Proxy/Board/KvProxyTODCLKCTRL.h"

namespace Kvapi {

namespace {

using VersionQuery = KVAPI_RESULT (*)(int, DriverVersion*);

// Asks the nodes in ascending order and stops at the first that answers. If none does, the version
// is reset, so the caller never sees values left by a failed query.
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

constexpr double kMicro = 1000000.0;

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
    // Without any answering node there is nothing to probe; a describing scan and a search for one
    // device report this with different codes.
    if (GetDriverVersion(&version) != KVAPI_OK)
        return scan ? KVAPI_E_NO_DEVICE : KVAPI_E_NO_SUCH_DEVICE;
    if (!waive && CheckDriverVersion(version) != KVAPI_OK)
        return KVAPI_E_DRIVER_INCOMP;

    const ScanRequest q{mode, room, descriptors, device, pciBus, pciSlot, typeNumber, index,
                        serial};
    // When a device is to be handed out, the version is also checked through the opened core, once
    // for the first node that opens. A describing scan relies on the check above, and waive skips
    // both.
    bool versionChecked = false;
    std::unique_ptr<KvPcieProxyCORE> core;
    for (int node = 0; node < MaxNodeCount(); node++) {
        // A proxy that was not handed over is used again for the next node; a new one is made only
        // after release has emptied the pointer.
        if (!core)
            core = std::make_unique<KvPcieProxyCORE>();
        if (core->Open(node, true) != KVAPI_OK)
            continue;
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
        // Gets typeCounter along with the request, so that a search by type number and index can
        // count the matching cards across nodes.
        if (!ScanSelects(q, int64_t(info.m_Serial), info.m_PciBus, info.m_PciSlot,
                         info.m_TypeNumber, typeCounter))
            continue;

        // The new device takes the core over, which is why it is released here. A true result ends
        // the scan with the code in r; otherwise the loop goes on to the next node.
        if (KVAPI_RESULT r; ScanInitDeliver(q, new PcieDevice(core.release()), count, &r))
            return r;
    }
    return ScanEnd(q, *count);
}

PcieDevice::PcieDevice(KvPcieProxyCORE* core)
    : Device(KV_CAT_PCI, nullptr, core)
{
}

// The new device gets a core proxy of its own, created from this one, so the two do not share
// ownership of m_Core.
KVAPI_RESULT PcieDevice::CreateChannelDevice(Device** device, uint8_t flags)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::unique_ptr<KvPcieProxyCORE> core;
    if (const KVAPI_RESULT r = m_Core->CreateCoreProxy(&core, flags); KvapiFailed(r))
        return r;
    return HandOutChannelDevice(new PcieDevice(core.release()), device);
}

KVAPI_RESULT PcieDevice::InitPorts()
{
    if (const KVAPI_RESULT r = Device::InitPorts(); r != KVAPI_OK)
        return r;
    // Emptied first, because GetGenlockRefs would otherwise answer from the old cache. It runs
    // after the base class has set up the ports, as the list depends on their capabilities. A card
    // that gives no references still initialises, with an empty cache.
    m_GenlockRefs.clear();
    std::vector<KvGenlockRef> refs;
    if (GetGenlockRefs(&refs) == KVAPI_OK)
        m_GenlockRefs = std::move(refs);
    return KVAPI_OK;
}

// Accepts any result below 4096 as usable, not just KVAPI_OK; from 4096 up the version is unknown
// and -1 is returned.
int PcieDevice::LastFirmwareVersion()
{
    KvFirmwareReleaseInfo record;
    return GetFirmwareReleaseInfo(&record, false) < 4096 ? record.m_Version : -1;
}

// Copies nothing until the query has succeeded, so a failure leaves the previous values in place.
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

// The PCI fields are added even if the base class reports an error, whose code is still returned.
// They come from m_Info, so ReadDescriptor has to run first.
KVAPI_RESULT PcieDevice::GetDescriptor(DeviceDescriptor* d)
{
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

// --- Fail-safe and clocks -------------------------------------------------------------

KVAPI_RESULT PcieDevice::CheckFailsafe(int port, bool config)
{
    // The capability and the keep-alive block are both required. Callers may use m_KeepAlive
    // without a test of their own once this has returned KVAPI_OK.
    if (!GetPortCaps(port).Has(CAP_FAILSAFE) || m_KeepAlive == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (!config)
        return KVAPI_OK;
    // Reading or changing the configuration also needs the port's setting to be true; a setting
    // that cannot be read counts as not set.
    int value = -1;
    if (GetIoConfigValue(port, IOCONFIG_FAILSAFE, &value) != KVAPI_OK || value != IOCONFIG_TRUE)
        return KVAPI_E_CONFIG;
    return KVAPI_OK;
}

KVAPI_RESULT PcieDevice::GetFailsafeAlive(int port, bool* alive)
{
    if (alive == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = CheckFailsafe(port, false); r != KVAPI_OK)
        return r;
    bool enable = false;
    int32_t timeout = 0;
    // The block reports its three values together; enable and timeout are dropped here.
    return m_KeepAlive->GetStatus(&enable, &timeout, alive);
}

KVAPI_RESULT PcieDevice::GetFailsafeConfig(int port, bool* enable, int* timeout)
{
    if (enable == nullptr || timeout == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = CheckFailsafe(port, true); r != KVAPI_OK)
        return r;
    bool alive = false;
    int32_t t = 0;
    const KVAPI_RESULT r = m_KeepAlive->GetStatus(enable, &t, &alive);
    // The timeout goes through a local, so the caller's value changes only on success.
    if (r == KVAPI_OK)
        *timeout = t;
    return r;
}

KVAPI_RESULT PcieDevice::SetFailsafeAlive(int port)
{
    if (const KVAPI_RESULT r = CheckFailsafe(port, false); r != KVAPI_OK)
        return r;
    return m_KeepAlive->Trigger();
}

KVAPI_RESULT PcieDevice::SetFailsafeConfig(int port, uint8_t enable, int timeout)
{
    if (const KVAPI_RESULT r = CheckFailsafe(port, true); r != KVAPI_OK)
        return r;
    return m_KeepAlive->SetConfig(enable, timeout);
}

KVAPI_RESULT PcieDevice::GetRefClkCnt(uint32_t* count)
{
    return Device::GetRefClkCnt(count);
}

KVAPI_RESULT PcieDevice::GetRefClkCnt64(uint64_t* count)
{
    return Device::GetRefClkCnt64(count);
}

// Looks the id up in the genlock references and reads the counter for that reference's clock kind:
// 0 selects m_FracClk, 1 selects m_NonFracClk. Any other kind, or a card without that counter,
// gives KVAPI_E_NOT_SUPPORTED, while an unknown id gives KVAPI_E_NOT_FOUND.
KVAPI_RESULT PcieDevice::GetClockCount(int id, int32_t* count)
{
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::vector<KvGenlockRef> refs;
    if (const KVAPI_RESULT r = GetGenlockRefs(&refs); r != KVAPI_OK)
        return r;
    for (const KvGenlockRef& ref : refs) {
        if (ref.m_Id != id)
            continue;
        KvProxyCLKCNT* counter = ref.m_ClockKind == 0   ? m_FracClk
                                 : ref.m_ClockKind == 1 ? m_NonFracClk
                                                        : nullptr;
        if (counter == nullptr)
            return KVAPI_E_NOT_SUPPORTED;
        int32_t second = 0;
        return counter->GetCounters(count, &second);
    }
    return KVAPI_E_NOT_FOUND;
}

// --- IKvaDevice -------------------------------------------------------------------------

KVAPI_RESULT PcieDevice::GetPciIds(PciIdentity*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT PcieDevice::GetGenlockStatus(GenlockStatusRecord* status)
{
    if (m_Genlock == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    GenlockStatus s;
    if (const KVAPI_RESULT r = m_Genlock->GetStatus(&s); r != KVAPI_OK)
        return r;
    status->m_State = s.m_state;
    status->m_VidStd = s.m_vidStd1;
    status->m_Word2 = s.m_vidStd2;
    status->m_Time = s.m_time;
    status->m_Last = s.m_c;
    return KVAPI_OK;
}

KVAPI_RESULT PcieDevice::PortLinkStatus(int port, bool* flag, int* state)
{
    // Opened for this one query; nw is reached through af and must not be used after af goes out
    // of scope.
    KvAf af;
    KvProxyNw* nw = nullptr;
    if (const KVAPI_RESULT r = OpenPortNwBlock(af, m_Core, port, &nw); r != KVAPI_OK)
        return r;
    return nw->GetLinkStatus(flag, state);
}

// Reads into locals first, so the outputs stay unchanged on failure. The state is the index into
// the table: 5 gives code 6, 6 gives 0, 7 gives 7, and a state outside the table, such as 9, gives
// 0.
KVAPI_RESULT PcieDevice::GetNwSpeed(int port, uint8_t* flag, int* speed)
{
    if (flag == nullptr || speed == nullptr)
        return KVAPI_E_INVALID_ARG;
    bool f = false;
    int state = 0;
    if (const KVAPI_RESULT r = PortLinkStatus(port, &f, &state); r != KVAPI_OK)
        return r;
    *flag = f ? 1 : 0;
    // The codes skip state 6, which is no speed.
    static const int kSpeeds[] = {1, 2, 3, 4, 5, 6, 0, 7, 8};
    *speed = state >= 0 && state < int(std::size(kSpeeds)) ? kSpeeds[state] : 0;
    return KVAPI_OK;
}

// Whether the link is up is decided from the state alone; the flag that GetNwSpeed passes on is
// dropped.
KVAPI_RESULT PcieDevice::GetNwLinkStatus(int port, int* state, bool* up)
{
    if (state == nullptr || up == nullptr)
        return KVAPI_E_INVALID_ARG;
    bool flag = false;
    if (const KVAPI_RESULT r = PortLinkStatus(port, &flag, state); r != KVAPI_OK)
        return r;
    // Every state but the one without a speed is a link.
    *up = *state != KvProxyNw::LinkStateUnknown;
    return KVAPI_OK;
}

KVAPI_RESULT PcieDevice::GetTime(SecNsTime* time)
{
    if (time == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_Core == nullptr || m_Core->GetTod() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Core->GetTod()->GetTime(time);
}

KVAPI_RESULT PcieDevice::GetTodClockState(KvTodClockStatus* state)
{
    if (m_TodClk == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_TodClk->GetStatus(state);
}

// The controller holds the frequency as an integer in millionths of the returned unit: 148500000
// becomes 148.5. The second value it reports is not used.
KVAPI_RESULT PcieDevice::GetGenlockRefFreq(int index, double* mhz)
{
    if (m_Genlock == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (index < 0 || mhz == nullptr)
        return KVAPI_E_INVALID_ARG;
    int32_t first = 0;
    uint64_t value = 0;
    if (const KVAPI_RESULT r = m_Genlock->GetParams5(index, &first, &value); r != KVAPI_OK)
        return r;
    *mhz = first / kMicro;
    return KVAPI_OK;
}

KVAPI_RESULT PcieDevice::GetGenlockRefs(std::vector<KvGenlockRef>* refs)
{
    if (m_Genlock == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (refs == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Only InitPorts fills this cache. With one entry or none the controller is asked again on
    // each call.
    if (m_GenlockRefs.size() > 1) {
        *refs = m_GenlockRefs;
        return KVAPI_OK;
    }
    std::vector<GenlockEntry> entries;
    if (const KVAPI_RESULT r = m_Genlock->GetAllEntries(&entries); r != KVAPI_OK)
        return r;
    // Collects the SDI and ASI outputs as port numbers from 1, so port index 0 is listed as 1.
    // Every reference gets the same list.
    std::vector<int32_t> outputs;
    for (int p = 0; p < PortCount(); p++) {
        const KvCaps caps = GetPortCaps(p);
        if (caps.Has(CAP_OUTPUT) && (caps.Has(CAP_SDI) || caps.Has(CAP_ASI)))
            outputs.push_back(p + 1);
    }
    // Cleared only after the entries were read, so a failed read leaves the caller's list as it
    // was.
    refs->clear();
    for (const GenlockEntry& e : entries)
        refs->push_back(KvGenlockRef{e.m_id, e.m_flag, double(e.m_value) / kMicro,
                                     e.m_a / kMicro, e.m_b / kMicro, outputs});
    return KVAPI_OK;
}

KVAPI_RESULT PcieDevice::GetLoopStatus(uint8_t*, int*, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT PcieDevice::SetNwSpeed(int, uint8_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT PcieDevice::SetGenlock(uint8_t enable, int value)
{
    if (m_Genlock == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // The unsigned comparison also rejects negative values, which turn into very large ones. The
    // range is checked even when enable is 0 and the value has no effect.
    if (unsigned(value) > 1023)
        return KVAPI_E_INVALID_ARG;
    // Each step from the centre is 97656.25, and the sum is cut to an integer after adding 0.5:
    // 511 gives 0, 512 gives 97656 and 1023 gives 50000000. Disabling sends an offset of 0.
    const int offset =
        enable != 0 ? int(std::trunc((value - 511) * 100000000.0 * (1.0 / 1024) + 0.5)) : 0;
    // The index -1 marks this as the offset; SetGenlockRefFreq uses the same call with an index of
    // 0 or more.
    return m_Genlock->SetParams6(-1, offset);
}

// The reverse of GetGenlockRefFreq: 148.5 is stored as 148500000, the added 0.5 rounding positive
// values to the nearest integer. The range has to be checked before the cast, because converting a
// double that does not fit into an int is undefined.
KVAPI_RESULT PcieDevice::SetGenlockRefFreq(int index, double mhz)
{
    if (m_Genlock == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    const double v = mhz * kMicro + 0.5;
    // Written so that NaN fails too.
    if (index < 0 || !(v <= 2147483647.0 && v >= -2147483648.0))
        return KVAPI_E_INVALID_ARG;
    return m_Genlock->SetParams6(index, int(v));
}

} // namespace Kvapi
