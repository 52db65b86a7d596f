// DVB-T2 demodulator's T2-MI output: the received baseband frames, the L1 of every
// frame and a timestamp packet, in the packet order of a T2-MI stream.
#include <algorithm>
#include <cstring>

#include "dvbt2/dvbt2_dec_internal.h"
#include "dvbt2/dvbt2_tables.h"
#include "dvbt2/dvbt2mi_enc.h"

namespace {

// Turns decoded DVB-T2 frames into T2-MI packets. At each frame start the L1 signalling is copied
// into a ring of frame entries, while baseband frames go to the encoder at once and leave their
// in-band signalling in the entry with the same superframe and frame index. At each frame end a
// full ring gives up its oldest entry as timestamp, L1-current and, if needed, L1-future packets,
// so L1 goes out late enough to collect in-band data. The encoder hands finished transport packets
// to the write callback. Opening the output must come first, since it creates the encoder the
// other steps use.
constexpr int kDvbt2DecT2miMaxPayload = 8189;

// Empties an entry for reuse but keeps its in-band array and `num_inband`, which are allocated
// once with the ring. A null `data` afterwards means that no in-band field was received for that
// decoder.
void entry_clear(t2mi_frame_entry& e)
{
    e.post.reset();
    for (int i = 0; i < e.num_inband; ++i) {
        e.inband[i].data.reset();
        e.inband[i].bits = 0;
    }
}

/// Appends a 16-bit bit count and the bits, left-aligned; false past the payload limit.
bool append_field(uint8_t* out, int* bytes, const uint8_t* src, int src_bit, int n)
{
    // The bit count rounds up to whole bytes after the two length bytes: 79 bits need 2 + 10 = 12
    // bytes. The payload limit also keeps `n` within its 16-bit count.
    const int need = 2 + (n + 7) / 8;
    if (*bytes + need > kDvbt2DecT2miMaxPayload)
        return false;
    out[*bytes] = static_cast<uint8_t>(n >> 8);
    out[*bytes + 1] = static_cast<uint8_t>(n);
    // Cleared first so the padding after the last bit is zero and not leftover heap contents.
    std::memset(out + *bytes + 2, 0, static_cast<size_t>((n + 7) / 8));
    if (n > 0)
        bit_copy(out + *bytes + 2, src, 0, src_bit, n);
    *bytes += need;
    return true;
}

// Payload layout: the 21 L1-pre bytes, then three counted fields cut from the one L1-post bit
// string. A field that doesn't fit drops the whole packet, so a truncated one is never sent.
void write_l1_current(dvbt2_demod* s, const t2mi_frame_entry& e)
{
    t2_buf<uint8_t> owned{static_cast<uint8_t*>(sigmd_malloc(kDvbt2DecT2miMaxPayload + 8))};
    uint8_t* payload = owned.get();
    if (!payload)
        return;
    int bytes = 21;
    std::memcpy(payload, e.pre, 21);
    // The extension bits follow the optional next-frame dynamic part, which is skipped here
    // because the L1-future packet carries it. With 200 configurable bits and 175 for each dynamic
    // part, they start at bit 550.
    const int ext_start = e.conf_bits + e.dyn_bits + e.next_dyn_bits;
    const bool ok = append_field(payload, &bytes, e.post.get(), 0, e.conf_bits) &&
                    append_field(payload, &bytes, e.post.get(), e.conf_bits, e.dyn_bits) &&
                    append_field(payload, &bytes, e.post.get(), ext_start, std::max(0, e.post_bits - ext_start));
    if (ok) {
        const uint8_t header[2] = {static_cast<uint8_t>(e.frame_idx), 0};
        t2mi_encode_raw_packet(s->t2mi.get(), 0x10, e.superframe_idx, header, 2, payload, 8 * bytes, 0);
    } else {
        t2_log(s, 8, "T2MI: L1 current packet too big\n");
    }
}

// Payload layout: the next-frame dynamic bits, an empty counted field, a count byte, then a PLP id
// and a counted field for each decoder that has in-band data.
void write_l1_future(dvbt2_demod* s, const t2mi_frame_entry& e)
{
    t2_buf<uint8_t> owned{static_cast<uint8_t*>(sigmd_malloc(kDvbt2DecT2miMaxPayload + 8))};
    uint8_t* payload = owned.get();
    if (!payload)
        return;
    int bytes = 0;
    // The final comparison reserves room for the count byte stored below.
    bool ok = append_field(payload, &bytes, e.post.get(), e.conf_bits + e.dyn_bits, e.next_dyn_bits) &&
              append_field(payload, &bytes, nullptr, 0, 0) && bytes < kDvbt2DecT2miMaxPayload;
    int plps = 0;
    // Counts by pointer, not by length, so a received field of zero bits is still announced and
    // written as an empty field.
    for (int i = 0; i < e.num_inband; ++i)
        plps += e.inband[i].data != nullptr;
    if (ok)
        payload[bytes++] = static_cast<uint8_t>(plps);
    // In-band slots and decoders share the same index, which is how the PLP id is found.
    for (int i = 0; ok && i < e.num_inband && i < s->num_decs; ++i) {
        if (!e.inband[i].data)
            continue;
        ok = bytes < kDvbt2DecT2miMaxPayload;
        if (ok) {
            payload[bytes++] = s->decs[i]->cfg.plp_id;
            ok = append_field(payload, &bytes, e.inband[i].data.get(), 0, e.inband[i].bits);
        }
    }
    if (ok) {
        const uint8_t header[2] = {static_cast<uint8_t>(e.frame_idx), 0};
        t2mi_encode_raw_packet(s->t2mi.get(), 0x11, e.superframe_idx, header, 2, payload, 8 * bytes, 0);
    } else {
        t2_log(s, 8, "T2MI: L1 future packet too big\n");
    }
}

// Encoder callback; `opaque` is the demodulator set at open. Packets are dropped when there is no
// write callback or no open output.
void forward_ts(void* opaque, const uint8_t* packet, int length)
{
    auto* s = static_cast<dvbt2_demod*>(opaque);
    if (s->p.h.write_cb && s->t2mi_out)
        s->p.h.write_cb(s->p.h.opaque, s->t2mi_out->id, packet, length, 0, nullptr);
}

}  // namespace

