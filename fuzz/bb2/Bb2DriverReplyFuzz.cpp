// The new-generation driver's answers are outside input: the event record of a finished
// wait, the replies of a register batch and the status of a receive stream's ring (whose
// write offset the driver owns). The simulated device answers, then the fuzzer's bytes
// overwrite the reply; what is decoded must stay within the batch and the ring.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Bb2/KvBb2Dal.h"
#include "Bb2/KvBb2Device.h"
#include "Bb2/KvBb2RxStream.h"
#include "Xp/Driver/IXpAsyncIoCtl.h"
#include "Xp/Xp.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"
#include "support/FuzzReplies.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

constexpr int kBb2FuzzRing = 2 * KvBb2RxStream::PageSize;

std::unique_ptr<KvBb2Device> OpenBb2FuzzDevice(SimBb2Device& node, int* owner)
{
    SimBb2Desc desc;
    desc.SetProperty("Device.NumPorts", 2);
    desc.SetTextProperty("Device.Bus", "PCIe");
    desc.m_FirmwareWords = {0, 0, 4, 6, 8, 0};
    desc.m_History = {{4, "2024-01-15 09:30", {}}};
    *owner = desc.AddBlock("Rx", "IqBurstFifo");
    desc.AddStream(*owner, "Pad", 0);
    desc.AddStream(*owner, "RxIq", 1);
    node.SetDescription(desc);
    auto dal = std::make_unique<KvBb2Dal>();
    if (dal->OpenByIndex(0, true) != KVAPI_OK)
        std::abort();
    auto device = std::make_unique<KvBb2Device>(std::move(dal));
    if (device->Init() != KVAPI_OK)
        std::abort();
    return device;
}

struct Bb2FuzzDevice
{
    Bb2FuzzDevice()
    {
        host.SetRecording(false);
        node.SetRegister(0x100, 0xCAFEF00D);
        node.SetBusDevice(0x50, {{0x11, 0x22, 0x33}, {}, 0});
        device = OpenBb2FuzzDevice(node, &owner);
        // A stream that is not receiving would answer every load without asking the driver.
        if (stream.Init(*device, "RxIq", owner) != KVAPI_OK ||
            stream.AllocBuffer(kBb2FuzzRing) != KVAPI_OK || stream.SetRxControl(1) != KVAPI_OK)
            std::abort();
    }
    SimHost host;
    SimBb2Device& node = SimBb2Device::AddTo(host, 0);
    int owner = -1;
    std::unique_ptr<KvBb2Device> device;
    KvBb2RxStream stream;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Bb2FuzzDevice c;
    if (size < 2)
        return 0;
    const uint8_t op = data[0];
    const uint8_t arg = data[1];
    const std::vector<uint8_t> reply(data + 2, data + size);

    if (op % 3 == 0) {
        // A finished wait: the record is whatever the driver left in the output buffer.
        std::unique_ptr<IXpAsyncIoCtl> request(Xp::Instance().CreateAsyncIoCtl());
        c.device->GetDal()->GetEvent()->PrepareWait(*request);
        request->ResizeOutput(uint32_t(reply.size()));
        if (!reply.empty())
            std::memcpy(request->GetOutputBuffer(nullptr), reply.data(), reply.size());
        int cls = 0, event = 0, value = 0;
        if (c.device->GetDal()->GetEvent()->ParseEvent(*request, &cls, &event, &value) == KVAPI_OK &&
            event != 1 && event != 2)
            std::abort();
        return 0;
    }

    kvtest::AnswerEveryRequestWith(c.host, reply);
    if (op % 3 == 1) {
        const int readLength = 1 + arg % 8;
        const std::vector<KvBb2BrpOp> ops = {
            KvBb2BrpOp::Read(0x100), KvBb2BrpOp::MaskedRead(0x100, 0xFF00),
            KvBb2BrpOp::BusTransfer(0x50, BUS_WRITE_READ, readLength, {0x07}),
            KvBb2BrpOp::BusTransfer(0x50, BUS_WRITE_STATUS, 0, {0x01}),
            KvBb2BrpOp::BusTransfer(0x50, BUS_READ, readLength, {})};
        std::vector<KvBb2BrpResult> results;
        if (c.device->GetDal()->GetBrp()->Execute(ops, results) == KVAPI_OK) {
            if (results.size() != ops.size())
                std::abort();
            for (size_t i = 0; i < ops.size(); ++i)
                if (results[i].m_Data.size() > size_t(ops[i].m_ReadLength))
                    std::abort();
        }
    } else {
        int load = -1, contiguous = -1;
        if (c.stream.Peek(&load, &contiguous) != nullptr &&
            (load < 0 || contiguous < 0 || contiguous > load || load > kBb2FuzzRing))
            std::abort();
        uint8_t copy[kBb2FuzzRing];
        const int count = arg * 64 % (kBb2FuzzRing + 1);
        c.stream.Read(copy, count);
        if (arg & 1)
            c.stream.Advance(count);
        int status = 0;
        c.stream.GetStatusWord(&status);
    }
    c.host.ClearFaults();
    return 0;
}
