// L1 signalling decoding of the ATSC 3.0 receiver.
#include "atsc3/atsc3_dec_l1.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/utils.h"
#include "fec/bch.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_dec.h"
#include "stream/atsc_randomizer.h"

namespace {

// Soft bits are positive for a zero bit and negative for a one. This is the largest magnitude the
// demapper gives, and also the value written for shortened bits, which are known zeros.
constexpr int kAtsc3L1SoftMax = 31;
// A weighted distance difference of 12 reaches the soft limit of 31; anything larger is clamped.
constexpr float kAtsc3L1SoftScale = 31.0f / 12.0f;
// A block with mode-1 repetition: Kbch 2520, 12960 parity bits and 18707 repeated.
constexpr int kAtsc3L1MaxBits = 2520 + 12960 + 18707;
// Row of the constellation table for each mode, multiplied by the points per row: row 7 of the
// 16-point table starts at point 112.
constexpr int kAtsc3L1NucRate[8] = {0, 0, 0, 0, 6, 7, 7, 11};

// Bits count from the most significant end of each byte: i = 10 reads byte 1 with a shift of 5.
int atsc3_l1_get_bit(const uint8_t* b, long i) { return (b[i >> 3] >> (7 - (i & 7))) & 1; }

// Writes ones and zeros alike and leaves the neighbouring bits as they are, so a buffer can be
// refilled without clearing it first.
void atsc3_l1_put_bit(uint8_t* b, long i, int v)
{
    const uint8_t m = static_cast<uint8_t>(0x80 >> (i & 7));
    if (v)
        b[i >> 3] |= m;
    else
        b[i >> 3] &= static_cast<uint8_t>(~m);
}

// Keeps sums of repeated soft bits from wrapping, which would flip the decision: five copies of 31
// make 155, held at 127, where a plain cast would give -101.
int8_t atsc3_l1_sat(int v) { return static_cast<int8_t>(std::clamp(v, -128, 127)); }

// The constellation points of an L1 mode by label (most significant bit first).
const sigmd_cf32* atsc3_l1_points(const atsc3_l1_dec* d, int mode)
{
    switch (atsc3_l1_mod[mode]) {
    case 0: return d->ct.qpsk.get();
    case 1: return d->ct.m16.get() + kAtsc3L1NucRate[mode] * 16;
    case 2: return d->ct.m64.get() + kAtsc3L1NucRate[mode] * 64;
    default: return d->ct.m256.get() + kAtsc3L1NucRate[mode] * 256;
    }
}

// Max-log soft bits of the cells, de-multiplexed: bit j of cell k (before the cell's
// cyclic rotation by k mod e) to position j x cells + k.
void atsc3_l1_demap(const atsc3_l1_dec* d, int8_t* soft, const atsc3_soft_cell* cells, int n, int mode)
{
    // The order number gives the bits per cell: 0 is 2 bits and 4 points, 3 is 8 bits and 256
    // points, which is as many as best can hold.
    const int cons = atsc3_l1_mod[mode];
    const int e = 2 * cons + 2, m = 1 << e;
    const sigmd_cf32* pts = atsc3_l1_points(d, mode);
    for (int k = 0; k < n; ++k) {
        const atsc3_soft_cell& c = cells[k];
        float best[2][8];
        for (int j = 0; j < e; ++j)
            best[0][j] = best[1][j] = INFINITY;
        // Each point competes in every bit position, on the side its label has there, so best ends
        // with the squared distance to the nearest point with a 0 and with a 1 for each label bit.
        for (int v = 0; v < m; ++v) {
            const float dr = c.re - pts[v].re, di = c.im - pts[v].im;
            const float dist = dr * dr + di * di;
            for (int j = 0; j < e; ++j) {
                float& b = best[(v >> (e - 1 - j)) & 1][j];
                b = std::min(b, dist);
            }
        }
        // Undoes the cyclic rotation, which two-bit cells do not have. With e = 4 and k = 1,
        // output 0 takes label bit 3 and output 1 takes label bit 0.
        const int r = e == 2 ? 0 : k % e;
        for (int j = 0; j < e; ++j) {
            const int label_bit = (j - r + e) % e;
            // Nearest one minus nearest zero, so a cell close to a point with a 0 in this bit
            // gives a positive value, the same sign as the shortened bits. The weight makes
            // reliable cells count more.
            float llr = (best[1][label_bit] - best[0][label_bit]) * c.w * kAtsc3L1SoftScale;
            // Only a NaN differs from itself. It would pass through std::clamp unchanged and leave
            // std::lrint without a defined result, so it becomes an undecided bit.
            if (!(llr == llr))
                llr = 0;  // NaN from hostile weights
            const float q = std::clamp(llr, -static_cast<float>(kAtsc3L1SoftMax), static_cast<float>(kAtsc3L1SoftMax));
            // All cells' bit 0 come first, then all their bit 1, and so on: n x e values in total,
            // which the caller must have checked against the size of soft.
            soft[static_cast<long>(j) * n + k] = static_cast<int8_t>(std::lrint(q));
        }
    }
}

// The Kbch bits of the BCH code word from the information part of a code word.
void atsc3_l1_gather(const atsc3_l1_dec* d, uint8_t* msg, const uint8_t* info)
{
    // Walks the groups in ascending position, not in shortening order, and packs the kept bits
    // without gaps. l1_fec_decode fills the code word by the same walk, so the two must change
    // together.
    long o = 0;
    for (int g = 0; g < d->info_groups; ++g) {
        if (d->shortened[g] == 2)
            continue;
        // A partial group keeps its last part_bits bits; those before them are shortened.
        const int from = d->shortened[g] == 1 ? 360 - d->part_bits : 0;
        for (int i = from; i < 360; ++i)
            atsc3_l1_put_bit(msg, o++, atsc3_l1_get_bit(info, 360L * g + i));
    }
}

// Outer check handed to the LDPC decoder. It uses the block's kbch, info_groups, part_bits and
// shortened, so these must be set before decoding starts, and it leaves the message in d->msg,
// where l1_fec_decode picks it up.
int atsc3_l1_check(void* user, uint8_t* bits, int, int last)
{
    auto* d = static_cast<atsc3_l1_dec*>(user);
    atsc3_l1_gather(d, d->msg.get(), bits);
    return bch_decode(d->bch.get(), d->msg.get(), d->kbch, last ? 1 : 0);
}

// Bit reader that stops at limit. The first read past the end sets short_read and moves pos to the
// limit, so later fields also read as 0 and a parser can test the flag once after a run of fields.
struct Atsc3L1Reader {
    const uint8_t* data;
    long pos;
    long limit;
    bool short_read;
    uint32_t get(int n)
    {
        if (pos + n > limit) {
            short_read = true;
            pos = limit;
            return 0;
        }
        // The first bit read ends up most significant; 32 bits is the widest field that fits.
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos)
            v = (v << 1) | static_cast<uint32_t>(atsc3_l1_get_bit(data, pos));
        return v;
    }
};

