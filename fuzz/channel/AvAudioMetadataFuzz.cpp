// The card's ANC capture as it arrives: rebuilt into packets and streams, each stream
// parsed into audio metadata. The bytes are also parsed as one stream directly, so the
// section and segment bounds meet arbitrary lengths without the packet layer in between.
#include <cstdint>
#include <vector>

#include "Channel/Sdi/AvAudioMetadata.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so any read past the capture is caught.
    const std::vector<uint8_t> capture(data, data + size);
    std::vector<KvAudioMetadata> list;
    ParseAvMetadataCapture(capture.data(), capture.size(), &list);
    if (list.size() > size_t(kAvMetadataStreams))
        __builtin_trap();
    for (const KvAudioMetadata& m : list)
        if (m.m_Part1.m_List.size() > 8)
            __builtin_trap();
    KvAudioMetadata record;
    ParseAvMetadataStream(capture.data(), capture.size(), &record);
    return 0;
}
