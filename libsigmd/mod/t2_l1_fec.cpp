/*
 * Encodes and decodes short signalling blocks with a fixed 16200-bit LDPC code by padding the
 * information part with zeros and dropping some parity bits. Both directions first derive one
 * layout, which says how many signalled bits each information group carries and how many bits each
 * parity group loses. They must walk that layout in the same order, since nothing in the block
 * itself marks which positions were left out. A block holds the k_sig bits, 168 BCH parity bits,
 * then the surviving LDPC parity.
 */
#include "mod/t2_l1_fec.h"

#include <algorithm>
#include <cstring>

#include "core/sigmd_assert.h"

#include "core/utils.h"

// Entries are group numbers in the order the groups are given up: the layout punctures or pads
// from the front of a row, so reordering one changes which positions are sent.
const uint8_t dvbt2_l1_post_puncturing[3][25] = {{6, 4, 18, 9, 13, 8, 15, 20, 5, 17, 2, 24, 10, 22, 12, 3, 16, 23, 1, 14, 0, 21, 19, 7, 11}, {6, 4, 13, 9, 18, 8, 15, 20, 5, 17, 2, 22, 24, 7, 12, 1, 16, 23, 14, 0, 21, 10, 19, 11, 3}, {6, 15, 13, 10, 3, 17, 21, 8, 5, 19, 2, 23, 16, 24, 7, 18, 1, 12, 20, 0, 4, 14, 9, 11, 22}};
const uint8_t dvbt2_l1_post_shortening[3][20] = {{18, 17, 16, 15, 14, 13, 12, 11, 4, 10, 9, 8, 3, 2, 7, 6, 5, 1, 19, 0}, {18, 17, 16, 15, 14, 13, 12, 11, 4, 10, 9, 8, 7, 3, 2, 1, 6, 5, 19, 0}, {18, 17, 16, 4, 15, 14, 13, 12, 3, 11, 10, 9, 2, 8, 7, 1, 6, 5, 19, 0}};
const uint8_t dvbt2_l1_pre_puncturing[36] = {27, 13, 29, 32, 5, 0, 11, 21, 33, 20, 25, 28, 18, 35, 8, 3, 9, 31, 22, 24, 7, 14, 17, 4, 2, 26, 16, 34, 19, 10, 12, 23, 1, 6, 30, 15};

namespace {

// The last entry of the L1-pre shortening order: the 200 L1-pre bits never reach
// another entry, so they all go to the start of this group.
constexpr int kL1PreShorteningLast = 0;

inline int l1_fec_get_bit(const uint8_t* b, int pos)
{
    return (b[pos >> 3] >> (7 - (pos & 7))) & 1;
}

// Can only turn a bit on, so the target must have been zeroed beforehand.
inline void l1_fec_set_bit(uint8_t* b, int pos)
{
    b[pos >> 3] |= static_cast<uint8_t>(0x80u >> (pos & 7));
}

}  // namespace

void l1_fec_layout_get(l1_fec_layout* out, int rate, int modulation, int k_sig, int n_punc)
{
    l1_fec_layout& f = *out;
    f.code = &dvbs2_ldpc_codes[rate];
    int k_bytes = 0;
    f.k_bch = dvbs2_fec_get_sizes(nullptr, &k_bytes, f.code);
    f.k_ldpc = 8 * k_bytes;
    f.n_group = f.k_ldpc / 360;
    f.q = f.code->q;
    const int sel = modulation == 3 ? 2 : modulation == 2 ? 1 : 0;
    const uint8_t* order_s = rate == DVBS2_RATE_1_2_SHORT ? dvbt2_l1_post_shortening[sel] : nullptr;
    const uint8_t* order_p = rate == DVBS2_RATE_1_2_SHORT ? dvbt2_l1_post_puncturing[sel] : dvbt2_l1_pre_puncturing;
    const int last_group = order_s ? order_s[f.n_group - 1] : kL1PreShorteningLast;
    // signalled bits per information group: whole groups padded in the shortening order,
    // one partly padded, the rest full (all in one group for short blocks)
    for (int g = 0; g < 45; ++g)
        f.take[g] = f.punctured[g] = 0;
    // Counts the groups that are padding throughout. With k_bch 7032 and k_sig 1000, 6032 bits are
    // padding: 16 whole groups and 272 bits of the next one, which keeps 88 if it is a full group.
    const int n_pad = (f.k_bch - k_sig) / 360;
    if (k_sig <= 360 || n_pad == f.n_group - 1 || !order_s) {
        f.take[last_group] = k_sig;
    } else {
        // The last group starts out shorter than 360 because its tail holds the BCH parity, which
        // begins at k_bch.
        for (int g = 0; g < f.n_group; ++g)
            f.take[g] = g == f.n_group - 1 ? f.k_bch - 360 * g : 360;
        for (int i = 0; i < n_pad; ++i)
            f.take[order_s[i]] = 0;
        const int partial = order_s[n_pad];
        const int keep = f.take[partial] - (f.k_bch - k_sig - 360 * n_pad);
        f.take[partial] = keep > 0 ? keep : 0;
    }
    // punctured bits per parity group: whole groups in the puncturing order, then a part
    const int whole = n_punc / 360;
    for (int i = 0; i < whole && i < f.q; ++i)
        f.punctured[order_p[i]] = 360;
    // With n_punc 1000, two groups go entirely and the third in the order loses 280 bits. When all
    // q groups are punctured there is no further entry to read, hence the test.
    if (whole < f.q)
        f.punctured[order_p[whole]] = n_punc - 360 * whole;
}

