/*
 * Opens a driver node and provides the area objects that send requests over it. OpenByIndex, Open
 * and Clone all use Attach, which takes ownership of a driver and builds the areas around it;
 * Close undoes this. A null m_driver marks the closed state, in which cloning, version, node name
 * and asynchronous calls answer KVAPI_E_DEV_DRIVER. The asynchronous calls otherwise pass straight
 * to the driver.
 */
#include "Bb2/KvBb2Dal.h"

#include "Bb2/KvBb2Message.h"
#include "Xp/Driver/IXpDriver.h"
#include "Xp/Xp.h"

namespace Kvapi {

KvBb2Dal::~KvBb2Dal()
{
    Close();
}

// The driver must not be null, and the layer must be closed or new: replacing m_driver while older
// areas exist would leave them referring to a destroyed driver.
void KvBb2Dal::Attach(std::unique_ptr<IXpDriver> driver)
{
    m_driver = std::move(driver);
    IXpDriver& d = *m_driver;
    m_brp = std::make_unique<KvBb2Dal_Brp>(d);
    m_device = std::make_unique<KvBb2Dal_Device>(d);
    m_event = std::make_unique<KvBb2Dal_Event>(d);
    m_ioConfig = std::make_unique<KvBb2Dal_IoConfig>(d);
    m_stream = std::make_unique<KvBb2Dal_Stream>(d);
    m_vpd = std::make_unique<KvBb2Dal_Vpd>(d);
}

void KvBb2Dal::Close()
{
    // The check makes repeated calls harmless, which the open methods and the destructor rely on,
    // since they call this on layers that may hold nothing.
    if (m_driver != nullptr)
        m_driver->Close();
    // The areas hold the driver by reference: they go first.
    m_vpd.reset();
    m_ioConfig.reset();
    m_event.reset();
    m_device.reset();
    m_stream.reset();
    m_brp.reset();
    m_driver.reset();
}

KVAPI_RESULT KvBb2Dal::OpenByIndex(int index, bool flag)
{
    Close();
    std::unique_ptr<IXpDriver> driver(Xp::Instance().CreateDriver(NodePrefix));
    if (driver == nullptr)
        return KVAPI_E_OUT_OF_RESOURCES;
    // Attached before it is opened, so a failed open is cleaned up by the same Close as a working
    // layer.
    Attach(std::move(driver));
    if (auto r = m_driver->OpenByIndex(index, flag, 0, 0, nullptr); r != KVAPI_OK) {
        Close();
        return r;
    }
    return KVAPI_OK;
}

// Both arguments are ignored; which node is opened is left to the driver's OpenAlternate.
KVAPI_RESULT KvBb2Dal::Open(const char*, bool)
{
    Close();
    std::unique_ptr<IXpDriver> driver(Xp::Instance().CreateDriver(NodePrefix));
    if (driver == nullptr)
        return KVAPI_E_OUT_OF_RESOURCES;
    Attach(std::move(driver));
    if (auto r = m_driver->OpenAlternate(); r != KVAPI_OK) {
        Close();
        return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal::Clone(std::unique_ptr<IKvDal>& out, bool flag)
{
    if (m_driver == nullptr)
        return KVAPI_E_DEV_DRIVER;
    std::unique_ptr<IXpDriver> duplicate(m_driver->Clone(flag));
    if (duplicate == nullptr)
        return KVAPI_E_OUT_OF_RESOURCES;
    // The new layer gets its own areas on the duplicate driver, and out is replaced only once that
    // has succeeded.
    auto layer = std::make_unique<KvBb2Dal>();
    layer->Attach(std::move(duplicate));
    out = std::move(layer);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal::GetDriverVersion(int version[4])
{
    if (version == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Set before anything can fail, so each later error return leaves all four at -1.
    for (int i = 0; i < 4; ++i)
        version[i] = -1;
    if (m_driver == nullptr)
        return KVAPI_E_DEV_DRIVER;
    KvBb2Message request;
    request.Cmd(KvWire::Bb2DriverCmd::DriverVersion);
    uint8_t reply[16] = {};
    if (auto r = KvBb2Send(*m_driver, KvWire::Bb2DriverArea, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    // The 16-byte reply holds four 32-bit numbers, so version[2] comes from bytes 8 to 11.
    for (int i = 0; i < 4; ++i)
        version[i] = KvBb2GetI32(reply + 4 * i);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Dal::CancelAsyncIoCtl(IXpAsyncIoCtl* request)
{
    return m_driver != nullptr ? m_driver->CancelAsyncIoCtl(request) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvBb2Dal::StartAsyncIoCtl(IXpAsyncIoCtl* request)
{
    return m_driver != nullptr ? m_driver->StartAsyncIoCtl(request) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvBb2Dal::WaitAsyncIoCtl(IXpAsyncIoCtl* request)
{
    return m_driver != nullptr ? m_driver->WaitAsyncIoCtl(request) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvBb2Dal::WaitAsyncIoCtls(const std::vector<IXpAsyncIoCtl*>& requests, int* index)
{
    return m_driver != nullptr ? m_driver->WaitAsyncIoCtls(requests, index) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvBb2Dal::GetNodeName(std::string& name)
{
    if (m_driver == nullptr)
        return KVAPI_E_DEV_DRIVER;
    return m_driver->GetName(name);
}

KVAPI_RESULT ReadBb2DriverVersion(int index, int version[4])
{
    KvBb2Dal layer;
    if (auto r = layer.OpenByIndex(index, true); r != KVAPI_OK) {
        // GetDriverVersion is not reached when opening fails, so its -1 filling is repeated here,
        // with a null check because nothing has tested the pointer yet.
        if (version != nullptr)
            for (int i = 0; i < 4; ++i)
                version[i] = -1;
        return r;
    }
    return layer.GetDriverVersion(version);
}

} // namespace Kvapi
