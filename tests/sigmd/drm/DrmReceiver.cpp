/*
 * Recovers the FAC, SDC and MSC bytes from modulated samples so that tests can compare them with
 * what was sent. drm_receive cuts the samples into symbols, transforms them and sorts the cells
 * with layout; FAC and SDC are decoded frame by frame, while the MSC cells of the whole run are
 * collected first because its interleaver spans frames. The decoding paths share the
 * deinterleaver, the Viterbi decoder and the descrambler. The capacity functions use the same
 * msc_plan as the decoder, so a sender that sizes its streams with them agrees with the receiver
 * on the split between parts A and B. There is no synchronisation: the samples must start at frame
 * 0 of a super frame.
 */
#include "DrmReceiver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "drm/drm_tables.h"
#include "dsp/fft.h"

namespace {

using cf = std::complex<float>;

// kNone marks a carrier not yet assigned; layout leaves none behind.
enum CellType : uint8_t { kNone, kRef, kFac, kSdc, kMsc };

// Describes one symbol. type and ref are indexed by k - k_min, while fac holds carrier numbers in
// the order in which the FAC cells are coded.
struct Layout {
    std::vector<uint8_t> type;  // per carrier k_min..k_max
    std::vector<cf> ref;        // expected reference value (unit cell scale)
    std::vector<int> fac;       // FAC carriers in order
};

// Phases are counted in 1024ths of a turn, so 256 gives i and 512 gives -1.
cf phasor(int ph)
{
    const double a = 2 * M_PI * ph / 1024.0;
    return cf(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
}

// Finds the first symbol with a non-empty range in the FAC index. In frame 0 the symbols before it
// carry the SDC. The loop has no upper bound and relies on each mode having FAC cells.
int first_fac_symbol(int mode)
{
    for (int s = 0;; ++s)
        if (drm_fac_index[mode][s + 1] > drm_fac_index[mode][s])
            return s;
}

// Assigns a role to each carrier of a symbol. The order of the steps is the priority: among
// references the first to claim a carrier keeps it, FAC cells then overwrite whatever is there,
// and the carriers left over become SDC or MSC.
Layout layout(int mode, int so, int frame, int s)
{
    const drm_spectrum& sp = drm_spectra[mode][so];
    const int width = sp.k_max - sp.k_min + 1;
    Layout l;
    l.type.assign(width, kNone);
    l.ref.assign(width, 0);
    auto at = [&](int k) -> uint8_t& { return l.type[k - sp.k_min]; };
    auto ref = [&](int k, cf v) {
        // Where two kinds of reference fall on one carrier, the earlier call decides the expected
        // value.
        if (at(k) != kNone)
            return;
        at(k) = kRef;
        l.ref[k - sp.k_min] = v;
    };
    std::vector<bool> unused(width, false);
    // Element 0 of the table is the count. Unused carriers are entered as references with the
    // value zero, so energy on them is counted as a reference error.
    for (int i = 1; i <= drm_unused_carriers[mode][0]; ++i)
        if (drm_unused_carriers[mode][i] >= sp.k_min && drm_unused_carriers[mode][i] <= sp.k_max)
            at(drm_unused_carriers[mode][i]) = kRef, l.ref[drm_unused_carriers[mode][i] - sp.k_min] = 0;
    const float r2 = std::sqrt(2.0f);
    for (int i = 0; i < drm_freq_ref_count[mode]; ++i) {
        int ph = drm_freq_refs[mode][i].phase;
        const int k = drm_freq_refs[mode][i].k;
        // In mode D a symbol lasts 16.67 ms and its useful part 9.33 ms, so carrier 7 advances
        // 12.5 turns per symbol and carrier 21 advances 37.5. The half turn on odd symbols keeps
        // these tones continuous.
        if (mode == 3 && (s & 1) && (k == 7 || k == 21))
            ph = (ph + 512) % 1024;
        ref(k, r2 * phasor(ph));
    }
    if (s == 0)
        for (int i = 0; i < drm_time_ref_count[mode]; ++i)
            ref(drm_time_refs[mode][i].k, r2 * phasor(drm_time_refs[mode][i].phase));
    const drm_gain_pattern& g = drm_gain_patterns[mode];
    // The pattern of gain references shifts by g.x carriers per symbol and repeats after g.y
    // symbols; n is the place within the repetition and m counts the repetitions.
    const int n = s % g.y, m = s / g.y;
    for (int k = sp.k_min; k <= sp.k_max; ++k) {
        const int d = k - g.k0 - g.x * n;
        // The remainder of a negative number is negative in C++, so the period is added and the
        // remainder taken again. This keeps the test valid for carriers below the pattern's start.
        if (((d % (g.x * g.y)) + g.x * g.y) % (g.x * g.y) != 0)
            continue;
        // The division is exact here: with a period of 20, d = -40 gives p = -2.
        const int p = d >= 0 ? d / (g.x * g.y) : -((-d) / (g.x * g.y));
        long ph = mode == 4 ? long(p) * p * drm_gain_e_r[n][m] + long(p) * drm_gain_e_z[n][m] + drm_gain_e_q[n][m]
                            : 4L * drm_gain_z[mode][n][m] + long(p) * drm_gain_w[mode][n][m] +
                                  long(p) * p * (1 + s) * drm_gain_q[mode];
        // Brings a negative phase into 0..1023; -5 becomes 1019.
        ph = ((ph % 1024) + 1024) % 1024;
        // The two outermost gain positions at each edge have amplitude 2 instead of the square
        // root of 2.
        const bool boost = k == sp.k_min || k == sp.k_min + g.x || k == sp.k_max - g.x || k == sp.k_max;
        ref(k, (boost ? 2.0f : r2) * phasor(static_cast<int>(ph)));
    }
    // Mode E has 54 further references, on each fourth carrier from k_min, in one symbol of frame
    // 0 and one of frame 3. They have unit amplitude, and the two symbols take their phases from
    // different table columns.
    if (mode == 4 && ((frame == 0 && s == 4) || (frame == 3 && s == 39)))
        for (int i = 0; i < 54; ++i)
            ref(sp.k_min + 4 * i, phasor(drm_afs_cells[i][frame == 0 ? 1 : 2]));
    for (int i = drm_fac_index[mode][s]; i < drm_fac_index[mode][s + 1]; ++i) {
        at(drm_fac_carriers[i]) = kFac;
        l.fac.push_back(drm_fac_carriers[i]);
    }
    const bool sdc = frame == 0 && s < first_fac_symbol(mode);
    for (auto& t : l.type)
        if (t == kNone)
            t = sdc ? kSdc : kMsc;
    (void)unused;
    return l;
}

// Generates the interleaver permutation by a recursion modulo the next power of two, skipping
// values outside the block. For n = 6 and t0 = 5, s is 8 and q is 1: the recursion gives 0, 1,
// then 6 and 7, which are skipped, then 4, 5, 2, 3.
std::vector<int> permutation(int n, int t0)
{
    std::vector<int> p(n);
    if (!n)
        return p;
    int s = 1;
    while (s < n)
        s <<= 1;
    const int q = s / 4 - 1;
    int prev = 0;
    for (int i = 1; i < n; ++i) {
        // A rejected value still feeds the next step; restarting from the last accepted one would
        // loop forever.
        do
            prev = (t0 * prev + q) % s;
        while (prev >= n);
        p[i] = prev;
    }
    return p;
}

// Puts received value i back at position p[i]. A t0 of 0 means the level was sent without
// interleaving, and an empty block, such as an unused part A, comes back empty.
std::vector<float> deinterleave(const float* in, int n, int t0)
{
    std::vector<float> out(in, in + n);
    if (t0 == 0)
        return out;
    const std::vector<int> p = permutation(n, t0);
    for (int i = 0; i < n; ++i)
        out[p[i]] = in[i];
    return out;
}

// XORs the bits with the output of a 9-bit shift register that starts at all ones; the first five
// bits pass unchanged and the sixth is flipped. The register restarts on each call, so a block
// scrambled as one run has to be passed as one vector.
void descramble(std::vector<uint8_t>& bits)
{
    unsigned reg = 0x1FF;
    for (auto& b : bits) {
        const unsigned x = ((reg >> 8) ^ (reg >> 4)) & 1;
        reg = ((reg << 1) | x) & 0x1FF;
        b ^= static_cast<uint8_t>(x);
    }
}

// Soft Viterbi of the rate-1/6 mother code (133 171 145 133 171 145), from state 0
// to state 0; each step sends the outputs of its mask. llr > 0 reads 0.
std::vector<uint8_t> viterbi(const std::vector<uint8_t>& masks, const std::vector<float>& llr, size_t data_steps)
{
    // The octal generators with their bits reversed, because the newest bit sits in bit 0 of the
    // window: 133 octal is 1011011, which reversed is 1101101, or 0x6D.
    static const unsigned taps[6] = {0x6D, 0x4F, 0x53, 0x6D, 0x4F, 0x53};
    float metric[64], next[64];
    // The encoder starts in state 0, so the other states begin with a metric no real path can
    // reach.
    std::fill(metric, metric + 64, -1e30f);
    metric[0] = 0;
    std::vector<uint64_t> dec(masks.size());
    size_t at = 0;
    for (size_t st = 0; st < masks.size(); ++st) {
        const uint8_t mask = masks[st];
        float bm[128];
        // Scores each 7-bit window, which is the old state shifted up by one with the new bit at
        // the bottom. Punctured outputs are skipped and consume no LLR, so llr must hold exactly
        // as many values as the masks have set bits.
        for (unsigned w = 0; w < 128; ++w) {
            float v = 0;
            size_t a = at;
            for (int b = 0; b < 6; ++b)
                if (mask >> b & 1) {
                    const int bit = __builtin_popcount(w & taps[b]) & 1;
                    v += bit ? -llr[a] : llr[a];
                    ++a;
                }
            bm[w] = v;
        }
        at += static_cast<size_t>(__builtin_popcount(mask));
        uint64_t d = 0;
        for (unsigned ns = 0; ns < 64; ++ns) {
            // State ns can be reached from two states that differ in their oldest bit, ns >> 1
            // with bit 5 clear or set. The stored decision bit remembers which one won.
            const float m0 = metric[ns >> 1] + bm[ns], m1 = metric[(ns >> 1) | 32] + bm[ns | 64];
            next[ns] = m1 > m0 ? m1 : m0;
            if (m1 > m0)
                d |= uint64_t{1} << ns;
        }
        dec[st] = d;
        std::copy(next, next + 64, metric);
    }
    std::vector<uint8_t> bits(masks.size());
    // The tail bits drive the encoder back to state 0, so the path is traced from there. The
    // lowest state bit is the data bit of the step, and the decision restores the bit that was
    // shifted out.
    unsigned state = 0;
    for (size_t st = masks.size(); st-- > 0;) {
        bits[st] = state & 1;
        state = (dec[st] >> state & 1) ? (state >> 1) | 32 : state >> 1;
    }
    // Cuts off the tail steps.
    bits.resize(data_steps);
    return bits;
}

// Appends one mask per data bit, each telling which of the six mother-code outputs are sent. The
// puncturing pattern restarts with each call, so part B begins a new period whatever part A's
// length was.
void add_rate(std::vector<uint8_t>& masks, int steps, int rate)
{
    const drm_puncture& p = drm_punctures[rate];
    for (int i = 0; i < steps; ++i) {
        uint8_t m = 0;
        for (int b = 0; b < 6; ++b)
            m |= static_cast<uint8_t>(p.bits[b][i % p.rx] << b);
        masks.push_back(m);
    }
}

// The six tail steps take up the coded bits that do not fill a whole puncturing period: the
// pattern r_p sends 12 + r_p bits, so each level ends exactly on its last cell.
void add_tail(std::vector<uint8_t>& masks, int r_p)
{
    for (int j = 0; j < 6; ++j) {
        uint8_t m = 0;
        for (int b = 0; b < 6; ++b)
            m |= static_cast<uint8_t>(drm_tail_patterns[r_p][b][j] << b);
        masks.push_back(m);
    }
}

// Per-level LLRs of an axis value; the hierarchical 64-QAM axis takes its sign from
// the level-0 bit (7, 5, 3, 1 for even indexes, -1, -3, -5, -7 for odd ones).
void axis_llr(float y, int levels, float* out, bool hierarchical = false)
{
    float amp[8];
    const int n = 1 << levels;
    const float norm = levels == 3 ? std::sqrt(42.0f) : levels == 2 ? std::sqrt(10.0f) : std::sqrt(2.0f);
    // Bit p of the point index i is the bit of level p. For three levels the normal axis runs 7,
    // 5, 3, 1, -1, -3, -5, -7 before scaling to unit cell power.
    for (int i = 0; i < n; ++i)
        amp[i] = static_cast<float>(hierarchical ? ((i & 1) ? -i : 7 - i) : n - 1 - 2 * i) / norm;
    for (int p = 0; p < levels; ++p) {
        float best[2] = {1e30f, 1e30f};
        for (int i = 0; i < n; ++i) {
            const float d = (y - amp[i]) * (y - amp[i]);
            best[(i >> p) & 1] = std::min(best[(i >> p) & 1], d);
        }
        // The difference between the squared distances to the nearest point with a 1 and the
        // nearest with a 0, so a positive value favours 0. For 4-QAM, y = 0.707 gives (2 - 0) x 8
        // = 16.
        out[p] = (best[1] - best[0]) * 8.0f;
    }
}

struct LevelPlan {
    int rate_a, rate_b, bits_a, bits_b, r_p, t0;
};

// Decodes n1 + n2 cells of a standard mapping; bits of L_mux after descrambling.
std::vector<uint8_t> decode_sm(const std::vector<cf>& cells, int levels, const int* ra, const int* rb, const int* t0,
                               int n1, int n2)
{
    std::vector<LevelPlan> plan(levels);
    for (int p = 0; p < levels; ++p) {
        const drm_puncture& a = drm_punctures[ra[p]];
        const drm_puncture& b = drm_punctures[rb[p]];
        // The part A count is exact because n1 is a multiple of the rate denominators. Part B sets
        // aside 12 coded bits for the tail and fills whole puncturing periods: n2 = 100 at rate
        // 2/3 gives 188 / 3 = 62 periods, 124 data bits, and the 2 bits left over select the tail
        // pattern.
        plan[p] = {ra[p], rb[p], 2 * n1 * a.rx / a.ry, b.rx * ((2 * n2 - 12) / b.ry), (2 * n2 - 12) % b.ry, t0[p]};
    }
    std::vector<std::vector<float>> llr(levels, std::vector<float>(2 * (n1 + n2)));
    // The levels are demapped independently, without feeding decoded lower levels back; each cell
    // gives every level two LLRs, real axis first.
    for (int i = 0; i < n1 + n2; ++i) {
        float re[3], im[3];
        axis_llr(cells[i].real(), levels, re);
        axis_llr(cells[i].imag(), levels, im);
        for (int p = 0; p < levels; ++p) {
            llr[p][2 * i] = re[p];
            llr[p][2 * i + 1] = im[p];
        }
    }
    std::vector<std::vector<uint8_t>> part_a(levels), part_b(levels);
    for (int p = 0; p < levels; ++p) {
        // Parts A and B have separate interleavers but form a single code word with one tail, so
        // they are deinterleaved apart and then decoded together.
        std::vector<float> a = deinterleave(llr[p].data(), 2 * n1, plan[p].t0);
        std::vector<float> b = deinterleave(llr[p].data() + 2 * n1, 2 * n2, plan[p].t0);
        a.insert(a.end(), b.begin(), b.end());
        std::vector<uint8_t> masks;
        add_rate(masks, plan[p].bits_a, plan[p].rate_a);
        add_rate(masks, plan[p].bits_b, plan[p].rate_b);
        add_tail(masks, plan[p].r_p);
        const std::vector<uint8_t> bits = viterbi(masks, a, static_cast<size_t>(plan[p].bits_a + plan[p].bits_b));
        part_a[p].assign(bits.begin(), bits.begin() + plan[p].bits_a);
        part_b[p].assign(bits.begin() + plan[p].bits_a, bits.end());
    }
    // The scrambled sequence is part A of all levels followed by part B of all levels, so the bits
    // have to be put in this order before descrambling.
    std::vector<uint8_t> out;
    for (int p = 0; p < levels; ++p)
        out.insert(out.end(), part_a[p].begin(), part_a[p].end());
    for (int p = 0; p < levels; ++p)
        out.insert(out.end(), part_b[p].begin(), part_b[p].end());
    descramble(out);
    return out;
}


// Hierarchical decoding: the VSPP bits then the SPP bits, each descrambled.
std::vector<uint8_t> decode_hm(const std::vector<cf>& cells, int scheme, int hprot, int prot_a, int prot_b, int n1,
                               int n2, int vspp_bits)
{
    const drm_hm_row* rows = drm_hm_rows[scheme];
    const int count = drm_hm_row_count[scheme];
    const drm_hm_rates& ra = scheme ? drm_msc_hmmix[prot_a] : drm_msc_hmsym[prot_a];
    const drm_hm_rates& rb = scheme ? drm_msc_hmmix[prot_b] : drm_msc_hmsym[prot_b];
    const int n = n1 + n2;
    std::vector<float> re(3 * n), im(3 * n);
    for (int i = 0; i < n; ++i) {
        axis_llr(cells[i].real(), 3, &re[3 * i], true);
        // Scheme 0 uses the hierarchical axis for both components, scheme 1 for the real one
        // alone.
        axis_llr(cells[i].imag(), 3, &im[3 * i], scheme == 0);
    }
    std::vector<uint8_t> vspp, spp_a, spp_b;
    for (int r = 0; r < count; ++r) {
        const drm_hm_row& row = rows[r];
        std::vector<float> llr(row.f * n);
        for (int i = 0; i < n; ++i) {
            // An axis value of 0 takes two LLRs per cell, one from each component; the other
            // values take one LLR from a single component. row.f has to agree with this.
            if (row.axis == 0) {
                llr[2 * i] = re[3 * i + row.level];
                llr[2 * i + 1] = im[3 * i + row.level];
            } else {
                llr[i] = (row.axis == 1 ? re : im)[3 * i + row.level];
            }
        }
        std::vector<float> a = deinterleave(llr.data(), row.f * n1, row.t0);
        const std::vector<float> b = deinterleave(llr.data() + row.f * n1, row.f * n2, row.t0);
        a.insert(a.end(), b.begin(), b.end());
        std::vector<uint8_t> masks;
        int bits_a = 0, bits_b;
        // The VSPP is coded as a single run at one rate over the cells of both parts, so bits_a
        // stays 0, although its LLRs were deinterleaved in two parts like the others.
        if (row.vspp) {
            const drm_puncture& p = drm_punctures[drm_msc_vspp[hprot]];
            const int l = row.f * n - 12;
            bits_b = p.rx * (l / p.ry);
            add_rate(masks, bits_b, drm_msc_vspp[hprot]);
            add_tail(masks, l % p.ry);
        } else {
            const int ia = ra.rate[row.rate_col - 1], ib = rb.rate[row.rate_col - 1];
            const int l = row.f * n2 - 12;
            bits_a = row.f * n1 * drm_punctures[ia].rx / drm_punctures[ia].ry;
            bits_b = drm_punctures[ib].rx * (l / drm_punctures[ib].ry);
            add_rate(masks, bits_a, ia);
            add_rate(masks, bits_b, ib);
            add_tail(masks, l % drm_punctures[ib].ry);
        }
        const std::vector<uint8_t> bits = viterbi(masks, a, static_cast<size_t>(bits_a + bits_b));
        if (row.vspp) {
            vspp = bits;
        } else {
            spp_a.insert(spp_a.end(), bits.begin(), bits.begin() + bits_a);
            spp_b.insert(spp_b.end(), bits.begin() + bits_a, bits.end());
        }
    }
    // VSPP and SPP are scrambled separately. The VSPP is then cut to the length of its stream,
    // dropping the padding, so that the SPP bits follow directly behind stream 0.
    descramble(vspp);
    spp_a.insert(spp_a.end(), spp_b.begin(), spp_b.end());
    descramble(spp_a);
    vspp.resize(static_cast<size_t>(vspp_bits));
    vspp.insert(vspp.end(), spp_a.begin(), spp_a.end());
    return vspp;
}

// Packs bits into bytes with the first bit on top. Positions past the end of bits stay zero, which
// is how a 116-bit FAC fills 120 bits.
std::vector<uint8_t> pack(const std::vector<uint8_t>& bits, size_t from, size_t n)
{
    std::vector<uint8_t> out((n + 7) / 8, 0);
    for (size_t i = 0; i < n && from + i < bits.size(); ++i)
        out[i >> 3] |= static_cast<uint8_t>(bits[from + i] << (7 - (i & 7)));
    return out;
}

// Writes as many entries as there are levels and leaves the rest of the array untouched.
void level_t0(int levels, int* t0)
{
    if (levels == 3)
        std::copy(drm_bit_t0_64qam, drm_bit_t0_64qam + 3, t0);
    else if (levels == 2)
        std::copy(drm_bit_t0_16qam, drm_bit_t0_16qam + 2, t0);
    else
        t0[0] = drm_bit_t0_4qam;
}


// Code rates and the part-A size, as the receiver derives them.
void msc_plan(const DrmRxConfig& c, int* levels, int* ra, int* rb, int* n1)
{
    const bool e = c.mode == 4;
    if (c.msc_code == 1 || c.msc_code == 2) {
        const int scheme = c.msc_code == 1;
        const drm_hm_rates& t = scheme ? drm_msc_hmmix[c.prot_a] : drm_msc_hmsym[c.prot_a];
        double rsum = 0;
        int f = 0;
        for (int r = 0; r < drm_hm_row_count[scheme]; ++r) {
            const drm_hm_row& row = drm_hm_rows[scheme][r];
            if (row.vspp)
                continue;
            f = row.f;
            rsum += double(drm_punctures[t.rate[row.rate_col - 1]].rx) / drm_punctures[t.rate[row.rate_col - 1]].ry;
        }
        // Stream 0 is left out, since its part A field holds the VSPP level.
        const int x = c.len_a[1] + c.len_a[2] + c.len_a[3];
        *levels = 3;
        *n1 = static_cast<int>(std::ceil(8.0 * x / (f * t.ry_lcm * rsum) - 1e-9)) * t.ry_lcm;
        return;
    }
    auto rates = [&](int prot, int* r) {
        // 16-QAM in modes A to D has two protection levels; the sizes of a frame
        // the modulator refuses are taken at the higher one.
        const drm_level_rates* t = e ? (c.msc_code == 3 ? &drm_msc_16qam_e[prot] : &drm_msc_4qam_e[prot])
                                     : c.msc_code == 3 ? &drm_msc_16qam[std::min(prot, 1)] : &drm_msc_64qam[prot];
        *levels = c.msc_code == 0 ? 3 : c.msc_code == 3 ? 2 : 1;
        std::copy(t->rate, t->rate + 3, r);
        return t->ry_lcm;
    };
    const int ry = rates(c.prot_a, ra);
    rates(c.prot_b, rb);
    int x_bytes = 0;
    for (int k = 0; k < 4; ++k)
        x_bytes += c.len_a[k];
    // Subtracting 1e-9 before the rounding below keeps a quotient that should be whole from being
    // pushed up a group by floating-point error.
    double rsum = 0;
    for (int p = 0; p < *levels; ++p)
        rsum += double(drm_punctures[ra[p]].rx) / drm_punctures[ra[p]].ry;
    *n1 = static_cast<int>(std::ceil(8.0 * x_bytes / (2.0 * ry * rsum) - 1e-9)) * ry;
}

// Hierarchical capacities: the VSPP bits and the SPP bits.
void hm_capacity(const DrmRxConfig& c, int n1, int* vspp, int* spp)
{
    const int scheme = c.msc_code == 1, n = drm_spectra[c.mode][c.so].n_mux, n2 = n - n1;
    const drm_hm_rates& ra = scheme ? drm_msc_hmmix[c.prot_a] : drm_msc_hmsym[c.prot_a];
    const drm_hm_rates& rb = scheme ? drm_msc_hmmix[c.prot_b] : drm_msc_hmsym[c.prot_b];
    *vspp = *spp = 0;
    for (int r = 0; r < drm_hm_row_count[scheme]; ++r) {
        const drm_hm_row& row = drm_hm_rows[scheme][r];
        if (row.vspp) {
            const drm_puncture& p = drm_punctures[drm_msc_vspp[(c.len_a[0] >> 10) & 3]];
            *vspp += p.rx * ((row.f * n - 12) / p.ry);
        } else {
            const drm_puncture& a = drm_punctures[ra.rate[row.rate_col - 1]];
            const drm_puncture& b = drm_punctures[rb.rate[row.rate_col - 1]];
            *spp += row.f * n1 * a.rx / a.ry + b.rx * ((row.f * n2 - 12) / b.ry);
        }
    }
}

// Data bits of n1 + n2 cells over all levels, with 12 coded bits per level kept for the tail. It
// matches the sizes decode_sm derives, and the two have to change together.
int capacity(int levels, const int* ra, const int* rb, int n1, int n2)
{
    int l = 0;
    for (int p = 0; p < levels; ++p) {
        const drm_puncture& a = drm_punctures[ra[p]];
        const drm_puncture& b = drm_punctures[rb[p]];
        l += 2 * n1 * a.rx / a.ry + b.rx * ((2 * n2 - 12) / b.ry);
    }
    return l;
}

} // namespace

// Returns bits, counting parts A and B, and sets n1. For the hierarchical modes the result covers
// the SPP alone; the VSPP has its own function.
int drm_rx_msc_capacity(const DrmRxConfig& c, int* n1)
{
    int levels, ra[3], rb[3];
    msc_plan(c, &levels, ra, rb, n1);
    if (c.msc_code == 1 || c.msc_code == 2) {
        int vspp, spp;
        hm_capacity(c, *n1, &vspp, &spp);
        return spp;
    }
    return capacity(levels, ra, rb, *n1, drm_spectra[c.mode][c.so].n_mux - *n1);
}

// The SDC has no part A, so n1 is 0 and the same rates are passed for both parts.
int drm_rx_sdc_capacity(const DrmRxConfig& c)
{
    const drm_sdc_coding& sc = drm_sdc_codings[c.mode == 4][c.sdc_mode];
    return capacity(sc.qam == 16 ? 2 : 1, sc.rates.rate, sc.rates.rate, 0, drm_spectra[c.mode][c.so].n_sdc);
}

// The counts include the dummy cells that fill up the end of a super frame.
std::vector<int> drm_rx_msc_cells_per_symbol(int mode, int so, int frame)
{
    std::vector<int> out;
    for (int s = 0; s < drm_modes[mode].symbols; ++s) {
        const Layout l = layout(mode, so, frame, s);
        out.push_back(static_cast<int>(std::count(l.type.begin(), l.type.end(), kMsc)));
    }
    return out;
}

// Decodes a run of whole frames; samples that do not complete a frame are ignored. Frames at the
// end whose interleaved cells lie beyond the run keep their FAC and SDC but are not marked as
// having a decoded MSC.
std::vector<DrmRxFrame> drm_receive(const DrmRxConfig& c, const std::vector<cf>& x, float level)
{
    const drm_mode_info& m = drm_modes[c.mode];
    const drm_spectrum& sp = drm_spectra[c.mode][c.so];
    const int n = m.tu * c.oversampling, g = m.tg * c.oversampling;
    const float scale = level * std::sqrt(1.0f / static_cast<float>(sp.k_max - sp.k_min + 1));
    std::unique_ptr<fft_context, decltype(&fft_end)> fft(fft_init(n, FFT_FLAG_OUT_OF_PLACE), &fft_end);
    std::vector<sigmd_cf32> in(n), out(n), scratch(n);
    const size_t frame_samples = static_cast<size_t>(m.symbols) * (n + g);
    const int frames = static_cast<int>(x.size() / frame_samples);
    const bool e = c.mode == 4;
    std::vector<DrmRxFrame> result(frames);
    std::vector<cf> msc_stream;
    for (int f = 0; f < frames; ++f) {
        const int fs = f % m.frames;
        std::vector<cf> fac, sdc;
        for (int s = 0; s < m.symbols; ++s) {
            // Skips the guard interval and starts at the useful part of the symbol.
            const cf* sym = &x[f * frame_samples + static_cast<size_t>(s) * (n + g) + g];
            for (int i = 0; i < n; ++i) {
                // Alternating the sign moves the spectrum by half the transform length, so carrier
                // k appears in bin n / 2 + k and negative carriers need no wrapping. With n =
                // 1152, carrier -3 is in bin 573.
                cf v = sym[i] * ((i & 1) ? -1.0f : 1.0f);
                if (c.inversion)
                    v = std::conj(v);
                in[i] = {v.real(), v.imag()};
            }
            fft_calc(fft.get(), out.data(), in.data(), scratch.data());
            const Layout l = layout(c.mode, c.so, fs, s);
            auto cell = [&](int k) {
                const sigmd_cf32 v = out[n / 2 + k];
                return cf(v.re, v.im) / (static_cast<float>(n) * scale);
            };
            for (int k = sp.k_min; k <= sp.k_max; ++k) {
                const int t = l.type[k - sp.k_min];
                // The tolerance applies to cells of unit power. Channel noise soon exceeds it, so
                // the count is meaningful for clean input.
                if (t == kRef)
                    result[f].reference_errors += std::abs(cell(k) - l.ref[k - sp.k_min]) > 0.05f;
                else if (t == kSdc)
                    sdc.push_back(cell(k));
                else if (t == kMsc)
                    msc_stream.push_back(cell(k));
            }
            // FAC cells are read in table order, not by rising carrier as the others are.
            for (int k : l.fac)
                fac.push_back(cell(k));
        }
        result[f].sdc_cells = static_cast<int>(sdc.size());
        // FAC.
        {
            // The tail goes through the same puncturing as the data: 72 + 6 bits at rate 3/5 make
            // 130 coded bits, or 65 cells, and 116 + 6 bits at rate 1/4 make 488, or 244 cells.
            const int cells = e ? 244 : 65, info = e ? 116 : 72;
            std::vector<float> llr(2 * cells);
            for (int i = 0; i < cells; ++i) {
                axis_llr(fac[i].real(), 1, &llr[2 * i]);
                axis_llr(fac[i].imag(), 1, &llr[2 * i + 1]);
            }
            llr = deinterleave(llr.data(), 2 * cells, drm_fac_t0);
            std::vector<uint8_t> masks;
            add_rate(masks, info + 6, e ? 1 : 8);
            std::vector<uint8_t> bits = viterbi(masks, llr, static_cast<size_t>(info));
            descramble(bits);
            result[f].fac = pack(bits, 0, static_cast<size_t>(e ? 120 : 72));
        }
        // SDC.
        if (fs == 0) {
            const drm_sdc_coding& sc = drm_sdc_codings[e][c.sdc_mode];
            const int levels = sc.qam == 16 ? 2 : 1;
            int t0[3];
            level_t0(levels, t0);
            const std::vector<uint8_t> bits = decode_sm(sdc, levels, sc.rates.rate, sc.rates.rate, t0, 0, sp.n_sdc);
            result[f].sdc = pack(bits, 0, bits.size());
        }
    }
    // MSC: the cells of each super frame in order, its last n_l cells dummies.
    const int per_sf_cells = m.frames * sp.n_mux + sp.n_l;
    std::vector<cf> mux;
    // Drops the dummy cells and joins the super frames, so mux becomes a plain sequence of
    // multiplex frames of n_mux cells. A super frame that is not complete is left out.
    for (size_t at = 0; at + per_sf_cells <= msc_stream.size(); at += per_sf_cells)
        mux.insert(mux.end(), msc_stream.begin() + at, msc_stream.begin() + at + m.frames * sp.n_mux);
    const int sent = static_cast<int>(mux.size() / sp.n_mux);
    for (int f = 0; f < frames; ++f)
        result[f].msc_cells = 0;
    const std::vector<int> perm = permutation(sp.n_mux, drm_cell_t0);
    int levels = 0, ra[3] = {}, rb[3] = {}, n1 = 0, total = 0;
    msc_plan(c, &levels, ra, rb, &n1);
    if (c.msc_code == 1 || c.msc_code == 2)
        levels = 3;
    for (int k = 0; k < 4; ++k)
        total += c.len_a[k] + c.len_b[k];
    int t0[3];
    level_t0(levels, t0);
    // The last depth - 1 frames cannot be decoded because part of their cells would come from
    // frames that were never received.
    for (int f = 0; f + c.depth - 1 < sent && f < frames; ++f) {
        std::vector<cf> cells(sp.n_mux);
        // Undoes the cell interleaver: cell i travels i % depth frames late, so at depth 5 cells
        // 0, 5, 10 are in frame f and cells 4, 9, 14 in frame f + 4. The permutation within the
        // frame is undone in the same step.
        for (int i = 0; i < sp.n_mux; ++i)
            cells[perm[i]] = mux[static_cast<size_t>(f + i % c.depth) * sp.n_mux + i];
        if (c.msc_code == 1 || c.msc_code == 2) {
            const int scheme = c.msc_code == 1;
            const std::vector<uint8_t> bits = decode_hm(cells, scheme, (c.len_a[0] >> 10) & 3, c.prot_a, c.prot_b, n1,
                                                        sp.n_mux - n1, 8 * c.len_b[0]);
            // len_a[0] is taken off the total because it holds the protection level, not bytes.
            // Packing just the stream bytes leaves out the padding behind them.
            result[f].msc = pack(bits, 0, static_cast<size_t>(8 * (total - c.len_a[0])));
        } else {
            const std::vector<uint8_t> bits = decode_sm(cells, levels, ra, rb, t0, n1, sp.n_mux - n1);
            result[f].msc = pack(bits, 0, static_cast<size_t>(8 * total));
        }
        result[f].msc_decoded = true;
    }
    return result;
}

// Bits available to stream 0, meaningful for the hierarchical modes only. The value does not
// depend on n1, which is worked out here because hm_capacity computes both capacities together.
int drm_rx_vspp_capacity(const DrmRxConfig& c)
{
    int levels, ra[3], rb[3], n1, vspp, spp;
    msc_plan(c, &levels, ra, rb, &n1);
    hm_capacity(c, n1, &vspp, &spp);
    return vspp;
}
