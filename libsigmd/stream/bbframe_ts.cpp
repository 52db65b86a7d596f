/*
 * Turns received baseband frames back into 188-byte transport stream packets and hands them to a
 * callback. bbframe_ts_decode checks the frame header, joins packets that span frames and passes
 * the finished ones to emit, which delivers them at once or, when a ring and ISSY are in use,
 * queues them. The queue holds packets until a timing reference and enough ISCR values have
 * arrived to work out the packet rate. Two ring decoders can be linked as data and common stream;
 * they then reach each other through data_dec and common_dec, and common packets take the place of
 * nulls in the data stream.
 */
#include "stream/bbframe_ts.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "fec/crc.h"

namespace {

constexpr int kRingEntries = 6000;
constexpr int kEntryBytes = 192;  // 187 TS bytes, DNP, 3 ISSY bytes, error flag
constexpr int kEntryDnp = 187;
constexpr int kEntryIssy = 188;
constexpr int kEntryError = 191;

const uint8_t kNullPacket[188] = {0x47, 0x1F, 0xFF, 0x10};

// A 64-bit count in two 32-bit words, low word first; the unsigned wrap to zero is the carry.
inline void count_up(uint32_t c[2])
{
    if (++c[0] == 0)
        ++c[1];
}

// x modulo 2^w as a signed w-bit number.
inline int64_t bbframe_ts_sign_extend(int64_t x, int w)
{
    // The mask lets a difference of two wrapping counters come out right: with w = 15, 5 - 32765 =
    // -32760 becomes 8, and 32765 - 5 = 32760 becomes -8. This holds while the true distance is
    // below half the counter range.
    const int64_t m = int64_t{1} << w;
    int64_t v = x & (m - 1);
    return v >= m / 2 ? v - m : v;
}

// Nearest integer of a value first rounded to single precision, ties to even;
// far-off values (from absurd ISCRs) saturate instead of overflowing.
inline int64_t nearest(double v)
{
    const float f = static_cast<float>(v);
    // Written as a negated range test so that NaN also lands here instead of reaching the integer
    // cast.
    if (!(f > -1e15f && f < 1e15f))
        return f > 0 ? INT64_C(1000000000000000) : -INT64_C(1000000000000000);
    return static_cast<int64_t>(std::nearbyint(f));
}

// ISCR carried by an entry's ISSY: a 15- or 22-bit value, or false.
inline bool entry_iscr(const uint8_t* e, int64_t* value, int* width)
{
    const uint8_t* issy = e + kEntryIssy;
    const unsigned b = issy[0];
    // The lead byte tells the forms apart: below 0x80 a 15-bit ISCR in two bytes, 0x80 to 0xBF a
    // 22-bit one in three. From 0xC0 up come the other ISSY codes and the 0xFF filler, which hold
    // no ISCR.
    if (b < 0x80) {
        *value = (b & 0x7F) << 8 | issy[1];
        *width = 15;
        return true;
    }
    if (b < 0xC0) {
        *value = (b & 0x3F) << 16 | issy[1] << 8 | issy[2];
        *width = 22;
        return true;
    }
    return false;
}

} // namespace

// State of one decoder. It owns ring_mem; the two partner pointers are plain references that
// bbframe_ts_unlink takes back on both sides.
struct bbframe_ts {
    // Partial packet, carried from frame to frame.
    int partial_valid;
    uint8_t partial[192];
    // Zero together with partial_valid means that the last data field ended exactly on a packet
    // boundary.
    int partial_bits;
    int partial_damaged;  // some of its bits came from a frame that failed FEC

    // Until this is set, frames that failed FEC are refused and a bad header empties the ring.
    int started;
    bbframe_ts_stats stats;
    uint8_t header_issy[3];
    // Set while the header ISSY still waits for the first packet that starts in its frame.
    int header_issy_pending;
    int ring;
    int c2_rules;

    uint8_t* ring_mem;
    // count is in entries, not output packets: an entry with a DNP of 3 yields four packets.
    int write_index, count, read_index;

    // Timing.
    int tto_seen, bufstat_seen, bufs_seen, aligned;
    // Output packets, deleted nulls included, still to be taken off this ring without pairing; the
    // rest carries over when the ring runs empty.
    int64_t skip;
    int skip_to_output;
    double packets_per_tick;

