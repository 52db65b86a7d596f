/*
 * Turns complex baseband DTMB frames back into transport bytes and counts header, LDPC and BCH
 * mismatches on the way. The constructor derives frame sizes, signal levels, constellations,
 * de-interleaver memory and the LDPC decoder from the Config, and PushFrame then takes one frame
 * at a time. Each frame has its header checked against the expected PN chips, its 3780 body
 * symbols put in logical order, its system information word identified, and its data
 * de-interleaved and turned into soft bits. Soft bits gather until a group of frames holds whole
 * codewords, which are decoded, checked and derandomized into ts. Frames must arrive in order
 * without gaps, because the pilot phase, PN phase, de-interleaver positions and grouping all carry
 * over between calls.
 */
#include "DtmbRx.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fec/ldpc_dec.h"

namespace dtmb_rx {

namespace {

// Body length in symbols: 36 control symbols followed by 3744 data symbols.
constexpr int kN = 3780;

// Each pass clears the lowest set bit, so the loop runs once per one bit and zero gives 0.
int Popcount(uint32_t v)
{
    int n = 0;
    for (; v; v &= v - 1)
        ++n;
    return n;
}

// Output bits of a Fibonacci register: out = top cell, new cell 0 = XOR of the taps.
std::vector<uint8_t> Sequence(int width, std::vector<int> taps, uint32_t start, int n)
{
    std::vector<uint8_t> out(static_cast<size_t>(n));
    uint32_t s = start;
    for (int i = 0; i < n; ++i) {
        out[i] = s >> (width - 1) & 1;
        int fb = 0;
        for (int t : taps)
            fb ^= s >> t & 1;
        // The mask drops the bit shifted out of the top cell, so s stays below 2^width.
        s = ((s << 1) | static_cast<uint32_t>(fb)) & ((1u << width) - 1);
    }
    return out;
}

// Signed PN phase shift for a frame: offsets alternate outward as 0, 1, -1, 2, -2 up to the middle
// of the superframe, then retrace. In mode 0, frame 113 folds to 111 and gives 56, the same as
// frame 111.
int PnOffset(int header_mode, int f)
{
    const int half = header_mode == 0 ? 112 : 100, span = header_mode == 0 ? 224 : 200;
    if (f > half)
        f = span - f;
    return f == 0 ? 0 : f % 2 ? (f + 1) / 2 : -(f / 2);
}

double Level(const Config& c)
{
    const int h = c.header_mode == 0 ? 420 : c.header_mode == 1 ? 595 : 945;
    double level = c.output_level;
    if (c.header_mode != 1)
        level *= std::sqrt(static_cast<double>(h + kN) / (2 * h + kN));
    if (c.dual_pilot)
        level *= std::sqrt(39.81 / 40.81);
    return level;
}

} // namespace

// The output is the feedback bit itself, not the cell falling off the end. The first eight bits
// are 0,0,0,0,0,0,1,1, so the first packed byte is 0x03.
std::vector<uint8_t> RandomizerBits(int n)
{
    // Cells 1..15 of the register hold 100101010000000; the new bit is cell 14 XOR cell 15.
    int cell[15] = {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int b = cell[13] ^ cell[14];
        for (int j = 14; j > 0; --j)
            cell[j] = cell[j - 1];
        cell[0] = b;
        out[i] = static_cast<uint8_t>(b);
    }
    return out;
}

// Header chips for one frame. Mode 1 is a fixed 595-chip sequence that ignores the frame number.
// The other modes read a shorter periodic sequence cyclically from a frame-dependent start, so
// with period 255 and length 420 the last 165 chips repeat the first 165.
std::vector<uint8_t> PnBits(int header_mode, int frame)
{
    if (header_mode == 1)
        return Sequence(10, {9, 2}, 512, 595);
    const bool p420 = header_mode == 0;
    const int period = p420 ? 255 : 511, len = p420 ? 420 : 945;
    const auto m = p420 ? Sequence(8, {7, 5, 4, 0}, 0xB0, period) : Sequence(9, {8, 7, 6, 1}, 0x1F7, period);
    // The remainder of a negative offset is negative in C++, so a period is added before the
    // second modulo: frame 2 has offset -1 and starts at 254.
    const int start = ((PnOffset(header_mode, frame) % period) + period) % period;
    std::vector<uint8_t> out(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i)
        out[i] = m[(start + i) % period];
    return out;
}

// Builds a 32-chip word, first chip in bit 31, from a Walsh row that has a 1 where k AND a has
// even parity. Indices 32 to 63 are the complements of 0 to 31. The final XOR with a common
// sequence leaves distances unchanged, so two different words differ in 16 or 32 chips.
uint32_t SiWord(int index)
{
    const int k = index % 32;
    uint32_t row = 0;
    for (int a = 0; a < 32; ++a)
        if (Popcount(static_cast<uint32_t>(k & a)) % 2 == 0)
            row |= 1u << (31 - a);
    if (index >= 32)
        row = ~row;
    // 31 chips from the register 00001, a spare 0 last.
    uint32_t p = 0;
    int reg[5] = {1, 0, 0, 0, 0};  // reg[n] = bit n
    for (int i = 0; i < 31; ++i) {
        p |= static_cast<uint32_t>(reg[0]) << (31 - i);
        const int fb = reg[0] ^ reg[1] ^ reg[2] ^ reg[4];
        for (int n = 0; n < 4; ++n)
            reg[n] = reg[n + 1];
        reg[4] = fb;
    }
    return row ^ p;
}

// Extends a byte to 16 bits: the byte on top, seven parity bits in bits 7 to 1, and bit 0 making
// the total number of ones even. The seven parity equations are one formula rotated over x[0] to
// x[6], with x[7] added to each. The AND terms make the code nonlinear, so the XOR of two words
// need not be a word.
uint16_t NrWord(int b)
{
    int x[8];
    for (int i = 0; i < 8; ++i)
        x[i] = b >> (7 - i) & 1;
    int word = b << 8, parity = 0;
    for (int i = 0; i < 7; ++i) {
        const int a = x[i], c1 = x[(i + 1) % 7], c2 = x[(i + 2) % 7], c3 = x[(i + 3) % 7], c4 = x[(i + 4) % 7],
                  c5 = x[(i + 5) % 7], c6 = x[(i + 6) % 7];
        const int p = a ^ c1 ^ c3 ^ c6 ^ x[7] ^ ((c3 ^ c5) & (c1 ^ c2)) ^ ((c1 ^ c2 ^ c3 ^ c5) & (a ^ c4));
        word |= p << (7 - i);
        parity ^= p;
    }
    for (int i = 0; i < 8; ++i)
        parity ^= x[i];
    return static_cast<uint16_t>(word | parity);
}

// Constellation indexed by label, with the first transmitted bit as the most significant bit of
// the index; Demap relies on that order. The result is scaled to unit mean power, for example by 1
// / sqrt(10) for 4 bits.
std::vector<sigmd_cf32> Points(int bits)
{
    std::vector<sigmd_cf32> p;
    if (bits == 5) {
        // Rows Q = +5 .. -5, columns I = -5 .. +5; -1 marks the missing corners.
        static const int grid[6][6] = {
            {-1, 29, 25, 27, 31, -1}, {9, 28, 24, 26, 30, 11}, {13, 12, 8, 10, 14, 15},
            {5, 4, 0, 2, 6, 7},       {1, 20, 16, 18, 22, 3},  {-1, 21, 17, 19, 23, -1},
        };
        p.resize(32);
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c)
                if (grid[r][c] >= 0)
                    p[grid[r][c]] = {static_cast<float>(2 * c - 5), static_cast<float>(5 - 2 * r)};
    } else {
        // Axis amplitude of the axis bits in transmission order.
        static const int a1[2] = {-1, 1};
        static const int a2[4] = {-3, -1, 3, 1};              // 00, 10, 01, 11 as value c0 + 2 c1
        static const int a3[8] = {-7, -5, -1, -3, 7, 5, 1, 3};  // c0 + 2 c1 + 4 c2
        const int ab = bits / 2;
        const int* axis = ab == 1 ? a1 : ab == 2 ? a2 : a3;
        p.resize(size_t{1} << bits);
        for (int v = 0; v < (1 << bits); ++v) {
            int vi = 0, vq = 0;
            for (int j = 0; j < ab; ++j) {
                // The first transmitted bit of each axis becomes the lowest bit of the table
                // index. For bits = 4, label 0100 gives vi = 2 and vq = 0, hence the point (3, -3)
                // before scaling.
                vi |= (v >> (bits - 1 - j) & 1) << j;
                vq |= (v >> (ab - 1 - j) & 1) << j;
            }
            p[v] = {static_cast<float>(axis[vi]), static_cast<float>(axis[vq])};
        }
    }
    double power = 0;
    for (const auto& q : p)
        power += q.re * q.re + q.im * q.im;
    const float f = static_cast<float>(1.0 / std::sqrt(power / p.size()));
    for (auto& q : p)
        q = {q.re * f, q.im * f};
    return p;
}

