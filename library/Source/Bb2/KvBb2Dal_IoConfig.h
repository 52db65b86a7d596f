#pragma once

#include "Bb2/IKvDal.h"

namespace Kvapi {

/// The new-generation driver keeps no IO configuration: a port's configuration follows
/// from its capabilities, and the device object answers it.
class KvBb2Dal_IoConfig : public KvDal_IoConfig
{
public:
    explicit KvBb2Dal_IoConfig(IXpDriver&) {}

    KVAPI_RESULT GetIoConfig(std::vector<IoConfigRecord>&) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT SetIoConfig(const std::vector<IoConfigRecord>&) override
    {
        return KVAPI_E_NOT_IMPLEMENTED;
    }
};

} // namespace Kvapi
