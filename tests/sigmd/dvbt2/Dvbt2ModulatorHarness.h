// Drives the DVB-T2 modulator class in tests: parameters, TS and GSE input of
// index-carrying packets and records, and what comes back: the BBFRAMEs the back end
// receives (event 2), the L1 bits of every frame (events 12 and 18), symbol and
// interleaving-frame cells (events 8 and 7), the samples or the T2-MI stream.
#pragma once

#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "core/owned.h"
#include "core/utils.h"
#include "dvbt2/dvbt2_enc.h"
#include "dvbt2/dvbt2_l1_decode.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_tables.h"
#include "mod/sigmd_mod.h"
#include "stream/bbframe_ts.h"
#include "stream/gse_bb.h"

namespace t2mod {

using cf = std::complex<float>;

/// Packet i of a stream: sync, a PID of its own, then i and a pattern of it.
inline std::vector<uint8_t> ts_packet(int stream, uint32_t i)
{
    std::vector<uint8_t> p(188);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(0x01 + stream);
    p[2] = static_cast<uint8_t>(stream * 17);
    p[3] = static_cast<uint8_t>(0x10 | (i & 15));
    for (int b = 0; b < 4; ++b)
        p[4 + b] = static_cast<uint8_t>(i >> (24 - 8 * b));
    for (int b = 8; b < 188; ++b)
        p[b] = static_cast<uint8_t>(i * 31 + b * 7 + stream);
    return p;
}

/// A null packet as the receiver side re-inserts it (zero payload).
inline std::vector<uint8_t> null_packet()
{
    std::vector<uint8_t> p(188, 0);
    p[0] = 0x47;
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
    return p;
}

/// One T2 frame as its events show it.
struct Frame {
    std::vector<uint8_t> pre;   // 25 bytes, CRC included
    std::vector<uint8_t> post;  // L1-post blocks, concatenated
    int post_bits = 0;
    std::vector<std::vector<cf>> symbols;  // event 8, per symbol
    std::map<int, std::vector<cf>> ti;     // last event 7 per PLP up to this frame
};

class Modulator {
public:
    dvbt2_params p{};
    std::vector<dvbt2_plp_params> plps;
    sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close> h;
    std::vector<std::vector<std::vector<uint8_t>>> bbframes;  // per PLP index
    std::vector<Frame> frames;
    std::map<int, std::vector<cf>> ti_latest;
    std::vector<uint8_t> ts_out;  // T2-MI output
    int64_t sample_bytes = 0;
    bool keep_samples = false;
    std::vector<uint8_t> samples;
    bool keep_cells = false;
    // GSE records per PLP index, and how many were handed out
    std::map<int, std::vector<std::vector<uint8_t>>> gse_records;
    std::map<int, size_t> gse_next;
    std::function<void(const uint8_t*, int)> on_samples;

    Modulator()
    {
        sigmd_mod_default_params(&dvbt2_modulator, &p);
        p.h.output_format = SIGMD_FMT_CF32;
        p.h.level = 1.0f;
        p.h.opaque = this;
        p.h.write_cb = &Modulator::on_write;
        dvbt2_component_params& c = p.comp0;
        c.fft_mode = 1;
        c.guard_interval = 4;
        c.pilot_pattern = 2;
        c.bwt_ext = 0;
        c.num_data_symbols = 40;
        c.l1_mod = 1;
        c.event_opaque = this;
        c.event_cb = &Modulator::on_event;
        c.gse_opaque = this;
        c.gse_read_cb = &Modulator::on_gse;
    }

    dvbt2_plp_params& add_plp(int id, int type, int mod, int cod, int fec, int blocks)
    {
        dvbt2_plp_params q{};
        q.plp_id = id;
        q.plp_type = type;
        q.payload_type = 3;
        q.mod = mod;
        q.cod = cod;
        q.fec_type = fec;
        q.num_blocks = blocks;
        q.frame_interval = 1;
        q.time_il_length = 1;
        q.group_id = 1;
        plps.push_back(q);
        return plps.back();
    }

    int open()
    {
        p.comp0.num_plps = static_cast<int>(plps.size());
        p.comp0.plps = plps.data();
        const int check = dvbt2_check_params(nullptr, &p, 0);
        if (check != 0)
            return check;
        bbframes.assign(plps.size(), {});
        h.reset(sigmd_mod_open(&dvbt2_modulator, &p));
        return h ? 0 : 1;
    }

