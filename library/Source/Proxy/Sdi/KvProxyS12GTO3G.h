// 12G-to-3G SDI converter.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyS12GTO3G : public KvProxyBase<KvProxyType::S12GTO3G>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::S12GTO3G::Command;

    KVAPI_RESULT GetOperationalMode(int* mode) { return GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode); }
    /// True for a reply word of 1.
    KVAPI_RESULT GetFlag1(bool* flag) { return GetFlagIsOne(IoctlCode, Cmd::GetFlag1, flag); }
    KVAPI_RESULT SetOperationalMode(int mode) { return SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode); }
    /// The flag goes as a byte.
    KVAPI_RESULT SetFlag3(int flag) { return SetWords(IoctlCode, Cmd::SetFlag3, {KvFbByte(flag)}); }
};

} // namespace Kvapi
