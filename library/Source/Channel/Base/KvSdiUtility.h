// SDI frame checks: whether a buffer holds one whole, correctly aligned 525- or 625-line
// frame (format word), or a frame of any video standard. The checks read only the timing
// references of the first and last lines, so a channel can test every frame it receives.
#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "KvapiVidStd.h"

namespace Kvapi {

class KvSdiSymbolPtr;

/// Bits of the SDI format word.
enum KvSdiFormat : uint32_t {
    KV_SDI_FULL = 0x001,
    KV_SDI_ACTVID = 0x002,
    KV_SDI_COMPRESSED = 0x004,
    KV_SDI_625 = 0x008,
    KV_SDI_525 = 0x010,
    KV_SDI_8B = 0x020,
    KV_SDI_10B = 0x040,
    KV_SDI_16B = 0x080,
    KV_SDI_10B_NBO = 0x100,
};

/// Bytes of one frame of the format, whole 32-bit words (0 when it names no line count).
int KvSdiFrameBytes(uint32_t format);

/// Any SD or HD standard: KVAPI_E_BUF_TOO_SMALL below one frame, KVAPI_E_OUT_OF_SYNC when a
/// timing reference or line number is wrong, KVAPI_E_INVALID_ARG for an unknown standard.
KVAPI_RESULT ValidateSdiFrameForStandard(const uint8_t* buffer, int64_t size,
                                         const KvVideoStandard& standard, uint32_t format);

class KvSdiUtility
{
public:
    /// The compression tables are not built here; the frame checks do not need them.
    explicit KvSdiUtility(bool withoutTables = true) { (void)withoutTables; }

    /// A TRS preamble at the cursor's position; the status word scaled to 10 bits.
    static bool ReadTrs(const KvSdiSymbolPtr& cursor, uint32_t format, uint16_t* status);
    /// KVAPI_E_INVALID_BUF for null, KVAPI_E_INVALID_SIZE below one frame,
    /// KVAPI_E_OUT_OF_SYNC when a timing reference is missing or wrong.
    KVAPI_RESULT ValidateFrame(const uint8_t* buffer, int64_t size, uint32_t format) const;
};

} // namespace Kvapi
