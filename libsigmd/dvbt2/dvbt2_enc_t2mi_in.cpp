// The DVB-T2 modulator class: the T2-MI input.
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

// Passes the code and its two values to the user's callback and does nothing without one. It
// leaves t2mi_errors alone, so a caller that wants the error counted goes through in_fault or
// raises the counter itself. With a callback set, c->dec must exist.
void in_error(t2_enc_component* c, int code, int v1 = 0, int v2 = 0)
{
    if (!c->c.error_cb)
        return;
    const ts_writer* w = c->dec->writer;
    // The byte position is the decoder's running count plus the writer's count, less one 188-byte
    // TS packet. The subtraction comes after the cast to signed, so a sum below 188 gives a
    // negative position instead of a huge one.
    dvbt2_t2mi_error e{static_cast<int64_t>(c->dec->bytes + ts_writer_get_count(w)) - 188, code, v1, v2};
    c->c.error_cb(c->c.error_opaque, &e);
}

// An error that also counts in t2mi_errors.
void in_fault(t2_enc_component* c, int code, int v1 = 0, int v2 = 0)
{
    in_error(c, code, v1, v2);
    ++c->t2mi_errors;
}

// Callback form of in_error. A non-null data must point to at least five int32 values, since words
// 3 and 4 become the error's two values; null gives zeros.
void in_event(void* opaque, int code, const void* data)
{
    auto* c = static_cast<t2_enc_component*>(opaque);
    const auto* rec = static_cast<const int32_t*>(data);
    in_error(c, code, rec ? rec[3] : 0, rec ? rec[4] : 0);
}

// Frees entry i and moves the later ones down a place, which keeps the list sorted and without
// gaps. The frames themselves do not move, so pointers to other entries stay valid, while a
// pointer to the removed frame dangles. i must be below num_entries.
void in_remove(t2_enc_component* c, int i)
{
    c->entries[i].reset();
    for (int j = i + 1; j < c->num_entries; ++j)
        c->entries[j - 1] = std::move(c->entries[j]);
    --c->num_entries;
}

void in_clear(t2_enc_component* c)
{
    while (c->num_entries)
        in_remove(c, 0);
}

// Order of entries: superframe difference as a signed 4-bit number, frame, kind.
int in_compare(const t2_in_frame* a, int sf, int frame, int kind)
{
    // The 4-bit superframe index wraps, so the difference is folded to -8..7. An entry of
    // superframe 1 against 15 gives (1 - 15) & 15 = 2 and sorts after it; 15 against 1 gives 14,
    // folded to -2.
    int d = (a->sf_idx - sf) & 15;
    if (d >= 8)
        d -= 16;
    if (d)
        return d;
    if (a->frame_idx != frame)
        return a->frame_idx - frame;
    // With equal indices the T2 frame (0) sorts before the FEF part (1), so the FEF part goes out
    // after the frame it follows.
    return a->kind - kind;
}

// Byte offset of PLP k in an entry's bb buffer, where each PLP has room for its num_blocks
// BBFRAMEs. With k equal to num_plps it is the size of the whole buffer, which is how in_frame_get
// uses it.
int64_t plp_bb_offset(const t2_enc_component* c, int k)
{
    int64_t off = 0;
    for (int j = 0; j < k; ++j)
        off += int64_t(c->plps[j].p.num_blocks) * c->plps[j].kbch_bytes;
    return off;
}

