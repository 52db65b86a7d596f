#include "Device/Kva/KvaMultiHal.h"

#include <algorithm>
#include <cstring>

#include "IoConfigRecord.h"
#include "Xp/IXpAsyncIoCtl.h"

namespace Kvapi {

KvaMultiHal::~KvaMultiHal()
{
    DetachDevice();
}

IKvHal* KvaMultiHal::SubDevice(int index) const
{
    if (index < 0 || size_t(index) >= m_Subs.size())
        return nullptr;
    return m_Subs[size_t(index)].get();
}

// --- attach -----------------------------------------------------------------------------

KVAPI_RESULT KvaMultiHal::AttachSubDevices(const std::vector<int>& nodes)
{
    DetachDevice();
    if (nodes.empty())
        return KVAPI_E_INVALID_ARG;

    std::vector<std::pair<int, std::unique_ptr<KvaHal>>> attached;
    for (int node : nodes) {
        auto sub = std::make_unique<KvaHal>();
        KVAPI_RESULT r = sub->AttachDevice(node, -1, 0);
        KvaDeviceInfo info;
        if (r == KVAPI_OK)
            r = sub->GetDeviceInfo(&info);
        if (r == KVAPI_OK && (info.m_SubDvcIndex < 0 || info.m_SubDvcIndex >= MaxSubDevices))
            r = KVAPI_E_DEV_DRIVER;
        if (r != KVAPI_OK) {
            for (auto& a : attached)
                a.second->DetachDevice();
            sub->DetachDevice();
            return r;
        }
        attached.emplace_back(info.m_SubDvcIndex, std::move(sub));
    }
    // Index order; gaps become missing entries.
    std::stable_sort(attached.begin(), attached.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < attached.size(); ++i) {
        if (i > 0)
            while (int(m_Subs.size()) < attached[i].first)
                m_Subs.emplace_back();
        m_Subs.push_back(std::move(attached[i].second));
    }

    std::vector<SubDvcPortMapEntry> map;
    KVAPI_RESULT r = m_Subs.front()->GetSubDvcPortMap(&map);
    if (r == KVAPI_OK) {
        // Check the whole reply before any list grows.
        for (const SubDvcPortMapEntry& e : map)
            if (e.m_Port != -1 && (e.m_Port < 0 || e.m_Port >= MaxCardPorts || e.m_SubDvcPort < 0 ||
                                   e.m_SubDvcIndex < 0 || e.m_SubDvcIndex >= MaxSubDevices))
                r = KVAPI_E_DEV_DRIVER;
    }
    if (r != KVAPI_OK || map.empty()) {
        DetachDevice();
        return r;
    }
    for (const SubDvcPortMapEntry& e : map) {
        if (e.m_Port == -1)
            continue;
        if (m_PortMap.size() <= size_t(e.m_Port))
            m_PortMap.resize(size_t(e.m_Port) + 1);
        if (m_Subs.size() <= size_t(e.m_SubDvcIndex))
            m_Subs.resize(size_t(e.m_SubDvcIndex) + 1);
        m_PortMap[size_t(e.m_Port)] = {e.m_SubDvcIndex, e.m_SubDvcPort};
    }
    m_CardType = m_Subs.front()->TypeNumber();
    m_OwnPort = -1;
    return ProbeCapabilities(-1);
}

// A card of sub-devices refuses these two, although the base could build them from the
// own port's MOD registers.
KVAPI_RESULT KvaMultiHal::GetModReg32Bit0(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetModReg32Bit0(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::DetachDevice()
{
    for (auto& sub : m_Subs)
        if (sub)
            sub->DetachDevice();
    m_Subs.clear();
    m_PortMap.clear();
    return KVAPI_OK;
}

// --- routing ----------------------------------------------------------------------------

KVAPI_RESULT KvaMultiHal::Attached() const
{
    return m_Subs.empty() || !m_Subs.front() ? KVAPI_E_NOT_ATTACHED : KVAPI_OK;
}

KVAPI_RESULT KvaMultiHal::First(KvaHal** sub) const
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    *sub = m_Subs.front().get();
    return KVAPI_OK;
}

KVAPI_RESULT KvaMultiHal::Route(int port, KvaHal** sub, int* subPort) const
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    if (port == -1) {
        *sub = m_Subs.front().get();
        *subPort = -1;
        return KVAPI_OK;
    }
    if (port < 0 || size_t(port) >= m_PortMap.size())
        return KVAPI_E_NO_SUCH_PORT;
    const PortRoute& route = m_PortMap[size_t(port)];
    KvaHal* target = size_t(route.m_SubDvcIndex) < m_Subs.size()
                         ? m_Subs[size_t(route.m_SubDvcIndex)].get() : nullptr;
    if (target == nullptr)
        return KVAPI_E_NO_SUCH_PORT;
    *sub = target;
    *subPort = route.m_SubDvcPort;
    return KVAPI_OK;
}

KVAPI_RESULT KvaMultiHal::OwnPort(KvaHal** sub) const
{
    int subPort = -1;
    return Route(m_OwnPort, sub, &subPort);
}

KVAPI_RESULT KvaMultiHal::FailsafePort(int port, KvaHal** sub, int* subPort) const
{
    *subPort = -1;
    return port == -1 ? OwnPort(sub) : Route(port, sub, subPort);
}

KVAPI_RESULT KvaMultiHal::SubDeviceArgument(int index, bool strict, KvaHal** sub) const
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    if (index == -1 && !strict)
        index = 0;
    if (index < 0 || size_t(index) >= m_Subs.size() || !m_Subs[size_t(index)])
        return KVAPI_E_NO_SUCH_DEVICE;
    *sub = m_Subs[size_t(index)].get();
    return KVAPI_OK;
}

