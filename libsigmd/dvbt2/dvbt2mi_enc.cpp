/*
 * Wraps T2-MI packets in 188-byte TS packets and takes them out again. The encoder adds header and
 * CRC and packs the bytes end to end through a staging area, so a TS packet can hold several short
 * packets or part of a long one. Ending a frame flushes the rest and, under rate control, pads
 * with null packets to the frame's budget. The decoder is fed by its TS writer, synchronises at a
 * payload unit start and passes on packets whose CRC holds. Set the frame duration before the
 * first rate-controlled frame, and flush before freeing the encoder, which drops staged bytes.
 */
#include "dvbt2/dvbt2mi_enc.h"

#include <algorithm>
#include <cstring>

#include "core/utils.h"
#include "dvbt2/dvbt2_mod.h"
#include "fec/crc.h"

namespace {

constexpr int kHeader = 6;
constexpr int kCrc = 4;

// The MPEG-2 CRC-32 of crc32_bits, from an engine that takes four bytes a step:
// packets are whole bytes, and the CRC is most of the work of both directions.
crc_engine* crc32_engine()
{
    return crc_init(0x04C11DB7, 32);
}

// ---------------------------------------------------------------------------
// Encoder

void send_ts(t2mi_encoder* e)
{
    e->ts[0] = 0x47;
    e->ts[3] = static_cast<uint8_t>((e->ts[3] & 0xF0) | e->cc);
    // The continuity count moves only here; null packets bypass this function and leave it alone.
    e->cc = (e->cc + 1) & 15;
    ++e->frame_packets;
    e->s.ts_cb(e->s.opaque, e->ts, 188);
}

void ts_header(t2mi_encoder* e, bool pusi, int afc)
{
    e->ts[1] = static_cast<uint8_t>((e->s.pid >> 8 & 0x1F) | (pusi ? 0x40 : 0));
    e->ts[2] = static_cast<uint8_t>(e->s.pid);
    e->ts[3] = static_cast<uint8_t>(afc << 4);
}

void packetise(t2mi_encoder* e, const uint8_t* data, int len)
{
    // pointer is the offset in staging of the first T2-MI packet that starts there, -1 if none
    // does. Later starts leave it unchanged, since a TS packet can name just one.
    if (e->pointer < 0)
        e->pointer = e->fill;
    while (len > 0) {
        // A negative pointer at this place means the TS packet that held the start has been sent,
        // so staging is empty and full payloads can go straight from data.
        if (e->pointer < 0 && len >= 183) {
            sigmd_assert(e->fill == 0);
            // 183 bytes are one short of a full payload, and staging would add a pointer where no
            // packet starts. The empty adaptation field takes up the odd byte.
            if (len == 183) {
                ts_header(e, false, 3);
                e->ts[4] = 0;  // adaptation field of length 0
                std::memcpy(e->ts + 5, data, 183);
                data += 183, len -= 183;
            } else {
                ts_header(e, false, 1);
                std::memcpy(e->ts + 4, data, 184);
                data += 184, len -= 184;
            }
            send_ts(e);
            continue;
        }
        // 183 leaves room for the pointer byte. A tail without a start is shorter than that and
        // stays staged until the next packet sets pointer or a flush sends it.
        const int n = std::min(len, 183 - e->fill);
        std::memcpy(e->staging + e->fill, data, static_cast<size_t>(n));
        e->fill += n;
        data += n, len -= n;
        if (e->fill == 183) {
            ts_header(e, true, 1);
            e->ts[4] = static_cast<uint8_t>(e->pointer);
            std::memcpy(e->ts + 5, e->staging, 183);
            send_ts(e);
            e->fill = 0;
            e->pointer = -1;
        }
    }
}

// ---------------------------------------------------------------------------
// Decoder

void event_pair(t2mi_decoder* d, int code, int received, int previous)
{
    if (!d->s.event_cb)
        return;
    const int32_t rec[5] = {0, 0, 0, received, previous};
    d->s.event_cb(d->s.opaque, code, rec);
}

// Total length of the packet being reassembled, known once its header is in.
int packet_length(const t2mi_decoder* d)
{
    return kHeader + kCrc + (((d->buffer[4] << 8 | d->buffer[5]) + 7) >> 3);
}

void completion_check(t2mi_decoder* d)
{
    // The shortest packet, one with no payload, has these 10 bytes, so waiting for them holds
    // nothing back and brings in the length field.
    if (d->fill < kHeader + kCrc)
        return;
    const int len = packet_length(d);
    if (d->fill < len)
        return;
    d->fill = 0;
    // A CRC run over a packet and its own CRC leaves 0 when both are intact. A failed packet does
    // not update last_packet_count, so the next good one can report a count jump as well.
    if (crc_calc(d->crc, d->buffer, len, 0xFFFFFFFF) != 0) {
        if (d->s.event_cb)
            d->s.event_cb(d->s.opaque, T2MI_EVENT_CRC, nullptr);
        return;
    }
    const int count = d->buffer[1];
    // Checked before the stream filter, because the encoder numbers the packets of all streams in
    // one sequence. 255 is followed by 0.
    if (d->last_packet_count >= 0 && count != ((d->last_packet_count + 1) & 0xFF)) {
        ++d->packet_count_errors;
        event_pair(d, T2MI_EVENT_PACKET_COUNT, count, d->last_packet_count);
    }
    d->last_packet_count = count;
    if (d->s.stream_id == -1 || d->s.stream_id == (d->buffer[3] & 7))
        d->s.packet_cb(d->s.opaque, d->buffer, len);
}

int writer_packet(void* opaque, int value, const uint8_t* packet)
{
    return t2mi_decoder_ts_packet(static_cast<t2mi_decoder*>(opaque), value, packet);
}

} // namespace

