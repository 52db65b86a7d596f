// Driver events of a device, waited for as asynchronous requests.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class IXpAsyncIoCtl;

/// An event as the library reports it: type 4, 8 or 16 with two values.
struct KvDriverEvent
{
    int m_type = 0;
    int m_value = 0;
    int m_value2 = 0;
};

class KvProxyCORE_EVENT : public KvProxyBase<KvProxyType::CORE_EVENT>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::CORE_EVENT::Command;
    /// The one block whose ioctl type is not the function-block type.
    static constexpr uint32_t IoctlCode = KvProxyTypeCode(KvProxyType::CORE_EVENT);
    static constexpr uint32_t EventReplySize = KvWire::FbEventReplySize;

    /// Fills an asynchronous request with the event wait instead of sending it.
    KVAPI_RESULT PrepareEventWait(IXpAsyncIoCtl* request);
    /// Mask -1 for every event, else only the types 4, 8 and 16.
    KVAPI_RESULT Subscribe(int eventMask);
    KVAPI_RESULT SendEventCommand(int a, int b, int c, bool d);
    KVAPI_RESULT Unsubscribe();

    /// The event of a completed wait; KVAPI_E_DEV_DRIVER when its reply is too short.
    static KVAPI_RESULT DecodeEvent(IXpAsyncIoCtl* request, int* type, int* value, int* value2);
    static KvDriverEvent TranslateEvent(int kind, int a, int b);
    static KVAPI_RESULT ToDriverEventMask(int eventMask, int* driverMask);
};

} // namespace Kvapi
