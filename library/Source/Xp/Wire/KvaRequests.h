// Requests of the classic card driver ("/dev/Kva<N>"): the request codes of types 0xBB (the
// request and the reply share one buffer from offset 0) and 0xBC (behind the size header),
// the command numbers of the groups and the byte layouts of the requests and replies.
// Little-endian; every layout is the same in 32- and 64-bit builds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Xp/Wire/Ioctl.h"

namespace KvWire {

enum KvaCode : uint32_t {
    KvaDeviceInfo40 = 0x8028BB51,
    KvaDriverVersion = 0x8010BB53,
    KvaDriverVersionAlt = 0xC010BB53,  ///< on the "/dev/Kva9xx<N>" nodes
    KvaI2c = 0xC218BB54,
    KvaMapRegs = 0xC010BB55,
    KvaUnmapRegs = 0xC010BB56,
    KvaEventWait = 0x800CBB57,
    KvaEventRegister = 0x4004BB58,
    KvaEventUnregister = 0x0000BB58,
    KvaDmaRead = 0xC018BB5A,
    KvaTxWrite = 0xC018BB5B,
    KvaSharedBuf = 0xC030BB5C,
    KvaTxGroup = 0xC010BB60,
    KvaRxGroup = 0xC00CBB61,
    KvaNwGroup = 0xC010BB62,
    KvaIpTx = 0xC060BB63,
    KvaIpRx = 0xC0D0BB64,
    KvaDriverOption = 0xC008BB68,
    KvaNwDriverVersion = 0x8010BB69,
    KvaDeviceState = 0x8004BB6C,
    KvaPowerMode = 0xC004BB6D,
    KvaGenlockStatus = 0x8008BB6F,
    KvaDeviceInfo48 = 0x8030BB70,
    KvaDeviceInfoOld64 = 0x8040BB75,
    KvaGenlockControl = 0xC008BB76,
    KvaDeviceInfo64 = 0x8040BB7B,
    KvaIntProperty = 0xC058BB7E,
    KvaTextProperty = 0xC064BB7F,
    KvaHdmi = 0xC090BB81,