// Finds the entry for a superframe, frame and kind, or inserts an empty one at its sorted place if
// create is set. Null means a frame index out of range, no match without create, or no memory. The
// list keeps ownership, so the pointer holds until that entry is removed.
t2_in_frame* in_frame_get(t2_enc_component* c, int sf, int frame, int kind, bool create)
{
    if (frame < 0 || frame >= c->c.num_t2_frames)
        return nullptr;
    for (int i = 0; i < c->num_entries; ++i)
        if (in_compare(c->entries[i].get(), sf, frame, kind) == 0)
            return c->entries[i].get();
    if (!create)
        return nullptr;
    // A full list gives up its first entry in sort order, even a complete one, to make room.
    if (c->num_entries == 16)
        in_remove(c, 0);
    sigmd::Made<t2_in_frame> f(sigmd::Make<t2_in_frame>());
    if (!f)
        return nullptr;
    f->sf_idx = sf;
    f->frame_idx = frame;
    f->kind = kind;
    // The component's own bias cell count applies unless a packet of type 0x12 replaces it for
    // this frame.
    f->bias_cells = c->c.bias_cells;
    bool ok = true;
    const size_t n = static_cast<size_t>(c->num_plps);
    for (t2_in_copy& k : f->copy) {
        if (!ok)
            break;
        // The extra byte keeps the request above zero for a component without PLPs, so null here
        // means failure. The zero fill makes a copy that is not received read as no blocks.
        k.plp.reset(static_cast<dvbt2_mod_plp_frame*>(sigmd_mallocz(sizeof(dvbt2_mod_plp_frame) * n + 1)));
        ok = k.plp != nullptr;
    }
    // FEF parts carry no PLP data, so the buffers for BBFRAMEs and in-band signalling exist for T2
    // frames alone and must not be touched for kind 1.
    if (kind == 0) {
        f->bb.reset(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(plp_bb_offset(c, c->num_plps)) + 1)));
        f->stored.reset(static_cast<int32_t*>(sigmd_mallocz(sizeof(int32_t) * n + 1)));
        f->inband = sigmd::MakeArray<sigmd::COwned<uint8_t[], &sigmd_free>>(n);
        f->inband_bits.reset(static_cast<int32_t*>(sigmd_mallocz(sizeof(int32_t) * n + 1)));
        ok = ok && f->bb && f->stored && f->inband && f->inband_bits;
    }
    if (!ok)
        return nullptr;
    // Searches from the back, since a new frame usually belongs at or near the end.
    int at = c->num_entries;
    while (at > 0 && in_compare(c->entries[at - 1].get(), sf, frame, kind) > 0)
        --at;
    // Shifts from the top down so that no entry is overwritten before it has moved.
    for (int j = c->num_entries; j > at; --j)
        c->entries[j] = std::move(c->entries[j - 1]);
    c->entries[at] = std::move(f);
    ++c->num_entries;
    return c->entries[at].get();
}

// Maps a PLP_ID from the stream to the index in plps, which need not be equal. Returns -1 for an
// unknown ID.
int plp_by_id(const t2_enc_component* c, int id)
{
    for (int k = 0; k < c->num_plps; ++k)
        if (c->plps[k].p.plp_id == id)
            return k;
    return -1;
}

// Parses the dynamic L1 part for the frame k places after f into copy[k]. On -1 the copy may be
// partly filled, but its raw bits are not replaced; callers count the fault.
int in_l1_dynamic(t2_enc_component* c, t2_in_frame* f, const uint8_t* bits, int length, int k)
{
    // The fixed fields take 8 + 22 + 22 + 8 + 3 + 8 = 71 bits before the PLP loop and 8 after it,
    // and each PLP or auxiliary stream takes 48. One PLP and no auxiliary stream give 127 bits.
    if (length != 79 + 48 * (c->num_plps + c->n_aux))
        return -1;
    t2_in_copy& cp = f->copy[k];
    int pos = 0;
    const int frame_idx = static_cast<int>(get_bits(bits, &pos, 8));
    cp.subslice_interval = static_cast<int32_t>(get_bits(bits, &pos, 22));
    cp.type2_start = static_cast<int32_t>(get_bits(bits, &pos, 22));
    cp.l1_change = static_cast<int32_t>(get_bits(bits, &pos, 8));
    cp.start_rf = static_cast<int32_t>(get_bits(bits, &pos, 3));
    pos += 8;
    // Copy k describes a frame k later, wrapping at the superframe end: with 4 frames, copy 1 of
    // frame 3 must say frame 0. A mismatch is reported, but parsing goes on with the expected
    // index.
    const int expect = (f->frame_idx + k) % c->c.num_t2_frames;
    if (frame_idx != expect)
        in_error(c, 0, frame_idx, expect);
    cp.frame_idx = expect;
    const int64_t d_cells = int64_t(c->total_cells) - c->l1_cells;
    for (int i = 0; i < c->num_plps; ++i) {
        const int k2 = plp_by_id(c, static_cast<int>(get_bits(bits, &pos, 8)));
        if (k2 < 0)
            return -1;
        const t2_enc_plp* p = &c->plps[k2];
        int64_t start = get_bits(bits, &pos, 22);
        int64_t blocks = get_bits(bits, &pos, 10);
        pos += 8;
        // A PLP that is not mapped to this frame gets no cells whatever the stream says, which
        // also skips the range checks.
        if (!carried(p, expect)) {
            start = blocks = 0;
        } else if (blocks > 0) {
            // The bb buffer is sized for num_blocks per PLP, so a larger count would run into the
            // next PLP's blocks.
            if (blocks > p->p.num_blocks) {  // no room beyond PLP_NUM_BLOCKS_MAX
                ++c->t2mi_errors;
                blocks = p->p.num_blocks;
            }
            if (p->p.plp_type == 2) {
                if (c->c.num_rf > 1 && start < cp.type2_start)
                    return -1;
                // The end of the last sub-slice must lie within the data cells. For example 10
                // blocks of 8100 cells in 5 sub-slices, with P_I and num_rf 1, make slices of
                // 16200 cells; start 100 and interval 20000 end at 100 + 16200 + 4 * 20000 =
                // 96300.
                if (start + blocks * p->n_cells / (int64_t(c->c.num_sub_slices) * p->p_i * c->c.num_rf) +
                        int64_t(c->c.num_sub_slices - 1) * cp.subslice_interval >
                    d_cells)
                    return -1;
            } else if (start + blocks * p->n_cells / p->p_i > d_cells) {
                // PLPs of the other types lie in one run, so the start plus this frame's share of
                // the cells is the end to check.
                return -1;
            }
        }
        cp.plp[k2].plp_start = static_cast<int32_t>(start);
        cp.plp[k2].num_blocks = static_cast<int32_t>(blocks);
    }
    pos += 8;
    for (int a = 0; a < c->n_aux; ++a) {
        const int64_t hi = get_bits(bits, &pos, 16);
        cp.aux_dyn[a] = hi << 32 | get_bits(bits, &pos, 32);
    }
    // The raw bits are kept because in_modulate puts them back into the L1-post as they came, not
    // rebuilt from the parsed values.
    cp.bits.reset(static_cast<uint8_t*>(sigmd_memdup(bits, static_cast<size_t>(length + 7) / 8)));
    cp.bits_len = cp.bits ? length : 0;
    return 0;
}

