/*
 * Turns received samples into an ISDB-T transport stream. Samples pass through the input stage to
 * the guard-interval detector, whose result fixes mode and guard; symbols then go through FFT,
 * frequency lock and pilot tracking, and the TMCC bits gathered from them configure segments and
 * layers. Equalised cells are de-interleaved and demapped into a symbol FIFO, and a decoder, on
 * its own thread or inline, fills one packet FIFO per layer. The symbol-processing side merges
 * those packets in a computed slot order. When lock is lost, everything mode-dependent is dropped
 * and the search starts again.
 */
#include "isdbt/isdbt_dec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/job.h"
#include "core/owned.h"
#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "demod/dvbt_demap.h"
#include "demod/ofdm_front.h"
#include "demod/sigmd_plot.h"
#include "dsp/cf32_math.h"
#include "dsp/corr_detect.h"
#include "dsp/iftobb.h"
#include "dsp/ofdm_est.h"
#include "fec/conv_enc.h"
#include "fec/dvb_outer.h"
#include "fec/dvb_outer_dec.h"
#include "fec/rs.h"
#include "fec/viterbi.h"
#include "isdbt/isdbt_layer.h"
#include "isdbt/isdbt_mod.h"
#include "isdbt/isdbt_tables.h"

namespace {

constexpr int kSymbols = 204;          // OFDM frame
// Three whole frames less one: tmcc_bit gives up when its count exceeds this, so the 612th symbol,
// 3 * 204, without an accepted word restarts the receiver.
constexpr int kNoTmccLimit = 611;      // symbols without an accepted word
// Counts only while the layers are stopped; a running receiver rides out bad control words and
// relies on the Reed-Solomon failure limit instead.
constexpr int kFailedWords = 10;
// Consecutive uncorrectable packets of one layer; a single good packet sets the count back to 0.
constexpr int kRsFailureLimit = 1000;
constexpr int kIsdbtDecPacketElement = 189;    // packet and its error flag
constexpr int kSlotHeader = 16;        // symbol slot: flag and the start of the packet count
constexpr int kVitIn = 6543;
constexpr int kDecisions = 3260;

// An equalised cell with its reliability. w is zero or negative: minus the channel power scaled by
// the noise. Zero-filled cells therefore have w = 0 and yield almost weightless soft bits, which
// lets the de-interleaver rings start out zeroed.
struct Cell {
    float re, im, w;
};

// State of one hierarchical layer. The symbol side owns the rings and the demapper buffers, the
// decoder side owns bitbuf, vin, the Viterbi state and the byte de-interleaver. The two meet only
// in the FIFOs and in the counters under lock.
struct Layer {
    int32_t segments, modulation, rate, interleave, running;
    int32_t cells, bpc, bits, offset;  // offset: of its soft bits in a symbol slot
    // One ring per carrier index modulo 96. Lengths are multiples of the cells taken per symbol,
    // so a symbol's run of cells never crosses the end of a ring.
    int32_t ring_len[96], ring_pos[96], ring_start[96];
    sigmd::COwned<Cell[], &sigmd_free> ring;
    sigmd::COwned<int8_t[], &sigmd_free> bitbuf;  // 120 cells of history, then B_L
    sigmd::COwned<int8_t[], &sigmd_free> vin;
    sigmd::COwned<uint64_t[], &sigmd_free> decisions;
    // fill counts the soft bits gathered in vin, target is the number that completes two packets,
    // and phase carries the puncturing position from one block to the next.
    int32_t fill, target, phase;
    sigmd::COwned<viterbi_dec, &viterbi_end> vit;
    dvb_deinterleaver deint;
    // per_frame is the layer's packets in 204 symbols, discard the packets still to be dropped at
    // the start, and index the packet's place in the frame, which selects its part of the
    // dispersal sequence.
    int32_t per_frame, discard, index;
    pthread_mutex_t lock;
    int32_t has_lock;
    // These counters, with ts_lock and failures, are written by the decoder and read from the
    // symbol side and from isdbt_demod_get_info, so accesses go through lock.
    uint64_t vbits, verrors, packets, uncorrectable, cbytes, cbits;
    int32_t ts_lock, failures;
    sigmd::COwned<sync_fifo, &sync_fifo_end> fifo;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> x;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> h;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> eq;
    sigmd::COwned<uint16_t[], &sigmd_free> identity;
    // TS output
    int64_t acc;
    // e_bytes is what the layer delivers in one symbol, counted in 204-byte packets, and c_units
    // is the part of the symbol's time during which it arrives.
    int64_t e_bytes;
    int64_t c_units;
    int32_t needed;
};

struct IsdbtDemod {
    // Must stay the first member: the public instance handle is this struct under a cast, and
    // isdbt_demod_get_info reads dc through that handle.
    const sigmd_demod_class* dc;
    int32_t threads, mer_enable, sample_format;
    void* opaque;
    sigmd_write_cb write_cb;
    sigmd_rate_cb rate_cb;
    int32_t in_rate;
    int32_t bandwidth, subchannel, segments, ts_204;
    int32_t packet_size, first_pos, n1;
    double fs;
    sigmd::COwned<ofdm_input, &ofdm_input_end> input;
    sigmd::COwned<corr_detect, &corr_detect_end> detector;
    sigmd::COwned<plot_context, &sigmd_plot_end> plot;
    // detected mode
    int32_t m, g, n, guard, nc, ns, kt, bin0;
    sigmd_detail::dvbt_demap_fn demap;
    sigmd::COwned<fft_context, &fft_end> fft;
    sigmd::COwned<ofdm_coarse_freq, &ofdm_coarse_freq_end> coarse;
    sigmd::COwned<ofdm_pilot_track, &ofdm_pilot_track_end> tracker;
    sigmd::COwned<dvbt_chan_estimator, &dvbt_chan_est_end> estimator;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> chan;       // Kt + 1
    sigmd::COwned<sigmd_cf32[], &sigmd_free> chan_plot;  // Kt + 1
    sigmd::COwned<sigmd_cf32[], &sigmd_free> work;       // N
    sigmd::COwned<sigmd_cf32[], &sigmd_free> spectrum;   // N
    sigmd::COwned<sigmd_cf32[], &sigmd_free> tmcc_prev;
    sigmd::COwned<uint16_t[], &sigmd_free> tmcc_pos;
    int32_t tmcc_count;
    sigmd::COwned<uint8_t[], &sigmd_free> prbs;  // Kt + 1 pilot bits
    sigmd::CRecord<mer_acc, &mer_acc_end> mer;
    int32_t detected, freq_locked, tmcc_locked;
    ofdm_front_phase sync;
    float rate_offset;
    // Window correction found while handling one symbol and used up by the next, whose FFT start
    // it moves.
    int32_t pending_shift;
    int32_t followed;  // the window followed the paths once
    float noise;
    float mer_pilots;
    int32_t mer_pilots_valid;

    // TMCC
    uint32_t sync_reg;
    // bit_index is the current symbol's number in the frame once synced is set, and is used for
    // the pilot phase as well as for storing TMCC bits. polarity tells which of the two
    // alternating sync words the frame carries.
    int32_t synced, polarity, bit_index;
    uint8_t bits[kSymbols];
    // The 102 information bits of the last accepted word, packed for the IIP packet.
    uint8_t info[13];
    int32_t configured;
    isdbt_tmcc_config config;
    int32_t phase_state;
    int32_t no_tmcc, failed_words;

    // segments, rebuilt with the configuration
    int32_t diff[13];
    int32_t any_diff;
    sigmd::COwned<uint8_t[], &sigmd_free> masks;     // segments x Ns
    // For each of the 4 scattered-pilot phases and each position, the carrier that holds a given
    // cell before frequency interleaving.
    sigmd::COwned<uint16_t[], &sigmd_free> tables;   // 4 x segments x Nc
    sigmd::COwned<Cell[], &sigmd_free> seg_cells;    // segments x Nc, by segment number
    sigmd::COwned<Cell[], &sigmd_free> layer_cells;  // segments x Nc, layer order
    sigmd::COwned<sigmd_cf32[], &sigmd_free> prev;   // Kt + 1: previous cells of differential carriers
    sigmd::COwned<sigmd_cf32[], &sigmd_free> mer_cells;
    sigmd::COwned<float[], &sigmd_free> mer_errors;

    // layers and TS output
    Layer layers[3];
    int32_t running;
    sigmd::COwned<rs_codec, &rs_end> rs;
    sigmd::COwned<uint8_t[], &sigmd_free> dispersal;
    sigmd::COwned<sync_fifo, &sync_fifo_end> symbols;
    int32_t slot_bytes;
    pthread_t thread;
    int32_t has_thread;
    int32_t started, since_start, latency;
    // ym is the number of symbols in a multiplex frame and fm the number of multiplex frames in an
    // OFDM frame; ym * fm is 204 in the three modes. sym and mf are the running positions in them.
    int32_t ym, fm, sym, mf;
    // unit is the length of a symbol on the output clock, on which one packet slot lasts 408.
    // ts_time is the time of the next slot, counted from the start of the multiplex frame.
    int64_t unit, ts_time;
    // ptot is the packet slots in an OFDM frame, rr the layer asked first for the next packet.
    // pending means a packet is already charged to pending_layer but has no slot yet.
    int32_t ptot, rr, pending, pending_layer;
    // The current symbol's output plan: 0 to 2 name a layer, 3 stands for a slot without layer
    // data.
    uint8_t slots[4096];
    int32_t slot_count;
    int32_t tsp, frame_ind;
    int32_t opened, out_id;
    int32_t pos_of[13];
};

const isdbt_demod_params* isdbt_dec_params_of(const void* p)
{
    return static_cast<const isdbt_demod_params*>(p);
}

bool differential(int modulation)
{
    return modulation == 0;
}

}  // namespace

