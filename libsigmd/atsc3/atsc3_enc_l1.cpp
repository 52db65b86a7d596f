// L1-Basic and L1-Detail signalling bits of the ATSC 3.0 modulator.
#include <cstring>

#include "atsc3/atsc3_enc_internal.h"
#include "atsc3/atsc3_tables.h"
#include "core/sigmd_assert.h"
#include "fec/crc.h"

namespace {

// Serialises the two L1 fields most significant bit first through one bit writer, and closes each
// non-dummy field with a CRC-32 over the whole bytes before it. Field order and widths are the
// transmitted format, so a receiver loses its place if one put is moved or resized. Per-frame
// values come ready-made in atsc3_frame_values, and its l1d_bits must already match what the
// record makes atsc3_l1_detail_bits write. The subframe head is shared: L1-Basic carries that of
// subframe 0, L1-Detail those of the later subframes.
struct Atsc3BitWriter {
    uint8_t* out;
    int pos;
    int limit;
    void put(uint64_t v, int bits)
    {
        // The limit is in bits, so a wrong l1d_bits stops here before a write past the buffer.
        sigmd_assert(pos + bits <= limit);
        for (int i = bits - 1; i >= 0; --i, ++pos) {
            // At pos 3 the mask is 0x10. Writing 5 in 3 bits from pos 0 gives 101, so the byte
            // begins 0xA0.
            const uint8_t m = static_cast<uint8_t>(0x80 >> (pos & 7));
            // Zero bits are cleared explicitly because the L1-Detail buffer starts as all ones.
            if ((v >> i) & 1)
                out[pos >> 3] |= m;
            else
                out[pos >> 3] &= static_cast<uint8_t>(~m);
        }
    }
};

void atsc3_put_subframe_head(Atsc3BitWriter& w, const atsc3_subframe_params* sf)
{
    w.put(sf->mimo, 1);
    w.put(sf->miso, 2);
    w.put(sf->fft_size, 2);
    w.put(sf->reduced_carriers, 3);
    w.put(sf->guard_interval, 4);
    // Counts are sent less one, so 11 bits cover 1 to 2048 symbols and a count of 0 must not get
    // here.
    w.put(static_cast<uint32_t>(sf->num_ofdm_symbols - 1), 11);
    w.put(sf->pilot_pattern, 5);
    w.put(sf->pilot_boost, 3);
    w.put(sf->sbs_first, 1);
    w.put(sf->sbs_last, 1);
}

}  // namespace

// The constant has bits 21, 16, 11 and 0 set; the x^32 term is implied by the width of 32.
crc_engine* atsc3_crc32_init() { return crc_init(0x210801u, 32); }

uint32_t atsc3_crc32(const crc_engine* crc, const uint8_t* data, int length)
{
    return crc_calc(crc, data, length, 0xFFFFFFFFu);
}

