/*
 * Recovers the L1 part 2 bits from preamble cells, parses them into a record with nested heap
 * arrays, and copies or frees such records. c2_l1_decode_cells comes first and is where the CRC is
 * checked; c2_l1_parse does not repeat that, but counts the bits it needs against k_l1 before
 * reading them. A record owns its slice and notch arrays and each slice its PLP array. Failed
 * parses and copies release them through c2_l1_free_arrays, so pointers must be null until their
 * array exists.
 */
#include <cstring>
#include <vector>

#include "core/utils.h"
#include "dvbc2/dvbc2_common.h"
#include "dvbc2/dvbc2_dec.h"
#include "mod/t2_l1_fec.h"
#include "mod/t2_sequences.h"

namespace {

// Flipping the sign bit and subtracting its weight maps 8-bit 0xFF to 0x7F - 0x80 = -1. The bits
// of v above the field must be zero.
int32_t c2_sign_extend(uint32_t v, int bits)
{
    const uint32_t m = 1u << (bits - 1);
    return static_cast<int32_t>((v ^ m) - m);
}

}  // namespace

void c2_l1_free_arrays(dvbc2_l1_part2* r)
{
    // The PLP arrays go first, as their pointers live in the slice array. num_dslice must match
    // the allocated array; slices not yet filled hold null pointers because that array is
    // allocated zeroed.
    if (r->dslices)
        for (int i = 0; i < r->num_dslice; ++i) {
            sigmd_free(r->dslices[i].plps);
            r->dslices[i].plps = nullptr;
        }
    sigmd_free(r->dslices);
    sigmd_free(r->notches);
    r->dslices = nullptr;
    r->notches = nullptr;
}