// Checks the parity of a 204-bit word and unpacks the 102 information bits that start at bit 20.
// Returns -1 and leaves *out untouched when the parity differs or the segment total does not suit
// the receiver.
int isdbt_tmcc_decode(isdbt_tmcc_config* out, const uint8_t* b, int segments)
{
    // the word's remainder is 0 exactly when the parity is that of its information bits
    uint8_t parity[82];
    isdbt_tmcc_parity_encode(parity, b + 20, 102, 273, 191, isdbt_tmcc_generator);
    for (int i = 0; i < 82; ++i)
        if (parity[i] != (b[122 + i] & 1))
            return -1;
    // Reads a field with its first bit as the most significant: the bits 1, 0, 1 give 5.
    auto field = [&](int first, int count) {
        int v = 0;
        for (int i = 0; i < count; ++i)
            v = v << 1 | (b[first + i] & 1);
        return v;
    };
    isdbt_tmcc_config c{};
    c.emergency = b[26] & 1;
    c.partial_reception = b[27] & 1;
    int total = 0;
    for (int l = 0; l < 3; ++l) {
        // A layer takes 3 + 3 + 3 + 4 = 13 bits, so the three descriptions start at bits 28, 41
        // and 54.
        const int at = 28 + 13 * l;
        isdbt_demod_layer_info& li = c.layers[l];
        li.modulation = field(at, 3);
        li.code_rate = field(at + 3, 3);
        li.interleave = field(at + 6, 3);
        li.segments = field(at + 9, 4);
        // A value outside the supported range marks the layer as absent; zeroing it keeps it out
        // of the total and out of later table lookups.
        if (li.code_rate > 4 || li.interleave > 4 || li.modulation > 3 || li.segments == 0 || li.segments > 13)
            li = {};
        total += li.segments;
    }
    // The coded value is one less than the step, modulo 8: 0 means a step of 1, and 7 means (7 +
    // 1) & 7 = 0, no step.
    c.phase_step = (field(107, 3) + 1) & 7;
    if (total != segments) {
        // a one-segment receiver takes a layer A of its own
        const isdbt_demod_layer_info& a = c.layers[0];
        const isdbt_demod_layer_info& lb = c.layers[1];
        // Layer A can be received alone only if its cells are not mixed with a neighbour's.
        // inter_segment mixes adjoining layers when both are coherent or both differential, unless
        // partial reception sets A apart.
        const bool apart = c.partial_reception || (lb.segments && differential(a.modulation) != differential(lb.modulation));
        if (segments != 1 || a.segments != 1 || !apart)
            return -1;
        c.layers[1] = {};
        c.layers[2] = {};
    }
    *out = c;
    return 0;
}

