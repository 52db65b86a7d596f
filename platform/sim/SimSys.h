// Raw system calls for the simulator's own descriptors. They bypass the C library's
// entry points so that the preloaded library, which replaces those entry points, never
// sees the simulator's internal calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KvSim {

int SysClose(int fd);
int SysDup(int fd);
ptrdiff_t SysRead(int fd, void* buffer, size_t size);
ptrdiff_t SysWrite(int fd, const void* data, size_t size);

/// A non-blocking counting eventfd in semaphore mode: each read takes one count.
int MakeEventFd();
/// Anonymous shared memory of the given size.
int MakeMemFd(const char* name, size_t size);

/// Owns one descriptor; closes it with SysClose.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_fd = other.Release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset()
    {
        if (m_fd >= 0)
            SysClose(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

} // namespace KvSim
