// Test-side studio-to-transmitter streams: a run of the direct ATSC 3.0 modulator (its
// baseband packets, L1 bytes and output per frame), turned into inner IPv4/UDP/RTP
// packets (timing and management, preamble, baseband packets) and cut into tunnel RTP
// packets.
#pragma once

#include <cstring>
#include <vector>

#include "Atsc3Record.h"
#include "atsc3/atsc3_enc_internal.h"
#include "atsc3/atsc3_mod_params.h"
#include "atsc3/atsc3_tables.h"
#include "fec/crc.h"
#include "mod/sigmd_mod.h"

namespace atsc3_stltp_test {

using Bytes = std::vector<uint8_t>;

// What the direct modulator sent per frame.
struct DirectFrame {
    // The L1-Basic and L1-Detail bytes as tapped, kept per frame because they go into that frame's
    // preamble packet.
    Bytes l1b, l1d;
    std::vector<std::pair<int, Bytes>> bbps;  // (PLP ID, packet)
    Bytes out[2];                             // 16-bit output bytes
};

struct DirectRun {
    std::vector<DirectFrame> frames;
    // Indexed by the PLP's position counted across all subframes, in the order Run lists them; the
    // tap reports that position, not the ID.
    std::vector<int> global_to_id;
    int l1d_bytes = 0;
    int outputs = 1;
    int min_time_code = 0;
    int preamble_structure = 0;
    uint8_t next = 0;

    // Output callback: data is the samples themselves with one output, but an array of buffer
    // pointers with two. The length counts the bytes of one output, and both are appended to the
    // current frame.
    static void Write(void* opaque, const void* data, int length, const void*)
    {
        auto* r = static_cast<DirectRun*>(opaque);
        for (int o = 0; o < r->outputs; ++o) {
            const void* buf = r->outputs == 1 ? data : static_cast<const void* const*>(data)[o];
            const auto* b = static_cast<const uint8_t*>(buf);
            r->frames.back().out[o].insert(r->frames.back().out[o].end(), b, b + length);
        }
    }
    // Files the taps under frames.back(), so Run has to add a frame before each write call.
    static void Tap(void* opaque, int code, int index, const void* data, int count, int kind, float, int first)
    {
        auto* r = static_cast<DirectRun*>(opaque);
        const auto* b = static_cast<const uint8_t*>(data);
        DirectFrame& f = r->frames.back();
        if (code == 1 && kind == 0)
            f.bbps.emplace_back(r->global_to_id[static_cast<size_t>(index)], Bytes(b, b + count));
        else if (code == 12)
            f.l1b.assign(b, b + 25);
        else if (code == 18) {
            // L1-Detail may arrive in several pieces; the first flag starts it afresh, and count
            // is in bits.
            if (first)
                f.l1d.clear();
            f.l1d.insert(f.l1d.end(), b, b + count / 8);
        }
    }
    // Endless input of up to 188 bytes per call, with one byte value running on from packet to
    // packet and wrapping at 256.
    static int Read(void* opaque, int, uint8_t* buffer, int capacity, const atsc3_input_time*)
    {
        auto* r = static_cast<DirectRun*>(opaque);
        const int n = capacity < 188 ? capacity : 188;
        for (int i = 0; i < n; ++i)
            buffer[i] = r->next++;
        return n;
    }