namespace {

// ---------------------------------------------------------------------------
// Layer decoding

void emit(IsdbtDemod* s, const uint8_t* packet, int indicator, int error)
{
    uint8_t out[204];
    std::memcpy(out, packet, 188);
    if (s->packet_size == 204) {
        // The 16 bytes after the packet carry 4 bytes of multiplex data, then filler. This byte
        // holds the emergency flag, a mark on the frame's first packet and the frame parity.
        out[188] = static_cast<uint8_t>(0xA0 | s->config.emergency << 3 | (s->tsp == 0 ? 2 : 0) | (s->frame_ind & 1));
        out[189] = static_cast<uint8_t>(indicator << 4 | 0x0F);
        // The packet number takes 13 bits over two bytes: 4607 is 0x11FF, giving 0xF1 and then
        // 0xFF.
        out[190] = static_cast<uint8_t>(0xE0 | (s->tsp >> 8 & 0x1F));
        out[191] = static_cast<uint8_t>(s->tsp & 0xFF);
        std::memset(out + 192, 0xFF, 12);
    }
    ++s->tsp;
    if (s->opened && s->write_cb)
        s->write_cb(s->opaque, s->out_id, out, s->packet_size, error, nullptr);
}

// Builds the information packet that takes the last slot of an OFDM frame. It relies on info from
// the last accepted word.
void build_iip(const IsdbtDemod* s, uint8_t* p)
{
    std::memset(p, 0, 188);
    p[0] = 0x47;
    p[1] = 0x5F;  // PID 0x1FF0
    p[2] = 0xF0;
    p[3] = 0x10;
    // The packet's own number in the frame, since it goes out last: with 4608 slots this is 4607.
    p[4] = static_cast<uint8_t>((s->ptot - 1) >> 8);
    p[5] = static_cast<uint8_t>(s->ptot - 1);
    // Mode and guard are written twice, in the upper and the lower four bits, so mode 3 with g = 2
    // gives 0xEE.
    p[7] = static_cast<uint8_t>(s->m << 6 | s->g << 4 | s->m << 2 | s->g);
    std::memcpy(p + 8, s->info, 13);
    // The 102 bits leave the two lowest bits of the 13th byte empty; they are set to 1.
    p[20] |= 3;
    p[21] = 0xFF;
    std::memset(p + 29, 0xFF, 188 - 29);
}

// The decoder thread may be adding packets, so the count is read under the FIFO's own lock.
int fifo_count(sync_fifo* f)
{
    pthread_mutex_lock(&f->lock);
    const int n = f->count;
    pthread_mutex_unlock(&f->lock);
    return n;
}

// Plans one output slot of 408 units. A layer with 204 bytes or more gives up a packet, the layers
// being asked in turn from rr. After a hit rr points past that layer; after three misses it is
// back where it began.
void slot_step(IsdbtDemod* s)
{
    if (!s->pending) {
        for (int tries = 0; tries < 3; ++tries) {
            Layer& l = s->layers[s->rr];
            s->rr = (s->rr + 1) % 3;
            if (l.running && l.acc > 203) {
                l.acc -= 204;
                s->pending = 1;
                s->pending_layer = static_cast<int>(&l - s->layers);
                break;
            }
        }
        if (!s->pending) {
            // The steps at times 0, 408 and 816 produce no slot, which gives the layers' bytes
            // time to gather. compute_symbol_content adds three steps at the end of the multiplex
            // frame, so the number of slots stays right.
            if (s->ts_time > 1223 && s->slot_count < static_cast<int>(sizeof s->slots))
                s->slots[s->slot_count++] = 3;
            s->ts_time += 408;
            return;
        }
    }
    // In those first three steps a chosen packet stays pending: its 204 bytes are already
    // deducted, and it gets the first slot that is produced.
    if (s->ts_time > 1223 && s->slot_count < static_cast<int>(sizeof s->slots)) {
        s->slots[s->slot_count++] = static_cast<uint8_t>(s->pending_layer);
        ++s->layers[s->pending_layer].needed;
        s->pending = 0;
    }
    s->ts_time += 408;
}

// Works out which packets leave during the current symbol, following a model in which the layers'
// bytes arrive one layer after the other. It uses only the configuration and the clock, never FIFO
// contents, so the order does not depend on how fast decoding runs.
void compute_symbol_content(IsdbtDemod* s)
{
    s->slot_count = 0;
    for (Layer& l : s->layers)
        l.needed = 0;
    const int64_t start = s->unit * s->sym;
    int64_t t0 = start;
    for (Layer& l : s->layers) {
        if (!l.running)
            continue;
        // the slot steps never run ahead of the layers' intervals
        sigmd_assert(s->ts_time >= t0);
        int64_t h = 0;
        while (s->ts_time < t0 + l.c_units) {
            // Bytes arrived so far, growing linearly over the layer's interval. h remembers what
            // was already credited, so rounding down loses nothing; the remainder is added after
            // the loop.
            const int64_t v = l.e_bytes * (s->ts_time - t0) / l.c_units;
            l.acc += v - h;
            slot_step(s);
            h = v;
        }
        l.acc += l.e_bytes - h;
        t0 += l.c_units;
    }
    while (s->ts_time < start + s->unit)
        slot_step(s);
    // Makes up for the three silent steps at the start. In mode 3 with g = 2 and 13 segments, 51
    // symbols of 9216 units give 51 * 9216 / 408 = 1152 slots.
    if (s->sym == s->ym - 1)
        for (int i = 0; i < 3; ++i)
            slot_step(s);
}

// Carries out the plan in slots. The caller must have checked that each running layer holds its
// needed packets, as a missing one would shorten the stream.
void emit_symbol(IsdbtDemod* s)
{
    const bool frame_end = s->sym == s->ym - 1 && s->mf == s->fm - 1;
    for (int i = 0; i < s->slot_count; ++i) {
        const int kind = s->slots[i];
        if (kind < 3) {
            Layer& l = s->layers[kind];
            void* e = nullptr;
            if (sync_fifo_get_read_ptr(l.fifo.get(), &e, false) < 1)
                continue;  // checked by the caller
            const auto* p = static_cast<const uint8_t*>(e);
            emit(s, p, kind + 1, p[188]);
            // Released only after emit returns, because p points into the FIFO's own storage.
            sync_fifo_read_done(l.fifo.get(), 1);
        } else if (frame_end && i == s->slot_count - 1) {
            uint8_t iip[188];
            build_iip(s, iip);
            emit(s, iip, 8, 0);
        } else {
            uint8_t null[188] = {0x47, 0x1F, 0xFF, 0x10};
            emit(s, null, 0, 0);
        }
    }
}

// Moves the plan to the next symbol. A new multiplex frame restarts the output clock and clears
// the byte credits; a new OFDM frame also restarts the packet numbers and flips the frame parity.
// rr and pending carry over.
void advance_symbol(IsdbtDemod* s)
{
    if (++s->sym == s->ym) {
        s->sym = 0;
        s->ts_time = 0;
        for (Layer& l : s->layers)
            l.acc = 0;
        if (++s->mf == s->fm) {
            s->mf = 0;
            s->tsp = 0;
            ++s->frame_ind;
        }
    }
    compute_symbol_content(s);
}

// Emits as many symbols as the decoded packets allow. A symbol goes out whole or not at all, so
// one slow layer holds the others back and the order is kept.
void ts_output(IsdbtDemod* s)
{
    if (!s->started)
        return;
    for (;;) {
        for (Layer& l : s->layers)
            if (l.running && fifo_count(l.fifo.get()) < l.needed)
                return;
        emit_symbol(s);
        advance_symbol(s);
    }
}

// Queues a packet even when it could not be corrected, because the output plan counts packets and
// a gap would shift those after it. With a decoder thread it waits for room; inline decoding must
// not wait, since the same thread empties the FIFO.
void store_packet(IsdbtDemod* s, Layer& l, const uint8_t* packet, int error, bool block)
{
    void* e = nullptr;
    if (sync_fifo_get_write_ptr(l.fifo.get(), &e, block) < 1)
        return;  // stopping, or a stalled output on one thread
    std::memcpy(e, packet, 188);
    static_cast<uint8_t*>(e)[188] = static_cast<uint8_t>(error);
    sync_fifo_write_done(l.fifo.get(), 1);
    (void)s;
}

// Decodes two packets' worth of soft bits, 2 * 204 * 8 = 3264 data bits, then takes each packet
// through de-interleaving, dispersal removal and Reed-Solomon decoding. Returns with vin empty and
// the next target set.
void decode_block(IsdbtDemod* s, Layer& l, bool block)
{
    uint8_t area[409];  // the sync bytes before, between and after the two packets
    area[0] = area[204] = area[408] = 0x47;
    int bits = 0, errors = 0;
    viterbi_decode_block(l.vit.get(), area, l.vin.get(), l.target, &l.phase, 2, l.decisions.get(), &bits, &errors, l.rate);
    pthread_mutex_lock(&l.lock);
    l.vbits += static_cast<uint64_t>(bits);
    l.verrors += static_cast<uint64_t>(errors);
    pthread_mutex_unlock(&l.lock);
    for (int k = 0; k < 2; ++k) {
        // the sync byte of the transmitted block comes last
        uint8_t b[204];
        std::memcpy(b, area + 204 * k + 1, 203);
        b[203] = 0x47;
        dvb_conv_deinterleave(&l.deint, b);
        // The index advances for dropped packets too, so the first one kept meets the right part
        // of the dispersal sequence.
        const int index = l.index;
        if (++l.index == l.per_frame)
            l.index = 0;
        // The first multiplex frame after the start only fills the byte de-interleaver;
        // begin_output numbers the output from the frame after it.
        if (l.discard > 0) {
            --l.discard;
            continue;
        }
        uint8_t p[204];
        p[0] = 0x47;
        // The sequence runs on through the sync byte without being applied to it, so a packet uses
        // 203 of its 204 sequence bytes. Packet 2 starts at byte 408 of the sequence, taken modulo
        // its period.
        const uint8_t* seq = s->dispersal.get() + index * 204 % ISDBT_PRBS_PERIOD;
        for (int i = 1; i < 204; ++i)
            p[i] = b[i - 1] ^ seq[i - 1];
        int cbits = 0;
        const int r = rs_decode(s->rs.get(), &cbits, p, 204, 0, nullptr);
        pthread_mutex_lock(&l.lock);
        ++l.packets;
        if (r < 0) {
            ++l.uncorrectable;
            ++l.failures;
        } else {
            l.cbytes += static_cast<uint64_t>(r);
            l.cbits += static_cast<uint64_t>(cbits);
            // Stays set once a packet was good, until the layers are stopped.
            l.ts_lock = 1;
            l.failures = 0;
        }
        pthread_mutex_unlock(&l.lock);
        store_packet(s, l, p, r < 0, block);
    }
    // The puncturing phase can differ after a block, and with it the number of soft bits that make
    // up 3264 data bits.
    l.target = viterbi_punct_len(l.vit.get(), 3264, l.phase);
    l.fill = 0;
}

// A symbol's soft bits rarely end on a block border, so the rest waits in vin for the next symbol.
// One symbol can also complete several blocks.
void decode_soft(IsdbtDemod* s, Layer& l, const int8_t* soft, int n, bool block)
{
    while (n > 0) {
        const int take = std::min(n, l.target - l.fill);
        std::memcpy(l.vin.get() + l.fill, soft, static_cast<size_t>(take));
        l.fill += take;
        soft += take;
        n -= take;
        if (l.fill == l.target)
            decode_block(s, l, block);
    }
}

// One symbol slot; false once the FIFO is aborted and empty.
bool decode_step(IsdbtDemod* s, bool block)
{
    void* e = nullptr;
    if (sync_fifo_get_read_ptr(s->symbols.get(), &e, block) < 1)
        return false;
    auto* slot = static_cast<uint8_t*>(e);
    int32_t head[4];
    std::memcpy(head, slot, sizeof head);
    for (Layer& l : s->layers) {
        if (!l.running)
            continue;
        // The demapper stores one plane per bit of the cell, with the cells in sequence inside
        // each plane.
        const int8_t* soft = reinterpret_cast<const int8_t*>(slot + kSlotHeader + l.offset);
        const int b = l.bpc;
        for (int k = 0; k < b; ++k) {
            const int8_t* plane = soft + static_cast<size_t>(k) * l.cells;
            // Undoes the bit interleaver: plane k is written its own number of cells further on,
            // so the bits of one original group line up. What lands beyond this symbol's l.bits is
            // used with the next symbol.
            int8_t* out = l.bitbuf.get() + isdbt_bit_delay[l.modulation][k] * b + k;
            for (int c = 0; c < l.cells; ++c)
                out[c * b] = plane[c];
        }
        // Symbols flagged 0 come before the start point. They still pass through bitbuf so that
        // its history is valid when decoding begins.
        if (head[0]) {
            // On the starting symbol the packet index is set from the multiplex frame number. With
            // 48 packets in a frame of 4 multiplex frames, number 2 starts at 2 * 12 = 24.
            if (head[0] == 2)
                l.index = head[1] * (l.per_frame / s->fm) % l.per_frame;
            soft_bits_clamp(l.bitbuf.get(), l.bits);
            decode_soft(s, l, l.bitbuf.get(), l.bits, block);
        }
        // Keeps the 120 cells beyond this symbol, which still wait for their later planes.
        std::memmove(l.bitbuf.get(), l.bitbuf.get() + l.bits, static_cast<size_t>(120 * b));
    }
    sync_fifo_read_done(s->symbols.get(), 1);
    return true;
}

void* isdbt_dec_decoder_thread(void* arg)
{
    auto* s = static_cast<IsdbtDemod*>(arg);
    while (decode_step(s, true)) {
    }
    return nullptr;
}

// Safe to call in any state, also after a start that failed halfway. The decoder thread can be
// waiting on the symbol FIFO or on a full packet FIFO, so both kinds are aborted before the join,
// and nothing is released until it has ended.
void stop_layers(IsdbtDemod* s)
{
    if (s->has_thread) {
        sync_fifo_abort(s->symbols.get());
        for (Layer& l : s->layers)
            if (l.fifo)
                sync_fifo_abort(l.fifo.get());
        sigmd_thread_join(s->thread, nullptr);
        s->has_thread = 0;
    }
    for (Layer& l : s->layers) {
        // has_lock says whether this mutex was created; assigning a fresh Layer then frees the
        // buffers and clears the counters.
        if (l.has_lock)
            pthread_mutex_destroy(&l.lock);
        l = Layer{};
    }
    s->symbols.reset();
    s->running = 0;
    s->started = 0;
}

// Sets up layers, FIFOs and the output clock from the current configuration. The layers must be in
// their cleared state, as stop_layers leaves them. On failure the parts already made stay in place
// for the restart that follows.
bool start_layers(IsdbtDemod* s)
{
    const int e = s->segments == 1 ? 7 : s->segments == 3 ? 9 : 11;
    const int64_t x = int64_t{1} << (s->m - 1 + e);
    // With 13 segments, mode 3 and g = 2 this is 8192 + 1024 = 9216 units. ptot comes to 4096 +
    // 512 = 4608, which equals 204 * 9216 / 408, so the slots fill the frame exactly.
    s->unit = x + (x >> (5 - s->g));
    const int y = 1 << (s->m - 2 + e);
    s->ptot = y + (y >> (5 - s->g));
    s->ym = kSymbols >> (s->m - 1);
    s->fm = 1 << (s->m - 1);
    int offset = 0, latency = 0;
    for (int i = 0; i < 3; ++i) {
        const isdbt_demod_layer_info& c = s->config.layers[i];
        Layer& l = s->layers[i];
        if (!c.segments)
            continue;
        l.segments = c.segments;
        l.modulation = c.modulation;
        l.rate = c.code_rate;
        l.interleave = c.interleave;
        l.running = 1;
        l.cells = c.segments * s->nc;
        l.bpc = isdbt_bits_per_cell(c.modulation);
        l.bits = l.cells * l.bpc;
        l.offset = offset;
        offset += l.bits;
        size_t ring = 0;
        if (c.interleave) {
            for (int j = 0; j < 96; ++j) {
                l.ring_start[j] = static_cast<int32_t>(ring);
                // The delay completes the transmitter's to the same total for each carrier. It
                // shrinks from 95 steps at j = 0 to none at j = 19, where 5 * 19 = 95; that ring
                // has length 0 and layer_cells bypasses it.
                l.ring_len[j] = (c.segments << (c.interleave + 1)) * (95 - 5 * j % 96);
                ring += static_cast<size_t>(l.ring_len[j]);
            }
            l.ring.reset(static_cast<Cell*>(sigmd_mallocz(sizeof(Cell) * ring)));
        }
        l.bitbuf.reset(static_cast<int8_t*>(sigmd_mallocz(static_cast<size_t>(l.bpc * 120 + l.bits))));
        l.vin.reset(static_cast<int8_t*>(sigmd_malloc(kVitIn)));
        l.decisions.reset(static_cast<uint64_t*>(sigmd_malloc(sizeof(uint64_t) * kDecisions)));
        l.vit.reset(viterbi_init(c.code_rate));
        const dvb_puncture& rate = dvb_puncture_table[c.code_rate];
        // Data bits of 204 symbols over the 1632 bits of a packet. For example, 768 coded bits a
        // symbol at rate one half give 768 * 204 / 2 / 1632 = 48.
        l.per_frame = static_cast<int32_t>(int64_t{l.bits} * 204 * rate.period / (rate.coded_bits * 1632));
        l.fifo.reset(sync_fifo_alloc(2 * l.per_frame, kIsdbtDecPacketElement));
        l.x.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * l.cells)));
        l.h.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * l.cells)));
        l.eq.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * l.cells)));
        l.identity.reset(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * l.cells)));
        // Created before the allocations are checked, so that stop_layers finds has_lock
        // consistent when this function fails.
        pthread_mutex_init(&l.lock, nullptr);
        l.has_lock = 1;
        if ((c.interleave && !l.ring) || !l.bitbuf || !l.vin || !l.decisions || !l.vit || !l.fifo || !l.x || !l.h ||
            !l.eq || !l.identity)
            return false;
        for (int k = 0; k < l.cells; ++k)
            l.identity[k] = static_cast<uint16_t>(k);
        l.target = viterbi_punct_len(l.vit.get(), 3264, 0);
        l.discard = l.per_frame / s->fm;
        l.e_bytes = int64_t{s->nc} * l.bpc * rate.period / rate.coded_bits * l.segments / 8;
        l.c_units = s->unit * l.segments / s->segments;
        // Symbols until the longest ring has passed real data, plus a small margin. Interleave 1
        // in mode 3 gives 95 << 0 = 95, so 100 symbols in all.
        latency = std::max(latency, (c.interleave ? (95 << (c.interleave + 2 - s->m)) : 0) + 5);
    }
    s->latency = latency;
    s->slot_bytes = kSlotHeader + offset;
    s->symbols.reset(sync_fifo_alloc(2, s->slot_bytes));
    if (!s->symbols)
        return false;
    s->running = 1;
    s->started = 0;
    s->since_start = 0;
    // The thread starts after the layers and the symbol FIFO are complete, because it reads them
    // at once.
    if (s->threads >= 2) {
        if (sigmd_thread_create(&s->thread, isdbt_dec_decoder_thread, s) < 0)
            return false;
        s->has_thread = 1;
    }
    // Reports bytes per second: the bytes of a frame over its duration. With 4608 packets of 204
    // bytes and 9216 samples a symbol this is half a byte per sample.
    if (s->rate_cb)
        s->rate_cb(s->opaque, s->out_id,
                   static_cast<double>(s->ptot) * s->packet_size / (204.0 * (s->n + s->guard)) * s->fs);
    return true;
}

