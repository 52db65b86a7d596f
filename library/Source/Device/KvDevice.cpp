/*
 * Gives callers one handle over two device implementations, m_Device and m_Bb2, and forwards each
 * request to whichever is held. An attach call lets a scan fill one of the two holders, then
 * FinishAttach either releases what was received or reads the descriptors and folds the firmware
 * status into the result. Detaching ends the event subscriptions before the device goes. Ports
 * count from 1 at this surface and mostly from 0 below it, so the conversion happens at the
 * forwarding call. m_Descriptor and m_HwFuncs cache the device's description and are refreshed on
 * attach and after SetIoConfig.
 */
#include "KvDevice.h"

#include <algorithm>
#include <cstring>

#include "Bb2/KvBb2Device.h"
#include "Caps/CapabilityTable.h"
#include "Caps/IoConfigTable.h"
#include "Common/DeviceScanMode.h"
#include "Common/IpNetwork.h"
#include "Device/Core/Device.h"
#include "Device/Core/DeviceScanDispatch.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Core/KvEventWatcherRegistry.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Pcie/PcieDevice.h"
#include "Device/Hal/PortNwBlock.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Network/KvProxyNw.h"
#include "Xp/Net/IXpNetwork.h"

namespace Kvapi {

namespace {

// The bits a device subscription may carry.
constexpr uint32_t DeviceEventBits = 0x8000001C;

// The capabilities of a port (1-based) of whichever implementation is held.
KvCaps PortCaps(const Device* device, const KvBb2Device* bb2, int port)
{
    // Both implementations take a 0-based index here, so port 1 asks for index 0. With neither
    // held the result is a default KvCaps.
    if (device != nullptr)
        return device->GetPortCaps(port - 1);
    return bb2 != nullptr ? bb2->GetPortCaps(port - 1) : KvCaps();
}

// The MAC address of a port through the network function block of a PCIe core.
bool CoreMacAddress(Device& device, int portIndex, uint8_t mac[6])
{
    KvAf af;
    KvProxyNw* nw = nullptr;
    // The && matters: nw is still null unless OpenPortNwBlock succeeded, so the MAC address is
    // asked for only after that.
    return OpenPortNwBlock(af, device.GetCoreProxy(), portIndex, &nw) == KVAPI_OK &&
           nw->GetMacAddress(mac) == KVAPI_OK;
}

} // namespace

// Out of line: the holder of the classic device releases an object the header only declares.
KvDevice::KvDevice() = default;

KvDevice::~KvDevice()
{
    // The result is dropped because destroying a handle that holds nothing is normal. A held
    // device still gets its subscriptions ended first.
    KvDevice::DoDetach();
}

int KvDevice::Category()
{
    // Tests the holders directly rather than IsAttached, and answers -1 when both are empty.
    if (m_Device)
        return m_Device->Category();
    return m_Bb2 != nullptr ? m_Bb2->Category() : -1;
}

int KvDevice::FirmwareVersion()
{
    if (!IsAttached())
        return -1;
    // Once IsAttached holds, an empty m_Bb2 is taken to mean that m_Device is set. The methods
    // below rely on the same rule before they dereference m_Device.
    return m_Bb2 != nullptr ? m_Bb2->FirmwareVersion() : m_Device->FirmwareVersion();
}

int KvDevice::LastFirmwareVersion()
{
    if (!IsAttached())
        return -1;
    return m_Bb2 != nullptr ? m_Bb2->LastFirmwareVersion() : m_Device->LastFirmwareVersion();
}

int KvDevice::FirmwareStatus()
{
    // An m_Bb2 device has no status of this kind, so it gives the same -1 as a detached handle.
    if (!IsAttached() || m_Bb2 != nullptr)
        return -1;
    // Cards of the new PCIe driver judge their firmware from the flash's release record.
    if (auto* pcie = dynamic_cast<PcieDevice*>(m_Device.Get()))
        return pcie->GetFirmwareStatus();
    return m_Device->FirmwareStatus();
}

int KvDevice::TypeNumber()
{
    if (!IsAttached())
        return -1;
    return m_Bb2 != nullptr ? m_Bb2->GetTypeNumber() : m_Device->TypeNumber();
}

bool KvDevice::HasCaps(int port, const KvCaps& caps)
{
    if (!IsAttached())
        return false;
    // All requested bits must be present: the port's bits are masked with caps and compared with
    // caps. Asking for input and output on a port that has only input leaves input, which differs,
    // so the answer is false.
    return KvCaps::Equals(KvCaps::And(PortCaps(m_Device.Get(), m_Bb2.get(), port), caps), caps);
}

KVAPI_RESULT KvDevice::Dispatch(int mode, bool internalCaller, int pciBus, int pciSlot,
                                int typeNumber, int index, int64_t serial,
                                const uint8_t* address, bool skipDriverCheck,
                                bool networkDevices, bool nics)
{
    // The scan writes straight into m_Device and m_Bb2, so a device that is already held must stop
    // it here.
    if (IsAttached())
        return KVAPI_E_ATTACHED;
    int count = 0;
    // Room 0 and a null descriptor array mean that nothing is described; what the scan yields is
    // the device placed in one of the two holders.
    return DeviceScanDispatch(mode, internalCaller, 0, &count, nullptr, m_Device.Receive(),
                              &m_Bb2, pciBus, pciSlot, typeNumber, index, serial, address,
                              skipDriverCheck, networkDevices, nics, 0);
}

KVAPI_RESULT KvDevice::AttachToSerial(int64_t serial)
{
    // Network devices join the scan only for serials in this range: 8150000000 turns them on,
    // 8200000000 does not.
    const bool network = serial >= 8100000000LL && serial <= 8199999999LL;
    const KVAPI_RESULT r =
        Dispatch(SCAN_BY_SERIAL, false, -1, -1, -1, 0, serial, nullptr, false, network, false);
    // FinishAttach detaches on failure, so an "already attached" result must not reach it, or the
    // device held before this call would be dropped.
    return r == KVAPI_E_ATTACHED ? r : FinishAttach(r);
}

KVAPI_RESULT KvDevice::AttachToType(int typeNumber, int index)
{
    // The index selects among devices of the same type. Network devices and network adapters both
    // stay out of this scan.
    const KVAPI_RESULT r =
        Dispatch(SCAN_BY_TYPE, false, -1, -1, typeNumber, index, -1, nullptr, false, false, false);
    return r == KVAPI_E_ATTACHED ? r : FinishAttach(r);
}

KVAPI_RESULT KvDevice::AttachToIpAddr(const uint8_t address[4])
{
    const KVAPI_RESULT r =
        Dispatch(SCAN_BY_IP, false, -1, -1, -1, 0, -1, address, false, true, false);
    return r == KVAPI_E_ATTACHED ? r : FinishAttach(r);
}

KVAPI_RESULT KvDevice::AttachToSlot(int bus, int slot)
{
    if (IsAttached())
        return KVAPI_E_ATTACHED;
    int count = 0, counter = 0;
    // This path calls the two card families itself instead of going through Dispatch. The second
    // is tried only when the first reports no such device, so another failure, such as an
    // incompatible driver, is kept and not masked by the second attempt.
    KVAPI_RESULT r = KvaDevice::Create(SCAN_BY_SLOT, 0, 0, &count, nullptr, m_Device.Receive(),
                                       bus, slot, -1, 0, &counter, -1, false);
    if (r == KVAPI_E_NO_SUCH_DEVICE)
        r = PcieDevice::Create(SCAN_BY_SLOT, 0, 0, &count, nullptr, m_Device.Receive(), bus, slot,
                               -1, 0, &counter, -1, false);
    return FinishAttach(r);
}

KVAPI_RESULT KvDevice::FinishAttach(KVAPI_RESULT dispatched)
{
    // Results up to 4095 count as success, but only if the scan also left a device in a holder. In
    // the other cases whatever was received is released, and every failure except an incompatible
    // driver is reported as KVAPI_E_NO_SUCH_DEVICE.
    if (dispatched == KVAPI_E_DRIVER_INCOMP || dispatched > 4095 || !IsAttached()) {
        DoDetach();
        return dispatched == KVAPI_E_DRIVER_INCOMP ? dispatched : KVAPI_E_NO_SUCH_DEVICE;
    }
    // The status tests below read m_Descriptor, which until this call still describes an earlier
    // device or none.
    RefreshDescriptors();
    // The firmware status outranks the scan's own success code: for 5 or 4 the caller sees the
    // firmware result and the dispatched value is lost.
    if (m_Descriptor.m_FirmwareStatus == 5)
        return KVAPI_OK_OBSOLETE_FW;
    if (m_Descriptor.m_FirmwareStatus == 4)
        return KVAPI_OK_TAINTED_FW;
    return dispatched;
}

KVAPI_RESULT KvDevice::Detach()
{
    return DoDetach();
}

KVAPI_RESULT KvDevice::DoDetach()
{
    if (!m_Device && m_Bb2 == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // Subscriptions were made with raw pointers to the held device, so they must end before the
    // holders are reset below.
    for (void* handle : m_Watchers)
        KvEventWatcherRegistry::Instance().Unsubscribe(handle);
    // The handles are void once unsubscribed. m_Descriptor, unlike the two lists, is not cleared
    // and keeps the last device's values until the next refresh.
    m_Watchers.clear();
    m_HwFuncs.clear();
    m_Device.Reset();
    m_Bb2.reset();
    return KVAPI_OK;
}

KVAPI_RESULT KvDevice::GetDescriptor(DeviceDescriptor* descriptor)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (descriptor == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_Bb2 != nullptr)
        return m_Bb2->GetDescriptor(descriptor);
    return m_Device->GetDescriptor(descriptor);
}

void KvDevice::RefreshDescriptors()
{
    GetDescriptor(&m_Descriptor);
    // The clamp keeps a negative port count from turning into a huge size_t, and caps the list at
    // Device::MaxPortCount.
    const int ports = std::clamp(m_Descriptor.m_NumPorts, 0, Device::MaxPortCount);
    m_HwFuncs.assign(size_t(ports), HwFunctionDescriptor{});
    int count = 0;
    GetHwFuncDescs(ports, &count, m_HwFuncs.data());
}

int KvDevice::NumPorts() const
{
    // With nothing held the count is 0, which makes CheckPort refuse every port.
    if (m_Device)
        return m_Device->NumPorts();
    return m_Bb2 != nullptr ? m_Bb2->NumPorts() : 0;
}

KVAPI_RESULT KvDevice::CheckPort(int port) const
{
    return port < 1 || port > NumPorts() ? KVAPI_E_NO_SUCH_PORT : KVAPI_OK;
}

bool KvDevice::ReadIpPortAddresses(int port, HwFunctionDescriptor& f)
{
    uint8_t mac[6] = {};
    // A device with a HAL is asked only through it; if that call fails, the core proxy is not
    // tried as a second source. The caller must have made sure that m_Device is set.
    if (IKvHal* hal = m_Device->GetHal(); hal != nullptr) {
        if (hal->GetMacAddress(port - 1, mac) != KVAPI_OK)
            return false;
    } else if (!m_Device->HasCoreProxy() || !CoreMacAddress(*m_Device, port - 1, mac)) {
        return false;
    }
    // f.m_Device must already be filled, since its addresses serve as defaults. They stay in place
    // wherever the host adapter lookups below find nothing.
    std::memcpy(f.m_Mac, mac, 6);
    std::memcpy(f.m_Ip, f.m_Device.m_Ip, 4);
    std::memcpy(f.m_IpV6[0], f.m_Device.m_IpV6[0], 16);
    // An all-zero MAC address cannot identify a host adapter, so the defaults are wiped and the
    // port is reported without addresses. This still counts as success.
    if (std::all_of(mac, mac + 6, [](uint8_t b) { return b == 0; })) {
        std::memset(f.m_Ip, 0, sizeof f.m_Ip);
        std::memset(f.m_IpV6, 0, sizeof f.m_IpV6);
        return true;
    }
    uint8_t address[16] = {}, netmask[16] = {}, gateway[16] = {};
    int ifIndex = 0;
    // The host's adapter with this MAC address supplies the IPv4 address. The netmask, gateway and
    // interface index are required by the call but not used.
    if (NwGetAdapterIpAddress(mac, 0, ADDR_KIND_IPV4, address, netmask, gateway, &ifIndex) ==
        KVAPI_OK)
        std::memcpy(f.m_Ip, address, 4);
    // Only a successful lookup moves slot on, so addresses are packed from the front. With no
    // link-local address, a unique-local one lands in entry 0 and replaces the default; up to
    // three entries are written.
    int slot = 0;
    for (const int kind : {ADDR_KIND_LINK_LOCAL, ADDR_KIND_UNIQUE_LOCAL, ADDR_KIND_OTHER}) {
        // The buffer is shared by all lookups, so clearing it keeps bytes of the previous address
        // out of the next one.
        std::memset(address, 0, sizeof address);
        if (NwGetAdapterIpAddress(mac, 0, kind, address, netmask, gateway, &ifIndex) == KVAPI_OK)
            std::memcpy(f.m_IpV6[slot++], address, 16);
    }
    return true;
}

KVAPI_RESULT KvDevice::GetHwFuncDescs(int room, int* count, HwFunctionDescriptor* functions)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (count == nullptr || room < 0 || (room > 0 && functions == nullptr))
        return KVAPI_E_INVALID_ARG;
    *count = 0;
    const int ports = NumPorts();
    int written = 0;
    // The loop runs on after room is used up, so that *count reports the full number of ports.
    // With 4 ports and room 2, two entries are written, *count is 4 and the result is
    // KVAPI_E_BUF_TOO_SMALL. Room 0 with a null array therefore works as a size query.
    for (int p = 1; p <= ports; p++) {
        if (written < room) {
            HwFunctionDescriptor& f = functions[written++];
            // The array belongs to the caller and may hold old values, which a partly filled entry
            // would otherwise keep.
            f = HwFunctionDescriptor{};
            if (const KVAPI_RESULT r = GetDescriptor(&f.m_Device); r != KVAPI_OK)
                return r;
            f.m_Port = p;
            f.m_PortClass = ClassifyPort(p);
            f.m_Caps = PortCaps(m_Device.Get(), m_Bb2.get(), p);
            // A new-generation device has neither a HAL nor a core proxy to ask for the
            // port's MAC address: its IP port is listed without host-interface addresses.
            if (f.m_Caps.Has(CAP_IP) && m_Device)
                ReadIpPortAddresses(p, f);
        }
        ++*count;
    }
    // Inputs and outputs are numbered separately from 0 in port order: input, output, input gives
    // 0, 0, 1. Every other class gets -1.
    int inputs = 0, outputs = 0;
    for (int i = 0; i < written; i++) {
        HwFunctionDescriptor& f = functions[i];
        f.m_ClassIndex = f.m_PortClass == KV_PORT_INPUT    ? inputs++
                         : f.m_PortClass == KV_PORT_OUTPUT ? outputs++
                                                           : -1;
    }
    return *count > room ? KVAPI_E_BUF_TOO_SMALL : KVAPI_OK;
}

