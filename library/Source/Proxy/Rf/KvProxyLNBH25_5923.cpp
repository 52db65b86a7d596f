/*
 * Converts between the driver's coded or fixed-point words and the caller's units: symbol rate,
 * carrier offset, a ratio in decibels and small mode codes. Getters test their pointers, query
 * into local words, decode, and write the outputs last, so a failure leaves those outputs alone.
 * The symbol-rate and carrier-offset conversions need the sample rate fs from the caller, in the
 * same unit as the result.
 */
#include "Proxy/Rf/KvProxyLNBH25_5923.h"

#include <cmath>

#include "KvFraction.h"

namespace Kvapi {

namespace {

// The symbol-rate words: the decimation d, the oversampling ratio R = fs / (rate x d) in
// unsigned 16.16 and its inverse in unsigned 15.17 fixed point.
constexpr int64_t kRatioOne = 65536;
// 2^17, the value of 1.0 with 17 fraction bits, one more than the ratio has.
constexpr int64_t kInverseOne = 131072;
constexpr int32_t kMaxDecimation = 256;
// The block's ratio must stay below this after decimation.
constexpr double kMaxRatio = 7.8125;

// The carrier-offset count is a 20-bit two's-complement number of 2^-20 fs / q steps.
constexpr uint32_t kOffsetSignBit = 1u << 19;
// Bits 20 to 31, set to widen a negative 20-bit count to 32 bits.
constexpr uint32_t kOffsetSignExtension = 0xFFF00000u;
constexpr int64_t kOffsetOne = 1 << 20;

// The level words are scaled by 2^14 before their ratio is taken.
constexpr double kLevelScale = 16384.0;

// Tells whether a 64-bit result can be narrowed to int32_t without changing its value.
bool FitsInt32(int64_t v)
{
    return v >= INT32_MIN && v <= INT32_MAX;
}

} // namespace

KVAPI_RESULT KvProxyLNBH25_5923::GetOperationalMode(int* mode)
{
    return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::TwoState, mode);
}