int c2_l1_parse(dvbc2_l1_part2* out, const uint8_t* bits, int k_l1)
{
    std::memset(out, 0, sizeof *out);
    // 153 is the 104 bits of the nine leading fields plus 49 reserved for the end of the record,
    // so the reads up to num_notch need no further check.
    if (k_l1 < 153)
        return -1;
    int pos = 0;
    auto get = [&](int n) { return get_bits(bits, &pos, n); };
    out->network_id = static_cast<uint16_t>(get(16));
    out->c2_system_id = static_cast<uint16_t>(get(16));
    out->start_frequency = static_cast<int32_t>(get(24));
    out->c2_bandwidth = static_cast<int32_t>(get(16));
    const int g = static_cast<int>(get(2));
    out->guard_interval = g;
    out->c2_frame_length = static_cast<int32_t>(get(10));
    out->change_counter = static_cast<int32_t>(get(8));
    out->num_dslice = static_cast<int32_t>(get(8));
    out->num_notch = static_cast<int32_t>(get(4));
    // bits the record must hold so far; nothing is read beyond what it counts
    int64_t need = 104 + 49;
    // Frees whatever was allocated so far but leaves the counts as parsed, so after -1 num_dslice
    // can be positive while dslices is null.
    auto fail = [&] {
        c2_l1_free_arrays(out);
        return -1;
    };
    if (out->num_dslice > 0) {
        out->dslices = static_cast<dvbc2_l1_dslice*>(
            sigmd_mallocz(sizeof(dvbc2_l1_dslice) * static_cast<size_t>(out->num_dslice)));
        if (!out->dslices)
            return fail();
    }
    for (int i = 0; i < out->num_dslice; ++i) {
        dvbc2_l1_dslice& d = out->dslices[i];
        // The fixed bits of a slice, including the 8 skipped after its PLPs. The tune position and
        // both offsets each grow by g bits, so g = 1 needs 61. The header type bit and the PLPs
        // are added to need when they turn up.
        need += 58 + 3 * g;
        if (need > k_l1)
            return fail();
        d.dslice_id = static_cast<int32_t>(get(8));
        d.tune_pos = static_cast<int32_t>(get(13 + g));
        d.offset_left = c2_sign_extend(get(8 + g), 8 + g);
        d.offset_right = c2_sign_extend(get(8 + g), 8 + g);
        d.ti_depth = static_cast<int32_t>(get(2));
        d.type = static_cast<int32_t>(get(1));
        if (d.type) {
            if (++need > k_l1)
                return fail();
            d.fec_header_type = static_cast<int32_t>(get(1));
        }
        d.const_conf = static_cast<int32_t>(get(1));
        d.left_notch = static_cast<int32_t>(get(1));
        d.num_plp = static_cast<int32_t>(get(8));
        if (d.num_plp > 0) {
            d.plps = static_cast<dvbc2_l1_plp*>(sigmd_mallocz(sizeof(dvbc2_l1_plp) * static_cast<size_t>(d.num_plp)));
            if (!d.plps)
                return fail();
        }
        for (int j = 0; j < d.num_plp; ++j) {
            dvbc2_l1_plp& q = d.plps[j];
            // 25 bits are common to both slice types, counting the 8 skipped at the end; type 0
            // adds 21 for start, FEC type, modulation and code rate. Group id (8) and the two
            // network ids (32) are counted only when present, for at most 86.
            need += d.type ? 25 : 46;
            if (need > k_l1)
                return fail();
            q.plp_id = static_cast<int32_t>(get(8));
            q.plp_bundled = static_cast<int32_t>(get(1));
            q.plp_type = static_cast<int32_t>(get(2));
            q.plp_payload_type = static_cast<int32_t>(get(5));
            if (q.plp_type < 2) {
                if ((need += 8) > k_l1)
                    return fail();
                q.plp_group_id = static_cast<int32_t>(get(8));
            }
            if (!d.type) {
                q.plp_start = static_cast<int32_t>(get(14));
                q.plp_fec_type = static_cast<int32_t>(get(1));
                q.plp_mod = static_cast<int32_t>(get(3));
                q.plp_cod = static_cast<int32_t>(get(3));
            }
            q.psisi_reprocessing = static_cast<int32_t>(get(1));
            if (!q.psisi_reprocessing) {
                if ((need += 32) > k_l1)
                    return fail();
                q.transport_stream_id = static_cast<uint16_t>(get(16));
                q.original_network_id = static_cast<uint16_t>(get(16));
            }
            pos += 8;
        }
        pos += 8;
    }
    // Notches have a fixed size of 13 + g, 8 + g and 8 skipped bits, so one check covers the whole
    // loop and the tail fields after it.
    need += int64_t(29 + 2 * g) * out->num_notch;
    if (need > k_l1)
        return fail();
    if (out->num_notch > 0) {
        out->notches =
            static_cast<dvbc2_l1_notch*>(sigmd_mallocz(sizeof(dvbc2_l1_notch) * static_cast<size_t>(out->num_notch)));
        if (!out->notches)
            return fail();
    }
    for (int i = 0; i < out->num_notch; ++i) {
        const uint32_t start = get(13 + g);
        // With g = 0 the all-ones value is 8191.
        out->notches[i].start = start == (1u << (13 + g)) - 1 ? -1 : static_cast<int32_t>(start);
        out->notches[i].width = static_cast<int32_t>(get(8 + g));
        pos += 8;
    }
    out->reserved_tone = static_cast<int32_t>(get(1));
    out->tail_flag = static_cast<int32_t>(get(1));
    out->tail_value = static_cast<int32_t>(get(4));
    return 0;
}

dvbc2_l1_part2* c2_l1_copy(const dvbc2_l1_part2* r)
{
    auto* c = static_cast<dvbc2_l1_part2*>(sigmd_malloc(sizeof *r));
    if (!c)
        return nullptr;
    *c = *r;
    // The struct assignment also copied the source's pointers. They must be cleared before any
    // failure path runs, or freeing the partial copy would free the arrays of r.
    c->dslices = nullptr;
    c->notches = nullptr;
    c->num_dslice = 0;  // until the array exists, so a partial copy frees cleanly
    if (r->num_dslice > 0 && r->dslices) {
        c->dslices = static_cast<dvbc2_l1_dslice*>(
            sigmd_mallocz(sizeof(dvbc2_l1_dslice) * static_cast<size_t>(r->num_dslice)));
        if (!c->dslices) {
            dvbc2_demod_free_L1(c);
            return nullptr;
        }
        c->num_dslice = r->num_dslice;
        for (int i = 0; i < r->num_dslice; ++i) {
            dvbc2_l1_dslice& d = c->dslices[i];
            d = r->dslices[i];
            // Same reason as above: until its own array exists, the slice must not point at the
            // PLPs of r.
            d.plps = nullptr;
            if (d.num_plp > 0 && r->dslices[i].plps) {
                d.plps = static_cast<dvbc2_l1_plp*>(sigmd_malloc(sizeof(dvbc2_l1_plp) * static_cast<size_t>(d.num_plp)));
                if (!d.plps) {
                    dvbc2_demod_free_L1(c);
                    return nullptr;
                }
                std::memcpy(d.plps, r->dslices[i].plps, sizeof(dvbc2_l1_plp) * static_cast<size_t>(d.num_plp));
            }
        }
    }
    if (r->num_notch > 0 && r->notches) {
        c->notches = static_cast<dvbc2_l1_notch*>(sigmd_malloc(sizeof(dvbc2_l1_notch) * static_cast<size_t>(r->num_notch)));
        if (!c->notches) {
            dvbc2_demod_free_L1(c);
            return nullptr;
        }
        std::memcpy(c->notches, r->notches, sizeof(dvbc2_l1_notch) * static_cast<size_t>(r->num_notch));
    }
    return c;
}

