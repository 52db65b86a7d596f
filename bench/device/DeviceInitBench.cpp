// Building the port model of a 4-port device (Device::InitPorts) on both routes, against
// the same property requests sent bare: on the HAL route the HAL's property calls with
// prebuilt names and keys; on the core route the recorded ioctls replayed with prebuilt
// buffers, and the same requests made through the CORE's proxies (what the device object
// adds over the proxy layer). The "requests" counter is the requests of one initialisation.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

#include "Caps/CapabilityTable.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Proxy/Core/KvProxyCORE_VPD.h"
#include "Xp/Driver/XpSys.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "support/DescriptorGolden.h"
#include "support/TestDevice.h"
#include "support/TestKvaHal.h"

namespace {

using namespace Kvapi;
using namespace KvSim;

void ReportRequests(benchmark::State& st, size_t requests)
{
    st.SetItemsProcessed(st.iterations());
    st.counters["requests"] = double(requests);
}

// The HAL route: the test HAL answers from its tables without logging.
struct HalBench
{
    HalBench()
    {
        DescriptorGolden::ArrangeBoard(*board);
        device->InitPorts();  // once with logging: the requests the bare side replays
        reads = board->m_PropReads;
        board->m_Logging = false;
    }
    ~HalBench() { device->Release(); }

    std::shared_ptr<TestBoard> board = std::make_shared<TestBoard>();
    TestKvaHal* hal = new TestKvaHal(board);
    TestDevice* device = new TestDevice(hal);
    std::vector<TestBoard::Key> reads;
};

void BM_HalInitPorts(benchmark::State& st)
{
    HalBench b;
    for (auto _ : st)
        if (b.device->InitPorts() != KVAPI_OK)
            st.SkipWithError("InitPorts failed");
    ReportRequests(st, b.reads.size());
}

void BM_HalBareProperties(benchmark::State& st)
{
    HalBench b;
    KvTableEntry entries[4];
    for (auto _ : st) {
        for (const TestBoard::Key& k : b.reads) {
            const KvHalPropKey key{k.second, -1, -1, 0, 0, -1};
            int64_t value = 0;
            int count = 0;
            if (k.first == "SUB_PORT_MAP")
                b.hal->GetTableProperty(key, k.first.c_str(), 4, entries, &count);
            else
                b.hal->GetPropertyValue(k.first.c_str(), key, 0, &value);
            benchmark::DoNotOptimize(value);
        }
    }
    ReportRequests(st, b.reads.size());
}

// The core route: a simulated card with the same ports and capabilities.
struct CoreBench
{
    CoreBench()
    {
        SimPcieCardConfig config;
        config.m_portCount = 4;
        card = &SimPcieCard::AddTo(host, 0, config);
        TestBoard table;
        DescriptorGolden::ArrangeBoard(table);
        for (const auto& [key, value] : table.m_Props)
            card->SetProperty(key.first, key.second, value);
        auto* core = new KvPcieProxyCORE;
        core->Open(0, true);
        device = new TestDevice(nullptr, core);
        host.ClearRequests();
        device->InitPorts();
        recorded = host.Requests();
        host.SetRecording(false);
    }
    ~CoreBench() { device->Release(); }

    SimHost host;
    SimPcieCard* card = nullptr;
    TestDevice* device = nullptr;
    std::vector<SimRequest> recorded;
};

void BM_CoreInitPorts(benchmark::State& st)
{
    CoreBench b;
    for (auto _ : st)
        if (b.device->InitPorts() != KVAPI_OK)
            st.SkipWithError("InitPorts failed");
    ReportRequests(st, b.recorded.size());
}

void BM_CoreBareRequests(benchmark::State& st)
{
    CoreBench b;
    const int fd = XpSys::Open("/dev/KvPcie0", O_RDWR);
    // Each request in a buffer of its own, with room for its reply.
    std::vector<std::vector<uint8_t>> buffers;
    for (const SimRequest& r : b.recorded)
        buffers.emplace_back(std::max(r.m_in.size(), r.m_reply.size()) + 16);
    for (auto _ : st) {
        for (size_t i = 0; i < buffers.size(); i++) {
            const SimRequest& r = b.recorded[i];
            std::memcpy(buffers[i].data(), r.m_in.data(), r.m_in.size());
            XpSys::Ioctl(fd, r.m_code, buffers[i].data());
            benchmark::DoNotOptimize(buffers[i].data());
        }
    }
    ReportRequests(st, b.recorded.size());
    XpSys::Close(fd);
}

// A recorded property request, decoded for its proxy call.
struct PropsCall
{
    int32_t m_Command;
    std::string m_Name;
    int32_t m_Port;
    KvPropertyQualifiers m_Q;
    int32_t m_Capacity;
};

void BM_CoreProxyRequests(benchmark::State& st)
{
    CoreBench b;
    KvPcieProxyCORE* core = b.device->GetCoreProxy();
    const auto word = [](const SimRequest& r, size_t at) {
        int32_t v = 0;
        std::memcpy(&v, r.m_in.data() + 8 + at, 4);
        return v;
    };
    std::vector<PropsCall> calls;
    size_t others = 0;
    for (const SimRequest& r : b.recorded) {
        if (r.m_code != KvProxyCORE_PROPS::IoctlCode) {
            others += r.m_code == KvProxyCORE_VPD::IoctlCode ? 0 : 1;
            continue;
        }
        PropsCall c;
        c.m_Command = word(r, 8);
        c.m_Name = reinterpret_cast<const char*>(r.m_in.data() + 8 + 40);
        c.m_Port = word(r, 36);
        c.m_Q = KvPropertyQualifiers{word(r, 16), uint16_t(word(r, 20) >> 16), word(r, 24),
                                     word(r, 28), word(r, 32)};
        c.m_Capacity = c.m_Command == KvProxyCORE_PROPS::Cmd::GetTableProperty ? word(r, 104) : 0;
        calls.push_back(std::move(c));
    }
    if (others != 0) {
        st.SkipWithError("a request of another kind");
        return;
    }
    std::vector<KvTableEntry> entries;
    for (auto _ : st) {
        int32_t layout[6];
        core->GetVpd()->GetProperties(layout);
        for (const PropsCall& c : calls) {
            int64_t value = 0;
            int count = 0;
            if (c.m_Command == KvProxyCORE_PROPS::Cmd::GetTableProperty)
                core->GetProps()->GetTableProperty(c.m_Name, c.m_Port, c.m_Q, c.m_Capacity,
                                                   &entries, &count);
            else
                core->GetProps()->GetProperty(c.m_Name, c.m_Port, c.m_Q, &value);
            benchmark::DoNotOptimize(value);
        }
    }
    ReportRequests(st, calls.size() + 1);
}

BENCHMARK(BM_HalInitPorts);
BENCHMARK(BM_HalBareProperties);
BENCHMARK(BM_CoreInitPorts);
BENCHMARK(BM_CoreBareRequests);
BENCHMARK(BM_CoreProxyRequests);

} // namespace

BENCHMARK_MAIN();
