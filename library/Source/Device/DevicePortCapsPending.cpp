// Stand-in until the capability table is built: every port's capability set stays empty,
// so ports count by their IO direction and no port qualifies by capability. Replace this
// file with the capability probe over the table's "CAP_" properties.
#include "Device/Device.h"

namespace Kvapi {

KVAPI_RESULT Device::ReadPortCaps()
{
    return KVAPI_OK;
}

} // namespace Kvapi
