#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

/// What a watcher reports with an event code.
struct XpEventArgs
{
    int32_t m_Category;
    int64_t m_Serial;
    int32_t m_Value1;
    int32_t m_Value2;
};

/// Device arrival and removal on the host. Wait blocks until an event or Stop.
class IXpGlobalEvents : public IInterface
{
public:
    virtual KVAPI_RESULT Stop() = 0;
    /// KVAPI_E_CANCELLED once stopped.
    virtual KVAPI_RESULT Wait(uint32_t* event, XpEventArgs* args) = 0;
    virtual KVAPI_RESULT Start() = 0;
    virtual void Close() = 0;
};

} // namespace Kvapi