KVAPI_RESULT KvaMultiHal::RequestSubDevice(const IXpAsyncIoCtl* request, KVAPI_RESULT missing,
                                           KvaHal** sub) const
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    if (request == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The owner tags each request with the sub-device it waits on.
    const int32_t index = request->m_tag;
    if (index < 0 || size_t(index) >= m_Subs.size())
        return KVAPI_E_INTERNAL;
    if (!m_Subs[size_t(index)])
        return missing;
    *sub = m_Subs[size_t(index)].get();
    return KVAPI_OK;
}

int KvaMultiHal::CardPort(int subDvcIndex, int subDvcPort) const
{
    for (size_t p = 0; p < m_PortMap.size(); ++p)
        if (m_PortMap[p].m_SubDvcIndex == subDvcIndex && m_PortMap[p].m_SubDvcPort == subDvcPort)
            return int(p);
    return -1;
}

// --- own bodies -------------------------------------------------------------------------

KVAPI_RESULT KvaMultiHal::CreateChannelHal(IKvHal** hal, int port, uint8_t flags)
{
    if (hal == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvaHal* owner = nullptr;
    int ownerPort = -1;
    if (const KVAPI_RESULT r = Route(port, &owner, &ownerPort); r != KVAPI_OK)
        return r;
    const int ownerIndex = port == -1 ? -1 : m_PortMap[size_t(port)].m_SubDvcIndex;

    auto channel = std::make_unique<KvaMultiHal>();
    channel->m_PortMap = m_PortMap;
    for (size_t i = 0; i < m_Subs.size(); ++i) {
        if (!m_Subs[i]) {
            channel->m_Subs.emplace_back();
            continue;
        }
        IKvHal* made = nullptr;
        const int subPort = int(i) == ownerIndex ? ownerPort : -1;
        if (const KVAPI_RESULT r = m_Subs[i]->CreateChannelHal(&made, subPort, flags);
            r != KVAPI_OK)
            return r;  // the new object detaches and deletes what it holds
        auto* kva = dynamic_cast<KvaHal*>(made);
        if (kva == nullptr) {
            delete made;
            return KVAPI_E_INTERNAL;
        }
        channel->m_Subs.emplace_back(kva);
    }
    channel->m_OwnPort = port;
    channel->m_CardType = m_CardType;
    *hal = channel.release();
    return KVAPI_OK;
}

KVAPI_RESULT KvaMultiHal::GetDeviceNodeNames(std::vector<std::string>* names)
{
    if (names == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    names->clear();
    for (auto& sub : m_Subs) {
        if (!sub)
            continue;
        std::vector<std::string> own;
        if (const KVAPI_RESULT r = sub->GetDeviceNodeNames(&own); r != KVAPI_OK)
            return r;
        names->insert(names->end(), own.begin(), own.end());
    }
    return KVAPI_OK;
}

namespace {

bool IsDoubleBuffer(const IoConfigRecord& r)
{
    return r.m_Group == IOCONFIG_IODIR && r.m_Value == IOCONFIG_OUTPUT &&
           r.m_SubValue == IOCONFIG_DBLBUF;
}

} // namespace

KVAPI_RESULT KvaMultiHal::GetIoConfig(IoConfigRecord* records, int count)
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    if (count < 0 || (records == nullptr && count > 0))
        return KVAPI_E_INVALID_ARG;
    for (int i = 0; i < count; ++i) {
        IoConfigRecord& rec = records[i];
        const int cardPort = rec.m_Port;
        if (cardPort < 1 || size_t(cardPort) > m_PortMap.size())
            return KVAPI_E_NO_SUCH_PORT;
        const PortRoute route = m_PortMap[size_t(cardPort - 1)];
        KvaHal* sub = size_t(route.m_SubDvcIndex) < m_Subs.size()
                          ? m_Subs[size_t(route.m_SubDvcIndex)].get() : nullptr;
        if (sub == nullptr)
            return KVAPI_E_NO_SUCH_DEVICE;
        rec.m_Port = route.m_SubDvcPort + 1;
        if (const KVAPI_RESULT r = sub->GetIoConfig(&rec, 1); r != KVAPI_OK) {
            rec.m_Port = cardPort;
            return r;
        }
        rec.m_Port = cardPort;
        if (IsDoubleBuffer(rec)) {
            const int buddy = rec.m_ParXtra0 >= 1 && rec.m_ParXtra0 <= MaxCardPorts
                                  ? CardPort(route.m_SubDvcIndex, int(rec.m_ParXtra0) - 1) : -1;
            rec.m_ParXtra0 = buddy < 0 ? -1 : buddy + 1;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvaMultiHal::SetIoConfig(const IoConfigRecord* records, int count)
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    if (count < 0 || (records == nullptr && count > 0))
        return KVAPI_E_INVALID_ARG;
    std::vector<std::vector<IoConfigRecord>> buckets(m_Subs.size());
    for (int i = 0; i < count; ++i) {
        const IoConfigRecord& rec = records[i];
        if (rec.m_Port < 1 || size_t(rec.m_Port) > m_PortMap.size())
            return KVAPI_E_NO_SUCH_PORT;
        const PortRoute route = m_PortMap[size_t(rec.m_Port - 1)];
        IoConfigRecord copy = rec;
        copy.m_Port = route.m_SubDvcPort + 1;
        if (IsDoubleBuffer(rec)) {
            if (rec.m_ParXtra0 < 1 || uint64_t(rec.m_ParXtra0) > m_PortMap.size())
                return KVAPI_E_CONFIG;
            const PortRoute buddy = m_PortMap[size_t(rec.m_ParXtra0 - 1)];
            if (buddy.m_SubDvcIndex != route.m_SubDvcIndex)
                return KVAPI_E_CONFIG;
            copy.m_ParXtra0 = buddy.m_SubDvcPort + 1;
        }
        buckets[size_t(route.m_SubDvcIndex)].push_back(copy);
    }
    for (size_t s = 0; s < buckets.size(); ++s)
        if (!buckets[s].empty() && !m_Subs[s])
            return KVAPI_E_NO_SUCH_PORT;
    for (size_t s = 0; s < buckets.size(); ++s)
        if (!buckets[s].empty())
            if (const KVAPI_RESULT r = m_Subs[s]->SetIoConfig(buckets[s].data(),
                                                              int(buckets[s].size()));
                r != KVAPI_OK)
                return r;
    return KVAPI_OK;
}

KvHalPropKey KvaMultiHal::PortKey(const KvHalPropKey& key) const
{
    if (key.m_TypeNumber != -1 || key.m_Port == -1)
        return key;
    KvHalPropKey out = key;
    if (key.m_Port < 0 || size_t(key.m_Port) >= m_PortMap.size()) {
        out.m_SubDevice = MaxSubDevices;  // routes nowhere: refused below
        return out;
    }
    const PortRoute& route = m_PortMap[size_t(key.m_Port)];
    KvaDeviceInfo info;
    const bool known = m_Subs.front()->GetDeviceInfo(&info) == KVAPI_OK;
    out.m_Port = route.m_SubDvcPort;
    out.m_TypeNumber = m_CardType;
    out.m_SubDevice = route.m_SubDvcIndex;
    out.m_Word3 = known ? info.m_HardwareRevision : 0;
    out.m_Word4 = known ? info.m_FirmwareVersion : 0;
    out.m_Word5 = known ? info.m_FirmwareVariant : -1;
    return out;
}

KVAPI_RESULT KvaMultiHal::GetPropertyValue(const char* name, const KvHalPropKey& key, int kind,
                                           int64_t* value)
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    if (name == nullptr || value == nullptr)
        return KVAPI_E_INVALID_ARG;
    if ((key.m_TypeNumber == -1 || key.m_TypeNumber == m_CardType) &&
        (std::strcmp(name, "MAIN_PORT_COUNT") == 0 || std::strcmp(name, "PORT_COUNT") == 0)) {
        *value = int64_t(m_PortMap.size());
        return KVAPI_OK;
    }
    if (key.m_TypeNumber == -1 && key.m_Port != -1 &&
        (key.m_Port < 0 || size_t(key.m_Port) >= m_PortMap.size()))
        return KVAPI_E_NO_SUCH_PORT;
    const KvHalPropKey routed = PortKey(key);
    if (routed.m_SubDevice != -1) {
        if (routed.m_SubDevice < 0 || size_t(routed.m_SubDevice) >= m_Subs.size())
            return KVAPI_E_INTERNAL;
        if (!m_Subs[size_t(routed.m_SubDevice)]) {
            if (std::strncmp(name, "CAP_", 4) != 0)
                return KVAPI_E_NOT_FOUND;
            *value = 0;
            return KVAPI_OK;
        }
    }
    return m_Subs.front()->GetPropertyValue(name, routed, kind, value);
}

KVAPI_RESULT KvaMultiHal::GetPropertyStr(const char* name, const KvHalPropKey& key, char* buffer,
                                         int* length)
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    if (key.m_TypeNumber == -1 && key.m_Port != -1 &&
        (key.m_Port < 0 || size_t(key.m_Port) >= m_PortMap.size()))
        return KVAPI_E_NO_SUCH_PORT;
    return m_Subs.front()->GetPropertyStr(name, PortKey(key), buffer, length);
}

KVAPI_RESULT KvaMultiHal::GetTableProperty(const KvHalPropKey& key, const char* name,
                                           int capacity, KvTableEntry* entries, int* count)
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    if (key.m_TypeNumber == -1 && key.m_Port != -1 &&
        (key.m_Port < 0 || size_t(key.m_Port) >= m_PortMap.size()))
        return KVAPI_E_NO_SUCH_PORT;
    return m_Subs.front()->GetTableProperty(PortKey(key), name, capacity, entries, count);
}