// Resets the counters with the storage: a null ring must go with zero size and indices, and the
// next frame start then builds a new one.
void t2mi_frame_fifo_free(dvbt2_demod* s)
{
    s->t2mi_fifo.reset();
    s->t2mi_fifo_size = s->t2mi_fifo_count = 0;
    s->t2mi_write = s->t2mi_read = 0;
}

// Only forgets the output record without freeing it, because open also linked it into
// `s->outputs`.
void t2mi_output_close(dvbt2_demod* s)
{
    s->t2mi.reset();
    t2mi_frame_fifo_free(s);
    s->t2mi_out = nullptr;
}

void t2mi_write_frame_start(dvbt2_demod* s, const uint8_t* post_bits, int info_bits)
{
    const dvbt2_l1_pre& pre = s->pre;
    if (s->config_changed || !s->t2mi_fifo) {
        t2mi_frame_fifo_free(s);
        int depth = 1;
        bool inband = false;
        for (int i = 0; i < s->num_decs; ++i) {
            const t2_plp_decoder* d = s->decs[i].get();
            // The ring must span the longest interleaving among the decoders. `p_i` 2 with a frame
            // interval of 3 gives depth 6 and size 7, so frame 0 is sent at the end of frame 6.
            depth = std::max(depth, d->p_i * std::max(1, static_cast<int>(d->cfg.frame_interval)));
            inband |= d->cfg.in_band_a_flag || d->cfg.in_band_b_flag;
        }
        const int size = s->num_decs ? 1 + depth : 2;
        auto fifo = sigmd::MakeArray<t2mi_frame_entry>(static_cast<size_t>(size));
        if (!fifo)
            return;
        for (int i = 0; i < size; ++i) {
            fifo[i].num_inband = s->num_decs;
            fifo[i].inband = sigmd::MakeArray<t2mi_inband>(static_cast<size_t>(std::max(1, s->num_decs)));
            if (!fifo[i].inband)
                return;
        }
        // Installed only once every allocation has succeeded; after a failure the ring stays null
        // and the next frame start tries again.
        s->t2mi_fifo = std::move(fifo);
        s->t2mi_fifo_size = size;
        s->t2mi_future = pre.l1_repetition_flag || pre.num_rf > 1 || inband;
        // the frame period, over a superframe when FEF parts share it
        const int n = s->n, g = dvbt2_guard_samples(n, s->gi);
        const int64_t samples = static_cast<int64_t>(pre.num_data_symbols + s->n_p2) * (n + g) + 2048;
        frac64 rate{};
        dvbt2_sample_rate(&rate, s->bw_code);
        // Frame duration as a fraction of a second, samples divided by sample rate, kept in
        // integers to avoid rounding.
        int64_t num = samples * rate.den, den = rate.num;
        if ((s->s2 & 1) && s->post.fef_interval) {
            const int64_t frames = pre.num_t2_frames;
            // Averages the FEF time over the frames: with 4 frames and an interval of 2, two FEF
            // lengths are added to four frame lengths and the sum is divided by 4.
            num = (frames * samples + static_cast<int64_t>(s->post.fef_length) * (frames / s->post.fef_interval)) *
                  rate.den;
            den = frames * rate.num;
        }
        t2mi_set_frame_duration(s->t2mi.get(), num, den);
        // The denominator test prevents a division by zero when the request gave no rate.
        if (!s->t2mi_no_rate && s->p.h.rate_cb && s->t2mi_rate_den)
            s->p.h.rate_cb(s->p.h.opaque, s->t2mi_out->id,
                           static_cast<double>(s->t2mi_rate_num) / static_cast<double>(s->t2mi_rate_den));
        s->t2mi_first = 1;
    }
    // the frame end drains one entry once the FIFO is full; a frame end lost with the
    // signal (re-acquisition in mid-frame) drops the oldest entry instead
    if (s->t2mi_fifo_count >= s->t2mi_fifo_size) {
        entry_clear(s->t2mi_fifo[s->t2mi_read]);
        s->t2mi_read = (s->t2mi_read + 1) % s->t2mi_fifo_size;
        --s->t2mi_fifo_count;
    }
    t2mi_frame_entry& e = s->t2mi_fifo[s->t2mi_write];
    entry_clear(e);
    e.superframe_idx = s->superframe_idx;
    e.frame_idx = s->frame_idx;
    std::memcpy(e.pre, s->pre_bytes, 21);
    e.post.reset(static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(info_bits + 7) / 8 + 1)));
    if (e.post)
        std::memcpy(e.post.get(), post_bits, static_cast<size_t>(info_bits + 7) / 8);
    e.post_bits = e.post ? info_bits : 0;
    e.conf_bits = s->conf_bits;
    // For two PLPs and no auxiliary streams this is 79 + 96 = 175 bits.
    e.dyn_bits = 79 + 48 * (s->post.num_plp + s->post.num_aux);
    e.next_dyn_bits = pre.l1_repetition_flag ? e.dyn_bits : 0;
    s->t2mi_write = (s->t2mi_write + 1) % s->t2mi_fifo_size;
    ++s->t2mi_fifo_count;
}