// The first decoded symbol starts a multiplex frame's coded stream: the packet
// counters and the TS output begin with the multiplex frame after it.
void begin_output(IsdbtDemod* s, int q0)
{
    s->started = 1;
    s->mf = (q0 + 1) % s->fm;
    s->tsp = s->mf * (s->ptot / s->fm);
    s->frame_ind = 0;
    s->sym = 0;
    s->ts_time = 0;
    s->rr = 0;
    s->pending = 0;
    for (Layer& l : s->layers)
        l.acc = 0;
    compute_symbol_content(s);
}

// Time de-interleaving and demapping of a layer's cells into its soft-bit planes.
void layer_cells(IsdbtDemod* s, Layer& l, const Cell* in, int8_t* soft)
{
    // The layer's cells per symbol that share one carrier index modulo 96; 96 * k_count equals
    // l.cells.
    const int k_count = l.segments << (s->m - 1);
    for (int i = 0; i < 96; ++i) {
        // Passed straight through, either because the layer is not time-interleaved or because
        // this carrier's ring has no length.
        if (!l.interleave || l.ring_len[i] == 0) {
            for (int k = 0; k < k_count; ++k) {
                const Cell& c = in[i + 96 * k];
                // The demapper expects a received value and a channel. Using the square root of
                // the reliability as a real channel makes it weight the soft bits by -w; the floor
                // avoids a zero channel.
                const float a = std::sqrt(std::max(-c.w, 1e-30f));
                l.x[i + 96 * k] = {c.re * a, c.im * a};
                l.h[i + 96 * k] = {a, 0.0f};
            }
            continue;
        }
        Cell* ring = l.ring.get() + l.ring_start[i] + l.ring_pos[i];
        for (int k = 0; k < k_count; ++k) {
            const Cell c = ring[k];
            // The oldest cell leaves as the new one takes its place, so the delay in symbols is
            // ring_len / k_count: 380 / 4 = 95 for one segment at interleave 1 in mode 3.
            ring[k] = in[i + 96 * k];
            const float a = std::sqrt(std::max(-c.w, 1e-30f));
            l.x[i + 96 * k] = {c.re * a, c.im * a};
            l.h[i + 96 * k] = {a, 0.0f};
        }
        l.ring_pos[i] += k_count;
        if (l.ring_pos[i] >= l.ring_len[i])
            l.ring_pos[i] = 0;
    }
    // Differential cells have already been turned into QPSK points, so modulations 0 and 1 share
    // the first constellation.
    const int constellation = l.modulation <= 1 ? 0 : l.modulation - 1;
    const sigmd_detail::dvbt_demap_job job{soft, l.cells, l.eq.get(), l.x.get(), l.h.get(), l.identity.get(), l.cells, constellation, -1.0f};
    s->demap(job);
    for (plot_channel* pc = s->plot->constellations[0]; pc; pc = pc->next)
        if (pc->request.key == static_cast<int>(&l - s->layers))
            sigmd_plot_write_constellation(pc, l.eq.get(), l.cells);
}

// Returns false when the instance has to restart.
bool layer_symbol(IsdbtDemod* s, int number)
{
    void* e = nullptr;
    // Fails when the FIFO was aborted, which is no reason to restart. Without a decoder thread it
    // finds room, as decode_step empties the slot before this function returns.
    if (sync_fifo_get_write_ptr(s->symbols.get(), &e, true) < 1)
        return true;
    auto* slot = static_cast<uint8_t*>(e);
    int32_t head[4] = {};
    bool failing = false;
    int cell = 0;
    for (Layer& l : s->layers) {
        if (!l.running)
            continue;
        layer_cells(s, l, s->layer_cells.get() + cell, reinterpret_cast<int8_t*>(slot + kSlotHeader + l.offset));
        cell += l.cells;
        pthread_mutex_lock(&l.lock);
        failing |= l.failures >= kRsFailureLimit;
        pthread_mutex_unlock(&l.lock);
    }
    if (s->started) {
        // Decoding starts on a multiplex frame border, and not before the rings hold received
        // cells throughout.
        head[0] = 1;
    } else if (s->since_start >= s->latency && number % s->ym == 0) {
        // a multiplex frame's coded stream starts with a packet
        const int q0 = number / s->ym;
        head[0] = 2;
        head[1] = q0;
        begin_output(s, q0);
    }
    ++s->since_start;
    std::memcpy(slot, head, sizeof head);
    sync_fifo_write_done(s->symbols.get(), 1);
    if (!s->has_thread)
        decode_step(s, false);
    ts_output(s);
    return !failing;
}

// ---------------------------------------------------------------------------
// Segment tables

