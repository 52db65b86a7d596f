// An access object that refers to the application function's proxy and adds logic of its
// own.
#pragma once

#include <typeinfo>

#include "Proxy/Core/KvPal.h"
#include "Proxy/Core/KvProxy.h"

namespace Kvapi {

template <class P>
class KvPalSpecific : public KvPal
{
public:
    using Proxy = P;

    /// The proxy is not owned and must outlive this object; std::bad_cast when it is not a P.
    explicit KvPalSpecific(KvProxy& proxy) : m_proxy(&dynamic_cast<P&>(proxy)) {}

protected:
    P* m_proxy;
};

} // namespace Kvapi
