// The HAL of the classic PCI and PCIe cards: one object per node of the card driver and
// port. Registers are plain loads and stores in the card's mapped register window; every
// other service is a request of the card driver (Xp/Wire/KvaRequests.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Device/Hal/IKvaHal.h"
#include "Device/Hal/KvHal.h"
#include "Device/Hal/SubDvcPortMapEntry.h"

namespace Kvapi {

// A forward declaration is enough for the unique_ptr member as long as the constructors and the
// destructor are defined where the type is complete, which is why they live in KvaHal.cpp.
class IXpDriver;

// Serves one port of one card node, or the whole device when attached with a negative port.
// AttachDevice opens the node and Init maps the window and fills the fields below; only then do
// registers and port data make sense. Register calls end in Word, which checks the offset against
// the located block, and driver services end in Request. CreateChannelHal makes further objects
// for other ports, each with a cloned driver and its own mapping. The class itself takes no lock
// around its registers or fields.
class KvaHal : public KvHal, public IKvaHal
{
public:
    // Given to CreateDriver; the node number follows later through OpenByIndex.
    static constexpr const char* NodePrefix = "/dev/Kva";
    // Here the path is put together by GetAltNodeDriverVersion itself and opened by name.
    static constexpr const char* AltNodePrefix = "/dev/Kva9xx";
    /// Bounds of the waits the hardware may never end.
    static constexpr int FifoWaitMs = 1000;  ///< programmed FIFO read
    // As the poll count of WaitBit this allows 101 reads with 100 sleeps between them, so a wait
    // lasts at least 100 ms before it gives KVAPI_E_TIMEOUT.
    static constexpr int BusyPolls = 100;    ///< SPI, MOD coefficient and filter waits, 1 ms apart

    // Leaves the object detached: IsAttached is false and register access gives
    // KVAPI_E_NOT_SUPPORTED until AttachDevice has run.
    KvaHal();
    // Takes ownership of the client. The children made by CreateChannelHal use the default
    // constructor and do not receive it.
    explicit KvaHal(std::unique_ptr<IDemodSvcClient> demodSvc);
    // Detaches, which ends the validity of pointers obtained from GetRefClkCntAddress.
    ~KvaHal() override;

    // A fixed number, not a count of installed cards; whether a node exists shows only when it is
    // opened.
    static int NodeCount() { return 50; }
    /// Driver version of a node, without an attached HAL; -1 each when the request fails.
    static KVAPI_RESULT GetNodeDriverVersion(int node, int* major, int* minor, int* patch,
                                             int* build);
    /// The same from the version-only node "/dev/Kva9xx<N>" of drivers whose card nodes do
    /// not answer it.
    static KVAPI_RESULT GetAltNodeDriverVersion(int node, int* major, int* minor, int* patch,
                                                int* build);
    /// The identifier all sub-device nodes of one card share: the device-level integer
    /// property KvWire::KvaBoardIdProperty; 0 (and KVAPI_OK) when the node reports none.
    KVAPI_RESULT GetBoardId(uint64_t* id);
    // Filled by Init from the device information. DetachDevice does not reset it, so it still
    // names the last attached card afterwards.
    int TypeNumber() const { return m_TypeNumber; }
    /// Ports with "CAP_MATRIX", counted while attaching.
    int MatrixPortCount() const { return m_MatrixPortCount; }
    /// The map address as a 32-bit process sends it: widened with its sign.
    static uint64_t MapAddressField(uint32_t address) { return uint64_t(int64_t(int32_t(address))); }

    // Value maps between the library's codes and the driver's.
    virtual int MapNwSpeed(int v);
    // The maps are virtual one by one, so a derived HAL for a driver with different codes can
    // replace a single map and keep the rest.
    virtual int MapTwoState(int v);
    virtual int MapRxFlags(int v);
    virtual int MapRxFlagsOut(int v);
    virtual int MapTxFlags(int v);
    virtual int MapTxFlagsOut(int v);
    virtual int MapLinkCode(int v);
    virtual int MapFecKind(int v);
    virtual int MapFecLayout(int v);
    virtual int MapIdentity(int v);
    virtual int MapNwSpeedIndex(int v);
    virtual int MapTriState(int v);
    virtual int MapRxControl(int v);
    virtual int MapPacketSize(int kind, int code, int flag);
    virtual int MapVpdSection(int v);
    virtual int MapTxControl(int v);
    virtual int MapHdmiCode(int v);
    virtual int MapHdmiCode2(int v);
    virtual int MapNwCounter(int v);

