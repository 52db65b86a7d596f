// Coding chains of the ATSC 3.0 frame builder: PLP FEC blocks to cells, and the L1
// protection (BCH, shortened and punctured LDPC, repetition, bit interleaving, mapping).
#include <algorithm>
#include <cstring>

#include "atsc3/atsc3_enc_internal.h"
#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "fec/bch.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/atsc_randomizer.h"

// Turns payload bytes into constellation cells through two chains that share one context:
// randomise, outer code, LDPC, bit interleaving, mapping. Init allocates the work buffers and
// coders, and has to succeed before either chain runs. Both chains overwrite the same buffers, so
// a context can encode only one block at a time. An optional tap sees the data after each stage;
// init resets the whole context, so a tap has to be installed afterwards.
int atsc3_fec_ctx_init(atsc3_fec_ctx* c)
{
    *c = {};
    c->rand = atsc3_alloc<uint8_t>(ATSC3_RAND_BYTES);
    c->word = atsc3_allocz<uint8_t>(64800 / 8);
    c->scratch = atsc3_allocz<uint8_t>(64800 / 8);
    c->bits = atsc3_allocz<uint8_t>(64800 / 8);
    if (!c->rand || !c->word || !c->scratch || !c->bits)
        return -1;
    vsb_randomizer_table(c->rand.get(), ATSC3_RAND_BYTES);
    c->enc.reset(dvbs2_fec_encode_init(0, 1));
    c->bch168.reset(bch_enc_init(s2_bch_codes[0].generator, 168));
    c->bch192.reset(bch_enc_init(s2_bch_codes[3].generator, 192));
    c->crc.reset(atsc3_crc32_init());
    if (!c->enc || !c->bch168 || !c->bch192 || !c->crc)
        return -1;
    return atsc3_const_init(&c->ct);
}

// Assigning an empty context makes its owning members release what they hold, and also detaches
// the tap.
void atsc3_fec_ctx_end(atsc3_fec_ctx* c) { *c = {}; }

sigmd::Made<atsc3_fec_ctx> atsc3_fec_ctx_make()
{
    sigmd::Made<atsc3_fec_ctx> c{sigmd::Make<atsc3_fec_ctx>()};
    // A failed init may leave some members allocated; the reset releases them and the caller gets
    // an empty handle.
    if (c && atsc3_fec_ctx_init(c.get()) != 0)
        c.reset();
    return c;
}

namespace {

// The unit of count follows kind: bytes for 0, bits for 1, cells for 2.
void atsc3_tap(const atsc3_fec_ctx* c, int code, int index, const void* data, int count, int kind, int flag)
{
    if (c->tap)
        c->tap(c->tap_opaque, code, index, data, count, kind, 1.0f, flag);
}

int atsc3_bit(const uint8_t* b, long i) { return (b[i >> 3] >> (7 - (i & 7))) & 1; }

void atsc3_set_bit(uint8_t* b, long i, int v)
{
    const uint8_t m = static_cast<uint8_t>(0x80 >> (i & 7));
    if (v)
        b[i >> 3] |= m;
    else
        b[i >> 3] &= static_cast<uint8_t>(~m);
}

}  // namespace

