#include "Xp/Xp.h"

#include "Xp/XpLogLinux.h"
#include "Xp/XpNetworkLinux.h"

namespace Kvapi {

Xp::Xp()
    : m_log(new XpLogLinux())
    , m_network(new XpNetworkLinux())
{
}

Xp::~Xp()
{
    delete m_log;
    delete m_network;
}

Xp& Xp::Instance()
{
    // Built on first use so that other start-up code may already call it;
    // destroyed at exit.
    static Xp instance;
    return instance;
}

namespace {
// Make the root exist before main, as users of the layer expect.
[[maybe_unused]] const Xp& g_startupInstance = Xp::Instance();
} // namespace

void Xp::Log(int level, int threshold, const char* file, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    m_log->Log(level, threshold, file, line, format, args);
    va_end(args);
}

void Xp::LogText(const char* text)
{
    m_log->LogText(text);
}

KVAPI_RESULT Xp::OpenEventLog(const char* ident, EventTextProvider* provider)
{
    return m_log->OpenEventLog(ident, provider);
}

void Xp::LogEvent(unsigned eventCode, ...)
{
    va_list args;
    va_start(args, eventCode);
    m_log->LogEvent(eventCode, args);
    va_end(args);
}

void Xp::CloseEventLog()
{
    m_log->CloseEventLog();
}

} // namespace Kvapi
