/*
 * Decodes punctured soft bits in four steps: dab_conv_decode spreads them to four per trellis step
 * with zeros for the unsent ones, the selected add-compare-select routine records one decision
 * word per step, a traceback from state 0 rebuilds the bytes, and an optional re-encoding counts
 * bit errors. dab_viterbi_init prepares the tables and buffers for a largest profile. Each decode
 * overwrites the decoder's buffers, so one decoder serves one call at a time.
 */
#include "dab/dab_viterbi.h"

#include <cstring>

#include "core/owned.h"
#include "core/utils.h"

namespace {

// Window bit 0 is the newest input bit; see dab_coding.cpp.
constexpr unsigned kDabViterbiTaps[4] = {0x6D, 0x4F, 0x53, 0x6D};
// Order in which a growing mask adds bits to the always sent x0 of four input bits: entry / 4 is
// the input bit, entry % 4 the code bit. Mask 2 adds entries 1 and 9, so input bits 0 and 2 send
// two bits, 1 and 3 send one.
constexpr int kDabViterbiExtra[12] = {1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15};

// Soft bits input bit j (0..3) of a nibble sends under mask t.
int sent(int t, int j)
{
    int n = 1;
    for (int e = 0; e < t; ++e)
        n += kDabViterbiExtra[e] / 4 == j;
    return n;
}

}  // namespace

namespace sigmd_detail {

// Every tap includes the newest and the oldest bit, so the branches into states 2j and
// 2j + 1 from states j and j + 32 carry the cost c_j of the branch j -> 2j or its
// negation: a butterfly.
void dab_acs_plain(const dab_viterbi* v, int16_t* metrics, uint64_t* decisions, const int8_t* soft, int steps)
{
    for (int step = 0; step < steps; ++step, soft += 4) {
        int16_t next[64];
        uint64_t d = 0;
        for (int j = 0; j < 32; ++j) {
            int c = 0;
            // Low cost is good: a code bit 0 has sign +1 and its soft bit is negative when
            // received well.
            for (int x = 0; x < 4; ++x)
                c += v->signs[x][j] * soft[x];
            const int a = metrics[j], b = metrics[j + 32];
            const int e0 = a + c, e1 = b - c;  // into 2j
            const int o0 = a - c, o1 = b + c;  // into 2j + 1
            next[2 * j] = static_cast<int16_t>(e1 <= e0 ? e1 : e0);
            next[2 * j + 1] = static_cast<int16_t>(o1 <= o0 ? o1 : o0);
            d |= uint64_t(e1 <= e0) << j | uint64_t(o1 <= o0) << (32 + j);
        }
        // keep the metrics near 0
        const int16_t base = next[0];
        for (int s = 0; s < 64; ++s)
            metrics[s] = static_cast<int16_t>(next[s] - base);
        decisions[step] = d;
    }
}

}  // namespace sigmd_detail

dab_viterbi* dab_viterbi_init(int max_entries)
{
    sigmd::Made<dab_viterbi> owner(sigmd::Make<dab_viterbi>());
    dab_viterbi* v = owner.get();
    if (!v || max_entries < 1)
        return nullptr;
    // 32 input bits per entry and 6 tail steps.
    v->max_steps = 32 * max_entries + 6;
    v->decisions.reset(static_cast<uint64_t*>(sigmd_malloc(sizeof(uint64_t) * static_cast<size_t>(v->max_steps))));
    v->expanded.reset(static_cast<int8_t*>(sigmd_malloc(4 * static_cast<size_t>(v->max_steps))));
    v->recoded.reset(static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(max_entries) * 128 + 12)));
    if (!v->decisions || !v->expanded || !v->recoded)
        return nullptr;
    // An odd PI gives its extra bit to the first nibble: PI 15 uses masks 8 and 7, which makes 12
    // + 11 = 23 soft bits per byte.
    for (int pi = 1; pi <= 24; ++pi)
        for (int j = 0; j < 8; ++j)
            v->counts[pi][j] = static_cast<uint8_t>(sent(j < 4 ? pi / 2 + (pi & 1) : pi / 2, j & 3));
    // The window is the state shifted up with input 0 below it. For j = 1 it is 2: 0x6D misses
    // that bit and gives 1, 0x4F has it and gives -1.
    for (int j = 0; j < 32; ++j)
        for (int x = 0; x < 4; ++x)
            v->signs[x][j] = static_cast<int16_t>(__builtin_parity((2u * j) & kDabViterbiTaps[x]) ? -1 : 1);
    v->acs = (sigmd_get_cpu_flags() & SIGMD_CPU_SSE2) ? sigmd_detail::dab_acs_sse2 : sigmd_detail::dab_acs_plain;
    dab_conv_enc_tables(&v->enc);
    return owner.release();
}