void atsc3_plp_encode_block(atsc3_fec_ctx* c, const atsc3_plp_params* plp, int global_index, const uint8_t* bbp,
                            sigmd_cf32* cells)
{
    const ldpc_code* code = atsc3_ldpc_code(plp->inner_code_length, plp->coderate);
    // Lengths here are in bits, whereas kbch below is in bytes; q is the number of 360-bit parity
    // groups.
    const int n = 360 * code->groups, kldpc = n - 360 * code->q;
    const int kbch = atsc3_bbp_bytes(plp);
    uint8_t* w = c->word.get();
    atsc3_tap(c, 1, global_index, bbp, kbch, 0, 0);
    for (int i = 0; i < kbch; ++i)
        w[i] = static_cast<uint8_t>(bbp[i] ^ c->rand[i]);
    atsc3_tap(c, 2, global_index, w, kbch, 0, 0);
    // The word is not cleared between blocks, so payload plus outer parity must fill exactly kldpc
    // / 8 bytes, or leftovers of the previous block would be encoded. With any other type nothing
    // is appended and the payload alone has to fill that space.
    if (plp->outer_code_type == 0) {
        bch_encode(plp->inner_code_length ? c->bch192.get() : c->bch168.get(), w + kbch, w, 8 * kbch);
    } else if (plp->outer_code_type == 1) {
        const uint32_t crc = atsc3_crc32(c->crc.get(), w, kbch);
        for (int i = 0; i < 4; ++i)
            w[kbch + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    atsc3_tap(c, 3, global_index, w, kldpc / 8, 0, 0);
    dvbs2_fec_encode(c->enc.get(), w, code, 1);
    atsc3_tap(c, 4, global_index, w, n / 8, 0, 0);
    atsc3_bit_interleave(w, c->scratch.get(), plp->mod, plp->coderate, plp->inner_code_length);
    atsc3_tap(c, 5, global_index, w, n / 8, 0, 0);
    // A cell carries 2 * mod + 2 bits, so mod 2 packs 64800 bits into 10800 cells.
    const int n_cells = n / (2 * plp->mod + 2);
    atsc3_map_cells(&c->ct, cells, w, n_cells, plp->mod, plp->coderate);
    atsc3_tap(c, 6, global_index, cells, n_cells, 2, 0);
}

int atsc3_l1_encode(atsc3_fec_ctx* c, const uint8_t* bits, int size_bits, int basic, int mode, sigmd_cf32* cells)
{
    int n_blocks = 1;
    const int total_cells = atsc3_l1_cell_count(&n_blocks, size_bits, basic, mode);
    const int cells_per_block = total_cells / n_blocks;
    const bool long_l1 = !basic && mode > 2;
    const ldpc_code* code = &atsc3_ldpc_codes[long_l1 ? 16 : 6];
    const int kldpc = long_l1 ? 6480 : 3240, info_groups = kldpc / 360, parity = 16200 - kldpc;
    const uint8_t* order = atsc3_l1_group_order[basic ? 0 : mode];
    const int e = 2 * atsc3_l1_mod[mode] + 2;
    const int base = basic ? 12 : 18;
    const int size_bytes = size_bits / 8;
    // Rounds the share of each block up to whole bytes. For example, 4008 bits in 2 blocks give
    // ksig = 2008: the first block takes 251 bytes, the second the remaining 250 and one zero
    // byte.
    const int ksig = 8 * ((size_bits + 8 * n_blocks - 1) / (8 * n_blocks));
    const int kbch = ksig + 168;
    int rep = 0;
    // Only mode 1 repeats parity. The division truncates before the doubling, which keeps rep
    // even: kbch = 568 gives 2 * 2165 - 508 = 3822.
    if (mode == 1)
        rep = basic ? 3672 : 2 * (61 * kbch / 16) - 508;
    const int out_bits = cells_per_block * e;
    sigmd_assert(out_bits <= 16200 + rep && kbch <= kldpc);

    uint8_t* w = c->word.get();
    uint8_t* msg = c->bits.get();
    uint8_t* out = c->scratch.get();
    int done = 0;
    for (int b = 0; b < n_blocks; ++b) {
        // All blocks are tapped with index 0, so this flag is what marks the first block of a
        // message.
        const int flag = b == 0 ? 1 : 0;
        const int nbytes = std::min(ksig / 8, size_bytes - b * (ksig / 8));
        std::memset(msg, 0, static_cast<size_t>(kbch / 8 + 1));
        if (nbytes > 0)
            std::memcpy(msg, bits + b * (ksig / 8), static_cast<size_t>(nbytes));
        atsc3_tap(c, base, 0, msg, ksig, 1, flag);
        // The randomiser restarts at its first byte for each block.
        for (int i = 0; i < ksig / 8; ++i)
            msg[i] ^= c->rand[i];
        atsc3_tap(c, base + 1, 0, msg, ksig, 1, flag);
        bch_encode(c->bch168.get(), msg + ksig / 8, msg, ksig);
        atsc3_tap(c, base + 2, 0, msg, kbch, 1, flag);

        // Shortening: whole groups padded in the row's order, the next one partly.
        std::memset(w, 0, 16200 / 8);
        // With kbch = 368 and kldpc = 3240, pad is 2872: seven full groups and 352 bits of an
        // eighth. That leaves 8 + 360 places, exactly the 368 message bits.
        const int pad = kldpc - kbch, full = pad / 360, part = pad % 360;
        uint8_t padded[18] = {};
        for (int g = 0; g < full; ++g)
            padded[order[g]] = 2;
        if (full < info_groups && part)
            padded[order[full]] = 1;
        long src = 0;
        for (int g = 0; g < info_groups; ++g) {
            if (padded[g] == 2)
                continue;
            // In the partly padded group the zeros come first and message bits take the end.
            const int from = padded[g] == 1 ? part : 0;
            for (int i = from; i < 360; ++i)
                atsc3_set_bit(w, 360L * g + i, atsc3_bit(msg, src++));
        }
        sigmd_assert(src == kbch);
        dvbs2_fec_encode(c->enc.get(), w, code, 1);
        atsc3_tap(c, base + 3, 0, w, 16200, 1, flag);

        // Output: payload, repetition from the permuted parity, permuted parity.
        std::memset(out, 0, static_cast<size_t>((out_bits + 7) / 8));
        long o = 0;
        // The payload is read from msg rather than w, so the padding zeros take part in the LDPC
        // parity but are not sent.
        for (long i = 0; i < kbch && o < out_bits; ++i)
            atsc3_set_bit(out, o++, atsc3_bit(msg, i));
        // The same order row continues past the information groups to rank the parity groups; bits
        // inside a group keep their order.
        auto parity_bit = [&](long j) {
            const int g = order[info_groups + j / 360];
            return atsc3_bit(w, 360L * g + j % 360);
        };
        // The modulo starts over at the first permuted parity bit if rep exceeds the parity
        // length.
        for (long i = 0; i < rep && o < out_bits; ++i)
            atsc3_set_bit(out, o++, parity_bit(i % parity));
        // Puncturing happens by stopping: parity bits left over once out_bits is reached are
        // dropped.
        for (long i = 0; o < out_bits; ++i)
            atsc3_set_bit(out, o++, parity_bit(i));
        atsc3_tap(c, base + 4, 0, out, out_bits, 1, flag);

        // Bit interleaving (e columns of cells rows) and mapping.
        sigmd_cf32* dst = cells + done;
        // This overwrites the codeword in w, so the parity has to be copied to out first.
        atsc3_block_write(w, out, e, cells_per_block);
        if (e == 2) {
            atsc3_map_cells(&c->ct, dst, w, cells_per_block, 0, 0);
        } else {
            static const int kAtsc3L1Rate[8] = {0, 0, 0, 0, 6, 7, 7, 11};
            const int cons = atsc3_l1_mod[mode];
            for (int k = 0; k < cells_per_block; ++k) {
                unsigned v = 0;
                for (int i = 0; i < e; ++i)
                    v = (v << 1) | static_cast<unsigned>(atsc3_bit(w, static_cast<long>(k) * e + i));
                const int r = k % e;
                // Rotates the cell's bits left by its index modulo e, spreading the columns over
                // the bit positions. With e = 4 and k = 1, 1001 becomes 0011.
                v = ((v << r) | (v >> (e - r))) & ((1u << e) - 1);
                const sigmd_cf32* tab = cons == 1 ? c->ct.m16.get() : cons == 2 ? c->ct.m64.get() : c->ct.m256.get();
                // The tables hold one row of 2^e points per code rate, so row 7 with e = 6 starts
                // at entry 448.
                dst[k] = tab[kAtsc3L1Rate[mode] * (1 << e) + v];
            }
        }
        atsc3_tap(c, base + 5, 0, dst, cells_per_block, 2, flag);
        done += cells_per_block;
    }
    return done;
}
