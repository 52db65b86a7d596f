// Test receiver of ISDB-S3 frames taken at known timing (120 slots of 9296 symbols):
// sync words, pilot signs, TMCC (LDPC check, descrambling, BCH) and every slot
// codeword (LDPC check with a parity-check matrix built from the code tables, energy
// dispersal, BCH, stuffing bits, data bytes).
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

struct Isdbs3RxCodeword {
    int slot = 0;  ///< slot whose unit carried the data
    bool ldpc_ok = false;
    bool bch_ok = false;
    bool stuffing_ok = false;
    std::vector<uint8_t> data;
};

struct Isdbs3RxFrame {
    int sync_errors = 0;
    int pilot_errors = 0;
    bool tmcc_ldpc_ok = false;
    bool tmcc_bch_ok = false;
    std::vector<uint8_t> tmcc;  ///< 1178 bytes, the last 2 bits cleared
    std::vector<Isdbs3RxCodeword> codewords;
};

/// First bytes of the three scrambling sequences as the receiver generates them.
std::vector<uint8_t> isdbs3_rx_prbs(int which, int bytes);

/// Decodes one frame; level is the output level the modulator was given.
Isdbs3RxFrame isdbs3_receive_frame(const std::complex<float>* symbols, float level);
