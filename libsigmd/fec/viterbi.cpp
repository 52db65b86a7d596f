/*
 * Decodes a punctured convolutional code with 64 states from soft values, and counts channel bit
 * errors by encoding the result again and comparing signs. viterbi_init builds the branch cost and
 * comparison tables for one puncturing rate and picks the trellis kernels by CPU. A forward run
 * updates the path metrics and leaves one 64-bit decision word per step, which viterbi_traceback
 * follows backwards into bytes. viterbi_decode_block does this for one or two 204-byte packets,
 * using the known sync bytes to fix both ends of each trellis. The metrics are shared state in the
 * decoder, so viterbi_set_start must precede a run that starts afresh.
 */
#include "fec/viterbi.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/utils.h"
#include "fec/viterbi_kernels.h"

namespace {

constexpr int kPacketSteps = 1632;   // 204 bytes
// 203 payload bytes make 1624 steps, and six more fill the state with known bits. The last two
// steps of the sync byte would decide nothing.
constexpr int kDecodedSteps = 1630;  // payload and the first six bits of the next sync byte

// X in bit 1, Y in bit 0, of a 7-bit window whose bit 0 is the newest input bit.
constexpr std::array<uint8_t, 128> kOutputs = [] {
    std::array<uint8_t, 128> t{};
    for (unsigned w = 0; w < 128; ++w)
        t[w] = static_cast<uint8_t>(((std::popcount(w & DVB_CONV_TAPS_X) & 1) << 1) |
                                    (std::popcount(w & DVB_CONV_TAPS_Y) & 1));
    return t;
}();

constexpr std::array<uint8_t, 256> kPopcount = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i)
        t[i] = static_cast<uint8_t>(std::popcount(i));
    return t;
}();

// The baseline has no popcount instruction.
int popcount16(unsigned v)
{
    return kPopcount[v & 0xFF] + kPopcount[(v >> 8) & 0xFF];
}

// Code bits of 4 steps from a state: X0 Y0 .. X3 Y3, X0 in bit 7.
constexpr std::array<std::array<uint8_t, 16>, 64> kNibbleCode = [] {
    std::array<std::array<uint8_t, 16>, 64> t{};
    for (unsigned state = 0; state < 64; ++state)
        for (unsigned nibble = 0; nibble < 16; ++nibble) {
            unsigned w = state, code = 0;
            for (int b = 3; b >= 0; --b) {
                // The state is the six newest input bits, so shifting one in gives the 7-bit
                // window. The mask drops the bit that has become too old.
                w = ((w << 1) | ((nibble >> b) & 1u)) & 0x7F;
                code = code << 2 | kOutputs[w];
            }
            t[state][nibble] = static_cast<uint8_t>(code);
        }
    return t;
}();

// Code bits of 8 steps from a state: X0 Y0 X1 Y1 ... X7 Y7, X0 in bit 15. Made of two
// nibbles, which keeps the compile-time evaluation short.
constexpr std::array<std::array<uint16_t, 256>, 64> kByteCode = [] {
    std::array<std::array<uint16_t, 256>, 64> t{};
    for (unsigned state = 0; state < 64; ++state)
        for (unsigned byte = 0; byte < 256; ++byte) {
            // After four steps the state holds the two newest bits of the old state above the four
            // new ones, which selects the row for the low nibble.
            const unsigned high = byte >> 4, next = ((state << 4) | high) & 63;
            t[state][byte] = static_cast<uint16_t>(kNibbleCode[state][high] << 8 | kNibbleCode[next][byte & 15]);
        }
    return t;
}();

// Cost of assuming a code bit for a soft value, where positive means 1. For v = 4, bit 0 costs 8
// and bit 1 costs 0; v = 0 costs nothing either way, so it favours neither bit.
int cost(int v, int bit)
{
    return bit == 0 ? 2 * std::max(v, 0) : 2 * std::max(-v, 0);
}

// Portable add-compare-select kernel plugged into viterbi_run_t. It works on its own copy of the
// metrics, so results reach the decoder only through store.
struct AcsPlain {
    uint8_t m[64];

    explicit AcsPlain(const uint8_t* metrics) { std::memcpy(m, metrics, sizeof m); }

