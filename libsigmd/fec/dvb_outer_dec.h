// DVB outer decoding on the receive side: from the inner decoder's output (soft values
// of the punctured convolutional code, or hard bytes) to 188-byte transport packets.
// Packet and bit alignment from the sync-byte pattern, convolutional de-interleaving
// (12 branches, 17-byte steps), RS(204,188) and energy dispersal.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "fec/viterbi.h"

/// Receives each packet: 188 bytes starting with 0x47; error is 1 when the RS decoder
/// could not correct it. Called on the writing thread without the counter lock held.
typedef void (*dvb_outer_packet_cb)(void* user_data, const uint8_t* packet, int length, int error);

/// Growing counters, two 32-bit words each, low word first.
struct dvb_outer_stats {
    int32_t locked;                 ///< 1 while the packet sync holds, else 0
    uint32_t search_bytes[2];       ///< decoded bytes the packet synchroniser examined
    uint32_t packets[2];            ///< packets decoded
    uint32_t rs_uncorrectable[2];   ///< packets the RS decoder could not correct
    uint32_t rs_corrected_bytes[2]; ///< bytes the RS decoder corrected
    uint32_t rs_corrected_bits[2];  ///< bits the RS decoder corrected
};
static_assert(sizeof(dvb_outer_stats) == 44);

struct viterbi_stats {
    uint32_t bits[2];        ///< received code bits compared after decoding
    uint32_t bit_errors[2];  ///< of those, the bits found in error by re-encoding
};
static_assert(sizeof(viterbi_stats) == 16);

/// One of those counters as a single number.
inline int64_t dvb_outer_count(const uint32_t w[2])
{
    return static_cast<int64_t>(static_cast<uint64_t>(w[1]) << 32 | w[0]);
}

enum { DVB_DEINTERLEAVER_MEMORY = 17 * 66 };

/// Receiver side of the convolutional interleaver; all zeros is a valid start.
struct dvb_deinterleaver {
    int32_t positions[11];  // branch j = 0..10: offset in its line of (11 - j) x 17 bytes
    uint8_t memory[DVB_DEINTERLEAVER_MEMORY];  // branch 0 first
};

/// De-interleaves one 204-byte packet in place: every byte leaves 11 packets later.
void dvb_conv_deinterleave(dvb_deinterleaver* state, uint8_t* packet204);

struct dvb_outer_dec;

/// Decoder in soft-bit mode for code rate index 0..4, or in byte mode for a negative
/// index; allow_inverted also accepts a bit-inverted stream. Null when memory is short.
dvb_outer_dec* dvb_outer_dec_init(int allow_inverted, void* user_data, dvb_outer_packet_cb callback,
                                  int rate_index);
void dvb_outer_dec_end(dvb_outer_dec* dec);

/// Consumes n soft values (soft-bit mode; values beyond -6..+6 count as the limit).
void dvb_outer_dec_write(dvb_outer_dec* dec, const int8_t* soft, int n);
/// Consumes n bytes (byte mode).
void dvb_outer_dec_write_bytes(dvb_outer_dec* dec, const uint8_t* bytes, int n);
/// While searching in soft-bit mode: switches to another code rate and drops the next
/// skip soft values. Ignored while locked, in byte mode or for an index outside 0..4.
void dvb_outer_dec_set_rate(dvb_outer_dec* dec, int rate_index, int skip);

/// A consistent copy of the counters; vstats (may be null) only in soft-bit mode.
void dvb_outer_dec_get_stats(dvb_outer_dec* dec, dvb_outer_stats* stats, viterbi_stats* vstats);
int dvb_outer_dec_is_locked(const dvb_outer_dec* dec);

/// One 204-byte packet whose first byte starts the received packet: inversion,
/// de-interleaving, RS decoding, energy dispersal and delivery.
void dvb_outer_dec_packet(dvb_outer_dec* dec, uint8_t* packet204);
