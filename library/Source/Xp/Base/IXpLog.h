#pragma once

#include <cstdarg>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

/// Supplies text and syslog priority of event codes for the event log.
class EventTextProvider
{
public:
    virtual ~EventTextProvider() = default;
    /// Answers true when it knows the code, with its syslog priority and printf format.
    virtual bool GetEventText(unsigned eventCode, int* priority, const char** format) = 0;
};

class IXpLog : public IInterface
{
public:
    virtual void Log(int level, int threshold, const char* file, int line, const char* format,
                     va_list args) = 0;
    virtual void LogText(const char* text) = 0;
    virtual KVAPI_RESULT OpenEventLog(const char* ident, EventTextProvider* provider) = 0;
    virtual void LogEvent(unsigned eventCode, va_list args) = 0;
    virtual void CloseEventLog() = 0;
};

} // namespace Kvapi