    /// Writes packets round-robin to the TS streams (as the stream numbering of
    /// the class: TS PLPs in order) until `frames_wanted` frames came out or input
    /// stalls; runs an output step when every stream refuses.
    void feed(const std::vector<std::function<std::vector<uint8_t>(uint32_t)>>& sources, size_t frames_wanted,
              std::vector<uint32_t>& sent, int max_rounds = 400000)
    {
        sent.resize(sources.size());
        int idle = 0;
        for (int round = 0; round < max_rounds && produced() < frames_wanted; ++round) {
            bool any = false;
            for (size_t s = 0; s < sources.size(); ++s) {
                const auto pkt = sources[s](sent[s]);
                const int n = sigmd_mod_write(h.get(), static_cast<int>(s), pkt.data(), 188);
                ASSERT_GE(n, 0);
                if (n == 188) {
                    ++sent[s];
                    any = true;
                }
            }
            if (!any) {
                const size_t before = produced();
                sigmd_mod_write(h.get(), -1, nullptr, 0);
                if (produced() == before && ++idle > 4)
                    break;
            } else {
                idle = 0;
            }
        }
    }

    size_t produced() const { return p.t2mi_output ? ts_out.size() / 188 : frames.size(); }

    static void on_write(void* opaque, const void* data, int length, const void*)
    {
        auto* m = static_cast<Modulator*>(opaque);
        if (m->p.t2mi_output) {
            const auto* b = static_cast<const uint8_t*>(data);
            m->ts_out.insert(m->ts_out.end(), b, b + length);
            return;
        }
        m->sample_bytes += length;
        if (m->keep_samples) {
            // several outputs come as an array of buffers, one after another here
            const int outputs = dvbt2_modulator.output_count(&m->p);
            for (int o = 0; o < outputs; ++o) {
                const auto* b = outputs == 1 ? static_cast<const uint8_t*>(data)
                                             : static_cast<const uint8_t* const*>(data)[o];
                m->samples.insert(m->samples.end(), b, b + length);
            }
        }
        if (m->on_samples)
            m->on_samples(static_cast<const uint8_t*>(data), length);
    }

    static void on_event(void* opaque, int code, int index, const void* data, int count, int kind, float, int first)
    {
        auto* m = static_cast<Modulator*>(opaque);
        const auto* b = static_cast<const uint8_t*>(data);
        switch (code) {
        case DVBT2_EV_BBFRAME:
            if (m->bbframes.size() <= static_cast<size_t>(index))
                m->bbframes.resize(static_cast<size_t>(index) + 1);
            m->bbframes[static_cast<size_t>(index)].emplace_back(b, b + count);
            break;
        case DVBT2_EV_L1PRE_BITS:
            m->frames.emplace_back();
            m->frames.back().pre.assign(b, b + 25);
            m->frames.back().ti = m->ti_latest;
            break;
        case DVBT2_EV_L1POST_BITS: {
            Frame& f = m->frames.back();
            if (first) {
                f.post.clear();
                f.post_bits = 0;
            }
            f.post.resize(static_cast<size_t>((f.post_bits + count + 7) / 8 + 1));
            bit_copy(f.post.data(), b, f.post_bits, 0, count);
            f.post_bits += count;
            break;
        }
        case DVBT2_EV_SYMBOL_CELLS:
            if (m->keep_cells && kind == 2) {
                const auto* c = static_cast<const cf*>(data);
                m->frames.back().symbols.emplace_back(c, c + count);
            }
            break;
        case DVBT2_EV_TI_FRAME:
            if (m->keep_cells && kind == 2) {
                const auto* c = static_cast<const cf*>(data);
                m->ti_latest[index].assign(c, c + count);
            }
            break;
        default:
            break;
        }
    }

