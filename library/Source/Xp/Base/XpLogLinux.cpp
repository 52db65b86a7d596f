/*
 * Prints debug text to standard output and sends coded events to syslog. An event passes only
 * after OpenEventLog has stored a provider, which LogEvent asks for the priority and format of the
 * code; an unknown code is dropped.
 */
#include "Xp/Base/XpLogLinux.h"

#include <cstdio>
#include <syslog.h>

namespace Kvapi {

void XpLogLinux::Log(int level, int threshold, const char* file, int line, const char* format,
                     va_list args)
{
    if (level < threshold)
        return;
    std::printf("[%s, line %d] ", file, line);
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
}

void XpLogLinux::LogText(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

KVAPI_RESULT XpLogLinux::OpenEventLog(const char* ident, EventTextProvider* provider)
{
    if (provider == nullptr)
        return KVAPI_E_INVALID_ARG;
    m_provider = provider;
    // openlog keeps the pointer, not a copy, so ident must stay valid while events are logged.
    openlog(ident, 0, LOG_DAEMON);
    return KVAPI_OK;
}

void XpLogLinux::LogEvent(unsigned eventCode, va_list args)
{
    if (m_provider == nullptr)
        return;
    int priority = 0;
    const char* format = nullptr;
    if (!m_provider->GetEventText(eventCode, &priority, &format) || format == nullptr)
        return;
    vsyslog(priority | LOG_DAEMON, format, args);
}

void XpLogLinux::CloseEventLog()
{
    closelog();
}

} // namespace Kvapi
