// The library's internal face of a device: attaching with relaxed rules, the internal
// scan, the firmware release information of PCIe cards of the new driver, typed property,
// register and I2C access, exclusive access, the programming interface, VPD layouts and
// item lists, and pass-throughs into the family-internal interfaces.
#pragma once

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KvDevice.h"
#include "KvFirmwareReleaseInfo.h"
#include "KvFraction.h"

namespace Kvapi {

class KvBb2Description;
struct KvTableEntry;
struct KvaDmaRecord;

/// One parsed VPD item: keyword, data with a 0 byte after it, and the data's length.
class VpdItem
{
public:
    VpdItem(std::string keyword, const uint8_t* data, int length);
    virtual ~VpdItem() = default;

    std::string m_Keyword;
    std::vector<uint8_t> m_Data;  ///< m_Length bytes and a terminating 0
    int32_t m_Length = 0;
};
using VpdItemList = std::list<VpdItem>;

/// Start and size of the read-only and read-write sections (a start of -1: the RW section
/// follows the RO section), the area size and the device's sixth word.
struct VpdLayout
{
    int32_t m_RoStart = -1;
    int32_t m_RoSize = 0;
    int32_t m_RwStart = -1;
    int32_t m_RwSize = 0;
    int32_t m_Size = 0;
    int32_t m_Word5 = 0;
};

/// Programming-interface codes of the firmware store.
enum KvProgrammingItf : int {
    KV_PROGITF_NONE = 0,
    KV_PROGITF_JTAG1 = 1,
    KV_PROGITF_JTAG2 = 2,
    KV_PROGITF_JTAG4 = 4,
    KV_PROGITF_FLASH128K = 16,
    KV_PROGITF_FLASH512K = 32,
    KV_PROGITF_FLASH2M = 64,
    KV_PROGITF_FLASH8M = 128,
    KV_PROGITF_SPIMF = 256,   ///< SPI flash function block
    KV_PROGITF_CFI = 4096,    ///< register-mapped CFI flash
};

/// Message (context, wide text) and progress (context, value) callbacks of the firmware
/// operations; either may be null.
using KvFlashMessageFn = void (*)(void* ctx, const wchar_t* text);
using KvFlashProgressFn = void (*)(void* ctx, int value);

/// One record stored in a block of the register-mapped CFI flash: little-endian header,
/// values, a 32-bit 0 and the 16-bit value, the rest of the block 0xFF.
struct KvCfiBlockRecord
{
    uint32_t m_Header = 0;
    std::vector<uint32_t> m_Values;
    uint16_t m_Value = 0;
};

/// The variant record of a classic card's CFI flash: the active variant, the 16-bit value
/// after the list (-1 until read) and the variant list.
struct FwVariantRecord
{
    uint32_t m_Active = 0;
    int32_t m_Trailer = -1;
    std::vector<uint32_t> m_List;
};

/// Unless an operation says otherwise: KVAPI_E_NOT_ATTACHED when no device is held,
/// KVAPI_E_NOT_SUPPORTED for a new-generation device or one without the target interface,
/// else the target's result unchanged.
class KvDeviceInt : public KvDevice
{
public:
    /// Network devices are searched for serial numbers 8100000000 to 8299999999 and -1,
    /// local network adapters from 2^62 up; skipDriverCheck accepts a driver older than its
    /// family's minimum.
    virtual KVAPI_RESULT AttachToSerialInt(int64_t serial, bool skipDriverCheck);
    /// Succeeds only on KVAPI_OK or KVAPI_OK_PARTIAL_DEV from the dispatcher.
    virtual KVAPI_RESULT AttachToSlotInt(int bus, int slot, bool skipDriverCheck);
    /// Network devices for type numbers 8100-8299, local network adapters for theirs.
    virtual KVAPI_RESULT AttachToTypeInt(int typeNumber, int index, bool skipDriverCheck);
    /// Also network devices in another operation mode, and local network adapters.
    KVAPI_RESULT AttachToIpAddr(const uint8_t address[4]) override;
    /// KVAPI_E_BUF_TOO_SMALL for a null array; otherwise the internal scan's result.
    virtual KVAPI_RESULT ScanDevicesInt(int entries, int* count, DeviceDescriptor* descriptors,
                                        bool networkDevices, bool nics, bool refreshNetworkList);

