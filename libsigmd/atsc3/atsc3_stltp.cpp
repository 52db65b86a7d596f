// ATSC 3.0 modulator fed by a studio-to-transmitter tunnel: tunnel depacketizer, inner
// stream parsers (timing and management, preamble, baseband packets), frame store and
// the frame builder driven from the received signalling.
#include "atsc3/atsc3_stltp.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "atsc3/atsc3_dec_l1.h"
#include "atsc3/atsc3_enc_internal.h"
#include "atsc3/atsc3_tables.h"
#include "core/owned.h"
#include "fec/crc.h"

namespace {

// Turns a studio-to-transmitter tunnel into modulated frames. Each write strips the outer RTP
// header, cuts the payload back into IP/UDP packets and sorts those by port into baseband packets,
// preambles and timing data, which gather in frame records ordered by timestamp. The arrival of
// timing data or a preamble may release the oldest frame: its signalling becomes a builder
// configuration, and the builder then pulls the stored baseband packets through a callback. A
// builder is kept while that configuration stays the same. Faulty packets are reported through the
// error callback.
constexpr int kStltpReassemblyMax = 65000;
constexpr size_t kStltpMaxFrames = 32;
// A stream number is the port's distance from its group's base: 0..63 are PLP IDs, followed by
// these two.
constexpr int kStltpPreambleStream = 64;
constexpr int kStltpTmStream = 65;

struct StltpTm {
    uint8_t minor, ea_wake_up, min_time, bandwidth, bsr, preamble_structure, num_miso;
    uint16_t address[2];
    uint8_t level[2], miso_index[2];
};

// Baseband packets of one PLP in arrival order. received counts arrivals and taken counts the
// builder's requests, padded ones included, so the two differ when the frame had too few or too
// many.
struct StltpPlpPackets {
    std::vector<std::vector<uint8_t>> packets;
    int32_t length = 0;
    int32_t received = 0;
    int32_t taken = 0;
};

struct StltpFrame {
    uint32_t ts = 0;
    bool has_tm = false, has_preamble = false;
    StltpTm tm{};
    uint8_t l1b[25] = {};
    std::vector<uint8_t> l1d;
    atsc3_l1_basic b{};
    atsc3_l1_detail d{};
    std::array<StltpPlpPackets, 64> plp;
    StltpFrame() = default;
    // Not copyable, because the destructor frees the arrays behind d and a copy would free them
    // twice.
    StltpFrame(const StltpFrame&) = delete;
    StltpFrame& operator=(const StltpFrame&) = delete;
    ~StltpFrame() { atsc3_l1d_free(&d); }
};

// Frees a parsed L1-Detail's arrays unless they were handed on.
struct StltpL1dGuard {
    atsc3_l1_detail d{};
    StltpL1dGuard() = default;
    StltpL1dGuard(const StltpL1dGuard&) = delete;
    StltpL1dGuard& operator=(const StltpL1dGuard&) = delete;
    ~StltpL1dGuard() { atsc3_l1d_free(&d); }
};

// A frame-builder configuration built from one frame's signalling; it lives as long as
// the builder made from it.
struct StltpConfig {
    // The builder is given pointers to p, info and states, and these lead on into the vectors
    // below, so those must not be resized while it lives. Only frames and frame_ptrs are replaced
    // from frame to frame.
    atsc3_mod_params p;
    std::vector<atsc3_subframe_params> sf;
    std::vector<std::vector<atsc3_plp_params>> plps;
    std::vector<std::vector<atsc3_plp_frame>> frames;
    std::vector<const atsc3_plp_frame*> frame_ptrs;
    atsc3_alloc_info info;
    std::vector<atsc3_subframe_alloc> sa;
    std::vector<std::vector<atsc3_plp_alloc>> pa;
    std::vector<int32_t> ids;    // PLP ID of each builder PLP
    std::vector<void*> states;   // &ids[i]
    std::vector<uint8_t> key;    // everything that enters the builder's configuration
};

struct Atsc3Stltp {
    atsc3_stltp_params p{};
    sigmd::COwned<crc_engine, &crc_end> crc;
    std::vector<uint8_t> part;  // tunnelled packet in progress
    bool seq_valid = false;
    uint16_t seq = 0;
    // Set while part is known to start at a packet boundary; until then unmarked payloads are
    // discarded.
    bool in_sync = false;
    std::deque<std::unique_ptr<StltpFrame>> frames;
    std::unique_ptr<StltpConfig> cfg;
    // Declared after cfg so that it is destroyed first, while the configuration it points into
    // still exists.
    sigmd::COwned<atsc3_mod, &atsc3_mod_end> mod;
    StltpFrame* current = nullptr;
    bool modulated_once = false;
    int32_t tm_received = 0;
    uint8_t bandwidth = 0;
    int64_t frames_processed = 0;
};

uint32_t stltp_be16(const uint8_t* b) { return static_cast<uint32_t>(b[0]) << 8 | b[1]; }
uint32_t stltp_be32(const uint8_t* b) { return stltp_be16(b) << 16 | stltp_be16(b + 2); }

// Reads n bits, at most 32, high bit first from bit position pos: position 45 with n 2 is mask
// 0x06 of byte 5. It has no length to check against, so callers must test theirs beforehand.
uint32_t stltp_bits(const uint8_t* b, int64_t pos, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos)
        v = (v << 1) | ((b[pos >> 3] >> (7 - (pos & 7))) & 1u);
    return v;
}

__attribute__((format(printf, 2, 3))) void stltp_error(const Atsc3Stltp* s, const char* fmt, ...)
{
    if (!s->p.error_report)
        return;
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    s->p.error_report(s->p.error_opaque, text);
}

