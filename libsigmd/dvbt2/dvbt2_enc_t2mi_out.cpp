// The DVB-T2 modulator class: the T2-MI output.
#include <cmath>
#include <cstring>

#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "dvbt2/dvbt2_enc_internal.h"
#include "dvbt2/dvbt2_enc_stages.h"
#include "dvbt2/dvbt2_enc_state.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_rbm.h"
#include "dvbt2/dvbt2_tables.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/bbframe_builder.h"
#include "stream/gs_framer.h"
#include "stream/ts_writer.h"

namespace t2_enc {

// Sends one raw packet through the component's T2-MI encoder under that component's own stream ID.
// The header is measured in bytes but the payload in bits, and packets that are all header pass a
// null payload with 0 bits.
void send_packet(t2_enc_component* c, int type, int sf_idx, const uint8_t* header, int header_bytes,
                 const uint8_t* payload, int payload_bits)
{
    t2mi_encode_raw_packet(c->t2mi.get(), type, sf_idx, header, header_bytes, payload, payload_bits,
                           c->c.t2mi_stream_id);
}

// Appends a 16-bit length and the bits, padded to a byte.
void put_field(uint8_t* out, int* pos, const uint8_t* bits, int from, int n)
{
    // put_bits moves pos past the length, while bit_copy gets the position by value, so the last
    // step advances it by hand, rounded up to a byte: 127 bits move it by 128. The padding is not
    // written here, so callers must zero the buffer beforehand.
    put_bits(out, pos, 16, static_cast<uint32_t>(n));
    bit_copy(out, bits, *pos, from, n);
    *pos += (n + 7) / 8 * 8;
}

// Packs the signalling of the frame in copy[0]: the 21 L1-pre bytes, then the configurable,
// dynamic and extension parts of L1-post, each with its own length. copy[0] must already hold the
// frame being sent.
void t2mi_l1_current(t2_enc_component* c)
{
    const dvbt2_component_params& p = c->c;
    const int bits = dvbt2_l1_build(c, -1);
    dvbt2_l1_reserved_bits(c, bits, !p.l1_repetition && p.num_rf == 1);
    // This call writes into the scratch buffer that becomes the packet body, so it has to come
    // before the memset that clears it.
    const int cfg = dvbt2_l1_post_config(c, c->scratch.get());  // only its length is used
    // Bits of one dynamic part: one PLP and no auxiliary stream give 79 + 48 = 127.
    const int dyn = 79 + 48 * (c->num_plps + c->n_aux);
    uint8_t* out = c->scratch.get();
    std::memset(out, 0, 8300);
    std::memcpy(out, c->l1_pre, 21);
    // The 21 bytes just copied take 168 bits.
    int pos = 168;
    put_field(out, &pos, c->l1_post.get(), 0, cfg);
    put_field(out, &pos, c->l1_post.get(), cfg, dyn);
    // The extension bits lie behind one dynamic part, or behind two when l1_repetition is 1, so
    // the repeated part is stepped over and not sent.
    put_field(out, &pos, c->l1_post.get(), cfg + dyn * (1 + p.l1_repetition), p.l1_ext_bits);
    const uint8_t header[2] = {static_cast<uint8_t>(c->copy[0].frame_idx), 0};
    send_packet(c, 0x10, c->copy[0].sf_idx, header, 2, out, pos);
}

// Packs the dynamic signalling of the next two frames, then the in-band data of the PLPs whose
// interleaving frame starts in out_frame.
void t2mi_l1_future(t2_enc_component* c)
{
    uint8_t* out = c->scratch.get();
    std::memset(out, 0, 8300);
    const int dyn = 79 + 48 * (c->num_plps + c->n_aux);
    uint8_t part[1600];
    int pos = 0;
    for (int i = 1; i <= 2; ++i) {
        // A frame beyond the lookahead is sent as a zero length, so the receiver still finds two
        // entries: a lookahead of 2 fills the first and leaves the second empty.
        if (c->l1_lookahead > i) {
            std::memset(part, 0, sizeof part);
            dvbt2_l1_post_dynamic(c, part, 0, i);
            put_field(out, &pos, part, 0, dyn);
        } else {
            put_bits(out, &pos, 16, 0);
        }
    }
    // The number of in-band entries is known after the loop, so its byte is skipped here and
    // filled in later.
    const int count_at = pos;
    pos += 8;
    int entries = 0;
    for (int k = 0; k < c->num_plps; ++k) {
        t2_enc_plp* q = &c->plps[k];
        if (!q->inband_bits || !carried(q, c->out_frame) || if_phase(q, c->out_frame) != 0)
            continue;
        const t2_enc_slot& slot = q->ring[q->out_idx];
        build_in_band(q, q->inband.get(), slot.tto, slot.iscr);
        put_bits(out, &pos, 8, static_cast<uint32_t>(q->p.plp_id));
        put_field(out, &pos, q->inband.get(), 0, q->inband_bits);
        ++entries;
    }
    // A separate cursor goes back to the count byte, because pos must keep the total payload
    // length for the send.
    int at = count_at;
    put_bits(out, &at, 8, static_cast<uint32_t>(entries));
    const uint8_t header[2] = {static_cast<uint8_t>(c->copy[0].frame_idx), 0};
    send_packet(c, 0x11, c->copy[0].sf_idx, header, 2, out, pos);
}

// Sends one part of a composite FEF, with its index, type and length written high byte first.
void t2mi_fef_subpart(t2_enc_component* c, int sf, int fef_idx, int index, int type, int length)
{
    const uint8_t header[12] = {static_cast<uint8_t>(fef_idx), 0, 0, 0, 0, 0, 0,
                                static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index),
                                static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0};
    uint8_t body[3 + 13] = {static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length)};
    // the length follows the header; the payload is zero bits
    uint8_t all[12 + 3 + 13] = {};
    std::memcpy(all, header, 12);
    std::memcpy(all + 12, body, 3);
    // The header is the 12 fixed bytes plus the 3 length bytes. The payload points at the zeroed
    // rest of the array: 13 bytes for type 2, otherwise 4.
    send_packet(c, 0x33, sf, all, 15, all + 15, type == 2 ? 104 : 32);
}