    KvaVpd = 0xC024BC52,
    KvaIoConfigRead = 0xC008BC5D,
    KvaIoConfigWrite = 0xC008BC5E,
    KvaPort = 0xC588BC5F,
    KvaDma = 0xC198BC6B,
    KvaMessage = 0xC110BC74,
    KvaPortModeLog = 0xD004BC77,
    KvaPortStd = 0xC00CBC78,
    KvaDevData = 0xC014BC79,
    KvaSpiFlash = 0xC014BC7A,
    KvaDmaOwner = 0xC00CBC7C,
    KvaRfParams = 0xC020BC7D,
    KvaTableProperty = 0xC060BC80,
    KvaEncoder = 0xC014BC83,
};

static_assert(KvaEventWait == ClassicEventWaitCode);
static_assert(IoctlType(KvaDeviceInfo64) == ClassicIoctlType &&
              IoctlType(KvaVpd) == ClassicSizedIoctlType);

/// Claims of the access commands: 1 and 3 acquire, 2 releases (DMA ownership also 4).
enum KvaClaimKind : uint32_t { KvaAcquire = 1, KvaRelease = 2, KvaAcquirePort = 3 };

namespace KvaI2cCmd { enum : uint32_t { Lock = 1, Unlock = 2, Read = 3, Write = 4, WriteRead = 5 }; }
namespace KvaVpdCmd { enum : uint32_t { Read = 1, Write = 2, Delete = 3, RawRead = 4, RawWrite = 5 }; }
namespace KvaPortCmd { enum : uint32_t { Access = 1, DmaState = 2, GetTiming = 4, SetTiming = 5, VidStd = 6, DmaRecord = 8, Table = 9, DeviceAccess = 10, AvList = 11, AncCapture = 12 }; }
/// Reply of {AvList}: a count, then the entries; of {AncCapture}: a byte count, then the
/// captured bytes.
struct KvaAvListReply { uint32_t m_count; int32_t m_entries[64]; };
struct KvaAncCaptureReply { uint32_t m_length; uint8_t m_bytes[4096]; };
/// Whole-device access {DeviceAccess, 0, kind}: 1 acquire, 2 release, 3 and 4 probe (refused
/// with DRV_E_IN_USE while another file holds the device).
namespace KvaDmaCmd {
enum : uint32_t {
    Query = 1, Stop = 4, FrameCounter = 5, SetValueE = 8, FifoLoad = 10, ValueB = 11,
    MaxFifoSize = 12, SetFifoSize = 13, Control = 14, Status = 15, Prepare = 16,
    SetValue64 = 20, Pairs = 21, Configure = 24, QueryEx = 25, WriteChunk = 27, ReadChunk = 28,
};
}
namespace KvaMsgCmd { enum : uint32_t { Write = 1, Read = 2, Reset = 3 }; }
namespace KvaModeLogCmd { enum : uint32_t { LogRead = 2, ModesRead = 3, ModesWrite = 4 }; }
namespace KvaPortStdCmd { enum : uint32_t { Access = 0, GetValue = 1, SetValue = 2, GetStd = 3, SetStd = 4 }; }
namespace KvaDevDataCmd { enum : uint32_t { Exchange = 0, Read = 1, Status = 2, Select = 3 }; }
namespace KvaFlashCmd { enum : uint32_t { Access = 0, WriteProtect = 1, Properties = 3, Erase = 4, Read = 5, Write = 6 }; }
namespace KvaTxCmd { enum : uint32_t { GetFlags = 1, ClearFlags = 2, FailsafeConfig = 3, FailsafeAlive = 4, FailsafeInfo = 5 }; }
namespace KvaRxCmd { enum : uint32_t { GetFlags = 1, ClearFlags = 2, TsRate = 3, LoopStatus = 4 }; }
namespace KvaNwCmd { enum : uint32_t { Mac = 1, GetSpeed = 2, SetSpeed = 3, Link = 4, LinkControl = 5, PhyRead = 6, PhyWrite = 7, Counter = 8, Bypass = 9 }; }
namespace KvaIpTxCmd { enum : uint32_t { Attach = 1, ClearFlags = 2, Detach = 3, GetFlags = 4, Reset = 5, TxControl = 6, SetIpPars = 7, Write = 8 }; }
/// The on-board encoder of a port: firmware messages, its state, reset, exclusive access
/// (claim kinds 1 to 3) and the video-standard, source-port and audio pair-mode settings.
namespace KvaEncCmd {
enum : uint32_t {
    Message = 1, Status = 2, Reset = 3, Access = 4, SetVidStd = 5, GetSourcePort = 6,
    SetSourcePort = 7, GetPairModes = 8, SetPairModes = 9,
};
}
namespace KvaIpRxCmd {
enum : uint32_t {
    Attach = 1, ClearFlags = 2, Detach = 3, GetFlags = 4, Reset = 5, RxControl = 6, Status = 7,
    TsRate = 8, RxMode = 9, Statistics = 14, SetBuffer = 15, SetIpPars = 16, GetIpPars = 17,
    SrcFilter = 18,
};
}

inline constexpr uint32_t KvaNameField = 52;     ///< property names: at most 49 characters
inline constexpr uint32_t KvaMaxNameLength = 49;
/// The device-level integer property that all sub-device nodes of one card answer alike.
inline constexpr const char* KvaBoardIdProperty = "BOARD_ID";
inline constexpr uint32_t KvaMaxKeyword = 15;    ///< VPD keywords
inline constexpr uint32_t KvaMaxI2c = 512;
inline constexpr uint32_t KvaMaxMessage = 256;
inline constexpr uint32_t KvaMaxLog = 4096;
inline constexpr uint32_t KvaMaxModes = 16;
inline constexpr uint32_t KvaMaxPortTable = 32;
inline constexpr uint32_t KvaMaxSetModes = 8;
inline constexpr uint32_t KvaFilterChunk = 4;
/// An encoder message: request bytes after the head, reply bytes after the reply's length.
inline constexpr uint32_t KvaMaxEncMessage = 128 * 1024;
inline constexpr uint32_t KvaMaxEncPairs = 16;
inline constexpr uint32_t KvaMaxSetEncPairs = 8;

#pragma pack(push, 1)

struct KvaHead
{
    uint32_t m_command;
    int32_t m_port;
};

/// The claims: port, port-standard, flash and whole-device access and DMA ownership.
struct KvaClaimRequest
{
    uint32_t m_command;  ///< the group's access command (0 for DMA ownership)
    int32_t m_unit;      ///< port, flash or value; 0 for the whole device
    uint32_t m_kind;     ///< KvaClaimKind
};

/// What follows the head of a shared-buffer request: create (1) uses every word, release
/// (4) the first four.
struct KvaSharedBufArgs
{
    int32_t m_channel;
    uint32_t m_kind;      ///< 1, 3 or 0
    uint32_t m_reserved[2];
    uint32_t m_mode;
    uint32_t m_reserved2;
    uint64_t m_address;   ///< the host buffer
    uint32_t m_size;
    uint32_t m_reserved3;
};

struct KvaSharedBufRequest
{
    KvaHead m_head;
    KvaSharedBufArgs m_args;
};

/// What follows the head of an IP transmit or receive command: the channel and the
/// command's words.
struct KvaIpCommandArgs
{
    int32_t m_channel;
    uint32_t m_words[7];
};

struct KvaIpCommand
{
    KvaHead m_head;
    KvaIpCommandArgs m_args;
};

/// The head of an IP transmit write; the data follow.
struct KvaIpTxWriteHead
{
    KvaHead m_head;
    uint32_t m_length;
};

/// The receive parameters of an IP receive channel (command SetIpPars).
struct KvaIpRxParsRequest
{
    KvaHead m_head;
    int32_t m_channel;
    uint8_t m_ip[16];
    uint16_t m_port;
    uint8_t m_reserved0[18];
    int32_t m_vlan;
    uint8_t m_ip2[16];
    uint16_t m_port2;
    uint8_t m_reserved1[18];
    int32_t m_vlan2;
    int32_t m_mode;
    int32_t m_fecLayout;
    int32_t m_protocol;
    int32_t m_fecKind;
    uint16_t m_filterCounts[2];
    int32_t m_vidStd;
    int32_t m_profile;
    int32_t m_maxBitrate;
};

/// What the receive engine detected (command GetIpPars).
struct KvaIpRxParsReply
{
    uint32_t m_protocol;
    uint32_t m_fecRows;
    uint32_t m_fecColumns;
    uint32_t m_tpPerIp;
    uint32_t m_vidStd;
};

struct KvaMapRequest
{
    uint32_t m_section;
    uint32_t m_kind;
    uint64_t m_address;  ///< 0 in the first request
};

/// Reply of map and unmap. The address word at 8 is read with the reserved word after it
/// as one 64-bit address, so that a 64-bit process keeps its whole pointer.
struct KvaMapReply
{
    uint32_t m_state;    ///< 1: the caller maps (or unmaps) m_length and asks again
    uint32_t m_length;
    uint64_t m_address;
};

struct KvaUnmapRequest
{
    uint32_t m_section;
    uint32_t m_kind;
};

struct KvaTransfer
{
    int32_t m_port;
    uint32_t m_kind;    ///< 0 plain; 5 ASI FIFO read, 6 ASI FIFO write
    uint64_t m_buffer;
    uint32_t m_length;
    int32_t m_caller;   ///< -1 for the ASI FIFO kinds, else 0
};
enum KvaTransferKind : uint32_t { KvaFifoDmaReadKind = 5, KvaFifoDmaWriteKind = 6 };

struct KvaPropRequest
{
    int32_t m_typeNumber;
    int32_t m_subDevice;
    int32_t m_word3;
    int32_t m_word4;
    int32_t m_word5;
    int32_t m_port;
    char m_name[KvaNameField];
    uint32_t m_six;    ///< 6
    uint32_t m_eight;  ///< 8
    uint32_t m_zero;
};

struct KvaPropReply
{
    uint32_t m_reserved[2];
    int64_t m_value;
};

struct KvaTextPropReply
{
    uint32_t m_reserved;
    char m_text[96];
};

struct KvaTablePropRequest
{
    int32_t m_typeNumber;
    int32_t m_subDevice;
    int32_t m_zero[2];
    int32_t m_word5;
    int32_t m_port;
    char m_name[KvaNameField];
    uint32_t m_capacity;
    uint32_t m_six;
    uint32_t m_eight;
    uint32_t m_zero2;
};

struct KvaTablePropReplyHead
{
    uint32_t m_count;
    uint32_t m_reserved;  ///< the 16-byte entries follow
};

struct KvaVpdRequest
{
    uint32_t m_command;
    uint32_t m_sections;
    uint32_t m_keywordLength;
    char m_keyword[16];
    uint32_t m_flags;    ///< write flags (bits 0 and 1 swapped), else 0
    uint32_t m_length;   ///< read capacity or write length; the data follow
};

struct KvaVpdRawRequest
{
    uint32_t m_command;
    uint32_t m_offset;
    uint32_t m_length;  ///< raw write data follow
};

struct KvaI2cRequest
{
    uint32_t m_command;
    int32_t m_port;
    uint32_t m_a;  ///< time-out (lock), address (read, write), write address (write-read)
    uint32_t m_b;  ///< length (read, write), read address (write-read)
};

struct KvaI2cWriteRead
{
    uint32_t m_command;
    int32_t m_port;
    uint32_t m_writeAddress;
    uint32_t m_readAddress;
    uint32_t m_writeLength;
    uint32_t m_readLength;  ///< write data follow
};

struct KvaEventReply
{
    uint32_t m_type;  ///< 1, 2 or 4
    uint32_t m_value;
    uint32_t m_extra;
};

/// The driver's transfer descriptor.
struct KvaDmaDesc
{
    uint64_t m_word0;
    uint32_t m_word2;
    uint32_t m_word3;
    uint32_t m_type;
    uint8_t m_unitCode;
    uint8_t m_pad0[3];
    uint8_t m_flag;
    uint8_t m_pad1[3];
    uint32_t m_mode;
    uint8_t m_orderCode;
    uint8_t m_pad2[3];
    uint32_t m_kind;
    uint32_t m_word9;
};

struct KvaDmaChunkRequest
{
    KvaHead m_head;
    KvaDmaDesc m_desc;
    uint32_t m_pad;
    uint32_t m_extra;
    uint32_t m_pad2;
    uint64_t m_cardOffset;
    uint32_t m_length;
    uint32_t m_pad3;
};

struct KvaTiming
{
    int32_t m_word0;
    uint32_t m_mode;
    uint32_t m_vidStd;
    uint32_t m_vidStd2;
    int32_t m_word4;
    int32_t m_word5;
};

struct KvaPortTableEntry
{
    int32_t m_id;
    uint32_t m_flag;
    int32_t m_value;
    int32_t m_code;  ///< 1, 2 or -1
    uint32_t m_dataLength;
    uint8_t m_data[24];
};

struct KvaPortTableReply
{
    uint32_t m_count;
    KvaPortTableEntry m_entries[KvaMaxPortTable];
};

struct KvaMsgWrite
{
    KvaHead m_head;
    uint8_t m_data[KvaMaxMessage];
    uint32_t m_length;
    uint32_t m_flag;
};

struct KvaMsgReply
{
    uint8_t m_data[KvaMaxMessage];
    uint32_t m_length;
};

struct KvaLogReply
{
    uint32_t m_length;
    uint8_t m_data[KvaMaxLog];
};

struct KvaModesReply
{
    uint32_t m_count;
    int32_t m_modes[KvaMaxModes];
};

struct KvaModesWrite
{
    KvaHead m_head;
    uint32_t m_count;
    int32_t m_indices[KvaMaxSetModes];
    int32_t m_modes[KvaMaxSetModes];
};

/// Device-data exchange (command 0); read (1) uses the same words as {value, capacity, value}.
struct KvaDevDataRequest
{
    uint32_t m_command;
    int32_t m_port;
    uint32_t m_dataLength;
    uint32_t m_capacity;
    uint32_t m_extra;  ///< the data follow
};

struct KvaFlashRequest
{
    uint32_t m_command;
    uint32_t m_flash;
    int32_t m_a;       ///< kind, flag or address
    uint32_t m_length; ///< write data follow
};

struct KvaSrcFilterChunk
{
    KvaHead m_head;
    int32_t m_channel;
    uint32_t m_count;
    uint32_t m_first;
    uint32_t m_last;
    uint16_t m_ports[KvaFilterChunk];
    uint8_t m_addresses[KvaFilterChunk][16];
};

/// Encoder message: the head, then m_length request bytes. The reply room the caller gives
/// is m_replyRoom bytes after a KvaEncMessageReply.
struct KvaEncMessageHead
{
    uint32_t m_command;
    int32_t m_port;
    uint32_t m_timeoutMs;
    uint32_t m_length;
    uint32_t m_replyRoom;
};
struct KvaEncMessageReply
{
    uint32_t m_length;  ///< reply bytes that follow
};
struct KvaEncStatusReply
{
    int32_t m_state;      ///< 0 and 4 booting, 2 no power, 3 fan failure, 5 ready
    int32_t m_values[3];
};
/// Access {Access, own port, kind, port}: the port is the one kind 3 asks about.
struct KvaEncAccessRequest
{
    uint32_t m_command;
    int32_t m_port;
    uint32_t m_kind;
    int32_t m_unit;
};
/// A value request: video standard (driver code), source port; the port of pair modes.
struct KvaEncValueRequest
{
    uint32_t m_command;
    int32_t m_port;
    int32_t m_value;
};
struct KvaEncPairModesReply
{
    uint32_t m_count;
    int32_t m_modes[KvaMaxEncPairs];
};
struct KvaEncSetPairModes
{
    uint32_t m_command;
    int32_t m_port;
    int32_t m_target;  ///< the port whose pairs are set
    uint32_t m_count;
    int32_t m_modes[KvaMaxSetEncPairs];
};

#pragma pack(pop)

static_assert(sizeof(KvaClaimRequest) == 12);
static_assert(sizeof(KvaIpCommand) == 40 && sizeof(KvaIpTxWriteHead) == 12);
static_assert(sizeof(KvaIpRxParsRequest) == 124 && offsetof(KvaIpRxParsRequest, m_vlan) == 48 &&
              offsetof(KvaIpRxParsRequest, m_port2) == 68 &&
              offsetof(KvaIpRxParsRequest, m_vlan2) == 88 &&
              offsetof(KvaIpRxParsRequest, m_protocol) == 100 &&
              offsetof(KvaIpRxParsRequest, m_filterCounts) == 108 &&
              offsetof(KvaIpRxParsRequest, m_vidStd) == 112);
static_assert(sizeof(KvaIpRxParsReply) == 20);
static_assert(sizeof(KvaSharedBufRequest) == 48 &&
              offsetof(KvaSharedBufRequest, m_args.m_mode) == 24 &&
              offsetof(KvaSharedBufRequest, m_args.m_address) == 32 &&
              offsetof(KvaSharedBufRequest, m_args.m_size) == 40);
static_assert(sizeof(KvaMapRequest) == 16 && sizeof(KvaMapReply) == 16);
static_assert(sizeof(KvaTransfer) == 24 && offsetof(KvaTransfer, m_buffer) == 8 &&
              offsetof(KvaTransfer, m_length) == 16);
static_assert(sizeof(KvaPropRequest) == 88 && offsetof(KvaPropRequest, m_name) == 24 &&
              offsetof(KvaPropRequest, m_six) == 76);
static_assert(sizeof(KvaPropReply) == 16 && sizeof(KvaTextPropReply) == 100);
static_assert(sizeof(KvaTablePropRequest) == 92 && offsetof(KvaTablePropRequest, m_capacity) == 76);
static_assert(sizeof(KvaVpdRequest) == 36 && offsetof(KvaVpdRequest, m_flags) == 28);
static_assert(sizeof(KvaVpdRawRequest) == 12);
static_assert(sizeof(KvaI2cRequest) == 16 && sizeof(KvaI2cWriteRead) == 24);
static_assert(sizeof(KvaEventReply) == 12);
static_assert(sizeof(KvaDmaDesc) == 44 && offsetof(KvaDmaDesc, m_unitCode) == 20 &&
              offsetof(KvaDmaDesc, m_flag) == 24 && offsetof(KvaDmaDesc, m_mode) == 28 &&
              offsetof(KvaDmaDesc, m_orderCode) == 32 && offsetof(KvaDmaDesc, m_kind) == 36 &&
              offsetof(KvaDmaDesc, m_word9) == 40);
static_assert(sizeof(KvaDmaChunkRequest) == 80 && offsetof(KvaDmaChunkRequest, m_extra) == 56 &&
              offsetof(KvaDmaChunkRequest, m_cardOffset) == 64 &&
              offsetof(KvaDmaChunkRequest, m_length) == 72);
static_assert(sizeof(KvaTiming) == 24 && sizeof(KvaPortTableEntry) == 44);
static_assert(sizeof(KvaPortTableReply) == 1412);
static_assert(sizeof(KvaMsgWrite) == 272 && offsetof(KvaMsgWrite, m_length) == 264);
static_assert(sizeof(KvaMsgReply) == 260 && sizeof(KvaLogReply) == 4100);
static_assert(sizeof(KvaModesReply) == 68 && sizeof(KvaModesWrite) == 76 &&
              offsetof(KvaModesWrite, m_modes) == 44);
static_assert(sizeof(KvaDevDataRequest) == 20 && sizeof(KvaFlashRequest) == 16);
static_assert(sizeof(KvaEncMessageHead) == 20 && sizeof(KvaEncMessageReply) == 4 &&
              sizeof(KvaEncStatusReply) == 16 && sizeof(KvaEncAccessRequest) == 16 &&
              sizeof(KvaEncValueRequest) == 12 && sizeof(KvaEncPairModesReply) == 68 &&
              sizeof(KvaEncSetPairModes) == 48);
static_assert(sizeof(KvaSrcFilterChunk) == 96 && offsetof(KvaSrcFilterChunk, m_ports) == 24 &&
              offsetof(KvaSrcFilterChunk, m_addresses) == 32);

/// The request and reply bytes of a fixed-size 0xBB request, from its code and command
/// word; {0, 0} for a code or command the driver does not have. Variable requests (I2C
/// write and write-then-read, IP transmit write) give their fixed part.
struct KvaShape
{
    uint32_t m_in;
    uint32_t m_out;
};

constexpr KvaShape KvaRequestShape(uint32_t code, uint32_t command)
{
    switch (code) {
    case KvaDeviceInfo40: return {0, 40};
    case KvaDriverVersion: return {0, 16};
    case KvaDriverVersionAlt: return {16, 16};
    case KvaMapRegs: return {16, 16};
    case KvaUnmapRegs: return {8, 16};
    case KvaEventWait: return {0, 12};
    case KvaEventRegister: return {4, 0};
    case KvaEventUnregister: return {0, 0};
    case KvaDmaRead: return {24, 4};
    case KvaTxWrite: return {24, 4};
    case KvaDriverOption: return {8, 0};
    case KvaNwDriverVersion: return {0, 16};
    case KvaDeviceState: return {0, 4};
    case KvaPowerMode: return {4, 0};
    case KvaGenlockStatus: return {0, 8};
    case KvaDeviceInfo48: return {0, 48};
    case KvaDeviceInfoOld64: return {0, 64};
    case KvaGenlockControl: return {8, 0};
    case KvaDeviceInfo64: return {0, 64};
    case KvaIntProperty: return {88, 16};
    case KvaTextProperty: return {88, 100};
    case KvaI2c:
        switch (command) {
        case KvaI2cCmd::Lock: return {12, 0};
        case KvaI2cCmd::Unlock: return {8, 0};
        case KvaI2cCmd::Read: return {16, 4 + KvaMaxI2c};
        case KvaI2cCmd::Write: return {16, 0};
        case KvaI2cCmd::WriteRead: return {24, 4 + KvaMaxI2c};
        }
        return {0, 0};
    case KvaSharedBuf:
        switch (command) {
        case 1: return {48, 0};
        case 2: case 3: return {32, 0};
        case 4: return {24, 0};
        }
        return {0, 0};
    case KvaTxGroup:
        switch (command) {
        case KvaTxCmd::GetFlags: return {8, 8};
        case KvaTxCmd::ClearFlags: return {12, 0};
        case KvaTxCmd::FailsafeConfig: return {16, 0};
        case KvaTxCmd::FailsafeAlive: return {8, 0};
        case KvaTxCmd::FailsafeInfo: return {8, 12};
        }
        return {0, 0};
    case KvaRxGroup:
        switch (command) {
        case KvaRxCmd::GetFlags: return {8, 8};
        case KvaRxCmd::ClearFlags: return {12, 0};
        case KvaRxCmd::TsRate: return {8, 4};
        case KvaRxCmd::LoopStatus: return {8, 8};
        }
        return {0, 0};
    case KvaNwGroup:
        switch (command) {
        case 1: return {8, 6};
        case 2: return {8, 8};
        case 3: return {16, 0};
        case 4: return {8, 4};
        case 5: return {16, 0};
        case 6: return {12, 4};
        case 7: return {16, 0};
        case 8: return {12, 8};
        case 9: return {12, 0};
        }
        return {0, 0};
    case KvaIpTx:
        switch (command) {
        case KvaIpTxCmd::Attach: return {8, 4};
        case KvaIpTxCmd::ClearFlags: case KvaIpTxCmd::TxControl: return {16, 0};
        case KvaIpTxCmd::Detach: case KvaIpTxCmd::Reset: return {12, 0};
        case KvaIpTxCmd::GetFlags: return {12, 8};
        case KvaIpTxCmd::SetIpPars: return {96, 0};
        case KvaIpTxCmd::Write: return {12, 0};
        }
        return {0, 0};
    case KvaIpRx:
        switch (command) {
        case KvaIpRxCmd::Attach: return {8, 4};
        case KvaIpRxCmd::ClearFlags: case KvaIpRxCmd::RxControl: case KvaIpRxCmd::RxMode:
            return {16, 0};
        case KvaIpRxCmd::Detach: case KvaIpRxCmd::Reset: return {12, 0};
        case KvaIpRxCmd::GetFlags: case KvaIpRxCmd::Status: return {12, 8};
        case KvaIpRxCmd::TsRate: return {12, 4};
        case KvaIpRxCmd::Statistics: return {12, 208};
        case KvaIpRxCmd::SetBuffer: return {32, 0};
        case KvaIpRxCmd::SetIpPars: return {124, 208};
        case KvaIpRxCmd::GetIpPars: return {12, 20};
        case KvaIpRxCmd::SrcFilter: return {96, 208};
        }
        return {0, 0};
    case KvaHdmi:
        switch (command) {
        case 1: return {8, 136};
        case 2: return {12, 8};
        case 3: case 4: case 5: case 6: case 7: return {12, 0};
        case 8: return {16, 0};
        case 9: return {8, 8};
        case 10: return {20, 0};
        case 11: return {8, 12};
        case 12: return {24, 0};
        case 13: return {12, 128};
        case 14: return {144, 0};
        }
        return {0, 0};
    }
    return {0, 0};
}

} // namespace KvWire