void free_tables(IsdbtDemod* s)
{
    s->masks.reset();
    s->tables.reset();
    s->seg_cells.reset();
    s->layer_cells.reset();
    s->prev.reset();
    s->mer_cells.reset();
    s->mer_errors.reset();
    s->estimator.reset();
}

// Maps a position, counted upwards in frequency within the received band, to a segment number.
// first_pos centres the band: one segment receives position 6, three receive 5 to 7.
int segment_at(const IsdbtDemod* s, int p)
{
    return isdbt_segment_order[s->first_pos + p];
}

// Marks the AC, TMCC and (differential) continual-pilot carriers of position p.
void mark(const IsdbtDemod* s, uint8_t* mask, int p, bool diff)
{
    const int sn = segment_at(s, p), mi = s->m - 1;
    if (diff) {
        mask[0] = 1;
        for (int i = 0; i < isdbt_ac_count(s->m, true); ++i)
            mask[isdbt_differential_ac[mi][sn][i]] = 1;
        for (int i = 0; i < isdbt_tmcc_count(s->m, true); ++i)
            mask[isdbt_differential_tmcc[mi][sn][i]] = 1;
    } else {
        for (int i = 0; i < isdbt_ac_count(s->m, false); ++i)
            mask[isdbt_coherent_ac[mi][sn][i]] = 1;
        for (int i = 0; i < isdbt_tmcc_count(s->m, false); ++i)
            mask[isdbt_coherent_tmcc[mi][sn][i]] = 1;
    }
}

// Segment numbers go to the layers in order, so with sizes 1, 4 and 8 segment 0 is layer A, 1 to 4
// are B and 5 to 12 are C.
int layer_of_segment(const isdbt_tmcc_config& c, int sn)
{
    int end = 0;
    for (int l = 0; l < 3; ++l)
        if (sn < (end += c.layers[l].segments))
            return l;
    return 2;
}

// Rebuilds the tables and buffers that depend on which segments are differential. config must
// already hold the accepted word. Returns false when an allocation or the estimator's setup fails.
bool build_tables(IsdbtDemod* s)
{
    free_tables(s);
    const int segs = s->segments;
    s->any_diff = 0;
    for (int p = 0; p < segs; ++p) {
        const int sn = segment_at(s, p);
        s->diff[p] = differential(s->config.layers[layer_of_segment(s->config, sn)].modulation);
        s->any_diff |= s->diff[p];
    }
    s->masks.reset(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(segs) * s->ns)));
    s->tables.reset(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * 4 * segs * s->nc)));
    s->seg_cells.reset(static_cast<Cell*>(sigmd_mallocz(sizeof(Cell) * segs * s->nc)));
    s->layer_cells.reset(static_cast<Cell*>(sigmd_mallocz(sizeof(Cell) * segs * s->nc)));
    // Zeroed so that the first differential symbol has a reference of no power, and its cells get
    // no weight.
    s->prev.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * (s->kt + 1))));
    s->mer_cells.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * s->nc)));
    s->mer_errors.reset(static_cast<float*>(sigmd_malloc(sizeof(float) * s->nc)));
    const dvbt_chan_est_setup est{3, 4, s->kt, 0, 0, s->n, s->bin0};
    s->estimator.reset(dvbt_chan_est_init(&est));
    s->followed = 0;
    // frequency interpolation for the paths the pilots show, within the guard; the
    // differential segments carry no pilots to show them
    if (s->estimator && !s->any_diff) {
        // the AC and TMCC carriers keep the pilots' magnitude
        uint16_t checks[13 * 12];
        int count = 0;
        for (int p = 0; p < segs; ++p) {
            const int sn = segment_at(s, p), mi = s->m - 1;
            for (int i = 0; i < isdbt_ac_count(s->m, false); ++i)
                checks[count++] = static_cast<uint16_t>(isdbt_coherent_ac[mi][sn][i] + p * s->ns);
            for (int i = 0; i < isdbt_tmcc_count(s->m, false); ++i)
                checks[count++] = static_cast<uint16_t>(isdbt_coherent_tmcc[mi][sn][i] + p * s->ns);
        }
        if (!dvbt_chan_est_profile_on(s->estimator.get(), static_cast<float>(s->guard) / s->n + 1.0f / 64) ||
            !dvbt_chan_est_set_checks(s->estimator.get(), checks, count))
            return false;
    }
    if (!s->masks || !s->tables || !s->seg_cells || !s->layer_cells || !s->prev || !s->mer_cells || !s->mer_errors ||
        !s->estimator)
        return false;
    const uint16_t* r = isdbt_carrier_randomization[s->m - 1];
    uint16_t inverse[384];
    // The de-interleaver needs the way from carrier to cell, so the randomisation is inverted
    // first.
    for (int k = 0; k < s->nc; ++k)
        inverse[r[k]] = static_cast<uint16_t>(k);
    for (int p = 0; p < segs; ++p) {
        uint8_t* mask = s->masks.get() + static_cast<size_t>(p) * s->ns;
        mark(s, mask, p, s->diff[p]);
        const int sn = segment_at(s, p);
        for (int u = 0; u < 4; ++u) {
            uint16_t* t = s->tables.get() + (static_cast<size_t>(u) * segs + p) * s->nc;
            int j = 0;
            for (int k = 0; k < s->ns; ++k) {
                // Phase u has its scattered pilots at carriers 3 * u, 3 * u + 12 and so on.
                // Differential segments have none, so their four tables come out equal.
                if (mask[k] || (!s->diff[p] && (k - 3 * u) % 12 == 0))
                    continue;
                // j counts data carriers upwards. The inverse randomisation and a rotation by the
                // segment number give the cell's original place. The bound keeps inverse from
                // being read past its end before the assertion below reports a mismatch.
                if (j < s->nc)
                    t[(inverse[j] + sn) % s->nc] = static_cast<uint16_t>(k);
                ++j;
            }
            sigmd_assert(j == s->nc);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Acquisition life cycle

void free_mode(IsdbtDemod* s)
{
    free_tables(s);
    s->fft.reset();
    s->coarse.reset();
    s->tracker.reset();
    s->chan.reset();
    s->chan_plot.reset();
    s->work.reset();
    s->spectrum.reset();
    s->tmcc_prev.reset();
    s->tmcc_pos.reset();
    s->prbs.reset();
    mer_acc_end(s->mer.get());
}

// Back to searching; parameters, plot channels, the output and the configuration stay.
void restart(IsdbtDemod* s)
{
    stop_layers(s);
    free_mode(s);
    corr_detect_reset(s->detector.get());
    ofdm_input_set_rate_offset(s->input.get(), 0.0f);
    s->detected = s->freq_locked = s->tmcc_locked = 0;
    s->sync = {};
    s->rate_offset = 0;
    s->pending_shift = 0;
    s->followed = 0;
    s->noise = 0;
    s->mer_pilots = 0;
    s->mer_pilots_valid = 0;
}

// Takes mode and guard from the detector and builds the parts that depend on them. A false return
// leaves detected at 0.
bool setup_mode(IsdbtDemod* s)
{
    // The position numbers the mode and guard pairs: 10 gives m = 3 and g = 2. With 13 segments
    // that means n = 8192, a guard of 1024, kt = 5616 and bin0 = (8192 - 5616) / 2 = 1288.
    const int id = corr_detect_get_position(s->detector.get());
    s->m = id / 4 + 1;
    s->g = id % 4;
    s->n = s->n1 << (s->m - 1);
    s->guard = s->n >> (5 - s->g);
    s->nc = 96 << (s->m - 1);
    s->ns = 108 << (s->m - 1);
    s->kt = s->ns * s->segments;
    s->bin0 = (s->n - s->kt) / 2;
    s->fft.reset(fft_init(s->n, 0));
    s->chan.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * (s->kt + 1))));
    s->chan_plot.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * (s->kt + 1))));
    s->work.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * s->n)));
    s->spectrum.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * s->n)));
    s->prbs.reset(static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(s->kt + 1))));
    const int per_seg = isdbt_ac_count(s->m, false) + isdbt_tmcc_count(s->m, false);
    s->tmcc_count = s->segments * isdbt_tmcc_count(s->m, false);
    s->tmcc_pos.reset(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * s->tmcc_count)));
    s->tmcc_prev.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * s->tmcc_count)));
    if (!s->fft || !s->chan || !s->chan_plot || !s->work || !s->spectrum || !s->prbs || !s->tmcc_pos ||
        !s->tmcc_prev)
        return false;
    // A segment spans three sub-channels, so the lowest received one lies 3 below the centre for
    // each segment on that side: 22 - 18 = 4 with 13 segments. A nonzero result fails the setup.
    if (isdbt_pilot_prbs(s->prbs.get(), s->m, s->segments, s->subchannel - s->segments / 2 * 3) != 0)
        return false;

    // pilots of the coarse search and the tracker: AC1 and TMCC of every position
    uint16_t pilots[13 * 12];
    uint8_t all_diff[13 * 432] = {};
    int count = 0, t = 0;
    for (int p = 0; p < s->segments; ++p) {
        const int sn = segment_at(s, p), mi = s->m - 1;
        for (int i = 0; i < isdbt_ac_count(s->m, false); ++i)
            pilots[count++] = static_cast<uint16_t>(isdbt_coherent_ac[mi][sn][i] + p * s->ns);
        for (int i = 0; i < isdbt_tmcc_count(s->m, false); ++i) {
            const auto c = static_cast<uint16_t>(isdbt_coherent_tmcc[mi][sn][i] + p * s->ns);
            pilots[count++] = c;
            s->tmcc_pos[t++] = c;
        }
        mark(s, all_diff + p * s->ns, p, true);
    }
    sigmd_assert(count == s->segments * per_seg);
    // Reference carriers are drawn from a fixed pseudo-random sequence, so the same mode gives the
    // same set. For 13 segments in mode 3 there are 78 << 3 = 624, which fills refs exactly.
    const int refs_wanted = (6 * s->segments) << s->m;
    uint16_t refs[78 << 3];
    uint32_t x = 1;
    for (int n = 0; n < refs_wanted;) {
        x = 314159u * x + 1u;
        const int c = static_cast<int>((x >> 10) % static_cast<uint32_t>(s->kt));
        // Skips carriers reserved in the differential layout, those already drawn, and multiples
        // of 3, where scattered pilots can fall.
        if (all_diff[c] || c % 3 == 0)
            continue;
        all_diff[c] = 1;
        refs[n++] = static_cast<uint16_t>(c);
    }
    const ofdm_coarse_freq_setup coarse{s->n, count, pilots, refs_wanted, refs, 1.2444445f, s->bin0 / 4,
                                        s->bin0 * 7 / 4};
    s->coarse.reset(ofdm_coarse_freq_init(&coarse));
    const ofdm_pilot_track_setup track{s->n, s->guard, s->n / 2 - s->bin0, count, pilots, 1, 1, 1000, 1.3333334f};
    s->tracker.reset(ofdm_pilot_track_init(&track));
    s->mer->period = s->mer_enable ? 100 : 0;
    if (!s->coarse || !s->tracker || mer_acc_init(s->mer.get(), s->kt + 1, s->plot.get(), s->n) < 0)
        return false;
    s->sync_reg = 0;
    s->synced = 0;
    s->polarity = 0;
    s->bit_index = 0;
    s->phase_state = 0;
    s->no_tmcc = 0;
    s->failed_words = 0;
    // The detector's frequency estimate seeds the correction that the coarse search and the
    // tracker then refine.
    s->sync.freq = corr_detect_get_value(s->detector.get());
    s->detected = 1;
    return true;
}