int KvDevice::ClassifyPort(int port)
{
    if (port < 1 || !IsAttached() || port > NumPorts())
        return KV_PORT_INVALID;
    const KvCaps caps = PortCaps(m_Device.Get(), m_Bb2.get(), port);
    // IP wins over output and output over input. For a port with both directions this is only a
    // fallback, used when the configured direction is none of the values handled below.
    const int byCaps = caps.Has(CAP_IP)       ? KV_PORT_IP
                       : caps.Has(CAP_OUTPUT) ? KV_PORT_OUTPUT
                       : caps.Has(CAP_INPUT)  ? KV_PORT_INPUT
                                                 : KV_PORT_NONE;
    // A port whose role is fixed is settled by its capabilities. One that can be disabled, loop
    // through, double its output or change direction needs its current IO configuration read.
    const bool both = caps.Has(CAP_INPUT) && caps.Has(CAP_OUTPUT);
    if (!caps.Has(CAP_DBLBUF) && !caps.Has(CAP_LOOPTHR) && !caps.Has(CAP_DISABLED) && !both)
        return byCaps;
    int value, subValue;
    if (GetIoConfig(port, IOCONFIG_IODIR, value, subValue) != KVAPI_OK)
        return KV_PORT_INVALID;
    if (value == IOCONFIG_DISABLED)
        return KV_PORT_NONE;
    if (value == IOCONFIG_INPUT)
        return KV_PORT_INPUT;
    // Only an output looks at the sub-value, which separates double-buffer and loop-through ports
    // from plain outputs.
    if (value == IOCONFIG_OUTPUT)
        return subValue == IOCONFIG_DBLBUF    ? KV_PORT_DBLBUF
               : subValue == IOCONFIG_LOOPTHR ? KV_PORT_LOOPTHR
                                              : KV_PORT_OUTPUT;
    return byCaps;
}

