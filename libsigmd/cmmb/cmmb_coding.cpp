/*
 * Turns the payload of a CMMB multiplex channel into interleaved bit planes for its time slots.
 * cmmb_configure_mf sizes the buffers and must succeed before cmmb_encode_mf does anything for
 * that channel. Each encode call adds Reed-Solomon parity, then takes the result slot by slot
 * through LDPC coding and bit interleaving to cmmb_emit_slot. The codeword, plane and scratch
 * buffers belong to the context and are overwritten for each plane or slot, so channels of one
 * context must be encoded one after another.
 */
#include <cstring>

#include "cmmb/cmmb_internal.h"
#include "core/utils.h"
#include "fec/cmmb_ldpc_stages.h"

namespace {

// The block has 240 rows of m bytes, and each column is one Reed-Solomon codeword with its parity
// in rows k to 239. As the block is sent row by row, neighbouring bytes belong to different
// codewords when m exceeds 1.
void cmmb_rs_interleave(const cmmb_mf_config* c, uint8_t* block, const uint8_t* in)
{
    const int m = c->m, k = c->k;
    std::memcpy(block, in, static_cast<size_t>(k) * m);
    // Without parity there is no codec to look up: mode 0 would index the array at -1.
    if (k == 240)
        return;
    const rs_codec* rs = c->ctx->rs[c->rs_mode - 1].get();
    uint8_t column[240], parity[64];
    for (int col = 0; col < m; ++col) {
        for (int r = 0; r < k; ++r)
            column[r] = block[r * m + col];
        rs_encode(rs, parity, column, k);
        for (int r = k; r < 240; ++r)
            block[r * m + col] = parity[r - k];
    }
}

// count codewords from bytes, each byte's bits least significant first.
void cmmb_ldpc_encode_block(cmmb_context* s, int rate, int info_bits, uint8_t* codewords, const uint8_t* bytes,
                            int count)
{
    uint8_t info[6912];
    for (int w = 0; w < count; ++w) {
        const uint8_t* src = bytes + w * (info_bits / 8);
        for (int i = 0; i < info_bits; ++i)
            info[i] = src[i / 8] >> (i % 8) & 1;
        cmmb_ldpc_encode(codewords + w * CMMB_CODEWORD, info, rate, s->scratch.get());
    }
}

} // namespace

// The stages must run in this order, each working on what the one before left in scratch or behind
// offset 4608. Bits are stored one per byte, and both rates give 9216 in total.
void cmmb_ldpc_encode(uint8_t* codeword, const uint8_t* info, int rate, uint8_t* scratch)
{
    const uint16_t* columns;
    int parity, bits;
    if (rate) {
        cmmb_ldpc_r34_stage1(scratch, info);
        cmmb_ldpc_r34_stage2(scratch + 4608, scratch);
        cmmb_ldpc_r34_stage3(codeword, scratch + 4608);
        columns = cmmb_ldpc_r34_columns;
        parity = 2304;
        bits = 6912;
    } else {
        cmmb_ldpc_r12_stage1(scratch, info);
        cmmb_ldpc_r12_stage2(scratch + 4608, scratch);
        cmmb_ldpc_r12_stage3(codeword, scratch + 4608);
        columns = cmmb_ldpc_r12_columns;
        parity = 4608;
        bits = 4608;
    }
    // The table's first parity entries are skipped; those after them say where each information
    // bit goes.
    const uint16_t* at = columns + parity;
    for (int i = 0; i < bits; ++i)
        codeword[at[i]] = info[i];
}

