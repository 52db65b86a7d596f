/*
 * Puts the ISDB-T modulator behind the sigmd_mod_class table: it checks parameters, derives rates
 * and frame figures from them, and opens, feeds and closes an instance. Input is either 188-byte
 * packets, one stream per layer of a single signal, or 204-byte packets, one stream per signal.
 * Written bytes go through the stream's ts_writer, whose callback hands packets to
 * isdbt_modulate_tsp or isdbt_bts_packet. The rate and ratio queries work on a bare parameter
 * block before any open, so they repeat the range checks they depend on.
 */
#include "isdbt/isdbt_mod.h"

#include <cstdio>
#include <cstring>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "fec/bch.h"
#include "fec/conv_enc.h"
#include "fec/dvb_outer.h"
#include "isdbt/isdbt_layer.h"
#include "isdbt/isdbt_ofdm.h"

namespace {

// Indexed by fft_size_index: the FFT size in mode 1, which doubles with each further mode, and
// below it the most segments that size may carry.
constexpr int kFftMode1[6] = {2048, 1024, 512, 256, 1728, 4320};
constexpr int kFftSegments[6] = {14, 6, 3, 1, 14, 33};
// Segments a signal may have, by system_type 0..2.
constexpr int kSystemSegments[3] = {13, 1, 3};
constexpr int kBits[4] = {2, 2, 4, 6};
constexpr int kAc1[3] = {2, 4, 8};  // per segment and symbol, modes 1..3
constexpr int kAc2[3] = {4, 9, 19};  // differential segments only

bool isdbt_mod_outside(int32_t v, int lo, int hi)
{
    return v < lo || v > hi;
}

}  // namespace

// 0 stands for an index out of range; isdbt_mod_get_ofdm_params relies on it.
int isdbt_fft_size_mode1(int fft_index)
{
    return isdbt_mod_outside(fft_index, 0, 5) ? 0 : kFftMode1[fft_index];
}

