// The application's handle on one physical device: attach, detach, the descriptor, the
// per-port hardware-function descriptors and the IO configuration.
#pragma once

#include <cstdint>
#include <vector>

#include "IoConfigRecord.h"
#include "DeviceDescriptor.h"
#include "HwFunctionDescriptor.h"
#include "KvRef.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvBb2Device;

/// Holds one implementation object: a classic Device (one reference) or a new-generation
/// device (owned). Ports are numbered from 1.
class KvDevice
{
public:
    KvDevice();
    virtual ~KvDevice();
    KvDevice(const KvDevice&) = delete;
    KvDevice& operator=(const KvDevice&) = delete;

    virtual bool IsAttached() const { return m_Device || m_Bb2 != nullptr; }
    bool IsBb2Device() const { return m_Bb2 != nullptr; }

    /// KVAPI_OK, or KVAPI_OK_TAINTED_FW / KVAPI_OK_OBSOLETE_FW when the device's firmware is
    /// tainted or obsolete (attached all the same); KVAPI_E_ATTACHED, KVAPI_E_DRIVER_INCOMP
    /// or KVAPI_E_NO_SUCH_DEVICE otherwise. Network devices are searched for serial numbers
    /// 8100000000 to 8199999999.
    virtual KVAPI_RESULT AttachToSerial(int64_t serial);
    /// KVAPI_E_NOT_ATTACHED when detached. The descriptor copy keeps its content.
    virtual KVAPI_RESULT Detach();

    virtual KVAPI_RESULT GetDescriptor(DeviceDescriptor* descriptor);
    /// Reloads the descriptor copy and the hardware-function descriptors.
    virtual void RefreshDescriptors();
    /// Counts every port and fills records while room is left; KVAPI_E_BUF_TOO_SMALL when
    /// the room is smaller than the count.
    virtual KVAPI_RESULT GetHwFuncDescs(int room, int* count, HwFunctionDescriptor* functions);
    /// -1 for a port outside the device or a detached object; else the port class.
    virtual int ClassifyPort(int port);

    /// Value queries: -1 when detached.
    virtual int LastFirmwareVersion();
    virtual int FirmwareStatus();
    int NumPorts() const;

    /// Port and group from the record; value, sub-value and both extra parameters out.
    virtual KVAPI_RESULT GetIoConfig(IoConfigRecord& record);
    virtual KVAPI_RESULT GetIoConfig(int port, int group, int& value, int& subValue,
                                     int64_t& extra0, int64_t& extra1);
    /// Checks every record's port first, then applies them all in one call.
    virtual KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count);

    /// The copy taken at attach (zero before the first attach).
    const DeviceDescriptor& Descriptor() const { return m_Descriptor; }
    /// One record per port, refreshed at attach.
    const std::vector<HwFunctionDescriptor>& HwFuncs() const { return m_HwFuncs; }
    Device* GetDevice() const { return m_Device.Get(); }

protected:
    /// Refresh and firmware-status mapping after the dispatcher found a device.
    KVAPI_RESULT FinishAttach(KVAPI_RESULT dispatched);
    KVAPI_RESULT DoDetach();
    /// Whether the group has a value the port's capabilities allow.
    static bool GroupAppliesToPort(const KvCaps& caps, int group);
    /// Whether group, value and sub-value form a setting of the IO-configuration table.
    static bool IsValidIoConfig(const IoConfigRecord& record);

    DeviceDescriptor m_Descriptor{};
    std::vector<HwFunctionDescriptor> m_HwFuncs;
    KvRef<Device> m_Device;
    KvBb2Device* m_Bb2 = nullptr;
};

} // namespace Kvapi
