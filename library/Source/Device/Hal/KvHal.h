// The default implementation of the classic HAL interface and the common base of every
// classic family's HAL. A family supplies its driver's operations and the register
// primitives of its blocks (general, GPS, MOD, RF, RX, TX); from those this base builds
// the named register fields, receive and transmit control, modes, FIFO sizes, LEDs, the
// RF-chip serial interface and the GPS time, forwards the demodulation operations to the
// service client it owns, and answers KVAPI_E_NOT_SUPPORTED to what the family lacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Device/Hal/IDemodSvcClient.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvHalInt.h"
#include "Device/Hal/RegValueMap.h"
#include "KvFraction.h"
#include "KvapiResult.h"
#include "Xp/Wire/IoConfigItem.h"

namespace Kvapi {

using KvWire::IoConfigItem;

/// Ticks of the 54 MHz reference clock in a time given in seconds, rounded down (also
/// below zero). KVAPI_E_INTERNAL for an invalid time (zero denominator) or a count that
/// does not fit 64 bits.
KVAPI_RESULT RefClkTicksFromSeconds(const KvFraction& seconds, int64_t* ticks);

// Both bases are views of one HAL: a method whose signature occurs in both is overridden once here
// and serves callers of either. The object therefore holds two base subobjects, and an IKvHal
// pointer and an IKvHalInt pointer to the same HAL can differ in address, so convert between them
// with a C++ cast that knows KvHal, never by reinterpreting the pointer. The overrides stay
// virtual: a field operation built here reaches the family's register primitives at run time, and
// a family can still replace a whole operation.
class KvHal : public IKvHal, public IKvHalInt
{
public:
    /// Owns the library's demodulation-service client, not yet connected.
    KvHal();
    /// Owns the given client instead (null: the library's).
    explicit KvHal(std::unique_ptr<IDemodSvcClient> demodSvc);
    // Overrides a virtual base destructor, so deleting through that interface runs the family's
    // destructor too. The family part is already gone when this one runs, and a virtual call from
    // here no longer reaches it; any detach that needs the family's driver has to happen before.
    ~KvHal() override;
    // The HAL is the sole owner of its service client and holds an atomic member, neither of which
    // can be copied. A copy would also be a second object acting for the same attached device.
    KvHal(const KvHal&) = delete;
    KvHal& operator=(const KvHal&) = delete;

    /// Reads the capability flags, the loop-back word modes and the TX-null flag of a port
    /// through the family's properties; a negative port reads nothing.
    KVAPI_RESULT ProbeCapabilities(int port);

    /// The library's video-standard code of a driver code: 0 for -1, -1 when unknown.
    static int VidStdFromDriver(int driverCode);
    /// The driver code of a library code: -1 for 0, 0 when the drivers have none.
    static int VidStdToDriver(int libraryCode);
    // Static, so it can be used without an attached device. It is the inverse of IoConfigFromItem:
    // a change in how a record is expressed as an item has to be made in both, or a configuration
    // would not survive being written and read back.
    static KVAPI_RESULT IoConfigToItem(const IoConfigRecord& record, IoConfigItem* item);
    // The size in extra[2] is not enforced, since C++ passes the array as a plain pointer; the
    // caller must supply two readable int64_t values.
    static KVAPI_RESULT IoConfigFromItem(int portIndex, const char* group, const char* value,
                                         const char* subValue, const int64_t extra[2],
                                         IoConfigRecord* record);

