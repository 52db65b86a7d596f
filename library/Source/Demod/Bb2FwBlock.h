// Typed access to one firmware function block of a new-generation port. A block type
// lists the register fields and enumerated values its users name by position; Open
// resolves them once against the device description, and the Add operations append
// register reads and writes on resolved fields to a batch that the owner runs. A field or
// value the loaded firmware lacks drops the requests that use it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Bb2/IDevice2.h"
#include "Bb2/IKvDal.h"
#include "Bb2/KvBb2BlockBinding.h"
#include "Bb2/KvBb2DalRecords.h"
#include "Demod/Bb2FwBlockTypes.h"
#include "KvapiResult.h"

namespace Kvapi {

template <class Type>
class Bb2FwBlock
{
public:
    using BlockType = Type;

    /// The block of that name among the port's function blocks (port: its position in the
    /// description's instance table). KVAPI_E_NOT_FOUND for a missing block or an
    /// enumerated field without its enumeration, KVAPI_E_CONFIG for a block of another
    /// port. A failure leaves the block as it was.
    KVAPI_RESULT Open(IDevice2* device, const std::string& name, int port)
    {
        if (device == nullptr)
            return KVAPI_E_INVALID_ARG;
        KvBb2BlockBinding binding;
        if (auto r = BindBlock(binding, *device, name, port, Type::Fields(), Type::Enums());
            r != KVAPI_OK)
            return r;
        m_Binding = std::move(binding);
        return KVAPI_OK;
    }

    void AddWriteEnum(std::vector<KvBb2BrpOp>& batch, int fieldPos, int valuePos) const
    {
        m_Binding.QueueFieldWrite(batch, fieldPos, valuePos);
    }

    void AddWriteValue(std::vector<KvBb2BrpOp>& batch, int fieldPos, int value) const
    {
        const int field = FieldIndex(fieldPos);
        if (field == -1)
            return;
        batch.push_back(KvBb2BrpOp::MaskedWrite(m_Binding.m_BlockType, field, value));
    }

    /// The request's position in the batch, or -1 when nothing was appended.
    int AddRead(std::vector<KvBb2BrpOp>& batch, int fieldPos) const
    {
        return m_Binding.QueueFieldRead(batch, fieldPos);
    }

    bool IsOpen() const { return m_Binding.m_Bound; }
    /// -1 until opened.
    int BlockIndex() const { return m_Binding.m_Bound ? m_Binding.m_BlockType : -1; }
    /// The description's index of the field at the position, -1 when the block is closed
    /// or the firmware lacks it.
    int FieldIndex(int fieldPos) const
    {
        if (!m_Binding.m_Bound || m_Binding.m_BlockType == -1 || fieldPos < 0 ||
            size_t(fieldPos) >= m_Binding.m_FieldPositions.size())
            return -1;
        return m_Binding.m_FieldPositions[size_t(fieldPos)];
    }
    /// The value at the position: {number, resolved}.
    KvBb2FieldValue Value(int valuePos) const
    {
        if (!m_Binding.m_Bound || valuePos < 0 || size_t(valuePos) >= m_Binding.m_Values.size())
            return {};
        return m_Binding.m_Values[size_t(valuePos)];
    }
    KvDal_Brp* Brp() const { return m_Binding.m_Bound ? m_Binding.m_Brp : nullptr; }

private:
    KvBb2BlockBinding m_Binding;
};

// Requests every owner of a receive chain puts on its blocks.
template <class Block>
void FwAddEnableIdle(const Block& block, std::vector<KvBb2BrpOp>& batch)
{
    block.AddWriteEnum(batch, Block::BlockType::BlockEnable, FwEnabled);
    block.AddWriteEnum(batch, Block::BlockType::OperationalMode, FwIdle);
}

template <class Block>
void FwAddMode(const Block& block, std::vector<KvBb2BrpOp>& batch, int mode)
{
    block.AddWriteEnum(batch, Block::BlockType::OperationalMode, mode);
}

/// Idle, then disabled.
template <class Block>
void FwAddPark(const Block& block, std::vector<KvBb2BrpOp>& batch)
{
    block.AddWriteEnum(batch, Block::BlockType::OperationalMode, FwIdle);
    block.AddWriteEnum(batch, Block::BlockType::BlockEnable, FwDisabled);
}

inline KvDal_Device* FwDalDevice(IDevice2* device)
{
    IKvDal* dal = device != nullptr ? device->GetDal() : nullptr;
    return dal != nullptr ? dal->GetDevice() : nullptr;
}

inline KvDal_Brp* FwDalBrp(IDevice2* device)
{
    IKvDal* dal = device != nullptr ? device->GetDal() : nullptr;
    return dal != nullptr ? dal->GetBrp() : nullptr;
}

} // namespace Kvapi
