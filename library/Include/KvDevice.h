// The application's handle on one physical device: attach, detach, the descriptor, the
// per-port hardware-function descriptors, identity and sensors, the IO configuration,
// event callbacks, VPD and the family-specific operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeviceDescriptor.h"
#include "HwFunctionDescriptor.h"
#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvRef.h"
#include "KvapiEvents.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvBb2Device;
class ModParsData;

/// Genlock state of a card: three words and the time they were taken.
struct KvGenlockStateRecord
{
    int32_t m_State = 0;
    int32_t m_VidStd = 0;
    int32_t m_Value = 0;
    uint64_t m_TimeNs = 0;
};

/// The host adapter of a network port is down (a code the result names do not list).
inline constexpr KVAPI_RESULT KVAPI_E_ADAPTER_DOWN = 4379;

/// The firmware release list of a PCIe card of the new driver: the newest released version
/// and its build date, and one entry per firmware variant.
struct KvFirmwareReleaseList
{
    struct Entry
    {
        int32_t m_Number = 0;
        int32_t m_Version = 0;
        int32_t m_Build[5] = {};  ///< year, month, day, hour, minute
        std::wstring m_Mnemonic;
        std::wstring m_Name;
    };
    int32_t m_Values[6] = {};  ///< newest version, build year, month, day, hour, minute
    std::map<int32_t, Entry> m_Entries;
};

/// Holds one implementation object: a classic Device (one reference) or a new-generation
/// device (owned). Ports are numbered from 1. Every operation tests IsAttached first:
/// result-code operations answer KVAPI_E_NOT_ATTACHED, value queries -1. An operation that
/// exists for one implementation kind answers KVAPI_E_NOT_SUPPORTED for the other.
class KvDevice
{
public:
    KvDevice();
    virtual ~KvDevice();
    KvDevice(const KvDevice&) = delete;
    KvDevice& operator=(const KvDevice&) = delete;

    /// -1 only when no implementation is held (the attached test is not asked).
    virtual int Category();
    virtual int ClassifyPort(int port);
    virtual int FirmwareVersion();
    virtual int LastFirmwareVersion();
    virtual int FirmwareStatus();
    virtual bool IsAttached() const { return m_Device || m_Bb2 != nullptr; }
    virtual int TypeNumber();
    /// Whether the port has every capability of caps; no range check, so a port outside
    /// the device matches only the empty set.
    virtual bool HasCaps(int port, const KvCaps& caps);

    /// Attach results: KVAPI_OK (or the dispatcher's success), KVAPI_OK_TAINTED_FW or
    /// KVAPI_OK_OBSOLETE_FW for firmware status 4 or 5 (attached all the same);
    /// KVAPI_E_ATTACHED, KVAPI_E_DRIVER_INCOMP or KVAPI_E_NO_SUCH_DEVICE otherwise.
    /// The address is four bytes, most significant first.
    virtual KVAPI_RESULT AttachToIpAddr(const uint8_t address[4]);
    /// Network devices are searched for serial numbers 8100000000 to 8199999999.
    virtual KVAPI_RESULT AttachToSerial(int64_t serial);
    /// PCI cards first, then PCIe cards of the new driver; classic devices only.
    virtual KVAPI_RESULT AttachToSlot(int bus, int slot);
    /// The index counts the devices of the type across the families, from 0.
    virtual KVAPI_RESULT AttachToType(int typeNumber, int index);
    /// Withdraws every event subscription made through this object. The descriptor copy
    /// keeps its content.
    virtual KVAPI_RESULT Detach();

