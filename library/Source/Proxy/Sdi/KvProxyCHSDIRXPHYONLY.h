// Physical layer of a channel SDI receiver, without a receive buffer.
#pragma once

#include "Proxy/Sdi/KvChSdiRxBlock.h"

namespace Kvapi {

class KvProxyCHSDIRXPHYONLY : public KvChSdiRxBlock<KvProxyType::CHSDIRXPHYONLY>
{
public:
    using KvChSdiRxBlock::KvChSdiRxBlock;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::CHSDIRXPHYONLY::Command;

    /// Link-rate code 0 to 4, else KVAPI_E_INVALID_RATE.
    KVAPI_RESULT SetConfig(int rateCode);
    KVAPI_RESULT Close();
    /// Detection flags 1 to 3.
    KVAPI_RESULT GetStatus(KvSdiRxStatus* status) { return ReadStatus(Cmd::GetStatus, status); }
};

} // namespace Kvapi