void t2mi_fef_packets(t2_enc_component* c, const t2_enc_frame& f)
{
    const dvbt2_component_params& p = c->c;
    // A FEF follows every fef_interval-th T2 frame: with an interval of 4, frames 3 and 7 pass and
    // get FEF indexes 0 and 1.
    if (!p.fef_length || (f.frame_idx + 1) % p.fef_interval != 0)
        return;
    const int fef_idx = (f.frame_idx + 1) / p.fef_interval - 1;
    const uint8_t s12 = static_cast<uint8_t>(p.fef_s1 << 4 | p.fef_s2);
    if (!c->inst->p.t2mi_fef_composite) {
        const uint8_t header[3] = {static_cast<uint8_t>(fef_idx), 0, s12};
        send_packet(c, 0x30, f.sf_idx, header, 3, nullptr, 0);
        return;
    }
    // 162212 is 160164 + 2048. A FEF of 200000 samples with a transmitter signature therefore has
    // two parts, 37788 and 160164, and the remaining 2048 are the P1 symbol.
    const int parts = p.txsig_fef && p.fef_length > 162212 ? 2 : 1;
    const uint8_t header[8] = {static_cast<uint8_t>(fef_idx), s12, 0, 0, 0, 0, 0, static_cast<uint8_t>(parts)};
    send_packet(c, 0x32, f.sf_idx, header, 8, nullptr, 0);
    const int content = p.fef_content ? 2 : 0;
    if (!p.txsig_fef) {
        if (p.fef_length > 2048)
            t2mi_fef_subpart(c, f.sf_idx, fef_idx, 0, content, p.fef_length - 2048);
    } else if (p.fef_length <= 162212) {
        t2mi_fef_subpart(c, f.sf_idx, fef_idx, 0, 3, 160164);
    } else {
        t2mi_fef_subpart(c, f.sf_idx, fef_idx, 0, content, p.fef_length - 162212);
        t2mi_fef_subpart(c, f.sf_idx, fef_idx, 1, 3, 160164);
    }
}

