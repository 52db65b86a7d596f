/*
 * Reads the power meter and converts between the driver's units and the caller's: mean square to
 * RMS, and base-2 exponent to averaging length.
 */
#include "Proxy/Iq/KvProxyIQPWR.h"

#include <cmath>

namespace Kvapi {

namespace {
// The driver holds the length as a base-2 exponent.
constexpr uint32_t kMaxReplyExponent = 31;
// The largest power of two that fits in a positive 32-bit int.
constexpr int kIqPwrMaxLength = 1 << 30;
} // namespace

KVAPI_RESULT KvProxyIQPWR::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQPWR::GetPower(double* rms)
{
    if (rms == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t meanSquare = 0;
    // The reply is a mean square, so a word of 10000 gives an RMS of 100.
    if (auto r = QueryWord(IoctlCode, Cmd::GetPower, &meanSquare); r != KVAPI_OK)
        return r;
    *rms = std::sqrt(double(meanSquare));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyIQPWR::GetAvgLength(int32_t* length)
{
    if (length == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t exponent = 0;
    if (auto r = QueryWord(IoctlCode, Cmd::GetAvgLength, &exponent); r != KVAPI_OK)
        return r;
    // Must come before the shift: shifting a 32-bit value by 32 or more is undefined.
    if (exponent > kMaxReplyExponent)
        return KVAPI_E_DEV_DRIVER;
    *length = int32_t(uint32_t(1) << exponent);  // 31 gives the pattern 0x80000000
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyIQPWR::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
}

KVAPI_RESULT KvProxyIQPWR::SetAvgLength(int length)
{
    if (length <= 0 || length > kIqPwrMaxLength)
        return KVAPI_E_INVALID_ARG;
    uint32_t exponent = 0;
    // Finds the smallest exponent whose power reaches length. The upper limit checked above keeps
    // n from overflowing.
    for (int n = 1; n < length; n *= 2)
        ++exponent;
    // Refuses other lengths: 1000 stops at exponent 10, and 1024 differs from 1000, while 1024
    // itself passes.
    if ((1 << exponent) != length)
        return KVAPI_E_INVALID_ARG;
    return SetWords(IoctlCode, Cmd::SetAvgLength, {exponent});
}

} // namespace Kvapi