    // IKvHal and IKvHalInt, in the interface's order; an operation of both views has one
    // body. CreateChannelHal, DetachDevice, GetPropertyValue and the two VPD item limits
    // stay with the families.
    KVAPI_RESULT AttachDevice(int deviceNumber, int port, uint8_t flags) override;
    // First step of the event path: the request is set up here, started with StartAsyncRequest,
    // awaited with WaitAsyncRequest or WaitAnyAsyncRequest, and then taken apart by
    // DecodeEventRequest. It is handed over as a plain pointer, so the caller must keep it alive
    // for as long as the operation is pending.
    KVAPI_RESULT InitEventRequest(IXpAsyncIoCtl* request) override;
    // Meaningful for a request that was set up by InitEventRequest and has completed; before
    // completion there is no event in it to decode.
    KVAPI_RESULT DecodeEventRequest(IXpAsyncIoCtl* request, int* type, int* value,
                                    int* extra) override;
    // The mask selects event kinds by bit, so 5 asks for bits 0 and 2. UnregisterEvents takes no
    // mask and thus cannot drop a single kind.
    KVAPI_RESULT RegisterEvents(int mask) override;
    KVAPI_RESULT UnregisterEvents() override;
    // A caller that keeps one event request per channel needs one for this HAL. A family with more
    // channels has to override this, or the others would go unserved.
    int NumEventChannels() override { return 1; }
    KVAPI_RESULT GetDriverVersion(int* major, int* minor, int* patch, int* build) override;
    KVAPI_RESULT GetDeviceNodeNames(std::vector<std::string>* names) override;
    KVAPI_RESULT GetFanSpeed(int fan, int* rpm) override;
    KVAPI_RESULT GetTemperature(int sensor, int* degrees) override;
    // The count is 32 bits wide, so at 54 MHz it wraps after 4294967296 / 54000000, about 79.5
    // seconds. Subtract two readings as uint32_t to get the right distance across one wrap: from
    // 0xFFFFFFF0 to 0x00000010 gives 0x20, which is 32 ticks.
    KVAPI_RESULT GetRefClkCnt(uint32_t* count) override;
    // For intervals beyond the 79.5 seconds the 32-bit count can span; 64 bits at 54 MHz last for
    // more than ten thousand years.
    KVAPI_RESULT GetRefClkCnt64(uint64_t* count) override;
    // Hold the lock across transfers that belong together, so that another user of the bus cannot
    // come between them. The wait is limited by timeoutMs and can therefore fail: unlock after a
    // successful lock, and do so on each way out, a failed transfer included.
    KVAPI_RESULT I2cLock(int timeoutMs) override;
    KVAPI_RESULT I2cLockPort(int port, int timeoutMs) override;
    KVAPI_RESULT I2cUnlock() override;
    KVAPI_RESULT I2cUnlockPort(int port) override;
    // Ends with length and port, both int, so the two swapped still compile. I2cRead instead
    // begins with port and address, where the same mistake goes unnoticed. The write and
    // write-read pairs differ in the same way.
    KVAPI_RESULT I2cReadDev(int address, uint8_t* buffer, int length, int port) override;
    KVAPI_RESULT I2cRead(int port, int address, uint8_t* buffer, int length) override;
    KVAPI_RESULT I2cWriteDev(int address, const uint8_t* data, int length, int port) override;
    KVAPI_RESULT I2cWrite(int port, int address, const uint8_t* data, int length) override;
    // Each phase has its own address and length because they need not match: one byte may be
    // written to select a register and sixteen read back.
    KVAPI_RESULT I2cWriteReadDev(int writeAddress, const uint8_t* data, int writeLength,
                                 int readAddress, uint8_t* buffer, int readLength,
                                 int port) override;
    KVAPI_RESULT I2cWriteRead(int port, int writeAddress, const uint8_t* data, int writeLength,
                              int readAddress, uint8_t* buffer, int readLength) override;
    KVAPI_RESULT GetIoConfig(IoConfigRecord* records, int count) override;
    // One result covers the whole array, so a failure does not tell which record it concerns.
    KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count) override;
    KVAPI_RESULT LedControl(int state) override;
    KVAPI_RESULT SetUsbDriverValue(int value) override;
    KVAPI_RESULT GetPropertyStr(const char* name, const KvHalPropKey& key, char* buffer,
                                int* length) override;
    // The three forms narrow the selection: the whole map, one type number, one sub-device of a
    // type. Even the narrowest returns a vector, so a caller should be ready for several entries
    // or none.
    KVAPI_RESULT GetSubDvcPortMap(std::vector<SubDvcPortMapEntry>* map) override;
    KVAPI_RESULT GetSubDvcPortMapOfType(int typeNumber,
                                        std::vector<SubDvcPortMapEntry>* map) override;
    KVAPI_RESULT GetSubDvcPortMapEntry(int typeNumber, int subDevice,
                                       std::vector<SubDvcPortMapEntry>* map) override;
    KVAPI_RESULT SetUsbDriverPair(uint8_t byte, int value) override;
    KVAPI_RESULT GetStatusWord96(uint32_t* value) override;
    KVAPI_RESULT SetGenlock(uint8_t enable, int value, int architecture) override;
    KVAPI_RESULT VpdDelete(int sections, const char* keyword, int port) override;
    KVAPI_RESULT VpdRead(int sections, const char* keyword, uint8_t* buffer, int* length,
                         int port) override;
    KVAPI_RESULT VpdWrite(int sections, const char* keyword, const uint8_t* data, int length,
                          int flags, int port) override;
    KVAPI_RESULT SpiWriteCmd0(uint32_t value) override;
    KVAPI_RESULT SpiWriteCmd1(uint32_t value) override;
    // Belongs after the command writes that form one setting. Latched between them, the block
    // would work with a mix of new and former values.
    KVAPI_RESULT SpiLatch() override;
    KVAPI_RESULT SpiWriteCmd4(uint32_t value) override;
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
    // Both parameters are uint8_t, so an int argument is cut to its low eight bits at the call:
    // 0x1FF arrives as 0xFF without an error.
    KVAPI_RESULT AdcChipWrite(uint8_t reg, uint8_t value) override;
    KVAPI_RESULT SetAdcParam12Lo(int value) override;
    KVAPI_RESULT SetAdcParam24(int value) override;
    KVAPI_RESULT DemodSvcCommand34(int value) override;
    KVAPI_RESULT SetAntPower(int on) override;
    // The transmitters array must have room for capacity entries, since the pointer carries no
    // size; the number found comes back separately. The frequencies go in as step, start, end: 474
    // to 858 MHz in steps of 8 MHz is 8000000, 474000000, 858000000.
    KVAPI_RESULT BlindScan(int capacity, int* found, KvTransmitter* transmitters, int64_t stepHz,
                           int64_t startHz, int64_t endHz) override;
    // Here the step comes last: the range given for BlindScan would be 474000000, 858000000,
    // 8000000. All three are int64_t, so the compiler does not notice the wrong order.
    // StartSpectrumScan follows this order, StartBlindScan that of BlindScan.
    KVAPI_RESULT GetSpectrum(DemodScanCallback callback, void* user, int value, int64_t startHz,
                             int64_t endHz, int64_t stepHz) override;
    KVAPI_RESULT DemodSvcCommand51() override;
    // Results arrive through the callback, so both the callback and whatever user points to must
    // stay valid after this call returns, until the callback has been cleared.
    KVAPI_RESULT StartBlindScan(DemodScanCallback callback, void* user, const KvDemodPars& pars,
                                int64_t stepHz, int64_t startHz, int64_t endHz) override;
    // Call this before the object behind the user pointer of StartBlindScan is destroyed, or a
    // result that arrives later would reach a dead object.
    KVAPI_RESULT ClearBlindScanCallback() override;
    // The points array must hold count entries; the function has no other way to know its size.
    KVAPI_RESULT GetConstellationPoints(int streamId, int count, KvConstelPoint* points) override;
    // The three parameters are to be read in the light of modType, which is why the four values
    // are fetched and set as one group and not one by one.
    KVAPI_RESULT GetDemodControl(int* modType, int* par0, int* par1, int* par2) override;
    KVAPI_RESULT GetDemodPars(KvDemodPars* pars) override;
    KVAPI_RESULT SetDemodControl(int modType, int par0, int par1, int par2) override;
    KVAPI_RESULT SetDemodPars(const KvDemodPars& pars) override;
    KVAPI_RESULT DemodSvcQuery20(int value) override;
    KVAPI_RESULT SetErrorStatMode(int mode) override;
    KVAPI_RESULT RegisterDemodEvents(uint8_t enable, int64_t context) override;
    // The caller owns the array and count is passed by value, so the number of entries is fixed by
    // the caller. GetSupportedStatistics takes count as a pointer and can report a number back.
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) override;
    KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics) override;
    // The constructors leave the client unconnected, so this comes before the demodulation
    // operations that are forwarded to it. The serial number and the port tell the service which
    // hardware the later requests concern.
    KVAPI_RESULT ConnectDemodService(int64_t serial, int port, int value) override;
    KVAPI_RESULT SetIqdCtrlBit0(uint8_t on) override;
    KVAPI_RESULT SetIqdParam4(int value) override;
    KVAPI_RESULT LoadIqdCoefs(const int* values, int count) override;
    KVAPI_RESULT SetIqdParam8(int value) override;
    KVAPI_RESULT LnbSendBurst(int burst) override;
    KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length) override;
    KVAPI_RESULT LnbEnable(uint8_t enable) override;
    KVAPI_RESULT GetLnbStatus(LnbStatus* status) override;
    KVAPI_RESULT LnbEnableTone(uint8_t enable) override;
    KVAPI_RESULT LnbSetVoltage(int level) override;
    KVAPI_RESULT SetRpmField24(int value) override;
    KVAPI_RESULT SetRpmField16(int value) override;
    KVAPI_RESULT SetRpmEnable(uint8_t on) override;
    KVAPI_RESULT GetRpmStatusLo(int* value) override;
    KVAPI_RESULT GetRpmStatusHi(int* value) override;
    KVAPI_RESULT SetRpmField20(int value) override;
    KVAPI_RESULT SetSrcEnable(uint8_t on) override;
    KVAPI_RESULT SetSrcParam16(int value) override;
    KVAPI_RESULT GetDemodServiceVersion(int* major, int* minor, int* patch, int* build) override;
    KVAPI_RESULT StartSpectrumScan(DemodScanCallback callback, void* user, int scanType,
                                   int64_t startHz, int64_t endHz, int64_t stepHz) override;
    KVAPI_RESULT DemodSvcCommand53() override;
    KVAPI_RESULT GetC2PlpSelection(std::vector<KvDvbC2StreamSel>* selections) override;
    KVAPI_RESULT GetT2PlpSelection(std::vector<KvDvbT2StreamSel>* selections) override;
    KVAPI_RESULT DemodSvcListQuery37(std::vector<int32_t>* list) override;
    KVAPI_RESULT DemodSvcListQuery38(std::vector<int32_t>* list) override;
    KVAPI_RESULT DemodSvcQuery32(int value) override;
    KVAPI_RESULT GetDemodSvcConfig(KvDemodSvcConfig* config) override;
    // The argument is not const, so the call may change the structure. Keep a copy if the values
    // asked for are needed afterwards.
    KVAPI_RESULT SetDemodSvcConfig(KvDemodSvcConfig* config) override;
    // Frequencies in Hz need 64 bits: a signed 32-bit int ends at 2147483647, just below 2150 MHz,
    // the top of the usual satellite intermediate band.
    KVAPI_RESULT GetTunerFrequency(int64_t* hz) override;
    KVAPI_RESULT SetTunerFrequency(int64_t hz, int tunerId) override;
    // Takes the frequency together with the same modulation values as SetDemodControl, so that the
    // demodulator is not left with the former modulation on the new frequency. TuneWithPars does
    // the same with a parameter structure.
    KVAPI_RESULT Tune(int64_t hz, int modType, int par0, int par1, int par2) override;
    KVAPI_RESULT TuneWithPars(int64_t hz, const KvDemodPars& pars) override;
    KVAPI_RESULT DemodSvcCommand47(int value) override;
    KVAPI_RESULT SetServiceFlag(bool on) override;
    KVAPI_RESULT SetDvbC2PlpSelection(const KvDvbC2StreamSel& selection) override;
    KVAPI_RESULT SetDvbT2PlpSelection(const KvDvbT2StreamSel& selection) override;
    KVAPI_RESULT ExclusiveAccess(int kind, int value) override;
    // As in BlindScan, entries must have room for capacity elements, and count reports how many
    // there are.
    KVAPI_RESULT GetTableProperty(const KvHalPropKey& key, const char* name, int capacity,
                                  KvTableEntry* entries, int* count) override;
    // The GPS operations rest on the family's GPS register block; m_HasGpsRegs records whether the
    // family found one.
    KVAPI_RESULT GetGpsSyncStatus(int* status) override;
    KVAPI_RESULT ClearGpsErrors() override;
    KVAPI_RESULT GetGpsErrors(int* flags) override;
    KVAPI_RESULT GetGpsPpsStatus(int* status) override;
    KVAPI_RESULT GetGpsMode(int* mode) override;
    KVAPI_RESULT SetGpsMode(int mode) override;
    KVAPI_RESULT GetGpsCounter(uint32_t* value) override;
    // Both words come from one call because they belong to one reading. Fetched apart, a change
    // between the reads could pair the low word of one moment with the high word of another.
    KVAPI_RESULT GetGpsTime(uint32_t* low, uint32_t* high) override;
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
    // There is no length parameter, so data must have room for a complete block; a smaller buffer
    // would be overrun.
    KVAPI_RESULT HdmiReadBlock(int block, uint8_t* data) override;
    KVAPI_RESULT HdmiWriteBlock(int block, const uint8_t* data, int mode) override;
    KVAPI_RESULT RfChipRead(int reg, uint8_t* value) override;
    KVAPI_RESULT RfChipReset() override;
    // A transfer over the serial interface takes time, so the next access has to wait until the
    // block reports ready. Check the result: a wait that failed means the chip cannot yet be used.
    KVAPI_RESULT RfChipWaitReady() override;
    KVAPI_RESULT RfChipWrite(int reg, uint8_t value) override;
    KVAPI_RESULT RfChipWriteBurst(int address, int count, const uint8_t* bytes) override;
    KVAPI_RESULT GetModReg48(uint32_t* value) override;
    KVAPI_RESULT SetModReg48(uint32_t value) override;
    // In the register pairs that follow, a Get and its Set must agree on block, offset, mask,
    // shift and value coding. Change them together, or a value read back would differ from the one
    // that was set.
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
    KVAPI_RESULT GetModIndirect(int* value) override;
    KVAPI_RESULT SetModIndirect(int value) override;
    KVAPI_RESULT GetRfGainPair(int* a, int* b) override;
    KVAPI_RESULT SetRfGainPair(int a, int b) override;
    KVAPI_RESULT GetModCoefTable(int bank, int* values, int count) override;
    KVAPI_RESULT SetModCoefTable(int bank, const int* values, int count) override;
    KVAPI_RESULT GetModCtrlB(int* value) override;
    KVAPI_RESULT SetModCtrlB(int value) override;
    KVAPI_RESULT GetModCtrlC(int* value) override;
    KVAPI_RESULT SetModCtrlC(int value) override;
    // The count is in pairs, not in numbers: a count of 32 covers 64 ints.
    KVAPI_RESULT GetModFilterCoefs(std::pair<int, int>* pairs, int count) override;
    KVAPI_RESULT SetModFilterCoefs(const std::pair<int, int>* pairs, int count) override;
    KVAPI_RESULT GetModType(int* type) override;
    KVAPI_RESULT SetModType(int type) override;
    KVAPI_RESULT GetModReg40Lo(int* value) override;
    KVAPI_RESULT SetModReg40Lo(int value) override;
    KVAPI_RESULT SetModReg40Flags(uint8_t a, uint8_t b) override;
    KVAPI_RESULT GetModPair88(int* a, int* b) override;
    KVAPI_RESULT SetModPair88(int a, int b) override;
    KVAPI_RESULT GetRfLevelSet(uint8_t* flag, int* a, int* b, int* c, int* d) override;
    KVAPI_RESULT SetRfLevelSet(uint8_t flag, int a, int b, int c, int d) override;
    KVAPI_RESULT GetModSpectrum(int* value) override;
    KVAPI_RESULT SetModSpectrum(int value) override;
    KVAPI_RESULT GetModPair44(int* a, int* b) override;
    KVAPI_RESULT SetModPair44(int a, int b) override;
    KVAPI_RESULT Unsupported175() override;
    KVAPI_RESULT Unsupported176() override;
    KVAPI_RESULT GetModReg52(uint32_t* value) override;
    KVAPI_RESULT SetModReg52(uint32_t value) override;
    KVAPI_RESULT GetModReg40Byte2(int* value) override;
    KVAPI_RESULT SetModReg40Byte2(int value) override;
    KVAPI_RESULT GetRfField60(int* value) override;
    KVAPI_RESULT SetRfField60(int value) override;
    KVAPI_RESULT GetModReg44Lo(int* value) override;
    KVAPI_RESULT SetModReg44Lo(int value) override;
    KVAPI_RESULT GetModReg32Bit0(int* value) override;
    KVAPI_RESULT SetModReg32Bit0(int value) override;
    KVAPI_RESULT GetModReg84Lo(int* value) override;
    KVAPI_RESULT SetModReg84Lo(int value) override;
    KVAPI_RESULT SetClockSelect(int value) override;
    KVAPI_RESULT GetRfFlag64b4(uint8_t* on) override;
    KVAPI_RESULT SetRfFlag64b4(uint8_t on) override;
    // The unit is MHz here but Hz for the tuner: 1500 MHz is 1500 in this call and 1500000000 in
    // SetTunerFrequency.
    KVAPI_RESULT GetRfLoRange(int* mhz) override;
    KVAPI_RESULT SetRfLoRange(int mhz) override;
    KVAPI_RESULT GetRfSelect(int* value) override;
    KVAPI_RESULT SetRfSelect(int value) override;
    KVAPI_RESULT GetRfLock(uint8_t* locked) override;
    KVAPI_RESULT GetRfLock2(uint8_t* locked) override;
    KVAPI_RESULT GetRfStatusFlags(int* flags) override;
    KVAPI_RESULT GetRfStatusBit(int* value) override;
    KVAPI_RESULT GetRfStatusBit2(int* value) override;
    KVAPI_RESULT Unsupported201() override;
    KVAPI_RESULT Unsupported202() override;
    KVAPI_RESULT Unsupported203() override;
    KVAPI_RESULT GetRfPllPair(int* a, int* b) override;
    KVAPI_RESULT SetRfPllPair(int a, int b) override;
    KVAPI_RESULT GetRfPllTriple(int* a, int* b, int* c) override;
    KVAPI_RESULT SetRfPllTriple(int a, int b, int c) override;
    KVAPI_RESULT SetRfPllFields(int a, int b, int c) override;
    KVAPI_RESULT GetRfPllFields(int* a, int* b, int* c) override;
    KVAPI_RESULT SetRfPllEnable(uint8_t on) override;
    KVAPI_RESULT GetModReg40Nibble3(int* value) override;
    KVAPI_RESULT SetModReg40Nibble3(int value) override;
    KVAPI_RESULT ClearModReg92() override;
    KVAPI_RESULT GetModReg92(uint32_t* value) override;
    KVAPI_RESULT GetRfField60Mid(int* value) override;
    KVAPI_RESULT SetRfField60Mid(int value) override;
    KVAPI_RESULT SetModReg40Bit25(int value) override;
    KVAPI_RESULT GetModTableEntry(int index, uint32_t* a, uint32_t* b, uint32_t* c) override;
    KVAPI_RESULT SetModTableEntry(int index, uint32_t a, uint32_t b, uint32_t c) override;
    KVAPI_RESULT GetModReg40Top(int* value) override;
    KVAPI_RESULT SetModReg40Top(int value) override;
    KVAPI_RESULT GetModReg84Hi(uint8_t* flag, int* value) override;
    KVAPI_RESULT SetModReg84Hi(uint8_t flag, int value) override;
    KVAPI_RESULT GetRfField60Triple(int* a, int* b, int* c) override;
    KVAPI_RESULT SetRfField60Triple(int a, int b, int c) override;
    KVAPI_RESULT SetModReg40Bit24(int value) override;
    KVAPI_RESULT SetRfParams(int p0, int p1, int p2, int p3, int p4, int p5) override;
    KVAPI_RESULT GetNwLinkStatus(int port, uint8_t* up) override;
    KVAPI_RESULT SetNwLinkControl(int port, uint8_t on) override;
    KVAPI_RESULT GetNwSpeed(int port, uint8_t* flag, int* speed) override;
    KVAPI_RESULT SetNwSpeed(int port, uint8_t flag, int speed) override;
    // A MAC address is six bytes, and no length is passed, so mac must have room for six.
    KVAPI_RESULT GetMacAddress(int port, uint8_t* mac) override;
    /// GetMacAddress.
    KVAPI_RESULT GetNwMacAddress(int port, uint8_t* mac) override;
    /// Kept by the HAL for ports 0 to 63 (KVAPI_E_INVALID_ARG beyond).
    KVAPI_RESULT GetNwAdapterState(int port, bool* up) override;
    // The stored bit is the inverse of the argument: up false for port 3 sets bit 3 of
    // m_NwAdaptersDown (value 8), up true clears it. The initial zero therefore means that each
    // adapter is up. The update has to be a single atomic operation, as a separate load and store
    // could lose a change made for another port.
    KVAPI_RESULT SetNwAdapterState(int port, bool up) override;
    // The channel number handed out here is the handle for the other IpTx operations and ends with
    // IpTxDetach. Detach on the error paths too, or the channel stays taken. IpRxAttach and
    // IpRxDetach form the same pair for reception.
    KVAPI_RESULT IpTxAttach(int* channel) override;
    KVAPI_RESULT IpTxClearFlags(int channel, int flags) override;
    KVAPI_RESULT IpTxDetach(int channel) override;
    KVAPI_RESULT IpTxGetFlags(int channel, int* flags, int* latched) override;
    // Both MAC addresses are plain pointers to six bytes each; swapped, they still compile.
    KVAPI_RESULT IpTxSetIpPars(int channel, const IpPars& pars, const uint8_t* srcMac,
                               const uint8_t* dstMac) override;
    KVAPI_RESULT IpTxReset(int channel) override;
    KVAPI_RESULT IpTxSetTxControl(int channel, int control) override;
    KVAPI_RESULT IpRxAttach(int* channel) override;
    KVAPI_RESULT IpRxClearFlags(int channel, int flags) override;
    KVAPI_RESULT IpRxDetach(int channel) override;
    KVAPI_RESULT IpRxGetFlags(int channel, int* flags, int* latched) override;
    KVAPI_RESULT IpRxGetIpPars(int channel, IpPars* pars) override;
    KVAPI_RESULT IpRxGetStatistics(int channel, IpRxStatistics* statistics) override;
    KVAPI_RESULT IpRxSetIpPars(int channel, const IpPars& pars) override;
    KVAPI_RESULT IpRxSetRxMode(int channel, int mode) override;
    KVAPI_RESULT IpRxGetStatus(int channel, int* packetSize, int* value) override;
    KVAPI_RESULT IpRxGetTsRate(int channel, int* rate) override;
    KVAPI_RESULT IpRxReset(int channel) override;
    KVAPI_RESULT IpRxSetRxControl(int channel, int control) override;
    KVAPI_RESULT IpRxSetBuffer(int channel, int v0, int v1, int v2, int v3, int v4) override;
    KVAPI_RESULT ClaimPort(int port, uint8_t flag) override;
    KVAPI_RESULT SetDmaOwner(int kind, int value) override;
    // The count is reported apart from length because a read may deliver less than was asked for;
    // use just that many bytes of the buffer.
    KVAPI_RESULT RxRead(uint8_t* buffer, int length, int* count) override;
    KVAPI_RESULT SetRxIfAdcClock(int hz) override;
    KVAPI_RESULT GetRxStatus(int* a, int* b, int* c) override;
    KVAPI_RESULT RxClearFlags(int flags) override;
    // Returns the fill itself and no result code, so a failure cannot be told from the return
    // type. GetRxFifoLoad reports both a result and the number of bytes.
    int GetRxFifoFill() override;
    KVAPI_RESULT SetRxInvert(int mode) override;
    KVAPI_RESULT SetRxControl(int control) override;
    KVAPI_RESULT GetRxControl(int* control) override;
    KVAPI_RESULT GetRxFifoLoad(int* bytes) override;
    KVAPI_RESULT GetRxMaxFifoSize(int* bytes) override;
    // The flags are the present conditions; the latched ones stay set until cleared, so a brief
    // error is still seen later. Pass RxClearFlags the latched bits just read and not a full mask,
    // or an error that arose in between would be wiped unseen.
    KVAPI_RESULT GetRxFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetRxLoopStatus(int port, uint8_t* a, uint8_t* b) override;
    KVAPI_RESULT RxLedControl(int state) override;
    KVAPI_RESULT GetRxReg4(int* flags) override;
    KVAPI_RESULT SetRxReg4Flag(int flags) override;
    KVAPI_RESULT GetRxMode(int* mode) override;
    KVAPI_RESULT SetRxMode(int mode) override;
    KVAPI_RESULT RxPolarityControl(int polarity) override;
    KVAPI_RESULT RxReset(int kind) override;
    KVAPI_RESULT SetRxReg4Bit25(int value) override;
    KVAPI_RESULT GetRxStatusEx(int* packetSize, int* secondSize, int* clock) override;
    KVAPI_RESULT GetRxTsRateBps(int* bps) override;
    KVAPI_RESULT GetRxViolCount(int* count) override;
    KVAPI_RESULT GetModReg96(int* value) override;
    KVAPI_RESULT SetModReg96(int value) override;
    KVAPI_RESULT GetModReg96Bit0(int* value) override;
    KVAPI_RESULT SetModReg96Bit0(int value) override;
    KVAPI_RESULT ClearModCounters(int flags) override;
    KVAPI_RESULT GetModCounterFlags(int* status, int* flags) override;
    KVAPI_RESULT GetModRegX78(uint32_t* value) override;
    // The memory belongs to the caller and must stay allocated until DmaBufferRelease for the same
    // channel and kind, since transfers may still touch it until then.
    KVAPI_RESULT DmaBufferCreate(int mode, int channel, int kind, int size, void* buffer) override;
    KVAPI_RESULT DmaBufferRelease(int channel, int kind) override;
    KVAPI_RESULT GetTimestamp(int64_t* ticks) override;
    KVAPI_RESULT DmaBufferStart(int unused, int value, int size) override;
    KVAPI_RESULT DmaBufferStop(int unused, int value, int size) override;
    KVAPI_RESULT GetDmaState(int* state, int* value) override;
    KVAPI_RESULT TxClearFlags(int flags) override;
    KVAPI_RESULT GetTxControl(int* control) override;
    KVAPI_RESULT SetTxControl(int control) override;
    KVAPI_RESULT GetTxPacketOverhead(int* value) override;
    KVAPI_RESULT GetExtClkFreq(int* hz) override;
    // A sign of life that has to be repeated within the timeout given to SetFailsafeConfig; if it
    // stays away, the failsafe takes over.
    KVAPI_RESULT SetFailsafeAlive() override;
    KVAPI_RESULT SetFailsafeAlivePort(int port) override;
    KVAPI_RESULT SetFailsafeConfig(uint8_t enable, int timeout) override;
    KVAPI_RESULT SetFailsafeConfigPort(int port, uint8_t enable, int timeout) override;
    KVAPI_RESULT GetFailsafeInfo(uint8_t* enable, int* timeout, uint8_t* alive) override;
    KVAPI_RESULT GetFailsafeInfoPort(int port, uint8_t* enable, int* timeout,
                                     uint8_t* alive) override;
    KVAPI_RESULT GetTxFifoLoad(int* bytes) override;
    KVAPI_RESULT GetTxFifoSize(int* bytes) override;
    KVAPI_RESULT GetTxMaxFifoSize(int* bytes) override;
    KVAPI_RESULT SetTxFifoSize(int bytes) override;
    KVAPI_RESULT GetTxFlags(int* flags, int* latched) override;
    KVAPI_RESULT SetTxLed(int state) override;
    KVAPI_RESULT GetTxReg4Bit30(int* flags, int* stuffing) override;
    KVAPI_RESULT SetTxReg4Flags(int flags, int stuffing) override;
    KVAPI_RESULT GetTxMode(int* mode, int* stuffing) override;
    KVAPI_RESULT SetTxMode(int mode, int stuffing) override;
    KVAPI_RESULT GetTxReg(uint32_t* value) override;
    KVAPI_RESULT GetTxReg44(uint32_t* value) override;
    KVAPI_RESULT SetTxRegDefault(uint32_t value) override;
    KVAPI_RESULT SetTxReg44(uint32_t value) override;
    KVAPI_RESULT SetTxPolarity(int polarity) override;
    KVAPI_RESULT SetTxReg4Bit17(int value) override;
    KVAPI_RESULT GetTxLoopSource(uint8_t* on, int* port) override;
    KVAPI_RESULT SetTxLoopSource(uint8_t on, int port) override;
    KVAPI_RESULT TxReset(int kind) override;
    // The count can be less than length. Go on from buffer plus count with the remaining bytes;
    // sending the whole buffer again would duplicate data.
    KVAPI_RESULT TxWrite(const uint8_t* buffer, int length, int* count) override;
    KVAPI_RESULT WriteRegisterList(const std::pair<uint32_t, uint32_t>* pairs, int count) override;
    // The register primitives of each block come in four forms: whole word and masked field, each
    // for reading and writing. The family overrides them, and the BlockRead and BlockWrite
    // functions below choose among them.
    KVAPI_RESULT ReadRegister(int offset, uint32_t* value) override;
    KVAPI_RESULT ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t* value) override;
    KVAPI_RESULT WriteRegister(int offset, uint32_t value) override;
    KVAPI_RESULT WriteRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value) override;
    KVAPI_RESULT StartAsyncRequest(IXpAsyncIoCtl* request) override;
    // A cancelled request may still be completing, so wait for it before freeing or reusing it.
    KVAPI_RESULT CancelAsyncRequest(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT WaitAsyncRequest(IXpAsyncIoCtl* request) override;
    // The index refers to the vector as passed in. Erasing a finished request shifts the ones
    // behind it, so translate the index before changing the list.
    KVAPI_RESULT WaitAnyAsyncRequest(const std::vector<IXpAsyncIoCtl*>& requests,
                                     int* index) override;
    // Sub-device registers have the same four forms but no RegBlock value, so the shared field
    // helpers do not reach them; use these functions directly.
    KVAPI_RESULT ReadSubDvcRegister(int offset, uint32_t* value, int subDevice) override;
    KVAPI_RESULT ReadSubDvcRegisterField(int offset, uint32_t mask, int shift, uint32_t* value,
                                         int subDevice) override;
    KVAPI_RESULT WriteSubDvcRegister(int offset, uint32_t value, int subDevice) override;
    KVAPI_RESULT WriteSubDvcRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value,
                                           int subDevice) override;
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
    KVAPI_RESULT ManufExecuteTest(int command, int argument, int flags, int* code) override;
    KVAPI_RESULT ManufGetApplication(int* application) override;
    KVAPI_RESULT GetNwCounter(int port, int counter, int64_t* value) override;
    KVAPI_RESULT ReadPhyRegister(int port, int reg, uint32_t* value) override;
    // Start of a fixed sequence: set up the offset, mask and count, start the transfer, then wait
    // for it. A start without this step would run with the settings of an earlier transfer.
    KVAPI_RESULT SetupBlockTransfer(int offset, uint32_t mask, int count) override;
    KVAPI_RESULT GetBlockTransferStatus(uint32_t* mask) override;
    KVAPI_RESULT StartBlockTransfer() override;
    KVAPI_RESULT StartBlockTransfer2() override;
    KVAPI_RESULT WaitBlockTransfer(int timeoutMs) override;
    KVAPI_RESULT ManufSetApplication(int application, int flags) override;
    KVAPI_RESULT SetPowerMode(uint8_t mode) override;
    KVAPI_RESULT WritePhyRegister(int port, int reg, uint32_t value) override;
    KVAPI_RESULT RebootDevice(int value) override;
    KVAPI_RESULT RegisterCmd(const uint8_t* request, int length, uint8_t* reply,
                             int* replyLength) override;
    // The progress value is a plain int and not an atomic, so a thread that watches it during the
    // upload needs synchronisation of its own.
    KVAPI_RESULT ManufUploadFirmware(int flags, const uint8_t* data, int length,
                                     int* progress) override;
    // The receive loop-back switch has to be on first, see SetRxLoopback. m_RxLoopbackWordMode
    // holds the word mode the port declares for this path, m_TxLoopbackWordMode the one for
    // TxLoopbackRead.
    KVAPI_RESULT RxLoopbackWrite(const uint8_t* data, int length) override;
    KVAPI_RESULT TxLoopbackRead(uint8_t* buffer, int length) override;
    KVAPI_RESULT SetPortMapping(int block, int size, int shift, int count, bool flag) override;
    KVAPI_RESULT RegisterCheckA() override;
    KVAPI_RESULT RegisterCheckB() override;
    KVAPI_RESULT SetInputSwitch(int on) override;
    KVAPI_RESULT SetOutputSwitch(int on) override;
    KVAPI_RESULT SetAntPowerReg(int on) override;
    KVAPI_RESULT IpTxWrite(const uint8_t* data, int length) override;
    KVAPI_RESULT SetNwBypass(uint8_t on) override;
    KVAPI_RESULT DeviceExclusiveAccess(int command, int value) override;
    // The length is a pointer to const and thus input alone: unlike VpdRead, this call cannot
    // report through it how many bytes it delivered.
    KVAPI_RESULT VpdReadRaw(int flags, uint8_t* buffer, int offset, const int* length,
                            int port) override;
    KVAPI_RESULT VpdWriteRaw(int flags, const uint8_t* data, int offset, int length,
                             int port) override;
    // Hands out the counter's address so that it can be read without a call per reading. It is
    // volatile because the value changes by itself, and each read must go to the counter. The
    // count is 32 bits wide and wraps as in GetRefClkCnt.
    KVAPI_RESULT GetRefClkCntAddress(volatile uint32_t** address) override;
    KVAPI_RESULT SetTxLoopback(uint8_t on) override;
    KVAPI_RESULT GetSampleClockMhz(int* mhz) override;
