/*
 * Decodes one frame of 120 slots at known timing by hard decisions and reports what did not fit.
 * The TMCC is gathered from all slots first, because its table gives the modulation, rate and gain
 * of each group of five slots. Every group is then checked for sync words and pilots, demapped,
 * de-interleaved and split into codewords. LDPC is only tested by its syndrome and never
 * corrected, so one wrong bit decision shows as a failed check. Constellations, parity checks and
 * pseudo-random sequences are built on first use and kept.
 */
#include "Isdbs3Receiver.h"

#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "fec/bch.h"
#include "fec/ldpc_dec.h"
#include "isdbs3/isdbs3_ldpc.h"

namespace {

constexpr int kN = 44880;
// 24 sync and 32 pilot symbols, then 66 times 136 data and 4 TMCC symbols: 56 + 66 * 140 = 9296.
constexpr int kSlotSyms = 9296;
constexpr uint32_t kSyncWords[3] = {0x52F866, 0x36715A, 0xAD0799};
constexpr uint32_t kBchFieldPoly = 0x1100B;  // g1 = 1 + x + x^3 + x^12 + x^16

using cf = std::complex<float>;

struct Constellations {
    cf qpsk[4], psk8[8], apsk16[11][16], apsk32[11][32];

    // Places the labels counter-clockwise from angle first, in degrees. The table is indexed by
    // label, so the order of the list is the bit mapping.
    static void ring(cf* t, int n, double radius, double first, double step, std::initializer_list<int> labels)
    {
        int i = 0;
        for (int l : labels) {
            const double a = (first + step * i++) * M_PI / 180.0;
            t[l] = cf(static_cast<float>(radius * std::cos(a)), static_cast<float>(radius * std::sin(a)));
        }
        (void)n;
    }

    Constellations()
    {
        ring(qpsk, 4, 1, 45, 90, {0, 2, 3, 1});
        ring(psk8, 8, 1, 45, 45, {0, 4, 6, 2, 3, 7, 5, 1});
        const double g16[11] = {3.09, 2.97, 3.93, 2.87, 2.92, 2.97, 2.87, 2.73, 2.67, 2.76, 2.69};
        const double g32[11][2] = {{3.09, 6.53}, {2.97, 7.17}, {3.93, 8.03}, {2.87, 5.61}, {2.92, 5.68}, {2.97, 5.57},
                                   {2.87, 5.33}, {2.73, 5.05}, {2.67, 4.80}, {2.76, 4.82}, {2.69, 4.66}};
        for (int r = 0; r < 11; ++r) {
            // Scales the rings to a mean power of 1. A ratio of 3.09 gives radii 0.367 and 1.135,
            // and (4 * 0.135 + 12 * 1.288) / 16 = 1. The 32-point rings follow the same rule.
            const double r1 = 4 / std::sqrt(4 + 12 * g16[r] * g16[r]);
            ring(apsk16[r], 4, r1, 45, 90, {12, 14, 15, 13});
            ring(apsk16[r], 12, g16[r] * r1, 15, 30, {4, 0, 8, 10, 2, 6, 7, 3, 11, 9, 1, 5});
            const double a = g32[r][0], b = g32[r][1];
            const double q = std::sqrt(32 / (4 + 12 * a * a + 16 * b * b));
            ring(apsk32[r], 4, q, 45, 90, {17, 21, 23, 19});
            ring(apsk32[r], 12, a * q, 15, 30, {16, 0, 1, 5, 4, 20, 22, 6, 7, 3, 2, 18});
            ring(apsk32[r], 16, b * q, 22.5, 22.5, {8, 25, 9, 13, 29, 12, 28, 30, 14, 31, 15, 11, 27, 10, 26, 24});
        }
    }

