#include "vsb/atsc_trellis.h"

#include <cmath>
#include <cstring>

#include "qam/qam_round.h"
#include "qam/qam_vec4.h"

using sigmd_detail::atsc_trellis_bank;
using sigmd_detail::kAtscTrellisPerSegment;
using sigmd_detail::kAtscTrellisSteps;

namespace {

// Coder state (S1, S0) = 2 S1 + S0 moves to (S0, S1 ^ X1) and sends the subset
// k = 2 X1 + S0: levels 2k - 7 and 2k + 1 (Z2 chooses). Decision bit: X1.
constexpr float kOffset[4] = {3, 1, -1, -3};  // minus the centre of each subset
constexpr int32_t kMetricLimit = 2000000000;
constexpr int32_t kBranchLimit = 1000000000;

int32_t rint_metric(float v)
{
    return v < 1e9f ? static_cast<int32_t>(qam_rint(v)) : kBranchLimit;  // NaN or far off: the limit
}

typedef uint32_t v4u __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef uint8_t v4b __attribute__((vector_size(4)));

v4u select(v4i mask, v4u a, v4u b)  // mask lanes all ones take a
{
    return (a & (v4u)mask) | (b & ~(v4u)mask);
}

qam_v4sf select(v4i mask, qam_v4sf a, qam_v4sf b)
{
    return (qam_v4sf)select(mask, (v4u)a, (v4u)b);
}

// rint_metric of four values v >= 0 (or NaN): below 2^23 adding and removing 2^23
// rounds to nearest even, above it every float is whole.
v4u branch_metric(qam_v4sf v)
{
    const qam_v4sf big = {8388608.0f, 8388608.0f, 8388608.0f, 8388608.0f};
    const qam_v4sf limit = {1e9f, 1e9f, 1e9f, 1e9f};
    v = select(v < big, (v + big) - big, v);
    v = select(v < limit, v, limit);
    return (v4u)__builtin_convertvector(v, v4i);  // below 2^31: the signed conversion
}

} // namespace

void sigmd_detail::atsc_trellis_acs_plain(atsc_trellis_bank* b, const float* x, int first)
{
    for (int s = 0; s < 12; ++s) {
        const int d = (first + s) % 12;
        int32_t metric[4];
        for (int j = 0; j < 4; ++j)
            metric[j] = b->metric[j][d];
        int write = b->write;
        for (int k = 0; k < kAtscTrellisPerSegment; ++k) {
            const float v = x[s + 12 * k];
            b->symbols[write][d] = v;
            int32_t bm[4];
            for (int j = 0; j < 4; ++j) {
                const float e = std::fabs(v + kOffset[j]) - 4.0f;
                bm[j] = rint_metric(256.0f * e * e);
            }
            int32_t next[4];
            uint8_t flags = 0;
            for (int st = 0; st < 4; ++st) {
                const int n1 = st >> 1, n0 = st & 1;
                const int64_t zero = static_cast<int64_t>(metric[n0 << 1 | n1]) + bm[n1];
                const int64_t one = static_cast<int64_t>(metric[(n0 ^ 1) << 1 | n1]) + bm[2 + n1];
                const bool pick_one = one < zero;
                const int64_t m = pick_one ? one : zero;
                next[st] = static_cast<int32_t>(m > kMetricLimit ? kMetricLimit : m);
                flags = static_cast<uint8_t>(flags | pick_one << st);
            }
            std::memcpy(metric, next, sizeof metric);
            b->decisions[write][d] = flags;
            write = write + 1 == kAtscTrellisSteps ? 0 : write + 1;
        }
        for (int j = 0; j < 4; ++j)
            b->metric[j][d] = metric[j];
    }
    b->write = (b->write + kAtscTrellisPerSegment) % kAtscTrellisSteps;
    b->count += kAtscTrellisPerSegment;
}