// ---- identity, sensors and attributes -------------------------------------------------

KVAPI_RESULT KvDevice::GetFirmwareVersion(int& version)
{
    version = FirmwareVersion();
    // A negative version doubles as the sign that nothing is attached, following the -1 that
    // FirmwareVersion returns.
    return version < 0 ? KVAPI_E_NOT_ATTACHED : KVAPI_OK;
}

KVAPI_RESULT KvDevice::GetFirmwareVariant(int& variant)
{
    variant = !IsAttached()     ? -1
              : m_Bb2 != nullptr ? m_Bb2->FirmwareVariant()
                                 : m_Device->FirmwareVariant();
    return variant < 0 ? KVAPI_E_NOT_ATTACHED : KVAPI_OK;
}

KVAPI_RESULT KvDevice::GetLastFirmwareVersion(int& version)
{
    // Attachment is tested explicitly here, so a negative version from an attached device is still
    // handed over with KVAPI_OK.
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    version = LastFirmwareVersion();
    return KVAPI_OK;
}

KVAPI_RESULT KvDevice::GetDriverVersion(int& major, int& minor, int& patch, int& build)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Device)
        return m_Device->GetDriverVersion(&major, &minor, &patch, &build);
    // The m_Bb2 call fills an array. The -1 presets reach the caller if it fails without writing,
    // because the four values are copied whatever the result.
    int version[4] = {-1, -1, -1, -1};
    const KVAPI_RESULT r = m_Bb2->GetDriverVersion(version);
    major = version[0];
    minor = version[1];
    patch = version[2];
    build = version[3];
    return r;
}

