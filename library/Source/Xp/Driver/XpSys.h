// The one seam through which the library reaches device nodes. In production each
// call is the system call of the same name; a test or the simulated-host run installs
// a backend that answers for the nodes it simulates.
#pragma once

#include <cstddef>
#include <cstdint>

struct pollfd;

namespace Kvapi {

/// Stand-in for the system calls on device nodes. Each operation keeps the contract of
/// its system call: -1 (MAP_FAILED for Mmap) with errno set on failure.
class IXpSysBackend
{
public:
    virtual ~IXpSysBackend() = default;
    virtual int Open(const char* path, int flags) = 0;
    virtual int Close(int fd) = 0;
    virtual int Dup(int fd) = 0;
    virtual int Ioctl(int fd, unsigned long code, void* arg) = 0;
    virtual void* Mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset) = 0;
    virtual int Munmap(void* addr, size_t length) = 0;
    virtual ptrdiff_t Read(int fd, void* buffer, size_t size) = 0;
    virtual ptrdiff_t Write(int fd, const void* data, size_t size) = 0;
    virtual int Poll(pollfd* fds, unsigned long count, int timeoutMs) = 0;
};

namespace XpSys {

int Open(const char* path, int flags);
int Close(int fd);
int Dup(int fd);
int Ioctl(int fd, unsigned long code, void* arg);
void* Mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset);
int Munmap(void* addr, size_t length);
ptrdiff_t Read(int fd, void* buffer, size_t size);
ptrdiff_t Write(int fd, const void* data, size_t size);
int Poll(pollfd* fds, unsigned long count, int timeoutMs);

/// Routes every call above to the backend (null restores the system calls) and returns
/// the backend that was installed before.
IXpSysBackend* Install(IXpSysBackend* backend);
IXpSysBackend* Installed();

} // namespace XpSys
} // namespace Kvapi
