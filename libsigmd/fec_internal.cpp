#include "libsigmd/fec_internal.h"

#include <cstdio>
#include <cstdlib>

namespace sigmd_fec {

void assert_fail(const char* expr, const char* file, const char* func)
{
    std::fprintf(stderr, "%s: %s: Assertion `%s' failed.\n", file, func, expr);
    std::fflush(stderr);
    std::abort();
}

void* aligned_zalloc(size_t size)
{
    if (size == 0)
        size = 1;
    void* p = ::operator new(size, std::align_val_t(64), std::nothrow);
    if (p)
        std::memset(p, 0, size);
    return p;
}

void aligned_free(void* p)
{
    if (p)
        ::operator delete(p, std::align_val_t(64));
}

} // namespace sigmd_fec
