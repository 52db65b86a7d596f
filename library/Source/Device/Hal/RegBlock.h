// Field access to a firmware register block: a run of 32-bit registers at a fixed byte
// address in a device's register space, reached through its HAL.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "KvapiResult.h"

namespace Kvapi {

class IKvHal;

/// One field of a block's register map.
struct RegField
{
    enum Access : uint32_t { ReadOnly = 1, WriteOnly = 2, ReadWrite = 3, WriteOneToClear = 5 };

    uint32_t m_Offset;  ///< byte offset of the register in the block
    uint32_t m_Shift;   ///< lowest bit
    uint32_t m_Width;   ///< bits; 32 is the whole register
    uint32_t m_Whole;   ///< non-zero: a write replaces the whole register
    uint32_t m_Access;  ///< what the hardware allows; no operation consults it

    constexpr uint32_t Mask() const { return m_Width >= 32 ? 0xFFFFFFFFu : (1u << m_Width) - 1; }
};

/// A register access's or driver request's result: any success (below 0x1000) becomes
/// KVAPI_OK, a failure is kept.
constexpr KVAPI_RESULT RegResult(KVAPI_RESULT r)
{
    return KvapiFailed(r) ? r : KVAPI_OK;
}

class RegBlock
{
public:
    RegBlock(uint32_t base, IKvHal* hal) : m_Base(base), m_Hal(hal) {}

    uint32_t Base() const { return m_Base; }

    /// The field's value; the output is untouched on failure.
    KVAPI_RESULT ReadField(const RegField& field, uint32_t* value) const;
    /// The field's value converted into the output; the output is untouched on failure.
    template <class T, class Convert>
    KVAPI_RESULT ReadAs(const RegField& field, T* out, Convert convert) const
    {
        if (out == nullptr)
            return KVAPI_E_INVALID_ARG;
        uint32_t v = 0;
        if (auto r = ReadField(field, &v); r != KVAPI_OK)
            return r;
        *out = convert(v);
        return KVAPI_OK;
    }
    /// Bits of the value above the field's width are dropped.
    KVAPI_RESULT WriteField(const RegField& field, uint32_t value) const;
    /// Writes ones into the field and zeros elsewhere: clears a write-one-to-clear field
    /// without touching the others of the register.
    KVAPI_RESULT ClearField(const RegField& field) const;
    /// One list of {block offset, value} handed to the HAL in one call.
    KVAPI_RESULT WriteRegisterList(const std::pair<int32_t, uint32_t>* entries, int count) const;

private:
    int Address(const RegField& field) const { return int(m_Base + field.m_Offset); }

    uint32_t m_Base;
    IKvHal* m_Hal;  // not owned
};

/// A block located by a port property: the low 16 bits of its value, 0 when absent.
std::unique_ptr<RegBlock> LocateRegBlock(IKvHal* hal, int port, const char* property);

} // namespace Kvapi