void dvbc2_demod_free_L1(dvbc2_l1_part2* r)
{
    if (!r)
        return;
    c2_l1_free_arrays(r);
    sigmd_free(r);
}

int c2_l1_decode_cells(uint8_t* bits, const sigmd_cf32* cells, const float* weights, const dvbc2_l1part2_layout& lay,
                       int ti_mode, int k_l1, dvbs2_fec_dec* dec, int max_its)
{
    const int total = lay.total_cells, rows = lay.nb_preamble_symbols, cols = lay.cells_per_symbol;
    const int b_cells = lay.cells_per_block;
    if (total <= 0 || rows <= 0 || cols <= 0 || b_cells <= 0 || b_cells % 2 || k_l1 > lay.nb_blocks * lay.k_sig)
        return -1;
    std::vector<sigmd_cf32> c(static_cast<size_t>(total));
    std::vector<float> w(static_cast<size_t>(total));
    for (int t = 0; t < total; ++t) {
        int src = t;
        // Undoes the time interleaving by reading column k rotated by k rows; the column itself
        // stays. With 4 rows of 10 cells, t = 13 is r = 1, k = 3 and reads row 0, cell 3. Cells
        // past the full rows x cols rectangle keep their place.
        if (ti_mode != 0 && t < rows * cols) {
            const int r = t / cols, k = t % cols;
            src = ((r + k) % rows) * cols + k;
        }
        c[static_cast<size_t>(t)] = cells[src];
        w[static_cast<size_t>(t)] = weights[src];
    }
    std::vector<int8_t> soft(static_cast<size_t>(4 * total));
    demap_qam16(soft.data(), c.data(), w.data(), total);
    static constexpr int kC2L1Demux[8] = {7, 1, 4, 2, 5, 3, 6, 0};
    std::vector<int8_t> cw(static_cast<size_t>(4 * b_cells));
    uint8_t block[16200 / 8 + 16];
    std::memset(bits, 0, static_cast<size_t>(lay.nb_blocks * lay.k_sig + 7) / 8);
    for (int b = 0; b < lay.nb_blocks; ++b) {
        const int8_t* s = soft.data() + static_cast<size_t>(4 * b_cells) * b;
        // Each pair of 16-QAM cells gives 8 soft bits, one per column of b_cells / 2 entries,
        // which is why b_cells must be even. With 100 cells, cw[0] is s[7], while column 1 starts
        // at cw[50] with s[1], followed by s[9].
        for (int col = 0; col < 8; ++col)
            for (int k = 0; k < b_cells / 2; ++k)
                cw[static_cast<size_t>(col * (b_cells / 2) + k)] = s[8 * k + kC2L1Demux[col]];
        // a block the LDPC decoder gives up on is still taken: the CRC decides
        dvbs2_fec_decode_punc(dec, block, cw.data(), lay.k_sig, lay.n_punc, DVBS2_RATE_1_2_SHORT, 2, max_its);
        // Blocks are joined at bit positions, so k_sig need not be a multiple of 8.
        bit_copy(bits, block, b * lay.k_sig, 0, lay.k_sig);
    }
    // The run of k_l1 bits includes its CRC, so a match leaves remainder 0. Bits after k_l1 in the
    // last block are not covered. On a mismatch bits has already been overwritten.
    return crc32_bits(bits, k_l1) == 0 ? 0 : -1;
}
