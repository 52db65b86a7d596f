/*
 * Reads and writes the audio selector's identity bit and routing fields through the block that
 * Init locates. Without a block, reads give 0, the identity check gives false and writes do
 * nothing, still with KVAPI_OK; only a null pointer or a wrongly sized vector is refused.
 */
#include "Device/Hal/FwbRegisterBlock.h"

namespace Kvapi {

namespace {

constexpr RegField kFwbId{8, 0, 1, 0, RegField::ReadOnly};
constexpr RegField Routing(uint32_t i)
{
    // Field 0 starts at bit 8 and field 7 at bit 29, so together they fill bits 8 to 31.
    return RegField{12, 8 + 3 * i, 3, 0, RegField::ReadWrite};
}

} // namespace

void FwbRegisterBlock::Init(IKvHal* hal, int port)
{
    m_Block = LocateRegBlock(hal, port, "REGISTERS_FWB");
}

KVAPI_RESULT FwbRegisterBlock::CheckId(bool* ok)
{
    if (ok == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t v = 0;
    *ok = m_Block && m_Block->ReadField(kFwbId, &v) == KVAPI_OK && v == 1;
    return KVAPI_OK;
}

KVAPI_RESULT FwbRegisterBlock::ReadFields(std::vector<int32_t>& fields)
{
    if (fields.size() != RoutingFields)
        return KVAPI_E_INVALID_ARG;
    for (uint32_t i = 0; i < RoutingFields; ++i) {
        uint32_t v = 0;
        if (!m_Block || m_Block->ReadField(Routing(i), &v) != KVAPI_OK)
            v = 0;
        fields[i] = int32_t(v);
    }
    return KVAPI_OK;
}

KVAPI_RESULT FwbRegisterBlock::WriteFields(const std::vector<int32_t>& fields)
{
    if (fields.size() != RoutingFields)
        return KVAPI_E_INVALID_ARG;
    if (m_Block)
        for (uint32_t i = 0; i < RoutingFields; ++i)
            (void)m_Block->WriteField(Routing(i), uint32_t(fields[i]));
    return KVAPI_OK;
}

} // namespace Kvapi
