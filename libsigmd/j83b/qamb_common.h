// J.83 annex B building blocks shared by the modulator and the demodulator: the
// interleaver control words, the 64- and 256-QAM label maps, the GF(128) randomiser,
// the MPEG parity checksum and its bit-serial checker, the punctured 4/5 trellis
// code and its differential precoder.
#pragma once

#include <cstdint>

#include "j83b/qamb_codes.h"

struct rs_codec;

struct qamb_interleave {
    int32_t i;  ///< branches; 0 for a reserved control word
    int32_t j;  ///< delay increment
};

/// By control word 0..15.
extern const qamb_interleave qamb_interleaver_table[16];

/// The FEC frame's sync trailer ahead of the control word: four 7-bit symbols (64-QAM)
/// or four bytes (256-QAM). A 256-QAM frame has QAMB_GROUPS256 trellis groups, the
/// trailer from group QAMB_TRAILER_GROUP256 on.
inline constexpr uint8_t qamb_sync64[4] = {0x75, 0x2C, 0x0D, 0x6C};
inline constexpr uint8_t qamb_sync256[4] = {0x71, 0xE8, 0x4D, 0xD4};
constexpr int QAMB_GROUPS256 = 2076;
constexpr int QAMB_TRAILER_GROUP256 = 2071;

/// Labels by grid position L_I + w (w - 1 - L_Q), w = 8 (64-QAM) or 16 (256-QAM),
/// L the level index (level 2 L - w + 1). 64-QAM labels: b5 b4 uncoded in-phase,
/// b3 coded in-phase, b2 b1 uncoded quadrature, b0 coded quadrature; 256-QAM: b7..b5,
/// b4, b3..b1, b0 likewise.
extern const uint8_t qamb_qam64_map[64];
extern const uint8_t qamb_qam256_map[256];

/// t6[x] = x alpha^6 and t3[x] = x alpha^3 in the codec's field (m = 7).
void qamb_rs_tables(const rs_codec* codec, uint8_t t6[128], uint8_t t3[128]);
/// XORs 128 symbols with the randomiser sequence from `state` and advances it (the
/// same call derandomises); returns the new state[0].
int qamb_randomize(uint8_t state[3], uint8_t symbols[128], const uint8_t t3[128]);

/// Receive-side parity checker: fed the stream bit by bit, the low byte of `e` is
/// 0x47 after the checksum byte of every packet.
struct qamb_parity_checker {
    uint8_t a, b;
    int32_t index;
    uint32_t e;
    uint8_t line[1497];
};
void qamb_parity_reset(qamb_parity_checker* p);
/// Feeds one bit; returns the output bit (also shifted into e).
int qamb_parity_step(qamb_parity_checker* p, int x);

/// Tables of the transmit checksum (187 x 256 bytes), built once, shared read-only.
const uint8_t* qamb_build_tables();
/// Checksum byte of the 187 payload bytes that follow a sync byte.
uint8_t qamb_ts_checksum(const uint8_t* tables, const uint8_t payload[187]);

/// Punctured rate-4/5 code per axis: index previous nibble << 4 | nibble (first bit
/// in the most significant place), value the five coded bits, symbol 0 in bit 4.
void qamb_conv_table(uint8_t table[256]);
/// One step of the differential precoder: (xp, yp) previous outputs, (w, z) inputs;
/// returns x << 1 | y.
int qamb_precode(int xp, int yp, int w, int z);

/// Convolutional (de)interleaver of 128-symbol blocks in runs of I symbols: symbol k
/// of a run passes a delay line of k J symbols (transmit) or (I - 1 - k) J (receive).
struct qamb_delays {
    int32_t i, j;
    int32_t offset[128];
    int32_t length[128];
    int32_t position[128];
    uint8_t* memory;  // 127 x 128 / 2 x 8 symbols at most
};
/// Allocates the lines; false when memory is short.
bool qamb_delays_init(qamb_delays* d);
/// Sets the geometry from a table entry and zeroes the positions (the lines keep
/// their contents).
void qamb_delays_set(qamb_delays* d, int i, int j, int receive);
void qamb_delays_run(qamb_delays* d, uint8_t block[128]);
void qamb_delays_end(qamb_delays* d);