    // Identity, sensors and attributes.
    virtual KVAPI_RESULT GetDeviceAttribute(int id, int& value);
    /// Port -1 is the device.
    virtual KVAPI_RESULT GetAttribute(int port, int id, int& value);
    virtual KVAPI_RESULT GetAttributeForModPars(int port, int id, const ModParsData* pars,
                                                int& value);
    virtual KVAPI_RESULT GetDescriptor(DeviceDescriptor* descriptor);
    virtual KVAPI_RESULT GetDriverVersion(int& major, int& minor, int& patch, int& build);
    virtual KVAPI_RESULT GetFanSpeed(int fan, int& value);
    virtual KVAPI_RESULT GetFirmwareVariant(int& variant);
    virtual KVAPI_RESULT GetFirmwareVersion(int& version);
    virtual KVAPI_RESULT GetLastFirmwareVersion(int& version);
    virtual KVAPI_RESULT GetTemperature(int sensor, int& value);

    /// Port and group from the record; value, sub-value and both extra parameters out.
    virtual KVAPI_RESULT GetIoConfig(IoConfigRecord& record);
    virtual KVAPI_RESULT GetIoConfig(int port, int group, int& value);
    virtual KVAPI_RESULT GetIoConfig(int port, int group, int& value, int& subValue);
    virtual KVAPI_RESULT GetIoConfig(int port, int group, int& value, int& subValue,
                                     int64_t& extra0);
    /// Every output is -1 unless the read succeeds (new-generation: as the device left them).
    virtual KVAPI_RESULT GetIoConfig(int port, int group, int& value, int& subValue,
                                     int64_t& extra0, int64_t& extra1);

    /// Counts every port and fills records while room is left; KVAPI_E_BUF_TOO_SMALL when
    /// the room is smaller than the count.
    virtual KVAPI_RESULT GetHwFuncDescs(int room, int* count, HwFunctionDescriptor* functions);
    /// States 0 off, 1 red, 2 green, 3 yellow, 4 blue, 5 hardware-controlled.
    virtual KVAPI_RESULT LedControl(int state);

    /// Mask -1 stands for every device event (0x8000001C); other bits are refused.
    virtual KVAPI_RESULT RegisterCallback(KvEventCallback callback, void* context, int mask,
                                          void** handle);