void dab_viterbi_end(dab_viterbi* v)
{
    sigmd::Destroy(v);
}

// soft must hold all bits the profile and its 12-bit tail consume. A count that is out of range
// returns 0 and leaves out untouched.
int dab_conv_decode(dab_viterbi* v, uint8_t* out, const int8_t* soft, const uint8_t* pi, int count, uint64_t* bits)
{
    if (count < 1 || 32 * count + 6 > v->max_steps)
        return 0;
    // four soft bits per step, zero where the puncturing sent none
    const int8_t* p = soft;
    int8_t* e = v->expanded.get();
    for (int k = 0; k < count; ++k) {
        // An index outside 1..24 is read as 1, which keeps the lookup within the filled rows.
        const uint8_t* c = v->counts[pi[k] >= 1 && pi[k] <= 24 ? pi[k] : 1];
        for (int q = 0; q < 32; ++q, e += 4) {
            const int n = c[q & 7];
            // The sent bits of a step are the first n of x0..x3, because the puncturing order adds
            // x1, x2 and x3 in turn.
            for (int x = 0; x < 4; ++x)
                e[x] = x < n ? p[x] : 0;
            p += n;
        }
    }
    for (int t = 0; t < 6; ++t, e += 4, p += 2) {
        e[0] = p[0];
        e[1] = p[1];
        e[2] = e[3] = 0;
    }
    const int steps = 32 * count + 6;
    alignas(16) int16_t metrics[64];
    // The encoder starts in state 0. Six steps reach any state at a cost of at most 6 x 12 = 72,
    // so a path from another start cannot win against 4096.
    for (int s = 0; s < 64; ++s)
        metrics[s] = s ? 4096 : 0;
    v->acs(v, metrics, v->decisions.get(), v->expanded.get(), steps);
    // traceback from state 0 through the tail
    int state = 0;
    const int data_steps = 32 * count;
    std::memset(out, 0, static_cast<size_t>(count) * 4);
    for (int s = steps - 1; s >= 0; --s) {
        if (s < data_steps && (state & 1))
            out[s >> 3] |= static_cast<uint8_t>(0x80 >> (s & 7));
        // Bit 0 of the state is the step's input bit, the rest is j. State 5 has j = 2 and looks
        // at decision bit 34; if that is set, the state before was 2 + 32 = 34.
        const int bit = static_cast<int>((v->decisions[s] >> ((state >> 1) + 32 * (state & 1))) & 1);
        state = (state >> 1) | bit << 5;
    }
    const int used = static_cast<int>(p - soft);
    if (bits) {
        const int n = dab_conv_encode(&v->enc, v->recoded.get(), out, pi, count);
        int errors = 0;
        // Erasures made here are not compared, since recoded holds just the sent bits; a received
        // 0 counts as a 1.
        for (int i = 0; i < n && i < used; ++i)
            errors += (soft[i] >= 0) != (v->recoded[i] != 0);
        bits[0] += static_cast<uint64_t>(used);
        bits[1] += static_cast<uint64_t>(errors);
    }
    return used;
}
