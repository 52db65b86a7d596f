/*
 * Receives DAB, from raw samples to FIBs, sub-channel bytes, transport packets or ETI frames. The
 * input front end calls acquire, which looks for null symbols spaced like the frames of one mode
 * after another; lock then prepares the tracking state and later samples are cut into symbols for
 * process_symbol. The phase reference sets frequency and timing for its frame, and data symbols
 * become soft bits for decode_fic and decode_cif. All state lives in DabDemod, whose subs list
 * holds the open decoders. A long run of bad FIBs drops the lock and restarts the search.
 */
#include "dab/dab_dec.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "dab/dab_coding.h"
#include "dab/dab_eti.h"
#include "dab/dab_viterbi.h"
#include "demod/ofdm_front.h"
#include "demod/sigmd_plot.h"
#include "dsp/cf32_math.h"
#include "dsp/fft.h"
#include "dsp/filter.h"
#include "dsp/iftobb.h"
#include "dsp/ofdm_est.h"
#include "fec/dvb_outer_dec.h"
#include "fec/rs.h"

namespace {

constexpr float kRate = 2048000.0f;
// The null symbol of mode 1, the longest of the four modes, so it bounds the search rings and the
// symbol buffer.
constexpr int kMaxNull = 2656;
constexpr int kMaxN = 2048;
constexpr int kMaxK = 1536;
// Three 204-byte packets plus one byte, which is just enough to see four sync bytes 204 apart.
constexpr int kRing = 3 * 204 + 1;

// d is the null length and frame the frame length in samples; both must equal what dab_mode_get
// computes for the mode. Modes 2 and 3 share a frame length and differ here just in d.
struct Hypothesis {
    int mode, d, frame;
};
constexpr Hypothesis kHypotheses[4] = {{1, 2656, 196608}, {4, 1328, 98304}, {2, 664, 49152}, {3, 345, 49152}};

struct DabDemod;

// Transport packet state of one sub-channel. Without sync, bytes go round ring and pos is its
// write index; with sync, they go into linear and pos is the offset in the current packet. linear
// is as long as ring because the whole ring is unrolled into it when sync is found.
struct Dmb {
    int32_t synced;
    uint8_t ring[kRing];
    uint8_t linear[kRing];
    int32_t fill, pos;
    dvb_deinterleaver deint;
    int32_t pipeline;
    sigmd::COwned<rs_codec, &rs_end> rs;
    int32_t failures;
    uint64_t uncorrectable, corrected_bytes, corrected_bits, packets;
};

// Either a decoder linked into DabDemod::subs and owned by that list, or the ensemble handle owned
// by DabDemod::ensemble, which leaves the decoding buffers empty. kind tells them apart when the
// caller passes back an untyped output pointer.
struct Subch {
    int32_t kind;  // 0 sub-channel decoder, 1 ensemble output
    Subch* next;
    DabDemod* owner;
    uint16_t start, size;
    int32_t entries;
    uint8_t pi[DAB_MAX_ENTRIES];
    sigmd::COwned<uint8_t[], &sigmd_free> bytes;
    sigmd::COwned<int8_t[], &sigmd_free> deint;  // size x 64
    // The last 16 CIFs of this sub-channel, one soft value per byte; pos is the oldest slot once
    // the newest CIF has been written.
    sigmd::COwned<int8_t[], &sigmd_free> store;  // 16 slots of size x 64
    int32_t pos, fill;
    int32_t id;
    int32_t rate_reported;
    int32_t bit_rate;
    // Running totals from the Viterbi decoder, reported as decoded bits in [0] and bit errors in
    // [1].
    uint64_t bits[2];
    sigmd::Made<Dmb> dmb;
};

// Running sums and last result for one comb; pattern is -1 while nothing has been identified.
struct TiiComb {
    float reference;
    int32_t pattern;
    float level;
    float energy[8];
};

// The public instance handle is this struct seen through reinterpret_cast, and check_class reads
// dc through that handle, so dc must stay where sigmd_demod_instance has it.
struct DabDemod {
    const sigmd_demod_class* dc;
    int32_t sample_format;
    void* opaque;
    sigmd_write_cb write_cb;
    sigmd_rate_cb rate_cb;
    dab_fib_cb fib_cb;
    sigmd::COwned<ofdm_input, &ofdm_input_end> input;
    sigmd::COwned<plot_context, &sigmd_plot_end> plot;

    // acquisition
    int64_t sample;
    sigmd_cf32 raw[kMaxNull];
    int32_t raw_pos;
    float energy[kMaxNull];
    double window;
    // One longer than the longest window, so the sum from d samples ago still exists when d equals
    // kMaxNull.
    float history[kMaxNull + 1];
    int32_t hist_pos;
    int32_t warm;
    int32_t hyp;
    int32_t d, frame_len;
    int64_t dwell;
    int32_t candidate;
    float best_ratio;
    int64_t best_index, previous;
    int32_t consistent;

    // tracking
    int32_t locked;
    dab_mode_consts m;
    sigmd_cf32 buf[kMaxNull + 8];
    // fill counts the samples held in buf. A negative value is the number of input samples still
    // to be dropped before the next symbol starts.
    int32_t fill, need;
    // 0 is the phase reference, 1 and up are data symbols, and -1 is the null symbol that closes
    // the frame.
    int32_t symbol;
    // Flips once per frame and splits frames into those measured for TII noise and those measured
    // for TII energy.
    int32_t parity;
    // f is the carrier offset in cycles per sample, and phase is the correction angle in radians
    // at the first sample of the next symbol.
    float f, phase;
    int32_t c;
    int32_t first_prs;
    sigmd::COwned<fft_context, &fft_end> fft;
    uint16_t deinterleave[kMaxK];
    sigmd_cf32 ref[kMaxK + 1];
    sigmd_cf32 dref[kMaxN];
    float hamming[kMaxK + 1];
    // Carriers of the previous symbol, the reference for differential demodulation; process_prs
    // seeds it and data_symbol renews it symbol by symbol.
    sigmd_cf32 prev[kMaxK + 1];
    sigmd_cf32 work[kMaxN];
    sigmd_cf32 spectrum[kMaxN];
    sigmd_cf32 null_cells[kMaxK + 1];
    int32_t null_valid;
    float snr;
    int32_t snr_valid;
    // Bad FIBs in a row, not in total; one good FIB sets the count back to 0.
    int32_t fib_failures, fib_limit;
    sigmd::CRecord<mer_acc, &mer_acc_end> mer;
    int32_t mer_period;

    // TII
    int32_t tii_on;
    float tii_threshold;
    int32_t tii_frames;
    float tii_noise;
    int32_t tii_count;
    TiiComb combs[24];
    int8_t tii_table8[256];
    int8_t tii_table4[16];

