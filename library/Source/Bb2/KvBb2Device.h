// A new-generation device ("/dev/KvBb2<N>"): its access layer, description, firmware
// information and ranges, the port capabilities its traits give, its descriptor, the IO
// configuration those capabilities fix, and VPD. Also the family's scan and the check of
// the new-generation driver version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Bb2/IDevice2.h"
#include "Bb2/IDeviceInt2.h"
#include "Bb2/IKvDal.h"
#include "Bb2/KvBb2DalRecords.h"
#include "Bb2/KvBb2Description.h"
#include "Bb2/KvBb2FirmwareInfo.h"
#include "Bb2/KvBb2RangeTable.h"
#include "DeviceDescriptor.h"
#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

/// Four signed words major, minor, bugfix, build.
struct Bb2DriverVersion
{
    int32_t m_Major = -1;
    int32_t m_Minor = -1;
    int32_t m_Bugfix = -1;
    int32_t m_Build = -1;
};

/// Takes no lock: its owner serialises calls, and concurrent users work on a clone.
class KvBb2Device : public IDevice2, public IDeviceInt2
{
public:
    /// The newest library version that the firmware may require.
    static constexpr int NewestLibrary[3] = {6, 8, 0};
    /// Register-batch limits on a bus other than USB.
    static constexpr int UnlimitedBatch = INT32_MAX;
    /// No device has more ports; a description that says otherwise is refused.
    static constexpr int MaxPorts = 1024;
    static constexpr int TemperatureSensor = 1;

    /// Takes the access layer; nothing is asked of the driver before Init.
    explicit KvBb2Device(std::unique_ptr<IKvDal> dal);
    ~KvBb2Device() override;
    KvBb2Device(const KvBb2Device&) = delete;
    KvBb2Device& operator=(const KvBb2Device&) = delete;

