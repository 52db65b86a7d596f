#include "isdbt/isdbt_mod.h"

namespace {

constexpr int kFftMode1[6] = {2048, 1024, 512, 256, 1728, 4320};
constexpr int kFftSegments[6] = {14, 6, 3, 1, 14, 33};
constexpr int kSystemSegments[3] = {13, 1, 3};
constexpr int kBits[4] = {2, 2, 4, 6};
constexpr int kRate[5][2] = {{1, 2}, {2, 3}, {3, 4}, {5, 6}, {7, 8}};
constexpr int kAc1[3] = {2, 4, 8};  // per segment and symbol, modes 1..3
constexpr int kAc2[3] = {4, 9, 19};  // differential segments only

bool outside(int32_t v, int lo, int hi)
{
    return v < lo || v > hi;
}

}  // namespace

int isdbt_compute_frame_info(isdbt_frame_info* info, const isdbt_layer_config* c, int fft_index)
{
    if (outside(fft_index, 0, 5) || outside(c->system_type, 0, 2) || outside(c->mode, 1, 3) ||
        outside(c->guard_interval, 0, 3))
        return -1;
    const int most = kSystemSegments[c->system_type];
    int total = 0;
    for (const isdbt_layer& l : c->layer) {
        if (outside(l.segments, 0, most))
            return -1;
        if (l.segments && (outside(l.modulation, 0, 3) || outside(l.code_rate, 0, 4) || outside(l.interleave, 0, 4)))
            return -1;
        total += l.segments;
    }
    if (total > kFftSegments[fft_index] || total > most || (total != 1 && total != 3 && total != 13))
        return -1;
    if (c->system_type == 0 && c->partial_reception && c->layer[0].segments != 1)
        return -1;

    const int m = c->mode, g = c->guard_interval;
    const int n = kFftMode1[fft_index] << (m - 1);
    info->symbol_length = n + (n >> (5 - g));
    const int b = total == 1 ? 6 : total == 3 ? 8 : 10;
    const int mux = 1 << (b + m - 1);
    info->mux_frame_tsps = mux + (mux >> (5 - g));
    int tsps = 0, ac = 0, delay = 0;
    for (int i = 0; i < 3; ++i) {
        const isdbt_layer& l = c->layer[i];
        info->layer_tsps[i] = 0;
        if (!l.segments)
            continue;
        int64_t v = int64_t(l.segments) * (96 << (m - 1)) * 204 * kBits[l.modulation];
        v = v * kRate[l.code_rate][0] / kRate[l.code_rate][1] / 1632;
        info->layer_tsps[i] = static_cast<int32_t>(v);
        tsps += info->layer_tsps[i];
        ac += l.segments * (kAc1[m - 1] + (l.modulation == 0 ? kAc2[m - 1] : 0));
        if (l.interleave) {
            const int d = 95 << (l.interleave + 2 - m);
            if (d > delay)
                delay = d;
        }
    }
    info->layer_tsps_total = tsps;
    info->ac_bytes = (ac * 203 + 7) / 8;
    info->delay_symbols = (delay + 203) / 204 * 204 + 206;
    return 0;
}