    // Runs n frames of the record (CS16 output); false when it does not open.
    bool Run(atsc3_test::Record& rec, int n)
    {
        // The record is changed in place and keeps pointers to this object, so the object must
        // stay put while the modulator is open. Results are appended, so use a fresh DirectRun for
        // each record.
        atsc3_mod_params& p = rec.p;
        p.h.output_format = SIGMD_FMT_CS16;
        p.h.opaque = this;
        p.h.write_cb = Write;
        p.tap = Tap;
        p.tap_opaque = this;
        p.read_input = Read;
        p.read_input_opaque = this;
        outputs = p.nb_outputs;
        for (int s = 0; s < p.num_subframes; ++s)
            for (int k = 0; k < p.subframes[s].num_plps; ++k)
                global_to_id.push_back(p.subframes[s].plps[k].plp_id);
        // The allocation needs one entry per subframe and runs before the open, since it yields
        // the L1-Detail size and the preamble symbol count that the timing depends on.
        std::vector<atsc3_subframe_alloc> sa(static_cast<size_t>(p.num_subframes));
        atsc3_alloc_info info{};
        info.subframes = sa.data();
        if (check_plp_allocation(&info, nullptr, &p) != 0)
            return false;
        l1d_bytes = info.l1_detail_bytes;
        atsc3_frame_timing t{};
        atsc3_compute_timing(&t, &p, info.preamble_symbols);
        min_time_code = t.min_time_code;
        // Combines two settings in one number: L1-Basic mode 3 with structure index 4 gives 2 + 20
        // = 22.
        preamble_structure = p.l1_basic_mode - 1 + 5 * atsc3_preamble_structure_index(&p);
        sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &p);
        if (!h)
            return false;
        for (int i = 0; i < n; ++i) {
            frames.emplace_back();
            sigmd_mod_write(h, 0, nullptr, 0);
            // Brings the tapped bytes to the allocated size, cutting a surplus or filling with
            // zeros.
            frames.back().l1d.resize(static_cast<size_t>(l1d_bytes));
        }
        sigmd_mod_close(h);
        return true;
    }
};

// Writes the low n bits of v at bit pos, where bit 0 is the top bit of byte 0. Bits are cleared as
// well as set, so a field can be overwritten; b must already be long enough. For pos 45, n 2 and v
// 2, byte 5 gets 0x04 set and 0x02 cleared.
inline void PutBits(Bytes& b, int64_t pos, int n, uint32_t v)
{
    for (int i = 0; i < n; ++i, ++pos) {
        const uint8_t m = static_cast<uint8_t>(0x80 >> (pos & 7));
        if ((v >> (n - 1 - i)) & 1)
            b[static_cast<size_t>(pos >> 3)] |= m;
        else
            b[static_cast<size_t>(pos >> 3)] &= static_cast<uint8_t>(~m);
    }
}

