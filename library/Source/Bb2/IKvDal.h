// The device access layer of a driver family: the layer itself and one object per area
// of the driver's request protocol. The layer owns the areas; they live while it is open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IoConfigRecord.h"
#include "Bb2/KvBb2DalRecords.h"
#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

class IXpAsyncIoCtl;
class IXpDriver;

/// Device list and information, description items, exclusive access, LEDs.
class KvDal_Device : public IInterface
{
public:
    /// Appends one record per entry of the driver's list.
    virtual KVAPI_RESULT GetDeviceList(std::vector<KvBb2DeviceListEntry>& list) = 0;
    virtual KVAPI_RESULT GetDeviceInfo(KvBb2DeviceInfo& info) = 0;
    virtual KVAPI_RESULT GetTemperatureInfo(KvBb2TemperatureInfo& info) = 0;
    virtual KVAPI_RESULT ReleaseExclusiveAccess(int blockInstance) = 0;
    virtual KVAPI_RESULT ExclusiveAccess(int subCommand, int blockInstance) = 0;
    /// Replaces the bytes with description item n.
    virtual KVAPI_RESULT ReadItem(int item, std::vector<uint8_t>& bytes) = 0;
    virtual KVAPI_RESULT ReadSubDeviceBlock(const KvBb2DeviceListEntry& entry,
                                            std::vector<uint8_t>& bytes) = 0;
    virtual KVAPI_RESULT SetLeds(const std::vector<KvBb2LedEntry>& entries) = 0;
    virtual KVAPI_RESULT SendCommand11(int value) = 0;
};

/// Batches of register and bus operations, one request per batch.
class KvDal_Brp : public IInterface
{
public:
    virtual KVAPI_RESULT ExecuteDiscard(const std::vector<KvBb2BrpOp>& ops) = 0;
    virtual KVAPI_RESULT Execute(const std::vector<KvBb2BrpOp>& ops,
                                 std::vector<KvBb2BrpResult>& results) = 0;
    virtual KVAPI_RESULT SetLimits(int replyLimit, int requestLimit) = 0;
};

class KvDal_Event : public IInterface
{
public:
    virtual KVAPI_RESULT ParseEvent(IXpAsyncIoCtl& request, int* eventClass, int* event,
                                    int* value) = 0;
    virtual KVAPI_RESULT PrepareWait(IXpAsyncIoCtl& request) = 0;
    virtual KVAPI_RESULT Enable() = 0;
    virtual KVAPI_RESULT Disable() = 0;
};

class KvDal_IoConfig : public IInterface
{
public:
    virtual KVAPI_RESULT GetIoConfig(std::vector<IoConfigRecord>& records) = 0;
    virtual KVAPI_RESULT SetIoConfig(const std::vector<IoConfigRecord>& records) = 0;
};

/// Receive streams: the driver writes into a ring in the caller's memory.
class KvDal_Stream : public IInterface
{
public:
    virtual KVAPI_RESULT MapBuffer(int stream, void* buffer, int size) = 0;
    virtual KVAPI_RESULT ReleaseBuffer(int stream) = 0;
    /// Outputs written only on success.
    virtual KVAPI_RESULT GetStatus(int stream, int* writeOffset, int* statusWord) = 0;
    virtual KVAPI_RESULT SetReadOffset(int stream, int offset) = 0;
    virtual KVAPI_RESULT Start(int stream, int64_t rate) = 0;
    virtual KVAPI_RESULT Stop(int stream) = 0;
};

/// Vital product data by keyword, and raw.
class KvDal_Vpd : public IInterface
{
public:
    virtual KVAPI_RESULT Delete(int sections, const std::string& keyword) = 0;
    /// maxLength -1 reads nothing back: the result alone tells whether the item exists.
    virtual KVAPI_RESULT Read(int sections, const std::string& keyword, std::vector<uint8_t>& data,
                              int maxLength) = 0;
    virtual KVAPI_RESULT Write(int sections, const std::string& keyword,
                               const std::vector<uint8_t>& data) = 0;
    virtual KVAPI_RESULT ReadRaw(std::vector<uint8_t>& data, int offset, int length) = 0;
    virtual KVAPI_RESULT WriteRaw(const std::vector<uint8_t>& data, int offset) = 0;
};

class IKvDal : public IInterface
{
public:
    /// A second layer on the same node, replacing what out held.
    virtual KVAPI_RESULT Clone(std::unique_ptr<IKvDal>& out, bool flag) = 0;
    virtual void Close() = 0;
    virtual KVAPI_RESULT OpenByIndex(int index, bool flag) = 0;
    virtual KVAPI_RESULT Open(const char* identifier, bool flag) = 0;
    /// Major, minor, fix and build; all -1 on failure.
    virtual KVAPI_RESULT GetDriverVersion(int version[4]) = 0;
    virtual KVAPI_RESULT CancelAsyncIoCtl(IXpAsyncIoCtl* request) = 0;
    virtual KVAPI_RESULT StartAsyncIoCtl(IXpAsyncIoCtl* request) = 0;
    virtual KVAPI_RESULT WaitAsyncIoCtl(IXpAsyncIoCtl* request) = 0;
    virtual KVAPI_RESULT WaitAsyncIoCtls(const std::vector<IXpAsyncIoCtl*>& requests, int* index) = 0;
    virtual IXpDriver* GetDriver() const = 0;
    virtual KVAPI_RESULT GetNodeName(std::string& name) = 0;
    // Null while the layer is closed.
    virtual KvDal_Device* GetDevice() const = 0;
    virtual KvDal_Brp* GetBrp() const = 0;
    virtual KvDal_Event* GetEvent() const = 0;
    virtual KvDal_IoConfig* GetIoConfig() const = 0;
    virtual KvDal_Stream* GetStream() const = 0;
    virtual KvDal_Vpd* GetVpd() const = 0;
};

} // namespace Kvapi