    // Merge with a common PLP.
    int64_t last_iscr;  // -1: none
    int last_width;
    // Output packets taken from the data ring since the one that carried last_iscr.
    int64_t since;
    bbframe_ts* data_dec;    // self when unlinked
    bbframe_ts* common_dec;  // null when unlinked

    void* user;
    int stream_id;
    bbframe_ts_packet_cb packet_cb;
    void* rate_user;
    bbframe_ts_rate_cb rate_cb;

    // The frame being decoded.
    int frame_nm, frame_damaged, npd, issy_len, upl;
};

namespace {

void deliver(bbframe_ts* d, const uint8_t* packet, int error)
{
    if (d->packet_cb)
        d->packet_cb(d->user, d->stream_id, packet, 188, error, nullptr);
}

// Forgets queue and timing together, so a new timing reference is needed before packets are
// counted again. The partial packet and the statistics stay.
void clear_ring(bbframe_ts* d)
{
    d->write_index = d->read_index = d->count = 0;
    d->tto_seen = d->bufstat_seen = d->bufs_seen = 0;
    d->skip = 0;
    d->skip_to_output = 0;
    d->aligned = 0;
    d->started = 0;
    d->last_iscr = -1;
    d->last_width = 0;
    d->since = 0;
}

// Works from either partner and clears both, so that neither stays aligned to a ring that has been
// emptied.
void ring_reset(bbframe_ts* d)
{
    bbframe_ts* data = d->data_dec;
    bbframe_ts* common = d->common_dec;
    clear_ring(data);
    if (common && common != data)
        clear_ring(common);
}

uint8_t* ring_head(bbframe_ts* d)
{
    return d->ring_mem + static_cast<size_t>(d->read_index) * kEntryBytes;
}

// Takes the next packet of the ring: a pending null packet, else the entry.
void pop(bbframe_ts* d, uint8_t* packet, int* error)
{
    // The caller must make sure that count is above zero.
    uint8_t* e = ring_head(d);
    if (e[kEntryDnp]) {
        // Counted down in place: the entry stays at the head until its nulls are out, so count and
        // read_index do not move here.
        --e[kEntryDnp];
        std::memcpy(packet, kNullPacket, 188);
        *error = 0;
        return;
    }
    packet[0] = 0x47;
    std::memcpy(packet + 1, e, 187);
    *error = e[kEntryError];
    d->read_index = (d->read_index + 1) % kRingEntries;
    --d->count;
}

// Up to n (value, output position) pairs of ring entries carrying an ISCR.
int scan_iscr(bbframe_ts* d, int* width, int64_t* values, int64_t* positions, int n)
{
    int found = 0;
    int64_t pos = 0;
    for (int i = 0; i < d->count && found < n; ++i) {
        const uint8_t* e = d->ring_mem + static_cast<size_t>((d->read_index + i) % kRingEntries) * kEntryBytes;
        // Positions count output packets from the ring head, so the nulls still pending before an
        // entry push it back: DNP values 2 and 0 put two entries at positions 2 and 3.
        pos += e[kEntryDnp];
        int64_t v;
        int w;
        if (entry_iscr(e, &v, &w)) {
            values[found] = v;
            positions[found] = pos;
            *width = w;
            ++found;
        }
        ++pos;
    }
    return found;
}

void skip_packets(bbframe_ts* d)
{
    uint8_t packet[188];
    // If the ring empties first, the remaining skip waits for later packets. A ring with a skip
    // left is thus empty, which keeps the pairing loop in merge_schedule from running too early.
    while (d->skip > 0 && d->count > 0) {
        int error;
        pop(d, packet, &error);
        --d->skip;
        if (d->skip_to_output)
            deliver(d, packet, error);
    }
}

void set_skip(bbframe_ts* d, int64_t n, int to_output)
{
    d->skip = n;
    d->skip_to_output = to_output;
}

void unlinked_schedule(bbframe_ts* d)
{
    // Packets are held back until two ISCRs have given the rate; after that the ring is drained on
    // every call.
    if (!d->aligned) {
        int w = 0;
        int64_t v[2], q[2];
        if (scan_iscr(d, &w, v, q, 2) < 2)
            return;
        // The mask handles a counter wrap: 15-bit values 32760 then 8 give 16 ticks. A difference
        // of zero would make the division below meaningless, so it starts the queue over.
        const int64_t dv = (v[1] - v[0]) & ((int64_t{1} << w) - 1);
        if (dv == 0) {
            ring_reset(d);
            return;
        }
        if (!d->started) {
            d->packets_per_tick = static_cast<double>(q[1] - q[0]) / static_cast<double>(dv);
            if (d->rate_cb)
                d->rate_cb(d->rate_user, 1, d->packets_per_tick, 0);
            d->started = 1;
        }
        d->aligned = 1;
    }
    uint8_t packet[188];
    while (d->count > 0) {
        int error;
        pop(d, packet, &error);
        deliver(d, packet, error);
    }
}

void merge_schedule(bbframe_ts* dd, bbframe_ts* cc)
{
    // First alignment: the data ring needs two ISCRs for the rate, the common ring one for its
    // position against the data.
    if (!cc->aligned) {
        int wd = 0, wc = 0;
        int64_t dv[2], dq[2], cv[1], cr[1];
        if (scan_iscr(dd, &wd, dv, dq, 2) < 2 || scan_iscr(cc, &wc, cv, cr, 1) < 1)
            return;
        // A 15-bit and a 22-bit ISCR can be compared in their low 15 bits only.
        const int w = std::min(wd, wc);
        const int64_t step = (dv[1] - dv[0]) & ((int64_t{1} << w) - 1);
        if (dv[0] == dv[1] || step == 0) {
            ring_reset(dd);
            return;
        }
        const double rate = static_cast<double>(dq[1] - dq[0]) / static_cast<double>(step);
        // The data position that matches the head of the common ring. With data ISCRs 1000 and
        // 1020 at positions 0 and 10 the rate is 0.5; a common ISCR of 1010 at position 2 gives 10
        // * 0.5 + 0 - 2 = 3, so three data packets are skipped. A negative result skips common
        // packets instead.
        const int64_t offset =
            nearest(static_cast<double>(bbframe_ts_sign_extend(cv[0] - dv[0], w)) * rate + static_cast<double>(dq[0] - cr[0]));
        if (!dd->started) {
            dd->packets_per_tick = cc->packets_per_tick = rate;
            if (dd->rate_cb)
                dd->rate_cb(dd->rate_user, 1, rate, 0);
            dd->started = cc->started = 1;
        }
        if (offset > 0)
            set_skip(dd, offset, 0);
        else if (offset < 0)
            set_skip(cc, -offset, 0);
        dd->aligned = cc->aligned = 1;
    } else if (!dd->aligned) {
        // The data PLP joins a common PLP that is already running.
        uint8_t packet[188];
        for (;;) {
            if (cc->count == 0)
                return;
            const uint8_t* head = ring_head(cc);
            int64_t c, d, q;
            int wc, wd = 0;
            // The common head must carry the ISCR itself with no nulls pending before it. Its
            // position is then 0, and the offset needs no term for it.
            if (!head[kEntryDnp] && entry_iscr(head, &c, &wc) && scan_iscr(dd, &wd, &d, &q, 1) == 1) {
                const int w = std::min(wc, wd);
                const int64_t offset =
                    nearest(static_cast<double>(bbframe_ts_sign_extend(c - d, w)) * cc->packets_per_tick + static_cast<double>(q));
                if (offset > 0)
                    set_skip(dd, offset, 0);
                else if (offset < 0)
                    set_skip(cc, -offset, 1);
                dd->last_iscr = -1;
                dd->aligned = 1;
                break;
            }
            // Without a pair of ISCRs to compare, the common packet goes straight out through the
            // data decoder, so the running stream is not held up.
            int error;
            pop(cc, packet, &error);
            deliver(dd, packet, error);
        }
    }

    skip_packets(dd);
    skip_packets(cc);
    uint8_t pd[188], pc[188];
    while (dd->count > 0 && cc->count > 0) {
        int64_t current, next, v;
        int w;
        const uint8_t* dh = ring_head(dd);
        if (!dh[kEntryDnp] && entry_iscr(dh, &v, &w)) {
            // A data ISCR restarts the count, so a rounding error in the rate cannot build up
            // beyond the distance between two ISCRs.
            dd->last_iscr = v;
            dd->last_width = w;
            current = 0;
            next = 1;
        } else {
            current = dd->since;
            next = current + 1;
        }
        const uint8_t* ch = ring_head(cc);
        dd->since = next;
        if (!ch[kEntryDnp] && dd->last_iscr != -1 && entry_iscr(ch, &v, &w)) {
            const int width = std::min(dd->last_width, w);
            // Packets expected from the ISCR difference less packets counted. At rate 0.5, a last
            // data ISCR of 1000 and three packets since, a common ISCR of 1006 gives 0; 1010 gives
            // 2 and means that the streams have slipped.
            const double drift =
                static_cast<double>(bbframe_ts_sign_extend(v - dd->last_iscr, width)) * cc->packets_per_tick - static_cast<double>(current);
            if (nearest(drift) != 0) {
                // The rings and the started flags are kept, so the next queued packet tries a new
                // alignment on what is already there, without a second rate report.
                dd->aligned = cc->aligned = 0;
                dd->last_iscr = -1;
                count_up(dd->stats.alignment_losses);
                return;
            }
        }
        int ed, ec;
        pop(dd, pd, &ed);
        pop(cc, pc, &ec);
        // PID 0x1FFF marks a null packet. If the data packet is not null, the common packet popped
        // with it is dropped, since one slot carries one packet.
        const bool data_is_null = (pd[1] & 0x1F) == 0x1F && pd[2] == 0xFF;
        if (data_is_null)
            deliver(dd, pc, ec);
        else
            deliver(dd, pd, ed);
    }
}

// Takes the buffer and timing codes out of an ISSY field. ISCR values fall through to the default,
// as entry_iscr reads them later from the ring.
void read_issy(bbframe_ts* d, const uint8_t* issy)
{
    const unsigned b = issy[0];
    if (b == 0xFF)
        return;
    const int32_t field = static_cast<int32_t>((b & 3) << 8 | issy[1]);
    switch (b & 0xF0) {
    case 0xC0: {  // BUFS
        static const int32_t unit[4] = {1, 1024, 1 << 20, 8192};
        // A 10-bit value times its unit: bytes 0xC5 0x40 give 320 * 1024 = 327680 bits. The
        // largest product, 1023 * 2^20, still fits 32 bits.
        d->stats.bufs = field * unit[(b >> 2) & 3];
        d->bufs_seen = 1;
        break;
    }
    case 0xD0: {  // TTO
        if (d->c2_rules)
            break;
        const int e = static_cast<int>((b & 0x0F) << 1 | (issy[1] >> 7));
        const int64_t m = (issy[1] & 0x7F) << 8 | issy[2];
        // The mantissa has 8 fraction bits, so the value is m * 2^(e - 8), rounded up when bits
        // are lost: e = 6 and m = 261 give (261 + 3) >> 2 = 66.
        int64_t tto = e >= 8 ? m << (e - 8) : (m + (int64_t{1} << (8 - e)) - 1) >> (8 - e);
        d->stats.tto = static_cast<int32_t>(std::min<int64_t>(tto, INT32_MAX));  // the field reaches 2^38
        d->tto_seen = 1;
        break;
    }
    case 0xE0: {  // BUFSTAT
        if (!d->c2_rules)
            break;
        const int u = (b >> 2) & 3;
        // Unit 3 counts in 1/1024 of BUFS, so BUFS must have been seen since the last ring clear.
        // With BUFS at 2097152, a field of 512 means 1048576 bits.
        if (u == 3) {
            if (!d->bufs_seen || d->stats.bufs < 1024)
                break;
            d->stats.bufstat = field * (d->stats.bufs >> 10);
        } else {
            static const int32_t unit[3] = {1, 1024, 1 << 20};
            d->stats.bufstat = field * unit[u];
        }
        d->bufstat_seen = 1;
        break;
    }
    default:
        break;
    }
}

void queue_packet(bbframe_ts* d, const uint8_t* framed, int damaged)
{
    // A full ring means that alignment did not come about in time; both partners start over and
    // this packet is lost.
    if (d->count >= kRingEntries) {
        ring_reset(d);
        return;
    }
    uint8_t* e = d->ring_mem + static_cast<size_t>(d->write_index) * kEntryBytes;
    std::memcpy(e, framed, 187);
    e[kEntryDnp] = d->npd ? framed[187 + d->issy_len] : 0;
    e[kEntryError] = static_cast<uint8_t>(damaged);
    uint8_t* issy = e + kEntryIssy;
    if (!d->frame_nm) {
        // In high-efficiency mode the header holds a single ISSY for the frame. One packet takes
        // it and the others get filler, which yields no ISCR.
        if (d->header_issy_pending) {
            std::memcpy(issy, d->header_issy, 3);
            d->header_issy_pending = 0;
        } else {
            std::memset(issy, 0xFF, 3);
        }
    } else if (crc_calc(dvbs2_crc8_engine, framed, d->upl / 8, 0) != 0) {
        // The packet is still queued, flagged, so that it keeps its place in the output count; its
        // ISSY is replaced by filler because a wrong ISCR would upset the alignment.
        e[kEntryError] = 1;
        count_up(d->stats.packet_crc_errors);
        std::memset(issy, 0xFF, 3);
    } else {
        issy[0] = framed[187];
        issy[1] = framed[188];
        // Zero fills the missing third byte, so read_issy can use one layout for both lengths.
        issy[2] = d->issy_len == 3 ? framed[189] : 0;
    }
    read_issy(d, issy);

    if (!(d->c2_rules ? d->bufstat_seen : d->tto_seen))
        return;  // no timing reference yet: the slot is reused
    d->write_index = (d->write_index + 1) % kRingEntries;
    ++d->count;
    // A packet on either side can complete a pair, so both partners run the same merge.
    if (d->common_dec)
        merge_schedule(d->data_dec, d->common_dec);
    else
        unlinked_schedule(d);
}

// One framed packet: 187 TS bytes, ISSY, DNP, and in normal mode the CRC-8.
void emit(bbframe_ts* d, const uint8_t* framed, int damaged)
{
    if (d->ring && d->stats.issyi) {
        queue_packet(d, framed, damaged);
        return;
    }
    int error = damaged;
    if (d->frame_nm && crc_calc(dvbs2_crc8_engine, framed, d->upl / 8, 0) != 0) {
        error = 1;
        count_up(d->stats.packet_crc_errors);
    }
    // DNP counts the nulls that were removed ahead of this packet, so they go out first.
    if (d->npd)
        for (int i = framed[187 + d->issy_len]; i > 0; --i)
            deliver(d, kNullPacket, 0);
    uint8_t packet[188];
    packet[0] = 0x47;
    std::memcpy(packet + 1, framed, 187);
    deliver(d, packet, error);
}

void drop_partial(bbframe_ts* d)
{
    d->partial_valid = 0;
    d->partial_bits = 0;
    d->partial_damaged = 0;
}

void error_exit(bbframe_ts* d)
{
    // Before output has started, the queued packets are dropped as well, so that the first rate is
    // not measured across a gap.
    if (!d->started && d->ring)
        ring_reset(d);
    drop_partial(d);
}

} // namespace