// The cast drops high bits silently, so T must be at least n bits wide.
template <typename T>
T atsc3_l1_field(Atsc3L1Reader& r, int n)
{
    return static_cast<T>(r.get(n));
}

// The subframe head of L1-Detail for subframes after the first; false on a rejected
// value.
bool atsc3_l1d_subframe_head(Atsc3L1Reader& r, atsc3_l1_subframe* s)
{
    s->mimo = atsc3_l1_field<uint8_t>(r, 1);
    s->miso = atsc3_l1_field<uint8_t>(r, 2);
    s->fft_size = atsc3_l1_field<uint8_t>(r, 2);
    s->reduced_carriers = atsc3_l1_field<uint8_t>(r, 3);
    s->guard_interval = atsc3_l1_field<uint8_t>(r, 4);
    // Sent as the count minus one, so the 11 bits give 1 to 2048 symbols.
    s->num_ofdm_symbols = static_cast<uint16_t>(r.get(11) + 1);
    s->sp_pattern = atsc3_l1_field<uint8_t>(r, 5);
    s->sp_boost = atsc3_l1_field<uint8_t>(r, 3);
    s->sbs_first = atsc3_l1_field<uint8_t>(r, 1);
    s->sbs_last = atsc3_l1_field<uint8_t>(r, 1);
    // Past the end of the data the reader returns zeros, and a guard_interval of 0 is refused
    // here; the caller looks at short_read to tell that case from an invalid value.
    return s->fft_size != 3 && s->reduced_carriers <= 4 && s->guard_interval != 0 && s->guard_interval <= 12 &&
           s->sp_pattern < 16 && s->sp_boost <= 4;
}

