#pragma once

#include "Xp/Driver/IXpTrigEvtDriver.h"

namespace Kvapi {

/// The signal handler stays installed for the life of the process and sets only
/// objects that are created: a signal naming a closed or deleted object is ignored.
/// The handler does not touch the object itself; it wakes the object's eventfd,
/// found in a table of live objects, so it never waits for a lock.
class XpTrigEvtDriverLinux : public IXpTrigEvtDriver
{
public:
    static constexpr int kSignal = 50;
    /// Live driver-triggered events the process can hold at once.
    static constexpr int kMaxLive = 1024;

    XpTrigEvtDriverLinux() = default;
    ~XpTrigEvtDriverLinux() override { Close(); }
    XpTrigEvtDriverLinux(const XpTrigEvtDriverLinux&) = delete;
    XpTrigEvtDriverLinux& operator=(const XpTrigEvtDriverLinux&) = delete;

    KVAPI_RESULT Create(int32_t eventId) override;
    KVAPI_RESULT GetDriverEventInfo(DriverEventInfo* info) override;
    KVAPI_RESULT WaitTimeout(uint32_t ms) override;
    void Close() override;

private:
    bool m_created = false;
    int32_t m_eventId = -1;
    int m_fd = -1;    // eventfd set by the signal handler; reading it consumes the event
    int m_slot = -1;  // entry in the table of live objects
};

} // namespace Kvapi
