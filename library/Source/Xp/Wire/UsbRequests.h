// The USB driver's requests: codes, command words and record sizes. Requests of type 0xAE
// are handed to the driver as one record of the code's size; those of type 0xAF travel
// behind the size header. Every field is a little-endian 32-bit word unless said; buffer
// addresses are 64-bit fields, so the layouts are the same in 32- and 64-bit builds.
#pragma once

#include <cstdint>

#include "Xp/Wire/Ioctl.h"

namespace KvWire {

/// Node prefix of the USB driver, and of its older nodes that answer only the version.
inline constexpr const char* UsbNodePrefix = "/dev/usb/Vorlex/Kvu";
inline constexpr const char* UsbOldNodePrefix = "/dev/usb/Vorlex/Kvu6xx-";

enum UsbCode : uint32_t {
    UsbDeviceInfo = 0x8028AE51,     ///< reply 40 bytes
    UsbDriverVersion = 0x8010AE53,  ///< reply {major, minor, revision, build}
    UsbI2c = 0xC210AE54,            ///< 528-byte record
    UsbEventWait = 0x800CAE55,      ///< reply {kind, a, b}
    UsbRegisterEvents = 0x4004AE56,
    UsbUnregisterEvents = 0x0000AE56,
    UsbReadRegister = 0xC004AE58,
    UsbWriteRegisterMasked = 0x4010AE59,  ///< {address, mask, shift, value}
    UsbRxRead = 0xC018AE5A,               ///< {port, 0, u64 buffer, length, 0}
    UsbTxWrite = 0x4018AE5B,
    UsbPortRequest = 0xC00CAE5E,  ///< {1, value, action} or {3, port}
    UsbRxReset = 0xC00CAE5F,      ///< {1, port, mode}
    UsbTxReset = 0xC00CAE60,
    UsbClockSwitch = 0x0000AE61,
    UsbTextProperty = 0xC064AE63,  ///< request 68, reply 100
    UsbSubType = 0x8004AE64,
    UsbIntProperty = 0xC050AE65,   ///< request 80, reply 16
    UsbDmaBuffer = 0xC020AE66,     ///< {1, port, 0, 0, u64 buffer, size, 0} or {2, port, 0, 0}
    UsbDriverOption = 0x0000AE67,
    UsbPortStatus = 0xC004AE69,
    UsbDriverTrigger = 0x0000AE6A,
    UsbGetPortValue = 0xC010AE6B,  ///< {port, value}, reply 4 bytes
    UsbSetPortValue = 0x4010AE6C,  ///< {port, 0, value, 0}
    UsbChannelWord = 0xC004AE6D,
    UsbTxControl = 0xC008AE6E,     ///< {port, mode}
    UsbDriverValue = 0x4004AE6F,
    UsbDriverPair = 0x4008AE71,
    UsbRegisterList = 0x4010AE72,  ///< {u64 list, bytes, 0}; list of {address, value}
    UsbVpd = 0xC024AF52,
    UsbIoConfigGet = 0xC008AF5C,
    UsbIoConfigSet = 0xC008AF5D,
    UsbVendorRequest = 0xC010AF68,
    UsbTableProperty = 0xC058AF70,  ///< request 88, reply 8 + 16 x capacity
};

/// Version query of the older nodes, issued on the bare descriptor (no size header);
/// reply as UsbDriverVersion.
inline constexpr uint32_t UsbOldDriverVersion = 0x8010BD40;

enum UsbI2cCommand : int32_t { UsbI2cLock = 1, UsbI2cUnlock = 2, UsbI2cRead = 3, UsbI2cWrite = 4 };
inline constexpr uint32_t UsbI2cRecordBytes = 528;
inline constexpr uint32_t UsbI2cMaxData = 512;
inline constexpr uint32_t UsbI2cDataAt = 16;       ///< write data in the request
inline constexpr uint32_t UsbI2cReplyDataAt = 4;   ///< read data in the reply

enum UsbPortCommand : int32_t { UsbPortExclusive = 1, UsbPortVidStd = 3, UsbDeviceExclusive = 4 };
/// {UsbDeviceExclusive, 0, action}: 1 acquire, 2 release, 3 and 4 probe the whole device.
enum UsbDmaCommand : int32_t { UsbDmaCreate = 1, UsbDmaRelease = 2 };

enum UsbVpdCommand : int32_t {
    UsbVpdReadItem = 1,
    UsbVpdWriteItem = 2,
    UsbVpdDeleteItem = 3,
    UsbVpdReadRaw = 4,
    UsbVpdWriteRaw = 5,
};
inline constexpr uint32_t UsbVpdKeywordBytes = 16;
inline constexpr uint32_t UsbVpdItemHeaderBytes = 36;  ///< read and write item requests
inline constexpr uint32_t UsbVpdDeleteBytes = 32;
inline constexpr uint32_t UsbVpdRawHeaderBytes = 12;

inline constexpr uint32_t UsbPropNameBytes = 52;     ///< field of integer and text requests
inline constexpr uint32_t UsbPropNameMax = 50;       ///< longest name with its zero
inline constexpr uint32_t UsbIntPropRequestBytes = 80;
inline constexpr uint32_t UsbIntPropReplyBytes = 16;
inline constexpr uint32_t UsbTextPropRequestBytes = 68;
inline constexpr uint32_t UsbTextPropReplyBytes = 100;
inline constexpr uint32_t UsbTablePropRequestBytes = 88;
inline constexpr uint32_t UsbTableNameAt = 20;
inline constexpr uint32_t UsbTableNameBytes = 52;    ///< up to byte 71
inline constexpr uint32_t UsbTableHeaderBytes = 8;
inline constexpr uint32_t UsbTableEntryBytes = 16;

inline constexpr uint32_t UsbVendorHeaderBytes = 16;
inline constexpr uint32_t UsbDeviceInfoBytes = 40;
inline constexpr uint32_t UsbDataRecordBytes = 24;   ///< receive read and transmit write

/// Event kinds of the wait's reply.
enum UsbEventKind : uint32_t { UsbEventFlags = 1, UsbEventPower = 2, UsbEventRemoved = 0x80000000u };

} // namespace KvWire
