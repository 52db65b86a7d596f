// Conversions that every function-block command set shares: argument words, flag
// readings, operational modes and enumerated values.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "KvapiResult.h"

namespace Kvapi {

/// Operational mode: 0 idle, 1 standby, 2 run. A two-state block has no standby.
enum class KvOpModes { TwoState, ThreeState };

inline constexpr int KvOpModeIdle = 0;
inline constexpr int KvOpModeStandby = 1;
inline constexpr int KvOpModeRun = 2;

constexpr bool KvFbIsOpMode(KvOpModes set, int mode)
{
    return mode == KvOpModeIdle || mode == KvOpModeRun ||
           (mode == KvOpModeStandby && set == KvOpModes::ThreeState);
}

/// Argument words: a byte is the low 8 bits, zero-extended; a bool is 1 or 0.
constexpr uint32_t KvFbByte(int value)
{
    return uint32_t(value) & 0xFFu;
}
constexpr uint32_t KvFbBool(bool value)
{
    return value ? 1u : 0u;
}

/// Flag readings of a reply word.
constexpr bool KvFbFlagIsOne(uint32_t word)
{
    return word == 1;
}
constexpr bool KvFbFlagNonZero(uint32_t word)
{
    return word != 0;
}
/// Bits 0 and 1 of the word, the rest dropped.
constexpr int KvFbFlags01(uint32_t word)
{
    return int(word & 3u);
}
/// Bits 0 and 1 exchanged, the rest dropped.
constexpr uint32_t KvFbSwapBits01(uint32_t word)
{
    return ((word & 1u) << 1) | ((word >> 1) & 1u);
}

/// A reply word that must be one of the values: KVAPI_E_DEV_DRIVER otherwise, out untouched.
KVAPI_RESULT KvFbDecodeOneOf(uint32_t word, std::initializer_list<int> values, int* out);
/// A reply word within lo..hi.
KVAPI_RESULT KvFbDecodeRange(uint32_t word, int lo, int hi, int* out);
/// 0 or 1.
KVAPI_RESULT KvFbDecodeStrict01(uint32_t word, int* out);
KVAPI_RESULT KvFbDecodeOpMode(KvOpModes set, uint32_t word, int* mode);

bool KvFbIsOneOf(int value, std::initializer_list<int> values);

/// Longest value list whose request (header and two words before the values) or reply
/// still fits the driver's 32-bit lengths.
inline constexpr int32_t KvFbMaxListCount = (0xFFFFFFFFu - 24) / 4;

} // namespace Kvapi
