// Network interface of a port with an Ethernet interface, and its network pipes.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyNw : public KvProxyBase<KvProxyType::Nw>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::Nw::Command;
    using PipeCmd = KvWire::FbCmd::NwPipe::Command;

    /// The pipe and module commands, and the requests of a pipe's ring, have codes of
    /// their own.
    static constexpr uint32_t PipeCode = KvWire::FbNwPipeCode;
    static constexpr uint32_t RingCode = KvWire::FbNwRingCode;

    /// Link states the driver reports; an unknown one is reported as this.
    static constexpr int LinkStateMax = 8;
    static constexpr int LinkStateUnknown = 6;

    /// The six bytes in the order the driver gives them.
    KVAPI_RESULT GetMacAddress(uint8_t mac[6]);
    /// The flag is always false; states 0 to 8 pass, any other is reported as 6.
    KVAPI_RESULT GetLinkStatus(bool* flag, int* state);

    /// A pipe of the driver's kind and sub-kind codes; the id addresses it from then on.
    KVAPI_RESULT CreatePipe(int kind, int subKind, int* pipeId);
    KVAPI_RESULT ReleasePipe(int pipeId);
    /// Exactly length bytes of the pluggable module's EEPROM; KVAPI_E_EEPROM_READ when the
    /// driver delivers another count.
    KVAPI_RESULT ReadSfpEeprom(int selector, int length, uint8_t* data);
};

} // namespace Kvapi
