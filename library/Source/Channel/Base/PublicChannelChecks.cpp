/*
 * Validates a caller's port, I/O configuration group and value, and reports the outcome as a
 * result code. CheckClassicPort also hands back the device and capabilities that the other checks
 * take as input. It and PortFunction count ports from 1, while ProbeClassicPort takes an index
 * from 0. The two I/O checks work from capability sets and the configuration table alone, without
 * asking the device.
 */
#include "Channel/Base/PublicChannelChecks.h"

#include "Caps/IoConfigTable.h"
#include "Device/Core/Device.h"
#include "HwFunctionDescriptor.h"
#include "IoConfigRecord.h"
#include "KvDevice.h"

namespace Kvapi {

KVAPI_RESULT CheckIoGroupForPort(const KvCaps& portCaps, int group)
{
    KvCaps groupCaps;
    if (group < 0 || group >= IoConfigCount ||
        GetIoConfigGroupCaps(GetIoConfigNameMap(), group, &groupCaps) != KVAPI_OK)
        return KVAPI_E_INVALID_ARG;
    // One shared capability is enough here, whereas CheckIoValueForPort demands the whole set.
    if (KvCaps::And(portCaps, groupCaps).IsEmpty())
        return KVAPI_E_NOT_SUPPORTED;
    return KVAPI_OK;
}

KVAPI_RESULT CheckIoValueForPort(const KvCaps& portCaps, bool core, int group, int value,
                                 int subValue)
{
    const IoConfigNameMap& map = GetIoConfigNameMap();
    if (const KVAPI_RESULT r = CheckIoConfig(map, group, value, subValue); r != KVAPI_OK)
        return r;
    KvCaps needed;
    if (const KVAPI_RESULT r = GetIoConfigValueCaps(map, group, value, subValue, &needed);
        r != KVAPI_OK)
        return r;
    // If A and B are needed and the port has only A, the intersection is A, which differs from the
    // needed set.
    if (!KvCaps::Equals(KvCaps::And(portCaps, needed), needed))
        return KVAPI_E_NOT_SUPPORTED;
    if (group == IOCONFIG_IOSTD && (value == IOCONFIG_12GSDI || value == IOCONFIG_6GSDI) && !core)
        return KVAPI_E_NOT_SUPPORTED;
    return KVAPI_OK;
}

KVAPI_RESULT CheckClassicPort(KvDevice* device, int port, Device** classic, KvCaps* caps)
{
    if (device == nullptr || !device->IsAttached())
        return KVAPI_E_DEVICE;
    Device* d = device->GetDevice();
    if (device->IsBb2Device() || d == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = d->CheckFirmwareStatus(); KvapiFailed(r))
        return r;
    // Must come before the lookup below, which turns port 1 into index 0.
    if (port < 1 || port > d->PortCount())
        return KVAPI_E_NO_SUCH_PORT;
    *classic = d;
    *caps = d->GetPortCaps(port - 1);
    return KVAPI_OK;
}

KVAPI_RESULT ProbeClassicPort(Device& device, int portIndex, const KvCaps& caps, int wantDir,
                              KVAPI_RESULT wrongDir)
{
    if (caps.Has(CAP_IP))
        return KVAPI_OK;
    // Only a two-way port has its configured direction read; a one-way port is not compared with
    // wantDir.
    if (caps.Has(CAP_INPUT) && caps.Has(CAP_OUTPUT)) {
        int dir = -1;
        if (const KVAPI_RESULT r = device.GetIoConfigValue(portIndex, IOCONFIG_IODIR, &dir);
            KvapiFailed(r))
            return r;
        if (dir != wantDir)
            return wrongDir;
    }
    return device.ProbePortAccess(portIndex);
}

HwFunctionDescriptor PortFunction(const KvDevice& device, int port)
{
    const auto& functions = device.HwFuncs();
    // The lower bound is tested first, so the cast to size_t never sees a negative port.
    return port >= 1 && size_t(port) <= functions.size() ? functions[size_t(port - 1)]
                                                         : HwFunctionDescriptor{};
}

} // namespace Kvapi
