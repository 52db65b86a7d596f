/*
 * Recovers transport packets from stored unit-amplitude symbols, and prepares test signals with
 * noise or a matched filter. Frames are appended to one symbol buffer, and decode() goes over it
 * in stages: it reads each superframe's TMCC from the headers, uses it to drive one continuous
 * soft Viterbi run over headers and data, then walks the decoded bits to rebuild, de-interleave
 * and correct the slots. The Viterbi stage and the walk must count the same bits for each frame,
 * because only a running bit position links them.
 */
#include "IsdbsReceiver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "fec/rs.h"
#include "fec/viterbi.h"

namespace {

// 192 header symbols and 192 blocks of 207 symbols: 192 + 192 * 207 = 39936.
constexpr int kFrameSyms = 39936;
// Used for two equal counts: the data symbols of a 207-symbol block, which 4 burst symbols follow,
// and the payload bytes of one slot in one frame. 48 slots of 812 symbols fill the 192 * 203 =
// 38976 data symbols.
constexpr int kData = 203;

// A/P per transmission-mode code, as the receiver knows them.
constexpr int kActive[8] = {0, 1, 1, 2, 3, 5, 7, 1};
// Slots come in groups of kPeriod, of which the first kActive carry data. Code 3 has 2 of 3: 3 *
// 812 QPSK symbols hold 4872 code bits for 2 * 1624 = 3248 data bits, which is rate 2/3. Code 0
// has period 0, so codes are range-checked before dividing by it.
constexpr int kPeriod[8] = {0, 4, 2, 3, 4, 6, 8, 1};
// Decoder index per code: 0 is rate 1/2, and 1 to 4 are 2/3, 3/4, 5/6 and 7/8. BPSK and TC8PSK
// share the rate 1/2 decoder with the headers.
constexpr int kRate[8] = {0, 0, 0, 1, 2, 3, 4, 0};

const std::complex<float> kPoints[8] = {
    {0.70710677f, 0.70710677f}, {0.70710677f, -0.70710677f}, {-0.70710677f, 0.70710677f},
    {-0.70710677f, -0.70710677f}, {0.0f, 1.0f}, {1.0f, 0.0f}, {-1.0f, 0.0f}, {0.0f, -1.0f},
};
// Indexed by c2 c1 c0. Values v and v | 4 land on opposite points (0 on 1+0i, 4 on -1+0i), and
// neighbours on the circle differ in just one of c1 and c0.
constexpr int k8pskMap[8] = {5, 2, 0, 4, 6, 1, 3, 7};

int8_t soft_of(float llr)  // llr > 0 reads bit 1
{
    // Unit amplitude becomes 4, and magnitudes from 1.375 up saturate at 6.
    const float v = std::round(llr * 4.0f);
    return static_cast<int8_t>(std::clamp(v, -6.0f, 6.0f));
}

std::vector<uint8_t> dispersal(int n)
{
    std::vector<uint8_t> out(n);
    unsigned reg = 0x4A80;  // 100101010000000, first stage in bit 14
    for (int i = 0; i < n; ++i) {
        unsigned byte = 0;
        for (int b = 0; b < 8; ++b) {
            // The feedback bit is also the output bit, packed first bit highest, so the register's
            // starting content itself is not sent out.
            const unsigned bit = ((reg >> 1) ^ reg) & 1;  // stages 14 and 15
            reg = (reg >> 1) | (bit << 14);
            byte = byte << 1 | bit;
        }
        out[i] = static_cast<uint8_t>(byte);
    }
    return out;
}

// Reference convolutional encoder (K = 7, 171 and 133 octal), one output pair per bit.
struct RefConv {
    unsigned state = 0;  // last six inputs, newest in bit 0
    void step(int bit, int& x, int& y)
    {
        const unsigned w = (state << 1 | static_cast<unsigned>(bit)) & 0x7F;
        // The masks are 171 and 133 octal with their bits reversed, because the newest input sits
        // in bit 0 here. A 1 entering state 0 gives x = y = 1.
        x = __builtin_popcount(w & 0x4F) & 1;
        y = __builtin_popcount(w & 0x6D) & 1;
        state = w & 0x3F;
    }
};

// Reads the fields in order, highest bit first, and fills them even when it returns false. A true
// result means that the slots of codes 1 to 7 add up to 48, which keeps later slot and symbol
// indices within their arrays.
bool parse_tmcc(IsdbsRxTmcc& t, const uint8_t* info)
{
    int pos = 0;
    auto get = [&](int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i, ++pos)
            v = v << 1 | ((info[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    };
    t.change_order = static_cast<int>(get(5));
    int total = 0;
    for (int e = 0; e < 4; ++e) {
        t.codes[e] = static_cast<int>(get(4));
        t.counts[e] = static_cast<int>(get(6));
        if (t.codes[e] >= 1 && t.codes[e] <= 7)
            total += t.counts[e];
    }
    for (uint8_t& r : t.relative_ts)
        r = static_cast<uint8_t>(get(3));
    for (uint16_t& id : t.ts_ids)
        id = static_cast<uint16_t>(get(16));
    t.emergency = static_cast<int>(get(1));
    std::memcpy(t.bytes, info, 48);
    return total == 48;
}

// Hard bits of 96 header steps decoded without a known start.
std::array<uint8_t, 12> decode_header(const std::complex<float>* s)
{
    std::unique_ptr<viterbi_dec, decltype(&viterbi_end)> v(viterbi_init(0), &viterbi_end);
    std::vector<int8_t> soft(192);
    // BPSK sends bit 0 as a positive real part, so the sign is turned to suit soft_of. 192 code
    // bits at rate 1/2 give 96 bits, or 12 bytes: 2 of sync, 8 of TMCC and 2 of sync.
    for (int i = 0; i < 192; ++i)
        soft[i] = soft_of(-s[i].real());
    viterbi_set_start(v.get(), 0, 0, 0);
    std::vector<uint64_t> dec(96);
    viterbi_run(v.get(), dec.data(), soft.data(), 96, 0);
    std::array<uint8_t, 12> out{};
    viterbi_traceback(dec.data(), 96, 96, viterbi_best_state(v.get()), out.data());
    return out;
}

} // namespace

std::array<uint8_t, 511> IsdbsReceiver::pn9()
{
    std::array<uint8_t, 511> out{};
    // Nine-bit register that outputs its own feedback bit. The sequence repeats after 511 bits, so
    // callers take the index modulo 511 when they go beyond that.
    unsigned reg = 0x16F;
    for (uint8_t& b : out) {
        const unsigned bit = ((reg >> 8) ^ (reg >> 3)) & 1;
        b = static_cast<uint8_t>(bit);
        reg = ((reg << 1) | bit) & 0x1FF;
    }
    return out;
}

void IsdbsReceiver::add_frame(const std::complex<float>* symbols)
{
    m_symbols.insert(m_symbols.end(), symbols, symbols + kFrameSyms);
}

void IsdbsReceiver::add_packed_frame(const uint8_t* packed)
{
    // The high nibble is the earlier symbol. Both nibbles must be 0 to 7, the range of kPoints.
    for (int i = 0; i < kFrameSyms / 2; ++i) {
        m_symbols.push_back(kPoints[packed[i] >> 4]);
        m_symbols.push_back(kPoints[packed[i] & 15]);
    }
}

std::vector<IsdbsRxSuperframe> IsdbsReceiver::decode() const
{
    const int frames = static_cast<int>(m_symbols.size() / kFrameSyms);
    const int superframes = frames / 8;
    // One sequence covers a superframe of 8 * 48 * 204 = 78336 byte positions. Position 0 has no
    // sequence byte, hence the length less one and the shifted index in edisp.
    const std::vector<uint8_t> ed = dispersal(78336 - 1);
    auto edisp = [&](int i) { return i == 0 ? uint8_t{0} : ed[i - 1]; };
    const auto pn = pn9();
    std::unique_ptr<rs_codec, decltype(&rs_end)> rs(rs_init(8, 239, 0x11D, 0, 1), &rs_end);
    std::vector<IsdbsRxSuperframe> result(superframes);

    // Pass 1: the TMCC of each superframe from its headers alone.
    for (int sf = 0; sf < superframes; ++sf) {
        uint8_t tmcc[64];
        for (int k = 0; k < 8; ++k) {
            const auto h = decode_header(&m_symbols[(8 * sf + k) * size_t(kFrameSyms)]);
            const bool sync_ok = h[0] == 0x1B && h[1] == 0x95 &&
                                 (k == 0 ? h[10] == 0xA3 && h[11] == 0x40 : h[10] == 0x5C && h[11] == 0xBF);
            result[sf].header_errors += !sync_ok;
            // The sequence runs on through the sync bytes without being applied to them, so each
            // frame starts 12 positions further although only 8 bytes are used.
            for (int i = 0; i < 8; ++i)
                tmcc[8 * k + i] = h[2 + i] ^ edisp(12 * k + 1 + i);
        }
        IsdbsRxTmcc& t = result[sf].tmcc;
        // The 64 bytes are 48 of information and 16 of parity, corrected in place, so parsing has
        // to come after. parse_tmcc stands first in the next condition so that the fields are
        // filled even if this correction fails.
        const bool rs_ok = rs_decode(rs.get(), nullptr, tmcc, 64, 0, nullptr) >= 0;
        t.rs_ok = parse_tmcc(t, tmcc) && rs_ok;
    }

    // Pass 2: one trellis through every frame of the decoded superframes.
    std::unique_ptr<viterbi_dec, decltype(&viterbi_end)> vit[5] = {
        {viterbi_init(0), &viterbi_end}, {viterbi_init(1), &viterbi_end}, {viterbi_init(2), &viterbi_end},
        {viterbi_init(3), &viterbi_end}, {viterbi_init(4), &viterbi_end}};
    std::vector<uint64_t> decisions;
    viterbi_set_start(vit[0].get(), 0, 0, 60);
    int last = 0;
    auto run = [&](int rate, const std::vector<int8_t>& soft, int steps) {
        // The path metrics move to the decoder of the new rate, so the trellis continues across a
        // rate change instead of starting afresh.
        if (rate != last)
            std::memcpy(vit[rate]->metrics, vit[last]->metrics, 64);
        last = rate;
        const size_t at = decisions.size();
        decisions.resize(at + steps);
        viterbi_run(vit[rate].get(), decisions.data() + at, soft.data(), steps, 0);
    };
    std::vector<std::vector<std::complex<float>>> data_syms(8 * superframes);
    for (int f = 0; f < 8 * superframes; ++f) {
        const IsdbsRxTmcc& t = result[f / 8].tmcc;
        const std::complex<float>* s = &m_symbols[f * size_t(kFrameSyms)];
        std::vector<int8_t> soft(192);
        for (int i = 0; i < 192; ++i)
            soft[i] = soft_of(-s[i].real());
        run(0, soft, 96);
        // Data symbols without the bursts.
        std::vector<std::complex<float>>& d = data_syms[f];
        d.clear();
        for (int b = 0; b < 192; ++b) {
            const std::complex<float>* blk = s + 192 + 207 * b;
            d.insert(d.end(), blk, blk + kData);
            for (int k = 0; k < 4; ++k) {
                // Bit 1 is sent as a negative real part. The sequence starts again in every frame
                // and wraps inside it: block 127 ends at index 511, which reads pn[0].
                const int want = pn[(4 * b + k) % 511];
                result[f / 8].burst_errors += (blk[kData + k].real() < 0) != (want == 1);
            }
        }
        // Without a valid table only the 96 header steps enter the trellis. The walk over the
        // decoded bits makes the same choice, or bp would drift for all later frames.
        if (!t.rs_ok)
            continue;
        size_t at = 0;
        for (int e = 0; e < 4; ++e) {
            const int code = t.codes[e];
            if (code < 1 || code > 7)
                break;
            for (int g = 0; g < t.counts[e] / kPeriod[code]; ++g) {
                if (code == 1) {  // BPSK: 3248 code bits
                    soft.resize(3248);
                    for (int i = 0; i < 3248; ++i)
                        soft[i] = soft_of(-d[at + i].real());
                    at += 3248;
                    run(0, soft, 1624);
                } else if (code == 7) {  // TC8PSK: c1 c0 soft from the eight points
                    // Two soft bits per symbol for 812 steps at rate 1/2. c2 is not in the trellis
                    // and is settled after decoding.
                    soft.resize(1624);
                    for (int i = 0; i < 812; ++i) {
                        const std::complex<float> y = d[at + i];
                        float best[2][2] = {{1e9f, 1e9f}, {1e9f, 1e9f}};  // [bit][value]
                        for (int v = 0; v < 8; ++v) {
                            const float dist = std::norm(y - kPoints[k8pskMap[v]]);
                            for (int b = 0; b < 2; ++b) {
                                const int bit = (v >> (1 - b)) & 1;
                                best[b][bit] = std::min(best[b][bit], dist);
                            }
                        }
                        // Difference of squared distances to the nearest point with bit 0 and with
                        // bit 1. A clean symbol is 0.586 from its neighbour, so this gives 0.586 *
                        // 1.4 * 4 = 3.28, rounded to 3, with the sign of the bit.
                        soft[2 * i] = soft_of((best[0][0] - best[0][1]) * 1.4f);
                        soft[2 * i + 1] = soft_of((best[1][0] - best[1][1]) * 1.4f);
                    }
                    at += 812;
                    run(0, soft, 812);
                } else {  // QPSK
                    const int n = kPeriod[code] * 812;
                    soft.resize(2 * n);
                    for (int i = 0; i < n; ++i) {
                        // 0.707 * 1.41 is about 1, so a clean QPSK component gives the same soft
                        // value of 4 as BPSK.
                        soft[2 * i] = soft_of(-d[at + i].real() * 1.41f);
                        soft[2 * i + 1] = soft_of(-d[at + i].imag() * 1.41f);
                    }
                    at += n;
                    run(kRate[code], soft, kActive[code] * 1624);
                }
            }
        }
    }

    const int steps = static_cast<int>(decisions.size());
    std::vector<uint8_t> bits(steps / 8 + 1);
    viterbi_traceback(decisions.data(), steps, steps, viterbi_best_state(vit[last].get()), bits.data());

    // Frame streams back to slot payloads.
    size_t bp = 0;  // bit position in the decoded stream
    auto bit_at = [&](size_t i) { return (bits[i >> 3] >> (7 - (i & 7))) & 1; };
    // Re-encodes every decoded bit, headers included. The state depends on the last six bits only,
    // and TC8PSK slots need it right to find their point pair.
    RefConv conv;
    for (int sf = 0; sf < superframes; ++sf) {
        const IsdbsRxTmcc& t = result[sf].tmcc;
        static uint8_t payload[8][48][kData];
        // Payload bits are ORed in and the array is static, so bits of the previous superframe
        // would remain without this.
        std::memset(payload, 0, sizeof(payload));
        bool active[48] = {};
        for (int k = 0; k < 8; ++k) {
            int x, y;
            for (int i = 0; i < 96; ++i)  // keeps the reference coder's state in step
                conv.step(bit_at(bp++), x, y);
            if (!t.rs_ok)
                continue;
            const std::vector<std::complex<float>>& d = data_syms[8 * sf + k];
            size_t at = 0;
            int slot = 0;
            for (int e = 0; e < 4 && t.codes[e] >= 1 && t.codes[e] <= 7; ++e) {
                const int code = t.codes[e];
                for (int g = 0; g < t.counts[e] / kPeriod[code]; ++g, slot += kPeriod[code]) {
                    if (code == 7) {
                        // Second bits decoded; c2 is the nearer of the two points left.
                        uint8_t* pl = payload[k][slot];
                        active[slot] = true;
                        for (int i = 0; i < 812; ++i) {
                            const int second = bit_at(bp++);
                            conv.step(second, x, y);
                            // The re-encoded pair x y equals c1 c0 and leaves two opposite points,
                            // p0 for c2 = 0 and p1 for c2 = 1. The payload takes c2 first and then
                            // the decoded bit, 2 * 812 = 1624 bits or 203 bytes.
                            const std::complex<float> p0 = kPoints[k8pskMap[x << 1 | y]];
                            const std::complex<float> p1 = kPoints[k8pskMap[4 | x << 1 | y]];
                            const int c2 = std::norm(d[at + i] - p1) < std::norm(d[at + i] - p0);
                            pl[(2 * i) >> 3] |= static_cast<uint8_t>(c2 << (7 - ((2 * i) & 7)));
                            pl[(2 * i + 1) >> 3] |= static_cast<uint8_t>(second << (7 - ((2 * i + 1) & 7)));
                        }
                        at += 812;
                        continue;
                    }
                    for (int a = 0; a < kActive[code]; ++a) {
                        active[slot + a] = true;
                        for (int i = 0; i < 8 * kData; ++i) {
                            const int b = bit_at(bp++);
                            conv.step(b, x, y);
                            payload[k][slot + a][i >> 3] |= static_cast<uint8_t>(b << (7 - (i & 7)));
                        }
                    }
                    at += code == 1 ? 3248 : kPeriod[code] * 812;
                }
            }
        }
        if (!t.rs_ok)
            continue;
        // De-interleave, remove the dispersal and correct.
        for (int k = 0; k < 8; ++k) {
            for (int slot = 0; slot < 48; ++slot) {
                if (!active[slot])
                    continue;
                uint8_t pkt[204];
                pkt[0] = 0x47;
                for (int i = 0; i < kData; ++i) {
                    // Successive bytes of a packet lie 8 positions apart in a sequence of 8 * 203
                    // bytes that runs through the same slot of all eight frames. For k = 3 and i =
                    // 30, j = 243, which is byte 40 of frame 1.
                    const int j = 8 * i + k;  // sequence position of byte i + 1 of frame k
                    pkt[1 + i] = payload[j / kData][slot][j % kData] ^ edisp(k * 9792 + slot * 204 + 1 + i);
                }
                // A packet that cannot be corrected is counted but still stored, so the packet
                // order keeps matching frame and slot.
                if (rs_decode(rs.get(), nullptr, pkt, 204, 0, nullptr) < 0)
                    ++result[sf].rs_failures;
                std::array<uint8_t, 188> out;
                std::memcpy(out.data(), pkt, 188);
                result[sf].packets.push_back(out);
            }
        }
    }
    return result;
}

// Flattened: the distribution and the engine inline here rather than link to an unoptimised
// copy from a test source.
[[gnu::flatten]] void isdbs_add_noise(std::vector<std::complex<float>>& samples, float level, float sigma, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, sigma);
    for (auto& s : samples) {
        // Two declarators of one statement are evaluated in order, so the real part draws first.
        // Drawing both inside the constructor call would leave the order open.
        const float re = noise(rng), im = noise(rng);
        s = s / level + std::complex<float>(re, im);
    }
}

std::vector<std::complex<float>> isdbs_matched_filter(const std::vector<std::complex<float>>& x, size_t symbols)
{
    // Root raised cosine in symbol units.
    const double beta = 0.35;
    auto rrc = [&](double t) {
        const double pi = 3.14159265358979323846;
        // The general formula divides by zero at t = 0 and at |t| = 1 / (4 * beta), about 0.714,
        // so both points use their limits.
        if (std::fabs(t) < 1e-9)
            return 1.0 - beta + 4 * beta / pi;
        if (std::fabs(std::fabs(t) - 1 / (4 * beta)) < 1e-9)
            return beta / std::sqrt(2.0) *
                   ((1 + 2 / pi) * std::sin(pi / (4 * beta)) + (1 - 2 / pi) * std::cos(pi / (4 * beta)));
        return (std::sin(pi * t * (1 - beta)) + 4 * beta * t * std::cos(pi * t * (1 + beta))) /
               (pi * t * (1 - 16 * beta * beta * t * t));
    };
    const double sps = 4.0 / 3.0;
    const int span = 8;  // symbols each side
    auto sample = [&](double at) {  // filter output at sample position at
        std::complex<double> acc = 0;
        // Only samples within 8 symbols of the instant count, clipped to the input; positions past
        // either end contribute nothing.
        const int lo = std::max(0, static_cast<int>(std::ceil(at - span * sps)));
        const int hi = std::min(static_cast<int>(x.size()) - 1, static_cast<int>(std::floor(at + span * sps)));
        for (int n = lo; n <= hi; ++n)
            acc += std::complex<double>(x[n]) * rrc((at - n) / sps);
        return std::complex<float>(acc);
    };
    // Constant-modulus timing search over the first symbols.
    double best_delay = 0, best_cost = 1e30;
    const int probe = 600;
    for (double delay = 0; delay < sps; delay += 1.0 / 48) {
        double s1 = 0, s2 = 0;
        for (int k = 0; k < probe; ++k) {
            const double m = std::abs(sample(delay + sps * (k + 200)));
            s1 += m;
            s2 += m * m;
        }
        const double cost = s2 / probe - (s1 / probe) * (s1 / probe);
        // Variance of the magnitude over its squared mean, so the signal level does not matter. It
        // is smallest at the symbol instants, where every point has the same modulus.
        const double rel = cost / ((s1 / probe) * (s1 / probe) + 1e-12);
        if (rel < best_cost) {
            best_cost = rel;
            best_delay = delay;
        }
    }
    // Whole symbols of delay: correlation with the known burst symbols of frame 0.
    const auto pn = IsdbsReceiver::pn9();
    double best_corr = -1e30;
    // Kept apart because best_delay is overwritten while the loop still needs the fractional part.
    const double fraction = best_delay;
    for (int k = -48; k < 48; ++k) {
        double c = 0;
        for (int b = 0; b < 32; ++b)
            for (int i = 0; i < 4; ++i) {
                const double re = sample(fraction + sps * (k + 192 + 207 * b + 203 + i)).real();
                // Each symbol is weighted with its expected sign, so at the right shift all 128
                // terms add up.
                c += pn[4 * b + i] ? -re : re;
            }
        if (c > best_corr) {
            best_corr = c;
            best_delay = fraction + sps * k;
        }
    }
    std::vector<std::complex<float>> out(symbols);
    double mag = 0;
    for (size_t k = 0; k < symbols; ++k) {
        out[k] = sample(best_delay + sps * static_cast<double>(k));
        mag += std::abs(out[k]);
    }
    // Brings the mean magnitude to 1, the scale that soft_of and kPoints assume.
    const float g = static_cast<float>(symbols / mag);
    for (auto& v : out)
        v *= g;
    return out;
}
