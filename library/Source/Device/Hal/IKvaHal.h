// The family interface of the classic cards: what only the card driver offers, for the card
// device object, the multi-device HAL and the frame-based and matrix channels. KvaHal
// implements it; the other families do not, so callers reach it by a dynamic cast.
//
// Conventions as IKvHal: a KVAPI_RESULT, out parameters written on success only, the own
// port unless a port is given (-1 standing for the own port where an operation says so).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

/// The device-information record every card node answers.
struct KvaDeviceInfo
{
    uint16_t m_PciDeviceId = 0;
    uint16_t m_PciVendorId = 0;
    uint16_t m_PciSubsystemId = 0;
    uint16_t m_PciSubsystemVendorId = 0;
    int32_t m_PciBus = 0;
    int32_t m_PciSlot = 0;
    int32_t m_TypeNumber = 0;
    int32_t m_SubDvcIndex = 0;
    int32_t m_HardwareRevision = 0;
    int32_t m_FirmwareVersion = 0;
    int32_t m_FirmwareVariant = 0;
    int32_t m_LastFirmwareVersion = 0;  // -1 when the driver does not know it
    int64_t m_SerialNumber = 0;
    int32_t m_Extra[4] = {};
};
static_assert(sizeof(KvaDeviceInfo) == 64);
static_assert(offsetof(KvaDeviceInfo, m_SubDvcIndex) == 20);
static_assert(offsetof(KvaDeviceInfo, m_LastFirmwareVersion) == 36);
static_assert(offsetof(KvaDeviceInfo, m_SerialNumber) == 40);

/// A port's timing, with both video standards in library codes; mode 0 to 2.
struct KvaPortTiming
{
    int32_t m_Word0 = 0;
    int32_t m_Mode = 0;
    int32_t m_VidStd = 0;
    int32_t m_VidStd2 = 0;
    int32_t m_Word4 = 0;
    int32_t m_Word5 = 0;
};
static_assert(sizeof(KvaPortTiming) == 24);

/// One entry of a port's table; the code is 1, 2, 3 or 0.
struct KvaPortTableEntry
{
    static constexpr int MaxData = 24;
    int32_t m_Id = 0;
    uint8_t m_Flag = 0;
    int32_t m_Value = 0;
    int32_t m_Code = 0;
    int32_t m_DataLength = 0;
    uint8_t m_Data[MaxData] = {};
};
static_assert(sizeof(KvaPortTableEntry) == 44);
static_assert(offsetof(KvaPortTableEntry, m_Data) == 20);

/// A DMA record of the port group: reply words 0-1, 2 and 4-5.
struct KvaDmaRecord
{
    uint64_t m_A = 0;
    uint32_t m_B = 0;
    uint64_t m_C = 0;
};

/// A transfer as the frame-based channels describe it; the HAL converts it to the driver's.
struct DmaTransferDesc
{
    uint64_t m_Word0 = 0;
    uint32_t m_Word2 = 0;
    uint32_t m_Word3 = 0;
    int32_t m_Type = 0;   // 0 to 6
    int32_t m_Unit = 32;  // 32, 64, 128 or 256
    int32_t m_Mode = 0;   // 0 to 4
    int32_t m_Order = 1;  // 1 to 3
    int32_t m_Kind = 0;   // 0 to 4
    uint32_t m_Word9 = 0;
    uint32_t m_Word10 = 0;
};

constexpr int KvaAvListMax = 64;
constexpr int KvaAncCaptureMax = 4096;

class IKvaHal : public IInterface
{
public:
    virtual ~IKvaHal() = default;

