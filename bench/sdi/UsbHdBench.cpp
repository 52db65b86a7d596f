// The USB HD stream parser and the 10-bit packing routines, each beside a copy of the same
// bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "Channel/Sdi/HdChannelUsb.h"
#include "Channel/Sdi/SdiPack10.h"
#include "VidStd/MxFramePropsSdi.h"
#include "support/BenchCheck.h"
#include "support/UsbHdStream.h"

namespace {

using namespace Kvapi;

// Measures how fast HdChannelUsb parses a generated two-frame stream and how fast Pack16To10 and
// Unpack10To16 convert a large block of symbols. Input comes from generators with fixed seeds, so
// runs are repeatable. The parser and packing benchmarks do one verified pass before timing, while
// the copy references compare their buffers after the loop. UsbBenchProps supplies the video
// standard from the benchmark argument; its two objects are built once and returned by reference,
// and codes other than 625I50 select 1080I59.94.
const MxFramePropsSdi& UsbBenchProps(int code)
{
    static const MxFramePropsSdi p1080{KvVideoStandard{KVAPI_VIDSTD_1080I59_94, 0}};
    static const MxFramePropsSdi p625{KvVideoStandard{KVAPI_VIDSTD_625I50, 0}};
    return code == KVAPI_VIDSTD_625I50 ? p625 : p1080;
}

// Two frames of the kind (the second's marker ends the first), and the bytes of one.
std::vector<uint8_t> UsbBenchStream(const MxFramePropsSdi& p, int kind, size_t* frameBytes)
{
    KvTest::UsbSourceFrame src(p);
    std::mt19937 rng(1);
    // The values run from 0x40 to 0x40 + 0x37F = 0x3BF, which keeps them clear of the SDI timing
    // codes near 0 and 0x3FF.
    for (auto& s : src.m_Symbols)
        s = uint16_t(0x40 + rng() % 0x380);
    // A single frame is written separately just to learn its size, without the second frame or
    // what End() adds.
    std::vector<uint8_t> one;
    KvTest::UsbStreamWriter w1(one);
    w1.Frame(src, kind, 1);
    *frameBytes = one.size();
    std::vector<uint8_t> s;
    KvTest::UsbStreamWriter w(s);
    w.Frame(src, kind, 1);
    w.Frame(src, kind, 2);
    w.End();
    return s;
}

// Frames parsed from the ring in 64 KiB slots; x_realtime is frames per second over the
// standard's frame rate.
void BM_UsbHdParse(benchmark::State& st)
{
    const MxFramePropsSdi& p = UsbBenchProps(int(st.range(0)));
    const int kind = int(st.range(1));
    size_t frameBytes = 0;
    const auto stream = UsbBenchStream(p, kind, &frameBytes);
    HdChannelUsb ch(p);
    ch.PrepareSlots(0);
    auto parseAll = [&] {
        bool ok = true;
        // The last slot is shorter when the stream is not a multiple of 65536 bytes. After a
        // failed chunk the short circuit stops further ParseChunk calls, and the result stays
        // false.
        for (size_t at = 0; at < stream.size(); at += 65536)
            ok = ok && ch.ParseChunk(stream.data() + at, uint32_t(std::min<size_t>(65536, stream.size() - at)));
        return ok;
    };
    const bool parsed = parseAll();
    int64_t frames = 0;
    ch.GetCurFrame(&frames);
    // Two counted frames show that the second one was completed too, and the kind in slot 0 shows
    // that the stream format was recognised as the one written.
    if (!kvtest::BenchCheck(st, parsed && frames == 2 && ch.GetSlot(0)->m_Kind == kind,
                            "the stream does not parse into two frames"))
        return;
    for (auto _ : st) {
        // Slots are prepared again before each pass, as before the first one, so their preparation
        // is part of the measured time.
        ch.PrepareSlots(0);
        benchmark::DoNotOptimize(parseAll());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(frameBytes) * 2);
    // An iteration covers two frames. At 30000/1001 frames/s that is 2 * 1001 / 30000 = 0.0667 s
    // of video, so 100 iterations in one second give 6.67. The leading double keeps the division
    // from truncating.
    st.counters["x_realtime"] = benchmark::Counter(
        double(st.iterations()) * 2 * p.GetFrameRateDen() / p.GetFrameRateNum(),
        benchmark::Counter::kIsRate);
}

// The reference: a copy of one frame's stream bytes, twice.
void BM_UsbHdCopyReference(benchmark::State& st)
{
    const MxFramePropsSdi& p = UsbBenchProps(int(st.range(0)));
    size_t frameBytes = 0;
    const auto stream = UsbBenchStream(p, int(st.range(1)), &frameBytes);
    std::vector<uint8_t> out(stream.size());
    for (auto _ : st) {
        // The copy takes the whole stream in one call, not in 64 KiB slots.
        std::memcpy(out.data(), stream.data(), stream.size());
        benchmark::ClobberMemory();
    }
    if (!kvtest::BenchCheck(st, out == stream, "copy differs"))
        return;
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(stream.size()));
}