    // IKvHal: life cycle, registers, device level.
    KVAPI_RESULT CreateChannelHal(std::unique_ptr<IKvHal>* hal, int port, uint8_t flags) override;
    // Detaches first, so it can be called on an attached object. A negative port attaches to the
    // device without the blocks of a port. After a failure, parts may still be held until the next
    // detach.
    KVAPI_RESULT AttachDevice(int deviceNumber, int port, uint8_t flags) override;
    // May be called at any time, also twice or before an attach. It returns KVAPI_OK even when the
    // driver refuses the unmap.
    KVAPI_RESULT DetachDevice() override;
    // Must be called on a request before StartAsyncRequest; it sets the code and sizes the
    // buffers.
    KVAPI_RESULT InitEventRequest(IXpAsyncIoCtl* request) override;
    // Call it after the wait has succeeded. The four output pointers must be non-null. The type is
    // 4, 8 or 16, and extra is nonzero at most for 16.
    KVAPI_RESULT DecodeEventRequest(IXpAsyncIoCtl* request, int* type, int* value,
                                    int* extra) override;
    // This and the three calls below hand the request straight to the driver object and give
    // KVAPI_E_NOT_INITIALIZED when there is none.
    KVAPI_RESULT StartAsyncRequest(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT CancelAsyncRequest(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT WaitAsyncRequest(IXpAsyncIoCtl* request) override;
    // The driver object fills in the index; nothing is checked or changed on the way.
    KVAPI_RESULT WaitAnyAsyncRequest(const std::vector<IXpAsyncIoCtl*>& requests,
                                     int* index) override;
    // Takes the type values that DecodeEventRequest reports, combined as bits 4, 8 and 16, or -1
    // for everything the driver offers.
    KVAPI_RESULT RegisterEvents(int mask) override;
    KVAPI_RESULT UnregisterEvents() override;
    // Each pointer may be null. The others get -1 when the request fails.
    KVAPI_RESULT GetDriverVersion(int* major, int* minor, int* patch, int* build) override;
    // Replaces the content of the list by the single node this object has open.
    KVAPI_RESULT GetDeviceNodeNames(std::vector<std::string>* names) override;
    // The low 32 bits only, so differences should be taken in unsigned arithmetic: from 0xFFFFFFF0
    // to 0x10 is 0x20 ticks.
    KVAPI_RESULT GetRefClkCnt(uint32_t* count) override;
    // Costs three register reads, or four when the low word wraps in between.
    KVAPI_RESULT GetRefClkCnt64(uint64_t* count) override;
    // The pointer is volatile and refers to device memory: each dereference is a bus read. Do not
    // keep it beyond a detach.
    KVAPI_RESULT GetRefClkCntAddress(volatile uint32_t** address) override;
    KVAPI_RESULT GetStatusWord96(uint32_t* value) override;

    // Offsets are in bytes from the start of the block, must be multiples of 4 and must lie inside
    // the window; otherwise the result is KVAPI_E_INVALID_ARG. The same holds for the accessors of
    // the other blocks.
    KVAPI_RESULT ReadRegister(int offset, uint32_t* value) override;
    // The mask is given in register position and applied before the shift: mask 0xFF00 with shift
    // 8 on 0x12345678 gives 0x56.
    KVAPI_RESULT ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t* value) override;
    KVAPI_RESULT WriteRegister(int offset, uint32_t value) override;
    // The value is given unshifted and cut to the mask, and the other bits are read back first.
    // For a register whose read has side effects, or whose bits read differently from what was
    // written, use the plain write instead.
    KVAPI_RESULT WriteRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value) override;
    // The GPS block is located only on the one card type that Init tests for, and only if its
    // offset property can be read; elsewhere these four calls give KVAPI_E_NOT_SUPPORTED.
    KVAPI_RESULT ReadGpsRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadGpsRegisterField(int offset, uint32_t mask, int shift,
                                      uint32_t* value) override;
    KVAPI_RESULT WriteGpsRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteGpsRegisterMasked(int offset, uint32_t mask, int shift,
                                        uint32_t value) override;
    // Needs an attach with a port of 0 or more whose REGISTERS_MOD property can be read. The RF,
    // Rx and Tx accessors depend on their own properties in the same way.
    KVAPI_RESULT ReadModRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadModRegisterField(int offset, uint32_t mask, int shift,
                                      uint32_t* value) override;
    KVAPI_RESULT WriteModRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteModRegisterMasked(int offset, uint32_t mask, int shift,
                                        uint32_t value) override;
    // Modulator fields of the MOD block and the modulator clock switch.
    KVAPI_RESULT SetClockSelect(int value) override;
    KVAPI_RESULT GetModReg84Hi(uint8_t* flag, int* value) override;
    KVAPI_RESULT SetModReg84Hi(uint8_t flag, int value) override;
    KVAPI_RESULT GetModTableEntry(int index, uint32_t* a, uint32_t* b, uint32_t* c) override;
    KVAPI_RESULT SetModTableEntry(int index, uint32_t a, uint32_t b, uint32_t c) override;
    KVAPI_RESULT GetSampleClockMhz(int* mhz) override;
    // The modulator channel's names for three of the fields above.
    KVAPI_RESULT EnableModulator(int on) override { return SetClockSelect(on); }
    // Only passes the value on to SetModReg32Bit0, which this class inherits and does not declare.
    KVAPI_RESULT SetTxOutputEnable(int on) override { return SetModReg32Bit0(on); }
    // The NCO number is the index of the table entry, and the three parts become its a, b and c in
    // this order. The call goes through the virtual SetModTableEntry, so an override of that one
    // takes effect here as well.
    KVAPI_RESULT SetRateNco(int nco, uint32_t integer, uint32_t numerator, uint32_t denominator) override
    {
        return SetModTableEntry(nco, integer, numerator, denominator);
    }
    // DAC clock and band word of the RF block.
    KVAPI_RESULT GetRfFlag64b4(uint8_t* on) override;
    KVAPI_RESULT SetRfFlag64b4(uint8_t on) override;
    KVAPI_RESULT GetRfLoRange(int* mhz) override;
    KVAPI_RESULT SetRfLoRange(int mhz) override;
    KVAPI_RESULT GetRfSelect(int* value) override;
    KVAPI_RESULT SetRfSelect(int value) override;
    // An override of this method also changes the two field forms below, which read through it.
    KVAPI_RESULT ReadRfRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadRfRegisterField(int offset, uint32_t mask, int shift,
                                     uint32_t* value) override;
    KVAPI_RESULT WriteRfRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteRfRegisterMasked(int offset, uint32_t mask, int shift,
                                       uint32_t value) override;
    KVAPI_RESULT ReadRxRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadRxRegisterField(int offset, uint32_t mask, int shift,
                                     uint32_t* value) override;
    // Writes the whole word at once; bits that should survive have to be part of the value, or
    // WriteRxRegisterMasked has to be used.
    KVAPI_RESULT WriteRxRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteRxRegisterMasked(int offset, uint32_t mask, int shift,
                                       uint32_t value) override;
    KVAPI_RESULT ReadTxRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadTxRegisterField(int offset, uint32_t mask, int shift,
                                     uint32_t* value) override;
    KVAPI_RESULT WriteTxRegister(int offset, uint32_t value) override;
    // Two bus accesses, so another writer of the same register can slip in between unless the
    // caller prevents it.
    KVAPI_RESULT WriteTxRegisterMasked(int offset, uint32_t mask, int shift,
                                       uint32_t value) override;