// Which fields follow depends on those already read, on num_rf and on the subframe's mimo flag, so
// both must be filled in before the call and the reads must stay in this order. A skipped field
// takes no bits. Running out of data is left to the caller to check.
bool atsc3_l1d_plp(Atsc3L1Reader& r, atsc3_l1_plp* p, const atsc3_l1_detail* l, const atsc3_l1_subframe* s)
{
    p->plp_id = atsc3_l1_field<uint8_t>(r, 6);
    p->lls_flag = atsc3_l1_field<uint8_t>(r, 1);
    p->layer = atsc3_l1_field<uint8_t>(r, 2);
    p->start = r.get(24);
    p->size = r.get(24);
    p->scrambler_type = atsc3_l1_field<uint8_t>(r, 2);
    p->fec_type = atsc3_l1_field<uint8_t>(r, 4);
    p->mod = atsc3_l1_field<uint8_t>(r, 4);
    p->cod = atsc3_l1_field<uint8_t>(r, 4);
    p->ti_mode = atsc3_l1_field<uint8_t>(r, 2);
    // ti_mode 3 is reserved: nothing of it could be de-interleaved.
    if (p->layer > 1 || p->scrambler_type != 0 || p->fec_type > 5 || p->mod > 5 || p->cod > 11 || p->ti_mode == 3)
        return false;
    // Mode 2 has no start field here; its parameters come near the end of the entry.
    if (p->ti_mode == 0)
        p->fec_block_start = atsc3_l1_field<uint16_t>(r, 15);
    else if (p->ti_mode == 1)
        p->cti_fec_block_start = r.get(22);
    if (l->num_rf > 0) {
        p->num_channel_bonded = atsc3_l1_field<uint8_t>(r, 3);
        if (p->num_channel_bonded > l->num_rf)
            return false;
        if (p->num_channel_bonded) {
            p->channel_bonding_format = atsc3_l1_field<uint8_t>(r, 2);
            // One more id than the number sent: a num_channel_bonded of 1 reads two ids.
            for (int i = 0; i <= p->num_channel_bonded; ++i) {
                p->bonded_rf_id[i] = atsc3_l1_field<uint8_t>(r, 3);
                if (p->bonded_rf_id[i] > l->num_rf)
                    return false;
            }
        }
    }
    if (s->mimo) {
        p->mimo_stream_combining = atsc3_l1_field<uint8_t>(r, 1);
        p->mimo_iq_interleaving = atsc3_l1_field<uint8_t>(r, 1);
        p->mimo_ph = atsc3_l1_field<uint8_t>(r, 1);
    }
    // A layer 1 entry ends after its injection level. Reading on would take bits of the next PLP;
    // the remaining members keep the zeros of their allocation.
    if (p->layer == 1) {
        p->ldm_injection_level = atsc3_l1_field<uint8_t>(r, 5);
        return true;
    }
    p->plp_type = atsc3_l1_field<uint8_t>(r, 1);
    if (p->plp_type) {
        p->num_subslices = static_cast<uint16_t>(r.get(14) + 1);
        p->subslice_interval = r.get(24);
    }
    // The flag is sent only when a time interleaver is in use and mod is 0; otherwise the next
    // field follows directly.
    if (p->ti_mode != 0 && p->mod == 0)
        p->ti_extended_interleaving = atsc3_l1_field<uint8_t>(r, 1);
    if (p->ti_mode == 1) {
        p->cti_depth = atsc3_l1_field<uint8_t>(r, 3);
        p->cti_start_row = atsc3_l1_field<uint16_t>(r, 11);
    } else if (p->ti_mode == 2) {
        p->hti_inter_subframe = atsc3_l1_field<uint8_t>(r, 1);
        p->hti_num_ti_blocks = static_cast<uint8_t>(r.get(4) + 1);
        p->hti_num_fec_blocks_max = static_cast<uint16_t>(r.get(12) + 1);
        // With inter-subframe interleaving there is one count for each TI block, up to 16,
        // otherwise a single count.
        const int n = p->hti_inter_subframe ? p->hti_num_ti_blocks : 1;
        for (int i = 0; i < n; ++i)
            p->hti_num_fec_blocks[i] = static_cast<uint16_t>(r.get(12) + 1);
        p->hti_cell_interleaver = atsc3_l1_field<uint8_t>(r, 1);
    }
    return true;
}

}  // namespace