t2mi_encoder* t2mi_encoder_init(const t2mi_encoder_settings* settings)
{
    if (!settings || !settings->ts_cb)
        return nullptr;
    auto* e = static_cast<t2mi_encoder*>(sigmd_mallocz(sizeof(t2mi_encoder)));
    if (!e)
        return nullptr;
    e->s = *settings;
    // 0 is a valid pointer, a packet at the very start of staging, so "none" has to be -1.
    e->pointer = -1;
    e->crc = crc32_engine();
    if (!e->crc) {
        t2mi_encoder_end(e);
        return nullptr;
    }
    return e;
}

void t2mi_encoder_end(t2mi_encoder* e)
{
    if (!e)
        return;
    crc_end(e->crc);
    sigmd_free(e);
}

int t2mi_set_frame_duration(t2mi_encoder* e, int64_t num, int64_t den)
{
    if (num <= 0 || den <= 0 || e->s.rate_num <= 0 || e->s.rate_den <= 0)
        return -1;
    // Packets per frame: D x rate / 188, with exact wide products.
    frac64 d = {num, den};
    frac64 per_frame;
    frac64_mul2(&per_frame, &d, e->s.rate_num, e->s.rate_den);
    frac64_mul2(&per_frame, &per_frame, 1, 188);
    frac64_reduce(&per_frame);
    // The bound keeps budget_q, and the budget_q + 1 of a longer frame, within 32 bits.
    if (per_frame.num < 0 || per_frame.den <= 0 || per_frame.num / per_frame.den >= (int64_t{1} << 30))
        return -1;
    e->budget_q = static_cast<int32_t>(per_frame.num / per_frame.den);
    e->budget_r = per_frame.num % per_frame.den;
    e->budget_d = per_frame.den;
    // The bytes per second that one TS packet per frame amounts to; t2mi_frame_end multiplies it
    // by the packets sent.
    e->factor = static_cast<float>(188.0 * static_cast<double>(den) / static_cast<double>(num));
    if (e->s.rate_control) {
        e->budget_acc = e->budget_r;
        e->target = e->budget_q;
    }
    return 0;
}

int t2mi_encode_raw_packet(t2mi_encoder* e, int packet_type, int superframe_idx, const uint8_t* header,
                           int header_bytes, const uint8_t* payload, int payload_bits, int stream_id)
{
    if (header_bytes < 0 || payload_bits < 0 || (header_bytes > 0 && !header) || (payload_bits > 0 && !payload))
        return -1;
    // The length field counts bits and has 16 of them. A refused packet leaves before packet_count
    // moves, so the receiver sees no gap.
    const int64_t payload_len = 8 * static_cast<int64_t>(header_bytes) + payload_bits;
    if (payload_len > 0xFFFF) {
        ++e->refused;
        return -1;
    }
    uint8_t* p = e->packet;
    p[0] = static_cast<uint8_t>(packet_type);
    p[1] = e->packet_count++;
    p[2] = static_cast<uint8_t>((superframe_idx & 15) << 4);
    p[3] = static_cast<uint8_t>(stream_id & 7);
    p[4] = static_cast<uint8_t>(payload_len >> 8);
    p[5] = static_cast<uint8_t>(payload_len);
    int at = kHeader;
    if (header_bytes > 0)
        std::memcpy(p + at, header, static_cast<size_t>(header_bytes));
    at += header_bytes;
    const int payload_bytes = (payload_bits + 7) / 8;
    if (payload_bytes > 0)
        std::memcpy(p + at, payload, static_cast<size_t>(payload_bytes));
    at += payload_bytes;
    const uint32_t crc = crc_calc(e->crc, p, at, 0xFFFFFFFF);
    p[at] = static_cast<uint8_t>(crc >> 24);
    p[at + 1] = static_cast<uint8_t>(crc >> 16);
    p[at + 2] = static_cast<uint8_t>(crc >> 8);
    p[at + 3] = static_cast<uint8_t>(crc);
    at += kCrc;
    if (e->s.packet_cb)
        e->s.packet_cb(e->s.opaque, p, at);
    packetise(e, p, at);
    return 0;
}