    virtual KVAPI_RESULT GetNumSubDevices(int* count) = 0;
    virtual KVAPI_RESULT AllSubDevicesPresent(int* present) = 0;
    virtual KVAPI_RESULT ClearCounterRegister() = 0;
    virtual KVAPI_RESULT GetDeviceInfo(KvaDeviceInfo* info) = 0;
    virtual KVAPI_RESULT GetDeviceState(uint32_t* state) = 0;
    virtual KVAPI_RESULT GetGenlockStatus(int* state, int* vidStd) = 0;
    virtual KVAPI_RESULT GetSecondDriverVersion(int* major, int* minor, int* patch,
                                                int* build) = 0;
    virtual KVAPI_RESULT GetPortTiming(KvaPortTiming* timing) = 0;
    virtual KVAPI_RESULT SetPortTiming(const KvaPortTiming& timing) = 0;
    /// The length is the buffer size in and the reply length out.
    virtual KVAPI_RESULT DevDataExchange(const uint8_t* data, int dataLength, uint8_t* buffer,
                                         int* length, int extra) = 0;
    virtual KVAPI_RESULT DevDataRead(int value, uint8_t* buffer, int* length, int extra) = 0;
    virtual KVAPI_RESULT GetDevStatusWords(uint32_t words[4]) = 0;
    virtual KVAPI_RESULT SetDevValue() = 0;
    virtual KVAPI_RESULT SetDevValuePort(int port) = 0;
    /// The pair is {video standard, 0}.
    virtual KVAPI_RESULT GetPortVidStd(int port, int vidStd[2], uint32_t* value1,
                                       uint32_t* value2, int* linkCode) = 0;
    /// The port's AV list (at most KvaAvListMax entries).
    virtual KVAPI_RESULT GetPortAvList(int port, std::vector<int>* list) = 0;
    /// Up to size bytes (at most KvaAncCaptureMax) of the port's ANC capture; the length
    /// out is the bytes captured.
    virtual KVAPI_RESULT ReadAncCapture(int port, uint8_t* buffer, int size, int* length) = 0;
    virtual KVAPI_RESULT GetDmaByteCount(uint32_t* count) = 0;
    virtual KVAPI_RESULT PortStdAccess(int kind, int value) = 0;
    virtual KVAPI_RESULT GetPortStd(int* vidStd) = 0;
    virtual KVAPI_RESULT SetPortStd(int vidStd) = 0;
    virtual KVAPI_RESULT GetPortStdValue(uint32_t* value) = 0;
    virtual KVAPI_RESULT SetPortStdValue(int value) = 0;
    virtual KVAPI_RESULT GetPortModes(int port, std::vector<int>* modes) = 0;
    virtual KVAPI_RESULT SetPortModes(int port, const std::vector<int>& modes) = 0;
    virtual KVAPI_RESULT GetPortTable(int port, std::vector<KvaPortTableEntry>* table) = 0;
    virtual KVAPI_RESULT GetDmaRecord(int value, KvaDmaRecord* record) = 0;
    virtual KVAPI_RESULT DmaQuery(int port, uint8_t out[8], int value) = 0;
    virtual KVAPI_RESULT DmaQueryEx(int port, uint64_t* a, int value, uint64_t* b, uint64_t* c,
                                    uint64_t* d, uint32_t* e) = 0;

