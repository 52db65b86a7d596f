/*
 * Makes several KvaHal sub-devices act as one card with a single run of port numbers.
 * AttachSubDevices opens the nodes and fills two lists the rest relies on: m_Subs, a slot per
 * sub-device that is null where one is missing, and m_PortMap, which turns a card port into a
 * sub-device index and a port on it. Calls that name a port go through Route with the translated
 * number, and some replies are turned back with CardPort. Other calls go to the first sub-device,
 * to the one behind m_OwnPort, or to each one present, and some are refused outright.
 * CreateChannelHal builds a second object of the same shape, bound to one card port.
 */
#include "Device/Kva/KvaMultiHal.h"

#include <algorithm>
#include <cstring>

#include "IoConfigRecord.h"
#include "Xp/Driver/IXpAsyncIoCtl.h"

namespace Kvapi {

KvaMultiHal::~KvaMultiHal()
{
    DetachDevice();
}

// Null means either an index outside the list or a slot whose sub-device is missing. The pointer
// stays owned by this object and dangles once DetachDevice clears m_Subs.
IKvHal* KvaMultiHal::SubDevice(int index) const
{
    if (index < 0 || size_t(index) >= m_Subs.size())
        return nullptr;
    return m_Subs[size_t(index)].get();
}

// --- attach -----------------------------------------------------------------------------

KVAPI_RESULT KvaMultiHal::AttachSubDevices(const std::vector<int>& nodes)
{
    // Dropping the old state first means the lists below start empty. It also means that a call
    // with no nodes, or one that fails later, leaves the object detached.
    DetachDevice();
    if (nodes.empty())
        return KVAPI_E_INVALID_ARG;

    // Opened sub-devices are held here with their reported index until every node has answered, so
    // m_Subs stays empty if one of them fails.
    std::vector<std::pair<int, std::unique_ptr<KvaHal>>> attached;
    for (int node : nodes) {
        auto sub = std::make_unique<KvaHal>();
        KVAPI_RESULT r = sub->AttachDevice(node, -1, 0);
        KvaDeviceInfo info;
        if (r == KVAPI_OK)
            r = sub->GetDeviceInfo(&info);
        // The index decides the slot and how far m_Subs grows, so a value outside
        // 0..MaxSubDevices-1 is treated as a driver error before it is used.
        if (r == KVAPI_OK && (info.m_SubDvcIndex < 0 || info.m_SubDvcIndex >= MaxSubDevices))
            r = KVAPI_E_DEV_DRIVER;
        if (r != KVAPI_OK) {
            // One failing node undoes the whole attach: the sub-devices opened before it are
            // detached, then the failing one, and the first error is returned.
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
    // Null slots are added only between entries, so the lowest index lands in slot 0 and front()
    // is never null after this loop. With indexes 0 and 2, slot 0 is filled, slot 1 is null and
    // slot 2 is filled.
    for (size_t i = 0; i < attached.size(); ++i) {
        if (i > 0)
            while (int(m_Subs.size()) < attached[i].first)
                m_Subs.emplace_back();
        m_Subs.push_back(std::move(attached[i].second));
    }

    // The first sub-device supplies the port map for the whole card, including ports that sit on
    // the other sub-devices.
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
        // An entry with port -1 has no card port, so it gets no route. The check above let it
        // through without looking at its other fields.
        if (e.m_Port == -1)
            continue;
        // Entries may come in any order, so the list grows to fit each port. An entry for card
        // port 4 on sub-device 1, port 0, makes the list at least five long and stores {1, 0} at
        // position 4.
        if (m_PortMap.size() <= size_t(e.m_Port))
            m_PortMap.resize(size_t(e.m_Port) + 1);
        // The map can name a sub-device that was not among the nodes. It gets a null slot, so its
        // ports still count as card ports while Route refuses them and AllSubDevicesPresent
        // reports the gap.
        if (m_Subs.size() <= size_t(e.m_SubDvcIndex))
            m_Subs.resize(size_t(e.m_SubDvcIndex) + 1);
        m_PortMap[size_t(e.m_Port)] = {e.m_SubDvcIndex, e.m_SubDvcPort};
    }
    // PortKey and GetPropertyValue compare and fill keys with this type number, taken from the
    // first sub-device. An own port of -1 marks the object as standing for the whole card, which
    // makes OwnPort pick the first sub-device.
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

// Results of the single detaches are ignored so that each present sub-device gets its turn and the
// lists are cleared regardless. With empty lists it does nothing, which lets AttachSubDevices and
// the destructor call it without checking the state.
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
    // A filled first slot is what counts as attached, because many methods go on to use
    // m_Subs.front() without a null check of their own.
    return m_Subs.empty() || !m_Subs.front() ? KVAPI_E_NOT_ATTACHED : KVAPI_OK;
}

KVAPI_RESULT KvaMultiHal::First(KvaHal** sub) const
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    *sub = m_Subs.front().get();
    return KVAPI_OK;
}

// Turns a 0-based card port into a sub-device and its own port number. Port -1 means no particular
// port and yields the first sub-device with -1. The outputs are written only on success, and a
// port whose sub-device is missing gives the same error as a port that does not exist.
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
    // The cast turns a negative index into a huge value, so this one comparison rejects indexes
    // below zero as well as those past the end.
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
    // Only the sub-device matters to callers of this method, so the translated port is dropped.
    int subPort = -1;
    return Route(m_OwnPort, sub, &subPort);
}

