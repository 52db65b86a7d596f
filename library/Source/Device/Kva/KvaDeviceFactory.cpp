// The classic card family's driver-version queries and factory. The factory probes every
// node, groups the nodes of one card by their board identifier (and by serial number across
// identifiers), and makes one device per card under its sub-device 0.
#include <map>
#include <memory>
#include <vector>

#include "Common/DeviceScanMode.h"
#include "Device/Core/DeviceScanSelect.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Kva/KvaHal.h"
#include "Device/Kva/KvaMultiHal.h"
#include "KvRef.h"

namespace Kvapi {

namespace {

// What the probe learns about one node. The records outlive the probing HAL and are all that the
// grouping works with.
struct KvaNodeRecord
{
    int m_Node = 0;
    // 0 stands for a board identifier that could not be read; CardNodes never groups nodes by it.
    uint64_t m_BoardId = 0;
    KvaDeviceInfo m_Info;
    bool m_Multi = false;
};

/// The card's HAL over its nodes, index-0 node first.
KVAPI_RESULT OpenCardHal(const std::vector<int>& nodes, bool multi, std::unique_ptr<IKvaHal>* hal)
{
    // The caller's pointer is set only after a successful attach. On failure the local owner
    // destroys the half-made HAL and *hal stays as it was.
    if (multi) {
        auto card = std::make_unique<KvaMultiHal>();
        if (const KVAPI_RESULT r = card->AttachSubDevices(nodes); r != KVAPI_OK)
            return r;
        *hal = std::move(card);
        return KVAPI_OK;
    }
    auto single = std::make_unique<KvaHal>();
    // A card without a sub-device map is driven through its first node alone, even if the list
    // holds more.
    if (const KVAPI_RESULT r = single->AttachDevice(nodes.front(), -1, 0); r != KVAPI_OK)
        return r;
    *hal = std::move(single);
    return KVAPI_OK;
}

// Lists the nodes of the card whose sub-device 0 is given. That node comes first, the rest follow
// in ascending order of board identifier. With node 3 on board 7, node 4 on board 7 at index 1,
// and nodes 5 and 6 on board 9 sharing the serial number, the result is 3, 4, 5, 6.
std::vector<int> CardNodes(const KvaNodeRecord& first,
                           const std::map<uint64_t, std::vector<const KvaNodeRecord*>>& byBoard)
{
    std::vector<int> nodes{first.m_Node};
    for (const auto& [board, records] : byBoard) {
        // Nodes without a known board may belong to different cards, so joining them here could
        // mix cards.
        if (board == 0)
            continue;
        if (board == first.m_BoardId) {
            for (const KvaNodeRecord* r : records)
                if (r->m_Info.m_SubDvcIndex != 0)
                    nodes.push_back(r->m_Node);
            continue;
        }
        bool sameSerial = false;
        for (const KvaNodeRecord* r : records)
            sameSerial = sameSerial || r->m_Info.m_SerialNumber == first.m_Info.m_SerialNumber;
        // One matching serial number brings in the whole board, including those of its nodes that
        // report a different number.
        if (sameSerial)
            for (const KvaNodeRecord* r : records)
                nodes.push_back(r->m_Node);
    }
    return nodes;
}

} // namespace

KVAPI_RESULT KvaDevice::GetDriverVersion(int* major, int* minor, int* bugfix, int* build)
{
    // The alternative nodes are asked only after every ordinary node has failed to answer, so an
    // ordinary node wins even at a higher number.
    for (int node = 0; node < MaxNodeCount(); node++)
        if (KvaHal::GetNodeDriverVersion(node, major, minor, bugfix, build) == KVAPI_OK)
            return KVAPI_OK;
    for (int node = 0; node < MaxNodeCount(); node++)
        if (KvaHal::GetAltNodeDriverVersion(node, major, minor, bugfix, build) == KVAPI_OK)
            return KVAPI_OK;
    return KVAPI_E_NO_DEVICE;
}

KVAPI_RESULT KvaDevice::GetNwDriverVersion(int* major, int* minor, int* bugfix, int* build)
{
    KvaHal hal;
    for (int node = 0; node < MaxNodeCount(); node++) {
        if (hal.AttachDevice(node, -1, 0) != KVAPI_OK)
            continue;
        const KVAPI_RESULT r = hal.GetSecondDriverVersion(major, minor, bugfix, build);
        // Detached before the result is examined, so the HAL is free for the next node whether or
        // not this one answered.
        hal.DetachDevice();
        if (r == KVAPI_OK)
            return KVAPI_OK;
    }
    return KVAPI_E_NO_DEVICE;
}

KVAPI_RESULT KvaDevice::Create(int mode, int /*internalCaller*/, int room, int* count,
                               DeviceDescriptor* descriptors, Device** device, int pciBus,
                               int pciSlot, int typeNumber, int index, int* typeCounter,
                               int64_t serial, bool waive)
{
    if (const KVAPI_RESULT r = ScanBegin(mode, count, typeCounter); r != KVAPI_OK)
        return r;
    const bool scan = mode == SCAN_DESCRIBE;
    int v[4] = {};
    // A scan reports that the family is absent; a request for one particular card reports that
    // this card was not found.
    if (GetDriverVersion(&v[0], &v[1], &v[2], &v[3]) != KVAPI_OK)
        return scan ? KVAPI_E_NO_DEVICE : KVAPI_E_NO_SUCH_DEVICE;
    if (!waive && CheckDriverVersion(v[0], v[1], v[2]) != KVAPI_OK)
        return KVAPI_E_DRIVER_INCOMP;

    // Probe: one scratch HAL for every node.
    std::vector<KvaNodeRecord> records;
    {
        KvaHal probe;
        // When opening one card without a waiver, the version is checked once more through the
        // first node that attaches. Starting at true skips this for scans and waived calls.
        bool versionAsked = scan || waive;
        for (int node = 0; node < MaxNodeCount(); node++) {
            if (probe.AttachDevice(node, -1, 0) != KVAPI_OK)
                continue;
            if (!versionAsked) {
                versionAsked = true;
                if (const KVAPI_RESULT r = probe.GetDriverVersion(&v[0], &v[1], &v[2], &v[3]);
                    r != KVAPI_OK)
                    return r;
                if (const KVAPI_RESULT r = CheckDriverVersion(v[0], v[1], v[2]); r != KVAPI_OK)
                    return r;
            }
            KvaNodeRecord record;
            record.m_Node = node;
            // A node that cannot describe itself is dropped, since neither grouping nor selection
            // could use it.
            if (probe.GetDeviceInfo(&record.m_Info) != KVAPI_OK)
                continue;
            // A missing board identifier does not exclude the node; it can still become a card of
            // its own if its sub-device index is 0.
            if (probe.GetBoardId(&record.m_BoardId) != KVAPI_OK)
                record.m_BoardId = 0;
            std::vector<SubDvcPortMapEntry> map;
            // A readable but empty map counts as a card of one node.
            record.m_Multi = probe.GetSubDvcPortMap(&map) == KVAPI_OK && !map.empty();
            records.push_back(record);
        }
    }

    // Holds pointers into the records vector, which must therefore not grow or move from here on.
    std::map<uint64_t, std::vector<const KvaNodeRecord*>> byBoard;
    for (const KvaNodeRecord& r : records)
        byBoard[r.m_BoardId].push_back(&r);

    const ScanRequest q{mode, room, descriptors, device, pciBus, pciSlot, typeNumber, index,
                        serial};
    for (const KvaNodeRecord& first : records) {
        // Each card is represented by its sub-device 0; the other nodes enter only through
        // CardNodes.
        if (first.m_Info.m_SubDvcIndex != 0)
            continue;
        std::unique_ptr<IKvaHal> hal;
        // A card that cannot be opened is passed over, and the search goes on with the next one.
        if (OpenCardHal(CardNodes(first, byBoard), first.m_Multi, &hal) != KVAPI_OK)
            continue;
        KvaDeviceInfo info;
        // The information is read again through the card's own HAL, so the selection works with
        // what the opened card reports. If that read fails, ScanSelects is not called and
        // typeCounter is not passed on for this card.
        if (hal->GetDeviceInfo(&info) != KVAPI_OK ||
            !ScanSelects(q, info.m_SerialNumber, info.m_PciBus, info.m_PciSlot,
                         info.m_TypeNumber, typeCounter))
            continue;

        // Releasing the pointer hands the HAL to the new device. A true result ends the search
        // with r; otherwise the loop moves to the next card.
        if (KVAPI_RESULT r; ScanInitDeliver(q, new KvaDevice(hal.release()), count, &r))
            return r;
    }
    return ScanEnd(q, *count);
}

} // namespace Kvapi