atsc3_l1_dec* atsc3_l1_dec_init(int max_iterations)
{
    // The owner destroys the half-built decoder on the early returns below, so the allocations can
    // all be made first and tested together.
    sigmd::Made<atsc3_l1_dec> d{sigmd::Make<atsc3_l1_dec>()};
    if (!d)
        return nullptr;
    d->max_iterations = max_iterations;
    d->ldpc[0].reset(dvbs2_fec_decode_init(0, &atsc3_ldpc_codes[6]));
    d->ldpc[1].reset(dvbs2_fec_decode_init(0, &atsc3_ldpc_codes[16]));
    d->bch.reset(bch_dec_init(14, 0, 12));
    d->crc.reset(crc_init(0x210801u, 32));
    d->rand = atsc3_alloc<uint8_t>(ATSC3_L1_RAND_BYTES);
    d->soft = atsc3_alloc<int8_t>(kAtsc3L1MaxBits);
    d->word = atsc3_alloc<int8_t>(16200);
    d->info = atsc3_alloc<uint8_t>(16200 / 8);
    d->msg = atsc3_allocz<uint8_t>(16200 / 8);
    const int ct = atsc3_const_init(&d->ct);
    if (!d->ldpc[0] || !d->ldpc[1] || !d->bch || !d->crc || !d->rand || !d->soft || !d->word || !d->info || !d->msg ||
        ct != 0)
        return nullptr;
    vsb_randomizer_table(d->rand.get(), ATSC3_L1_RAND_BYTES);
    // Ownership passes to the caller, who gives it back through atsc3_l1_dec_end.
    return d.release();
}

void atsc3_l1_dec_end(atsc3_l1_dec* d) { sigmd::Destroy(d); }