// --- requests ---------------------------------------------------------------------------

KVAPI_RESULT KvaMultiHal::InitEventRequest(IXpAsyncIoCtl* request)
{
    return OnRequest(request, KVAPI_E_NO_SUCH_DEVICE,
                     [&](KvaHal& sub) { return sub.InitEventRequest(request); });
}

KVAPI_RESULT KvaMultiHal::DecodeEventRequest(IXpAsyncIoCtl* request, int* type, int* value,
                                             int* extra)
{
    if (const KVAPI_RESULT r = OnRequest(request, KVAPI_E_NO_SUCH_DEVICE, [&](KvaHal& sub) {
            return sub.DecodeEventRequest(request, type, value, extra);
        });
        r != KVAPI_OK)
        return r;
    // A port event names a 1-based port of the sub-device; report the card's.
    if (*type == 16 && *value >= 1) {
        const int port = CardPort(request->m_tag, *value - 1);
        if (port >= 0)
            *value = port + 1;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvaMultiHal::StartAsyncRequest(IXpAsyncIoCtl* request)
{
    return OnRequest(request, KVAPI_E_NO_SUCH_PORT,
                     [&](KvaHal& sub) { return sub.StartAsyncRequest(request); });
}

KVAPI_RESULT KvaMultiHal::CancelAsyncRequest(IXpAsyncIoCtl* request)
{
    return OnRequest(request, KVAPI_E_NO_SUCH_PORT,
                     [&](KvaHal& sub) { return sub.CancelAsyncRequest(request); });
}

KVAPI_RESULT KvaMultiHal::WaitAsyncRequest(IXpAsyncIoCtl* request)
{
    return OnRequest(request, KVAPI_E_NO_SUCH_PORT,
                     [&](KvaHal& sub) { return sub.WaitAsyncRequest(request); });
}

KVAPI_RESULT KvaMultiHal::WaitAnyAsyncRequest(const std::vector<IXpAsyncIoCtl*>& requests,
                                              int* index)
{
    // The wait polls each request's own node, whichever sub-device started it.
    return OnFirst([&](KvaHal& sub) { return sub.WaitAnyAsyncRequest(requests, index); });
}

// --- failsafe of a port -----------------------------------------------------------------
// The port argument is a card port: it selects the sub-device and travels as that
// sub-device's port; -1 keeps the own port's sub-device.

KVAPI_RESULT KvaMultiHal::SetFailsafeAlivePort(int port)
{
    return OnFailsafePort(port, [&](KvaHal& sub, int subPort) {
        return sub.SetFailsafeAlivePort(subPort);
    });
}

KVAPI_RESULT KvaMultiHal::SetFailsafeConfigPort(int port, uint8_t enable, int timeout)
{
    return OnFailsafePort(port, [&](KvaHal& sub, int subPort) {
        return sub.SetFailsafeConfigPort(subPort, enable, timeout);
    });
}

KVAPI_RESULT KvaMultiHal::GetFailsafeInfoPort(int port, uint8_t* enable, int* timeout,
                                              uint8_t* alive)
{
    return OnFailsafePort(port, [&](KvaHal& sub, int subPort) {
        return sub.GetFailsafeInfoPort(subPort, enable, timeout, alive);
    });
}

// --- first sub-device -------------------------------------------------------------------

KVAPI_RESULT KvaMultiHal::GetDriverVersion(int* major, int* minor, int* patch, int* build)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetDriverVersion(major, minor, patch, build); });
}