int t2mi_build_packet(t2mi_encoder* e, int superframe_idx, const t2mi_timestamp* ts, int stream_id)
{
    // The masks are the field widths: 40, 27 and 13 bits, which with the bandwidth byte make 11
    // bytes. Types other than 1 and 2 send all three fields as ones.
    uint64_t seconds = 0, sub = 0, utco = 0;
    if (ts->type == 2) {
        seconds = static_cast<uint64_t>(ts->seconds_hi & 0xFF) << 32 | ts->seconds;
        sub = ts->subseconds & 0x7FFFFFF;
        utco = ts->utco & 0x1FFF;
    } else if (ts->type == 1) {
        sub = ts->subseconds & 0x7FFFFFF;
    } else {
        seconds = 0xFFFFFFFFFFull;
        sub = 0x7FFFFFF;
        utco = 0x1FFF;
    }
    uint8_t b[11];
    b[0] = static_cast<uint8_t>(ts->bandwidth & 0x0F);
    for (int i = 0; i < 5; ++i)
        b[1 + i] = static_cast<uint8_t>(seconds >> (32 - 8 * i));
    const uint64_t tail = sub << 13 | utco;  // 40 bits
    for (int i = 0; i < 5; ++i)
        b[6 + i] = static_cast<uint8_t>(tail >> (32 - 8 * i));
    return t2mi_encode_raw_packet(e, 0x20, superframe_idx, b, 11, nullptr, 0, stream_id);
}

int t2mi_timestamp_advance(t2mi_timestamp* ts, uint64_t n)
{
    if (ts->bandwidth < 0 || ts->bandwidth > 5)
        return -1;
    frac64 fs;
    dvbt2_sample_rate(&fs, ts->bandwidth);
    const auto num = static_cast<uint64_t>(fs.num), den = static_cast<uint64_t>(fs.den);
    // n x den + subseconds needs more than 64 bits; split n into whole seconds of
    // samples and a rest so that every product stays below 2^64.
    const uint64_t whole = n / num;  // num samples are den seconds
    const uint64_t rest = n % num;
    // subseconds counts in units of 1/num second. With num 64000000 and den 7, 10000000 samples
    // from zero give x = 70000000: 1 second and 6000000 subseconds.
    const uint64_t x = rest * den + ts->subseconds;  // below 2^27 x 71 + 2^32
    uint64_t secs = (static_cast<uint64_t>(ts->seconds_hi) << 32 | ts->seconds) + whole * den + x / num;
    ts->subseconds = static_cast<uint32_t>(x % num);
    ts->seconds = static_cast<uint32_t>(secs);
    ts->seconds_hi = static_cast<uint32_t>(secs >> 32);
    return 0;
}

void t2mi_flush_ts_packet(t2mi_encoder* e)
{
    if (e->fill <= 0)
        return;
    const bool pusi = e->pointer >= 0;
    // Size of the adaptation field with its length byte. 100 staged bytes and a pointer give 83:
    // length 82, a flags byte, 81 bytes of 0xFF, and 83 + 1 + 100 fill the 184. Stuffing cannot
    // follow the data, as the decoder reads all payload bytes as packet bytes.
    const int stuffing = 184 - e->fill - (pusi ? 1 : 0);
    ts_header(e, pusi, 3);
    uint8_t* p = e->ts + 4;
    *p++ = static_cast<uint8_t>(stuffing - 1);
    if (stuffing >= 2) {
        *p++ = 0x00;
        std::memset(p, 0xFF, static_cast<size_t>(stuffing - 2));
        p += stuffing - 2;
    }
    if (pusi)
        *p++ = static_cast<uint8_t>(e->pointer);
    std::memcpy(p, e->staging, static_cast<size_t>(e->fill));
    send_ts(e);
    e->fill = 0;
    e->pointer = -1;
}