    // IKvHal: device services.
    KVAPI_RESULT I2cLock(int timeoutMs) override;
    KVAPI_RESULT I2cLockPort(int port, int timeoutMs) override;
    KVAPI_RESULT I2cUnlock() override;
    KVAPI_RESULT I2cUnlockPort(int port) override;
    KVAPI_RESULT I2cReadDev(int address, uint8_t* buffer, int length, int port) override;
    KVAPI_RESULT I2cRead(int port, int address, uint8_t* buffer, int length) override;
    KVAPI_RESULT I2cWriteDev(int address, const uint8_t* data, int length, int port) override;
    KVAPI_RESULT I2cWrite(int port, int address, const uint8_t* data, int length) override;
    KVAPI_RESULT I2cWriteReadDev(int writeAddress, const uint8_t* data, int writeLength,
                                 int readAddress, uint8_t* buffer, int readLength,
                                 int port) override;
    KVAPI_RESULT I2cWriteRead(int port, int writeAddress, const uint8_t* data, int writeLength,
                              int readAddress, uint8_t* buffer, int readLength) override;
    KVAPI_RESULT SpiWriteCmd0(uint32_t value) override;
    KVAPI_RESULT SpiWriteCmd1(uint32_t value) override;
    KVAPI_RESULT SpiWriteCmd4(uint32_t value) override;
    KVAPI_RESULT SpiLatch() override;
    KVAPI_RESULT SetAdcCtrlBit0(uint8_t on) override;
    KVAPI_RESULT SetAdcCtrlBit4(uint8_t on) override;
    KVAPI_RESULT GetAdcStatusBit0(int* value) override;
    KVAPI_RESULT SetAdcParam12Hi(int value) override;
    KVAPI_RESULT SetAdcParam32(int value) override;
    KVAPI_RESULT SetAdcCtrlBit12(uint8_t on) override;
    KVAPI_RESULT SetAdcParam40(int value) override;
    KVAPI_RESULT SetAdcParam20(int value) override;
    KVAPI_RESULT SetAdcCtrlBit8(int value) override;
    KVAPI_RESULT SetAdcParam16(int value) override;
    KVAPI_RESULT AdcChipWrite(uint8_t reg, uint8_t value) override;
    KVAPI_RESULT SetAdcParam12Lo(int value) override;
    KVAPI_RESULT SetAdcParam24(int value) override;
    KVAPI_RESULT SetIqdCtrlBit0(uint8_t on) override;
    KVAPI_RESULT SetIqdParam4(int value) override;
    KVAPI_RESULT LoadIqdCoefs(const int* values, int count) override;
    KVAPI_RESULT SetIqdParam8(int value) override;
    KVAPI_RESULT SetRpmField24(int value) override;
    KVAPI_RESULT SetRpmField16(int value) override;
    KVAPI_RESULT SetRpmEnable(uint8_t on) override;
    KVAPI_RESULT GetRpmStatusLo(int* value) override;
    KVAPI_RESULT GetRpmStatusHi(int* value) override;
    KVAPI_RESULT SetRpmField20(int value) override;
    KVAPI_RESULT SetSrcEnable(uint8_t on) override;
    KVAPI_RESULT SetSrcParam16(int value) override;
    KVAPI_RESULT GetFanSpeed(int fan, int* rpm) override;
    KVAPI_RESULT GetTemperature(int sensor, int* degrees) override;
    KVAPI_RESULT VpdRead(int sections, const char* keyword, uint8_t* buffer, int* length,
                         int port) override;
    KVAPI_RESULT VpdWrite(int sections, const char* keyword, const uint8_t* data, int length,
                          int flags, int port) override;
    KVAPI_RESULT VpdDelete(int sections, const char* keyword, int port) override;
    KVAPI_RESULT VpdReadRaw(int flags, uint8_t* buffer, int offset, const int* length,
                            int port) override;
    KVAPI_RESULT VpdWriteRaw(int flags, const uint8_t* data, int offset, int length,
                             int port) override;
    // A constant like the next one, so both can be asked before a device is attached.
    int GetVpdMaxItemSize() override { return 63; }
    int GetVpdMaxLongItemSize() override { return 0xFFFF; }
    // Init calls this through ReadProperty right after mapping the window, before the type number
    // and firmware fields are filled for the new card. An implementation or override has to work
    // in that state.
    KVAPI_RESULT GetPropertyValue(const char* name, const KvHalPropKey& key, int valueKind,
                                  int64_t* value) override;
    KVAPI_RESULT GetPropertyStr(const char* name, const KvHalPropKey& key, char* buffer,
                                int* length) override;
    KVAPI_RESULT GetTableProperty(const KvHalPropKey& key, const char* name, int capacity,
                                  KvTableEntry* entries, int* count) override;
    KVAPI_RESULT GetIoConfig(IoConfigRecord* records, int count) override;
    KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count) override;
    KVAPI_RESULT GetSubDvcPortMap(std::vector<SubDvcPortMapEntry>* map) override;
    KVAPI_RESULT GetSubDvcPortMapOfType(int typeNumber,
                                        std::vector<SubDvcPortMapEntry>* map) override;
    // Init passes an emptied vector and takes KVAPI_E_NOT_FOUND as "no entry for this card"; any
    // other error ends the attach.
    KVAPI_RESULT GetSubDvcPortMapEntry(int typeNumber, int subDevice,
                                       std::vector<SubDvcPortMapEntry>* map) override;
    KVAPI_RESULT SetGenlock(uint8_t enable, int value, int architecture) override;
    KVAPI_RESULT HdmiGetStatus(HdmiStatusRecord* status) override;
    KVAPI_RESULT HdmiGetItem(int index, int* value, int* kind) override;
    KVAPI_RESULT HdmiSetValue3(int value) override;
    KVAPI_RESULT HdmiSetPair8(int a, int b) override;
    KVAPI_RESULT HdmiGetPair9(int* a, int* b) override;
    KVAPI_RESULT HdmiSetFlag4(uint8_t on) override;
    KVAPI_RESULT HdmiSetFlag5(uint8_t on) override;
    KVAPI_RESULT HdmiReset() override;
    KVAPI_RESULT HdmiSetTriple10(int a, int b, int c) override;
    KVAPI_RESULT HdmiGetTriple11(int* a, int* b, int* c) override;
    KVAPI_RESULT HdmiSetFlag6(uint8_t on) override;
    KVAPI_RESULT HdmiSetFlag7(uint8_t on) override;
    KVAPI_RESULT HdmiReadBlock(int block, uint8_t* data) override;
    KVAPI_RESULT HdmiWriteBlock(int block, const uint8_t* data, int mode) override;
    KVAPI_RESULT SetupBlockTransfer(int offset, uint32_t mask, int count) override;
    KVAPI_RESULT GetBlockTransferStatus(uint32_t* mask) override;
    KVAPI_RESULT StartBlockTransfer() override;
    KVAPI_RESULT StartBlockTransfer2() override;
    KVAPI_RESULT WaitBlockTransfer(int timeoutMs) override;
    KVAPI_RESULT GetModCoefTable(int bank, int* values, int count) override;
    KVAPI_RESULT SetModCoefTable(int bank, const int* values, int count) override;
    KVAPI_RESULT GetModFilterCoefs(std::pair<int, int>* pairs, int count) override;
    KVAPI_RESULT SetModFilterCoefs(const std::pair<int, int>* pairs, int count) override;
    KVAPI_RESULT ExclusiveAccess(int kind, int value) override;
    // Accepts commands 1 to 4 and gives KVAPI_E_NOT_SUPPORTED for others, without asking the
    // driver. The value has no effect.
    KVAPI_RESULT DeviceExclusiveAccess(int command, int value) override;
    KVAPI_RESULT GetDmaState(int* state, int* value) override;
    KVAPI_RESULT SetDmaOwner(int kind, int value) override;

