#include "Bb2/KvBb2Dal_Brp.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Bb2/KvBb2Message.h"

namespace Kvapi {

namespace {

// The register object's limits, and whether each fixed kind keeps within them.
struct Limits
{
    int64_t m_request;
    int64_t m_reply;
    bool m_reads;   ///< weight 5, 4 reply bytes
    bool m_writes;  ///< weight 13, no reply
};

// The reply bytes and the transfer code of a bus transfer by mode.
KVAPI_RESULT BusShape(const KvBb2BrpOp& op, int64_t* replyBytes, KvWire::Bb2BusTransferCode* code)
{
    // A negative read length would ask the driver for a negative bit count.
    if (op.m_ReadLength < 0)
        return KVAPI_E_INVALID;
    switch (op.m_Mode) {
    case BUS_READ:
        *replyBytes = int64_t(op.m_ReadLength) + 1;
        *code = KvWire::Bb2BusTransferCode::Read;
        return KVAPI_OK;
    case BUS_WRITE_STATUS:
    case BUS_WRITE:
        if (op.m_ReadLength > 0)
            return KVAPI_E_INVALID;
        *replyBytes = op.m_Mode == BUS_WRITE_STATUS ? 1 : 0;
        *code = KvWire::Bb2BusTransferCode::Write;
        return KVAPI_OK;
    case BUS_WRITE_READ:
        *replyBytes = int64_t(op.m_ReadLength) + 1;
        *code = KvWire::Bb2BusTransferCode::WriteRead;
        return KVAPI_OK;
    default:
        return KVAPI_E_INVALID;
    }
}

// The request bytes of any operation but a bus transfer's data.
constexpr int64_t kMaxFixedBytes = 14;

// Writes the operation at p, which has room for its longest encoding, adds its reply
// bytes and returns the end of what it wrote; null with the refusal in *result.
uint8_t* Encode(const KvBb2BrpOp& op, uint8_t* p, const Limits& limits, int64_t* replyBytes,
                KVAPI_RESULT* result)
{
    switch (op.m_Kind) {
    case BRP_BUS_TRANSFER: {
        int64_t reply = 0;
        KvWire::Bb2BusTransferCode code{};
        if ((*result = BusShape(op, &reply, &code)) != KVAPI_OK)
            return nullptr;
        // Bit counts travel in 32 bits.
        const size_t data = op.m_WriteData.size();
        if (reply * 8 > INT32_MAX || int64_t(data) * 8 > INT32_MAX || int64_t(data) + 8 > limits.m_request ||
            reply > limits.m_reply) {
            *result = KVAPI_E_BUF_TOO_SMALL;
            return nullptr;
        }
        *replyBytes += reply;
        p[0] = uint8_t(KvWire::Bb2BrpOpCode::BusTransfer);
        KvBb2PutI32(p + 1, op.m_Address);
        KvBb2PutI32(p + 5, int32_t(reply * 8));
        p[9] = uint8_t(code);
        KvBb2PutI32(p + 10, int32_t(data * 8));
        if (data != 0)
            std::memcpy(p + 14, op.m_WriteData.data(), data);
        return p + 14 + data;
    }
    case BRP_MASKED_READ:
    case BRP_READ:
        if (!limits.m_reads)
            break;
        *replyBytes += 4;
        if (op.m_Kind == BRP_READ) {
            p[0] = uint8_t(KvWire::Bb2BrpOpCode::Read);
            KvBb2PutI32(p + 1, op.m_Address);
            return p + 5;
        }
        p[0] = uint8_t(KvWire::Bb2BrpOpCode::MaskedRead);
        KvBb2PutI32(p + 1, op.m_Address);
        KvBb2PutI32(p + 5, op.m_Mask);
        p[9] = op.m_Selector;
        return p + 10;
    case BRP_MASKED_WRITE:
        if (!limits.m_writes)
            break;
        p[0] = uint8_t(KvWire::Bb2BrpOpCode::MaskedWrite);
        KvBb2PutI32(p + 1, op.m_Address);
        KvBb2PutI32(p + 5, op.m_Mask);
        KvBb2PutI32(p + 9, op.m_Value);
        p[13] = op.m_Selector;
        return p + 14;
    case BRP_WRITE:
        if (!limits.m_writes)
            break;
        p[0] = uint8_t(KvWire::Bb2BrpOpCode::Write);
        KvBb2PutI32(p + 1, op.m_Address);
        KvBb2PutI32(p + 5, op.m_Value);
        return p + 9;
    default:
        *result = KVAPI_E_NOT_IMPLEMENTED;
        return nullptr;
    }
    *result = KVAPI_E_BUF_TOO_SMALL;  // beyond the limits
    return nullptr;
}

// The status byte of a bus transfer as the callers see it: 1 for the driver's success.
int Status(uint8_t byte)
{
    return byte <= 4 ? byte + 1 : 0;
}

} // namespace

KVAPI_RESULT KvBb2Dal_Brp::SetLimits(int replyLimit, int requestLimit)
{
    m_replyLimit = replyLimit;
    m_requestLimit = requestLimit;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal_Brp::ExecuteDiscard(const std::vector<KvBb2BrpOp>& ops)
{
    std::vector<KvBb2BrpResult> results;
    return Execute(ops, results);
}

KVAPI_RESULT KvBb2Dal_Brp::EncodeBatch(const std::vector<KvBb2BrpOp>& ops, KvBb2Message& message,
                                       int64_t* replyBytes) const
{
    if (ops.size() > size_t(INT32_MAX))
        return KVAPI_E_BUF_TOO_SMALL;
    // Room for the fixed part of every operation is taken at once, a bus transfer's data
    // takes more when it comes, and the request is written through a pointer kept in a
    // register, in one pass over the operations. The limits are local for the same reason,
    // each fixed kind checked against them once.
    const size_t count = ops.size();
    const int64_t room = 4 + kMaxFixedBytes * int64_t(count);
    if (room > int64_t(UINT32_MAX))
        return KVAPI_E_BUF_TOO_SMALL;
    const Limits limits{m_requestLimit, m_replyLimit, m_requestLimit >= 5 && m_replyLimit >= 4,
                        m_requestLimit >= 13};
    const size_t start = message.Size();
    uint8_t* first = message.Append(size_t(room));
    uint8_t* end = first + room;
    KvBb2PutI32(first, int32_t(count));
    uint8_t* p = first + 4;
    int64_t total = 0;  // at most 2^31 operations of at most 2^31 bytes each
    KVAPI_RESULT r = KVAPI_OK;
    for (size_t i = 0; i < count && r == KVAPI_OK; ++i) {
        const KvBb2BrpOp& op = ops[i];
        if (op.m_Kind == BRP_BUS_TRANSFER) {
            // The data, and the fixed parts of this and every later operation.
            const uint64_t need = uint64_t(op.m_WriteData.size()) + uint64_t(kMaxFixedBytes) * (count - i);
            if (uint64_t(end - p) < need) {
                const size_t used = size_t(p - first);
                const uint64_t more = std::max<uint64_t>(need, used);
                if (used + more > UINT32_MAX) {
                    r = KVAPI_E_BUF_TOO_SMALL;
                    break;
                }
                message.Truncate(start + used);
                p = message.Append(size_t(more));
                first = p - used;
                end = p + more;
            }
        }
        p = Encode(op, p, limits, &total, &r);
    }
    if (r == KVAPI_OK && total > int64_t(UINT32_MAX))
        r = KVAPI_E_BUF_TOO_SMALL;
    // A refused batch leaves the message as it was.
    message.Truncate(r == KVAPI_OK ? start + size_t(p - first) : start);
    if (r != KVAPI_OK)
        return r;
    *replyBytes = total;
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal_Brp::Execute(const std::vector<KvBb2BrpOp>& ops,
                                   std::vector<KvBb2BrpResult>& results)
{
    if (m_replyLimit < 1 || m_requestLimit < 1)
        return KVAPI_E_NOT_INITIALIZED;
    results.clear();
    if (ops.empty())
        return KVAPI_OK;
    try {
        KvBb2Message message;
        int64_t total = 0;
        if (auto r = EncodeBatch(ops, message, &total); r != KVAPI_OK)
            return r;

        std::vector<uint8_t> reply(size_t(total), 0);
        if (auto r = KvBb2Send(m_driver, KvWire::Bb2BrpArea, message, reply.data(), uint32_t(total));
            r != KVAPI_OK)
            return r;

        results.reserve(ops.size());
        size_t at = 0;
        for (const KvBb2BrpOp& op : ops) {
            KvBb2BrpResult result;
            result.m_Kind = op.m_Kind;
            switch (op.m_Kind) {
            case BRP_BUS_TRANSFER:
                if (op.m_Mode == BUS_WRITE_STATUS) {
                    result.m_Status = Status(reply[at]);
                    at += 1;
                } else if (op.m_Mode == BUS_READ || op.m_Mode == BUS_WRITE_READ) {
                    result.m_Status = Status(reply[at]);
                    result.m_Data.assign(reply.begin() + long(at) + 1,
                                         reply.begin() + long(at) + 1 + op.m_ReadLength);
                    at += 1 + size_t(op.m_ReadLength);
                }
                break;
            case BRP_MASKED_READ:
                result.m_MaskedValue = KvBb2GetU32(reply.data() + at);
                at += 4;
                break;
            case BRP_READ:
                result.m_Value = KvBb2GetU32(reply.data() + at);
                at += 4;
                break;
            default:
                break;
            }
            results.push_back(std::move(result));
        }
    } catch (const std::bad_alloc&) {
        results.clear();
        return KVAPI_E_OUT_OF_MEM;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
