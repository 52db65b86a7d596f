/*
 * Turns MPEG transport packets into the sample stream of a DVB-T transmitter, guard intervals
 * included. Written bytes pass through a per-stream writer that hands packets to
 * dvbt_modulate_packet, where outer and convolutional coding append to that stream's coded buffer.
 * Once each active stream holds a full interleaving period, the period's symbols are built,
 * transformed and sent to the output callback, and its bytes are dropped. Symbol, frame and
 * superframe counters in the shared instance select pilots, TPS bits and interleaver direction, so
 * symbols must be emitted strictly in sequence. Opening checks the parameters first, because table
 * sizes, shifts and indices derive from them.
 */
#include "dvbt/dvbt_mod.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/ofdm_output.h"
#include "dvbt/dvbt_sfn.h"
#include "dvbt/dvbt_tables.h"
#include "fec/conv_enc.h"
#include "fec/dvb_outer.h"
#include "mod/gray_map.h"
#include "stream/ts_writer.h"

namespace {

// The largest period is 6 bits x 6048 cells / 8 = 4536 bytes, and a packet at rate 1/2 codes to
// 408 bytes. A packet is accepted only while fill is below a period, so at most 4535 + 408 = 4943
// bytes are held.
constexpr int kDvbtModCodedCapacity = 4948;  // a period of the largest case and one coded packet
constexpr int kDvbtModBlock = 126;           // cells per bit-interleaver block
// The LP sub-streams of a hierarchical 16- and 64-QAM take their bits in this order.
constexpr uint8_t kLpOrder[2][4] = {{0, 1}, {0, 2, 1, 3}};

// Coding chain and buffer of one transport stream. Bytes from 0 to fill in coded wait for
// transmission; period_bytes of them are used up for every p symbols.
struct Stream {
    sigmd::COwned<ts_writer, &ts_writer_end> writer;
    sigmd::COwned<dvb_outer_enc, &dvb_outer_enc_end> outer;
    sigmd::COwned<conv_enc, &conv_enc_end> conv;
    int32_t bits_per_cell;
    int32_t period_bytes;
    int32_t fill;
    uint8_t coded[kDvbtModCodedCapacity];
};

// The writers keep a pointer to this object for their callbacks, so it must stay at one address
// while they exist.
struct DvbtMod {
    int32_t mode, constellation, hierarchy, guard_interval, indepth, rate_hp, rate_lp;
    int32_t cell_id_enabled, cell_id, dvbh, dvbh_hp, dvbh_lp;
    int32_t conjugate, format, sfn_sync;
    // p is the interleaving period in symbols: 1 with the native interleaver, and 4, 2 or 1 in
    // depth for 2K, 4K or 8K. In depth, p x nd is therefore 6048 cells in every mode.
    int32_t n, g, k, nd, p, streams, bits_per_cell;
    int32_t symbol_bytes;
    int32_t counts[4];  // pilots (continual and scattered) per phase
    int32_t tps_count;
    sigmd_cf32 constellation_table[64];
    float pilot, tps;
    sigmd::COwned<uint16_t[], &sigmd_free> lists[4];  // N entries per phase: w_k in bit 15, FFT position below
    sigmd::COwned<int16_t[], &sigmd_free> forward;
    sigmd::COwned<int16_t[], &sigmd_free> inverse;
    sigmd::COwned<uint8_t[], &sigmd_free> cells;  // one period
    sigmd::COwned<sigmd_cf32[], &sigmd_free> buf;
    sigmd::COwned<uint8_t[], &sigmd_free> out;
    sigmd::COwned<fft_context, &fft_end> fft;
    uint8_t tps_state[DVBT_TPS_BITS];
    int32_t symbol, frame, superframe;
    Stream stream[2];
    sigmd_timed_output output;
    dvbt_sfn sfn;
    uint8_t prbs[DVBT_MAX_CARRIERS];
};

const dvbt_mod_params* dvbt_mod_params_of(const void* p)
{
    return static_cast<const dvbt_mod_params*>(p);
}

// Parameters that select tables and lengths, checked before anything indexes with them.
bool valid_geometry(const dvbt_mod_params* p)
{
    // Queries may receive a block that never went through check_params, so they test the shift
    // counts themselves, without setting the last error.
    return p->tx_mode >= 0 && p->tx_mode <= 2 && p->guard_interval >= 0 && p->guard_interval <= 3 &&
           p->bandwidth >= 5 && p->bandwidth <= 8;
}

// The first field out of range or in conflict, in the last error.
int check_params(const dvbt_mod_params* p)
{
    if (p->tx_mode < 0 || p->tx_mode > 2)
        return sigmd_fail(SIGMD_E_PARAM, "tx_mode", "tx_mode %d: 0..2 (2K, 4K, 8K)", p->tx_mode);
    if (p->guard_interval < 0 || p->guard_interval > 3)
        return sigmd_fail(SIGMD_E_PARAM, "guard_interval", "guard_interval %d: 0..3 (1/32 .. 1/4)", p->guard_interval);
    if (p->bandwidth < 5 || p->bandwidth > 8)
        return sigmd_fail(SIGMD_E_PARAM, "bandwidth", "bandwidth %d MHz: 5..8", p->bandwidth);
    if (p->constellation < 0 || p->constellation > 2)
        return sigmd_fail(SIGMD_E_PARAM, "constellation", "constellation %d: 0..2 (QPSK, 16-QAM, 64-QAM)",
                          p->constellation);
    if (p->hierarchy < 0 || p->hierarchy > 3)
        return sigmd_fail(SIGMD_E_PARAM, "hierarchy", "hierarchy %d: 0..3", p->hierarchy);
    if (p->code_rate_hp < 0 || p->code_rate_hp > 4)
        return sigmd_fail(SIGMD_E_PARAM, "code_rate_hp", "code_rate_hp %d: 0..4 (1/2 .. 7/8)", p->code_rate_hp);
    // Without a hierarchy the low-priority rate is ignored, so an out-of-range value there is
    // accepted.
    if (p->hierarchy == 0)
        return 0;
    if (p->code_rate_lp < 0 || p->code_rate_lp > 4)
        return sigmd_fail(SIGMD_E_PARAM, "code_rate_lp", "code_rate_lp %d: 0..4 (1/2 .. 7/8)", p->code_rate_lp);
    if (p->constellation == 0)
        return sigmd_fail(SIGMD_E_PARAM, "constellation", "a hierarchy needs 16- or 64-QAM: QPSK leaves stream 1 no bits");
    if (p->sfn_sync)
        return sigmd_fail(SIGMD_E_PARAM, "sfn_sync", "single-frequency operation takes no hierarchy");
    return 0;
}

void dvbt_mod_default_params(void* params)
{
    // Fields not set here keep whatever the caller's block held.
    auto* p = static_cast<dvbt_mod_params*>(params);
    p->h.input_format = 8;
    p->h.output_format = 1;
    p->h.level = 5000.0f;
    p->tx_mode = 2;
    p->constellation = 2;
    p->hierarchy = 0;
    p->code_rate_hp = 4;
    p->code_rate_lp = 4;
    p->guard_interval = 0;
    p->bandwidth = 8;
}

int dvbt_mod_get_sample_rate(frac64* out, const void* params)
{
    const dvbt_mod_params* p = dvbt_mod_params_of(params);
    if (p->bandwidth < 5 || p->bandwidth > 8)
        return sigmd_fail(SIGMD_E_PARAM, "bandwidth", "bandwidth %d MHz: 5..8", p->bandwidth);
    *out = {int64_t(p->bandwidth) * 8000000, 7};
    // The rate is bandwidth x 8/7 MHz, kept as an exact fraction: 8 MHz gives 64000000/7, while 7
    // MHz reduces to 8000000/1.
    frac64_reduce(out);
    return 0;
}

int dvbt_mod_get_stream_ratio(frac64* out, int stream, const void* params)
{
    // The result is output samples per input byte of the given stream, as a reduced fraction. For
    // 8K, 64-QAM, rate 7/8, guard 1/32 and 188-byte packets it is 8448 x 8 x 204 / (6 x 756 x 7 x
    // 188), about 2.31.
    const dvbt_mod_params* p = dvbt_mod_params_of(params);
    if (!valid_geometry(p) || p->constellation < 0 || p->constellation > 2 || p->hierarchy < 0 || p->hierarchy > 3)
        return -1;
    const bool hier = p->hierarchy != 0;
    if (stream < 0 || stream > (hier ? 1 : 0))
        return -1;
    // With a hierarchy, stream 0 takes two bits of every cell and stream 1 the rest: 2 for 16-QAM,
    // 4 for 64-QAM.
    const int b = !hier ? 2 * p->constellation + 2 : stream == 0 ? 2 : 2 * p->constellation;
    const int r = stream == 0 ? p->code_rate_hp : p->code_rate_lp;
    // A hierarchical QPSK leaves stream 1 with b = 0, which would put zero in the denominator
    // below.
    if (r < 0 || r > 4 || b == 0)
        return -1;
    // The guard shift runs from 5 to 2, so guard_interval 0 gives 1/32 (256 of 8192 samples) and 3
    // gives 1/4.
    const int n = 2048 << p->tx_mode, g = n >> (5 - p->guard_interval);
    const int packet = p->h.input_format == 9 ? 204 : 188;
    const dvb_puncture& pr = dvb_puncture_table[r];
    *out = {int64_t(n + g) * pr.coded_bits * 204, int64_t(b) * (189 << p->tx_mode) * pr.period * packet};
    frac64_reduce(out);
    return 0;
}

int dvbt_mod_get_stream_count(const void* params)
{
    return dvbt_mod_params_of(params)->hierarchy != 0 ? 2 : 1;
}

void dvbt_mod_get_ofdm_params(const void* params, ofdm_params* out)
{
    const dvbt_mod_params* p = dvbt_mod_params_of(params);
    // On invalid geometry the caller's record is left untouched, and no error is reported.
    if (!valid_geometry(p))
        return;
    out->fft_size = 2048 << p->tx_mode;
    out->guard_len = out->fft_size >> (5 - p->guard_interval);
    out->bw_ratio = static_cast<float>((1704 << p->tx_mode) + 1) / static_cast<float>(out->fft_size);
}

void build_constellation(DvbtMod* s, float scale)
{
    // Hierarchy values 0 and 1 both mean evenly spaced points; 2 and 3 widen the gap between
    // quadrants.
    const float a = s->hierarchy == 2 ? 2.0f : s->hierarchy == 3 ? 4.0f : 1.0f;
    ofdm_gray_constellation(s->constellation_table, s->constellation, a, scale);
}

// Carrier lists: continual and scattered pilots, TPS carriers, data carriers, empty
// bins, each entry the FFT input position with w_k in bit 15.
bool build_lists(DvbtMod* s)
{
    const uint16_t* perm = fft_get_perm(s->fft.get());
    // Centres the carriers on index n/2: in 8K, bin0 is 4096 - 3408 = 688, so carrier 3408 lands
    // on index 4096.
    const int bin0 = s->n / 2 - (s->k - 1) / 2;
    uint8_t types[DVBT_MAX_CARRIERS];
    for (int y = 0; y < 4; ++y) {
        s->lists[y].reset(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * static_cast<size_t>(s->n))));
        if (!s->lists[y])
            return false;
        uint16_t* l = s->lists[y].get();
        dvbt_carrier_types(types, s->mode, y);
        auto entry = [&](int k) {
            // FFT positions stay below 8192, which leaves bit 15 free for the PRBS bit.
            return static_cast<uint16_t>(perm[k + bin0] | (s->prbs[k] << 15));
        };
        // The order pilots, TPS, data, empty is a contract with emit_symbol, which walks the list
        // once with a single running index.
        int i = 0;
        for (int cls : {DVBT_CONTINUAL, DVBT_SCATTERED}) {
            for (int k = 0; k < s->k; ++k)
                if (types[k] == cls)
                    l[i++] = entry(k);
        }
        s->counts[y] = i;
        for (int cls : {DVBT_TPS, DVBT_DATA})
            for (int k = 0; k < s->k; ++k)
                if (types[k] == cls)
                    l[i++] = entry(k);
        for (int b = 0; b < bin0; ++b)
            l[i++] = perm[b];
        for (int b = bin0 + s->k; b < s->n; ++b)
            l[i++] = perm[b];
        // Holds only if each carrier has exactly one of the four types, since the k carriers and
        // the empty bins together fill the transform.
        sigmd_assert(i == s->n);
    }
    return true;
}