    // decoding
    sigmd::COwned<dab_viterbi, &dab_viterbi_end> viterbi;
    uint8_t prbs[DAB_CIF_BITS / 8];
    int8_t fic_soft[8 * 2 * kMaxK];
    int8_t cif_soft[DAB_CIF_BITS];
    int32_t cif_fill;
    uint8_t fic[12 * 32];
    uint64_t fib_count, fib_errors, fic_bits[2];
    Subch* subs;
    sigmd::Made<Subch> ensemble;
    sigmd::COwned<eti_builder, &eti_builder_end> eti;
};

DabDemod* self(sigmd_demod_instance* s)
{
    return reinterpret_cast<DabDemod*>(s);
}

void check_class(sigmd_demod_instance* s1)
{
    sigmd_assert(s1->dc == dab_demodulator);
}

float reduce(float phase)
{
    // Subtracting the nearest multiple of a full turn keeps the angle within about half a turn of
    // zero, so float precision does not fade as symbols go by.
    return phase - static_cast<float>(2 * M_PI) * std::nearbyint(phase / static_cast<float>(2 * M_PI));
}

// ---------------------------------------------------------------------------
// Sub-channel decoders

void subch_free(DabDemod* s, Subch* sub)
{
    // Walking the links instead of the nodes lets the head and inner nodes be unlinked by the same
    // assignment.
    for (Subch** link = &s->subs; *link; link = &(*link)->next)
        if (*link == sub) {
            *link = sub->next;
            break;
        }
    sigmd::Destroy(sub);
}

// Builds a decoder and links it at the head of the list, or returns null with nothing linked. The
// kind argument asks for transport packet handling when it is 1; it is not stored in Subch::kind,
// which marks the ensemble handle.
Subch* subch_create(DabDemod* s, int start, int id, const uint8_t* pi, int entries, int kind)
{
    if (entries < 1 || entries > DAB_MAX_ENTRIES)
        return nullptr;
    // The 12 tail bits count towards the size, which is rounded up to whole 64-bit units. 45
    // entries of index 8 and 3 of index 7 give 2880 + 180 + 12 = 3072 bits, exactly 48 units.
    int bits = 12;
    for (int e = 0; e < entries; ++e)
        bits += dab_entry_bits(pi[e]);
    const int size = (bits + 63) / 64;
    if (size < 1 || size > DAB_CU_COUNT || start < 0 || start > DAB_CU_COUNT - 1 || start + size > DAB_CU_COUNT)
        return nullptr;
    sigmd::Made<Subch> sub(sigmd::Make<Subch>());
    if (!sub)
        return nullptr;
    sub->owner = s;
    sub->start = static_cast<uint16_t>(start);
    sub->size = static_cast<uint16_t>(size);
    sub->entries = entries;
    std::memcpy(sub->pi, pi, static_cast<size_t>(entries));
    sub->id = id;
    // Each entry decodes to 32 bits, hence four bytes.
    sub->bytes.reset(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(entries) * 4)));
    sub->deint.reset(static_cast<int8_t*>(sigmd_mallocz(static_cast<size_t>(size) * 64)));
    sub->store.reset(static_cast<int8_t*>(sigmd_mallocz(static_cast<size_t>(size) * 1024)));
    bool ok = sub->bytes && sub->deint && sub->store;
    if (ok && kind == 1) {
        sub->dmb.reset(sigmd::Make<Dmb>());
        if (sub->dmb)
            sub->dmb->rs.reset(rs_init(8, 239, 0x11D, 0, 1));
        ok = sub->dmb && sub->dmb->rs;
    }
    // Linking waits until all allocations have succeeded; up to here sub destroys the partial
    // decoder on return.
    if (!ok)
        return nullptr;
    sub->next = s->subs;
    s->subs = sub.get();
    return sub.release();
}

int subch_profile(uint8_t* pi, int long_form, int level, int bit_rate, int option)
{
    return long_form ? dab_eep_profile(pi, option, level, bit_rate) : dab_uep_profile(pi, level, bit_rate);
}

// Called by the ETI builder to open a decoder for a sub-channel it wants. The byte count per CIF
// is written back only on success.
void* subch_open_cb(void* instance, int id, int start, int long_form, int level, int bit_rate, int option, int* bytes)
{
    auto* s = static_cast<DabDemod*>(instance);
    uint8_t pi[DAB_MAX_ENTRIES];
    const int n = subch_profile(pi, long_form, level, bit_rate, option);
    Subch* sub = n > 0 ? subch_create(s, start, id, pi, n, 0) : nullptr;
    if (!sub)
        return nullptr;
    sub->bit_rate = bit_rate;
    *bytes = 4 * n;
    return sub;
}

void subch_remove_cb(void* instance, void* decoder)
{
    subch_free(static_cast<DabDemod*>(instance), static_cast<Subch*>(decoder));
}

void eti_frame_out(void* instance, const uint8_t* frame, int length)
{
    auto* s = static_cast<DabDemod*>(instance);
    // The builder can outlast the check for an open ensemble, so the handle is tested again before
    // its id is read.
    if (s->write_cb && s->ensemble)
        s->write_cb(s->opaque, s->ensemble->id, frame, length, 0, nullptr);
}

void dmb_packet(DabDemod* s, Subch* sub, uint8_t* packet)
{
    Dmb* d = sub->dmb.get();
    int bits = 0;
    const int r = rs_decode(d->rs.get(), &bits, packet, 204, 0, nullptr);
    int flag = 0;
    if (r < 0) {
        ++d->uncorrectable;
        flag = 1;
        // Failures are counted in a row. The twentieth drops sync, and with fill at 0 the ring
        // must take in a full 613 new bytes before sync can be found again.
        if (++d->failures >= 20) {
            d->synced = 0;
            d->fill = 0;
            d->pos = 0;
        }
    } else {
        if (r > 0) {
            d->corrected_bytes += static_cast<uint64_t>(r);
            d->corrected_bits += static_cast<uint64_t>(bits);
        }
        d->failures = 0;
    }
    ++d->packets;
    // The 16 parity bytes are cut off. An uncorrectable packet is still delivered, with flag 1, so
    // the output keeps its packet count.
    if (s->write_cb)
        s->write_cb(s->opaque, sub->id, packet, 188, flag, nullptr);
}

void dmb_deinterleaved(DabDemod* s, Subch* sub, uint8_t* packet)
{
    Dmb* d = sub->dmb.get();
    dvb_conv_deinterleave(&d->deint, packet);
    // The convolutional deinterleaver spreads a packet over 11 packet lengths, so the first 11
    // results after sync mix in bytes from before it and are dropped.
    if (d->pipeline < 11)
        ++d->pipeline;
    else
        dmb_packet(s, sub, packet);
}

void dmb_bytes(DabDemod* s, Subch* sub, const uint8_t* bytes, int n)
{
    Dmb* d = sub->dmb.get();
    for (int i = 0; i < n; ++i) {
        const uint8_t byte = bytes[i];
        if (d->synced) {
            d->linear[d->pos++] = byte;
            if (d->pos == 204) {
                d->pos = 0;
                dmb_deinterleaved(s, sub, d->linear);
            }
            continue;
        }
        d->ring[d->pos] = byte;
        d->pos = d->pos + 1 == kRing ? 0 : d->pos + 1;
        if (d->fill < kRing)
            ++d->fill;
        // From here on the ring is full, and the sync test runs again for each new byte, sliding
        // by one until four sync bytes line up.
        if (d->fill < kRing)
            continue;
        const int w = d->pos;  // the oldest byte
        if (d->ring[w] != 0x47 || d->ring[(w + 204) % kRing] != 0x47 || d->ring[(w + 408) % kRing] != 0x47 ||
            d->ring[(w + 612) % kRing] != 0x47)
            continue;
        d->synced = 1;
        d->pipeline = 0;
        d->failures = 0;
        // Unrolls the ring oldest byte first, which gives three whole packets and the first byte
        // of a fourth.
        for (int j = 0; j < kRing; ++j)
            d->linear[j] = d->ring[(w + j) % kRing];
        for (int p = 0; p < 3; ++p)
            dmb_deinterleaved(s, sub, d->linear + 204 * p);
        // That fourth sync byte is already consumed, so it goes to the front and the next input
        // byte belongs at offset 1. Packets are deinterleaved in place, so this must follow the
        // loop.
        d->linear[0] = 0x47;
        d->pos = 1;
    }
}