    /// KVAPI_E_NOT_SUPPORTED for a device that is not a PCIe card of the new driver with
    /// a function-block core; any success of the query is KVAPI_OK.
    virtual KVAPI_RESULT GetFirmwareReleaseInfo(KvFirmwareReleaseInfo* record, bool reread);
    /// Property "FIRMWARE_LAST_VER" with a, b and c as the first three selectors and d as
    /// the variant; new-generation devices answer the descriptor's firmware version.
    virtual KVAPI_RESULT QueryLastFirmwareVersion(int& version, int a, int b, int c, int d);

    /// Position of the variant in the device's own variant list; KVAPI_E_NOT_FOUND when it
    /// is not there.
    virtual KVAPI_RESULT GetFirmwareVariantIndex(int variant, int& index);

    // Firmware variants and reboot.
    /// The variants a type offers (type -1: the device's own); emptied first.
    virtual KVAPI_RESULT GetFirmwareVariants(std::vector<int32_t>& variants, int typeNumber,
                                             int subType);
    /// New-generation devices: a copy of the decoded description.
    virtual KVAPI_RESULT GetDeviceDescription(KvBb2Description& description);
    /// The highest package number in the package histories of the type's variants; -1 none.
    virtual KVAPI_RESULT GetLastPackageIndex(int32_t& index, int typeNumber, int subType);
    /// PCI cards: the position of the active variant in the variant record's list.
    virtual KVAPI_RESULT GetActiveVariantIndex(int32_t& index);
    /// A table property of a port (1-based), read whole.
    virtual KVAPI_RESULT GetPropertyTableList(int port, const char* name,
                                              std::vector<KvTableEntry>& entries);
    /// Reboots into the current variant after rewriting its selection.
    virtual KVAPI_RESULT RestartFirmware();
    /// KVAPI_E_RESTART_REQD once the reboot was started: the caller re-scans and re-attaches.
    virtual KVAPI_RESULT RebootFirmware();
    /// Makes the variant the one that boots; reboots unless prepareOnly or skipReboot.
    virtual KVAPI_RESULT SelectFirmwareVariant(int variant, bool prepareOnly, bool skipReboot);
    /// New-generation devices: boots the variant and attaches again (skipReboot is refused).
    KVAPI_RESULT SwitchFirmwareVariant(int variant, bool prepareOnly, bool skipReboot);

    // Release information from the device type's properties (type -1: the device's own).
    virtual KVAPI_RESULT GetFirmwareReleaseNotes(int version, std::vector<std::wstring>& notes,
                                                 int typeNumber, int subType, int third,
                                                 int variant);
    virtual KVAPI_RESULT GetAllFirmwareReleaseNotes(
        std::map<int32_t, std::vector<std::wstring>>& notes, int typeNumber, int subType,
        int third, int variant);
    virtual KVAPI_RESULT GetPackageBuildDates(std::map<int32_t, FwBuildDate>& dates,
                                              int typeNumber, int subType);
    virtual KVAPI_RESULT GetPackageReleaseNotes(
        std::map<int32_t, std::vector<FwVariantNotes>>& notes, int typeNumber, int subType);
    virtual KVAPI_RESULT GetFirmwareDescriptions(std::map<int32_t, std::wstring>& descriptions,
                                                 int typeNumber, int subType);
    /// Variant -1: every variant of the type.
    virtual KVAPI_RESULT GetFirmwareHistories(std::map<int32_t, FwHistory>& histories,
                                              int typeNumber, int subType, int third,
                                              int variant);
    /// Releases already in the history are kept or replaced by version.
    virtual KVAPI_RESULT GetFirmwareHistory(FwHistory& history, int typeNumber, int subType,
                                            int third, int variant);
    /// Package number to the variant's version in it.
    virtual KVAPI_RESULT GetFirmwarePackageHistory(int variant, std::map<int32_t, int32_t>& history,
                                                   int typeNumber, int subType);

