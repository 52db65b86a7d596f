#pragma once

#include <atomic>

#include "Xp/Base/IXpGlobalEvents.h"

namespace Kvapi {

class Libudev;

/// Without udev nothing arrives: Start answers KVAPI_E_NOT_SUPPORTED and Wait only
/// sleeps, in 200 ms steps, until Stop.
class XpGlobalEventsLinux : public IXpGlobalEvents
{
public:
    XpGlobalEventsLinux() = default;
    ~XpGlobalEventsLinux() override;
    XpGlobalEventsLinux(const XpGlobalEventsLinux&) = delete;
    XpGlobalEventsLinux& operator=(const XpGlobalEventsLinux&) = delete;

    KVAPI_RESULT Stop() override;
    KVAPI_RESULT Wait(uint32_t* event, XpEventArgs* args) override;
    KVAPI_RESULT Start() override;
    void Close() override;

    static constexpr unsigned WaitStepMs = 200;

private:
    std::atomic<bool> m_stop{false};
    bool m_monitorReady = false;
    Libudev* m_udev = nullptr;
};

} // namespace Kvapi