    // IKvHal: channel data path and flags.
    KVAPI_RESULT RxRead(uint8_t* buffer, int length, int* count) override;
    KVAPI_RESULT TxWrite(const uint8_t* buffer, int length, int* count) override;
    KVAPI_RESULT RxReset(int kind) override;
    KVAPI_RESULT TxReset(int kind) override;
    KVAPI_RESULT GetRxStatusEx(int* packetSize, int* secondSize, int* clock) override;
    KVAPI_RESULT RxLoopbackWrite(const uint8_t* data, int length) override;
    KVAPI_RESULT SetTxLoopback(uint8_t on) override;
    KVAPI_RESULT GetRxFlags(int* flags, int* latched) override;
    KVAPI_RESULT RxClearFlags(int flags) override;
    KVAPI_RESULT GetTxFlags(int* flags, int* latched) override;
    KVAPI_RESULT TxClearFlags(int flags) override;
    KVAPI_RESULT GetRxTsRateBps(int* bps) override;

    // IKvHal: IP channels.
    KVAPI_RESULT IpTxAttach(int* channel) override;
    KVAPI_RESULT IpTxDetach(int channel) override;
    KVAPI_RESULT IpTxReset(int channel) override;
    KVAPI_RESULT IpTxGetFlags(int channel, int* flags, int* latched) override;
    KVAPI_RESULT IpTxClearFlags(int channel, int flags) override;
    KVAPI_RESULT IpTxSetTxControl(int channel, int control) override;
    KVAPI_RESULT IpTxSetIpPars(int channel, const IpPars& pars, const uint8_t* srcMac,
                               const uint8_t* dstMac) override;
    KVAPI_RESULT IpRxAttach(int* channel) override;
    KVAPI_RESULT IpRxDetach(int channel) override;
    KVAPI_RESULT IpRxReset(int channel) override;
    KVAPI_RESULT IpRxGetFlags(int channel, int* flags, int* latched) override;
    KVAPI_RESULT IpRxClearFlags(int channel, int flags) override;
    KVAPI_RESULT IpRxSetRxControl(int channel, int control) override;
    KVAPI_RESULT IpRxSetRxMode(int channel, int mode) override;
    KVAPI_RESULT IpRxGetStatus(int channel, int* packetSize, int* value) override;
    KVAPI_RESULT IpRxGetTsRate(int channel, int* rate) override;
    KVAPI_RESULT IpRxGetIpPars(int channel, IpPars* pars) override;
    KVAPI_RESULT IpRxSetIpPars(int channel, const IpPars& pars) override;