#define KV_HAL_DECLARE_OVERRIDE(name, params) KVAPI_RESULT name params override;
    // The list macro applies the given macro to each of its operations, giving one override
    // declaration per entry. The params argument must bring its own parentheses, as it is placed
    // directly after the name. An operation added to the list is declared here at once and then
    // needs a body in this class.
    KV_HAL_MOD_OUTPUT_OPS(KV_HAL_DECLARE_OVERRIDE)
#undef KV_HAL_DECLARE_OVERRIDE

    // The per-port channel operations, composed of the slots above: the SDI modes are the
    // receive and transmit format flags, the link status is the extended status followed
    // by the lock bits, the SPI clock synthesiser is reached through the SPI block's
    // commands 0, 1 and 4 and its latch.
    KVAPI_RESULT GetSdiRxMode(int* mode) override;
    KVAPI_RESULT SetSdiRxMode(int mode) override;
    // The outputs come from two readings in turn and are not one snapshot: the signal may change
    // in between, so packet size and lock can briefly disagree.
    KVAPI_RESULT GetRxLinkStatus(int* packetSize, int* invalid, int* clock, int* lock,
                                 int* rateOk, int* inversion) override;
    /// RX word 28 bit 8, the switch the receive loop-back write checks.
    KVAPI_RESULT SetRxLoopback(uint8_t on) override;
    KVAPI_RESULT GetSdiTxMode(int* mode, int* stuffing) override;
    KVAPI_RESULT SetSdiTxMode(int mode, int stuffing) override;
    KVAPI_RESULT TxLedControl(int state) override;
    KVAPI_RESULT SetSpiClkCtrl0(uint32_t value) override;
    /// The command carries three bytes: a wider value is KVAPI_E_INVALID_ARG.
    KVAPI_RESULT SetSpiClkCtrl1(uint32_t value) override;
    // Goes out as SPI command 4; the two control words use commands 0 and 1. The new increment is
    // not in force until ApplySpiClk.
    KVAPI_RESULT SetSpiClkNco(uint32_t increment) override;
    // Latches what the three setters wrote, so call it last and once, after all of the values that
    // belong together.
    KVAPI_RESULT ApplySpiClk() override;

