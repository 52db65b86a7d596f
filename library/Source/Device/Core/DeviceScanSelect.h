// What the family factories of a device scan share: which device a mode selects, and what
// becomes of a selected, initialised device.
#pragma once

#include <cstdint>

#include "DeviceDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;

struct ScanRequest
{
    int m_Mode = 0;
    int m_Room = 0;
    DeviceDescriptor* m_Descriptors = nullptr;
    Device** m_Device = nullptr;
    int m_PciBus = -1;
    int m_PciSlot = -1;
    int m_TypeNumber = -1;
    int m_Index = 0;
    int64_t m_Serial = -1;
};

/// Clears the two counts; KVAPI_OK when the family goes on, else the factory's result (a null
/// count, or the IP-address mode no card family serves).
KVAPI_RESULT ScanBegin(int mode, int* count, int* typeCounter);
/// Whether the mode takes a device of this identity; mode 3 counts the devices of the type.
bool ScanSelects(const ScanRequest& q, int64_t serial, int bus, int slot, int type,
                 int* typeCounter);
/// Takes the device's reference: a scan describes it into the next free descriptor and
/// releases it; an attach hands it out (or releases it without a place for it). True when
/// the factory ends here.
bool ScanDeliver(const ScanRequest& q, Device* device, int* count);
/// Initialises a selected device (taking its reference), then delivers it as ScanDeliver
/// does. True when the factory ends here with *result: an attach, or the failing
/// initialisation of an attach; a scan goes on past a device that fails.
bool ScanInitDeliver(const ScanRequest& q, Device* device, int* count, KVAPI_RESULT* result);
/// The result of a factory that went through every node.
KVAPI_RESULT ScanEnd(const ScanRequest& q, int count);

} // namespace Kvapi
