#include "KvDeviceInt.h"
#include "KvapiFunctions.h"

namespace Kvapi {

namespace {

// Attaches a device object of its own for the one call; it detaches when it goes.
template <class F>
KVAPI_RESULT OnDevice(int64_t serial, F&& call)
{
    KvDeviceInt device;
    const KVAPI_RESULT r = device.AttachToSerialInt(serial, false);
    if (KvapiFailed(r))
        return r;
    return call(device);
}

} // namespace

KVAPI_RESULT KvapiRebootFirmware(int64_t serial)
{
    return OnDevice(serial, [](KvDeviceInt& d) { return d.RebootFirmware(); });
}

KVAPI_RESULT KvapiSelectFirmwareVariant(int64_t serial, int variant, bool prepareOnly)
{
    return OnDevice(serial, [&](KvDeviceInt& d) {
        return d.SelectFirmwareVariant(variant, prepareOnly, false);
    });
}

} // namespace Kvapi
