/*
 * Plays a serial device over a pseudo-terminal: the constructor makes the master and slave pair
 * and has the host redirect the node name to the slave's path. Send writes to the master, while
 * ReadLine and Quiet watch what comes back there. Bytes read beyond a line end stay in m_pending
 * for the next call. Nothing here locks, so one object belongs to one thread at a time.
 */
#include "sim/SimPtyDevice.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

#include "sim/SimHost.h"

namespace KvSim {

SimPtyDevice::SimPtyDevice(SimHost& host, int index)
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    char name[128];
    if (ptsname_r(m_master, name, sizeof name) != 0)
        throw std::runtime_error("no pseudo-terminal name");
    m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0)
        throw std::runtime_error("pseudo-terminal slave");
    // A bridge passes bytes as they are: no line editing, no echo, no translation.
    termios t{};
    tcgetattr(m_slave, &t);
    cfmakeraw(&t);
    tcsetattr(m_slave, TCSANOW, &t);
    host.AddRedirect(NodePrefix + std::to_string(index), name, NodePrefix);
}

SimPtyDevice::~SimPtyDevice()
{
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
}

void SimPtyDevice::Send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        // A failed write drops the rest of the bytes without telling the caller.
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

std::string SimPtyDevice::ReadLine(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t at = m_pending.find("\r\n");
        if (at != std::string::npos) {
            std::string line = m_pending.substr(0, at);
            // The line end goes too: "AB\r\nC" returns "AB" and leaves "C" pending.
            m_pending.erase(0, at + 2);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::string();
        pollfd p{m_master, POLLIN, 0};
        // A time-out or an interrupted poll goes round again, and the deadline check above decides
        // whether to give up.
        if (::poll(&p, 1, int(left.count())) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0)
            m_pending.append(buffer, size_t(n));
    }
}

bool SimPtyDevice::Quiet(int ms)
{
    // Bytes an earlier ReadLine left over count as sent. A poll error returns -1 and so does not
    // count as quiet either.
    if (!m_pending.empty())
        return false;
    pollfd p{m_master, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
}

} // namespace KvSim
