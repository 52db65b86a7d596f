/*
 * Runs one device search over the families in the order PCI, USB, PCIe, new-generation, then
 * network adapters and network devices if asked for. Each family's answer passes through one
 * bookkeeping step, which adds it to a running total and, in the attach modes, decides whether the
 * search ends. The total also places the next family's descriptors, while the index shrinks by
 * what earlier families matched. DeviceScanDispatch runs this over the families that a living
 * ScopedDeviceFamilies has put in a global pointer, so one must exist before the first call.
 */
#include "Device/Core/DeviceScanDispatch.h"

#include <algorithm>
#include <memory>

#include "Bb2/KvBb2Device.h"

namespace Kvapi {

KVAPI_RESULT DeviceScanDispatcher::Dispatch(int mode, bool internalCaller, int room, int* count,
                                            DeviceDescriptor* descriptors, Device** device,
                                            std::unique_ptr<KvBb2Device>* bb2Device, int pciBus,
                                            int pciSlot,
                                            int typeNumber, int index, int64_t serial,
                                            const uint8_t* ipAddress, bool waive,
                                            bool networkDevices, bool nics,
                                            uint8_t enumerationByte) const
{
    if (count == nullptr || mode < SCAN_DESCRIBE || mode > SCAN_BY_IP)
        return KVAPI_E_INVALID_ARG;
    // A room of 0 with no array is allowed and serves to count devices only.
    if (room < 0 || (room > 0 && descriptors == nullptr))
        return KVAPI_E_INVALID_BUF;
    // The old pointer is overwritten, not released, so the caller must not pass in a reference it
    // still owns. A unique_ptr in bb2Device does destroy what it held.
    if (device != nullptr)
        *device = nullptr;
    if (bb2Device != nullptr)
        bb2Device->reset();
    *count = 0;

    const bool scan = mode == SCAN_DESCRIBE;
    const int internal = internalCaller ? 1 : 0;
    int total = 0;
    bool tooSmall = false;
    int n = index;
    // What is left of the caller's array for the next family.
    auto roomLeft = [&] { return std::max(0, room - total); };
    // Families past the end of the array get a null pointer and a room of 0. The total can exceed
    // the room, because it also counts devices that did not fit.
    auto nextEntry = [&] { return roomLeft() > 0 ? descriptors + total : nullptr; };
    // Books one family's answer; true when an attach mode stops here.
    KVAPI_RESULT stopResult = KVAPI_OK;
    // An attach ends on any found device, whatever the result, or on a result above 4095 other
    // than KVAPI_E_NO_SUCH_DEVICE. That result becomes the result of the whole search.
    auto book = [&](KVAPI_RESULT r, int found) {
        total += std::max(0, found);
        if (r == KVAPI_E_BUF_TOO_SMALL)
            tooSmall = true;
        if (!scan && ((r > 4095 && r != KVAPI_E_NO_SUCH_DEVICE) || found != 0)) {
            stopResult = r;
            return true;
        }
        return false;
    };
    auto finish = [&](KVAPI_RESULT r) {
        *count = total;
        return r;
    };

    int found = 0;
    int matched = 0;
    KVAPI_RESULT r = m_Families.m_Pci(mode, internal, roomLeft(), &found, nextEntry(), device,
                                      pciBus, pciSlot, typeNumber, n, &matched, serial, waive);
    if (book(r, found))
        return finish(stopResult);
    // The index counts devices of a type across families. With index 2 and one match in this
    // family, the next one is asked for index 1.
    n -= matched;

    // Cleared so that a family that returns early without writing them does not have the previous
    // family's numbers booked again.
    found = matched = 0;
    r = m_Families.m_Usb(mode, internal, roomLeft(), &found, nextEntry(), device, typeNumber, n,
                         &matched, serial, waive);
    if (book(r, found))
        return finish(stopResult);
    n -= matched;

    found = matched = 0;
    r = m_Families.m_Pcie(mode, internal, roomLeft(), &found, nextEntry(), device, pciBus, pciSlot,
                          typeNumber, n, &matched, serial, waive);
    if (book(r, found))
        return finish(stopResult);
    n -= matched;

    // The new-generation family keeps its descriptors in a list of its own; they are
    // copied only when all of them fit.
    std::vector<DeviceDescriptor> list;
    // Received locally even when the caller gave no place for it; the object is then destroyed on
    // return.
    std::unique_ptr<KvBb2Device> newGeneration;
    matched = 0;
    r = m_Families.m_Bb2(mode, internal, &list, &newGeneration, pciBus, pciSlot, typeNumber, n,
                         &matched, serial, waive);
    if (bb2Device != nullptr)
        *bb2Device = std::move(newGeneration);
    const int listed = int(list.size());
    // With room 5, a total of 3 and 3 devices listed, nothing is copied. The total still becomes
    // 6, so later families find no room either.
    if (listed <= roomLeft()) {
        if (listed > 0)
            std::copy(list.begin(), list.end(), descriptors + total);
    } else {
        tooSmall = true;
    }
    if (book(r, listed))
        return finish(stopResult);
    n -= matched;

    // This family reports no match count, so the index passes on unchanged to the network devices.
    if (nics) {
        found = 0;
        r = m_Families.m_Nic(mode, internal, roomLeft(), &found, nextEntry(), device, typeNumber,
                             n, serial, ipAddress);
        if (book(r, found))
            return finish(stopResult);
    }
    if (networkDevices) {
        found = matched = 0;
        r = m_Families.m_Network(mode, internal, roomLeft(), &found, nextEntry(), device,
                                 typeNumber, n, &matched, serial, ipAddress, enumerationByte);
        if (book(r, found))
            return finish(stopResult);
    }

    // In a scan a family's other failures have been dropped by now; only a lack of room shows in
    // the result.
    if (scan)
        return finish(tooSmall ? KVAPI_E_BUF_TOO_SMALL : KVAPI_OK);
    return finish(total != 0 ? KVAPI_OK : KVAPI_E_NO_SUCH_DEVICE);
}

namespace {

const DeviceFamilies* g_familiesInPlace = nullptr;

} // namespace

// Only the address is kept, so the families must outlive this object. Nested objects must end in
// reverse order for each to restore the right predecessor.
ScopedDeviceFamilies::ScopedDeviceFamilies(const DeviceFamilies& families)
    : m_Previous(g_familiesInPlace)
{
    g_familiesInPlace = &families;
}

ScopedDeviceFamilies::~ScopedDeviceFamilies()
{
    g_familiesInPlace = m_Previous;
}

KVAPI_RESULT DeviceScanDispatch(int mode, bool internalCaller, int room, int* count,
                                DeviceDescriptor* descriptors, Device** device,
                                std::unique_ptr<KvBb2Device>* bb2Device, int pciBus, int pciSlot,
                                int typeNumber,
                                int index, int64_t serial, const uint8_t* ipAddress, bool waive,
                                bool networkDevices, bool nics, uint8_t enumerationByte)
{
    if (g_familiesInPlace == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    return DeviceScanDispatcher(*g_familiesInPlace)
        .Dispatch(mode, internalCaller, room, count, descriptors, device, bb2Device, pciBus,
                  pciSlot, typeNumber, index, serial, ipAddress, waive, networkDevices, nics,
                  enumerationByte);
}

} // namespace Kvapi
