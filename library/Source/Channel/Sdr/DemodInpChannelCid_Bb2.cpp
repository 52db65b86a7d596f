#include "Channel/Sdr/DemodInpChannelCid_Bb2.h"

#include "Proxy/Af/KvAf.h"
#include "Proxy/Asi/KvProxyIOSERIN.h"

namespace Kvapi {

namespace {

constexpr int kCidSerialIdle = 0;
constexpr int kCidSerialRun = 2;

} // namespace

DemodInpChannelCid_Bb2::DemodInpChannelCid_Bb2(int port) : DemodInpChannelIq_Bb2(port) {}

DemodInpChannelCid_Bb2::~DemodInpChannelCid_Bb2()
{
    // Detached here, while the function's release is still this class's business.
    Detach();
}

KVAPI_RESULT DemodInpChannelCid_Bb2::AttachHw(Device* device, bool exclusive)
{
    if (const KVAPI_RESULT r = DemodInpChannelIq_Bb2::AttachHw(device, exclusive); r != KVAPI_OK)
        return r;  // the base detaches on a failure
    if (m_CidAf != nullptr && m_CidHeld)
        m_CidAf->ExclusiveAccess(2);
    m_CidHeld = false;
    m_CidAf = std::make_unique<KvAf>();
    KVAPI_RESULT r = m_CidAf->InitUnnamed(kCidAfId, GetCoreProxy(), Port());
    if (r == KVAPI_OK) {
        // Taken with and without exclusive access to the channel.
        r = m_CidAf->ExclusiveAccess(1);
        m_CidHeld = r == KVAPI_OK;
    }
    if (r == KVAPI_OK)
        r = OpenSerialInput();
    return r;
}

KVAPI_RESULT DemodInpChannelCid_Bb2::OpenSerialInput()
{
    m_SerialIn = nullptr;
    if (m_CidAf == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // The proxy part of the transparent access object, made on first use.
    return m_CidAf->GetPal("", &m_SerialIn);
}

KVAPI_RESULT DemodInpChannelCid_Bb2::HwSetRxControl(int control)
{
    if (const KVAPI_RESULT r = DemodInpChannelIq_Bb2::HwSetRxControl(control); r != KVAPI_OK)
        return r;
    if (m_SerialIn == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    return m_SerialIn->SetOperationalMode(control == 1 ? kCidSerialRun : kCidSerialIdle);
}

void DemodInpChannelCid_Bb2::ReleaseHw()
{
    DemodInpChannelIq_Bb2::ReleaseHw();
    // Released whenever it was taken, also after a non-exclusive or failed attach.
    if (m_CidAf != nullptr && m_CidHeld)
        m_CidAf->ExclusiveAccess(2);
    m_CidHeld = false;
    m_CidAf.reset();
    m_SerialIn = nullptr;
}

} // namespace Kvapi