    /// Checks every record before anything is applied, then applies them in one call and
    /// re-reads the descriptors (whatever the device answered).
    virtual KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count);
    virtual KVAPI_RESULT SetIoConfig(int port, int group, int value, int subValue,
                                     int64_t extra0, int64_t extra1);

    virtual KVAPI_RESULT UnregisterCallback(void* handle);

    // Family-specific operations of classic devices; a new-generation device, or a device
    // of another family, answers KVAPI_E_NOT_SUPPORTED. Ports are checked after the
    // firmware status.
    /// Network devices: flash the display numFlashes times.
    virtual KVAPI_RESULT FlashDisplay(int numFlashes, int onTime, int offTime);
    /// The name holds at least 16 bytes.
    virtual KVAPI_RESULT GetDisplayName(char* name);
    virtual KVAPI_RESULT SetDisplayName(const char* name);
    /// KVAPI_E_INVALID_BUF for a null text, before anything else; at most 15 characters.
    virtual KVAPI_RESULT GetDisplayNameW(wchar_t* name);
    virtual KVAPI_RESULT SetDisplayNameW(const wchar_t* name);
    virtual KVAPI_RESULT GetFailsafeAlive(int port, int& alive);
    virtual KVAPI_RESULT GetFailsafeConfig(int port, bool& enable, int& timeout);
    virtual KVAPI_RESULT SetFailsafeAlive(int port);
    virtual KVAPI_RESULT SetFailsafeConfig(int port, bool enable, int timeout);
    virtual KVAPI_RESULT GetGpsStatus(int& status, int& error);
    virtual KVAPI_RESULT GetGpsTime(int& time);
    virtual KVAPI_RESULT GetGenlockStateRecord(KvGenlockStateRecord& record);
    virtual KVAPI_RESULT GetGenlockState(int& state, int& vidStd, int& value);
    virtual KVAPI_RESULT GetGenlockState(int& state, int& vidStd);
    virtual KVAPI_RESULT GetGenlockState(int& state);
    /// An IP port only (KVAPI_E_INVALID_TSTYPE): the state of its network link and
    /// whether the link is up.
    virtual KVAPI_RESULT GetNwLinkStatus(int port, int& state, bool& up);
    /// An IP port only (KVAPI_E_INVALID_TSTYPE); speeds 0 to 6.
    virtual KVAPI_RESULT SetNwSpeed(int port, bool enable, int speed);
    virtual KVAPI_RESULT GetRefClkCnt(uint32_t& count);
    virtual KVAPI_RESULT GetRefClkCnt64(uint64_t& count);
    /// The frequency is written only after the count was read.
    virtual KVAPI_RESULT GetRefClkCntFreq(uint32_t& count, int& frequency);
    virtual KVAPI_RESULT GetRefClkCnt64Freq(uint64_t& count, int& frequency);
    virtual KVAPI_RESULT GetRefClkFreq(int& frequency);
    virtual KVAPI_RESULT GetTimeOfDay(uint64_t& timeNs);
    virtual KVAPI_RESULT GetTodClockStatus(int& status);
    virtual KVAPI_RESULT SetGenlockFineTune(bool enable, int value);
    /// Port -1 is the device.
    virtual KVAPI_RESULT CoreDebugCommand(int port);
    /// USB devices: the driver's query for a port (-1 the device), passed as given.
    virtual KVAPI_RESULT UsbFamilyPortOp(int port, int& value);
    /// New generation: the stored value; classic USB devices: the driver's information word.
    virtual KVAPI_RESULT GetUsbInfoValue(int& value);

    // VPD items by keyword: reads search the read-only and read-write sections ("VPDID"
    // reads the identification text), writes and deletes use the read-write section.
    virtual KVAPI_RESULT VpdDelete(const char* keyword);
    /// KVAPI_E_KEYWORD above 15 characters, before anything else.
    virtual KVAPI_RESULT VpdDeleteW(const wchar_t* keyword);
    /// The text holds 64 bytes: at most 63 characters and a 0.
    virtual KVAPI_RESULT VpdReadStr(const char* keyword, char* text);
    /// The text holds 63 wide characters with the 0 on new-generation devices.
    virtual KVAPI_RESULT VpdReadStrW(const wchar_t* keyword, wchar_t* text);
    /// Length: the room in, the item's length out. New-generation devices: 0 asks for the
    /// size; room short of the item (or negative) is KVAPI_E_EEPROM_READ, nothing copied.
    virtual KVAPI_RESULT VpdRead(const char* keyword, uint8_t* data, int& length);
    virtual KVAPI_RESULT VpdReadW(const wchar_t* keyword, uint8_t* data, int& length);
    virtual KVAPI_RESULT VpdWriteStr(const char* keyword, const char* text);
    virtual KVAPI_RESULT VpdWriteStrW(const wchar_t* keyword, const wchar_t* text);
    virtual KVAPI_RESULT VpdWrite(const char* keyword, const uint8_t* data, int length);
    virtual KVAPI_RESULT VpdWriteW(const wchar_t* keyword, const uint8_t* data, int length);

    /// A data item in the read-only section; a set flag selects write mode 3, else 2. The
    /// new generation takes port -1 only.
    KVAPI_RESULT VpdWriteRo(const char* keyword, const uint8_t* data, int length, bool flag,
                            int port);
    // Section-level VPD operations; the new generation takes port -1 only.
    KVAPI_RESULT VpdDeleteRo(const char* keyword, int port);
    KVAPI_RESULT VpdDeleteRoW(const wchar_t* keyword, int port);
    /// Rebuilds the VPD image; the type number is -1 or the device's.
    KVAPI_RESULT VpdFormat(int typeNumber, bool flag, int port);
    KVAPI_RESULT VpdWriteItem(int sections, const char* keyword, const uint8_t* data, int length,
                              int mode);
    /// Classic devices only.
    KVAPI_RESULT VpdWriteId(const char* text, bool flag, int port);
    KVAPI_RESULT VpdWriteIdW(const wchar_t* text, bool flag, int port);
    KVAPI_RESULT VpdWriteRoStr(const char* keyword, const char* text, bool flag, int port);
    KVAPI_RESULT VpdWriteRoStrW(const wchar_t* keyword, const wchar_t* text, bool flag, int port);
    KVAPI_RESULT VpdWriteRaw(const uint8_t* data, int offset, int length, int sections, int port);
    /// An item from the given sections, with the copy rule of VpdRead.
    KVAPI_RESULT VpdReadItem(int sections, const char* keyword, uint8_t* data, int& length);
    /// "EC", "MN" or "VPDID" as wide text of at most 31 characters (text holds 32); type
    /// number -1 is the device's own.
    KVAPI_RESULT ReadVpdIdItem(const wchar_t* keyword, wchar_t* text, int typeNumber);

    // Network ports, SFP modules and the firmware release list; classic devices only.
    /// Link up and the port's MAC address readable; then, as asked, the host adapter with
    /// that address holding an IPv4 and/or an IPv6 address and up: KVAPI_E_NO_LINK,
    /// KVAPI_E_NO_ADAPTER_IP_ADDR, KVAPI_E_BIND or KVAPI_E_ADAPTER_DOWN.
    virtual KVAPI_RESULT CheckNwPort(int port, bool checkIpv4, bool checkIpv6, int vlanId);
    /// Whether the media FIFOs can use the IP port: CheckNwPort's answer.
    virtual KVAPI_RESULT GetNetworkStatus(int port, bool ipv4, bool ipv6, int vlanId);
    /// Bytes offset .. offset + length - 1 of the module's memory (512 bytes: page 0x50,
    /// then page 0x51), through the port's network block or its I2C master.
    virtual KVAPI_RESULT ReadPortI2cEeprom(int port, int offset, int length, uint8_t* data);
    virtual KVAPI_RESULT GetFirmwareReleaseList(KvFirmwareReleaseList& list);

    /// Reloads the descriptor copy and the hardware-function descriptors.
    virtual void RefreshDescriptors();

    bool IsBb2Device() const { return m_Bb2 != nullptr; }
    int NumPorts() const;
    /// The copy taken at attach (zero before the first attach).
    const DeviceDescriptor& Descriptor() const { return m_Descriptor; }
    /// One record per port, refreshed at attach.
    const std::vector<HwFunctionDescriptor>& HwFuncs() const { return m_HwFuncs; }
    Device* GetDevice() const { return m_Device.Get(); }
    KvBb2Device* GetBb2Device() const { return m_Bb2.get(); }
    /// Subscriptions made through this object, in registration order.
    const std::vector<void*>& Watchers() const { return m_Watchers; }

