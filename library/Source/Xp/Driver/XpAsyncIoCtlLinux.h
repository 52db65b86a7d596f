#pragma once

#include <atomic>

#include "Xp/Driver/IXpAsyncIoCtl.h"

namespace Kvapi {

class XpAsyncIoCtlLinux : public IXpAsyncIoCtl
{
public:
    std::atomic<bool> m_cancelled{false};  ///< set by any thread, seen by the waiter
    bool m_started = false;
    int m_descriptor = -1;
};

} // namespace Kvapi