void decode_cif(DabDemod* s)
{
    const int8_t* cif = s->cif_soft;
    for (Subch* sub = s->subs; sub;) {
        Subch* next = sub->next;  // the ETI builder may remove decoders only at frame starts
        const int n = sub->size * 64;
        // The new CIF goes into the slot just behind pos, replacing the one that has served all
        // its delays.
        std::memcpy(sub->store.get() + ((sub->pos + 15) & 15) * n, cif + 64 * sub->start, static_cast<size_t>(n));
        const int8_t* from[16];
        // Slot pos + d holds the CIF received 15 - d CIFs ago. Bits sent with delay d are taken
        // from there, so each bit position ends up with a total delay of 15 CIFs and the codeword
        // is whole again.
        for (int r = 0; r < 16; ++r)
            from[r] = sub->store.get() + ((sub->pos + dab_ti_delay[r]) & 15) * n;
        for (int g = 0; g < n; g += 16)
            for (int r = 0; r < 16; ++r)
                sub->deint[g + r] = from[r][g + r];
        sub->pos = (sub->pos + 1) & 15;
        if (sub->fill < 16)
            ++sub->fill;
        // Nothing is decoded until 16 CIFs are stored, since earlier codewords would still have
        // empty slots in them.
        if (sub->fill == 16) {
            dab_conv_decode(s->viterbi.get(), sub->bytes.get(), sub->deint.get(), sub->pi, sub->entries, sub->bits);
            const int bytes = 4 * sub->entries;
            bytes_xor(sub->bytes.get(), sub->bytes.get(), s->prbs, bytes);
            // With an ETI builder the bytes go to it instead of to write_cb, and it puts out one
            // frame per CIF after the loop.
            if (s->eti) {
                eti_builder_subch_data(s->eti.get(), sub->id, sub->bytes.get(), bytes);
            } else {
                if (!sub->rate_reported && s->rate_cb) {
                    // kbit/s times 125 is bytes per second. At 64 kbit/s that is 8000, or about
                    // 7372.5 for packets stripped of their 16 parity bytes.
                    const double rate = sub->bit_rate * 125.0;
                    s->rate_cb(s->opaque, sub->id, sub->dmb ? rate * 188.0 / 204.0 : rate);
                }
                sub->rate_reported = 1;
                if (sub->dmb)
                    dmb_bytes(s, sub, sub->bytes.get(), bytes);
                else if (s->write_cb)
                    s->write_cb(s->opaque, sub->id, sub->bytes.get(), bytes, 0, nullptr);
            }
        }
        sub = next;
    }
    if (s->eti)
        eti_builder_emit(s->eti.get());
}

void decode_fic(DabDemod* s)
{
    const int mode = s->m.mode;
    const int blocks = mode == 3 ? 1 : 3 * s->m.cifs / 3;
    const int entries = mode == 3 ? 32 : 24;
    uint8_t pi[32];
    std::memset(pi, 16, sizeof(pi));
    // The last three entries use index 15. For 24 entries that makes 21 * 96 + 3 * 92 + 12 = 2304
    // bits, for 32 entries 3072, matching block_bits.
    std::memset(pi + entries - 3, 15, 3);
    const int block_bits = mode == 3 ? 3072 : 2304;
    for (int b = 0; b < blocks; ++b) {
        uint8_t* out = s->fic + 4 * entries * b;
        dab_conv_decode(s->viterbi.get(), out, s->fic_soft + block_bits * b, pi, entries, s->fic_bits);
        bytes_xor(out, out, s->prbs, 4 * entries);
    }
    // The builder is created at the first FIC after the ensemble output opens, and a failed
    // creation is tried again at the next one.
    if (s->ensemble && !s->eti)
        s->eti.reset(eti_builder_init(s, eti_frame_out, subch_open_cb, subch_remove_cb));
    // The new frame must be announced before its FIBs and before the CIFs that decode_cif delivers
    // later in the same frame.
    if (s->eti)
        eti_builder_new_frame(s->eti.get(), mode);
    const int fibs = mode == 3 ? 4 : 3 * s->m.cifs;
    for (int i = 0; i < fibs; ++i) {
        const uint8_t* fib = s->fic + 32 * i;
        // The last two bytes of a FIB carry the CRC, high byte first.
        const bool ok = dab_crc16(fib, 30) == (static_cast<uint32_t>(fib[30]) << 8 | fib[31]);
        if (s->eti)
            eti_builder_fib(s->eti.get(), i, fib, ok);
        if (ok) {
            s->fib_failures = 0;
            if (s->fib_cb) {
                // Modes 1 and 4 have several CIFs per frame with three FIBs each, so FIB 7 is
                // reported as CIF 2, FIB 1. The other modes have one CIF.
                if (mode == 1 || mode == 4)
                    s->fib_cb(s->opaque, fib, i / 3, i % 3);
                else
                    s->fib_cb(s->opaque, fib, 0, i);
            }
        } else {
            ++s->fib_errors;
            ++s->fib_failures;
        }
        ++s->fib_count;
    }
}

// ---------------------------------------------------------------------------
// TII

void tii_clear(DabDemod* s)
{
    s->tii_count = 0;
    s->tii_noise = 0;
    for (TiiComb& c : s->combs) {
        c = {};
        c.pattern = -1;
    }
}

// Takes the carriers of the phase reference, and uses those of the null symbol just before it.
// Frames of parity 0 add to the noise estimate, the others to the energy of each comb and
// position, and a result is formed once enough frames of both kinds are in.
void tii_evaluate(DabDemod* s, const sigmd_cf32* prs)
{
    const int mode = s->m.mode, k = s->m.carriers;
    const sigmd_cf32* n = s->null_cells;
    if (!s->null_valid)
        return;
    auto power = [](sigmd_cf32 v) { return v.re * v.re + v.im * v.im; };
    if (s->parity == 0) {
        for (int i = 0; i <= k; ++i)
            if (i != k / 2)
                s->tii_noise += power(n[i]);
    } else {
        for (int comb = 0; comb < 24; ++comb) {
            TiiComb& c = s->combs[comb];
            for (int b = 0; b < dab_tii_positions(mode); ++b) {
                int16_t ks[4];
                const int pairs = dab_tii_pairs(ks, mode, comb, b);
                for (int j = 0; j < pairs; ++j)
                    for (int q = 0; q < 2; ++q) {
                        // Carrier numbers are relative to the centre, which is cell k / 2. In mode
                        // 1 the highest, 768, lands on cell 1536, the last one.
                        const int at = ks[j] + q + k / 2;
                        c.energy[b] += power(n[at]);
                        c.reference += power(prs[at]);
                    }
            }
        }
    }
    static constexpr int kFactor[5] = {0, 1, 4, 4, 2};
    // Cells summed per pattern position, two for each pair that dab_tii_pairs returns, so the
    // noise per cell can be scaled to match.
    static constexpr int kPerPosition[5] = {0, 8, 2, 2, 4};
    // kFactor evens out the observation time, as mode 1 frames last four times as long as those of
    // modes 2 and 3. tii_frames = 4 means 8 frames in mode 1 and 32 in mode 2, half of each
    // parity.
    if (++s->tii_count < 2 * s->tii_frames * kFactor[mode])
        return;
    const int nbits = dab_tii_positions(mode);
    const float noise = s->tii_noise / static_cast<float>(k) * static_cast<float>(kPerPosition[mode]);
    bool found = false;
    for (TiiComb& c : s->combs) {
        // Mean phase reference power on the comb's cells for one position, less noise; it is the
        // yardstick for the threshold and for the level.
        const float lvl = c.reference / static_cast<float>(nbits) - noise;
        if (lvl > 0) {
            int mask = 0;
            float sum = 0;
            for (int b = 0; b < nbits; ++b) {
                float e = c.energy[b] - noise;
                if (e < 0)
                    e = 0;
                c.energy[b] = e;
                // Position 0 goes to the top bit, the order dab_tii_mask uses, so the mask can
                // index the lookup tables directly.
                if (e >= s->tii_threshold * lvl)
                    mask |= 1 << (nbits - 1 - b);
                sum += e;
            }
            const int pattern = nbits == 4 ? s->tii_table4[mask] : s->tii_table8[mask];
            c.pattern = pattern;
            if (pattern >= 0) {
                // The divisor expects half of the positions to be active, so a level of 1 means
                // active cells as strong as the phase reference.
                c.level = sum / (lvl * static_cast<float>(nbits) / 2);
                found = true;
            }
        }
    }
    // With nothing found, the TII signal may lie in the frames taken for noise, so the two roles
    // are swapped for the next round.
    if (!found)
        s->parity ^= 1;
    s->tii_count = 0;
    s->tii_noise = 0;
    // Just the sums restart; pattern and level stay readable through dab_demod_tii_get while the
    // next round runs.
    for (TiiComb& c : s->combs) {
        c.reference = 0;
        std::memset(c.energy, 0, sizeof(c.energy));
    }
}

