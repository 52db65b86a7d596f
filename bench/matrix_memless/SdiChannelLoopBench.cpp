// Frames per second through the new-generation SDI channels on the simulated card, the
// card's clock run fast: a writer thread keeps the output channel's FIFO filled, and each
// iteration reads one whole frame from the cabled input channel.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "Channel/Asi/AsiSdiInpChannel_Bb2.h"
#include "Channel/Asi/AsiSdiOutpChannel_Bb2.h"
#include "Matrix/Channels/SdiTxImpl_Bb2.h"
#include "matrix_memless/SdiChannelCard.h"

namespace {

using namespace Kvapi;
using namespace Kvapi::Test;

void BM_SdiChannelLoop(benchmark::State& state, int vidStd, const char* ioStd, const char* name)
{
    SdiChannelCard sim(5086200091ull);
    if (sim.m_Device == nullptr) {
        state.SkipWithError("no device");
        return;
    }
    sim.m_Tx->SetClockScale(0.05);  // twenty frame times a frame period
    sim.SetStandard(0, ioStd, name);
    sim.SetStandard(1, ioStd, name);
    std::atomic<bool> stop{false};
    AsiSdiOutpChannel_Bb2 out(0, &stop);
    AsiSdiInpChannel_Bb2 in(1);
    const std::vector<uint8_t> frame = MakeSdiChannelFrame(vidStd, kSdiMode10, 1);
    if (out.Attach(sim.m_Device) != KVAPI_OK || in.Attach(sim.m_Device, true) != KVAPI_OK ||
        in.SetRxControl(1) != KVAPI_OK || out.SetTxControl(SdiTxImpl_Bb2::kHold) != KVAPI_OK ||
        out.Write(frame.data(), int(frame.size())) != KVAPI_OK || out.SetTxControl(SdiTxImpl_Bb2::kSend) != KVAPI_OK) {
        state.SkipWithError("the channels did not start");
        return;
    }
    std::thread writer([&] {
        while (!stop && out.Write(frame.data(), int(frame.size())) == KVAPI_OK) {
        }
    });
    std::vector<uint8_t> got(frame.size());
    int64_t frames = 0;
    for (auto _ : state) {
        if (in.Read(got.data(), int(got.size())) != KVAPI_OK) {
            state.SkipWithError("read failed");
            break;
        }
        ++frames;
    }
    stop = true;
    writer.join();
    state.SetItemsProcessed(frames);
}

BENCHMARK_CAPTURE(BM_SdiChannelLoop, Sd625i50, 89, "SDI", "625I50")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
BENCHMARK_CAPTURE(BM_SdiChannelLoop, Hd720p50, 85, "HDSDI", "720P50")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

} // namespace
