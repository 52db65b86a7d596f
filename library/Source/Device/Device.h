// A classic device object, shared by reference counting: the device-level identity, the
// port model and the IO configuration of one attached device. Families derive from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "IoConfigRecord.h"
#include "DeviceDescriptor.h"
#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

class KvPcieProxyCORE;

class Device
{
public:
    /// Takes ownership of the core proxy (null for a device reached through its HAL).
    Device(int category, KvPcieProxyCORE* core);
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int32_t AddRef();
    /// Deletes the object when the count reaches 0.
    int32_t Release();

    int Category() const { return m_Category; }
    int DeviceId() const { return m_DeviceId; }
    int FirmwareVersion() const { return m_FirmwareVersion; }
    int FirmwareVariant() const { return m_FirmwareVariant; }
    /// Newest firmware version known for the device; -1 when not available.
    virtual int LastFirmwareVersion() { return -1; }
    /// Every family answers -1; the status that attaching acts on is the descriptor's.
    int FirmwareStatus() const { return -1; }
    int PortCount() const { return m_PortCount; }
    int NumPorts() const { return m_NumPorts; }
    int TypeNumber() const { return m_TypeNumber; }
    int SubType() const { return m_SubType; }
    int64_t Serial() const { return m_Serial; }
    KvPcieProxyCORE* GetCoreProxy() const { return m_Core; }
    bool HasCoreProxy() const { return m_Core != nullptr; }

    /// The empty set for a port outside 0 .. port count - 1 or before the port model exists.
    KvCaps GetPortCaps(int port) const;
    /// KVAPI_E_OBSOLETE_FW for status 5, KVAPI_E_TAINTED_FW for 4.
    KVAPI_RESULT CheckFirmwareStatus() const;

    /// Reads the identity and builds the port model; families may extend it.
    virtual KVAPI_RESULT InitPorts();
    /// Reads serial, type, firmware and family words from the hardware.
    virtual KVAPI_RESULT ReadDescriptor() = 0;
    /// The common part of the descriptor; families add their own fields.
    virtual KVAPI_RESULT GetDescriptor(DeviceDescriptor* descriptor);

    /// Integer property of a port (0-based, -1 for the device).
    KVAPI_RESULT GetPropertyInt(const char* name, int port, int64_t* value);
    /// Port 0-based; outputs are written only on success.
    KVAPI_RESULT GetIoConfig(int port, int group, int* value, int* subValue, int64_t* extra0,
                             int64_t* extra1);
    KVAPI_RESULT GetIoConfigValue(int port, int group, int* value);
    KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count);

protected:
    /// Fills m_PortCaps, one set per port.
    KVAPI_RESULT ReadPortCaps();

    int32_t m_Category;
    int32_t m_FirmwareVersion = -1;
    int32_t m_FirmwareVariant = -1;
    int32_t m_NewestFirmwareVersion = -1;
    int32_t m_FirmwareStatus = -1;
    int32_t m_FamilyWords[5] = {};
    KvPcieProxyCORE* m_Core;
    int32_t m_HwRevision = -1;
    int32_t m_PortCount = 0;
    int32_t m_NumPorts = 0;
    std::vector<KvCaps> m_PortCaps;
    std::atomic<int32_t> m_RefCount{1};
    int64_t m_Serial = -1;
    int32_t m_TypeNumber = -1;
    int32_t m_DeviceId = -1;
    int32_t m_SubType = 0;
};

} // namespace Kvapi
