// DiSEqC controller of a satellite input.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyDISEQC : public KvProxyBase<KvProxyType::DISEQC>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::DISEQC::Command;

    /// 0 or 1.
    KVAPI_RESULT SetParam0(int value);
    /// A message of at least one byte.
    KVAPI_RESULT SendMessage(const uint8_t* msg, int length);
    /// Sends a message and receives the answer; *replyLength is the room of reply on
    /// entry and the answer's length on success. An answer longer than the room offered
    /// gives KVAPI_E_DEV_DRIVER and copies nothing.
    KVAPI_RESULT SendReceive(const uint8_t* msg, int length, uint8_t* reply, int* replyLength);
    /// The low 8 bits of the value.
    KVAPI_RESULT SetParam3(int value);
};

} // namespace Kvapi