KVAPI_RESULT KvDevice::GetDeviceAttribute(int id, int& value)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    return m_Bb2 != nullptr ? m_Bb2->GetDeviceAttribute(id, &value)
                            : m_Device->GetDeviceAttribute(id, &value);
}

KVAPI_RESULT KvDevice::GetAttribute(int port, int id, int& value)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // Port -1 addresses the device as a whole and must be handled before CheckPort, which would
    // refuse it. This path also skips the firmware status check.
    if (port == -1)
        return m_Bb2 != nullptr ? m_Bb2->GetAttribute(-1, id, &value)
                                : m_Device->GetDeviceAttribute(id, &value);
    if (const KVAPI_RESULT r = CheckPort(port); r != KVAPI_OK)
        return r;
    // m_Bb2 takes the 1-based port as it is, while m_Device below takes it 0-based: port 3 goes on
    // as 3 here and as 2 there.
    if (m_Bb2 != nullptr)
        return m_Bb2->GetAttribute(port, id, &value);
    if (const KVAPI_RESULT r = m_Device->CheckFirmwareStatus(); r != KVAPI_OK)
        return r;
    return m_Device->GetAttribute(port - 1, id, &value);
}

KVAPI_RESULT KvDevice::GetAttributeForModPars(int port, int id, const ModParsData* pars,
                                              int& value)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r = CheckPort(port); r != KVAPI_OK)
        return r;
    // The modulation parameters play no part for m_Bb2, so the answer equals that of GetAttribute
    // for the same port.
    if (m_Bb2 != nullptr)
        return m_Bb2->GetAttribute(port, id, &value);
    if (const KVAPI_RESULT r = m_Device->CheckFirmwareStatus(); r != KVAPI_OK)
        return r;
    return m_Device->GetAttributeForPars(port - 1, id, pars, &value);
}

