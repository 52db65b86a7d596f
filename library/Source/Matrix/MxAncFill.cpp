/*
 * Fills single words up to a 16-byte boundary, which the aligned SSE2 store requires, then blocks
 * of eight, then the remaining words singly.
 */
#include "Matrix/MxAncFill.h"

#include <emmintrin.h>

namespace Kvapi {

void FillAncWords(uint16_t*& cursor, const uint16_t* end, uint16_t value)
{
    uint16_t* p = cursor;
    while (p < end && (reinterpret_cast<uintptr_t>(p) & 15) != 0)
        *p++ = value;
    const __m128i v = _mm_set1_epi16(short(value));
    while (end - p >= 8) {
        _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
        p += 8;
    }
    while (p < end)
        *p++ = value;
    cursor = p;
}

} // namespace Kvapi
