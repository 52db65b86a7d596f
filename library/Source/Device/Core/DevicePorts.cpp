// The port model of a device and the common part of its descriptor.
#include <cstring>
#include <string>

#include "Caps/CapabilityTable.h"
#include "IoConfigRecord.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Proxy/Af/KvAfUtility.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Proxy/Core/KvProxyCORE_VPD.h"
#include "Proxy/Af/KvProxyCollection.h"
#include "Proxy/Board/KvProxyKA.h"

namespace Kvapi {

namespace {

// Builds a device's port model from driver properties and answers port queries from the cached
// result. InitPorts resets the cached state, reads the descriptor, checks the driver's port count,
// and then fills the lists of sub-ports, data types and capabilities sized by that count. The
// small getters look into those lists, and GetDescriptor combines them with the cached identity
// fields. GetSlavePorts and the bidirectional case of GetDescriptor ask the driver again for the
// present IO configuration. Port arguments here count from 0, while the IO configuration numbers
// ports from 1.
constexpr int AF_KEEPALIVE = 16;
constexpr int kDataTypeProperties = 8;
constexpr int kCoreRefClkFreq = 54000000;

// What the capability probe reads: "CAP_" and the name of every row (empty for a reserved
// row), and the named top-level rows with the rows they imply. Built once.
struct CapProbe
{
    // Indexed by capability number, so a reserved row keeps its place as an empty string and must
    // be skipped before probing.
    std::vector<std::string> m_Names;
    std::vector<std::pair<int, KvCaps>> m_TopLevel;
};

const CapProbe& GetCapProbe()
{
    // A function-local static is initialised once even when several threads arrive together, so
    // the table needs no lock.
    static const CapProbe probe = [] {
        const CapabilityNameMap& table = GetCapabilityNameMap();
        CapProbe p;
        p.m_Names.resize(CapabilityCount);
        for (int i = 0; i < CapabilityCount; i++) {
            const CapabilityInfo& row = table.Row(i);
            if (row.m_Name == nullptr)
                continue;
            p.m_Names[size_t(i)] = std::string("CAP_") + row.m_Name;
            if (row.m_TopLevel)
                p.m_TopLevel.emplace_back(i, row.m_Implied);
        }
        return p;
    }();
    return probe;
}

bool InRange(int port, int count, size_t listSize)
{
    // The sign test comes before the cast, which would turn -1 into a huge index. The list size is
    // tested as well because InitPorts stores the port count before it fills the lists.
    return port >= 0 && port < count && size_t(port) < listSize;
}

} // namespace

KvCaps Device::GetPortCaps(int port) const
{
    // A port out of range gives an empty set rather than an error. SetIoConfig relies on this when
    // it passes on a record's port number unchecked.
    return InRange(port, m_PortCount, m_PortCaps.size()) ? m_PortCaps[size_t(port)] : KvCaps();
}

std::vector<int> Device::GetPortDataTypes(int port) const
{
    return InRange(port, m_PortCount, m_PortDataTypes.size()) ? m_PortDataTypes[size_t(port)]
                                                              : std::vector<int>();
}

std::vector<int> Device::GetSubPorts(int port) const
{
    return InRange(port, m_PortCount, m_SubPorts.size()) ? m_SubPorts[size_t(port)]
                                                         : std::vector<int>();
}

bool Device::HasSubPorts(int port) const
{
    return InRange(port, m_PortCount, m_SubPorts.size()) && !m_SubPorts[size_t(port)].empty();
}

KVAPI_RESULT Device::InitPorts()
{
    if (m_Hal == nullptr && m_Core == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // The counts and lists are cleared before anything can fail, so a failure up to the point
    // where the new count is stored leaves a device with no ports instead of stale ones.
    m_PortCount = m_NumPorts = 0;
    m_FirmwareVersion = m_FirmwareVariant = m_NewestFirmwareVersion = m_HwRevision = -1;
    m_FirmwareStatus = -1;
    m_Serial = -1;
    m_TypeNumber = m_DeviceId = -1;
    std::memset(m_FamilyWords, 0, sizeof m_FamilyWords);
    m_SubType = 0;
    m_SubPorts.clear();
    m_PortDataTypes.clear();
    m_PortCaps.clear();

    if (m_Hal != nullptr) {
        m_VpdMaxItemSize = m_Hal->GetVpdMaxItemSize();
        m_VpdMaxLongItemSize = m_Hal->GetVpdMaxLongItemSize();
    } else {
        if (m_Core->GetVpd() == nullptr)
            return KVAPI_E_NOT_SUPPORTED;
        int32_t layout[6] = {};
        if (const KVAPI_RESULT r = m_Core->GetVpd()->GetProperties(layout); KvapiFailed(r))
            return r;
        // The core route has one size limit, which serves for both short and long keywords.
        m_VpdMaxItemSize = m_VpdMaxLongItemSize = layout[5];
    }
    if (const KVAPI_RESULT r = ReadDescriptor(); KvapiFailed(r))
        return r;
    if (m_Hal != nullptr)
        m_Hal->SetGpsMode(0);
    ClearGpsErrors();

    int count = 0;
    if (const KVAPI_RESULT r = GetPropertyInt("PORT_COUNT", -1, &count); KvapiFailed(r))
        return r;
    // A driver answer: checked before it sizes anything.
    if (count < 0 || count > MaxPortCount)
        return KVAPI_E_INVALID_SIZE;
    int main = 0;
    // A missing or impossible main count is not an error: the full count is used. With 8 ports, a
    // main count of 4 gives m_NumPorts 4, and an answer of 9 gives 8; m_PortCount is 8 in both
    // cases.
    const bool hasMain = KvapiSucceeded(GetPropertyInt("MAIN_PORT_COUNT", -1, &main)) &&
                         main >= 0 && main <= count;
    if (m_Hal != nullptr) {
        unsigned hz = 0;
        if (const KVAPI_RESULT r = GetPropertyUInt("REF_CLK_FREQ", -1, &hz); KvapiFailed(r))
            return r;
        m_RefClkFreq = int32_t(hz);
    } else {
        m_RefClkFreq = kCoreRefClkFreq;
    }
    m_PortCount = count;
    m_NumPorts = hasMain ? main : count;

    m_SubPorts.assign(size_t(count), {});
    std::vector<KvTableEntry> entries(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        int n = 0;
        // A port whose map can't be read, or has more entries than the device has ports, simply
        // gets no sub-ports.
        if (KvapiFailed(GetTableProperty(i, "SUB_PORT_MAP", count, entries.data(), &n)))
            continue;
        // The stored numbers are in the IO configuration's numbering from 1, since
        // ApplyLinkedPortIoConfig puts them into m_Port unchanged.
        for (int e = 0; e < n && e < count; e++)
            m_SubPorts[size_t(i)].push_back(entries[size_t(e)].m_word[2]);
    }

    m_PortDataTypes.assign(size_t(count), {});
    for (int i = 0; i < count; i++) {
        std::vector<int>& types = m_PortDataTypes[size_t(i)];
        for (int n = 0; n < kDataTypeProperties; n++) {
            static const char* const kNames[kDataTypeProperties] = {
                "PORT_DATATYPE#0", "PORT_DATATYPE#1", "PORT_DATATYPE#2", "PORT_DATATYPE#3",
                "PORT_DATATYPE#4", "PORT_DATATYPE#5", "PORT_DATATYPE#6", "PORT_DATATYPE#7"};
            int value = 0;
            // Properties that fail are left out, so positions close up: if just #0 and #3 answer,
            // the list has two entries.
            if (KvapiSucceeded(GetPropertyInt(kNames[n], i, &value)))
                types.push_back(value);
        }
        // A valid port therefore has at least one data type, 0 when the driver names none.
        if (types.empty())
            types.push_back(0);
    }

    // This needs m_PortCount set, and must run before the keep-alive search below, which tests
    // m_PortCaps.
    ReadPortCaps();

    if (m_Core != nullptr) {
        KvAfUtility util(m_Core);
        KvProxyCollection proxies;
        // The search ends at the first port that yields a keep-alive proxy. One kept from an
        // earlier call also stops it, as InitPorts doesn't reset m_KeepAlive.
        for (int p = 0; p < count && m_KeepAlive == nullptr; p++) {
            if (!m_PortCaps[size_t(p)].Has(CAP_FAILSAFE))
                continue;
            if (KvapiFailed(util.CreateAfProxies(AF_KEEPALIVE, "", p, proxies)))
                continue;
            // If the first proxy has another type, the cast gives null, the loop below deletes the
            // proxies, and the next failsafe port is tried.
            m_KeepAlive = dynamic_cast<KvProxyKA*>(proxies.GetProxy(0));
            // Only the first block is kept.
            for (int i = 0; i < proxies.Size(); i++)
                if (proxies.GetProxy(i) != m_KeepAlive)
                    delete proxies.GetProxy(i);
        }
    }
    return KVAPI_OK;
}

void Device::ReadPortCaps()
{
    const CapProbe& table = GetCapProbe();
    // A property that can't be read counts as a capability the port lacks.
    const auto probe = [&](int port, int index) {
        bool set = false;
        return KvapiSucceeded(GetProperty(table.m_Names[size_t(index)].c_str(), port, &set)) &&
               set;
    };
    m_PortCaps.assign(size_t(m_PortCount), KvCaps());
    for (int port = 0; port < m_PortCount; port++) {
        KvCaps& caps = m_PortCaps[size_t(port)];
        KvCaps implied;
        for (const auto& [index, impliedByRow] : table.m_TopLevel) {
            if (!probe(port, index))
                continue;
            caps.OrAssign(KvCaps::FromIndex(index));
            implied.OrAssign(impliedByRow);
        }
        // An implied capability counts only where the port's own property says so.
        for (int j = implied.FirstIndex(); j >= 0; j = implied.FirstIndex()) {
            // Taking the bit out before probing is what moves FirstIndex on; without it the loop
            // would never end. Capabilities implied by an implied row are not followed.
            implied = KvCaps::And(implied, KvCaps::FromIndex(j).Not());
            if (!table.m_Names[size_t(j)].empty() && probe(port, j))
                caps.OrAssign(KvCaps::FromIndex(j));
        }
    }
}

KVAPI_RESULT Device::GetDescriptor(DeviceDescriptor* d)
{
    if (d == nullptr)
        return KVAPI_E_INVALID_ARG;
    d->m_Category = m_Category;
    d->m_Serial = m_Serial;
    d->m_TypeNumber = m_TypeNumber;
    d->m_SubType = m_SubType;
    d->m_FirmwareVersion = m_FirmwareVersion;
    d->m_FirmwareVariant = m_FirmwareVariant;
    d->m_FirmwareStatus = m_FirmwareStatus;
    d->m_HwRevision = m_HwRevision;
    // The copy length is the descriptor's, so m_FamilyWords must be at least as large as m_Extra.
    std::memcpy(d->m_Extra, m_FamilyWords, sizeof d->m_Extra);
    d->m_NumPorts = d->m_NumPorts2 = m_NumPorts;
    d->m_NumInputs = d->m_NumOutputs = 0;

    const KvCaps in = KvCaps::FromIndex(CAP_INPUT);
    const KvCaps out = KvCaps::FromIndex(CAP_OUTPUT);
    for (int i = 0; i < m_NumPorts; i++) {
        const KvCaps c = GetPortCaps(i);
        // Masking leaves just the direction bits, so equality with one of them means a port of
        // that single direction. A port with both or neither goes on to the tests below.
        const KvCaps dir = KvCaps::And(c, KvCaps::Or(in, out));
        if (dir == in) {
            d->m_NumInputs++;
        } else if (dir == out) {
            d->m_NumOutputs++;
        } else if (c.Has(CAP_IP)) {
            // An IP port without a single fixed direction counts on both sides. An input, an
            // output, such an IP port and a bidirectional port now set to output give 2 inputs and
            // 3 outputs.
            d->m_NumInputs++;
            d->m_NumOutputs++;
        } else {
            // A bidirectional port counts by its present direction.
            int value = -1;
            // A failure here returns with the descriptor already partly filled, so its counts must
            // not be used.
            if (const KVAPI_RESULT r = GetIoConfigValue(i, IOCONFIG_IODIR, &value); KvapiFailed(r))
                return r;
            if (value == IOCONFIG_INPUT)
                d->m_NumInputs++;
            else if (value == IOCONFIG_OUTPUT)
                d->m_NumOutputs++;
        }
    }
    return KVAPI_OK;
}

} // namespace Kvapi

namespace Kvapi {

// Finds the ports that follow the given one by reading the direction setting of each port. The
// argument counts from 0 but the results count from 1: for port 0, a monitor at index 2 whose
// first extra parameter is 1 is reported as 3.
KVAPI_RESULT Device::GetSlavePorts(int port, std::vector<int>& slaves)
{
    slaves.clear();
    const int64_t master = int64_t(port) + 1;
    for (int i = 0; i < m_PortCount; i++) {
        int value = -1, subValue = -1;
        int64_t extra0 = -1, extra1 = -1;
        if (const KVAPI_RESULT r = GetIoConfig(i, IOCONFIG_IODIR, &value, &subValue, &extra0, &extra1);
            KvapiFailed(r)) {
            // Drops what was found so far, so a caller never sees a partial list.
            slaves.clear();
            return r;
        }
        if (extra0 != master)
            continue;
        const bool monitor = value == IOCONFIG_MONITOR && subValue == IOCONFIG_MONITOR;
        const bool doubleBuffered = (value == IOCONFIG_OUTPUT || value == IOCONFIG_INTOUTPUT)
                                    && subValue == IOCONFIG_DBLBUF;
        if (monitor || doubleBuffered)
            slaves.push_back(i + 1);
    }
    return KVAPI_OK;
}

bool Device::HasSlavePorts(int port)
{
    std::vector<int> slaves;
    // A failed read gives the same answer as having no slaves.
    return KvapiSucceeded(GetSlavePorts(port, slaves)) && !slaves.empty();
}

} // namespace Kvapi
