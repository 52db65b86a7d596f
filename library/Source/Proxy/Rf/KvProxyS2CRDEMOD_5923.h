// Receiver block of the 5923 with an operational mode, a status and a table.
#pragma once

#include <vector>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

/// One table entry, named by the byte offsets of its fields on the wire.
struct KvS2TableEntry
{
    int32_t m_e0 = 0;
    int32_t m_e1 = 0;
    bool m_e2 = false;
    bool m_e3 = false;
    /// 1 when the driver's byte is 1, else 0.
    int32_t m_e4 = 0;
    int32_t m_e8 = 0;
};

class KvProxyS2CRDEMOD_5923 : public KvProxyBase<KvProxyType::S2CRDEMOD_5923>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::S2CRDEMOD_5923::Command;

    /// Bytes of one table entry on the wire.
    static constexpr uint32_t EntrySize = 12;

    KVAPI_RESULT Command0();
    /// Two-state: idle or run.
    KVAPI_RESULT GetOperationalMode(int* mode);
    KVAPI_RESULT GetStatus(int32_t* a, int32_t* b, bool* flag);
    /// Reads count entries. The vector is emptied first; a reply with another count gives
    /// KVAPI_E_DEV_DRIVER and leaves it empty.
    KVAPI_RESULT GetTable(int count, std::vector<KvS2TableEntry>* entries);
    KVAPI_RESULT SetOperationalMode(int mode);
};

} // namespace Kvapi
