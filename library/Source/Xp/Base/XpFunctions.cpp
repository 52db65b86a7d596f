/*
 * Wraps C library and POSIX calls in small functions, many of which answer with the shared result
 * codes. Number-to-text and wide-to-narrow conversions run through XpSnprintf, their wide
 * counterparts through XpSwprintf, so the bounds checks sit in those two. XpSwprintf also depends
 * on a stream opened at start-up and closed at exit. Apart from that stream and the atomic sleep
 * hook, the functions keep no state between calls.
 */
#include "Xp/Base/XpFunctions.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Kvapi {

int32_t XpAtomicCompareExchange(int32_t* target, int32_t expected, int32_t desired)
{
    std::atomic_ref<int32_t>(*target).compare_exchange_strong(expected, desired);
    return expected;  // holds the previous value either way
}

int32_t XpAtomicIncrement(int32_t* target)
{
    // fetch_add answers the value before the addition, so 1 is added again to answer the new one:
    // 4 in memory becomes 5, and 5 is returned.
    return std::atomic_ref<int32_t>(*target).fetch_add(1) + 1;
}

int32_t XpAtomicDecrement(int32_t* target)
{
    return std::atomic_ref<int32_t>(*target).fetch_sub(1) - 1;
}

void XpAtomicExchange(int32_t* target, int32_t value)
{
    std::atomic_ref<int32_t> ref(*target);
    int32_t seen = ref.load();
    // A failed exchange reloads seen with the current value, so the next try compares against
    // fresh data.
    while (!ref.compare_exchange_weak(seen, value)) {
    }
}

int64_t XpStrToInt64(const char* text)
{
    // Parsing stops at the first character that is no digit: "12ab" gives 12, and a text without
    // digits gives 0.
    return std::strtoll(text, nullptr, 10);
}

int32_t XpWStrToInt(const wchar_t* text)
{
    return static_cast<int32_t>(std::wcstol(text, nullptr, 10));
}

int64_t XpWStrToInt64(const wchar_t* text)
{
    return std::wcstoll(text, nullptr, 10);
}

FILE* XpFileOpen(const char* path, const char* mode)
{
    return std::fopen(path, mode);
}

FILE* XpFileOpenRegular(const char* path, bool forWriting, bool* notRegular)
{
    *notRegular = false;
    struct stat st;
    // Refused before opening, since opening a device can already have an effect. When stat fails,
    // open decides: it creates the file or sets errno.
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        *notRegular = true;
        return nullptr;
    }
    // Non-blocking until the type is known, in case the path was replaced in between.
    const int flags = forWriting ? O_WRONLY | O_CREAT : O_RDONLY;
    const int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    int err = 0;
    // Checked on the descriptor, which cannot be swapped like the path. Emptying the file waits
    // for this check, hence no O_TRUNC in the flags above.
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        *notRegular = true;
    } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0
               || (forWriting && ::ftruncate(fd, 0) != 0)) {
        err = errno;
    } else if (FILE* file = ::fdopen(fd, forWriting ? "wb" : "rb")) {
        // The stream now owns the descriptor, so it must not be closed here.
        return file;
    } else {
        err = errno;
    }
    ::close(fd);
    // close may change errno, so the saved cause is put back; it is 0 when the file type was the
    // reason.
    errno = err;
    return nullptr;
}

FILE* XpFileOpenW(const wchar_t* path, const wchar_t* mode)
{
    char narrowPath[256];
    char narrowMode[256];
    if (XpWStrToStr(narrowPath, path, sizeof narrowPath) != KVAPI_OK
        || XpWStrToStr(narrowMode, mode, sizeof narrowMode) != KVAPI_OK)
        return nullptr;
    return XpFileOpen(narrowPath, narrowMode);
}

KVAPI_RESULT XpSnprintf(char* buffer, size_t size, const char* format, ...)
{
    if (buffer == nullptr || format == nullptr)
        return KVAPI_E_INVALID_ARG;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    // vsnprintf returns the full length without the terminator: "12345" in 5 bytes gives n = 5,
    // which is refused and leaves "1234" in the buffer.
    if (n < 0 || static_cast<size_t>(n) >= size)
        return KVAPI_E_BUF_TOO_SMALL;
    return KVAPI_OK;
}

KVAPI_RESULT XpIntToStr(int value, char* buffer, size_t size)
{
    return XpSnprintf(buffer, size, "%d", value);
}

KVAPI_RESULT XpInt64ToStr(int64_t value, char* buffer, size_t size)
{
    return XpSnprintf(buffer, size, "%lld", static_cast<long long>(value));
}

KVAPI_RESULT XpWStrToStr(char* buffer, const wchar_t* text, size_t size)
{
    return XpSnprintf(buffer, size, "%ls", text);
}

namespace XpDetail {

// Returned by reference so that the closer below can null the pointer at exit, after which
// XpSwprintf refuses.
FILE*& NullStream()
{
    static FILE* stream = std::fopen("/dev/null", "w");
    return stream;
}

namespace {
struct NullStreamCloser
{
    NullStreamCloser() { NullStream(); }
    ~NullStreamCloser()
    {
        if (NullStream() != nullptr)
            std::fclose(NullStream());
        NullStream() = nullptr;
    }
} g_nullStreamCloser;
} // namespace

} // namespace XpDetail