// Errors of the tunnel layer carry its prefix.
__attribute__((format(printf, 2, 3))) void stltp_tunnel_error(const Atsc3Stltp* s, const char* fmt, ...)
{
    if (!s->p.error_report)
        return;
    char inner[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(inner, sizeof inner, fmt, ap);
    va_end(ap);
    stltp_error(s, "CTP: %s", inner);
}

bool stltp_layer_fail(const Atsc3Stltp* s, bool tunnel, const char* text)
{
    if (tunnel)
        stltp_tunnel_error(s, "%s", text);
    else
        stltp_error(s, "%s", text);
    return false;
}

// RTP header at byte base of a packet of n bytes: the payload's start and end, or false
// after reporting (the tunnel's texts with their prefix).
bool stltp_rtp_header(const Atsc3Stltp* s, const uint8_t* b, int n, int base, bool tunnel, int* begin, int* end)
{
    char t[128];
    // base is where the RTP header starts, 0 in the tunnel and 28 behind the inner IP and UDP
    // headers; n counts from the start of b.
    if (n < base + 12) {
        std::snprintf(t, sizeof t, "short packet: len=%d", n);
        return stltp_layer_fail(s, tunnel, t);
    }
    const uint8_t* h = b + base;
    if ((h[0] >> 6) != 2)
        return stltp_layer_fail(s, tunnel, "invalid RTP version");
    if (h[0] & 0x0F)
        return stltp_layer_fail(s, tunnel, "CCSRC_count must be 0");
    if (tunnel && (h[1] & 0x7F) != 97) {
        std::snprintf(t, sizeof t, "unexpected payload type (0x%02x)", h[1] & 0x7F);
        return stltp_layer_fail(s, tunnel, t);
    }
    int hdr = base + 12;
    if (h[0] & 0x10) {
        // n + 1 forces the failure below when even the four extension header bytes are cut off,
        // without reading their length field. Otherwise the field counts 32-bit words: 2 words at
        // base 0 put the payload at byte 24.
        hdr = n < base + 16 ? n + 1 : base + 16 + 4 * static_cast<int>(stltp_be16(h + 14));
        if (n < hdr) {
            std::snprintf(t, sizeof t, "short packet: len=%d", n);
            return stltp_layer_fail(s, tunnel, t);
        }
    }
    int stop = n;
    if ((h[0] & 0x20) && n > hdr) {
        // The last byte counts the padding, itself included. A count equal to the payload leaves
        // it empty; a larger one would put the end before the beginning.
        const int pad = b[n - 1];
        if (pad > n - hdr) {
            std::snprintf(t, sizeof t, "invalid padding length (%d)", pad);
            return stltp_layer_fail(s, tunnel, t);
        }
        stop = n - pad;
    }
    *begin = hdr;
    *end = stop;
    return true;
}

void stltp_process_frames(Atsc3Stltp* s);

// The buffered frame of timestamp ts; with create, a new one (after the window rule).
StltpFrame* stltp_frame_find(Atsc3Stltp* s, uint32_t ts, bool create)
{
    for (auto& f : s->frames)
        if (f->ts == ts)
            return f.get();
    if (!create)
        return nullptr;
    // A timestamp at least a window before the oldest frame or after the newest is taken as a jump
    // and empties the list; window 2 means 2048 ticks. The differences are cast to signed 32 bits
    // so that they survive wrap-around: 0x00000010 is 32 after 0xFFFFFFF0. A window of 0 turns
    // this off.
    if (s->p.buffer_window != 0 && !s->frames.empty()) {
        const int64_t w = static_cast<int64_t>(s->p.buffer_window) * 1024;
        const int64_t before = static_cast<int32_t>(ts - s->frames.front()->ts);
        const int64_t after = static_cast<int32_t>(ts - s->frames.back()->ts);
        if (before <= -w || after >= w)
            s->frames.clear();
    }
    auto f = std::make_unique<StltpFrame>();
    f->ts = ts;
    auto it = s->frames.begin();
    while (it != s->frames.end() && static_cast<int32_t>(ts - (*it)->ts) > 0)
        ++it;
    StltpFrame* raw = f.get();
    s->frames.insert(it, std::move(f));
    return raw;
}

// Checks the whole packet before a frame is looked up, so a rejected one leaves the frame list
// unchanged.
void stltp_tm_data(Atsc3Stltp* s, int pt, uint32_t ts, const uint8_t* d, int n)
{
    if (pt != 76) {
        stltp_error(s, "invalid payload type for T&M data (0x%02x)", pt);
        return;
    }
    if (n < 5) {
        stltp_error(s, "T&M data: packet is too short");
        return;
    }
    const int length = static_cast<int>(stltp_be16(d));
    if (length != n) {
        stltp_error(s, "T&M data: inconsistent packet length (%d, expected=%d)", length, n);
        return;
    }
    // Running the CRC over its own trailing two bytes as well gives 0 for an intact packet.
    if (crc_calc(s->crc.get(), d, n, 0) != 0) {
        stltp_error(s, "T&M data: invalid CRC");
        return;
    }
    if (n < 16) {
        stltp_error(s, "T&M data: buffer overrun");
        return;
    }
    if (d[2] >> 4) {
        stltp_error(s, "T&M data: unsupported version (%d)", d[2] >> 4);
        return;
    }
    if (d[4] >> 4) {
        stltp_error(s, "T&M data: bootstrap_major (%d) != 0 is not supported", d[4] >> 4);
        return;
    }
    StltpTm tm{};
    tm.minor = d[4] & 0x0F;
    // Bits 40 to 63 are packed without regard to byte borders: bsr, for one, takes the last bit of
    // byte 5 and the first six of byte 6.
    tm.min_time = static_cast<uint8_t>(stltp_bits(d, 40, 5));
    tm.bandwidth = static_cast<uint8_t>(stltp_bits(d, 45, 2));
    tm.bsr = static_cast<uint8_t>(stltp_bits(d, 47, 7));
    tm.preamble_structure = static_cast<uint8_t>(stltp_bits(d, 54, 8));
    tm.ea_wake_up = static_cast<uint8_t>(stltp_bits(d, 62, 2));
    // With parse_only the signalled bandwidth is adopted; otherwise a mismatch drops the packet,
    // since the builder is set up with the configured one.
    if (s->p.parse_only) {
        s->bandwidth = tm.bandwidth;
    } else if (tm.bandwidth != s->bandwidth) {
        stltp_error(s, "T&M data: signalled bandwidth does not match configured bandwidth (%d, expected=%d)",
                    tm.bandwidth, s->bandwidth);
        return;
    }
    // Value / 5 indexes the preamble structure table and value % 5 gives the L1-Basic mode less
    // one, so 159 is row 31, mode 5.
    if (tm.preamble_structure > 159) {
        stltp_error(s, "T&M data: invalid preamble_structure (%d)", tm.preamble_structure);
        return;
    }
    tm.num_miso = d[10] & 3;
    // k and x hold counts minus one of 64-bit records; the x + 1 records read below follow the k +
    // 1 others. With both 0 they span bits 160 to 223, and the 16 bits demanded after them make
    // the smallest packet 32 bytes, CRC included.
    const int64_t k = d[8] >> 2, x = stltp_bits(d, 70, 6);
    const int64_t bits = 8LL * (n - 2);
    const int64_t first = 96 + 64 * (k + 1);
    const int64_t end = first + 64 * (x + 1);
    if (bits < end) {
        stltp_error(s, "T&M data: buffer overrun");
        return;
    }
    for (int64_t j = 0; j <= x; ++j) {
        const int64_t e = first + 64 * j;
        const int index = static_cast<int>(stltp_bits(d, e + 33, 2));
        if (index > tm.num_miso) {
            stltp_error(s, "T&M data: miso_filt_code_index (%d) must be <= num_miso_filt_codes (%d)", index,
                        tm.num_miso);
            return;
        }
        if (j < s->p.nb_outputs && j < 2) {
            tm.address[j] = static_cast<uint16_t>(stltp_bits(d, e, 13));
            tm.level[j] = static_cast<uint8_t>(stltp_bits(d, e + 29, 4));
            tm.miso_index[j] = static_cast<uint8_t>(index);
        }
    }
    if (bits - end < 16) {
        stltp_error(s, "T&M data: buffer overrun");
        return;
    }
    StltpFrame* f = stltp_frame_find(s, ts, true);
    f->tm = tm;
    f->has_tm = true;
    s->tm_received = 1;
    // May modulate and free the frame just filled, so f must not be used afterwards.
    stltp_process_frames(s);
}

// The payload is a 2-byte length, 25 bytes of L1-Basic, the L1-Detail and a 2-byte CRC. As with
// timing data, a frame is created only when all checks have passed.
void stltp_preamble(Atsc3Stltp* s, int pt, uint32_t ts, const uint8_t* d, int n)
{
    if (pt != 77) {
        stltp_error(s, "invalid payload type for preamble (0x%02x)", pt);
        return;
    }
    if (n < 4) {
        stltp_error(s, "preamble is too short (%d bytes)", n);
        return;
    }
    const int l1 = static_cast<int>(stltp_be16(d));
    if (l1 + 4 > n) {
        stltp_error(s, "preamble is too short (%d bytes, expected=%d)", n, l1 + 4);
        return;
    }
    if (l1 < 50) {
        stltp_error(s, "L1 data is too short (%d bytes)", l1);
        return;
    }
    // Leaves L1-Detail at most 8191 bytes, whose 65528 bits still fit the 16-bit reserved size set
    // in stltp_config.
    if (l1 >= 8217) {
        stltp_error(s, "L1 data is too large (%d bytes)", l1);
        return;
    }
    if (crc_calc(s->crc.get(), d, l1 + 4, 0) != 0) {
        stltp_error(s, "preamble: invalid CRC");
        return;
    }
    atsc3_l1_basic b{};
    if (atsc3_l1b_parse(&b, d + 2) != 0) {
        stltp_error(s, "invalid L1 basic content");
        return;
    }
    StltpL1dGuard l;
    int reason = 0;
    if (atsc3_l1d_parse_reason(&l.d, d + 27, l1 - 25, &b, &reason) != 0) {
        if (reason == ATSC3_L1D_OVERRUN)
            stltp_error(s, "L1 detail overrun error");
        else if (reason == ATSC3_L1D_VERSIONS)
            stltp_error(s, "inconsistent L1 basic and L1 detail versions (%d %d)", b.version, l.d.version);
        else
            stltp_error(s, "L1 detail error");
        return;
    }
    for (int i = 0; i < l.d.num_subframes; ++i) {
        const atsc3_l1_subframe& sf = l.d.subframes[i];
        if (sf.mimo && s->p.nb_outputs < 2) {
            stltp_error(s, "two outputs expected when mimo=1");
            return;
        }
        if (l.d.version >= 2 && sf.ext_flag && s->p.nb_outputs < 2) {
            stltp_error(s, "two outputs expected when mimo_mixed=1");
            return;
        }
    }
    StltpFrame* f = stltp_frame_find(s, ts, true);
    // A repeated preamble replaces the earlier one: the old arrays are freed first, and baseband
    // packets gathered so far are discarded too.
    atsc3_l1d_free(&f->d);
    f->b = b;
    // Copies the pointers only, so guard and frame share the arrays until the guard's pointer is
    // cleared; otherwise both destructors would free them.
    f->d = l.d;
    l.d.subframes = nullptr;  // the frame owns them now
    std::memcpy(f->l1b, d + 2, 25);
    f->l1d.assign(d + 27, d + 2 + l1);
    for (auto& q : f->plp)
        q = StltpPlpPackets{};
    f->has_preamble = true;
    stltp_process_frames(s);
}

// Stores a baseband packet under a known timestamp. It never creates a frame, so packets ahead of
// their timing data or preamble are dropped, and it never starts modulation.
void stltp_bbframe(Atsc3Stltp* s, int plp, uint32_t ts, const uint8_t* d, int n)
{
    StltpFrame* f = stltp_frame_find(s, ts, false);
    if (!f)
        return;
    StltpPlpPackets& q = f->plp[static_cast<size_t>(plp)];
    // The packet is stored all the same; stltp_get_bbframe tests each length again and pads if the
    // builder wants another.
    if (!q.packets.empty() && n != q.length)
        stltp_error(s, "PLP #%d: inconsistent bbframe length (%d, expected=%d)", plp, n, q.length);
    q.packets.emplace_back(d, d + n);
    q.length = n;
    ++q.received;
}

void stltp_inner_packet(Atsc3Stltp* s, const uint8_t* b, int n)
{
    if (n < 28) {
        stltp_error(s, "short packet: len=%d", n);
        return;
    }
    // IPv4 with a header of exactly five words, which the fixed offsets below depend on.
    if (b[0] != 0x45) {
        stltp_error(s, "invalid IP header");
        return;
    }
    // Destination port to stream number: in port group 1, port 30105 is PLP 5, 30164 the preamble
    // and 30165 timing data. Other ports are ignored without a report.
    const int stream = static_cast<int>(stltp_be16(b + 22)) - 30000 - 100 * s->p.port_group;
    if (stream < 0 || stream > kStltpTmStream)
        return;
    int begin = 0, end = 0;
    if (!stltp_rtp_header(s, b, n, 28, false, &begin, &end))
        return;
    if (!(b[29] & 0x80)) {
        stltp_error(s, "packet segmentation is not supported");
        return;
    }
    const int pt = b[29] & 0x7F;
    const uint32_t ts = stltp_be32(b + 32);
    if (stream == kStltpTmStream)
        stltp_tm_data(s, pt, ts, b + begin, end - begin);
    else if (stream == kStltpPreambleStream)
        stltp_preamble(s, pt, ts, b + begin, end - begin);
    else
        stltp_bbframe(s, stream, ts, b + begin, end - begin);
}

// A reassembled tunnelled packet: its length must match its UDP header.
void stltp_complete_packet(Atsc3Stltp* s, const uint8_t* b, int n)
{
    if (n < 28) {
        stltp_tunnel_error(s, "udp packet too short (%d)", n);
        return;
    }
    // The UDP length counts its own 8-byte header, so only the 20 IP bytes are added.
    const int expected = static_cast<int>(stltp_be16(b + 24)) + 20;
    if (n != expected) {
        stltp_tunnel_error(s, "inconsistent UDP packet length (%d, expected=%d)", n, expected);
        return;
    }
    stltp_inner_packet(s, b, n);
}

// Takes one tunnel RTP packet. Damaged input is reported yet returns length like any other; -1
// means a null pointer or a negative length.
int atsc3_stltp_write(void* instance, int, const void* data, int length)
{
    auto* s = static_cast<Atsc3Stltp*>(instance);
    const auto* b = static_cast<const uint8_t*>(data);
    if (!b || length < 0)
        return -1;
    int begin = 0, end = 0;
    if (!stltp_rtp_header(s, b, length, 0, true, &begin, &end))
        return length;
    const bool marker = (b[1] & 0x80) != 0;
    const uint16_t seq = static_cast<uint16_t>(stltp_be16(b + 2));
    // Sequence numbers wrap at 16 bits, so 0 after 65535 is no gap, while 10 after 7 reports 2
    // lost. After a gap the partial packet cannot be completed, and input is skipped up to the
    // next packet start given by a marked payload. A repeated number is treated as a gap too.
    if (s->seq_valid && seq != static_cast<uint16_t>(s->seq + 1)) {
        stltp_tunnel_error(s, "%d lost packet(s)", static_cast<uint16_t>(seq - s->seq - 1));
        s->part.clear();
        s->in_sync = false;
    }
    s->seq_valid = true;
    s->seq = seq;
    const uint8_t* pay = b + begin;
    const int n = end - begin;
    // Without the marker no new packet starts in this payload, so all of it continues the one in
    // progress.
    if (!marker) {
        if (!s->in_sync)
            return length;
        if (s->part.size() + static_cast<size_t>(n) > kStltpReassemblyMax) {
            stltp_tunnel_error(s, "packet too long (no marker)");
            s->part.clear();
            s->in_sync = false;
            return length;
        }
        s->part.insert(s->part.end(), pay, pay + n);
        return length;
    }
    // Offset of the first packet start within this payload. With 1000 bytes and offset 300, bytes
    // 0 to 299 finish the packet in progress and a new one begins at 300.
    const int offset = static_cast<int>(stltp_be16(b + 10));
    if (offset > n) {
        stltp_tunnel_error(s, "invalid packet offset (%d)", offset);
        s->part.clear();
        s->in_sync = false;
        return length;
    }
    // A previous payload that ended with a whole packet leaves nothing to complete.
    if (s->in_sync && (offset > 0 || !s->part.empty())) {
        if (s->part.size() + static_cast<size_t>(offset) > kStltpReassemblyMax) {
            stltp_tunnel_error(s, "packet too long (flush)");
        } else {
            s->part.insert(s->part.end(), pay, pay + offset);
            stltp_complete_packet(s, s->part.data(), static_cast<int>(s->part.size()));
        }
    }
    s->part.clear();
    int pos = offset;
    // Whole packets are handed on straight from the payload. Both headers, 28 bytes, must be
    // present before a length is read; a shorter rest waits in part for the next payload.
    while (n - pos >= 28) {
        const int total = static_cast<int>(stltp_be16(pay + pos + 24)) + 20;
        // A length under 28 leaves no way to find the next start, so sync is given up until
        // another marked payload.
        if (total < 28) {
            stltp_tunnel_error(s, "udp packet too short (%d)", total);
            s->in_sync = false;
            return length;
        }
        if (n - pos < total)
            break;
        stltp_inner_packet(s, pay + pos, total);
        pos += total;
    }
    // Holds the beginning of the next packet, or nothing if the payload ended on a boundary. From
    // here on unmarked payloads can be appended, even if sync was missing before.
    s->part.assign(pay + pos, pay + n);
    s->in_sync = true;
    return length;
}

// Packet source of the frame builder: the received packets of the PLP in order, a
// padding packet where none (or one of another length) is left.
uint8_t* stltp_get_bbframe(void* source, void* plp_state, uint8_t* dst, int length)
{
    // Runs inside atsc3_mod_frame, while current is set; plp_state points at the PLP ID stored in
    // ids.
    auto* s = static_cast<Atsc3Stltp*>(source);
    const int id = *static_cast<const int32_t*>(plp_state);
    StltpPlpPackets& q = s->current->plp[static_cast<size_t>(id)];
    bool done = false;
    if (q.taken < static_cast<int32_t>(q.packets.size())) {
        const std::vector<uint8_t>& pk = q.packets[static_cast<size_t>(q.taken)];
        if (static_cast<int>(pk.size()) == length) {
            std::memcpy(dst, pk.data(), pk.size());
            done = true;
        } else {
            stltp_error(s, "PLP #%d: invalid bbframe length (%d, expected=%d)", id, static_cast<int>(pk.size()),
                        length);
        }
    }
    // The padding header carries length - 4, its low five bits in byte 2 and the rest in byte 3:
    // for length 1000, 996 gives 0xE4 and 0x1F. length must be at least 4.
    if (!done) {
        std::memset(dst, 0, static_cast<size_t>(length));
        dst[0] = 0xFF;
        dst[1] = 0xFE;
        dst[2] = static_cast<uint8_t>(0xE0 | ((length - 4) & 0x1F));
        dst[3] = static_cast<uint8_t>((length - 4) >> 5);
    }
    ++q.taken;
    return dst;
}

// Appends the raw bytes of a record, struct padding included, so records must be cleared with
// memset before they are filled, or equal settings could give different keys.
template <typename T>
void stltp_key_add(std::vector<uint8_t>& key, const T& v)
{
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    key.insert(key.end(), b, b + sizeof(T));
}

// The builder configuration of a frame, checked by the layout check; null after
// reporting why it cannot be modulated.
std::unique_ptr<StltpConfig> stltp_config(const Atsc3Stltp* s, const StltpFrame* f)
{
    const atsc3_stltp_params& ip = s->p;
    const atsc3_l1_basic& b = f->b;
    const atsc3_l1_detail& l = f->d;
    const StltpTm& tm = f->tm;
    auto c = std::make_unique<StltpConfig>();
    atsc3_mod_params& p = c->p;
    std::memset(&p, 0, sizeof p);
    p.h.output_format = ip.h.output_format;
    p.h.level = ip.h.level;
    p.nb_outputs = ip.nb_outputs;
    p.bootstrap_first_output_only = ip.bootstrap_first_output_only;
    p.spectral_inversion = ip.spectral_inversion;
    p.ea_wake_up = tm.ea_wake_up;
    p.bandwidth = s->bandwidth;
    p.bootstrap_test_mode = ip.bootstrap_test_mode;
    p.bootstrap_q = ip.bootstrap_q;
    // A negative seed follows the signalled minor version, which must be 0..7; otherwise version 8
    // is sent with the configured seed.
    if (ip.bootstrap_pn_seed < 0) {
        if (tm.minor > 7) {
            stltp_error(s, "invalid frame configuration (bootstrap_minor_version)");
            return nullptr;
        }
        p.bootstrap_minor_version = tm.minor;
    } else {
        p.bootstrap_minor_version = 8;
        p.bootstrap_pn_seed = static_cast<uint16_t>(ip.bootstrap_pn_seed);
    }
    p.bootstrap_num_symb = ip.bootstrap_num_symb;
    p.bootstrap_custom_data_enable = ip.bootstrap_custom_data_enable;
    std::memcpy(p.bootstrap_custom_data, ip.bootstrap_custom_data, sizeof p.bootstrap_custom_data);
    std::memcpy(p.bootstrap_custom_data_len, ip.bootstrap_custom_data_len, sizeof p.bootstrap_custom_data_len);
    p.mimo_scattered_pilot_encoding = b.mimo_sp_encoding;
    p.lls_flag = b.lls_flag;
    p.l1b_version = b.version;
    p.l1d_version = l.version;
    p.num_rf = l.num_rf;
    p.papr = b.papr_reduction;
    p.frame_length_mode = b.frame_length_mode;
    p.frame_length = b.frame_length_mode == 0 ? b.frame_length : 0;
    p.l1_basic_mode = static_cast<uint8_t>(tm.preamble_structure % 5 + 1);
    const atsc3_preamble_structure& ps = atsc3_preamble_structures[tm.preamble_structure / 5];
    p.preamble_fft_size = ps.fft;
    p.preamble_guard_interval = ps.gi;
    p.preamble_dx = ps.dx_index;
    p.preamble_reduced_carriers = b.preamble_reduced_carriers;
    p.preamble_frequency_interleaver = ip.preamble_frequency_interleaver;
    p.preamble_block_interleaver = ip.preamble_block_interleaver;
    p.l1_detail_fec_type = b.l1d_fec_mode;
    p.l1_detail_additional_parity_mode = b.l1d_additional_parity_mode;
    // The received L1-Detail is sent as it is: its size is the reserved field's.
    p.l1_dummy = 1;
    p.l1_detail_reserved_size = static_cast<uint16_t>(f->l1d.size() * 8);
    for (int j = 0; j < ip.nb_outputs && j < 2; ++j) {
        p.txid_injection_level_code[j] = tm.level[j];
        p.txid_address[j] = tm.address[j];
    }
    p.num_subframes = l.num_subframes;

    c->sf.resize(static_cast<size_t>(l.num_subframes));
    c->plps.resize(static_cast<size_t>(l.num_subframes));
    c->frames.resize(static_cast<size_t>(l.num_subframes));
    for (int si = 0; si < l.num_subframes; ++si) {
        const atsc3_l1_subframe& ls = l.subframes[si];
        atsc3_subframe_params& sf = c->sf[static_cast<size_t>(si)];
        std::memset(&sf, 0, sizeof sf);
        sf.mimo = ls.mimo;
        sf.mimo_mixed = l.version >= 2 ? ls.ext_flag : 0;
        sf.miso = ls.miso;
        sf.miso_m = static_cast<uint8_t>(tm.num_miso == 0 ? 2 : tm.num_miso + 1);
        sf.miso_index[0] = tm.miso_index[0];
        sf.miso_index[1] = tm.miso_index[1];
        sf.fft_size = ls.fft_size;
        sf.reduced_carriers = ls.reduced_carriers;
        sf.guard_interval = ls.guard_interval;
        sf.pilot_pattern = ls.sp_pattern;
        sf.pilot_boost = ls.sp_boost;
        sf.sbs_first = ls.sbs_first;
        sf.sbs_last = ls.sbs_last;
        sf.frequency_interleaver = ls.frequency_interleaver;
        sf.num_ofdm_symbols = ls.num_ofdm_symbols;
        sf.num_plps = ls.num_plps;
        std::vector<atsc3_plp_params>& plps = c->plps[static_cast<size_t>(si)];
        std::vector<atsc3_plp_frame>& frs = c->frames[static_cast<size_t>(si)];
        plps.resize(ls.num_plps);
        frs.resize(ls.num_plps);
        for (int k = 0; k < ls.num_plps; ++k) {
            const atsc3_l1_plp& lp = ls.plps[k];
            atsc3_plp_params& q = plps[static_cast<size_t>(k)];
            std::memset(&q, 0, sizeof q);
            q.input_id = lp.plp_id;
            q.plp_id = lp.plp_id;
            q.plp_lls_flag = lp.lls_flag;
            q.plp_layer = lp.layer;
            q.mod = lp.mod;
            q.coderate = lp.cod;
            // fec_type holds both codes: 3 splits into outer 1 (CRC) and inner 1 (64800 bits).
            q.outer_code_type = static_cast<uint8_t>(lp.fec_type / 2);
            q.inner_code_length = static_cast<uint8_t>(lp.fec_type % 2);
            q.plp_mimo = sf.mimo_mixed ? lp.ext_flag : 0;
            q.plp_mimo_stream_combining = lp.mimo_stream_combining;
            q.plp_mimo_IQ_interleaving = lp.mimo_iq_interleaving;
            q.plp_mimo_PH = lp.mimo_ph;
            q.ldm_injection_level = lp.ldm_injection_level;
            q.plp_type = lp.plp_type;
            // Fields that the PLP's type or interleaver mode does not use get fixed values, here
            // and below, so that stray signalling does not force a new builder.
            q.num_subslices = lp.plp_type ? lp.num_subslices : 1;
            q.subslice_interval = lp.plp_type ? lp.subslice_interval : 1;
            q.ti_mode = lp.ti_mode;
            q.ci_depth = lp.cti_depth;
            q.ti_extended_interleaving = lp.ti_extended_interleaving;
            q.hti_inter_subframe = lp.hti_inter_subframe;
            q.hti_num_ti_blocks = lp.ti_mode == 2 ? lp.hti_num_ti_blocks : 1;
            q.hti_num_fec_blocks_max = lp.ti_mode == 2 ? lp.hti_num_fec_blocks_max : 1;
            q.hti_num_fec_blocks = lp.ti_mode == 2 ? lp.hti_num_fec_blocks[0] : 1;
            q.hti_cell_interleaver = lp.hti_cell_interleaver;
            q.num_channel_bonded = lp.num_channel_bonded;
            q.channel_bonding_format = lp.channel_bonding_format;
            std::memcpy(q.bonded_rf_id, lp.bonded_rf_id, sizeof q.bonded_rf_id);
            q.plp_size = static_cast<int32_t>(lp.size & 0xFFFFFF);
            q.plp_start = static_cast<int32_t>(lp.start & 0xFFFFFF);
            // Positions the builder takes afresh with each frame. This record is outside the key,
            // so a change in fec_block_start alone keeps the builder. Its start is the received
            // one, taken before the rewrite for enhanced PLPs below.
            atsc3_plp_frame& fr = frs[static_cast<size_t>(k)];
            std::memset(&fr, 0, sizeof fr);
            fr.start = q.plp_start;
            fr.size = q.plp_size;
            fr.fec_block_start = lp.fec_block_start;
            fr.cti_fec_block_start = static_cast<int32_t>(lp.cti_fec_block_start);
            fr.cti_start_row = lp.cti_start_row;
            for (int j = 0; j < 16; ++j)
                fr.hti_blocks[j] = lp.hti_num_fec_blocks[j];
        }
        // An enhanced PLP rides on the core PLP that starts last at or before it; its
        // start becomes an offset into that core PLP.
        for (int k = 0; k < ls.num_plps; ++k) {
            atsc3_plp_params& q = plps[static_cast<size_t>(k)];
            if (q.plp_layer != 1)
                continue;
            // With core PLPs at 0 and 5000, an enhanced PLP at 6000 belongs to the second.
            int core = -1;
            for (int j = 0; j < ls.num_plps; ++j) {
                const atsc3_plp_params& cq = plps[static_cast<size_t>(j)];
                if (cq.plp_layer == 0 && cq.plp_start <= q.plp_start &&
                    (core < 0 || cq.plp_start > plps[static_cast<size_t>(core)].plp_start))
                    core = j;
            }
            if (core < 0) {
                stltp_error(s, "invalid frame configuration (core_layer_plp_id)");
                return nullptr;
            }
            const atsc3_plp_params& cq = plps[static_cast<size_t>(core)];
            q.core_layer_plp_id = cq.plp_id;
            int64_t rel = q.plp_start - cq.plp_start;
            if (cq.plp_type == 1) {
                // Removes the gaps between subslices. A core PLP of 1000 cells in 4 subslices has
                // 250 in each; with interval 400, a distance of 850 is 50 cells into the third
                // subslice and becomes 2 * 250 + 50 = 550. A distance that falls in a gap is
                // rejected.
                const int64_t cs = (cq.plp_size + cq.num_subslices - 1) / cq.num_subslices;
                const int64_t iv = cq.subslice_interval;
                if (cs <= 0 || iv <= 0 || rel % iv >= cs) {
                    stltp_error(s, "invalid frame configuration (plp_start)");
                    return nullptr;
                }
                rel = rel / iv * cs + rel % iv;
            }
            q.plp_start = static_cast<int32_t>(rel);
        }
    }
    // Still null while the key is made, as are the plps pointers, because addresses differ between
    // otherwise equal configurations.
    p.subframes = nullptr;

    // The key: the record and its arrays without their pointers.
    stltp_key_add(c->key, p);
    for (size_t si = 0; si < c->sf.size(); ++si) {
        stltp_key_add(c->key, c->sf[si]);
        for (const atsc3_plp_params& q : c->plps[si])
            stltp_key_add(c->key, q);
    }

    p.subframes = c->sf.data();
    c->sa.resize(c->sf.size());
    c->pa.resize(c->sf.size());
    for (size_t si = 0; si < c->sf.size(); ++si) {
        c->sf[si].plps = c->plps[si].data();
        c->pa[si].resize(c->plps[si].size());
        c->sa[si].plps = c->pa[si].data();
        c->frame_ptrs.push_back(c->frames[si].data());
        for (const atsc3_plp_params& q : c->plps[si])
            c->ids.push_back(q.plp_id);
    }
    // Addresses are taken only after ids is complete, since growing it could move the elements.
    // The order is subframe by subframe, then PLP.
    for (int32_t& id : c->ids)
        c->states.push_back(&id);
    std::memset(&c->info, 0, sizeof c->info);
    c->info.subframes = c->sa.data();
    return c;
}

// The layout check of a new configuration; false after reporting.
bool stltp_config_check(const Atsc3Stltp* s, StltpConfig* c)
{
    atsc3_param_error err{};
    if (check_plp_allocation(&c->info, &err, &c->p) != 0) {
        stltp_error(s, "invalid frame configuration (%s)", err.name);
        return false;
    }
    return true;
}

// The frame's own positions (c) must be the ones the builder of layout l will fill.
bool stltp_frame_positions_ok(const StltpConfig* c, const StltpConfig* l)
{
    // When the builder is kept, l is its running configuration, whose layout was computed earlier;
    // equal keys guarantee the same number of subframes and PLPs, so c's indices fit l.
    for (size_t si = 0; si < c->sf.size(); ++si) {
        const atsc3_subframe_params& sf = c->sf[si];
        for (size_t k = 0; k < c->plps[si].size(); ++k) {
            const atsc3_plp_params& q = c->plps[si][k];
            const atsc3_plp_frame& fr = c->frames[si][k];
            const atsc3_plp_alloc& a = l->pa[si][k];
            // The size of a core PLP with HTI is checked against the frame's own FEC block counts
            // instead of the layout, as these may differ between TI blocks. Its start, like both
            // values of other PLPs, must match the layout.
            if (q.plp_layer == 0 && q.ti_mode == 2) {
                const int t = q.hti_inter_subframe ? q.hti_num_ti_blocks : 1;
                const int64_t v = atsc3_fec_block_cells(&sf, &q);
                int64_t size = 0;
                for (int j = 0; j < t; ++j) {
                    if (fr.hti_blocks[j] > fr.hti_blocks[0])
                        return false;
                    // Over several TI blocks the cells of a FEC block are shared out, the first v
                    // % t TI blocks taking one more: v 10 over t 4 gives 3, 3, 2, 2. No TI block
                    // may hold more FEC blocks than the first.
                    size += t == 1 ? fr.hti_blocks[0] * v : fr.hti_blocks[j] * (v / t + (j < v % t ? 1 : 0));
                }
                if (size != fr.size || fr.start != a.start)
                    return false;
            } else if (fr.start != a.start || fr.size != a.size) {
                return false;
            }
        }
    }
    return true;
}

// Modulates the oldest frame (its T&M data, its preamble and its successor's preamble
// are there) and drops it.
void stltp_modulate_oldest(Atsc3Stltp* s)
{
    // Taken off the list before anything can fail, so that every early return still drops the
    // frame and the loop in stltp_process_frames moves on.
    std::unique_ptr<StltpFrame> f = std::move(s->frames.front());
    s->frames.pop_front();
    s->modulated_once = true;
    if (s->p.parse_only) {
        ++s->frames_processed;
        return;
    }
    std::unique_ptr<StltpConfig> c = stltp_config(s, f.get());
    if (!c)
        return;
    // An equal key means the layout was already accepted, so the check runs only for a new
    // configuration.
    const bool same = s->mod && s->cfg && s->cfg->key == c->key;
    if (!same && !stltp_config_check(s, c.get()))
        return;
    if (!stltp_frame_positions_ok(c.get(), same ? s->cfg.get() : c.get())) {
        stltp_error(s, "invalid frame configuration (plp positions)");
        return;
    }
    StltpConfig* use = c.get();
    if (same) {
        // Same configuration: the builder stays, with this frame's positions.
        s->cfg->frames = std::move(c->frames);
        // The pointers still lead to the previous frame's records, which the assignment above
        // released.
        s->cfg->frame_ptrs.clear();
        for (auto& v : s->cfg->frames)
            s->cfg->frame_ptrs.push_back(v.data());
        use = s->cfg.get();
    } else {
        // The old builder points into the old configuration and must go first.
        s->mod.reset();
        s->cfg = std::move(c);
        use = s->cfg.get();
        atsc3_mod_config mc{};
        mc.output_format = use->p.h.output_format;
        mc.level = use->p.h.level;
        mc.out_opaque = s->p.h.opaque;
        mc.out_cb = s->p.h.write_cb;
        mc.tap_opaque = s->p.tap_opaque;
        mc.tap = s->p.tap;
        mc.source = s;
        mc.get_bbframe_buf = stltp_get_bbframe;
        mc.params = &use->p;
        mc.layout = &use->info;
        mc.l1_detail_bits = static_cast<int32_t>(f->l1d.size() * 8);
        mc.plp_states = use->states.data();
        s->mod.reset(atsc3_mod_init(&mc));
        if (!s->mod) {
            // Without a configuration the next frame cannot match and tries to create a builder
            // again.
            s->cfg.reset();
            stltp_error(s, "frame builder could not be created");
            return;
        }
    }

    atsc3_frame_signalling sig{};
    const int nb = s->p.bootstrap_num_symb;
    // One value fewer than there are bootstrap symbols: the default of 4 gives three, and the
    // arrays take at most 15.
    for (int i = 0; i + 1 < nb && i < 15; ++i) {
        if (s->p.bootstrap_custom_data_enable) {
            sig.bs_values[i] = s->p.bootstrap_custom_data[i];
            sig.bs_bits[i] = s->p.bootstrap_custom_data_len[i];
            continue;
        }
        sig.bs_bits[i] = 8;
        const StltpTm& tm = f->tm;
        // ea_wake_up is split, its low bit here and its high bit in the next value. Low bit 1,
        // min_time 3 and bandwidth 0 give 0x8C. Values past the third stay 0 at 8 bits.
        if (i == 0)
            sig.bs_values[i] = static_cast<uint16_t>((tm.ea_wake_up & 1) << 7 | tm.min_time << 2 | tm.bandwidth);
        else if (i == 1)
            sig.bs_values[i] = static_cast<uint16_t>(((tm.ea_wake_up >> 1) & 1) << 7 | tm.bsr);
        else if (i == 2)
            sig.bs_values[i] = tm.preamble_structure;
    }
    sig.l1_basic = f->l1b;
    sig.l1_detail = f->l1d.data();
    sig.plps = use->frame_ptrs.data();
    // Lets stltp_get_bbframe find the packets; cleared again because the frame is freed on return.
    s->current = f.get();
    atsc3_mod_frame(s->mod.get(), &sig);
    s->current = nullptr;
    // Reported only after the frame has been built: missing packets were padded, and surplus ones
    // are dropped with the frame.
    for (int id = 0; id < 64; ++id) {
        const StltpPlpPackets& q = f->plp[static_cast<size_t>(id)];
        if (q.received != q.taken)
            stltp_error(s, "PLP #%d: invalid bbframe count (%d, expected=%d)", id, q.received, q.taken);
    }
    ++s->frames_processed;
}

// Modulates for as long as the front of the list is ready. Baseband packets do not trigger it;
// waiting for the following frame's preamble gives those of the front frame time to arrive.
void stltp_process_frames(Atsc3Stltp* s)
{
    for (;;) {
        // Before the first modulated frame, anything ahead of the first complete frame is dropped,
        // for example a frame joined halfway. If none is complete the list is left alone.
        if (!s->modulated_once) {
            size_t first = 0;
            while (first < s->frames.size() && !(s->frames[first]->has_tm && s->frames[first]->has_preamble))
                ++first;
            if (first < s->frames.size())
                s->frames.erase(s->frames.begin(), s->frames.begin() + static_cast<std::ptrdiff_t>(first));
        }
        if (s->frames.size() < 2)
            return;
        const StltpFrame* f0 = s->frames[0].get();
        if (f0->has_tm && f0->has_preamble && s->frames[1]->has_preamble) {
            stltp_modulate_oldest(s);
            continue;
        }
        // A front frame that stays incomplete would hold back all later ones, so it is dropped
        // once more than 32 are stored.
        if (s->frames.size() > kStltpMaxFrames) {
            stltp_error(s, "removed buffered frame timestamp=0x%08x", f0->ts);
            s->frames.pop_front();
            continue;
        }
        return;
    }
}

void atsc3_stltp_default_params(void* params)
{
    auto* p = static_cast<atsc3_stltp_params*>(params);
    p->h.input_format = SIGMD_FMT_BYTES;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
    p->nb_outputs = 1;
    p->buffer_window = 2;
    p->preamble_frequency_interleaver = 1;
    p->preamble_block_interleaver = 1;
    p->bootstrap_q = 137;
    p->bootstrap_pn_seed = -1;
    p->bootstrap_num_symb = 4;
}

void* atsc3_stltp_open(const void* params)
{
    const auto* p = static_cast<const atsc3_stltp_params*>(params);
    // The per-output values hold two entries; every stream port must be a port.
    const int64_t base = 30000 + 100LL * p->port_group;
    if (p->nb_outputs < 1 || p->nb_outputs > 2)
        return sigmd_fail_null(SIGMD_E_PARAM, "nb_outputs", "%d outputs: 1 or 2", p->nb_outputs);
    if (!p->parse_only && p->bandwidth > 2)
        return sigmd_fail_null(SIGMD_E_PARAM, "bandwidth", "bandwidth code %d: 0..2", p->bandwidth);
    // The highest stream port is base + 65, so 354 is the last port group accepted: 355 would
    // reach 65565.
    if (base < 0 || base + kStltpTmStream > 65535)
        return sigmd_fail_null(SIGMD_E_PARAM, "port_group", "port group %d puts the streams' ports outside 0..65535",
                               p->port_group);
    if (p->buffer_window < 0)
        return sigmd_fail_null(SIGMD_E_PARAM, "buffer_window", "buffer window %d: 0 or more", p->buffer_window);
    try {
        sigmd::Made<Atsc3Stltp> s(sigmd::Make<Atsc3Stltp>());
        if (!s)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the STLTP modulator");
        s->p = *p;
        s->bandwidth = p->bandwidth;
        s->crc.reset(crc_init(0x11021, 16));
        if (!s->crc)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the CRC engine");
        return s.release();
    } catch (const std::bad_alloc&) {
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the STLTP modulator");
    }
}

// Keeps bad_alloc from leaving through the class interface. Packets already handled by a write
// that then ran out of memory stay in effect.
int atsc3_stltp_write_guarded(void* instance, int stream, const void* data, int length)
{
    try {
        return atsc3_stltp_write(instance, stream, data, length);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

void atsc3_stltp_close(void* instance) { sigmd::Destroy(static_cast<Atsc3Stltp*>(instance)); }

int atsc3_stltp_get_sample_rate(frac64* out, const void* params)
{
    const auto* p = static_cast<const atsc3_stltp_params*>(params);
    if (p->bandwidth > 2)
        return sigmd_fail(SIGMD_E_PARAM, "bandwidth", "bandwidth code %d: 0..2", p->bandwidth);
    *out = {atsc3_sample_rate(p->bandwidth), 1};
    return 0;
}

// Sample rate over 6250000, reduced by Euclid's algorithm: a sample rate of 6912000 gives
// 3456/3125.
int atsc3_stltp_get_stream_rate(frac64* out, int stream, const void* params)
{
    const auto* p = static_cast<const atsc3_stltp_params*>(params);
    if (stream != 0 || p->bandwidth > 2)
        return -1;
    int64_t num = atsc3_sample_rate(p->bandwidth), den = 6250000;
    int64_t a = num, b = den;
    while (b) {
        const int64_t t = a % b;
        a = b;
        b = t;
    }
    *out = {num / a, den / a};
    return 0;
}

uint64_t atsc3_stltp_get_input_count(void*, int) { return 0; }

int atsc3_stltp_get_stream_count(const void*) { return 1; }

int atsc3_stltp_get_output_count(const void* params)
{
    return static_cast<const atsc3_stltp_params*>(params)->nb_outputs;
}

void atsc3_stltp_get_ofdm_params(const void*, ofdm_params* out) { *out = {-1, -1, 6913.0f / 8192.0f}; }

}  // namespace

const sigmd_mod_class atsc3_stltp_modulator = {
    sizeof(atsc3_stltp_params),
    {SIGMD_FMT_BYTES},
    {SIGMD_FMT_CS16, SIGMD_FMT_CF32},
    atsc3_stltp_default_params,
    atsc3_stltp_open,
    atsc3_stltp_write_guarded,
    atsc3_stltp_close,
    atsc3_stltp_get_sample_rate,
    atsc3_stltp_get_stream_rate,
    atsc3_stltp_get_input_count,
    atsc3_stltp_get_stream_count,
    atsc3_stltp_get_output_count,
    atsc3_stltp_get_ofdm_params,
    nullptr,
    nullptr,
    nullptr,
};

// Leaves info untouched for a handle of another class; the test must come first, as the instance
// is cast without further checks.
void atsc3_stltp_mod_get_info(sigmd_mod_handle* h, atsc3_stltp_mod_info* info)
{
    if (h->cls != &atsc3_stltp_modulator)
        return;
    const auto* s = static_cast<const Atsc3Stltp*>(h->instance);
    info->tm_data_received = s->tm_received;
    info->bandwidth_code = s->bandwidth;
    info->frames_processed = s->frames_processed;
}
