// A register read through the USB HAL against the bare ioctl on the same simulated node:
// what the HAL adds per request (no allocation on this path).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <new>

#include "Device/Kvu/KvuHal.h"
#include "Xp/Wire/UsbRequests.h"
#include "Xp/Driver/XpSys.h"
#include "sim/SimHost.h"
#include "sim/SimUsbDevice.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
} // namespace

// Counts every allocation of the process, so the loop can report its own.
void* operator new(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
// The replaced operator new takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace Kvapi;

struct Bench
{
    Bench()
    {
        m_host.SetRecording(false);
        KvSim::SimUsbDevice::AddTo(m_host, 0).SetRegister(0x40, 0x12345678);
    }
    KvSim::SimHost m_host;
};

void BM_HalReadRegister(benchmark::State& state)
{
    Bench b;
    KvuHal hal;
    if (hal.AttachDevice(0, -1, 0) != KVAPI_OK) {
        state.SkipWithError("attach failed");
        return;
    }
    uint32_t v = 0;
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        hal.ReadRegister(0x40, &v);
        benchmark::DoNotOptimize(v);
    }
    state.counters["allocs_per_read"] =
        double(g_allocations.load() - before) / double(state.iterations());
}
BENCHMARK(BM_HalReadRegister);

void BM_BareIoctlReadRegister(benchmark::State& state)
{
    Bench b;
    const int fd = XpSys::Open("/dev/usb/Vorlex/Kvu0", O_RDWR);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        int32_t word = 0x40;
        XpSys::Ioctl(fd, KvWire::UsbReadRegister, &word);
        benchmark::DoNotOptimize(word);
    }
    // The simulated host's own bookkeeping allocates; the HAL's figure is compared to this.
    state.counters["allocs_per_read"] =
        double(g_allocations.load() - before) / double(state.iterations());
    XpSys::Close(fd);
}
BENCHMARK(BM_BareIoctlReadRegister);

} // namespace
BENCHMARK_MAIN();