    // Firmware images of a PCIe card of the new driver, read back and checked by MD5.
    /// Appends one check per variant; KVAPI_E_INVALID when any image differs.
    virtual KVAPI_RESULT CheckFirmwareImages(std::vector<FwImageCheck>& checks);
    /// The digest of the record's image; KVAPI_E_INVALID when it differs from the record's.
    virtual KVAPI_RESULT GetImageMd5(const KvFirmwareVariantInfo& image, std::string& md5);
    virtual KVAPI_RESULT GetVariantImageMd5(int variant, std::string& md5);
    virtual KVAPI_RESULT GetVariantImageMd5(int variant);

    /// Typed property getters of classic devices: selectors type number, sub-type, third
    /// selector, firmware version and variant (the library passes -1, -1, 0, 0, -1).
    virtual KVAPI_RESULT GetProperty(const char* name, int port, bool* value, int q1, int q2,
                                     int q3, int q4, int q5);
    virtual KVAPI_RESULT GetProperty(const char* name, int port, unsigned* value, int q1, int q2,
                                     int q3, int q4, int q5);
    virtual KVAPI_RESULT GetProperty(const char* name, int port, uint8_t* value, int q1, int q2,
                                     int q3, int q4, int q5);
    virtual KVAPI_RESULT GetProperty(const char* name, int port, uint16_t* value, int q1, int q2,
                                     int q3, int q4, int q5);
    virtual KVAPI_RESULT GetPropertyU32(const char* name, int port, uint32_t* value, int q1,
                                        int q2, int q3, int q4, int q5);
    virtual KVAPI_RESULT GetProperty(const char* name, int port, uint64_t* value, int q1, int q2,
                                     int q3, int q4, int q5);
    virtual KVAPI_RESULT GetProperty(const char* name, int port, int* value, int q1, int q2,
                                     int q3, int q4, int q5);
    virtual KVAPI_RESULT GetProperty(const char* name, int port, int8_t* value, int q1, int q2,
                                     int q3, int q4, int q5);
    virtual KVAPI_RESULT GetProperty(const char* name, int port, int16_t* value, int q1, int q2,
                                     int q3, int q4, int q5);
    virtual KVAPI_RESULT GetPropertyI32(const char* name, int port, int32_t* value, int q1,
                                        int q2, int q3, int q4, int q5);
    virtual KVAPI_RESULT GetProperty(const char* name, int port, int64_t* value, int q1, int q2,
                                     int q3, int q4, int q5);
    /// The length is the buffer's in and the text's out.
    virtual KVAPI_RESULT GetProperty(const char* name, int port, char* buffer, int* length,
                                     int q1, int q2, int q3, int q4, int q5);
    /// Capacity in 16-byte entries; KVAPI_E_BUF_TOO_SMALL with the count set when it is short.
    virtual KVAPI_RESULT GetPropertyTable(int port, const char* name, int capacity,
                                          KvTableEntry* entries, int* count);
    /// False for new-generation devices, a detached object or a port outside the device.
    virtual bool HasSubPorts(int port);
    virtual std::vector<int> GetSubPorts(int port);

    /// Checks: length < 0 KVAPI_E_INVALID_SIZE; port and selector both other than -1
    /// KVAPI_E_INVALID_ARG; length 0 succeeds without access; a null buffer
    /// KVAPI_E_INVALID_BUF (the write form tests the buffer before the port and selector).
    virtual KVAPI_RESULT I2cRead(int address, uint8_t* buffer, int length, int selector);
    virtual KVAPI_RESULT I2cRead(int port, int address, uint8_t* buffer, int length, int selector);
    virtual KVAPI_RESULT I2cWrite(int address, const uint8_t* buffer, int length, int selector);
    virtual KVAPI_RESULT I2cWrite(int port, int address, const uint8_t* buffer, int length,
                                  int selector);
    virtual KVAPI_RESULT I2cWriteRead(int address, const uint8_t* writeBuffer, int writeLength,
                                      int readAddress, uint8_t* readBuffer, int readLength,
                                      int selector);
    virtual KVAPI_RESULT I2cWriteRead(int port, int address, const uint8_t* writeBuffer,
                                      int writeLength, int readAddress, uint8_t* readBuffer,
                                      int readLength, int selector);