    // Saturates at 255, since a wrapped sum would make a bad path look like the best one.
    static uint8_t add(uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::min(a + b, 255)); }

    uint64_t step(const uint8_t* row)
    {
        uint8_t n[64];
        uint64_t word = 0;
        // States j and j + 32 differ only in their oldest bit and both lead to 2j (input 0) and 2j
        // + 1 (input 1). Flipping the oldest or the newest bit inverts both outputs, so two costs,
        // row[j] and row[32 + j], serve all four branches.
        for (int j = 0; j < 32; ++j) {
            const uint8_t a = add(m[j], row[j]), b = add(m[j + 32], row[32 + j]);
            const uint8_t c = add(m[j], row[32 + j]), d = add(m[j + 32], row[j]);
            n[2 * j] = std::min(a, b);
            n[2 * j + 1] = std::min(c, d);
            // Decision bits are not in state order, and viterbi_decision_bit must use the same
            // layout. For j = 17, state 34 goes to bit 33 and state 35 to bit 49.
            const int bit = (j & 16) << 1 | (j & 15);
            // A set bit means the survivor came from j + 32; ties go there too.
            word |= static_cast<uint64_t>(b <= a) << bit | static_cast<uint64_t>(d <= c) << (bit + 16);
        }
        std::memcpy(m, n, sizeof m);
        return word;
    }

    // Only differences between metrics matter, so taking the smallest off all of them changes no
    // decision and keeps the sums away from saturation.
    void normalize()
    {
        const uint8_t low = *std::min_element(m, m + 64);
        for (uint8_t& x : m)
            x = static_cast<uint8_t>(x - low);
    }

    void store(uint8_t* metrics) const { std::memcpy(metrics, m, sizeof m); }
};

} // namespace

namespace sigmd_detail {

int viterbi_run_plain(viterbi_dec* v, uint64_t* decisions, const int8_t* soft, int steps, int phase)
{
    return viterbi_run_t<AcsPlain>(v, decisions, soft, steps, phase);
}

}  // namespace sigmd_detail

viterbi_dec* viterbi_init(int rate_index)
{
    if (rate_index < 0 || rate_index > 4)
        return nullptr;
    auto* v = static_cast<viterbi_dec*>(sigmd_mallocz(sizeof(viterbi_dec)));
    if (!v)
        return nullptr;
    using namespace sigmd_detail;
    v->costs = static_cast<uint8_t*>(sigmd_malloc(VITERBI_VALUES * VITERBI_VALUES * VITERBI_ROW));
    if (!v->costs) {
        viterbi_end(v);
        return nullptr;
    }
    const dvb_puncture& p = dvb_puncture_table[rate_index];
    v->rate_index = rate_index;
    v->period = p.period;
    v->coded_bits = p.coded_bits;
    v->x_mask = p.x_mask;
    v->y_mask = p.y_mask;
    v->run = (sigmd_get_cpu_flags() & SIGMD_CPU_SSE2) ? viterbi_run_sse2 : viterbi_run_plain;
    // Null here makes viterbi_decode_block run the packets one after the other.
    v->run_pair = (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2) ? viterbi_run_pair_avx2 : nullptr;
    // per starting phase of a byte: which of its 16 code bits are sent, compressed
    for (int q = 0; q < p.period; ++q) {
        unsigned mask = 0;
        for (int step = 0; step < 8; ++step) {
            const int phase = (q + step) % p.period;
            // Puncturing masks hold phase 0 in their highest used bit. The result has the layout
            // of kByteCode, with X of the first step in bit 15.
            mask = mask << 2 | ((p.x_mask >> (p.period - 1 - phase)) & 1u) << 1 | ((p.y_mask >> (p.period - 1 - phase)) & 1u);
        }
        viterbi_dec::Sent& sent = v->sent[q];
        sent.next = static_cast<uint8_t>((q + 8) % p.period);
        for (int half = 0; half < 2; ++half) {
            const unsigned m = (mask >> (8 - 8 * half)) & 0xFF;
            (half ? sent.low_count : sent.high_count) = static_cast<uint8_t>(std::popcount(m));
            // Packs the code bits selected by m together, keeping their order. With m = 11010000
            // and code = 10110000 the kept bits are 1, 0, 1, which gives 5.
            for (unsigned code = 0; code < 256; ++code) {
                unsigned c = 0;
                for (int b = 7; b >= 0; --b)
                    if ((m >> b) & 1)
                        c = c << 1 | ((code >> b) & 1u);
                v->compress[q][half][code] = static_cast<uint8_t>(c);
            }
        }
    }
    for (int xi = 0; xi < VITERBI_VALUES; ++xi)
        for (int yi = 0; yi < VITERBI_VALUES; ++yi) {
            uint8_t* row = v->costs + (xi * VITERBI_VALUES + yi) * VITERBI_ROW;
            for (int j = 0; j < 32; ++j) {
                // Output of state j with input 0, the window being j shifted left by one.
                const unsigned out = kOutputs[static_cast<unsigned>(j) << 1];
                const int ox = out >> 1, oy = out & 1;
                // Indices are soft values plus 6. For x = 6, y = -6 an expected pair 0,1 costs 12
                // + 12 = 24 and the pair 1,0 costs 0.
                row[j] = static_cast<uint8_t>(cost(xi - 6, ox) + cost(yi - 6, oy));
                row[32 + j] = static_cast<uint8_t>(cost(xi - 6, !ox) + cost(yi - 6, !oy));
            }
        }
    return v;
}

