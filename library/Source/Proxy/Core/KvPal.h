// Base of the access objects through which channels use the function blocks of an
// application function.
#pragma once

namespace Kvapi {

class KvPal
{
public:
    KvPal() = default;
    virtual ~KvPal() = default;
    KvPal(const KvPal&) = default;
    KvPal& operator=(const KvPal&) = default;
};

} // namespace Kvapi
