// The link-rate code that the SDI receive and transmit blocks exchange.
#pragma once

namespace Kvapi {

/// 0 SD, 1 HD, 2 3G, 3 6G, 4 12G; both directions pass it unchanged.
inline constexpr int KvSdiRateFirst = 0;
inline constexpr int KvSdiRateLast = 4;

constexpr bool KvSdiRateIsValid(int code)
{
    return code >= KvSdiRateFirst && code <= KvSdiRateLast;
}

} // namespace Kvapi
