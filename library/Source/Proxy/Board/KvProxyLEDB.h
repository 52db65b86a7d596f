// LED block of the board.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyLEDB : public KvProxyBase<KvProxyType::LEDB>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::LEDB::Command;

    /// LED states of SetLed: 0 off, 1..4 colour combinations under software control,
    /// 5 the LED left to the hardware.
    static constexpr int LedHardware = 5;

    /// The driver's LED words are not decoded: a successful read always reports
    /// LedHardware.
    KVAPI_RESULT GetLedState(int* state);
    /// Reads the LED words and discards them.
    KVAPI_RESULT QueryLed();
    /// manual 1 puts the LED under the colour bits c1..c3; each argument as a byte.
    KVAPI_RESULT SetLedControl(int manual, int c1, int c2, int c3);
    /// A state 0..LedHardware; others give KVAPI_E_INVALID_ARG.
    KVAPI_RESULT SetLed(int state);
};

} // namespace Kvapi