    // Receive and general register words, frame-buffer FIFO and control.
    virtual KVAPI_RESULT SetFrmBufRxPolarity(int polarity) = 0;
    virtual KVAPI_RESULT SetFrmBufTxPolarity(int polarity) = 0;
    virtual KVAPI_RESULT SetFrmBufRxControl(int control) = 0;
    virtual KVAPI_RESULT GetRxBit27(bool* set) = 0;
    virtual KVAPI_RESULT GetRxField25(int* value) = 0;
    virtual KVAPI_RESULT SetFrmBufTxControl(int control) = 0;
    virtual KVAPI_RESULT GetFrmBufFifoLoad(int* load) = 0;
    virtual KVAPI_RESULT GetDmaValueB(int* value) = 0;
    virtual KVAPI_RESULT GetFrmBufMaxFifoSize(int* size) = 0;
    virtual KVAPI_RESULT SetFrmBufFifoSize(int size) = 0;
    /// ASI data between a host buffer and the port's FIFO by DMA; the size is the bytes
    /// asked in and the bytes moved out.
    virtual KVAPI_RESULT FifoDmaRead(uint8_t* buffer, int* size) = 0;
    virtual KVAPI_RESULT FifoDmaWrite(const uint8_t* buffer, int* size) = 0;
    virtual KVAPI_RESULT GetGenCtrlNibble(int* value) = 0;
    virtual KVAPI_RESULT SetGenCtrlNibble(int value) = 0;
    virtual KVAPI_RESULT SetGenCtrlBit4(bool set) = 0;
    virtual KVAPI_RESULT SetGenReg4Bit0() = 0;
    virtual KVAPI_RESULT SetGenCtrlMode(int mode) = 0;
    virtual KVAPI_RESULT ClearGenReg8() = 0;
    virtual KVAPI_RESULT GetGenReg8(uint32_t* value) = 0;
    virtual KVAPI_RESULT GetGenRegs16(uint32_t words[2]) = 0;
    virtual KVAPI_RESULT GetRxBit0(int* mode) = 0;
    virtual KVAPI_RESULT SetRxBit0(int mode) = 0;
    virtual KVAPI_RESULT SetRxBit1(bool set) = 0;
    virtual KVAPI_RESULT SetRxBit2(bool set) = 0;
    virtual KVAPI_RESULT SetRxBit3(bool set) = 0;
    virtual KVAPI_RESULT GetRxNibble4(int* value) = 0;
    virtual KVAPI_RESULT SetRxCtrlMode(int mode) = 0;
    virtual KVAPI_RESULT GetRxBit10(bool* set) = 0;
    virtual KVAPI_RESULT GetRxBit9(bool* set) = 0;
    virtual KVAPI_RESULT GetRxNcoWord(uint32_t* value) = 0;
    virtual KVAPI_RESULT GetRxField15(int* value) = 0;
    virtual KVAPI_RESULT SetRxField15(int value) = 0;
    virtual KVAPI_RESULT ClearRxReg4Bit0() = 0;
    virtual KVAPI_RESULT ClearRxReg4Bit1() = 0;
    /// Ors the mode read into the caller's value.
    virtual KVAPI_RESULT GetRxModeBits(int* mode) = 0;
    virtual KVAPI_RESULT SetRxModeBits(int mode) = 0;
    virtual KVAPI_RESULT SetRxBit26(bool set) = 0;
    virtual KVAPI_RESULT SetRxBit27(bool set) = 0;
    virtual KVAPI_RESULT GetRxNcoFreq(int64_t* hz) = 0;
    virtual KVAPI_RESULT SetRxNcoFreq(int64_t hz) = 0;
    virtual KVAPI_RESULT SetRxRegA(int selector, uint32_t value) = 0;
    virtual KVAPI_RESULT SetRxRegB(int selector, uint32_t value) = 0;
    virtual KVAPI_RESULT SetRxRegC(int selector, uint32_t value) = 0;
    virtual KVAPI_RESULT SetRxRegD(int selector, uint32_t low, uint32_t high) = 0;
    virtual KVAPI_RESULT SetRxPairA(uint32_t low, bool bit16) = 0;
    virtual KVAPI_RESULT SetRxPairB(uint32_t low, uint32_t high) = 0;
    virtual KVAPI_RESULT SetRxPairC(uint32_t low, uint32_t high) = 0;
    virtual KVAPI_RESULT SetRxPairD(uint32_t low, uint32_t high) = 0;
    virtual KVAPI_RESULT SetRxPairE(uint32_t low, uint32_t high) = 0;
    virtual KVAPI_RESULT RxIndirectRead(int address, uint16_t* value) = 0;
    virtual KVAPI_RESULT RxIndirectWrite(int address, uint16_t value) = 0;

