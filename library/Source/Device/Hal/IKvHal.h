// The hardware abstraction interface of the classic device families. Every classic device
// object, its public wrapper and every channel reach the hardware only through it. Each
// family implements it on its own driver; KvHal gives the shared default bodies.
//
// Conventions: every operation answers a KVAPI_RESULT (a value above 4095 is a failure),
// KVAPI_E_NOT_SUPPORTED where the family lacks it, and lets no exception out. Out
// parameters are written on success only unless an operation says otherwise. Ports count
// from 0, -1 is the device; a device form (an operation without "Port" whose last argument
// is a port) accepts only -1. Register offsets are byte offsets inside a block; a field
// is (offset, mask, shift), read as (word & mask) >> shift; a masked write clears the mask
// and ORs in value << shift without cutting the value to the field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "IoConfigRecord.h"
#include "KvChannelCodes.h"
#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

// Modulator operations of the output channels for which the classic card has no register
// bits: the KvHal default answers KVAPI_E_NOT_SUPPORTED and leaves the outputs alone; a
// family with such hardware overrides them. Each entry is X(name, (parameters)).
#define KV_HAL_MOD_OUTPUT_OPS(X) \
    X(EnableModulator, (int /*on*/)) \
    X(SetTxOutputEnable, (int /*on*/)) \
    X(SetRateNco, (int /*nco*/, uint32_t /*integer*/, uint32_t /*numerator*/, uint32_t /*denominator*/)) \
    X(SetDigitalGain, (uint32_t /*gain*/)) \
    X(SetParXtra, (int /*value*/)) \
    X(SetClockWord, (uint32_t /*word*/)) \
    X(SetClockWord2, (uint32_t /*word*/)) \
    X(SetClockOctave, (int /*octave 0 to 8*/)) \
    X(SetOutputStageMode, (int /*mode*/)) \
    X(SetTwoStageAttenuator, (int /*a*/, int /*b*/)) \
    X(SetAttenuator, (int /*steps 0 to 63*/)) \
    X(GetAttenuators, (int* /*a*/, int* /*b*/, int* /*c*/)) \
    X(SetAttenuators, (int /*a*/, int /*b*/, int /*c: 6 bits each*/)) \
    X(LoadFilter, (int /*filter*/, const int* /*coefs*/, int /*count*/)) \
    X(SelectIntpolFilter, (int /*0 or 1*/)) \
    X(LoadShapingFilter, (const int* /*point pairs*/, int /*points*/)) \
    X(SetRollOff, (int /*value*/)) \
    X(SetDataPathExtra, (int /*value*/)) \
    X(SetDataFormat, (int /*format*/)) \
    X(SetOutputSwitch, (int /*a*/, int /*b*/)) \
    X(SetOutputMode, (int /*0, 3, 4 or 5*/)) \
    X(SetNcoWord, (uint32_t /*low*/, uint32_t /*high*/)) \
    X(NcoUpdate, (int /*value*/)) \
    X(SetIqCorrection, (uint8_t /*enable*/, int /*a*/, int /*b*/, int /*c*/, int /*d: 14 bits*/)) \
    X(SetNoiseType, (int /*mode*/)) \
    X(SetNoise, (int /*step*/, int /*amplitude*/)) \
    X(SetDigitalLevel, (int /*value*/)) \
    X(SetLevelDac, (int /*0 to 1023*/)) \
    X(SetDigitalScaleEnable, (int /*on*/)) \
    X(SetFineLevel, (int /*w*/, int /*v*/, int /*g*/, int /*f*/, int /*g2*/, double /*freqMhz*/)) \
    X(GetRfOutputSwitch, (uint8_t* /*value*/)) \
    X(SetRfOutputSwitch, (uint8_t /*value*/)) \
    X(SetSpectrumInversion, (int /*on*/)) \
    X(GetPllLock1, (uint8_t* /*locked*/)) \
    X(GetPllLock2, (uint8_t* /*locked*/)) \
    X(GetPllLock3, (uint8_t* /*locked*/)) \
    X(GetPllLock4, (uint8_t* /*locked*/)) \
    X(GetPllLock5, (uint8_t* /*locked*/)) \
    X(SetPllAB, (int /*a*/, int /*b*/)) \
    X(SetPllNR, (int /*a*/, int /*b*/, int /*r*/)) \
    X(SetPllFractional, (int /*integer*/, int /*numerator*/, int /*modulus*/)) \
    X(GetHwInfo, (int* /*value*/)) \
    X(SetSfnAllowedTimeDiff, (int /*value*/)) \
    X(SetSfnMode, (int /*mode*/)) \
    X(ClearSfnFlags, (int /*flags, -1 all*/)) \
    X(GetSfnStatus, (int* /*status*/, int* /*errors*/)) \
    X(GetSfnTimeDiff, (int* /*value*/))


// These types appear below only behind pointers, references and template arguments of such, so
// forward declarations are enough and the header stays light. A source file that implements or
// calls the operations with real objects must include the full definitions itself.
class IXpAsyncIoCtl;
class IpPars;
class KvDemodPars;
struct HdmiStatusRecord;
struct IpRxStatistics;
struct KvConstelPoint;
struct KvDvbC2StreamSel;
struct KvDvbT2StreamSel;
struct KvStatistic;
struct KvTableEntry;
struct KvTransmitter;
struct LnbStatus;
struct SubDvcPortMapEntry;

/// The key of a property request: port, type number, sub-device and three key words.
struct KvHalPropKey
{
    // The member order matters, because callers fill the key by position, as FanBlock::Init does
    // with six values of -1. A default-built key is not the same key: its words 3 and 4 are 0, not
    // -1.
    int32_t m_Port = -1;
    int32_t m_TypeNumber = -1;
    int32_t m_SubDevice = -1;
    int32_t m_Word3 = 0;
    int32_t m_Word4 = 0;
    int32_t m_Word5 = -1;
};

/// The demodulation service's nine-word parameter block.
struct KvDemodSvcConfig
{
    // Starts zeroed, so a block that was never filled holds nine zeros instead of stray memory.
    int32_t m_Words[9] = {};
};
// Nine 4-byte words make 36 bytes. An added member or padding stops the build here rather than
// changing the size of the block unnoticed.
static_assert(sizeof(KvDemodSvcConfig) == 36);

/// Progress of a scan of the demodulation service, reported with the caller's value.
using DemodScanCallback = void (*)(const void* progress, void* user);