bbframe_ts* bbframe_ts_init(const bbframe_ts_params* params)
{
    if (!params)
        return nullptr;
    dvbs2_crc8_once();
    if (!dvbs2_crc8_engine)
        return nullptr;
    // The owner calls bbframe_ts_end on the early returns below, and release hands the finished
    // decoder to the caller.
    sigmd::COwned<bbframe_ts, &bbframe_ts_end> owner{static_cast<bbframe_ts*>(sigmd_mallocz(sizeof(bbframe_ts)))};
    bbframe_ts* d = owner.get();
    if (!d)
        return nullptr;
    d->ring = params->ring != 0;
    d->c2_rules = params->c2_rules != 0;
    d->user = params->user;
    d->stream_id = params->stream_id;
    d->packet_cb = params->packet_cb;
    d->rate_user = params->rate_user;
    d->rate_cb = params->rate_cb;
    d->data_dec = d;
    d->common_dec = nullptr;
    d->last_iscr = -1;
    if (d->ring) {
        // Entries are written before they are counted, so the ring needs no clearing.
        d->ring_mem = static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(kRingEntries) * kEntryBytes));
        if (!d->ring_mem)
            return nullptr;
        clear_ring(d);
    }
    return owner.release();
}

void bbframe_ts_end(bbframe_ts* dec)
{
    if (!dec)
        return;
    // Detaches a partner first, which would otherwise keep a pointer to freed memory.
    bbframe_ts_unlink(dec);
    sigmd_free(dec->ring_mem);
    sigmd_free(dec);
}

