// Requests of the new-generation driver: five request areas of ioctl type 0xDD, each a
// message of little-endian bytes that starts with the area's command byte. The size field
// of the codes says nothing; each command byte fixes its request and reply lengths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Xp/Wire/Ioctl.h"

namespace KvWire {

/// The driver's nodes: the prefix followed by the decimal device index.
inline constexpr const char* Bb2NodePrefix = "/dev/KvBb2";

/// The request areas (the same codes in 32- and 64-bit builds).
enum Bb2Area : uint32_t {
    Bb2DeviceArea = KvIoctlCode(Bb2IoctlType, 0x61, 4),
    Bb2DriverArea = KvIoctlCode(Bb2IoctlType, 0x62, 4),
    Bb2BrpArea = KvIoctlCode(Bb2IoctlType, 0x64, 4),
    Bb2StreamArea = KvIoctlCode(Bb2IoctlType, 0x65, 4),
    Bb2VpdArea = KvIoctlCode(Bb2IoctlType, 0x66, 4),
};

/// Device area: information records, description items, exclusive access, LEDs, events.
enum class Bb2DeviceCmd : uint8_t {
    ReleaseExclusiveAccess = 0x00,  ///< {block instance}
    DeviceInfo = 0x02,
    ItemData = 0x03,                ///< {item, size}: size bytes
    ItemSize = 0x04,                ///< {item}: a 32-bit size
    TemperatureInfo = 0x05,
    ExclusiveAccess = 0x06,         ///< {sub-command, block instance, requester key}
    SetLeds = 0x08,                 ///< {0, count, count five-byte entries}
    Event = 0x09,                   ///< {Bb2EventCmd, 0}
    Command11 = 0x0B,               ///< {value}
};

/// Second byte of the device area's event command.
enum class Bb2EventCmd : uint8_t {
    Enable = 0,
    Disable = 1,
    Wait = 2,  ///< asynchronous: a 9-byte reply {status, event, value}
};

/// Driver area: driver version, the device list and the sub-devices' blocks.
enum class Bb2DriverCmd : uint8_t {
    DriverVersion = 0x00,   ///< four 32-bit numbers
    DeviceListSize = 0x01,  ///< a 32-bit size
    DeviceList = 0x02,      ///< {size}: size bytes
    SubDeviceBlock = 0x03,  ///< {type, sub-type, sub-device, word, size}: size bytes
};

/// Register area: a count, then that many operations, each led by its code.
enum class Bb2BrpOpCode : uint8_t {
    BusTransfer = 0x00,  ///< {address, reply bits, Bb2BusTransferCode, write bits, data}
    MaskedRead = 0x01,   ///< {address, mask, selector}: 4 bytes
    Read = 0x02,         ///< {address}: 4 bytes
    MaskedWrite = 0x03,  ///< {address, mask, value, selector}
    Write = 0x04,        ///< {address, value}
};

/// The direction code of a bus transfer.
enum class Bb2BusTransferCode : uint8_t {
    Read = 0,
    Write = 1,
    WriteRead = 2,
};

/// Stream area: receive streams whose ring is the caller's buffer.
enum class Bb2StreamCmd : uint8_t {
    Status = 0x00,         ///< {stream}: {write offset, status word, word}
    SetReadOffset = 0x01,  ///< {stream, offset}; without the offset, a release
    Start = 0x02,          ///< {stream, rate}
    Stop = 0x03,           ///< {stream}
    MapBuffer = 0x07,      ///< {stream, size, address}
};

/// VPD area: items by section and keyword, and the raw bytes.
enum class Bb2VpdCmd : uint8_t {
    Delete = 0x00,    ///< {sections, keyword length, keyword}
    Read = 0x01,      ///< {sections, keyword length, keyword, max}: length and max bytes
    ReadRaw = 0x02,   ///< {offset, length}: length bytes
    Write = 0x03,     ///< {sections, keyword length, keyword, data length, data}
    WriteRaw = 0x04,  ///< {offset, length, data}
};

/// Reply lengths of the device area's information records.
inline constexpr uint32_t Bb2DeviceInfoReplySize = 57;
inline constexpr uint32_t Bb2TemperatureReplySize = 86;
/// The device list: a 2-byte header, then one 18-byte entry per device.
inline constexpr size_t Bb2DeviceListHeaderSize = 2;
inline constexpr size_t Bb2DeviceListEntrySize = 18;

/// The raw offset of the VPD write guard: a raw write there is a guard command, not data.
inline constexpr int32_t Bb2VpdGuardOffset = -1;
/// Written at the guard offset, it lets raw writes reach the memory outside the RW section
/// until one zero byte written there locks it again.
inline constexpr uint8_t Bb2VpdUnlockCommand[6] = {0x4B, 0x56, 0x55, 0x4E, 0x4C, 0x4B};
inline constexpr uint8_t Bb2VpdLockCommand = 0x00;

} // namespace KvWire
