// The records in front of a request: the size header the OS layer puts before the request
// bytes of the types that carry it, and the header of every function-block request.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KvWire {

#pragma pack(push, 1)

/// In front of the request bytes; the driver writes its reply over it from offset 0.
struct SizeHeader
{
    uint32_t m_inSize;   ///< request bytes after the header
    uint32_t m_outSize;  ///< the caller's reply room, 0 without one
};

/// The first bytes of every function-block request; the command's arguments follow.
struct FbHeader
{
    uint32_t m_fbId;    ///< 0 for the device itself
    int32_t m_port;     ///< -1 for a device-level block
    int32_t m_command;  ///< the type's command number
    int32_t m_reserved;
};

#pragma pack(pop)

static_assert(sizeof(SizeHeader) == 8);
static_assert(offsetof(SizeHeader, m_inSize) == 0 && offsetof(SizeHeader, m_outSize) == 4);
static_assert(sizeof(FbHeader) == 16);
static_assert(offsetof(FbHeader, m_fbId) == 0 && offsetof(FbHeader, m_port) == 4 &&
              offsetof(FbHeader, m_command) == 8 && offsetof(FbHeader, m_reserved) == 12);

inline constexpr uint32_t SizeHeaderBytes = sizeof(SizeHeader);
inline constexpr uint32_t FbHeaderBytes = sizeof(FbHeader);

} // namespace KvWire