    /// The I2C bus lock of a port (-1 the device) across processes, for the time-out in ms.
    virtual KVAPI_RESULT I2cLock(int timeoutMs);
    virtual KVAPI_RESULT I2cLock(int port, int timeoutMs);
    virtual KVAPI_RESULT I2cUnlock();
    virtual KVAPI_RESULT I2cUnlock(int port);

    /// A negative port is the device, any other the sub-device of that index.
    virtual KVAPI_RESULT ReadRegisterBlock(uint32_t first, int count, std::vector<uint32_t>& values,
                                           int port);
    virtual KVAPI_RESULT ReadRegisterList(const std::vector<uint32_t>& addresses,
                                          std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                                          int port);
    virtual KVAPI_RESULT ReadRegister(uint32_t address, uint32_t& value, int port);
    virtual KVAPI_RESULT ReadRegisterField(uint32_t address, uint32_t& value, uint32_t mask,
                                           int shift, int port);
    virtual KVAPI_RESULT WriteRegisterList(const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                                           int port);
    virtual KVAPI_RESULT WriteRegister(uint32_t address, uint32_t value, int port);
    virtual KVAPI_RESULT WriteRegisterField(uint32_t address, uint32_t value, uint32_t mask,
                                            int shift, int port);
    virtual KVAPI_RESULT RegisterCommand(const uint8_t* commands, int length, uint8_t* reply,
                                         int* replyLength);

    // Manufacturing requests of network devices.
    virtual KVAPI_RESULT ExecuteTest(int command, int argument, int flags, int* code);
    virtual KVAPI_RESULT GetApplication(int* application);
    virtual KVAPI_RESULT SetApplication(int application, int* flags);
    /// A null data pointer tells the device that no image follows.
    virtual KVAPI_RESULT UploadFirmware(const uint8_t* data, int length, int* progress);

    // New-generation registers, register fields (address and mask), the bus of the register
    // batches and whole-device exclusive access; classic devices answer KVAPI_E_NOT_SUPPORTED.
    virtual KVAPI_RESULT Bb2ReadRegisters(const std::vector<int>& addresses,
                                          std::vector<uint32_t>& values);
    virtual KVAPI_RESULT Bb2WriteRegisters(const std::vector<int>& addresses,
                                           const std::vector<uint32_t>& values);
    virtual KVAPI_RESULT Bb2ReadFields(const std::vector<std::pair<int, int>>& fields,
                                       std::vector<uint32_t>& values);
    virtual KVAPI_RESULT Bb2WriteFields(const std::vector<std::pair<int, int>>& fields,
                                        const std::vector<uint32_t>& values);
    virtual KVAPI_RESULT Bb2I2cRead(int address, int length, std::vector<uint8_t>& data);
    virtual KVAPI_RESULT Bb2I2cWrite(int address, const std::vector<uint8_t>& data);
    virtual KVAPI_RESULT Bb2I2cWriteRead(int address, const std::vector<uint8_t>& data, int length,
                                         std::vector<uint8_t>& read);
    virtual KVAPI_RESULT Bb2ExclusiveAccess(bool acquire);