    static int on_gse(void* opaque, int arg, uint8_t* buffer, int capacity, const int64_t time[2])
    {
        auto* m = static_cast<Modulator*>(opaque);
        EXPECT_GT(time[1], 0);
        auto& list = m->gse_records[arg];
        size_t& next = m->gse_next[arg];
        if (next >= list.size() || static_cast<int>(list[next].size()) > capacity)
            return -1;
        const auto& r = list[next++];
        std::memcpy(buffer, r.data(), r.size());
        return static_cast<int>(r.size());
    }
};

/// Packets of one PLP's BBFRAMEs through the library's TS side.
inline std::vector<std::vector<uint8_t>> decode_ts(const std::vector<std::vector<uint8_t>>& frames,
                                                   bbframe_ts_stats* stats = nullptr)
{
    struct Sink {
        std::vector<std::vector<uint8_t>> packets;
        static void on_packet(void* user, int, const uint8_t* packet, int length, int, const time_stamp*)
        {
            static_cast<Sink*>(user)->packets.emplace_back(packet, packet + length);
        }
    } sink;
    bbframe_ts_params bp{};
    bp.user = &sink;
    bp.stream_id = -1;
    bp.packet_cb = &Sink::on_packet;
    sigmd::COwned<bbframe_ts, &bbframe_ts_end> dec(bbframe_ts_init(&bp));
    EXPECT_TRUE(dec);
    if (!dec)
        return {};
    for (const auto& f : frames)
        bbframe_ts_decode(dec.get(), f.data(), static_cast<int>(f.size()), 0);
    if (stats)
        bbframe_ts_get_stats(dec.get(), stats);
    return sink.packets;
}

/// Records of one GSE PLP's BBFRAMEs through the library's GSE side.
inline std::vector<std::vector<uint8_t>> decode_gse(const std::vector<std::vector<uint8_t>>& frames)
{
    struct Sink {
        std::vector<std::vector<uint8_t>> records;
        static void on_record(void* user, int, const uint8_t* record, int length, int, const time_stamp*)
        {
            static_cast<Sink*>(user)->records.emplace_back(record, record + length);
        }
    } sink;
    gse_bb_params gp{};
    gp.user = &sink;
    gp.stream_id = -1;
    gp.packet_cb = &Sink::on_record;
    sigmd::COwned<gse_bb, &gse_bb_end> dec(gse_bb_init(&gp));
    EXPECT_TRUE(dec);
    if (!dec)
        return {};
    for (const auto& f : frames)
        gse_bb_decode(dec.get(), f.data(), static_cast<int>(f.size()), 0);
    return sink.records;
}

/// The dynamic L1-post of one frame.
struct Dynamic {
    int frame_idx;
    int subslice_interval;
    int type2_start;
    int l1_change;
    struct Plp {
        int id, start, blocks;
    };
    std::vector<Plp> plps;
};

inline Dynamic read_dynamic(const uint8_t* bits, int pos, int num_plps)
{
    Dynamic d{};
    d.frame_idx = static_cast<int>(get_bits(bits, &pos, 8));
    d.subslice_interval = static_cast<int>(get_bits(bits, &pos, 22));
    d.type2_start = static_cast<int>(get_bits(bits, &pos, 22));
    d.l1_change = static_cast<int>(get_bits(bits, &pos, 8));
    pos += 3 + 8;
    for (int k = 0; k < num_plps; ++k) {
        Dynamic::Plp q{};
        q.id = static_cast<int>(get_bits(bits, &pos, 8));
        q.start = static_cast<int>(get_bits(bits, &pos, 22));
        q.blocks = static_cast<int>(get_bits(bits, &pos, 10));
        pos += 8;
        d.plps.push_back(q);
    }
    return d;
}

/// T_F in samples.
inline int dvbt2_frame_samples_for_test(const dvbt2_component_params& c)
{
    static constexpr int kGuard[7][2] = {{1, 128}, {1, 32}, {1, 16}, {19, 256}, {1, 8}, {19, 128}, {1, 4}};
    const int n = 1 << (c.fft_mode + 10);
    const int ts = kGuard[c.guard_interval][0] * n / kGuard[c.guard_interval][1] + n;
    return (dvbt2_p2_symbols[c.fft_mode] + c.num_data_symbols) * ts + 2048;
}

/// Bits of the configurable L1-post.
inline int config_bits(const dvbt2_component_params& c, int num_aux)
{
    return 35 + 35 * c.num_rf + (c.fef_length ? 34 : 0) + 89 * c.num_plps + 32 + 32 * num_aux;
}

// The configurations the modulator tests share (on the harness's 8 MHz 2K frame).

/// A: a common PLP and two type-1 PLPs with their own rates and modulations.
inline void case_a(Modulator& m)
{
    m.add_plp(0, 0, 1, 0, 0, 1);  // common, QPSK 1/2 16K
    m.add_plp(1, 1, 2, 3, 0, 2);  // 16-QAM 3/4 16K
    m.add_plp(2, 1, 3, 2, 1, 1);  // 64-QAM 2/3 64K
    m.p.comp0.t2_version = 1;
}

/// B: a type-1 and two type-2 PLPs in 4 sub-slices with fixed cell budgets.
inline void case_b(Modulator& m)
{
    m.add_plp(3, 1, 2, 0, 0, 1);          // type 1, 4050 cells
    m.add_plp(4, 2, 1, 1, 0, 2);          // type 2, QPSK 3/5 16K
    m.add_plp(5, 2, 3, 4, 1, 1).hem = 1;  // type 2, 64-QAM 4/5 64K, high efficiency
    auto& c = m.p.comp0;
    c.num_sub_slices = 4;
    c.fixed_cells = 1;
    c.fixed_type1_cells = 5000;
    c.fixed_type2_cells = 30000;
    c.t2_version = 2;
}

/// C: TFS over two RF channels, type-1 and type-2 PLPs.
inline void case_c(Modulator& m)
{
    auto& c = m.p.comp0;
    c.num_rf = 2;
    c.rf_frequency[1] = 738000000;
    c.t2_version = 1;
    m.add_plp(1, 1, 2, 1, 0, 1);  // type 1, on RF (frame + first_rf_idx) mod 2
    m.add_plp(2, 2, 1, 0, 0, 2);  // type 2 over both channels
    m.add_plp(3, 1, 1, 2, 0, 1).first_rf_idx = 1;
}

/// D: frame_interval 2, TI type 1 over P_I 2, in-band A and B, L1 repetition.
inline void case_d(Modulator& m)
{
    auto& a = m.add_plp(7, 1, 2, 1, 0, 4);
    a.frame_interval = 2;
    a.time_il_type = 1;
    a.time_il_length = 2;
    a.in_band_a = 1;
    a.in_band_b = 1;
    a.issy = 1;
    a.bufs = 200000;
    m.add_plp(8, 1, 1, 0, 0, 1);
    auto& c = m.p.comp0;
    c.num_t2_frames = 4;
    c.l1_repetition = 1;
    c.t2_version = 1;
}

/// E: a GSE PLP before a TS PLP, buffered input; 400 records for the GSE PLP.
inline void case_e(Modulator& m)
{
    m.p.plp_input_mode = 2;
    auto& g = m.add_plp(1, 1, 2, 1, 0, 2);
    g.payload_type = 2;
    g.gse_arg = 9;
    auto& t = m.add_plp(2, 1, 1, 0, 0, 2);
    t.issy = 1;  // buffered input paces TS by ISSY time
    t.bufs = 500000;
    uint32_t x = 5;
    auto& list = m.gse_records[9];
    for (int i = 0; i < 400; ++i) {
        x = x * 1103515245u + 12345u;
        std::vector<uint8_t> r(8 + 40 + (x >> 8) % 1400);
        r[0] = 0x08;
        for (size_t b = 1; b < r.size(); ++b)
            r[b] = static_cast<uint8_t>(x >> 16) ^ static_cast<uint8_t>(b * 13);
        list.push_back(r);
    }
}

/// F: buffered input with ISSY, NPD and early closing.
inline void case_f(Modulator& m)
{
    m.p.plp_input_mode = 2;
    auto& a = m.add_plp(1, 1, 2, 2, 0, 3);
    a.hem = 1;
    a.npd = 1;
    a.issy = 1;
    a.bufs = 1000000;
    a.early_close = 1;
    auto& b = m.add_plp(2, 1, 2, 3, 0, 2);
    b.issy = 1;
    b.bufs = 300000;
}

/// H: FEF with a signature part, a TX-SIG auxiliary stream and bias cells; FEF
/// filler content 2 (the one that keeps its content through T2-MI).
inline void case_h(Modulator& m)
{
    auto& c = m.p.comp0;
    c.fef_length = 200000;
    c.fef_interval = 1;
    c.fef_s2 = 1;
    c.fef_content = 2;
    c.txsig_fef = 1;
    c.txsig_fef_a = 3;
    c.txsig_fef_b = 5;
    c.txsig_aux = 1;
    c.txsig_m = 2;
    c.txsig_p = 1;
    c.txsig_l1_q = 3;
    c.bias_cells = 20;
    c.t2_version = 1;
    m.add_plp(1, 1, 2, 1, 0, 2);
}

}  // namespace t2mod
