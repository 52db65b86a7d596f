// GPS time receiver of the board.
#pragma once

#include "Proxy/KvProxyBase.h"

namespace Kvapi {

class KvProxyGPSTIME : public KvProxyBase<KvProxyType::GPSTIME>
{
public:
    using KvProxyBase::KvProxyBase;
};

} // namespace Kvapi