    // The card family's internal operations (PCI and PCIe cards), forwarded unchanged but for
    // the port of the DMA record, which counts from 1.
    virtual KVAPI_RESULT KvaDevDataRead(int value, uint8_t* buffer, int* length, int extra);
    virtual KVAPI_RESULT KvaGetRefClkCntAddress(volatile uint32_t** address);
    virtual KVAPI_RESULT KvaGetDmaRecord(int port, KvaDmaRecord* record);
    virtual KVAPI_RESULT KvaGetBlockTransferStatus(uint32_t* mask);
    virtual KVAPI_RESULT KvaSetupBlockTransfer(int offset, uint32_t mask, int count);
    virtual KVAPI_RESULT KvaRunBlockTransfer(int timeoutMs);
    virtual KVAPI_RESULT KvaWaitBlockTransfer(int timeoutMs);
    virtual KVAPI_RESULT KvaSetPowerMode(uint8_t mode);

    // The USB family's internal operations, forwarded unchanged; the vendor request goes out
    // as its low byte, value and index as their low 16 bits.
    virtual KVAPI_RESULT KvuSetDriverValue(int value);
    virtual KVAPI_RESULT KvuSendDriverTrigger();
    virtual KVAPI_RESULT KvuSetPortValue(int port, int value);
    virtual KVAPI_RESULT KvuVendorRequest(int request, int value, int index, int direction,
                                          uint8_t* buffer, int* length);

    // The time-of-day block of a function-block core: KVAPI_E_NOT_ATTACHED without a classic
    // device, KVAPI_E_NOT_SUPPORTED without the core.
    virtual KVAPI_RESULT TodAdjustTime(uint64_t value);
    virtual KVAPI_RESULT TodSetTime(uint64_t value);
    virtual KVAPI_RESULT TodSetConfig(int a, int b);
    virtual KVAPI_RESULT TodGetAdjustment(KvFraction& adjustment);

    /// The identification text; replaced only on success.
    virtual KVAPI_RESULT GetVpdIdString(std::wstring& id);

    /// Primary and secondary programming-interface codes of the port (-1 the device) and
    /// of the flash function block of that name (empty: none).
    virtual KVAPI_RESULT GetProgrammingItf(int port, const std::string& name, int& code,
                                           int& secondary);
    virtual KVAPI_RESULT GetProgrammingItf(int port, int& code, int& secondary);
    KVAPI_RESULT GetProgrammingItf(int& code, int& secondary);
    KVAPI_RESULT GetProgrammingItf(int& code);
    /// Whether the firmware is reached through an SPI flash function block.
    bool UsesFlashFunction(int port, const std::string& name);

    /// Raw read of the VPD sections at an offset, len bytes at most.
    virtual KVAPI_RESULT VpdReadRaw(uint8_t* data, int offset, int length, int sections, int port);
    KVAPI_RESULT GetVpdLayout(VpdLayout& layout);
    /// Items are appended; the list is never cleared.
    KVAPI_RESULT ReadVpdRoItems(VpdItemList& items);
    KVAPI_RESULT ReadVpdRwItems(VpdItemList& items);
    /// Network devices only; KVAPI_E_NOT_SUPPORTED otherwise, also when detached.
    KVAPI_RESULT ReadVpdNwItems(VpdItemList& items);

    /// Whole-device exclusive access through the HAL (port -1 only); KVAPI_E_IN_USE when
    /// another process holds the device.
    KVAPI_RESULT ExclusiveAccess(int port, const std::string& name, bool acquire);
    KVAPI_RESULT ExclusiveAccess(int port, bool acquire);
    KVAPI_RESULT ExclusiveAccess(bool acquire);
    bool HasCoreProxy() const;