void build_tps(DvbtMod* s)
{
    uint8_t bits[DVBT_TPS_BITS] = {};
    // Writes v with its most significant bit first: put(25, 2, 2) sets s25 = 1 and s26 = 0.
    auto put = [&](int first, int count, unsigned v) {
        for (int i = 0; i < count; ++i)
            bits[first + i] = (v >> (count - 1 - i)) & 1;
    };
    const bool odd = s->frame & 1;
    put(1, 16, odd ? DVBT_TPS_SYNC_ODD : DVBT_TPS_SYNC_EVEN);
    // The length indicator grows with the optional fields: 23 without a cell identifier, 31 with
    // it, 33 with the DVB-H bits as well.
    put(17, 6, !s->cell_id_enabled ? 23 : s->dvbh ? 33 : 31);
    put(23, 2, static_cast<unsigned>(s->frame));
    put(25, 2, static_cast<unsigned>(s->constellation));
    put(27, 1, s->indepth ? 1 : 0);
    put(28, 2, static_cast<unsigned>(s->hierarchy));
    put(30, 3, static_cast<unsigned>(s->rate_hp));
    put(33, 3, s->hierarchy ? static_cast<unsigned>(s->rate_lp) : 0);
    put(36, 2, static_cast<unsigned>(s->guard_interval));
    // TPS numbers the modes differently from tx_mode: 2K is 0, 8K is 1 and 4K is 2.
    put(38, 2, s->mode == 0 ? 0u : s->mode == 2 ? 1u : 2u);
    // Frame indices 0 and 2 carry the high byte and 1 and 3 the low byte, so a receiver needs two
    // successive frames for the whole identifier.
    put(40, 8, static_cast<unsigned>(odd ? s->cell_id & 0xFF : (s->cell_id >> 8) & 0xFF));
    put(48, 2, static_cast<unsigned>(odd && s->hierarchy ? s->dvbh_lp : s->dvbh_hp));
    // Must follow all the puts: the parity covers s1..s53 and fills the remaining 127 - 113 = 14
    // places, s54..s67.
    dvbt_tps_bch_encode(bits + 54, bits + 1, 53, 127, 113, dvbt_tps_generator);
    // differential: the state of symbol l is the XOR of s1 .. sl
    s->tps_state[0] = 0;
    // For example, s1..s4 = 0, 1, 1, 0 give the states 0, 1, 0, 0. A one bit flips the TPS
    // carriers relative to the previous symbol.
    for (int l = 1; l < DVBT_TPS_BITS; ++l)
        s->tps_state[l] = s->tps_state[l - 1] ^ bits[l];
}

