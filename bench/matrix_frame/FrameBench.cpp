// The per-frame work of the public frame: a black fill of one 1920x1080 field per pixel
// format beside memset of the same bytes, the generation of a 1080i50 raw SDI frame (25
// of them are one second), and writing plus reading 16 channels of one 1080i50 frame's
// audio. Each checks its output once before timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvMxAudio.h"
#include "KvMxFrame.h"
#include "KvMxFramePieceProps.h"
#include "Matrix/MxUtility.h"

namespace {

using namespace Kvapi;

// Measures fills, raw frame generation and audio copying on memory the benchmarks own. FieldBuffer
// lays the planes of one field over its vectors and serves both the black fill and the memset
// baseline, so the two are rated on the same byte count; the other benchmarks set up their own
// buffers. Each performs its operation once, checks the outcome and leaves through Fail if it is
// wrong. The timed loops then repeat the operation on the same memory without looking at return
// values.
constexpr int kBenchWidth = 1920, kBenchLines = 540;

// SkipWithError does not end the calling function, so callers write return Fail(...) to leave
// before the timed loop.
void Fail(benchmark::State& st, const char* what)
{
    st.SkipWithError(what);
}

struct FieldBuffer
{
    explicit FieldBuffer(int format)
    {
        m_Rec.m_PixelFormat = format;
        m_Rec.m_Width = kBenchWidth;
        m_Rec.m_NumLines = kBenchLines;
        m_Rec.m_NumPlanes = MxUtility::GetNumPlanes(format);
        for (int p = 0; p < m_Rec.m_NumPlanes; p++) {
            // The second plane of YUV420P2_8B has half the lines, 270 instead of 540.
            const int lines = format == YUV420P2_8B && p == 1 ? kBenchLines / 2 : kBenchLines;
            const int pitch = MxUtility::GetLineSize(format, p > 0, kBenchWidth, 64);
            // Starting from zeros lets Uniform notice a fill that wrote nothing. The vector must
            // not be resized later, since the plane keeps a pointer into it.
            m_Memory[p].assign(size_t(pitch) * size_t(lines), 0);
            KvMxPlaneBuf& plane = m_Rec.m_Planes[p];
            plane.m_pBuf = m_Memory[p].data();
            plane.m_BufSize = int32_t(m_Memory[p].size());
            plane.m_Pitch = pitch;
            plane.m_NumLines = lines;
            plane.m_Width = kBenchWidth;
            m_Bytes += m_Memory[p].size();
        }
    }
    // Every line of every plane equal to the first, and the first not blank.
    bool Uniform() const
    {
        for (int p = 0; p < m_Rec.m_NumPlanes; p++) {
            const KvMxPlaneBuf& plane = m_Rec.m_Planes[p];
            // Asked with -1 instead of the constructor's 64: only these bytes of a line are
            // compared, and whatever the pitch adds beyond them is ignored.
            const int size = MxUtility::GetLineSize(m_Rec.m_PixelFormat, p > 0, kBenchWidth, -1);
            bool any = false;
            for (int b = 0; b < size; b++)
                any = any || plane.m_pBuf[b] != 0;
            // Black in BGR is all zeros, so a blank first line is right for that format alone.
            if (!any && m_Rec.m_PixelFormat != BGR_8B)
                return false;
            for (int k = 1; k < plane.m_NumLines; k++)
                if (std::memcmp(plane.m_pBuf, plane.m_pBuf + size_t(plane.m_Pitch) * size_t(k), size_t(size)) != 0)
                    return false;
        }
        return true;
    }

