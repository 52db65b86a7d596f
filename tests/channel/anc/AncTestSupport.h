// Shared pieces of the ANC tests: a frame's properties with its caches, builders and
// parser, and the samples of an audio group.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "AncPacket.h"
#include "Channel/Sdi/AncBuilder.h"
#include "Channel/Sdi/AncCacheToc.h"
#include "Channel/Sdi/AncParser.h"
#include "Channel/Sdi/AncWords.h"
#include "Channel/Sdi/IAncCache.h"
#include "VidStd/MxFramePropsSdi.h"

namespace AncTest {

using namespace Kvapi;

constexpr int kGroupDid[4] = {0x2FF, 0x1FD, 0x1FB, 0x2F9};

inline AncPacket MakePacket(int did, int sdid, int line, std::vector<uint16_t> words)
{
    AncPacket p;
    p.SetData(words.data(), static_cast<int>(words.size()));
    p.m_Did = did;
    p.m_Sdid = sdid;
    p.m_Line = line;
    return p;
}

// Outgoing cache and builder on one side, incoming cache and parser on the other.
struct AncFrameRig
{
    explicit AncFrameRig(int vidStd, int ancType = 2)
        : props(KvVideoStandard{vidStd, 0}), out(props), in(props),
          builder(AncBuilder::Create(props, ancType)), parser(AncParser::Create(props.GetVidStd()))
    {
    }

    // Builds the frame from `out`, keeps its symbols and parses them into `in`.
    KVAPI_RESULT BuildAndParse(int64_t frame, int payloadIdMode = 0, bool noFill = false)
    {
        if (auto r = builder->Prepare(0x80); r != KVAPI_OK)
            return r;
        if (auto r = builder->BuildFrame(out, noFill, payloadIdMode, KvVideoStandard{}, 0);
            r != KVAPI_OK)
            return r;
        uint8_t* buf = nullptr;
        int bytes = 0;
        if (auto r = builder->GetResult(buf, bytes, 32); r != KVAPI_OK)
            return r;
        const int n = builder->GetNumSymbolsWritten();
        const uint16_t* syms = reinterpret_cast<const uint16_t*>(buf);
        symbols.assign(syms, syms + n);
        in.SetFrame(frame);
        return parser->Parse(symbols.data(), n, 0x80, builder->GetAncType(), in.GetToc(), 1, 0);
    }

    // The words of a parsed entry, ADF to checksum.
    std::vector<uint16_t> EntryWords(const AncTocEntry& e) const
    {
        std::vector<uint16_t> w;
        const bool hd = props.IsHd();
        for (int i = 0; i < e.m_Length; ++i)
            w.push_back(hd ? e.m_Buffer[2 * (e.m_Offset + i) + (e.m_Stream == 2 ? 1 : 0)]
                           : e.m_Buffer[e.m_Offset + i]);
        return w;
    }

    MxFramePropsSdi props;
    AncCachePcie out;
    AncCachePcie in;
    std::unique_ptr<AncBuilder> builder;
    std::unique_ptr<AncParser> parser;
    std::vector<uint16_t> symbols;
};

// Interleaved samples of the channels in mask, in the format's byte layout.
inline std::vector<uint8_t> MakeSamples(int format, int mask, int perChannel, uint32_t seed)
{
    const int bps = format + 2;
    int channels = 0;
    for (int b = 0; b < 4; ++b)
        channels += (mask >> b) & 1;
    std::vector<uint8_t> s(static_cast<size_t>(perChannel) * channels * bps);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& byte : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    return s;
}

// What survives embedding: SD keeps 20 bits, HD 24 bits of each sample.
inline std::vector<uint8_t> KeptBits(std::vector<uint8_t> s, int format, bool hd)
{
    const int bps = format + 2;
    for (size_t i = 0; i < s.size(); i += static_cast<size_t>(bps)) {
        if (format == 1 && !hd)
            s[i] &= 0xF0;
        if (format == 2) {
            s[i] = 0;
            if (!hd)
                s[i + 1] &= 0xF0;
        }
    }
    return s;
}

} // namespace AncTest
