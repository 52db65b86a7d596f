// The HAL of a classic card made of several sub-devices, each a card-driver node of its
// own: one KvaHal per sub-device behind one card port map. Operations go to the sub-device
// that owns the port concerned, to the first sub-device, or to all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Device/Hal/IKvaHal.h"
#include "Device/Hal/KvHal.h"
#include "Device/Kva/KvaHal.h"

namespace Kvapi {

class KvaMultiHal : public KvHal, public IKvaHal
{
public:
    /// Sub-device indices and card ports a driver may report; more is a driver fault.
    static constexpr int MaxSubDevices = 50;
    static constexpr int MaxCardPorts = 1024;

    /// Where a card port lives: its sub-device and its 0-based port there.
    struct PortRoute
    {
        int32_t m_SubDvcIndex = 0;
        int32_t m_SubDvcPort = 0;
    };

    KvaMultiHal() = default;
    ~KvaMultiHal() override;
    KvaMultiHal(const KvaMultiHal&) = delete;
    KvaMultiHal& operator=(const KvaMultiHal&) = delete;

    /// Attaches one KvaHal per node (the card's first sub-device first) and builds the
    /// card's port map from the first sub-device's "SUBDVC_PORT_MAP".
    KVAPI_RESULT AttachSubDevices(const std::vector<int>& nodes);

    const std::vector<PortRoute>& PortMap() const { return m_PortMap; }
    /// The sub-device HAL at an index; null where the sub-device is missing.
    IKvHal* SubDevice(int index) const;
    int OwnPort() const { return m_OwnPort; }
    int CardTypeNumber() const { return m_CardType; }

