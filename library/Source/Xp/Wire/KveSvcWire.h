// Records of the local network-device service: the commands on its request pipe
// "KveRecvPipe" with their exact request and reply sizes, the event messages it sends on a
// client's event pipe, and the device list it keeps in shared memory. Little-endian, the
// same in 32- and 64-bit builds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KvWire {

inline constexpr const char* KveSvcPipeName = "KveRecvPipe";
/// Formatted with the client's process id.
inline constexpr const char* KveSvcEventPipeFormat = "KvapiKveSvc_EvPipe_%d";
/// Sent on the request pipe by a closing client; never answered.
inline constexpr uint32_t KveSvcCloseMarker = 0xFFFFFFFFu;

enum KveSvcCmd : int32_t {
    KveSvcGetServiceVersion = 0,
    KveSvcGetPropertyValue = 1,
    KveSvcGetDeviceListNames = 2,
    KveSvcRegisterEventPipe = 3,
    KveSvcAttachDemodPort = 4,
    KveSvcDetachDemodPort = 5,
    KveSvcExclusiveAccess = 6,
    KveSvcGetPropertyStr = 7,
    KveSvcInvalidateVpdCache = 8,
    KveSvcReadVpdCache = 9,
    KveSvcWriteVpdCache = 10,
    KveSvcRefreshDeviceList = 11,
    KveSvcCommandCount = 12,
};

struct KveSvcSizes
{
    uint32_t request;
    uint32_t reply;
};
/// Indexed by command.
inline constexpr KveSvcSizes KveSvcRecordSizes[KveSvcCommandCount] = {
    {4, 24}, {72, 24}, {4, 808}, {264, 8}, {24, 16}, {24, 8},
    {32, 8}, {72, 108}, {16, 8}, {40, 268}, {304, 8}, {4, 8},
};

// Field offsets of the requests. Every request starts with its command word; serial is
// 64-bit, port is the port index plus one (0 = the device).
namespace KveSvcReq {
inline constexpr size_t PropName = 4, PropNameSize = 50, PropType = 56, PropQual1 = 60,
                        PropQual2 = 64, PropPort = 68;
inline constexpr size_t EvPipeName = 4, EvPipeNameChars = 64, EvMask = 260;
inline constexpr size_t AttachIp = 4, Serial = 8, Port = 16, AttachId = 20, AccessCode = 24;
inline constexpr size_t VpdKeyword = 16, VpdKeywordSize = 16, VpdSection = 32,
                        VpdLength = 36, VpdData = 40, VpdDataSize = 256, VpdPresent = 296;
} // namespace KveSvcReq

// Field offsets of the replies; word 1 (offset 4) is the service's result.
namespace KveSvcRep {
inline constexpr size_t Result = 4, Values = 8;
inline constexpr size_t ListMutexName = 8, ListShmName = 408, ListNameChars = 100;
inline constexpr size_t StrValue = 8, StrText = 12, StrTextSize = 96;
inline constexpr size_t VpdLength = 8, VpdData = 12, VpdDataSize = 256;
} // namespace KveSvcRep

/// Event messages: 16-bit length prefix only, bodies of at most this size.
inline constexpr uint32_t KveSvcEventMaxMessage = 1024;
inline constexpr uint32_t KveSvcEventSize = 24;
/// Kind 0 (offset 0) is an event: serial at 8, event code at 16.
inline constexpr size_t KveSvcEventSerial = 8, KveSvcEventCode = 16;

// The shared device list: a 24-byte header and 512 entries of 40 bytes.
inline constexpr uint32_t KveListVersion = 1;
inline constexpr int32_t KveListMaxEntries = 512;
inline constexpr size_t KveListEntrySize = 40;
inline constexpr size_t KveListHeaderSize = 24;
inline constexpr size_t KveListBlockSize = KveListHeaderSize + KveListMaxEntries * KveListEntrySize;
static_assert(KveListBlockSize == 20504);
/// Header fields: layout version, entry count (signed), sequence value (signed 64-bit).
inline constexpr size_t KveListVersionAt = 0, KveListCountAt = 8, KveListSequenceAt = 16;

} // namespace KvWire