// Unpacks count bits from bit offset `first` of bytes, one per byte.
void unpack_bits(uint8_t* out, const uint8_t* bytes, int first, int count)
{
    for (int i = 0; i < count; ++i) {
        const int b = first + i;
        // Bits are taken from the top of each byte down: bit offset 10 is byte 1 shifted right by
        // 5.
        out[i] = (bytes[b >> 3] >> (7 - (b & 7))) & 1;
    }
}

// One period of coded bits to the period's symbol values, block by block.
void interleave_bits(DvbtMod* s)
{
    const int v = s->bits_per_cell;
    // Between 12 blocks (2K native) and 48 (a period of 6048 cells); nd is a multiple of 126, so
    // none is left over.
    const int blocks = s->p * s->nd / kDvbtModBlock;
    const Stream& hp = s->stream[0];
    const Stream& lp = s->stream[1];
    uint8_t sub[6][kDvbtModBlock];  // b_e,w'
    uint8_t raw[6 * kDvbtModBlock];
    for (int blk = 0; blk < blocks; ++blk) {
        if (!s->hierarchy) {
            unpack_bits(raw, hp.coded, blk * v * kDvbtModBlock, v * kDvbtModBlock);
            const uint8_t* order = dvbt_demux_order[s->constellation];
            for (int e = 0; e < v; ++e)
                for (int w = 0; w < kDvbtModBlock; ++w)
                    sub[e][w] = raw[v * w + order[e]];
        } else {
            unpack_bits(raw, hp.coded, blk * 2 * kDvbtModBlock, 2 * kDvbtModBlock);
            for (int w = 0; w < kDvbtModBlock; ++w) {
                // High-priority bits fill the first two sub-streams, which become the top two bits
                // of every symbol value.
                sub[0][w] = raw[2 * w];
                sub[1][w] = raw[2 * w + 1];
            }
            const int vl = v - 2;
            unpack_bits(raw, lp.coded, blk * vl * kDvbtModBlock, vl * kDvbtModBlock);
            // The index cannot go below 0, because check_params rejects QPSK with a hierarchy.
            const uint8_t* order = kLpOrder[s->constellation - 1];
            for (int e = 0; e < vl; ++e)
                for (int w = 0; w < kDvbtModBlock; ++w)
                    sub[2 + e][w] = raw[vl * w + order[e]];
        }
        uint8_t* cells = s->cells.get() + blk * kDvbtModBlock;
        for (int w = 0; w < kDvbtModBlock; ++w) {
            unsigned y = 0;
            for (int e = 0; e < v; ++e) {
                // Each sub-stream is read with its own cyclic offset in the block. With a shift of
                // 63, w = 120 gives 183 - 126 = 57.
                int h = w + dvbt_bit_interleaver_shift[e];
                h -= h >= kDvbtModBlock ? kDvbtModBlock : 0;
                // Sub-stream 0 ends up as the highest bit of the value, the index into the
                // constellation table.
                y = y << 1 | sub[e][h];
            }
            cells[w] = static_cast<uint8_t>(y);
        }
    }
}