// ---------------------------------------------------------------------------
// Segments of one symbol

sigmd_cf32 times_conj(sigmd_cf32 a, sigmd_cf32 b, float r)
{
    return {(a.re * b.re + a.im * b.im) * r, (a.im * b.re - a.re * b.im) * r};
}

float power(sigmd_cf32 a)
{
    return a.re * a.re + a.im * a.im;
}

// Piecewise-linear estimate of a differential position from its DBPSK carriers in the
// frame's first symbol.
void differential_estimate(IsdbtDemod* s, int p, const sigmd_cf32* x)
{
    uint16_t known[1 + 27 + 20];
    int n = 0;
    known[n++] = 0;
    const int sn = segment_at(s, p), mi = s->m - 1;
    for (int i = 0; i < isdbt_ac_count(s->m, true); ++i)
        known[n++] = isdbt_differential_ac[mi][sn][i];
    for (int i = 0; i < isdbt_tmcc_count(s->m, true); ++i)
        known[n++] = isdbt_differential_tmcc[mi][sn][i];
    std::sort(known, known + n);
    const int base = p * s->ns;
    auto value = [&](int c) {
        // The carriers are sent at 4/3 amplitude with the sign of the pilot sequence, so
        // multiplying by 0.75 with the same sign leaves the channel.
        const float r = s->prbs[base + c] ? -0.75f : 0.75f;
        return sigmd_cf32{x[base + c].re * r, x[base + c].im * r};
    };
    sigmd_cf32* h = s->chan_plot.get() + base;
    for (int i = 0; i < n; ++i) {
        const int a = known[i], b = i + 1 < n ? known[i + 1] : s->ns;
        // Carrier 0 is a known one, so nothing lies before the first value. After the last known
        // carrier its value is held to the end of the segment.
        const sigmd_cf32 va = value(a), vb = i + 1 < n ? value(b) : va;
        for (int c = a; c < b; ++c) {
            const float f = static_cast<float>(c - a) / static_cast<float>(b - a);
            h[c] = {va.re + (vb.re - va.re) * f, va.im + (vb.im - va.im) * f};
        }
    }
}

// Undoes the mixing of cells across segments. Adjoining layers of the same kind form one group,
// while a partial-reception layer A stays alone. The output is in layer order, as layer_symbol
// cuts it up.
void inter_segment(IsdbtDemod* s)
{
    const isdbt_tmcc_config& c = s->config;
    int first = 0;
    for (int l = 0; l < 3;) {
        if (!c.layers[l].segments) {
            ++l;
            continue;
        }
        const bool diff = differential(c.layers[l].modulation);
        int n = c.layers[l].segments, end = l + 1;
        if (!(l == 0 && c.partial_reception))
            while (end < 3 && c.layers[end].segments && differential(c.layers[end].modulation) == diff)
                n += c.layers[end++].segments;
        const Cell* in = s->seg_cells.get() + static_cast<size_t>(first) * s->nc;
        Cell* out = s->layer_cells.get() + static_cast<size_t>(first) * s->nc;
        for (int t = 0; t < n; ++t)
            for (int j = 0; j < s->nc; ++j)
                out[j * n + t] = in[t * s->nc + j];
        first += n;
        l = end;
    }
}

// Returns false when the instance has to restart.
bool segments(IsdbtDemod* s, int shift)
{
    // The pilot pattern repeats after 4 symbols, and 204 is a multiple of 4, so the phase runs on
    // across frame borders.
    const int y = s->bit_index & 3;
    const sigmd_cf32* x = s->spectrum.get() + s->bin0;
    sigmd_cf32* pilots = dvbt_chan_est_pilots(s->estimator.get());
    int count = 0;
    for (int k = 3 * y; k <= s->kt; k += 12) {
        // Removes the pilot's sign and its 4/3 amplitude.
        float r = s->prbs[k] ? -0.75f : 0.75f;
        if (k == s->kt && s->phase_state)
            r = -r;
        pilots[count++] = {x[k].re * r, x[k].im * r};
    }
    int number = 0, old_shift = 0;
    const sigmd_cf32* cells =
        dvbt_chan_est(s->estimator.get(), s->chan.get(), &number, &old_shift, x, y, count, s->bit_index, shift);
    // The estimator has no complete symbol to return yet, which is normal after a start.
    if (!cells)
        return true;
    // 204 = 12 * 17, so this happens 12 times a frame, at the same symbols each time.
    if (s->bit_index % 17 == 0)
        dvbt_chan_est_adapt(s->estimator.get());
    if (s->bit_index == 0) {
        std::memcpy(s->chan_plot.get(), s->chan.get(), sizeof(sigmd_cf32) * (s->kt + 1));
        for (int p = 0; p < s->segments; ++p)
            if (s->diff[p])
                differential_estimate(s, p, x);
        // At the frame's first symbol the delay is measured from the full estimate. The correction
        // takes effect in the next symbol's FFT.
        s->pending_shift = ofdm_front_delay(s->estimator.get(), s->chan_plot.get(), s->kt + 1, s->n, s->plot.get(), s->input->count,
                                            s->detector.get(), s->any_diff ? 10 : std::max(10, s->guard / 2 - 2));
    } else if (!s->any_diff && (s->bit_index % 17 == 0 || !s->followed)) {
        // the window follows the paths within the frame too (the first time they are
        // known, at once): a window whose guard leaves paths outside takes their
        // neighbours in
        s->pending_shift = ofdm_front_follow(s->estimator.get(), s->n, s->detector.get(), std::max(10, s->guard / 2 - 2),
                                            s->guard / 8);
    }
    s->followed |= s->estimator->arc_valid;
    for (plot_channel* pc = s->plot->constellations[1]; pc; pc = pc->next) {
        const int c = pc->request.key;
        if (c < 0 || c > s->kt || pc->fill >= pc->request.capacity)
            continue;
        // The edge pilot at kt lies past the last segment and is counted to it.
        const int p = std::min(c / s->ns, s->segments - 1);
        sigmd_cf32 e;
        if (s->diff[p]) {
            const sigmd_cf32 q = pc->state;
            e = times_conj(cells[c], q, 1.0f / std::max(power(q), 1e-30f));
            pc->state = cells[c];
        } else {
            e = times_conj(cells[c], s->chan[c], 1.0f / std::max(power(s->chan[c]), 1e-30f));
        }
        sigmd_plot_write_constellation(pc, &e, 1);
    }
    sigmd_plot_flush(s->plot.get(), s->input->count);

    const float v = std::max(s->noise, 1e-20f);
    const int u = number & 3;
    for (int p = 0; p < s->segments; ++p) {
        const int sn = segment_at(s, p);
        // Stored by segment number while the spectrum is read by position, which puts the segments
        // back into data order.
        Cell* out = s->seg_cells.get() + static_cast<size_t>(sn) * s->nc;
        const int base = p * s->ns;
        if (s->diff[p]) {
            const uint16_t* t = s->tables.get() + static_cast<size_t>(p) * s->nc;
            for (int i = 0; i < s->nc; ++i) {
                const int k = base + t[i];
                const sigmd_cf32 c = cells[k], q = s->prev[k];
                const float qq = power(q);
                sigmd_cf32 d = times_conj(c, q, 1.0f / std::max(qq, 1e-30f));
                // Moving the FFT window between two symbols turns each carrier by an angle
                // proportional to its bin, and the product of the two symbols would carry that
                // turn; it is rotated back here. The double modulo keeps the index in 0 to n - 1:
                // -300 becomes 7892 for n = 8192.
                if (old_shift) {
                    const int64_t idx = ((int64_t{old_shift} * (k + s->bin0)) % s->n + s->n) % s->n;
                    const double a = 2 * kSigmdPi * static_cast<double>(idx) / s->n;
                    const float cr = static_cast<float>(std::cos(a)), sr = static_cast<float>(std::sin(a));
                    d = {d.re * cr - d.im * sr, d.re * sr + d.im * cr};
                }
                // Half the weight of a coherent cell of the same power, since the reference is a
                // noisy cell too.
                out[i] = {d.re, d.im, qq * (-0.375f / v)};
                s->prev[k] = c;
            }
        } else {
            const uint16_t* t = s->tables.get() + (static_cast<size_t>(u) * s->segments + p) * s->nc;
            for (int i = 0; i < s->nc; ++i) {
                const int k = base + t[i];
                const sigmd_cf32 h = s->chan[k];
                const float hh = power(h);
                const sigmd_cf32 e = times_conj(cells[k], h, 1.0f / std::max(hh, 1e-30f));
                out[i] = {e.re, e.im, hh * (-0.75f / v)};
            }
        }
        if (s->mer_enable) {
            const int modulation = s->config.layers[layer_of_segment(s->config, sn)].modulation;
            for (int i = 0; i < s->nc; ++i)
                s->mer_cells[i] = {out[i].re, out[i].im};
            cell_error_power(s->mer_errors.get(), s->mer_cells.get(), s->nc, modulation ? modulation - 1 : 0,
                             modulation ? 1.0f : 0.5f);
            const uint16_t* t = s->tables.get() + (static_cast<size_t>(s->diff[p] ? 0 : u) * s->segments + p) * s->nc;
            for (int i = 0; i < s->nc; ++i) {
                // Errors are booked under the carrier the cell came from, so the table used above
                // is applied again; differential positions take the table of phase 0.
                s->mer->sums[base + t[i]] += s->mer_errors[i];
                ++s->mer->counts[base + t[i]];
            }
        }
    }
    inter_segment(s);
    if (s->mer_enable)
        mer_acc_add_symbol(s->mer.get(), 1 << (s->m - 1), s->input->count);
    if (s->running)
        return layer_symbol(s, number);
    return true;
}

