#include "dab/dab_viterbi.h"

#include <climits>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"

namespace {

// Window bit 0 is the newest input bit; see dab_coding.cpp.
constexpr unsigned kTaps[4] = {0x6D, 0x4F, 0x53, 0x6D};
constexpr int kExtra[12] = {1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15};

// Soft bits input bit j (0..3) of a nibble sends under mask t.
int sent(int t, int j)
{
    int n = 1;
    for (int e = 0; e < t; ++e)
        n += kExtra[e] / 4 == j;
    return n;
}

}  // namespace

dab_viterbi* dab_viterbi_init(int max_entries)
{
    sigmd::COwned<dab_viterbi, &dab_viterbi_end> owner(static_cast<dab_viterbi*>(sigmd_mallocz(sizeof(dab_viterbi))));
    dab_viterbi* v = owner.get();
    if (!v || max_entries < 1)
        return nullptr;
    v->max_steps = 32 * max_entries + 6;
    v->decisions = static_cast<uint64_t*>(sigmd_malloc(sizeof(uint64_t) * static_cast<size_t>(v->max_steps)));
    v->recoded = static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(max_entries) * 128 + 12));
    if (!v->decisions || !v->recoded)
        return nullptr;
    for (int pi = 1; pi <= 24; ++pi)
        for (int j = 0; j < 8; ++j)
            v->counts[pi][j] = static_cast<uint8_t>(sent(j < 4 ? pi / 2 + (pi & 1) : pi / 2, j & 3));
    for (unsigned w = 0; w < 128; ++w) {
        unsigned o = 0;
        for (unsigned t : kTaps)
            o = o << 1 | static_cast<unsigned>(__builtin_parity(w & t));
        v->outputs[w] = static_cast<uint8_t>(o);
    }
    dab_conv_enc_tables(&v->enc);
    return owner.release();
}

void dab_viterbi_end(dab_viterbi* v)
{
    if (!v)
        return;
    sigmd_free(v->decisions);
    sigmd_free(v->recoded);
    sigmd_free(v);
}

namespace {

// One add-compare-select step consuming c soft bits (x0 first).
void acs(const dab_viterbi* v, int32_t* metrics, uint64_t* decision, const int8_t* soft, int c)
{
    int32_t cost[16];
    for (int o = 0; o < 16; ++o) {
        int32_t sum = 0;
        for (int x = 0; x < c; ++x)
            sum += ((o >> (3 - x)) & 1) ? -soft[x] : soft[x];
        cost[o] = sum;
    }
    int32_t next[64];
    uint64_t d = 0;
    for (int ns = 0; ns < 64; ++ns) {
        const int b = ns & 1;
        const int p0 = ns >> 1, p1 = (ns >> 1) | 32;
        const int32_t m0 = metrics[p0] + cost[v->outputs[(p0 << 1 | b) & 0x7F]];
        const int32_t m1 = metrics[p1] + cost[v->outputs[(p1 << 1 | b) & 0x7F]];
        if (m1 <= m0) {
            next[ns] = m1;
            d |= uint64_t{1} << ns;
        } else {
            next[ns] = m0;
        }
    }
    int32_t low = INT32_MAX;
    for (int s = 0; s < 64; ++s)
        low = next[s] < low ? next[s] : low;
    for (int s = 0; s < 64; ++s)
        metrics[s] = next[s] - low;
    *decision = d;
}

}  // namespace

int dab_conv_decode(dab_viterbi* v, uint8_t* out, const int8_t* soft, const uint8_t* pi, int count, uint64_t* bits)
{
    if (count < 1 || 32 * count + 6 > v->max_steps)
        return 0;
    int32_t metrics[64];
    for (int s = 0; s < 64; ++s)
        metrics[s] = s ? 1 << 20 : 0;
    const int8_t* p = soft;
    int step = 0;
    for (int e = 0; e < count; ++e) {
        const uint8_t* c = v->counts[pi[e] >= 1 && pi[e] <= 24 ? pi[e] : 1];
        for (int q = 0; q < 32; ++q, ++step) {
            acs(v, metrics, &v->decisions[step], p, c[q & 7]);
            p += c[q & 7];
        }
    }
    for (int t = 0; t < 6; ++t, ++step) {
        acs(v, metrics, &v->decisions[step], p, 2);
        p += 2;
    }
    // traceback from state 0 through the tail
    int state = 0;
    const int data_steps = 32 * count;
    std::memset(out, 0, static_cast<size_t>(count) * 4);
    for (int s = step - 1; s >= 0; --s) {
        const int bit = state & 1;
        if (s < data_steps && bit)
            out[s >> 3] |= static_cast<uint8_t>(0x80 >> (s & 7));
        state = (state >> 1) | static_cast<int>(((v->decisions[s] >> state) & 1) << 5);
    }
    const int used = static_cast<int>(p - soft);
    if (bits) {
        const int n = dab_conv_encode(&v->enc, v->recoded, out, pi, count);
        int errors = 0;
        for (int i = 0; i < n && i < used; ++i)
            errors += (soft[i] >= 0) != (v->recoded[i] != 0);
        bits[0] += static_cast<uint64_t>(used);
        bits[1] += static_cast<uint64_t>(errors);
    }
    return used;
}