KVAPI_RESULT KvaMultiHal::FailsafePort(int port, KvaHal** sub, int* subPort) const
{
    *subPort = -1;
    // Unlike Route, -1 here selects the sub-device behind m_OwnPort rather than the first one. The
    // port handed on stays -1, set above, because OwnPort does not report one.
    return port == -1 ? OwnPort(sub) : Route(port, sub, subPort);
}

KVAPI_RESULT KvaMultiHal::SubDeviceArgument(int index, bool strict, KvaHal** sub) const
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    // Callers that are not strict may pass -1 for the first sub-device. Strict callers must name a
    // slot, so -1 falls through to the range check and is refused.
    if (index == -1 && !strict)
        index = 0;
    if (index < 0 || size_t(index) >= m_Subs.size() || !m_Subs[size_t(index)])
        return KVAPI_E_NO_SUCH_DEVICE;
    *sub = m_Subs[size_t(index)].get();
    return KVAPI_OK;
}

// An index outside the list is an internal error, since the tag was set by the owner and not by
// the user. A valid slot that is empty returns the code the caller chose in missing.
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

// The reverse of m_PortMap, found by a linear search. Both numbers are 0-based, and -1 means that
// no card port leads to that sub-device port.
int KvaMultiHal::CardPort(int subDvcIndex, int subDvcPort) const
{
    for (size_t p = 0; p < m_PortMap.size(); ++p)
        if (m_PortMap[p].m_SubDvcIndex == subDvcIndex && m_PortMap[p].m_SubDvcPort == subDvcPort)
            return int(p);
    return -1;
}

// --- own bodies -------------------------------------------------------------------------

KVAPI_RESULT KvaMultiHal::CreateChannelHal(std::unique_ptr<IKvHal>* hal, int port, uint8_t flags)
{
    if (hal == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvaHal* owner = nullptr;
    int ownerPort = -1;
    if (const KVAPI_RESULT r = Route(port, &owner, &ownerPort); r != KVAPI_OK)
        return r;
    // Route has already accepted the port, so the lookup stays in range. For port -1 the owner
    // index is -1, which matches no slot in the loop below, and each sub-device is then opened
    // without a port.
    const int ownerIndex = port == -1 ? -1 : m_PortMap[size_t(port)].m_SubDvcIndex;

    auto channel = std::make_unique<KvaMultiHal>();
    channel->m_PortMap = m_PortMap;
    for (size_t i = 0; i < m_Subs.size(); ++i) {
        // Missing sub-devices keep their null slot in the channel object, because the copied
        // m_PortMap refers to sub-devices by position.
        if (!m_Subs[i]) {
            channel->m_Subs.emplace_back();
            continue;
        }
        std::unique_ptr<IKvHal> made;
        // Only the sub-device that owns the port is opened on it; the others get -1. If card port
        // 4 maps to {1, 0}, slot 1 is opened with port 0 and slot 0 with -1.
        const int subPort = int(i) == ownerIndex ? ownerPort : -1;
        if (const KVAPI_RESULT r = m_Subs[i]->CreateChannelHal(&made, subPort, flags);
            r != KVAPI_OK)
            return r;  // the new object detaches what it holds
        // The type is checked while made still owns the object, so a mismatch frees it on return.
        // Only then is ownership released into the m_Subs entry, which makes the static_cast
        // valid.
        if (dynamic_cast<KvaHal*>(made.get()) == nullptr)
            return KVAPI_E_INTERNAL;
        channel->m_Subs.emplace_back(static_cast<KvaHal*>(made.release()));
    }
    // OwnPort and GetPortTiming read this card port later to find the owning sub-device again, so
    // it must be the card's number and not ownerPort.
    channel->m_OwnPort = port;
    channel->m_CardType = m_CardType;
    *hal = std::move(channel);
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
        // Each sub-device fills a separate list, which is then appended in slot order. If one
        // fails, names already holds the entries of the sub-devices before it.
        std::vector<std::string> own;
        if (const KVAPI_RESULT r = sub->GetDeviceNodeNames(&own); r != KVAPI_OK)
            return r;
        names->insert(names->end(), own.begin(), own.end());
    }
    return KVAPI_OK;
}