// Whether a decoded configuration differs from the component's in what the
// modulation depends on.
bool config_changed(const t2_enc_component* c, const dvbt2_component_params& r, const dvbt2_l1_extra& x)
{
    // Scrambling counts only for version 2 and the FEF interval only when there are FEF parts. The
    // equal PLP and auxiliary counts tested here are what makes the index loops below valid.
    const dvbt2_component_params& o = c->c;
    if (r.miso != o.miso || r.fft_mode != o.fft_mode || r.bwt_ext != o.bwt_ext || r.l1_repetition != o.l1_repetition ||
        r.guard_interval != o.guard_interval || r.papr != o.papr || r.l1_mod != o.l1_mod ||
        r.pilot_pattern != o.pilot_pattern || r.num_t2_frames != o.num_t2_frames ||
        r.num_data_symbols != o.num_data_symbols || r.t2_version != o.t2_version ||
        (r.t2_version == 2 && r.l1_post_scrambled != o.l1_post_scrambled) || r.fef_length != o.fef_length ||
        r.l1_ext_bits != o.l1_ext_bits || r.num_sub_slices != o.num_sub_slices || r.num_plps != c->num_plps ||
        x.num_aux != c->n_aux || (r.fef_length && r.fef_interval != o.fef_interval))
        return true;
    // PLPs are compared by position, so the same PLPs in another order count as a change.
    for (int k = 0; k < r.num_plps; ++k) {
        const dvbt2_plp_params& a = r.plps[k];
        const dvbt2_plp_params& b = c->plps[k].p;
        if (a.plp_id != b.plp_id || a.plp_type != b.plp_type || a.ff_flag != b.ff_flag ||
            a.first_rf_idx != b.first_rf_idx || a.first_frame_idx != b.first_frame_idx || a.group_id != b.group_id ||
            a.cod != b.cod || a.mod != b.mod || a.rotation != b.rotation || a.fec_type != b.fec_type ||
            a.num_blocks != b.num_blocks || a.frame_interval != b.frame_interval ||
            a.time_il_length != b.time_il_length || a.time_il_type != b.time_il_type || a.in_band_a != b.in_band_a ||
            (r.t2_version > 0 && a.in_band_b != b.in_band_b))
            return true;
    }
    for (int a = 0; a < x.num_aux; ++a)
        if (x.aux[a].type != c->extra.aux[a].type || x.aux[a].private_conf != c->extra.aux[a].private_conf)
            return true;
    return false;
}

// Declared ahead because both L1 handlers hand their finished frame to it.
void in_prepare(t2_enc_component* c, t2_in_frame* f);

