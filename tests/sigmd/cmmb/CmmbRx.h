// A CMMB receiver for the tests, written from the signal's description and the committed
// LDPC tables: time slots at known timing, transform of each symbol, descrambling,
// pilot and transmitter-ID checks, demapping, bit de-interleaving, H c = 0 for every
// codeword, then RS decoding and byte de-interleaving of whole blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "cmmb/cmmb_tables.h"
#include "dsp/fft.h"

struct rs_codec;

namespace cmmb_rx {

// Complete tables that keep the known entries and counts, for the tests.
const cmmb_tables& TestTables();
// The receiver's own scrambling values of one mode.
std::vector<uint8_t> Scrambling(int mode, int n);

struct SlotResult {
    int txid = -1;  // row of the table the beacon matched, -1 for none
    bool sync_ok = false;
    uint16_t word = 0;
    int pilot_errors = 0;
    int ldpc_failures = 0;
    std::vector<uint8_t> bytes;  // interleaved bytes the slot carried
};

class Receiver {
public:
    Receiver(int bandwidth_mode, float output_level);
    ~Receiver();
    int slot_len() const { return m_wide ? 250000 : 62500; }
    SlotResult Decode(const sigmd_cf32* slot, int modulation, int rate, int scrambling);

private:
    bool m_wide;
    int m_n, m_used, m_cells, m_cw;
    double m_level;
    fft_context* m_fft = nullptr;
    fft_context* m_fft_txid = nullptr;
    fft_context* m_fft_sync = nullptr;
    std::vector<std::vector<int>> m_rows[2];  // parity checks by rate
    std::vector<int> m_columns[2];
};

// Byte de-interleaving and RS decoding of 240 x M blocks.
class BlockRx {
public:
    BlockRx(int rs_mode, int m);
    ~BlockRx();
    void Push(const std::vector<uint8_t>& bytes, bool block_start);
    std::vector<uint8_t> payload;
    int rs_failures = 0;

private:
    int m_k, m_m;
    rs_codec* m_rs = nullptr;
    std::vector<uint8_t> m_buf;
};

} // namespace cmmb_rx
