// Bit planes to packed cell words.
#pragma once

#include <cstdint>

/// planes: b planes of n bytes one after the other; byte i of plane k holds bit k
/// (from the most significant) of cells 8i .. 8i + 7, cell 8i in its top bit. Writes
/// the 8n cells of b bits packed high bit first: b n bytes. b is 2, 4, 6, 8, 10 or
/// 12; other values write nothing.
void pack_cells_bits(uint8_t* out, const uint8_t* planes, int b, int n);