void atsc3_l1_basic_bits(uint8_t* out, const atsc3_mod_params* p, const atsc3_frame_values* f, const crc_engine* crc)
{
    std::memset(out, 0, 25);
    // A dummy field stays all zero and gets no CRC.
    if (p->l1_dummy)
        return;
    Atsc3BitWriter w{out, 0, 200};
    w.put(p->l1b_version, 3);
    w.put(p->mimo_scattered_pilot_encoding, 1);
    w.put(p->lls_flag, 1);
    w.put(p->time_info_flag, 2);
    w.put(0, 1);
    w.put(p->papr, 2);
    w.put(p->frame_length_mode, 1);
    if (p->frame_length_mode == 0) {
        // Both branches write 23 bits (10 + 13 or 16 + 7), which keeps the later fields at fixed
        // positions.
        w.put(p->frame_length, 10);
        w.put(static_cast<uint32_t>(f->excess), 13);
    } else {
        // Samples per millisecond, 6912 for bandwidth code 0. A frame that starts at sample 10000
        // signals 10000 mod 6912 = 3088.
        const int64_t ms = atsc3_sample_rate(p->bandwidth) / 1000;
        w.put(static_cast<uint64_t>(f->samples % ms), 16);
        w.put(0, 7);
    }
    w.put(static_cast<uint32_t>(p->num_subframes - 1), 8);
    w.put(static_cast<uint32_t>(f->preamble_symbols - 1), 3);
    w.put(p->preamble_reduced_carriers, 3);
    w.put(0, 2);
    // The size goes out in bytes: the largest permitted size, 65496 bits, gives 8187 and fits 13
    // bits.
    w.put(static_cast<uint32_t>(f->l1d_bits / 8), 13);
    w.put(static_cast<uint32_t>(p->l1_detail_fec_type - 1), 3);
    w.put(p->l1_detail_additional_parity_mode, 2);
    w.put(static_cast<uint32_t>(f->l1d_cells), 19);
    atsc3_put_subframe_head(w, &p->subframes[0]);
    // Version 1 takes one of the 48 reserved bits for the mixed flag, so the total before the CRC
    // remains 168 bits in either case.
    const int reserved = p->l1b_version == 1 ? 47 : 48;
    if (p->l1b_version == 1)
        w.put(p->subframes[0].mimo_mixed, 1);
    for (int i = 0; i < reserved; ++i)
        w.put((p->l1_basic_reserved[i >> 3] >> (7 - (i & 7))) & 1, 1);
    // 21 bytes are the 168 bits written so far; the 32 CRC bits bring the field to 200.
    const uint32_t c = atsc3_crc32(crc, out, 21);
    w.limit = 200;
    w.put(c, 32);
}

