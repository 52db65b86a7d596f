// Genlock on classic cards: the reference port's setting spread over the sub-devices of a
// multi-device card, and its timing copied to the genlocked outputs.
#include <memory>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvaHal.h"
#include "Device/Hal/SubDvcPortMapEntry.h"

namespace Kvapi {

namespace {

constexpr int kMaxSubDevices = 16;
constexpr uint8_t kChannelHalFlags = 1;

// A channel HAL of one port, detached when it goes.
struct ChannelHal
{
    // The destructor body runs before the members are destroyed, so the HAL is detached while it
    // still exists and deleted afterwards.
    std::unique_ptr<IKvHal> m_Hal;
    ~ChannelHal()
    {
        if (m_Hal != nullptr)
            m_Hal->DetachDevice();
    }
};

// Opens a channel HAL for this one transfer and detaches it on each return path, so the
// reference's channel is closed again before an output's is opened. A HAL that is not an IKvaHal
// gives KVAPI_E_NOT_SUPPORTED.
KVAPI_RESULT WithPortTiming(IKvHal* hal, int port, KvaPortTiming* timing, bool write)
{
    ChannelHal channel;
    if (const KVAPI_RESULT r = hal->CreateChannelHal(&channel.m_Hal, port, kChannelHalFlags);
        KvapiFailed(r))
        return r;
    auto* kva = dynamic_cast<IKvaHal*>(channel.m_Hal.get());
    if (kva == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return write ? kva->SetPortTiming(*timing) : kva->GetPortTiming(timing);
}

} // namespace

// Takes a 0-based port but fills 1-based records, so port 2 is queried as 3. The order matters:
// PropagateGenref tests the first record as the GENREF one. Needs a HAL, which the caller
// establishes first.
KVAPI_RESULT Device::ReadGenrefRecords(int port, IoConfigRecord records[2])
{
    records[0] = IoConfigRecord{port + 1, IOCONFIG_GENREF, -1, -1, -1, -1};
    records[1] = IoConfigRecord{port + 1, IOCONFIG_IOSTD, -1, -1, -1, -1};
    return m_Hal->GetIoConfig(records, 2);
}

KVAPI_RESULT Device::PropagateGenref()
{
    if (m_Hal == nullptr)
        return m_Core != nullptr ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED;

    std::vector<SubDvcPortMapEntry> map;
    KVAPI_RESULT r = m_Hal->GetSubDvcPortMapEntry(m_TypeNumber, 0, &map);
    if (r == KVAPI_E_NOT_FOUND)
        return KVAPI_OK;
    if (KvapiFailed(r))
        return r;
    IoConfigRecord master[2];
    bool found = false;
    for (const SubDvcPortMapEntry& e : map) {
        if (e.m_SubDvcIndex == -1 || !GetPortCaps(e.m_Port).Has(CAP_GENREF))
            continue;
        if (r = ReadGenrefRecords(e.m_Port, master); KvapiFailed(r))
            return r;
        // Leaving the loop here keeps this port's two records in master, ready to be copied to the
        // slaves below.
        if (master[0].m_Value == IOCONFIG_TRUE) {
            found = true;
            break;
        }
    }
    if (!found)
        return KVAPI_OK;

    for (int sub = 1; sub < kMaxSubDevices; sub++) {
        map.clear();
        r = m_Hal->GetSubDvcPortMapEntry(m_TypeNumber, sub, &map);
        // The first index without a map ends the walk with success, so sub-devices after a gap
        // would not be reached.
        if (r == KVAPI_E_NOT_FOUND)
            return KVAPI_OK;
        if (KvapiFailed(r))
            return r;
        std::vector<IoConfigRecord> list;
        bool slave = false;
        for (const SubDvcPortMapEntry& e : map) {
            const KvCaps caps = GetPortCaps(e.m_Port);
            if (!caps.Has(CAP_GENREF))
                continue;
            if (caps.Has(CAP_GENREFSLAVE)) {
                slave = true;
                // The slave gets both master records, GENREF and IOSTD, with just the port
                // rewritten: map port 4 becomes record port 5.
                for (const IoConfigRecord& m : master) {
                    list.push_back(m);
                    list.back().m_Port = e.m_Port + 1;
                }
            } else {
                list.push_back({e.m_Port + 1, IOCONFIG_GENREF, IOCONFIG_FALSE, 1, -1, -1});
            }
        }
        // One request carries the sub-device's whole list. Without a slave port the list is
        // dropped, so its other GENREF ports are not set to false either.
        if (slave)
            if (r = m_Hal->SetIoConfig(list.data(), int(list.size())); KvapiFailed(r))
                return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT Device::ApplyGenlockTiming(int port)
{
    if (m_Hal == nullptr)
        return m_Core != nullptr ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED;
    if (m_Category != KV_CAT_PCI)
        return KVAPI_OK;

    std::vector<IoConfigRecord> refs;
    for (int p = 0; p < m_PortCount; p++)
        if (GetPortCaps(p).Has(CAP_GENREF))
            refs.push_back({p + 1, IOCONFIG_GENREF, -1, -1, -1, -1});
    if (refs.empty())
        return KVAPI_OK;
    if (const KVAPI_RESULT r = m_Hal->GetIoConfig(refs.data(), int(refs.size())); KvapiFailed(r))
        return r;

    // The port argument limits only the outputs written below; each active reference is still
    // read.
    for (const IoConfigRecord& ref : refs) {
        if (ref.m_Value != IOCONFIG_TRUE)
            continue;
        KvaPortTiming timing;
        if (const KVAPI_RESULT r = WithPortTiming(m_Hal, ref.m_Port - 1, &timing, false);
            KvapiFailed(r))
            return r;
        const uint32_t mask = uint32_t(timing.m_Word5);
        // Bit i of the mask stands for 0-based port i, so 0x6 selects ports 1 and 2. Stopping at
        // 32 keeps the shift within the width of the mask.
        for (int i = 0; i < m_PortCount && i < 32; i++) {
            const KvCaps c = GetPortCaps(i);
            if ((port != -1 && port != i) || (mask & (1u << i)) == 0 ||
                !c.Has(CAP_GENLOCKED) || !c.Has(CAP_OUTPUT))
                continue;
            if (const KVAPI_RESULT r = WithPortTiming(m_Hal, i, &timing, true); KvapiFailed(r))
                return r;
        }
    }
    return KVAPI_OK;
}

} // namespace Kvapi
