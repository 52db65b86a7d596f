/*
 * Assembles each signal's 204-byte packets into multiplex frames and releases the frames of the
 * signals together. isdbt_bts_packet first waits for a configuration packet that parses, then for
 * a frame-start flag, and from there sorts packets into layer slots and the AC buffer until the
 * announced count is reached. The packet that completes the last open frame runs finish_frames for
 * the whole modulator; a signal that is done earlier gets -1 until then. A configuration packet
 * received during one frame sizes and configures the next, passing through announced into current.
 */
#include "isdbt/isdbt_bts.h"

#include <cstring>

#include "core/utils.h"
#include "isdbt/isdbt_ofdm.h"

namespace {

// Most significant bit first: first = 33, n = 4 reads bits 6..3 of base[4].
int bit_field(const uint8_t* base, int first, int n)
{
    int v = 0;
    for (int i = first; i < first + n; ++i)
        v = v << 1 | (base[i >> 3] >> (7 - (i & 7)) & 1);
    return v;
}

bool same_config(const isdbt_layer_config& a, const isdbt_layer_config& b)
{
    if (a.system_type != b.system_type || a.mode != b.mode || a.guard_interval != b.guard_interval)
        return false;
    if (a.system_type == 0 && (a.partial_reception != 0) != (b.partial_reception != 0))
        return false;
    for (int l = 0; l < 3; ++l) {
        const isdbt_layer_params &x = a.layer[l], &y = b.layer[l];
        if (x.segments != y.segments)
            return false;
        // A layer without segments matches whatever its other fields hold, so changes there force
        // no new setup.
        if (x.segments && (x.modulation != y.modulation || x.code_rate != y.code_rate || x.interleave != y.interleave))
            return false;
    }
    return true;
}

void append_ac(isdbt_bts* b, const uint8_t* from, int n)
{
    // Excess bytes are dropped, which keeps ac_fill within ac_capacity and the padding length in
    // finish_frames non-negative.
    const int free = b->ac_capacity - b->ac_fill;
    if (n > free)
        n = free;
    if (n > 0) {
        std::memcpy(b->ac + b->ac_fill, from, static_cast<size_t>(n));
        b->ac_fill += n;
    }
}

void start_frame(isdbt_bts* b)
{
    const isdbt_announced& a = b->announced;
    b->frame_tsps = a.info.mux_frame_tsps;
    // Layers lie back to back in slots: counts of 10, 20 and 5 give first = 0, 10, 30.
    int first = 0;
    for (int l = 0; l < 3; ++l) {
        b->first[l] = first;
        b->per_frame[l] = a.info.layer_tsps[l];
        b->received[l] = 0;
        b->fed[l] = 0;
        first += b->per_frame[l];
    }
    b->ac_capacity = a.info.ac_bytes;
    b->ac_fill = 0;
    b->iip_seen = 0;
}

// Every signal's frame is complete: close them, apply configuration changes and feed
// the layers.
void finish_frames(isdbt_mod* m)
{
    static const uint8_t kNull[4] = {0x47, 0x1F, 0xFF, 0x10};
    bool changed = false;
    for (int k = 0; k < m->signal_count; ++k) {
        isdbt_signal* s = &m->signals[k];
        isdbt_bts* b = &s->bts;
        std::memset(b->ac + b->ac_fill, 0xFF, static_cast<size_t>(b->ac_capacity - b->ac_fill));
        // Missing TSPs become null packets, so each layer has exactly per_frame TSPs to feed.
        for (int l = 0; l < 3; ++l)
            for (; b->received[l] < b->per_frame[l]; ++b->received[l]) {
                uint8_t* slot = b->slots.get() + (b->first[l] + b->received[l]) * 188;
                std::memset(slot, 0, 188);
                std::memcpy(slot, kNull, 4);
            }
        if (!b->has_current || !same_config(b->announced.config, b->current.config))
            changed = true;
        b->current = b->announced;
        b->has_current = 1;
        std::memcpy(s->ac_next, b->ac, static_cast<size_t>(b->ac_capacity));
        std::memcpy(s->tmcc_info, b->current.tmcc, 102);
        // Parsed into a temporary, because out->info is handed on for filling before the parse can
        // still fail; after a failure the old announcement stays in force.
        isdbt_announced next;
        if (b->iip_seen && isdbt_parse_iip(&next, b->iip, s->segments, m->p.fft_size_index) == 0)
            b->announced = next;
    }
    bool ok = true;
    if (changed) {
        const isdbt_layer_config& c0 = m->signals[0].bts.current.config;
        ok = isdbt_ofdm_setup(m, c0.mode, c0.guard_interval) == 0;
        for (int k = 0; ok && k < m->signal_count; ++k)
            ok = isdbt_setup_layers(&m->signals[k], &m->signals[k].bts.current.config) == 0;
        if (!ok)  // the next complete frame tries again
            for (int k = 0; k < m->signal_count; ++k)
                m->signals[k].bts.has_current = 0;
    }
    // A layer's refusal may clear once another has advanced, so passes repeat until one takes
    // nothing. After a failed setup nothing is fed.
    for (bool progress = ok; progress;) {
        progress = false;
        for (int k = 0; k < m->signal_count; ++k) {
            isdbt_bts* b = &m->signals[k].bts;
            for (int l = 0; l < 3; ++l)
                while (b->fed[l] < b->received[l] &&
                       isdbt_modulate_tsp(&m->signals[k], l, b->slots.get() + (b->first[l] + b->fed[l]) * 188) == 0) {
                    ++b->fed[l];
                    progress = true;
                }
        }
    }
    // Only now can signals that were refused with -1 start their next frame.
    for (int k = 0; k < m->signal_count; ++k)
        m->signals[k].bts.count = 0;
}

}  // namespace