    // IKvHal: network ports, failsafe, shared DMA buffers and small device requests.
    KVAPI_RESULT GetMacAddress(int port, uint8_t* mac) override;
    KVAPI_RESULT GetNwSpeed(int port, uint8_t* flag, int* speed) override;
    KVAPI_RESULT SetNwSpeed(int port, uint8_t flag, int speed) override;
    KVAPI_RESULT GetNwLinkStatus(int port, uint8_t* up) override;
    KVAPI_RESULT SetNwLinkControl(int port, uint8_t on) override;
    KVAPI_RESULT ReadPhyRegister(int port, int reg, uint32_t* value) override;
    KVAPI_RESULT WritePhyRegister(int port, int reg, uint32_t value) override;
    KVAPI_RESULT GetNwCounter(int port, int counter, int64_t* value) override;
    KVAPI_RESULT SetNwBypass(uint8_t on) override;
    KVAPI_RESULT SetFailsafeAlive() override;
    KVAPI_RESULT SetFailsafeAlivePort(int port) override;
    KVAPI_RESULT SetFailsafeConfig(uint8_t enable, int timeout) override;
    KVAPI_RESULT SetFailsafeConfigPort(int port, uint8_t enable, int timeout) override;
    KVAPI_RESULT GetFailsafeInfo(uint8_t* enable, int* timeout, uint8_t* alive) override;
    KVAPI_RESULT GetFailsafeInfoPort(int port, uint8_t* enable, int* timeout,
                                     uint8_t* alive) override;
    KVAPI_RESULT GetRxLoopStatus(int port, uint8_t* a, uint8_t* b) override;
    KVAPI_RESULT GetExtClkFreq(int* hz) override;
    KVAPI_RESULT DmaBufferCreate(int mode, int channel, int kind, int size, void* buffer) override;
    KVAPI_RESULT DmaBufferRelease(int channel, int kind) override;
    KVAPI_RESULT DmaBufferStart(int unused, int value, int size) override;
    KVAPI_RESULT DmaBufferStop(int unused, int value, int size) override;
    KVAPI_RESULT RebootDevice(int value) override;
    KVAPI_RESULT SetPowerMode(uint8_t mode) override;
    KVAPI_RESULT SetRfParams(int p0, int p1, int p2, int p3, int p4, int p5) override;
    KVAPI_RESULT IpTxWrite(const uint8_t* data, int length) override;
    KVAPI_RESULT IpRxSetBuffer(int channel, int v0, int v1, int v2, int v3, int v4) override;
    KVAPI_RESULT IpRxGetStatistics(int channel, IpRxStatistics* statistics) override;

