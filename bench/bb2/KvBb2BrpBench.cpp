// Encoding a register batch of 1,000 mixed operations into its request against a plain
// loop that writes the same bytes into a buffer reserved once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Bb2/KvBb2Dal_Brp.h"
#include "Bb2/KvBb2Message.h"
#include "support/RecordingDriver.h"

namespace {

using namespace Kvapi;

constexpr int kOps = 1000;

// Writes, masked writes, reads, masked reads and short bus writes in turn.
std::vector<KvBb2BrpOp> MixedBatch()
{
    std::vector<KvBb2BrpOp> ops;
    for (int i = 0; i < kOps; ++i) {
        switch (i % 5) {
        case 0: ops.push_back(KvBb2BrpOp::Write(0x100 + 4 * i, i)); break;
        case 1: ops.push_back(KvBb2BrpOp::MaskedWrite(0x100 + 4 * i, 0xFF00, i, 1)); break;
        case 2: ops.push_back(KvBb2BrpOp::Read(0x100 + 4 * i)); break;
        case 3: ops.push_back(KvBb2BrpOp::MaskedRead(0x100 + 4 * i, 0x00FF)); break;
        default: ops.push_back(KvBb2BrpOp::BusTransfer(0x50, BUS_WRITE_STATUS, 0, {1, 2, 3, 4})); break;
        }
    }
    return ops;
}

uint8_t* Put32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);  // little-endian host
    return p + 4;
}

// The same request, written straight into the buffer.
size_t PlainEncode(const std::vector<KvBb2BrpOp>& ops, uint8_t* out)
{
    uint8_t* p = Put32(out, uint32_t(ops.size()));
    for (const KvBb2BrpOp& op : ops) {
        switch (op.m_Kind) {
        case BRP_WRITE:
            *p++ = 0x04;
            p = Put32(Put32(p, uint32_t(op.m_Address)), uint32_t(op.m_Value));
            break;
        case BRP_MASKED_WRITE:
            *p++ = 0x03;
            p = Put32(Put32(Put32(p, uint32_t(op.m_Address)), uint32_t(op.m_Mask)), uint32_t(op.m_Value));
            *p++ = op.m_Selector;
            break;
        case BRP_READ:
            *p++ = 0x02;
            p = Put32(p, uint32_t(op.m_Address));
            break;
        case BRP_MASKED_READ:
            *p++ = 0x01;
            p = Put32(Put32(p, uint32_t(op.m_Address)), uint32_t(op.m_Mask));
            *p++ = op.m_Selector;
            break;
        default:
            *p++ = 0x00;
            p = Put32(Put32(p, uint32_t(op.m_Address)), 8);
            *p++ = 1;
            p = Put32(p, uint32_t(op.m_WriteData.size() * 8));
            std::memcpy(p, op.m_WriteData.data(), op.m_WriteData.size());
            p += op.m_WriteData.size();
            break;
        }
    }
    return size_t(p - out);
}

// The batch encoded into a message made for it, as Execute does (fresh) or into one message
// whose room the first batch reserved (reused), which is what the plain loop gets.
void BM_EncodeBatch(benchmark::State& state)
{
    const bool fresh = state.range(0) != 0;
    RecordingDriver driver;  // nothing is sent
    KvBb2Dal_Brp brp(driver);
    brp.SetLimits(INT32_MAX, INT32_MAX);
    const std::vector<KvBb2BrpOp> ops = MixedBatch();
    std::vector<uint8_t> plain(size_t(kOps) * 32);
    plain.resize(PlainEncode(ops, plain.data()));
    KvBb2Message reused;
    int64_t reply = 0;
    if (brp.EncodeBatch(ops, reused, &reply) != KVAPI_OK ||
        std::vector<uint8_t>(reused.Data(), reused.Data() + reused.Size()) != plain) {
        state.SkipWithError("the encoder writes other bytes than the plain loop");
        return;
    }
    for (auto _ : state) {
        if (fresh) {
            KvBb2Message message;
            brp.EncodeBatch(ops, message, &reply);
            benchmark::DoNotOptimize(message.Data());
        } else {
            reused.Truncate(0);
            brp.EncodeBatch(ops, reused, &reply);
            benchmark::DoNotOptimize(reused.Data());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kOps);
}

void BM_PlainLoop(benchmark::State& state)
{
    const std::vector<KvBb2BrpOp> ops = MixedBatch();
    std::vector<uint8_t> buffer(size_t(kOps) * 32);
    for (auto _ : state) {
        benchmark::DoNotOptimize(PlainEncode(ops, buffer.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kOps);
}

BENCHMARK(BM_EncodeBatch)->ArgName("fresh")->Arg(0)->Arg(1);
BENCHMARK(BM_PlainLoop);

} // namespace

BENCHMARK_MAIN();
