// The function-block types the library knows, with the ioctl code of each type.
#pragma once

#include <cstdint>

#include "Xp/Wire/FbTypes.h"

namespace Kvapi {

/// The row of a type, null for a number that is not a type.
const KvProxyTypeInfo* KvProxyTypeFind(KvProxyType type);

/// Every row, in type order.
const KvProxyTypeInfo* KvProxyTypeTable(int* count);

} // namespace Kvapi