// ---------------------------------------------------------------------------
// TMCC

// Returns false when the instance has to restart.
bool accept_word(IsdbtDemod* s)
{
    isdbt_tmcc_config c;
    if (isdbt_tmcc_decode(&c, s->bits, s->segments) < 0) {
        ++s->failed_words;
        return !(s->failed_words >= kFailedWords && !s->running);
    }
    for (int i = 0; i < 13; ++i) {
        uint8_t v = 0;
        for (int b = 0; b < 8; ++b) {
            const int at = 20 + 8 * i + b;
            // Bits 20 to 121 go into 13 bytes, the two places left over being 0.
            v = static_cast<uint8_t>(v << 1 | (at < 122 ? s->bits[at] : 0));
        }
        s->info[i] = v;
    }
    // Opening the output does not start the layers directly. The change shows up here as a
    // difference from running, so they start with the next accepted word.
    const bool want_running = s->opened != 0;
    bool same = s->configured && s->estimator && c.partial_reception == s->config.partial_reception &&
                c.phase_step == s->config.phase_step && want_running == (s->running != 0);
    for (int l = 0; same && l < 3; ++l) {
        const isdbt_demod_layer_info &a = c.layers[l], &b = s->config.layers[l];
        same = a.segments == b.segments && a.modulation == b.modulation && a.code_rate == b.code_rate &&
               a.interleave == b.interleave;
    }
    // Updated outside the comparison, so an alarm flag alone does not interrupt the stream.
    s->config.emergency = c.emergency;
    if (!same) {
        // Has to come before the new configuration is stored and the tables rebuilt, since the
        // decoder thread still uses the old layers.
        stop_layers(s);
        s->config = c;
        s->configured = 1;
        // Puts the phase at symbol 203 of this frame, counted over a pair of frames. With step 1
        // and polarity 1 it is 407 % 8 = 7, and tmcc_bit then steps it to 0 for the next pair.
        s->phase_state = c.phase_step * (s->polarity * kSymbols + 203) % 8;
        if (!build_tables(s))
            return false;
        if (want_running && !start_layers(s))
            return false;
    }
    s->tmcc_locked = 1;
    s->no_tmcc = 0;
    s->failed_words = 0;
    return true;
}

// Takes one bit per symbol: first it hunts for a sync word, then it collects the frame. It
// advances bit_index, so it must run after segments, which needs the number of the current symbol.
bool tmcc_bit(IsdbtDemod* s, int bit)
{
    bool ok = true;
    if (!s->synced) {
        s->sync_reg = (s->sync_reg << 1 | static_cast<uint32_t>(bit)) & 0xFFFF;
        // The two sync words alternate from frame to frame. The match comes with the word's last
        // bit, at symbol 16, so its 16 bits belong at places 1 to 16.
        if (s->sync_reg == ISDBT_TMCC_SYNC_W0 || s->sync_reg == ISDBT_TMCC_SYNC_W1) {
            s->polarity = s->sync_reg == ISDBT_TMCC_SYNC_W1;
            for (int i = 0; i < 16; ++i)
                s->bits[1 + i] = (s->sync_reg >> (15 - i)) & 1;
            s->synced = 1;
            s->bit_index = 16;
        }
    } else {
        s->bits[s->bit_index] = static_cast<uint8_t>(bit);
        if (s->bit_index == kSymbols - 1)
            ok = accept_word(s);
    }
    if (!ok)
        return false;
    // Counts from setup until the first accepted word, so a false sync match ends in a restart
    // too.
    if (!s->tmcc_locked && ++s->no_tmcc > kNoTmccLimit)
        return false;
    if (s->synced && ++s->bit_index == kSymbols) {
        s->bit_index = 0;
        s->polarity ^= 1;
    }
    s->phase_state = (s->phase_state + s->config.phase_step) & 7;
    return true;
}

// ---------------------------------------------------------------------------
// Symbols

// Returns false when the instance restarted.
bool process_symbol(IsdbtDemod* s, const sigmd_cf32* block)
{
    const int shift = s->pending_shift;
    s->pending_shift = 0;
    ofdm_front_fft(s->fft.get(), s->spectrum.get(), s->work.get(), block, s->n, s->guard, shift, &s->sync);

    if (!s->freq_locked) {
        const int locked = ofdm_front_coarse(s->coarse.get(), s->spectrum.get(), s->bin0, s->n, &s->sync);
        if (locked < 0) {
            restart(s);
            return false;
        }
        s->freq_locked = locked;
        return true;
    }

    s->mer_pilots_valid = ofdm_front_track(s->tracker.get(), s->input.get(), s->spectrum.get() + s->bin0, shift, &s->sync,
                                           &s->rate_offset, &s->mer_pilots, &s->noise);

    if (s->tmcc_locked && !segments(s, shift)) {
        restart(s);
        return false;
    }

    // TMCC is sent as a phase change between symbols, and the carriers repeat the same bit, so the
    // sign of their combined product decides: negative is 1.
    if (!tmcc_bit(s, ofdm_front_vote(s->spectrum.get() + s->bin0, s->tmcc_pos.get(), s->tmcc_prev.get(), s->tmcc_count, shift, s->n,
                                     s->bin0) < 0)) {
        restart(s);
        return false;
    }
    return true;
}

const ofdm_front_steps kIsdbtAcquireSteps = {
    [](void* opaque) {
        auto* s = static_cast<IsdbtDemod*>(opaque);
        return s->detected || setup_mode(s);
    },
    [](void* opaque) { restart(static_cast<IsdbtDemod*>(opaque)); },
    [](void* opaque, const sigmd_cf32* block) { process_symbol(static_cast<IsdbtDemod*>(opaque), block); },
};

void isdbt_dec_acquire(void* opaque, const sigmd_cf32* const* channels, int count)
{
    auto* s = static_cast<IsdbtDemod*>(opaque);
    ofdm_front_acquire(s->detector.get(), s->plot.get(), s->input->count, channels[0], count, s, kIsdbtAcquireSteps);
}

// ---------------------------------------------------------------------------
// Class slots

void isdbt_demod_default_params(void* params)
{
    auto* p = static_cast<isdbt_demod_params*>(params);
    p->h.threads = 1;
    // The working rate for 13 segments at 6 MHz, so these defaults match the rate that
    // isdbt_demod_open computes.
    p->h.sample_rate = 8126984.0f;
    p->h.sample_format = SIGMD_SAMPLE_CF32;
    p->h.mer_enable = 1;
    p->bandwidth = 6;
    p->subchannel = 22;
    p->segments = 13;
}