KVAPI_RESULT KvDevice::GetTemperature(int sensor, int& value)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // Sensors count from 1 and are passed on unconverted. The upper limit is left to the device.
    if (sensor < 1)
        return KVAPI_E_INVALID_PORT;
    return m_Bb2 != nullptr ? m_Bb2->GetTemperature(sensor, &value)
                            : m_Device->GetTemperature(sensor, &value);
}

KVAPI_RESULT KvDevice::GetFanSpeed(int fan, int& value)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (fan < 1)
        return KVAPI_E_INVALID_PORT;
    if (m_Bb2 != nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Device->GetFanState(fan, &value);
}

KVAPI_RESULT KvDevice::LedControl(int state)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (state > 5)
        return KVAPI_E_INVALID_MODE;
    if (m_Bb2 != nullptr)
        return m_Bb2->SetLed(state);
    if (m_Device->TypeNumber() == 947 || m_Device->TypeNumber() == 963)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Device->LedControl(state);
}

// ---- IO configuration ------------------------------------------------------------------

KVAPI_RESULT KvDevice::GetIoConfig(IoConfigRecord& record)
{
    // A failed read leaves the caller's values as they were.
    int value = record.m_Value, subValue = record.m_SubValue;
    int64_t extra0 = record.m_ParXtra0, extra1 = record.m_ParXtra1;
    const KVAPI_RESULT r =
        GetIoConfig(record.m_Port, record.m_Group, value, subValue, extra0, extra1);
    record.m_Value = value;
    record.m_SubValue = subValue;
    record.m_ParXtra0 = extra0;
    record.m_ParXtra1 = extra1;
    return r;
}

