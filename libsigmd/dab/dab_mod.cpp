/*
 * Turns a byte stream into transmission frames in stages: dab_mod_write finds the sync and
 * collects whole ETI frames, process_frame checks a frame and brings the sub-channel table into
 * line with it, and build_cif scrambles, codes and interleaves its streams into one slot of cifs.
 * When the mode's last slot is filled, generate_frame sends the whole transmission frame through
 * the write callback, still inside the caller's write. All state lives in DabMod, and the mode
 * follows the input. Input that cannot be used is dropped and counted in discarded, while the
 * write still reports the full length.
 */
#include "dab/dab_mod.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "dab/dab_coding.h"
#include "dsp/fft.h"
#include "dsp/ofdm_output.h"

namespace {

constexpr int kPrbsBytes = DAB_CIF_BITS / 8;
constexpr int kMaxCifs = 4;
constexpr int kMaxFicBytes = 128;
// Mode III needs the most: 29 entries of 96 bits, 3 of 92 and 12 tail bits give 2784 + 276 + 12 =
// 3072.
constexpr int kMaxFicBits = 3072;  // per CIF
constexpr int kDabModMaxN = 2048;
constexpr int kDabModMaxNull = 2656;

// Coder state kept from CIF to CIF, because the interleaver reaches back up to 15 CIFs. While a
// reduction drains, size is larger than the current profile needs; it stays within capacity.
struct SubChannel {
    int32_t tpl, sad, stl;
    int32_t size;     // CU in use
    int32_t pending;  // smaller size waiting for the countdown, 0 when none
    int32_t countdown;
    int32_t capacity;  // CU per branch of the interleaver memory
    int32_t blocks;
    // Row of ti that the current CIF writes; it advances modulo 16, so the oldest row is the next
    // to be overwritten.
    int32_t branch;
    bool seen;
    // Points into DabMod::frame, so it is good until the next input is copied there; build_cif
    // reads it within the same process_frame call.
    const uint8_t* data;
    sigmd::COwned<uint8_t[], &sigmd_free> ti;  // 16 branches of capacity x 64 bits
    uint8_t pi[DAB_MAX_ENTRIES];
};

// Buffers are sized for the largest mode, so a mode change has just the FFT to allocate.
struct DabMod {
    int32_t tii_enabled, tii_pattern, tii_comb;
    int32_t conjugate, format;
    float level;
    sigmd_mod_write_cb write_cb;
    void* opaque;
    // Counted in input bytes: 6144 for a dropped frame, 1 for each step of the sync search.
    uint64_t discarded;

    // input
    uint8_t frame[DAB_ETI_FRAME];
    int32_t fill;
    int32_t cif;       // expected CIF index
    int32_t last_fp;
    sigmd::Made<SubChannel> subs[64];

    // mode in force
    dab_mode_consts m;
    sigmd::COwned<fft_context, &fft_end> fft;
    sigmd::COwned<uint16_t[], &sigmd_free> bins;  // permuted FFT position of interleaver position i
    sigmd::COwned<uint8_t[], &sigmd_free> ref;  // phase-reference state per interleaver position
    sigmd_cf32 psk[8];
    int32_t tii_count;  // null-symbol cells, 0 without TII
    uint16_t tii_bins[64];
    sigmd_cf32 tii_values[64];

