#pragma once

#include <cstdarg>

#include "KvapiResult.h"

namespace Kvapi {

class IXpLog;
class IXpNetwork;
class EventTextProvider;
class IXpPipeConnection;
class IXpPipeListener;
class IXpThread;
class IXpMutex;
class IXpCritSec;
class IXpNamedMutex;
class IXpEvent;
class IXpTrigEvtDriver;
class IXpSharedMem;
class IXpDriver;
class IXpSocket;
class IXpAsyncIoCtl;
class IXpGlobalEvents;
class IXpNetworkEvents;

/// Root of the operating-system layer: one process-wide object that makes every
/// OS object of the library and forwards log and network queries.
/// Each factory returns a new object the caller owns and deletes through its interface;
/// each is defined beside the Linux class it makes.
class Xp
{
public:
    Xp();
    virtual ~Xp();
    Xp(const Xp&) = delete;
    Xp& operator=(const Xp&) = delete;

    /// The process-wide object; never null.
    static Xp& Instance();

    IXpPipeConnection* CreatePipeConnection();
    IXpPipeListener* CreatePipeListener();
    IXpThread* CreateThread();
    IXpMutex* CreateMutex();
    IXpCritSec* CreateCritSec();
    IXpNamedMutex* CreateNamedMutex();
    IXpEvent* CreateEvent();
    IXpTrigEvtDriver* CreateTrigEvtDriver();
    IXpSharedMem* CreateSharedMem();
    /// The prefix is kept by reference: pass static text.
    IXpDriver* CreateDriver(const char* nodePrefix);
    IXpSocket* CreateSocket();
    IXpAsyncIoCtl* CreateAsyncIoCtl();
    IXpGlobalEvents* CreateGlobalEvents();
    IXpNetworkEvents* CreateNetworkEvents();

    void Log(int level, int threshold, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    void LogText(const char* text);
    KVAPI_RESULT OpenEventLog(const char* ident, EventTextProvider* provider);
    void LogEvent(unsigned eventCode, ...);
    void CloseEventLog();

    IXpNetwork& Network() { return *m_network; }

private:
    IXpLog* m_log;
    IXpNetwork* m_network;
};

} // namespace Kvapi
