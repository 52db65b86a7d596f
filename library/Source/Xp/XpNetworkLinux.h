/*
 * Gives the network interface its Linux type, adding no members itself.
 */
#pragma once

#include "Xp/IXpNetwork.h"

namespace Kvapi {

class XpNetworkLinux : public IXpNetwork
{
};

} // namespace Kvapi