KVAPI_RESULT KvaMultiHal::GetRefClkCnt(uint32_t* count)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetRefClkCnt(count); });
}

KVAPI_RESULT KvaMultiHal::GetRefClkCnt64(uint64_t* count)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetRefClkCnt64(count); });
}

KVAPI_RESULT KvaMultiHal::I2cLock(int timeoutMs)
{
    return I2cLockPort(-1, timeoutMs);
}

KVAPI_RESULT KvaMultiHal::I2cUnlock()
{
    return I2cUnlockPort(-1);
}

KVAPI_RESULT KvaMultiHal::I2cLockPort(int port, int timeoutMs)
{
    return OnPort(port, [&](KvaHal& sub, int subPort) {
        return sub.I2cLockPort(subPort, timeoutMs);
    });
}

KVAPI_RESULT KvaMultiHal::I2cUnlockPort(int port)
{
    return OnPort(port, [&](KvaHal& sub, int subPort) { return sub.I2cUnlockPort(subPort); });
}

KVAPI_RESULT KvaMultiHal::GetSubDvcPortMap(std::vector<SubDvcPortMapEntry>* map)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetSubDvcPortMap(map); });
}

KVAPI_RESULT KvaMultiHal::GetSubDvcPortMapOfType(int typeNumber,
                                                 std::vector<SubDvcPortMapEntry>* map)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetSubDvcPortMapOfType(typeNumber, map); });
}

KVAPI_RESULT KvaMultiHal::GetSubDvcPortMapEntry(int typeNumber, int subDevice,
                                                std::vector<SubDvcPortMapEntry>* map)
{
    return OnFirst([&](KvaHal& sub) {
        return sub.GetSubDvcPortMapEntry(typeNumber, subDevice, map);
    });
}

int KvaMultiHal::GetVpdMaxItemSize()
{
    return Attached() == KVAPI_OK ? m_Subs.front()->GetVpdMaxItemSize() : 0;
}

int KvaMultiHal::GetVpdMaxLongItemSize()
{
    return Attached() == KVAPI_OK ? m_Subs.front()->GetVpdMaxLongItemSize() : 0;
}

KVAPI_RESULT KvaMultiHal::RebootDevice(int value)
{
    return OnFirst([&](KvaHal& sub) { return sub.RebootDevice(value); });
}

// --- sub-device arguments ---------------------------------------------------------------

KVAPI_RESULT KvaMultiHal::ReadSubDvcRegister(int offset, uint32_t* value, int subDevice)
{
    return OnSubDevice(subDevice, true, [&](KvaHal& sub) {
        return sub.ReadRegister(offset, value);
    });
}

KVAPI_RESULT KvaMultiHal::WriteSubDvcRegister(int offset, uint32_t value, int subDevice)
{
    return OnSubDevice(subDevice, true, [&](KvaHal& sub) {
        return sub.WriteRegister(offset, value);
    });
}

