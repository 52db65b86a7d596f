// The PCI and PCIe cards of the classic driver ("/dev/Kva<N>"): the family factory, the
// driver-version queries of the family, and the device object of a card, driven through a
// KvaHal (one node) or a HAL over the nodes of its sub-devices.
#pragma once

#include <cstdint>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Core/IKvaDevice.h"
#include "DeviceDescriptor.h"
#include "KvapiResult.h"

namespace Kvapi {

class IKvaHal;
class KvaHal;

class KvaDevice : public Device, public IKvaDevice, public IKvaDeviceInt
{
public:
    static int MaxNodeCount() { return 50; }
    /// Version of the classic card driver; KVAPI_E_NO_DEVICE when no node answers.
    static KVAPI_RESULT GetDriverVersion(int* major, int* minor, int* bugfix, int* build);
    /// Version of the network variant of the classic card driver.
    static KVAPI_RESULT GetNwDriverVersion(int* major, int* minor, int* bugfix, int* build);
    /// KVAPI_E_DRIVER_INCOMP up to 4.20.0; 4.20.1 is the first compatible version.
    static KVAPI_RESULT CheckDriverVersion(int major, int minor, int bugfix);

    /// The family's part of a device scan. Mode 0 describes every card into the array while
    /// room is left and counts them all; modes 1..3 hand out the card with the serial number,
    /// at the PCI bus and slot, or the index-th of the type number; mode 4 finds nothing.
    /// A card of several sub-devices is one card, under its sub-device 0.
    static KVAPI_RESULT Create(int mode, int internalCaller, int room, int* count,
                               DeviceDescriptor* descriptors, Device** device, int pciBus,
                               int pciSlot, int typeNumber, int index, int* typeCounter,
                               int64_t serial, bool waive);

    /// Probes the port's modulator function with exclusive-access command 3; only on a
    /// device with a CORE proxy (else KVAPI_E_NOT_IMPLEMENTED).
    static KVAPI_RESULT ApplyModPortFunction(Device* device, int port);

    /// Takes ownership of the HAL, which must also be an IKvHal (null allowed).
    explicit KvaDevice(IKvaHal* hal);

    IKvaHal* KvaHalOf() const { return m_KvaHal; }
    bool HasRefClkCounter() const { return m_RefClkCnt; }
    bool HasWideRefClkCounter() const { return m_RefClkCnt64; }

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
    /// The record is seven words: video standard, word 1, link standard, link number, the
    /// payload identifier and two further words of the driver. A port that sends a 2160-line
    /// picture as 1080-line links reports the 2160-line standard.
    KVAPI_RESULT DetectPortVidStd(int port, int* record) override;
    /// The standard one link of the port carries and the link standard it travels with.
    KVAPI_RESULT GetPortLinkStd(int port, int* vidStd, int* linkStd) override;
    KVAPI_RESULT SetFailsafeAlive(int port) override;
    KVAPI_RESULT SetFailsafeConfig(int port, uint8_t enable, int timeout) override;

    virtual KVAPI_RESULT GetNumSubDevices(int* count);
    /// Writes a default serial-EEPROM image: bridge configuration, then the VPD area, then
    /// the extension when asked; then the "VPD_ID" text as the VPD identifier.
    KVAPI_RESULT InitVpd(int typeNumber, uint8_t extended, int port) override;
    KVAPI_RESULT RebootDevice(int value) override;

    // IKvaDevice
    KVAPI_RESULT GetPciIds(PciIdentity* ids) override;
    KVAPI_RESULT GetGenlockStatus(GenlockStatusRecord* status) override;
    KVAPI_RESULT GetNwSpeed(int port, uint8_t* flag, int* speed) override;
    KVAPI_RESULT GetNwLinkStatus(int port, int* state, bool* up) override;
    KVAPI_RESULT GetTime(SecNsTime* time) override;
    KVAPI_RESULT GetTodClockState(KvTodClockStatus* state) override;
    KVAPI_RESULT GetGenlockRefFreq(int index, double* mhz) override;
    KVAPI_RESULT GetGenlockRefs(std::vector<KvGenlockRef>* refs) override;
    KVAPI_RESULT GetLoopStatus(uint8_t* flagA, int* flagB, uint32_t* status) override;
    KVAPI_RESULT SetNwSpeed(int port, uint8_t flag, int speed) override;
    KVAPI_RESULT SetGenlockRefFreq(int index, double mhz) override;
    KVAPI_RESULT SetGenlock(uint8_t enable, int value) override;

    // IKvaDeviceInt
    KVAPI_RESULT DevDataRead(int value, uint8_t* buffer, int* length, int extra) override;
    KVAPI_RESULT GetRefClkCntAddress(volatile uint32_t** address) override;
    KVAPI_RESULT GetDmaRecord(int value, KvaDmaRecord* record) override;
    KVAPI_RESULT GetBlockTransferStatus(uint32_t* mask) override;
    KVAPI_RESULT SetupBlockTransfer(int offset, uint32_t mask, int count) override;
    KVAPI_RESULT RunBlockTransfer(int timeoutMs) override;
    KVAPI_RESULT WaitBlockTransfer(int timeoutMs) override;
    KVAPI_RESULT SetPowerMode(uint8_t mode) override;

private:
    /// The port's FAILSAFE capability, and with config its "FAILSAFE" group at TRUE.
    KVAPI_RESULT CheckFailsafe(int port, bool config);

    IKvaHal* m_KvaHal;
    int32_t m_PciBus = 0;
    int32_t m_PciSlot = 0;
    int32_t m_SubVendorId = 0;
    int32_t m_SubSystemId = 0;
    int32_t m_VendorId = 0;
    int32_t m_Extra[4] = {};
    int32_t m_Reserved[3] = {};
    bool m_RefClkCnt = false;
    bool m_RefClkCnt64 = false;
};

} // namespace Kvapi