// Maps each FFT bin to its logical symbol number, where 0 to 35 are the control symbols and 36
// onward are data.
std::vector<int> CarrierPositions()
{
    std::vector<int> seq(kN, -1);
    const int si_at[4] = {0, 140, 279, 419};
    // Control symbols are spread as four per 420-symbol section over nine sections; the loop below
    // then fills the free places in rising order.
    for (int q = 0; q < 36; ++q)
        seq[420 * (q / 4) + si_at[q % 4]] = q;
    for (int n = 0, d = 36; n < kN; ++n)
        if (seq[n] < 0)
            seq[n] = d++;
    std::vector<int> out(kN);
    const int radix[7] = {7, 5, 2, 2, 3, 3, 3};
    const int weight[7] = {540, 108, 54, 27, 9, 3, 1};
    // Mixed-radix digit reversal: digits are taken from n lowest first and weighted highest first.
    // The radices multiply to 3780, so every k is hit exactly once. For example n = 1 lands on bin
    // 540, which therefore carries logical symbol 36.
    for (int n = 0; n < kN; ++n) {
        int r = n, k = 0;
        for (int i = 0; i < 7; ++i) {
            k += weight[i] * (r % radix[i]);
            r /= radix[i];
        }
        out[k] = seq[n];
    }
    return out;
}