// ---------------------------------------------------------------------------
// Acquisition and symbols

void mode_search_reset(DabDemod* s)
{
    const Hypothesis& h = kHypotheses[s->hyp];
    s->d = h.d;
    s->frame_len = h.frame;
    // Three matching gaps need at least three frames, so six leave room for the start-up and a
    // missed dip before the next mode is tried.
    s->dwell = 6 * static_cast<int64_t>(h.frame);
    // Slots are indexed by sample modulo d, so old contents mean nothing once d changes.
    std::memset(s->energy, 0, sizeof(s->energy));
    std::memset(s->history, 0, sizeof(s->history));
    s->window = 0;
    s->warm = 0;
    s->consistent = 0;
    s->candidate = 0;
}

void acquisition_clear(DabDemod* s)
{
    s->sample = 0;
    s->raw_pos = 0;
    s->hist_pos = 0;
    s->hyp = 0;
    s->best_ratio = 0;
    s->best_index = 0;
    s->previous = 0;
    mode_search_reset(s);
}

void lose_lock(DabDemod* s)
{
    // Open outputs and their decoders survive a lost lock. The FFT and the MER state are released
    // because the next lock may find a mode with another size.
    s->snr_valid = 0;
    s->c = 0;
    mer_acc_end(s->mer.get());
    *s->mer = mer_acc{};
    s->fft.reset();
    s->locked = 0;
    s->m.mode = 0;
    acquisition_clear(s);
}