// Sends one baseband frame. In the first one of an interleaving frame, in-band signalling is moved
// out into the matching ring entry and its bits in `frame` are zeroed in place, so the caller's
// buffer changes.
void t2mi_write_bbframe(t2_plp_decoder* d, uint8_t* frame, int first, int superframe_idx, int frame_idx)
{
    dvbt2_demod* s = d->owner;
    if (first && (d->cfg.in_band_a_flag || d->cfg.in_band_b_flag)) {
        const int len = t2_inband_length(frame, d->k_bch_bytes, d->cfg.in_band_a_flag, d->cfg.in_band_b_flag, d->p_i);
        if (len < 0) {
            t2_log(s, 8, "T2MI: inconsistent in-band data length for PLP #%d\n", d->cfg.plp_id);
        } else {
            // In-band data follows the 80-bit header and the data field, whose length in bits is
            // big-endian in bytes 4 and 5: 0x01 0x00 gives 80 + 256 = 336.
            const int start = 80 + (frame[4] << 8 | frame[5]);
            int index = -1;
            for (int i = 0; i < s->num_decs; ++i)
                if (s->decs[i].get() == d)
                    index = i;
            for (int k = 0; k < s->t2mi_fifo_count && index >= 0; ++k) {
                t2mi_frame_entry& e = s->t2mi_fifo[(s->t2mi_read + k) % s->t2mi_fifo_size];
                // Both indices must match, since frame numbers repeat in every superframe. Without
                // a match the in-band data is discarded, yet still zeroed in the frame.
                if (e.superframe_idx != superframe_idx || e.frame_idx != frame_idx || index >= e.num_inband)
                    continue;
                t2mi_inband& r = e.inband[index];
                r.data.reset(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(len + 7) / 8 + 1)));
                r.bits = r.data ? len : 0;
                if (r.data && len > 0)
                    bit_copy(r.data.get(), frame, 0, start, len);
                break;
            }
            bit_zero(frame, start, len);
        }
    }
    const uint8_t header[3] = {static_cast<uint8_t>(frame_idx), d->cfg.plp_id,
                               static_cast<uint8_t>(first ? 0x80 : 0)};
    t2mi_encode_raw_packet(s->t2mi.get(), 0x00, superframe_idx, header, 3, frame, 8 * d->k_bch_bytes, 0);
}

