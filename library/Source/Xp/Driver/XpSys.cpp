/*
 * Forwards each device node call either to an installed backend or, when there is none, to the
 * system call. The choice is made anew on each call from one process-wide atomic pointer, so a
 * descriptor opened before a switch is handled by the other side afterwards.
 */
#include "Xp/Driver/XpSys.h"

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Kvapi::XpSys {

namespace {
// Borrowed, never deleted here: a backend must outlive its installation and any call that has
// already loaded the pointer.
std::atomic<IXpSysBackend*> g_backend{nullptr};
} // namespace

IXpSysBackend* Install(IXpSysBackend* backend)
{
    // One atomic step, so concurrent installers each get back the backend they really replaced.
    return g_backend.exchange(backend);
}

IXpSysBackend* Installed()
{
    return g_backend.load(std::memory_order_acquire);
}

int Open(const char* path, int flags)
{
    // The pointer is loaded once and kept in b, so an Install(nullptr) between test and call
    // cannot cause a null call.
    if (IXpSysBackend* b = Installed())
        return b->Open(path, flags);
    // No mode is passed, so flags must not contain O_CREAT or O_TMPFILE.
    return ::open(path, flags);
}

int Close(int fd)
{
    if (IXpSysBackend* b = Installed())
        return b->Close(fd);
    return ::close(fd);
}

int Dup(int fd)
{
    if (IXpSysBackend* b = Installed())
        return b->Dup(fd);
    return ::dup(fd);
}

int Ioctl(int fd, unsigned long code, void* arg)
{
    if (IXpSysBackend* b = Installed())
        return b->Ioctl(fd, code, arg);
    return ::ioctl(fd, code, arg);
}

void* Mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset)
{
    if (IXpSysBackend* b = Installed())
        return b->Mmap(addr, length, prot, flags, fd, offset);
    // The 64-bit variant keeps large offsets whole even where off_t has 32 bits.
    return ::mmap64(addr, length, prot, flags, fd, offset);
}

int Munmap(void* addr, size_t length)
{
    if (IXpSysBackend* b = Installed())
        return b->Munmap(addr, length);
    return ::munmap(addr, length);
}

ptrdiff_t Read(int fd, void* buffer, size_t size)
{
    if (IXpSysBackend* b = Installed())
        return b->Read(fd, buffer, size);
    return ::read(fd, buffer, size);
}

ptrdiff_t Write(int fd, const void* data, size_t size)
{
    if (IXpSysBackend* b = Installed())
        return b->Write(fd, data, size);
    return ::write(fd, data, size);
}

int Poll(pollfd* fds, unsigned long count, int timeoutMs)
{
    if (IXpSysBackend* b = Installed())
        return b->Poll(fds, count, timeoutMs);
    return ::poll(fds, count, timeoutMs);
}

} // namespace Kvapi::XpSys
