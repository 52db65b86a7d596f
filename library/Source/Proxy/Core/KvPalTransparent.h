// An access object that is itself a proxy: a copy of the application function's proxy,
// so commands through it carry the same block id and port.
#pragma once

#include <typeinfo>

#include "Proxy/Core/KvPal.h"
#include "Proxy/Core/KvProxy.h"

namespace Kvapi {

template <class P>
class KvPalTransparent : public KvPal, public P
{
public:
    using Proxy = P;

    /// std::bad_cast when the proxy is not a P.
    explicit KvPalTransparent(const KvProxy& proxy) : P(dynamic_cast<const P&>(proxy)) {}
};

} // namespace Kvapi
