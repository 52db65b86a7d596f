// The HAL of the USB devices: every operation becomes one or more requests on one open
// node of the USB driver. The device object holds one for the device (port -1); each
// channel gets its own for its port, on a second handle of the same node.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "Device/Hal/IKvuHal.h"
#include "Device/Hal/KvHal.h"
#include "Xp/Driver/IXpDriver.h"

namespace Kvapi {

// State kept between calls is small: the port, the driver object, the register block bases, the
// latched flags and a few cached values where -1 stands for not known. Control and FIFO calls go
// through the base class and then record the outcome here, so any new path that changes those
// settings on the device must also update or drop the matching cache.
class KvuHal : public KvHal, public IKvuHal
{
public:
    KvuHal();
    /// On a driver object of the caller's (a test's, or a clone); null: none.
    explicit KvuHal(std::unique_ptr<IXpDriver> driver);
    // The driver object is held by a unique_ptr, so it ends together with this HAL and nothing may
    // keep using it afterwards.
    ~KvuHal() override;

    /// Initialises the HAL for a port on the open node; the flags have no effect here.
    KVAPI_RESULT Init(int port, uint8_t flags);
    KVAPI_RESULT GetSubType(int* value);
    /// Port request command 1; actions 1 to 3. Actions 1 and 3 refused with the driver's
    /// in-use status give KVAPI_E_IN_USE.
    KVAPI_RESULT ExclusiveAccessRequest(int action, int value);
    // Keeps the low three bits, so 9 gives 1 and 8 gives 0; larger values are folded, not refused.
    static int MapVpdSection(int sections) { return sections & 7; }

    int OwnPort() const { return m_OwnPort; }
    // The four bases start at -1 and are returned unsigned here, so an unset base reads as
    // 0xFFFFFFFF. Test for that value, as a check for a negative number would not catch it.
    uint32_t ModBase() const { return uint32_t(m_ModBase); }
    uint32_t RfBase() const { return uint32_t(m_RfBase); }
    uint32_t RxBase() const { return uint32_t(m_RxBase); }
    uint32_t TxBase() const { return uint32_t(m_TxBase); }
    // The channel operations compare this number to choose their special cases for the transmit
    // control and the clock switch.
    int TypeNumber() const { return m_TypeNumber; }

    // Life cycle.
    KVAPI_RESULT AttachDevice(int deviceNumber, int port, uint8_t flags) override;
    KVAPI_RESULT DetachDevice() override;
    // The new HAL is handed over through the unique_ptr, so the caller owns it and decides how
    // long it lives.
    KVAPI_RESULT CreateChannelHal(std::unique_ptr<IKvHal>* hal, int port, uint8_t flags) override;
    KVAPI_RESULT GetDeviceNodeNames(std::vector<std::string>* names) override;

    // Driver, device and USB-specific operations.
    KVAPI_RESULT GetDriverVersion(int* major, int* minor, int* patch, int* build) override;
    KVAPI_RESULT GetDeviceInfo(uint8_t* info) override;
    KVAPI_RESULT GetChannelWord(int* value) override;
    KVAPI_RESULT GetPortStatus(int port, int* status) override;
    KVAPI_RESULT GetPortValue(int port, int value, int* result) override;
    KVAPI_RESULT SetPortValue(int port, int value) override;
    KVAPI_RESULT SendDriverTrigger() override;
    KVAPI_RESULT GetPortVidStd(int port, KvVideoStandard* standard) override;
    KVAPI_RESULT SetUsbDriverValue(int value) override;
    KVAPI_RESULT SetUsbDriverPair(uint8_t byte, int value) override;
    KVAPI_RESULT RebootDevice(int value) override;
    KVAPI_RESULT VendorRequest(int request, int value, int index, int direction,
                               uint8_t* buffer, int* length) override;
    KVAPI_RESULT ExclusiveAccess(int kind, int value) override;
    KVAPI_RESULT DeviceExclusiveAccess(int command, int value) override;

