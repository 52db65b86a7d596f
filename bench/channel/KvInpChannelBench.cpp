// The public input channel's cost over its implementation: a 64 KiB Read and a FIFO-load
// query through KvInpChannel (guard, exclusive check, lock, read checks) against the same
// calls made on the implementation directly.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Channel/Base/ChannelClassChoice.h"
#include "Channel/Base/InpChannel.h"
#include "KvDevice.h"
#include "KvInpChannel.h"
#include "support/TestDevice.h"
#include "support/TestKvaHal.h"

using namespace Kvapi;

namespace {

// Times the same read and the same load query twice, once on FullFifo itself and once through an
// attached KvInpChannel, so the difference is the price of the public layer. Rig builds the test
// card, makes the channel factory hand out a FullFifo and attaches to it. The FIFO never drains,
// so repeated reads find the same full load. Both public benchmarks first check that their call
// really arrives at FullFifo.
constexpr int kBytes = 64 * 1024;

// A receiver whose FIFO always holds a full read.
class FullFifo : public InpChannel
{
public:
    explicit FullFifo(int port) : InpChannel(port), m_Source(kBytes, 0x47) {}
    KVAPI_RESULT Attach(Device*, bool) override { return KVAPI_OK; }
    KVAPI_RESULT CheckReadSize(const void* buffer, int count) override
    {
        // Whole 32-bit words only: 65536 passes, 6 does not, and zero is accepted.
        if (count < 0 || count % 4 != 0)
            return KVAPI_E_INVALID_SIZE;
        // The address must be a multiple of four, which is why the benchmarks allocate uint32_t
        // vectors and cast them to bytes.
        return (reinterpret_cast<uintptr_t>(buffer) & 3) == 0 ? KVAPI_OK : KVAPI_E_INVALID_BUF;
    }
    KVAPI_RESULT GetFifoLoad(int* load) override
    {
        *load = kBytes;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetMaxFifoSize(int* size) override
    {
        *size = 4 * kBytes;
        return KVAPI_OK;
    }
    KVAPI_RESULT Read(uint8_t* buffer, int count) override
    {
        // The count must not exceed kBytes, the size of the source.
        std::memcpy(buffer, m_Source.data(), size_t(count));
        return KVAPI_OK;
    }

private:
    std::vector<uint8_t> m_Source;
};

// Derives from KvDevice to set its m_Device directly, with a device the test has made.
class HoldingDevice : public KvDevice
{
public:
    void Hold(Device* device)
    {
        // This reference is for the holder; Rig keeps its own and releases it in its destructor.
        device->AddRef();
        m_Device = KvRef<Device>(device);
        RefreshDescriptors();
    }
};

// A card with one SPI input and a public channel attached to it over a FullFifo.
struct Rig
{
    Rig()
    {
        auto board = std::make_shared<TestBoard>();
        board->SetProp("REF_CLK_FREQ", -1, 27000000);
        board->SetProp("PORT_COUNT", -1, 1);
        board->SetProp("CAP_INPUT", 0, 1);
        board->SetProp("CAP_SPI", 0, 1);
        device = new TestDevice(new TestKvaHal(board, -1));
        device->InitPorts();
        holder.Hold(device);
        // Installed just around Attach, so that the attached channel gets a FullFifo while
        // channels made later do not.
        SetInpChannelFactory([](InpChannelClass, Device*, int port) {
            return std::unique_ptr<InpChannel>(std::make_unique<FullFifo>(port));
        });
        // Port 1 of the public interface is port 0 of the board set up above.
        attached = channel.Attach(&holder, 1, true);
        SetInpChannelFactory(nullptr);
    }
    ~Rig()
    {
        // Detach comes first, while Rig still holds its reference to the device.
        channel.Detach(0);
        device->Release();
    }
    TestDevice* device;
    KVAPI_RESULT attached = KVAPI_E_NOT_ATTACHED;
    // Declared before channel, so it is destroyed after the channel that was attached to it.
    HoldingDevice holder;
    KvInpChannel channel;
};

void BM_ReadImplementation(benchmark::State& st)
{
    FullFifo impl(0);
    std::vector<uint32_t> buffer(kBytes / 4);
    auto* bytes = reinterpret_cast<uint8_t*>(buffer.data());
    for (auto _ : st) {
        impl.CheckReadSize(bytes, kBytes);
        impl.Read(bytes, kBytes);
        benchmark::DoNotOptimize(buffer.data());
    }
    st.SetBytesProcessed(st.iterations() * kBytes);
}
BENCHMARK(BM_ReadImplementation);

// Time-out 0 reads at once; -1 adds the size check and the load query of the wait.
void BM_ReadPublic(benchmark::State& st)
{
    Rig rig;
    const int timeout = int(st.range(0));
    std::vector<uint32_t> buffer(kBytes / 4);
    auto* bytes = reinterpret_cast<uint8_t*>(buffer.data());
    // 0x47474747 is four of the source's 0x47 bytes. The buffer starts as zeros, so a read that
    // copies nothing is caught.
    if (rig.channel.Read(bytes, kBytes, timeout) != KVAPI_OK || buffer[0] != 0x47474747u) {
        st.SkipWithError(("the public read does not deliver the implementation's bytes, attach " +
                          std::to_string(rig.attached)).c_str());
        return;
    }
    for (auto _ : st) {
        rig.channel.Read(bytes, kBytes, timeout);
        benchmark::DoNotOptimize(buffer.data());
    }
    st.SetBytesProcessed(st.iterations() * kBytes);
}
BENCHMARK(BM_ReadPublic)->Arg(0)->Arg(-1);

void BM_FifoLoadImplementation(benchmark::State& st)
{
    FullFifo impl(0);
    int load = 0;
    for (auto _ : st) {
        impl.GetFifoLoad(&load);
        benchmark::DoNotOptimize(load);
    }
}
BENCHMARK(BM_FifoLoadImplementation);

void BM_FifoLoadPublic(benchmark::State& st)
{
    Rig rig;
    int load = 0;
    // The load starts at 0, so a query that is never passed on fails here.
    if (rig.channel.GetFifoLoad(load) != KVAPI_OK || load != kBytes) {
        st.SkipWithError("the public query does not reach the implementation");
        return;
    }
    for (auto _ : st) {
        rig.channel.GetFifoLoad(load);
        benchmark::DoNotOptimize(load);
    }
}
BENCHMARK(BM_FifoLoadPublic);

} // namespace