    // IKvaHal.
    KVAPI_RESULT GetNumSubDevices(int* count) override;
    // Answers 1 without asking the driver, in line with the fixed sub-device count of 1.
    KVAPI_RESULT AllSubDevicesPresent(int* present) override;
    // Writes 0 to the general register at 1280, after reading it once.
    KVAPI_RESULT ClearCounterRegister() override;
    // Fills the same structure whichever reply layout the driver knows; with an old driver the
    // sub-device index can be a plain 0 and the last firmware version -1. After a failure the
    // structure is all zero bytes.
    KVAPI_RESULT GetDeviceInfo(KvaDeviceInfo* info) override;
    // The state is 0 after a failure, so check the result before using it.
    KVAPI_RESULT GetDeviceState(uint32_t* state) override;
    // Either pointer may be null; the state is reported as 1, 2 or 3.
    KVAPI_RESULT GetGenlockStatus(int* state, int* vidStd) override;
    // Same contract as GetDriverVersion, with a different request code.
    KVAPI_RESULT GetSecondDriverVersion(int* major, int* minor, int* patch, int* build) override;
    KVAPI_RESULT GetPortTiming(KvaPortTiming* timing) override;
    KVAPI_RESULT SetPortTiming(const KvaPortTiming& timing) override;
    KVAPI_RESULT DevDataExchange(const uint8_t* data, int dataLength, uint8_t* buffer,
                                 int* length, int extra) override;
    KVAPI_RESULT DevDataRead(int value, uint8_t* buffer, int* length, int extra) override;
    KVAPI_RESULT GetDevStatusWords(uint32_t words[4]) override;
    KVAPI_RESULT SetDevValue() override;
    KVAPI_RESULT SetDevValuePort(int port) override;
    KVAPI_RESULT GetPortAvList(int port, std::vector<int>* list) override;
    KVAPI_RESULT ReadAncCapture(int port, uint8_t* buffer, int size, int* length) override;
    KVAPI_RESULT GetPortVidStd(int port, int vidStd[2], uint32_t* value1, uint32_t* value2,
                               int* linkCode) override;
    KVAPI_RESULT GetDmaByteCount(uint32_t* count) override;
    KVAPI_RESULT PortStdAccess(int kind, int value) override;
    KVAPI_RESULT GetPortStd(int* vidStd) override;
    KVAPI_RESULT SetPortStd(int vidStd) override;
    KVAPI_RESULT GetPortStdValue(uint32_t* value) override;
    KVAPI_RESULT SetPortStdValue(int value) override;
    KVAPI_RESULT GetPortModes(int port, std::vector<int>* modes) override;
    KVAPI_RESULT SetPortModes(int port, const std::vector<int>& modes) override;
    KVAPI_RESULT GetPortTable(int port, std::vector<KvaPortTableEntry>* table) override;
    KVAPI_RESULT GetDmaRecord(int value, KvaDmaRecord* record) override;
    KVAPI_RESULT DmaQuery(int port, uint8_t out[8], int value) override;
    KVAPI_RESULT DmaQueryEx(int port, uint64_t* a, int value, uint64_t* b, uint64_t* c,
                            uint64_t* d, uint32_t* e) override;
    KVAPI_RESULT SetFrmBufRxPolarity(int polarity) override;
    KVAPI_RESULT SetFrmBufTxPolarity(int polarity) override;
    KVAPI_RESULT SetFrmBufRxControl(int control) override;
    KVAPI_RESULT GetRxBit27(bool* set) override;
    KVAPI_RESULT GetRxField25(int* value) override;
    KVAPI_RESULT SetFrmBufTxControl(int control) override;
    KVAPI_RESULT GetFrmBufFifoLoad(int* load) override;
    KVAPI_RESULT GetDmaValueB(int* value) override;
    KVAPI_RESULT GetFrmBufMaxFifoSize(int* size) override;
    KVAPI_RESULT SetFrmBufFifoSize(int size) override;
    KVAPI_RESULT FifoDmaRead(uint8_t* buffer, int* size) override;
    KVAPI_RESULT FifoDmaWrite(const uint8_t* buffer, int* size) override;
    KVAPI_RESULT GetGenCtrlNibble(int* value) override;
    KVAPI_RESULT SetGenCtrlNibble(int value) override;
    KVAPI_RESULT SetGenCtrlBit4(bool set) override;
    KVAPI_RESULT SetGenReg4Bit0() override;
    KVAPI_RESULT SetGenCtrlMode(int mode) override;
    KVAPI_RESULT ClearGenReg8() override;
    KVAPI_RESULT GetGenReg8(uint32_t* value) override;
    KVAPI_RESULT GetGenRegs16(uint32_t words[2]) override;
    KVAPI_RESULT GetRxBit0(int* mode) override;
    KVAPI_RESULT SetRxBit0(int mode) override;
    KVAPI_RESULT SetRxBit1(bool set) override;
    KVAPI_RESULT SetRxBit2(bool set) override;
    KVAPI_RESULT SetRxBit3(bool set) override;
    KVAPI_RESULT GetRxNibble4(int* value) override;
    KVAPI_RESULT SetRxCtrlMode(int mode) override;
    KVAPI_RESULT GetRxBit10(bool* set) override;
    KVAPI_RESULT GetRxBit9(bool* set) override;
    KVAPI_RESULT GetRxNcoWord(uint32_t* value) override;
    KVAPI_RESULT GetRxField15(int* value) override;
    KVAPI_RESULT SetRxField15(int value) override;
    KVAPI_RESULT ClearRxReg4Bit0() override;
    KVAPI_RESULT ClearRxReg4Bit1() override;
    KVAPI_RESULT GetRxModeBits(int* mode) override;
    KVAPI_RESULT SetRxModeBits(int mode) override;
    KVAPI_RESULT SetRxBit26(bool set) override;
    KVAPI_RESULT SetRxBit27(bool set) override;
    KVAPI_RESULT GetRxNcoFreq(int64_t* hz) override;
    KVAPI_RESULT SetRxNcoFreq(int64_t hz) override;
    KVAPI_RESULT SetRxRegA(int selector, uint32_t value) override;
    KVAPI_RESULT SetRxRegB(int selector, uint32_t value) override;
    KVAPI_RESULT SetRxRegC(int selector, uint32_t value) override;
    KVAPI_RESULT SetRxRegD(int selector, uint32_t low, uint32_t high) override;
    KVAPI_RESULT SetRxPairA(uint32_t low, bool bit16) override;
    KVAPI_RESULT SetRxPairB(uint32_t low, uint32_t high) override;
    KVAPI_RESULT SetRxPairC(uint32_t low, uint32_t high) override;
    KVAPI_RESULT SetRxPairD(uint32_t low, uint32_t high) override;
    KVAPI_RESULT SetRxPairE(uint32_t low, uint32_t high) override;
    KVAPI_RESULT RxIndirectRead(int address, uint16_t* value) override;
    KVAPI_RESULT RxIndirectWrite(int address, uint16_t value) override;
    KVAPI_RESULT DmaSetValueE(int value) override;
    KVAPI_RESULT DmaConfigure(uint64_t value, uint8_t flagA, uint8_t flagB, int valueC,
                              int valueD, int valueE, uint8_t flagF) override;
    KVAPI_RESULT DmaStop() override;
    KVAPI_RESULT DmaGetFrameCounter(uint8_t out[8]) override;
    KVAPI_RESULT DmaGetPairs(int a, int b, uint8_t out1[8], uint8_t out2[8]) override;
    KVAPI_RESULT DmaSetValue64(uint64_t value) override;
    KVAPI_RESULT DmaReadChunk(uint64_t cardOffset, int* length,
                              const DmaTransferDesc& desc) override;
    KVAPI_RESULT DmaWriteChunk(uint64_t cardOffset, int* length,
                               const DmaTransferDesc& desc) override;
    KVAPI_RESULT DmaGetStatus(int* vidStd, int* value) override;
    KVAPI_RESULT DmaPrepare(const DmaTransferDesc& desc, int* value) override;
    KVAPI_RESULT MsgReset() override;
    KVAPI_RESULT MsgRead(uint8_t* buffer, int value1, int value2, int* length) override;
    KVAPI_RESULT MsgWrite(const uint8_t* data, int length, uint8_t flag) override;
    KVAPI_RESULT ReadDeviceLog(int value, uint8_t* buffer, int bufferSize, int* length) override;
    KVAPI_RESULT FlashSetWriteProtect(int flash, uint8_t on) override;
    KVAPI_RESULT FlashErase(int flash, int start, int length) override;
    KVAPI_RESULT FlashAccess(int flash, int kind) override;
    KVAPI_RESULT FlashGetProperties(int flash, uint32_t* a, uint32_t* b, uint32_t* c) override;
    KVAPI_RESULT FlashRead(int flash, uint8_t* buffer, int address, int length) override;
    KVAPI_RESULT FlashWrite(int flash, const uint8_t* data, int address, int length) override;
    KVAPI_RESULT SetTxSyncMode(const std::vector<int>& ports, int mode) override;
    KVAPI_RESULT EncMessage(const uint8_t* request, int requestLength, uint8_t* reply,
                            int* replyLength, int timeoutMs) override;
    KVAPI_RESULT GetEncStatus(int* state, int* status1, int* status2, int* status3) override;
    KVAPI_RESULT ResetEnc() override;
    KVAPI_RESULT EncAccess(int code, int port) override;
    KVAPI_RESULT SetEncVidStd(int vidStd) override;
    KVAPI_RESULT GetEncSourcePort(int* port) override;
    KVAPI_RESULT SetEncSourcePort(int port) override;
    KVAPI_RESULT GetAudPairModes(int port, std::vector<int>* modes) override;
    KVAPI_RESULT SetAudPairModes(int port, const std::vector<int>& modes) override;

