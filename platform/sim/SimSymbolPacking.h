// SDI symbols in the host formats of the frame-buffer transfers, and in the card's own
// store: 10-bit symbols packed least significant bit first, four in five bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KvSim {

/// Host formats (a transfer's unit code): 0 8-bit (the eight high bits), 1 10-bit least
/// significant bit first, 2 16-bit little-endian words (low ten bits), 3 10-bit most
/// significant bit first (network order). The 10-bit formats are one bit stream.
size_t SimSymbolBytes(uint32_t unit, size_t symbols);
/// Whole symbols in that many bytes.
size_t SimSymbolsIn(uint32_t unit, size_t bytes);

/// Symbols first..first+n-1 of bytes in a host format, as 10-bit values.
void SimUnpackSymbols(const uint8_t* in, size_t first, size_t n, uint32_t unit, uint16_t* s);

/// The first of s[from..n-1] whose low ten bits are 0x3FF, or n.
size_t SimFind3ff(const uint16_t* s, size_t from, size_t n);

/// One symbol of a 10-bit stream (least significant bit first, format 1).
uint16_t SimGet10(const uint8_t* stream, size_t i);
/// Sets one symbol (its low ten bits); the bits of the symbols beside it stay.
void SimSet10(uint8_t* stream, size_t i, uint16_t v);
/// Stores n symbols from symbol first of a 10-bit stream on; only their bits change.
void SimStore10(uint8_t* stream, size_t first, const uint16_t* s, size_t n);
/// Stores symbols hostFirst..hostFirst+n-1 of a host buffer in a format from symbol first of
/// a 10-bit stream on. Format 1 moves as bytes where both sides are on a group of four.
void SimStore10FromHost(uint8_t* stream, size_t first, const uint8_t* host, size_t hostFirst, size_t n,
                        uint32_t unit);

/// Packs symbols into a host format one after another; the 10-bit formats carry their bit
/// position across calls (the runs of a request are one bit stream).
class SimSymbolPacker
{
public:
    SimSymbolPacker(uint32_t unit, uint8_t* out) : m_unit(unit), m_out(out) {}

    void Put(const uint16_t* s, size_t n);
    /// Symbols first..first+n-1 of a 10-bit stream. In format 1 whole groups of four move
    /// as bytes while both sides are on a group boundary.
    void PutFrom10(const uint8_t* stream, size_t first, size_t n);
    /// Writes the last partial byte (zero bits behind the symbols); returns the end.
    uint8_t* Finish();

private:
    uint32_t m_unit;
    uint8_t* m_out;
    uint64_t m_acc = 0;
    int m_bits = 0;
};

} // namespace KvSim