void t2mi_frame_end(t2mi_encoder* e, int no_padding)
{
    // Flushing first makes the last partial TS packet count towards this frame's rate and budget.
    t2mi_flush_ts_packet(e);
    e->last_rate = static_cast<float>(e->frame_packets) * e->factor;
    if (!e->s.rate_control || no_padding) {
        e->frame_packets = 0;
        return;
    }
    // An overrun is counted but not carried over: the next target is not lowered for it.
    if (e->frame_packets > e->target) {
        ++e->overruns;
    } else {
        static const uint8_t kNull[188] = {0x47, 0x1F, 0xFF, 0x10};
        for (int i = e->frame_packets; i < e->target; ++i)
            e->s.ts_cb(e->s.opaque, kNull, 188);
    }
    e->frame_packets = 0;
    // The fraction of a packet is carried from frame to frame. For 10/3 packets per frame
    // budget_acc starts at 1, goes to 2, then reaches 3 and wraps, so the targets run 3, 3, 4.
    e->budget_acc += e->budget_r;
    e->target = e->budget_q;
    if (e->budget_d > 0 && e->budget_acc >= e->budget_d) {
        e->budget_acc -= e->budget_d;
        e->target = e->budget_q + 1;
    }
}

t2mi_decoder* t2mi_decoder_init(const t2mi_decoder_settings* settings)
{
    if (!settings || !settings->packet_cb)
        return nullptr;
    auto* d = static_cast<t2mi_decoder*>(sigmd_mallocz(sizeof(t2mi_decoder)));
    if (!d)
        return nullptr;
    d->s = *settings;
    // -1 means no earlier value, so the first packet passes without a continuity or count check.
    d->last_cc = -1;
    d->last_packet_count = -1;
    d->writer = ts_writer_init(settings->ts_format, writer_packet, d, 0);
    d->buffer = static_cast<uint8_t*>(sigmd_malloc(T2MI_MAX_PACKET));
    d->crc = crc32_engine();
    if (!d->writer || !d->buffer || !d->crc) {
        t2mi_decoder_end(d);
        return nullptr;
    }
    return d;
}

void t2mi_decoder_end(t2mi_decoder* d)
{
    if (!d)
        return;
    ts_writer_end(d->writer);
    crc_end(d->crc);
    sigmd_free(d->buffer);
    sigmd_free(d);
}

int t2mi_decoder_ts_packet(t2mi_decoder* d, int, const uint8_t* pkt)
{
    // Counted ahead of the PID filter, so that t2mi_estimate_rate measures the whole stream.
    d->bytes += 188;
    const int pid = (pkt[1] & 0x1F) << 8 | pkt[2];
    if ((d->s.pid == -1 && pid == 0x1FFF) || (d->s.pid != -1 && pid != d->s.pid))
        return 0;

    const int cc = pkt[3] & 15;
    const int has_payload = (pkt[3] & 0x10) ? 1 : 0;
    if (d->last_cc >= 0) {
        if (cc == d->last_cc && has_payload)
            return 0;  // a repeated packet
        // The count steps only with a payload: after 5 comes 6, or 5 again on a packet without
        // one. On a jump the partial packet is dropped and parsing waits for the next payload unit
        // start.
        if (cc != ((d->last_cc + has_payload) & 15)) {
            ++d->cc_errors;
            event_pair(d, T2MI_EVENT_CONTINUITY, cc, d->last_cc);
            d->synced = 0;
            d->fill = 0;
        }
    }
    d->last_cc = cc;

    int pos = 4;
    if (pkt[3] & 0x20) {
        if (!has_payload)
            return 0;
        pos = 5 + pkt[4];
        if (pos > 187)
            return 0;
    }

    if (pkt[1] & 0x40) {
        const int pointer = pkt[pos];
        // At least one byte must be left for the packet that starts: at pos 4 the largest pointer
        // is 182, which puts the start at byte 187.
        if (pointer >= 188 - pos - 1)
            return 0;
        if (d->synced) {
            // The pointer's bytes end the packet being reassembled; one that would
            // run past the buffer is dropped.
            if (d->fill + pointer > T2MI_MAX_PACKET) {
                ++d->oversize;
                d->fill = 0;
            } else {
                std::memcpy(d->buffer + d->fill, pkt + pos + 1, static_cast<size_t>(pointer));
                d->fill += pointer;
                completion_check(d);
            }
        } else {
            d->synced = 1;
        }
        // A new packet starts here, so whatever the pointer's bytes did not complete is dropped.
        d->fill = 0;
        pos += 1 + pointer;
    }
    if (!d->synced)
        return 0;
    while (pos < 188) {
        // First the 10 bytes that hold the length, then exactly the rest, so a copy never runs
        // into the next packet. needed stays above 0 because completion_check clears fill once the
        // length is reached.
        const int needed = d->fill < kHeader + kCrc ? kHeader + kCrc - d->fill : packet_length(d) - d->fill;
        const int n = std::min(needed, 188 - pos);
        std::memcpy(d->buffer + d->fill, pkt + pos, static_cast<size_t>(n));
        d->fill += n;
        pos += n;
        completion_check(d);
    }
    return 0;
}
