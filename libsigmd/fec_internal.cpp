/*
 * Gives the FEC units the failure exit behind SIGMD_FEC_ASSERT, 64-byte-aligned memory and a copy
 * at bit granularity.
 */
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

void* aligned_alloc(size_t size)
{
    // Size 0 still asks for one byte, so null means a failed allocation and not an empty one.
    return ::operator new(size ? size : 1, std::align_val_t(64), std::nothrow);
}

void* aligned_zalloc(size_t size)
{
    void* p = aligned_alloc(size);
    if (p)
        std::memset(p, 0, size);
    return p;
}

void aligned_free(void* p)
{
    // The alignment has to match the one given to operator new.
    if (p)
        ::operator delete(p, std::align_val_t(64));
}

void bit_copy(uint8_t* dst, const uint8_t* src, int dst_pos, int src_pos, int n)
{
    if (n <= 0)
        return;
    int done = 0;
    if ((dst_pos & 7) == 0) {
        uint8_t* d = dst + dst_pos / 8;
        const uint8_t* s = src + src_pos / 8;
        const int sh = src_pos & 7;
        const int bytes = n / 8;
        if (sh == 0) {
            std::memmove(d, s, bytes);
        } else {
            // The last byte read, s[bytes], still holds sh bits of the range, so the loop does not
            // read past the source bits.
            for (int i = 0; i < bytes; ++i)
                d[i] = static_cast<uint8_t>((s[i] << sh) | (s[i + 1] >> (8 - sh)));
        }
        done = bytes * 8;
    }
    // The remaining bits, or the whole range when dst_pos is off a byte boundary, go one by one to
    // keep their neighbours.
    for (int i = done; i < n; ++i) {
        const int sp = src_pos + i, dp = dst_pos + i;
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (dp & 7));
        if ((src[sp >> 3] << (sp & 7)) & 0x80)
            dst[dp >> 3] |= bit;
        else
            dst[dp >> 3] &= static_cast<uint8_t>(~bit);
    }
}

} // namespace sigmd_fec
