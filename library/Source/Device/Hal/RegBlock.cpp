/*
 * Reads and writes bit fields of hardware registers relative to a block's base address.
 * LocateRegBlock takes the base from a HAL property, and the RegBlock methods add it to each
 * offset and go through the same HAL. A block with a null HAL can exist, but its accesses answer
 * KVAPI_E_INVALID_ARG.
 */
#include "Device/Hal/RegBlock.h"

#include <memory>
#include <new>

#include "Device/Hal/IKvHal.h"

namespace Kvapi {

namespace {
constexpr int kPropUint16 = 8;
} // namespace

std::unique_ptr<RegBlock> LocateRegBlock(IKvHal* hal, int port, const char* property)
{
    int64_t value = 0;
    if (hal != nullptr)
        (void)hal->GetPropertyValue(property, KvHalPropKey{port, -1, -1, 0, 0, -1}, kPropUint16, &value);
    // Only the low 16 bits form the base: 0x12345 gives 0x2345. The property call's result is
    // ignored, and a null hal gives base 0.
    return std::make_unique<RegBlock>(uint32_t(value) & 0xFFFF, hal);
}


KVAPI_RESULT RegBlock::ReadField(const RegField& field, uint32_t* value) const
{
    if (m_Hal == nullptr || value == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t word = 0;
    if (auto r = m_Hal->ReadRegister(Address(field), &word); KvapiFailed(r))
        return r;
    *value = field.m_Width >= 32 ? word : (word >> field.m_Shift) & field.Mask();
    return KVAPI_OK;
}

KVAPI_RESULT RegBlock::WriteField(const RegField& field, uint32_t value) const
{
    if (m_Hal == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (field.m_Width >= 32)
        return m_Hal->WriteRegister(Address(field), value);
    const uint32_t mask = field.Mask();
    // A whole-register field is written plainly, with zeros outside it. Others use a masked write:
    // mask 0xF, shift 8 and value 0x15 pass mask 0xF00 and the unshifted value 5.
    if ((field.m_Whole & 0xFF) != 0)
        return m_Hal->WriteRegister(Address(field), (value & mask) << field.m_Shift);
    return m_Hal->WriteRegisterMasked(Address(field), mask << field.m_Shift, int(field.m_Shift),
                                      value & mask);
}

KVAPI_RESULT RegBlock::ClearField(const RegField& field) const
{
    if (m_Hal == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Writes ones to the field and zeros elsewhere, without reading first, which suits bits that
    // are reset by writing one.
    const uint32_t ones = field.m_Width >= 32 ? 0xFFFFFFFFu : field.Mask() << field.m_Shift;
    return m_Hal->WriteRegister(Address(field), ones);
}

KVAPI_RESULT RegBlock::WriteRegisterList(const std::pair<int32_t, uint32_t>* entries, int count) const
{
    if (m_Hal == nullptr || entries == nullptr || count < 1)
        return KVAPI_E_INVALID_ARG;
    std::unique_ptr<std::pair<uint32_t, uint32_t>[]> list(
        new (std::nothrow) std::pair<uint32_t, uint32_t>[size_t(count)]);
    if (!list)
        return KVAPI_E_OUT_OF_MEM;
    for (int i = 0; i < count; ++i)
        list[i] = {m_Base + uint32_t(entries[i].first), entries[i].second};
    return m_Hal->WriteRegisterList(list.get(), count);
}

} // namespace Kvapi
