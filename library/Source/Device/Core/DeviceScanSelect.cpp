/*
 * Holds the steps a family factory shares while it walks its nodes. ScanBegin clears the counters,
 * ScanSelects tests each node's identity, a deliver function describes or hands out the device,
 * and ScanEnd gives the result when no node ended the walk. The caller's count and type counter
 * carry the state between these calls.
 */
#include "Device/Core/DeviceScanSelect.h"

#include "Common/DeviceScanMode.h"
#include "Device/Core/Device.h"
#include "KvRef.h"

namespace Kvapi {

KVAPI_RESULT ScanBegin(int mode, int* count, int* typeCounter)
{
    if (count == nullptr || typeCounter == nullptr)
        return KVAPI_E_INVALID_ARG;
    *count = 0;
    *typeCounter = 0;
    return mode == SCAN_BY_IP ? KVAPI_E_NO_SUCH_DEVICE : KVAPI_OK;
}

bool ScanSelects(const ScanRequest& q, int64_t serial, int bus, int slot, int type,
                 int* typeCounter)
{
    switch (q.m_Mode) {
    case SCAN_DESCRIBE: return true;
    case SCAN_BY_SERIAL: return serial == q.m_Serial;
    case SCAN_BY_SLOT: return bus == q.m_PciBus && slot == q.m_PciSlot;
    // Only devices of the wanted type advance the counter. With index 1 the first match compares 0
    // and is passed over, the second compares 1 and is taken.
    case SCAN_BY_TYPE: return type == q.m_TypeNumber && (*typeCounter)++ == q.m_Index;
    default: return false;
    }
}

bool ScanDeliver(const ScanRequest& q, Device* device, int* count)
{
    KvRef<Device> found{device};
    const bool scan = q.m_Mode == SCAN_DESCRIBE;
    if (scan && q.m_Descriptors != nullptr && *count < q.m_Room) {
        q.m_Descriptors[*count] = DeviceDescriptor{};
        found->GetDescriptor(&q.m_Descriptors[*count]);
    }
    // Counted even when no descriptor was free, which is how ScanEnd notices that the room was too
    // small.
    ++*count;
    if (scan)
        return false;
    if (q.m_Device != nullptr)
        *q.m_Device = found.Detach();
    return true;
}

bool ScanInitDeliver(const ScanRequest& q, Device* device, int* count, KVAPI_RESULT* result)
{
    KvRef<Device> found{device};
    // A warning (a sub-device missing) leaves a usable device.
    if (const KVAPI_RESULT r = found->InitPorts(); KvapiFailed(r)) {
        *result = r;
        return q.m_Mode != SCAN_DESCRIBE;
    }
    *result = KVAPI_OK;
    // Detach hands the reference on to ScanDeliver, so it is released only once.
    return ScanDeliver(q, found.Detach(), count);
}

KVAPI_RESULT ScanEnd(const ScanRequest& q, int count)
{
    if (q.m_Mode != SCAN_DESCRIBE)
        return KVAPI_E_NO_SUCH_DEVICE;
    if (count == 0)
        return KVAPI_E_NO_DEVICE;
    return count > q.m_Room ? KVAPI_E_BUF_TOO_SMALL : KVAPI_OK;
}

} // namespace Kvapi