protected:
    /// Refresh and firmware-status mapping after the dispatcher found a device.
    KVAPI_RESULT FinishAttach(KVAPI_RESULT dispatched);
    KVAPI_RESULT DoDetach();
    /// The first two attach steps of the common frame: KVAPI_E_ATTACHED, else the
    /// dispatcher's answer in the given mode.
    KVAPI_RESULT Dispatch(int mode, bool internalCaller, int pciBus, int pciSlot, int typeNumber,
                          int index, int64_t serial, const uint8_t* address, bool skipDriverCheck,
                          bool networkDevices, bool nics);
    /// KVAPI_E_NO_SUCH_PORT outside 1 .. number of ports.
    KVAPI_RESULT CheckPort(int port) const;
    /// The common frame of the family operations: attached and classic; with a port also
    /// the firmware status and the port range (ip: the port must have the capability IP).
    KVAPI_RESULT CheckFamilyDevice();
    KVAPI_RESULT CheckFamilyOp(int port, bool ip);
    /// Fills the address fields of an IP port's record from its host interface; false when
    /// the MAC address cannot be read.
    bool ReadIpPortAddresses(int port, HwFunctionDescriptor& record);

    DeviceDescriptor m_Descriptor{};
    std::vector<HwFunctionDescriptor> m_HwFuncs;
    std::vector<void*> m_Watchers;
    KvRef<Device> m_Device;
    std::unique_ptr<KvBb2Device> m_Bb2;
};

} // namespace Kvapi