    dab_conv_tables conv;
    uint8_t prbs[kPrbsBytes];
    uint8_t prbs_bits[DAB_CIF_BITS];
    uint8_t fic[kMaxCifs][kMaxFicBytes];
    uint8_t cifs[kMaxCifs][DAB_CIF_BITS];
    uint8_t fic_bits[kMaxCifs * kMaxFicBits];
    // Current phase of each carrier in eighths of a turn (0..7); generate_frame restarts it from
    // ref and data_symbol advances it.
    uint8_t state[1536];
    uint8_t scratch[DAB_ETI_FRAME];
    uint8_t coded[DAB_CU_COUNT * 64];
    // Must be all zero between symbols, since the writers set just the cells they use; emit_cells
    // restores this.
    sigmd_cf32 buf[kDabModMaxN];
    alignas(64) uint8_t out[kDabModMaxNull * sizeof(sigmd_cf32)];
};

const dab_mod_params* dab_mod_params_of(const void* p)
{
    return static_cast<const dab_mod_params*>(p);
}

void dab_mod_default_params(void* params)
{
    auto* p = static_cast<dab_mod_params*>(params);
    p->h.input_format = SIGMD_FMT_BYTES;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
}

int dab_mod_get_sample_rate(frac64* out, const void*)
{
    *out = {2048000, 1};
    return 0;
}

// Samples per input byte: 24 ms at 2.048 MHz are 49152 samples, and 49152 / 6144 = 8.
int dab_mod_get_stream_ratio(frac64* out, int stream, const void*)
{
    if (stream != 0)
        return -1;
    *out = {8, 1};
    return 0;
}

int dab_mod_get_stream_count(const void*)
{
    return 1;
}

void dab_mod_get_ofdm_params(const void*, ofdm_params* out)
{
    out->bw_ratio = 0.75f;
}

uint64_t dab_mod_get_skipped_count(void* instance, int stream)
{
    return stream == 0 ? static_cast<DabMod*>(instance)->discarded : 0;
}

// Mode constants, tables, FFT and TII cells of mode; false when memory is short (the
// modulator is then left without a mode).
bool set_mode(DabMod* s, int mode)
{
    s->fft.reset();
    // Mode 0 stays in force until the new FFT exists, so after a failure process_frame tries again
    // with the next frame.
    s->m.mode = 0;
    dab_mode_consts m;
    dab_mode_get(&m, mode);
    s->fft.reset(fft_init(m.fft_size, FFT_FLAG_INVERSE));
    if (!s->fft)
        return false;
    s->m = m;
    const uint16_t* perm = fft_get_perm(s->fft.get());
    uint16_t table[1536];
    uint8_t ref[1536];
    dab_freq_interleave_table(table, m.carriers, m.fft_size);
    dab_phase_ref_build(ref, mode, m.carriers);
    const int half = m.carriers / 2;
    // Carrier 0 is not sent, so the positive carriers close the gap: with half = 768, k = -768
    // gives 0, k = -1 gives 767 and k = 1 gives 768.
    auto ref_of = [&](int k) { return ref[k < 0 ? k + half : k - 1 + half]; };
    for (int i = 0; i < m.carriers; ++i) {
        // table[i] counts from the lowest frequency with carrier 0 at fft_size / 2. Going through
        // perm here lets the symbol writers place cells directly where the in-place transform
        // expects them.
        s->bins[i] = perm[table[i]];
        s->ref[i] = ref_of(table[i] - m.fft_size / 2);
    }
    // With an unscaled transform a symbol has the mean power carriers x scale^2. The frame_len
    // ratio raises it to make up for a silent null symbol, so level is the RMS over the whole
    // frame.
    const double scale = s->level * std::sqrt(double(m.frame_len) / (double(m.symbols) * m.symbol_len) / m.carriers);
    for (int k = 0; k < 8; ++k)
        s->psk[k] = {static_cast<float>(scale * std::cos(k * M_PI / 4)), static_cast<float>(scale * std::sin(k * M_PI / 4))};
    s->tii_count = 0;
    // A negative mask, as for a pattern the mode does not have, leaves tii_count at 0 and the null
    // symbol silent.
    const int mask = s->tii_enabled ? dab_tii_mask(mode, s->tii_pattern) : -1;
    if (mask >= 0) {
        const int positions = dab_tii_positions(mode);
        for (int b = 0; b < positions; ++b) {
            // Position 0 is the mask's top bit: with 8 positions, b = 0 tests bit 7.
            if (!((mask >> (positions - 1 - b)) & 1))
                continue;
            int16_t ks[4];
            const int n = dab_tii_pairs(ks, mode, s->tii_comb, b);
            for (int j = 0; j < n; ++j)
                for (int k = ks[j]; k <= ks[j] + 1; ++k) {
                    s->tii_bins[s->tii_count] = perm[k + m.fft_size / 2];
                    // Both carriers of a pair take the reference phase of the first one, ks[j].
                    s->tii_values[s->tii_count++] = s->psk[ref_of(ks[j])];
                }
        }
    }
    return true;
}

void emit(DabMod* s, int bytes)
{
    s->write_cb(s->opaque, s->out, bytes, nullptr);
}

// Transforms the cells in buf and emits the symbol; buf is zero again afterwards, ready
// for the next symbol's cells.
void emit_cells(DabMod* s, int guard)
{
    fft_calc_inplace(s->fft.get(), s->buf);
    emit(s, ofdm_insert_guard(s->out, s->buf, s->m.fft_size, guard, s->format, s->conjugate));
    std::memset(s->buf, 0, sizeof(sigmd_cf32) * static_cast<size_t>(s->m.fft_size));
}

// One differential symbol from 2K bits.
void data_symbol(DabMod* s, const uint8_t* bits)
{
    // Phase step in eighths of a turn for the bit pair (i, i + k): 00 turns by 1, 01 by 7, 10 by 3
    // and 11 by 5. From state 6 the pair 10 gives (6 + 3) & 7 = 1.
    static constexpr uint8_t kStep[4] = {1, 7, 3, 5};
    const int k = s->m.carriers;
    for (int i = 0; i < k; ++i) {
        s->state[i] = (s->state[i] + kStep[bits[i] << 1 | bits[i + k]]) & 7;
        s->buf[s->bins[i]] = s->psk[s->state[i]];
    }
    emit_cells(s, s->m.guard);
}

// Sends TII in every other transmission frame. last_fp belongs to the frame's last CIF, so in mode
// 1 it is 3 or 7 and bit 4 tells them apart: 3 sends, 7 does not. Mode 4 ends on 1, 3, 5 or 7 and
// uses bit 2; the one-CIF modes use bit 1.
bool tii_due(const DabMod* s)
{
    const int bit = s->m.mode == 1 ? 4 : s->m.mode == 4 ? 2 : 1;
    return s->tii_count > 0 && (s->last_fp & bit) == 0;
}

// Sends one transmission frame from fic and cifs, which must be filled for every CIF of the mode.
// The order of the symbols matters, as each data symbol is coded against the phases the one before
// it left in state.
void generate_frame(DabMod* s)
{
    const dab_mode_consts& m = s->m;
    const int n = m.fft_size, k = m.carriers;
    if (tii_due(s)) {
        for (int i = 0; i < s->tii_count; ++i)
            s->buf[s->tii_bins[i]] = s->tii_values[i];
        // The guard is chosen to make the symbol exactly null_len long: in mode I 2656 - 2048 =
        // 608 samples.
        emit_cells(s, m.null_len - n);
    } else {
        std::memset(s->out, 0, static_cast<size_t>(m.null_len) * (s->format == SIGMD_FMT_CS16 ? 4 : 8));
        emit(s, m.null_len * (s->format == SIGMD_FMT_CS16 ? 4 : 8));
    }
    // phase reference
    for (int i = 0; i < k; ++i) {
        s->state[i] = s->ref[i];
        s->buf[s->bins[i]] = s->psk[s->state[i]];
    }
    emit_cells(s, m.guard);
    // FIC of every CIF of the frame
    const int fic_entries = m.fic_bytes / 4;
    uint8_t pi[32];
    // PI 16 for all but the last three entries, which have PI 15. For 96 FIC bytes that is 21 x 96
    // + 3 x 92 + 12 = 2304 bits, just what fic_bits gives for mode I: 2 x 1536 x 3 / 4.
    std::memset(pi, 16, sizeof(pi));
    std::memset(pi + fic_entries - 3, 15, 3);
    const int fic_bits = 2 * k * m.fic_symbols / m.cifs;
    for (int c = 0; c < m.cifs; ++c) {
        uint8_t fibs[kMaxFicBytes];
        // The scrambling sequence starts afresh for each CIF's FIBs.
        bytes_xor(fibs, s->fic[c], s->prbs, m.fic_bytes);
        dab_conv_encode(&s->conv, s->fic_bits + c * fic_bits, fibs, pi, fic_entries);
    }
    for (int q = 0; q < m.fic_symbols; ++q)
        data_symbol(s, s->fic_bits + q * 2 * k);
    for (int r = 0; r < m.cifs * m.msc_per_cif; ++r)
        data_symbol(s, s->cifs[r / m.msc_per_cif] + (r % m.msc_per_cif) * 2 * k);
}

// Fills slot c and moves each sub-channel's interleaver on by one CIF, so it must run exactly once
// per accepted frame.
void build_cif(DabMod* s, int c)
{
    uint8_t* cif = s->cifs[c];
    int end = 0;
    for (const sigmd::Made<SubChannel>& sub : s->subs) {
        if (!sub)
            continue;
        const int bytes = sub->stl * 8;
        // Without data the bytes count as zeros, and zeros scrambled are the sequence itself.
        if (sub->data)
            bytes_xor(s->scratch, sub->data, s->prbs, bytes);
        else
            std::memcpy(s->scratch, s->prbs, static_cast<size_t>(bytes));
        const int cap = sub->capacity * 64, used = sub->size * 64;
        uint8_t* branch = sub->ti.get() + sub->branch * cap;
        const int coded = dab_conv_encode(&s->conv, branch, s->scratch, sub->pi, sub->blocks);
        // Pads to whole capacity units, and up to the old size while a reduction drains; otherwise
        // bits of 16 CIFs ago would be sent again.
        std::memset(branch + coded, 0, static_cast<size_t>(used - coded));
        uint8_t* dst = cif + 64 * sub->sad;
        for (int j = 0; j < used; ++j) {
            // Bit j is taken from the row written dab_ti_delay[j & 15] CIFs ago. In row 2 a delay
            // of 5 reads row (2 - 5) & 15 = 13.
            const int from = (sub->branch - dab_ti_delay[j & 15]) & 15;
            dst[j] = sub->ti[from * cap + j];
        }
        end = std::max(end, sub->sad + sub->size);
        sub->branch = (sub->branch + 1) & 15;
        // Runs after the interleaving, so the old size is still used for 15 CIFs and the 16th is
        // the first with the new one.
        if (sub->pending && --sub->countdown <= 0) {
            sub->size = sub->pending;
            sub->pending = 0;
        }
    }
    // Capacity units above the highest sub-channel carry the plain scrambling sequence.
    std::memcpy(cif + 64 * end, s->prbs_bits + 64 * end, static_cast<size_t>(DAB_CIF_BITS - 64 * end));
}

// (Re)configures sub from an STC entry; false when the parameters give no valid
// sub-channel or memory is short.
bool subchannel_config(SubChannel* sub, int sad, int tpl, int stl)
{
    // stl counts 64-bit words per 24 ms, so the rate in kbit/s is stl x 64 / 24: 48 words give
    // 128.
    const int rate = stl * 8 / 3;
    int count;
    // Bit 5 selects equal error protection, with the option in bits 4..2 and the level less one in
    // bits 1..0: 0x22 is option 0, level 3. Either call may overwrite pi before a later check
    // fails, so the caller drops the sub-channel on false.
    if (tpl & 0x20) {
        count = dab_eep_profile(sub->pi, (tpl >> 2) & 7, (tpl & 3) + 1, rate);
    } else {
        count = dab_uep_profile(sub->pi, (tpl & 7) + 1, rate);
    }
    if (count <= 0)
        return false;
    int bits = 12;  // tail
    for (int e = 0; e < count; ++e)
        bits += dab_entry_bits(sub->pi[e]);
    // Rounds up to units of 64 bits.
    const int n = (bits + 63) / 64;
    if (n < 1 || n > DAB_CU_COUNT || sad >= DAB_CU_COUNT || sad + n > DAB_CU_COUNT)
        return false;
    // a shrinking sub-channel keeps its old size at the new address while it drains
    if (n < sub->size && sad + sub->size > DAB_CU_COUNT)
        return false;
    if (n > sub->capacity) {
        auto* ti = static_cast<uint8_t*>(sigmd_mallocz(16u * 64u * static_cast<size_t>(n)));
        if (!ti)
            return false;
        // Rows lie capacity x 64 apart, so each one is moved to its new spacing; the zeroed rest
        // stands for bits that were never sent. branch stays valid.
        for (int b = 0; b < 16 && sub->ti; ++b)
            std::memcpy(ti + b * n * 64, sub->ti.get() + b * sub->capacity * 64, static_cast<size_t>(sub->capacity) * 64);
        sub->ti.reset(ti);
        sub->capacity = n;
    }
    // Compared with the size in use, not with a pending one, so going back to the old size during
    // a drain cancels the reduction.
    if (n >= sub->size) {
        sub->size = n;
        sub->pending = 0;
    } else {
        // data already interleaved at the old size drains first
        sub->pending = n;
        // The longest delay in a ring of 16 rows: after 15 CIFs every row still to be read was
        // written with the new profile.
        sub->countdown = 15;
    }
    sub->sad = sad;
    sub->tpl = tpl;
    sub->stl = stl;
    sub->blocks = count;
    return true;
}

// Takes one complete ETI frame; whatever it refuses is counted in discarded.
void process_frame(DabMod* s)
{
    const uint8_t* f = s->frame;
    const int nst = f[5] & 0x7F;
    const int fp = f[6] >> 5;
    const int mid = (f[6] >> 3) & 3;
    // The two-bit field has no room for 4, so mode IV is sent as 0.
    const int mode = mid == 0 ? 4 : mid;
    dab_mode_consts m;
    dab_mode_get(&m, mode);
    // header, STC, EOH, FIC, streams, EOF and TIST must all lie in the frame
    int end = 8 + 4 * nst + 4 + m.fic_bytes;
    for (int e = 0; e < nst; ++e)
        end += (((f[8 + 4 * e + 2] & 3) << 8) | f[8 + 4 * e + 3]) * 8;
    // Bit 7 of byte 5 says that the FIC is present. The further 8 bytes are EOF and TIST. This
    // bound also keeps the reads of FIC and streams below inside frame.
    if (!(f[5] & 0x80) || nst > 64 || end + 8 > DAB_ETI_FRAME) {
        s->discarded += DAB_ETI_FRAME;
        return;
    }
    if (mode != s->m.mode) {
        if (!set_mode(s, mode)) {
            s->discarded += DAB_ETI_FRAME;
            return;
        }
        s->cif = 0;
    }
    // Works as a modulo because the CIF count is a power of two: in mode I, fp 6 is slot 6 & 3 =
    // 2.
    const int c = fp & (m.cifs - 1);
    if (c != s->cif) {
        s->discarded += static_cast<uint64_t>((s->cif - c) & (m.cifs - 1)) * DAB_ETI_FRAME;
        s->cif = c;
    }
    std::memcpy(s->fic[c], f + 8 + 4 * nst + 4, static_cast<size_t>(m.fic_bytes));
    for (const sigmd::Made<SubChannel>& sub : s->subs)
        if (sub)
            sub->seen = false;
    const uint8_t* data = f + 8 + 4 * nst + 4 + m.fic_bytes;
    for (int e = 0; e < nst; ++e) {
        const uint8_t* stc = f + 8 + 4 * e;
        const int id = stc[0] >> 2;
        const int sad = (stc[0] & 3) << 8 | stc[1];
        const int tpl = stc[2] >> 2;
        const int stl = (stc[2] & 3) << 8 | stc[3];
        sigmd::Made<SubChannel>& sub = s->subs[id];
        const bool fresh = !sub;
        if (fresh)
            sub.reset(sigmd::Make<SubChannel>());
        // An unchanged entry skips the configuration and keeps its interleaver history and any
        // running countdown.
        if (!sub || ((fresh || sub->tpl != tpl || sub->sad != sad || sub->stl != stl) &&
                     !subchannel_config(sub.get(), sad, tpl, stl))) {
            sub.reset();
            s->discarded += DAB_ETI_FRAME;
            return;
        }
        sub->seen = true;
        sub->data = data;
        data += stl * 8;
    }
    // A sub-channel the frame no longer lists is dropped at once with its history; if it returns,
    // it starts anew.
    for (sigmd::Made<SubChannel>& sub : s->subs)
        if (sub && !sub->seen)
            sub.reset();
    s->last_fp = fp;
    build_cif(s, c);
    if (++s->cif == m.cifs) {
        s->cif = 0;
        generate_frame(s);
    }
}

// The two sync words are each other's complement. Byte 0 is left out of the test.
bool fsync_ok(const uint8_t* b)
{
    return (b[1] == 0x07 && b[2] == 0x3A && b[3] == 0xB6) || (b[1] == 0xF8 && b[2] == 0xC5 && b[3] == 0x49);
}

// Takes pieces of any length, since fill and frame carry a partial ETI frame over to the next
// call.
int dab_mod_write(void* instance, int stream, const void* data, int length)
{
    auto* s = static_cast<DabMod*>(instance);
    if (stream != 0 || length < 0)
        return -1;
    const auto* in = static_cast<const uint8_t*>(data);
    int pos = 0;
    while (pos < length) {
        if (s->fill < 4) {
            s->frame[s->fill++] = in[pos++];
            // Slides by a single byte, so a sync word that begins inside the rejected four bytes
            // is still found.
            if (s->fill == 4 && !fsync_ok(s->frame)) {
                std::memmove(s->frame, s->frame + 1, 3);
                s->fill = 3;
                ++s->discarded;
            }
            continue;
        }
        const int take = std::min(length - pos, DAB_ETI_FRAME - s->fill);
        std::memcpy(s->frame + s->fill, in + pos, static_cast<size_t>(take));
        s->fill += take;
        pos += take;
        if (s->fill == DAB_ETI_FRAME) {
            // Reset first, so every frame, accepted or not, is followed by a new sync check.
            s->fill = 0;
            process_frame(s);
        }
    }
    return length;
}

// Flushes nothing: CIFs of an unfinished transmission frame are not sent.
void dab_mod_close(void* instance)
{
    sigmd::Destroy(static_cast<DabMod*>(instance));
}

// Checks the parameters before allocating; from then on owner releases everything on an early
// return. No mode is set here, as it comes with the first frame.
void* dab_mod_open(const void* params)
{
    const dab_mod_params* p = dab_mod_params_of(params);
    if (p->h.output_format != SIGMD_FMT_CS16 && p->h.output_format != SIGMD_FMT_CF32)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.output_format", "output format %d: 1 or 2", p->h.output_format);
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    // The unsigned cast turns negative values into large ones, so one comparison covers both ends.
    if (p->tii_enabled && static_cast<uint32_t>(p->tii_pattern) > 69)
        return sigmd_fail_null(SIGMD_E_PARAM, "tii_pattern", "TII main identifier %d: 0..69", p->tii_pattern);
    if (p->tii_enabled && static_cast<uint32_t>(p->tii_comb) > 23)
        return sigmd_fail_null(SIGMD_E_PARAM, "tii_comb", "TII sub-identifier %d: 0..23", p->tii_comb);
    sigmd::Made<DabMod> owner(sigmd::Make<DabMod>());
    DabMod* s = owner.get();
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DAB modulator");
    // 1536 is the carrier count of mode I, the largest, so set_mode can refill both tables for any
    // mode.
    s->bins.reset(static_cast<uint16_t*>(sigmd_malloc(sizeof(uint16_t) * 1536)));
    s->ref.reset(static_cast<uint8_t*>(sigmd_malloc(1536)));
    if (!s->bins || !s->ref)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DAB tables");
    s->tii_enabled = p->tii_enabled != 0;
    s->tii_pattern = p->tii_pattern;
    s->tii_comb = p->tii_comb;
    s->conjugate = p->spectral_inversion != 0;
    s->format = p->h.output_format;
    s->level = p->h.level;
    s->write_cb = p->h.write_cb;
    s->opaque = p->h.opaque;
    dab_prbs_generate(s->prbs, kPrbsBytes);
    // Unpacks with the top bit first: i = 9 is bit 6 of byte 1.
    for (int i = 0; i < DAB_CIF_BITS; ++i)
        s->prbs_bits[i] = (s->prbs[i >> 3] >> (7 - (i & 7))) & 1;
    // If the input starts in the middle of a transmission frame, the slots before it go out as
    // padding.
    for (auto& cif : s->cifs)
        std::memcpy(cif, s->prbs_bits, DAB_CIF_BITS);
    dab_conv_enc_tables(&s->conv);
    return owner.release();
}

}  // namespace

const sigmd_mod_class dab_modulator = {
    sizeof(dab_mod_params),
    {SIGMD_FMT_BYTES},
    {SIGMD_FMT_CS16, SIGMD_FMT_CF32},
    dab_mod_default_params,
    dab_mod_open,
    dab_mod_write,
    dab_mod_close,
    dab_mod_get_sample_rate,
    dab_mod_get_stream_ratio,
    dab_mod_get_skipped_count,
    dab_mod_get_stream_count,
    nullptr,
    dab_mod_get_ofdm_params,
    nullptr,
    nullptr,
    nullptr,
};

int dab_mod_get_info(const sigmd_mod_handle* handle, dab_mod_info* out)
{
    if (!handle || handle->cls != &dab_modulator)
        return -1;
    const auto* s = static_cast<const DabMod*>(handle->instance);
    const dab_mode_consts& m = s->m;
    *out = {m.mode, m.fft_size, m.null_len, m.symbol_len, m.symbols, m.frame_len};
    // After a failed mode change the other fields still describe the previous mode, so all are
    // cleared.
    if (!m.mode)
        *out = {};
    return 0;
}