struct Receiver::Impl {
    Config c;
    // h is the header length, m the interleaver depth (0 means off), t the codewords per group, o
    // the frames per group and k the information part of the LDPC code in blocks of 127 bits.
    int h = 0, m = 0, t = 0, o = 0, k = 0, bits = 0, delay_frames = 0, superframe = 0;
    double level = 0, pilot = 0;
    int64_t sample_pos = 0;
    int frame_no = 0;
    fft_context* fft = nullptr;
    std::vector<int> positions;
    std::vector<sigmd_cf32> points;   // data constellation
    std::vector<sigmd_cf32> qpsk;
    // De-interleaver: branch b delayed by (51 - b) M rows, width floats per symbol.
    int width = 0;
    // One flat buffer holds a ring per branch: ti_start is the first slot, ti_len the ring size
    // and ti_pos the next slot, all counted in symbols.
    std::vector<float> ti_mem;
    std::vector<int> ti_start, ti_len, ti_pos;
    std::vector<float> group_llr;
    int group_frames = 0;
    std::vector<uint8_t> rand_bytes;
    ldpc_ref_dec* dec = nullptr;

    ~Impl()
    {
        fft_end(fft);
        ldpc_ref_free(dec);
    }

    // Works in place on one frame of 72 rows by 52 branches. Swapping stores the new symbol and
    // returns the one written ti_len[b] rows earlier. Branch 51 has no delay and is left
    // untouched. A frame holds whole rows, so each call starts at branch 0.
    void Deinterleave(float* data)
    {
        if (!m)
            return;
        for (int r = 0; r < 72; ++r)
            for (int b = 0; b < 51; ++b) {
                if (!ti_len[b])
                    continue;
                float* sym = data + width * (52 * r + b);
                float* cell = &ti_mem[static_cast<size_t>(width) * (ti_start[b] + ti_pos[b])];
                for (int w = 0; w < width; ++w)
                    std::swap(sym[w], cell[w]);
                if (++ti_pos[b] == ti_len[b])
                    ti_pos[b] = 0;
            }
    }

