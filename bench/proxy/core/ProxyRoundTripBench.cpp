// One function-block request round trip through the library (request builder, driver
// handle framing) against a bare ioctl with a prebuilt buffer, on the same simulated
// node. Allocations are counted per request: the library's framing should add none.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>

#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyBase.h"
#include "Xp/Driver/XpSys.h"
#include "sim/SimFunctionBlock.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "support/AllocationCounter.h"

namespace {

using namespace Kvapi;
using namespace KvSim;

constexpr uint32_t kCountersCode = 0xC020CD66;
constexpr uint32_t kFbId = 0x40;
constexpr int32_t kPort = 1;

// A DMA controller's counters: 16-byte request, 32-byte reply.
class CountersBlock : public SimFunctionBlock
{
public:
    // The bare request and the proxy below name this same code, id and port, so both paths ask one
    // block and differ only in how the request gets there.
    CountersBlock() : SimFunctionBlock(kCountersCode, kFbId, kPort) {}
    int32_t Command(SimFbCall& call) override
    {
        if (call.m_command != 4 || !call.HasReply(32))
            return KvWire::DRV_E_NOT_SUPPORTED;
        // Raised before the reply is written, so the first request answers 1, 2, 3, 4 at offsets
        // 0, 8, 16 and 24 and the second 2, 3, 4, 5. BM_LibraryCounters relies on the second value
        // being one above the first.
        ++m_count;
        for (uint32_t i = 0; i < 4; ++i)
            call.Put<uint64_t>(8 * i, m_count + i);
        return KvWire::DRV_OK;
    }
    uint64_t m_count = 0;
};

class CountersProxy : public KvProxyBase<KvProxyType::CDMAC>
{
public:
    using KvProxyBase::KvProxyBase;
    KVAPI_RESULT GetCounters(uint64_t counters[4])
    {
        KvFbRequest request = Request(4, KvFbRequest::HeaderSize);
        uint8_t reply[32];
        // The reply lands in a local array first, so a failed request leaves the caller's counters
        // as they were.
        if (auto r = Send(kCountersCode, request, reply, sizeof reply); r != KVAPI_OK)
            return r;
        std::memcpy(counters, reply, sizeof reply);
        return KVAPI_OK;
    }
};

// Members are built in this order and destroyed in reverse: card is initialised from host, so host
// must be declared before it, and core goes before both.
struct Bench
{
    Bench()
    {
        card.AddBlock(std::make_unique<CountersBlock>());
        host.SetRecording(false);
        core.Open(0, true);
    }
    SimHost host;
    SimPcieCard& card = SimPcieCard::AddTo(host, 0);
    KvPcieProxyCORE core;
};

// The bytes a bare caller hands the driver: size header, then the block's header.
void BareRequest(uint8_t* buffer, uint32_t fbId, int32_t port, int32_t command, uint32_t replySize)
{
    // The leading 16 is the size of the four words from fbId on; with the two size words the
    // request takes 24 bytes, which buffer must hold. The counters request is 16, 32, 0x40, 1, 4,
    // 0xFFFFFFFF.
    const uint32_t words[6] = {16, replySize, fbId, uint32_t(port), uint32_t(command), 0xFFFFFFFFu};
    std::memcpy(buffer, words, sizeof words);
}

void Report(benchmark::State& st, const kvtest::AllocationMeter& allocations)
{
    st.SetItemsProcessed(st.iterations());
    allocations.Report(st, "allocs/request");
}

void BM_BareIoctlCounters(benchmark::State& st)
{
    Bench b;
    const int fd = XpSys::Open("/dev/KvPcie0", O_RDWR);
    alignas(8) uint8_t buffer[32];
    const kvtest::AllocationMeter allocations;
    for (auto _ : st) {
        // Rebuilt on each pass because the answer comes back in the same buffer, which is sized
        // for the 32-byte reply, the larger of the two.
        BareRequest(buffer, kFbId, kPort, 4, 32);
        if (XpSys::Ioctl(fd, kCountersCode, buffer) != 0)
            st.SkipWithError("ioctl failed");
        benchmark::DoNotOptimize(buffer);
    }
    Report(st, allocations);
    XpSys::Close(fd);
}

void BM_LibraryCounters(benchmark::State& st)
{
    Bench b;
    CountersProxy proxy(b.core.GetDriver(), "", kPort, kFbId);
    uint64_t counters[4];
    // Asked once before the meter exists, so a wrong answer ends the run early and whatever a
    // first request allocates is not counted.
    if (proxy.GetCounters(counters) != KVAPI_OK || counters[1] != counters[0] + 1) {
        st.SkipWithError("the library's answer differs");
        return;
    }
    const kvtest::AllocationMeter allocations;
    for (auto _ : st) {
        if (proxy.GetCounters(counters) != KVAPI_OK)
            st.SkipWithError("request failed");
        benchmark::DoNotOptimize(counters);
    }
    Report(st, allocations);
}

// A request whose reply room is smaller than header and request: the temporary block.
void BM_BareIoctlDriverVersion(benchmark::State& st)
{
    Bench b;
    const int fd = XpSys::Open("/dev/KvPcie0", O_RDWR);
    // Here the 24-byte request sets the size, and the 16-byte reply fits inside it.
    alignas(8) uint8_t buffer[24];
    const kvtest::AllocationMeter allocations;
    for (auto _ : st) {
        BareRequest(buffer, 0, -1, -1, 16);
        if (XpSys::Ioctl(fd, KvPcieProxyCORE::DriverVersionCode, buffer) != 0)
            st.SkipWithError("ioctl failed");
        benchmark::DoNotOptimize(buffer);
    }
    Report(st, allocations);
    XpSys::Close(fd);
}

void BM_LibraryDriverVersion(benchmark::State& st)
{
    Bench b;
    DriverVersion v;
    // The expected build is the one the simulated node reports; if that changes, this number must
    // follow.
    if (b.core.GetDriverVersion(&v) != KVAPI_OK || v.m_build != 369) {
        st.SkipWithError("the library's answer differs");
        return;
    }
    const kvtest::AllocationMeter allocations;
    for (auto _ : st) {
        if (b.core.GetDriverVersion(&v) != KVAPI_OK)
            st.SkipWithError("request failed");
        benchmark::DoNotOptimize(v);
    }
    Report(st, allocations);
}

BENCHMARK(BM_BareIoctlCounters);
BENCHMARK(BM_LibraryCounters);
BENCHMARK(BM_BareIoctlDriverVersion);
BENCHMARK(BM_LibraryDriverVersion);

} // namespace

BENCHMARK_MAIN();