    KvMxVideoBuf m_Rec;
    std::vector<uint8_t> m_Memory[3];
    size_t m_Bytes = 0;
};

void BM_FillBlack(benchmark::State& st)
{
    FieldBuffer field(int(st.range(0)));
    if (FillVideoBuffer(field.m_Rec, 0) != KVAPI_OK || !field.Uniform())
        return Fail(st, "fill result");
    for (auto _ : st) {
        FillVideoBuffer(field.m_Rec, 0);
        benchmark::DoNotOptimize(field.m_Memory[0].data());
    }
    // m_Bytes is pitch times lines summed over the planes, the same figure the memset benchmark
    // reports, so the two rates compare directly.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(field.m_Bytes));
}

void BM_MemsetSameBytes(benchmark::State& st)
{
    FieldBuffer field(int(st.range(0)));
    std::memset(field.m_Memory[0].data(), 0x10, field.m_Memory[0].size());
    if (field.m_Memory[0].back() != 0x10)
        return Fail(st, "memset result");
    for (auto _ : st) {
        for (int p = 0; p < field.m_Rec.m_NumPlanes; p++)
            std::memset(field.m_Memory[p].data(), 0x10, field.m_Memory[p].size());
        benchmark::DoNotOptimize(field.m_Memory[0].data());
        // Makes the compiler assume the memory is read here, so the memset stores cannot be
        // dropped as unused.
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(field.m_Bytes));
}

void FillFormats(benchmark::internal::Benchmark* b)
{
    for (int f : {UYVY422_8B, UYVY422_10B, UYVY422_16B, UYVY422_10B_NBO, YUYV422_8B, YUYV422_10B, YUYV422_16B,
                  YUV422P_8B, YUV422P_16B, YUV422P2_8B, YUV422P2_16B, YUV420P2_8B, BGR_8B, V210})
        b->Arg(f);
}

BENCHMARK(BM_FillBlack)->Apply(FillFormats);
BENCHMARK(BM_MemsetSameBytes)->Apply(FillFormats);

void BM_Generate1080i50(benchmark::State& st)
{
    const int format = int(st.range(0));
    const int64_t symbols = 1125LL * 5280;
    // 1125 * 5280 gives 5,940,000 symbols: 7,425,000 bytes when packed at 10 bits, with + 7
    // rounding up to a whole byte, or 11,880,000 at two bytes each.
    const int64_t bytes = format == UYVY422_10B ? (symbols * 10 + 7) / 8 : symbols * 2;
    std::vector<uint8_t> memory(static_cast<size_t>(bytes), 0);
    KvMxRawBuf raw;
    raw.m_pBuf = memory.data();
    raw.m_BufSize = int32_t(bytes);
    raw.m_PixelFormat = format;
    if (raw.Generate(0, KvVideoStandard{67, 0}, -1) != KVAPI_OK)
        return Fail(st, "generate failed");
    // First EAV: 3FF 3FF 000 000 in either packing.
    const bool ok = format == UYVY422_16B ? memory[0] == 0xFF && memory[1] == 0x03 && memory[4] == 0
                                          : memory[0] == 0xFF && (memory[1] & 0xFF) == 0xFF && memory[2] == 0x0F;
    // Packed at 10 bits, two 3FF words fill bytes 0 and 1 and the low four bits of byte 2, hence
    // 0x0F. At 16 bits each is FF 03, and the first zero word starts at byte 4.
    if (!ok)
        return Fail(st, "EAV words");
    for (auto _ : st) {
        raw.Generate(0, KvVideoStandard{67, 0}, -1);
        benchmark::DoNotOptimize(memory.data());
    }
    // 25 frames are one second of signal.
    st.counters["x_realtime"] = benchmark::Counter(double(st.iterations()) / 25.0, benchmark::Counter::kIsRate);
    st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_Generate1080i50)->Arg(UYVY422_10B)->Arg(UYVY422_16B);

void BM_Audio16Channels(benchmark::State& st)
{
    constexpr int kChannels = 16, kSamples = 1920;
    std::vector<std::vector<int32_t>> memory(kChannels, std::vector<int32_t>(kSamples * 2));
    KvMxAudioData audio;
    audio.m_Channels.Resize(kChannels);
    KvMxAudioService service;
    service.m_Complete = true;
    for (int i = 0; i < kChannels; i++) {
        KvMxAudioChannel& c = audio.m_Channels[size_t(i)];
        c.m_Index = i;
        c.m_pSamples = memory[size_t(i)].data();
        c.m_Capacity = kSamples * 2;
        c.m_NumSamplesFrame = kSamples;
        c.m_Present = true;
        service.m_ChannelIdx.push_back(i);
    }
    const int bytes = 3;
    // 16 channels of 1920 samples at 3 bytes make 92,160 bytes each way.
    std::vector<uint8_t> in(size_t(kChannels * kSamples * bytes)), out(in.size());
    for (size_t i = 0; i < in.size(); i++)
        in[i] = uint8_t(i * 7 + 1);
    int32_t count = kChannels * kSamples;
    // Reading is tried only if writing succeeded, and the bytes are compared last, so a pass means
    // that all 24 bits of each sample came back.
    if (audio.WriteSamples(service, in.data(), count, 24) != KVAPI_OK
        || audio.ReadSamples(service, out.data(), count, 24) != KVAPI_OK || in != out)
        return Fail(st, "audio round trip");
    for (auto _ : st) {
        // Set afresh so that each pass asks for all 30,720 samples, whatever the calls before left
        // in count.
        count = kChannels * kSamples;
        audio.WriteSamples(service, in.data(), count, 24);
        audio.ReadSamples(service, out.data(), count, 24);
        benchmark::DoNotOptimize(out.data());
    }
    // 25 passes are one second of audio, 25 * 1920 = 48,000 samples per channel; 1000 passes in 2
    // s would show 20.
    st.counters["x_realtime"] = benchmark::Counter(double(st.iterations()) / 25.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Audio16Channels);

} // namespace

BENCHMARK_MAIN();
