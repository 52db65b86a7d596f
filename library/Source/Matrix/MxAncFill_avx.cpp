// 32-byte block fill of ANC words.
#include <immintrin.h>

#include "Matrix/MxAncFill.h"

namespace Kvapi {

void FillAncWordsAvx(uint16_t*& cursor, const uint16_t* end, uint16_t value)
{
    uint16_t* p = cursor;
    // _mm256_store_si256 faults off a 32-byte boundary, so up to fifteen words go singly first;
    // from an address ending in 0x1A that is three words.
    while (p < end && (reinterpret_cast<uintptr_t>(p) & 31) != 0)
        *p++ = value;
    const __m256i v = _mm256_set1_epi16(short(value));
    while (end - p >= 16) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
        p += 16;
    }
    while (p < end)
        *p++ = value;
    cursor = p;
}

} // namespace Kvapi