void dvbs2_fec_encode_punc_cb(dvbs2_fec_enc* enc, uint8_t* data, int k_sig, int n_punc, int rate, int modulation,
                              l1_fec_event_fn cb, void* opaque)
{
    sigmd_assert(rate == DVBS2_RATE_1_4_SHORT || rate == DVBS2_RATE_1_2_SHORT);
    sigmd_assert(n_punc >= 0);
    sigmd_assert(rate != DVBS2_RATE_1_4_SHORT || k_sig <= 360);
    l1_fec_layout f;
    l1_fec_layout_get(&f, rate, modulation, k_sig, n_punc);
    const ldpc_code* code = f.code;
    const int k_bch = f.k_bch, k_ldpc = f.k_ldpc, n_group = f.n_group, q = f.q;
    // The zero fill supplies the shortened bits; only signalled bits are copied in below.
    uint8_t word[16200 / 8 + 16] = {};
    for (int g = 0, at = 0; g < n_group && at < k_sig; ++g) {
        const int n = f.take[g] < k_sig - at ? f.take[g] : k_sig - at;
        bit_copy(word, data, 360 * g, at, n);
        at += n;
    }
    // The callback sees the block at four stages, told apart by phase: padded information, with
    // BCH parity, full codeword, and the punctured result.
    if (cb)
        cb(opaque, word, k_bch / 8 * 8, 0);
    dvbs2_fec_encode(enc, word, code, 0);
    if (cb) {
        cb(opaque, word, k_ldpc, 1);
        cb(opaque, word, 16200, 2);
    }

    const int total = k_sig + 168 + 360 * q - n_punc;
    // data is both input and output. The signalled bits stay in front, and the rest is cleared up
    // to a byte boundary because the parity loop only sets bits; the buffer must have room for
    // total bits rounded up to whole bytes.
    bit_zero(data, k_sig, ((total + 7) & ~7) - k_sig);
    bit_copy(data, word, k_sig, k_bch, 168);
    int pos = k_sig + 168;
    for (int r = 0; r < 360; ++r)
        for (int j = 0; j < q; ++j) {
            // Parity bit q * r + j is bit r of group j, so a group loses its first bits. With q
            // 25, r 2 and j 3 this is parity bit 53, skipped when group 3 has more than 2 bits
            // punctured.
            if (r < f.punctured[j])
                continue;
            if (l1_fec_get_bit(word, k_ldpc + q * r + j))
                l1_fec_set_bit(data, pos);
            ++pos;
        }
    if (cb)
        cb(opaque, data, total, 3);
}

void l1_fec_encode(dvbs2_fec_enc* enc, uint8_t* data, int k_sig, int n_punc, int code, int modulation)
{
    dvbs2_fec_encode_punc_cb(enc, data, k_sig, n_punc, code, modulation, nullptr, nullptr);
}


int dvbs2_fec_decode_punc(dvbs2_fec_dec* dec, uint8_t* out, const int8_t* soft_in, int k_sig, int n_punc, int rate,
                          int l1_mod, int max_its)
{
    sigmd_assert(rate == DVBS2_RATE_1_4_SHORT || rate == DVBS2_RATE_1_2_SHORT);
    const int q = dvbs2_ldpc_codes[rate].q;
    if (k_sig <= 0 || n_punc < 0 || n_punc > 360 * q)
        return -1;
    l1_fec_layout f;
    l1_fec_layout_get(&f, rate, l1_mod, k_sig, n_punc);
    const int k_bch = f.k_bch, k_ldpc = f.k_ldpc, n_group = f.n_group;
    if (k_sig > k_bch)
        return -1;

    int8_t soft[16200];
    // shortened bits are known zeros, punctured ones erasures
    std::memset(soft, 31, static_cast<size_t>(k_ldpc));
    std::memset(soft + k_ldpc, 0, static_cast<size_t>(16200 - k_ldpc));
    int at = 0;
    for (int g = 0; g < n_group && at < k_sig; ++g)
        for (int i = 0; i < f.take[g] && at < k_sig; ++i)
            soft[360 * g + i] = soft_in[at++];
    for (int i = 0; i < 168; ++i)
        soft[k_bch + i] = soft_in[k_sig + i];
    at = k_sig + 168;
    // Must visit the parity in the encoder's order, because soft_in holds only the surviving
    // values, back to back.
    for (int r = 0; r < 360; ++r)
        for (int j = 0; j < q; ++j)
            if (r >= f.punctured[j])
                soft[k_ldpc + q * r + j] = soft_in[at++];
    uint8_t word[16200 / 8 + 16] = {};
    int its = 0;
    const int res = dvbs2_fec_decode(dec, word, &its, soft, max_its, 0);
    // Clearing whole bytes leaves the unused low bits of the last one at zero.
    std::memset(out, 0, static_cast<size_t>(k_sig + 7) / 8);
    at = 0;
    for (int g = 0; g < n_group && at < k_sig; ++g) {
        const int n = std::min(static_cast<int>(f.take[g]), k_sig - at);
        if (n > 0)
            bit_copy(out, word, at, 360 * g, n);
        at += n;
    }
    // out has been filled by now even when the decoder reports failure, so callers must check the
    // result before using it.
    return res < 0 ? -1 : its;
}
