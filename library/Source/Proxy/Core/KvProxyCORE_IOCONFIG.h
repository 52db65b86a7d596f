// IO configuration of a device and its ports, exchanged by name.
#pragma once

#include <vector>

#include "IoConfigRecord.h"
#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyCORE_IOCONFIG : public KvProxyBase<KvProxyType::CORE_IOCONFIG>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::CORE_IOCONFIG::Command;
    static constexpr uint32_t IoctlCode = KvProxyTypeCode(KvProxyType::CORE_IOCONFIG);

    /// Each record's port and group are the question; value, sub-value and the extra
    /// parameters are filled from the answer.
    KVAPI_RESULT GetIoConfig(std::vector<IoConfigRecord>* records);
    KVAPI_RESULT SetIoConfig(const std::vector<IoConfigRecord>& records);
};

} // namespace Kvapi