    // The family's own.
    KVAPI_RESULT Init(int port, uint8_t flags);
    // Sets m_WindowSize but not m_Window; Init stores the returned address and then locates the
    // blocks. A call from elsewhere changes the size that later LocateBlock calls measure against.
    KVAPI_RESULT MapRegisters(int section, int kind, uint64_t* address);
    // Leaves m_Window and the block bases as they are. DetachDevice clears them right after this
    // call, and another caller would have to do the same before any register access.
    KVAPI_RESULT UnmapRegisters(int section, int kind);
    KVAPI_RESULT SpiWrite(int command, uint32_t value, int count);
    KVAPI_RESULT RxReadDirect(uint8_t* buffer, int count);
    KVAPI_RESULT DmaRead(uint8_t* buffer, int length, int* count);
    KVAPI_RESULT WaitTxReady();
    // The array needs room for two words; a failure of the second read leaves the first word
    // already filled.
    KVAPI_RESULT GetGenRegs24(uint32_t words[2]);
    // Takes the words in the order in which GetGenRegs24 returns them.
    KVAPI_RESULT SetGenRegs24(const uint32_t words[2]);
    /// KVAPI_E_INTERNAL for a value outside the lists.
    static KVAPI_RESULT ConvertDmaDescriptor(const DmaTransferDesc& desc, void* driverDesc44);
    int GetSubDvcIndex(int typeNumber, int port);

    // The port given to the last Init, or -1 before the first; a device-only attach keeps its
    // negative number here.
    int OwnPort() const { return m_OwnPort; }
    // In bytes and at least 1: Init turns the property from bits into bytes and keeps 4 where that
    // would give 0.
    int DmaAlignment() const { return m_DmaAlignment; }
    // True from the moment the window is mapped, so it is also true after an Init that failed in a
    // later step; the result of AttachDevice is what tells of success.
    bool IsAttached() const { return m_Window != nullptr; }

protected:
    /// The base's blocks in its order, then those that IKvHal has no slot for.
    enum class Block { General, Gps, Mod, Rf, Rx, Tx, Dma, Spi, Count };
    // ReadWord and WriteWord cast a Block to RegBlock by number. If either enum were reordered,
    // accesses would silently reach another block; this stops the build instead. Dma and Spi come
    // after the shared values because they have no counterpart.
    static_assert(int(RegBlock::General) == int(Block::General) &&
                  int(RegBlock::Gps) == int(Block::Gps) && int(RegBlock::Mod) == int(Block::Mod) &&
                  int(RegBlock::Rf) == int(Block::Rf) && int(RegBlock::Rx) == int(Block::Rx) &&
                  int(RegBlock::Tx) == int(Block::Tx));

    // Word primitives of the blocks that IKvHal has no slot for.
    virtual KVAPI_RESULT ReadDmaRegister(int offset, uint32_t* value);
    // Virtual so that a derived HAL can reach the registers in another way; ReadWord comes through
    // here, and so do WaitBit and the field forms for this block.
    virtual KVAPI_RESULT ReadSpiRegister(int offset, uint32_t* value);
    // The DMA block has no such write primitive, and WriteWord refuses it.
    virtual KVAPI_RESULT WriteSpiRegister(int offset, uint32_t value);

    /// The mapped word of a block; KVAPI_E_NOT_SUPPORTED for a block not located,
    /// KVAPI_E_INVALID_ARG for an offset outside the window or not word-aligned.
    KVAPI_RESULT Word(Block block, int offset, volatile uint32_t** word) const;
    // The raw access beneath the virtual accessors. Code that should honour an override has to
    // call the accessor or ReadWord instead.
    KVAPI_RESULT Load(Block block, int offset, uint32_t* value) const;
    KVAPI_RESULT Store(Block block, int offset, uint32_t value) const;

    /// One driver request; the reply room is exactly outSize bytes.
    KVAPI_RESULT Request(uint32_t code, const void* in, uint32_t inSize, void* out,
                         uint32_t outSize, int32_t* status = nullptr);
    /// A claim command: the 0x1000A status of an acquiring kind becomes KVAPI_E_IN_USE.
    KVAPI_RESULT Claim(uint32_t code, const void* in, uint32_t inSize, int kind);
    /// A request without reply: a fixed head and then length data bytes, in one heap block.
    KVAPI_RESULT RequestWithData(uint32_t code, const void* head, size_t headSize,
                                 const uint8_t* data, int length);