namespace {

// Picks out the records whose m_ParXtra0 holds a second port number, which GetIoConfig and
// SetIoConfig must translate along with m_Port.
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
    // Records are handled one at a time and filled in place, so an error at one record leaves the
    // earlier ones already filled.
    for (int i = 0; i < count; ++i) {
        IoConfigRecord& rec = records[i];
        const int cardPort = rec.m_Port;
        // Record ports are 1-based while m_PortMap is 0-based, hence the limit of 1 to size() and
        // the minus one in the lookup.
        if (cardPort < 1 || size_t(cardPort) > m_PortMap.size())
            return KVAPI_E_NO_SUCH_PORT;
        const PortRoute route = m_PortMap[size_t(cardPort - 1)];
        KvaHal* sub = size_t(route.m_SubDvcIndex) < m_Subs.size()
                          ? m_Subs[size_t(route.m_SubDvcIndex)].get() : nullptr;
        if (sub == nullptr)
            return KVAPI_E_NO_SUCH_DEVICE;
        // The sub-device must see its own 1-based port, and the card's number is put back on
        // success and on failure alike. With card port 5 mapped to {1, 0}, sub-device 1 is asked
        // about port 1 and the caller still finds 5 in the record.
        rec.m_Port = route.m_SubDvcPort + 1;
        if (const KVAPI_RESULT r = sub->GetIoConfig(&rec, 1); r != KVAPI_OK) {
            rec.m_Port = cardPort;
            return r;
        }
        rec.m_Port = cardPort;
        if (IsDoubleBuffer(rec)) {
            // The reply names the partner port in the sub-device's 1-based numbering. If
            // sub-device 1 answers 2 and its port 1 is card port 5 counted from 0, the record gets
            // 6. The range is checked before narrowing to int, and a partner with no card port
            // becomes -1.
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
    // Records are sorted into one bucket per sub-device, keeping their order, so each sub-device
    // receives its whole share in a single call. Nothing is written to a device until all records
    // have been checked.
    std::vector<std::vector<IoConfigRecord>> buckets(m_Subs.size());
    for (int i = 0; i < count; ++i) {
        const IoConfigRecord& rec = records[i];
        if (rec.m_Port < 1 || size_t(rec.m_Port) > m_PortMap.size())
            return KVAPI_E_NO_SUCH_PORT;
        const PortRoute route = m_PortMap[size_t(rec.m_Port - 1)];
        IoConfigRecord copy = rec;
        copy.m_Port = route.m_SubDvcPort + 1;
        if (IsDoubleBuffer(rec)) {
            // The partner port must exist on the card and lie on the same sub-device as the
            // record's own port, because the translated number means nothing to another
            // sub-device.
            if (rec.m_ParXtra0 < 1 || uint64_t(rec.m_ParXtra0) > m_PortMap.size())
                return KVAPI_E_CONFIG;
            const PortRoute buddy = m_PortMap[size_t(rec.m_ParXtra0 - 1)];
            if (buddy.m_SubDvcIndex != route.m_SubDvcIndex)
                return KVAPI_E_CONFIG;
            copy.m_ParXtra0 = buddy.m_SubDvcPort + 1;
        }
        buckets[size_t(route.m_SubDvcIndex)].push_back(copy);
    }
    // Missing sub-devices are looked for in a pass of their own, ahead of the writes, so that this
    // error cannot leave part of the configuration applied.
    for (size_t s = 0; s < buckets.size(); ++s)
        if (!buckets[s].empty() && !m_Subs[s])
            return KVAPI_E_NO_SUCH_PORT;
    // Sub-devices are written in slot order and the first error ends the loop, so those before it
    // keep their new settings.
    for (size_t s = 0; s < buckets.size(); ++s)
        if (!buckets[s].empty())
            if (const KVAPI_RESULT r = m_Subs[s]->SetIoConfig(buckets[s].data(),
                                                              int(buckets[s].size()));
                r != KVAPI_OK)
                return r;
    return KVAPI_OK;
}

// Rewrites a key that names only a card port into a full key for the sub-device port behind it. A
// key that already carries a type number, or has no port, passes unchanged. The object must be
// attached, since the first sub-device is used unchecked.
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
    // Revision and firmware values come from the first sub-device, whichever one the port belongs
    // to. If they cannot be read, the key is still built, with 0, 0 and -1 in their place.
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
    // The port counts are answered from the map, so they cover the ports of the whole card,
    // including those on a missing sub-device. A key with some other type number does not ask
    // about this card and goes on to the lookup.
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
        // For a missing sub-device a name starting with CAP_ succeeds with 0, so its ports read as
        // having no such capability. Other names give KVAPI_E_NOT_FOUND, because 0 could pass for
        // a real value.
        if (!m_Subs[size_t(routed.m_SubDevice)]) {
            if (std::strncmp(name, "CAP_", 4) != 0)
                return KVAPI_E_NOT_FOUND;
            *value = 0;
            return KVAPI_OK;
        }
    }
    // The first sub-device does the lookup for the others too; the rewritten key tells it which
    // sub-device and port are meant.
    return m_Subs.front()->GetPropertyValue(name, routed, kind, value);
}

