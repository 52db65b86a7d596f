/*
 * Maps six remembered input bits plus a group of new ones to their punctured output through a
 * table built once per encoder. conv_encode shifts input into the history, does one lookup per
 * full group and packs the results into bytes. History and accumulator persist between calls, so
 * an encoder carries one stream at a time.
 */
#include "fec/conv_enc.h"

#include "core/utils.h"

struct conv_enc {
    int code_index;
    int pending;       // input bits in the history beyond those already encoded, plus the 6 memory bits
    uint32_t history;  // newest input bit in bit 0
    int out_count;     // bits held in the accumulator, 0..7
    uint32_t out_acc;
    int lookup_in;     // input bits per lookup
    int lookup_out;    // output bits per lookup
    uint8_t table[1 << 13];
};

conv_enc* conv_enc_init(int code_index)
{
    if (code_index < 0 || code_index > 4)
        return nullptr;
    auto* e = static_cast<conv_enc*>(sigmd_mallocz(sizeof(conv_enc)));
    if (!e)
        return nullptr;
    const dvb_puncture& p = dvb_puncture_table[code_index];
    // Takes as many whole puncturing periods as fit both 7 input and 8 output bits. Rate 1/2 would
    // give 7 periods and 14 output bits, so it falls back to 8 / 2 = 4.
    const int periods = (7 / p.period) * p.coded_bits <= 8 ? 7 / p.period : 8 / p.coded_bits;
    const int b = p.period * periods;
    e->code_index = code_index;
    e->pending = 6;
    e->lookup_in = b;
    e->lookup_out = periods * p.coded_bits;
    for (unsigned v = 0; v < (1u << (b + 6)); ++v) {
        unsigned entry = 0;
        for (int i = 0; i < b; ++i) {
            // Bit 0 of the window is the input bit of step i; the oldest step sits highest in v.
            const unsigned window = (v >> (b - 1 - i)) & 0x7F;
            const int q = i % p.period;
            if ((p.x_mask >> (p.period - 1 - q)) & 1)
                entry = (entry << 1) | (__builtin_popcount(window & DVB_CONV_TAPS_X) & 1);
            if ((p.y_mask >> (p.period - 1 - q)) & 1)
                entry = (entry << 1) | (__builtin_popcount(window & DVB_CONV_TAPS_Y) & 1);
        }
        e->table[v] = static_cast<uint8_t>(entry);
    }
    return e;
}

int conv_encode(conv_enc* enc, uint8_t* out, const uint8_t* in, int bits)
{
    const int b = enc->lookup_in;
    const uint32_t index_mask = (1u << (b + 6)) - 1;
    int written = 0;
    for (int i = 0; i < bits; ++i) {
        enc->history = (enc->history << 1) | ((in[i / 8] >> (7 - i % 8)) & 1);
        if (++enc->pending < b + 6)
            continue;
        enc->pending = 6;
        enc->out_acc = (enc->out_acc << enc->lookup_out) | enc->table[enc->history & index_mask];
        enc->out_count += enc->lookup_out;
        // At most 7 held bits plus 8 new ones make 15, so one lookup completes at most one byte.
        // Bits already written remain above out_count and are cut off by the cast.
        if (enc->out_count >= 8) {
            enc->out_count -= 8;
            out[written++] = static_cast<uint8_t>(enc->out_acc >> enc->out_count);
        }
    }
    return written;
}

int conv_encode_with_state(conv_enc* enc, int* state, uint8_t* out, const uint8_t* in, int bits)
{
    enc->history = static_cast<uint32_t>(*state) & 0x3F;
    // Counts the six state bits as already encoded; output bits held in the accumulator are kept.
    enc->pending = 6;
    const int written = conv_encode(enc, out, in, bits);
    *state = static_cast<int>(enc->history & 0x3F);
    return written;
}

void conv_enc_end(conv_enc* enc)
{
    sigmd_free(enc);
}