    // The DMA engine.
    virtual KVAPI_RESULT DmaSetValueE(int value) = 0;
    virtual KVAPI_RESULT DmaConfigure(uint64_t value, uint8_t flagA, uint8_t flagB, int valueC,
                                      int valueD, int valueE, uint8_t flagF) = 0;
    virtual KVAPI_RESULT DmaStop() = 0;
    virtual KVAPI_RESULT DmaGetFrameCounter(uint8_t out[8]) = 0;
    virtual KVAPI_RESULT DmaGetPairs(int a, int b, uint8_t out1[8], uint8_t out2[8]) = 0;
    virtual KVAPI_RESULT DmaSetValue64(uint64_t value) = 0;
    /// The length is the bytes asked in and the bytes moved out.
    virtual KVAPI_RESULT DmaReadChunk(uint64_t cardOffset, int* length,
                                      const DmaTransferDesc& desc) = 0;
    virtual KVAPI_RESULT DmaWriteChunk(uint64_t cardOffset, int* length,
                                       const DmaTransferDesc& desc) = 0;
    virtual KVAPI_RESULT DmaGetStatus(int* vidStd, int* value) = 0;
    virtual KVAPI_RESULT DmaPrepare(const DmaTransferDesc& desc, int* value) = 0;

    // Messages and log.
    virtual KVAPI_RESULT MsgReset() = 0;
    /// The buffer holds 256 bytes.
    virtual KVAPI_RESULT MsgRead(uint8_t* buffer, int value1, int value2, int* length) = 0;
    virtual KVAPI_RESULT MsgWrite(const uint8_t* data, int length, uint8_t flag) = 0;
    virtual KVAPI_RESULT ReadDeviceLog(int value, uint8_t* buffer, int bufferSize,
                                       int* length) = 0;

    // SPI flash memories.
    virtual KVAPI_RESULT FlashSetWriteProtect(int flash, uint8_t on) = 0;
    virtual KVAPI_RESULT FlashErase(int flash, int start, int length) = 0;
    virtual KVAPI_RESULT FlashAccess(int flash, int kind) = 0;
    virtual KVAPI_RESULT FlashGetProperties(int flash, uint32_t* a, uint32_t* b,
                                            uint32_t* c) = 0;
    virtual KVAPI_RESULT FlashRead(int flash, uint8_t* buffer, int address, int length) = 0;
    virtual KVAPI_RESULT FlashWrite(int flash, const uint8_t* data, int address, int length) = 0;

    virtual KVAPI_RESULT SetTxSyncMode(const std::vector<int>& ports, int mode) = 0;

    // The on-board encoder of the own port.
    /// One firmware message; the reply length is the room in and the bytes received out. A
    /// reply longer than the room is KVAPI_E_DEV_DRIVER.
    virtual KVAPI_RESULT EncMessage(const uint8_t* request, int requestLength, uint8_t* reply,
                                    int* replyLength, int timeoutMs) = 0;
    /// The encoder state (0 and 4 booting, 2 no power, 3 fan failure, 5 ready) and three
    /// further status values.
    virtual KVAPI_RESULT GetEncStatus(int* state, int* status1, int* status2, int* status3) = 0;
    virtual KVAPI_RESULT ResetEnc() = 0;
    /// Code 1 acquires the own port's encoder, 2 releases it, 3 asks for the given port; a
    /// busy encoder is KVAPI_E_IN_USE, another code KVAPI_E_NOT_SUPPORTED.
    virtual KVAPI_RESULT EncAccess(int code, int port) = 0;
    /// A library video-standard code.
    virtual KVAPI_RESULT SetEncVidStd(int vidStd) = 0;
    virtual KVAPI_RESULT GetEncSourcePort(int* port) = 0;
    virtual KVAPI_RESULT SetEncSourcePort(int port) = 0;
    /// One entry per audio pair the driver reports: 1, 2 (pass-through) or 0; port -1 is the
    /// own port.
    virtual KVAPI_RESULT GetAudPairModes(int port, std::vector<int>* modes) = 0;
    /// At most 8 entries, each sent as 1, 2 or 0 (any other value).
    virtual KVAPI_RESULT SetAudPairModes(int port, const std::vector<int>& modes) = 0;
};

} // namespace Kvapi