// Handles an L1-current packet. A first or changed configuration that passes the check rebuilds
// the component and ends there; an unchanged one fills the entry of frame pl[0].
void in_l1_current(t2_enc_component* c, int sf, const uint8_t* pl, int d)
{
    t2mi_l1_fields fl{};
    if (const int need = t2mi_l1_current_fields(pl, d, &fl); need != 0) {
        in_fault(c, 1, d, need);
        return;
    }
    dvbt2_component_params r{};
    r.num_rf = c->c.num_rf;
    r.bandwidth = c->c.bandwidth;
    r.l1_ext_bits = fl.ext_bits;
    dvbt2_l1_extra x{};
    dvbt2_l1_pre_decode(&r, pl + 2);
    int ok = dvbt2_l1_post_config_decode(&r, &x, pl + fl.config_at / 8, fl.config_bits, pl[3] & 1);
    if (ok == 0 && (!c->configured || config_changed(c, r, x))) {
        // the stream's configuration must be one the modulator can build, before
        // anything divides by its counts or sizes buffers from it
        dvbt2_component_params chk = c->c;
        // Copies the run of fields from fft_mode up to, but not including, tr_mode in one go. This
        // depends on their declaration order: a field added between them is taken from the stream
        // too.
        std::memcpy(reinterpret_cast<uint8_t*>(&chk) + offsetof(dvbt2_component_params, fft_mode),
                    reinterpret_cast<const uint8_t*>(&r) + offsetof(dvbt2_component_params, fft_mode),
                    offsetof(dvbt2_component_params, tr_mode) - offsetof(dvbt2_component_params, fft_mode));
        chk.fef_s1 = c->c.fef_s1;  // the FEF packets bring S1 and S2
        chk.fef_s2 = c->c.fef_s2 | 1;
        chk.fef_content = c->c.fef_content;
        chk.l1_ext_bits = r.l1_ext_bits;
        chk.l1_ext_given = 0;
        chk.l1_post_scrambled = r.l1_post_scrambled;
        chk.t2_base_lite = r.t2_base_lite;
        chk.t2_version = r.t2_version;
        chk.t2_lite = r.t2_lite;
        chk.num_plps = r.num_plps;
        chk.plps = r.plps;
        // the component's own TX-SIG settings place its auxiliary stream; the
        // stream's other auxiliary streams only take L1 bits
        chk.txsig_aux = c->c.txsig_aux && x.num_aux > 0 && x.aux[0].type == 0;
        // txsig_aux is 0 or 1 here, so three streams with the first used for TX-SIG leave two
        // dummies.
        chk.num_dummy_aux = x.num_aux - chk.txsig_aux;
        chk.fixed_cells = 0;
        chk.bias_cells = 0;
        // The check runs with every payload type set to 2, and the stream's own values are put
        // back afterwards whatever the result.
        int saved[255];
        for (int k = 0; k < r.num_plps; ++k) {
            saved[k] = r.plps[k].payload_type;
            r.plps[k].payload_type = 2;
        }
        ok = r.num_plps > 0 && x.num_aux <= 15 && dvbt2_check_component(nullptr, &chk, 0, 2, 0) == 0 ? 0 : -1;
        for (int k = 0; k < r.num_plps; ++k)
            r.plps[k].payload_type = saved[k];
        if (ok == 0) {
            // The entries go first, since their buffers are sized for the old PLPs. The new
            // parameters sit in the local chk and so outlive the release.
            in_clear(c);
            component_release(c);
            dvbt2_component_params n = chk;
            n.bias_cells = c->c.bias_cells;
            n.bias_mode = c->c.bias_mode;
            n.rf_frequency[0] = r.rf_frequency[0];
            n.cell_id = r.cell_id;
            n.network_id = r.network_id;
            n.t2_system_id = r.t2_system_id;
            n.fef_type = r.fef_type;
            c->extra = x;
            // The decoded PLP array now belongs to the component, and n.plps still points to it.
            // Clearing r.plps marks the handover.
            c->plp_params.reset(r.plps);
            r.plps = nullptr;
            if (component_setup(c, n) != 0) {
                c->configured = 0;
                return;
            }
            ++c->l1_changes;
            // What was learned from the old stream is void. Dropping ts_synced and every
            // component's aligned flag makes in_prepare line up all components again, not just
            // this one.
            c->future_seen = 0;
            c->ts_received = 0;
            c->aligned = 0;
            c->inst->ts_synced = 0;
            for (int i = 0; i < c->inst->num_components; ++i)
                c->inst->comp[i]->aligned = 0;
            // Copies of the dynamic L1 that a frame needs: L1 repetition adds the next frame's,
            // and more than one RF shifts the signalling a frame ahead. Both together need 3. More
            // than one means waiting for the L1-future packet.
            c->in_copies = 1 + c->c.l1_repetition + (c->c.num_rf > 1 ? 1 : 0);
            c->in_lookahead = c->in_copies > 1;
            c->configured = 1;
            // The packet that brought the new configuration fills no entry; output starts from
            // later packets.
            return;
        }
    }
    // Reached when the configuration is unchanged or refused, where the decoded array is still
    // owned here. A refused one leaves the running component as it was.
    sigmd_free(r.plps);
    if (ok != 0) {
        in_fault(c, 3);
        return;
    }
    t2_in_frame* f = in_frame_get(c, sf, pl[0], 0, true);
    if (!f)
        return;
    if (in_l1_dynamic(c, f, pl + fl.dynamic_at / 8, fl.dynamic_bits, 0) != 0) {
        in_fault(c, 2);
        return;
    }
    std::memcpy(f->pre, pl + 2, 21);
    // The extra byte makes an empty field still give a non-null copy. Reading it stays inside the
    // packet, since in_packet ensures at least 4 bytes after the payload.
    f->config.reset(
        static_cast<uint8_t*>(sigmd_memdup(pl + fl.config_at / 8, static_cast<size_t>(fl.config_bits + 7) / 8 + 1)));
    f->ext.reset(static_cast<uint8_t*>(sigmd_memdup(pl + fl.ext_at / 8, static_cast<size_t>(fl.ext_bits + 7) / 8 + 1)));
    f->config_bits = fl.config_bits;
    f->ext_bits = fl.ext_bits;
    // The entry takes the timestamp last received, because a later packet may overwrite the
    // component's before this frame goes out.
    f->ts_seconds = c->ts_seconds;
    f->ts_subseconds = c->ts_subseconds;
    f->ts_utco = c->ts_utco;
    f->ts_bandwidth = c->ts_bandwidth;
    if (!f->config || !f->ext)
        return;
    // Without look-ahead the frame is finished now; otherwise in_l1_future finishes it.
    if (!c->in_lookahead)
        in_prepare(c, f);
}