void emit_symbol(DvbtMod* s)
{
    // Builds and outputs one symbol. The coded buffers must hold a full period when l is a
    // multiple of p, as dvbt_modulate_packet ensures.
    const int l = s->symbol;
    const int y = l & 3;
    // The TPS word depends on the frame number, so it is rebuilt at each frame start.
    if (l == 0)
        build_tps(s);
    // 68 is a multiple of 4, 2 and 1, so a period never straddles two frames.
    if (l % s->p == 0)
        interleave_bits(s);
    const uint16_t* list = s->lists[y].get();
    sigmd_cf32* buf = s->buf.get();
    int i = 0;
    for (; i < s->counts[y]; ++i)
        buf[list[i] & 0x7FFF] = {list[i] & 0x8000 ? -s->pilot : s->pilot, 0};
    const uint8_t state = s->tps_state[l];
    // All TPS carriers of a symbol send the same bit; the sign is the carrier's PRBS bit XORed
    // with the differential state.
    for (int t = 0; t < s->tps_count; ++t, ++i)
        buf[list[i] & 0x7FFF] = {((list[i] >> 15) ^ state) ? -s->tps : s->tps, 0};
    // The direction alternates every p symbols, counted through the superframe. With p = 4,
    // symbols 0..3 of frame 0 use the inverse table and 4..7 the forward one. A frame then has 17
    // periods, an odd number, so frame 1 starts with the forward table; counting within the frame
    // alone would break the alternation.
    const bool forward_table = ((l + 68 * s->frame) & s->p) != 0;
    // In depth, each symbol of the period uses its own nd entries of the 6048-entry table, and
    // these may point to cells anywhere in the period.
    const int16_t* table = (forward_table ? s->forward.get() : s->inverse.get()) + (l % s->p) * s->nd;
    for (int q = 0; q < s->nd; ++q, ++i)
        buf[list[i] & 0x7FFF] = s->constellation_table[s->cells[table[q]]];
    // The in-place transform overwrote the buffer last time, so empty bins must be cleared for
    // every symbol. Their entries have bit 15 clear and need no mask.
    for (; i < s->n; ++i)
        buf[list[i]] = {0, 0};
    fft_calc_inplace(s->fft.get(), buf);
    const int bytes = ofdm_insert_guard(s->out.get(), buf, s->n, s->g, s->format, s->conjugate);
    timed_output_adapter(&s->output, s->out.get(), bytes);

    if (++s->symbol < 68)
        return;
    s->symbol = 0;
    if (++s->frame < 4)
        return;
    s->frame = 0;
    // A megaframe is 8 superframes in 2K, 4 in 4K and 2 in 8K. The SFN timing is told of its end
    // after the last symbol has gone out.
    if (++s->superframe < (8 >> s->mode))
        return;
    s->superframe = 0;
    if (s->sfn_sync)
        dvbt_sfn_megaframe(&s->sfn, &s->output.timing);
}