    // The rate must be 1 to 11 for 16 and 32 points, since it picks the ring ratios. The other
    // modulations ignore it.
    const cf* table(int g, int rate) const
    {
        return g == 3 ? psk8 : g == 4 ? apsk16[rate - 1] : g == 5 ? apsk32[rate - 1] : qpsk;
    }
};

const Constellations& constellations()
{
    static const Constellations c;
    return c;
}

// pi/2-BPSK: the bit nearer to the received symbol at position k.
int pi2_bit(cf y, int k)
{
    const cf* q = constellations().qpsk;
    // Even positions use 45 and 225 degrees for 0 and 1, odd positions 135 and 315. k must
    // therefore have the parity of the position the sender counted.
    const cf zero = q[(k & 1) ? 2 : 0], one = q[(k & 1) ? 1 : 3];
    return std::norm(y - one) < std::norm(y - zero);
}

int nearest(cf y, const cf* table, int points)
{
    int best = 0;
    float d = 1e30f;
    for (int i = 0; i < points; ++i) {
        const float e = std::norm(y - table[i]);
        if (e < d) {
            d = e;
            best = i;
        }
    }
    return best;
}

struct Decoder {
    std::unique_ptr<ldpc_ref_dec, decltype(&ldpc_ref_free)> dec{nullptr, &ldpc_ref_free};
};

// H of one rate: information columns through the table, the accumulator chain.
const ldpc_ref_dec* parity_check(int rate)
{
    // Building a matrix is done once per rate. The cache owns the decoder, so callers must not
    // free the pointer.
    static std::map<int, Decoder> cache;
    Decoder& d = cache[rate];
    if (d.dec)
        return d.dec.get();
    const isdbs3_ldpc_code& c = isdbs3_ldpc_codes[rate - 1];
    const int m = 374 * c.n, k = kN - m;
    ldpc_matrix h;
    ldpc_matrix_init(&h, m, kN);
    int g = 0;
    for (int i = 0; i < c.table_len; ++i) {
        if (c.table[i] == 0xFFFF) {
            ++g;
            continue;
        }
        // Each address stands for 374 columns, and each further column moves the row down by c.n,
        // modulo m = 374 * c.n. A 0xFFFF in the table starts the next group of columns.
        for (int j = 0; j < 374; ++j)
            ldpc_matrix_add(&h, (c.table[i] + j * c.n) % m, 374 * g + j);
    }
    // Row p joins parity bits p and p - 1, so every parity bit is the running sum of the checks up
    // to it. Row 0 has no predecessor.
    for (int p = 0; p < m; ++p) {
        ldpc_matrix_add(&h, p, k + p);
        if (p)
            ldpc_matrix_add(&h, p, k + p - 1);
    }
    d.dec.reset(ldpc_ref_create(&h));
    ldpc_matrix_free(&h);
    return d.dec.get();
}

const bch_dec* bch()
{
    static std::unique_ptr<bch_dec, decltype(&bch_dec_end)> d(bch_dec_init(16, kBchFieldPoly, 12), &bch_dec_end);
    return d.get();
}

std::vector<uint8_t> pack(const std::vector<uint8_t>& bits, size_t from, size_t n)
{
    // Has one byte more than the bits need, so callers cut the result to length.
    std::vector<uint8_t> out((n + 7) / 8 + 1);
    for (size_t i = 0; i < n; ++i)
        out[i >> 3] |= static_cast<uint8_t>(bits[from + i] << (7 - (i & 7)));
    return out;
}

} // namespace

std::vector<uint8_t> isdbs3_rx_prbs(int which, int bytes)
{
    // Stage form: n stages, output stage n; stage a XOR stage n enters stage 1.
    const int n = which == 0 ? 25 : 15, a = which == 0 ? 22 : 14;
    static const char* kInit[3] = {"1010000000000000000011010", "100000000001110", "100000000101100"};
    std::vector<int> st(n + 1);
    // The last character is stage n and comes out first. For which = 1 the string ends in 01110,
    // so the output begins 0111 0000, or 0x70.
    for (int i = 0; i < n; ++i)
        st[i + 1] = kInit[which][i] - '0';
    std::vector<uint8_t> out(bytes);
    for (int i = 0; i < 8 * bytes; ++i) {
        const int bit = st[n];
        out[i >> 3] |= static_cast<uint8_t>(bit << (7 - (i & 7)));
        const int in = st[a] ^ st[n];
        for (int k = n; k > 1; --k)
            st[k] = st[k - 1];
        st[1] = in;
    }
    return out;
}