// Adds the next frames' dynamic L1 and the in-band signalling to an entry that must already exist,
// then releases the frame. A truncated packet returns early and leaves the entry incomplete, to be
// dropped when a later frame completes.
void in_l1_future(t2_enc_component* c, int sf, const uint8_t* pl, int d)
{
    // The shortest packet has 16 header bits, two empty 16-bit lengths and an 8-bit entry count:
    // 16 + 32 + 8 = 56.
    if (d < 56) {
        in_fault(c, 5, d, 56);
        return;
    }
    t2_in_frame* f = in_frame_get(c, sf, pl[0], 0, false);
    if (!f) {
        // Before the first match a packet without its frame is normal, as reception may begin
        // between the two; after that it is a fault.
        if (c->future_seen) {
            in_fault(c, 6, sf, pl[0]);
        }
        return;
    }
    c->future_seen = 1;
    int pos = 16;
    for (int k = 1; k <= 2; ++k) {
        if (pos + 16 > d) {
            in_fault(c, 5, d, pos + 16);
            return;
        }
        const int len = static_cast<int>(get_bits(pl, &pos, 16));
        // Each block is padded to whole bytes, so 127 bits take 128. This keeps pos a multiple of
        // 8 and pos / 8 exact.
        const int need = pos + (len + 7) / 8 * 8;
        if (need > d) {
            in_fault(c, 5, d, need);
            return;
        }
        if (len) {
            if (in_l1_dynamic(c, f, pl + pos / 8, len, k) != 0) {
                in_fault(c, 4);
            }
        } else if (k < c->in_copies) {
            // An empty block is a fault only if the component uses that copy. The frame still goes
            // out, with zeros in that place.
            in_fault(c, 7);
        }
        pos = need;
    }
    if (pos + 8 > d) {
        in_fault(c, 5, d, pos + 8);
        return;
    }
    const int entries = static_cast<int>(get_bits(pl, &pos, 8));
    for (int e = 0; e < entries; ++e) {
        if (pos + 24 > d) {
            in_fault(c, 5, d, pos + 24);
            return;
        }
        const int id = static_cast<int>(get_bits(pl, &pos, 8));
        const int len = static_cast<int>(get_bits(pl, &pos, 16));
        const int need = pos + (len + 7) / 8 * 8;
        if (need > d) {
            in_fault(c, 5, d, need);
            return;
        }
        const int k = plp_by_id(c, id);
        if (k < 0 || (!c->plps[k].p.in_band_a && !c->plps[k].p.in_band_b)) {
            in_fault(c, k < 0 ? 8 : 9, id);
        } else if (f->kind == 0) {
            // A second entry for the same PLP replaces the first.
            f->inband[k].reset(static_cast<uint8_t*>(sigmd_memdup(pl + pos / 8, static_cast<size_t>(len + 7) / 8 + 1)));
            f->inband_bits[k] = f->inband[k] ? len : 0;
        }
        pos = need;
    }
    // Also reached after a bad copy or in-band entry, which costs a counted fault but not the
    // frame.
    in_prepare(c, f);
}