protected:
    // Tells the shared helpers whose primitives to use, so that a field is fully described by
    // block, offset, mask and shift. A new block needs an enumerator here and a case in each of
    // the four Block functions.
    enum class RegBlock { General, Gps, Mod, Rf, Rx, Tx };

    /// The result of an exclusive-access request: a failure whose driver status says that
    /// another holder has it becomes KVAPI_E_IN_USE, unless the request was a release.
    static KVAPI_RESULT ClaimResult(KVAPI_RESULT r, int32_t status, bool release);

    // The selected primitive is a virtual call into the family, so these four must not be used
    // from this class's constructor or destructor, where the family part does not exist.
    KVAPI_RESULT BlockRead(RegBlock block, int offset, uint32_t* value);
    KVAPI_RESULT BlockReadField(RegBlock block, int offset, uint32_t mask, int shift,
                                uint32_t* value);
    KVAPI_RESULT BlockWrite(RegBlock block, int offset, uint32_t value);
    // Changes the bits of one field and leaves the rest of the word alone, which matters because
    // several named fields share a word. Writing the whole word for one field would wipe its
    // neighbours.
    KVAPI_RESULT BlockWriteField(RegBlock block, int offset, uint32_t mask, int shift,
                                 uint32_t value);

    // Owned here and released with the HAL. The demodulation operations go through it, so it must
    // outlive any request in progress.
    std::unique_ptr<IDemodSvcClient> m_DemodSvc;
    // The capability fields have these defaults until ProbeCapabilities is called with a port of 0
    // or above. Reading one earlier gives false, which looks the same as a capability the port
    // lacks.
    bool m_Timestamp64 = false;  ///< port has "CAP_TIMESTAMP64"
    bool m_SdiTime = false;      ///< port has "CAP_SDITIME"
    bool m_DvbRaw10b = false;    ///< port has "CAP_DVBRAW10B"
    bool m_HasGpsRegs = false;   ///< the family found a GPS register block
    bool m_TxOnTime = false;     ///< port has "CAP_TXONTIME"
    // The property has values of its own, so absence needs a number outside them; test for -1
    // before using the mode.
    int32_t m_TxLoopbackWordMode = -1;  ///< "TESTING_LOOP_BACK_32B_TX"; -1 absent
    int32_t m_RxLoopbackWordMode = -1;  ///< "TESTING_LOOP_BACK_32B_RX"; -1 absent
    bool m_TxNull = false;              ///< "HARDWARE_SUPPORTS_TXNULL"
    // Here -1 means not read yet, so that a size of 0 remains distinct from an empty cache. After
    // the first successful read the value is kept for the life of the object.
    int32_t m_RxFifoSize = -1;          ///< bytes, read once
    int32_t m_TxFifoSize = -1;          ///< bytes, read once
    int32_t m_TypeNumber = -1;
    int32_t m_DeviceId = -1;
    // One bit per port is why adapter states stop at port 63. The bit must be built from a 64-bit
    // one: shifting a plain int by 32 or more is undefined. It is atomic because adapter changes
    // and queries may come from different threads.
    std::atomic<uint64_t> m_NwAdaptersDown{0};  ///< bit n: the adapter of port n is down