// Mixes two kinds of operation. A pure one must get a body in KvHal or in the family, or the
// family's class stays abstract and cannot be built. One with a body here may be left out and then
// answers KVAPI_E_NOT_SUPPORTED. Overrides must repeat the exact parameter types: several
// neighbours differ only in int against uint8_t, and a mismatch declares a new function instead of
// overriding.
class IKvHal : public IInterface
{
public:
    // Device level, events, driver, I2C, properties, VPD and IO configuration.
    /// A HAL of its own for one port (-1: the device); the caller owns it.
    virtual KVAPI_RESULT CreateChannelHal(std::unique_ptr<IKvHal>* hal, int port,
                                          uint8_t flags) = 0;
    virtual KVAPI_RESULT AttachDevice(int deviceNumber, int port, uint8_t flags) = 0;
    virtual KVAPI_RESULT DetachDevice() = 0;
    // Works on the same request type as the StartAsyncRequest and WaitAsyncRequest group further
    // down, so one object can be prepared here, started and waited on there, and then handed to
    // DecodeEventRequest.
    virtual KVAPI_RESULT InitEventRequest(IXpAsyncIoCtl* request) = 0;
    // The three results come back through separate pointers, so the caller needs a variable for
    // each. They hold nothing useful when the call fails.
    virtual KVAPI_RESULT DecodeEventRequest(IXpAsyncIoCtl* request, int* type, int* value,
                                            int* extra) = 0;
    virtual KVAPI_RESULT RegisterEvents(int mask) = 0;
    virtual KVAPI_RESULT UnregisterEvents() = 0;
    /// Event requests the device answers, tagged 0 .. count - 1.
    virtual int NumEventChannels() = 0;
    virtual KVAPI_RESULT GetDriverVersion(int* major, int* minor, int* patch, int* build) = 0;
    virtual KVAPI_RESULT GetDeviceNodeNames(std::vector<std::string>* names) = 0;
    // The speed comes back through the pointer and the return value carries just the outcome, so
    // test the result before using rpm.
    virtual KVAPI_RESULT GetFanSpeed(int fan, int* rpm) = 0;
    virtual KVAPI_RESULT GetTemperature(int sensor, int* degrees) = 0;
    // A 32-bit count can hold at most 4294967295. Take differences in unsigned arithmetic, so that
    // one wrap between two readings does no harm: from 0xFFFFFFF0 to 0x00000010 gives 0x20, or 32
    // counts.
    virtual KVAPI_RESULT GetRefClkCnt(uint32_t* count) = 0;
    // The wide form suits intervals too long for the 32-bit difference, where more than one wrap
    // could pass unseen.
    virtual KVAPI_RESULT GetRefClkCnt64(uint64_t* count) = 0;
    // Pairs with I2cUnlock, and I2cLockPort pairs with I2cUnlockPort. Release on error paths too,
    // or the next user has to wait until its time-out.
    virtual KVAPI_RESULT I2cLock(int timeoutMs) = 0;
    virtual KVAPI_RESULT I2cLockPort(int port, int timeoutMs) = 0;
    virtual KVAPI_RESULT I2cUnlock() = 0;
    virtual KVAPI_RESULT I2cUnlockPort(int port) = 0;
    // The trailing port makes this a device form, so it must be -1. For port 2, call I2cRead(2,
    // address, buffer, length) instead; passing 2 here is refused.
    virtual KVAPI_RESULT I2cReadDev(int address, uint8_t* buffer, int length, int port) = 0;
    virtual KVAPI_RESULT I2cRead(int port, int address, uint8_t* buffer, int length) = 0;
    // Device form like I2cReadDev. Note that the port moves from last place here to first place in
    // I2cWrite, and since address, length and port are all int, a mixed-up call can still compile.
    virtual KVAPI_RESULT I2cWriteDev(int address, const uint8_t* data, int length, int port) = 0;
    virtual KVAPI_RESULT I2cWrite(int port, int address, const uint8_t* data, int length) = 0;
    // Writes and then reads in a single call, with an address and a length for each half. The port
    // is last, so this too is a device form that accepts only -1.
    virtual KVAPI_RESULT I2cWriteReadDev(int writeAddress, const uint8_t* data, int writeLength,
                                         int readAddress, uint8_t* buffer, int readLength,
                                         int port) = 0;
    // The port form of the combined transfer. Using one call instead of I2cWrite followed by
    // I2cRead leaves no gap at this interface between selecting something on the chip and reading
    // it back.
    virtual KVAPI_RESULT I2cWriteRead(int port, int writeAddress, const uint8_t* data,
                                      int writeLength, int readAddress, uint8_t* buffer,
                                      int readLength) = 0;
    // The caller supplies the array, and count is a number of records, not of bytes.
    virtual KVAPI_RESULT GetIoConfig(IoConfigRecord* records, int count) = 0;
    virtual KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count) = 0;
    virtual KVAPI_RESULT LedControl(int state) = 0;
    virtual KVAPI_RESULT SetUsbDriverValue(int value) = 0;
    // The value travels as int64_t whatever the kind asks for, so a caller that wants 32 bits
    // narrows it itself, as FanBlock::Init does with kind 1. That caller also shows the pattern
    // for optional properties: set a default first and replace it only when the result is
    // KVAPI_OK.
    virtual KVAPI_RESULT GetPropertyValue(const char* name, const KvHalPropKey& key,
                                          int valueKind, int64_t* value) = 0;
    /// The length is the buffer size in and the text length (without its zero) out.
    virtual KVAPI_RESULT GetPropertyStr(const char* name, const KvHalPropKey& key, char* buffer,
                                        int* length) = 0;
    // The three map requests differ in how far they narrow the answer: no filter here, a type
    // number in GetSubDvcPortMapOfType, and a type number with a sub-device in
    // GetSubDvcPortMapEntry. Even the narrowest one answers with a vector, so do not assume
    // exactly one entry.
    virtual KVAPI_RESULT GetSubDvcPortMap(std::vector<SubDvcPortMapEntry>* map) = 0;
    virtual KVAPI_RESULT GetSubDvcPortMapOfType(int typeNumber,
                                                std::vector<SubDvcPortMapEntry>* map) = 0;
    virtual KVAPI_RESULT GetSubDvcPortMapEntry(int typeNumber, int subDevice,
                                               std::vector<SubDvcPortMapEntry>* map) = 0;
    virtual KVAPI_RESULT SetUsbDriverPair(uint8_t byte, int value) = 0;
    virtual KVAPI_RESULT GetStatusWord96(uint32_t* value) = 0;
    virtual KVAPI_RESULT SetGenlock(uint8_t enable, int value, int architecture) = 0;
    // The port is the last argument, so this is a device form that accepts only -1; the same holds
    // for VpdRead and VpdWrite.
    virtual KVAPI_RESULT VpdDelete(int sections, const char* keyword, int port) = 0;
    /// Largest value of an item whose keyword is shorter than 3 characters (a size, not a
    /// result).
    virtual int GetVpdMaxItemSize() = 0;
    /// Largest value of an item with a longer keyword.
    virtual int GetVpdMaxLongItemSize() = 0;
    // No separate capacity is passed, so length is the one argument that can carry the buffer's
    // size: set it before the call. A buffer for a 2-character keyword can be sized by
    // GetVpdMaxItemSize, one for 3 or more characters by GetVpdMaxLongItemSize.
    virtual KVAPI_RESULT VpdRead(int sections, const char* keyword, uint8_t* buffer, int* length,
                                 int port) = 0;
    // Check the length against the limit that fits the keyword before writing. Length, flags and
    // port are three int values in a row, so their order needs care.
    virtual KVAPI_RESULT VpdWrite(int sections, const char* keyword, const uint8_t* data,
                                  int length, int flags, int port) = 0;

    // SPI and the front-end blocks of receiver cards (ADC, IQD, RPM, SRC).
    virtual KVAPI_RESULT SpiWriteCmd0(uint32_t value) = 0;
    virtual KVAPI_RESULT SpiWriteCmd1(uint32_t value) = 0;
    virtual KVAPI_RESULT SpiLatch() = 0;
    virtual KVAPI_RESULT SpiWriteCmd4(uint32_t value) = 0;
    virtual KVAPI_RESULT SetAdcCtrlBit0(uint8_t on) = 0;
    virtual KVAPI_RESULT SetAdcCtrlBit4(uint8_t on) = 0;
    virtual KVAPI_RESULT GetAdcStatusBit0(int* value) = 0;
    virtual KVAPI_RESULT SetAdcParam12Hi(int value) = 0;
    virtual KVAPI_RESULT SetAdcParam32(int value) = 0;
    virtual KVAPI_RESULT SetAdcCtrlBit12(uint8_t on) = 0;
    virtual KVAPI_RESULT SetAdcParam40(int value) = 0;
    virtual KVAPI_RESULT SetAdcParam20(int value) = 0;
    // Takes an int where the setters for bits 0, 4 and 12 take a uint8_t, so an override copied
    // from one of those would not match.
    virtual KVAPI_RESULT SetAdcCtrlBit8(int value) = 0;
    virtual KVAPI_RESULT SetAdcParam16(int value) = 0;
    virtual KVAPI_RESULT AdcChipWrite(uint8_t reg, uint8_t value) = 0;
    virtual KVAPI_RESULT SetAdcParam12Lo(int value) = 0;
    virtual KVAPI_RESULT SetAdcParam24(int value) = 0;

    // Demodulation (the service client's requests) and the front-end blocks.
    virtual KVAPI_RESULT DemodSvcCommand34(int value) = 0;
    virtual KVAPI_RESULT SetAntPower(int on) = 0;
    // Collects its result in the caller's array: capacity is the number of elements it has and
    // found receives how many were filled. StartBlindScan is the other form, which reports through
    // a callback instead.
    virtual KVAPI_RESULT BlindScan(int capacity, int* found, KvTransmitter* transmitters,
                                   int64_t stepHz, int64_t startHz, int64_t endHz) = 0;
    // The frequencies go start, end, step here, but step, start, end in BlindScan and
    // StartBlindScan. All three are int64_t, so a call in the wrong order compiles without a
    // warning.
    virtual KVAPI_RESULT GetSpectrum(DemodScanCallback callback, void* user, int value,
                                     int64_t startHz, int64_t endHz, int64_t stepHz) = 0;
    virtual KVAPI_RESULT DemodSvcCommand51() = 0;
    /// The service's blind scan: its progress records (KvBlindScanProgress) go to the
    /// callback, on the service's event thread, until ClearBlindScanCallback.
    virtual KVAPI_RESULT StartBlindScan(DemodScanCallback callback, void* user,
                                        const KvDemodPars& pars, int64_t stepHz,
                                        int64_t startHz, int64_t endHz) = 0;
    /// Unregisters the blind-scan callback; returns once no delivery is in flight.
    virtual KVAPI_RESULT ClearBlindScanCallback() = 0;
    // The stream comes first here and last in IDemodSvcClient::GetConstellationPoints. Stream and
    // count are both int, so check the order when passing a call on to the client. The array must
    // hold count points.
    virtual KVAPI_RESULT GetConstellationPoints(int streamId, int count,
                                                KvConstelPoint* points) = 0;
    // Gives the modulation as a type and three plain integers. GetDemodPars gives a KvDemodPars
    // object instead, and the two setters mirror this split.
    virtual KVAPI_RESULT GetDemodControl(int* modType, int* par0, int* par1, int* par2) = 0;
    virtual KVAPI_RESULT GetDemodPars(KvDemodPars* pars) = 0;
    virtual KVAPI_RESULT SetDemodControl(int modType, int par0, int par1, int par2) = 0;
    virtual KVAPI_RESULT SetDemodPars(const KvDemodPars& pars) = 0;
    // Has no out parameter, so despite its name the only answer it can give is the result itself.
    virtual KVAPI_RESULT DemodSvcQuery20(int value) = 0;
    // Takes one mode, while the client's SetErrorStatMode takes two values, so an implementation
    // that forwards has to supply the second one.
    virtual KVAPI_RESULT SetErrorStatMode(int mode) = 0;
    // The context is a 64-bit integer, which is wide enough to carry a pointer on the usual 64-bit
    // platforms.
    virtual KVAPI_RESULT RegisterDemodEvents(uint8_t enable, int64_t context) = 0;
    // The caller fixes the number of records through count. In GetSupportedStatistics the count is
    // a pointer instead, because there the number is part of the answer.
    virtual KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics) = 0;
    virtual KVAPI_RESULT GetSupportedStatistics(int* count, KvStatistic* statistics) = 0;
    // Must come before the other demodulation requests, as these go through the service client and
    // a new client starts unconnected. The port counts from 0, so the first input of the device is
    // 0.
    virtual KVAPI_RESULT ConnectDemodService(int64_t serial, int port, int value) = 0;
    virtual KVAPI_RESULT SetIqdCtrlBit0(uint8_t on) = 0;
    virtual KVAPI_RESULT SetIqdParam4(int value) = 0;
    virtual KVAPI_RESULT LoadIqdCoefs(const int* values, int count) = 0;
    virtual KVAPI_RESULT SetIqdParam8(int value) = 0;
    virtual KVAPI_RESULT LnbSendBurst(int burst) = 0;
    // Offers no way to return an answer, although the client's LnbSendDiseqcMsg has an answer
    // buffer. A caller of the HAL learns only whether the request succeeded.
    virtual KVAPI_RESULT LnbSendDiseqcMsg(const uint8_t* message, int length) = 0;
    // Passes just the switch. The client's LnbEnable also wants a power value, which an
    // implementation on top of it must choose.
    virtual KVAPI_RESULT LnbEnable(uint8_t enable) = 0;
    virtual KVAPI_RESULT GetLnbStatus(LnbStatus* status) = 0;
    virtual KVAPI_RESULT LnbEnableTone(uint8_t enable) = 0;
    virtual KVAPI_RESULT LnbSetVoltage(int level) = 0;
    virtual KVAPI_RESULT SetRpmField24(int value) = 0;
    virtual KVAPI_RESULT SetRpmField16(int value) = 0;
    virtual KVAPI_RESULT SetRpmEnable(uint8_t on) = 0;
    virtual KVAPI_RESULT GetRpmStatusLo(int* value) = 0;
    virtual KVAPI_RESULT GetRpmStatusHi(int* value) = 0;
    virtual KVAPI_RESULT SetRpmField20(int value) = 0;
    virtual KVAPI_RESULT SetSrcEnable(uint8_t on) = 0;
    virtual KVAPI_RESULT SetSrcParam16(int value) = 0;
    virtual KVAPI_RESULT GetDemodServiceVersion(int* major, int* minor, int* patch,
                                                int* build) = 0;
    // Uses start, end, step, while the client's SpectrumScan expects step, start, end. Name each
    // value when forwarding: a scan from 950 MHz to 2150 MHz in 1 MHz steps passed on unchanged
    // would arrive as a step of 950 MHz starting at 2150 MHz and ending at 1 MHz.
    virtual KVAPI_RESULT StartSpectrumScan(DemodScanCallback callback, void* user, int scanType,
                                           int64_t startHz, int64_t endHz, int64_t stepHz) = 0;
    virtual KVAPI_RESULT DemodSvcCommand53() = 0;
    // The getter gives a list, while SetDvbC2PlpSelection takes a single selection. The same
    // difference holds between GetT2PlpSelection and SetDvbT2PlpSelection.
    virtual KVAPI_RESULT GetC2PlpSelection(std::vector<KvDvbC2StreamSel>* selections) = 0;
    virtual KVAPI_RESULT GetT2PlpSelection(std::vector<KvDvbT2StreamSel>* selections) = 0;
    virtual KVAPI_RESULT DemodSvcListQuery37(std::vector<int32_t>* list) = 0;
    virtual KVAPI_RESULT DemodSvcListQuery38(std::vector<int32_t>* list) = 0;
    virtual KVAPI_RESULT DemodSvcQuery32(int value) = 0;
    virtual KVAPI_RESULT GetDemodSvcConfig(KvDemodSvcConfig* config) = 0;
    // The block is passed through a non-const pointer, so an implementation may write into it.
    // Pass a copy if the original values are still needed.
    virtual KVAPI_RESULT SetDemodSvcConfig(KvDemodSvcConfig* config) = 0;
    // Frequencies are 64-bit because hertz values outgrow 32 bits: 11700000000, for 11.7 GHz, is
    // well above 4294967295. Keep any arithmetic on them in int64_t too.
    virtual KVAPI_RESULT GetTunerFrequency(int64_t* hz) = 0;
    // Names a tuner, while GetTunerFrequency has no such argument, so the two are not exact
    // mirrors.
    virtual KVAPI_RESULT SetTunerFrequency(int64_t hz, int tunerId) = 0;
    virtual KVAPI_RESULT Tune(int64_t hz, int modType, int par0, int par1, int par2) = 0;
    // The same step as Tune, but with the parameters as one object. It has its own name here,
    // while the client overloads Tune for both forms.
    virtual KVAPI_RESULT TuneWithPars(int64_t hz, const KvDemodPars& pars) = 0;
    virtual KVAPI_RESULT DemodSvcCommand47(int value) = 0;
    /// The service flag ("Enable") and the DVB-C2 and DVB-T2 PLP selections of the
    /// service; HALs without a demodulation service answer KVAPI_E_NOT_SUPPORTED.
    virtual KVAPI_RESULT SetServiceFlag(bool) { return KVAPI_E_NOT_SUPPORTED; }
    // The parameter stays unnamed because the body does not use it, and a reference lets this
    // inline body compile while the type is only declared.
    virtual KVAPI_RESULT SetDvbC2PlpSelection(const KvDvbC2StreamSel&) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetDvbT2PlpSelection(const KvDvbT2StreamSel&) { return KVAPI_E_NOT_SUPPORTED; }

    // Port ownership and tables.
    /// Kind 1 acquires, 2 releases, 3 acquires the port given as value.
    virtual KVAPI_RESULT ExclusiveAccess(int kind, int value) = 0;
    // Key and name are in the opposite order to GetPropertyValue. The capacity is the number of
    // entries the array can take, and count receives the number delivered.
    virtual KVAPI_RESULT GetTableProperty(const KvHalPropKey& key, const char* name, int capacity,
                                          KvTableEntry* entries, int* count) = 0;

    // GPS time block.
    virtual KVAPI_RESULT GetGpsSyncStatus(int* status) = 0;
    // Takes no mask, unlike RxClearFlags or IpTxClearFlags, so single flags cannot be picked. Call
    // GetGpsErrors first if the flags still matter.
    virtual KVAPI_RESULT ClearGpsErrors() = 0;
    virtual KVAPI_RESULT GetGpsErrors(int* flags) = 0;
    virtual KVAPI_RESULT GetGpsPpsStatus(int* status) = 0;
    virtual KVAPI_RESULT GetGpsMode(int* mode) = 0;
    virtual KVAPI_RESULT SetGpsMode(int mode) = 0;
    virtual KVAPI_RESULT GetGpsCounter(uint32_t* value) = 0;
    // Splits the time over two 32-bit words, low word first in the argument list, so both pointers
    // are needed for a complete value.
    virtual KVAPI_RESULT GetGpsTime(uint32_t* low, uint32_t* high) = 0;

    // HDMI output.
    virtual KVAPI_RESULT HdmiGetStatus(HdmiStatusRecord* status) = 0;
    // Yields a value together with its kind, so look at the kind before interpreting the value.
    virtual KVAPI_RESULT HdmiGetItem(int index, int* value, int* kind) = 0;
    virtual KVAPI_RESULT HdmiSetValue3(int value) = 0;
    virtual KVAPI_RESULT HdmiSetPair8(int a, int b) = 0;
    virtual KVAPI_RESULT HdmiGetPair9(int* a, int* b) = 0;
    virtual KVAPI_RESULT HdmiSetFlag4(uint8_t on) = 0;
    virtual KVAPI_RESULT HdmiSetFlag5(uint8_t on) = 0;
    virtual KVAPI_RESULT HdmiReset() = 0;
    virtual KVAPI_RESULT HdmiSetTriple10(int a, int b, int c) = 0;
    virtual KVAPI_RESULT HdmiGetTriple11(int* a, int* b, int* c) = 0;
    virtual KVAPI_RESULT HdmiSetFlag6(uint8_t on) = 0;
    virtual KVAPI_RESULT HdmiSetFlag7(uint8_t on) = 0;
    // No length goes with the data, so the call cannot notice a short buffer. The caller has to
    // know the size of the chosen block beforehand; the same goes for HdmiWriteBlock.
    virtual KVAPI_RESULT HdmiReadBlock(int block, uint8_t* data) = 0;
    virtual KVAPI_RESULT HdmiWriteBlock(int block, const uint8_t* data, int mode) = 0;

    // RF chip, modulator and RF blocks.
    virtual KVAPI_RESULT RfChipRead(int reg, uint8_t* value) = 0;
    virtual KVAPI_RESULT RfChipReset() = 0;
    virtual KVAPI_RESULT RfChipWaitReady() = 0;
    virtual KVAPI_RESULT RfChipWrite(int reg, uint8_t value) = 0;
    // The count stands before the bytes here, whereas I2cWrite and TxWrite put the data first and
    // the length after it.
    virtual KVAPI_RESULT RfChipWriteBurst(int address, int count, const uint8_t* bytes) = 0;
    virtual KVAPI_RESULT GetModReg48(uint32_t* value) = 0;
    virtual KVAPI_RESULT SetModReg48(uint32_t value) = 0;
    virtual KVAPI_RESULT GetModCtrlA(int* value) = 0;
    virtual KVAPI_RESULT SetModCtrlA(int value) = 0;
    virtual KVAPI_RESULT GetRfFlag0(int* value) = 0;
    virtual KVAPI_RESULT SetRfFlag0(int value) = 0;
    virtual KVAPI_RESULT GetRfFlag2(int* value) = 0;
    virtual KVAPI_RESULT SetRfFlag2(int value) = 0;
    // Takes no value, unlike SetRfFlag0 and SetRfFlag2, so a caller cannot ask for a particular
    // state through it. GetRfFlag5 is the matching read.
    virtual KVAPI_RESULT SetRfFlag5() = 0;
    virtual KVAPI_RESULT GetRfFlag5(int* value) = 0;
    virtual KVAPI_RESULT GetModFlag17(int* value) = 0;
    virtual KVAPI_RESULT SetModFlag17(int value) = 0;
    virtual KVAPI_RESULT GetModIndirect(int* value) = 0;
    virtual KVAPI_RESULT SetModIndirect(int value) = 0;
    virtual KVAPI_RESULT GetRfGainPair(int* a, int* b) = 0;
    virtual KVAPI_RESULT SetRfGainPair(int a, int b) = 0;
    // The bank selects the table, and count is the number of int elements in the caller's array,
    // which must be at least that long.
    virtual KVAPI_RESULT GetModCoefTable(int bank, int* values, int count) = 0;
    virtual KVAPI_RESULT SetModCoefTable(int bank, const int* values, int count) = 0;
    virtual KVAPI_RESULT GetModCtrlB(int* value) = 0;
    virtual KVAPI_RESULT SetModCtrlB(int value) = 0;
    virtual KVAPI_RESULT GetModCtrlC(int* value) = 0;
    virtual KVAPI_RESULT SetModCtrlC(int value) = 0;
    // Counts pairs, not integers: an array holding 8 pairs is passed with a count of 8, although
    // it contains 16 values.
    virtual KVAPI_RESULT GetModFilterCoefs(std::pair<int, int>* pairs, int count) = 0;
    virtual KVAPI_RESULT SetModFilterCoefs(const std::pair<int, int>* pairs, int count) = 0;
    virtual KVAPI_RESULT GetModType(int* type) = 0;
    virtual KVAPI_RESULT SetModType(int type) = 0;
    virtual KVAPI_RESULT GetModReg40Lo(int* value) = 0;
    virtual KVAPI_RESULT SetModReg40Lo(int value) = 0;
    // Sets both flags in one call, and there is no getter of the same name, so a caller who wants
    // to change one flag must know the other.
    virtual KVAPI_RESULT SetModReg40Flags(uint8_t a, uint8_t b) = 0;
    virtual KVAPI_RESULT GetModPair88(int* a, int* b) = 0;
    virtual KVAPI_RESULT SetModPair88(int a, int b) = 0;
    // Mirrors SetRfLevelSet argument for argument, so a caller can read the whole set, change one
    // member and write everything back.
    virtual KVAPI_RESULT GetRfLevelSet(uint8_t* flag, int* a, int* b, int* c, int* d) = 0;
    virtual KVAPI_RESULT SetRfLevelSet(uint8_t flag, int a, int b, int c, int d) = 0;
    virtual KVAPI_RESULT GetModSpectrum(int* value) = 0;
    virtual KVAPI_RESULT SetModSpectrum(int value) = 0;
    virtual KVAPI_RESULT GetModPair44(int* a, int* b) = 0;
    virtual KVAPI_RESULT SetModPair44(int a, int b) = 0;
    // Pure like its neighbours, so even this operation needs a body before a HAL can be created.
    // With no arguments, a result is all it can give.
    virtual KVAPI_RESULT Unsupported175() = 0;
    virtual KVAPI_RESULT Unsupported176() = 0;
    virtual KVAPI_RESULT GetModReg52(uint32_t* value) = 0;
    virtual KVAPI_RESULT SetModReg52(uint32_t value) = 0;
    virtual KVAPI_RESULT GetModReg40Byte2(int* value) = 0;
    virtual KVAPI_RESULT SetModReg40Byte2(int value) = 0;
    virtual KVAPI_RESULT GetRfField60(int* value) = 0;
    virtual KVAPI_RESULT SetRfField60(int value) = 0;
    virtual KVAPI_RESULT GetModReg44Lo(int* value) = 0;
    virtual KVAPI_RESULT SetModReg44Lo(int value) = 0;
    virtual KVAPI_RESULT GetModReg32Bit0(int* value) = 0;
    virtual KVAPI_RESULT SetModReg32Bit0(int value) = 0;
    virtual KVAPI_RESULT GetModReg84Lo(int* value) = 0;
    virtual KVAPI_RESULT SetModReg84Lo(int value) = 0;
    // Has no matching getter, so a caller that needs the setting later must remember it.
    virtual KVAPI_RESULT SetClockSelect(int value) = 0;
    virtual KVAPI_RESULT GetRfFlag64b4(uint8_t* on) = 0;
    virtual KVAPI_RESULT SetRfFlag64b4(uint8_t on) = 0;
    virtual KVAPI_RESULT GetRfLoRange(int* mhz) = 0;
    virtual KVAPI_RESULT SetRfLoRange(int mhz) = 0;
    virtual KVAPI_RESULT GetRfSelect(int* value) = 0;
    virtual KVAPI_RESULT SetRfSelect(int value) = 0;
    virtual KVAPI_RESULT GetRfLock(uint8_t* locked) = 0;
    virtual KVAPI_RESULT GetRfLock2(uint8_t* locked) = 0;
    virtual KVAPI_RESULT GetRfStatusFlags(int* flags) = 0;
    virtual KVAPI_RESULT GetRfStatusBit(int* value) = 0;
    virtual KVAPI_RESULT GetRfStatusBit2(int* value) = 0;
    virtual KVAPI_RESULT Unsupported201() = 0;
    virtual KVAPI_RESULT Unsupported202() = 0;
    virtual KVAPI_RESULT Unsupported203() = 0;
    virtual KVAPI_RESULT GetRfPllPair(int* a, int* b) = 0;
    virtual KVAPI_RESULT SetRfPllPair(int a, int b) = 0;
    virtual KVAPI_RESULT GetRfPllTriple(int* a, int* b, int* c) = 0;
    virtual KVAPI_RESULT SetRfPllTriple(int a, int b, int c) = 0;
    // Has the same parameter types as SetRfPllTriple, so the compiler cannot tell when one is
    // called in place of the other. Pair this one with GetRfPllFields.
    virtual KVAPI_RESULT SetRfPllFields(int a, int b, int c) = 0;
    virtual KVAPI_RESULT GetRfPllFields(int* a, int* b, int* c) = 0;
    virtual KVAPI_RESULT SetRfPllEnable(uint8_t on) = 0;
    virtual KVAPI_RESULT GetModReg40Nibble3(int* value) = 0;
    virtual KVAPI_RESULT SetModReg40Nibble3(int value) = 0;
    virtual KVAPI_RESULT ClearModReg92() = 0;
    virtual KVAPI_RESULT GetModReg92(uint32_t* value) = 0;
    virtual KVAPI_RESULT GetRfField60Mid(int* value) = 0;
    virtual KVAPI_RESULT SetRfField60Mid(int value) = 0;
    virtual KVAPI_RESULT SetModReg40Bit25(int value) = 0;
    // The index picks the entry and three words come back together. Read an entry in full before
    // changing it, because SetModTableEntry takes all three words at once.
    virtual KVAPI_RESULT GetModTableEntry(int index, uint32_t* a, uint32_t* b, uint32_t* c) = 0;
    virtual KVAPI_RESULT SetModTableEntry(int index, uint32_t a, uint32_t b, uint32_t c) = 0;
    virtual KVAPI_RESULT GetModReg40Top(int* value) = 0;
    virtual KVAPI_RESULT SetModReg40Top(int value) = 0;
    virtual KVAPI_RESULT GetModReg84Hi(uint8_t* flag, int* value) = 0;
    virtual KVAPI_RESULT SetModReg84Hi(uint8_t flag, int value) = 0;
    virtual KVAPI_RESULT GetRfField60Triple(int* a, int* b, int* c) = 0;
    virtual KVAPI_RESULT SetRfField60Triple(int a, int b, int c) = 0;
    virtual KVAPI_RESULT SetModReg40Bit24(int value) = 0;

    // RF parameters and network ports.
    virtual KVAPI_RESULT SetRfParams(int p0, int p1, int p2, int p3, int p4, int p5) = 0;
    virtual KVAPI_RESULT GetNwLinkStatus(int port, uint8_t* up) = 0;
    virtual KVAPI_RESULT SetNwLinkControl(int port, uint8_t on) = 0;
    virtual KVAPI_RESULT GetNwSpeed(int port, uint8_t* flag, int* speed) = 0;
    virtual KVAPI_RESULT SetNwSpeed(int port, uint8_t flag, int speed) = 0;
    // A MAC address is 6 bytes long and no length is passed, so the buffer must have room for 6.
    // The port is given on each call and counts from 0, independent of the port the HAL was opened
    // for.
    virtual KVAPI_RESULT GetMacAddress(int port, uint8_t* mac) = 0;
    /// The MAC address of a network port, for the network event watcher.
    virtual KVAPI_RESULT GetNwMacAddress(int port, uint8_t* mac) = 0;
    /// Whether the host adapter behind a network port is up, as last told (up at first).
    virtual KVAPI_RESULT GetNwAdapterState(int port, bool* up) = 0;
    // Supplies the state that GetNwAdapterState reports. Until the first call, the adapter counts
    // as up.
    virtual KVAPI_RESULT SetNwAdapterState(int port, bool up) = 0;

    // IP transmit and receive channels (the channel id comes from the attach).
    virtual KVAPI_RESULT IpTxAttach(int* channel) = 0;
    virtual KVAPI_RESULT IpTxClearFlags(int channel, int flags) = 0;
    virtual KVAPI_RESULT IpTxDetach(int channel) = 0;
    virtual KVAPI_RESULT IpTxGetFlags(int channel, int* flags, int* latched) = 0;
    // Both addresses are 6-byte arrays without a length, with the source before the destination.
    // They have the same type, so an exchange compiles and sends frames with the wrong addresses.
    virtual KVAPI_RESULT IpTxSetIpPars(int channel, const IpPars& pars, const uint8_t* srcMac,
                                       const uint8_t* dstMac) = 0;
    virtual KVAPI_RESULT IpTxReset(int channel) = 0;
    virtual KVAPI_RESULT IpTxSetTxControl(int channel, int control) = 0;
    // Receive ids come from this call and not from IpTxAttach. Both are plain int, so keep them
    // apart, since the compiler does not catch a transmit id passed to a receive call.
    virtual KVAPI_RESULT IpRxAttach(int* channel) = 0;
    virtual KVAPI_RESULT IpRxClearFlags(int channel, int flags) = 0;
    virtual KVAPI_RESULT IpRxDetach(int channel) = 0;
    virtual KVAPI_RESULT IpRxGetFlags(int channel, int* flags, int* latched) = 0;
    virtual KVAPI_RESULT IpRxGetIpPars(int channel, IpPars* pars) = 0;
    virtual KVAPI_RESULT IpRxGetStatistics(int channel, IpRxStatistics* statistics) = 0;
    virtual KVAPI_RESULT IpRxSetIpPars(int channel, const IpPars& pars) = 0;
    virtual KVAPI_RESULT IpRxSetRxMode(int channel, int mode) = 0;
    virtual KVAPI_RESULT IpRxGetStatus(int channel, int* packetSize, int* value) = 0;
    virtual KVAPI_RESULT IpRxGetTsRate(int channel, int* rate) = 0;
    virtual KVAPI_RESULT IpRxReset(int channel) = 0;
    virtual KVAPI_RESULT IpRxSetRxControl(int channel, int control) = 0;
    // Five plain integers follow the channel, and their position is all that distinguishes them.
    virtual KVAPI_RESULT IpRxSetBuffer(int channel, int v0, int v1, int v2, int v3, int v4) = 0;

    // Receive channel of the HAL's own port.
    virtual KVAPI_RESULT ClaimPort(int port, uint8_t flag) = 0;
    virtual KVAPI_RESULT SetDmaOwner(int kind, int value) = 0;
    // The count tells how much was actually delivered. Process and advance by that number rather
    // than by the requested length.
    virtual KVAPI_RESULT RxRead(uint8_t* buffer, int length, int* count) = 0;
    virtual KVAPI_RESULT SetRxIfAdcClock(int hz) = 0;
    virtual KVAPI_RESULT GetRxStatus(int* a, int* b, int* c) = 0;
    virtual KVAPI_RESULT RxClearFlags(int flags) = 0;
    /// The fill level itself, not a result.
    virtual int GetRxFifoFill() = 0;
    virtual KVAPI_RESULT SetRxInvert(int mode) = 0;
    virtual KVAPI_RESULT SetRxControl(int control) = 0;
    virtual KVAPI_RESULT GetRxControl(int* control) = 0;
    // The level comes through the pointer here, leaving the result free for errors. GetRxFifoFill
    // returns the level directly, so do not test it as a result: a level of 8192 is above 4095 and
    // would look like a failure.
    virtual KVAPI_RESULT GetRxFifoLoad(int* bytes) = 0;
    virtual KVAPI_RESULT GetRxMaxFifoSize(int* bytes) = 0;
    virtual KVAPI_RESULT GetRxFlags(int* flags, int* latched) = 0;
    virtual KVAPI_RESULT GetRxLoopStatus(int port, uint8_t* a, uint8_t* b) = 0;
    virtual KVAPI_RESULT RxLedControl(int state) = 0;
    virtual KVAPI_RESULT GetRxReg4(int* flags) = 0;
    virtual KVAPI_RESULT SetRxReg4Flag(int flags) = 0;
    virtual KVAPI_RESULT GetRxMode(int* mode) = 0;
    virtual KVAPI_RESULT SetRxMode(int mode) = 0;
    virtual KVAPI_RESULT RxPolarityControl(int polarity) = 0;
    virtual KVAPI_RESULT RxReset(int kind) = 0;
    virtual KVAPI_RESULT SetRxReg4Bit25(int value) = 0;
    // Returns different items from GetRxStatus, so the two calls do not replace each other.
    virtual KVAPI_RESULT GetRxStatusEx(int* packetSize, int* secondSize, int* clock) = 0;
    // An int holds rates up to 2147483647 bits per second. Widen it to 64 bits before multiplying,
    // for example when converting to 54 MHz ticks.
    virtual KVAPI_RESULT GetRxTsRateBps(int* bps) = 0;
    virtual KVAPI_RESULT GetRxViolCount(int* count) = 0;
    virtual KVAPI_RESULT GetModReg96(int* value) = 0;
    virtual KVAPI_RESULT SetModReg96(int value) = 0;
    virtual KVAPI_RESULT GetModReg96Bit0(int* value) = 0;
    virtual KVAPI_RESULT SetModReg96Bit0(int value) = 0;
    virtual KVAPI_RESULT ClearModCounters(int flags) = 0;
    virtual KVAPI_RESULT GetModCounterFlags(int* status, int* flags) = 0;
    virtual KVAPI_RESULT GetModRegX78(uint32_t* value) = 0;

    // Shared DMA buffers, transmit channel and failsafe relay.
    virtual KVAPI_RESULT DmaBufferCreate(int mode, int channel, int kind, int size,
                                         void* buffer) = 0;
    virtual KVAPI_RESULT DmaBufferRelease(int channel, int kind) = 0;
    /// The host clock in 54 MHz ticks (KvHostClock.h).
    virtual KVAPI_RESULT GetTimestamp(int64_t* ticks) = 0;
    virtual KVAPI_RESULT DmaBufferStart(int unused, int value, int size) = 0;
    virtual KVAPI_RESULT DmaBufferStop(int unused, int value, int size) = 0;
    virtual KVAPI_RESULT GetDmaState(int* state, int* value) = 0;
    virtual KVAPI_RESULT TxClearFlags(int flags) = 0;
    virtual KVAPI_RESULT GetTxControl(int* control) = 0;
    virtual KVAPI_RESULT SetTxControl(int control) = 0;
    virtual KVAPI_RESULT GetTxPacketOverhead(int* value) = 0;
    virtual KVAPI_RESULT GetExtClkFreq(int* hz) = 0;
    // Has no port argument; SetFailsafeAlivePort is the form that names one. The failsafe
    // configuration and information calls are split in the same way.
    virtual KVAPI_RESULT SetFailsafeAlive() = 0;
    virtual KVAPI_RESULT SetFailsafeAlivePort(int port) = 0;
    virtual KVAPI_RESULT SetFailsafeConfig(uint8_t enable, int timeout) = 0;
    virtual KVAPI_RESULT SetFailsafeConfigPort(int port, uint8_t enable, int timeout) = 0;
    // Gives back the enable flag and the time-out that SetFailsafeConfig takes, plus a separate
    // alive flag that has its own pointer.
    virtual KVAPI_RESULT GetFailsafeInfo(uint8_t* enable, int* timeout, uint8_t* alive) = 0;
    virtual KVAPI_RESULT GetFailsafeInfoPort(int port, uint8_t* enable, int* timeout,
                                             uint8_t* alive) = 0;
    // Subtract this from GetTxFifoSize to find the free room, with both in bytes: a size of 65536
    // and a load of 60000 leave 5536. The size can change through SetTxFifoSize, so do not keep an
    // old value.
    virtual KVAPI_RESULT GetTxFifoLoad(int* bytes) = 0;
    virtual KVAPI_RESULT GetTxFifoSize(int* bytes) = 0;
    virtual KVAPI_RESULT GetTxMaxFifoSize(int* bytes) = 0;
    // Ask GetTxMaxFifoSize for the upper bound before choosing a size.
    virtual KVAPI_RESULT SetTxFifoSize(int bytes) = 0;
    virtual KVAPI_RESULT GetTxFlags(int* flags, int* latched) = 0;
    virtual KVAPI_RESULT SetTxLed(int state) = 0;
    virtual KVAPI_RESULT GetTxReg4Bit30(int* flags, int* stuffing) = 0;
    virtual KVAPI_RESULT SetTxReg4Flags(int flags, int stuffing) = 0;
    virtual KVAPI_RESULT GetTxMode(int* mode, int* stuffing) = 0;
    // Mode and stuffing are always written together. To change just one, read both with GetTxMode
    // and pass the other back unchanged.
    virtual KVAPI_RESULT SetTxMode(int mode, int stuffing) = 0;
    virtual KVAPI_RESULT GetTxReg(uint32_t* value) = 0;
    virtual KVAPI_RESULT GetTxReg44(uint32_t* value) = 0;
    virtual KVAPI_RESULT SetTxRegDefault(uint32_t value) = 0;
    virtual KVAPI_RESULT SetTxReg44(uint32_t value) = 0;
    virtual KVAPI_RESULT SetTxPolarity(int polarity) = 0;
    virtual KVAPI_RESULT SetTxReg4Bit17(int value) = 0;
    virtual KVAPI_RESULT GetTxLoopSource(uint8_t* on, int* port) = 0;
    virtual KVAPI_RESULT SetTxLoopSource(uint8_t on, int port) = 0;
    virtual KVAPI_RESULT TxReset(int kind) = 0;
    // As with RxRead, continue from count rather than from length, so that a partly accepted
    // buffer is neither repeated nor skipped.
    virtual KVAPI_RESULT TxWrite(const uint8_t* buffer, int length, int* count) = 0;

    // Register blocks and asynchronous requests.
    virtual KVAPI_RESULT WriteRegisterList(const std::pair<uint32_t, uint32_t>* pairs,
                                           int count) = 0;
    virtual KVAPI_RESULT ReadRegister(int offset, uint32_t* value) = 0;
    // The mask applies to the word in place, before the shift. With the word 0x12345678, mask
    // 0x0000FF00 and shift 8, the field is 0x56. An unshifted mask such as 0xFF with shift 8 would
    // give 0.
    virtual KVAPI_RESULT ReadRegisterField(int offset, uint32_t mask, int shift,
                                           uint32_t* value) = 0;
    virtual KVAPI_RESULT WriteRegister(int offset, uint32_t value) = 0;
    // Limit the value to the field before the call, because excess bits spill into the neighbours.
    // With the word 0x12345678, mask 0x0000FF00 and shift 8, the value 0xAB gives 0x1234AB78, but
    // 0x1AB gives 0x1235AB78 and so changes bit 16, which lies outside the mask.
    virtual KVAPI_RESULT WriteRegisterMasked(int offset, uint32_t mask, int shift,
                                             uint32_t value) = 0;
    // Keep the request object alive while it is pending. Starting does not mean finishing:
    // completion is learned from WaitAsyncRequest or WaitAnyAsyncRequest.
    virtual KVAPI_RESULT StartAsyncRequest(IXpAsyncIoCtl* request) = 0;
    // A cancelled request may still be on its way out, so wait for it before freeing or reusing
    // the object.
    virtual KVAPI_RESULT CancelAsyncRequest(IXpAsyncIoCtl* request) = 0;
    virtual KVAPI_RESULT WaitAsyncRequest(IXpAsyncIoCtl* request) = 0;
    // The index refers to a position in the vector that was passed, so it is valid only for that
    // vector in that order.
    virtual KVAPI_RESULT WaitAnyAsyncRequest(const std::vector<IXpAsyncIoCtl*>& requests,
                                             int* index) = 0;
    // Works like ReadRegister with a sub-device added at the end.
    virtual KVAPI_RESULT ReadSubDvcRegister(int offset, uint32_t* value, int subDevice) = 0;
    virtual KVAPI_RESULT ReadSubDvcRegisterField(int offset, uint32_t mask, int shift,
                                                 uint32_t* value, int subDevice) = 0;
    // Value and sub-device are both integers side by side. Writing 5 to offset 8 of sub-device 1
    // is (8, 5, 1); reversing the last two writes 1 to sub-device 5.
    virtual KVAPI_RESULT WriteSubDvcRegister(int offset, uint32_t value, int subDevice) = 0;
    virtual KVAPI_RESULT WriteSubDvcRegisterMasked(int offset, uint32_t mask, int shift,
                                                   uint32_t value, int subDevice) = 0;
    // The four forms repeat for the GPS, modulator, RF, receive and transmit blocks. Offsets are
    // relative to the block, so offset 8 here and offset 8 in ReadRfRegister are different
    // registers.
    virtual KVAPI_RESULT ReadGpsRegister(int offset, uint32_t* value) = 0;
    virtual KVAPI_RESULT ReadGpsRegisterField(int offset, uint32_t mask, int shift,
                                              uint32_t* value) = 0;
    // Replaces the whole word. Use WriteGpsRegisterMasked when other fields in the same word must
    // keep their values; this choice applies to the other blocks as well.
    virtual KVAPI_RESULT WriteGpsRegister(int offset, uint32_t value) = 0;
    virtual KVAPI_RESULT WriteGpsRegisterMasked(int offset, uint32_t mask, int shift,
                                                uint32_t value) = 0;
    virtual KVAPI_RESULT ReadModRegister(int offset, uint32_t* value) = 0;
    virtual KVAPI_RESULT ReadModRegisterField(int offset, uint32_t mask, int shift,
                                              uint32_t* value) = 0;
    virtual KVAPI_RESULT WriteModRegister(int offset, uint32_t value) = 0;
    virtual KVAPI_RESULT WriteModRegisterMasked(int offset, uint32_t mask, int shift,
                                                uint32_t value) = 0;
    virtual KVAPI_RESULT ReadRfRegister(int offset, uint32_t* value) = 0;
    virtual KVAPI_RESULT ReadRfRegisterField(int offset, uint32_t mask, int shift,
                                             uint32_t* value) = 0;
    virtual KVAPI_RESULT WriteRfRegister(int offset, uint32_t value) = 0;
    virtual KVAPI_RESULT WriteRfRegisterMasked(int offset, uint32_t mask, int shift,
                                               uint32_t value) = 0;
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

    // Network-device services, block transfers and the rest.
    virtual KVAPI_RESULT ManufExecuteTest(int command, int argument, int flags, int* code) = 0;
    virtual KVAPI_RESULT ManufGetApplication(int* application) = 0;
    // The counter is 64 bits wide and is chosen by number, separately for each network port.
    virtual KVAPI_RESULT GetNwCounter(int port, int counter, int64_t* value) = 0;
    virtual KVAPI_RESULT ReadPhyRegister(int port, int reg, uint32_t* value) = 0;
    // Describes the transfer without starting it: StartBlockTransfer takes no arguments, so it has
    // to rely on what was set up here. The usual order is set up, start, then WaitBlockTransfer or
    // a look at GetBlockTransferStatus.
    virtual KVAPI_RESULT SetupBlockTransfer(int offset, uint32_t mask, int count) = 0;
    virtual KVAPI_RESULT GetBlockTransferStatus(uint32_t* mask) = 0;
    virtual KVAPI_RESULT StartBlockTransfer() = 0;
    virtual KVAPI_RESULT StartBlockTransfer2() = 0;
    /// A time-out of -1 waits without limit.
    virtual KVAPI_RESULT WaitBlockTransfer(int timeoutMs) = 0;
    virtual KVAPI_RESULT ManufSetApplication(int application, int flags) = 0;
    virtual KVAPI_RESULT SetPowerMode(uint8_t mode) = 0;
    virtual KVAPI_RESULT WritePhyRegister(int port, int reg, uint32_t value) = 0;
    virtual KVAPI_RESULT RebootDevice(int value) = 0;
    // Sends raw bytes and receives raw bytes. The reply has no other size argument, so set
    // replyLength to the buffer's size before the call.
    virtual KVAPI_RESULT RegisterCmd(const uint8_t* request, int length, uint8_t* reply,
                                     int* replyLength) = 0;
    virtual KVAPI_RESULT ManufUploadFirmware(int flags, const uint8_t* data, int length,
                                             int* progress) = 0;
    // Unlike TxWrite, this gives no count, so a caller cannot learn of a partial transfer and has
    // the result alone to go by. TxLoopbackRead is the same in the other direction.
    virtual KVAPI_RESULT RxLoopbackWrite(const uint8_t* data, int length) = 0;
    virtual KVAPI_RESULT TxLoopbackRead(uint8_t* buffer, int length) = 0;
    // A separate operation from SetAntPower, which belongs to the requests of the demodulation
    // service. Calling one does not stand in for the other.
    virtual KVAPI_RESULT SetAntPowerReg(int on) = 0;
    // Has no channel argument, although the other IpTx operations after the attach take one, so
    // the id from IpTxAttach cannot be passed here.
    virtual KVAPI_RESULT IpTxWrite(const uint8_t* data, int length) = 0;
    virtual KVAPI_RESULT SetNwBypass(uint8_t on) = 0;

    /// Exclusive use of the whole device: command 1 acquires, 2 releases, 3, 4 probes.
    virtual KVAPI_RESULT DeviceExclusiveAccess(int command, int value) = 0;

    // Per-port receive and transmit operations the channels use beyond the ones above;
    // families that have them override these.
    virtual KVAPI_RESULT GetSdiRxMode(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetSdiRxMode(int) { return KVAPI_E_NOT_SUPPORTED; }
    /// Packet size (or line-standard code), invalid bytes, clock detect, lock, rate OK,
    /// inversion.
    virtual KVAPI_RESULT GetRxLinkStatus(int*, int*, int*, int*, int*, int*)
    {
        // None of the six outputs is written on this path, so variables the caller left
        // uninitialised stay that way.
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT SetRxOption(int) { return KVAPI_E_NOT_SUPPORTED; }
    /// The receiver's auxiliary value.
    virtual KVAPI_RESULT GetRxAuxValue(int*) { return KVAPI_E_NOT_SUPPORTED; }
    /// Port (0-based), out lock and second flag of the port's genlock reference.
    virtual KVAPI_RESULT GetGenRefStatus(int, int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetRxLoopback(uint8_t) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT QueryRxValue(int, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT QueryPortState(int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetTxMaxPendingBytes(int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetTxExtTsRate(int*) { return KVAPI_E_NOT_SUPPORTED; }
    // The getter and SetSdiTxMode both carry two values, so read the pair first when only one of
    // them is to change.
    virtual KVAPI_RESULT GetSdiTxMode(int*, int*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetSdiTxMode(int, int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT TxLedControl(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetTxRateP(uint32_t*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetTxRateQ(uint32_t*) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTxRateP(uint32_t) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTxRateQ(uint32_t) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetSpiOption(int) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetSpiClkCtrl0(uint32_t) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetSpiClkCtrl1(uint32_t) { return KVAPI_E_NOT_SUPPORTED; }
    /// 32-bit phase increment of the 378 MHz accumulator.
    virtual KVAPI_RESULT SetSpiClkNco(uint32_t) { return KVAPI_E_NOT_SUPPORTED; }
    // Takes no arguments, so it can act only on what the SetSpiClk setters stored before; call it
    // last. For the increment, the output is 378 MHz times increment / 2^32: 27 MHz is one
    // fourteenth of 378 MHz, so the increment is 4294967296 / 14, or 306783378 after truncation.
    virtual KVAPI_RESULT ApplySpiClk() { return KVAPI_E_NOT_SUPPORTED; }

    // Modulator operations of the output channels beyond the slots above.
    /// The modulator's sample clock: 1600 or 2400.
    virtual KVAPI_RESULT GetSampleClockMhz(int* mhz) = 0;
// Turns one list entry into one pure declaration. The parameter list arrives in its own
// parentheses, so its commas do not split the macro argument: X(SetPllAB, (int, int)) becomes
// virtual KVAPI_RESULT SetPllAB(int, int) = 0.
#define KV_HAL_DECLARE_PURE(name, params) virtual KVAPI_RESULT name params = 0;
    // Expands the whole list, so an entry added there becomes a new pure operation here and needs
    // a body in KvHal or in each family. The helper macro is undefined straight afterwards to keep
    // it from reaching files that include this header.
    KV_HAL_MOD_OUTPUT_OPS(KV_HAL_DECLARE_PURE)
#undef KV_HAL_DECLARE_PURE
};

} // namespace Kvapi
