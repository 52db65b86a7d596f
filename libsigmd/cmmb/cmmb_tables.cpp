// Transmitter-identification sequences and pilot positions. Only the entries below are
// known here; the rest of each table is not, so the set is marked incomplete and the
// modulator refuses to open with it. Replace the arrays whole once the full tables are
// at hand and set `complete`.
#include "cmmb/cmmb_tables.h"

namespace {

// Row 0 begins with these 8 bytes; row 128 shares them (and continues with the
// complement of row 0's remaining 16 bytes).
const uint8_t kCmmbTxid8[256 * 24] = {
    0x13, 0xD4, 0xD8, 0xC5, 0x40, 0x24, 0xC3, 0x94,
};

const uint8_t kCmmbTxid2[256 * 5] = {
    0x05, 0xB1, 0xD0, 0xD7, 0x3D,
};

// Known entries: 0, 22, 78, 92, 168 first, 1537, 1538 in the middle, 3052, 3075 last.
const uint16_t kCmmbContinual8[CMMB_CONTINUAL_8MHZ] = {0, 22, 78, 92, 168};

// Known entries: 0, 20, 32, 72, 88 first, 606, 627 last.
const uint16_t kCmmbContinual2[CMMB_CONTINUAL_2MHZ] = {0, 20, 32, 72, 88};

// The first three groups.
const uint16_t kCmmbInfo8[64] = {22, 650, 1860, 2466, 78, 688, 1916, 2510, 92, 712, 1948, 2574};

const uint16_t kCmmbInfo2[16] = {20, 32, 72, 88, 128, 146, 154, 156, 470, 472, 480, 498, 538, 554, 594, 606};

} // namespace

const cmmb_tables cmmb_std_tables = {
    kCmmbTxid8, kCmmbTxid2, kCmmbContinual8, kCmmbContinual2, kCmmbInfo8, kCmmbInfo2, 0,
};
