// What the I/Q modulator control's source files share: transmit states and the
// stop-at-the-first-failure step of every command sequence.
#pragma once

#include "KvapiResult.h"

namespace Kvapi::IqModDetail {

inline constexpr int kIdle = 1;
inline constexpr int kHold = 2;
inline constexpr int kSend = 3;

inline bool Failed(KVAPI_RESULT r)
{
    return !KvapiSucceeded(r);
}

} // namespace Kvapi::IqModDetail

// Runs one command of a sequence and returns its result when it failed.
#define IQMOD_STEP(expr)                                                                           \
    do {                                                                                           \
        const KVAPI_RESULT iqmodStep = (expr);                                                     \
        if (::Kvapi::IqModDetail::Failed(iqmodStep))                                               \
            return iqmodStep;                                                                      \
    } while (false)