// Covers everything in b so far and goes in high byte first, so it has to be the last step of
// building a payload.
inline void AppendCrc16(Bytes& b)
{
    crc_engine* c = crc_init(0x11021, 16);
    const uint32_t v = crc_calc(c, b.data(), static_cast<int>(b.size()), 0);
    crc_end(c);
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Timing and management values of one frame.
struct TmValues {
    int minor = 0, ea = 0, min_time = 0, bandwidth = 0, bsr = 2, preamble_structure = 0, num_miso = 0;
    // Both are one less than the number of 8-byte entries in their lists: 0 still means one entry.
    int k = 0, x = 0;
    int address[2] = {0, 0}, level[2] = {0, 0}, miso_index[2] = {0, 0};
    int extra = 2;  // bytes behind the transmitter entries, before the CRC
};

// Takes the values that the direct run computed from r, so call it after Run. The arrays hold two
// outputs at most.
inline TmValues TmOf(const atsc3_mod_params& p, const DirectRun& r)
{
    TmValues t;
    // Minor versions from 8 up are replaced by 0.
    t.minor = p.bootstrap_minor_version < 8 ? p.bootstrap_minor_version : 0;
    t.ea = p.ea_wake_up;
    t.min_time = r.min_time_code;
    t.bandwidth = p.bandwidth;
    t.bsr = atsc3_bsr_coef[p.bandwidth];
    t.preamble_structure = r.preamble_structure;
    t.x = p.nb_outputs - 1;
    const atsc3_subframe_params& sf = p.subframes[0];
    t.num_miso = sf.miso ? sf.miso_m - 1 : 0;
    for (int j = 0; j < p.nb_outputs; ++j) {
        t.address[j] = p.txid_address[j];
        t.level[j] = p.txid_injection_level_code[j];
        t.miso_index[j] = sf.miso ? sf.miso_index[j] : 0;
    }
    return t;
}

inline Bytes TmPayload(const TmValues& t)
{
    // The length counts the whole payload, its own two bytes and the CRC included. With k and x at
    // 0 and two extra bytes that is 12 + 8 + 8 + 2 + 2 = 32.
    const size_t n = static_cast<size_t>(12 + 8 * (t.k + 1) + 8 * (t.x + 1) + t.extra + 2);
    // Two bytes short of n, because AppendCrc16 adds them; what is not set below stays zero,
    // including the k + 1 entries of the first list.
    Bytes b(n - 2, 0);
    b[0] = static_cast<uint8_t>(n >> 8);
    b[1] = static_cast<uint8_t>(n);
    b[4] = static_cast<uint8_t>(t.minor & 0x0F);
    // The fields from here to bit 76 follow one another without gaps and cross byte borders, so a
    // changed width moves every later position.
    PutBits(b, 40, 5, static_cast<uint32_t>(t.min_time));
    PutBits(b, 45, 2, static_cast<uint32_t>(t.bandwidth));
    PutBits(b, 47, 7, static_cast<uint32_t>(t.bsr));
    PutBits(b, 54, 8, static_cast<uint32_t>(t.preamble_structure));
    PutBits(b, 62, 2, static_cast<uint32_t>(t.ea));
    PutBits(b, 64, 6, static_cast<uint32_t>(t.k));
    PutBits(b, 70, 6, static_cast<uint32_t>(t.x));
    b[10] = static_cast<uint8_t>(t.num_miso & 3);
    for (int j = 0; j <= t.x; ++j) {
        // Bit position of a transmitter entry, behind the 12-byte head and the first list. With k
        // at 0 the second entry starts at 96 + 64 + 64 = 224, which is byte 28.
        const int64_t e = 96 + 64 * (t.k + 1) + 64 * j;
        // The index is masked because only two values are stored; further entries repeat them in
        // turn.
        PutBits(b, e, 13, static_cast<uint32_t>(t.address[j & 1]));
        PutBits(b, e + 29, 4, static_cast<uint32_t>(t.level[j & 1]));
        PutBits(b, e + 33, 2, static_cast<uint32_t>(t.miso_index[j & 1]));
    }
    AppendCrc16(b);
    return b;
}

// Unlike the timing payload, the length here counts only the L1 bytes: 25 + 25 gives 50 in a
// payload of 54 bytes.
inline Bytes PreamblePayload(const Bytes& l1b, const Bytes& l1d)
{
    const size_t n = l1b.size() + l1d.size();
    Bytes b{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    b.insert(b.end(), l1b.begin(), l1b.end());
    b.insert(b.end(), l1d.begin(), l1d.end());
    AppendCrc16(b);
    return b;
}

// One inner packet before it is written out.
struct Inner {
    int stream = 0;
    int pt = 0;
    uint32_t ts = 0;
    Bytes payload;
    bool pad = false, ext = false;
};

// Wraps the payload from the inside out: RTP first, then the UDP and IPv4 header, whose lengths
// depend on the finished RTP size. Sequence number, addresses and checksums stay zero. The whole
// packet must fit the 16-bit IP length.
inline Bytes InnerBytes(const Inner& in, int port_group)
{
    Bytes rtp(12, 0);
    rtp[0] = 0x80;
    rtp[1] = static_cast<uint8_t>(0x80 | in.pt);
    rtp[4] = static_cast<uint8_t>(in.ts >> 24);
    rtp[5] = static_cast<uint8_t>(in.ts >> 16);
    rtp[6] = static_cast<uint8_t>(in.ts >> 8);
    rtp[7] = static_cast<uint8_t>(in.ts);
    if (in.ext) {
        rtp[0] |= 0x10;
        // The extension's length field counts 32-bit words, so 2 stands for the eight bytes after
        // it. It has to go in before the payload.
        rtp.insert(rtp.end(), {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8});
    }
    rtp.insert(rtp.end(), in.payload.begin(), in.payload.end());
    if (in.pad) {
        rtp[0] |= 0x20;
        // The last padding byte gives the number of padding bytes, itself included.
        rtp.insert(rtp.end(), {0, 0, 3});
    }
    const size_t udp = 8 + rtp.size();
    Bytes b(28, 0);
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>((udp + 20) >> 8);
    b[3] = static_cast<uint8_t>(udp + 20);
    b[8] = 64;
    b[9] = 17;
    // The stream number is carried by the port, used for both source and destination: stream 65 in
    // group 1 gives 30165, the bytes 0x75 0xD5.
    const int port = 30000 + 100 * port_group + in.stream;
    b[20] = b[22] = static_cast<uint8_t>(port >> 8);
    b[21] = b[23] = static_cast<uint8_t>(port);
    b[24] = static_cast<uint8_t>(udp >> 8);
    b[25] = static_cast<uint8_t>(udp);
    b.insert(b.end(), rtp.begin(), rtp.end());
    return b;
}

// The inner packets of direct frames: T&M data, preamble, baseband packets per frame,
// frame i at timestamp ts0 + step x i.
inline std::vector<Inner> InnerPackets(const std::vector<DirectFrame>& frames, const TmValues& tm, uint32_t ts0 = 1000,
                                       uint32_t step = 100)
{
    std::vector<Inner> v;
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint32_t ts = ts0 + step * static_cast<uint32_t>(i);
        // The timing packet comes first in each frame, and its payload is the same for all of
        // them; only the timestamp moves on.
        v.push_back({65, 76, ts, TmPayload(tm)});
        v.push_back({64, 77, ts, PreamblePayload(frames[i].l1b, frames[i].l1d)});
        for (const auto& b : frames[i].bbps)
            v.push_back({b.first, 0x50, ts, b.second});
    }
    return v;
}

// Tunnel packets of chunk payload bytes: marker and offset where a packet starts.
struct Tunnel {
    int chunk = 1400;
    bool pad = false, ext = false;
    // Runs on over successive calls and wraps at 65535, so streams cut one after another have no
    // gap in between.
    uint16_t seq = 7;
    std::vector<Bytes> Cut(const std::vector<Inner>& inners, int port_group = 0)
    {
        std::vector<Bytes> raw;
        for (const Inner& in : inners)
            raw.push_back(InnerBytes(in, port_group));
        return CutBytes(raw);
    }
    // One tunnel packet of the given payload.
    Bytes Packet(bool marker, int offset, const Bytes& payload)
    {
        Bytes t(12, 0);
        t[0] = 0x80;
        t[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 97);
        t[2] = static_cast<uint8_t>(seq >> 8);
        t[3] = static_cast<uint8_t>(seq);
        ++seq;
        t[10] = static_cast<uint8_t>(offset >> 8);
        t[11] = static_cast<uint8_t>(offset);
        t.insert(t.end(), payload.begin(), payload.end());
        return t;
    }
    // Joins the packets and cuts the result every chunk bytes, which must be above zero. With
    // chunk 1400 and three packets of 1000, the pieces start at 0, 1400 and 2800: the first has
    // offset 0, the second 2000 - 1400 = 600, and the third has no marker.
    std::vector<Bytes> CutBytes(const std::vector<Bytes>& raw)
    {
        Bytes all;
        std::vector<size_t> starts;
        for (const Bytes& b : raw) {
            starts.push_back(all.size());
            all.insert(all.end(), b.begin(), b.end());
        }
        std::vector<Bytes> out;
        size_t si = 0;
        for (size_t a = 0; a < all.size(); a += static_cast<size_t>(chunk)) {
            const size_t e = std::min(all.size(), a + static_cast<size_t>(chunk));
            // Skips starts that lie in earlier pieces; when several fall into one piece, only the
            // first is signalled.
            while (si < starts.size() && starts[si] < a)
                ++si;
            const bool marker = si < starts.size() && starts[si] < e;
            const size_t offset = marker ? starts[si] - a : 0;
            Bytes t(12, 0);
            t[0] = 0x80;
            t[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 97);
            t[2] = static_cast<uint8_t>(seq >> 8);
            t[3] = static_cast<uint8_t>(seq);
            ++seq;
            // The offset sits in the last two header bytes and counts from the start of the
            // payload, so an extension does not change it.
            t[10] = static_cast<uint8_t>(offset >> 8);
            t[11] = static_cast<uint8_t>(offset);
            if (ext) {
                t[0] |= 0x10;
                t.insert(t.end(), {0x10, 0x00, 0x00, 0x01, 9, 9, 9, 9});
            }
            t.insert(t.end(), all.begin() + static_cast<std::ptrdiff_t>(a), all.begin() + static_cast<std::ptrdiff_t>(e));
            if (pad) {
                t[0] |= 0x20;
                // Filler other than zero, so that padding left in by a reader would corrupt the
                // inner packets visibly; the final 4 counts itself.
                t.insert(t.end(), {0xAA, 0xAA, 0xAA, 4});
            }
            out.push_back(std::move(t));
        }
        return out;
    }
};

}  // namespace atsc3_stltp_test
