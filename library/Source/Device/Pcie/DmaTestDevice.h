// The device checks shared by the DMA test objects.
#pragma once

#include "Device/Core/Device.h"
#include "KvDevice.h"
#include "KvapiResult.h"

namespace Kvapi {

/// KVAPI_E_DEVICE for a null or detached device, KVAPI_E_NOT_SUPPORTED for a
/// new-generation one.
inline KVAPI_RESULT CheckDmaTestDevice(const KvDevice* device)
{
    if (device == nullptr || !device->IsAttached())
        return KVAPI_E_DEVICE;
    if (device->IsBb2Device())
        return KVAPI_E_NOT_SUPPORTED;
    return KVAPI_OK;
}

/// The first steps of attaching a test path to a device: keeps and counts the device and
/// answers its core proxy (null: the device has none).
inline KvPcieProxyCORE* HoldDmaTestDevice(Device* device, Device*& held)
{
    held = device;
    held->AddRef();
    return held->GetCoreProxy();
}

} // namespace Kvapi
