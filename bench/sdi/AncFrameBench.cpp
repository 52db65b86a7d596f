// Building a frame's HANC with four audio groups and twenty queued packets, and parsing it
// back, reported as a multiple of real time (x_realtime).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "AncPacket.h"
#include "Channel/Sdi/AncBuilder.h"
#include "Channel/Sdi/AncCacheToc.h"
#include "Channel/Sdi/AncParser.h"
#include "Channel/Sdi/IAncCache.h"
#include "VidStd/MxFramePropsSdi.h"
#include "support/BenchCheck.h"

namespace {

using namespace Kvapi;

constexpr int kBenchGroupDid[4] = {0x2FF, 0x1FD, 0x1FB, 0x2F9};

// One frame's way there and back: the constructor fills out, Build turns it into the builder's
// buffer, and Parse reads that buffer into the table of contents of in. Props is declared first
// because the other members are constructed from it.
struct AncBenchFrame
{
    explicit AncBenchFrame(int vidStd)
        : props(KvVideoStandard{vidStd, 0}), out(props), in(props),
          builder(AncBuilder::Create(props, 2)), parser(AncParser::Create(props.GetVidStd()))
    {
        out.SetFrame(0);
        // Cadence entry 0 belongs to frame 0, set just above. The buffer holds that many samples
        // for four channels at 3 bytes each: 1920 samples, as at 48 kHz and 25 frames/s, make
        // 23040 bytes.
        const int perChannel = props.GetAudioCadence()[0].m_NumSamples;
        std::vector<uint8_t> samples(static_cast<size_t>(perChannel) * 4 * 3);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<uint8_t>(i * 37 + 11);
        for (int did : kBenchGroupDid)
            out.AddAudio(did, 0xF, samples.data(), perChannel, 1);
        std::vector<uint16_t> words(32);
        // The largest value is 0x200 | 155 = 0x29B, so each word stays within ten bits.
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = static_cast<uint16_t>(0x200 | (i * 5));
        // Each packet has its own DID, 0x50 to 0x63, and its own line, 20 to 229, so Check can
        // look for them one by one. The last two arguments of AddPacket must match those Check
        // gives to FindDid.
        for (int k = 0; k < 20; ++k) {
            AncPacket p;
            p.SetData(words.data(), static_cast<int>(words.size()));
            p.m_Did = 0x50 + k;
            p.m_Sdid = 1;
            p.m_Line = 20 + 11 * k;
            out.AddPacket(p, 2, props.IsHd() ? 2 : -1);
        }
        builder->Prepare(0x80);
    }

    KVAPI_RESULT Build() { return builder->BuildFrame(out, false, 0, KvVideoStandard{}, 0); }

    // Needs a Build before it, since it reads the builder's last result; it can then run any
    // number of times on that result.
    KVAPI_RESULT Parse()
    {
        uint8_t* buf = nullptr;
        int bytes = 0;
        builder->GetResult(buf, bytes, 32);
        // Emptied first, so that packets of an earlier parse cannot be taken for packets of this
        // one.
        in.GetToc().Clear();
        // The length is in 16-bit symbols, not in the bytes GetResult gives, and 0x80 is the value
        // the builder was prepared with.
        return parser->Parse(reinterpret_cast<const uint16_t*>(buf),
                             builder->GetNumSymbolsWritten(), 0x80, 2, in.GetToc(), 1, 0);
    }

    // Every queued packet and every sample of the four groups came back.
    bool Check()
    {
        if (Build() != KVAPI_OK || Parse() != KVAPI_OK)
            return false;
        const bool hd = props.IsHd();
        // Exactly one match is required: none means a lost packet, two a repeated one.
        for (int k = 0; k < 20; ++k)
            if (in.GetToc().FindDid(0x50 + k, 1, 2, hd ? 2 : -1).size() != 1)
                return false;
        const int perChannel = props.GetAudioCadence()[0].m_NumSamples;
        std::vector<uint8_t> got(static_cast<size_t>(perChannel) * 4 * 3);
        for (int g = 0; g < 4; ++g) {
            // Both go in and come out: size starts as the room in got and mask as all four
            // channels, and neither may come back changed.
            int size = static_cast<int>(got.size()), mask = 0xF;
            if (in.GetAudio(parser.get(), got.data(), size, 1, mask, kBenchGroupDid[g]) != KVAPI_OK
                || size != static_cast<int>(got.size()) || mask != 0xF)
                return false;
        }
        return true;
    }

    double FrameRate() const
    {
        return static_cast<double>(props.GetFrameRateNum()) / props.GetFrameRateDen();
    }

    MxFramePropsSdi props;
    AncCachePcie out;
    AncCachePcie in;
    std::unique_ptr<AncBuilder> builder;
    std::unique_ptr<AncParser> parser;
};

void BM_AncBuild(benchmark::State& st)
{
    AncBenchFrame f(static_cast<int>(st.range(0)));
    if (!f.Check()) {
        st.SkipWithError("frame does not parse back to its packets and samples");
        return;
    }
    for (auto _ : st) {
        // Inside the timed loop, so its cost is part of the figure.
        f.out.SetFrame(0);
        benchmark::DoNotOptimize(f.Build());
    }
    // Iterations over the frame rate are seconds of video, and kIsRate divides them by the
    // measured time: 3000 frames at 25 per second are 120 s, and done in 2 s they give 60.
    st.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(st.iterations()) / f.FrameRate(),
                           benchmark::Counter::kIsRate);
}

void BM_AncParse(benchmark::State& st)
{
    AncBenchFrame f(static_cast<int>(st.range(0)));
    if (!f.Check()) {
        st.SkipWithError("frame does not parse back to its packets and samples");
        return;
    }
    // Parses the buffer that Check built; nothing is built again here.
    for (auto _ : st)
        benchmark::DoNotOptimize(f.Parse());
    st.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(st.iterations()) / f.FrameRate(),
                           benchmark::Counter::kIsRate);
}

// Reference for the machine's state in the same run: copying the built area.
void BM_AncCopyReference(benchmark::State& st)
{
    AncBenchFrame f(static_cast<int>(st.range(0)));
    if (!f.Check()) {
        st.SkipWithError("frame does not parse back to its packets and samples");
        return;
    }
    uint8_t* buf = nullptr;
    int bytes = 0;
    f.builder->GetResult(buf, bytes, 32);
    std::vector<uint8_t> copy(static_cast<size_t>(bytes));
    for (auto _ : st) {
        std::memcpy(copy.data(), buf, copy.size());
        benchmark::DoNotOptimize(copy.data());
    }
    st.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(st.iterations()) / f.FrameRate(),
                           benchmark::Counter::kIsRate);
}

// One HD and one SD standard, so both sides of the IsHd choices are run.
BENCHMARK(BM_AncBuild)->Arg(KVAPI_VIDSTD_1080I59_94)->Arg(KVAPI_VIDSTD_625I50);
BENCHMARK(BM_AncParse)->Arg(KVAPI_VIDSTD_1080I59_94)->Arg(KVAPI_VIDSTD_625I50);
BENCHMARK(BM_AncCopyReference)->Arg(KVAPI_VIDSTD_1080I59_94)->Arg(KVAPI_VIDSTD_625I50);

} // namespace

BENCHMARK_MAIN();
