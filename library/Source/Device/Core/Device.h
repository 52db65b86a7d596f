// A classic device object, shared by reference counting: the device-level identity, the
// port model and every device operation. It reaches the hardware by one of two routes fixed
// at construction: a HAL (classic PCI, USB, adapter and network devices) or the CORE proxy
// of the new PCIe driver with the function-block proxies made from its application
// functions. An operation neither route serves answers KVAPI_E_NOT_SUPPORTED. Ports count
// from 0; -1 is the device where an operation allows it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DeviceDescriptor.h"
#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

class IKvHal;
class IKvHalInt;
class IXpAsyncIoCtl;
class ModParsData;
class KvPcieProxyCORE;
class KvProxy;
class KvProxyCLKCNT;
class KvProxyDDRFRONT;
class KvProxyGENLOCKCTRL;
class KvProxyGPSTIME;
class KvProxyKA;
class KvProxyLEDB;
class KvProxyMBCREBOOT;
class KvProxyREBOOT;
class KvProxyTEMPFANMGR;
class KvProxyTODCLKCTRL;
struct KvHalPropKey;
struct KvTableEntry;

/// The maker's organisationally unique identifier (three bytes), as the second word of a
/// default carrier id and the adapter family's addresses carry it.
inline constexpr uint32_t KvMakerOui = 0x02A7B1;

/// Value types of the integer property requests.
enum PropertyValueType : int {
    PROP_BOOL = 0,
    PROP_INT = 1,
    PROP_INT8 = 2,
    PROP_INT16 = 3,
    PROP_INT32 = 4,
    PROP_INT64 = 5,
    PROP_UINT = 6,
    PROP_UINT8 = 7,
    PROP_UINT16 = 8,
    PROP_UINT32 = 9,
    PROP_UINT64 = 10,
};

/// VPD sections (bit flags); 6 searches both item sections.
enum VpdSection : int {
    VPD_SECTION_ID = 1,
    VPD_SECTION_RO = 2,
    VPD_SECTION_RW = 4,
};

/// The five qualifiers of a property request; the defaults are the device's own.
struct PropQualifiers
{
    int32_t m_Q1 = -1;  ///< type number, -1 the device itself
    int32_t m_Q2 = -1;  ///< core route only
    int32_t m_Q3 = 0;
    int32_t m_Q4 = 0;
    int32_t m_Q5 = -1;
};

class Device
{
public:
    /// Takes ownership of the HAL and of the core proxy; a family passes one of them, or
    /// neither when it attaches later. With a core proxy the function-block proxies of the
    /// device's application functions are made here.
    Device(int category, IKvHal* hal, KvPcieProxyCORE* core);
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
    virtual int FirmwareExtra() { return -1; }
    /// Every family answers -1; the status that attaching acts on is the descriptor's.
    int FirmwareStatus() const { return -1; }
    /// Empty outside 0 .. port count - 1.
    std::vector<int> GetPortDataTypes(int port) const;
    std::vector<int> GetSubPorts(int port) const;
    bool HasSubPorts(int port) const;
    int PortCount() const { return m_PortCount; }
    int NumPorts() const { return m_NumPorts; }
    bool IsPresent() const { return true; }
    int TypeNumber() const { return m_TypeNumber; }
    int SubType() const { return m_SubType; }
    int RefClkFreq() const { return m_RefClkFreq; }
    int64_t Serial() const { return m_Serial; }
    /// Not a new reference.
    IKvHal* GetHal() const { return m_Hal; }
    KvPcieProxyCORE* GetCoreProxy() const { return m_Core; }
    bool HasCoreProxy() const { return m_Core != nullptr; }
    /// Null unless the name is empty.
    KvProxyREBOOT* GetRebootProxy(const std::string& instance) const;
    KvProxyMBCREBOOT* GetMbcRebootProxy(const std::string& instance) const;
    /// Null when the instance is absent.
    KvProxy* GetFlashProxy(const std::string& instance) const;
    KvProxyKA* GetKeepAliveProxy() const { return m_KeepAlive; }

    /// The device is driven through function blocks (it has a core proxy).
    bool UsesFunctionBlocks() const { return m_Core != nullptr; }
    /// Slave ports of the 0-based port: the ports whose IODIR item names it (1-based) in
    /// its first parameter, as MONITOR/MONITOR or OUTPUT or INTOUTPUT with DBLBUF; port
    /// numbers from 1, in port order.
    KVAPI_RESULT GetSlavePorts(int port, std::vector<int>& slaves);
    bool HasSlavePorts(int port);
    /// The empty set for a port outside 0 .. port count - 1 or before the port model exists.
    KvCaps GetPortCaps(int port) const;
    /// KVAPI_E_OBSOLETE_FW for status 5, KVAPI_E_TAINTED_FW for 4.
    KVAPI_RESULT CheckFirmwareStatus() const;
    KVAPI_RESULT ClearGpsErrors();
    KVAPI_RESULT GetDefaultCarrierId(int port, uint32_t words[2]);