void consume_period(Stream& st)
{
    st.fill -= st.period_bytes;
    // The remainder can be longer than the period removed, so source and destination may overlap.
    std::memmove(st.coded, st.coded + st.period_bytes, static_cast<size_t>(st.fill));
}

int dvbt_modulate_packet(void* opaque, int stream, const uint8_t* packet)
{
    auto* s = static_cast<DvbtMod*>(opaque);
    Stream& st = s->stream[stream];
    // Refusing here keeps the append below within the buffer. With one stream this does not occur,
    // as the loop below always drains it under a period.
    if (st.fill >= st.period_bytes)
        return -1;  // the other stream is behind
    // A packet the SFN filter rejects counts as accepted but is not coded, so the coders' state
    // does not advance.
    if (s->sfn_sync && !dvbt_sfn_filter(&s->sfn, &s->output.timing, packet, st.writer->packet_size))
        return 0;
    uint8_t coded[204];
    dvb_outer_enc_packet(st.outer.get(), coded, packet);
    st.fill += conv_encode(st.conv.get(), st.coded + st.fill, coded, 8 * 204);
    // One packet can complete two periods: in native 2K with QPSK a period is 378 bytes, and 377 +
    // 408 = 785 bytes hold two of them.
    while (s->stream[0].fill >= s->stream[0].period_bytes &&
           (s->streams == 1 || s->stream[1].fill >= s->stream[1].period_bytes)) {
        for (int i = 0; i < s->p; ++i)
            emit_symbol(s);
        // Consumed only after the symbols are out, because emit_symbol reads the coded bytes from
        // the front of the buffer.
        for (int k = 0; k < s->streams; ++k)
            consume_period(s->stream[k]);
    }
    return 0;
}

