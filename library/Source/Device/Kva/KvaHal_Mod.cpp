// The DAC clock and band word of the RF block (RF word 64): bit 1 the DAC clock, bits 2-3
// the band, bit 4 a flag of its own. Arguments are checked before the word is touched.
#include "Device/Kva/KvaHal.h"

namespace Kvapi {

namespace {

constexpr int kKvaRfDacWord = 64;
constexpr uint32_t kKvaRfDacClock = 1u << 1;
constexpr uint32_t kKvaRfDacBand = 3u << 2;
constexpr uint32_t kKvaRfFlag4 = 1u << 4;

} // namespace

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
