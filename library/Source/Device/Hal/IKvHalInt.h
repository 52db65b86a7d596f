// The internal view of a classic HAL, for the device objects, the VPD and flash code and
// the block-transfer users. Most operations are IKvHal's under the same name and reach the
// same body; VpdReadRaw, VpdWriteRaw, GetRefClkCntAddress and SetTxLoopback are its own.
#pragma once

#include <cstdint>
#include <utility>

#include "Device/Hal/IKvHal.h"
#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

// Gives device-level callers one abstract surface for register, VPD, I2C, block-transfer, PHY and
// manufacturing operations. Each method returns a KVAPI_RESULT for the outcome, and what it reads
// comes back through pointer parameters, so check the result before using those outputs. The class
// holds no data itself; state such as a held I2C lock or a prepared block transfer lives in the
// implementing object and ties calls together. Every method is pure virtual, so a concrete class
// has to define them all. Inserting or reordering declarations can move virtual table slots, so
// rebuild implementers and callers together.
class IKvHalInt : public IInterface
{
public:
    /// Flags must be 0 and port -1; the length is read, not changed.
    virtual KVAPI_RESULT VpdReadRaw(int flags, uint8_t* buffer, int offset, const int* length,
                                    int port) = 0;
    // The length is passed by value here, while the raw read takes it through a const pointer.
    virtual KVAPI_RESULT VpdWriteRaw(int flags, const uint8_t* data, int offset, int length,
                                     int port) = 0;
    virtual KVAPI_RESULT VpdDelete(int sections, const char* keyword, int port) = 0;
    // Unlike the raw read, the length pointer is not const, so the implementation may change it.
    // Set the variable again before reusing it for another call.
    virtual KVAPI_RESULT VpdRead(int sections, const char* keyword, uint8_t* buffer, int* length,
                                 int port) = 0;
    virtual KVAPI_RESULT VpdWrite(int sections, const char* keyword, const uint8_t* data,
                                  int length, int flags, int port) = 0;
    // Pair members are unsigned, while the single-register calls take an int offset. A negative
    // int converted for a pair wraps, so -1 becomes 0xFFFFFFFF.
    virtual KVAPI_RESULT WriteRegisterList(const std::pair<uint32_t, uint32_t>* pairs,
                                           int count) = 0;
    virtual KVAPI_RESULT ReadRegister(int offset, uint32_t* value) = 0;
    virtual KVAPI_RESULT ReadSubDvcRegister(int offset, uint32_t* value, int subDevice) = 0;
    virtual KVAPI_RESULT ReadRegisterField(int offset, uint32_t mask, int shift,
                                           uint32_t* value) = 0;
    virtual KVAPI_RESULT ReadSubDvcRegisterField(int offset, uint32_t mask, int shift,
                                                 uint32_t* value, int subDevice) = 0;
    virtual KVAPI_RESULT WriteRegisterMasked(int offset, uint32_t mask, int shift,
                                             uint32_t value) = 0;
    virtual KVAPI_RESULT WriteSubDvcRegisterMasked(int offset, uint32_t mask, int shift,
                                                   uint32_t value, int subDevice) = 0;
    virtual KVAPI_RESULT WriteRegister(int offset, uint32_t value) = 0;
    // The sub-device comes last, after the value. Both are integers that convert implicitly, so
    // swapping them still compiles but passes the wrong value and sub-device.
    virtual KVAPI_RESULT WriteSubDvcRegister(int offset, uint32_t value, int subDevice) = 0;
    virtual KVAPI_RESULT RegisterCmd(const uint8_t* request, int length, uint8_t* reply,
                                     int* replyLength) = 0;
    virtual KVAPI_RESULT ReadRxRegister(int offset, uint32_t* value) = 0;
    virtual KVAPI_RESULT ReadRxRegisterField(int offset, uint32_t mask, int shift,
                                             uint32_t* value) = 0;
    virtual KVAPI_RESULT WriteRxRegister(int offset, uint32_t value) = 0;
    virtual KVAPI_RESULT WriteRxRegisterMasked(int offset, uint32_t mask, int shift,
                                               uint32_t value) = 0;
    virtual KVAPI_RESULT ReadTxRegister(int offset, uint32_t* value) = 0;
    virtual KVAPI_RESULT ReadTxRegisterField(int offset, uint32_t mask, int shift,
                                             uint32_t* value) = 0;
    virtual KVAPI_RESULT WriteTxRegister(int offset, uint32_t value) = 0;
    virtual KVAPI_RESULT WriteTxRegisterMasked(int offset, uint32_t mask, int shift,
                                               uint32_t value) = 0;
    // The count is reported apart from the capacity, which is the caller's statement of how many
    // entries the array can hold.
    virtual KVAPI_RESULT GetTableProperty(const KvHalPropKey& key, const char* name, int capacity,
                                          KvTableEntry* entries, int* count) = 0;
    virtual KVAPI_RESULT I2cLock(int timeoutMs) = 0;
    virtual KVAPI_RESULT I2cLockPort(int port, int timeoutMs) = 0;
    // Takes no port, so it pairs with I2cLock; I2cUnlockPort pairs with I2cLockPort. No guard
    // object is returned by the lock calls, so a caller that leaves early has to unlock on that
    // path too.
    virtual KVAPI_RESULT I2cUnlock() = 0;
    virtual KVAPI_RESULT I2cUnlockPort(int port) = 0;
    // The length goes in by value, so a short read can't be reported as a byte count, only through
    // the result.
    virtual KVAPI_RESULT I2cRead(int port, int address, uint8_t* buffer, int length) = 0;
    virtual KVAPI_RESULT I2cWrite(int port, int address, const uint8_t* data, int length) = 0;
    // The write and read phases each have their own address, buffer and length, in that order.
    virtual KVAPI_RESULT I2cWriteRead(int port, int writeAddress, const uint8_t* data,
                                      int writeLength, int readAddress, uint8_t* buffer,
                                      int readLength) = 0;
    virtual KVAPI_RESULT SetupBlockTransfer(int offset, uint32_t mask, int count) = 0;
    virtual KVAPI_RESULT GetBlockTransferStatus(uint32_t* mask) = 0;
    virtual KVAPI_RESULT StartBlockTransfer2() = 0;
    // Takes no arguments, so the offset, mask and count given to SetupBlockTransfer have to be set
    // up beforehand.
    virtual KVAPI_RESULT StartBlockTransfer() = 0;
    virtual KVAPI_RESULT WaitBlockTransfer(int timeoutMs) = 0;
    virtual KVAPI_RESULT IpTxWrite(const uint8_t* data, int length) = 0;
    // The parameter is eight bits wide, so a wider integer is cut down first: 256 arrives as 0.
    virtual KVAPI_RESULT SetNwBypass(uint8_t on) = 0;
    // There are two outcomes: the returned result and the separate code written through the
    // pointer.
    virtual KVAPI_RESULT ManufExecuteTest(int command, int argument, int flags, int* code) = 0;
    virtual KVAPI_RESULT ManufGetApplication(int* application) = 0;
    virtual KVAPI_RESULT GetNwCounter(int port, int counter, int64_t* value) = 0;
    virtual KVAPI_RESULT ReadPhyRegister(int port, int reg, uint32_t* value) = 0;
    virtual KVAPI_RESULT ManufSetApplication(int application, int flags) = 0;
    // Port, register and value are neighbouring integers, so the compiler won't catch swapped
    // arguments.
    virtual KVAPI_RESULT WritePhyRegister(int port, int reg, uint32_t value) = 0;
    virtual KVAPI_RESULT RebootDevice(int value) = 0;
    /// The mapped reference-clock counter, for callers that read it themselves.
    virtual KVAPI_RESULT GetRefClkCntAddress(volatile uint32_t** address) = 0;
    virtual KVAPI_RESULT SetPowerMode(uint8_t mode) = 0;
    virtual KVAPI_RESULT ManufUploadFirmware(int flags, const uint8_t* data, int length,
                                             int* progress) = 0;
    virtual KVAPI_RESULT SetAntPowerReg(int on) = 0;
    virtual KVAPI_RESULT SetTxLoopback(uint8_t on) = 0;
    virtual KVAPI_RESULT RxLoopbackWrite(const uint8_t* data, int length) = 0;
    // The direction is the reverse of RxLoopbackWrite: this fills the caller's buffer, which needs
    // room for length bytes.
    virtual KVAPI_RESULT TxLoopbackRead(uint8_t* buffer, int length) = 0;
    /// Maps a port's frame-buffer register block (block, size, shift, count, flag); a
    /// layer of one port has nothing to map.
    virtual KVAPI_RESULT SetPortMapping(int block, int size, int shift, int count, bool flag) = 0;
    /// Two fixed register-command checks of network devices.
    virtual KVAPI_RESULT RegisterCheckA() = 0;
    virtual KVAPI_RESULT RegisterCheckB() = 0;
    /// Input and output switches: 0 (off) or 1 (on).
    virtual KVAPI_RESULT SetInputSwitch(int on) = 0;
    virtual KVAPI_RESULT SetOutputSwitch(int on) = 0;
};

} // namespace Kvapi