// Splits the field into equal FEC blocks, rebuilds each code word from its soft bits, decodes and
// descrambles it and joins the bytes. A block that fails to decode still gives bytes and a return
// of 0, so the caller has to check the CRC.
int l1_fec_decode(atsc3_l1_dec* d, uint8_t* out, int k, const atsc3_soft_cell* cells, int n_cells, int basic, int mode)
{
    if (k > 0)
        std::memset(out, 0, static_cast<size_t>(k));
    // The mode indexes the tables below, so it is checked first. L1-Basic has a fixed 25 bytes and
    // only modes 1 to 5.
    if (k <= 0 || mode < 1 || mode > 7 || n_cells <= 0 || (basic && (k != 25 || mode > 5)))
        return -1;
    int n = 1, kb = k;
    if (!basic) {
        // Most bytes a block can carry: with 168 BCH parity bits, 294 bytes make 2520 bits, 384
        // make 3240 and 789 make 6480, the last two filling the LDPC information part.
        const int seg = mode == 1 ? 294 : mode == 2 ? 384 : 789;
        n = (k + seg - 1) / seg;
        // Rounded up, so the last block may end in padding: 1001 bytes in mode 3 make two blocks
        // of 501, one byte more than needed.
        kb = (k + n - 1) / n;
    }
    const bool long_l1 = !basic && mode > 2;
    // The short code has 3240 information and 12960 parity bits, the long one 6480 and 9720.
    // L1-Basic uses the short one in all its modes.
    const int kldpc = long_l1 ? 6480 : 3240, parity = 16200 - kldpc;
    const int e = 2 * atsc3_l1_mod[mode] + 2;
    // 168 is 14 bits for each of the 12 errors the BCH code corrects.
    const int kbch = 8 * kb + 168;
    // Cells left over by the division are not used.
    const int per_block = n_cells / n;
    // Repeated parity bits, in mode 1 only. The inner division truncates before the doubling: kbch
    // 1768 gives 2 x 6740 - 508 = 12972.
    const int rep = mode == 1 ? (basic ? 3672 : 2 * (61 * kbch / 16) - 508) : 0;
    // Also the number of values the demapper writes into soft, so the upper limit below protects
    // that buffer.
    const long bits = static_cast<long>(per_block) * e;
    // Too few cells for the information bits, or more than a code word with its
    // repetition: not a field this decoder could have been sent.
    if (kbch > kldpc || bits < kbch || bits > kbch + rep + parity || bits > kAtsc3L1MaxBits)
        return -1;
    // The first info_groups entries give the order in which information groups are shortened, the
    // rest the order in which parity groups are sent.
    const uint8_t* order = atsc3_l1_group_order[basic ? 0 : mode];
    d->kbch = kbch;
    d->info_groups = kldpc / 360;
    std::memset(d->shortened, 0, sizeof(d->shortened));
    // For L1-Basic kbch is 368, so 2872 of 3240 bits are shortened: seven whole groups and 352
    // bits of an eighth, which keeps 8. With the one untouched group that leaves 360 + 8 = 368.
    const int pad = kldpc - kbch, full = pad / 360;
    d->part_bits = kbch % 360;
    for (int g = 0; g < full; ++g)
        d->shortened[order[g]] = 2;
    if (d->part_bits && full < d->info_groups)
        d->shortened[order[full]] = 1;
    dvbs2_fec_dec* dec = d->ldpc[long_l1 ? 1 : 0].get();
    int done = 0;
    for (int blk = 0; blk < n; ++blk) {
        atsc3_l1_demap(d, d->soft.get(), cells + static_cast<long>(blk) * per_block, per_block, mode);
        // Information part: shortened bits certain zeros, the rest in group order.
        for (int i = 0; i < kldpc; ++i)
            d->word[i] = kAtsc3L1SoftMax;
        // Runs through exactly kbch soft bits, ending where the parity begins.
        long src = 0;
        for (int g = 0; g < d->info_groups; ++g) {
            if (d->shortened[g] == 2)
                continue;
            const int from = d->shortened[g] == 1 ? 360 - d->part_bits : 0;
            for (int i = from; i < 360; ++i)
                d->word[360 * g + i] = d->soft[src++];
        }
        // Parity in sent order: repetitions first (mode 1), then added from position 0.
        int8_t* par = d->soft.get() + kbch;  // reused: parity accumulated here in sent order
        // Not negative, since fewer than kbch bits were refused above.
        const long received = bits - kbch;
        int8_t acc[16200];
        // Parity bits that were not sent stay at 0, which favours neither value and leaves them to
        // the LDPC decoder.
        std::memset(acc, 0, static_cast<size_t>(parity));
        long i = 0;
        const long reps = std::min<long>(rep, received);
        // The repetition can be longer than the parity and then wraps: with 12972 repeated bits,
        // number 12960 adds to position 0 again.
        for (; i < reps; ++i)
            acc[i % parity] = atsc3_l1_sat(acc[i % parity] + par[i]);
        // i goes on through the received bits while j restarts, so a position sent twice has both
        // copies added. At most parity bits remain here.
        for (long j = 0; i < received; ++i, ++j)
            acc[j % parity] = atsc3_l1_sat(acc[j % parity] + par[i]);
        // Parity group k sent is code-word group order[info groups + k].
        for (int j = 0; j < parity; ++j) {
            // With 9 information groups, j = 725 goes to group order[11], offset 5.
            const int g = order[d->info_groups + j / 360];
            d->word[360 * g + j % 360] = acc[j];
        }
        int iterations = 0;
        // Successful decoding leaves the message in d->msg through the callback; the iteration
        // count is not used.
        const int res = dvbs2_fec_decode_cb(dec, d->info.get(), &iterations, d->word.get(), d->max_iterations, 1,
                                            atsc3_l1_check, d, 0);
        // After a failure the message is gathered again from the decoder's final bits, so out gets
        // its best attempt.
        if (res < 0)
            atsc3_l1_gather(d, d->msg.get(), d->info.get());
        // Drops the padding of the last block: of 1001 bytes in blocks of 501, the second gives
        // 500.
        const int take = std::min(kb, k - done);
        // The descrambling sequence starts again at its first byte for each block.
        for (int b = 0; b < take; ++b)
            out[done + b] = static_cast<uint8_t>(d->msg[b] ^ d->rand[b]);
        done += take;
    }
    return 0;
}

