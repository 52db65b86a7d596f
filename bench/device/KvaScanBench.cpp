// The classic card family's scan (KvaDevice::Create, mode 0) on simulated hosts of 0, 1 and
// 8 cards, against the bare failing opens the empty host costs: every card node and every
// version node tried once. "requests" counts the driver requests of one scan; "per_card" is
// the time of one scan divided by the cards.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "Device/Kva/KvaDevice.h"
#include "Xp/Driver/XpSys.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "support/BenchCheck.h"

namespace {

using namespace Kvapi;

void AddCards(KvSim::SimHost& host, int cards)
{
    for (int node = 0; node < cards; node++) {
        auto& card = KvSim::SimKvaCard::AddTo(host, node);
        const int64_t serial = 2145000000 + node;
        std::memcpy(card.Config().m_info.data() + 40, &serial, 8);
        card.SetProperty("REF_CLK_FREQ", -1, 27000000);
        card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
    }
}

void BM_KvaScan(benchmark::State& st)
{
    const int cards = int(st.range(0));
    KvSim::SimHost host;
    AddCards(host, cards);
    DeviceDescriptor array[8];
    {
        int count = -1, counter = 0;
        KvaDevice::Create(0, 0, 8, &count, array, nullptr, -1, -1, -1, 0, &counter, -1, false);
        if (!kvtest::BenchCheck(st, count == cards, "scan found a wrong number of cards"))
            return;
    }
    for (auto _ : st) {
        int count = 0, counter = 0;
        benchmark::DoNotOptimize(
            KvaDevice::Create(0, 0, 8, &count, array, nullptr, -1, -1, -1, 0, &counter, -1, false));
    }
    host.ClearRequests();
    int count = 0, counter = 0;
    KvaDevice::Create(0, 0, 8, &count, array, nullptr, -1, -1, -1, 0, &counter, -1, false);
    st.counters["requests"] = double(host.Requests().size());
    if (cards > 0)
        st.counters["per_card"] = benchmark::Counter(
            double(cards), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EmptyHostBareOpens(benchmark::State& st)
{
    KvSim::SimHost host;
    std::vector<std::string> paths;
    for (int node = 0; node < KvaDevice::MaxNodeCount(); node++) {
        paths.push_back("/dev/Kva" + std::to_string(node));
        paths.push_back("/dev/Kva9xx" + std::to_string(node));
    }
    if (!kvtest::BenchCheck(st, XpSys::Open(paths[0].c_str(), O_RDWR) < 0, "a card node opened on an empty host"))
        return;
    for (auto _ : st)
        for (const std::string& path : paths)
            benchmark::DoNotOptimize(XpSys::Open(path.c_str(), O_RDWR));
}

} // namespace

BENCHMARK(BM_KvaScan)->Arg(0)->Arg(1)->Arg(8);
BENCHMARK(BM_EmptyHostBareOpens);