void in_packet(void* opaque, const uint8_t* packet, int length)
{
    auto* c = static_cast<t2_enc_component*>(opaque);
    // 6 header bytes and 4 trailing bytes are the least a packet can have.
    if (length < 10)
        return;
    const int type = packet[0];
    const int sf = packet[2] >> 4;
    const int d = packet[4] << 8 | packet[5];
    const uint8_t* pl = packet + 6;
    // d is the payload length in bits and comes from the packet, so it is checked against the real
    // length before a handler relies on it.
    if (d > (length - 10) * 8)
        return;
    switch (type) {
    case 0x00: {
        if (!c->configured)
            return;
        // The 24-bit test comes first so that pl[1] and pl[2] are known to be payload.
        const int k = d >= 24 && c->num_plps ? plp_by_id(c, pl[1]) : -1;
        if (k < 0) {
            ++c->t2mi_errors;
            return;
        }
        t2_enc_plp* p = &c->plps[k];
        if (d != 24 + p->kbch_bytes * 8) {
            ++c->t2mi_errors;
            in_error(c, 20, d - 24, p->kbch_bytes * 8);
            return;
        }
        t2_in_frame* f = in_frame_get(c, sf, pl[0], 0, true);
        if (!f) {
            ++c->t2mi_errors;
            return;
        }
        // Blocks are stored by order of arrival, so collecting must begin at the one flagged as
        // the first of the interleaving frame. Starting in the middle would put every block at the
        // wrong index.
        if (f->stored[k] == 0 && !(pl[2] & 0x80))
            return;
        if (f->stored[k] < p->p.num_blocks) {
            std::memcpy(f->bb.get() + plp_bb_offset(c, k) + int64_t(f->stored[k]) * p->kbch_bytes, pl + 3,
                        static_cast<size_t>(p->kbch_bytes));
            ++f->stored[k];
        } else {
            in_error(c, 10, pl[1]);
            ++c->t2mi_bbframes_dropped;
        }
        return;
    }
    case 0x10:
        // Accepted before the component is configured, since this packet is what configures it.
        in_l1_current(c, sf, pl, d);
        return;
    case 0x11:
        if (c->configured && c->in_lookahead)
            in_l1_future(c, sf, pl, d);
        return;
    case 0x12: {
        if (!c->configured)
            return;
        // Five bytes, with the bias cell count in the low 15 bits of the last two. The packet may
        // come before the frame's L1, so it can create the entry.
        if (d != 40) {
            ++c->t2mi_errors;
            return;
        }
        t2_in_frame* f = in_frame_get(c, sf, pl[0], 0, true);
        if (!f)
            return;
        const int bias = (pl[3] << 8 | pl[4]) & 0x7FFF;
        if (bias > c->p2_free) {  // more than the P2 symbols hold
            ++c->t2mi_errors;
            return;
        }
        f->bias_cells = bias;
        return;
    }
    case 0x20:
        // 8 bits of bandwidth, 40 of seconds, 27 of subseconds and 13 of UTC offset make 88.
        if (d != 88 || pl[0] > 5) {
            ++c->t2mi_errors;
            return;
        }
        c->ts_bandwidth = pl[0];
        c->ts_seconds = 0;
        for (int i = 1; i <= 5; ++i)
            c->ts_seconds = c->ts_seconds << 8 | pl[i];
        {
            int pos = 48;
            c->ts_subseconds = get_bits(pl, &pos, 27);
            c->ts_utco = static_cast<int32_t>(get_bits(pl, &pos, 13));
        }
        c->ts_received = 1;
        return;
    // Accepted and ignored, so it is not reported as an unknown type.
    case 0x21:
        return;
    case 0x30:
    case 0x32: {
        if (!c->configured)
            return;
        if (d != (type == 0x30 ? 24 : 64) || (type == 0x32 && !c->c.fef_length)) {
            ++c->t2mi_errors;
            return;
        }
        if (!c->c.fef_length) {
            in_fault(c, 11);
            return;
        }
        // A FEF part is filed under the last T2 frame before it: with an interval of 4, part 0
        // belongs to frame 3 and part 1 to frame 7.
        t2_in_frame* f = in_frame_get(c, sf, (pl[0] + 1) * c->c.fef_interval - 1, 1, true);
        if (!f) {
            ++c->t2mi_errors;
            return;
        }
        const uint8_t s12 = type == 0x30 ? pl[2] : pl[1];
        f->s1 = (s12 >> 4) & 7;
        f->s2 = s12 & 15;
        f->content = 0;
        f->subparts = type == 0x30 ? 0 : pl[6] << 8 | pl[7];
        // A part without sub-parts needs nothing more. Otherwise it stays incomplete, and blocks
        // output, until a packet of type 0x33 arrives.
        f->complete = f->subparts == 0;
        return;
    }
    case 0x33: {
        if (!c->configured)
            return;
        if (d < 120 || !c->c.fef_length) {
            ++c->t2mi_errors;
            return;
        }
        // Not created here, because the sub-part count and the S1 and S2 fields come from the
        // earlier 0x32 packet.
        t2_in_frame* f = in_frame_get(c, sf, (pl[0] + 1) * c->c.fef_interval - 1, 1, false);
        if (!f) {
            in_error(c, 18);
            return;
        }
        const int index = pl[7] << 8 | pl[8];
        if (index >= f->subparts) {
            in_error(c, 19);
            return;
        }
        if (index == 0)
            f->content = (pl[9] << 8 | pl[10]) == 2 ? 2 : 0;
        // One valid sub-part, whichever its index, completes the entry; sub-part 0 alone sets the
        // content.
        f->complete = 1;
        return;
    }
    default:
        in_error(c, 16, type);
        return;
    }
}

