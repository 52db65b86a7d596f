// A cursor over one line of SDI symbols stored as bytes, 16-bit words or packed 10-bit
// values (least significant bit first, or most significant bit first in network order).
#pragma once

#include <cstdint>

namespace Kvapi {

class KvSdiSymbolPtr
{
public:
    /// Bit 0 of m_Flags: packed 10-bit symbols most significant bit first.
    static constexpr int32_t kNetworkOrder = 1;

    KvSdiSymbolPtr() = default;
    KvSdiSymbolPtr(uint8_t* data, int32_t bitOffset, int32_t numSymbols, int32_t bitsPerSymbol,
                   int32_t position = 0, int32_t flags = 0)
        : m_pData(data), m_BitOffset(bitOffset), m_NumSymbols(numSymbols),
          m_BitsPerSymbol(bitsPerSymbol), m_Position(position), m_Flags(flags)
    {}
    virtual ~KvSdiSymbolPtr() = default;
    KvSdiSymbolPtr(const KvSdiSymbolPtr&) = default;
    KvSdiSymbolPtr& operator=(const KvSdiSymbolPtr&) = default;

    /// Symbol (position + i), wrapped modulo the symbol count: a byte as stored, a 16-bit
    /// word as stored, a 10-bit symbol from the packed stream. 0 without symbols.
    uint16_t ReadSymbol(int i) const;
    /// Writes symbol position + i (no wrap; the caller keeps it inside the buffer). A byte
    /// takes v >> 2; a packed symbol changes only its own ten bits.
    void WriteSymbol(int i, uint16_t v);

    uint8_t* m_pData = nullptr;
    int32_t m_BitOffset = 0;  ///< of symbol 0, packed 10-bit only
    int32_t m_NumSymbols = 0;
    int32_t m_BitsPerSymbol = 10;
    int32_t m_Position = 0;
    int32_t m_Flags = 0;
};

} // namespace Kvapi
