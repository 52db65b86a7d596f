// The new-generation family's part of a device scan: the driver serves each device on a
// node of its own, probed in order.
#include <memory>

#include "Bb2/KvBb2Dal.h"
#include "Bb2/KvBb2Device.h"
#include "Common/DeviceScanMode.h"

namespace Kvapi {

namespace {

// An upper bound on node numbers, not a count of devices: both loops below run past nodes that do
// not answer, so gaps in the numbering do no harm.
constexpr int kBb2ScanNodes = 50;

// By type, each device of that type advances the counter, matched or not, so the index is counted
// from the caller's starting value. With the counter at 1 and index 2, the first such device
// compares 1 and is passed over, the second compares 2 and matches, and the counter ends at 3.
bool Matches(int mode, const KvBb2DeviceInfo& info, int typeNumber, int index, int* counter,
             int64_t serial)
{
    switch (mode) {
    case SCAN_DESCRIBE:
        return true;
    case SCAN_BY_SERIAL:
        return info.m_Serial == serial;
    case SCAN_BY_TYPE: {
        if (info.m_TypeNumber != typeNumber)
            return false;
        const int counted = (*counter)++;
        return counted == index;
    }
    default:
        return false;
    }
}

} // namespace

KVAPI_RESULT CreateBb2Devices(int mode, int, std::vector<DeviceDescriptor>* list,
                              std::unique_ptr<KvBb2Device>* device, int, int, int typeNumber,
                              int index,
                              int* matched, int64_t serial, bool waive)
{
    // The counter is dereferenced only when scanning by type and the device pointer is written
    // only outside a listing, so null is accepted for them elsewhere.
    if (list == nullptr || (mode != SCAN_DESCRIBE && device == nullptr) ||
        (mode == SCAN_BY_TYPE && matched == nullptr))
        return KVAPI_E_INVALID_ARG;
    list->clear();
    if (mode == SCAN_BY_IP)
        return KVAPI_E_NO_SUCH_DEVICE;
    const KVAPI_RESULT nothing = mode == SCAN_DESCRIBE ? KVAPI_E_NO_DEVICE : KVAPI_E_NO_SUCH_DEVICE;

    int version[4] = {-1, -1, -1, -1};
    bool answered = false;
    // The first node that answers supplies the driver version; the rest are not asked.
    for (int node = 0; node < kBb2ScanNodes && !answered; ++node)
        answered = ReadBb2DriverVersion(node, version) == KVAPI_OK;
    if (!answered)
        return nothing;
    if (!waive && CheckBb2DriverVersion({version[0], version[1], version[2], version[3]}) != KVAPI_OK)
        return KVAPI_E_DRIVER_INCOMP;

    std::unique_ptr<KvBb2Dal> dal;
    for (int node = 0; node < kBb2ScanNodes; ++node) {
        // A node that fails or does not match leaves the dal here for the next one. A match hands
        // it to the device, so a listing needs a fresh one afterwards.
        if (dal == nullptr)
            dal = std::make_unique<KvBb2Dal>();
        if (dal->OpenByIndex(node, true) != KVAPI_OK)
            continue;
        KvDal_Device* nodeDevice = dal->GetDevice();
        KvBb2DeviceInfo info;
        if (nodeDevice == nullptr || nodeDevice->GetDeviceInfo(info) != KVAPI_OK)
            continue;
        if (!Matches(mode, info, typeNumber, index, matched, serial))
            continue;

        auto found = std::make_unique<KvBb2Device>(std::move(dal));
        if (const KVAPI_RESULT r = found->Init(); r != KVAPI_OK) {
            if (mode == SCAN_DESCRIBE)
                continue;  // one device that fails does not spoil the listing
            return r;
        }
        list->push_back(found->Descriptor());
        if (mode == SCAN_DESCRIBE)
            continue;
        *device = std::move(found);
        return KVAPI_OK;
    }
    return list->empty() ? nothing : KVAPI_OK;
}

} // namespace Kvapi
