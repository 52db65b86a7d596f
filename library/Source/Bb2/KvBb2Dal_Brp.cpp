#include "Bb2/KvBb2Dal_Brp.h"

#include <new>

#include "Bb2/KvBb2Message.h"

namespace Kvapi {

namespace {

struct Encoded
{
    int64_t m_replyBytes = 0;
    int64_t m_weight = 0;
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

KVAPI_RESULT Encode(const KvBb2BrpOp& op, KvBb2Message& message, Encoded* shape)
{
    switch (op.m_Kind) {
    case BRP_BUS_TRANSFER: {
        KvWire::Bb2BusTransferCode code{};
        if (auto r = BusShape(op, &shape->m_replyBytes, &code); r != KVAPI_OK)
            return r;
        // Bit counts travel in 32 bits.
        if (shape->m_replyBytes * 8 > INT32_MAX || int64_t(op.m_WriteData.size()) * 8 > INT32_MAX)
            return KVAPI_E_BUF_TOO_SMALL;
        shape->m_weight = int64_t(op.m_WriteData.size()) + 8;
        message.Cmd(KvWire::Bb2BrpOpCode::BusTransfer)
            .I32(op.m_Address)
            .I32(int32_t(shape->m_replyBytes * 8))
            .Cmd(code)
            .I32(int32_t(op.m_WriteData.size() * 8))
            .Bytes(op.m_WriteData.data(), op.m_WriteData.size());
        return KVAPI_OK;
    }
    case BRP_MASKED_READ:
        shape->m_replyBytes = 4;
        shape->m_weight = 5;
        message.Cmd(KvWire::Bb2BrpOpCode::MaskedRead).I32(op.m_Address).I32(op.m_Mask).U8(op.m_Selector);
        return KVAPI_OK;
    case BRP_READ:
        shape->m_replyBytes = 4;
        shape->m_weight = 5;
        message.Cmd(KvWire::Bb2BrpOpCode::Read).I32(op.m_Address);
        return KVAPI_OK;
    case BRP_MASKED_WRITE:
        shape->m_weight = 13;
        message.Cmd(KvWire::Bb2BrpOpCode::MaskedWrite)
            .I32(op.m_Address)
            .I32(op.m_Mask)
            .I32(op.m_Value)
            .U8(op.m_Selector);
        return KVAPI_OK;
    case BRP_WRITE:
        shape->m_weight = 13;
        message.Cmd(KvWire::Bb2BrpOpCode::Write).I32(op.m_Address).I32(op.m_Value);
        return KVAPI_OK;
    default:
        return KVAPI_E_NOT_IMPLEMENTED;
    }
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

KVAPI_RESULT KvBb2Dal_Brp::Execute(const std::vector<KvBb2BrpOp>& ops,
                                   std::vector<KvBb2BrpResult>& results)
{
    if (m_replyLimit < 1 || m_requestLimit < 1)
        return KVAPI_E_NOT_INITIALIZED;
    results.clear();
    if (ops.empty())
        return KVAPI_OK;
    if (ops.size() > size_t(INT32_MAX))
        return KVAPI_E_BUF_TOO_SMALL;
    try {
        KvBb2Message message;
        message.I32(int32_t(ops.size()));
        int64_t total = 0;
        for (const KvBb2BrpOp& op : ops) {
            Encoded shape;
            if (auto r = Encode(op, message, &shape); r != KVAPI_OK)
                return r;
            if (shape.m_weight > m_requestLimit || shape.m_replyBytes > m_replyLimit)
                return KVAPI_E_BUF_TOO_SMALL;
            total += shape.m_replyBytes;
            if (total > int64_t(UINT32_MAX))
                return KVAPI_E_BUF_TOO_SMALL;
        }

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
