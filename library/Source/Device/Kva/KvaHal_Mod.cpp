// Modulator fields of the card: the MOD block's select field (word 84), rate table (words
// 104-116) and sample-clock bit (word 64), the modulator clock switch of the general block,
// and the DAC clock and band word of the RF block (RF word 64: bit 1 the DAC clock, bits 2-3
// the band, bit 4 a flag of its own). Arguments are checked before a word is touched.
#include "Device/Kva/KvaHal.h"

#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int kKvaRfDacWord = 64;
constexpr uint32_t kKvaRfDacClock = 1u << 1;
constexpr uint32_t kKvaRfDacBand = 3u << 2;
constexpr uint32_t kKvaRfFlag4 = 1u << 4;

constexpr int kKvaClockSwitchType = 5062;
constexpr int kKvaClockSwitchWord = 48;  // general block, bits 4-5
constexpr uint32_t kKvaClockSwitchBits = 3u << 4;
constexpr int kKvaModSelectWord = 84;
constexpr uint32_t kKvaModSelectFlag = 1u << 30;
constexpr uint32_t kKvaModSelectValue = 15u << 26;
constexpr int kKvaModTableIndexWord = 104;
constexpr int kKvaModTableFirstWord = 108;
constexpr int kKvaModTableEntries = 16;
constexpr int kKvaModClockWord = 64;
constexpr uint32_t kKvaModClockBit = 1u << 2;

} // namespace

KVAPI_RESULT KvaHal::SetClockSelect(int value)
{
    if (value < 0 || value > 3)
        return KVAPI_E_INVALID_ARG;
    if (m_TypeNumber != kKvaClockSwitchType)
        return KVAPI_OK;
    if (const KVAPI_RESULT r = WriteField(Block::General, kKvaClockSwitchWord,
                                          kKvaClockSwitchBits, 4, uint32_t(value));
        r != KVAPI_OK)
        return r;
    XpSleep(1);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetModReg84Hi(uint8_t* flag, int* value)
{
    if (flag == nullptr || value == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t word = 0;
    if (const KVAPI_RESULT r = ReadWord(Block::Mod, kKvaModSelectWord, &word); r != KVAPI_OK)
        return r;
    *flag = (word & kKvaModSelectFlag) != 0 ? 1 : 0;
    *value = int((word & kKvaModSelectValue) >> 26);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetModReg84Hi(uint8_t flag, int value)
{
    if (value < 0 || value > 15)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r =
            WriteField(Block::Mod, kKvaModSelectWord, kKvaModSelectFlag, 30, flag != 0 ? 1 : 0);
        r != KVAPI_OK)
        return r;
    return WriteField(Block::Mod, kKvaModSelectWord, kKvaModSelectValue, 26, uint32_t(value));
}

KVAPI_RESULT KvaHal::GetModTableEntry(int index, uint32_t* a, uint32_t* b, uint32_t* c)
{
    if (index < 0 || index >= kKvaModTableEntries || a == nullptr || b == nullptr || c == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r =
            WriteField(Block::Mod, kKvaModTableIndexWord, 0xFu, 0, uint32_t(index));
        r != KVAPI_OK)
        return r;
    uint32_t* const out[3] = {a, b, c};
    for (int k = 0; k < 3; ++k)
        if (const KVAPI_RESULT r = ReadWord(Block::Mod, kKvaModTableFirstWord + 4 * k, out[k]);
            r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetModTableEntry(int index, uint32_t a, uint32_t b, uint32_t c)
{
    if (index < 0 || index >= kKvaModTableEntries)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r =
            WriteField(Block::Mod, kKvaModTableIndexWord, 0xFu, 0, uint32_t(index));
        r != KVAPI_OK)
        return r;
    const uint32_t in[3] = {a, b, c};
    for (int k = 0; k < 3; ++k)
        if (const KVAPI_RESULT r = WriteWord(Block::Mod, kKvaModTableFirstWord + 4 * k, in[k]);
            r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetSampleClockMhz(int* mhz)
{
    if (mhz == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t bit = 0;
    if (const KVAPI_RESULT r = ReadField(Block::Mod, kKvaModClockWord, kKvaModClockBit, 2, &bit);
        r != KVAPI_OK)
        return r;
    *mhz = bit != 0 ? 2400 : 1600;
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetRfFlag64b4(uint8_t* on)
{
    if (on == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t bit = 0;
    if (const KVAPI_RESULT r = ReadField(Block::Rf, kKvaRfDacWord, kKvaRfFlag4, 4, &bit);
        r != KVAPI_OK)
        return r;
    *on = uint8_t(bit);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetRfFlag64b4(uint8_t on)
{
    return WriteField(Block::Rf, kKvaRfDacWord, kKvaRfFlag4, 4, on != 0 ? 1 : 0);
}

KVAPI_RESULT KvaHal::GetRfLoRange(int* mhz)
{
    if (mhz == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t bit = 0;
    if (const KVAPI_RESULT r = ReadField(Block::Rf, kKvaRfDacWord, kKvaRfDacClock, 1, &bit);
        r != KVAPI_OK)
        return r;
    *mhz = bit != 0 ? 2400 : 1600;
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetRfLoRange(int mhz)
{
    if (mhz != 1600 && mhz != 2400)
        return KVAPI_E_INVALID_ARG;
    return WriteField(Block::Rf, kKvaRfDacWord, kKvaRfDacClock, 1, mhz == 2400 ? 1 : 0);
}

KVAPI_RESULT KvaHal::GetRfSelect(int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t band = 0;
    if (const KVAPI_RESULT r = ReadField(Block::Rf, kKvaRfDacWord, kKvaRfDacBand, 2, &band);
        r != KVAPI_OK)
        return r;
    if (band > 2)
        return KVAPI_E_INVALID_ARG;
    *value = int(band);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetRfSelect(int value)
{
    if (value < 0 || value > 2)
        return KVAPI_E_INVALID_ARG;
    return WriteField(Block::Rf, kKvaRfDacWord, kKvaRfDacBand, 2, uint32_t(value));
}

} // namespace Kvapi
