// Argument checks the public input and output channels share before entering their guard.
#pragma once

#include <cstdint>

#include "KvCaps.h"
#include "KvapiIpPars.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvDevice;
struct HwFunctionDescriptor;

/// A group the port can have: KVAPI_E_INVALID_ARG outside the table, KVAPI_E_NOT_SUPPORTED
/// when none of the group's capabilities is the port's.
KVAPI_RESULT CheckIoGroupForPort(const KvCaps& portCaps, int group);
/// A (group, value, sub-value) the table allows (its failure) and whose capabilities the
/// port has (else KVAPI_E_NOT_SUPPORTED); the 12G and 6G SDI standards need a core.
KVAPI_RESULT CheckIoValueForPort(const KvCaps& portCaps, bool core, int group, int value,
                                 int subValue);
/// The attach frame of the public objects of classic devices: KVAPI_E_DEVICE (null or not
/// attached), KVAPI_E_NOT_SUPPORTED (new generation), the firmware status or
/// KVAPI_E_NO_SUCH_PORT; on success the classic device and the port's capabilities.
KVAPI_RESULT CheckClassicPort(KvDevice* device, int port, Device** classic, KvCaps* caps);
/// A probe-only attach of a classic port: an IP port can always be attached; a port with
/// both directions must be configured as wantDir (else wrongDir); then whether the port's
/// channel resources are free.
KVAPI_RESULT ProbeClassicPort(Device& device, int portIndex, const KvCaps& caps, int wantDir,
                              KVAPI_RESULT wrongDir);
/// The record of a port (1-based) as the public device holds it; zero when it has none.
HwFunctionDescriptor PortFunction(const KvDevice& device, int port);
/// LED states 0, 1, 2, 3 and 5.
/// The fixed IP record through the full one: read fills it only when it succeeds.
template <class Read>
KVAPI_RESULT ReadFixedIpPars(IpParsFixed* pars, Read&& read)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    IpPars full;
    const KVAPI_RESULT r = read(&full);
    if (r == KVAPI_OK)
        pars->AssignFromIpPars(full);
    return r;
}

template <class Write>
KVAPI_RESULT WriteFixedIpPars(const IpParsFixed* pars, Write&& write)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    IpPars full;
    full.AssignFromFixed(*pars);
    return write(&full);
}

inline bool ValidLedState(int state)
{
    return (state >= 0 && state <= 3) || state == 5;
}

} // namespace Kvapi