    // Firmware flash: the register flash controller (port -1) or the SPI flash function
    // block of that name; new-generation devices answer KVAPI_E_NOT_SUPPORTED.
    /// Size, sector size and page size of the flash of a programming-interface code.
    virtual KVAPI_RESULT GetFlashProperties(int port, const std::string& name, int code, int& size,
                                            int& sectorSize, int& pageSize);
    KVAPI_RESULT GetFlashProperties(int port, int code, int& size, int& sectorSize, int& pageSize);
    KVAPI_RESULT GetFlashProperties(int port, int code, int& size, int& sectorSize);
    virtual KVAPI_RESULT CheckFlashAccess(int port, const std::string& name);
    KVAPI_RESULT CheckFlashAccess(int port);
    /// Runs controller command 1 (erase), 2 (program page) or 4 (read block) and waits.
    virtual KVAPI_RESULT FlashCommand(uint32_t address, int command, int timeoutMs);
    virtual KVAPI_RESULT EraseFlashSector(int port, const std::string& name, uint32_t address,
                                          uint32_t size);
    virtual KVAPI_RESULT ReadFlash(int port, const std::string& name, uint8_t* buffer,
                                   uint32_t address, int length);
    virtual KVAPI_RESULT ProgramFlashPage(int port, const std::string& name, uint32_t address,
                                          int length, const uint8_t* data);
    virtual KVAPI_RESULT LockFlash(int port, const std::string& name);
    virtual KVAPI_RESULT UnlockFlash(int port, const std::string& name);
    virtual KVAPI_RESULT FlashFunctionErase(int port, const std::string& name, uint32_t start,
                                            uint32_t length);
    virtual KVAPI_RESULT FlashFunctionExclusiveAccess(int port, const std::string& name,
                                                      bool acquire);
    virtual KVAPI_RESULT FlashFunctionRead(int port, const std::string& name, uint32_t address,
                                           int length, uint8_t* buffer);
    virtual KVAPI_RESULT FlashFunctionSetWriteProtect(int port, const std::string& name,
                                                      bool protect);
    virtual KVAPI_RESULT FlashFunctionWrite(int port, const std::string& name, uint32_t address,
                                            int length, const uint8_t* data);
    virtual KVAPI_RESULT FlashFunctionGetProperties(int port, const std::string& name, int& size,
                                                    int& sectorSize, int& pageSize);
    /// Writes a whole image, skipping sectors that already hold it; KVAPI_E_EEPROM_READ when
    /// verification finds a difference.
    virtual KVAPI_RESULT ProgramFlash(int port, const std::string& name, const uint8_t* image,
                                      int size, void* ctx, KvFlashMessageFn message,
                                      KvFlashProgressFn progress, bool verify, int start, int end);
    KVAPI_RESULT ProgramFlash(int port, const uint8_t* image, int size, void* ctx,
                              KvFlashMessageFn message, KvFlashProgressFn progress, bool verify,
                              int start, int end);
    KVAPI_RESULT ProgramFlash(const uint8_t* image, int size, void* ctx, KvFlashMessageFn message,
                              KvFlashProgressFn progress, bool verify, int start, int end);
    KVAPI_RESULT ReadFlashContents(int port, const std::string& name, uint8_t* buffer, int size,
                                   void* ctx, KvFlashMessageFn message);
    KVAPI_RESULT ReadFlashContents(int port, uint8_t* buffer, int size, void* ctx,
                                   KvFlashMessageFn message);
    KVAPI_RESULT ReadFlashContents(uint8_t* buffer, int size, void* ctx, KvFlashMessageFn message);

    // Firmware update over JTAG by a STAPL program; one update runs at a time in a process.
    /// Action null or empty: none. KVAPI_E_INVALID_BUF for a program whose CRC differs,
    /// KVAPI_E_INTERNAL for a player error or a non-zero exit code.
    virtual KVAPI_RESULT RunStaplAction(const uint8_t* program, int size, const char* action,
                                        void* ctx, KvFlashMessageFn message,
                                        KvFlashProgressFn progress, bool verify, bool bypass);
    virtual KVAPI_RESULT StaplErase(const uint8_t* program, int size, void* ctx,
                                    KvFlashMessageFn message, KvFlashProgressFn progress,
                                    bool verify, bool bypass);
    KVAPI_RESULT StaplErase(const uint8_t* program, int size, bool verify, bool bypass);
    virtual KVAPI_RESULT StaplProgram(const uint8_t* program, int size, void* ctx,
                                      KvFlashMessageFn message, KvFlashProgressFn progress,
                                      bool verify, bool bypass);
    KVAPI_RESULT StaplProgram(const uint8_t* program, int size, bool verify, bool bypass);

