// Free functions of the operating-system layer: atomics, bounded formatting and
// copying, clocks, sleeping and process facts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "KvapiResult.h"

namespace Kvapi {

int32_t XpAtomicCompareExchange(int32_t* target, int32_t expected, int32_t desired);
int32_t XpAtomicIncrement(int32_t* target);
int32_t XpAtomicDecrement(int32_t* target);
void XpAtomicExchange(int32_t* target, int32_t value);

int64_t XpStrToInt64(const char* text);
int32_t XpWStrToInt(const wchar_t* text);
int64_t XpWStrToInt64(const wchar_t* text);

FILE* XpFileOpen(const char* path, const char* mode);
FILE* XpFileOpenW(const wchar_t* path, const wchar_t* mode);
/// A regular file as a binary stream, for reading, or for writing (created, and emptied
/// only once it is known to be a regular file). Null with errno set when it cannot be
/// opened; null with *notRegular set for a directory, FIFO, device or socket, which is
/// never read or written (a FIFO without a peer would block the caller for ever).
FILE* XpFileOpenRegular(const char* path, bool forWriting, bool* notRegular);

KVAPI_RESULT XpSnprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
KVAPI_RESULT XpIntToStr(int value, char* buffer, size_t size);
KVAPI_RESULT XpInt64ToStr(int64_t value, char* buffer, size_t size);
KVAPI_RESULT XpWStrToStr(char* buffer, const wchar_t* text, size_t size);

/// Size in wide characters. Refuses with KVAPI_E_INTERNAL when the start-up
/// "/dev/null" stream did not open.
KVAPI_RESULT XpSwprintf(wchar_t* buffer, size_t size, const wchar_t* format, ...);
KVAPI_RESULT XpIntToWStr(int value, wchar_t* buffer, size_t size);
KVAPI_RESULT XpInt64ToWStr(int64_t value, wchar_t* buffer, size_t size);
KVAPI_RESULT XpStrToWStr(wchar_t* buffer, const char* text, size_t size);

KVAPI_RESULT XpStrCopy(char* dest, size_t size, const char* src);
int XpStrCompareN(const char* a, const char* b, size_t count);
KVAPI_RESULT XpMemCopy(void* dest, size_t destSize, const void* src, size_t count);
KVAPI_RESULT XpMemMove(void* dest, size_t destSize, const void* src, size_t count);

/// Monotonic milliseconds in 32 bits; wraps, so compare differences only.
uint32_t XpGetTickCount();
uint64_t XpGetTimeNs();
void XpSleep(unsigned ms);
/// Replaces what XpSleep does (null: sleep for real) and answers the previous hook; tests
/// use it so that fixed waits cost no time.
using XpSleepHook = void (*)(unsigned ms);
XpSleepHook XpSetSleepHook(XpSleepHook hook);
void XpSleepUs(unsigned us);
size_t XpGetPageSize();
/// Whether a child process gets the pages of a page-aligned range on fork (DMA buffers
/// must not be shared with one).
KVAPI_RESULT XpSetForkInheritance(void* address, size_t size, bool inherit);
int XpGetProcessId();
/// The first word of the command line, path included.
std::string XpGetProcessName();
KVAPI_RESULT XpNotImplemented();

/// errno to result code, the translations shared by the whole layer.
KVAPI_RESULT XpResultFromErrno(int err);

namespace XpDetail {
/// The start-up "/dev/null" stream; null when it failed to open.
FILE*& NullStream();
} // namespace XpDetail

} // namespace Kvapi