KVAPI_RESULT KvDevice::GetIoConfig(int port, int group, int& value)
{
    // The full overload only writes to these, so they need no initial value; what it stores in
    // them is dropped.
    int subValue;
    int64_t extra0, extra1;
    return GetIoConfig(port, group, value, subValue, extra0, extra1);
}

KVAPI_RESULT KvDevice::GetIoConfig(int port, int group, int& value, int& subValue)
{
    int64_t extra0, extra1;
    return GetIoConfig(port, group, value, subValue, extra0, extra1);
}

KVAPI_RESULT KvDevice::GetIoConfig(int port, int group, int& value, int& subValue,
                                   int64_t& extra0)
{
    int64_t extra1;
    return GetIoConfig(port, group, value, subValue, extra0, extra1);
}

KVAPI_RESULT KvDevice::GetIoConfig(int port, int group, int& value, int& subValue,
                                   int64_t& extra0, int64_t& extra1)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // From here on, a check that fails leaves all four outputs at -1. Only the "not attached"
    // result above returns with them untouched.
    value = subValue = -1;
    extra0 = extra1 = -1;
    if (const KVAPI_RESULT r = CheckPort(port); r != KVAPI_OK)
        return r;
    if (m_Device)
        if (const KVAPI_RESULT r = m_Device->CheckFirmwareStatus(); r != KVAPI_OK)
            return r;
    KvCaps groupCaps;
    // The range test comes first, so the name map is consulted only for a group number inside it.
    if (group < 0 || group >= IoConfigCount ||
        GetIoConfigGroupCaps(GetIoConfigNameMap(), group, &groupCaps) != KVAPI_OK)
        return KVAPI_E_INVALID_ARG;
    // One shared capability is enough, unlike HasCaps, which wants all of them. A group meant for
    // inputs or outputs thus fits a port that has either.
    if (KvCaps::And(PortCaps(m_Device.Get(), m_Bb2.get(), port), groupCaps).IsEmpty())
        return KVAPI_E_NOT_SUPPORTED;
    if (m_Bb2 != nullptr) {
        IoConfigRecord record{port, group, -1, -1, -1, -1};
        const KVAPI_RESULT r = m_Bb2->GetIoConfig(record);
        value = record.m_Value;
        subValue = record.m_SubValue;
        extra0 = record.m_ParXtra0;
        extra1 = record.m_ParXtra1;
        return r;
    }
    // The classic call works on uninitialized locals, so they are copied out only on success;
    // after a failure the outputs keep their -1.
    int v, s;
    int64_t e0, e1;
    const KVAPI_RESULT r = m_Device->GetIoConfig(port - 1, group, &v, &s, &e0, &e1);
    if (r == KVAPI_OK) {
        value = v;
        subValue = s;
        extra0 = e0;
        extra1 = e1;
    }
    return r;
}