// Metrics are at most 2e9 and branch metrics 1e9: their sums fit unsigned 32 bits.
void sigmd_detail::atsc_trellis_acs(atsc_trellis_bank* b, const float* x, int first)
{
    const v4u limit = {kMetricLimit, kMetricLimit, kMetricLimit, kMetricLimit};
    const v4u bit[4] = {{1, 1, 1, 1}, {2, 2, 2, 2}, {4, 4, 4, 4}, {8, 8, 8, 8}};
    const v4u magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    const qam_v4sf four = {4, 4, 4, 4}, scale = {256, 256, 256, 256};
    qam_v4sf offset[4];
    for (int j = 0; j < 4; ++j)
        offset[j] = qam_v4sf{kOffset[j], kOffset[j], kOffset[j], kOffset[j]};
    // decoders 4g .. 4g + 3 read the four values from 4 ((g - first / 4) mod 3) on
    int from[3];
    v4u m[3][4];
    for (int g = 0; g < 3; ++g) {
        from[g] = 4 * ((g - first / 4 + 3) % 3);
        for (int j = 0; j < 4; ++j)
            std::memcpy(&m[g][j], &b->metric[j][4 * g], sizeof(v4u));
    }
    int write = b->write;
    for (int k = 0; k < kAtscTrellisPerSegment; ++k) {
        for (int g = 0; g < 3; ++g) {
            const qam_v4sf v = qam_load4(x + 12 * k + from[g]);
            qam_store4(&b->symbols[write][4 * g], v);
            v4u bm[4];
            for (int j = 0; j < 4; ++j) {
                const qam_v4sf e = (qam_v4sf)((v4u)(v + offset[j]) & magnitude) - four;
                bm[j] = branch_metric(scale * e * e);
            }
            v4u flags = {0, 0, 0, 0}, next[4];
            for (int st = 0; st < 4; ++st) {
                const int n1 = st >> 1, n0 = st & 1;
                const v4u zero = m[g][n0 << 1 | n1] + bm[n1];
                const v4u one = m[g][(n0 ^ 1) << 1 | n1] + bm[2 + n1];
                const v4i pick_one = one < zero;
                const v4u best = select(pick_one, one, zero);
                next[st] = select(best > limit, limit, best);
                flags |= (v4u)pick_one & bit[st];
            }
            for (int st = 0; st < 4; ++st)
                m[g][st] = next[st];
            const v4b packed = __builtin_convertvector(flags, v4b);
            std::memcpy(&b->decisions[write][4 * g], &packed, sizeof packed);
        }
        write = write + 1 == kAtscTrellisSteps ? 0 : write + 1;
    }
    for (int g = 0; g < 3; ++g)
        for (int j = 0; j < 4; ++j)
            std::memcpy(&b->metric[j][4 * g], &m[g][j], sizeof(v4u));
    b->write = write;
    b->count += kAtscTrellisPerSegment;
}

bool sigmd_detail::atsc_trellis_get_data(atsc_trellis_bank* b, uint8_t out[12][kAtscTrellisPerSegment])
{
    if (b->count < kAtscTrellisPerSegment || b->count > kAtscTrellisSteps)
        return false;
    int e[12];
    for (int d = 0; d < 12; ++d) {
        int best = 0;
        for (int s = 1; s < 4; ++s)
            best = b->metric[s][d] < b->metric[best][d] ? s : best;
        const int32_t low = b->metric[best][d];
        for (int s = 0; s < 4; ++s)
            b->metric[s][d] -= low;
        e[d] = best;
    }
    // the twelve paths step back together: twelve independent chains
    int step = b->write;
    for (int k = 0; k < b->count; ++k) {
        step = step == 0 ? kAtscTrellisSteps - 1 : step - 1;
        const int older = b->count - 1 - k;  // 0 is the oldest held step
        for (int d = 0; d < 12; ++d) {
            const int x1 = b->decisions[step][d] >> e[d] & 1;
            const int n1 = e[d] >> 1, n0 = e[d] & 1;
            if (older < kAtscTrellisPerSegment) {
                const int subset = 2 * x1 + n1;
                const bool z2 = qam_rintf(256.0f * b->symbols[step][d]) > static_cast<float>(512 * subset - 769);
                out[d][older] = static_cast<uint8_t>((z2 ? 2 : 0) | x1);
            }
            e[d] = (n0 ^ x1) << 1 | n1;
        }
    }
    b->count -= kAtscTrellisPerSegment;
    return true;
}
