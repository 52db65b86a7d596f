// The capability tests every attach and device-model decision makes: one capability of a
// port, all capabilities of a set, and the IO-configuration check with its capability
// lookup. Allocations are counted per test: there must be none.
#include <benchmark/benchmark.h>

#include "Caps/CapabilityTable.h"
#include "Caps/IoConfigTable.h"
#include "support/AllocationCounter.h"
#include "support/BenchCheck.h"

using namespace Kvapi;

namespace {

// A port of an SDI input card: IO direction, SDI standards and a few switches.
KvCaps PortCaps()
{
    KvCaps c;
    for (int i : {CAP_INPUT, CAP_SHAREDANT, CAP_HDSDI, CAP_SDI, CAP_3GSDI, CAP_1080I50, CAP_720P60,
                  CAP_625I50, CAP_GENLOCKED, CAP_FAILSAFE, CAP_TX_DVBT2, CAP_RX_IQ})
        c.OrAssign(KvCaps::FromIndex(i));
    return c;
}

void BM_HasCapability(benchmark::State& state)
{
    const KvCaps port = PortCaps();
    if (!kvtest::BenchCheck(state,
                            KvCaps::And(port, KvCaps::FromIndex(CAP_HDSDI)).IsNotEmpty() &&
                                !KvCaps::And(port, KvCaps::FromIndex(CAP_ASI)).IsNotEmpty(),
                            "wrong capability test"))
        return;
    int index = 0;
    const kvtest::AllocationMeter allocations;
    for (auto _ : state) {
        const bool has = KvCaps::And(port, KvCaps::FromIndex(index)).IsNotEmpty();
        benchmark::DoNotOptimize(has);
        index = (index + 37) % CapabilityCount;
    }
    allocations.Report(state, "allocs/test");
}
BENCHMARK(BM_HasCapability);

void BM_HasAllOfASet(benchmark::State& state)
{
    const KvCaps port = PortCaps();
    KvCaps wanted;
    for (int i : {CAP_INPUT, CAP_HDSDI, CAP_1080I50})
        wanted.OrAssign(KvCaps::FromIndex(i));
    benchmark::DoNotOptimize(wanted);
    KvCaps notAll = wanted;
    notAll.OrAssign(KvCaps::FromIndex(CAP_OUTPUT));
    if (!kvtest::BenchCheck(state,
                            KvCaps::Equals(KvCaps::And(port, wanted), wanted) &&
                                !KvCaps::Equals(KvCaps::And(port, notAll), notAll),
                            "wrong set test"))
        return;
    const kvtest::AllocationMeter allocations;
    for (auto _ : state) {
        const bool all = KvCaps::Equals(KvCaps::And(port, wanted), wanted);
        benchmark::DoNotOptimize(all);
    }
    allocations.Report(state, "allocs/test");
}
BENCHMARK(BM_HasAllOfASet);

void BM_FirstIndex(benchmark::State& state)
{
    const KvCaps set = KvCaps::FromIndex(int(state.range(0)));
    if (!kvtest::BenchCheck(state, set.FirstIndex() == int(state.range(0)), "wrong first index"))
        return;
    const kvtest::AllocationMeter allocations;
    for (auto _ : state)
        benchmark::DoNotOptimize(set.FirstIndex());
    allocations.Report(state, "allocs/test");
}
BENCHMARK(BM_FirstIndex)->Arg(3)->Arg(229);

// An IO-configuration set as the device checks it: the triple, then the capabilities it
// needs against the port's set.
void BM_IoConfigCheck(benchmark::State& state)
{
    const IoConfigNameMap& map = GetIoConfigNameMap();
    const KvCaps port = PortCaps();
    // IOSTD HDSDI 1080I50
    const int group = 1, value = 40, subValue = 67;
    KvCaps needed;
    if (!kvtest::BenchCheck(state,
                            CheckIoConfig(map, group, value, subValue) == KVAPI_OK &&
                                GetIoConfigValueCaps(map, group, value, subValue, &needed) == KVAPI_OK &&
                                KvCaps::And(needed, KvCaps::FromIndex(CAP_1080I50)).IsNotEmpty() &&
                                KvCaps::Equals(KvCaps::And(port, needed), needed),
                            "IO configuration refused"))
        return;
    const kvtest::AllocationMeter allocations;
    for (auto _ : state) {
        KvCaps needed;
        const bool ok = CheckIoConfig(map, group, value, subValue) == KVAPI_OK &&
                        GetIoConfigValueCaps(map, group, value, subValue, &needed) == KVAPI_OK &&
                        KvCaps::Equals(KvCaps::And(port, needed), needed);
        benchmark::DoNotOptimize(ok);
    }
    allocations.Report(state, "allocs/test");
}
BENCHMARK(BM_IoConfigCheck);

} // namespace

BENCHMARK_MAIN();