    // Register-mapped CFI flash behind the bridge at "REGISTERS_CFI" (code 4096).
    /// Reads a device-level register until (value & mask) == expected; KVAPI_E_TIMEOUT after.
    virtual KVAPI_RESULT WaitRegisterValue(uint32_t address, int timeoutMs, uint32_t mask,
                                           uint32_t expected);
    virtual KVAPI_RESULT LockCfiRegisters(uint32_t base);
    /// KVAPI_E_LOCKED when the bridge stays locked after the unlock sequence.
    virtual KVAPI_RESULT UnlockCfiRegisters(uint32_t base);
    virtual KVAPI_RESULT ReadCfiStatus(uint32_t& value);
    virtual KVAPI_RESULT GetCfiFlashInfo(uint32_t& size, uint32_t& maxBlock, uint32_t& minBlock);
    KVAPI_RESULT GetCfiFlashInfo(uint32_t& size, uint32_t& maxBlock);
    /// Erases and writes sector by sector; KVAPI_E_EEPROM_READ when verification differs.
    virtual KVAPI_RESULT ProgramCfiFlash(const uint8_t* data, uint32_t address, uint32_t length,
                                         void* ctx, KvFlashMessageFn message,
                                         KvFlashProgressFn progress, bool verify, int start,
                                         int end);
    KVAPI_RESULT ProgramCfiFlash(const uint8_t* data, uint32_t length, void* ctx,
                                 KvFlashMessageFn message, KvFlashProgressFn progress,
                                 bool verify, int start, int end);
    virtual KVAPI_RESULT ReadCfiFlash(uint8_t* buffer, uint32_t address, uint32_t length,
                                      void* ctx, KvFlashMessageFn message,
                                      KvFlashProgressFn progress, int start, int end);
    KVAPI_RESULT ReadCfiFlash(uint8_t* buffer, uint32_t length, void* ctx,
                              KvFlashMessageFn message, KvFlashProgressFn progress, int start,
                              int end);
    /// KVAPI_E_INVALID_SIZE, nothing written, when the record does not fit a block.
    KVAPI_RESULT WriteCfiBlockRecord(int index, const KvCfiBlockRecord& record);

protected:
    /// A table property by name with seven selectors (port, type, sub-type, three words,
    /// variant); the entries are sized to the capacity, then to the count answered.
    KVAPI_RESULT QueryTableProperty(const char* name, int port, int typeNumber, int subType,
                                    int w4, int w5, int w6, int variant, int capacity,
                                    std::vector<KvTableEntry>& entries, int& count);
    /// The same, read again with room for the count when 16 entries are too few.
    KVAPI_RESULT QueryWholeTable(const char* name, int typeNumber, int subType, int variant,
                                 std::vector<KvTableEntry>& entries);
    /// Block 0 selects the variant at boot, block 1 holds the reference list.
    KVAPI_RESULT ReadVariantRecord(int block, FwVariantRecord& record);
    KVAPI_RESULT ChangeFirmwareVariant(int variant, bool prepareOnly, bool& rebootNeeded);
    KVAPI_RESULT SwitchPackageVariant(int variant, bool prepareOnly, bool& rebootNeeded);
    /// Probes every port in order; the first failure.
    KVAPI_RESULT ProbePorts();
    /// Type number, sub-type and third selector of the attached device for type -1.
    void OwnSelectors(int& typeNumber, int& subType, int& third) const;

    KVAPI_RESULT AttachInt(int mode, bool internalCaller, int bus, int slot, int typeNumber,
                           int index, int64_t serial, const uint8_t* address, bool skip,
                           bool networkDevices, bool nics);
    /// KVAPI_E_NOT_ATTACHED or KVAPI_E_NOT_SUPPORTED unless a classic device is held.
    KVAPI_RESULT CheckClassic() const;
    /// The compact walk over a region of the VPD.
    KVAPI_RESULT ReadCompactItems(int sections, int offset, int length, VpdItemList& items);
};

} // namespace Kvapi
