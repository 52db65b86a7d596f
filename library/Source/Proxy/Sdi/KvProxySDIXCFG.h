// SDI port configuration block.
#pragma once

#include <vector>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

/// One entry of the port configuration table.
struct KvSdiXCfgEntry
{
    int32_t m_valueA = 0;
    /// The block's code mapped 0 -> 3, 1 -> 0, 2 -> 1, 3 -> 2.
    int32_t m_code = 0;
    int32_t m_valueB = 0;

    bool operator==(const KvSdiXCfgEntry&) const = default;
};

class KvProxySDIXCFG : public KvProxyBase<KvProxyType::SDIXCFG>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::SDIXCFG::Command;

    /// The table holds at most this many entries.
    static constexpr uint32_t MaxEntries = 10;

    /// The vector is emptied first. More entries than the table holds is
    /// KVAPI_E_OUTBUF_TOO_SMALL; an unknown code is KVAPI_E_DEV_DRIVER, the entries before
    /// it staying in the vector.
    KVAPI_RESULT GetConfigTable(std::vector<KvSdiXCfgEntry>* entries);
    /// Selector 0 or 1.
    KVAPI_RESULT SetConfig(int selector, int32_t value);
};

} // namespace Kvapi
