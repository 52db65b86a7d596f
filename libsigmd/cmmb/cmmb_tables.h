// Transmitter-identification sequences and pilot positions of the CMMB time slot.
#pragma once

#include <cstdint>

/// Bits of `cmmb_tables::missing`: tables of which only some entries are known.
enum : uint32_t {
    CMMB_TABLE_TXID_8MHZ = 1,
    CMMB_TABLE_TXID_2MHZ = 2,
    CMMB_TABLE_CONTINUAL_8MHZ = 4,
    CMMB_TABLE_CONTINUAL_2MHZ = 8,
    CMMB_TABLE_INFO_8MHZ = 16,
    CMMB_TABLE_INFO_2MHZ = 32,
};

struct cmmb_tables {
    const uint8_t* txid_8mhz;         ///< 256 rows of 24 bytes, first bit most significant
    const uint8_t* txid_2mhz;         ///< 256 rows of 5 bytes
    const uint16_t* continual_8mhz;   ///< 82 cell numbers
    const uint16_t* continual_2mhz;   ///< 28
    const uint16_t* info_8mhz;        ///< 16 groups of 4 cells
    const uint16_t* info_2mhz;        ///< 16 cells
    uint32_t missing;                 ///< CMMB_TABLE_* bits of the incomplete tables
};

constexpr int CMMB_CONTINUAL_8MHZ = 82;
constexpr int CMMB_CONTINUAL_2MHZ = 28;

/// The library's own tables.
extern const cmmb_tables cmmb_std_tables;

/// The incomplete tables among those a bandwidth mode (0 2 MHz, 1 8 MHz) uses; the
/// modulator opens only when there are none.
uint32_t cmmb_tables_missing(const cmmb_tables* t, int bandwidth_mode);
