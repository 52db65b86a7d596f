#pragma once

#include "Xp/IInterface.h"

namespace Kvapi {

/// Host network queries (adapters, gateways, neighbours).
class IXpNetwork : public IInterface
{
};

} // namespace Kvapi
