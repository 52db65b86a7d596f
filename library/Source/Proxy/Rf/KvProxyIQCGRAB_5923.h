// I/Q capture of the 5923 satellite receiver card.
#pragma once

#include <vector>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyIQCGRAB_5923 : public KvProxyBase<KvProxyType::IQCGRAB_5923>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::IQCGRAB_5923::Command;

    KVAPI_RESULT GetParams0(int32_t* a, int32_t* b);
    /// Reads count values; the vector is emptied first and holds exactly count on success.
    KVAPI_RESULT GetValues(int count, std::vector<int32_t>* values);
    KVAPI_RESULT SetValues(const std::vector<int32_t>& values);
};

} // namespace Kvapi
