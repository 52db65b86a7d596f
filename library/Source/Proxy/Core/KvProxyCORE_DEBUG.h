// Register debug access of a device.
#pragma once

#include <vector>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

struct KvRegisterValue
{
    uint32_t m_address;
    uint32_t m_value;
};

class KvProxyCORE_DEBUG : public KvProxyBase<KvProxyType::CORE_DEBUG>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::CORE_DEBUG::Command;
    static constexpr uint32_t IoctlCode = KvProxyTypeCode(KvProxyType::CORE_DEBUG);

    /// count consecutive 32-bit registers from the address.
    KVAPI_RESULT ReadRegisterBlock(uint32_t address, int count, std::vector<uint32_t>* values);
    KVAPI_RESULT ReadRegisters(const std::vector<uint32_t>& addresses,
                               std::vector<KvRegisterValue>* values);
    KVAPI_RESULT WriteRegisters(const std::vector<KvRegisterValue>& pairs);
    KVAPI_RESULT PortCommand(int portIndex);
};

} // namespace Kvapi
