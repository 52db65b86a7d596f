/*
 * Keeps the identity, port counts and port capabilities of one attached device and answers
 * questions about them. InitPorts has to run first: it clears the state, reads the descriptor and
 * the counts, and then has the capability sets filled that GetPortCaps and GetDescriptor use.
 * Property and IO configuration calls go straight to the core proxy and end with
 * KVAPI_E_NOT_SUPPORTED when there is none. The object lives by its reference count, which starts
 * at 1.
 */
#include "Device/Device.h"

#include <cstring>

#include "Caps/IoConfigTable.h"
#include "Proxy/KvPcieProxyCORE.h"
#include "Proxy/KvProxyCORE_IOCONFIG.h"
#include "Proxy/KvProxyCORE_PROPS.h"
#include "Caps/CapabilityTable.h"

namespace Kvapi {

Device::Device(int category, KvPcieProxyCORE* core)
    : m_Category(category)
    , m_Core(core)
{
}

Device::~Device()
{
    delete m_Core;
}

int32_t Device::AddRef()
{
    return ++m_RefCount;
}

int32_t Device::Release()
{
    // The new count comes from the one atomic decrement, so when several threads release together
    // just one of them sees 0 and deletes. n is a local copy because the members are gone by the
    // return.
    const int32_t n = --m_RefCount;
    if (n == 0)
        delete this;
    return n;
}

KvCaps Device::GetPortCaps(int port) const
{
    // m_PortCount is set before m_PortCaps gets its size, so the vector's own size is checked too.
    if (port < 0 || port >= m_PortCount || size_t(port) >= m_PortCaps.size())
        return KvCaps();
    return m_PortCaps[size_t(port)];
}

KVAPI_RESULT Device::CheckFirmwareStatus() const
{
    if (m_FirmwareStatus == 5)
        return KVAPI_E_OBSOLETE_FW;
    if (m_FirmwareStatus == 4)
        return KVAPI_E_TAINTED_FW;
    return KVAPI_OK;
}

KVAPI_RESULT Device::InitPorts()
{
    if (m_Core == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // Everything goes back to its unknown value first, so a run that fails part way leaves no
    // counts or versions of an earlier one.
    m_PortCount = m_NumPorts = 0;
    m_FirmwareVersion = m_FirmwareVariant = m_NewestFirmwareVersion = m_HwRevision = -1;
    m_FirmwareStatus = -1;
    m_Serial = -1;
    m_TypeNumber = m_DeviceId = -1;
    std::memset(m_FamilyWords, 0, sizeof m_FamilyWords);
    m_SubType = 0;
    m_PortCaps.clear();

    if (const KVAPI_RESULT r = ReadDescriptor(); r != KVAPI_OK)
        return r;
    int64_t count = 0;
    if (const KVAPI_RESULT r = GetPropertyInt("PORT_COUNT", -1, &count); r != KVAPI_OK)
        return r;
    if (count < 0 || count > 1024)  // a driver answer, checked before it sizes anything
        return KVAPI_E_INVALID_SIZE;
    m_PortCount = int32_t(count);
    int64_t main = 0;
    // A main count that is missing or out of range falls back to all ports: with PORT_COUNT 6, a
    // MAIN_PORT_COUNT of 4 gives 4, while 8 or a failed read gives 6.
    m_NumPorts = GetPropertyInt("MAIN_PORT_COUNT", -1, &main) == KVAPI_OK && main >= 0 &&
                         main <= m_PortCount
                     ? int32_t(main)
                     : m_PortCount;
    m_PortCaps.assign(size_t(m_PortCount), KvCaps());
    return ReadPortCaps();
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
    std::memcpy(d->m_Extra, m_FamilyWords, sizeof d->m_Extra);
    d->m_NumPorts = d->m_NumPorts2 = m_NumPorts;
    d->m_NumInputs = d->m_NumOutputs = 0;

    const KvCaps inOut =
        KvCaps::Or(KvCaps::FromIndex(CAP_INPUT), KvCaps::FromIndex(CAP_OUTPUT));
    for (int i = 0; i < m_NumPorts; i++) {
        const KvCaps c = GetPortCaps(i);
        const KvCaps dir = KvCaps::And(c, inOut);
        // Only a port with exactly one of the two directions is settled by its capabilities; one
        // with both, or with an empty set, goes on to the tests below.
        if (KvCaps::Equals(dir, KvCaps::FromIndex(CAP_INPUT))) {
            d->m_NumInputs++;
        } else if (KvCaps::Equals(dir, KvCaps::FromIndex(CAP_OUTPUT))) {
            d->m_NumOutputs++;
        } else if (c.Has(CAP_IP)) {
            // Counted on both sides, so inputs plus outputs can exceed m_NumPorts.
            d->m_NumInputs++;
            d->m_NumOutputs++;
        } else {
            // A bidirectional port counts by its present direction.
            int value = -1;
            if (const KVAPI_RESULT r = GetIoConfigValue(i, IOCONFIG_IODIR, &value); r != KVAPI_OK)
                return r;
            if (value == IOCONFIG_INPUT)
                d->m_NumInputs++;
            else if (value == IOCONFIG_OUTPUT)
                d->m_NumOutputs++;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT Device::GetPropertyInt(const char* name, int port, int64_t* value)
{
    if (m_Core == nullptr || m_Core->GetProps() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Core->GetProps()->GetProperty(name, port, value);
}

KVAPI_RESULT Device::GetIoConfig(int port, int group, int* value, int* subValue, int64_t* extra0,
                                 int64_t* extra1)
{
    if (m_Core == nullptr || m_Core->GetIoConfig() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    std::vector<IoConfigRecord> records(1);
    // Ports count from 0 here and from 1 in the record, so port 0 is asked for as 1. SetIoConfig
    // passes its records on unchanged, so its callers fill in the 1-based number themselves.
    records[0] = IoConfigRecord{port + 1, group, -1, -1, -1, -1};
    if (const KVAPI_RESULT r = m_Core->GetIoConfig()->GetIoConfig(&records); r != KVAPI_OK)
        return r;
    if (records.size() != 1)
        return KVAPI_E_INTERNAL;
    *value = records[0].m_Value;
    *subValue = records[0].m_SubValue;
    *extra0 = records[0].m_ParXtra0;
    *extra1 = records[0].m_ParXtra1;
    return KVAPI_OK;
}

KVAPI_RESULT Device::GetIoConfigValue(int port, int group, int* value)
{
    int subValue;
    int64_t extra0, extra1;
    return GetIoConfig(port, group, value, &subValue, &extra0, &extra1);
}

KVAPI_RESULT Device::SetIoConfig(const IoConfigRecord* records, int count)
{
    if (records == nullptr || count < 0)
        return KVAPI_E_INVALID_ARG;
    if (m_Core == nullptr || m_Core->GetIoConfig() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Core->GetIoConfig()->SetIoConfig(std::vector<IoConfigRecord>(records, records + count));
}

} // namespace Kvapi