void viterbi_end(viterbi_dec* v)
{
    if (!v)
        return;
    sigmd_free(v->costs);
    sigmd_free(v);
}

// Number of soft values that the given steps consume from a phase in 0 .. period - 1. With period
// 3, phase 1 and 8 steps, phase 0 comes up at steps 2 and 5, so the result is 8 + 2 = 10.
int viterbi_punct_len(const viterbi_dec* v, int steps, int phase)
{
    if (steps <= 0)
        return 0;
    // one value a step, and a second at every step that starts a period
    const int first = (v->period - phase) % v->period;
    return steps + (steps > first ? 1 + (steps - 1 - first) / v->period : 0);
}

// Lower metrics are better: a start below other favours the given state without ruling out the
// rest. Only the low six bits of state count, so a whole preceding byte can be passed.
void viterbi_set_start(viterbi_dec* v, int state, int start, int other)
{
    std::memset(v->metrics, other, sizeof v->metrics);
    v->metrics[state & 63] = static_cast<uint8_t>(start);
}

// The lowest-numbered state wins a tie.
int viterbi_best_state(const viterbi_dec* v)
{
    return static_cast<int>(std::min_element(v->metrics, v->metrics + 64) - v->metrics);
}

int viterbi_run(viterbi_dec* v, uint64_t* decisions, const int8_t* soft, int steps, int phase)
{
    return v->run(v, decisions, soft, steps, phase);
}

// Walks back from the state reached after step end - 1 and returns the state before the earliest
// step visited. With out set, only steps / 8 whole bytes are walked and written, last byte first;
// with null it only moves the state.
int viterbi_traceback(const uint64_t* decisions, int end, int steps, int state, uint8_t* out)
{
    using sigmd_detail::viterbi_decision_bit;
    unsigned s = static_cast<unsigned>(state) & 63;
    int t = end - 1;
    if (!out) {
        for (int i = 0; i < steps; ++i, --t)
            s = (s >> 1) | static_cast<unsigned>(((decisions[t] >> viterbi_decision_bit(s)) & 1) << 5);
        return static_cast<int>(s);
    }
    for (int byte = steps / 8 - 1; byte >= 0; --byte) {
        unsigned b = 0;
        for (int i = 0; i < 8; ++i, --t) {
            // The lowest state bit is the input of step t, so the latest step of a byte lands in
            // bit 0. The decision then restores the oldest bit, which the forward step had shifted
            // out.
            b |= (s & 1) << i;
            s = (s >> 1) | static_cast<unsigned>(((decisions[t] >> viterbi_decision_bit(s)) & 1) << 5);
        }
        out[byte] = static_cast<uint8_t>(b);
    }
    return static_cast<int>(s);
}

// State is the encoder state before the first byte; its low six bits suffice, so the preceding
// byte will do. A soft value of zero reads as 1, like a positive one.
int viterbi_count_errors(const viterbi_dec* v, const uint8_t* bytes, int n_bytes, int state, const int8_t* soft,
                         int phase)
{
    // Per chunk: the signs of its soft values as bits; then per byte its sent code bits,
    // compressed to transmission order, compared in one go.
    constexpr int kChunk = 128;  // bytes: at most 2048 values
    // The spare words keep the read of signs[word + 1] inside the array at the end of a full
    // chunk.
    uint64_t signs[2 * kChunk * 8 / 64 + 2];
    int errors = 0, q = phase;
    unsigned s = static_cast<unsigned>(state) & 63;
    for (int first = 0; first < n_bytes; first += kChunk) {
        const int count = std::min(kChunk, n_bytes - first);
        const int values = viterbi_punct_len(v, 8 * count, q);
        std::memset(signs, 0, sizeof signs);
        for (int i = 0; i < values; i += 8) {
            // eight values at a time: the clear sign bits gathered into a byte, first
            // value in its top bit
            uint64_t x = ~0ull;
            // Bytes not overwritten in a short last group stay all ones and yield zero bits.
            std::memcpy(&x, soft + i, static_cast<size_t>(std::min(8, values - i)));
            const uint64_t byte = (((~x & 0x8080808080808080ull) >> 7) * 0x8040201008040201ull) >> 56;
            signs[i >> 6] |= byte << (56 - (i & 63));
        }
        soft += values;
        int pos = 0;
        for (int i = first; i < first + count; ++i) {
            const unsigned code = kByteCode[s][bytes[i]];
            // Eight steps replace the whole state, so it is simply the last six bits of the byte.
            s = bytes[i] & 63u;
            const viterbi_dec::Sent& sent = v->sent[q];
            const unsigned expected =
                static_cast<unsigned>(v->compress[q][0][code >> 8]) << sent.low_count | v->compress[q][1][code & 0xFF];
            const int n = sent.high_count + sent.low_count;
            const int word = pos >> 6, bit = pos & 63;
            // Takes the next n sign bits from the top of a 64-bit window, which may straddle two
            // words.
            uint64_t window = signs[word] << bit;
            if (bit)
                window |= signs[word + 1] >> (64 - bit);
            errors += popcount16(expected ^ static_cast<unsigned>(window >> (64 - n)));
            pos += n;
            q = sent.next;
        }
    }
    return errors;
}