int atsc3_l1_crc_ok(const atsc3_l1_dec* d, const uint8_t* bytes, int k)
{
    // Running the CRC over the data and its own four CRC bytes leaves 0 when they agree. A field
    // of four bytes or fewer has no data and is refused.
    return k > 4 && crc_calc(d->crc.get(), bytes, k, 0xFFFFFFFFu) == 0 ? 1 : 0;
}

int atsc3_l1b_parse(atsc3_l1_basic* b, const uint8_t* bytes)
{
    std::memset(b, 0, sizeof(*b));
    // 25 bytes less the 32-bit CRC leave 168 bits. The fields below take at most 121, so
    // short_read needs no test here.
    Atsc3L1Reader r{bytes, 0, 200 - 32, false};
    b->version = atsc3_l1_field<uint8_t>(r, 3);
    b->mimo_sp_encoding = atsc3_l1_field<uint8_t>(r, 1);
    b->lls_flag = atsc3_l1_field<uint8_t>(r, 1);
    b->time_info_flag = atsc3_l1_field<uint8_t>(r, 2);
    b->return_channel_flag = atsc3_l1_field<uint8_t>(r, 1);
    b->papr_reduction = atsc3_l1_field<uint8_t>(r, 2);
    b->frame_length_mode = atsc3_l1_field<uint8_t>(r, 1);
    // Both branches take 23 bits, so the fields after them stay in the same place. The members of
    // the branch not taken remain 0.
    if (b->frame_length_mode == 0) {
        b->frame_length = atsc3_l1_field<uint16_t>(r, 10);
        b->excess_samples_per_symbol = atsc3_l1_field<uint16_t>(r, 13);
    } else {
        b->time_offset = atsc3_l1_field<uint16_t>(r, 16);
        b->additional_samples = atsc3_l1_field<uint8_t>(r, 7);
    }
    b->num_subframes = static_cast<uint16_t>(r.get(8) + 1);
    b->preamble_num_symbols = static_cast<uint8_t>(r.get(3) + 1);
    b->preamble_reduced_carriers = atsc3_l1_field<uint8_t>(r, 3);
    b->l1d_content_tag = atsc3_l1_field<uint8_t>(r, 2);
    b->l1d_size_bytes = atsc3_l1_field<uint16_t>(r, 13);
    // Types 0 to 6 become modes 1 to 7, as l1_fec_decode expects; type 7 is refused below.
    const int fec_type = static_cast<int>(r.get(3));
    b->l1d_fec_mode = static_cast<uint8_t>(fec_type + 1);
    b->l1d_additional_parity_mode = atsc3_l1_field<uint8_t>(r, 2);
    b->l1d_total_cells = static_cast<int32_t>(r.get(19));
    b->first_sub_mimo = atsc3_l1_field<uint8_t>(r, 1);
    b->first_sub_miso = atsc3_l1_field<uint8_t>(r, 2);
    b->first_sub_fft_size = atsc3_l1_field<uint8_t>(r, 2);
    b->first_sub_reduced_carriers = atsc3_l1_field<uint8_t>(r, 3);
    b->first_sub_guard_interval = atsc3_l1_field<uint8_t>(r, 4);
    b->first_sub_num_ofdm_symbols = static_cast<uint16_t>(r.get(11) + 1);
    b->first_sub_sp_pattern = atsc3_l1_field<uint8_t>(r, 5);
    b->first_sub_sp_boost = atsc3_l1_field<uint8_t>(r, 3);
    b->first_sub_sbs_first = atsc3_l1_field<uint8_t>(r, 1);
    b->first_sub_sbs_last = atsc3_l1_field<uint8_t>(r, 1);
    if (b->version != 0)
        b->l1b_ext_flag = atsc3_l1_field<uint8_t>(r, 1);
    if (b->frame_length_mode == 0 && (b->frame_length < 10 || b->frame_length > 1000))
        return -1;
    // The first subframe's values get the same limits as in atsc3_l1d_subframe_head, because
    // L1-Detail does not send them again.
    if (b->preamble_reduced_carriers > 4 || b->l1d_size_bytes <= 24 || fec_type == 7 || b->first_sub_fft_size == 3 ||
        b->first_sub_reduced_carriers > 4 || b->first_sub_guard_interval == 0 || b->first_sub_guard_interval > 12 ||
        b->first_sub_sp_pattern >= 16 || b->first_sub_sp_boost > 4)
        return -1;
    return 0;
}