KVAPI_RESULT XpSwprintf(wchar_t* buffer, size_t size, const wchar_t* format, ...)
{
    if (buffer == nullptr || format == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (XpDetail::NullStream() == nullptr)
        return KVAPI_E_INTERNAL;
    va_list args;
    va_start(args, format);
    const int n = std::vswprintf(buffer, size, format, args);
    va_end(args);
    // Unlike vsnprintf, vswprintf answers a negative value when the text does not fit, so no
    // length comparison is needed.
    if (n < 0)
        return KVAPI_E_BUF_TOO_SMALL;
    return KVAPI_OK;
}

KVAPI_RESULT XpIntToWStr(int value, wchar_t* buffer, size_t size)
{
    return XpSwprintf(buffer, size, L"%d", value);
}

KVAPI_RESULT XpInt64ToWStr(int64_t value, wchar_t* buffer, size_t size)
{
    return XpSwprintf(buffer, size, L"%lld", static_cast<long long>(value));
}

KVAPI_RESULT XpStrToWStr(wchar_t* buffer, const char* text, size_t size)
{
    return XpSwprintf(buffer, size, L"%s", text);
}

KVAPI_RESULT XpStrCopy(char* dest, size_t size, const char* src)
{
    if (dest == nullptr || src == nullptr)
        return KVAPI_E_INVALID_ARG;
    const size_t length = std::strlen(src);
    // All or nothing: a text that does not fit with its terminator leaves dest untouched.
    if (length + 1 > size)
        return KVAPI_E_BUF_TOO_SMALL;
    std::memcpy(dest, src, length + 1);
    return KVAPI_OK;
}

int XpStrCompareN(const char* a, const char* b, size_t count)
{
    return std::strncmp(a, b, count);
}

KVAPI_RESULT XpMemCopy(void* dest, size_t destSize, const void* src, size_t count)
{
    if (dest == nullptr || src == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (destSize < count)
        return KVAPI_E_BUF_TOO_SMALL;
    if (count != 0)
        std::memcpy(dest, src, count);
    return KVAPI_OK;
}

KVAPI_RESULT XpMemMove(void* dest, size_t destSize, const void* src, size_t count)
{
    if (dest == nullptr || src == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (destSize < count)
        return KVAPI_E_BUF_TOO_SMALL;
    // The ranges may overlap here, unlike in XpMemCopy.
    if (count != 0)
        std::memmove(dest, src, count);
    return KVAPI_OK;
}

uint32_t XpGetTickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250000000 ns give 5250; the cast to 32 bits drops the upper part and so causes the
    // wrap.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u
                                 + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint64_t XpGetTimeNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

namespace {

std::atomic<XpSleepHook> g_XpSleepHook{nullptr};

} // namespace

XpSleepHook XpSetSleepHook(XpSleepHook hook)
{
    return g_XpSleepHook.exchange(hook);
}

void XpSleep(unsigned ms)
{
    // Loaded once into a local, so a hook replaced meanwhile cannot turn null between the test and
    // the call.
    if (const XpSleepHook hook = g_XpSleepHook.load())
        return hook(ms);
    XpSleepUs(ms * 1000u);
}

void XpSleepUs(unsigned us)
{
    if (us == 0)
        return;
    // 1500000 us splits into 1 s and 500000000 ns, as tv_nsec must stay below one second. An
    // interrupted nanosleep writes the remaining time into ts, so the loop sleeps only the rest.
    timespec ts{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

size_t XpGetPageSize()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

int XpGetProcessId()
{
    return static_cast<int>(getpid());
}

std::string XpGetProcessName()
{
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string first;
    // Arguments are separated by NUL bytes, so reading up to the first one yields argument 0; an
    // unreadable file yields an empty text.
    std::getline(cmdline, first, '\0');
    return first;
}

KVAPI_RESULT XpNotImplemented()
{
    return KVAPI_E_NOT_IMPLEMENTED;
}

KVAPI_RESULT XpResultFromErrno(int err)
{
    switch (err) {
    case 0:
        return KVAPI_OK;
    case ENOMEM:
    case ENOBUFS:
        return KVAPI_E_OUT_OF_MEM;
    case EPERM:
    case EACCES:
        return KVAPI_E_NO_PERMISSION;
    case EINVAL:
        return KVAPI_E_INVALID_ARG;
    case EDEADLK:
        return KVAPI_E_LOCKED;
    case EAGAIN:
    case ETIMEDOUT:
        return KVAPI_E_TIMEOUT;
    case ENFILE:
    case EMFILE:
        return KVAPI_E_OUT_OF_RESOURCES;
    case EPROTONOSUPPORT:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        return KVAPI_E_NOT_SUPPORTED;
    // The ioctl translation in XpDriverLinux.cpp takes this result as having no code of its own
    // and replaces it.
    default:
        return KVAPI_E_INTERNAL;
    }
}

} // namespace Kvapi