    // IKvHal and IKvHalInt.
    KVAPI_RESULT CreateChannelHal(IKvHal** hal, int port, uint8_t flags) override;
    KVAPI_RESULT DetachDevice() override;
    KVAPI_RESULT GetDriverVersion(int* major, int* minor, int* patch, int* build) override;
    KVAPI_RESULT GetDeviceNodeNames(std::vector<std::string>* names) override;
    KVAPI_RESULT GetRefClkCnt(uint32_t* count) override;
    KVAPI_RESULT GetRefClkCnt64(uint64_t* count) override;
    KVAPI_RESULT I2cLock(int timeoutMs) override;
    KVAPI_RESULT I2cLockPort(int port, int timeoutMs) override;
    KVAPI_RESULT I2cUnlock() override;
    KVAPI_RESULT I2cUnlockPort(int port) override;
    KVAPI_RESULT GetIoConfig(IoConfigRecord* records, int count) override;
    KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count) override;
    KVAPI_RESULT GetPropertyValue(const char* name, const KvHalPropKey& key, int kind,
                                  int64_t* value) override;
    KVAPI_RESULT GetPropertyStr(const char* name, const KvHalPropKey& key, char* buffer,
                                int* length) override;
    KVAPI_RESULT GetTableProperty(const KvHalPropKey& key, const char* name, int capacity,
                                  KvTableEntry* entries, int* count) override;
    KVAPI_RESULT GetSubDvcPortMap(std::vector<SubDvcPortMapEntry>* map) override;
    KVAPI_RESULT GetSubDvcPortMapOfType(int typeNumber,
                                        std::vector<SubDvcPortMapEntry>* map) override;
    KVAPI_RESULT GetSubDvcPortMapEntry(int typeNumber, int subDevice,
                                       std::vector<SubDvcPortMapEntry>* map) override;
    int GetVpdMaxItemSize() override;
    int GetVpdMaxLongItemSize() override;
    KVAPI_RESULT ReadSubDvcRegister(int offset, uint32_t* value, int subDevice) override;
    KVAPI_RESULT WriteSubDvcRegister(int offset, uint32_t value, int subDevice) override;
    KVAPI_RESULT RebootDevice(int value) override;
    KVAPI_RESULT GetFanSpeed(int fan, int* rpm) override;
    KVAPI_RESULT GetTemperature(int sensor, int* degrees) override;
    KVAPI_RESULT GetStatusWord96(uint32_t* value) override;
    KVAPI_RESULT SetGenlock(uint8_t enable, int value, int architecture) override;
    KVAPI_RESULT GetRefClkCntAddress(volatile uint32_t** address) override;
    KVAPI_RESULT RegisterEvents(int mask) override;
    KVAPI_RESULT UnregisterEvents() override;
    KVAPI_RESULT I2cRead(int port, int address, uint8_t* buffer, int length) override;
    KVAPI_RESULT I2cWrite(int port, int address, const uint8_t* data, int length) override;
    KVAPI_RESULT I2cWriteRead(int port, int writeAddress, const uint8_t* data, int writeLength,
                              int readAddress, uint8_t* buffer, int readLength) override;
    KVAPI_RESULT I2cReadDev(int address, uint8_t* buffer, int length, int port) override;
    KVAPI_RESULT I2cWriteDev(int address, const uint8_t* data, int length, int port) override;
    KVAPI_RESULT I2cWriteReadDev(int writeAddress, const uint8_t* data, int writeLength,
                                 int readAddress, uint8_t* buffer, int readLength,
                                 int port) override;
    KVAPI_RESULT GetRxLoopStatus(int port, uint8_t* a, uint8_t* b) override;
    KVAPI_RESULT ExclusiveAccess(int kind, int value) override;
    KVAPI_RESULT VpdDelete(int sections, const char* keyword, int port) override;
    KVAPI_RESULT VpdRead(int sections, const char* keyword, uint8_t* buffer, int* length,
                         int port) override;
    KVAPI_RESULT VpdWrite(int sections, const char* keyword, const uint8_t* data, int length,
                          int flags, int port) override;
    KVAPI_RESULT VpdReadRaw(int flags, uint8_t* buffer, int offset, const int* length,
                            int port) override;
    KVAPI_RESULT VpdWriteRaw(int flags, const uint8_t* data, int offset, int length,
                             int port) override;
    KVAPI_RESULT ReadSubDvcRegisterField(int offset, uint32_t mask, int shift, uint32_t* value,
                                         int subDevice) override;
    KVAPI_RESULT WriteSubDvcRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value,
                                           int subDevice) override;

    // IKvHal: requests go to the sub-device their tag names (the wait to the first).
    KVAPI_RESULT InitEventRequest(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT DecodeEventRequest(IXpAsyncIoCtl* request, int* type, int* value,
                                    int* extra) override;
    KVAPI_RESULT StartAsyncRequest(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT CancelAsyncRequest(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT WaitAsyncRequest(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT WaitAnyAsyncRequest(const std::vector<IXpAsyncIoCtl*>& requests,
                                     int* index) override;
    // IKvHal: the failsafe of a card port goes to its sub-device as that one's port.
    KVAPI_RESULT SetFailsafeAlivePort(int port) override;
    KVAPI_RESULT SetFailsafeConfigPort(int port, uint8_t enable, int timeout) override;
    KVAPI_RESULT GetFailsafeInfoPort(int port, uint8_t* enable, int* timeout,
                                     uint8_t* alive) override;

    // IKvHal: the own port's sub-device.
    KVAPI_RESULT RxRead(uint8_t* buffer, int length, int* count) override;
    KVAPI_RESULT RxClearFlags(int flags) override;
    KVAPI_RESULT SetRxInvert(int mode) override;
    KVAPI_RESULT GetRxFlags(int* flags, int* latched) override;
    KVAPI_RESULT RxLedControl(int state) override;
    KVAPI_RESULT RxReset(int kind) override;
    KVAPI_RESULT GetRxStatusEx(int* packetSize, int* secondSize, int* clock) override;
    KVAPI_RESULT GetRxTsRateBps(int* bps) override;
    KVAPI_RESULT GetRxViolCount(int* count) override;
    KVAPI_RESULT TxClearFlags(int flags) override;
    KVAPI_RESULT GetTxPacketOverhead(int* value) override;
    KVAPI_RESULT GetExtClkFreq(int* hz) override;
    KVAPI_RESULT GetTxFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetTxReg44(uint32_t* value) override;
    KVAPI_RESULT SetTxReg44(uint32_t value) override;
    KVAPI_RESULT SetTxReg4Bit17(int value) override;
    KVAPI_RESULT TxReset(int kind) override;
    KVAPI_RESULT TxWrite(const uint8_t* buffer, int length, int* count) override;
    KVAPI_RESULT SetTxLoopback(uint8_t on) override;
    KVAPI_RESULT SetFailsafeAlive() override;
    KVAPI_RESULT SetFailsafeConfig(uint8_t enable, int timeout) override;
    KVAPI_RESULT GetFailsafeInfo(uint8_t* enable, int* timeout, uint8_t* alive) override;
    KVAPI_RESULT SetDmaOwner(int kind, int value) override;
    KVAPI_RESULT DmaBufferCreate(int mode, int channel, int kind, int size, void* buffer) override;
    KVAPI_RESULT DmaBufferRelease(int channel, int kind) override;
    KVAPI_RESULT DmaBufferStart(int unused, int value, int size) override;
    KVAPI_RESULT DmaBufferStop(int unused, int value, int size) override;
    KVAPI_RESULT ReadRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t* value) override;
    KVAPI_RESULT WriteRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value) override;
    KVAPI_RESULT ReadGpsRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadGpsRegisterField(int offset, uint32_t mask, int shift,
                                      uint32_t* value) override;
    KVAPI_RESULT WriteGpsRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteGpsRegisterMasked(int offset, uint32_t mask, int shift,
                                        uint32_t value) override;
    KVAPI_RESULT ReadModRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadModRegisterField(int offset, uint32_t mask, int shift,
                                      uint32_t* value) override;
    KVAPI_RESULT WriteModRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteModRegisterMasked(int offset, uint32_t mask, int shift,
                                        uint32_t value) override;
    KVAPI_RESULT ReadRfRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadRfRegisterField(int offset, uint32_t mask, int shift,
                                     uint32_t* value) override;
    KVAPI_RESULT WriteRfRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteRfRegisterMasked(int offset, uint32_t mask, int shift,
                                       uint32_t value) override;
    KVAPI_RESULT ReadRxRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadRxRegisterField(int offset, uint32_t mask, int shift,
                                     uint32_t* value) override;
    KVAPI_RESULT WriteRxRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteRxRegisterMasked(int offset, uint32_t mask, int shift,
                                       uint32_t value) override;
    KVAPI_RESULT ReadTxRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadTxRegisterField(int offset, uint32_t mask, int shift,
                                     uint32_t* value) override;
    KVAPI_RESULT WriteTxRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteTxRegisterMasked(int offset, uint32_t mask, int shift,
                                       uint32_t value) override;

    // IKvHal: refused here although the base builds them from the own port's registers;
    // every other operation the card lacks keeps the base's refusal.
    KVAPI_RESULT GetModReg32Bit0(int* value) override;
    KVAPI_RESULT SetModReg32Bit0(int value) override;

    // IKvaHal.
    KVAPI_RESULT GetNumSubDevices(int* count) override;
    KVAPI_RESULT AllSubDevicesPresent(int* present) override;
    KVAPI_RESULT ClearCounterRegister() override;
    KVAPI_RESULT GetDeviceInfo(KvaDeviceInfo* info) override;
    KVAPI_RESULT GetDeviceState(uint32_t* state) override;
    KVAPI_RESULT GetGenlockStatus(int* state, int* vidStd) override;
    KVAPI_RESULT GetSecondDriverVersion(int* major, int* minor, int* patch,
                                        int* build) override;
    KVAPI_RESULT GetPortTiming(KvaPortTiming* timing) override;
    KVAPI_RESULT SetPortTiming(const KvaPortTiming& timing) override;
    KVAPI_RESULT DevDataExchange(const uint8_t* data, int dataLength, uint8_t* buffer,
                                 int* length, int extra) override;
    KVAPI_RESULT DevDataRead(int value, uint8_t* buffer, int* length, int extra) override;
    KVAPI_RESULT GetDevStatusWords(uint32_t words[4]) override;
    KVAPI_RESULT SetDevValue() override;
    KVAPI_RESULT SetDevValuePort(int port) override;
    KVAPI_RESULT GetPortVidStd(int port, int vidStd[2], uint32_t* value1,
                               uint32_t* value2, int* linkCode) override;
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
    KVAPI_RESULT ReadDeviceLog(int value, uint8_t* buffer, int bufferSize,
                               int* length) override;
    KVAPI_RESULT FlashSetWriteProtect(int flash, uint8_t on) override;
    KVAPI_RESULT FlashErase(int flash, int start, int length) override;
    KVAPI_RESULT FlashAccess(int flash, int kind) override;
    KVAPI_RESULT FlashGetProperties(int flash, uint32_t* a, uint32_t* b,
                                    uint32_t* c) override;
    KVAPI_RESULT FlashRead(int flash, uint8_t* buffer, int address, int length) override;
    KVAPI_RESULT FlashWrite(int flash, const uint8_t* data, int address, int length) override;
    KVAPI_RESULT SetTxSyncMode(const std::vector<int>& ports, int mode) override;

private:
    KVAPI_RESULT Attached() const;
    KVAPI_RESULT First(KvaHal** sub) const;
    /// A card port (-1: the first sub-device) to its sub-device and sub-device port.
    KVAPI_RESULT Route(int port, KvaHal** sub, int* subPort) const;
    KVAPI_RESULT OwnPort(KvaHal** sub) const;
    /// An operation on the first sub-device, or on the one the own port selects.
    template <typename Op>
    KVAPI_RESULT OnFirst(Op op) const
    {
        KvaHal* sub = nullptr;
        const KVAPI_RESULT r = First(&sub);
        return r != KVAPI_OK ? r : op(*sub);
    }
    template <typename Op>
    KVAPI_RESULT OnOwnPort(Op op) const
    {
        KvaHal* sub = nullptr;
        const KVAPI_RESULT r = OwnPort(&sub);
        return r != KVAPI_OK ? r : op(*sub);
    }
    /// An operation on the sub-device a request record's tag names.
    template <typename Op>
    KVAPI_RESULT OnRequest(const IXpAsyncIoCtl* request, KVAPI_RESULT missing, Op op) const
    {
        KvaHal* sub = nullptr;
        const KVAPI_RESULT r = RequestSubDevice(request, missing, &sub);
        return r != KVAPI_OK ? r : op(*sub);
    }
    /// An operation on a card port argument's sub-device, given its port there.
    template <typename Op>
    KVAPI_RESULT OnPort(int port, Op op) const
    {
        KvaHal* sub = nullptr;
        int subPort = -1;
        const KVAPI_RESULT r = Route(port, &sub, &subPort);
        return r != KVAPI_OK ? r : op(*sub, subPort);
    }
    /// An operation on the sub-device an index argument names; -1 means 0 unless strict.
    template <typename Op>
    KVAPI_RESULT OnSubDevice(int index, bool strict, Op op) const
    {
        KvaHal* sub = nullptr;
        const KVAPI_RESULT r = SubDeviceArgument(index, strict, &sub);
        return r != KVAPI_OK ? r : op(*sub);
    }
    /// An operation on the sub-device of a card port's failsafe, given its own port.
    template <typename Op>
    KVAPI_RESULT OnFailsafePort(int port, Op op) const
    {
        KvaHal* sub = nullptr;
        int subPort = -1;
        const KVAPI_RESULT r = FailsafePort(port, &sub, &subPort);
        return r != KVAPI_OK ? r : op(*sub, subPort);
    }
    /// A card port argument, or the own port's sub-device for -1.
    KVAPI_RESULT FailsafePort(int port, KvaHal** sub, int* subPort) const;
    /// A sub-device index argument; -1 means 0 unless strict.
    KVAPI_RESULT SubDeviceArgument(int index, bool strict, KvaHal** sub) const;
    /// The sub-device a request record names by its tag.
    KVAPI_RESULT RequestSubDevice(const IXpAsyncIoCtl* request, KVAPI_RESULT missing,
                                  KvaHal** sub) const;
    /// The 0-based card port of a sub-device's port; -1 when the card has none.
    int CardPort(int subDvcIndex, int subDvcPort) const;
    KvHalPropKey PortKey(const KvHalPropKey& key) const;

    std::vector<std::unique_ptr<KvaHal>> m_Subs;
    std::vector<PortRoute> m_PortMap;
    int32_t m_CardType = -1;
    int32_t m_OwnPort = -1;
};

} // namespace Kvapi
