// The receive stream's contents are outside input: the fuzzer's bytes go through a
// simulated stream into the burst unpacker at one of the three widths. Whatever arrives,
// the ring never overfills, only whole bursts' worth of samples come out, and every byte
// given to the stream is either consumed or less than a burst is left.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Bb2/KvBb2Dal.h"
#include "Bb2/KvBb2Device.h"
#include "Bb2/KvBb2RxStream.h"
#include "Demod/SdrBurstUnpacker.h"
#include "Demod/SdrHostRing.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"
#include "FuzzCheck.h"

using namespace Kvapi;

namespace {

struct SdrFuzzRig
{
    SdrFuzzRig()
    {
        KvSim::SimBb2Desc desc;
        desc.SetProperty("Device.NumPorts", 1);
        desc.SetTextProperty("Device.Bus", "PCIe");
        desc.m_FirmwareWords = {0, 0, 4, 6, 8, 0};
        desc.m_History = {{4, "2024-01-15 09:30", {}}};
        owner = desc.AddBlock("Port1", "IqBurstFifo");
        desc.AddStream(owner, "RxData", 1);
        node.SetDescription(desc);
        auto dal = std::make_unique<KvBb2Dal>();
        FuzzCheck(dal->OpenByIndex(0, true) == KVAPI_OK);
        device = std::make_unique<KvBb2Device>(std::move(dal));
        FuzzCheck(device->Init() == KVAPI_OK);
        FuzzCheck(stream.Init(*device, "RxData", owner) == KVAPI_OK);
        FuzzCheck(stream.AllocBuffer(4096) == KVAPI_OK);
    }
    KvSim::SimHost host;
    KvSim::SimBb2Device& node = KvSim::SimBb2Device::AddTo(host, 0);
    int owner = -1;
    std::unique_ptr<KvBb2Device> device;
    KvBb2RxStream stream;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SdrFuzzRig rig;
    if (size < 2)
        return 0;
    static const int widths[] = {16, 12, 10};
    const int width = widths[data[0] % 3];
    const int n = 8 * (1 + data[1] % 16);
    const int ringSize = 4 * n + SdrHostRing::Reserve + 4 * (data[1] >> 4) * n;
    data += 2;
    size -= 2;

    FuzzCheck(rig.stream.SetRxControl(0) == KVAPI_OK);
    FuzzCheck(rig.stream.SetRxControl(1) == KVAPI_OK);
    std::vector<uint8_t> ringBytes(static_cast<size_t>(ringSize));
    SdrHostRing ring;
    ring.Reset(ringBytes.data(), ringSize);
    SdrBurstUnpacker unpacker;
    FuzzCheck(unpacker.Init(&rig.stream, &ring, n, width) == KVAPI_OK);
    const int burst = unpacker.BurstLength();

    size_t fed = 0, out = 0;
    for (int round = 0; fed < size && round < 64; ++round) {
        fed += rig.node.StreamFill(rig.stream.Stream(), data + fed, size - fed);
        FuzzCheck(unpacker.Transfer() == KVAPI_OK);
        const int used = ring.Used();
        FuzzCheck(used <= ringSize - SdrHostRing::Reserve);
        FuzzCheck(used % (4 * n) == 0);
        int load = -1;
        FuzzCheck(rig.stream.GetFifoLoad(&load) == KVAPI_OK);
        FuzzCheck(load < burst || ring.Free() < unpacker.OutputLength());
        out += size_t(used);
        ring.m_Read.store(ring.m_Write.load());
    }
    FuzzCheck(out % size_t(4 * n) == 0);
    FuzzCheck(out / size_t(4 * n) <= fed / size_t(burst));
    return 0;
}