// Modulates a complete T2 entry.
void in_modulate(t2_enc_component* c, t2_in_frame* f)
{
    t2_enc_instance* s = c->inst;
    const dvbt2_component_params& p = c->c;
    if (c->rbm) {
        rbm_plp_frame pf[255];
        for (int k = 0; k < c->num_plps; ++k)
            pf[k] = {f->copy[0].plp[k].num_blocks, f->copy[0].plp[k].plp_start, -1, f->bb.get() + plp_bb_offset(c, k)};
        const rbm_frame_info fi = {f->copy[0].frame_idx, f->copy[0].subslice_interval, f->copy[0].type2_start,
                                   f->copy[0].start_rf, pf};
        dvbt2_rbm_frame(c->rbm.get(), &fi);
    }
    for (int k = 0; k < c->num_plps; ++k)
        if (f->inband[k]) {
            const int n = f->inband_bits[k] < 65535 ? f->inband_bits[k] : 65535;
            std::memcpy(c->plps[k].inband.get(), f->inband[k].get(), static_cast<size_t>(n + 7) / 8);
            c->plps[k].inband_bits = n;
        }
    std::memcpy(c->l1_pre, f->pre, 21);
    // Cleared because a copy that was not received is skipped below and would otherwise leave the
    // previous frame's bits in its place.
    std::memset(c->l1_post.get(), 0, 16384);
    int idx = 0;
    bit_copy(c->l1_post.get(), f->config.get(), 0, 0, f->config_bits);
    idx += f->config_bits;
    const int dyn = f->copy[0].bits_len;
    for (int i = 0; i <= p.l1_repetition; ++i) {
        // With several RF channels the L1-post signals the following frames: with repetition it
        // takes copies 1 and 2, while the modulation below still uses copy 0.
        const t2_in_copy& k = f->copy[i + (p.num_rf > 1 ? 1 : 0)];
        if (k.bits)
            bit_copy(c->l1_post.get(), k.bits.get(), idx, 0, dyn);
        idx += dyn;
    }
    bit_copy(c->l1_post.get(), f->ext.get(), idx, 0, f->ext_bits);
    idx += f->ext_bits;
    // The configuration, the dynamic copies and the extension plus 32 bits of CRC must fill
    // exactly the length the component was set up for.
    sigmd_assert(c->l1_post_bits == (idx + 32));
    dvbt2_l1_reserved_bits(c, c->l1_post_bits, true);
    const t2_in_copy& c0 = f->copy[0];
    dvbt2_mod_frame_params fp{};
    fp.frame_idx = c0.frame_idx;
    fp.subslice_interval = c0.subslice_interval;
    fp.type2_start = c0.type2_start;
    fp.rf_shift = c0.start_rf;
    fp.bias_cells = f->bias_cells;
    fp.plp_frames = c0.plp.get();
    for (int a = 0; a < c->n_aux; ++a)
        if (c->extra.aux[a].type == 0) {
            // aux_dyn holds 48 bits: the top 8 are the frame index, the next 22 the start cell.
            fp.aux_start = static_cast<int32_t>((c0.aux_dyn[a] >> 18) & 0x3FFFFF);
            fp.aux_frame = static_cast<int32_t>((c0.aux_dyn[a] >> 40) & 0xFF);
            break;
        }
    fp.l1_pre = c->l1_pre;
    fp.l1_post = c->l1_post.get();
    // Output timing is set at the first frame of a superframe, unless seconds or subseconds are
    // all ones, which marks a null timestamp. A tick is 1 / fs.num seconds and a sample fs.den
    // ticks: at 64000000/7, 10 s and 64 subseconds give 640000064. Zero seconds means a relative
    // time, so subseconds stand alone.
    if (c0.frame_idx == 0 && f->ts_seconds != 0xFFFFFFFFFFull && f->ts_subseconds != 0x7FFFFFF) {
        frac64 fs;
        dvbt2_sample_rate(&fs, f->ts_bandwidth);
        sigmd_output_timing& t = s->out.timing;
        t.units_per_sample = static_cast<int32_t>(fs.den);
        t.modulus = static_cast<uint32_t>(fs.num);
        if (f->ts_seconds == 0) {
            t.mode = 1;
            t.time = f->ts_subseconds;
            t.extra = 0xFFFF;
        } else {
            t.mode = 2;
            t.time = f->ts_seconds * static_cast<uint64_t>(fs.num) + f->ts_subseconds;
            t.extra = static_cast<uint16_t>(f->ts_utco);
        }
    }
    dvbt2_mod_set_frame_params(c->backend.get(), &fp);
    for (int k = 0; k < c->num_plps; ++k) {
        t2_enc_plp* q = &c->plps[k];
        // An interleaving frame's blocks are handed over once, at its first T2 frame. With first
        // frame 0, interval 2 and P_I 2, frame 0 has phase 0 and passes them; frame 2 has phase 1
        // and is skipped.
        if (!carried(q, c0.frame_idx) || if_phase(q, c0.frame_idx) != 0)
            continue;
        for (int i = 0; i < c0.plp[k].num_blocks; ++i) {
            uint8_t* bb = f->bb.get() + plp_bb_offset(c, k) + int64_t(i) * q->kbch_bytes;
            // Signalled blocks that did not arrive go out as zeros, so the number modulated
            // matches the L1.
            if (i >= f->stored[k])
                std::memset(bb, 0, static_cast<size_t>(q->kbch_bytes));
            plp_modulate_bbframe(q, bb, i == 0);
        }
    }
    frame_output(c);
}

