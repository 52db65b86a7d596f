#pragma once

#include "KvapiResult.h"

namespace Kvapi {

/// Stands for the udev library, which this build does without: device arrival and
/// removal are not reported.
class Libudev
{
public:
    virtual ~Libudev() = default;
    static bool IsUnavailable() { return true; }
    KVAPI_RESULT StartMonitor() { return KVAPI_E_NOT_SUPPORTED; }
    int GetMonitorFd() const { return -1; }
    bool ReceiveEvent(int* action, const char** devicePath)
    {
        (void)action;
        (void)devicePath;
        return false;
    }
};

} // namespace Kvapi