    /// A second, independent device object of the same family on the same hardware.
    virtual KVAPI_RESULT CreateChannelDevice(Device** device, uint8_t flags) = 0;
    virtual KVAPI_RESULT GetPortLinkStd(int port, int* linkStd, int* value);
    virtual KVAPI_RESULT DetectPortVidStd(int port, int* vidStd);

    KVAPI_RESULT InitEventRequest(IXpAsyncIoCtl* request);
    KVAPI_RESULT DecodeEventRequest(IXpAsyncIoCtl* request, int* type, int* value, int* extra);
    KVAPI_RESULT RegisterEvents(int mask);
    KVAPI_RESULT UnregisterEvents();
    /// Event requests to keep queued: the HAL's count, one without a HAL.
    int NumEventChannels() const;

    /// Resets the identity, reads it from the hardware and builds the port model.
    virtual KVAPI_RESULT InitPorts();
    /// Reads serial, type, firmware and family words from the hardware.
    virtual KVAPI_RESULT ReadDescriptor() = 0;
    /// Device attributes 17 to 20; KVAPI_E_INTERNAL without a route.
    KVAPI_RESULT GetDeviceAttribute(int id, int* value);
    KVAPI_RESULT GetAttribute(int port, int id, int* value);
    KVAPI_RESULT GetAttributeForPars(int port, int id, const ModParsData* pars, int* value);
    /// The common part of the descriptor; families add their own fields.
    virtual KVAPI_RESULT GetDescriptor(DeviceDescriptor* descriptor);
    /// All four are written even when the core's query fails.
    KVAPI_RESULT GetDriverVersion(int* major, int* minor, int* fix, int* build);
    /// Fans and sensors count from 1.
    KVAPI_RESULT GetFanState(int fan, int* speed);
    virtual KVAPI_RESULT GetFailsafeAlive(int port, bool* alive);
    virtual KVAPI_RESULT GetFailsafeConfig(int port, bool* enable, int* timeout);
    KVAPI_RESULT GetTemperature(int sensor, int* degrees);
    /// Status bits 2 clock reference valid, 1 synchronised; errors 1 GPS errors, 2 clock
    /// outside tolerance, 4 no clock.
    KVAPI_RESULT GetGpsStatus(int* status, int* errors);
    KVAPI_RESULT GetGpsTime(int* time);
    /// Port 0-based; outputs are written only on success.
    KVAPI_RESULT GetIoConfigValue(int port, int group, int* value);
    KVAPI_RESULT GetIoConfigSub(int port, int group, int* value, int* subValue);
    KVAPI_RESULT GetIoConfigPar(int port, int group, int* value, int* subValue, int64_t* extra0);
    KVAPI_RESULT GetIoConfig(int port, int group, int* value, int* subValue, int64_t* extra0,
                             int64_t* extra1);
    virtual KVAPI_RESULT GetRefClkCnt(uint32_t* count);
    virtual KVAPI_RESULT GetRefClkCnt64(uint64_t* count);
    KVAPI_RESULT LedControl(int state);
    /// Copies the genlock reference's timing to the genlocked outputs (-1: all of them).
    KVAPI_RESULT ApplyGenlockTiming(int port);
    /// Whether the port's channel resources can be taken.
    KVAPI_RESULT ProbePortAccess(int port);

    // Integer properties: the output is cleared, then written at its width on success.
    KVAPI_RESULT GetProperty(const char* name, int port, bool* value, const PropQualifiers& q = {});
    KVAPI_RESULT GetPropertyUInt(const char* name, int port, unsigned* value,
                                 const PropQualifiers& q = {});
    KVAPI_RESULT GetPropertyUInt8(const char* name, int port, uint8_t* value,
                                  const PropQualifiers& q = {});
    KVAPI_RESULT GetPropertyUInt16(const char* name, int port, uint16_t* value,
                                   const PropQualifiers& q = {});
    KVAPI_RESULT GetPropertyUInt32(const char* name, int port, uint32_t* value,
                                   const PropQualifiers& q = {});
    KVAPI_RESULT GetPropertyUInt64(const char* name, int port, uint64_t* value,
                                   const PropQualifiers& q = {});
    KVAPI_RESULT GetPropertyInt(const char* name, int port, int* value,
                                const PropQualifiers& q = {});
    KVAPI_RESULT GetPropertyInt8(const char* name, int port, int8_t* value,
                                 const PropQualifiers& q = {});
    KVAPI_RESULT GetPropertyInt16(const char* name, int port, int16_t* value,
                                  const PropQualifiers& q = {});
    KVAPI_RESULT GetPropertyInt32(const char* name, int port, int32_t* value,
                                  const PropQualifiers& q = {});
    KVAPI_RESULT GetPropertyInt64(const char* name, int port, int64_t* value,
                                  const PropQualifiers& q = {});
    /// The size is the buffer's in and the text length out.
    KVAPI_RESULT GetPropertyStr(const char* name, int port, char* buffer, int* size,
                                const PropQualifiers& q = {});

