// Receiver block of the 5923 that returns pairs of 16-bit values.
#pragma once

#include <vector>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

struct KvS2Pair
{
    int32_t m_x = 0;
    int32_t m_y = 0;
};

class KvProxyS2STATS_5923 : public KvProxyBase<KvProxyType::S2STATS_5923>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::S2STATS_5923::Command;

    /// Reads count pairs of the selected kind; the vector is emptied first and holds
    /// exactly count pairs on success.
    KVAPI_RESULT GetPairs(int32_t selector, int count, std::vector<KvS2Pair>* pairs);
};

} // namespace Kvapi