// --- first sub-device, all of them, port and sub-device arguments ----------------------

KVAPI_RESULT KvaMultiHal::GetFanSpeed(int fan, int* rpm)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetFanSpeed(fan, rpm); });
}

KVAPI_RESULT KvaMultiHal::GetTemperature(int sensor, int* degrees)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetTemperature(sensor, degrees); });
}

KVAPI_RESULT KvaMultiHal::GetStatusWord96(uint32_t* value)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetStatusWord96(value); });
}

KVAPI_RESULT KvaMultiHal::SetGenlock(uint8_t enable, int value, int architecture)
{
    return OnFirst([&](KvaHal& sub) { return sub.SetGenlock(enable, value, architecture); });
}

KVAPI_RESULT KvaMultiHal::GetRefClkCntAddress(volatile uint32_t** address)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetRefClkCntAddress(address); });
}

KVAPI_RESULT KvaMultiHal::RegisterEvents(int mask)
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    for (auto& sub : m_Subs)
        if (sub)
            if (const KVAPI_RESULT r = sub->RegisterEvents(mask); r != KVAPI_OK)
                return r;
    return KVAPI_OK;
}

KVAPI_RESULT KvaMultiHal::UnregisterEvents()
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    for (auto& sub : m_Subs)
        if (sub)
            if (const KVAPI_RESULT r = sub->UnregisterEvents(); r != KVAPI_OK)
                return r;
    return KVAPI_OK;
}

KVAPI_RESULT KvaMultiHal::I2cRead(int port, int address, uint8_t* buffer, int length)
{
    return OnPort(port, [&](KvaHal& sub, int subPort) {
        return sub.I2cRead(subPort, address, buffer, length);
    });
}

KVAPI_RESULT KvaMultiHal::I2cWrite(int port, int address, const uint8_t* data, int length)
{
    return OnPort(port, [&](KvaHal& sub, int subPort) {
        return sub.I2cWrite(subPort, address, data, length);
    });
}

KVAPI_RESULT KvaMultiHal::I2cWriteRead(int port, int writeAddress, const uint8_t* data,
                                       int writeLength, int readAddress, uint8_t* buffer,
                                       int readLength)
{
    return OnPort(port, [&](KvaHal& sub, int subPort) {
        return sub.I2cWriteRead(subPort, writeAddress, data, writeLength, readAddress, buffer,
                                 readLength);
    });
}

KVAPI_RESULT KvaMultiHal::GetRxLoopStatus(int port, uint8_t* a, uint8_t* b)
{
    return OnPort(port, [&](KvaHal& sub, int subPort) {
        return sub.GetRxLoopStatus(subPort, a, b);
    });
}

KVAPI_RESULT KvaMultiHal::I2cReadDev(int address, uint8_t* buffer, int length, int port)
{
    return OnSubDevice(port, false, [&](KvaHal& sub) {
        return sub.I2cRead(-1, address, buffer, length);
    });
}

KVAPI_RESULT KvaMultiHal::I2cWriteDev(int address, const uint8_t* data, int length, int port)
{
    return OnSubDevice(port, false, [&](KvaHal& sub) {
        return sub.I2cWrite(-1, address, data, length);
    });
}

KVAPI_RESULT KvaMultiHal::I2cWriteReadDev(int writeAddress, const uint8_t* data, int writeLength,
                                          int readAddress, uint8_t* buffer, int readLength,
                                          int port)
{
    return OnSubDevice(port, false, [&](KvaHal& sub) {
        return sub.I2cWriteRead(-1, writeAddress, data, writeLength, readAddress, buffer,
                                readLength);
    });
}

KVAPI_RESULT KvaMultiHal::VpdDelete(int sections, const char* keyword, int port)
{
    return OnSubDevice(port, false, [&](KvaHal& sub) {
        return sub.VpdDelete(sections, keyword, -1);
    });
}

KVAPI_RESULT KvaMultiHal::VpdRead(int sections, const char* keyword, uint8_t* buffer, int* length,
                                  int port)
{
    return OnSubDevice(port, false, [&](KvaHal& sub) {
        return sub.VpdRead(sections, keyword, buffer, length, -1);
    });
}

KVAPI_RESULT KvaMultiHal::VpdWrite(int sections, const char* keyword, const uint8_t* data,
                                   int length, int flags, int port)
{
    return OnSubDevice(port, false, [&](KvaHal& sub) {
        return sub.VpdWrite(sections, keyword, data, length, flags, -1);
    });
}

KVAPI_RESULT KvaMultiHal::VpdReadRaw(int flags, uint8_t* buffer, int offset, const int* length,
                                     int port)
{
    return OnSubDevice(port, false, [&](KvaHal& sub) {
        return sub.VpdReadRaw(flags, buffer, offset, length, -1);
    });
}

KVAPI_RESULT KvaMultiHal::VpdWriteRaw(int flags, const uint8_t* data, int offset, int length,
                                      int port)
{
    return OnSubDevice(port, false, [&](KvaHal& sub) {
        return sub.VpdWriteRaw(flags, data, offset, length, -1);
    });
}

KVAPI_RESULT KvaMultiHal::ReadSubDvcRegisterField(int offset, uint32_t mask, int shift,
                                                  uint32_t* value, int subDevice)
{
    return OnSubDevice(subDevice, true, [&](KvaHal& sub) {
        return sub.ReadRegisterField(offset, mask, shift, value);
    });
}

