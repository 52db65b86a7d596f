// Transmitter-identification sequences and pilot positions. Of the transmitter-ID
// sequences and the continual pilots of both modes and the 8 MHz information-pilot groups
// only the entries below are known; the rest of each table is not, nor does any rule give
// it, so those tables are marked missing and the modulator refuses to open with them.
// Replace an array whole once its full table is at hand and clear its bit.
#include "cmmb/cmmb_tables.h"

namespace {

// Row 0 begins with these 8 bytes; row 128 shares them (and continues with the
// complement of row 0's remaining 16 bytes).
constexpr uint8_t kTxid8Row0Head[8] = {0x13, 0xD4, 0xD8, 0xC5, 0x40, 0x24, 0xC3, 0x94};

struct Txid8 {
    uint8_t v[256 * 24] = {};
    constexpr Txid8()
    {
        for (int i = 0; i < 8; ++i) {
            v[i] = kTxid8Row0Head[i];
            v[128 * 24 + i] = kTxid8Row0Head[i];
        }
    }
};
constexpr Txid8 kCmmbTxid8;

// Row 0 whole.
const uint8_t kCmmbTxid2[256 * 5] = {
    0x05, 0xB1, 0xD0, 0xD7, 0x3D,
};

// Known entries, ascending: 0, 22, 78, 92, 168 first and 3052, 3075 last (1537 and 1538
// lie in the middle at places not known).
struct Continual8 {
    uint16_t v[CMMB_CONTINUAL_8MHZ] = {0, 22, 78, 92, 168};
    constexpr Continual8()
    {
        v[CMMB_CONTINUAL_8MHZ - 2] = 3052;
        v[CMMB_CONTINUAL_8MHZ - 1] = 3075;
    }
};
constexpr Continual8 kCmmbContinual8;

// Known entries: 0, 20, 32, 72, 88 first and 606, 627 last.
struct Continual2 {
    uint16_t v[CMMB_CONTINUAL_2MHZ] = {0, 20, 32, 72, 88};
    constexpr Continual2()
    {
        v[CMMB_CONTINUAL_2MHZ - 2] = 606;
        v[CMMB_CONTINUAL_2MHZ - 1] = 627;
    }
};
constexpr Continual2 kCmmbContinual2;

// The first three groups.
const uint16_t kCmmbInfo8[64] = {22, 650, 1860, 2466, 78, 688, 1916, 2510, 92, 712, 1948, 2574};

// Complete.
const uint16_t kCmmbInfo2[16] = {20, 32, 72, 88, 128, 146, 154, 156, 470, 472, 480, 498, 538, 554, 594, 606};

} // namespace

const cmmb_tables cmmb_std_tables = {
    kCmmbTxid8.v,
    kCmmbTxid2,
    kCmmbContinual8.v,
    kCmmbContinual2.v,
    kCmmbInfo8,
    kCmmbInfo2,
    CMMB_TABLE_TXID_8MHZ | CMMB_TABLE_TXID_2MHZ | CMMB_TABLE_CONTINUAL_8MHZ | CMMB_TABLE_CONTINUAL_2MHZ |
        CMMB_TABLE_INFO_8MHZ,
};

uint32_t cmmb_tables_missing(const cmmb_tables* t, int bandwidth_mode)
{
    const uint32_t used = bandwidth_mode == 1
                              ? CMMB_TABLE_TXID_8MHZ | CMMB_TABLE_CONTINUAL_8MHZ | CMMB_TABLE_INFO_8MHZ
                              : CMMB_TABLE_TXID_2MHZ | CMMB_TABLE_CONTINUAL_2MHZ | CMMB_TABLE_INFO_2MHZ;
    return t->missing & used;
}
