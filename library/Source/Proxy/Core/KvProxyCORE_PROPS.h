// Device properties by name: integers, texts and tables.
#pragma once

#include <string>
#include <vector>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

/// The five words that narrow a property look-up; the defaults are what the proxy layer
/// itself passes.
struct KvPropertyQualifiers
{
    int32_t m_q1 = -1;
    uint16_t m_q2 = 0xFFFF;
    int32_t m_q3 = 0;
    int32_t m_q4 = 0;
    int32_t m_q5 = -1;
};

/// One entry of a table property.
struct KvTableEntry
{
    int32_t m_word[4];
};
static_assert(sizeof(KvTableEntry) == 16);

class KvProxyCORE_PROPS : public KvProxyBase<KvProxyType::CORE_PROPS>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::CORE_PROPS::Command;
    static constexpr uint32_t IoctlCode = KvProxyTypeCode(KvProxyType::CORE_PROPS);
    /// Longest name with its terminator.
    static constexpr size_t NameFieldSize = KvWire::FbNameFieldSize;
    static constexpr uint32_t StringReplySize = 100;

    /// The value is written only on success.
    KVAPI_RESULT GetProperty(const std::string& name, int portIndex, const KvPropertyQualifiers& q,
                             int64_t* value);
    KVAPI_RESULT GetProperty(const std::string& name, int portIndex, int64_t* value)
    {
        return GetProperty(name, portIndex, KvPropertyQualifiers{}, value);
    }
    KVAPI_RESULT GetStringProperty(const std::string& name, int portIndex,
                                   const KvPropertyQualifiers& q, std::string* text);
    KVAPI_RESULT GetStringProperty(const std::string& name, int portIndex, std::string* text)
    {
        return GetStringProperty(name, portIndex, KvPropertyQualifiers{}, text);
    }
    /// The count is written after every answered request; more entries than the capacity
    /// give KVAPI_E_BUF_TOO_SMALL with the entries unchanged.
    KVAPI_RESULT GetTableProperty(const std::string& name, int portIndex,
                                  const KvPropertyQualifiers& q, int capacity,
                                  std::vector<KvTableEntry>* entries, int* count);

private:
    /// Checks the name and fills the common request layout.
    KVAPI_RESULT BuildRequest(KvFbRequest& request, const std::string& name, int portIndex,
                              const KvPropertyQualifiers& q) const;
};

} // namespace Kvapi