int bbframe_ts_unlink(bbframe_ts* dec)
{
    bbframe_ts* dd = dec->data_dec;
    bbframe_ts* cc = dec->common_dec;
    // Both sides must name the same pair; an unlinked decoder has no common_dec and ends here with
    // -1.
    if (!cc || cc == dd || dd->common_dec != cc || cc->data_dec != dd || dd->data_dec != dd || cc->common_dec != cc)
        return -1;
    cc->started = dd->started;
    dd->data_dec = dd;
    dd->common_dec = nullptr;
    cc->data_dec = cc;
    cc->common_dec = nullptr;
    return 0;
}

int bbframe_ts_link(bbframe_ts* data_dec, bbframe_ts* common_dec)
{
    if (!data_dec || !common_dec || !data_dec->ring || !common_dec->ring || data_dec == common_dec)
        return -1;
    if (data_dec->common_dec == common_dec && common_dec->data_dec == data_dec && data_dec->data_dec == data_dec &&
        common_dec->common_dec == common_dec)
        return 0;
    // Frees both decoders from earlier partners, so that no third decoder still points at one of
    // them.
    bbframe_ts_unlink(data_dec);
    bbframe_ts_unlink(common_dec);
    data_dec->data_dec = common_dec->data_dec = data_dec;
    data_dec->common_dec = common_dec->common_dec = common_dec;
    if (common_dec->aligned) {
        // The common stream keeps running; the data side starts over.
        const int started = data_dec->started;
        // clear_ring would also wipe started, which is put back so that a running data side does
        // not count as new. The rate is taken from the common side from here on.
        clear_ring(data_dec);
        data_dec->started = started;
        data_dec->packets_per_tick = 0;
    } else {
        ring_reset(data_dec);
    }
    return 0;
}