void atsc3_l1d_free(atsc3_l1_detail* l)
{
    // Also frees a half-parsed field: subframes not reached yet have null PLP pointers.
    // num_subframes must still be the count that was allocated.
    if (l->subframes)
        for (int s = 0; s < l->num_subframes; ++s)
            sigmd_free(l->subframes[s].plps);
    sigmd_free(l->subframes);
    l->subframes = nullptr;
}

int atsc3_l1d_parse(atsc3_l1_detail* l, const uint8_t* bytes, int k, const atsc3_l1_basic* b)
{
    return atsc3_l1d_parse_reason(l, bytes, k, b, nullptr);
}

// Reads the subframes and their PLPs in one pass, then the additions of versions 1 and 2. Any
// refusal goes through the common exit at the end, which frees the arrays.
int atsc3_l1d_parse_reason(atsc3_l1_detail* l, const uint8_t* bytes, int k, const atsc3_l1_basic* b, int* reason)
{
    // Overwrites l without freeing, so arrays from an earlier parse must be released with
    // atsc3_l1d_free first.
    std::memset(l, 0, sizeof(*l));
    // Covers the early return for a field too short to hold more than its CRC. The value also
    // stays after a successful parse, so reason means something only when -1 is returned.
    if (reason)
        *reason = ATSC3_L1D_OVERRUN;
    if (k <= 4)
        return -1;
    bool versions = false;
    Atsc3L1Reader r{bytes, 0, 8L * k - 32, false};
    l->version = atsc3_l1_field<uint8_t>(r, 4);
    l->num_rf = atsc3_l1_field<uint8_t>(r, 3);
    for (int i = 0; i < l->num_rf; ++i) {
        l->bonded_bsid[i] = atsc3_l1_field<uint16_t>(r, 16);
        r.get(3);
    }
    // The flag sets the precision: 1 gives seconds and milliseconds, 2 adds microseconds and 3
    // nanoseconds.
    if (b->time_info_flag) {
        l->time_sec = r.get(32);
        l->time_msec = atsc3_l1_field<uint16_t>(r, 10);
        if (b->time_info_flag >= 2)
            l->time_usec = atsc3_l1_field<uint16_t>(r, 10);
        if (b->time_info_flag == 3)
            l->time_nsec = atsc3_l1_field<uint16_t>(r, 10);
    }
    l->num_subframes = b->num_subframes;
    l->subframes = static_cast<atsc3_l1_subframe*>(
        sigmd_mallocz(sizeof(atsc3_l1_subframe) * static_cast<size_t>(l->num_subframes)));
    bool ok = l->subframes != nullptr;
    for (int s = 0; ok && s < l->num_subframes; ++s) {
        atsc3_l1_subframe* sf = &l->subframes[s];
        // The first subframe is described in L1-Basic and has no head here; reading one would
        // shift all fields after it.
        if (s == 0) {
            sf->mimo = b->first_sub_mimo;
            sf->ext_flag = b->l1b_ext_flag;
            sf->miso = b->first_sub_miso;
            sf->fft_size = b->first_sub_fft_size;
            sf->reduced_carriers = b->first_sub_reduced_carriers;
            sf->guard_interval = b->first_sub_guard_interval;
            sf->num_ofdm_symbols = b->first_sub_num_ofdm_symbols;
            sf->sp_pattern = b->first_sub_sp_pattern;
            sf->sp_boost = b->first_sub_sp_boost;
            sf->sbs_first = b->first_sub_sbs_first;
            sf->sbs_last = b->first_sub_sbs_last;
        } else if (!atsc3_l1d_subframe_head(r, sf)) {
            ok = false;
            break;
        }
        // Each value may be in range while the combination is not permitted, so this is tested for
        // the first subframe too.
        if (!atsc3_sp_allowed(sf->fft_size, sf->guard_interval, sf->sp_pattern, sf->mimo, b->mimo_sp_encoding)) {
            ok = false;
            break;
        }
        if (l->num_subframes > 1)
            sf->subframe_multiplex = atsc3_l1_field<uint8_t>(r, 1);
        sf->frequency_interleaver = atsc3_l1_field<uint8_t>(r, 1);
        if (sf->sbs_first || sf->sbs_last)
            sf->sbs_null_cells = atsc3_l1_field<uint16_t>(r, 13);
        sf->num_plps = static_cast<uint8_t>(r.get(6) + 1);
        sf->plps = static_cast<atsc3_l1_plp*>(sigmd_mallocz(sizeof(atsc3_l1_plp) * sf->num_plps));
        if (!sf->plps) {
            ok = false;
            break;
        }
        // Stopping at the first short read avoids filling more PLPs with zeros.
        for (int p = 0; ok && p < sf->num_plps; ++p)
            ok = atsc3_l1d_plp(r, &sf->plps[p], l, sf) && !r.short_read;
    }
    if (ok && l->version >= 1) {
        l->bsid_present = 1;
        l->bsid = atsc3_l1_field<uint16_t>(r, 16);
    }
    if (ok && l->version >= 2) {
        if (b->version == 0) {
            ok = false;
            versions = true;
        }
        for (int s = 0; ok && s < l->num_subframes; ++s) {
            atsc3_l1_subframe* sf = &l->subframes[s];
            // Subframe 0 already has its flag from L1-Basic.
            if (s > 0)
                sf->ext_flag = atsc3_l1_field<uint8_t>(r, 1);
            if (!sf->ext_flag)
                continue;
            // PLPs of a MIMO subframe already got these three members from atsc3_l1d_plp, and the
            // extension would write them a second time.
            if (sf->mimo || b->mimo_sp_encoding) {
                ok = false;
                break;
            }
            for (int p = 0; p < sf->num_plps; ++p) {
                atsc3_l1_plp* plp = &sf->plps[p];
                plp->ext_flag = atsc3_l1_field<uint8_t>(r, 1);
                if (plp->ext_flag) {
                    plp->mimo_stream_combining = atsc3_l1_field<uint8_t>(r, 1);
                    plp->mimo_iq_interleaving = atsc3_l1_field<uint8_t>(r, 1);
                    plp->mimo_ph = atsc3_l1_field<uint8_t>(r, 1);
                }
            }
        }
    }
    // A short read is reported first, because the zeros it returns can themselves make a value
    // look invalid.
    if (!ok || r.short_read) {
        if (reason)
            *reason = r.short_read ? ATSC3_L1D_OVERRUN : versions ? ATSC3_L1D_VERSIONS : ATSC3_L1D_CONTENT;
        atsc3_l1d_free(l);
        return -1;
    }
    return 0;
}

// The input holds rows cells of each symbol in turn, and the output takes one from each symbol by
// turns: 7 cells over 3 symbols come from inputs 0, 2, 4, 1, 3, 5 and then 6. The buffers must not
// overlap, or cells would be overwritten before they are read.
void atsc3_l1d_unspread(atsc3_soft_cell* out, const atsc3_soft_cell* in, int cells, int p)
{
    // Also keeps the division below from dividing by zero; out is then left untouched.
    if (p < 1 || cells < 0)
        return;
    const int rows = cells / p;
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < p; ++i)
            out[r * p + i] = in[i * rows + r];
    // Cells that do not fill a whole row were not spread and keep their place.
    for (int i = rows * p; i < cells; ++i)
        out[i] = in[i];
}