    virtual KVAPI_RESULT SetFailsafeAlive(int port);
    virtual KVAPI_RESULT SetFailsafeConfig(int port, uint8_t enable, int timeout);
    /// Records carry 1-based ports; callers validate them against the table first.
    KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count);
    /// Makes the slaves of a multi-device card follow its genlock master.
    KVAPI_RESULT PropagateGenref();

    KVAPI_RESULT VpdDelete(const char* keyword);
    KVAPI_RESULT VpdReadW(const wchar_t* keyword, uint8_t* buffer, int* length);
    /// The length is the buffer's in and the value's out.
    KVAPI_RESULT VpdRead(const char* keyword, uint8_t* buffer, int* length);
    /// The buffer holds 64 bytes; the text is zero-terminated.
    KVAPI_RESULT VpdReadStr(const char* keyword, char* buffer);
    KVAPI_RESULT VpdReadStrW(const wchar_t* keyword, wchar_t* buffer);
    KVAPI_RESULT VpdWriteW(const wchar_t* keyword, const uint8_t* data, int length);
    KVAPI_RESULT VpdWrite(const char* keyword, const uint8_t* data, int length);
    KVAPI_RESULT VpdWriteStr(const char* keyword, const char* text);
    KVAPI_RESULT VpdWriteStrW(const wchar_t* keyword, const wchar_t* text);

    KVAPI_RESULT StartAsyncRequest(IXpAsyncIoCtl* request);
    KVAPI_RESULT CancelAsyncRequest(IXpAsyncIoCtl* request);
    KVAPI_RESULT WaitAsyncRequest(IXpAsyncIoCtl* request);
    KVAPI_RESULT WaitAnyAsyncRequest(const std::vector<IXpAsyncIoCtl*>& requests, int* index);
    KVAPI_RESULT DdrRead(int address, int count, std::vector<uint32_t>* words);
    KVAPI_RESULT DdrWrite(int address, const std::vector<uint32_t>& words);
    KVAPI_RESULT DdrGetInfo(int32_t* value, uint64_t* size);
    KVAPI_RESULT NoOp() { return KVAPI_OK; }
    KVAPI_RESULT DebugCommand(int value);
    KVAPI_RESULT GetNwCounter(int port, int counter, int64_t* value);
    KVAPI_RESULT ReadPhyRegister(int port, int reg, uint32_t* value);
    /// Capacity in 16-byte entries; the count is set from the answer, and more entries than
    /// the capacity give KVAPI_E_BUF_TOO_SMALL with nothing copied.
    KVAPI_RESULT GetTableProperty(int port, const char* name, int capacity,
                                  KvTableEntry* entries, int* count);
    /// The same with the HAL's key, or the core's qualifiers for the key's port.
    KVAPI_RESULT GetTableProperty(const KvHalPropKey& key, const PropQualifiers& q,
                                  const char* name, int capacity, KvTableEntry* entries,
                                  int* count);
    KVAPI_RESULT I2cLock(int port, int timeoutMs);
    KVAPI_RESULT I2cRead(int port, int address, uint8_t* buffer, int length);
    KVAPI_RESULT I2cUnlock(int port);
    KVAPI_RESULT I2cWrite(int port, int address, const uint8_t* data, int length);
    KVAPI_RESULT I2cWriteRead(int port, int writeAddress, const uint8_t* data, int writeLength,
                              int readAddress, uint8_t* buffer, int readLength);
    KVAPI_RESULT RegisterCmd(const uint8_t* request, int length, uint8_t* reply,
                             int* replyLength);
    virtual KVAPI_RESULT RebootDevice(int value) = 0;

    // Registers: byte offsets in the device's register window.
    KVAPI_RESULT ReadRegisters(const std::vector<uint32_t>& offsets, int count,
                               std::vector<uint32_t>* values, int subDevice);
    KVAPI_RESULT ReadRegisterPairs(const std::vector<uint32_t>& offsets,
                                   std::vector<std::pair<uint32_t, uint32_t>>* pairs,
                                   int subDevice);
    KVAPI_RESULT ReadRegister(int offset, uint32_t* value);
    KVAPI_RESULT ReadSubDvcRegister(int offset, uint32_t* value, int subDevice);
    KVAPI_RESULT ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t* value);
    KVAPI_RESULT ReadSubDvcRegisterField(int offset, uint32_t mask, int shift, uint32_t* value,
                                         int subDevice);
    KVAPI_RESULT WriteRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value);
    KVAPI_RESULT WriteSubDvcRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value,
                                           int subDevice);
    KVAPI_RESULT WriteRegisters(const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                                int subDevice);
    KVAPI_RESULT WriteRegister(int offset, uint32_t value);
    KVAPI_RESULT WriteSubDvcRegister(int offset, uint32_t value, int subDevice);
    KVAPI_RESULT WritePhyRegister(int port, int reg, uint32_t value);

    KVAPI_RESULT VpdDeleteRo(const char* keyword, int port);
    /// Writes a fresh VPD image.
    virtual KVAPI_RESULT InitVpd(int typeNumber, uint8_t flag, int value) = 0;
    KVAPI_RESULT VpdReadRaw(int area, uint8_t* buffer, int offset, int* length, int port);
    KVAPI_RESULT VpdWriteId(const char* text, bool flag, int port);
    KVAPI_RESULT VpdWriteRoStr(const char* keyword, const char* text, bool flag, int port);
    KVAPI_RESULT VpdWriteRo(const char* keyword, const uint8_t* data, int length, bool flag,
                            int port);
    KVAPI_RESULT VpdWriteRaw(int area, const uint8_t* data, int offset, int length, int port);
    KVAPI_RESULT VpdReadSection(int sections, const char* keyword, uint8_t* buffer, int* length);
    KVAPI_RESULT VpdWriteSection(int sections, const char* keyword, const uint8_t* data,
                                 int length, int flags);
    /// Ports whose IO standard becomes a multi-link standard take their sub-ports along.
    KVAPI_RESULT ApplyLinkedPortIoConfig(const IoConfigRecord* records, int count);

    /// Driver counts above this are refused before they size anything.
    static constexpr int MaxPortCount = 1024;

