// L3 parsing as the receive channel runs it: records copied into the parser in 64 KiB
// pieces, each frame checked (CRC-8 of its header) and its transport packets extracted
// (CRC-8 of every user packet); a plain memcpy of the same bytes beside it, and GSE
// reassembly of high-efficiency frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "Channel/L3/GseReassembly.h"
#include "Channel/L3/L3FrameParser.h"
#include "channel/l3/L3Streams.h"

using namespace Kvapi;
using namespace l3test;

namespace {

// Streams are built ahead of the timing from fixed random seeds, so every run sees the same bytes.
// The parse benchmark loops over asking the parser for space, copying a piece in, committing it
// and draining the complete frames, while the memcpy benchmark walks the same records. The GSE
// benchmark packs its packets into frames cut at bit positions and feeds whole records to the
// reassembler. Parser and reassembler are reset at the start of each pass, because the same stream
// begins again.
constexpr size_t kPiece = 64 * 1024;

// 8PSK 9/10 normal frames, full data fields of transport packets, 8-byte prefix.
const Bytes& TsRecords()
{
    // Built on the first call and then shared by the parse and memcpy benchmarks, so building it
    // is never timed.
    static const Bytes stream = [] {
        std::mt19937 rng(1);
        // The division truncates to 1545 packets, or 290,460 bytes, just short of 40 fields of
        // 7264 bytes.
        const TsStream s = MakeTsStream(rng, 40 * 7264 / 188, false, 0);
        Bytes out;
        uint8_t counter = 0;
        for (const Bytes& f : CutTsFrames(s, {7264}, 0xF0)) {
            const Bytes r = MakeRecord(8, SignallingOfKey(68), counter++, f);
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }();
    return stream;
}

// Adds up the fifth byte of the packets rather than counting them; reading the data keeps the
// extraction from being optimized away. The sum may wrap, as its value is not used.
void CountPacket(void* ctx, const uint8_t* p, uint32_t)
{
    *static_cast<uint32_t*>(ctx) += p[4];
}

void BM_L3ParseAndExtractTs(benchmark::State& st)
{
    const Bytes& in = TsRecords();
    L3FrameParser parser;
    // Must match the 8-byte prefix that TsRecords puts before each frame.
    parser.SetHeaderOffset(8);
    parser.SetPadding(true);
    L3TsExtractor ts;
    uint32_t sink = 0;
    int64_t packets = 0;
    for (auto _ : st) {
        parser.Reset();
        bool first = true;
        for (size_t at = 0; at < in.size();) {
            uint8_t* space;
            size_t room;
            parser.GetWriteSpace(&space, &room);
            // The parser may offer less room than a piece, and the stream's end may come sooner,
            // so the smallest of the three wins.
            const size_t n = std::min({kPiece, room, in.size() - at});
            std::memcpy(space, in.data() + at, n);
            parser.CommitWritten(n);
            at += n;
            const uint8_t* f;
            size_t len;
            // One commit can complete several frames or none. A frame cut by a piece boundary
            // comes out after a later commit.
            while (parser.NextFrame(&f, &len) == KVAPI_OK && len > 0) {
                const L3Matype m = L3DecodeMatype(f + 8);
                // The data starts behind the 8-byte prefix, and both the prefix and the frame's
                // padding come off the length.
                packets += ts.Extract(f + 8, len - 8 - parser.FramePadding(), m.npd, m.issyi, 0, first, CountPacket,
                                      &sink).packets;
                // Only the first frame of a pass is marked: the end of the previous pass does not
                // continue into it.
                first = false;
                // The frame is released only after the extractor has read it through f.
                parser.FrameDone();
            }
        }
        benchmark::DoNotOptimize(sink);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()));
    st.counters["packets"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_L3ParseAndExtractTs);

void BM_Memcpy(benchmark::State& st)
{
    const Bytes& in = TsRecords();
    std::vector<uint8_t> out(kPiece);
    for (auto _ : st) {
        for (size_t at = 0; at < in.size(); at += kPiece)
            std::memcpy(out.data(), in.data() + at, std::min(kPiece, in.size() - at));
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Memcpy);

void BM_GseReassembly(benchmark::State& st)
{
    std::mt19937 rng(2);
    Bytes stream;
    for (int i = 0; i < 400; ++i) {
        const uint8_t label[6] = {1, 2, 3, 4, 5, 6};
        // Payloads are 64 to 1463 bytes long, so packets regularly straddle two frames.
        const Bytes p = MakeGsePacket(0x0800, label, Bytes(64 + rng() % 1400, 0x5A));
        stream.insert(stream.end(), p.begin(), p.end());
    }
    // High-efficiency frames of 58,108 bits: packet starts off byte boundaries.
    std::vector<Bytes> records;
    size_t bytes = 0;
    const size_t dfl = 58108;
    // Bits left over after the last full frame are dropped. As 58,108 is 7263.5 bytes, the second
    // frame starts in the middle of a byte and the third on a byte boundary again.
    for (size_t at = 0; at + dfl <= 8 * stream.size(); at += dfl) {
        BbHeader h;
        h.matype1 = 0xB0;
        h.upl = 0;
        h.dfl = static_cast<int>(dfl);
        h.syncd = at == 0 ? 0 : 0xFFFF;  // after the first, every other field is shifted
        h.mode = 1;
        Bytes f = MakeBbHeader(h);
        const Bytes field = TakeBits(stream, at, dfl);
        f.insert(f.end(), field.begin(), field.end());
        records.push_back(MakeRecord(8, SignallingOfKey(68), 0, f));
        bytes += records.back().size();
    }
    GseReassembler r;
    size_t count = 0;
    for (auto _ : st) {
        // The last record can end inside a packet, and that remainder must not be joined to the
        // first record of the next pass.
        r.Reset();
        for (const Bytes& rec : records)
            r.FeedL3Record(rec.data(), rec.size(), [](void* c, const std::vector<uint8_t>&) { ++*static_cast<size_t*>(c); },
                           &count);
        benchmark::DoNotOptimize(count);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes));
    // The count runs on over all passes, which is what a rate over the whole run needs.
    st.counters["packets"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GseReassembly);

} // namespace

BENCHMARK_MAIN();
