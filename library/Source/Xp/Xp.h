#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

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
struct AdapterEntry;

/// Root of the operating-system layer: one process-wide object that makes every
/// OS object of the library and forwards log and network queries.
/// Each factory hands out a new object with its owner; each is defined beside the Linux
/// class it makes.
class Xp
{
public:
    Xp();
    virtual ~Xp();
    Xp(const Xp&) = delete;
    Xp& operator=(const Xp&) = delete;

    /// The process-wide object; never null.
    static Xp& Instance();

    std::unique_ptr<IXpPipeConnection> CreatePipeConnection();
    std::unique_ptr<IXpPipeListener> CreatePipeListener();
    std::unique_ptr<IXpThread> CreateThread();
    std::unique_ptr<IXpMutex> CreateMutex();
    std::unique_ptr<IXpCritSec> CreateCritSec();
    std::unique_ptr<IXpNamedMutex> CreateNamedMutex();
    std::unique_ptr<IXpEvent> CreateEvent();
    std::unique_ptr<IXpTrigEvtDriver> CreateTrigEvtDriver();
    std::unique_ptr<IXpSharedMem> CreateSharedMem();
    /// The prefix is kept by reference: pass static text.
    std::unique_ptr<IXpDriver> CreateDriver(const char* nodePrefix);
    std::unique_ptr<IXpSocket> CreateSocket();
    std::unique_ptr<IXpAsyncIoCtl> CreateAsyncIoCtl();
    std::unique_ptr<IXpGlobalEvents> CreateGlobalEvents();
    std::unique_ptr<IXpNetworkEvents> CreateNetworkEvents();

    void Log(int level, int threshold, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    void LogText(const char* text);
    KVAPI_RESULT OpenEventLog(const char* ident, EventTextProvider* provider);
    void LogEvent(unsigned eventCode, ...);
    void CloseEventLog();

    // Host network queries, forwarded to the network object.
    KVAPI_RESULT GetGateway(int ifIndex, bool ipv6, int unused1, int unused2,
                            const uint8_t* destination, uint8_t* gateway);
    KVAPI_RESULT GetAdapterIpAddress(const uint8_t* mac, int vlanId, int kind, uint8_t* address,
                                     uint8_t* netmask, uint8_t* gateway, int* ifIndex);
    KVAPI_RESULT ResolveMacAddress(const uint8_t* local, const uint8_t* target, bool ipv6,
                                   int ifIndex, uint8_t* mac);
    KVAPI_RESULT EnumAdapters(int capacity, int* count, AdapterEntry* entries);
    KVAPI_RESULT IsAdapterUp(const uint8_t* mac, int vlanId, IXpSocket* socket, bool* up,
                             void* unused);
    KVAPI_RESULT IsLinkUp(const uint8_t* mac, int vlanId, IXpSocket* socket, bool* up);
    bool IsIpv6Supported();
    KVAPI_RESULT CheckAdapterAddress(bool ipv6, const uint8_t* mac, int vlanId,
                                     const uint8_t* address);
    bool IsSsmSupported(bool ipv6);
    KVAPI_RESULT GetApDriverVersion(int* major, int* minor, int* bugfix, int* build);

    IXpNetwork& Network() { return *m_network; }

private:
    IXpLog* m_log;
    IXpNetwork* m_network;
};

} // namespace Kvapi