    // Soft bits from the nearest point with each bit value: squared distance to the nearest 1
    // minus that to the nearest 0, over the noise variance. Positive therefore means 0, a sign the
    // later stages depend on. nb may not exceed 6, the size of the local arrays.
    void Demap(const sigmd_cf32& z, const std::vector<sigmd_cf32>& pts, int nb, float* llr) const
    {
        float best0[6], best1[6];
        for (int i = 0; i < nb; ++i)
            best0[i] = best1[i] = 1e30f;
        for (size_t v = 0; v < pts.size(); ++v) {
            const float dr = z.re - pts[v].re, di = z.im - pts[v].im, d = dr * dr + di * di;
            for (int i = 0; i < nb; ++i) {
                float& b = (v >> (nb - 1 - i) & 1) ? best1[i] : best0[i];
                b = std::min(b, d);
            }
        }
        for (int i = 0; i < nb; ++i)
            llr[i] = (best1[i] - best0[i]) / c.noise_var;
    }

    // Expands a table of circulants into the parity-check matrix. Each line gives a block row, a
    // block column and a shift, and stands for a 127 by 127 identity matrix rotated by that shift.
    // There are 59 block columns, which gives the 7493 code bits.
    void LoadCode()
    {
        const std::string name = std::string(KV_LDPC_TABLE_DIR) + "/dtmb_ldpc_h_r0" +
                                 (c.code_rate == 0 ? "4" : c.code_rate == 1 ? "6" : "8") + ".txt";
        std::ifstream in(name);
        if (!in)
            throw std::runtime_error("cannot read " + name);
        ldpc_matrix hm{};
        const int prow = 59 - k;
        if (ldpc_matrix_init(&hm, prow * 127, 7493) != 0)
            throw std::runtime_error("matrix");
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream f(line);
            int br, bc, shift;
            f >> br >> bc >> shift;
            for (int r = 0; r < 127; ++r)
                ldpc_matrix_add(&hm, 127 * br + r, 127 * bc + (r + shift) % 127);
        }
        dec = ldpc_ref_create(&hm);
        // The matrix is freed before the decoder is tested, so the throw below does not leak it.
        ldpc_matrix_free(&hm);
        if (!dec)
            throw std::runtime_error("decoder");
    }
};

Receiver::Receiver(const Config& c) : m(std::make_unique<Impl>())
{
    Impl& s = *m;
    s.c = c;
    m_h = s.h = c.header_mode == 0 ? 420 : c.header_mode == 1 ? 595 : 945;
    s.superframe = c.header_mode == 0 ? 225 : c.header_mode == 1 ? 216 : 200;
    s.m = c.interleaver_mode == 0 ? 240 : c.interleaver_mode == 1 ? 720 : 0;
    // Interleaver delay in whole frames: 51 * 240 * 52 / 3744 = 170, or 510 for depth 720.
    s.delay_frames = 51 * s.m * 52 / 3744;
    // Tables indexed by constellation. They must satisfy 3744 * bits * o = 7488 * t so that a
    // group holds whole codewords; for index 3 that is 3744 * 5 * 2 = 7488 * 5.
    static const int kT[5] = {1, 1, 2, 5, 3}, kO[5] = {2, 1, 1, 2, 1}, kBits[5] = {1, 2, 4, 5, 6};
    s.t = kT[c.constellation];
    s.o = kO[c.constellation];
    s.bits = kBits[c.constellation];
    s.k = 24 + 12 * c.code_rate;
    s.level = Level(c);
    s.qpsk = Points(2);
    s.points = c.constellation <= 1 ? s.qpsk : Points(s.bits);
    const double b = c.header_mode == 1 ? s.level / std::sqrt(2.0) : s.level;
    s.pilot = std::sqrt((b * b * s.h + s.level * s.level * kN) / (s.h + kN) / 39.81);
    if (c.carrier_mode) {
        s.fft = fft_init(kN, FFT_FLAG_OUT_OF_PLACE);
        s.positions = CarrierPositions();
    }
    s.width = c.constellation == 0 ? 1 : 2;
    int total = 0;
    for (int br = 0; br < 52; ++br) {
        s.ti_start.push_back(total);
        s.ti_len.push_back((51 - br) * s.m);
        s.ti_pos.push_back(0);
        total += (51 - br) * s.m;
    }
    s.ti_mem.assign(static_cast<size_t>(total) * s.width + 1, 0.0f);
    // 2256 bytes cover the largest frame payload, three codewords of 752 bytes, so the sequence
    // can be computed once and reused.
    const auto rb = RandomizerBits(8 * 2256);
    s.rand_bytes.assign(2256, 0);
    for (int i = 0; i < 8 * 2256; ++i)
        s.rand_bytes[i / 8] = static_cast<uint8_t>(s.rand_bytes[i / 8] | rb[i] << (7 - i % 8));
    s.LoadCode();
}

