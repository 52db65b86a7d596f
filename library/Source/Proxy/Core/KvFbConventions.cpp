/*
 * Checks words of a driver reply before they become library values; a word that is not allowed
 * gives KVAPI_E_DEV_DRIVER and leaves the output untouched.
 */
#include "Proxy/Core/KvFbConventions.h"

namespace Kvapi {

bool KvFbIsOneOf(int value, std::initializer_list<int> values)
{
    for (int v : values)
        if (v == value)
            return true;
    return false;
}

KVAPI_RESULT KvFbDecodeOneOf(uint32_t word, std::initializer_list<int> values, int* out)
{
    // A word above INT32_MAX is no listed value either.
    if (word > 0x7FFFFFFFu || !KvFbIsOneOf(int(word), values))
        return KVAPI_E_DEV_DRIVER;
    *out = int(word);
    return KVAPI_OK;
}

KVAPI_RESULT KvFbDecodeRange(uint32_t word, int lo, int hi, int* out)
{
    // Compared in 64 bits, 0xFFFFFFFF stays 4294967295 and is refused; as an int it would be -1
    // and could pass a negative lo.
    const int64_t v = int64_t(word);
    if (v < lo || v > hi)
        return KVAPI_E_DEV_DRIVER;
    *out = int(v);
    return KVAPI_OK;
}

KVAPI_RESULT KvFbDecodeStrict01(uint32_t word, int* out)
{
    return KvFbDecodeRange(word, 0, 1, out);
}

KVAPI_RESULT KvFbDecodeOpMode(KvOpModes set, uint32_t word, int* mode)
{
    // Bounding the word first keeps the cast to int in range.
    if (word > 2 || !KvFbIsOpMode(set, int(word)))
        return KVAPI_E_DEV_DRIVER;
    *mode = int(word);
    return KVAPI_OK;
}

} // namespace Kvapi
