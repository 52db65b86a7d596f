// Compression and decompression of a 625-line 10-bit frame with sharp edges, reported as
// a multiple of real time at 25 frames/s; 10/16-bit packing beside memcpy of the same
// output bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Channel/Sdi/KvSdi.h"
#include "Channel/Sdi/KvSdiSymbolPtr.h"
#include "VidStd/SdiFrameProps.h"
#include "support/BenchCheck.h"

namespace {

using namespace Kvapi;

// Times four conversions of one synthetic 625-line frame through KvSdi::ConvertFrameFormat:
// compression, decompression, widening of 10-bit words to 16 bits, and packing them back.
// EdgeFrame builds the 10-bit source, which comes out identical on each call because its noise
// starts from a fixed seed. Input needed in another form is converted before the timed loop.
// Decompression and packing compare their output with the source, and a mismatch leaves the
// function before its throughput is recorded.
constexpr uint32_t kFull10 = KV_SDI_FULL | KV_SDI_625 | KV_SDI_10B;
constexpr uint32_t kFull16 = KV_SDI_FULL | KV_SDI_625 | KV_SDI_16B;

// Bars of 48 samples between black and white, chroma steps, packets of noise-like words
// in the horizontal blanking.
std::vector<uint8_t> EdgeFrame()
{
    std::vector<uint8_t> frame(size_t(GetSdiFrameSize(kFull10)));
    KvSdiSymbolPtr c(frame.data(), 0, 625 * 1728, 10);
    SdiFrameProps props;
    props.Init({89, 0}, 1);
    uint32_t r = 1;
    for (int line = 1; line <= 625; ++line) {
        const int base = (line - 1) * 1728;
        // Symbols 0 to 3 are left for the EAV words. Symbols 284 to 287 are filled here and then
        // overwritten by the SAV words, so the marker loop must come second.
        for (int i = 4; i < 1728; ++i) {
            uint16_t v;
            if (i < 284) {
                // The generator wraps modulo 2^32, and bits 16 to 25 are taken because the low
                // bits of such a generator repeat after short periods.
                r = r * 1103515245u + 12345u;
                v = i < 60 ? uint16_t((r >> 16) & 0x3FF) : uint16_t(i % 2 ? 64 : 512);
            } else {
                const bool white = ((i - 288) / 48 + line / 32) % 2 != 0;
                // Odd symbols carry luma and even ones chroma, so both step at the same bar edge.
                v = i % 2 ? uint16_t(white ? 940 : 64) : uint16_t(white ? 400 : 624);
            }
            c.WriteSymbol(base + i, v);
        }
        for (const auto& [at, eav] : {std::pair{0, true}, std::pair{284, false}}) {
            c.WriteSymbol(base + at, 0x3FF);
            c.WriteSymbol(base + at + 1, 0);
            c.WriteSymbol(base + at + 2, 0);
            c.WriteSymbol(base + at + 3, uint16_t(props.GetXyzWord(line, eav)));
        }
    }
    return frame;
}

void SetRealTime(benchmark::State& st)
{
    // An iteration is one frame, 1/25 s of video, and kIsRate divides by the measured time: 100
    // frames in 2 s give 100 / 25 / 2 = 2 times real time.
    st.counters["x_realtime_25fps"] =
        benchmark::Counter(double(st.iterations()) / 25.0, benchmark::Counter::kIsRate);
}

void BM_SdiCompress625_10(benchmark::State& st)
{
    KvSdi sdi;
    const std::vector<uint8_t> frame = EdgeFrame();
    std::vector<uint8_t> out(4000000);
    for (auto _ : st) {
        // Both lengths are passed by address and the call stores the output size in cap, so they
        // are set afresh for each conversion.
        int in = int(frame.size()), cap = int(out.size());
        if (sdi.ConvertFrameFormat(frame.data(), &in, kFull10, out.data(), &cap, kFull10 | KV_SDI_COMPRESSED) != KVAPI_OK) {
            st.SkipWithError("compression failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    SetRealTime(st);
}

void BM_SdiDecompress625_10(benchmark::State& st)
{
    KvSdi sdi;
    const std::vector<uint8_t> frame = EdgeFrame();
    std::vector<uint8_t> packed(4000000), out(frame.size());
    int in = int(frame.size()), cap = int(packed.size());
    const bool ok = sdi.ConvertFrameFormat(frame.data(), &in, kFull10, packed.data(), &cap,
                                           kFull10 | KV_SDI_COMPRESSED) == KVAPI_OK;
    // After compression cap holds the bytes written, and trimming to it makes packed.size() the
    // exact input length for decompression.
    packed.resize(size_t(cap));
    int size = int(packed.size()), written = int(out.size());
    // The short circuit skips decompression when compression has failed.
    const bool back = ok && sdi.ConvertFrameFormat(packed.data(), &size, kFull10 | KV_SDI_COMPRESSED,
                                                   out.data(), &written, kFull10) == KVAPI_OK;
    // Comparing whole frames also covers the blanking noise and the timing words, not just the
    // picture.
    if (!kvtest::BenchCheck(st, back && out == frame, "the round trip differs"))
        return;
    st.counters["compressed_bytes"] = double(packed.size());
    for (auto _ : st) {
        int s = int(packed.size()), w = int(out.size());
        (void)sdi.ConvertFrameFormat(packed.data(), &s, kFull10 | KV_SDI_COMPRESSED, out.data(), &w, kFull10);
        benchmark::DoNotOptimize(out.data());
    }
    SetRealTime(st);
}

void BM_SdiUnpack10To16(benchmark::State& st)
{
    KvSdi sdi;
    const std::vector<uint8_t> frame = EdgeFrame();
    std::vector<uint8_t> out(size_t(GetSdiFrameSize(kFull16)));
    for (auto _ : st) {
        int in = int(frame.size()), cap = int(out.size());
        (void)sdi.ConvertFrameFormat(frame.data(), &in, kFull10, out.data(), &cap, kFull16);
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts output bytes, which makes it comparable with the memcpy run of 2160000
    // bytes.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(out.size()));
}

void BM_SdiPack16To10(benchmark::State& st)
{
    KvSdi sdi;
    const std::vector<uint8_t> frame = EdgeFrame();
    std::vector<uint8_t> wide(size_t(GetSdiFrameSize(kFull16))), out(frame.size());
    int in = int(frame.size()), cap = int(wide.size());
    (void)sdi.ConvertFrameFormat(frame.data(), &in, kFull10, wide.data(), &cap, kFull16);
    for (auto _ : st) {
        int n = int(wide.size()), c = int(out.size());
        (void)sdi.ConvertFrameFormat(wide.data(), &n, kFull16, out.data(), &c, kFull10);
        benchmark::DoNotOptimize(out.data());
    }
    // The check follows the loop because the loop itself fills out; the 16-bit input was derived
    // from frame, so packing must restore it exactly.
    if (!kvtest::BenchCheck(st, out == frame, "packing does not give the frame back"))
        return;
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(out.size()));
}

// The reference: memcpy of as many bytes as the conversion writes.
void BM_Memcpy(benchmark::State& st)
{
    std::vector<uint8_t> a(size_t(st.range(0)), 1), b(size_t(st.range(0)));
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

} // namespace

BENCHMARK(BM_SdiCompress625_10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SdiDecompress625_10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SdiUnpack10To16)->Unit(benchmark::kMillisecond);
// 625 * 1728 symbols at two bytes each are 2160000 bytes, the output of the 10-to-16 conversion.
BENCHMARK(BM_Memcpy)->Arg(2160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SdiPack16To10)->Unit(benchmark::kMillisecond);
// 625 * 1728 * 10 / 8 = 1350000 bytes, the output of the 16-to-10 conversion.
BENCHMARK(BM_Memcpy)->Arg(1350000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