// The count is a multiple of 16, so the symbols fill whole 32-bit words: 1048576 * 10 / 32 =
// 327680 words without remainder.
constexpr int kUsbBenchSymbols = 1 << 20;

// Bytes per second are the output's.
void BM_UsbPack16To10(benchmark::State& st)
{
    std::vector<uint16_t> in(kUsbBenchSymbols);
    std::mt19937 rng(2);
    for (auto& s : in)
        s = uint16_t(rng() & 0x3FF);
    std::vector<uint32_t> out(kUsbBenchSymbols * 10 / 32);
    Pack16To10(out.data(), in.data(), kUsbBenchSymbols);
    std::vector<uint16_t> back(kUsbBenchSymbols);
    // Unpacking restores the input only if no symbol lost bits; the inputs are masked to 10 bits,
    // so equality is exact.
    Unpack10To16(back.data(), out.data(), kUsbBenchSymbols, 0);
    if (!kvtest::BenchCheck(st, back == in, "round trip differs"))
        return;
    for (auto _ : st) {
        Pack16To10(out.data(), in.data(), kUsbBenchSymbols);
        // Makes the compiler treat the written memory as read, so that it cannot drop the repeated
        // identical work.
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(out.size() * 4));
}

void BM_UsbUnpack10To16(benchmark::State& st)
{
    std::vector<uint16_t> in(kUsbBenchSymbols);
    std::mt19937 rng(3);
    for (auto& s : in)
        s = uint16_t(rng() & 0x3FF);
    std::vector<uint32_t> packed(kUsbBenchSymbols * 10 / 32);
    Pack16To10(packed.data(), in.data(), kUsbBenchSymbols);
    std::vector<uint16_t> out(kUsbBenchSymbols);
    Unpack10To16(out.data(), packed.data(), kUsbBenchSymbols, 0);
    if (!kvtest::BenchCheck(st, out == in, "unpack differs"))
        return;
    for (auto _ : st) {
        Unpack10To16(out.data(), packed.data(), kUsbBenchSymbols, 0);
        benchmark::ClobberMemory();
    }
    // Two bytes per unpacked symbol, 2097152 bytes per iteration, against 1310720 in the packing
    // benchmark.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(out.size() * 2));
}

// The reference of the packing routines: a copy of as many bytes as the output's.
void BM_UsbPackCopyReference(benchmark::State& st)
{
    const size_t bytes = size_t(st.range(0));
    std::vector<uint8_t> in(bytes, 0x5A), out(bytes);
    for (auto _ : st) {
        std::memcpy(out.data(), in.data(), bytes);
        benchmark::ClobberMemory();
    }
    if (!kvtest::BenchCheck(st, out == in, "copy differs"))
        return;
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
}

// The first argument selects the video standard and the second the stream kind passed to the
// writer.
BENCHMARK(BM_UsbHdParse)->Args({KVAPI_VIDSTD_1080I59_94, 2})->Args({KVAPI_VIDSTD_1080I59_94, 3});
BENCHMARK(BM_UsbHdCopyReference)->Args({KVAPI_VIDSTD_1080I59_94, 2});
BENCHMARK(BM_UsbPack16To10);
BENCHMARK(BM_UsbUnpack10To16);
// These sizes are 1310720 bytes for packed output and 2097152 for unpacked output, matching what
// the two routines write.
BENCHMARK(BM_UsbPackCopyReference)->Arg(kUsbBenchSymbols * 10 / 8)->Arg(kUsbBenchSymbols * 2);

} // namespace