void bbframe_ts_decode(bbframe_ts* d, const uint8_t* frame, int frame_bytes, int fec_failed)
{
    if (!frame || frame_bytes < 10) {
        count_up(d->stats.framing_errors);
        error_exit(d);
        return;
    }
    // The header CRC-8 is XORed with the mode, so the remainder is the mode itself: 0 normal, 1
    // high efficiency. Other values mean a damaged header.
    const unsigned mode = crc_calc(dvbs2_crc8_engine, frame, 9, 0) ^ frame[9];
    if (mode > 1) {
        count_up(d->stats.header_crc_errors);
        error_exit(d);
        return;
    }
    // A first lock must not rest on doubtful data; once output runs, such frames are used and
    // their packets are flagged.
    if (fec_failed && !d->started) {
        error_exit(d);
        return;
    }
    const int npd = (frame[0] >> 2) & 1;
    const int issyi = (frame[0] >> 3) & 1;
    d->stats.mode = static_cast<int32_t>(mode);
    d->stats.npd = npd;
    d->stats.issyi = issyi;
    if (mode == 1 && issyi) {
        // High-efficiency mode has no use for the UPL and SYNC header fields, and the three ISSY
        // bytes sit in their place.
        d->header_issy[0] = frame[2];
        d->header_issy[1] = frame[3];
        d->header_issy[2] = frame[6];
        d->stats.issy_3 = 1;
    }
    // Kept off until the packet carried over from the last frame is done, as this ISSY belongs to
    // the next one.
    d->header_issy_pending = 0;

    const int dfl = frame[4] << 8 | frame[5];
    if (dfl > 8 * frame_bytes - 80) {
        count_up(d->stats.framing_errors);
        error_exit(d);
        return;
    }
    // An empty frame leaves the partial packet as it is, and the following frame can continue it.
    if (dfl == 0)
        return;
    int syncd = frame[7] << 8 | frame[8];
    if (syncd != 0xFFFF && syncd >= dfl) {
        count_up(d->stats.framing_errors);
        if (syncd > dfl) {
            error_exit(d);
            return;
        }
        syncd = 0xFFFF;  // no packet starts here; the frame only continues one
    }

    int upl, issy_len = 0;
    if (mode == 0) {
        // UPL must match the header flags exactly. The largest case is 187 TS bytes, 3 ISSY, DNP
        // and CRC: 192 bytes, the size of the partial buffer.
        upl = frame[2] << 8 | frame[3];
        if (!issyi && upl == (188 + npd) * 8) {
            issy_len = 0;
        } else if (issyi && upl == (190 + npd) * 8) {
            issy_len = 2;
        } else if (issyi && upl == (191 + npd) * 8) {
            issy_len = 3;
        } else {
            count_up(d->stats.framing_errors);
            error_exit(d);
            return;
        }
        if (issyi)
            d->stats.issy_3 = issy_len == 3;
    } else {
        upl = (187 + npd) * 8;
    }
    d->frame_nm = mode == 0;
    d->frame_damaged = fec_failed != 0;
    d->npd = npd;
    d->issy_len = issy_len;
    d->upl = upl;

    // Without ISSY there is no measured rate to report, so the callback gets the packet length in
    // bytes instead.
    if (!issyi && !d->started) {
        if (d->rate_cb)
            d->rate_cb(d->rate_user, 0, 0.0, upl / 8);
        d->started = 1;
    }

    // A partial packet of a longer packet length than this frame's cannot be
    // completed.
    if (d->partial_valid && d->partial_bits >= upl) {
        // This also keeps the number of bits still wanted above zero in the continuation loop at
        // the end.
        count_up(d->stats.framing_errors);
        drop_partial(d);
    }

    const uint8_t* field = frame + 10;
    int p = -1;
    if (syncd != 0xFFFF) {
        p = syncd;
        if (mode == 0) {
            // SYNCD points at the CRC-8 of the previous packet, which stands where the sync byte
            // was; the packet itself starts 8 bits later. If that is a full length or more, an
            // earlier packet starts one UPL before: SYNCD 1496 with UPL 1504 gives 0.
            p += 8;
            if (p >= upl)
                p -= upl;
        }
        if (p >= dfl)
            p = -1;
    }

    uint8_t framed[192];
    if (p >= 0) {
        if (d->partial_valid && (p > 0 || d->partial_bits > 0)) {
            // The bits carried over and those before the first start must make up exactly one
            // packet: 1000 carried bits with UPL 1504 need p = 504. Otherwise a frame was lost or
            // damaged, and the piece is thrown away.
            if (d->partial_bits + p == upl) {
                bit_copy(d->partial, field, d->partial_bits, 0, p);
                emit(d, d->partial, d->partial_damaged | d->frame_damaged);
            } else {
                count_up(d->stats.framing_errors);
            }
            drop_partial(d);
        }
        if (mode == 1 && issyi)
            d->header_issy_pending = 1;
        for (; p + upl <= dfl; p += upl) {
            bit_copy(framed, field, 0, p, upl);
            emit(d, framed, d->frame_damaged);
        }
        // May be zero bits; the partial is still marked valid, since the boundary is known and the
        // next frame may start a packet at its first bit.
        d->partial_bits = dfl - p;
        bit_copy(d->partial, field, 0, p, d->partial_bits);
        d->partial_valid = 1;
        d->partial_damaged = d->frame_damaged;
        return;
    }

    if (!d->partial_valid)
        return;
    // No packet start is given in this field, so it is cut by length alone, going on from the bits
    // already held.
    for (int q = 0; q < dfl;) {
        const int take = std::min(dfl - q, upl - d->partial_bits);
        bit_copy(d->partial, field, d->partial_bits, q, take);
        d->partial_bits += take;
        d->partial_damaged |= d->frame_damaged;
        q += take;
        if (d->partial_bits == upl) {
            emit(d, d->partial, d->partial_damaged);
            d->partial_bits = 0;
            d->partial_damaged = 0;
        }
    }
}

void bbframe_ts_reset(bbframe_ts* dec)
{
    drop_partial(dec);
    if (dec->ring)
        ring_reset(dec);
    // ring_reset does this for ring decoders; a decoder without a ring needs it here.
    dec->started = 0;
}

void bbframe_ts_get_stats(const bbframe_ts* dec, bbframe_ts_stats* stats)
{
    *stats = dec->stats;
}

void bbframe_ts_reset_stats(bbframe_ts* dec)
{
    // Clears the error counters only; the last signalled mode, flags and buffer values stay
    // readable.
    std::memset(dec->stats.header_crc_errors, 0, sizeof dec->stats.header_crc_errors);
    std::memset(dec->stats.packet_crc_errors, 0, sizeof dec->stats.packet_crc_errors);
    std::memset(dec->stats.framing_errors, 0, sizeof dec->stats.framing_errors);
    std::memset(dec->stats.alignment_losses, 0, sizeof dec->stats.alignment_losses);
}