KVAPI_RESULT KvaMultiHal::WriteSubDvcRegisterMasked(int offset, uint32_t mask, int shift,
                                                    uint32_t value, int subDevice)
{
    return OnSubDevice(subDevice, true, [&](KvaHal& sub) {
        return sub.WriteRegisterMasked(offset, mask, shift, value);
    });
}

KVAPI_RESULT KvaMultiHal::ExclusiveAccess(int kind, int value)
{
    if (kind != 3)
        return OnOwnPort([&](KvaHal& sub) { return sub.ExclusiveAccess(kind, value); });
    return OnPort(value, [&](KvaHal& sub, int subPort) {
        return sub.ExclusiveAccess(kind, subPort);
    });
}

// --- IKvaHal bodies of its own ----------------------------------------------------------

KVAPI_RESULT KvaMultiHal::GetNumSubDevices(int* count)
{
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    *count = int(m_Subs.size());
    return KVAPI_OK;
}

KVAPI_RESULT KvaMultiHal::AllSubDevicesPresent(int* present)
{
    if (present == nullptr)
        return KVAPI_E_INVALID_ARG;
    *present = std::all_of(m_Subs.begin(), m_Subs.end(), [](const auto& s) { return bool(s); });
    return KVAPI_OK;
}

KVAPI_RESULT KvaMultiHal::GetPortTiming(KvaPortTiming* timing)
{
    KvaHal* sub = nullptr;
    if (const KVAPI_RESULT r = OwnPort(&sub); r != KVAPI_OK)
        return r;
    if (timing == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = sub->GetPortTiming(timing); r != KVAPI_OK)
        return r;
    const int index = m_OwnPort == -1 ? 0 : m_PortMap[size_t(m_OwnPort)].m_SubDvcIndex;
    timing->m_Word0 = CardPort(index, timing->m_Word0);
    return KVAPI_OK;
}

KVAPI_RESULT KvaMultiHal::SetPortTiming(const KvaPortTiming& timing)
{
    KvaHal* sub = nullptr;
    if (const KVAPI_RESULT r = OwnPort(&sub); r != KVAPI_OK)
        return r;
    if (timing.m_Word0 < 0 || size_t(timing.m_Word0) >= m_PortMap.size())
        return KVAPI_E_NO_SUCH_PORT;
    KvaPortTiming copy = timing;
    copy.m_Word0 = m_PortMap[size_t(timing.m_Word0)].m_SubDvcPort;
    return sub->SetPortTiming(copy);
}

KVAPI_RESULT KvaMultiHal::DmaSetValueE(int value)
{
    KvaHal* sub = nullptr;
    if (const KVAPI_RESULT r = OwnPort(&sub); r != KVAPI_OK)
        return r;
    const int matrixPorts = sub->MatrixPortCount();
    if (matrixPorts <= 0)
        return KVAPI_E_NOT_SUPPORTED;
    return sub->DmaSetValueE(value % matrixPorts);
}

KVAPI_RESULT KvaMultiHal::PortStdAccess(int kind, int value)
{
    if (kind != 3)
        return OnOwnPort([&](KvaHal& sub) { return sub.PortStdAccess(kind, value); });
    return OnPort(value, [&](KvaHal& sub, int subPort) {
        return sub.PortStdAccess(kind, subPort);
    });
}

// --- routed by rule ---------------------------------------------------------------------

KVAPI_RESULT KvaMultiHal::ClearCounterRegister()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetDeviceInfo(KvaDeviceInfo* info)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetDeviceInfo(info); });
}

KVAPI_RESULT KvaMultiHal::GetDeviceState(uint32_t* state)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetDeviceState(state); });
}

KVAPI_RESULT KvaMultiHal::GetGenlockStatus(int* state, int* vidStd)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetGenlockStatus(state, vidStd); });
}

KVAPI_RESULT KvaMultiHal::GetSecondDriverVersion(int*, int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::DevDataExchange(const uint8_t* data, int dataLength, uint8_t* buffer,
                                          int* length, int extra)
{
    return OnOwnPort([&](KvaHal& sub) {
        return sub.DevDataExchange(data, dataLength, buffer, length, extra);
    });
}

KVAPI_RESULT KvaMultiHal::DevDataRead(int value, uint8_t* buffer, int* length, int extra)
{
    return OnPort(value, [&](KvaHal& sub, int subPort) {
        return sub.DevDataRead(subPort, buffer, length, extra);
    });
}

KVAPI_RESULT KvaMultiHal::GetDevStatusWords(uint32_t words[4])
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetDevStatusWords(words); });
}

