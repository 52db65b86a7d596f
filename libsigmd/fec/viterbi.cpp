#include "fec/viterbi.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/utils.h"
#include "fec/viterbi_kernels.h"

namespace {

constexpr int kPacketSteps = 1632;   // 204 bytes
constexpr int kDecodedSteps = 1630;  // payload and the first six bits of the next sync byte

// X in bit 1, Y in bit 0, of a 7-bit window whose bit 0 is the newest input bit.
constexpr std::array<uint8_t, 128> kOutputs = [] {
    std::array<uint8_t, 128> t{};
    for (unsigned w = 0; w < 128; ++w)
        t[w] = static_cast<uint8_t>(((std::popcount(w & DVB_CONV_TAPS_X) & 1) << 1) |
                                    (std::popcount(w & DVB_CONV_TAPS_Y) & 1));
    return t;
}();

int cost(int v, int bit)
{
    return bit == 0 ? 2 * std::max(v, 0) : 2 * std::max(-v, 0);
}

struct AcsPlain {
    uint8_t m[64];

    explicit AcsPlain(const uint8_t* metrics) { std::memcpy(m, metrics, sizeof m); }

    static uint8_t add(uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::min(a + b, 255)); }

    uint64_t step(const uint8_t* row)
    {
        uint8_t n[64];
        uint64_t word = 0;
        for (int j = 0; j < 32; ++j) {
            const uint8_t a = add(m[j], row[j]), b = add(m[j + 32], row[32 + j]);
            const uint8_t c = add(m[j], row[32 + j]), d = add(m[j + 32], row[j]);
            n[2 * j] = std::min(a, b);
            n[2 * j + 1] = std::min(c, d);
            word |= static_cast<uint64_t>(b <= a) << (2 * j) | static_cast<uint64_t>(d <= c) << (2 * j + 1);
        }
        std::memcpy(m, n, sizeof m);
        return word;
    }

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
    for (int xi = 0; xi < VITERBI_VALUES; ++xi)
        for (int yi = 0; yi < VITERBI_VALUES; ++yi) {
            uint8_t* row = v->costs + (xi * VITERBI_VALUES + yi) * VITERBI_ROW;
            for (int j = 0; j < 32; ++j) {
                const unsigned out = kOutputs[static_cast<unsigned>(j) << 1];
                const int ox = out >> 1, oy = out & 1;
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

int viterbi_punct_len(const viterbi_dec* v, int steps, int phase)
{
    if (steps <= 0)
        return 0;
    // one value a step, and a second at every step that starts a period
    const int first = (v->period - phase) % v->period;
    return steps + (steps > first ? 1 + (steps - 1 - first) / v->period : 0);
}

void viterbi_set_start(viterbi_dec* v, int state, int start, int other)
{
    std::memset(v->metrics, other, sizeof v->metrics);
    v->metrics[state & 63] = static_cast<uint8_t>(start);
}

int viterbi_best_state(const viterbi_dec* v)
{
    return static_cast<int>(std::min_element(v->metrics, v->metrics + 64) - v->metrics);
}

int viterbi_run(viterbi_dec* v, uint64_t* decisions, const int8_t* soft, int steps, int phase)
{
    return v->run(v, decisions, soft, steps, phase);
}

int viterbi_traceback(const uint64_t* decisions, int end, int steps, int state, uint8_t* out)
{
    unsigned s = static_cast<unsigned>(state) & 63;
    int t = end - 1;
    if (!out) {
        for (int i = 0; i < steps; ++i, --t)
            s = (s >> 1) | static_cast<unsigned>(((decisions[t] >> s) & 1) << 5);
        return static_cast<int>(s);
    }
    for (int byte = steps / 8 - 1; byte >= 0; --byte) {
        unsigned b = 0;
        for (int i = 0; i < 8; ++i, --t) {
            b |= (s & 1) << i;
            s = (s >> 1) | static_cast<unsigned>(((decisions[t] >> s) & 1) << 5);
        }
        out[byte] = static_cast<uint8_t>(b);
    }
    return static_cast<int>(s);
}

int viterbi_count_errors(const viterbi_dec* v, const uint8_t* bytes, int n_bytes, int state, const int8_t* soft,
                         int phase)
{
    uint8_t sends[7];
    for (int q = 0; q < v->period; ++q)
        sends[q] = static_cast<uint8_t>(((v->x_mask >> (v->period - 1 - q)) & 1) << 1 |
                                        ((v->y_mask >> (v->period - 1 - q)) & 1));
    int errors = 0;
    unsigned w = static_cast<unsigned>(state) & 63;
    int q = phase;
    for (int i = 0; i < n_bytes; ++i)
        for (int b = 7; b >= 0; --b) {
            w = ((w << 1) | ((bytes[i] >> b) & 1u)) & 0x7F;
            const unsigned out = kOutputs[w];
            if (sends[q] & 2)
                errors += (*soft++ >= 0) != static_cast<int>(out >> 1);
            if (sends[q] & 1)
                errors += (*soft++ >= 0) != static_cast<int>(out & 1);
            q = q + 1 == v->period ? 0 : q + 1;
        }
    return errors;
}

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
        used += viterbi_punct_len(v, kPacketSteps, phase);
        sigmd_assert(used <= n_soft);
        viterbi_set_start(v, area[204 * k], 0, 64);
        viterbi_run(v, decisions + kDecodedSteps * k, soft + offset[k], kDecodedSteps, phase);
        phase = (phase + kPacketSteps) % v->period;
    }
    int errors = 0;
    for (int k = 0; k < n_packets; ++k) {
        const uint64_t* dec = decisions + kDecodedSteps * k;
        // the six decided bits of the next sync byte are known; start behind them
        const int state = viterbi_traceback(dec, kDecodedSteps, 6, area[204 * (k + 1)] >> 2, nullptr);
        viterbi_traceback(dec, kDecodedSteps - 6, kDecodedSteps - 6, state, area + 204 * k + 1);
        errors += viterbi_count_errors(v, area + 204 * k + 1, 204, area[204 * k], soft + offset[k], start_phase[k]);
    }
    *phase_inout = phase;
    *bits_out = n_soft;
    *errors_out = errors;
}

void soft_bits_clamp(int8_t* values, int n)
{
    for (int i = 0; i < n; ++i)
        values[i] = static_cast<int8_t>(std::clamp<int>(values[i], -6, 6));
}