void dvbt_mod_close(void* instance)
{
    sigmd::Destroy(static_cast<DvbtMod*>(instance));
}

void* dvbt_mod_open(const void* params)
{
    const dvbt_mod_params* p = dvbt_mod_params_of(params);
    if (check_params(p) < 0)
        return nullptr;
    if (p->h.output_format != SIGMD_FMT_CS16 && p->h.output_format != SIGMD_FMT_CF32)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.output_format", "output format %d: 1 or 2", p->h.output_format);
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    // The owner frees the partly built instance on every failing return below; release() at the
    // end passes it to the caller, who ends it with dvbt_mod_close.
    sigmd::Made<DvbtMod> owner(sigmd::Make<DvbtMod>());
    DvbtMod* s = owner.get();
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-T modulator");
    s->mode = p->tx_mode;
    s->constellation = p->constellation;
    s->hierarchy = p->hierarchy;
    s->guard_interval = p->guard_interval;
    s->indepth = p->indepth_interleaver != 0;
    s->rate_hp = p->code_rate_hp;
    s->rate_lp = p->hierarchy ? p->code_rate_lp : 0;
    s->cell_id_enabled = p->cell_id_enabled != 0;
    s->cell_id = s->cell_id_enabled ? (p->cell_id & 0xFFFF) : 0;
    // DVB-H signalling takes effect only together with the cell identifier, matching the TPS
    // length choice in build_tps.
    s->dvbh = s->cell_id_enabled && p->dvbh_signalling;
    s->dvbh_hp = s->dvbh ? (p->dvbh_bits_hp & 3) : 0;
    s->dvbh_lp = s->dvbh ? (p->dvbh_bits_lp & 3) : 0;
    s->conjugate = p->spectral_inversion != 0;
    s->format = p->h.output_format;
    s->sfn_sync = p->sfn_sync != 0;
    s->n = 2048 << s->mode;
    s->g = s->n >> (5 - s->guard_interval);
    s->k = (1704 << s->mode) + 1;
    s->nd = 1512 << s->mode;
    s->p = s->indepth ? 1 << (2 - s->mode) : 1;
    s->streams = s->hierarchy ? 2 : 1;
    s->bits_per_cell = 2 * s->constellation + 2;
    s->tps_count = 17 << s->mode;

    const int np = s->k - s->nd - s->tps_count;
    // Sets the amplitudes so that the power summed over the carriers is level squared, counting
    // pilots at (4/3)² = 16/9 and TPS and data cells at 1. In 8K, np is 6817 - 6048 - 68 = 701,
    // the root is about 85.8, and level 5000 gives a scale of about 58.3.
    const float scale = p->h.level / std::sqrt(16.0f / 9.0f * np + s->tps_count + s->nd);
    s->pilot = 4.0f / 3.0f * scale;
    s->tps = scale;
    build_constellation(s, scale);
    dvbt_pilot_prbs(s->prbs);

    // The in-depth interleaver works over 6048 cells whatever the FFT size, so it takes the 8K
    // table. The same length then holds one period of cells.
    const int table_mode = s->indepth ? 2 : s->mode;
    const size_t table = 1512u << table_mode;
    s->fft.reset(fft_init(s->n, FFT_FLAG_INVERSE));
    s->forward.reset(static_cast<int16_t*>(sigmd_malloc(sizeof(int16_t) * table)));
    s->inverse.reset(static_cast<int16_t*>(sigmd_malloc(sizeof(int16_t) * table)));
    s->cells.reset(static_cast<uint8_t*>(sigmd_malloc(table)));
    s->buf.reset(static_cast<sigmd_cf32*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(s->n))));
    // Sized for complex float, the larger of the two output formats.
    s->out.reset(static_cast<uint8_t*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(s->n + s->g))));
    // build_lists comes last in the chain because it reads the FFT's permutation; it also needs
    // the PRBS filled above.
    if (!s->fft || !s->forward || !s->inverse || !s->cells || !s->buf || !s->out || !build_lists(s))
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-T tables");
    dvbt_build_symbol_interleaver(s->forward.get(), s->inverse.get(), table_mode);

    for (int k = 0; k < s->streams; ++k) {
        Stream& st = s->stream[k];
        st.bits_per_cell = !s->hierarchy ? s->bits_per_cell : k == 0 ? 2 : 2 * s->constellation;
        st.period_bytes = st.bits_per_cell * s->nd * s->p / 8;
        // The writer returns s and k to dvbt_modulate_packet as its opaque pointer and stream
        // number.
        st.writer.reset(ts_writer_init(p->h.input_format, dvbt_modulate_packet, s, k));
        st.outer.reset(dvb_outer_enc_init(p->zero_prefill));
        st.conv.reset(conv_enc_init(k == 0 ? s->rate_hp : s->rate_lp));
        if (!st.writer || !st.outer || !st.conv)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the coders of stream %d", k);
    }
    s->output.write_cb = p->h.write_cb;
    s->output.opaque = p->h.opaque;
    s->output.output_format = s->format;
    if (s->sfn_sync)
        dvbt_sfn_init(&s->sfn, &s->output.timing, p);
    return owner.release();
}