KVAPI_RESULT KvaMultiHal::SetDevValue()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetDevValuePort(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetPortVidStd(int port, int vidStd[2], uint32_t* value1, uint32_t* value2,
                                        int* linkCode)
{
    return OnPort(port, [&](KvaHal& sub, int subPort) {
        return sub.GetPortVidStd(subPort, vidStd, value1, value2, linkCode);
    });
}

KVAPI_RESULT KvaMultiHal::GetDmaByteCount(uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetPortStd(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetPortStd(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetPortStdValue(uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetPortStdValue(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetPortModes(int, std::vector<int>*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetPortModes(int, const std::vector<int>&)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetPortTable(int, std::vector<KvaPortTableEntry>*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetDmaRecord(int value, KvaDmaRecord* record)
{
    return OnPort(value, [&](KvaHal& sub, int subPort) {
        return sub.GetDmaRecord(subPort, record);
    });
}

KVAPI_RESULT KvaMultiHal::DmaQuery(int port, uint8_t out[8], int value)
{
    // -1 stands for card port 0 here.
    return OnPort(port == -1 ? 0 : port, [&](KvaHal& sub, int subPort) {
        return sub.DmaQuery(subPort, out, value);
    });
}

KVAPI_RESULT KvaMultiHal::DmaQueryEx(int port, uint64_t* a, int value, uint64_t* b, uint64_t* c,
                                     uint64_t* d, uint32_t* e)
{
    return OnPort(port == -1 ? 0 : port, [&](KvaHal& sub, int subPort) {
        return sub.DmaQueryEx(subPort, a, value, b, c, d, e);
    });
}

KVAPI_RESULT KvaMultiHal::SetFrmBufRxPolarity(int polarity)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetFrmBufRxPolarity(polarity); });
}

KVAPI_RESULT KvaMultiHal::SetFrmBufTxPolarity(int polarity)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetFrmBufTxPolarity(polarity); });
}

KVAPI_RESULT KvaMultiHal::SetFrmBufRxControl(int control)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetFrmBufRxControl(control); });
}

KVAPI_RESULT KvaMultiHal::GetRxBit27(bool* set)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxBit27(set); });
}

KVAPI_RESULT KvaMultiHal::GetRxField25(int* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxField25(value); });
}

KVAPI_RESULT KvaMultiHal::SetFrmBufTxControl(int control)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetFrmBufTxControl(control); });
}

KVAPI_RESULT KvaMultiHal::GetFrmBufFifoLoad(int* load)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetFrmBufFifoLoad(load); });
}

KVAPI_RESULT KvaMultiHal::GetDmaValueB(int* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetDmaValueB(value); });
}

KVAPI_RESULT KvaMultiHal::GetFrmBufMaxFifoSize(int* size)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetFrmBufMaxFifoSize(size); });
}

KVAPI_RESULT KvaMultiHal::SetFrmBufFifoSize(int size)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetFrmBufFifoSize(size); });
}

KVAPI_RESULT KvaMultiHal::GetGenCtrlNibble(int* value)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetGenCtrlNibble(value); });
}

KVAPI_RESULT KvaMultiHal::SetGenCtrlNibble(int value)
{
    return OnFirst([&](KvaHal& sub) { return sub.SetGenCtrlNibble(value); });
}

KVAPI_RESULT KvaMultiHal::SetGenCtrlBit4(bool set)
{
    return OnFirst([&](KvaHal& sub) { return sub.SetGenCtrlBit4(set); });
}

KVAPI_RESULT KvaMultiHal::SetGenReg4Bit0()
{
    return OnFirst([&](KvaHal& sub) { return sub.SetGenReg4Bit0(); });
}

KVAPI_RESULT KvaMultiHal::SetGenCtrlMode(int mode)
{
    return OnFirst([&](KvaHal& sub) { return sub.SetGenCtrlMode(mode); });
}

KVAPI_RESULT KvaMultiHal::ClearGenReg8()
{
    return OnFirst([&](KvaHal& sub) { return sub.ClearGenReg8(); });
}

KVAPI_RESULT KvaMultiHal::GetGenReg8(uint32_t* value)
{
    return OnFirst([&](KvaHal& sub) { return sub.GetGenReg8(value); });
}

KVAPI_RESULT KvaMultiHal::GetGenRegs16(uint32_t words[2])
{
    return OnFirst([&](KvaHal& sub) { return sub.GetGenRegs16(words); });
}

KVAPI_RESULT KvaMultiHal::GetRxBit0(int* mode)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxBit0(mode); });
}

KVAPI_RESULT KvaMultiHal::SetRxBit0(int mode)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxBit0(mode); });
}

KVAPI_RESULT KvaMultiHal::SetRxBit1(bool set)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxBit1(set); });
}

KVAPI_RESULT KvaMultiHal::SetRxBit2(bool set)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxBit2(set); });
}

KVAPI_RESULT KvaMultiHal::SetRxBit3(bool set)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxBit3(set); });
}

KVAPI_RESULT KvaMultiHal::GetRxNibble4(int* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxNibble4(value); });
}

KVAPI_RESULT KvaMultiHal::SetRxCtrlMode(int mode)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxCtrlMode(mode); });
}

KVAPI_RESULT KvaMultiHal::GetRxBit10(bool* set)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxBit10(set); });
}

KVAPI_RESULT KvaMultiHal::GetRxBit9(bool* set)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxBit9(set); });
}

KVAPI_RESULT KvaMultiHal::GetRxNcoWord(uint32_t* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxNcoWord(value); });
}

KVAPI_RESULT KvaMultiHal::GetRxField15(int* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxField15(value); });
}

KVAPI_RESULT KvaMultiHal::SetRxField15(int value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxField15(value); });
}

KVAPI_RESULT KvaMultiHal::ClearRxReg4Bit0()
{
    return OnOwnPort([&](KvaHal& sub) { return sub.ClearRxReg4Bit0(); });
}

KVAPI_RESULT KvaMultiHal::ClearRxReg4Bit1()
{
    return OnOwnPort([&](KvaHal& sub) { return sub.ClearRxReg4Bit1(); });
}

KVAPI_RESULT KvaMultiHal::GetRxModeBits(int* mode)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxModeBits(mode); });
}

KVAPI_RESULT KvaMultiHal::SetRxModeBits(int mode)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxModeBits(mode); });
}

KVAPI_RESULT KvaMultiHal::SetRxBit26(bool set)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxBit26(set); });
}

