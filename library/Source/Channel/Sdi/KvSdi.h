// SDI data utilities for applications: black frames, conversion between the compressed
// and uncompressed frame layouts, and a frame's table of contents with the extraction of
// its packets, embedded audio and video. Every operation forwards to the owned utility.
#pragma once

#include <memory>

#include "Channel/Base/KvSdiUtility.h"

namespace Kvapi {

class KvSdi
{
public:
    /// Builds the compression tables.
    KvSdi();
    virtual ~KvSdi();
    KvSdi(const KvSdi&) = delete;
    KvSdi& operator=(const KvSdi&) = delete;

    KVAPI_RESULT MakeBlackFrame(uint8_t* buffer, int* capacity, uint32_t format);
    KVAPI_RESULT ConvertFrameFormat(const uint8_t* in, int* inSize, uint32_t inFormat,
                                    uint8_t* out, int* capacity, uint32_t outFormat);
    KVAPI_RESULT BuildFrameToc(const uint8_t* frame, int size, uint32_t format, int mask,
                               const KvSdiTocEntry** entries, int* count);
    KVAPI_RESULT GetFrameToc(const KvSdiTocEntry** entries, int* count);
    KVAPI_RESULT ExtractAncPacket(const KvSdiTocEntry* entry, uint16_t* out, int* capacity);
    KVAPI_RESULT ExtractAudio(int did, int* channelMask, int16_t* out, int* capacity);
    KVAPI_RESULT ExtractVideoLine(const KvSdiTocEntry* entry, uint16_t* out, int* capacity);
    KVAPI_RESULT ExtractVideoField(uint16_t* out, int* capacity, int field, int stride);

protected:
    std::unique_ptr<KvSdiUtility> m_Utility;
};

} // namespace Kvapi
