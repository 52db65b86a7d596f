#pragma once

#include "Xp/Base/IXpLog.h"

namespace Kvapi {

/// Debug lines on standard output, events on syslog (facility daemon).
class XpLogLinux : public IXpLog
{
public:
    void Log(int level, int threshold, const char* file, int line, const char* format,
             va_list args) override;
    void LogText(const char* text) override;
    KVAPI_RESULT OpenEventLog(const char* ident, EventTextProvider* provider) override;
    void LogEvent(unsigned eventCode, va_list args) override;
    void CloseEventLog() override;

private:
    EventTextProvider* m_provider = nullptr;  // not owned
};

} // namespace Kvapi