    // Events.
    KVAPI_RESULT InitEventRequest(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT DecodeEventRequest(IXpAsyncIoCtl* request, int* type, int* value,
                                    int* extra) override;
    KVAPI_RESULT RegisterEvents(int mask) override;
    KVAPI_RESULT UnregisterEvents() override;
    KVAPI_RESULT StartAsyncRequest(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT CancelAsyncRequest(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT WaitAsyncRequest(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT WaitAnyAsyncRequest(const std::vector<IXpAsyncIoCtl*>& requests,
                                     int* index) override;

    // Registers: the driver performs every access, masked writes included.
    KVAPI_RESULT ReadRegister(int offset, uint32_t* value) override;
    // The mask is given in register position and the shift brings the field down to bit 0. With
    // mask 0x30 and shift 4, a register holding 0x35 gives 3, which is how SetClockSelect compares
    // it.
    KVAPI_RESULT ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t* value) override;
    KVAPI_RESULT WriteRegister(int offset, uint32_t value) override;
    // The value is passed unshifted, as the counterpart of ReadRegisterField: SetClockSelect
    // passes 3 with mask 0x30 and shift 4 to set bits 4 and 5.
    KVAPI_RESULT WriteRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value) override;
    KVAPI_RESULT WriteRegisterList(const std::pair<uint32_t, uint32_t>* pairs, int count) override;
    KVAPI_RESULT ReadModRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadModRegisterField(int offset, uint32_t mask, int shift, uint32_t* value) override;
    KVAPI_RESULT WriteModRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteModRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value) override;
    KVAPI_RESULT ReadRfRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadRfRegisterField(int offset, uint32_t mask, int shift, uint32_t* value) override;
    KVAPI_RESULT WriteRfRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteRfRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value) override;
    // The offset is counted within the receive block, not from the start of the device's
    // registers; the status calls below use 4, 8, 52 and 76.
    KVAPI_RESULT ReadRxRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadRxRegisterField(int offset, uint32_t mask, int shift, uint32_t* value) override;
    KVAPI_RESULT WriteRxRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteRxRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value) override;
    KVAPI_RESULT ReadTxRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadTxRegisterField(int offset, uint32_t mask, int shift, uint32_t* value) override;
    KVAPI_RESULT WriteTxRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteTxRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value) override;

    // Properties, VPD and IO configuration.
    KVAPI_RESULT GetPropertyValue(const char* name, const KvHalPropKey& key, int valueKind,
                                  int64_t* value) override;
    KVAPI_RESULT GetPropertyStr(const char* name, const KvHalPropKey& key, char* buffer,
                                int* length) override;
    KVAPI_RESULT GetTableProperty(const KvHalPropKey& key, const char* name, int capacity,
                                  KvTableEntry* entries, int* count) override;
    KVAPI_RESULT VpdRead(int sections, const char* keyword, uint8_t* buffer, int* length,
                         int port) override;
    KVAPI_RESULT VpdWrite(int sections, const char* keyword, const uint8_t* data, int length,
                          int flags, int port) override;
    KVAPI_RESULT VpdDelete(int sections, const char* keyword, int port) override;
    KVAPI_RESULT VpdReadRaw(int flags, uint8_t* buffer, int offset, const int* length,
                            int port) override;
    KVAPI_RESULT VpdWriteRaw(int flags, const uint8_t* data, int offset, int length,
                             int port) override;
    // Both limits are fixed answers that need no request, so they can be asked before a node is
    // open.
    int GetVpdMaxItemSize() override { return 63; }
    int GetVpdMaxLongItemSize() override { return 0xFFFF; }
    KVAPI_RESULT GetIoConfig(IoConfigRecord* records, int count) override;
    KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count) override;

    // I2C.
    KVAPI_RESULT I2cLock(int timeoutMs) override;
    KVAPI_RESULT I2cLockPort(int port, int timeoutMs) override;
    KVAPI_RESULT I2cUnlock() override;
    KVAPI_RESULT I2cUnlockPort(int port) override;
    // The port comes last in this form and first in I2cRead. Both are plain integers, so arguments
    // in the wrong order still compile; check the order when changing from one form to the other.
    KVAPI_RESULT I2cReadDev(int address, uint8_t* buffer, int length, int port) override;
    KVAPI_RESULT I2cRead(int port, int address, uint8_t* buffer, int length) override;
    KVAPI_RESULT I2cWriteDev(int address, const uint8_t* data, int length, int port) override;
    KVAPI_RESULT I2cWrite(int port, int address, const uint8_t* data, int length) override;
    // As with the single transfers, the port is the last argument here and the first in
    // I2cWriteRead.
    KVAPI_RESULT I2cWriteReadDev(int writeAddress, const uint8_t* data, int writeLength,
                                 int readAddress, uint8_t* buffer, int readLength,
                                 int port) override;
    KVAPI_RESULT I2cWriteRead(int port, int writeAddress, const uint8_t* data, int writeLength,
                              int readAddress, uint8_t* buffer, int readLength) override;

    // The channel's operations.
    KVAPI_RESULT RxRead(uint8_t* buffer, int length, int* count) override;
    KVAPI_RESULT TxWrite(const uint8_t* buffer, int length, int* count) override;
    // Kinds other than 0 and 1 give KVAPI_E_NOT_SUPPORTED and leave the cached state alone.
    KVAPI_RESULT RxReset(int kind) override;
    KVAPI_RESULT TxReset(int kind) override;
    // Works on the latched copy in this object only and sends no request, so it cannot fail.
    KVAPI_RESULT RxClearFlags(int flags) override;
    KVAPI_RESULT TxClearFlags(int flags) override;
    // Reading has a side effect: the status bits are written back to the device, so a condition
    // shows in the first result once but stays in the latched result until it is cleared or a
    // reset drops it. Both pointers are required.
    KVAPI_RESULT GetRxFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetTxFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetRxStatusEx(int* packetSize, int* secondSize, int* clock) override;
    KVAPI_RESULT GetRxTsRateBps(int* bps) override;
    KVAPI_RESULT GetRxViolCount(int* count) override;
    // Answers from the cache after the first successful read or set, so a change made to the
    // device by another route is not seen until a receive reset or a failed set drops the cache.
    KVAPI_RESULT GetRxControl(int* control) override;
    KVAPI_RESULT SetRxControl(int control) override;
    KVAPI_RESULT GetTxControl(int* control) override;
    KVAPI_RESULT SetTxControl(int control) override;
    // Shares its cache with SetTxFifoSize: after a successful set it returns the size that was
    // set, until a transmit reset or a failed set makes it ask the base class again.
    KVAPI_RESULT GetTxMaxFifoSize(int* bytes) override;
    KVAPI_RESULT SetTxFifoSize(int bytes) override;
    // A constant 2048 for this family; no request is sent.
    KVAPI_RESULT GetTxPacketOverhead(int* value) override;
    // Mode, channel and kind are ignored, as the request is made for this HAL's own port. The
    // driver gets the buffer's address, so the caller keeps ownership of the memory.
    KVAPI_RESULT DmaBufferCreate(int mode, int channel, int kind, int size, void* buffer) override;
    KVAPI_RESULT DmaBufferRelease(int channel, int kind) override;
    // Sensors count from 0. The sensor count starts at 0, so every index is refused until the
    // count has been filled in.
    KVAPI_RESULT GetTemperature(int sensor, int* degrees) override;
    // Returns KVAPI_OK without touching the device for the value 0 and for device types without
    // the switch, so callers need not test the type first.
    KVAPI_RESULT SetClockSelect(int value) override;

    // Defaults of the base that this family has no hardware for.
    KVAPI_RESULT GetGpsSyncStatus(int* status) override;
    KVAPI_RESULT ClearGpsErrors() override;
    KVAPI_RESULT GetGpsErrors(int* flags) override;
    KVAPI_RESULT GetGpsPpsStatus(int* status) override;
    KVAPI_RESULT GetGpsMode(int* mode) override;
    KVAPI_RESULT SetGpsMode(int mode) override;
    KVAPI_RESULT GetGpsCounter(uint32_t* value) override;
    KVAPI_RESULT GetGpsTime(uint32_t* low, uint32_t* high) override;
    KVAPI_RESULT RfChipRead(int reg, uint8_t* value) override;
    KVAPI_RESULT RfChipReset() override;
    KVAPI_RESULT RfChipWaitReady() override;
    KVAPI_RESULT RfChipWrite(int reg, uint8_t value) override;
    KVAPI_RESULT GetModCtrlA(int* value) override;
    KVAPI_RESULT SetModCtrlA(int value) override;
    KVAPI_RESULT GetRfFlag0(int* value) override;
    KVAPI_RESULT SetRfFlag0(int value) override;
    KVAPI_RESULT GetRfFlag2(int* value) override;
    KVAPI_RESULT SetRfFlag2(int value) override;
    KVAPI_RESULT SetRfFlag5() override;
    KVAPI_RESULT GetRfFlag5(int* value) override;
    KVAPI_RESULT GetModFlag17(int* value) override;
    KVAPI_RESULT SetModFlag17(int value) override;
    KVAPI_RESULT GetModReg96(int* value) override;
    KVAPI_RESULT SetModReg96(int value) override;
    KVAPI_RESULT GetModReg96Bit0(int* value) override;
    KVAPI_RESULT SetModReg96Bit0(int value) override;
    KVAPI_RESULT ClearModCounters(int flags) override;
    KVAPI_RESULT GetModCounterFlags(int* status, int* flags) override;
    KVAPI_RESULT GetModRegX78(uint32_t* value) override;