Receiver::~Receiver() = default;

// Reads frame_len() samples from in and works on a copy. Each call adds an si_index entry, but ts
// grows only when a group completes after the interleaver delay.
void Receiver::PushFrame(const sigmd_cf32* in)
{
    Impl& s = *m;
    const int len = frame_len();
    std::vector<sigmd_cf32> y(in, in + len);
    // The pilot is a real tone alternating in sign each sample. Its amplitude is measured first,
    // but the nominal value is what gets subtracted.
    if (s.c.dual_pilot && !s.c.carrier_mode) {
        double est = 0;
        for (int i = 0; i < len; ++i)
            est += (((s.sample_pos + i) & 1) ? -1.0 : 1.0) * y[i].re;
        pilot_est.push_back(est / len);
        for (int i = 0; i < len; ++i)
            y[i].re -= static_cast<float>((((s.sample_pos + i) & 1) ? -1.0 : 1.0) * s.pilot);
    }
    // The position runs across frames because a frame may have odd length, such as 595 + 3780 =
    // 4375, which flips the pilot sign at the start of the next one.
    s.sample_pos += len;

    const int fi = s.frame_no % s.superframe;
    const auto pn = PnBits(s.c.header_mode, s.c.pn_phase_change ? fi : 0);
    const double b = s.c.header_mode == 1 ? s.level / std::sqrt(2.0) : s.level;
    for (int i = 0; i < s.h; ++i) {
        const double e = pn[i] ? -b : b;
        if (std::fabs(y[i].re - e) > 0.3 * b || std::fabs(y[i].im - e) > 0.3 * b)
            ++header_errors;
    }

    std::vector<sigmd_cf32> z(kN);
    if (s.c.carrier_mode) {
        std::vector<sigmd_cf32> spectrum(kN), body(y.begin() + s.h, y.end());
        fft_calc(s.fft, spectrum.data(), body.data(), nullptr);
        // Removes the signal level and the square root of the transform length, matching the
        // unit-power points that Demap compares against.
        const float f = static_cast<float>(1.0 / (s.level * std::sqrt(3780.0)));
        for (int q = 0; q < kN; ++q)
            z[s.positions[q]] = {spectrum[q].re * f, spectrum[q].im * f};
    } else {
        const float f = static_cast<float>(1.0 / s.level);
        for (int n = 0; n < kN; ++n)
            z[n] = {y[s.h + n].re * f, y[s.h + n].im * f};
    }

    // Hard decisions on symbols 4 to 35, taken from the sign of I + Q, first symbol in bit 31.
    uint32_t si = 0;
    for (int j = 0; j < 32; ++j)
        si |= static_cast<uint32_t>(z[4 + j].re + z[4 + j].im > 0) << (31 - j);
    // Nearest word search. The start value 33 is above the largest possible distance of 32, so
    // best is always set, and a tie keeps the lower index.
    int best = -1, bestd = 33;
    for (int w = 0; w < 64; ++w) {
        const int d = Popcount(si ^ SiWord(w));
        if (d < bestd) {
            bestd = d;
            best = w;
        }
    }
    si_index.push_back(best);

    std::vector<float> llr;
    if (s.c.constellation == 0) {
        std::vector<float> code(2 * 3744), info(3744);
        for (int n = 0; n < 3744; ++n)
            s.Demap(z[36 + n], s.qpsk, 2, &code[2 * n]);
        // Soft decoding of each 16-bit word by trying all 256 bytes: 468 words give back 3744 soft
        // bits. The metric adds a soft value for a 0 and subtracts it for a 1, and half the gap
        // between the best metrics keeps the sign rule of Demap.
        for (int run = 0; run < 468; ++run) {
            const float* l = &code[16 * run];
            float best0[8], best1[8];
            for (int i = 0; i < 8; ++i)
                best0[i] = best1[i] = -1e30f;
            for (int bb = 0; bb < 256; ++bb) {
                const int w = NrWord(bb);
                float metric = 0;
                for (int j = 0; j < 16; ++j)
                    metric += (w >> (15 - j) & 1) ? -l[j] : l[j];
                for (int i = 0; i < 8; ++i) {
                    float& t = (bb >> (7 - i) & 1) ? best1[i] : best0[i];
                    t = std::max(t, metric);
                }
            }
            for (int i = 0; i < 8; ++i)
                info[8 * run + i] = (best0[i] - best1[i]) / 2;
        }
        s.Deinterleave(info.data());
        llr = info;
    } else {
        std::vector<float> sym(2 * 3744);
        for (int n = 0; n < 3744; ++n) {
            sym[2 * n] = z[36 + n].re;
            sym[2 * n + 1] = z[36 + n].im;
        }
        s.Deinterleave(sym.data());
        llr.resize(static_cast<size_t>(3744) * s.bits);
        for (int n = 0; n < 3744; ++n)
            s.Demap({sym[2 * n], sym[2 * n + 1]}, s.points, s.bits, &llr[static_cast<size_t>(s.bits) * n]);
    }
    ++s.frame_no;
    // Until the delay has passed, the de-interleaver output still contains its initial zeros. With
    // a delay of 170, frame 171 is the first one used and begins the first group.
    if (s.frame_no <= s.delay_frames)
        return;
    s.group_llr.insert(s.group_llr.end(), llr.begin(), llr.end());
    if (++s.group_frames < s.o)
        return;
    s.group_frames = 0;

    // Each codeword holds k / 6 BCH words of 762 bits, with 752 payload bits or 94 bytes in each;
    // k = 24 gives 376 bytes.
    const int block_bytes = s.k / 6 * 94;
    int p = 0;
    std::vector<float> word(7493);
    std::vector<uint8_t> bitsout(7493);
    for (int cw = 0; cw < s.t; ++cw) {
        // The first five code bits are not received, so they enter the decoder as 0, meaning no
        // knowledge, ahead of the 7488 received values.
        std::fill(word.begin(), word.begin() + 5, 0.0f);
        std::copy(s.group_llr.begin() + 7488 * cw, s.group_llr.begin() + 7488 * (cw + 1), word.begin() + 5);
        int it = 0;
        ++codewords;
        ldpc_decode_ref_float(s.dec, bitsout.data(), &it, word.data(), 50);
        // Failures here and in the BCH check are only counted. The bytes still go to ts, so its
        // length does not depend on errors.
        if (ldpc_ref_syndrome(s.dec, bitsout.data()) != 0)
            ++ldpc_failures;
        // Parity comes first, so the information bits start at 127 * (59 - k); for k = 24 that is
        // bit 4445, leaving 3048 = 4 * 762 bits.
        const uint8_t* info = &bitsout[127 * (59 - s.k)];
        std::vector<uint8_t> block(static_cast<size_t>(block_bytes), 0);
        for (int bb = 0; bb < s.k / 6; ++bb) {
            const uint8_t* cwb = info + 762 * bb;
            // Remainder of m(x) x^10 modulo x^10 + x^3 + 1, bit by bit.
            uint32_t r = 0;
            for (int i = 0; i < 752; ++i) {
                const uint32_t top = (r >> 9 & 1) ^ cwb[i];
                r = (r << 1) & 0x3FF;
                if (top)
                    r ^= 0x009;
            }
            uint32_t got = 0;
            for (int i = 0; i < 10; ++i)
                got = got << 1 | cwb[752 + i];
            if (got != r)
                ++bch_failures;
            for (int i = 0; i < 752; ++i)
                block[94 * bb + i / 8] = static_cast<uint8_t>(block[94 * bb + i / 8] | cwb[i] << (7 - i % 8));
        }
        const int half = block_bytes / 2;
        // The randomizer restarts with every frame. When two frames share an odd number of
        // codewords, the middle one straddles the boundary, so its second half starts again at
        // byte 0 and the next codeword continues at half. With t = 5 that is codeword 2.
        if (s.o == 2 && cw == s.t / 2) {
            for (int i = 0; i < half; ++i)
                block[i] ^= s.rand_bytes[p + i];
            for (int i = 0; i < half; ++i)
                block[half + i] ^= s.rand_bytes[i];
            p = half;
        } else {
            for (int i = 0; i < block_bytes; ++i)
                block[i] ^= s.rand_bytes[p + i];
            p += block_bytes;
        }
        ts.insert(ts.end(), block.begin(), block.end());
    }
    s.group_llr.clear();
}

} // namespace dtmb_rx
