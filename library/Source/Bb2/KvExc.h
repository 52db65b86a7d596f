// The exception of the device model's decoders. It never leaves the loading operations,
// which return its code.
#pragma once

#include "KvapiResult.h"

namespace Kvapi {

struct KvExc
{
    KVAPI_RESULT m_Code;
};

} // namespace Kvapi
