// SDI receive framer.
#pragma once

#include <array>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxySDIRXF : public KvProxyBase<KvProxyType::SDIRXF>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SDIRXF::Command;

    KVAPI_RESULT GetParams0(std::array<int32_t, 3>* words);
    /// Three words, a link-rate code 0 to 4 and a flag.
    KVAPI_RESULT GetConfig(std::array<int32_t, 3>* words, int* rateCode, bool* flag);
    KVAPI_RESULT GetRateCode2(int* rateCode);
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT SetParams4(const std::array<int32_t, 3>& words);
    /// A rate code outside 0 to 4 is KVAPI_E_DEV_DRIVER, as this block has always
    /// answered it; the flag goes as a byte.
    KVAPI_RESULT SetConfig(const std::array<int32_t, 3>& words, int rateCode, int flag);
    KVAPI_RESULT SetOperationalMode(int mode);
    KVAPI_RESULT GetParams7(int32_t selector, int32_t* a, int32_t* b, bool* flag);
    KVAPI_RESULT GetParam8(int32_t* value);
};

} // namespace Kvapi
