// Transmitter-identification sequences and pilot positions of the CMMB time slot.
#pragma once

#include <cstdint>

struct cmmb_tables {
    const uint8_t* txid_8mhz;         ///< 256 rows of 24 bytes, first bit most significant
    const uint8_t* txid_2mhz;         ///< 256 rows of 5 bytes
    const uint16_t* continual_8mhz;   ///< 82 cell numbers
    const uint16_t* continual_2mhz;   ///< 28
    const uint16_t* info_8mhz;        ///< 16 groups of 4 cells
    const uint16_t* info_2mhz;        ///< 16 cells
    int32_t complete;                 ///< 0 while only the known entries are filled in
};

constexpr int CMMB_CONTINUAL_8MHZ = 82;
constexpr int CMMB_CONTINUAL_2MHZ = 28;

/// The library's own tables.
extern const cmmb_tables cmmb_std_tables;
