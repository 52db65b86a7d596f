/*
 * Reads and writes single symbols relative to a cursor position, working out the byte and bit
 * address anew on every call. Reads wrap around the line, writes do not.
 */
#include "Channel/Sdi/KvSdiSymbolPtr.h"

#include <cstring>

namespace Kvapi {

uint16_t KvSdiSymbolPtr::ReadSymbol(int i) const
{
    if (m_NumSymbols <= 0)
        return 0;
    // The sum is taken in 64 bits so it cannot overflow, and the remainder of a negative sum is
    // lifted back into range: position 2 with i = -5 in 10 symbols reads symbol 7.
    int64_t n = (int64_t(m_Position) + i) % m_NumSymbols;
    if (n < 0)
        n += m_NumSymbols;
    if (m_BitsPerSymbol == 8)
        return m_pData[n];
    if (m_BitsPerSymbol == 16) {
        uint16_t w;
        std::memcpy(&w, m_pData + 2 * n, 2);
        return w;
    }
    const int64_t p = n * 10 + m_BitOffset;
    const uint8_t* b = m_pData + p / 8;
    const int s = int(p % 8);
    // Only the bytes that hold the symbol are read: a third one only when it starts at bit 7.
    uint32_t v;
    if (m_Flags & kNetworkOrder) {
        v = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | (s > 6 ? b[2] : 0);
        return uint16_t((v >> (14 - s)) & 0x3FF);
    }
    v = b[0] | uint32_t(b[1]) << 8 | (s > 6 ? uint32_t(b[2]) << 16 : 0);
    return uint16_t((v >> s) & 0x3FF);
}

void KvSdiSymbolPtr::WriteSymbol(int i, uint16_t v)
{
    const int64_t n = int64_t(m_Position) + i;
    if (m_BitsPerSymbol == 8) {
        m_pData[n] = uint8_t(v >> 2);
        return;
    }
    if (m_BitsPerSymbol == 16) {
        std::memcpy(m_pData + 2 * n, &v, 2);
        return;
    }
    // Masked, so that a value above 1023 cannot spill into the neighbouring symbol.
    const uint32_t value = v & 0x3FFu;
    const int64_t p = n * 10 + m_BitOffset;
    uint8_t* b = m_pData + p / 8;
    const int s = int(p % 8);
    if (m_Flags & kNetworkOrder) {
        // Ten bits fit the two bytes only for s up to 6, so m_BitOffset must be even.
        const int shift = 6 - s;
        uint32_t w = uint32_t(b[0]) << 8 | b[1];
        const uint32_t mask = 0x3FFu << shift;
        w = (w & ~mask) | (value << shift);
        b[0] = uint8_t(w >> 8);
        b[1] = uint8_t(w);
        return;
    }
    // The low 8 - s bits go here and the other s + 2 into the next byte: for s = 4, four and six.
    b[0] = uint8_t((b[0] & ((1u << s) - 1)) | (value << s));
    const uint32_t highMask = (1u << (s + 2)) - 1;
    b[1] = uint8_t((b[1] & ~highMask) | (value >> (8 - s)));
}

} // namespace Kvapi