// Checks the whole configuration before the first write to info, so a refused one leaves the
// record untouched. The checks also keep the table lookups and shifts below in range.
int isdbt_compute_frame_info(isdbt_frame_info* info, const isdbt_layer_config* c, int fft_index)
{
    if (isdbt_mod_outside(fft_index, 0, 5))
        return sigmd_fail(SIGMD_E_PARAM, "fft_size_index", "FFT size index %d: 0..5", fft_index);
    if (isdbt_mod_outside(c->system_type, 0, 2))
        return sigmd_fail(SIGMD_E_PARAM, "system_type", "system type %d: 0..2", c->system_type);
    if (isdbt_mod_outside(c->mode, 1, 3))
        return sigmd_fail(SIGMD_E_PARAM, "mode", "mode %d: 1..3", c->mode);
    if (isdbt_mod_outside(c->guard_interval, 0, 3))
        return sigmd_fail(SIGMD_E_PARAM, "guard_interval", "guard interval %d: 0..3 (1/32 .. 1/4)", c->guard_interval);
    const int most = kSystemSegments[c->system_type];
    int total = 0;
    for (int i = 0; i < 3; ++i) {
        const isdbt_layer_params& l = c->layer[i];
        char field[32];
        // Builds the name of the offending field for the last error, such as layer[1].code_rate,
        // while the message calls the same layer B.
        const auto refuse = [&](const char* name, int value, const char* range) {
            std::snprintf(field, sizeof field, "layer[%d].%s", i, name);
            return sigmd_fail(SIGMD_E_PARAM, field, "layer %c: %s %d, %s", 'A' + i, name, value, range);
        };
        if (isdbt_mod_outside(l.segments, 0, most))
            return refuse("segments", l.segments, most == 13 ? "0..13" : most == 3 ? "0..3 in this system" : "0..1 in this system");
        // The other fields of an absent layer are not looked at and may hold anything.
        if (!l.segments)
            continue;
        if (isdbt_mod_outside(l.modulation, 0, 3))
            return refuse("modulation", l.modulation, "0..3 (DQPSK, QPSK, 16QAM, 64QAM)");
        if (isdbt_mod_outside(l.code_rate, 0, 4))
            return refuse("code_rate", l.code_rate, "0..4 (1/2 .. 7/8)");
        if (isdbt_mod_outside(l.interleave, 0, 4))
            return refuse("interleave", l.interleave, "0..4");
        total += l.segments;
    }
    // Layers of 1 and 12 segments pass as 13 in system type 0; a configuration without any segment
    // has total 0 and is refused here.
    if (total > kFftSegments[fft_index] || total > most || (total != 1 && total != 3 && total != 13))
        return sigmd_fail(SIGMD_E_PARAM, "layer", "the layers hold %d segments: 1, 3 or 13, at most %d in this system and %d at this FFT size",
                          total, most, kFftSegments[fft_index]);
    if (c->system_type == 0 && c->partial_reception && c->layer[0].segments != 1)
        return sigmd_fail(SIGMD_E_PARAM, "partial_reception", "partial reception needs a layer A of 1 segment, not %d",
                          c->layer[0].segments);

    const int m = c->mode, g = c->guard_interval;
    // The guard is n >> (5 - g), so codes 0..3 give 1/32 to 1/4. Size index 0, mode 3 and code 2
    // make 8192 + 1024 = 9216 samples.
    const int n = kFftMode1[fft_index] << (m - 1);
    info->symbol_length = n + (n >> (5 - g));
    // Packets in one multiplex frame, scaled by mode and guard just as the symbol length is. 13
    // segments in mode 3 with 1/8 guard: 4096 + 512 = 4608. The base counts 64, 256 and 1024 are
    // those isdbt_mod_get_stream_ratio uses.
    const int b = total == 1 ? 6 : total == 3 ? 8 : 10;
    const int mux = 1 << (b + m - 1);
    info->mux_frame_tsps = mux + (mux >> (5 - g));
    int tsps = 0, ac = 0, delay = 0;
    for (int i = 0; i < 3; ++i) {
        const isdbt_layer_params& l = c->layer[i];
        info->layer_tsps[i] = 0;
        if (!l.segments)
            continue;
        // Data bits of a frame of 204 symbols, times the code rate, over the 1632 bits of a
        // 204-byte packet. 13 segments of 64QAM 3/4 in mode 3: 4992 x 204 x 6 = 6110208 coded
        // bits, 4582656 after the rate, 2808 packets. Multiplying before dividing keeps the count
        // exact.
        int64_t v = int64_t(l.segments) * (96 << (m - 1)) * 204 * kBits[l.modulation];
        v = v * dvb_puncture_table[l.code_rate].period / dvb_puncture_table[l.code_rate].coded_bits / 1632;
        info->layer_tsps[i] = static_cast<int32_t>(v);
        tsps += info->layer_tsps[i];
        ac += l.segments * (kAc1[m - 1] + (l.modulation == 0 ? kAc2[m - 1] : 0));
        if (l.interleave) {
            // The longest class delay of the layer's time interleaver, the same 95 x depth as in
            // isdbt_layer_init; the slowest layer sets the delay of the signal.
            const int d = 95 << (l.interleave + 2 - m);
            if (d > delay)
                delay = d;
        }
    }
    info->layer_tsps_total = tsps;
    // One bit per AC carrier in 203 of the frame's symbols, rounded up to bytes: 13 coherent
    // segments in mode 3 have 104 carriers, 21112 bits, 2639 bytes.
    info->ac_bytes = (ac * 203 + 7) / 8;
    // The interleaving delay is rounded up to whole frames, then a fixed 206 symbols are added.
    // 190 symbols become 204 + 206 = 410; without time interleaving 206 remain.
    info->delay_symbols = (delay + 203) / 204 * 204 + 206;
    return 0;
}

// x^82 + x^77 + x^76 + x^71 + x^67 + x^66 + x^56 + x^52 + x^48 + x^40 + x^36 + x^34
// + x^24 + x^22 + x^18 + x^10 + x^4 + 1
const uint8_t isdbt_tmcc_generator[83] = {
    1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1,
};