private:
    using ValueMap = RegValue;
    using Map = RegValueMap;

    // For fields whose register codes differ from the library's values. If the map pairs library
    // value 3 with code 1, a read that finds 1 in the field yields 3.
    KVAPI_RESULT GetMapped(RegBlock block, int offset, uint32_t mask, int shift, Map map,
                           int* value);
    // The reverse direction with the same map: value 3 from the example above is written as code
    // 1. Use one map for both, or set and get would disagree.
    KVAPI_RESULT SetMapped(RegBlock block, int offset, uint32_t mask, int shift, Map map,
                           int value);
    // The limit is given beside the mask because a field can hold more codes than are valid: three
    // bits hold 0 to 7 even where the highest valid value is 5.
    KVAPI_RESULT GetRanged(RegBlock block, int offset, uint32_t mask, int shift, int max,
                           int* value);
    // The value is a signed int, so the lower bound matters as much as max: converted to unsigned,
    // -1 would become a number with all bits set and fill the field.
    KVAPI_RESULT SetRanged(RegBlock block, int offset, uint32_t mask, int shift, int max,
                           int value);
    KVAPI_RESULT GetField(RegBlock block, int offset, uint32_t mask, int shift, int* value);
    // Yields an int and not a bool because the interface's flag getters take an int pointer.
    KVAPI_RESULT GetBool(RegBlock block, int offset, uint32_t mask, int shift, int* value);
    KVAPI_RESULT GetWord(RegBlock block, int offset, uint32_t* value);
    KVAPI_RESULT SetWord(RegBlock block, int offset, uint32_t value);
    KVAPI_RESULT SetField(RegBlock block, int offset, uint32_t mask, int shift, uint32_t value);
    // The block, offset and first bit locate the LED's group of bits, so the general, receive and
    // transmit LEDs can share one translation of state into bits.
    KVAPI_RESULT StateLed(RegBlock block, int offset, int firstBit, int state);
    // The caller passes the address of m_RxFifoSize or m_TxFifoSize together with the matching
    // block; a mismatch would store one direction's size as the other's for good.
    KVAPI_RESULT FifoSize(RegBlock block, int32_t* cache, int* bytes);
    // The offset and the bit are parameters, so one wait serves transfers that report ready in
    // different places.
    KVAPI_RESULT WaitRfReady(int offset, uint32_t readyBit);
    // Takes any callable or request type by forwarding reference, so a lambda made at the call
    // binds without a copy. It gathers the handling shared by the forwarded demodulation
    // operations in one place. As a template its body must be visible where it is used, so keep
    // its callers in the source file that defines it.
    template <class Request>
    KVAPI_RESULT Forward(Request&& request);
};

} // namespace Kvapi