KVAPI_RESULT KvaMultiHal::SetRxBit27(bool set)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxBit27(set); });
}

KVAPI_RESULT KvaMultiHal::GetRxNcoFreq(int64_t* hz)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxNcoFreq(hz); });
}

KVAPI_RESULT KvaMultiHal::SetRxNcoFreq(int64_t hz)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxNcoFreq(hz); });
}

KVAPI_RESULT KvaMultiHal::SetRxRegA(int selector, uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxRegA(selector, value); });
}

KVAPI_RESULT KvaMultiHal::SetRxRegB(int selector, uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxRegB(selector, value); });
}

KVAPI_RESULT KvaMultiHal::SetRxRegC(int selector, uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxRegC(selector, value); });
}

KVAPI_RESULT KvaMultiHal::SetRxRegD(int selector, uint32_t low, uint32_t high)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxRegD(selector, low, high); });
}

KVAPI_RESULT KvaMultiHal::SetRxPairA(uint32_t low, bool bit16)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxPairA(low, bit16); });
}

KVAPI_RESULT KvaMultiHal::SetRxPairB(uint32_t low, uint32_t high)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxPairB(low, high); });
}

KVAPI_RESULT KvaMultiHal::SetRxPairC(uint32_t low, uint32_t high)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxPairC(low, high); });
}

KVAPI_RESULT KvaMultiHal::SetRxPairD(uint32_t low, uint32_t high)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxPairD(low, high); });
}

KVAPI_RESULT KvaMultiHal::SetRxPairE(uint32_t low, uint32_t high)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxPairE(low, high); });
}

KVAPI_RESULT KvaMultiHal::RxIndirectRead(int address, uint16_t* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.RxIndirectRead(address, value); });
}

KVAPI_RESULT KvaMultiHal::RxIndirectWrite(int address, uint16_t value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.RxIndirectWrite(address, value); });
}

KVAPI_RESULT KvaMultiHal::DmaConfigure(uint64_t value, uint8_t flagA, uint8_t flagB, int valueC,
                                       int valueD, int valueE, uint8_t flagF)
{
    return OnOwnPort([&](KvaHal& sub) {
        return sub.DmaConfigure(value, flagA, flagB, valueC, valueD, valueE, flagF);
    });
}

KVAPI_RESULT KvaMultiHal::DmaStop()
{
    return OnOwnPort([&](KvaHal& sub) { return sub.DmaStop(); });
}

KVAPI_RESULT KvaMultiHal::DmaGetFrameCounter(uint8_t out[8])
{
    return OnOwnPort([&](KvaHal& sub) { return sub.DmaGetFrameCounter(out); });
}

KVAPI_RESULT KvaMultiHal::DmaGetPairs(int a, int b, uint8_t out1[8], uint8_t out2[8])
{
    return OnOwnPort([&](KvaHal& sub) { return sub.DmaGetPairs(a, b, out1, out2); });
}

KVAPI_RESULT KvaMultiHal::DmaSetValue64(uint64_t value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.DmaSetValue64(value); });
}

KVAPI_RESULT KvaMultiHal::DmaReadChunk(uint64_t cardOffset, int* length,
                                       const DmaTransferDesc& desc)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.DmaReadChunk(cardOffset, length, desc); });
}

KVAPI_RESULT KvaMultiHal::DmaWriteChunk(uint64_t cardOffset, int* length,
                                        const DmaTransferDesc& desc)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.DmaWriteChunk(cardOffset, length, desc); });
}

KVAPI_RESULT KvaMultiHal::DmaGetStatus(int* vidStd, int* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.DmaGetStatus(vidStd, value); });
}

KVAPI_RESULT KvaMultiHal::DmaPrepare(const DmaTransferDesc& desc, int* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.DmaPrepare(desc, value); });
}

KVAPI_RESULT KvaMultiHal::MsgReset()
{
    return OnOwnPort([&](KvaHal& sub) { return sub.MsgReset(); });
}

KVAPI_RESULT KvaMultiHal::MsgRead(uint8_t* buffer, int value1, int value2, int* length)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.MsgRead(buffer, value1, value2, length); });
}

KVAPI_RESULT KvaMultiHal::MsgWrite(const uint8_t* data, int length, uint8_t flag)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.MsgWrite(data, length, flag); });
}

KVAPI_RESULT KvaMultiHal::ReadDeviceLog(int, uint8_t*, int, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::FlashSetWriteProtect(int flash, uint8_t on)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.FlashSetWriteProtect(flash, on); });
}

KVAPI_RESULT KvaMultiHal::FlashErase(int flash, int start, int length)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.FlashErase(flash, start, length); });
}

KVAPI_RESULT KvaMultiHal::FlashAccess(int flash, int kind)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.FlashAccess(flash, kind); });
}

KVAPI_RESULT KvaMultiHal::FlashGetProperties(int flash, uint32_t* a, uint32_t* b, uint32_t* c)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.FlashGetProperties(flash, a, b, c); });
}

KVAPI_RESULT KvaMultiHal::FlashRead(int flash, uint8_t* buffer, int address, int length)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.FlashRead(flash, buffer, address, length); });
}

KVAPI_RESULT KvaMultiHal::FlashWrite(int flash, const uint8_t* data, int address, int length)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.FlashWrite(flash, data, address, length); });
}

KVAPI_RESULT KvaMultiHal::SetTxSyncMode(const std::vector<int>&, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

} // namespace Kvapi