// Writes segments x Cs + 1 bytes of one bit each, the last being the band edge, so out must have
// room for that extra byte. Returns -1 and writes nothing when an argument is out of range.
int isdbt_pilot_prbs(uint8_t* out, int mode, int segments, int subchannel)
{
    if (isdbt_mod_outside(mode, 1, 3) || isdbt_mod_outside(segments, 1, 13) || isdbt_mod_outside(subchannel, 0, 41))
        return -1;
    static constexpr int kSeed[3] = {1319, 984, 1479};
    const int cs = 108 << (mode - 1);
    // 14 positions of Cs carriers; position 0 lies below a 13-segment band.
    const int first = segments == 13 ? 1 : subchannel == 41 ? 0 : (subchannel + 1) / 3;
    const int bits = segments * cs;
    int reg = kSeed[mode - 1];
    // The register runs through all 14 positions in order and a bit is kept only where it falls
    // inside the signal. Sub-channel 22 has first = 7, so for one segment position 7 fills the
    // output and the first bit of position 8 becomes the edge.
    for (int i = 0; i < 14 * cs; ++i) {
        const int q = i / cs;
        const int at = (q - first + 14) % 14 * cs + i % cs;
        if (at <= bits)  // at == bits: the first bit after the signal, its band edge
            out[at] = static_cast<uint8_t>(reg >> 10 & 1);
        // An 11-bit shift register: bit 10 goes out, and bits 10 and 8 together feed bit 0.
        reg = (reg << 1 & 0x7FF) | ((reg >> 8 ^ reg >> 10) & 1);
    }
    // Must follow the loop, which has put the first bit of position 0 in this place.
    if (segments == 13)
        out[bits] = mode == 1;  // no position above the band: the edge bit is fixed
    return 0;
}

void isdbt_tmcc_parity_encode(uint8_t* parity, const uint8_t* bits, int info_bits, int n, int k,
                              const uint8_t* generator)
{
    dvbt_tps_bch_encode(parity, bits, info_bits, n, k, generator);
}

// Starts the sequence again after each full period, so n may exceed its length; n of 0 or less
// copies nothing.
void isdbt_copy_prbs(uint8_t* out, const uint8_t* sequence, int n)
{
    while (n > 0) {
        const int piece = n < ISDBT_PRBS_PERIOD ? n : ISDBT_PRBS_PERIOD;
        std::memcpy(out, sequence, static_cast<size_t>(piece));
        out += piece;
        n -= piece;
    }
}