    int Category() const override { return m_info.m_Category; }
    int GetDeviceId() const override { return m_info.m_IdA; }
    int FirmwareVersion() const override { return m_info.m_FirmwareVersion; }
    int FirmwareVariant() const override { return m_info.m_FirmwareVariant; }
    int LastFirmwareVersion() const override { return -1; }
    int FirmwareExtra() const override { return -1; }
    const KvBb2Description& GetDescription() const override { return m_description; }
    int GetRevision() const override { return m_info.m_Revision; }
    IKvDal* GetDal() const override { return m_dal.get(); }
    int NumPorts() const override { return m_numPorts; }
    int GetNumPorts() const override { return m_numPorts; }
    KvCaps GetPortCaps(int portIndex) const override;
    int GetSubType() const override { return m_info.m_SubType; }
    int64_t GetSerial() const override { return m_info.m_Serial; }
    int GetTypeNumber() const override { return m_info.m_TypeNumber; }
    KVAPI_RESULT Clone(std::unique_ptr<IDevice2>& out, bool flag) override;
    KVAPI_RESULT DecodeEvent(IXpAsyncIoCtl& request, int* eventClass, int* event,
                             int* value) override;
    KVAPI_RESULT PrepareEventWait(IXpAsyncIoCtl& request) override;
    KVAPI_RESULT EnableEvents(int word) override;
    KVAPI_RESULT DisableEvents() override;
    /// 17 (fans), 18 and 19 (PCIe bandwidths): 0; 20 (temperature sensors): 1.
    KVAPI_RESULT GetDeviceAttribute(int attribute, int* value) override;
    KVAPI_RESULT GetAttribute(int port, int attribute, int* value) override;
    KVAPI_RESULT UnsupportedOperation(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetDescriptor(DeviceDescriptor* descriptor) override;
    KVAPI_RESULT GetDriverVersion(int version[4]) override;
    /// Port 1-based; value, sub-value and ParXtra0 follow from the port's capabilities.
    KVAPI_RESULT GetIoConfig(IoConfigRecord& record) override;
    /// Stops at the first failure, leaving the later records untouched.
    KVAPI_RESULT GetIoConfigList(std::vector<IoConfigRecord>& records) override;
    /// Loads the range table on the first query (a failed load is tried again next time).
    KVAPI_RESULT GetRange(int ns, const std::string& name, KvBb2RangeEntry* entry) override;
    KVAPI_RESULT GetTemperature(int sensor, int* temperature) override;
    KVAPI_RESULT GetUsbInfoCode(int* code) override;
    KVAPI_RESULT Init() override;
    KVAPI_RESULT SetLed(int state) override;
    /// Accepts only what each port already is (KVAPI_E_NOT_SUPPORTED otherwise); nothing
    /// reaches the driver.
    KVAPI_RESULT SetIoConfig(const std::vector<IoConfigRecord>& records) override;
    KVAPI_RESULT VpdDelete(const std::string& keyword) override;
    /// Reads the layout on first use; always copies the record held (zeros until read).
    KVAPI_RESULT GetVpdLayout(KvBb2VpdLayout* layout) override;
    KVAPI_RESULT VpdReadStr(const std::string& keyword, std::string* text) override;
    KVAPI_RESULT VpdRead(const std::string& keyword, std::vector<uint8_t>& data) override;
    KVAPI_RESULT VpdWriteStr(const std::string& keyword, const std::string& text) override;
    KVAPI_RESULT VpdWrite(const std::string& keyword, const std::vector<uint8_t>& data) override;
    KVAPI_RESULT StartAsyncIoCtl(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT CancelAsyncIoCtl(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT WaitAsyncIoCtl(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT WaitAsyncIoCtls(const std::vector<IXpAsyncIoCtl*>& requests, int* index) override;

    KVAPI_RESULT GetFirmwareText(std::string& text) override;
    KVAPI_RESULT GetFirmwareInfo(int variant, KvBb2FirmwareInfo* info) override;
    KVAPI_RESULT GetFirmwareVariants(std::vector<int>& variants) override;
    KVAPI_RESULT SwitchFirmwareVariant(int variant) override;
    KVAPI_RESULT ReadFields(const std::vector<KvBb2AddressMask>& fields,
                            std::vector<uint32_t>& values) override;
    KVAPI_RESULT WriteFields(const std::vector<KvBb2AddressMask>& fields,
                             const std::vector<uint32_t>& values) override;
    KVAPI_RESULT ReadRegisters(const std::vector<int>& addresses,
                               std::vector<uint32_t>& values) override;
    KVAPI_RESULT WriteRegisters(const std::vector<int>& addresses,
                                const std::vector<uint32_t>& values) override;
    KVAPI_RESULT I2cRead(int address, int length, std::vector<uint8_t>& data) override;
    KVAPI_RESULT I2cWrite(int address, const std::vector<uint8_t>& data) override;
    KVAPI_RESULT I2cWriteRead(int address, const std::vector<uint8_t>& data, int length,
                              std::vector<uint8_t>& read) override;
    KVAPI_RESULT ExclusiveAccess(bool acquire) override;
    KVAPI_RESULT VpdDeleteRo(const std::string& keyword) override;
    KVAPI_RESULT VpdReset(int typeNumber) override;
    KVAPI_RESULT VpdReadRaw(int area, std::vector<uint8_t>& data, int offset, int length) override;
    KVAPI_RESULT VpdWriteRoStr(const std::string& keyword, const std::string& text,
                               bool flag) override;
    KVAPI_RESULT VpdWriteRo(const std::string& keyword, const std::vector<uint8_t>& data,
                            bool flag) override;
    KVAPI_RESULT VpdWriteRaw(int area, const std::vector<uint8_t>& data, int offset) override;
    KVAPI_RESULT VpdReadSection(int sections, const std::string& keyword,
                                std::vector<uint8_t>& data) override;
    KVAPI_RESULT VpdWriteSection(int sections, const std::string& keyword,
                                 const std::vector<uint8_t>& data, int mode) override;

    /// The description items of this device, through its own access layer.
    KVAPI_RESULT LoadDescription(KvBb2Description& description);
    /// -1: the running firmware's information; else that sub-device's, from the list.
    KVAPI_RESULT ReadFirmwareInfo(int subDevice, KvBb2FirmwareInfo& info);
    /// Attributes 4..7 of a demodulator port (1-based) from its "RX_RFFREQ" trait, in MHz.
    KVAPI_RESULT GetRfFreqAttribute(int port, int attribute, int* value);

    /// RO size for sections 2, RW size for 4 and 6; -1 otherwise or without a layout.
    int GetVpdMaxItemSize(int sections);
    KVAPI_RESULT VpdUnlock();
    KVAPI_RESULT VpdLock();
    /// Unlocks around a write that reaches outside the RW section.
    KVAPI_RESULT GuardedVpdWriteRaw(const std::vector<uint8_t>& data, int offset);
    /// Fills the region "Vpd.<name>Start" / "Vpd.<name>Size" with 0xFF.
    KVAPI_RESULT EraseVpdRegion(const std::string& name);
    KVAPI_RESULT WriteVpdBootRecord();

    /// The port set from the capabilities its traits give: the top-level ones, and the
    /// others only where a top-level one of the set implies them.
    static KvCaps FilterPortCaps(const KvCaps& traits);

    /// The descriptor as the last Init built it.
    const DeviceDescriptor& Descriptor() const { return m_Descriptor; }

protected:
    void RebuildDescriptor();
    KVAPI_RESULT ReadIoConfig(IoConfigRecord& record) const;
    KVAPI_RESULT LoadVpdLayout();
    /// The item limit of a keyword read: the section's size as far as one length byte goes.
    KVAPI_RESULT VpdItemLimit(int sections, int* limit);
    /// offset + shift as an offset of the VPD memory; KVAPI_E_INVALID_ARG beyond 32 bits.
    KVAPI_RESULT RawOffset(int area, int offset, int* absolute);
    /// One batch of reads; on success values holds that word of every result, in order.
    KVAPI_RESULT ExecuteReads(const std::vector<KvBb2BrpOp>& ops, uint32_t KvBb2BrpResult::*value,
                              std::vector<uint32_t>& values);
    /// One bus transfer in a batch of its own; out replaced only when the driver reports
    /// success.
    KVAPI_RESULT BusTransfer(int address, int mode, const std::vector<uint8_t>& data, int length,
                             std::vector<uint8_t>* read);
    KvDal_Device* DalDevice() const { return m_dal != nullptr ? m_dal->GetDevice() : nullptr; }
    KvDal_Brp* DalBrp() const { return m_dal != nullptr ? m_dal->GetBrp() : nullptr; }
    KvDal_Event* DalEvent() const { return m_dal != nullptr ? m_dal->GetEvent() : nullptr; }
    KvDal_Vpd* DalVpd() const { return m_dal != nullptr ? m_dal->GetVpd() : nullptr; }

    std::vector<KvCaps> m_portCaps;  ///< index = port number - 1
    KvBb2FirmwareInfo m_firmwareInfo;
    std::unique_ptr<IKvDal> m_dal;
    DeviceDescriptor m_Descriptor{};
    KvBb2DeviceInfo m_info;
    KvBb2Description m_description;
    int m_numPorts = 0;
    KvBb2LazyRangeTable m_ranges;
    int m_usbInfoCode = -1;
    KvBb2VpdLayout m_vpdLayout;
    bool m_vpdLayoutLoaded = false;
};

/// Fills the version from the first new-generation node that answers; KVAPI_E_NO_DEVICE
/// when none does.
KVAPI_RESULT OpenFirstBb2Device(Bb2DriverVersion* version);

/// KVAPI_E_DRIVER_INCOMP when the version is below the process-wide minimum (0.0.0.0),
/// compared major first.
KVAPI_RESULT CheckBb2DriverVersion(const Bb2DriverVersion& version);

/// The family's part of a device scan. The list is emptied, then one descriptor is
/// appended per device whose Init succeeded; modes 1 and 3 also store the matching device
/// in *device (replacing what it held). In mode 3 *matched counts the devices of the type
/// met so far. Mode 2 never matches, mode 4 answers KVAPI_E_NO_SUCH_DEVICE.
KVAPI_RESULT CreateBb2Devices(int mode, int internalCaller, std::vector<DeviceDescriptor>* list,
                              std::unique_ptr<KvBb2Device>* device, int pciBus, int pciSlot,
                              int typeNumber, int index, int* matched, int64_t serial, bool waive);

} // namespace Kvapi
