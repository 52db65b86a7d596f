/*
 * Translates between an averaging length in samples and the driver's pair of words, an enable word
 * and an exponent. Both directions share kMaxExponent, so the lengths that can be set are those
 * that can be read.
 */
#include "Proxy/Rf/KvProxyIQPWR_5923.h"

namespace Kvapi {

namespace {
// With averaging enabled the length is 2 << exponent.
constexpr uint32_t kMaxExponent = 4;
} // namespace

KVAPI_RESULT KvProxyIQPWR_5923::GetAvgLength(int* length)
{
    if (length == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 2> words{};
    if (auto r = QueryWords(IoctlCode, Cmd::GetAvgLength, &words); r != KVAPI_OK)
        return r;
    if (words[0] == 0) {
        *length = 1;  // the exponent then means nothing
        return KVAPI_OK;
    }
    // As unsigned, a negative exponent is also above the limit and never reaches the shift.
    const uint32_t exponent = uint32_t(words[1]);
    if (exponent > kMaxExponent)
        return KVAPI_E_DEV_DRIVER;
    *length = 2 << exponent;
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyIQPWR_5923::SetAvgLength(int length)
{
    if (length == 1)
        return SetWords(IoctlCode, Cmd::SetAvgLength, {0, 0});
    // Length 16 matches exponent 3 and sends {1, 3}; 12 matches none and is refused.
    for (uint32_t exponent = 0; exponent <= kMaxExponent; ++exponent)
        if (length == 2 << exponent)
            return SetWords(IoctlCode, Cmd::SetAvgLength, {1, exponent});
    return KVAPI_E_INVALID_ARG;
}

} // namespace Kvapi