Isdbs3RxFrame isdbs3_receive_frame(const cf* sym, float level)
{
    Isdbs3RxFrame fr;
    const Constellations& con = constellations();
    // Lengths for a whole frame: 120 codewords of at most 5610 bytes, 9614 TMCC bits rounded up to
    // 1202 bytes, and 120 * 32 pilot bits in 480 bytes.
    static const std::vector<uint8_t> slot_prbs = isdbs3_rx_prbs(0, 673200);
    static const std::vector<uint8_t> tmcc_prbs = isdbs3_rx_prbs(1, 1202);
    static const std::vector<uint8_t> pilot_prbs = isdbs3_rx_prbs(2, 480);
    auto bit_of = [](const std::vector<uint8_t>& v, size_t i) { return (v[i >> 3] >> (7 - (i & 7))) & 1; };

    // TMCC first: 4 symbols after each 136 data symbols.
    std::vector<uint8_t> tmcc(31680);
    for (int b = 0; b < 120; ++b)
        for (int j = 0; j < 66; ++j)
            for (int k = 0; k < 4; ++k)
                tmcc[4 * (66 * b + j) + k] =
                    static_cast<uint8_t>(pi2_bit(sym[b * kSlotSyms + 56 + 140 * j + 136 + k] / level, k));
    {
        // The 9614 information and 22066 parity bits sit inside a full-length codeword whose other
        // positions are zero. The syndrome is taken before the sequence is removed, because the
        // parity covers the scrambled bits.
        std::vector<uint8_t> cw(kN, 0);
        std::memcpy(&cw[1870], tmcc.data(), 9614);
        std::memcpy(&cw[22814], &tmcc[9614], 22066);
        fr.tmcc_ldpc_ok = ldpc_ref_syndrome(parity_check(3), cw.data()) == 0;
        for (int i = 0; i < 9614; ++i)
            tmcc[i] ^= static_cast<uint8_t>(bit_of(tmcc_prbs, i));
        std::vector<uint8_t> packed = pack(tmcc, 0, 9614);
        // Only a result of 0 passes. The 9614 bits end in 192 BCH parity bits, which leaves 9422
        // of TMCC.
        fr.tmcc_bch_ok = bch_decode(bch(), packed.data(), 9614, 0) == 0;
        fr.tmcc = pack(tmcc, 0, 9422);
        fr.tmcc.resize(1178);
    }
    // The table: 24 units of 5 slots.
    struct Unit {
        int g, rate, gain;
    } units[24] = {};
    int u = 0;
    for (int e = 0; e < 8; ++e) {
        const uint8_t mr = fr.tmcc[1 + 3 * e];
        if (mr >= 0xF0)
            continue;
        for (int i = 0; i < fr.tmcc[2 + 3 * e] / 5 && u < 24; ++i)
            units[u++] = {mr >> 4, mr & 15, fr.tmcc[3 + 3 * e]};
    }
    // Unless the table covers exactly 24 groups, the frame is returned with its TMCC results but
    // without codewords.
    if (u != 24)
        return fr;

    // Bit position in the slot sequence. It runs on from codeword to codeword through the frame,
    // so they must be processed in order.
    int64_t edisp = 0;
    for (int un = 0; un < 24; ++un) {
        const Unit& m = units[un];
        if (m.g < 1 || m.g > 5 || m.rate < 1 || m.rate > 11)
            return fr;
        // The gain is in steps of 0.1 dB: 20 means 2 dB, a factor of 1.259. It applies to data
        // symbols, while sync and TMCC are divided by level alone.
        const float amp = static_cast<float>(std::pow(10.0, m.gain / 200.0)) * level;
        const cf* table = con.table(m.g, m.rate);
        std::vector<cf> data;
        for (int p = 0; p < 5; ++p) {
            const int b = 5 * un + p;
            const cf* s = sym + b * kSlotSyms;
            const uint32_t word = b == 0 ? kSyncWords[0] : (b & 1) ? kSyncWords[1] : kSyncWords[2];
            uint32_t got = 0;
            for (int k = 0; k < 24; ++k)
                got = got << 1 | static_cast<uint32_t>(pi2_bit(s[k] / level, k));
            fr.sync_errors += got != word;
            for (int k = 0; k < 32; ++k) {
                // The pilots step through all labels of the modulation, and a sequence bit of 1
                // inverts the point. Only the sign of the projection is read, so amplitude does
                // not matter.
                const int idx = k % (1 << m.g);
                const cf pt = m.g == 1 ? con.qpsk[(k & 1) ? (idx ? 1 : 2) : (idx ? 3 : 0)] : table[idx];
                const int sign = std::real(s[24 + k] * std::conj(pt)) < 0;
                fr.pilot_errors += sign != bit_of(pilot_prbs, static_cast<size_t>(32 * b + k));
            }
            for (int j = 0; j < 66; ++j)
                data.insert(data.end(), s + 56 + 140 * j, s + 56 + 140 * j + 136);
        }
        // The group's 5 * 66 * 136 = 44880 data symbols hold g codewords, each in kN / g
        // consecutive symbols.
        const int c = kN / m.g;
        const bool reversed = m.rate == 1 || m.rate == 2 || (m.g == 5 && m.rate == 7);
        for (int p = 0; p < m.g; ++p) {
            std::vector<uint8_t> bits(kN);
            const cf* y = &data[static_cast<size_t>(p) * c];
            for (int k = 0; k < c; ++k) {
                if (m.g == 1) {
                    bits[k] = static_cast<uint8_t>(pi2_bit(y[k] / amp, k));
                    continue;
                }
                const int label = nearest(y[k] / amp, table, 1 << m.g);
                if (m.g == 2) {
                    bits[2 * k] = static_cast<uint8_t>(label >> 1);
                    bits[2 * k + 1] = static_cast<uint8_t>(label & 1);
                    continue;
                }
                for (int j = 0; j < m.g; ++j) {
                    // The codeword is stored as g columns of c bits, and a label takes one bit
                    // from each. With 16 points c = 11220: the top label bit of symbol 5 is bit 5,
                    // or bit 3 * 11220 + 5 = 33665 when the columns are reversed.
                    const int column = reversed ? m.g - 1 - j : j;
                    bits[static_cast<size_t>(column) * c + k] = static_cast<uint8_t>((label >> (m.g - 1 - j)) & 1);
                }
            }
            Isdbs3RxCodeword out;
            out.slot = 5 * un + p;
            out.ldpc_ok = ldpc_ref_syndrome(parity_check(m.rate), bits.data()) == 0;
            const int k = kN - 374 * isdbs3_ldpc_codes[m.rate - 1].n;
            // Only the k information bits are descrambled, and only after the syndrome, since the
            // parity was formed over scrambled bits.
            for (int i = 0; i < k; ++i)
                bits[i] ^= static_cast<uint8_t>(bit_of(slot_prbs, static_cast<size_t>(edisp + i)));
            edisp += k;
            std::vector<uint8_t> packed = pack(bits, 0, static_cast<size_t>(k - 6));
            out.bch_ok = bch_decode(bch(), packed.data(), k - 6, 0) == 0;
            out.stuffing_ok = true;
            for (int i = k - 6; i < k; ++i)
                out.stuffing_ok = out.stuffing_ok && bits[i] == 1;
            // The information part ends in 192 BCH parity bits and 6 stuffing bits of 1. Removing
            // these 198 leaves the data bytes.
            out.data.assign(packed.begin(), packed.begin() + (k - 198) / 8);
            fr.codewords.push_back(std::move(out));
        }
    }
    return fr;
}
