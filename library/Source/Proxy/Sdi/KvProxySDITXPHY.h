// SDI transmit physical layer.
#pragma once

#include "Proxy/Sdi/KvSdiRateConfigBlock.h"

namespace Kvapi {

class KvProxySDITXPHY : public KvSdiRateConfigBlock<KvProxyType::SDITXPHY, KvWire::FbCmd::SDITXPHY::Command>
{
public:
    using KvSdiRateConfigBlock::KvSdiRateConfigBlock;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SDITXPHY::Command;

    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT GetFlag2(bool* flag);
    KVAPI_RESULT GetStatusFlag(bool* flag) { return GetFlag2(flag); }
    KVAPI_RESULT GetFlag3(int* value);
    KVAPI_RESULT SetOperationalMode(int mode);
    /// 0 or 1.
    KVAPI_RESULT SetFlag6(int value);
    /// Sent while the ASI output starts to transmit.
    KVAPI_RESULT Command7();
    KVAPI_RESULT GetFlag8(bool* flag);
    KVAPI_RESULT GetFlag9(int* value);
    /// Mode 0, 1 or 2 and two values.
    KVAPI_RESULT SetParams10(int mode, int32_t a, int32_t b);
    KVAPI_RESULT GetRateCode(int* rateCode);
    KVAPI_RESULT GetParam12(int32_t* value);
    KVAPI_RESULT SetControl(int32_t value);

private:
    /// A flag(!=0) reading of the reply word.
    KVAPI_RESULT GetFlagNonZero(int32_t command, bool* flag);
};

} // namespace Kvapi
