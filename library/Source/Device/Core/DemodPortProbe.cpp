/*
 * Decides which data type governs a demodulator port and asks the matching function blocks whether
 * they are free. ChooseDemodDataType picks the type from the port's own list or from its
 * capabilities, ProbeDemodPort_Bb2 maps it to function ids, and ProbeAf puts the query to one
 * block. QueryDemodSvcForPort stands apart: it reads an attribute through a short-lived service
 * client.
 */
#include "Device/Core/DemodPortProbe.h"

#include <algorithm>
#include <memory>

#include "Device/Core/Device.h"
#include "Device/Core/DevicePortLimits.h"
#include "Device/Hal/IDemodSvcClient.h"
#include "Proxy/Af/KvAf.h"

namespace Kvapi {

namespace {

constexpr int kDemodAfCid = 4;
constexpr int kDemodAfDma = 7;
constexpr int kDemodAfIq = 14;
constexpr int kDemodAfTsTrpRx = 30;
constexpr int kDemodAfDemodChannel = 34;
constexpr int kDemodExclQuery = 3;

bool DemodPortValid(Device* device, int port)
{
    return device != nullptr && port >= 0 && port < device->PortCount();
}

} // namespace

std::vector<int> GetDefaultDemodDataTypes(Device* device, int port)
{
    if (!DemodPortValid(device, port))
        return {};
    const KvCaps caps = device->GetPortCaps(port);
    // The order matters: a port with both L3MODE and RX_IQ yields only the layer-3 type.
    if (caps.Has(CAP_L3MODE))
        return {kDemodDataL3};
    if (caps.Has(CAP_RX_IQ))
        return {kDemodDataIq};
    if (caps.Has(CAP_TRPMODE))
        return {kDemodDataTrp};
    return {0};
}

int ChooseDemodDataType(Device* device, int port)
{
    if (!DemodPortValid(device, port))
        return 0;
    std::vector<int> types = device->GetPortDataTypes(port);
    // A leading 0 discards the whole list, even if usable types follow it.
    if (types.empty() || types[0] == 0)
        types = GetDefaultDemodDataTypes(device, port);
    // The order of this list decides, not the order of the port's: a port listing 6 and then 1
    // gives 1.
    for (const int wanted : {kDemodDataL3, kDemodDataIq, kDemodDataTrp, kDemodDataPs})
        if (std::find(types.begin(), types.end(), wanted) != types.end())
            return wanted;
    return 0;
}

KVAPI_RESULT ProbeAf(Device* device, int port, int afId)
{
    if (!DemodPortValid(device, port) || afId <= 0)
        return KVAPI_E_INVALID_ARG;
    if (device->GetCoreProxy() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // The proxy is local, so nothing of the query outlives the call.
    KvAf af;
    if (const KVAPI_RESULT r = af.Init(afId, "", device->GetCoreProxy(), port); r != KVAPI_OK)
        return r;
    return af.ExclusiveAccess(kDemodExclQuery);
}

KVAPI_RESULT ProbeIqPort(Device* device, int port)
{
    if (!DemodPortValid(device, port))
        return KVAPI_E_INVALID_ARG;
    // A busy or missing DMA function ends the probe before the I/Q function is asked.
    if (const KVAPI_RESULT r = ProbeAf(device, port, kDemodAfDma); r != KVAPI_OK)
        return r;
    return ProbeAf(device, port, kDemodAfIq);
}

KVAPI_RESULT ProbeDemodPort_Bb2(Device* device, int port)
{
    if (!DemodPortValid(device, port))
        return KVAPI_E_INVALID_ARG;
    switch (ChooseDemodDataType(device, port)) {
    case kDemodDataL3: return ProbeAf(device, port, kDemodAfDma);
    case kDemodDataIq:
        // The carrier-ID function is asked too, but only the I/Q path decides.
        if (device->GetPortCaps(port).Has(CAP_RX_CID))
            ProbeAf(device, port, kDemodAfCid);
        return ProbeIqPort(device, port);
    case kDemodDataTrp: return ProbeAf(device, port, kDemodAfTsTrpRx);
    case kDemodDataPs: return ProbeAf(device, port, kDemodAfDemodChannel);
    // Type 0 ends here, as when the port has none of the three default capabilities.
    default: return KVAPI_E_NO_SUCH_INPUT;
    }
}

KVAPI_RESULT DemodInpIsSupportedOnPort(Device* device, int port)
{
    return ProbeDemodPort_Bb2(device, port);
}

KVAPI_RESULT QueryDemodSvcForPort(Device* device, int port, int id, int* value)
{
    if (!DemodPortValid(device, port) || value == nullptr)
        return KVAPI_E_INVALID_ARG;
    // A new client for each call, destroyed on every return path; a failed Attach leaves *value
    // unwritten.
    std::unique_ptr<IDemodSvcClient> client = NewDemodSvcClient();
    if (client == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r = client->Attach(device->Serial(), port, device->TypeNumber()); r != KVAPI_OK)
        return r;
    return client->GetAttribute(id, value);
}

} // namespace Kvapi