// Sets up tracking for the mode under test. If memory runs out, lose_lock puts the receiver back
// into the search, so the caller can go by s->locked and ignore the result.
bool lock(DabDemod* s)
{
    const Hypothesis& h = kHypotheses[s->hyp];
    dab_mode_get(&s->m, h.mode);
    const dab_mode_consts& m = s->m;
    const int n = m.fft_size, k = m.carriers;
    s->fft.reset(fft_init(n, FFT_FLAG_INVERSE));
    s->mer->period = s->mer_period;
    if (!s->fft || mer_acc_init(s->mer.get(), k + 1, s->plot.get(), n) < 0) {
        s->mer->period = 0;
        lose_lock(s);
        return false;
    }
    s->mer->period = s->mer_period;
    // the samples after the null symbol start the first symbol
    for (int i = 0; i < s->d; ++i)
        s->buf[i] = s->raw[(s->raw_pos - s->d + i + kMaxNull) % kMaxNull];
    // d is longer than a symbol, 2656 against 2552 in mode 1, so the phase reference is already
    // complete and the surplus opens the next symbol.
    s->fill = s->d;
    dab_freq_interleave_table(s->deinterleave, k, n);
    for (int i = 0; i < k; ++i)
        s->deinterleave[i] = static_cast<uint16_t>(s->deinterleave[i] - (n - k) / 2);
    // Bin numbers become indices into the K + 1 cells around the centre: in mode 1, bin 511
    // becomes cell 255.
    s->fib_failures = 0;
    // Mode 1 checks 12 FIBs per frame, so its limit of 60 is reached after 5 fully bad frames;
    // modes 2 and 3 take 20 frames.
    s->fib_limit = 20 * (m.mode == 3 ? 4 : 3);
    s->f = 0;
    s->phase = 0;
    uint8_t phases[kMaxK];
    dab_phase_ref_build(phases, m.mode, k);
    // Phases come in units of pi/4 and are even, so half the value counts quarter turns.
    static constexpr sigmd_cf32 kUnit[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (int i = 0; i < k / 2; ++i)
        s->ref[i] = kUnit[phases[i] / 2 & 3];
    s->ref[k / 2] = {0, 0};
    for (int i = k / 2; i < k; ++i)
        s->ref[i + 1] = kUnit[phases[i] / 2 & 3];
    std::memset(s->dref, 0, sizeof(s->dref));
    // Product of each reference cell with the conjugate of its lower neighbour, placed at the bin
    // it has without carrier offset. It is transformed once here, and process_prs correlates
    // against it in each frame.
    for (int i = 1; i <= k; ++i) {
        const sigmd_cf32 a = s->ref[i], b = s->ref[i - 1];
        s->dref[(n - k) / 2 + i] = {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
    }
    fft_calc_inplace_reverse(s->fft.get(), s->dref);
    hamming_window(s->hamming, k + 1);
    s->symbol = 0;
    s->parity = 0;
    s->first_prs = 1;
    s->null_valid = 0;
    s->locked = 1;
    s->need = m.symbol_len;
    s->cif_fill = 0;
    return true;
}

// Carriers of the symbol at buf into s->spectrum (natural order, all N bins).
void symbol_spectrum(DabDemod* s, const sigmd_cf32* x)
{
    const int n = s->m.fft_size, g = s->m.guard;
    const float phi = static_cast<float>(-2 * M_PI) * s->f;
    // The transform window opens half a guard into the symbol, so the correction angle is moved on
    // by those samples.
    const float wphase = reduce(s->phase + static_cast<float>(g / 2) * phi);
    float phasor[2] = {std::cos(wphase), std::sin(wphase)};
    vec_freq_shift(reinterpret_cast<float*>(s->work), reinterpret_cast<const float*>(x + g / 2), n, phi, phasor);
    // The window starts before the useful part, but the guard repeats the end of the symbol, so
    // rotating by g - g / 2 samples puts the useful part's first sample at index 0. c adds the
    // timing correction, and the double modulo keeps a negative sum in range.
    const int m = ((g - g / 2 + s->c) % n + n) % n;
    for (int j = 0; j < n; ++j) {
        sigmd_cf32 v = s->work[(j + m) % n];
        // Alternating signs move 0 Hz to bin n / 2. Negating the even samples rather than the odd
        // ones adds a sign common to all symbols, which differential products cancel.
        if (!(j & 1))
            v = {-v.re, -v.im};
        s->spectrum[j] = v;
    }
    // the next symbol starts a symbol length after this one
    s->phase = reduce(wphase + static_cast<float>(n + g - g / 2) * phi);
    fft_calc_inplace_reverse(s->fft.get(), s->spectrum);
    fft_permute_out(s->fft.get(), s->work, s->spectrum);
    std::memcpy(s->spectrum, s->work, sizeof(sigmd_cf32) * static_cast<size_t>(n));
}

// Measures carrier offset, channel and timing from the phase reference and returns the number of
// samples to consume, which moves the start of the following symbols by the timing error.
int process_prs(DabDemod* s, const sigmd_cf32* x)
{
    const dab_mode_consts& m = s->m;
    const int n = m.fft_size, k = m.carriers, g = m.guard, low = (n - k) / 2;
    // The guard and the end of the symbol carry the same samples n apart, so the angle of their
    // correlation gives the offset per n samples. It is unambiguous up to half a carrier spacing,
    // 500 Hz in mode 1; whole carriers are found below.
    double qr = 0, qi = 0;
    for (int i = 0; i < g; ++i) {
        qr += double(x[i].re) * x[i + n].re + double(x[i].im) * x[i + n].im;
        qi += double(x[i].im) * x[i + n].re - double(x[i].re) * x[i + n].im;
    }
    s->f = static_cast<float>(std::atan2(qi, qr) / (-2 * M_PI * n));
    s->phase = 0;
    s->c = 0;
    symbol_spectrum(s, x);
    // This has to happen here, as s->spectrum is reused for the impulse response further down.
    if (s->tii_on)
        tii_evaluate(s, s->spectrum + low);
    // integer carrier offset: correlation of the differential spectrum with the reference
    sigmd_cf32* dspec = s->work;
    dspec[0] = {0, 0};
    // Neighbour products turn the phase slope of a timing error into one constant phase, so the
    // correlation peak survives before the timing is known.
    for (int j = 1; j < n; ++j)
        dspec[j] = cf32_mul_conj(s->spectrum[j], s->spectrum[j - 1]);
    fft_calc_inplace_reverse(s->fft.get(), dspec);
    for (int j = 0; j < n; ++j)
        dspec[j] = cf32_mul_conj(dspec[j], s->dref[j]);
    fft_calc_inplace(s->fft.get(), dspec);
    // The search covers 96 carriers of 1 kHz either way in mode 1 and 24 of 4 kHz in mode 2, thus
    // 96 kHz in each mode.
    const int w = 12 << (s->m.fft_size == 2048 ? 3 : s->m.fft_size == 1024 ? 2 : s->m.fft_size == 512 ? 1 : 0);
    int p = 0;
    float best = -1;
    for (int q = -w; q <= w; ++q) {
        const sigmd_cf32 v = dspec[(q + n) % n];
        const float pw = v.re * v.re + v.im * v.im;
        if (pw > best) {
            best = pw;
            p = q;
        }
    }
    s->f += static_cast<float>(p) / static_cast<float>(n);
    // carriers k = 0..K, taken p bins higher
    sigmd_cf32* h = s->prev;  // reused below as the differential reference
    sigmd_cf32 carriers[kMaxK + 1];
    for (int i = 0; i <= k; ++i) {
        const int at = low + i + p;
        carriers[i] = at >= 0 && at < n ? s->spectrum[at] : sigmd_cf32{0, 0};
    }
    sigmd_cf32 est[kMaxK + 1];
    for (int i = 0; i <= k; ++i)
        est[i] = cf32_mul_conj(carriers[i], s->ref[i]);
    // The reference is zero at the centre, so the channel there is interpolated from both
    // neighbours.
    est[k / 2] = {(est[k / 2 - 1].re + est[k / 2 + 1].re) / 2, (est[k / 2 - 1].im + est[k / 2 + 1].im) / 2};
    double sig = 0, err = 0;
    for (int i = 1; i < k; ++i) {
        if (i == k / 2)
            continue;
        // On a smooth channel a cell equals the mean of its neighbours, and the difference is
        // noise. It holds the noise of one cell plus half of that from the mean, hence the factor
        // 1.5 below. The interpolated centre would show no error and is left out.
        const sigmd_cf32 mean = {(est[i - 1].re + est[i + 1].re) / 2, (est[i - 1].im + est[i + 1].im) / 2};
        sig += double(mean.re) * mean.re + double(mean.im) * mean.im;
        const double dr = est[i].re - mean.re, di = est[i].im - mean.im;
        err += dr * dr + di * di;
    }
    const double ratio = sig > 0 ? err / (1.5 * sig) : 0;
    s->snr = ratio > 0 ? static_cast<float>(-10 * std::log10(ratio)) : 200.0f;
    s->snr_valid = 1;
    const int64_t now = s->input->count;
    sigmd_plot_write_freq_response(s->plot.get(), 0, est, now, n, k + 1);
    // impulse response
    std::memset(s->work, 0, sizeof(sigmd_cf32) * static_cast<size_t>(n));
    // The window lowers the side lobes of the impulse response, which could otherwise pass for
    // weak paths.
    for (int i = 0; i <= k; ++i)
        s->work[i] = {est[i].re * s->hamming[i], est[i].im * s->hamming[i]};
    fft_permute_in(s->fft.get(), s->spectrum, s->work);
    fft_calc_inplace(s->fft.get(), s->spectrum);
    sigmd_plot_write_impulse(s->plot.get(), 0, s->spectrum, now, n);
    int pt = 0;
    float peak = -1;
    auto consider = [&](int q) {
        const sigmd_cf32 v = s->spectrum[(q + n) % n];
        const float pw = v.re * v.re + v.im * v.im;
        if (pw > peak) {
            peak = pw;
            pt = q;
        }
    };
    // Delays from 0 upwards are tried first and only a stronger tap replaces the peak, so a tie
    // keeps the earlier candidate.
    for (int q = 0; q <= g / 2; ++q)
        consider(q);
    for (int q = -g / 2; q < 0; ++q)
        consider(q);
    // The window leaves half a guard either side of the timing: on the strongest path,
    // an echo later than that reaches into the next symbol. Every path within a guard
    // either way (20 dB below the strongest at most) fits when the timing sits in their
    // middle, as long as they spread over a guard at most.
    float strongest = peak;
    for (int q = -g; q <= g; ++q) {
        const sigmd_cf32 v = s->spectrum[(q + n) % n];
        strongest = std::max(strongest, v.re * v.re + v.im * v.im);
    }
    // The limits start crossed over; if no tap passes the threshold they stay so, and the timing
    // of the strongest tap is kept.
    int first_path = g + 1, last_path = -g - 1;
    for (int q = -g; q <= g; ++q) {
        const sigmd_cf32 v = s->spectrum[(q + n) % n];
        if (v.re * v.re + v.im * v.im > 0.01f * strongest) {
            first_path = std::min(first_path, q);
            last_path = std::max(last_path, q);
        }
    }
    if (last_path >= first_path && last_path - first_path <= g)
        pt = (first_path + last_path) / 2;
    // After the first phase reference the timing moves by at most 5 samples per frame, so one bad
    // estimate cannot throw the window off.
    if (!s->first_prs)
        pt = pt < -5 ? -5 : pt > 5 ? 5 : pt;
    std::memcpy(h, carriers, sizeof(sigmd_cf32) * static_cast<size_t>(k + 1));
    // The coming symbols are read pt samples later, and c rotates their transform input back by as
    // much. Their cells then share the time origin of the cells saved in prev; otherwise the
    // differential products would show a phase ramp across the carriers.
    s->c = -pt;
    // symbol_spectrum has moved the phase on by one symbol length, which leaves the pt extra
    // samples to account for.
    s->phase = reduce(s->phase + static_cast<float>(pt) * static_cast<float>(-2 * M_PI) * s->f);
    s->first_prs = 0;
    s->cif_fill = 0;
    return m.symbol_len + pt;
}

// Turns one symbol into 2K soft bits by comparing each carrier with the same carrier one symbol
// earlier, and starts FIC or CIF decoding when the block is full.
void data_symbol(DabDemod* s, const sigmd_cf32* x, int index)
{
    const dab_mode_consts& m = s->m;
    const int n = m.fft_size, k = m.carriers, low = (n - k) / 2;
    symbol_spectrum(s, x);
    const sigmd_cf32* X = s->spectrum + low;
    plot_channel* const* plots = s->plot->constellations;
    sigmd_cf32* w = s->work;  // differential cells, free after the transform
    // The normalised cells serve just the plots and the MER, so the divisions are skipped when
    // neither is in use.
    if (s->mer->period || plots[0] || plots[1]) {
        for (int i = k + 1; i < k + 4; ++i)
            w[i] = {0, 0};
        for (int i = 0; i <= k; ++i) {
            const sigmd_cf32 p = s->prev[i];
            const float mag = p.re * p.re + p.im * p.im;
            const sigmd_cf32 z = cf32_mul_conj(X[i], p);
            w[i] = mag > 0 ? sigmd_cf32{z.re / mag, z.im / mag} : sigmd_cf32{0, 0};
        }
        for (plot_channel* pc = plots[0]; pc; pc = pc->next)
            if (pc->request.key == 0)
                sigmd_plot_write_constellation(pc, w, k + 1);
        for (plot_channel* pc = plots[1]; pc; pc = pc->next)
            if (pc->request.key >= 0 && pc->request.key <= k)
                sigmd_plot_write_constellation(pc, w + pc->request.key, 1);
        sigmd_plot_flush(s->plot.get(), s->input->count);
    }
    if (s->mer->period) {
        float errors[kMaxK + 4];
        // cell_error_power gets a count rounded up to a multiple of four, 1537 to 1540, which is
        // why the cells past k were zeroed above.
        const int padded = (k + 1 + 3) & ~3;
        cell_error_power(errors, w, padded, 0, 0.5f);
        for (int i = 0; i <= k; ++i) {
            if (i == k / 2)
                continue;
            s->mer->sums[i] += errors[i];
            ++s->mer->counts[i];
        }
        mer_acc_add_symbol(s->mer.get(), 1, s->input->count);
    }
    // Symbols 1 to fic_symbols fill the FIC buffer at fixed places; later ones are appended to the
    // current CIF.
    int8_t* out = index <= m.fic_symbols ? s->fic_soft + (index - 1) * 2 * k : s->cif_soft + s->cif_fill;
    float a[kMaxK], b[kMaxK];
    double sum = 0;
    for (int i = 0; i < k; ++i) {
        const int j = s->deinterleave[i];
        const sigmd_cf32 z = cf32_mul_conj(X[j], s->prev[j]);
        // The old value has just been used, so the cell can become the reference for the next
        // symbol in the same pass.
        s->prev[j] = X[j];
        a[i] = z.re;
        b[i] = z.im;
        sum += std::fabs(z.re) + std::fabs(z.im);
    }
    // The cells keep the carriers' power as their weight. Under an echo the faded carriers
    // sit 10-20 dB below the mean yet mostly carry the right sign: the mean maps to 32 so
    // they round to a small value rather than to 0 (an erasure), and the limit of 4 means
    // leaves the strong carriers their weight.
    const float scale = sum > 0 ? static_cast<float>(-32.0 / (sum / (2.0 * k))) : 0.0f;
    // scale is negative, so a positive component yields a negative soft value. At 1.5 * 2^23 a
    // float has no fraction bits left, so adding and subtracting that number rounds q; the limit
    // of 127 makes the result fit int8_t.
    auto soft = [&](float v) {
        const float q = std::fmin(127.0f, std::fmax(-127.0f, v * scale));
        // nearest integer, ties to even, under the default rounding mode
        return static_cast<int8_t>((q + 12582912.0f) - 12582912.0f);
    };
    for (int i = 0; i < k; ++i) {
        // The first half of a symbol's bits comes from the real parts, the second half from the
        // imaginary parts.
        out[i] = soft(a[i]);
        out[i + k] = soft(b[i]);
    }
    if (index == m.fic_symbols) {
        decode_fic(s);
    } else if (index > m.fic_symbols) {
        s->cif_fill += 2 * k;
        // Symbols divide a CIF evenly: in mode 1, 18 symbols of 3072 bits make 55296.
        if (s->cif_fill >= DAB_CIF_BITS) {
            s->cif_fill = 0;
            decode_cif(s);
        }
    }
}

// Returns how many samples the symbol used up, so acquire can find the start of the next one.
int process_symbol(DabDemod* s, const sigmd_cf32* x, int index)
{
    const dab_mode_consts& m = s->m;
    if (index < 0) {
        if (!s->tii_on)
            return m.null_len;
        // The null symbol is longer than a normal one, and its last symbol_len samples are
        // transformed. The phase this advances does not matter, as process_prs starts again from
        // 0.
        symbol_spectrum(s, x + (m.null_len - m.symbol_len));
        const int low = (m.fft_size - m.carriers) / 2;
        std::memcpy(s->null_cells, s->spectrum + low, sizeof(sigmd_cf32) * static_cast<size_t>(m.carriers + 1));
        s->null_valid = 1;
        return m.null_len;
    }
    if (index == 0)
        return process_prs(s, x);
    data_symbol(s, x, index);
    return m.symbol_len;
}

// Front end callback that handles both search and tracking. s->locked is tested on each pass, so a
// lock gained or lost in mid-block applies to the samples left in it.
void acquire(void* opaque, const sigmd_cf32* const* channels, int count)
{
    auto* s = static_cast<DabDemod*>(opaque);
    const sigmd_cf32* x = channels[0];
    sigmd_plot_write_spectrum(s->plot.get(), x, count, s->input->count);
    int i = 0;
    while (i < count) {
        if (!s->locked) {
            const sigmd_cf32 v = x[i++];
            s->raw[s->raw_pos] = v;
            s->raw_pos = s->raw_pos + 1 == kMaxNull ? 0 : s->raw_pos + 1;
            const float e = v.re * v.re + v.im * v.im;
            // The slot holds the power from d samples ago, so one subtraction and one addition
            // keep window equal to the sum of the last d powers.
            const int slot = static_cast<int>(s->sample % s->d);
            s->window += double(e) - double(s->energy[slot]);
            s->energy[slot] = e;
            // Rounding can leave a silent window slightly below zero.
            const double now = s->window < 0 ? 0 : s->window;
            s->history[s->hist_pos] = static_cast<float>(now);
            const int old_pos = (s->hist_pos - s->d + kMaxNull + 1) % (kMaxNull + 1);
            s->hist_pos = s->hist_pos + 1 == kMaxNull + 1 ? 0 : s->hist_pos + 1;
            // The current window needs d samples and the one it is compared with needs d earlier
            // ones.
            if (s->warm < 2 * s->d) {
                ++s->warm;
            } else {
                const double old = s->history[old_pos];
                // The ratio of the two windows peaks when the current one just covers the null
                // symbol, so best_index is that symbol's last sample. The factor 2.51 is about 4
                // dB.
                if (old > 2.51 * now) {
                    const float ratio = now > 0 ? static_cast<float>(old / now) : 1000000.0f;
                    if (!s->candidate || ratio > s->best_ratio) {
                        s->candidate = 1;
                        s->best_ratio = ratio;
                        s->best_index = s->sample;
                    }
                }
                // Once d samples pass without a better ratio the dip is settled. raw then ends
                // with the d samples that follow the null symbol, which lock relies on.
                if (s->candidate && s->sample - s->best_index >= s->d) {
                    s->candidate = 0;
                    const int64_t gap = s->best_index - s->previous;
                    // Dips less than 4000 samples after the last one are ignored and leave
                    // previous alone.
                    if (gap > 3999) {
                        s->previous = s->best_index;
                        if (gap >= s->frame_len - 100 && gap <= s->frame_len + 100) {
                            // Three matching gaps in a row, thus four null symbols, are needed for
                            // a lock.
                            if (++s->consistent >= 3) {
                                ++s->sample;
                                lock(s);
                                continue;
                            }
                        } else {
                            s->consistent = 0;
                        }
                    }
                }
            }
            ++s->sample;
            if (--s->dwell <= 0) {
                s->hyp = (s->hyp + 1) & 3;
                mode_search_reset(s);
            }
            continue;
        }
        // tracking
        if (s->fill < 0) {
            const int skip = std::min(-s->fill, count - i);
            s->fill += skip;
            i += skip;
            continue;
        }
        // This can be zero or negative when buf holds more than one symbol, as it does right after
        // lock.
        const int take = std::min(s->need - s->fill, count - i);
        if (take > 0) {
            std::memcpy(s->buf + s->fill, x + i, sizeof(sigmd_cf32) * static_cast<size_t>(take));
            s->fill += take;
            i += take;
        }
        if (s->fill < s->need)
            continue;
        const int r = process_symbol(s, s->buf, s->symbol);
        if (s->fib_failures >= s->fib_limit) {
            lose_lock(s);
            continue;
        }
        // A late timing correction can ask for more samples than are buffered, for example 2552 +
        // 5 with 2552 held; fill becomes -5 and the next five input samples are skipped.
        if (r >= s->fill) {
            s->fill -= r;  // negative: samples still to skip
        } else {
            std::memmove(s->buf, s->buf + r, sizeof(sigmd_cf32) * static_cast<size_t>(s->fill - r));
            s->fill -= r;
        }
        if (++s->symbol == s->m.symbols) {
            // Parity flips ahead of the null symbol, so that symbol and the phase reference after
            // it are evaluated under the same parity.
            s->parity ^= 1;
            s->symbol = -1;
            s->need = s->m.null_len;
        } else {
            s->need = s->m.symbol_len;
        }
    }
}

void dab_demod_default_params(void* params)
{
    auto* p = static_cast<dab_demod_params*>(params);
    p->h.threads = 1;
    p->h.sample_rate = kRate;
    p->h.sample_format = SIGMD_SAMPLE_CF32;
    p->h.mer_enable = 1;
}

void dab_demod_close(sigmd_demod_instance* inst)
{
    DabDemod* s = self(inst);
    if (!s)
        return;
    while (s->subs)
        subch_free(s, s->subs);
    sigmd::Destroy(s);
}

sigmd_demod_instance* dab_demod_open(const sigmd_demod_class* dc, void* params)
{
    const auto* p = static_cast<const dab_demod_params*>(params);
    sigmd::Made<DabDemod> owner(sigmd::Make<DabDemod>());
    DabDemod* s = owner.get();
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DAB receiver");
    s->dc = dc;
    s->sample_format = p->h.sample_format;
    s->opaque = p->h.opaque;
    s->write_cb = p->h.write_cb;
    s->rate_cb = p->h.rate_cb;
    s->fib_cb = p->fib_cb;
    ofdm_input_config in{};
    in.in_rate = p->h.sample_rate;
    in.format = p->h.sample_format;
    in.n_channels = 1;
    in.if_freq = p->h.if_freq;
    in.out_rate = kRate;
    in.resample = 1;
    in.bandwidth = 0.85f;
    in.opaque = s;
    in.callback = acquire;
    s->input.reset(ofdm_input_init(&in));
    // Limits the rate before the cast, since converting a float beyond the int range is undefined.
    const int in_rate = static_cast<int>(std::min(p->h.sample_rate, 2.0e9f));
    s->plot.reset(sigmd_plot_init(p->h.plot_cb, p->h.opaque, in_rate, static_cast<int>(kRate)));
    s->viterbi.reset(dab_viterbi_init(DAB_MAX_ENTRIES));
    if (!s->input)
        return ofdm_front_input_refused(&p->h, kRate);
    if (!s->plot || !s->viterbi)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DAB receiver's plots and decoder");
    dab_prbs_generate(s->prbs, DAB_CIF_BITS / 8);
    acquisition_clear(s);
    s->mer_period = p->h.mer_enable ? 100 : 0;
    // Filling with bytes of 0xFF makes each int8_t entry -1, the mark for a mask that matches no
    // pattern.
    std::memset(s->tii_table8, -1, sizeof(s->tii_table8));
    std::memset(s->tii_table4, -1, sizeof(s->tii_table4));
    // Modes 1, 2 and 4 share one pattern list, so the masks of mode 1 serve for all three.
    for (int q = 0; q < 70; ++q)
        s->tii_table8[dab_tii_mask(1, q)] = static_cast<int8_t>(q);
    for (int q = 0; q < 6; ++q)
        s->tii_table4[dab_tii_mask(3, q)] = static_cast<int8_t>(q);
    tii_clear(s);
    // the default output: the whole ensemble as ETI frames, until the caller opens one
    Subch* e = sigmd::Make<Subch>();
    if (!e)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the ensemble output");
    e->kind = 1;
    e->owner = s;
    // s owns the handle, and the pointer given to sigmd_demod_set_default_output below is only
    // borrowed.
    s->ensemble.reset(e);
    auto* inst = reinterpret_cast<sigmd_demod_instance*>(owner.release());
    sigmd_demod_set_default_output(inst, e);
    return inst;
}

int dab_demod_write(sigmd_demod_instance* inst, const void* samples, int length)
{
    DabDemod* s = self(inst);
    ofdm_input_write(s->input.get(), samples, length);
    return sigmd_demod_bytes_taken(length, s->sample_format);
}

void dab_demod_plp_close(sigmd_demod_instance* inst, void* output)
{
    check_class(inst);
    DabDemod* s = self(inst);
    auto* out = static_cast<Subch*>(output);
    if (!out)
        return;
    if (out->kind == 1) {
        if (out != s->ensemble.get())
            return;
        // The builder is dropped before the decoders it had opened through subch_open_cb, and the
        // loop frees those still linked.
        s->eti.reset();
        while (s->subs)
            subch_free(s, s->subs);
        s->ensemble.reset();
        return;
    }
    // Searching the list first means that only a decoder still linked here is freed.
    for (Subch* sub = s->subs; sub; sub = sub->next)
        if (sub == out) {
            subch_free(s, sub);
            return;
        }
}

plot_channel* dab_demod_plot_chan_open(sigmd_demod_instance* inst, const plot_request* request)
{
    DabDemod* s = self(inst);
    if (request->type < 0 || request->type > PLOT_SPECTRUM)
        return nullptr;
    if (request->type == PLOT_MER && !s->mer_period)
        return nullptr;
    if (request->type == PLOT_CONSTELLATION && request->sub == 0 && request->key != 0)
        return nullptr;
    return sigmd_plot_chan_open(s->plot.get(), request);
}

void dab_demod_plot_chan_close(sigmd_demod_instance* inst, plot_channel* channel)
{
    sigmd_plot_chan_close(self(inst)->plot.get(), channel);
}

const sigmd_demod_class dab_class = {
    sizeof(dab_demod_params),
    dab_demod_default_params,
    dab_demod_open,
    dab_demod_write,
    nullptr,
    dab_demod_close,
    nullptr,
    nullptr,
    dab_demod_plp_close,
    dab_demod_plot_chan_open,
    dab_demod_plot_chan_close,
};

}  // namespace

const sigmd_demod_class* const dab_demodulator = &dab_class;

void dab_demod_get_info(sigmd_demod_instance* s1, dab_demod_info* info)
{
    check_class(s1);
    const DabDemod* s = self(s1);
    std::memset(info, 0, sizeof *info);
    // Without a lock the caller gets an all-zero record, counters included.
    if (!s->locked)
        return;
    info->locked = 1;
    info->mode = s->m.mode;
    info->snr = s->snr;
    info->snr_valid = s->snr_valid;
    // Cycles per sample times samples per second gives Hz.
    info->freq_offset = s->f * kRate;
    if (s->mer->valid) {
        info->mer = s->mer->mean > 0 ? -10.0f * std::log10(s->mer->mean) : 200.0f;
        info->mer_valid = 1;
    }
    auto split = [](uint32_t* out, uint64_t v) {
        out[0] = static_cast<uint32_t>(v);
        out[1] = static_cast<uint32_t>(v >> 32);
    };
    split(info->fib_errors, s->fib_errors);
    split(info->fibs, s->fib_count);
    split(info->fic_bits, s->fic_bits[0]);
    split(info->fic_bit_errors, s->fic_bits[1]);
}

void dab_demod_tii_set(sigmd_demod_instance* s1, int enable, float threshold_db, int frames)
{
    check_class(s1);
    DabDemod* s = self(s1);
    if (!enable) {
        s->tii_on = 0;
        return;
    }
    s->tii_on = 1;
    // The threshold is a power ratio: -10 dB becomes 0.1 of the phase reference power.
    s->tii_threshold = std::pow(10.0f, threshold_db / 10.0f);
    s->tii_frames = frames < 1 ? 1 : frames;
    tii_clear(s);
}

// Returns the number of combs with a known pattern and a list from sigmd_malloc that passes to the
// caller. The result is 0 with a null list when TII is off, nothing was found or memory ran out.
int dab_demod_tii_get(sigmd_demod_instance* s1, dab_tii_info** out)
{
    check_class(s1);
    DabDemod* s = self(s1);
    *out = nullptr;
    if (!s->tii_on)
        return 0;
    int n = 0;
    for (const TiiComb& c : s->combs)
        n += c.pattern >= 0;
    if (!n)
        return 0;
    auto* list = static_cast<dab_tii_info*>(sigmd_malloc(sizeof(dab_tii_info) * static_cast<size_t>(n)));
    if (!list)
        return 0;
    int i = 0;
    for (int comb = 0; comb < 24; ++comb) {
        const TiiComb& c = s->combs[comb];
        if (c.pattern < 0)
            continue;
        list[i].pattern = static_cast<uint8_t>(c.pattern);
        list[i].comb = static_cast<uint8_t>(comb);
        list[i].level = c.level > 0 ? 10.0f * std::log10(c.level) : -200.0f;
        ++i;
    }
    *out = list;
    return n;
}

void* dab_demod_plp_open(sigmd_demod_instance* s1, int output_id, const dab_subch_params* p)
{
    check_class(s1);
    DabDemod* s = self(s1);
    // Must come before the ensemble test below, or the default ensemble output set up at opening
    // would block the first sub-channel.
    sigmd_demod_drop_default_output(s1);
    if (!p)
        return sigmd_fail_null(SIGMD_E_NULL, "params", "null sub-channel parameters");
    if (s->ensemble)
        return sigmd_fail_null(SIGMD_E_STREAM, "", "the ensemble output is open: close it first");
    if (p->form < 0 || p->form > 1)
        return sigmd_fail_null(SIGMD_E_PARAM, "form", "form %d: 0 short (UEP) or 1 long (EEP)", p->form);
    if (p->kind < 0 || p->kind > 1)
        return sigmd_fail_null(SIGMD_E_PARAM, "kind", "kind %d: 0 bytes or 1 transport packets", p->kind);
    uint8_t pi[DAB_MAX_ENTRIES];
    const int n = subch_profile(pi, p->form, p->level, p->bit_rate, p->option);
    if (n <= 0)
        return sigmd_fail_null(SIGMD_E_PARAM, "bit_rate",
                               "no protection profile for form %d, level %d, %d kbit/s, option %d", p->form, p->level,
                               p->bit_rate, p->option);
    Subch* sub = subch_create(s, p->start, output_id, pi, n, p->kind);
    if (!sub)
        return sigmd_fail_null(SIGMD_E_PARAM, "start", "the sub-channel at CU %d does not fit the CIF", p->start);
    sub->bit_rate = p->bit_rate;
    return sub;
}

void* dab_demod_ensemble_open(sigmd_demod_instance* s1, int output_id)
{
    check_class(s1);
    DabDemod* s = self(s1);
    sigmd_demod_drop_default_output(s1);
    // The ETI builder opens its own decoders in the same subs list, so ensemble and single
    // sub-channel outputs exclude each other.
    if (s->ensemble || s->subs)
        return sigmd_fail_null(SIGMD_E_STREAM, "",
                               s->ensemble ? "the ensemble output is already open" : "sub-channel outputs are open");
    Subch* e = sigmd::Make<Subch>();
    if (!e)
        return nullptr;
    e->kind = 1;
    e->owner = s;
    e->id = output_id;
    s->ensemble.reset(e);
    return e;
}

void dab_demod_plp_get_info(sigmd_demod_instance* s1, void* output, dab_subch_info* info)
{
    check_class(s1);
    DabDemod* s = self(s1);
    const auto* out = static_cast<const Subch*>(output);
    auto split = [](uint32_t* o, uint64_t v) {
        o[0] = static_cast<uint32_t>(v);
        o[1] = static_cast<uint32_t>(v >> 32);
    };
    if (out->kind == 1) {
        uint64_t bits = 0, errors = 0;
        // The ensemble handle decodes nothing itself; its figures are the sums over the decoders
        // now open for the builder.
        for (const Subch* sub = s->subs; sub; sub = sub->next) {
            bits += sub->bits[0];
            errors += sub->bits[1];
        }
        info->dmb = 0;
        split(info->bits, bits);
        split(info->bit_errors, errors);
        return;
    }
    info->dmb = out->dmb.get() != nullptr;
    split(info->bits, out->bits[0]);
    split(info->bit_errors, out->bits[1]);
    // The packet fields are written just for packet outputs; for others they keep what the caller
    // had in them, and info->dmb tells which case applies.
    if (const Dmb* d = out->dmb.get()) {
        info->ts_sync = d->synced;
        split(info->zero, 0);
        split(info->packets, d->packets);
        split(info->rs_uncorrectable, d->uncorrectable);
        split(info->rs_corrected_bytes, d->corrected_bytes);
        split(info->rs_corrected_bits, d->corrected_bits);
    }
}
