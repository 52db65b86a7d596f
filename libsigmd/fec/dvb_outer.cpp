/*
 * Turns 188-byte transport packets into 204-byte interleaved ones: randomise, append Reed-Solomon
 * parity, then interleave. The packet counter and the delay lines carry over between calls, so
 * packets must be passed in stream order, with one encoder per stream.
 */
#include "fec/dvb_outer.h"

#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "fec/rs.h"

struct dvb_outer_enc {
    int32_t packet_counter;  // 0..7, position in the randomisation group
    dvb_interleaver interleaver;
    uint8_t prbs[8 * 188 - 1];  // the sequence runs on through the seven unrandomised sync bytes
    rs_codec* rs;
};

void dvb_prbs_generate(uint8_t* buffer, int length)
{
    unsigned reg = 0x00A9;  // stages 1..15 = 100101010000000, stage 1 in bit 0
    for (int i = 0; i < length; ++i) {
        unsigned byte = 0;
        for (int b = 0; b < 8; ++b) {
            // Feedback from stages 14 and 15 is also the output bit; the first byte comes out as
            // 0x03.
            const unsigned bit = ((reg >> 13) ^ (reg >> 14)) & 1;
            reg = ((reg << 1) | bit) & 0x7FFF;
            byte = (byte << 1) | bit;
        }
        buffer[i] = static_cast<uint8_t>(byte);
    }
}

void bb_prbs_generate(uint8_t* buffer, int length)
{
    dvb_prbs_generate(buffer, length);
}

// Branch j is a circular buffer that delays its bytes by j calls; branch 0 passes straight
// through. Each cell is read before being refilled, and out is written before in is read, so the
// two must not overlap.
void dvb_conv_interleave(dvb_interleaver* state, uint8_t* out, const uint8_t* in)
{
    for (int g = 0; g < DVB_INTERLEAVER_STEP; ++g)
        out[g * DVB_INTERLEAVER_BRANCHES] = in[g * DVB_INTERLEAVER_BRANCHES];
    uint8_t* line = state->memory;
    for (int j = 1; j < DVB_INTERLEAVER_BRANCHES; ++j) {
        int32_t& pos = state->positions[j - 1];
        uint8_t* cell = line + pos;
        for (int g = 0; g < DVB_INTERLEAVER_STEP; ++g) {
            const int i = g * DVB_INTERLEAVER_BRANCHES + j;
            out[i] = cell[g];
            cell[g] = in[i];
        }
        // Positions stay multiples of the step, so a run of cells never wraps midway.
        pos = pos + DVB_INTERLEAVER_STEP >= DVB_INTERLEAVER_STEP * j ? 0 : pos + DVB_INTERLEAVER_STEP;
        line += DVB_INTERLEAVER_STEP * j;
    }
}

dvb_outer_enc* dvb_outer_enc_init(int zero_delay_lines)
{
    sigmd::COwned<dvb_outer_enc, &dvb_outer_enc_end> e{
        static_cast<dvb_outer_enc*>(sigmd_mallocz(sizeof(dvb_outer_enc)))};
    if (!e)
        return nullptr;
    e->rs = rs_init(8, 239, 0x11D, 0, 1);
    if (!e->rs)
        return nullptr;
    dvb_prbs_generate(e->prbs, sizeof e->prbs);
    // Otherwise the delay lines start with the beginning of the randomising sequence, which must
    // be at least as long as their memory.
    if (!zero_delay_lines)
        std::memcpy(e->interleaver.memory, e->prbs, DVB_INTERLEAVER_MEMORY);
    return e.release();
}

void dvb_outer_enc_packet(dvb_outer_enc* enc, uint8_t* out, const uint8_t* in)
{
    uint8_t block[204];
    // The input's own first byte is ignored; the inverted sync byte marks the start of each group
    // of eight.
    block[0] = enc->packet_counter == 0 ? 0xB8 : 0x47;
    // Packet 1 starts at offset 188, skipping byte 187, which falls on its sync byte. Packet 7
    // ends at offset 1502, the last one stored.
    const uint8_t* prbs = enc->prbs + enc->packet_counter * 188;
    for (int i = 1; i < 188; ++i)
        block[i] = in[i] ^ prbs[i - 1];
    rs_encode(enc->rs, block + 188, block, 188);
    dvb_conv_interleave(&enc->interleaver, out, block);
    enc->packet_counter = (enc->packet_counter + 1) & 7;
}

void dvb_outer_enc_end(dvb_outer_enc* enc)
{
    if (!enc)
        return;
    rs_end(enc->rs);
    sigmd_free(enc);
}
