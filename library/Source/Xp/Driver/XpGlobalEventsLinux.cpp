#include "Xp/Driver/XpGlobalEventsLinux.h"

#include "Xp/Driver/Libudev.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

std::unique_ptr<IXpGlobalEvents> Xp::CreateGlobalEvents()
{
    return std::make_unique<XpGlobalEventsLinux>();
}

XpGlobalEventsLinux::~XpGlobalEventsLinux()
{
    Close();
}

KVAPI_RESULT XpGlobalEventsLinux::Stop()
{
    m_stop = true;
    return KVAPI_OK;
}

KVAPI_RESULT XpGlobalEventsLinux::Start()
{
    m_stop = false;
    m_monitorReady = false;
    // udev is not part of this build: there is no monitor to start and no shim to make.
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT XpGlobalEventsLinux::Wait(uint32_t*, XpEventArgs*)
{
    while (!m_stop)
        XpSleep(WaitStepMs);
    return KVAPI_E_CANCELLED;
}

void XpGlobalEventsLinux::Close()
{
    delete m_udev;
    m_udev = nullptr;
}

} // namespace Kvapi
