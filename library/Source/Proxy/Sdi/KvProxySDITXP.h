// SDI transmit protocol stage.
#pragma once

#include <array>

#include "Proxy/Sdi/KvSdiRateConfigBlock.h"

namespace Kvapi {

class KvProxySDITXP : public KvSdiRateConfigBlock<KvProxyType::SDITXP, KvWire::FbCmd::SDITXP::Command>
{
public:
    using KvSdiRateConfigBlock::KvSdiRateConfigBlock;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SDITXP::Command;

    KVAPI_RESULT GetFlags(std::array<bool, 3>* flags);
    /// Link-rate codes 0 to 4.
    KVAPI_RESULT GetRateCode(int* rateCode);
    /// Idle or run.
    KVAPI_RESULT GetOperationalMode(int* mode);
    /// The three flags of GetFlags, each as a byte. SetConfig sends the pair that GetConfig
    /// reads in the request of this command.
    KVAPI_RESULT SetFlags(int flag0, int flag1, int flag2);
    KVAPI_RESULT SetControlFlags(int flag0, int flag1, int flag2) { return SetFlags(flag0, flag1, flag2); }
    KVAPI_RESULT SetOperationalMode(int mode);
};

} // namespace Kvapi