// Produces the packets of one T2 frame. It returns -1 when cell allocation fails, before anything
// has been sent; otherwise it returns 0.
int t2mi_output_step(t2_enc_component* c)
{
    const dvbt2_component_params& p = c->c;
    t2_enc_instance* s = c->inst;
    if (allocate_plp_cells(c) != 0)
        return -1;
    mark_plps_in_frame(c);
    // The newest frame sits just behind the write position. Adding ring_size keeps the index from
    // going negative: wpos 0 in a ring of 3 gives 2.
    const t2_enc_frame& f = c->ring[(c->wpos + c->ring_size - 1) % c->ring_size];
    dvbt2_l1_frame_copy(c, &c->copy[0], &f);
    if (p.bias_cells) {
        const uint8_t header[5] = {static_cast<uint8_t>(f.frame_idx), 0, 0, static_cast<uint8_t>(p.bias_cells >> 8),
                                   static_cast<uint8_t>(p.bias_cells)};
        send_packet(c, 0x12, f.sf_idx, header, 5, nullptr, 0);
    }
    advance_positions(s, c->t_f);
    // The FEF packets go out either here, ahead of the timestamp and L1 packets, or near the end
    // of the step, where they also wait for frames_ready.
    if (!s->p.t2mi_fef_late)
        t2mi_fef_packets(c, f);
    t2mi_build_packet(c->t2mi.get(), f.sf_idx, &c->ts, p.t2mi_stream_id);
    // Once per superframe the timestamp moves on by all its T2 frames and FEF parts: 8 frames with
    // an interval of 4 add 8 frame lengths and 2 FEF lengths. The casts make the products 64 bits
    // wide.
    if (c->alloc_frame == 0)
        t2mi_timestamp_advance(&c->ts, uint64_t(c->t_f) * p.num_t2_frames +
                                           (p.fef_length ? uint64_t(p.fef_length) * (p.num_t2_frames / p.fef_interval)
                                                         : 0));
    t2mi_l1_current(c);
    if (frames_ready(c)) {
        rbm_frame(c);
        if (c->lookahead_flag) {
            dvbt2_l1_fill_copies(c);
            t2mi_l1_future(c);
            // The copies were refilled for the lookahead, so copy[0] is set back to the current
            // frame.
            dvbt2_l1_frame_copy(c, &c->copy[0], &f);
        }
        if (s->p.t2mi_fef_late)
            t2mi_fef_packets(c, f);
        // A slot is given back in the last T2 frame of its interleaving frame, when the phase
        // reaches p_i - 1. This must happen before out_frame moves on.
        for (int k = 0; k < c->num_plps; ++k) {
            t2_enc_plp* q = &c->plps[k];
            if (carried(q, c->out_frame) && if_phase(q, c->out_frame) == q->p_i - 1)
                release_slot(q);
        }
        c->rpos = (c->rpos + 1) % c->ring_size;
        --c->ahead;
        c->out_frame = (c->out_frame + 1) % p.num_t2_frames;
    }
    t2mi_frame_end(c->t2mi.get(), 0);
    return 0;
}

// Emits frames until data runs short. Both exits return -1, so that value ends a round and does
// not by itself mean an error.
int t2mi_output_loop(t2_enc_instance* s)
{
    for (;;) {
        t2_enc_component* c = next_component(s);
        if (!c)
            continue;
        // Frames counted as pending by an earlier call are sent first, without asking whether the
        // PLPs are ready.
        if (c->t2mi_pending > 0) {
            t2mi_output_step(c);
            --c->t2mi_pending;
        } else if (t2mi_output_step(c) < 0) {
            c->t2mi_pending = 0;
            return -1;
        }
        // With several components or no PLP there is no readiness test, and the loop ends when a
        // step fails.
        if (s->num_components > 1 || c->num_plps == 0)
            continue;
        bool all = true;
        for (int k = 0; k < c->num_plps; ++k)
            all = all && c->plps[k].ready != 0;
        if (all)
            continue;
        // Counts the frames before the next one in which a PLP starts an interleaving frame, since
        // these need no new PLP data. With alloc_frame 2 and a start in frame 4, n is 2, and the
        // next call sends frames 2 and 3.
        int n = 0;
        for (int fr = c->alloc_frame; n < c->c.num_t2_frames; ++n, fr = (fr + 1) % c->c.num_t2_frames) {
            bool starts = false;
            for (int k = 0; k < c->num_plps; ++k)
                starts = starts || (carried(&c->plps[k], fr) && if_phase(&c->plps[k], fr) == 0);
            if (starts)
                break;
        }
        c->t2mi_pending = n;
        return -1;
    }
}

}  // namespace t2_enc
