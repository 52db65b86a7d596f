// Frame buffers on the simulated classic card: the SDI input channel delivering 1080i
// 10-bit frames (the card's clock kept two frames ahead of the frames taken) beside a copy of
// the same bytes, and FlushAnc of a 1080i59.94 frame carrying four audio groups.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AncPacket.h"
#include "Channel/Sdi/FrameBufImpl.h"
#include "Channel/Sdi/FrmBufInpChannel.h"
#include "Device/Core/Device.h"
#include "Device/Kva/KvaDevice.h"
#include "KvRef.h"
#include "VidStd/MxFramePropsSdi.h"
#include "sim/SimFrameMemory.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "support/BenchCheck.h"
#include "Xp/Base/XpFunctions.h"

namespace {

using namespace Kvapi;

constexpr int kFbBenchFrames = 4;
constexpr int kFbBenchLead = 2;  // frames the card completes ahead of the reader

// Port 1 an output and port 2 an input of one 1080i59.94 frame memory.
struct FbBenchCard
{
    // Describes the whole card before KvaDevice::Create looks for it. Config is static because it
    // is called here while the members are still being initialised.
    FbBenchCard() : card(KvSim::SimKvaCard::AddTo(host, 0, Config()))
    {
        const int64_t serial = 2154000999;
        card.SetInfo32(16, 2154);
        // Copies the eight bytes of the serial number to offset 40, so m_info must be at least 48
        // bytes long.
        std::memcpy(card.Config().m_info.data() + 40, &serial, 8);
        card.SetProperty("REF_CLK_FREQ", -1, 27000000);
        card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
        card.SetProperty("PORT_COUNT", -1, 2);
        // Starts at -1, the index the card-wide properties above use, and goes on to ports 0 and
        // 1.
        for (int p = -1; p < 2; p++)
            card.SetProperty("DMA_MEM_ALIGNMENT", p, 256);
        // Index 0 becomes the output with registers at 0x1000, index 1 the input with registers at
        // 0x1100.
        for (int i = 0; i < 2; i++) {
            const bool output = i == 0;
            card.SetProperty(output ? "CAP_OUTPUT" : "CAP_INPUT", i, 1);
            card.SetProperty(output ? "REGISTERS_TX" : "REGISTERS_RX", i, 0x1000 + 0x100 * i);
            for (const char* cap : {"CAP_MATRIX", "CAP_SDI", "CAP_HDSDI", "CAP_1080I59_94"})
                card.SetProperty(cap, i, 1);
            card.SetIoConfig(i, "IODIR", output ? "OUTPUT" : "INPUT", output ? "OUTPUT" : "INPUT");
            card.SetIoConfig(i, "IOSTD", "HDSDI", "1080I59_94");
            if (output)
                card.SetIoConfig(i, "TSRATESEL", "INTTSRATE");
        }
        card.AddFrameMemory(0, KVAPI_VIDSTD_1080I59_94, kFbBenchFrames);
        // Stays null if no device is created; the benchmarks test for that before they attach.
        Device* d = nullptr;
        int count = 0, typeCounter = 0;
        KvaDevice::Create(2, 0, 0, &count, nullptr, &d, 0, 0, -1, 0, &typeCounter, -1, false);
        device = KvRef<Device>(d);
    }
    static KvSim::SimKvaCardConfig Config()
    {
        KvSim::SimKvaCardConfig config;
        config.m_driverVersion = {4, 21, 0, 7};
        return config;
    }
    // Declared before card and device so that it is built first and destroyed last, after the
    // device that works on it.
    KvSim::SimHost host;
    KvSim::SimKvaCard& card;
    KvRef<Device> device;
};

void BM_FrmBufInpChannel1080i10Bit(benchmark::State& st)
{
    FbBenchCard rig;
    // Counted from zero: 1 is the input set up as port 2, which FrameBufImpl below is given as 2.
    FrmBufInpChannel in(1);
    if (!kvtest::BenchCheck(st, rig.device.Get() != nullptr && in.Attach(rig.device.Get(), true) == KVAPI_OK,
                            "attach failed"))
        return;
    const int frameSize = in.FrameSize();
    std::vector<uint8_t> got(static_cast<size_t>(frameSize));
    in.SetRxControl(1);
    // The card's clock: it completes frames up to kFbBenchLead ahead of the frames taken,
    // so that the worker moves frames while the reader copies; when no frame is taken for
    // a while (one the worker skipped) it completes another. The reader blocks in Read.
    std::mutex clockLock;
    // Taken and done are shared with the clock thread and change only under clockLock; stepped and
    // seen belong to the clock thread alone.
    std::condition_variable clockWake;
    int64_t taken = 0;
    bool done = false;
    std::thread clock([&] {
        int64_t stepped = 0, seen = 0;
        std::unique_lock lock(clockLock);
        while (!done) {
            // With nothing taken yet it steps twice, then waits; each frame taken allows one more.
            // A time-out step adds to the lead: with stepped at 3, the next ordinary step comes
            // once taken reaches 2.
            if (stepped < taken + kFbBenchLead) {
                stepped++;
                // The lock is dropped while the card steps, so the reader can count a frame
                // meanwhile; done is tested again once it is held.
                lock.unlock();
                rig.card.StepFrames(0, 1);
                lock.lock();
                continue;
            }
            // Noted under the lock that wait_for releases, so a frame taken from here on ends the
            // wait. A false result means 20 ms went by with neither a frame nor a stop.
            seen = taken;
            if (!clockWake.wait_for(lock, std::chrono::milliseconds(20), [&] { return done || taken != seen; })) {
                stepped++;
                lock.unlock();
                rig.card.StepFrames(0, 1);
                lock.lock();
            }
        }
    });
    const auto take = [&] {
        const bool ok = in.Read(got.data(), frameSize) == KVAPI_OK;
        {
            std::lock_guard lock(clockLock);
            // Counted even when Read fails, so the clock keeps its lead over the attempts.
            taken++;
        }
        clockWake.notify_one();
        return ok;
    };
    // Must run on every way out once the thread has started, as destroying a joinable std::thread
    // ends the program. The clock is joined before receiving stops, so no frame is stepped after
    // that.
    const auto stopClock = [&] {
        {
            std::lock_guard lock(clockLock);
            done = true;
        }
        clockWake.notify_one();
        clock.join();
        in.SetRxControl(0);
    };
    // The first frame is a whole, valid 10-bit frame of the standard.
    bool valid = false;
    int words = frameSize / 4;
    const bool first = take() && in.CheckSdiFrame(reinterpret_cast<uint32_t*>(got.data()), 0, &words, &valid) == KVAPI_OK;
    // The 64 is also what the copy benchmark below sizes its buffers with, which keeps the two
    // figures comparable.
    if (!kvtest::BenchCheck(st, first && valid && in.DataFormat() == 64, "no valid frame")) {
        stopClock();
        return;
    }
    for (auto _ : st) {
        if (!take()) {
            st.SkipWithError("no frame");
            break;
        }
        benchmark::DoNotOptimize(got.data());
    }
    stopClock();
    st.SetBytesProcessed(int64_t(st.iterations()) * frameSize);
}
// Real time, because Read blocks while other threads do part of the work; the CPU time of this
// thread would leave that out.
BENCHMARK(BM_FrmBufInpChannel1080i10Bit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrmBufFrameCopy1080i10Bit(benchmark::State& st)
{
    const MxFramePropsSdi props(KvVideoStandard{KVAPI_VIDSTD_1080I59_94, 0});
    const size_t bytes = size_t(FrmBufGeometry(props, 64).m_FrameSize);
    // The buffers start out different, 0x5A against zero, so the comparison shows that the copy
    // took place; it also touches both before timing.
    std::vector<uint8_t> a(bytes, 0x5A), b(bytes);
    std::memcpy(b.data(), a.data(), bytes);
    if (!kvtest::BenchCheck(st, a == b, "copy differs"))
        return;
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_FrmBufFrameCopy1080i10Bit)->Unit(benchmark::kMillisecond);

// x_realtime: flushed frames per second over the frame rate.
void BM_FrameBufFlushAnc1080i(benchmark::State& st)
{
    FbBenchCard rig;
    FrameBufImpl out, in;
    if (!kvtest::BenchCheck(st, rig.device.Get() != nullptr && out.AttachOutput(rig.device.Get(), 1, 0, 1) == KVAPI_OK
                                    && in.AttachInput(rig.device.Get(), 2, 1) == KVAPI_OK
                                    && out.Start(true) == KVAPI_OK && in.Start(true) == KVAPI_OK,
                            "attach failed"))
        return;
    const MxFramePropsSdi& props = out.GetProps();
    const int groups[4] = {0x2FF, 0x1FD, 0x1FB, 0x2F9};
    // Room for 2000 samples of four channels at 3 bytes, 24000 bytes; a frame at 48 kHz and 29.97
    // frames/s needs at most 1602 samples, or 19224 bytes.
    std::vector<uint8_t> samples(2000 * 4 * 3);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = uint8_t(i * 7 + 3);
    const auto fill = [&](int64_t frame) {
        bool ok = true;
        for (const int g : groups) {
            // Set anew for each group, because WriteAudio gets a pointer to it and may change it.
            int size = int(samples.size());
            ok = ok && out.WriteAudio(frame, samples.data(), &size, 1, 0xF, g) == KVAPI_OK;
        }
        return ok;
    };
    // One frame through the card: the input reads back the first group's samples.
    const int64_t check = 2;
    // The steps are chained by &&, so the first failure skips the rest and one test below covers
    // them all.
    bool ok = fill(check) && out.FlushAnc(check) == KVAPI_OK;
    std::vector<uint8_t> back(samples.size());
    int size = int(back.size()), mask = 0xF;
    ok = ok && in.ReadAudio(check, back.data(), &size, 1, &mask, 0x2FF) == KVAPI_OK;
    // The cadence repeats, so the frame number is taken modulo its length: with five entries,
    // frames 2 and 7 both use entry 2.
    const int n = props.GetAudioCadence()[size_t(check % int64_t(props.GetAudioCadence().size()))].m_NumSamples;
    // Only the bytes read are compared, since samples holds more than one frame's worth.
    ok = ok && mask == 0xF && size == n * 4 * 3 && std::memcmp(back.data(), samples.data(), size_t(size)) == 0;
    if (!kvtest::BenchCheck(st, ok, "audio not read back"))
        return;
    // Starts past the frame used for the check and moves on by one with each flush.
    int64_t frame = 10;
    for (auto _ : st) {
        // Queuing the audio is kept out of the time, which then covers FlushAnc; the result of
        // fill is tested after ResumeTiming so that each pause is matched.
        st.PauseTiming();
        const bool filled = fill(frame);
        st.ResumeTiming();
        if (!filled || out.FlushAnc(frame) != KVAPI_OK) {
            st.SkipWithError("flush failed");
            break;
        }
        frame++;
    }
    const double rate = double(props.GetFrameRateNum()) / props.GetFrameRateDen();
    st.counters["x_realtime"] = benchmark::Counter(double(st.iterations()) / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameBufFlushAnc1080i)->Unit(benchmark::kMillisecond);

} // namespace