private:
    /// One request of type 0xAE as a record of the code's size: the request bytes at the
    /// front, the reply over them.
    KVAPI_RESULT Record(uint32_t code, void* record, int32_t* status = nullptr);
    /// One request of type 0xAF, behind the size header.
    KVAPI_RESULT Sized(uint32_t code, const void* in, uint32_t inSize, void* out,
                       uint32_t outSize);
    // Common part of the receive and transmit resets; it sends the request only, and the callers
    // drop the caches that belong to their direction.
    KVAPI_RESULT Reset(uint32_t code, int kind);
    // Combines a block's base with an offset in it. The result code is separate from the address,
    // so callers must check it before they use the address.
    KVAPI_RESULT BlockAddress(int32_t base, int offset, int* address) const;
    KVAPI_RESULT VpdItem(int command, int sections, const char* keyword, const uint8_t* data,
                         int length, int flags, uint8_t* reply, uint32_t replySize);
    // Common part of RxRead and TxWrite, which differ only in the request code. The buffer is
    // const here because only its address is taken; for a read the driver still fills it.
    KVAPI_RESULT DataRequest(uint32_t code, const void* buffer, int length, int* count);
    /// Puts the 32-bit words of a request at the front of a record.
    static void PutWords(void* record, std::initializer_list<int64_t> words);
    /// Puts a buffer's address as the 64-bit word the driver reads.
    static void PutAddress(void* at, const void* buffer);

    // Goes into the record of each data, reset and DMA request, so one object serves one port.
    int32_t m_OwnPort = -1;
    std::unique_ptr<IXpDriver> m_Driver;
    // One word for both directions: receive and transmit flags share the bits 2 and 4, and
    // clearing or resetting either direction affects what the other reports as latched.
    int32_t m_LatchedFlags = 0;
    // The block bases stay -1 until they are known; 0 cannot serve as the mark because it could be
    // a real address.
    int32_t m_ModBase = -1;
    int32_t m_RfBase = -1;
    int32_t m_RxBase = -1;
    int32_t m_TxBase = -1;
    int32_t m_RxControl = -1;   ///< cached; -1 not cached
    // Same mark as the receive control. For the type that cannot read its control back, this is
    // the sole record of what was last set.
    int32_t m_TxControl = -1;
    // Holds the last size read or set; TxReset drops it along with the control.
    int32_t m_TxFifoBytes = -1;
    // Upper bound for the sensor index in GetTemperature.
    int32_t m_TempSensorCount = 0;
    // GetTemperature reads sensors of type 1 only and reports the others as not supported.
    int32_t m_TempSensorType = -1;
};

} // namespace Kvapi
