// The I/Q modulator's sample write: IqModChannel::Write of 512 KiB blocks into the transmit
// DMA ring of a simulated 5807 port (free-space query, bounds, copy, commit) against a plain
// memcpy of the same blocks into a ring of the same card. The card's controller is paused
// so that the ring fills; a full ring is emptied outside the timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Dac/IqModChannel.h"
#include "KvDevice.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Dma/KvPalCDMAC_Tx.h"
#include "Xp/Base/XpFunctions.h"
#include "sim/SimAd9163.h"
#include "sim/SimCdmac.h"
#include "sim/SimHost.h"
#include "sim/SimIqMod5807.h"
#include "sim/SimPcieCard.h"

namespace {

using namespace Kvapi;
using namespace KvSim;

// Each benchmark builds its own simulated host, card and port, attaches to the card by serial
// number, proves that one block lands intact, and then times block after block with the card's
// controller paused. The first goes through the channel in the order Init, SetTxControl(3), Write,
// and gets a full ring going again by switching to control 1 and back to 3. The second takes the
// base address of a ring of the same size and copies straight into it, with no free-space query
// and no commit. The gap between the two figures is therefore the cost of the channel's write
// path.
constexpr int kIqBlock = 512 * 1024;

// Stands in for the library's sleep while a port exists, so waits that go through the Xp hook
// return at once.
void IqBenchNoSleep(unsigned) {}

SimPcieCardConfig IqBenchCard()
{
    SimPcieCardConfig c;
    c.m_typeNumber = 5807;
    c.m_subType = 0;
    c.m_firmwareVariant = 0;
    // Both benchmarks find the card by this number, so it must stay equal to what they pass to
    // AttachToSerial.
    c.m_serial = 5807000099ull;
    c.m_portCount = 1;
    return c;
}

// The i * 13 term alone repeats every 256 bytes. Adding i >> 11 changes the pattern every 2048
// bytes: byte 0 is 0 and byte 2048 is 1. A block that arrives shifted or with parts swapped thus
// fails the comparison.
std::vector<uint8_t> IqBenchSamples()
{
    std::vector<uint8_t> v(kIqBlock);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = uint8_t(i * 13 + (i >> 11));
    return v;
}

// Member order matters here: chip and log are handed to the port by reference and card lives in
// host, so each must be built before the member that uses it.
struct IqBenchPort
{
    IqBenchPort()
    {
        host.SetRecording(false);
        // The port is made an output here, in the constructor, so that the setting is in place
        // before a benchmark attaches.
        card.SetIoConfig(0, "IODIR", {"OUTPUT", "", -1, -1});
        // The hook is global to the process, so the old one is kept and put back by the
        // destructor.
        previous = XpSetSleepHook(&IqBenchNoSleep);
    }
    ~IqBenchPort() { XpSetSleepHook(previous); }

    SimAd9163 chip;
    std::vector<SimIqModCall> log;
    SimHost host;
    SimPcieCard& card = SimPcieCard::AddTo(host, 0, IqBenchCard());
    SimIqMod5807Port port = SimAddIqMod5807(card, 0, chip, log);
    XpSleepHook previous = nullptr;
};

void BM_IqModWrite(benchmark::State& st)
{
    IqBenchPort p;
    KvDevice device;
    if (device.AttachToSerial(int64_t(IqBenchCard().m_serial)) != KVAPI_OK) {
        st.SkipWithError("attach failed");
        return;
    }
    IqModChannel channel(device.GetDevice(), 1);
    std::mutex mutex;
    std::vector<uint8_t> sent;
    // The sink gathers what the card takes from the ring. It shares the buffer with the polling
    // loop below, hence the lock on both sides.
    p.port.m_cdmac->SetTxSink([&](uint64_t, uint8_t* bytes, size_t n) {
        std::lock_guard lock(mutex);
        sent.insert(sent.end(), bytes, bytes + n);
    });
    const std::vector<uint8_t> samples = IqBenchSamples();
    if (channel.Init() != KVAPI_OK || channel.SetTxControl(3, -1) != KVAPI_OK ||
        channel.Write(samples.data(), kIqBlock, nullptr) != KVAPI_OK) {
        st.SkipWithError("set-up failed");
        return;
    }
    // The block must reach the card as written before anything is timed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The lock is dropped before each sleep so that the sink can append. Running past the deadline
    // also just leaves the loop; the comparison that follows turns the short buffer into an error.
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (sent.size() >= samples.size() || std::chrono::steady_clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard lock(mutex);
        if (sent != samples) {
            st.SkipWithError("the ring does not carry what was written");
            return;
        }
    }
    p.port.m_cdmac->SetTxSink(nullptr);
    // Pausing has to wait until the check is over, because a paused controller would not carry the
    // block to the sink.
    p.port.m_cdmac->Pause(true);
    for (auto _ : st) {
        int written = 0;
        if (channel.Write(samples.data(), kIqBlock, &written) == KVAPI_E_BUF_TOO_LARGE) {
            st.PauseTiming();
            channel.SetTxControl(1, -1);  // empties the ring
            channel.SetTxControl(3, -1);
            st.ResumeTiming();
            // The refused block is written again, so an iteration still stands for one block and
            // the byte total below holds.
            channel.Write(samples.data(), kIqBlock, &written);
        }
        benchmark::DoNotOptimize(written);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kIqBlock);
}
BENCHMARK(BM_IqModWrite)->UseRealTime();

void BM_IqModMemcpy(benchmark::State& st)
{
    IqBenchPort p;
    KvDevice device;
    if (device.AttachToSerial(int64_t(IqBenchCard().m_serial)) != KVAPI_OK) {
        st.SkipWithError("attach failed");
        return;
    }
    KvAf dma;
    KvPalCDMAC_Tx* ring = nullptr;
    // The same ring size as the channel's and the same control value 3 keep the two benchmarks
    // comparable.
    if (dma.InitUnnamed(7, device.GetDevice()->GetCoreProxy(), 0) != KVAPI_OK || dma.GetPal("", &ring) != KVAPI_OK ||
        ring->AllocateBuffer(IqModChannel::RingSize) != KVAPI_OK || ring->SetTxControl(3) != KVAPI_OK) {
        st.SkipWithError("set-up failed");
        return;
    }
    p.port.m_cdmac->Pause(true);
    uint8_t* base = ring->GetPtrAt(0);
    const std::vector<uint8_t> samples = IqBenchSamples();
    // One block of the ring is left out. With room for 16 blocks, for example, next would run from
    // 0 to 14 and then return to 0.
    const int blocks = IqModChannel::RingSize / kIqBlock - 1;
    std::memcpy(base, samples.data(), kIqBlock);
    if (base == nullptr || std::memcmp(base, samples.data(), kIqBlock) != 0) {
        st.SkipWithError("the ring does not carry what was copied");
        return;
    }
    int next = 0;
    for (auto _ : st) {
        std::memcpy(base + size_t(next) * kIqBlock, samples.data(), kIqBlock);
        // Makes the compiler treat the copied bytes as read, so the copy cannot be dropped.
        benchmark::ClobberMemory();
        next = next + 1 == blocks ? 0 : next + 1;
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * kIqBlock);
}
BENCHMARK(BM_IqModMemcpy)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