// Marks f complete, drops what can no longer be completed, lines the components up and then sends
// all that is due. An early return keeps the entries for the next call.
void in_prepare(t2_enc_component* c, t2_in_frame* f)
{
    t2_enc_instance* s = c->inst;
    f->complete = 1;
    while (c->num_entries && c->entries[0].get() != f && !c->entries[0]->complete)
        in_remove(c, 0);
    // i stays put after a removal because the next entry has moved into its place.
    for (int i = 0; i < c->num_entries && c->entries[i].get() != f;)
        if (!c->entries[i]->complete)
            in_remove(c, i);
        else
            ++i;
    for (int i = 0; i < s->num_components; ++i)
        if (!s->comp[i]->configured)
            return;
    if (s->num_components > 1 && !s->ts_synced) {
        for (int i = 0; i < s->num_components; ++i) {
            const t2_enc_component* k = s->comp[i].get();
            // Each component needs a real timestamp, and at the same bandwidth, or the tick counts
            // below could not be compared.
            if (!k->ts_received || k->ts_seconds == 0xFFFFFFFFFFull || k->ts_subseconds == 0x7FFFFFF ||
                k->ts_bandwidth != s->comp[0]->ts_bandwidth)
                return;
        }
        frac64 fs;
        dvbt2_sample_rate(&fs, s->comp[0]->ts_bandwidth);
        const auto ticks = [&](const t2_enc_component* k) {
            return static_cast<int64_t>(k->ts_seconds) * fs.num + k->ts_subseconds;
        };
        const int64_t t0 = ticks(s->comp[0].get());
        s->comp[0]->fef_pos = 0;
        for (int i = 1; i < s->num_components; ++i) {
            t2_enc_component* k = s->comp[i].get();
            const int64_t diff = ticks(k) - t0;
            // Ticks to samples, rounded to the nearest: with den 7, a difference of 18 gives (18 +
            // 3) / 7 = 3 and -18 gives -3. A component that starts 3 samples later than the first
            // is placed 3 samples before the end of its period.
            const int64_t q = (diff >= 0 ? diff + fs.den / 2 : diff - fs.den / 2) / fs.den;
            k->fef_pos = pmod(-q, k->fef_period);
        }
        s->ts_synced = 1;
    }
    for (int i = 0; i < s->num_components; ++i) {
        t2_enc_component* k = s->comp[i].get();
        if (k->aligned)
            continue;
        // Output begins at a complete frame 0 of a superframe, and everything before it is
        // dropped. This can free f itself, so f must not be used from here on.
        while (k->num_entries &&
               !(k->entries[0]->complete && k->entries[0]->kind == 0 && k->entries[0]->frame_idx == 0))
            in_remove(k, 0);
        if (!k->num_entries)
            return;
        k->aligned = 1;
    }
    for (;;) {
        int index;
        int64_t offset, span;
        pick_component(s, &index, &offset, &span);
        t2_enc_component* k = s->comp[index].get();
        // Stops when the component whose turn it is has nothing complete, even if another has, so
        // that the components stay in time order.
        if (!k->num_entries || !k->entries[0]->complete)
            return;
        t2_in_frame* head = k->entries[0].get();
        if (span > 0) {
            // The default request fills the gap when the head entry is not a FEF part.
            dvbt2_fef_request req = {2, 1, 0};
            if (head->kind == 1)
                req = {head->s1, head->s2, head->content};
            fef_generate(k->backend.get(), &req, static_cast<int>(offset), static_cast<int>(span));
            advance_positions(s, span);
            // The head stays in the list, since one FEF part may be filled in several spans. It is
            // removed below once no span is left.
            continue;
        }
        if (head->kind == 0)
            in_modulate(k, head);
        in_remove(k, 0);
    }
}

}  // namespace t2_enc
