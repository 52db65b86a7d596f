/*
 * Runs one device through its access layer, m_dal. Init fills the cached state in a fixed order:
 * description, firmware information, port count, batch limits, device information, port
 * capabilities and finally the descriptor. The identity, capability and IO-configuration queries
 * then answer from that cache without asking the driver. Register, bus, LED, temperature, event
 * and async calls go to the matching part of the access layer and return KVAPI_E_DEV_DRIVER when
 * that part is absent. Clone makes a second device with its own access layer but copied
 * descriptive data, and runs Init on it.
 */
#include "Bb2/KvBb2Device.h"

#include <algorithm>
#include <new>

#include "Bb2/Bb2Traits2Caps.h"
#include "Caps/CapabilityTable.h"
#include "Caps/IoConfigTable.h"

namespace Kvapi {

namespace {

// The IO-configuration choices of a port by its capabilities: the first capability the
// port has decides. Values are names of the IO-configuration table.
struct Choice
{
    int m_capability;
    const char* m_value;
    const char* m_subValue;  ///< null: the sub-value stays -1
};

// Order is priority here, because Choose stops at the first match. A port with both CAP_SDI and
// CAP_3GSDI reads SDI with sub-value 625I50, since SDI stands earlier. Moving a row changes what
// ports with several of these capabilities report.
const Choice kIoStd[] = {
    {CAP_HDSDI, "HDSDI", "1080I50"},   {CAP_SDI, "SDI", "625I50"},
    {CAP_12GSDI, "12GSDI", "2160P50"}, {CAP_3GSDI, "3GSDI", "1080P50"},
    {CAP_6GSDI, "6GSDI", "2160P25"},   {CAP_ASI, "ASI", nullptr},
    {CAP_AVENC, "AVENC", nullptr},     {CAP_VORLEXST, "VORLEXST", nullptr},
    {CAP_DEMOD, "DEMOD", nullptr},     {CAP_GPSTIME, "GPSTIME", nullptr},
    {CAP_HDMI, "HDMI", nullptr},       {CAP_IFADC, "IFADC", nullptr},
    {CAP_IP, "IP", nullptr},           {CAP_MOD, "MOD", nullptr},
    {CAP_PHASENOISE, "PHASENOISE", nullptr}, {CAP_RS422, "RS422", nullptr},
    {CAP_SDIRX, "SDIRX", nullptr},     {CAP_SPI, "SPI", nullptr},
    {CAP_SPISDI, "SPISDI", "SPI625I50"},
};
const Choice kRfClock[] = {{CAP_RFCLKINT, "RFCLKINT", nullptr}, {CAP_RFCLKEXT, "RFCLKEXT", nullptr}};
const Choice kSpiClock[] = {{CAP_SPICLKINT, "SPICLKINT", nullptr},
                            {CAP_SPICLKEXT, "SPICLKEXT", nullptr}};
const Choice kSpiMode[] = {{CAP_SPIDVBMODE, "SPIDVBMODE", nullptr},
                           {CAP_SPIFIXEDCLK, "SPIFIXEDCLK", nullptr},
                           {CAP_SPISER8B, "SPISER8B", nullptr},
                           {CAP_SPISER10B, "SPISER10B", nullptr}};
const Choice kSpiStd[] = {{CAP_SPILVDS1, "SPILVDS1", nullptr},
                          {CAP_SPILVDS2, "SPILVDS2", nullptr},
                          {CAP_SPILVTTL, "SPILVTTL", nullptr}};
const Choice kTsRate[] = {{CAP_INTTSRATE, "INTTSRATE", nullptr},
                          {CAP_EXTTSRATE, "EXTTSRATE", nullptr},
                          {CAP_EXTRATIO, "EXTRATIO", nullptr},
                          {CAP_LOCK2INP, "LOCK2INP", nullptr}};

// A null name gives -1, the same value ReadIoConfig uses for "nothing set", so a Choice without a
// sub-value needs no special case.
int IoIndex(const char* name)
{
    return name == nullptr ? -1 : GetIoConfigNameMap().Find(name);
}

// The array length is deduced from the argument, so each table can have its own size. Without a
// match the record is left as it was; ReadIoConfig therefore presets it to -1 before calling.
template <size_t N>
void Choose(const KvCaps& caps, const Choice (&choices)[N], IoConfigRecord& record)
{
    for (const Choice& c : choices)
        if (caps.Has(c.m_capability)) {
            record.m_Value = IoIndex(c.m_value);
            record.m_SubValue = IoIndex(c.m_subValue);
            return;
        }
}

// Above 6.8.0, compared most significant first.
bool RequiresNewerLibrary(const int words[6])
{
    // The first word that differs settles it. With 6.9.0 the 6 is equal and 9 > 8 returns true;
    // with 5.99.9 the 5 already differs and returns false, whatever follows. The required library
    // version sits in words 3 to 5.
    for (int i = 0; i < 3; ++i)
        if (words[3 + i] != KvBb2Device::NewestLibrary[i])
            return words[3 + i] > KvBb2Device::NewestLibrary[i];
    // All three words are equal: exactly 6.8.0 is still accepted.
    return false;
}

} // namespace

KvBb2Device::KvBb2Device(std::unique_ptr<IKvDal> dal)
    : m_dal(std::move(dal))
{
}

KvBb2Device::~KvBb2Device() = default;

// Takes a 0-based index, whereas the attribute and IO-configuration calls take 1-based ports and
// subtract one. An index out of range gives an empty set, so a caller testing Has() simply sees no
// capability. Before Init has sized the vector, that holds for every index.
KvCaps KvBb2Device::GetPortCaps(int portIndex) const
{
    if (portIndex < 0 || size_t(portIndex) >= m_portCaps.size())
        return KvCaps{};
    return m_portCaps[size_t(portIndex)];
}

// Fills the caller's object and not necessarily m_description; Init is what passes the member in.
KVAPI_RESULT KvBb2Device::LoadDescription(KvBb2Description& description)
{
    if (m_dal == nullptr)
        return KVAPI_E_DEV_DRIVER;
    return description.Load(*m_dal);
}

KVAPI_RESULT KvBb2Device::ReadFirmwareInfo(int subDevice, KvBb2FirmwareInfo& info)
{
    if (m_dal == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // The -1 path needs nothing but the access layer, which lets Init use it before m_info is
    // filled. The sub-device path looks up by type number and sub-type from m_info, so it depends
    // on Init having got as far as GetDeviceInfo.
    if (subDevice == -1)
        return info.Load(*m_dal);
    return info.LoadSubDevice(*m_dal, m_info.m_TypeNumber, m_info.m_SubType, subDevice);
}

// The steps depend on each other: the port count and bus name come from the description, the
// capabilities need the port count, and the descriptor needs all of it. A failing step returns its
// code at once and the later ones do not run.
KVAPI_RESULT KvBb2Device::Init()
{
    // Skipped when already loaded. Clone relies on this: it copies the description and firmware
    // information in first, so the clone does not load them again. Calling Init a second time
    // keeps them too.
    if (!m_description.m_Loaded)
        if (auto r = LoadDescription(m_description); r != KVAPI_OK)
            return r;
    if (!m_firmwareInfo.m_Loaded) {
        if (auto r = ReadFirmwareInfo(-1, m_firmwareInfo); r != KVAPI_OK)
            return r;
        // A load can return KVAPI_OK and still leave m_Loaded unset, so the flag is tested
        // separately; the version check below needs real words.
        if (!m_firmwareInfo.m_Loaded)
            return KVAPI_E_NOT_INITIALIZED;
    }
    if (RequiresNewerLibrary(m_firmwareInfo.m_Words))
        return KVAPI_E_FIRMW_INCOMP;

    int ports = 0;
    if (auto r = m_description.GetIntProperty(0, "Device.NumPorts", &ports); r != KVAPI_OK)
        return r;
    // Every port costs a capability set and a rule evaluation.
    if (ports < 0 || ports > MaxPorts)
        return KVAPI_E_CONFIG;
    m_numPorts = ports;

    std::string bus;
    if (auto r = m_description.GetStringProperty(0, "Device.Bus", &bus); r != KVAPI_OK)
        return r;
    // A bus other than USB keeps INT32_MAX for both limits. On USB both buffer sizes must be
    // present in the description, or Init fails with the lookup's code.
    int replyLimit = UnlimitedBatch;
    int requestLimit = UnlimitedBatch;
    if (bus == "USB") {
        if (auto r = m_description.GetIntProperty(0, "Usb.ReadBufferSize", &replyLimit); r != KVAPI_OK)
            return r;
        if (auto r = m_description.GetIntProperty(0, "Usb.WriteBufferSize", &requestLimit);
            r != KVAPI_OK)
            return r;
    }
    KvDal_Brp* brp = DalBrp();
    KvDal_Device* device = DalDevice();
    if (brp == nullptr || device == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // The reply limit comes first and the request limit second; both are plain ints, so the
    // compiler would not notice a swap.
    if (auto r = brp->SetLimits(replyLimit, requestLimit); r != KVAPI_OK)
        return r;
    if (auto r = device->GetDeviceInfo(m_info); r != KVAPI_OK)
        return r;

    try {
        // The range check on the port count above keeps this cast from turning a negative count
        // into a huge size.
        m_portCaps.resize(size_t(m_numPorts));
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    // Ports are numbered from 1 for the traits but stored from 0: with 4 ports, port 4 lands in
    // m_portCaps[3]. Each set is filtered before it is stored, so the queries see filtered
    // capabilities only.
    for (int port = 1; port <= m_numPorts; ++port)
        m_portCaps[size_t(port - 1)] = FilterPortCaps(Bb2Traits2Caps::GetPortCaps(port, m_description));
    // Must come last, since it reads m_info, m_numPorts, m_firmwareInfo and m_portCaps.
    RebuildDescriptor();
    return KVAPI_OK;
}

KvCaps KvBb2Device::FilterPortCaps(const KvCaps& traits)
{
    // A top-level capability stands on its own; any other needs a top-level one of the
    // port that implies it.
    const CapabilityNameMap& table = GetCapabilityNameMap();
    // Two sets are built in one pass: the top-level capabilities the port has, and the union of
    // what those imply. Rows that are not top-level add nothing to the second set, so they cannot
    // bring in others through their own m_Implied.
    KvCaps caps;
    KvCaps implied;
    for (int i = 0; i < CapabilityCount; ++i) {
        const CapabilityInfo& row = table.Row(i);
        if (row.m_TopLevel && traits.Has(i)) {
            caps.OrAssign(KvCaps::FromIndex(i));
            implied.OrAssign(row.m_Implied);
        }
    }
    // Being implied is not enough; the traits must give the capability as well. If top-level A
    // implies x and y and the traits give A, x and z, the result is A and x: y is not in the
    // traits and z is not implied.
    caps.OrAssign(KvCaps::And(implied, traits));
    return caps;
}

void KvBb2Device::RebuildDescriptor()
{
    DeviceDescriptor& d = m_Descriptor;
    // Starting from a fresh descriptor matters because the port counters below are only
    // incremented; a repeated Init would otherwise add to the old counts.
    d = DeviceDescriptor{};
    d.m_Category = m_info.m_Category;
    d.m_Serial = m_info.m_Serial;
    d.m_UsbAddress = m_info.m_UsbAddress;
    d.m_TypeNumber = m_info.m_TypeNumber;
    d.m_SubType = m_info.m_SubType;
    d.m_DeviceId = m_info.m_IdA;
    d.m_VendorId = m_info.m_IdB;
    d.m_HwRevision = m_info.m_Revision;
    d.m_FirmwareVersion = m_info.m_FirmwareVersion;
    d.m_FirmwareVariant = m_info.m_FirmwareVariant;
    d.m_SubSystemId = m_info.m_Further[0];
    d.m_SubVendorId = m_info.m_Further[1];
    d.m_PciBus = m_info.m_Further[2];
    d.m_PciSlot = m_info.m_Further[3];
    // Takes m_Further[4] to m_Further[10]; the four entries before them were used above.
    for (int i = 0; i < 7; ++i)
        d.m_PcieInfo[i] = m_info.m_Further[4 + i];
    d.m_NumPorts = m_numPorts;
    d.m_NumPorts2 = m_numPorts;

    // The build date is the first release of the running firmware's version; the status
    // says whether any release of that version carries a date.
    d.m_FirmwareStatus = -1;
    if (m_firmwareInfo.m_Loaded) {
        // Word 2 is the firmware version the history is searched for; words 3 to 5 of the same
        // array hold the library version checked in Init.
        const int version = m_firmwareInfo.m_Words[2];
        bool first = true;
        bool dated = false;
        for (const KvBb2FirmwareHistoryEntry& e : m_firmwareInfo.m_History) {
            if (e.m_FirmwareVersion != version)
                continue;
            // Only the first matching entry supplies the date fields, while the loop goes on
            // through the other matches to settle the status. Without a match the date fields keep
            // their defaults and the status stays -1.
            if (first) {
                d.m_Extra[0] = e.m_Year;
                d.m_Extra[1] = e.m_Month;
                d.m_Extra[2] = e.m_Day;
                d.m_Extra[3] = e.m_Hour;
                d.m_Extra[4] = e.m_Minute;
                first = false;
            }
            // An entry counts as dated as soon as one of the five fields is non-zero.
            if (e.m_Year != 0 || e.m_Month != 0 || e.m_Day != 0 || e.m_Hour != 0 || e.m_Minute != 0)
                dated = true;
        }
        if (dated)
            d.m_FirmwareStatus = 0;
    }

    // Each port takes one branch, tested in this order. CAP_IP counts in both directions only when
    // the port has neither CAP_INPUT nor CAP_OUTPUT. One input port, one output port and one such
    // IP port add 2 inputs and 2 outputs, so the sum can exceed m_NumPorts. A port with none of
    // the three is not counted.
    for (const KvCaps& c : m_portCaps) {
        if (c.Has(CAP_INPUT)) {
            ++d.m_NumInputs;
        } else if (c.Has(CAP_OUTPUT)) {
            ++d.m_NumOutputs;
        } else if (c.Has(CAP_IP)) {
            ++d.m_NumInputs;
            ++d.m_NumOutputs;
        }
    }
    m_usbInfoCode = m_info.m_UsbInfoCode;
}

KVAPI_RESULT KvBb2Device::GetDescriptor(DeviceDescriptor* descriptor)
{
    if (descriptor == nullptr)
        return KVAPI_E_INVALID_ARG;
    *descriptor = m_Descriptor;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Device::GetDriverVersion(int version[4])
{
    if (m_dal == nullptr)
        return KVAPI_E_DEV_DRIVER;
    return m_dal->GetDriverVersion(version);
}

// The access layer is cloned first, as the new device must own one of its own. The result is
// handed over only after the clone's Init succeeds; until then a local owner destroys it on any
// early return.
KVAPI_RESULT KvBb2Device::Clone(std::unique_ptr<IDevice2>& out, bool flag)
{
    std::unique_ptr<IKvDal> layer;
    KVAPI_RESULT r = m_dal != nullptr ? m_dal->Clone(layer, flag) : KVAPI_E_DEV_DRIVER;
    std::unique_ptr<KvBb2Device> clone;
    if (r == KVAPI_OK) {
        try {
            clone = std::make_unique<KvBb2Device>(std::move(layer));
            // These copies spare the clone from loading the same data again. The device
            // information, port capabilities and descriptor are not copied, because Init rebuilds
            // them, and Init also sets the batch limits on the new access layer.
            clone->m_description = m_description;
            clone->m_ranges = m_ranges;
            clone->m_firmwareInfo = m_firmwareInfo;
        } catch (const std::bad_alloc&) {
            r = KVAPI_E_OUT_OF_MEM;
        }
    }
    // Emptied on every path, so after a failure the caller holds no device, not even the one
    // passed in.
    out.reset();
    if (r != KVAPI_OK)
        return r;
    if (r = clone->Init(); r != KVAPI_OK)
        return r;
    out = std::move(clone);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Device::DecodeEvent(IXpAsyncIoCtl& request, int* eventClass, int* event,
                                      int* value)
{
    KvDal_Event* events = DalEvent();
    return events != nullptr ? events->ParseEvent(request, eventClass, event, value)
                             : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvBb2Device::PrepareEventWait(IXpAsyncIoCtl& request)
{
    KvDal_Event* events = DalEvent();
    return events != nullptr ? events->PrepareWait(request) : KVAPI_E_DEV_DRIVER;
}

// The argument is ignored; enabling applies to the event part as a whole.
KVAPI_RESULT KvBb2Device::EnableEvents(int)
{
    KvDal_Event* events = DalEvent();
    return events != nullptr ? events->Enable() : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvBb2Device::DisableEvents()
{
    KvDal_Event* events = DalEvent();
    return events != nullptr ? events->Disable() : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvBb2Device::GetDeviceAttribute(int attribute, int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    // These answers are constants and do not involve the driver, so they are the same before and
    // after Init.
    switch (attribute) {
    case 17:  // fans
    case 18:  // PCIe bandwidths
    case 19:
        *value = 0;
        return KVAPI_OK;
    case 20:  // temperature sensors
        *value = 1;
        return KVAPI_OK;
    default:
        return KVAPI_E_NOT_SUPPORTED;
    }
}

KVAPI_RESULT KvBb2Device::GetAttribute(int port, int attribute, int* value)
{
    // Port -1 addresses the device itself. Port 0 becomes index -1, which has no capabilities, and
    // so ends in KVAPI_E_NOT_SUPPORTED like any port without CAP_DEMOD.
    if (port == -1)
        return GetDeviceAttribute(attribute, value);
    if (!GetPortCaps(port - 1).Has(CAP_DEMOD))
        return KVAPI_E_NOT_SUPPORTED;
    return GetRfFreqAttribute(port, attribute, value);
}

// The trait is looked up before the output pointer and the attribute are checked, so a port
// without a usable trait answers KVAPI_E_NOT_FOUND even for a null pointer or an unknown
// attribute.
KVAPI_RESULT KvBb2Device::GetRfFreqAttribute(int port, int attribute, int* value)
{
    KvBb2TraitValue trait;
    if (!m_description.FindTrait(port, "RX_RFFREQ", &trait))
        return KVAPI_E_NOT_FOUND;
    int64_t highest, lowest;
    // A single value serves as both limits. Several ranges are merged to their outer limits, so
    // gaps disappear: 950 to 1450 MHz and 1500 to 2150 MHz report 950 and 2150. Starting from
    // range 0 needs the list to be non-empty, hence the test.
    if (trait.m_Kind == BB2_TRAIT_VALUE) {
        highest = lowest = trait.m_Value;
    } else if (trait.m_Kind == BB2_TRAIT_RANGES && !trait.m_Ranges.empty()) {
        highest = trait.m_Ranges[0].m_High;
        lowest = trait.m_Ranges[0].m_Low;
        for (const KvBb2Range& range : trait.m_Ranges) {
            highest = std::max(highest, range.m_High);
            lowest = std::min(lowest, range.m_Low);
        }
    } else {
        return KVAPI_E_NOT_FOUND;
    }
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Attributes 4 and 6 give the upper limit, 5 and 7 the lower. The division drops the fraction:
    // 2150500000 becomes 2150.
    switch (attribute) {
    case 4:
    case 6:
        *value = int(highest / 1000000);
        return KVAPI_OK;
    case 5:
    case 7:
        *value = int(lowest / 1000000);
        return KVAPI_OK;
    default:
        return KVAPI_E_NOT_SUPPORTED;
    }
}

// Derives the configuration from the capabilities alone, with no driver access. The record's port
// and group are inputs; value, sub-value and ParXtra0 are overwritten. A bad port is refused
// before anything in the record changes.
KVAPI_RESULT KvBb2Device::ReadIoConfig(IoConfigRecord& record) const
{
    if (record.m_Port < 1 || record.m_Port > m_numPorts)
        return KVAPI_E_INVALID_PORT;
    // These -1 values are also the answer for an unknown group, or for one that does not apply to
    // the port; both still return KVAPI_OK.
    record.m_Value = record.m_SubValue = -1;
    record.m_ParXtra0 = -1;
    const KvCaps caps = GetPortCaps(record.m_Port - 1);
    const char* group = IoConfigName(record.m_Group);
    if (group == nullptr)
        return KVAPI_OK;
    const std::string g = group;
    if (g == "IODIR") {
        // A port with both capabilities reads as INPUT, because that row comes first. Value and
        // sub-value carry the same name here.
        static const Choice kDirection[] = {{CAP_INPUT, "INPUT", "INPUT"},
                                            {CAP_OUTPUT, "OUTPUT", "OUTPUT"}};
        Choose(caps, kDirection, record);
    } else if (g == "IOSTD") {
        // A port without a direction has no IO standard, even if it has one of the capabilities in
        // the table. The SPI and TS groups below are gated in the same way by CAP_SPI and CAP_TS.
        if (caps.Has(CAP_INPUT) || caps.Has(CAP_OUTPUT))
            Choose(caps, kIoStd, record);
    } else if (g == "RFCLKSEL") {
        Choose(caps, kRfClock, record);
    } else if (g == "SPICLKSEL") {
        Choose(caps, kSpiClock, record);
    } else if (g == "SPIMODE") {
        if (caps.Has(CAP_SPI))
            Choose(caps, kSpiMode, record);
    } else if (g == "SPISTD") {
        if (caps.Has(CAP_SPI))
            Choose(caps, kSpiStd, record);
    } else if (g == "TSRATESEL") {
        if (caps.Has(CAP_TS))
            Choose(caps, kTsRate, record);
    } else if (g == "AUTOBFGEN" || g == "DMATESTMODE" || g == "FAILSAFE" || g == "FRACMODE" ||
               g == "GENLOCKED" || g == "GENREF" || g == "SWS2APSK") {
        // A boolean group reads FALSE on a port with the capability of its name.
        if (caps.Has(GetCapabilityNameMap().Find(g)))
            record.m_Value = IoIndex("FALSE");
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Device::GetIoConfig(IoConfigRecord& record)
{
    return ReadIoConfig(record);
}

KVAPI_RESULT KvBb2Device::GetIoConfigList(std::vector<IoConfigRecord>& records)
{
    for (IoConfigRecord& record : records)
        if (auto r = ReadIoConfig(record); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Device::SetIoConfig(const std::vector<IoConfigRecord>& records)
{
    for (const IoConfigRecord& record : records) {
        // The copy carries port and group into ReadIoConfig, which overwrites the value fields
        // with what the port is. The caller's record stays intact for the comparison. ParXtra0
        // takes no part in it, and a record of -1 and -1 matches a group that does not apply.
        IoConfigRecord current = record;
        if (auto r = ReadIoConfig(current); r != KVAPI_OK)
            return r;
        if (current.m_Value != record.m_Value || current.m_SubValue != record.m_SubValue)
            return KVAPI_E_NOT_SUPPORTED;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Device::GetRange(int ns, const std::string& name, KvBb2RangeEntry* entry)
{
    if (m_dal == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // The hardware revision comes from the descriptor, so Init must have run for the lookup to use
    // the device's real one.
    return m_ranges.GetRange(*m_dal, m_Descriptor.m_HwRevision, ns, name, entry);
}

KVAPI_RESULT KvBb2Device::GetTemperature(int sensor, int* temperature)
{
    // Both arguments are checked before the driver is asked, and *temperature is written only on
    // success.
    if (sensor != TemperatureSensor || temperature == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvDal_Device* device = DalDevice();
    if (device == nullptr)
        return KVAPI_E_DEV_DRIVER;
    KvBb2TemperatureInfo info;
    if (auto r = device->GetTemperatureInfo(info); r != KVAPI_OK)
        return r;
    *temperature = info.m_Current;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Device::GetUsbInfoCode(int* code)
{
    if (code == nullptr)
        return KVAPI_E_INVALID_ARG;
    *code = m_usbInfoCode;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Device::SetLed(int state)
{
    KvDal_Device* device = DalDevice();
    if (device == nullptr)
        return KVAPI_E_DEV_DRIVER;
    std::vector<KvBb2LedEntry> entries;
    // State 5 sends an empty list; any other state sends one entry. State 3 sets both of the first
    // two values to 100, combining states 2 and 1, and state 4 sets only the third. State 0 and
    // unlisted numbers leave the first three at 0, while the fifth value is 100 in every entry.
    if (state != 5) {
        KvBb2LedEntry e;
        e.m_Values[0] = state == 2 || state == 3 ? 100 : 0;
        e.m_Values[1] = state == 1 || state == 3 ? 100 : 0;
        e.m_Values[2] = state == 4 ? 100 : 0;
        e.m_Values[3] = 0;
        e.m_Values[4] = 100;
        entries.push_back(e);
    }
    return device->SetLeds(entries);
}

KVAPI_RESULT KvBb2Device::StartAsyncIoCtl(IXpAsyncIoCtl* request)
{
    return m_dal != nullptr ? m_dal->StartAsyncIoCtl(request) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvBb2Device::CancelAsyncIoCtl(IXpAsyncIoCtl* request)
{
    return m_dal != nullptr ? m_dal->CancelAsyncIoCtl(request) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvBb2Device::WaitAsyncIoCtl(IXpAsyncIoCtl* request)
{
    return m_dal != nullptr ? m_dal->WaitAsyncIoCtl(request) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvBb2Device::WaitAsyncIoCtls(const std::vector<IXpAsyncIoCtl*>& requests, int* index)
{
    return m_dal != nullptr ? m_dal->WaitAsyncIoCtls(requests, index) : KVAPI_E_DEV_DRIVER;
}

// Only sends the command. The cached device and firmware information is not touched here, so the
// getters keep reporting what the last Init read.
KVAPI_RESULT KvBb2Device::SwitchFirmwareVariant(int variant)
{
    KvDal_Device* device = DalDevice();
    return device != nullptr ? device->SendCommand11(variant) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvBb2Device::GetFirmwareText(std::string& text)
{
    text.clear();
    if (!m_firmwareInfo.m_Loaded)
        return KVAPI_E_NOT_FOUND;
    text = m_firmwareInfo.m_Block1.m_Text2;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Device::GetFirmwareInfo(int variant, KvBb2FirmwareInfo* info)
{
    if (info == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Zero, a negative number or the running variant is answered from the copy Init loaded;
    // another variant is read through the access layer on each call and not cached.
    if (variant > 0 && variant != FirmwareVariant())
        return ReadFirmwareInfo(variant, *info);
    if (!m_firmwareInfo.m_Loaded)
        return KVAPI_E_NOT_FOUND;
    *info = m_firmwareInfo;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Device::GetFirmwareVariants(std::vector<int>& variants)
{
    KvDal_Device* device = DalDevice();
    if (device == nullptr)
        return KVAPI_E_DEV_DRIVER;
    std::vector<KvBb2DeviceListEntry> list;
    if (auto r = device->GetDeviceList(list); r != KVAPI_OK)
        return r;
    // Cleared only after the list was read, so a failed call leaves the caller's vector alone.
    // Entries of other device types are skipped; the numbers returned are sub-device numbers, the
    // kind GetFirmwareInfo passes on to ReadFirmwareInfo.
    variants.clear();
    for (const KvBb2DeviceListEntry& e : list)
        if (e.m_TypeNumber == m_info.m_TypeNumber && e.m_SubType == m_info.m_SubType)
            variants.push_back(e.m_SubDevice);
    return KVAPI_OK;
}

// The member pointer selects which word of each result is returned: ReadFields asks for
// m_MaskedValue and ReadRegisters for m_Value. That lets both share one batch routine. The
// caller's vector is replaced only after the batch succeeded.
KVAPI_RESULT KvBb2Device::ExecuteReads(const std::vector<KvBb2BrpOp>& ops,
                                       uint32_t KvBb2BrpResult::*value,
                                       std::vector<uint32_t>& values)
{
    KvDal_Brp* brp = DalBrp();
    if (brp == nullptr)
        return KVAPI_E_DEV_DRIVER;
    std::vector<KvBb2BrpResult> results;
    if (auto r = brp->Execute(ops, results); r != KVAPI_OK)
        return r;
    values.clear();
    for (const KvBb2BrpResult& result : results)
        values.push_back(result.*value);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Device::ReadFields(const std::vector<KvBb2AddressMask>& fields,
                                     std::vector<uint32_t>& values)
{
    std::vector<KvBb2BrpOp> ops;
    ops.reserve(fields.size());
    for (const KvBb2AddressMask& f : fields)
        ops.push_back(KvBb2BrpOp::MaskedRead(f.m_Address, f.m_Mask));
    return ExecuteReads(ops, &KvBb2BrpResult::m_MaskedValue, values);
}

KVAPI_RESULT KvBb2Device::WriteFields(const std::vector<KvBb2AddressMask>& fields,
                                      const std::vector<uint32_t>& values)
{
    // Fields and values are paired by index, so unequal lengths are refused before any operation
    // is built and nothing is written.
    if (fields.size() != values.size())
        return KVAPI_E_INVALID_ARG;
    KvDal_Brp* brp = DalBrp();
    if (brp == nullptr)
        return KVAPI_E_DEV_DRIVER;
    std::vector<KvBb2BrpOp> ops;
    ops.reserve(fields.size());
    // The cast hands the 32-bit pattern to an int parameter: 0xFFFFFFFF travels as -1, with the
    // same bits. The order of the list is the order of the operations in the batch.
    for (size_t i = 0; i < fields.size(); ++i)
        ops.push_back(KvBb2BrpOp::MaskedWrite(fields[i].m_Address, fields[i].m_Mask, int(values[i])));
    return brp->ExecuteDiscard(ops);
}

KVAPI_RESULT KvBb2Device::ReadRegisters(const std::vector<int>& addresses,
                                        std::vector<uint32_t>& values)
{
    std::vector<KvBb2BrpOp> ops;
    ops.reserve(addresses.size());
    for (int address : addresses)
        ops.push_back(KvBb2BrpOp::Read(address));
    return ExecuteReads(ops, &KvBb2BrpResult::m_Value, values);
}

KVAPI_RESULT KvBb2Device::WriteRegisters(const std::vector<int>& addresses,
                                         const std::vector<uint32_t>& values)
{
    if (addresses.size() != values.size())
        return KVAPI_E_INVALID_ARG;
    KvDal_Brp* brp = DalBrp();
    if (brp == nullptr)
        return KVAPI_E_DEV_DRIVER;
    std::vector<KvBb2BrpOp> ops;
    ops.reserve(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i)
        ops.push_back(KvBb2BrpOp::Write(addresses[i], int(values[i])));
    // Writes yield nothing the caller needs, so the batch runs without collecting results.
    return brp->ExecuteDiscard(ops);
}

KVAPI_RESULT KvBb2Device::BusTransfer(int address, int mode, const std::vector<uint8_t>& data,
                                      int length, std::vector<uint8_t>* read)
{
    KvDal_Brp* brp = DalBrp();
    if (brp == nullptr)
        return KVAPI_E_DEV_DRIVER;
    std::vector<KvBb2BrpResult> results;
    // Two levels of failure are kept apart: the batch itself can fail with its own code, or it can
    // run while the transfer inside it reports a bad status, which becomes KVAPI_E_COMMUNICATION.
    if (auto r = brp->Execute({KvBb2BrpOp::BusTransfer(address, mode, length, data)}, results);
        r != KVAPI_OK)
        return r;
    // Status 1 is the driver's success byte.
    if (results.empty() || results[0].m_Status != 1)
        return KVAPI_E_COMMUNICATION;
    // The data is moved out, as the local results end here. A null pointer means that the caller
    // wants no data, as in I2cWrite.
    if (read != nullptr)
        *read = std::move(results[0].m_Data);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Device::I2cRead(int address, int length, std::vector<uint8_t>& data)
{
    return BusTransfer(address, BUS_READ, {}, length, &data);
}

KVAPI_RESULT KvBb2Device::I2cWrite(int address, const std::vector<uint8_t>& data)
{
    // A write expects no data back, so the length is 0; the mode with status lets BusTransfer
    // check the outcome.
    return BusTransfer(address, BUS_WRITE_STATUS, data, 0, nullptr);
}

KVAPI_RESULT KvBb2Device::I2cWriteRead(int address, const std::vector<uint8_t>& data, int length,
                                       std::vector<uint8_t>& read)
{
    return BusTransfer(address, BUS_WRITE_READ, data, length, &read);
}

KVAPI_RESULT KvBb2Device::ExclusiveAccess(bool acquire)
{
    KvDal_Device* device = DalDevice();
    if (device == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // Block instance -1 is the whole device.
    return acquire ? device->ExclusiveAccess(0, -1) : device->ReleaseExclusiveAccess(-1);
}

} // namespace Kvapi