KVAPI_RESULT KvaMultiHal::GetPropertyStr(const char* name, const KvHalPropKey& key, char* buffer,
                                         int* length)
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    // The port is checked here because PortKey cannot return an error; it would only mark the key
    // with an impossible sub-device.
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

KVAPI_RESULT KvaMultiHal::WaitAnyAsyncRequest(const std::vector<IXpAsyncIoCtl*>& requests,
                                              int* index)
{
    // The wait polls each request's own node, whichever sub-device started it.
    return OnFirst([&](KvaHal& sub) { return sub.WaitAnyAsyncRequest(requests, index); });
}

// --- first sub-device, all of them ----------------------------------------------------

KVAPI_RESULT KvaMultiHal::I2cLock(int timeoutMs)
{
    return I2cLockPort(-1, timeoutMs);
}

KVAPI_RESULT KvaMultiHal::I2cUnlock()
{
    return I2cUnlockPort(-1);
}

// There is no error code in the return type, so 0 stands for a detached object.
int KvaMultiHal::GetVpdMaxItemSize()
{
    return Attached() == KVAPI_OK ? m_Subs.front()->GetVpdMaxItemSize() : 0;
}

int KvaMultiHal::GetVpdMaxLongItemSize()
{
    return Attached() == KVAPI_OK ? m_Subs.front()->GetVpdMaxLongItemSize() : 0;
}

KVAPI_RESULT KvaMultiHal::RegisterEvents(int mask)
{
    if (const KVAPI_RESULT r = Attached(); r != KVAPI_OK)
        return r;
    // Stops at the first failure without undoing anything, so the sub-devices before it stay
    // registered.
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

KVAPI_RESULT KvaMultiHal::ExclusiveAccess(int kind, int value)
{
    // Only for kind 3 is value a card port, so only then does it choose the sub-device and get
    // translated. For other kinds it is passed on as it is to the sub-device behind the own port.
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

// Writes 1 or 0. A null slot, left by a gap in the indexes or by a map entry for an unopened
// sub-device, gives 0; an empty list gives 1, because all_of holds for no elements.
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
    // Must name the sub-device that OwnPort picked, where -1 means slot 0. The port in m_Word0 of
    // the reply is local to that sub-device, and CardPort turns it into the card's number, or -1
    // if it is not mapped.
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
    // The caller's timing is const, so the 0-based card port in m_Word0 is replaced by the
    // sub-device's number in a copy.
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
    // The remainder brings a card-wide value into the sub-device's own range: with 4 matrix ports,
    // 5 becomes 1. The check above also keeps a count of zero from reaching the division.
    return sub->DmaSetValueE(value % matrixPorts);
}

KVAPI_RESULT KvaMultiHal::PortStdAccess(int kind, int value)
{
    // Follows the same rule as ExclusiveAccess: value is a card port to be translated only when
    // kind is 3.
    if (kind != 3)
        return OnOwnPort([&](KvaHal& sub) { return sub.PortStdAccess(kind, value); });
    return OnPort(value, [&](KvaHal& sub, int subPort) {
        return sub.PortStdAccess(kind, subPort);
    });
}

// --- routed by rule ---------------------------------------------------------------------

KVAPI_RESULT KvaMultiHal::ClearCounterRegister()
{
    // This refusal and the similar ones below do not look at the attach state, so a detached
    // object gives KVAPI_E_NOT_SUPPORTED here and not KVAPI_E_NOT_ATTACHED.
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetSecondDriverVersion(int*, int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetDevValue()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetDevValuePort(int)
{
    return KVAPI_E_NOT_SUPPORTED;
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

KVAPI_RESULT KvaMultiHal::DmaQuery(int port, uint8_t out[8], int value)
{
    // -1 stands for card port 0 here.
    return OnPort(port == -1 ? 0 : port, [&](KvaHal& sub, int subPort) {
        return sub.DmaQuery(subPort, out, value);
    });
}

KVAPI_RESULT KvaMultiHal::ReadDeviceLog(int, uint8_t*, int, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetTxSyncMode(const std::vector<int>&, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

} // namespace Kvapi