void cmmb_encode_mf(cmmb_context* s, int index, const uint8_t* payload)
{
    cmmb_mf_config* c = &s->mf[index];
    if (c->slot_count <= 0)
        return;
    if (c->bytes >= c->km) {
        for (int b = 0; b < c->blocks; ++b)
            cmmb_rs_interleave(c, c->out.get() + static_cast<size_t>(b) * c->block, payload + static_cast<size_t>(b) * c->km);
        c->read_pos = 0;
    } else {
        // Short payloads are collected until a block is full, while slots keep sending the block
        // encoded before, at first zeros. If a block takes four calls, the fourth encodes it and
        // sends the first quarter, and calls five to seven send the rest.
        std::memcpy(c->acc.get() + c->acc_pos, payload, static_cast<size_t>(c->bytes));
        c->acc_pos += c->bytes;
        if (c->acc_pos >= c->km) {
            cmmb_rs_interleave(c, c->out.get(), c->acc.get());
            c->read_pos = 0;
            c->acc_pos = 0;
        }
    }
    const int bits = 1 << c->modulation;
    const int per_codeword = c->info_bits / 8;
    // Rows times columns has to equal plane_bits: 384 x 360 is 15 codewords of 9216 bits, 192 x
    // 144 is 3.
    const int rows = s->bandwidth_mode == 1 ? 384 : 192, cols = s->bandwidth_mode == 1 ? 360 : 144;
    const int plane_bits = s->codewords * CMMB_CODEWORD;
    const int out_size = c->blocks * c->block;
    const int slot_bytes = bits * s->codewords * per_codeword;
    for (int i = 0; i < c->slot_count; ++i) {
        // The configuration check keeps reads in step with the blocks; wrap rather than
        // run past the buffer should that ever fail.
        if (c->read_pos + slot_bytes > out_size)
            c->read_pos = 0;
        // Must be taken before read_pos moves on; it marks a slot that starts a Reed-Solomon
        // block.
        const int flag = c->read_pos % c->block == 0;
        for (int p = 0; p < bits; ++p) {
            cmmb_ldpc_encode_block(s, c->rate, c->info_bits, s->codeword_buf.get(), c->out.get() + c->read_pos,
                                   s->codewords);
            c->read_pos += s->codewords * per_codeword;
            uint8_t* plane = s->planes.get() + static_cast<size_t>(p) * plane_bits;
            for (int r = 0; r < rows; ++r)
                for (int col = 0; col < cols; ++col)
                    plane[col * rows + r] = s->codeword_buf[r * cols + col];
        }
        const int slot = c->slots[i];
        cmmb_emit_slot(s, c, slot, s->planes.get(), static_cast<uint16_t>(slot << 10 | flag << 9));
    }
    s->slots_used += c->slot_count;
}

int cmmb_configure_mf(cmmb_context* s, int index, int bytes, int slot_count, const uint8_t* slots, int modulation,
                      int rate, int interleaver, int rs_mode, int scrambling)
{
    cmmb_mf_config* c = &s->mf[index];
    const bool same = c->slot_count == slot_count && c->modulation == modulation && c->rate == rate &&
                      c->interleaver == interleaver && c->rs_mode == rs_mode;
    // An unchanged setup keeps its buffers, read position and collected bytes, so the stream
    // continues without a gap.
    if (same && c->bytes == bytes) {
        c->scrambling = scrambling;
        std::memcpy(c->slots, slots, static_cast<size_t>(slot_count));
        return 0;
    }
    *c = cmmb_mf_config{};
    c->ctx = s;
    // The byte count follows from the other parameters, so a different one cannot fit. The old
    // configuration is already gone here.
    if (same)
        return -1;
    static const int kK[4] = {240, 224, 192, 176};
    const int m = ((rate ? 108 : 72) >> (s->bandwidth_mode == 1 ? 0 : 1)) << (interleaver - 1);
    const int k = kK[rs_mode];
    // With 15 codewords, rate 0, modulation 1, one slot and k = 224 this is 576 x 15 x 2 x 224 /
    // 240 = 16128 bytes.
    const int64_t want = static_cast<int64_t>(rate ? 864 : 576) * s->codewords * (1 << modulation) * slot_count * k / 240;
    const int km = k * m;
    // One size must divide the other, so that blocks and calls stay in step.
    if (bytes <= 0 || want != bytes || (bytes % km != 0 && km % bytes != 0))
        return -1;
    c->bytes = bytes;
    c->slot_count = slot_count;
    std::memcpy(c->slots, slots, static_cast<size_t>(slot_count));
    c->modulation = modulation;
    c->rate = rate;
    c->interleaver = interleaver;
    c->rs_mode = rs_mode;
    c->scrambling = scrambling;
    c->k = k;
    c->m = m;
    c->info_bits = rate ? 6912 : 4608;
    c->km = km;
    c->block = 240 * m;
    if (km <= bytes) {
        c->blocks = bytes / km;
    } else {
        c->blocks = 1;
        c->acc.reset(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(km))));
    }
    c->out.reset(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(c->blocks) * c->block)));
    if (!c->out || (km > bytes && !c->acc)) {
        c->acc.reset();
        c->out.reset();
        c->slot_count = 0;
        return -1;
    }
    return 0;
}
