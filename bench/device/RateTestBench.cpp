// The rate test's hot paths. One measurement cycle of the gauge's thread (arm, trigger,
// count, read) through the library on the simulated card, pacing off, against the same
// requests as bare ioctls with prebuilt buffers on the same node; and the FIFO model's
// update of one read window at the shortest period, its search included.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Pcie/DmaRateAnalyzer_Bb2.h"
#include "Device/Pcie/DmaRateTestChannel_Bb2.h"
#include "Device/Core/TransferRateData.h"
#include "KvDevice.h"
#include "Xp/Driver/XpSys.h"
#include "sim/SimAccuFifo.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"

namespace {

using namespace Kvapi;
using namespace KvSim;

constexpr int32_t kSamples = 458;  // a 1 MiB FIFO at 12G: 458 samples of 21.8 us per window
constexpr uint32_t kAccuCode = 0xC014CD8Du;
constexpr uint32_t kSourceCode = 0xC020CD8Cu;
constexpr uint32_t kAccuId = 0x80;
constexpr uint32_t kSourceId = 0x103;  // the constant source of port 0

struct Card
{
    Card()
    {
        host.SetRecording(false);
        card.AddDmaTestPath(0, true, "12GSDI", 1 << 20);
        accu = card.AddDmaAccumulator(true).m_fifo;
        accu->SetPacing(false);
        accu->SetSource([](int32_t count, int32_t) { return std::vector<int32_t>(size_t(count), 2700); });
    }
    SimHost host;
    SimPcieCard& card = SimPcieCard::AddTo(host, 0);
    SimAccuFifo* accu = nullptr;
};

void BM_LibraryCycle(benchmark::State& st)
{
    Card c;
    KvDevice device;
    if (device.AttachToSerial(int64_t(c.card.Config().m_serial)) != KVAPI_OK) {
        st.SkipWithError("attach failed");
        return;
    }
    DmaRateTestChannel_Bb2 channel(0);
    DmaRateAnalyzer_Bb2 analyzer;
    if (channel.Attach(device.GetDevice(), true) != KVAPI_OK || analyzer.Attach(device.GetDevice()) != KVAPI_OK ||
        analyzer.SetSamplesPerRead(kSamples) != KVAPI_OK || channel.Start() != KVAPI_OK) {
        st.SkipWithError("set-up failed");
        return;
    }
    std::vector<int32_t> samples;
    for (auto _ : st) {
        analyzer.Arm();
        channel.TriggerEndpoint();
        int32_t n = 0;
        bool flag = false;
        analyzer.GetSampleCount(n, flag);
        analyzer.ReadSamples(samples, n);
        if (samples.size() != size_t(kSamples))
            st.SkipWithError("short window");
        benchmark::DoNotOptimize(samples.data());
    }
    st.SetItemsProcessed(st.iterations());
}

// Size header (request bytes after it, reply room), then the block's header; the reply
// is written from the start of the buffer.
void Frame(uint8_t* buffer, uint32_t requestSize, uint32_t replySize, uint32_t fbId, int32_t port, int32_t command)
{
    const uint32_t words[6] = {requestSize, replySize, fbId, uint32_t(port), uint32_t(command), 0xFFFFFFFFu};
    std::memcpy(buffer, words, sizeof words);
}

void BM_BareCycle(benchmark::State& st)
{
    Card c;
    KvDevice device;
    DmaRateTestChannel_Bb2 channel(0);
    DmaRateAnalyzer_Bb2 analyzer;
    if (device.AttachToSerial(int64_t(c.card.Config().m_serial)) != KVAPI_OK ||
        channel.Attach(device.GetDevice(), true) != KVAPI_OK || analyzer.Attach(device.GetDevice()) != KVAPI_OK ||
        analyzer.SetSamplesPerRead(kSamples) != KVAPI_OK || channel.Start() != KVAPI_OK) {
        st.SkipWithError("set-up failed");
        return;
    }
    const int fd = XpSys::Open("/dev/KvPcie0", O_RDWR);
    alignas(8) uint8_t arm[24], trigger10[24], trigger11[24], count[32];
    std::vector<uint8_t> read(8 + 4 + 4 * size_t(kSamples) + 16);
    for (auto _ : st) {
        Frame(arm, 16, 0, kAccuId, -1, 5);
        Frame(trigger10, 16, 0, kSourceId, 0, 10);
        Frame(trigger11, 16, 0, kSourceId, 0, 11);
        Frame(count, 16, 8, kAccuId, -1, 2);
        bool ok = XpSys::Ioctl(fd, kAccuCode, arm) == 0 && XpSys::Ioctl(fd, kSourceCode, trigger10) == 0 &&
                  XpSys::Ioctl(fd, kSourceCode, trigger11) == 0 && XpSys::Ioctl(fd, kAccuCode, count) == 0;
        int32_t n = 0;
        std::memcpy(&n, count, 4);  // the reply overwrites the request from its start
        Frame(read.data(), 20, 4 + 4 * uint32_t(n), kAccuId, -1, 4);
        std::memcpy(read.data() + 24, &n, 4);
        ok = ok && XpSys::Ioctl(fd, kAccuCode, read.data()) == 0;
        if (!ok || n != kSamples)
            st.SkipWithError("ioctl failed");
        benchmark::DoNotOptimize(read.data());
    }
    st.SetItemsProcessed(st.iterations());
    XpSys::Close(fd);
}

// One 100 ms window at 1 us: 100,000 samples of 1.2 Gbit/s with a 40 us gap that a
// 4 KiB FIFO cannot cover, so every update searches. Real time is 100 ms per window.
void BM_UpdateWorstSearch(benchmark::State& st)
{
    std::vector<int32_t> window(100000, 150);
    std::fill(window.begin() + 50000, window.begin() + 50040, 0);
    for (auto _ : st) {
        st.PauseTiming();
        TransferRateData data;
        data.Configure(1000, 4096);
        data.Update(std::vector<int32_t>(1, 1500));  // a first estimate above what the window sustains
        st.ResumeTiming();
        data.Update(window);
        int64_t rate = 0;
        data.GetRate(rate);
        benchmark::DoNotOptimize(rate);
    }
    st.SetItemsProcessed(st.iterations());
    st.counters["x_real_time"] = benchmark::Counter(0.1 * double(st.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_LibraryCycle);
BENCHMARK(BM_BareCycle);
BENCHMARK(BM_UpdateWorstSearch)->Unit(benchmark::kMillisecond);