// Called at the frame end. The null test matters because a missing ring has count and size both
// zero, which would otherwise compare as full.
void t2mi_write_frame_l1(dvbt2_demod* s)
{
    if (s->t2mi_fifo && s->t2mi_fifo_count == s->t2mi_fifo_size) {
        t2mi_frame_entry& e = s->t2mi_fifo[s->t2mi_read];
        const t2mi_timestamp ts = {0, 0, 0, 0, 0, s->bw_code};
        t2mi_build_packet(s->t2mi.get(), e.superframe_idx, &ts, 0);
        write_l1_current(s, e);
        if (s->t2mi_future)
            write_l1_future(s, e);
        t2mi_frame_end(s->t2mi.get(), s->t2mi_first);
        // Only the first entry sent after a ring rebuild is flagged as first.
        s->t2mi_first = 0;
        entry_clear(e);
        s->t2mi_read = (s->t2mi_read + 1) % s->t2mi_fifo_size;
        --s->t2mi_fifo_count;
    }
    // The superframe index advances after the last frame and wraps from 15 to 0. Queued entries
    // hold their own copy, so they are unaffected.
    if (s->frame_idx + 1 == s->pre.num_t2_frames)
        s->superframe_idx = (s->superframe_idx + 1) & 15;
}

void* dvbt2_demod_t2mi_open(sigmd_demod_instance* s1, int output_id, const dvbt2_t2mi_request* request)
{
    // Must hold before the cast below, which treats the generic instance as a DVB-T2 demodulator.
    sigmd_assert(s1->dc == dvbt2_demodulator);
    auto* s = reinterpret_cast<dvbt2_demod*>(s1);
    if (s->t2mi_out || !request)
        return sigmd_fail_null(request ? SIGMD_E_STREAM : SIGMD_E_NULL, request ? "" : "request",
                               request ? "the T2-MI output is already open" : "null request");
    // 8191 is excluded because transport streams reserve it for null packets.
    if (request->pid < 0 || request->pid > 8190)
        return sigmd_fail_null(SIGMD_E_PARAM, "request.pid", "PID %d: 0..8190", request->pid);
    // the caller chooses its outputs: the one opened by default goes
    sigmd_demod_drop_default_output(s1);
    auto* o = static_cast<dvbt2_output*>(sigmd_mallocz(sizeof(dvbt2_output)));
    if (!o)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the T2-MI output");
    o->id = output_id;
    o->kind = 1;
    t2mi_encoder_settings es{};
    es.opaque = s;
    es.ts_cb = forward_ts;
    es.pid = request->pid;
    es.rate_control = request->no_rate == 0;
    es.rate_num = request->rate_num;
    es.rate_den = request->rate_den;
    s->t2mi.reset(t2mi_encoder_init(&es));
    if (!s->t2mi) {
        sigmd_free(o);
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the T2-MI encoder");
    }
    s->t2mi_no_rate = request->no_rate != 0;
    s->t2mi_rate_num = request->rate_num;
    s->t2mi_rate_den = request->rate_den;
    // Published only after the encoder exists, so a failed open leaves no half-built output in the
    // list.
    s->t2mi_out = o;
    o->next = s->outputs;
    s->outputs = o;
    return o;
}
