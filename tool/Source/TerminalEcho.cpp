/*
 * Switches a terminal's echo flag and keeps the guarded signals from ending the program with echo
 * off. SetEcho(false) saves the settings and signal dispositions in globals, installs the handler
 * and only then clears the flag, which leaves no gap between the two. SetEcho(true) sets the flag
 * first and then puts the dispositions back. The globals have room for one guarding object at a
 * time.
 */
#include "TerminalEcho.h"

#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace Lanthor {

namespace {

constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kNumGuarded = sizeof kGuardedSignals / sizeof kGuardedSignals[0];

// What the handler restores; written before the handlers are installed.
volatile sig_atomic_t g_guardFd = -1;
struct termios g_echoOn;
struct sigaction g_previous[kNumGuarded];
bool g_installed[kNumGuarded];

extern "C" void RestoreEchoAndRaise(int sig)
{
    const int fd = g_guardFd;
    if (fd >= 0)
        tcsetattr(fd, TCSANOW, &g_echoOn);  // async-signal-safe, as is all below
    // The old disposition must be back before the raise. The signal is blocked during its own
    // handler, so the raised one arrives when this returns.
    for (size_t i = 0; i < kNumGuarded; i++)
        if (kGuardedSignals[i] == sig)
            sigaction(sig, &g_previous[i], nullptr);
    raise(sig);  // delivered with the disposition the program had before
}

} // namespace

TerminalEcho::TerminalEcho(int fd)
    : m_Fd(fd)
{
}

TerminalEcho::~TerminalEcho()
{
    if (m_Guarding)
        SetEcho(true);
}

void TerminalEcho::SetEcho(bool on)
{
    struct termios t;
    if (tcgetattr(m_Fd, &t) != 0)
        return;
    if (on) {
        t.c_lflag |= ECHO;
        tcsetattr(m_Fd, TCSANOW, &t);
        if (m_Guarding) {
            for (size_t i = 0; i < kNumGuarded; i++)
                if (g_installed[i])
                    sigaction(kGuardedSignals[i], &g_previous[i], nullptr);
            g_guardFd = -1;
            m_Guarding = false;
        }
        return;
    }
    // Skipped when already guarding: g_previous would otherwise take in this file's own handler,
    // and the raise would come back to it again and again.
    if (!m_Guarding) {
        g_echoOn = t;
        g_echoOn.c_lflag |= ECHO;
        g_guardFd = m_Fd;
        struct sigaction action = {};
        action.sa_handler = RestoreEchoAndRaise;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < kNumGuarded; i++) {
            // A signal the program ignores stays ignored.
            g_installed[i] = sigaction(kGuardedSignals[i], nullptr, &g_previous[i]) == 0 &&
                             g_previous[i].sa_handler != SIG_IGN &&
                             sigaction(kGuardedSignals[i], &action, nullptr) == 0;
        }
        m_Guarding = true;
    }
    t.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(m_Fd, TCSANOW, &t);
}

} // namespace Lanthor
