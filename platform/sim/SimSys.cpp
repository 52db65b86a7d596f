/*
 * Thin wrappers that pass descriptor calls to the kernel and give back its result, with errno set
 * on failure.
 */
#include "sim/SimSys.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace KvSim {

int SysClose(int fd)
{
    return static_cast<int>(::syscall(SYS_close, fd));
}

int SysDup(int fd)
{
    return static_cast<int>(::syscall(SYS_dup, fd));
}

ptrdiff_t SysRead(int fd, void* buffer, size_t size)
{
    return ::syscall(SYS_read, fd, buffer, size);
}

ptrdiff_t SysWrite(int fd, const void* data, size_t size)
{
    return ::syscall(SYS_write, fd, data, size);
}

int MakeEventFd()
{
    return ::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
}

int MakeMemFd(const char* name, size_t size)
{
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    // A new memory file has length zero; this gives it its size, filled with zeros.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // The close may overwrite errno, so the caller gets the one from ftruncate.
        const int err = errno;
        SysClose(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace KvSim