protected:
    /// Initialises a new channel device and hands it out; on failure it is released.
    static KVAPI_RESULT HandOutChannelDevice(Device* created, Device** device);
    /// The HAL's internal view; null on the core route.
    IKvHalInt* HalInt() const;
    /// An integer property at 64 bits, by value type.
    KVAPI_RESULT GetPropertyValue(const char* name, int port, int type, int64_t* value,
                                  const PropQualifiers& q);
    /// Fills m_PortCaps, one set per port, from the "CAP_" properties.
    void ReadPortCaps();
    /// The IO-configuration set request of the route in use.
    KVAPI_RESULT SendIoConfig(const IoConfigRecord* records, int count);
    /// Reads "GENREF" then "IOSTD" of a port (0-based).
    KVAPI_RESULT ReadGenrefRecords(int port, IoConfigRecord records[2]);

    int32_t m_Category;
    int32_t m_FirmwareVersion = -1;
    int32_t m_FirmwareVariant = -1;
    int32_t m_NewestFirmwareVersion = -1;
    uint32_t m_GpsErrorBaseline = 0;
    int32_t m_FirmwareStatus = -1;
    int32_t m_FamilyWords[5] = {};
    IKvHal* m_Hal;
    KvPcieProxyCORE* m_Core;
    std::map<std::string, KvProxy*> m_ProxyByName;
    KvProxyDDRFRONT* m_DdrFront = nullptr;
    KvProxyREBOOT* m_Reboot = nullptr;
    KvProxyMBCREBOOT* m_MbcReboot = nullptr;
    KvProxyGPSTIME* m_Gps = nullptr;
    KvProxyLEDB* m_Led = nullptr;
    KvProxyTEMPFANMGR* m_TempFan = nullptr;
    KvProxyTODCLKCTRL* m_TodClk = nullptr;
    KvProxyCLKCNT* m_FracClk = nullptr;
    KvProxyCLKCNT* m_NonFracClk = nullptr;
    KvProxyGENLOCKCTRL* m_Genlock = nullptr;
    KvProxyKA* m_KeepAlive = nullptr;
    int32_t m_HwRevision = -1;
    int32_t m_PortCount = 0;
    int32_t m_NumPorts = 0;
    std::vector<std::vector<int>> m_SubPorts;
    std::vector<std::vector<int>> m_PortDataTypes;
    std::vector<KvCaps> m_PortCaps;
    int32_t m_RefClkFreq = 0;
    std::atomic<int32_t> m_RefCount{1};
    int64_t m_Serial = -1;
    int32_t m_TypeNumber = -1;
    int32_t m_DeviceId = -1;
    int32_t m_SubType = 0;
    int32_t m_VpdMaxItemSize = 0;
    int32_t m_VpdMaxLongItemSize = 0;

private:
    void CreateProxies();
};

} // namespace Kvapi
