// I/O block of the 5807 I/Q modulator card.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyIO_5807 : public KvProxyBase<KvProxyType::IO_5807>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IO_5807::Command;

    /// Resets the DAC chip; callers give it 100 ms before programming it.
    KVAPI_RESULT ResetDac();
    /// 0 or 1.
    KVAPI_RESULT GetParam1(int* value);
    KVAPI_RESULT GetFlags2(bool* flag0, bool* flag1);
    KVAPI_RESULT GetStatusFlag(bool* flag);
    KVAPI_RESULT GetFlag4(bool* flag);
    KVAPI_RESULT GetFlag5(bool* flag);
    /// 0 or 1.
    KVAPI_RESULT SetParam6(int value);
    /// Index and state as bytes.
    KVAPI_RESULT SetOutput(int index, int on);
    /// Sent with 1 once the DAC is up; the value goes out as a byte.
    KVAPI_RESULT SetDacFlag(int value);
    KVAPI_RESULT SetFlag9(int flag);
    KVAPI_RESULT Command10();
};

} // namespace Kvapi
