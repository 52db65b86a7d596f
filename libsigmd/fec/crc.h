// Table-driven CRC of any width 2..32 over byte and bit strings.
//
// The register starts at the caller's initial value, message bits enter most
// significant bit of each byte first, the x^width term of the polynomial is
// implicit, nothing is reflected and no final XOR is applied.
#pragma once

#include <cstdint>

struct crc_engine;

/// Engine for the polynomial's low `width` bits (a set bit `width` is ignored, so
/// 0x1D5 and 0x11021 may be given for widths 8 and 16). Null for a width outside
/// 2..32 or when memory is short. The engine is read-only afterwards.
crc_engine* crc_init(uint32_t polynomial, int width);

/// Register after `length` bytes (none when length <= 0), starting from `initial`.
uint32_t crc_calc(const crc_engine* engine, const uint8_t* data, int length, uint32_t initial);

/// The same over the first `bits` bits; a last partial byte gives its top bits.
uint32_t crc_calc_bits(const crc_engine* engine, const uint8_t* data, int bits, uint32_t initial);

void crc_end(crc_engine* engine);

/// The process-wide width-8 engine of polynomial 0x1D5 (baseband headers and
/// user packets); null until dvbs2_crc8_once has run, and null for good when it
/// could not be created.
extern crc_engine* dvbs2_crc8_engine;

/// Creates dvbs2_crc8_engine once per process; safe from any thread.
void dvbs2_crc8_once();