// The caller has the sync bytes in place at area[0], area[204] and, for two packets, area[408];
// the payloads between them are written. Decisions needs 1630 words per packet.
void viterbi_decode_block(viterbi_dec* v, uint8_t* area, const int8_t* soft, int n_soft, int* phase_inout,
                          int n_packets, uint64_t* decisions, int* bits_out, int* errors_out, int rate_index)
{
    sigmd_assert(rate_index == v->rate_index && (n_packets == 1 || n_packets == 2));
    int phase = *phase_inout;
    int offset[2], start_phase[2];
    int used = 0;
    for (int k = 0; k < n_packets; ++k) {
        offset[k] = used;
        start_phase[k] = phase;
        // Offsets advance by all 1632 steps although 1630 are decoded, because the next packet's
        // values begin after the full sync byte.
        used += viterbi_punct_len(v, kPacketSteps, phase);
        sigmd_assert(used <= n_soft);
        phase = (phase + kPacketSteps) % v->period;
    }
    if (n_packets == 2 && v->run_pair) {
        // both packets' trellises in one pass; the metrics end as the second left them
        uint8_t metrics[2][64];
        for (int k = 0; k < 2; ++k) {
            viterbi_set_start(v, area[204 * k], 0, 64);
            std::memcpy(metrics[k], v->metrics, sizeof v->metrics);
        }
        uint64_t* const runs[2] = {decisions, decisions + kDecodedSteps};
        const int8_t* const from[2] = {soft + offset[0], soft + offset[1]};
        v->run_pair(v, metrics, runs, from, kDecodedSteps, start_phase);
        std::memcpy(v->metrics, metrics[1], sizeof v->metrics);
    } else {
        for (int k = 0; k < n_packets; ++k) {
            viterbi_set_start(v, area[204 * k], 0, 64);
            viterbi_run(v, decisions + kDecodedSteps * k, soft + offset[k], kDecodedSteps, start_phase[k]);
        }
    }
    // the six decided bits of each next sync byte are known: start behind them
    unsigned state[2];
    // The top six bits of the next sync byte are the exact final state. Six steps back from it
    // lies the state after the last payload bit.
    for (int k = 0; k < n_packets; ++k)
        state[k] = static_cast<unsigned>(
            viterbi_traceback(decisions + kDecodedSteps * k, kDecodedSteps, 6, area[204 * (k + 1)] >> 2, nullptr));
    if (n_packets == 1) {
        viterbi_traceback(decisions, kDecodedSteps - 6, kDecodedSteps - 6, static_cast<int>(state[0]), area + 1);
    } else {
        // two independent chains side by side: each step waits on its own previous one
        const uint64_t* d0 = decisions;
        const uint64_t* d1 = decisions + kDecodedSteps;
        unsigned s0 = state[0], s1 = state[1];
        // Step 1623, the last payload bit, as in the single-packet call above.
        int t = kDecodedSteps - 7;
        for (int byte = 202; byte >= 0; --byte) {
            unsigned b0 = 0, b1 = 0;
            for (int i = 0; i < 8; ++i, --t) {
                b0 |= (s0 & 1) << i;
                b1 |= (s1 & 1) << i;
                s0 = (s0 >> 1) | static_cast<unsigned>(((d0[t] >> sigmd_detail::viterbi_decision_bit(s0)) & 1) << 5);
                s1 = (s1 >> 1) | static_cast<unsigned>(((d1[t] >> sigmd_detail::viterbi_decision_bit(s1)) & 1) << 5);
            }
            area[1 + byte] = static_cast<uint8_t>(b0);
            area[205 + byte] = static_cast<uint8_t>(b1);
        }
    }
    int errors = 0;
    // Covers 204 bytes, so the following sync byte is compared as well.
    for (int k = 0; k < n_packets; ++k)
        errors += viterbi_count_errors(v, area + 204 * k + 1, 204, area[204 * k], soft + offset[k], start_phase[k]);
    *phase_inout = phase;
    *bits_out = n_soft;
    *errors_out = errors;
}

// Brings values into the range the cost table is indexed with; -9 becomes -6, index 0. Signs stay
// as they are, so error counts do not change.
void soft_bits_clamp(int8_t* values, int n)
{
    for (int i = 0; i < n; ++i)
        values[i] = static_cast<int8_t>(std::clamp<int>(values[i], -6, 6));
}