KVAPI_RESULT KvDevice::SetIoConfig(int port, int group, int value, int subValue, int64_t extra0,
                                   int64_t extra1)
{
    // A single setting is a batch of one, so it passes the same validation and refresh as a list.
    const IoConfigRecord record{port, group, value, subValue, extra0, extra1};
    return SetIoConfig(&record, 1);
}

KVAPI_RESULT KvDevice::SetIoConfig(const IoConfigRecord* records, int count)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (records == nullptr || count < 0)
        return KVAPI_E_INVALID_ARG;
    if (m_Device)
        if (const KVAPI_RESULT r = m_Device->CheckFirmwareStatus(); r != KVAPI_OK)
            return r;
    // An earlier configuration may have changed the number of ports, so the records are checked
    // against a fresh count.
    GetDescriptor(&m_Descriptor);
    const int ports = m_Descriptor.m_NumPorts;
    // The whole list is validated before anything is applied: a bad third record means that the
    // first two are not applied either.
    for (int i = 0; i < count; i++) {
        const IoConfigRecord& rec = records[i];
        if (rec.m_Port < 1 || rec.m_Port > ports)
            return KVAPI_E_NO_SUCH_PORT;
        if (CheckIoConfig(GetIoConfigNameMap(), rec.m_Group, rec.m_Value, rec.m_SubValue) !=
            KVAPI_OK)
            return KVAPI_E_INVALID_ARG;
    }
    const KVAPI_RESULT r = m_Bb2 != nullptr
                               ? m_Bb2->SetIoConfig(std::vector<IoConfigRecord>(records, records + count))
                               : m_Device->SetIoConfig(records, count);
    // The refresh runs whether or not the call succeeded, since a new configuration can change the
    // port count and the ports' classes. m_HwFuncs must be resized before it is filled again, as
    // its size is the room passed on.
    GetDescriptor(&m_Descriptor);
    if (m_Descriptor.m_NumPorts != ports)
        m_HwFuncs.assign(size_t(std::clamp(m_Descriptor.m_NumPorts, 0, Device::MaxPortCount)),
                         HwFunctionDescriptor{});
    int n = 0;
    GetHwFuncDescs(int(m_HwFuncs.size()), &n, m_HwFuncs.data());
    // The caller gets the outcome of the configuration itself; a failed refresh is not reported.
    return r;
}

// ---- events ----------------------------------------------------------------------------

KVAPI_RESULT KvDevice::RegisterCallback(KvEventCallback callback, void* context, int mask,
                                        void** handle)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (handle == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t bits = uint32_t(mask);
    // -1 stands for every event and must be translated before the test below, which refuses any
    // bit outside DeviceEventBits. A mask of 4 passes, while 0, 1 and 0x24 are refused.
    if (mask == -1)
        bits = DeviceEventBits;
    if (bits == 0 || (bits & ~DeviceEventBits) != 0)
        return KVAPI_E_INVALID_TYPE;
    void* subscription = nullptr;
    if (const KVAPI_RESULT r = KvEventWatcherRegistry::Instance().Subscribe(
            KV_EVENTS_DEVICE, m_Device.Get(), m_Bb2.get(), callback, bits, context, &subscription);
        r != KVAPI_OK)
        return r;
    // The handle is kept so that DoDetach can end subscriptions the caller never removed.
    m_Watchers.push_back(subscription);
    *handle = subscription;
    return KVAPI_OK;
}

KVAPI_RESULT KvDevice::UnregisterCallback(void* handle)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (handle == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = KvEventWatcherRegistry::Instance().Unsubscribe(handle);
        r != KVAPI_OK)
        return r;
    // The handle is forgotten only after the registry has let it go; if that fails it stays listed
    // and DoDetach tries again.
    std::erase(m_Watchers, handle);
    return KVAPI_OK;
}

} // namespace Kvapi
