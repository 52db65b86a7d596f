/*
 * Reads and writes single bit fields of a receive register block that Init looks up by port. The
 * setters, Clear and most getters go through Read and Write, which answer KVAPI_E_NOT_INITIALIZED
 * while no block is held. Init therefore has to come first, and its own failure only shows in the
 * result of a later call.
 */
#include "Device/Kvu/TsRxMemless.h"

namespace Kvapi {

namespace {

constexpr RegField kRxControl{8, 0, 1, 0, RegField::ReadWrite};
constexpr RegField kRxMode{8, 1, 2, 0, RegField::ReadWrite};
constexpr RegField kClear{8, 3, 1, 0, RegField::WriteOnly};
constexpr RegField kPacketMode{12, 1, 2, 0, RegField::ReadOnly};
// The two status halves are 15 bits each, bits 0 to 14 and 16 to 30 of one register; bits 15 and
// 31 belong to neither.
constexpr RegField kStatusLow{24, 0, 15, 0, RegField::ReadOnly};
constexpr RegField kStatusHigh{24, 16, 15, 0, RegField::ReadOnly};

} // namespace

void TsRxMemless::Init(IKvHal* hal, int port)
{
    m_Block = LocateRegBlock(hal, port, "REGISTERS_RX");
}

KVAPI_RESULT TsRxMemless::Read(const RegField& field, int* value)
{
    if (!m_Block)
        return KVAPI_E_NOT_INITIALIZED;
    return m_Block->ReadAs(field, value, [](uint32_t v) { return int(v); });
}

KVAPI_RESULT TsRxMemless::Write(const RegField& field, uint32_t value)
{
    if (!m_Block)
        return KVAPI_E_NOT_INITIALIZED;
    return RegResult(m_Block->WriteField(field, value));
}

KVAPI_RESULT TsRxMemless::SetRxControl(int value)
{
    return Write(kRxControl, uint32_t(value) & 0xFF);
}

KVAPI_RESULT TsRxMemless::SetRxMode(int value)
{
    return Write(kRxMode, uint32_t(value));
}

KVAPI_RESULT TsRxMemless::Clear()
{
    return Write(kClear, 1);
}

KVAPI_RESULT TsRxMemless::GetMode(int* mode)
{
    // Read into a local first, so that *mode is left alone when the read fails or the value is 1.
    int v = 0;
    if (auto r = Read(kPacketMode, &v); r != KVAPI_OK)
        return r;
    if (v == 1)
        return KVAPI_E_INTERNAL;
    *mode = v;
    return KVAPI_OK;
}

KVAPI_RESULT TsRxMemless::IsRxEnabled(bool* enabled)
{
    // Repeats the block check because the conversion to bool cannot go through Read, which yields
    // an int.
    if (!m_Block)
        return KVAPI_E_NOT_INITIALIZED;
    return m_Block->ReadAs(kRxControl, enabled, [](uint32_t v) { return v != 0; });
}

KVAPI_RESULT TsRxMemless::GetRxControl(int* value)
{
    return Read(kRxControl, value);
}

KVAPI_RESULT TsRxMemless::GetStatusLow(int* value)
{
    return Read(kStatusLow, value);
}

KVAPI_RESULT TsRxMemless::GetStatusHigh(int* value)
{
    return Read(kStatusHigh, value);
}

} // namespace Kvapi