int dvbt_mod_write(void* instance, int stream, const void* data, int length)
{
    auto* s = static_cast<DvbtMod*>(instance);
    if (stream < 0 || stream >= s->streams || length < 0)
        return -1;
    // Symbols leave through the output callback as packets complete, so the callback can run
    // inside this call.
    return ts_writer_write(s->stream[stream].writer.get(), static_cast<const uint8_t*>(data), length);
}

uint64_t dvbt_mod_get_skipped_count(void* instance, int stream)
{
    auto* s = static_cast<DvbtMod*>(instance);
    if (stream < 0 || stream >= s->streams)
        return 0;
    // SFN operation excludes a hierarchy, so the filter's dropped bytes belong to stream 0 and are
    // not counted twice.
    return ts_writer_get_count(s->stream[stream].writer.get()) + (s->sfn_sync ? s->sfn.dropped_bytes : 0);
}

} // namespace

// Entries are matched by position, so their order must follow the members of sigmd_mod_class.
const sigmd_mod_class dvbt_modulator = {
    sizeof(dvbt_mod_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_CS16, SIGMD_FMT_CF32},
    dvbt_mod_default_params,
    dvbt_mod_open,
    dvbt_mod_write,
    dvbt_mod_close,
    dvbt_mod_get_sample_rate,
    dvbt_mod_get_stream_ratio,
    dvbt_mod_get_skipped_count,
    dvbt_mod_get_stream_count,
    nullptr,
    dvbt_mod_get_ofdm_params,
    nullptr,
    nullptr,
    nullptr,
};

int dvbt_mod_get_info(const sigmd_mod_handle* handle, dvbt_mod_info* out)
{
    // The class test must precede the cast, since another modulator's instance has a different
    // layout. On -1 the record is not written.
    if (handle->cls != &dvbt_modulator)
        return -1;
    const auto* s = static_cast<const DvbtMod*>(handle->instance);
    out->sfn_time_corrections = s->sfn.time_corrections;
    out->mip_pointer_errors = s->sfn.pointer_errors;
    out->mip_param_errors = s->sfn.param_errors;
    return 0;
}
