// The PCIe cards of the new driver ("/dev/KvPcie<N>"): the family factory the device scan
// calls, the driver-version queries of the family, and the device object, which reaches
// everything through the CORE proxy of its node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Core/IKvaDevice.h"
#include "KvFirmwareReleaseInfo.h"
#include "Proxy/Core/KvPcieDeviceInfo.h"
#include "Proxy/Core/KvDriverVersionTables.h"

namespace Kvapi {

class KvProxySPIMF;

/// What the public device reaches on a card of the new driver only: its clock counters and
/// the firmware flash.
class IPcieDevice
{
public:
    virtual ~IPcieDevice() = default;
    /// The count of the counter behind the genlock reference with the id.
    virtual KVAPI_RESULT GetClockCount(int id, int32_t* count) = 0;
    /// The record of the firmware package in the flash; cached, also when it fails, until
    /// a refresh.
    virtual KVAPI_RESULT GetFirmwareReleaseInfo(KvFirmwareReleaseInfo* record, bool refresh) = 0;
    /// The first n bytes of the firmware region.
    virtual KVAPI_RESULT ReadFirmwareImage(std::vector<uint8_t>* image, int n) = 0;
    /// Rewrites the region from its start; what lies beyond the image is kept.
    virtual KVAPI_RESULT WriteFirmwareImage(const std::vector<uint8_t>& image) = 0;
};

class PcieDevice : public Device, public IKvaDevice, public IPcieDevice
{
public:
    static int MaxNodeCount() { return 50; }
    /// The version of the first node that answers; KVAPI_E_NO_DEVICE when none does.
    static KVAPI_RESULT GetDriverVersion(DriverVersion* version);
    /// The same for the network variant of the driver.
    static KVAPI_RESULT GetNwDriverVersion(DriverVersion* version);
    /// KVAPI_E_DRIVER_INCOMP below 1.3.1.0.
    static KVAPI_RESULT CheckDriverVersion(const DriverVersion& version);

    /// The family's part of a device scan. Mode 0 describes every device into the array
    /// while room is left and counts them all; modes 1..3 hand out the first device with
    /// the serial number, at the PCI bus and slot, or the index-th of the type number;
    /// mode 4 finds nothing (the family has no IP addresses).
    static KVAPI_RESULT Create(int mode, int internalCaller, int room, int* count,
                               DeviceDescriptor* descriptors, Device** device, int pciBus,
                               int pciSlot, int typeNumber, int index, int* typeCounter,
                               int64_t serial, bool waive);

    /// The name of the flash region that holds the firmware and its release document.
    static constexpr const char* FirmwareFlashName = "FPGA_FIRMWARE";
    /// Where the release document starts in that region.
    static constexpr uint32_t ReleaseDocumentAddress = 0x10000;

    /// Takes ownership of the opened core.
    explicit PcieDevice(KvPcieProxyCORE* core);

    const KvPcieDeviceInfo& Info() const { return m_Info; }

    // Device
    int LastFirmwareVersion() override;
    KVAPI_RESULT CreateChannelDevice(Device** device, uint8_t flags) override;
    KVAPI_RESULT InitPorts() override;
    KVAPI_RESULT ReadDescriptor() override;
    KVAPI_RESULT GetDescriptor(DeviceDescriptor* descriptor) override;
    KVAPI_RESULT GetFailsafeAlive(int port, bool* alive) override;
    KVAPI_RESULT GetFailsafeConfig(int port, bool* enable, int* timeout) override;
    KVAPI_RESULT GetRefClkCnt(uint32_t* count) override;
    KVAPI_RESULT GetRefClkCnt64(uint64_t* count) override;
    KVAPI_RESULT SetFailsafeAlive(int port) override;
    KVAPI_RESULT SetFailsafeConfig(int port, uint8_t enable, int timeout) override;

    int GetNumSubDevices() const { return 1; }
    /// 0..5 from the release record and the driver's firmware properties; -1 when unknown.
    int GetFirmwareStatus();
    /// Erases the VPD and writes the "VPD_ID" text as the identifier; port must be -1.
    KVAPI_RESULT InitVpd(int typeNumber, uint8_t flag, int port) override;
    /// Into the newest boot position where the card has one, else a plain reboot.
    KVAPI_RESULT RebootDevice(int value) override;

    // IKvaDevice
    KVAPI_RESULT GetPciIds(PciIdentity* ids) override;
    KVAPI_RESULT GetGenlockStatus(GenlockStatusRecord* status) override;
    /// Speed codes 1..8 for the link states 0..5, 7, 8; 0 for 6 and anything else.
    KVAPI_RESULT GetNwSpeed(int port, uint8_t* flag, int* speed) override;
    KVAPI_RESULT GetNwLinkStatus(int port, int* state, bool* up) override;
    KVAPI_RESULT GetTime(SecNsTime* time) override;
    KVAPI_RESULT GetTodClockState(KvTodClockStatus* state) override;
    KVAPI_RESULT GetGenlockRefFreq(int index, double* mhz) override;
    /// The cached list when it holds more than one entry, else the controller's.
    KVAPI_RESULT GetGenlockRefs(std::vector<KvGenlockRef>* refs) override;
    KVAPI_RESULT GetLoopStatus(uint8_t* flagA, int* flagB, uint32_t* status) override;
    KVAPI_RESULT SetNwSpeed(int port, uint8_t flag, int speed) override;
    /// value 0..1023 around 511 as the centre, in steps of 100 ms / 1024.
    KVAPI_RESULT SetGenlock(uint8_t enable, int value) override;
    KVAPI_RESULT SetGenlockRefFreq(int index, double mhz) override;

    // IPcieDevice
    KVAPI_RESULT GetClockCount(int id, int32_t* count) override;
    KVAPI_RESULT GetFirmwareReleaseInfo(KvFirmwareReleaseInfo* record, bool refresh) override;
    KVAPI_RESULT ReadFirmwareImage(std::vector<uint8_t>* image, int n) override;
    KVAPI_RESULT WriteFirmwareImage(const std::vector<uint8_t>& image) override;

    /// Boot positions of the "CPB0" table, newest first; empty entries left out.
    KVAPI_RESULT ReadBootTable(std::vector<uint64_t>* positions);
    KVAPI_RESULT FindFlashPartition(const std::string& name, uint32_t* address, uint32_t* size);
    KVAPI_RESULT RebootFromBootTable();
    /// The size of the firmware flash region as the driver reports it.
    KVAPI_RESULT FirmwareRegionSize(uint32_t* size) const;

private:
    /// Checks the fail-safe capability and the keep-alive block; with config also the
    /// port's "FAILSAFE" setting.
    KVAPI_RESULT CheckFailsafe(int port, bool config);
    KvProxySPIMF* FirmwareFlash() const;
    /// The link status of a port's network block.
    KVAPI_RESULT PortLinkStatus(int port, bool* flag, int* state);
    /// 4096 bit-reversed bytes at the address, with the flash taken and unprotected.
    KVAPI_RESULT ReadReversedBlock(KvProxySPIMF* flash, uint32_t address,
                                   std::vector<uint8_t>* block);

    KvPcieDeviceInfo m_Info;
    bool m_ReleaseCacheValid = false;
    KVAPI_RESULT m_ReleaseCacheResult = KVAPI_OK;
    KvFirmwareReleaseInfo m_ReleaseCache;
    std::vector<KvGenlockRef> m_GenlockRefs;
};

} // namespace Kvapi