int isdbt_parse_iip(isdbt_announced* out, const uint8_t* tsp, int signal_segments, int fft_index)
{
    isdbt_layer_config c{};
    const uint8_t* bits = tsp + 6;  // bit 0: the most significant bit of byte 6
    c.mode = tsp[7] >> 6;
    c.guard_interval = tsp[7] >> 4 & 3;
    const int system = tsp[8] >> 6;
    if (c.mode == 0 || system > 1)
        return -1;
    c.partial_reception = tsp[8] & 1;
    int held = 0;
    for (int l = 0; l < 3; ++l) {
        isdbt_layer_params& lp = c.layer[l];
        const int at = 24 + 13 * l;
        lp.modulation = bit_field(bits, at, 3);
        lp.code_rate = bit_field(bits, at + 3, 3);
        lp.interleave = bit_field(bits, at + 6, 3);
        lp.segments = bit_field(bits, at + 9, 4);
        // Once earlier layers fill the signal, later ones count as unused: with 13 segments and 13
        // in layer 0, layers 1 and 2 get 0.
        if (lp.segments == 15 || held >= signal_segments)
            lp.segments = 0;
        held += lp.segments;
    }
    c.system_type = system == 0 ? 0 : c.layer[1].segments ? 2 : 1;
    if (isdbt_compute_frame_info(&out->info, &c, fft_index) != 0)
        return -1;
    out->config = c;
    for (int i = 0; i < 102; ++i)
        out->tmcc[i] = static_cast<uint8_t>(bit_field(bits, 16 + i, 1));
    return 0;
}

int isdbt_bts_packet(void* opaque, int, const uint8_t* tsp)
{
    isdbt_signal* s = static_cast<isdbt_signal*>(opaque);
    isdbt_mod* m = s->mod;
    isdbt_bts* b = &s->bts;
    const int indicator = tsp[189] >> 4;
    // The packet that configures the signal is not counted; a frame starts at a later flagged
    // packet.
    if (!b->configured) {
        if (indicator == 8 && isdbt_parse_iip(&b->announced, tsp, s->segments, m->p.fft_size_index) == 0)
            b->configured = 1;
        return 0;
    }
    // The second test keeps the initial 0 == 0 from looking like a finished frame.
    if (b->count == b->frame_tsps && b->count)
        return -1;
    if (b->count == 0) {
        if (!(tsp[188] >> 1 & 1))
            return 0;
        start_frame(b);
    }
    if (indicator >= 1 && indicator <= 3) {
        const int l = indicator - 1;
        if (b->received[l] < b->per_frame[l])
            std::memcpy(b->slots.get() + (b->first[l] + b->received[l]++) * 188, tsp, 188);
    } else if (indicator == 4) {
        // The length is capped at 180 so the copy ends within the first 188 bytes.
        append_ac(b, tsp + 8, tsp[7] < 180 ? tsp[7] : 180);
    } else if (indicator == 8) {
        std::memcpy(b->iip, tsp, 204);
        b->iip_seen = 1;
    }
    // AC bytes may ride on a packet of any kind: 0x60 in byte 190 gives 3 + 1 = 4 bytes from 192.
    if (!(tsp[190] & 0x80))
        append_ac(b, tsp + 192, (tsp[190] >> 5 & 3) + 1);
    // Dropped packets count too, so frame length depends on position, not content.
    if (++b->count < b->frame_tsps)
        return 0;
    for (int k = 0; k < m->signal_count; ++k) {
        const isdbt_bts& o = m->signals[k].bts;
        if (!o.configured || o.count < o.frame_tsps || !o.frame_tsps)
            return 0;
    }
    finish_frames(m);
    return 0;
}
