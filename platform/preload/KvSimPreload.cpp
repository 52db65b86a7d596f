// libkvsim.so: loaded with LD_PRELOAD into an unmodified program, it takes the C library's
// device-node entry points and answers the nodes of the simulated host named by
// KVSIM_HOST (a built-in host or a description file). Every other path and descriptor
// goes to the C library. KVSIM_TRACE names a file that receives one line per open,
// close and ioctl of a simulated node.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/types.h>

#include "KvSimPreload.h"
#include "sim/SimHost.h"
#include "sim/SimHostDescription.h"

// C linkage keeps the names unmangled, so the dynamic linker can bind the program's calls to them;
// default visibility exports them even from a library built with hidden symbols.
#define KVSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Never destroyed: descriptors may still be closed while the program exits.
KvSim::SimHost* g_host = nullptr;
// Null unless a trace file was opened; TraceLine is installed only then and so needs no test.
FILE* g_trace = nullptr;

// RTLD_NEXT finds the next definition after this library; a plain lookup could return the wrapper
// itself, which would then call itself without end.
template <class Fn>
Fn Real(const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Flushed line by line, so the trace keeps its last lines even if the program crashes.
void TraceLine(const std::string& line)
{
    std::fprintf(g_trace, "%s\n", line.c_str());
    std::fflush(g_trace);
}

// Runs when the library is loaded, before main. Without KVSIM_HOST, g_host stays null and the
// wrappers pass their calls through.
__attribute__((constructor)) void StartSimulatedHost()
{
    const char* source = std::getenv("KVSIM_HOST");
    if (source == nullptr || source[0] == '\0')
        return;
    auto* host = new KvSim::SimHost(KvSim::SimHost::Detached{});
    std::string error;
    KvSim::SimHostServices services;
    if (!KvSim::LoadSimHost(*host, source, &error, &services)) {
        // Running against the real drivers instead would be worse than not running.
        std::fprintf(stderr, "kvsim: KVSIM_HOST: %s\n", error.c_str());
        std::_Exit(125);
    }
    const char* runner = std::getenv("KVSIM_RUNNER");
    // Only a warning: start-up goes on and the device nodes are still answered.
    if (services.Any() && (runner == nullptr || runner[0] == '\0'))
        std::fprintf(stderr, "kvsim: the services and network devices of %s run only under kvsimrun "
                             "(scripts/simrun)\n", source);
    if (const char* tracePath = std::getenv("KVSIM_TRACE"); tracePath != nullptr && tracePath[0] != '\0') {
        g_trace = std::fopen(tracePath, "a");
        if (g_trace != nullptr) {
            std::string line = std::string("host ") + source + ":";
            for (const std::string& path : host->NodePaths())
                line += " " + path;
            TraceLine(line);
            // Installed after the host line is written, so that line comes before those of the
            // nodes.
            host->SetTrace(TraceLine);
        }
    }
    // Set last: until here Owns says no, so files opened while the host is being loaded go to the
    // C library.
    g_host = host;
}

bool Owns(const char* path)
{
    return g_host != nullptr && g_host->OwnsPath(path);
}

bool Owns(int fd)
{
    return g_host != nullptr && g_host->OwnsFd(fd);
}

// The mode argument exists only with O_CREAT or O_TMPFILE, and reading an absent one is undefined.
// O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared; O_DIRECTORY alone gives
// 0.
mode_t ModeArg(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

} // namespace

// Null without KVSIM_HOST and until StartSimulatedHost has finished. The adapter code does not
// cache its empty list in that case, so a later call looks again.
const KvSim::SimHost* KvSimPreloadedHost()
{
    return g_host;
}

KVSIM_EXPORT int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArg(flags, args);
    va_end(args);
    if (Owns(path))
        return g_host->Open(path, flags);
    static const auto real = Real<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

KVSIM_EXPORT int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArg(flags, args);
    va_end(args);
    if (Owns(path))
        return g_host->Open(path, flags);
    static const auto real = Real<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}

// Fortified programs call this in place of open when the flags are not a compile-time constant; it
// carries no mode.
KVSIM_EXPORT int __open_2(const char* path, int flags)
{
    if (Owns(path))
        return g_host->Open(path, flags);
    static const auto real = Real<int (*)(const char*, int)>("__open_2");
    return real(path, flags);
}

KVSIM_EXPORT int __open64_2(const char* path, int flags)
{
    if (Owns(path))
        return g_host->Open(path, flags);
    static const auto real = Real<int (*)(const char*, int)>("__open64_2");
    return real(path, flags);
}

// A close passed straight to the C library would leave the host unaware that its descriptor is
// gone.
KVSIM_EXPORT int close(int fd)
{
    if (Owns(fd))
        return g_host->Close(fd);
    static const auto real = Real<int (*)(int)>("close");
    return real(fd);
}

KVSIM_EXPORT int dup(int fd)
{
    if (Owns(fd))
        return g_host->Dup(fd);
    static const auto real = Real<int (*)(int)>("dup");
    return real(fd);
}

KVSIM_EXPORT int ioctl(int fd, unsigned long code, ...)
{
    va_list args;
    va_start(args, code);
    void* arg = va_arg(args, void*);
    va_end(args);
    // The order matters: a simulated node gets its own requests first, adapter requests are then
    // tried on other descriptors, and only what neither takes reaches the C library.
    if (Owns(fd))
        return g_host->Ioctl(fd, code, arg);
    // The host adapters of simulated IP ports, asked about through any socket.
    if (int result = 0; KvSimAdapterIoctl(code, arg, &result))
        return result;
    static const auto real = Real<int (*)(int, unsigned long, ...)>("ioctl");
    return real(fd, code, arg);
}

KVSIM_EXPORT void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    if (Owns(fd))
        return g_host->Mmap(addr, length, prot, flags, fd, offset);
    static const auto real = Real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    return real(addr, length, prot, flags, fd, offset);
}

// Programs built for 64-bit file offsets may call this name, so it has to be wrapped as well or
// their mappings would bypass the host.
KVSIM_EXPORT void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset)
{
    if (Owns(fd))
        return g_host->Mmap(addr, length, prot, flags, fd, offset);
    static const auto real = Real<void* (*)(void*, size_t, int, int, int, off64_t)>("mmap64");
    return real(addr, length, prot, flags, fd, offset);
}

// Also sees reads of ordinary files and sockets; Owns sorts these out and they pass through
// unchanged.
KVSIM_EXPORT ssize_t read(int fd, void* buffer, size_t size)
{
    if (Owns(fd))
        return g_host->Read(fd, buffer, size);
    static const auto real = Real<ssize_t (*)(int, void*, size_t)>("read");
    return real(fd, buffer, size);
}

KVSIM_EXPORT ssize_t write(int fd, const void* data, size_t size)
{
    if (Owns(fd))
        return g_host->Write(fd, data, size);
    static const auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, data, size);
}
