#pragma once

namespace Kvapi {

/// Common base of every interface of the operating-system layer; objects are
/// always deleted through it.
class IInterface
{
public:
    virtual ~IInterface() = default;
};

} // namespace Kvapi