KVAPI_RESULT KvProxyLNBH25_5923::GetParam1(int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    int32_t code = 0;
    if (auto r = QueryWord(IoctlCode, Cmd::GetParam1, &code); r != KVAPI_OK)
        return r;
    // Code -1 gives 65280; codes 0 to 5 fall in steps of 256 from 2048 to 768. Other codes are a
    // driver error.
    if (code == -1)
        *value = 255 * 256;
    else if (code >= 0 && code <= 5)
        *value = 256 * (8 - code);
    else
        return KVAPI_E_DEV_DRIVER;
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyLNBH25_5923::GetRatioDb(double* db)
{
    if (db == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 2> words{};
    if (auto r = QueryWords(IoctlCode, Cmd::GetRatioDb, &words); r != KVAPI_OK)
        return r;
    // Taken as unsigned, so a word with its top bit set is a large level and not a negative one,
    // which log10 could not take.
    const uint32_t a = uint32_t(words[0]);
    const uint32_t b = uint32_t(words[1]);
    // The divisor is tested first, so two zero words give RatioDbNoDivisor. Equal nonzero words
    // give 10 log10(16384), about 42.14 dB.
    if (b == 0)
        *db = RatioDbNoDivisor;
    else if (a == 0)
        *db = RatioDbZero;
    else
        *db = 10.0 * std::log10(kLevelScale * double(a) / double(b));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyLNBH25_5923::GetParam3(int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    int code = 0;
    if (auto r = GetRange(IoctlCode, Cmd::GetParam3, 0, 2, &code); r != KVAPI_OK)
        return r;
    // Swaps codes 1 and 2. GetRange has limited the code to 0 to 2, which keeps the index inside
    // the table.
    constexpr int kMapped[] = {0, 2, 1};
    *value = kMapped[code];
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyLNBH25_5923::GetStatus(KvSatRxStatus* status)
{
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 4> words{};
    if (auto r = QueryWords(IoctlCode, Cmd::GetStatus, &words); r != KVAPI_OK)
        return r;
    // Any nonzero word counts as a set flag; the fourth word is passed on as it came.
    status->m_flag0 = words[0] != 0;
    status->m_flag1 = words[1] != 0 ? 1 : 0;
    status->m_flag2 = words[2] != 0;
    status->m_w3 = words[3];
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyLNBH25_5923::GetSymbolRate(int32_t fs, int32_t* rate)
{
    if (rate == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 4> words{};
    if (auto r = QueryWords(IoctlCode, Cmd::GetSymbolRate, &words); r != KVAPI_OK)
        return r;
    const int64_t d = words[0];
    const int64_t a = words[3];
    // Without a positive decimation and ratio there is nothing to divide by; the rate is then 0
    // and the call still succeeds.
    if (d <= 0 || a <= 0) {
        *rate = 0;
        return KVAPI_OK;
    }
    // fs / (d x A / 2^16), exactly; C++ division truncates towards zero.
    const int64_t value = int64_t(fs) * kRatioOne / (d * a);
    // With d = 2 and A = 163840, a ratio of 2.5, the rate is fs / 5. The products fit 64 bits, but
    // a small d x A can push the quotient past 32.
    if (!FitsInt32(value))
        return KVAPI_E_DEV_DRIVER;
    *rate = int32_t(value);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyLNBH25_5923::SetOperationalMode(int mode)
{
    return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::TwoState, mode);
}

KVAPI_RESULT KvProxyLNBH25_5923::SetParam7(int value)
{
    return SetRange(IoctlCode, Cmd::SetParam7, 0, 2, value);
}

KVAPI_RESULT KvProxyLNBH25_5923::SetSymbolRate(int32_t fs, int32_t rate)
{
    if (fs < 1 || fs > MaxSampleRate || rate < MinSymbolRate || rate > MaxSymbolRate)
        return KVAPI_E_INVALID_SYMRATE;
    // Takes the smallest power-of-two decimation that brings the ratio below kMaxRatio. With fs /
    // rate = 20 the ratios are 20, 10 and then 5, so d = 4 is sent. From fs / rate = 2000 upwards
    // even 256 is not enough and the loop runs out.
    for (int32_t d = 1; d <= kMaxDecimation; d *= 2) {
        // The rate is widened before the multiplication so that the product cannot overflow 32
        // bits.
        const KvFraction ratio = KvFraction(fs, int64_t(rate) * d).Normalized();
        if (!(ratio.ToDouble() < kMaxRatio))
            continue;
        // A ratio of 5 gives a = 327680 and b = 26214, rounded from 26214.4.
        const int64_t a = (ratio * KvFraction(kRatioOne)).Round();
        const int64_t b = (KvFraction(kInverseOne) / ratio).Round();
        // A clock far below the symbol rate makes the inverse too large for its word.
        if (b > int64_t(UINT32_MAX))
            return KVAPI_E_INVALID_SYMRATE;
        return SetWords(IoctlCode, Cmd::SetSymbolRate, {uint32_t(d), uint32_t(a), uint32_t(b)});
    }
    return KVAPI_E_INVALID_SYMRATE;
}

KVAPI_RESULT KvProxyLNBH25_5923::Command9()
{
    return Command(IoctlCode, Cmd::Command9);
}

KVAPI_RESULT KvProxyLNBH25_5923::GetParams10(std::array<int32_t, 5>* words)
{
    return QueryWords(IoctlCode, Cmd::GetParams10, words);
}

KVAPI_RESULT KvProxyLNBH25_5923::GetCarrierOffset(int32_t fs, int32_t* offset)
{
    if (offset == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 3> words{};
    if (auto r = QueryWords(IoctlCode, Cmd::GetCarrierOffset, &words); r != KVAPI_OK)
        return r;
    uint32_t count = uint32_t(words[0]);
    // Bit 19 is the sign: 0xFFFFF becomes -1 and 0x80000 becomes -524288, which with a divisor of
    // 1 is an offset of -fs / 2.
    if ((count & kOffsetSignBit) != 0)
        count |= kOffsetSignExtension;
    const int64_t divisor = words[2];
    // Must come before the fraction is formed, as the divisor is part of its denominator.
    if (divisor == 0)
        return KVAPI_E_INTERNAL;
    // c x fs / (q x 2^20), exactly, halves away from zero.
    const int64_t value =
        KvFraction(int64_t(int32_t(count)) * fs, divisor * kOffsetOne).Round();
    if (!FitsInt32(value))
        return KVAPI_E_DEV_DRIVER;
    *offset = int32_t(value);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyLNBH25_5923::Command12()
{
    return Command(IoctlCode, Cmd::Command12);
}

KVAPI_RESULT KvProxyLNBH25_5923::GetParams13(int* mode, int32_t* value)
{
    if (mode == nullptr || value == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::array<int32_t, 2> words{};
    if (auto r = QueryWords(IoctlCode, Cmd::GetParams13, &words); r != KVAPI_OK)
        return r;
    // The reply has the value first, the request of command 14 the mode.
    int m = 0;
    // The mode is decoded before either output is written, so one outside 0 to 2 changes neither.
    if (auto r = KvFbDecodeRange(uint32_t(words[1]), 0, 2, &m); r != KVAPI_OK)
        return r;
    *mode = m;
    *value = words[0];
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyLNBH25_5923::SetParams14(int mode, int32_t value)
{
    if (mode < 0 || mode > 2)
        return KVAPI_E_INVALID_ARG;
    // The mode goes first here, the reverse of the reply read in GetParams13.
    return SetWords(IoctlCode, Cmd::SetParams14, {uint32_t(mode), uint32_t(value)});
}

} // namespace Kvapi
