// HANC and VANC symbol buffers come from the card. The first byte picks SD or HD and the
// area, the rest are 16-bit symbols. Every entry the parser records is then extracted,
// de-embedded and copied by a builder, none of which may read outside the buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "AncPacket.h"
#include "Channel/Sdi/AncBuilder.h"
#include "Channel/Sdi/AncCacheToc.h"
#include "Channel/Sdi/AncParser.h"
#include "Channel/Sdi/IAncCache.h"
#include "VidStd/MxFramePropsSdi.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool hd = data[0] & 1;
    const int type = (data[0] & 2) ? 4 : 2;
    const bool contiguous = data[0] & 4;
    std::vector<uint16_t> syms((size - 1) / 2);
    if (!syms.empty())
        std::memcpy(syms.data(), data + 1, syms.size() * 2);
    static const MxFramePropsSdi sd{KvVideoStandard{KVAPI_VIDSTD_625I50, 0}};
    static const MxFramePropsSdi hdProps{KvVideoStandard{KVAPI_VIDSTD_1080I59_94, 0}};
    const MxFramePropsSdi& props = hd ? hdProps : sd;
    static AncCachePcie* sdCache = new AncCachePcie(sd);
    static AncCachePcie* hdCache = new AncCachePcie(hdProps);
    AncCachePcie& cache = hd ? *hdCache : *sdCache;
    cache.SetFrame(-1);
    cache.SetFrame(1);
    auto parser = AncParser::Create(props.GetVidStd());
    if (parser->Parse(syms.data(), static_cast<int>(syms.size()), 0x80, type, cache.GetToc(), 1,
                      0)
        != KVAPI_OK)
        return 0;
    const AncTocEntry* e = cache.GetToc().GetEntries();
    AncPacket packet;
    uint8_t audio[64 * 4];
    for (int i = 0; i < cache.GetToc().GetCount(); ++i) {
        AncParser::ExtractPacket(packet, e[i], contiguous);
        int n = 0, found = 0, mask = 0;
        if (!hd)
            AncParser::ExtractSdAudio(audio, 64, 0xF, 2, e[i], n, found);
        else if (AncParser::GetHdAudioChannels(e[i], contiguous, mask) == KVAPI_OK)
            for (int ch = 1; ch <= 4; ++ch)
                (void)AncParser::GetHdAudioSample(e[i], contiguous, ch);
    }
    std::vector<uint8_t> out(8192 * 4);
    for (int did : {0x2FF, 0x1FD}) {
        int bytes = static_cast<int>(out.size()), mask = 0xF;
        cache.GetAudio(parser.get(), out.data(), bytes, 1, mask, did);
    }
    // Copy what was found, some marked deleted, into new lines: only the lines that hold
    // entries, so that a run stays short.
    cache.DeletePackets(0x41, 0x01, 6, hd ? 2 : -1, 1, 2000, 1);
    // One builder per standard and area, so that its buffer is allocated once.
    static AncBuilder* builders[4] = {};
    AncBuilder*& builder = builders[(hd ? 2 : 0) + (type == 4 ? 1 : 0)];
    if (!builder)
        builder = AncBuilder::Create(props, type).release();
    if (builder->Prepare(0x80) != KVAPI_OK)
        return 0;
    int lastLine = -1;
    for (int i = 0; i < cache.GetToc().GetCount(); ++i) {
        if (e[i].m_Line == lastLine)
            continue;
        lastLine = e[i].m_Line;
        if (builder->BuildLines(cache, lastLine, 1) != KVAPI_OK)
            break;
    }
    return 0;
}
