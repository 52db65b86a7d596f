/*
 * Points the standard output descriptor at a pipe, gathers what arrives there into one growing
 * text, and puts the saved descriptor back at the end.
 */
#include "MatrixTestSupport.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace Kvapi::Test {

StdoutReader::StdoutReader()
{
    // Text still buffered from before belongs to the old output; without this flush it would land
    // in the pipe.
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0)
        return;
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);  // the writers may block
    m_Saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    m_Read = fds[0];
}

StdoutReader::~StdoutReader()
{
    std::fflush(stdout);
    if (m_Saved >= 0) {
        dup2(m_Saved, STDOUT_FILENO);
        close(m_Saved);
    }
    if (m_Read >= 0)
        close(m_Read);
}

const std::string& StdoutReader::Text()
{
    std::fflush(stdout);
    char buffer[4096];
    ssize_t n;
    while (m_Read >= 0 && (n = read(m_Read, buffer, sizeof buffer)) > 0)
        m_Text.append(buffer, size_t(n));
    return m_Text;
}

bool StdoutReader::WaitForText(const std::string& part, std::chrono::milliseconds timeout)
{
    return WaitFor([&] { return Text().find(part) != std::string::npos; }, timeout);
}

} // namespace Kvapi::Test