    // Owned by this object. Created unopened in the constructor, opened by AttachDevice or
    // replaced by an open clone in CreateChannelHal, and closed by DetachDevice, which keeps the
    // object for the next attach. Null when it could not be created.
    std::unique_ptr<IXpDriver> m_Driver;
    // This and the next two fields are copied from GetDeviceInfo during Init and stay as they are
    // after a detach.
    int32_t m_FirmwareVersion = -1;
    // Holds the hardware revision of the device information.
    int32_t m_IdentityWord = -1;
    int32_t m_FirmwareVariant = 0;
    int32_t m_OwnPort = -1;
    // Selects the entry of the port map together with the type number. It is 0 when the driver
    // answered with the 40-byte layout, which carries no index.
    int32_t m_SubDvcIndex = -1;
    int32_t m_MatrixPortCount = 0;
    // Empty when the card has no entry; Init rebuilds it at each attach.
    std::vector<SubDvcPortMapEntry> m_SubDvcPortMap;
    // CAP_IFADC of the attached port. This field and the next two are read only for a port of 0 or
    // more, and a failed read ends the attach.
    bool m_IfAdc = false;
    // Concerns the attached port, while m_MatrixPortCount counts over the whole device.
    bool m_Matrix = false;
    // Read with port -1, so it describes the device although it is fetched along with the port's
    // properties.
    bool m_ReadToLastByte = false;
    // Optional: false also when the property could not be read.
    bool m_ExtClock = false;
    // Derived from m_RxLedOffset being 0 or more, so the two have to change together.
    bool m_HasRxLed = false;
    // 0 when the property is absent, which leaves no valid fan number.
    int32_t m_FanCount = 0;
    // -1 stands for an unknown type.
    int32_t m_FanType = -1;
    uint16_t m_FanI2cAddr = 0;
    // Follows the fan fields: a count of 0 and a type of -1 when the driver reports nothing.
    int32_t m_SensorCount = 0;
    int32_t m_SensorType = -1;
    uint16_t m_SensorI2cAddr = 0;
    // In bytes. A property of 64 bits gives 8; one of 4 bits would give 0 and leaves the default
    // of 4.
    uint16_t m_DmaAlignment = 4;
    // Offset of a small block in the general window, -1 as long as no property has given one. Init
    // keeps 16 bits of the property, so a found offset lies in 0..65535 and cannot be mistaken for
    // -1; 0 is a valid offset. The same goes for the IQD, RPM, RXLED and SRC offsets.
    int32_t m_AdcOffset = -1;
    int32_t m_IqdOffset = -1;
    int32_t m_RpmOffset = -1;
    int32_t m_RxLedOffset = -1;
    int32_t m_SrcOffset = -1;
    // Falls back to 0 and not to -1, so unlike the block offsets it cannot show by itself that the
    // property was absent.
    int32_t m_FanAddr = 0;
    int32_t m_BlockTransferOffset = -1;
    // The flags given to the last Init. CreateChannelHal uses its own argument for cloning and not
    // this field.
    uint8_t m_AttachFlags = 0;

private:
    // Fetches the word through ReadWord, so it follows overrides of the plain accessors.
    KVAPI_RESULT ReadField(Block block, int offset, uint32_t mask, int shift, uint32_t* value);
    // Calls ReadField with the inverted mask and then WriteWord; on the DMA block the read can
    // succeed, but the write is refused.
    KVAPI_RESULT WriteField(Block block, int offset, uint32_t mask, int shift, uint32_t value);
    // Entry point for code in this class that reads registers: it picks the virtual slot for the
    // block, while Load goes straight to the window.
    KVAPI_RESULT ReadWord(Block block, int offset, uint32_t* value);
    KVAPI_RESULT WriteWord(Block block, int offset, uint32_t value);
    // Shorthand for GetPropertyValue with a key that differs from the default in its port only.
    KVAPI_RESULT ReadProperty(const char* name, int port, int valueKind, int64_t* value);
    // Blocks the calling thread, sleeping between the reads. A failed read ends the wait at once
    // with its own error and is not retried.
    KVAPI_RESULT WaitBit(Block block, int offset, uint32_t bit, bool set, int polls);
    KVAPI_RESULT Transfer(uint32_t code, const uint8_t* buffer, int length, int* count,
                          uint32_t kind = 0, int32_t caller = 0);
    KVAPI_RESULT ChunkTransfer(uint32_t command, uint64_t cardOffset, int* length,
                               const DmaTransferDesc& desc);
    KVAPI_RESULT SetCtrlMode(Block block, int mode);
    KVAPI_RESULT SetBit(Block block, int offset, int bit, bool set);
    // GroupRequest with the KvaPort code; DmaRequest is the same with KvaDma.
    KVAPI_RESULT PortRequest(uint32_t command, int port, const void* args, uint32_t argSize,
                             void* reply, uint32_t replySize);
    KVAPI_RESULT DmaRequest(uint32_t command, int port, const void* args, uint32_t argSize,
                            void* reply, uint32_t replySize);
    // The arguments must fit in 160 bytes together with the head; larger data goes through
    // RequestWithData, which allocates its buffer.
    KVAPI_RESULT GroupRequest(uint32_t code, uint32_t command, int port, const void* args,
                              uint32_t argSize, void* reply, uint32_t replySize);
    KVAPI_RESULT FlagPair(uint32_t code, uint32_t command, const int* channel, bool tx,
                          int* flags, int* latched);
    KVAPI_RESULT IndirectDone(uint16_t* value);
    KVAPI_RESULT IpCommand(uint32_t code, uint32_t command, int channel, const uint32_t* words,
                           int wordCount, void* reply, uint32_t replySize);
    KVAPI_RESULT SendFilters(int channel, int port, const IpPars& pars, bool second, bool last);
    // Requires m_Window and m_WindowSize to be set. It accepts any offset; one outside the window
    // shows up as an error at the first access.
    void LocateBlock(Block block, uint32_t offset);
    /// Words of the small front-end blocks at their offset in the general window.
    KVAPI_RESULT SmallWrite(int32_t base, int offset, uint32_t mask, int shift, uint32_t value);
    KVAPI_RESULT SmallRead(int32_t base, int offset, uint32_t mask, int shift, int* value);
    // Reduces any failure to KVAPI_E_I2C, so the driver's own code is lost to the caller; log or
    // inspect it before this call if it matters.
    KVAPI_RESULT I2cTransferred(KVAPI_RESULT r) const { return r == KVAPI_OK ? r : KVAPI_E_I2C; }
    KVAPI_RESULT LockedI2cByte(int address, uint8_t reg, uint8_t* value);

    // Start of the mapping made by Init; null means detached, and DetachDevice uses it to decide
    // whether there is anything to unmap.
    volatile uint8_t* m_Window = nullptr;
    // In bytes, as the driver reported it with the last mapping reply.
    uint32_t m_WindowSize = 0;
    /// Where each located block starts in the window (null: not located) and how many bytes
    /// of the window follow it.
    volatile uint8_t* m_BlockBase[int(Block::Count)] = {};
    // Always set along with the base. 0 marks a block that is not located or that starts at or
    // beyond the end of the window.
    uint32_t m_BlockRoom[int(Block::Count)] = {};
};

} // namespace Kvapi