void atsc3_l1_detail_bits(uint8_t* out, const atsc3_mod_params* p, const atsc3_frame_values* f, const crc_engine* crc)
{
    const int total = f->l1d_bits;
    // Bits that no field reaches stay one, and the CRC covers them as such.
    std::memset(out, 0xFF, static_cast<size_t>(total / 8));
    Atsc3BitWriter w{out, 0, total};
    auto reserved_bit = [p](int i) {
        // Without reserved data the reserved bits are sent as ones.
        return p->l1_detail_reserved_data ? (p->l1_detail_reserved_data[i >> 3] >> (7 - (i & 7))) & 1 : 1;
    };
    if (!p->l1_dummy) {
        w.put(p->l1d_version, 4);
        w.put(p->num_rf, 3);
        for (int i = 0; i < p->num_rf; ++i) {
            w.put(p->rf_frequency[i], 16);
            w.put(0, 3);
        }
        if (p->time_info_flag) {
            w.put(f->time_sec, 32);
            // Each higher flag value adds three decimal digits: 123456789 ns is sent as 123, then
            // 456 for flag 2 and above, then 789 for flag 3.
            w.put(f->time_nsec / 1000000, 10);
            if (p->time_info_flag >= 2)
                w.put((f->time_nsec / 1000) % 1000, 10);
            if (p->time_info_flag == 3)
                w.put(f->time_nsec % 1000, 10);
        }
        for (int s = 0; s < p->num_subframes; ++s) {
            const atsc3_subframe_params* sf = &p->subframes[s];
            // The head of subframe 0 has already gone out in L1-Basic.
            if (s > 0)
                atsc3_put_subframe_head(w, sf);
            if (p->num_subframes > 1)
                w.put(0, 1);
            w.put(sf->frequency_interleaver, 1);
            if (sf->sbs_first || sf->sbs_last)
                w.put(static_cast<uint32_t>(f->sbs_null_cells[s]), 13);
            w.put(static_cast<uint32_t>(sf->num_plps - 1), 6);
            for (int k = 0; k < sf->num_plps; ++k) {
                const atsc3_plp_params* plp = &sf->plps[k];
                const atsc3_plp_frame* fr = &f->plps[s][k];
                // An enhanced-layer PLP signals the time interleaving mode of the core PLP it
                // names, since its cells pass through that interleaver. If no PLP matches, its own
                // mode is used.
                const atsc3_plp_params* core = plp;
                if (plp->plp_layer)
                    for (int q = 0; q < sf->num_plps; ++q)
                        if (sf->plps[q].plp_id == plp->core_layer_plp_id)
                            core = &sf->plps[q];
                w.put(plp->plp_id, 6);
                w.put(plp->plp_lls_flag, 1);
                w.put(plp->plp_layer, 2);
                w.put(static_cast<uint32_t>(fr->start), 24);
                w.put(static_cast<uint32_t>(fr->size), 24);
                w.put(0, 2);
                // Two settings share four bits: outer code type 1 with inner length 1 gives 3.
                w.put(2u * plp->outer_code_type + plp->inner_code_length, 4);
                w.put(plp->mod, 4);
                w.put(plp->coderate, 4);
                w.put(core->ti_mode, 2);
                if (core->ti_mode == 0)
                    w.put(fr->fec_block_start, 15);
                else if (core->ti_mode == 1)
                    w.put(static_cast<uint32_t>(fr->cti_fec_block_start), 22);
                if (p->num_rf > 0) {
                    w.put(plp->num_channel_bonded, 3);
                    if (plp->num_channel_bonded) {
                        w.put(plp->channel_bonding_format, 2);
                        // The loop includes its upper bound because the field is one less than the
                        // number of identifiers: a value of 1 writes two.
                        for (int i = 0; i <= plp->num_channel_bonded; ++i)
                            w.put(plp->bonded_rf_id[i], 3);
                    }
                }
                if (sf->mimo) {
                    w.put(plp->plp_mimo_stream_combining, 1);
                    w.put(plp->plp_mimo_IQ_interleaving, 1);
                    w.put(plp->plp_mimo_PH, 1);
                }
                // Interleaver and subslice settings belong to core PLPs; the other layer sends
                // just its injection level.
                if (plp->plp_layer == 0) {
                    w.put(plp->plp_type, 1);
                    if (plp->plp_type == 1) {
                        w.put(plp->num_subslices - 1u, 14);
                        w.put(plp->subslice_interval, 24);
                    }
                    if (plp->ti_mode != 0 && plp->mod == 0)
                        w.put(plp->ti_extended_interleaving, 1);
                    if (plp->ti_mode == 1) {
                        w.put(plp->ci_depth, 3);
                        w.put(fr->cti_start_row, 11);
                    } else if (plp->ti_mode == 2) {
                        w.put(plp->hti_inter_subframe, 1);
                        w.put(plp->hti_num_ti_blocks - 1u, 4);
                        w.put(plp->hti_num_fec_blocks_max - 1u, 12);
                        // With inter-subframe interleaving there is one block count per delay-line
                        // branch, otherwise a single count for the whole frame.
                        const int n = plp->hti_inter_subframe ? plp->hti_num_ti_blocks : 1;
                        for (int i = 0; i < n; ++i)
                            w.put(fr->hti_blocks[i] - 1u, 12);
                        w.put(plp->hti_cell_interleaver, 1);
                    }
                } else {
                    w.put(plp->ldm_injection_level, 5);
                }
            }
        }
        if (p->l1d_version >= 1)
            w.put(p->bsid, 16);
        if (p->l1d_version == 2)
            for (int s = 0; s < p->num_subframes; ++s) {
                const atsc3_subframe_params* sf = &p->subframes[s];
                // For subframe 0 this flag is not repeated here; L1-Basic version 1 carries it.
                if (s > 0)
                    w.put(sf->mimo_mixed, 1);
                if (!sf->mimo_mixed)
                    continue;
                for (int k = 0; k < sf->num_plps; ++k) {
                    const atsc3_plp_params* plp = &sf->plps[k];
                    w.put(plp->plp_mimo, 1);
                    if (plp->plp_mimo) {
                        w.put(plp->plp_mimo_stream_combining, 1);
                        w.put(plp->plp_mimo_IQ_interleaving, 1);
                        w.put(plp->plp_mimo_PH, 1);
                    }
                }
            }
    }
    for (int i = 0; i < p->l1_detail_reserved_size; ++i)
        w.put(static_cast<uint32_t>(reserved_bit(i)), 1);
    if (p->l1_dummy)
        return;  // the reserved bits are the whole field
    // One-bits up to the CRC (the buffer starts as all ones).
    const uint32_t c = atsc3_crc32(crc, out, total / 8 - 4);
    // Jumps over any unwritten ones so that the CRC always fills the last four bytes, the same
    // four left out of its calculation.
    w.pos = total - 32;
    w.put(c, 32);
}
