// Data-stream multiplexer of the 5923 satellite receiver card.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyDATASTMUX_5923 : public KvProxyBase<KvProxyType::DATASTMUX_5923>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::DATASTMUX_5923::Command;

    /// Selection 0 or 1 in both directions.
    KVAPI_RESULT GetSelection(int* selection);
    KVAPI_RESULT SetSelection(int selection);
};

} // namespace Kvapi
