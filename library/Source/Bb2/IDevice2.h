// The primary interface of a new-generation device object: identity, description, port
// capabilities, events, attributes, IO configuration, ranges and keyword VPD. The public
// device object and channel code work through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DeviceDescriptor.h"
#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

class IKvDal;
class IXpAsyncIoCtl;
class KvBb2Description;
struct KvBb2RangeEntry;

/// The VPD layout of a device, from its description.
struct KvBb2VpdLayout
{
    int m_RoStart = 0;
    int m_RoSize = 0;
    int m_RwStart = 0;
    int m_RwSize = 0;
    int m_PromSize = 0;    ///< the whole VPD memory
    int m_MaxSection = 0;  ///< the larger of the RO and RW sizes
    bool operator==(const KvBb2VpdLayout&) const = default;
};

/// Ports count from 0 as indices and from 1 as numbers; every operation answers
/// KVAPI_RESULT unless it returns a value.
class IDevice2 : public IInterface
{
public:
    virtual int Category() const = 0;
    virtual int GetDeviceId() const = 0;
    virtual int FirmwareVersion() const = 0;
    virtual int FirmwareVariant() const = 0;
    virtual int LastFirmwareVersion() const = 0;
    virtual int FirmwareExtra() const = 0;
    virtual const KvBb2Description& GetDescription() const = 0;
    virtual int GetRevision() const = 0;
    /// The device's access layer; only a device made without one has none.
    virtual IKvDal* GetDal() const = 0;
    virtual int NumPorts() const = 0;
    virtual int GetNumPorts() const = 0;
    /// The empty set for an index outside the device.
    virtual KvCaps GetPortCaps(int portIndex) const = 0;
    virtual int GetSubType() const = 0;
    virtual int64_t GetSerial() const = 0;
    virtual int GetTypeNumber() const = 0;
    /// A second, initialised device object on a handle of its own; out is null after a
    /// failure.
    virtual KVAPI_RESULT Clone(std::unique_ptr<IDevice2>& out, bool flag) = 0;
    virtual KVAPI_RESULT DecodeEvent(IXpAsyncIoCtl& request, int* eventClass, int* event,
                                     int* value) = 0;
    virtual KVAPI_RESULT PrepareEventWait(IXpAsyncIoCtl& request) = 0;
    virtual KVAPI_RESULT EnableEvents(int word) = 0;
    virtual KVAPI_RESULT DisableEvents() = 0;
    virtual KVAPI_RESULT GetDeviceAttribute(int attribute, int* value) = 0;
    /// Port number, or -1 for a device attribute.
    virtual KVAPI_RESULT GetAttribute(int port, int attribute, int* value) = 0;
    virtual KVAPI_RESULT UnsupportedOperation(int word) = 0;
    virtual KVAPI_RESULT GetDescriptor(DeviceDescriptor* descriptor) = 0;
    virtual KVAPI_RESULT GetDriverVersion(int version[4]) = 0;
    virtual KVAPI_RESULT GetIoConfig(IoConfigRecord& record) = 0;
    virtual KVAPI_RESULT GetIoConfigList(std::vector<IoConfigRecord>& records) = 0;
    virtual KVAPI_RESULT GetRange(int ns, const std::string& name, KvBb2RangeEntry* entry) = 0;
    virtual KVAPI_RESULT GetTemperature(int sensor, int* temperature) = 0;
    virtual KVAPI_RESULT GetUsbInfoCode(int* code) = 0;
    virtual KVAPI_RESULT Init() = 0;
    /// States 0..4 light the LEDs, 5 hands them back to the hardware.
    virtual KVAPI_RESULT SetLed(int state) = 0;
    virtual KVAPI_RESULT SetIoConfig(const std::vector<IoConfigRecord>& records) = 0;
    virtual KVAPI_RESULT VpdDelete(const std::string& keyword) = 0;
    virtual KVAPI_RESULT GetVpdLayout(KvBb2VpdLayout* layout) = 0;
    virtual KVAPI_RESULT VpdReadStr(const std::string& keyword, std::string* text) = 0;
    virtual KVAPI_RESULT VpdRead(const std::string& keyword, std::vector<uint8_t>& data) = 0;
    virtual KVAPI_RESULT VpdWriteStr(const std::string& keyword, const std::string& text) = 0;
    virtual KVAPI_RESULT VpdWrite(const std::string& keyword, const std::vector<uint8_t>& data) = 0;
    virtual KVAPI_RESULT StartAsyncIoCtl(IXpAsyncIoCtl* request) = 0;
    virtual KVAPI_RESULT CancelAsyncIoCtl(IXpAsyncIoCtl* request) = 0;
    virtual KVAPI_RESULT WaitAsyncIoCtl(IXpAsyncIoCtl* request) = 0;
    virtual KVAPI_RESULT WaitAsyncIoCtls(const std::vector<IXpAsyncIoCtl*>& requests,
                                         int* index) = 0;
};

} // namespace Kvapi
