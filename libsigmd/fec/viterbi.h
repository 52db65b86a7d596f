// Viterbi decoder of the DVB punctured convolutional code (K = 7, generators 171 and
// 133 octal): soft values in, decisions per trellis step, traceback, and block
// decoding of transport packets whose sync bytes are known.
//
// Soft values are int8 limited to -6..+6: above 0 reads bit 1, below 0 bit 0, and 0 is
// an erasure. Within a step X comes before Y; punctured positions are absent.
// A state is the last six input bits, the newest in bit 0; a step's decision word holds
// one bit per state, 1 when state s was reached from state (s >> 1) | 32.
#pragma once

#include <cstdint>

struct viterbi_dec;

typedef int (*viterbi_run_fn)(viterbi_dec* v, uint64_t* decisions, const int8_t* soft, int steps, int phase);
/// Two independent runs of the same steps: metrics[k], decisions[k], soft[k] and
/// phase[k] as viterbi_run would take them for run k.
typedef void (*viterbi_pair_fn)(const viterbi_dec* v, uint8_t (*metrics)[64], uint64_t* const* decisions,
                                const int8_t* const* soft, int steps, const int* phase);

struct viterbi_dec {
    uint8_t metrics[64];  // path metric per state, smaller is better
    int32_t rate_index;
    int32_t period;
    int32_t coded_bits;
    uint32_t x_mask;
    uint32_t y_mask;
    viterbi_run_fn run;
    viterbi_pair_fn run_pair;  ///< null where the processor has no kernel for it
    // Error counting: per puncturing phase at the start of a byte, the sent bits of its
    // 16 code bits (steps 0..3 and 4..7) compressed to transmission order.
    struct Sent {
        uint8_t high_count;
        uint8_t low_count;
        uint8_t next;  // phase of the next byte
    } sent[7];
    uint8_t compress[7][2][256];
    // Branch costs per (X value, Y value) pair: 169 rows of 64 bytes, the costs of the
    // outputs expected from states j = 0..31 with input 0, then those of the
    // complementary outputs.
    uint8_t* costs;
};

/// Decoder of code rate index 0..4 (1/2, 2/3, 3/4, 5/6, 7/8) with all metrics 0, or
/// null for another index or when memory is short.
viterbi_dec* viterbi_init(int rate_index);
void viterbi_end(viterbi_dec* v);

/// Soft values that `steps` trellis steps use when they start at puncturing phase
/// `phase` (0 .. period - 1).
int viterbi_punct_len(const viterbi_dec* v, int steps, int phase);

/// Sets every metric to other, that of state to start.
void viterbi_set_start(viterbi_dec* v, int state, int start, int other);
/// State with the smallest metric (the lowest such state).
int viterbi_best_state(const viterbi_dec* v);

/// Runs `steps` add-compare-select steps from `phase`, one decision word per step;
/// returns the soft values consumed.
int viterbi_run(viterbi_dec* v, uint64_t* decisions, const int8_t* soft, int steps, int phase);

/// Follows the survivors from `state` (the state after step end - 1) back over `steps`
/// steps and returns the state before step end - steps. With out not null, steps is a
/// multiple of 8 and the decoded bits of those steps go there, most significant first.
int viterbi_traceback(const uint64_t* decisions, int end, int steps, int state, uint8_t* out);

/// Code-bit errors of the sent bits: re-encodes `bytes` from `state` and compares the
/// bits the puncturing sends from `phase` with the signs of soft (0 or more reads 1).
int viterbi_count_errors(const viterbi_dec* v, const uint8_t* bytes, int n_bytes, int state, const int8_t* soft,
                         int phase);

/// Decodes 1 or 2 packets with known sync bytes. area holds the sync bytes at 0, 204
/// (and 408); soft starts with the first payload bit of the first packet. Each packet's
/// 203 payload bytes go after its sync byte. *phase_inout advances by 1632 steps per
/// packet; decisions holds 1630 words per packet. *bits_out gets n_soft, *errors_out
/// the code-bit errors over the packets' 1632 steps each.
void viterbi_decode_block(viterbi_dec* v, uint8_t* area, const int8_t* soft, int n_soft, int* phase_inout,
                          int n_packets, uint64_t* decisions, int* bits_out, int* errors_out, int rate_index);

/// Limits n values in place to -6..+6.
void soft_bits_clamp(int8_t* values, int n);

namespace sigmd_detail {

/// Add-compare-select of one kernel width; all give the same decisions and metrics.
int viterbi_run_plain(viterbi_dec* v, uint64_t* decisions, const int8_t* soft, int steps, int phase);
int viterbi_run_sse2(viterbi_dec* v, uint64_t* decisions, const int8_t* soft, int steps, int phase);
/// Two runs at once, each with the decisions and metrics the kernels above give it.
void viterbi_run_pair_avx2(const viterbi_dec* v, uint8_t (*metrics)[64], uint64_t* const* decisions,
                           const int8_t* const* soft, int steps, const int* phase);

}  // namespace sigmd_detail
