// What the HAL-driven families share in making a second device object for one device.
#pragma once

#include <cstdint>
#include <memory>

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "KvapiResult.h"

namespace Kvapi {

/// A new FamilyDevice on a second HAL of the same node (IKvHal::CreateChannelHal, port -1),
/// initialised; a HAL that is not the family's, or a failing initialisation, gives nothing.
template <class FamilyDevice, class FamilyHal>
KVAPI_RESULT CreateFamilyChannelDevice(IKvHal* hal, uint8_t flags, Device** device)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    std::unique_ptr<IKvHal> channel;
    if (const KVAPI_RESULT r = hal->CreateChannelHal(&channel, -1, flags); KvapiFailed(r))
        return r;
    auto* familyHal = dynamic_cast<FamilyHal*>(channel.get());
    if (familyHal == nullptr)
        return KVAPI_E_INTERNAL;
    channel.release();  // the device owns its HAL
    auto* created = new FamilyDevice(familyHal);
    if (const KVAPI_RESULT r = created->InitPorts(); KvapiFailed(r)) {
        created->Release();
        return r;
    }
    *device = created;
    return KVAPI_OK;
}

} // namespace Kvapi
