/*
 * Owns the life cycle of a device's driver object and the six sub-proxies that borrow it. Open
 * first closes whatever was open, then creates the driver, the sub-proxies and lastly opens the
 * node itself; a failure in the last two steps runs Close, so nothing half-built is left behind.
 * Close frees the users of the driver before the driver.
 */
#include "Proxy/Core/KvProxyCORE.h"

#include "Proxy/Core/KvProxyCORE_DEBUG.h"
#include "Proxy/Core/KvProxyCORE_EVENT.h"
#include "Proxy/Core/KvProxyCORE_IOCONFIG.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"
#include "Proxy/Core/KvProxyCORE_VPD.h"
#include "Xp/Driver/IXpDriver.h"
#include "Xp/Xp.h"

namespace Kvapi {

KvProxyCORE::~KvProxyCORE()
{
    Close();
}

KVAPI_RESULT KvProxyCORE::Open(int index, bool flag)
{
    Close();
    const DriverDescriptor* descriptor = GetDriverDescriptor();
    if (descriptor != nullptr)
        m_driver = Xp::Instance().CreateDriver(descriptor->m_nodePrefix);
    // Covers both a family without a descriptor and a driver that could not be created, since the
    // Close above has already emptied m_driver.
    if (m_driver == nullptr)
        return KVAPI_E_OUT_OF_RESOURCES;
    if (auto r = CreateSubProxies(); r != KVAPI_OK) {
        Close();
        return r;
    }
    if (auto r = m_driver->OpenByIndex(index, flag, 1, 0, nullptr); r != KVAPI_OK) {
        Close();
        return r;
    }
    return KVAPI_OK;
}

void KvProxyCORE::DeleteSubProxies()
{
    delete m_debug;
    m_debug = nullptr;
    delete m_event;
    m_event = nullptr;
    delete m_ioConfig;
    m_ioConfig = nullptr;
    delete m_props;
    m_props = nullptr;
    delete m_tod;
    m_tod = nullptr;
    delete m_vpd;
    m_vpd = nullptr;
}

void KvProxyCORE::Close()
{
    if (m_driver != nullptr)
        m_driver->Close();
    // The sub-proxies were given a raw pointer to the driver, so they go before the reset frees
    // it.
    DeleteSubProxies();
    m_driver.reset();
}

KVAPI_RESULT KvProxyCORE::CreateSubProxies()
{
    // Makes a repeated call replace the old set instead of leaking it.
    DeleteSubProxies();
    const std::string none;
    m_debug = new KvProxyCORE_DEBUG(m_driver.get(), none, -1, 0);
    m_event = new KvProxyCORE_EVENT(m_driver.get(), none, -1, 0);
    m_ioConfig = new KvProxyCORE_IOCONFIG(m_driver.get(), none, -1, 0);
    m_props = new KvProxyCORE_PROPS(m_driver.get(), none, -1, 0);
    m_tod = new KvProxyCORE_TOD(m_driver.get(), none, -1, 0);
    m_vpd = new KvProxyCORE_VPD(m_driver.get(), none, -1, 0);
    return OnSubProxiesCreated();
}

} // namespace Kvapi