namespace {

const isdbt_mod_params* isdbt_mod_params_of(const void* params)
{
    return static_cast<const isdbt_mod_params*>(params);
}

// With 188-byte input this is the highest present layer plus one, not the number of layers: A and
// C without B count 3, and stream 1 then has no writer.
int streams_of(const isdbt_mod_params* p)
{
    if (p->h.input_format == SIGMD_FMT_TS204)
        return p->signal_count;
    const isdbt_layer_params* l = p->layer_config.layer;
    return l[2].segments ? 3 : l[1].segments ? 2 : 1;
}

// Sets only the fields that differ from zero; whatever else the block held stays.
void isdbt_mod_default_params(void* params)
{
    isdbt_mod_params* p = static_cast<isdbt_mod_params*>(params);
    // 188-byte packets into one layer of all 13 segments: mode 3, 1/8 guard, 64-QAM 3/4,
    // time interleaving code 2; one input stream, as one stream comes out of a receiver.
    p->h.input_format = SIGMD_FMT_TS188;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
    p->bandwidth = 6;
    p->subchannel = 22;
    p->signal_count = 1;
    p->signal_segments[0] = 13;
    p->layer_config.mode = 3;
    p->layer_config.guard_interval = 2;
    p->layer_config.layer[0] = {13, 3, 2, 2};
}

// The fields of the sample rate; a refusal names the field in the last error.
int check_rate(const isdbt_mod_params* p)
{
    if (isdbt_mod_outside(p->fft_size_index, 0, 5))
        return sigmd_fail(SIGMD_E_PARAM, "fft_size_index", "FFT size index %d: 0..5", p->fft_size_index);
    if (isdbt_mod_outside(p->bandwidth, 5, 8))
        return sigmd_fail(SIGMD_E_PARAM, "bandwidth", "bandwidth %d MHz: 5..8", p->bandwidth);
    return 0;
}

int isdbt_mod_get_sample_rate(frac64* out, const void* params)
{
    const isdbt_mod_params* p = isdbt_mod_params_of(params);
    // A channel is 14 segments wide and a mode 1 segment has 108 carriers, so the rate is size x
    // bandwidth / 1512. Taking 8 out of both leaves 189, and the sizes all divide by 8. Size 2048
    // at 6 MHz gives 1536000000 / 189, about 8126984 Hz.
    if (const int r = check_rate(p); r < 0)
        return r;
    *out = {int64_t(kFftMode1[p->fft_size_index]) / 8 * p->bandwidth * 1000000, 189};
    frac64_reduce(out);
    return 0;
}

// Output samples per input byte of the stream, as a reduced fraction; -1 for a stream the
// parameters do not provide.
int isdbt_mod_get_stream_ratio(frac64* out, int stream, const void* params)
{
    const isdbt_mod_params* p = isdbt_mod_params_of(params);
    if (p->h.input_format == SIGMD_FMT_TS204) {
        // signal_count may not have been checked yet, so the array bound of 14 is tested
        // separately.
        if (isdbt_mod_outside(p->fft_size_index, 0, 5) || isdbt_mod_outside(stream, 0, p->signal_count - 1) || stream >= 14)
            return -1;
        const int seg = p->signal_segments[stream];
        // The multiplex rate depends only on the segment count, so no mode or layer setting is
        // needed: 2048 / 1024 is 2 samples per byte for 13 segments.
        const int b = seg == 1 ? 64 : seg == 3 ? 256 : seg == 13 ? 1024 : 0;
        if (!b)
            return -1;
        *out = {kFftMode1[p->fft_size_index], b};
    } else {
        isdbt_frame_info info;
        // The order matters: info is read only after the frame computation has succeeded. The
        // default layer gives 9216 x 204 samples for 2808 x 188 bytes, about 3.56 samples per
        // byte.
        if (isdbt_mod_outside(stream, 0, 2) || isdbt_compute_frame_info(&info, &p->layer_config, p->fft_size_index) != 0 ||
            !info.layer_tsps[stream])
            return -1;
        *out = {int64_t(info.symbol_length) * 204, int64_t(info.layer_tsps[stream]) * 188};
    }
    frac64_reduce(out);
    return 0;
}

int isdbt_mod_get_stream_count(const void* params)
{
    return streams_of(isdbt_mod_params_of(params));
}

void isdbt_mod_get_ofdm_params(const void* params, ofdm_params* out)
{
    const isdbt_mod_params* p = isdbt_mod_params_of(params);
    const int size = isdbt_fft_size_mode1(p->fft_size_index);
    if (!size)
        return;
    int segments = 0;
    // Only 188-byte input has its mode and guard in the parameters; for 204-byte input fft_size
    // and guard_len stay as the caller left them.
    if (p->h.input_format == SIGMD_FMT_TS188) {
        const isdbt_layer_config& c = p->layer_config;
        if (isdbt_mod_outside(c.mode, 1, 3) || isdbt_mod_outside(c.guard_interval, 0, 3))
            return;
        out->fft_size = size << (c.mode - 1);
        out->guard_len = out->fft_size >> (5 - c.guard_interval);
        for (const isdbt_layer_params& l : c.layer)
            segments += l.segments;
    } else {
        for (int k = 0; k < p->signal_count && k < 14; ++k)
            segments += p->signal_segments[k];
    }
    // Occupied share of the sample rate, counted in mode 1 carriers whatever the mode: 13 segments
    // at size 2048 give 1405 / 2048, about 0.686.
    out->bw_ratio = static_cast<float>(108 * segments + 1) / static_cast<float>(size);
}

void isdbt_mod_close(void* instance)
{
    sigmd::Destroy(static_cast<isdbt_mod*>(instance));
}

// The stream's TS writer, or null for a stream the instance does not have.
ts_writer* writer_of(isdbt_mod* m, int stream)
{
    if (m->p.h.input_format == SIGMD_FMT_TS204)
        return isdbt_mod_outside(stream, 0, m->signal_count - 1) ? nullptr : m->signals[stream].bts.writer.get();
    // An absent layer's writer was never created, so this is null for it too.
    return isdbt_mod_outside(stream, 0, 2) ? nullptr : m->signals[0].writer[stream].get();
}

// Callback of the 188-byte writers; opaque and layer are the values given to ts_writer_init in
// isdbt_mod_open.
int isdbt_packet_188(void* opaque, int layer, const uint8_t* packet)
{
    return isdbt_modulate_tsp(static_cast<isdbt_signal*>(opaque), layer, packet);
}

// All parameters are checked before anything is allocated, and a refusal returns null with the
// field named in the last error.
void* isdbt_mod_open(const void* params)
{
    const isdbt_mod_params* p = isdbt_mod_params_of(params);
    const int in = p->h.input_format, fmt = p->h.output_format;
    if (in != SIGMD_FMT_TS188 && in != SIGMD_FMT_TS204)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.input_format", "input format %d: 8 or 9", in);
    if (fmt != SIGMD_FMT_CS16 && fmt != SIGMD_FMT_CF32)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.output_format", "output format %d: 1 or 2", fmt);
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    // Must come before kFftSegments is indexed further down.
    if (check_rate(p) < 0)
        return nullptr;
    if (isdbt_mod_outside(p->signal_count, 1, 14))
        return sigmd_fail_null(SIGMD_E_PARAM, "signal_count", "%d signals: 1..14", p->signal_count);
    if (isdbt_mod_outside(p->subchannel, 0, 41))
        return sigmd_fail_null(SIGMD_E_PARAM, "subchannel", "sub-channel %d: 0..41", p->subchannel);
    int total = 0;
    if (in == SIGMD_FMT_TS188) {
        if (p->signal_count != 1)
            return sigmd_fail_null(SIGMD_E_PARAM, "signal_count", "188-byte input makes 1 signal, not %d",
                                   p->signal_count);
        isdbt_frame_info info;
        // The frame check names fields relative to the layer configuration, so the prefix makes
        // them paths in the parameter block, such as layer_config.mode.
        if (isdbt_compute_frame_info(&info, &p->layer_config, p->fft_size_index) != 0) {
            sigmd_error_prefix("layer_config.");
            return nullptr;
        }
        for (const isdbt_layer_params& l : p->layer_config.layer)
            total += l.segments;
    } else {
        for (int k = 0; k < p->signal_count; ++k) {
            const int s = p->signal_segments[k];
            if (s != 1 && s != 3 && s != 13) {
                char field[32];
                std::snprintf(field, sizeof field, "signal_segments[%d]", k);
                return sigmd_fail_null(SIGMD_E_PARAM, field, "signal %d of %d segments: 1, 3 or 13", k, s);
            }
            total += s;
        }
    }
    const int most = kFftSegments[p->fft_size_index];
    // An extreme offset could overflow the subtraction, hence the coarse test first. d is the
    // lowest segment relative to the centre and total + d the upper end. 13 segments in the 14 of
    // size index 0 span -6..7 at offset 0; offset -1 still fits, offset 1 does not.
    const bool within = !isdbt_mod_outside(p->center_offset, -most, most);  // before the subtraction
    const int d = within ? p->center_offset - (total >> 1) : 0;
    if (!within || total + d > most - (most >> 1) || d < -(most >> 1))
        return sigmd_fail_null(SIGMD_E_PARAM, "center_offset",
                               "%d segments moved by %d do not fit the %d segments of this FFT size", total,
                               p->center_offset, most);

    // m owns the instance from here on, so an early return frees it with whatever it holds so far.
    sigmd::Made<isdbt_mod> m(sigmd::Make<isdbt_mod>());
    if (!m)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the ISDB-T modulator");
    m->p = *p;
    m->signal_count = in == SIGMD_FMT_TS188 ? 1 : p->signal_count;
    // The 255-byte code with 239 data bytes has 16 parity bytes; shortened to 188 data bytes it is
    // RS(204,188).
    m->rs.reset(rs_init(8, 239, 0x11D, 0, 1));
    m->prbs.reset(static_cast<uint8_t*>(sigmd_malloc(ISDBT_PRBS_BYTES)));
    bool ok = m->rs && m->prbs;
    // The coder and the dispersal sequence are made once and kept in the instance, not per signal.
    if (ok)
        dvb_prbs_generate(m->prbs.get(), ISDBT_PRBS_BYTES);
    for (int k = 0; k < m->signal_count; ++k) {
        isdbt_signal* s = &m->signals[k];
        // The signal points back into the instance, which must therefore stay at this address
        // until it is closed.
        s->mod = m.get();
        s->segments = in == SIGMD_FMT_TS188 ? total : p->signal_segments[k];
        std::memset(s->ac_next, 0xFF, sizeof s->ac_next);
        if (in == SIGMD_FMT_TS204 && ok) {
            // The OFDM stage waits for the stream's configuration.
            s->bts.writer.reset(ts_writer_init(SIGMD_FMT_TS204, isdbt_bts_packet, s, 0));
            s->bts.slots.reset(static_cast<uint8_t*>(sigmd_malloc(size_t(ISDBT_FRAME_TSPS) * 188)));
            ok = s->bts.writer && s->bts.slots;
        }
    }
    if (ok && in == SIGMD_FMT_TS188) {
        const isdbt_layer_config& c = p->layer_config;
        // The configuration is known here, so the OFDM stage and the layers are set up at once; a
        // failure in the first skips the second.
        ok = isdbt_ofdm_setup(m.get(), c.mode, c.guard_interval) == 0 && isdbt_setup_layers(&m->signals[0], &c) == 0;
        for (int l = 0; ok && l < 3; ++l)
            if (c.layer[l].segments) {
                m->signals[0].writer[l].reset(ts_writer_init(SIGMD_FMT_TS188, isdbt_packet_188, &m->signals[0], l));
                ok = m->signals[0].writer[l] != nullptr;
            }
    }
    // The parameters have passed by now, so a failure of any setup step is reported as lack of
    // memory.
    if (!ok)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the ISDB-T coders and OFDM stage");
    // Ownership passes to the caller, who returns it through isdbt_mod_close.
    return m.release();
}

// Gives -1 for an unknown stream, an absent layer or a negative length; otherwise the result is
// the writer's.
int isdbt_mod_write(void* instance, int stream, const void* data, int length)
{
    isdbt_mod* m = static_cast<isdbt_mod*>(instance);
    ts_writer* w = writer_of(m, stream);
    if (!w || length < 0)
        return -1;
    return ts_writer_write(w, static_cast<const uint8_t*>(data), length);
}

// An unknown stream reads as 0, the same as one that has skipped nothing.
uint64_t isdbt_mod_get_skipped_count(void* instance, int stream)
{
    const ts_writer* w = writer_of(static_cast<isdbt_mod*>(instance), stream);
    return w ? ts_writer_get_count(w) : 0;
}

}  // namespace

// The entries are positional and must keep the member order of sigmd_mod_class, null places
// included. The format lists repeat what isdbt_mod_open accepts, so change both together.
const sigmd_mod_class isdbt_modulator = {
    sizeof(isdbt_mod_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_CS16, SIGMD_FMT_CF32},
    isdbt_mod_default_params,
    isdbt_mod_open,
    isdbt_mod_write,
    isdbt_mod_close,
    isdbt_mod_get_sample_rate,
    isdbt_mod_get_stream_ratio,
    isdbt_mod_get_skipped_count,
    isdbt_mod_get_stream_count,
    nullptr,
    isdbt_mod_get_ofdm_params,
    nullptr,
    nullptr,
    nullptr,
};
