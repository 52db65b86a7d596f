// SDI frames in host memory: frame sizes, the frame checks (whether a buffer holds one
// whole, correctly aligned 525- or 625-line frame, or a frame of any video standard),
// black frames, conversion to and from the compressed form, and the table of contents of
// a frame with the extraction of its packets, audio and video. The checks read only the
// timing references of the first and last lines, so a channel can test every frame.
#pragma once

#include <cstdint>
#include <memory>

#include "KvapiResult.h"
#include "KvapiVidStd.h"
#include "Channel/Sdi/KvSdiSymbolPtr.h"

namespace Kvapi {

class KvSdiCompress;
class KvSdiDecompress;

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

/// Bytes of one frame of the format: 8-bit sizes with KV_SDI_8B, 16-bit sizes with
/// KV_SDI_16B, else packed 10-bit sizes in whole 32-bit words. A format with neither or
/// both line counts has no size: -1 (-2 for 16-bit), which no buffer matches.
int GetSdiFrameSize(uint32_t format);
/// GetSdiFrameSize, 0 for a format without a size.
int KvSdiFrameBytes(uint32_t format);

/// Any SD or HD standard: KVAPI_E_BUF_TOO_SMALL below one frame, KVAPI_E_OUT_OF_SYNC when a
/// timing reference or line number is wrong, KVAPI_E_INVALID_ARG for an unknown standard.
KVAPI_RESULT ValidateSdiFrameForStandard(const uint8_t* buffer, int64_t size,
                                         const KvVideoStandard& standard, uint32_t format);

/// One entry of a frame's table of contents.
class KvSdiTocEntry
{
public:
    enum Type : int32_t { VIDEO_LINE = 1, ANC_HANC = 2, ANC_VANC = 3 };
    virtual ~KvSdiTocEntry() = default;

    int32_t m_EntryType = 0;
    int32_t m_Line = 0;      ///< 1-based frame line
    int32_t m_Field = 0;     ///< 1 or 2
    int32_t m_Position = 0;  ///< symbol of the packet's flag, or of the first video sample
    int32_t m_Length = 0;    ///< data count + 4 for a packet, 1440 for a video line
    int32_t m_AncType = 0;   ///< 1 when bit 7 of the DID is set, else 2
    int32_t m_Did = 0;
    int32_t m_Sdid = 0;
    int32_t m_DataCount = 0;
};

class KvSdiUtility
{
public:
    static constexpr int kTocCapacity = 16384;
    /// Table-of-contents collection mask.
    static constexpr int kTocVideo = 1;
    static constexpr int kTocAnc = 2;

    /// Without tables nothing can be compressed or decompressed; the checks, black frames
    /// and the table of contents do not need them.
    explicit KvSdiUtility(bool withoutTables = true);
    virtual ~KvSdiUtility();
    KvSdiUtility(const KvSdiUtility&) = delete;
    KvSdiUtility& operator=(const KvSdiUtility&) = delete;

    /// A TRS preamble at the cursor's position; the status word scaled to 10 bits.
    static bool ReadTrs(const KvSdiSymbolPtr& cursor, uint32_t format, uint16_t* status);
    /// KVAPI_E_INVALID_BUF for null, KVAPI_E_INVALID_SIZE below one frame,
    /// KVAPI_E_OUT_OF_SYNC when a timing reference is missing or wrong.
    KVAPI_RESULT ValidateFrame(const uint8_t* buffer, int64_t size, uint32_t format) const;
    /// A black full frame of 8-bit or packed 10-bit symbols; *capacity becomes the bytes of
    /// its lines (without the padding of a 525-line 10-bit frame).
    KVAPI_RESULT MakeBlackFrame(uint8_t* buffer, int* capacity, uint32_t format) const;

    /// Between the compressed form and the uncompressed layouts, and between packed 10-bit
    /// and 16-bit words. *inSize becomes the bytes consumed, *capacity the bytes written.
    KVAPI_RESULT ConvertFrameFormat(const uint8_t* in, int* inSize, uint32_t inFormat,
                                    uint8_t* out, int* capacity, uint32_t outFormat);

    /// The table refers into the frame, which must stay unchanged while it is used; the
    /// entries hold until the next build.
    KVAPI_RESULT BuildFrameToc(const uint8_t* frame, int size, uint32_t format, int mask,
                               const KvSdiTocEntry** entries, int* count);
    KVAPI_RESULT GetFrameToc(const KvSdiTocEntry** entries, int* count) const;
    /// DID through checksum as 16-bit words.
    KVAPI_RESULT ExtractAncPacket(const KvSdiTocEntry* entry, uint16_t* out, int* capacity) const;
    /// The top 16 bits of the audio samples of the packets with the DID, of the channels in
    /// *channelMask; *channelMask becomes the channels found.
    KVAPI_RESULT ExtractAudio(int did, int* channelMask, int16_t* out, int* capacity) const;
    /// 8-bit samples, two per 16-bit unit (the earlier one in the low byte).
    KVAPI_RESULT ExtractVideoLine(const KvSdiTocEntry* entry, uint16_t* out, int* capacity) const;
    /// The lines of a field one after the other, stride units apart (-1: each line's own
    /// length).
    KVAPI_RESULT ExtractVideoField(uint16_t* out, int* capacity, int field, int stride) const;

private:
    KVAPI_RESULT ScanToc();
    void AddTocEntry(const KvSdiTocEntry& e);
    void ScanAncPackets(const KvSdiSymbolPtr& line, int from, int type);
    KvSdiSymbolPtr LineCursor(int line) const;

    std::unique_ptr<KvSdiCompress> m_Compressor;
    std::unique_ptr<KvSdiDecompress> m_Decompressor;
    const uint8_t* m_FrameData = nullptr;
    int m_FrameSize = 0;
    uint32_t m_FrameFlags = 0;
    int m_TocMask = 0;
    int m_CurLine = 0;
    int m_CurField = 0;
    std::unique_ptr<KvSdiTocEntry[]> m_TocEntries;
    int m_TocCount = 0;
    int m_TocCapacity = kTocCapacity;
};

} // namespace Kvapi
