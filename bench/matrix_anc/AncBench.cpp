// ANC of one 1080i50 frame with 16 channels of audio and ten user packets per field:
// building (audio preparation and every HANC line) and parsing it back (25 frames are one
// second), and the flag searches over the same HANC words. Each checks its output first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "../../tests/matrix_public/MatrixFrameFixture.h"
#include "KvMxVideoProps.h"
#include "KvapiVidStd.h"
#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxAncParser.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxRowConfig.h"
#include "Xp/Base/XpCpu.h"

namespace {

using namespace Kvapi;
using namespace Kvapi::Test;

struct AncBenchFrame
{
    AncBenchFrame()
    {
        m_Frame.AddFrameData(m_Common);
        m_Common->m_pAncMemory = m_Words.data();
        m_Common->m_AncMemorySize = int(m_Words.size());
        KvMxRowConfig c;
        c.m_Audio.m_Enable = true;
        c.m_Aux.m_Enable = true;
        c.m_Aux.m_Anc.m_Enable = true;
        m_Row = new MxRowConfig(c);
        m_Row->AddRef();  // the frame's reference
        m_Frame.m_pRowConfig = m_Row;
        m_Samples.assign(16, std::vector<int32_t>(4000));
        m_Out.resize(16);
        m_In.resize(16);
        m_InSamples.assign(16, std::vector<int32_t>(4000));
        KvMxAudioService service;
        service.m_Complete = true;
        for (int ch = 0; ch < 16; ch++) {
            KvMxAudioChannel& o = m_Out[size_t(ch)];
            o.m_Index = ch;
            o.m_pSamples = m_Samples[size_t(ch)].data();
            o.m_Capacity = 4000;
            o.m_NumSamples = 1920;
            o.m_ChanStatus.m_Valid = true;
            for (int i = 0; i < 1920; i++)
                o.m_pSamples[i] = (i * 977 + ch) << 8;
            auto* b = new MxDataBufAudio(&o);
            b->m_ChannelCfg.m_Mode = 0;
            b->m_ChannelCfg.m_Format = 0;
            m_OutBufs.push_back(b);
            KvMxAudioChannel& in = m_In[size_t(ch)];
            in.m_pSamples = m_InSamples[size_t(ch)].data();
            in.m_Capacity = 4000;
            auto* ib = new MxDataBufAudio(&in);
            ib->m_ChannelCfg.m_Enable = 1;
            m_InBufs.push_back(ib);
            service.m_ChannelIdx.push_back(ch);
        }
        m_Services.Resize(1);
        m_Services[0] = service;
        static const uint16_t kUser[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        for (int k = 0; k < 20; k++) {
            KvMxAncPacket p;
            p.m_Did = 0x61;
            p.m_Sdid = 0x01;
            p.m_NumWords = 16;
            p.m_pData = const_cast<uint16_t*>(kUser);
            p.m_Line = k < 10 ? 12 + k : 575 + k;
            m_Common->m_AncToc[0].AddPacket(p, 2, 2, *m_Common);
        }
        m_Common->m_AncToc[0].Sort();
        const MxFramePropsSdi& geo = m_Frame.m_Props.GetFrameProps();
        m_Buf = new MxDataBufAnc();
        m_Buf->ConfigureHanc(KvMxVancProps(YUV422P2_16B, geo.GetNumSymsHanc(true) / 2, geo.CountLines(), 1), -1);
        m_Buf->AllocFromFrame(m_Frame);
        m_Builder = MxAncBuilder::Create(geo);
        m_Parser = MxAncParser::Create(geo);
    }
    ~AncBenchFrame()
    {
        for (MxDataBufAudio* b : m_OutBufs)
            b->Release();
        for (MxDataBufAudio* b : m_InBufs)
            b->Release();
        m_Buf->Release();
        m_Row->Release();
    }
    bool Build()
    {
        return m_Build.BeginFrame(m_Frame, m_Buf, &m_Common->m_AncToc[0], &m_OutBufs, &m_Services, nullptr) == KVAPI_OK
               && m_Builder->Build(m_Build) == KVAPI_OK;
    }
    bool Parse()
    {
        for (KvMxAudioChannel& c : m_In)
            c.m_NumSamples = 0;
        m_Toc.Clear();
        return m_Parse.Bind(m_Frame, m_Buf, &m_Toc, &m_InBufs) == KVAPI_OK && m_Parser->Parse(m_Parse) == KVAPI_OK;
    }
    bool Check()
    {
        if (!Build() || !Parse() || m_Toc.m_Hanc.size() < 20)
            return false;
        for (const KvMxAudioChannel& c : m_In)
            if (c.m_NumSamples != 1920 || ((uint32_t(c.m_pSamples[100]) >> 4) & 0xFFFFFF) != uint32_t(100 * 977 + c.m_Index))
                return false;
        return true;
    }

    TestFrameCollection m_Collection;
    TestFrame m_Frame{&m_Collection, 0, KvVideoStandard{KVAPI_VIDSTD_1080I50, 0}, -1};
    TestCommonData* m_Common = new TestCommonData(&m_Frame);
    std::vector<uint16_t> m_Words = std::vector<uint16_t>(4096);
    MxRowConfig* m_Row;
    std::vector<std::vector<int32_t>> m_Samples, m_InSamples;
    std::vector<KvMxAudioChannel> m_Out, m_In;
    std::vector<MxDataBufAudio*> m_OutBufs, m_InBufs;
    KvFixedVector<KvMxAudioService> m_Services;
    MxDataBufAnc* m_Buf;
    std::unique_ptr<MxAncBuilder> m_Builder;
    std::unique_ptr<MxAncParser> m_Parser;
    MxAncBuildState m_Build;
    MxAncParseState m_Parse;
    MxAncToc m_Toc;
};

// Times step(frame) on a frame of 16 audio channels once it is checked to parse back.
template <class Step>
void RunAncFrame(benchmark::State& st, Step step)
{
    AncBenchFrame f;
    for (int k = 0; k < 16; k++)
        f.m_In[size_t(k)].m_Index = k;
    if (!f.Check()) {
        st.SkipWithError("built frame does not parse back");
        return;
    }
    for (auto _ : st)
        benchmark::DoNotOptimize(step(f));
    st.counters["x_realtime"] = benchmark::Counter(double(st.iterations()) / 25.0, benchmark::Counter::kIsRate);
}

void BM_AncBuild1080i50(benchmark::State& st)
{
    RunAncFrame(st, [](AncBenchFrame& f) { return f.Build(); });
}
BENCHMARK(BM_AncBuild1080i50);

void BM_AncParse1080i50(benchmark::State& st)
{
    RunAncFrame(st, [](AncBenchFrame& f) { return f.Parse(); });
}
BENCHMARK(BM_AncParse1080i50);

// Reference for the machine's load: copying the frame's HANC words (both streams) once.
void BM_AncCopyReference(benchmark::State& st)
{
    AncBenchFrame f;
    if (!f.Build()) {
        st.SkipWithError("build failed");
        return;
    }
    const size_t words = size_t(f.m_Buf->GetTotalSize()) / 2;
    const uint16_t* src = reinterpret_cast<const uint16_t*>(f.m_Buf->m_Planes[0].m_pData);
    std::vector<uint16_t> dst(words);
    std::copy(src, src + words, dst.begin());
    if (dst[0] != 0x3FF) {
        st.SkipWithError("copy");
        return;
    }
    for (auto _ : st) {
        std::copy(src, src + words, dst.begin());
        benchmark::DoNotOptimize(dst.data());
    }
    st.counters["x_realtime"] = benchmark::Counter(double(st.iterations()) / 25.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AncCopyReference);

// Flags over the C stream of the built HANC: 0 scalar, 1 SSE2, 2 AVX2.
void BM_AncFlagSearch(benchmark::State& st)
{
    CpuFeatures cpu;
    GetCpuFeatures(cpu);
    if (st.range(0) == 2 && !cpu.m_avx2) {
        st.SetLabel("not timed: the processor has no AVX2");
        for (auto _ : st) {
        }
        return;
    }
    AncBenchFrame f;
    if (!f.Build()) {
        st.SkipWithError("build failed");
        return;
    }
    const MxAncFlagSearch searches[3] = {&MxAncBuilder::FindNextAncFlag, &FindNextAncFlagSse2, &FindNextAncFlagAvx2};
    const MxAncFlagSearch search = searches[st.range(0)];
    const uint16_t* words = reinterpret_cast<const uint16_t*>(f.m_Buf->m_Planes[1].m_pData);
    const int perLine = f.m_Buf->m_NumSymsPerLine / 2;
    const auto count = [&](MxAncFlagSearch s) {
        int n = 0;
        for (int line = 0; line < 1125; line++) {
            const uint16_t* cur = words + line * perLine + 8;
            const uint16_t* end = words + (line + 1) * perLine - 4;
            while (cur < end && s(cur, end)) {
                n++;
                cur += 3;
            }
        }
        return n;
    };
    const int want = count(&MxAncBuilder::FindNextAncFlag);
    if (want < 1920 || count(search) != want) {
        st.SkipWithError("searches disagree");
        return;
    }
    for (auto _ : st)
        benchmark::DoNotOptimize(count(search));
    st.counters["packets"] = want;
}
BENCHMARK(BM_AncFlagSearch)->Arg(0)->Arg(1)->Arg(2);

} // namespace

BENCHMARK_MAIN();
