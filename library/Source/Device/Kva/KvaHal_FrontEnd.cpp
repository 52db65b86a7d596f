// The front-end blocks of receiver cards (ADC, IQD, RPM, SRC): words at the block's offset
// in the general window; a card without the block answers KVAPI_E_NOT_SUPPORTED.
#include "Device/Kva/KvaHal.h"

namespace Kvapi {

// Reduces the register work of four blocks to a base, byte offset, mask and shift handed to
// SmallWrite or SmallRead. These two turn a negative base into the not-supported result, so the
// one-line setters and getters need no check of their own. The longer methods issue several writes
// in a fixed order and stop at the first failure, leaving earlier writes in place.
KVAPI_RESULT KvaHal::SmallWrite(int32_t base, int offset, uint32_t mask, int shift, uint32_t value)
{
    if (base < 0)
        return KVAPI_E_NOT_SUPPORTED;
    // A full mask replaces the whole word, so no neighbouring bits need keeping and the shift is
    // ignored.
    if (mask == 0xFFFFFFFFu)
        return WriteWord(Block::General, base + offset, value);
    return WriteField(Block::General, base + offset, mask, shift, value);
}

KVAPI_RESULT KvaHal::SmallRead(int32_t base, int offset, uint32_t mask, int shift, int* value)
{
    // Checked before the base, so a null pointer is reported as a bad argument even on a card that
    // lacks the block.
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (base < 0)
        return KVAPI_E_NOT_SUPPORTED;
    // Reading into a local leaves the caller's value untouched when the read fails.
    uint32_t v = 0;
    if (const KVAPI_RESULT r = ReadField(Block::General, base + offset, mask, shift, &v); r != KVAPI_OK)
        return r;
    *value = int(v);
    return KVAPI_OK;
}

// Comparing with zero folds every nonzero argument to 1, so passing 2 still sets just this bit.
KVAPI_RESULT KvaHal::SetAdcCtrlBit0(uint8_t on) { return SmallWrite(m_AdcOffset, 0, 1u << 0, 0, on != 0); }
KVAPI_RESULT KvaHal::SetAdcCtrlBit4(uint8_t on) { return SmallWrite(m_AdcOffset, 0, 1u << 4, 4, on != 0); }
KVAPI_RESULT KvaHal::SetAdcCtrlBit8(int value) { return SmallWrite(m_AdcOffset, 0, 1u << 8, 8, uint32_t(value)); }
KVAPI_RESULT KvaHal::SetAdcCtrlBit12(uint8_t on) { return SmallWrite(m_AdcOffset, 0, 1u << 12, 12, on != 0); }
// This field and the next share the word at offset 12, in bits 0-7 and 16-23, hence the masked
// writes.
KVAPI_RESULT KvaHal::SetAdcParam12Lo(int value) { return SmallWrite(m_AdcOffset, 12, 0xFF, 0, uint32_t(value)); }
KVAPI_RESULT KvaHal::SetAdcParam12Hi(int value) { return SmallWrite(m_AdcOffset, 12, 0xFF0000, 16, uint32_t(value)); }
// From here the mask ~0u takes the whole-word path; a negative value goes out as its two's
// complement bits.
KVAPI_RESULT KvaHal::SetAdcParam16(int value) { return SmallWrite(m_AdcOffset, 16, ~0u, 0, uint32_t(value)); }
KVAPI_RESULT KvaHal::SetAdcParam20(int value) { return SmallWrite(m_AdcOffset, 20, ~0u, 0, uint32_t(value)); }
KVAPI_RESULT KvaHal::SetAdcParam24(int value) { return SmallWrite(m_AdcOffset, 24, ~0u, 0, uint32_t(value)); }
KVAPI_RESULT KvaHal::SetAdcParam32(int value) { return SmallWrite(m_AdcOffset, 32, ~0u, 0, uint32_t(value)); }
KVAPI_RESULT KvaHal::SetAdcParam40(int value) { return SmallWrite(m_AdcOffset, 40, ~0u, 0, uint32_t(value)); }

KVAPI_RESULT KvaHal::GetAdcStatusBit0(int* value)
{
    // Zeroed first so the caller sees 0 even if the read fails; SmallRead still rejects null.
    if (value != nullptr)
        *value = 0;
    return SmallRead(m_AdcOffset, 64, 1, 0, value);
}

KVAPI_RESULT KvaHal::AdcChipWrite(uint8_t reg, uint8_t value)
{
    // Needed here because WaitBit gets a computed offset: a base of -1 would become 47 and look
    // valid.
    if (m_AdcOffset < 0)
        return KVAPI_E_NOT_SUPPORTED;
    // Bit 8 of the word at 48 must be clear before a new value and register number are written.
    if (const KVAPI_RESULT r = WaitBit(Block::General, m_AdcOffset + 48, 1u << 8, false, BusyPolls);
        r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = SmallWrite(m_AdcOffset, 52, 0xFF, 0, value); r != KVAPI_OK)
        return r;
    // The register number goes last, once its value is already in place at offset 52.
    return SmallWrite(m_AdcOffset, 48, 0xFF, 0, reg);
}

KVAPI_RESULT KvaHal::SetIqdCtrlBit0(uint8_t on) { return SmallWrite(m_IqdOffset, 0, 1, 0, on != 0); }
KVAPI_RESULT KvaHal::SetIqdParam4(int value) { return SmallWrite(m_IqdOffset, 4, ~0u, 0, uint32_t(value)); }

KVAPI_RESULT KvaHal::LoadIqdCoefs(const int* values, int count)
{
    // Null is accepted with a count of 0; both control writes are then still made.
    if (count < 0 || (values == nullptr && count > 0))
        return KVAPI_E_INVALID_ARG;
    // Clears bits 3-6 of the control word before the first coefficient is sent.
    if (const KVAPI_RESULT r = SmallWrite(m_IqdOffset, 16, 0x78, 3, 0); r != KVAPI_OK)
        return r;
    // Every coefficient goes to the same offset, so array order alone tells them apart.
    for (int i = 0; i < count; ++i)
        if (const KVAPI_RESULT r = SmallWrite(m_IqdOffset, 20, ~0u, 0, uint32_t(values[i]));
            r != KVAPI_OK)
            return r;
    // Bit 1 is set only after all coefficients were written; an earlier failure returns without
    // it.
    return SmallWrite(m_IqdOffset, 16, 2, 1, 1);
}

KVAPI_RESULT KvaHal::SetIqdParam8(int value)
{
    if (const KVAPI_RESULT r = SmallWrite(m_IqdOffset, 8, ~0u, 0, uint32_t(value)); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = SmallWrite(m_IqdOffset, 8, 0xFFFF, 0, uint32_t(value)); r != KVAPI_OK)
        return r;
    // Bit 16 is raised last: for 0x1234 the first write sends it as 0, and this one sends it as 1.
    return SmallWrite(m_IqdOffset, 8, 1u << 16, 16, 1);
}

// Four RPM fields share word 0: bits 24-31, 16-19, 20-23 and the enable in bit 0.
KVAPI_RESULT KvaHal::SetRpmField24(int value) { return SmallWrite(m_RpmOffset, 0, 0xFF000000u, 24, uint32_t(value)); }
KVAPI_RESULT KvaHal::SetRpmField16(int value) { return SmallWrite(m_RpmOffset, 0, 0xF0000, 16, uint32_t(value)); }
KVAPI_RESULT KvaHal::SetRpmField20(int value) { return SmallWrite(m_RpmOffset, 0, 0xF00000, 20, uint32_t(value)); }
KVAPI_RESULT KvaHal::SetRpmEnable(uint8_t on) { return SmallWrite(m_RpmOffset, 0, 1, 0, on != 0); }
KVAPI_RESULT KvaHal::GetRpmStatusLo(int* value) { return SmallRead(m_RpmOffset, 4, 0xFF, 0, value); }
KVAPI_RESULT KvaHal::GetRpmStatusHi(int* value) { return SmallRead(m_RpmOffset, 4, 0xFF0000, 16, value); }
KVAPI_RESULT KvaHal::SetSrcEnable(uint8_t on) { return SmallWrite(m_SrcOffset, 0, 1, 0, on != 0); }
KVAPI_RESULT KvaHal::SetSrcParam16(int value) { return SmallWrite(m_SrcOffset, 16, ~0u, 0, uint32_t(value)); }

} // namespace Kvapi