void isdbt_demod_close(sigmd_demod_instance* inst)
{
    auto* s = reinterpret_cast<IsdbtDemod*>(inst);
    if (!s)
        return;
    stop_layers(s);  // the decoder thread ends before the parts it uses
    sigmd::Destroy(s);
}

// Checks the parameters, then creates what does not depend on mode or guard. On an early return
// the smart pointer frees what was built.
sigmd_demod_instance* isdbt_demod_open(const sigmd_demod_class* dc, void* params)
{
    const isdbt_demod_params* p = isdbt_dec_params_of(params);
    if (p->segments != 1 && p->segments != 3 && p->segments != 13)
        return sigmd_fail_null(SIGMD_E_PARAM, "segments", "%d segments: 1, 3 or 13", p->segments);
    // The unsigned cast rejects negative numbers with the same test.
    if (static_cast<uint32_t>(p->subchannel) > 41)
        return sigmd_fail_null(SIGMD_E_PARAM, "subchannel", "sub-channel %d: 0..41", p->subchannel);
    if (p->ts_204 != 0 && p->ts_204 != 1)
        return sigmd_fail_null(SIGMD_E_PARAM, "ts_204", "ts_204 %d: 0 or 1", p->ts_204);
    const int n1 = p->segments == 1 ? 256 : p->segments == 3 ? 512 : 2048;
    // Bandwidth times the one-segment-wide or wider base FFT size: 6 * 2048 * 661.3757 is about
    // 8126984 samples per second.
    const double fs = static_cast<float>(static_cast<float>(p->bandwidth) * n1 * 661.3756613756614f);
    if (p->bandwidth <= 0 || fs >= 2147483647.0)  // rates are int Hz in plots
        return sigmd_fail_null(SIGMD_E_PARAM, "bandwidth", "bandwidth %d MHz: 1 or more, the working rate below 2^31 Hz",
                               p->bandwidth);
    sigmd::Made<IsdbtDemod> s(sigmd::Make<IsdbtDemod>());
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the ISDB-T receiver");
    s->dc = dc;
    s->threads = p->h.threads;
    s->mer_enable = p->h.mer_enable;
    s->sample_format = p->h.sample_format;
    s->opaque = p->h.opaque;
    s->write_cb = p->h.write_cb;
    s->rate_cb = p->h.rate_cb;
    s->in_rate = static_cast<int32_t>(std::min(p->h.sample_rate, 2.0e9f));
    s->bandwidth = p->bandwidth;
    s->subchannel = p->subchannel;
    s->segments = p->segments;
    s->ts_204 = p->ts_204;
    s->packet_size = p->ts_204 ? 204 : 188;
    s->first_pos = 6 - p->segments / 2;
    s->n1 = n1;
    s->fs = fs;
    s->demap = (sigmd_get_cpu_flags() & SIGMD_CPU_SSE2) ? sigmd_detail::dvbt_demap_sse2 : sigmd_detail::dvbt_demap_plain;
    for (int q = 0; q < 13; ++q)
        s->pos_of[isdbt_segment_order[q]] = q;

    s->input.reset(ofdm_front_input(&p->h, fs, s.get(), isdbt_dec_acquire));
    s->detector.reset(ofdm_front_detector(n1));
    s->rs.reset(rs_init(8, 239, 0x11D, 0, 1));
    s->dispersal.reset(static_cast<uint8_t*>(sigmd_malloc(ISDBT_PRBS_BYTES)));
    s->plot.reset(sigmd_plot_init(p->h.plot_cb, p->h.opaque, s->in_rate, static_cast<int>(fs)));
    // Checked apart from the other parts so that the input stage can report why it refused the
    // rates.
    if (!s->input)
        return ofdm_front_input_refused(&p->h, fs);
    if (!s->detector || !s->rs || !s->dispersal || !s->plot)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the ISDB-T receiver's detector and decoders");
    dvb_prbs_generate(s->dispersal.get(), ISDBT_PRBS_BYTES);
    return reinterpret_cast<sigmd_demod_instance*>(s.release());
}

int isdbt_demod_write(sigmd_demod_instance* inst, const void* samples, int length)
{
    auto* s = reinterpret_cast<IsdbtDemod*>(inst);
    ofdm_input_write(s->input.get(), samples, length);
    return sigmd_demod_bytes_taken(length, s->sample_format);
}

int isdbt_demod_reserved(sigmd_demod_instance*)
{
    return 0;
}

// There is a single stream, number 0, and one output at a time. The returned handle is the
// instance itself.
void* isdbt_demod_plp_open(sigmd_demod_instance* inst, int output_id, int stream_id, int)
{
    auto* s = reinterpret_cast<IsdbtDemod*>(inst);
    if (stream_id != 0 || s->opened)
        return nullptr;
    s->opened = 1;
    s->out_id = output_id;
    return s;
}

void isdbt_demod_plp_close(sigmd_demod_instance* inst, void*)
{
    auto* s = reinterpret_cast<IsdbtDemod*>(inst);
    if (!s->opened)
        return;
    // The layers stop at once, so packets still in the FIFOs are not delivered. Reception goes on
    // without them, and the tables stay in use for measurements.
    stop_layers(s);
    s->opened = 0;
}

plot_channel* isdbt_demod_plot_chan_open(sigmd_demod_instance* inst, const plot_request* request)
{
    auto* s = reinterpret_cast<IsdbtDemod*>(inst);
    if (static_cast<uint32_t>(request->type) > PLOT_SPECTRUM)
        return nullptr;
    if (request->type == PLOT_MER && !s->mer_enable)
        return nullptr;
    // Key names the layer for this kind of plot, and the unsigned cast also rejects negative keys.
    if (request->type == PLOT_CONSTELLATION && request->sub == 0 && static_cast<uint32_t>(request->key) > 2)
        return nullptr;
    plot_channel* pc = sigmd_plot_chan_open(s->plot.get(), request);
    if (pc && request->type == PLOT_CONSTELLATION)
        pc->state = {1.0f, 0.0f};
    return pc;
}

void isdbt_demod_plot_chan_close(sigmd_demod_instance* inst, plot_channel* channel)
{
    auto* s = reinterpret_cast<IsdbtDemod*>(inst);
    if (channel && static_cast<uint32_t>(channel->request.type) <= PLOT_SPECTRUM)
        sigmd_plot_chan_close(s->plot.get(), channel);
}

const sigmd_demod_class isdbt_class = {
    sizeof(isdbt_demod_params),
    isdbt_demod_default_params,
    isdbt_demod_open,
    isdbt_demod_write,
    nullptr,
    isdbt_demod_close,
    isdbt_demod_reserved,
    isdbt_demod_plp_open,
    isdbt_demod_plp_close,
    isdbt_demod_plot_chan_open,
    isdbt_demod_plot_chan_close,
};

}  // namespace

const sigmd_demod_class* const isdbt_demodulator = &isdbt_class;

void isdbt_demod_get_info(sigmd_demod_instance* s1, isdbt_demod_info* info)
{
    sigmd_assert(s1->dc == isdbt_demodulator);
    auto* s = reinterpret_cast<IsdbtDemod*>(s1);
    std::memset(info, 0, sizeof *info);
    // Before the first accepted word the caller gets an all-zero record.
    if (!s->tmcc_locked)
        return;
    // Splits a 64-bit counter into two words, the low one first.
    auto put = [](uint32_t* out, uint64_t v) {
        out[0] = static_cast<uint32_t>(v);
        out[1] = static_cast<uint32_t>(v >> 32);
    };
    info->tmcc_locked = 1;
    info->mode = s->m;
    info->guard_interval = s->g;
    info->partial_reception = s->config.partial_reception;
    for (int l = 0; l < 3; ++l)
        info->layers[l] = s->config.layers[l];
    info->mer_pilots = s->mer_pilots_valid ? s->mer_pilots : 0.0f;
    info->mer_pilots_valid = s->mer_pilots_valid;
    if (s->mer->valid) {
        // The mean error power in dB: 0.001 gives 30. A mean of 0 would have no logarithm, so 200
        // stands in for it.
        info->mer_data = s->mer->mean > 0 ? static_cast<float>(-10 * std::log10(s->mer->mean)) : 200.0f;
        info->mer_data_valid = 1;
    }
    info->freq_offset = static_cast<float>(s->sync.freq * s->fs);
    info->rate_offset = s->rate_offset;
    for (int i = 0; i < 3; ++i) {
        Layer& l = s->layers[i];
        // The mutex exists only while a layer runs, so this test has to come before the lock.
        if (!l.running)
            continue;
        isdbt_demod_layer_stats& o = info->layer_stats[i];
        pthread_mutex_lock(&l.lock);
        o.active = 1;
        put(o.viterbi_bits, l.vbits);
        put(o.viterbi_errors, l.verrors);
        o.ts_locked = l.ts_lock;
        put(o.packets, l.packets);
        put(o.rs_uncorrectable, l.uncorrectable);
        put(o.rs_corrected_bytes, l.cbytes);
        put(o.rs_corrected_bits, l.cbits);
        pthread_mutex_unlock(&l.lock);
    }
}
