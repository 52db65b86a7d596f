// Request codes of the drivers: direction, request size, type and number in one word, the
// request types of each driver family, and which types travel behind the size header.
#pragma once

#include <cstdint>

namespace Kvapi {

/// _IOWR(type, nr, size): read-write direction, 14-bit size field, ioctl type and number.
constexpr uint32_t KvIoctlCode(uint32_t ioctlType, uint32_t nr, uint32_t size)
{
    return (3u << 30) | ((size & 0x3FFFu) << 16) | ((ioctlType & 0xFFu) << 8) | (nr & 0xFFu);
}

/// _IOR(type, nr, size): data from the driver only.
constexpr uint32_t KvIoctlReadCode(uint32_t ioctlType, uint32_t nr, uint32_t size)
{
    return (2u << 30) | ((size & 0x3FFFu) << 16) | ((ioctlType & 0xFFu) << 8) | (nr & 0xFFu);
}

/// The function-block ioctl type, and CORE_EVENT's own.
inline constexpr uint32_t KvFbIoctlType = 0xCD;
inline constexpr uint32_t KvEventIoctlType = 0xCC;

} // namespace Kvapi

namespace KvWire {

using Kvapi::KvEventIoctlType;
using Kvapi::KvFbIoctlType;
using Kvapi::KvIoctlCode;
using Kvapi::KvIoctlReadCode;

constexpr uint32_t IoctlType(uint32_t code)
{
    return (code >> 8) & 0xFFu;
}
constexpr uint32_t IoctlNr(uint32_t code)
{
    return code & 0xFFu;
}
constexpr uint32_t IoctlSize(uint32_t code)
{
    return (code >> 16) & 0x3FFFu;
}

/// The type byte of each driver's requests.
enum IoctlTypeByte : uint32_t {
    UsbIoctlType = 0xAE,           ///< USB driver, request passed as built
    UsbSizedIoctlType = 0xAF,      ///< USB driver, behind the size header
    ClassicIoctlType = 0xBB,       ///< classic card driver, request passed as built
    ClassicSizedIoctlType = 0xBC,  ///< classic card driver, behind the size header
    UsbVersionIoctlType = 0xBD,    ///< version request of the older USB nodes
    EventIoctlType = KvEventIoctlType,
    FbIoctlType = KvFbIoctlType,   ///< function-block driver
    Bb2IoctlType = 0xDD,           ///< new-generation driver; the command byte tells the sizes
};

/// Whether requests of this type travel behind the 8-byte size header. Every other type
/// hands the driver the request bytes themselves.
constexpr bool CarriesSizeHeader(uint32_t ioctlType)
{
    return ioctlType == UsbSizedIoctlType || ioctlType == ClassicSizedIoctlType ||
           ioctlType == UsbVersionIoctlType || ioctlType == FbIoctlType;
}

/// Where the library builds a request that has a reply.
enum class RequestPlacement {
    InReplyRoom,     ///< header (if any) and request fit before the reply room ends: in place
    TemporaryBlock,  ///< a header is needed and the reply room is too small
    OverRequest,     ///< no header and the reply room is too small: the driver answers over the request
};

constexpr RequestPlacement PlaceRequest(uint32_t ioctlType, uint64_t requestSize, uint64_t replyRoom)
{
    const uint64_t header = CarriesSizeHeader(ioctlType) ? 8 : 0;
    if (requestSize + header < replyRoom)
        return RequestPlacement::InReplyRoom;
    return header != 0 ? RequestPlacement::TemporaryBlock : RequestPlacement::OverRequest;
}

/// Event wait of the classic card driver: a 12-byte reply.
inline constexpr uint32_t ClassicEventWaitCode = KvIoctlReadCode(ClassicIoctlType, 0x57, 12);
/// Event wait of the USB driver: a 12-byte reply.
inline constexpr uint32_t UsbEventWaitCode = KvIoctlReadCode(UsbIoctlType, 0x55, 12);
/// The function-block driver's event request (wait, subscribe, command, unsubscribe).
inline constexpr uint32_t FbEventCode = KvIoctlCode(EventIoctlType, 0x68, 0x20);
/// The reply of its event wait.
inline constexpr uint32_t FbEventReplySize = 12;

/// The only requests a thread may wait for.
inline constexpr uint32_t AsyncIoctlCodes[] = {ClassicEventWaitCode, UsbEventWaitCode, FbEventCode};

} // namespace KvWire
