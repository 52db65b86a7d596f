// Stand-ins until the DMA test paths of the devices are built: the argument checks of
// the gauge and the load channel are made, and then attaching answers
// KVAPI_E_NOT_IMPLEMENTED, so no measurement or load is ever started. Replace this file
// with the gauge and the rate-test channel.
#include "KvDevice.h"
#include "KvTransferRateGauger.h"

namespace Kvapi {

namespace {

KVAPI_RESULT CheckPort(KvDevice& device, int port)
{
    if (!device.IsAttached())
        return KVAPI_E_DEVICE;
    if (device.IsBb2Device())
        return KVAPI_E_NOT_SUPPORTED;
    if (port < 1 || port > device.NumPorts())
        return KVAPI_E_NO_SUCH_PORT;
    return KVAPI_OK;
}

} // namespace

KvTransferRateGauger::~KvTransferRateGauger()
{
    Detach();
}

KVAPI_RESULT KvTransferRateGauger::Attach(KvDevice& device, int port)
{
    if (const KVAPI_RESULT r = CheckPort(device, port); r != KVAPI_OK)
        return r;
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT KvTransferRateGauger::Start()
{
    return m_Attached ? KVAPI_E_NOT_IMPLEMENTED : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT KvTransferRateGauger::GetRate(int64_t* rate)
{
    if (rate == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_Started ? KVAPI_E_NOT_IMPLEMENTED : KVAPI_E_NOT_STARTED;
}

KVAPI_RESULT KvTransferRateGauger::Stop()
{
    m_Started = false;
    return KVAPI_OK;
}

KVAPI_RESULT KvTransferRateGauger::Detach()
{
    m_Started = m_Attached = false;
    return KVAPI_OK;
}

} // namespace Kvapi
