#include "isdbt/isdbt_mod.h"

#include <cstring>

#include "dvbt/dvbt_tables.h"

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
    for (const isdbt_layer_params& l : c->layer) {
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
        const isdbt_layer_params& l = c->layer[i];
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

// x^82 + x^77 + x^76 + x^71 + x^67 + x^66 + x^56 + x^52 + x^48 + x^40 + x^36 + x^34
// + x^24 + x^22 + x^18 + x^10 + x^4 + 1
const uint8_t isdbt_tmcc_generator[83] = {
    1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1,
};

int isdbt_pilot_prbs(uint8_t* out, int mode, int segments, int subchannel)
{
    if (outside(mode, 1, 3) || outside(segments, 1, 13) || outside(subchannel, 0, 41))
        return -1;
    static constexpr int kSeed[3] = {1319, 984, 1479};
    const int cs = 108 << (mode - 1);
    // 14 positions of Cs carriers; position 0 lies below a 13-segment band.
    const int first = segments == 13 ? 1 : subchannel == 41 ? 0 : (subchannel + 1) / 3;
    const int bits = segments * cs;
    int reg = kSeed[mode - 1];
    for (int i = 0; i < 14 * cs; ++i) {
        const int q = i / cs;
        const int at = (q - first + 14) % 14 * cs + i % cs;
        if (at <= bits)  // at == bits: the first bit after the signal, its band edge
            out[at] = static_cast<uint8_t>(reg >> 10 & 1);
        reg = (reg << 1 & 0x7FF) | ((reg >> 8 ^ reg >> 10) & 1);
    }
    if (segments == 13)
        out[bits] = mode == 1;  // no position above the band: the edge bit is fixed
    return 0;
}

void isdbt_tmcc_parity_encode(uint8_t* parity, const uint8_t* bits, int info_bits, int n, int k,
                              const uint8_t* generator)
{
    dvbt_tps_bch_encode(parity, bits, info_bits, n, k, generator);
}

void isdbt_copy_prbs(uint8_t* out, const uint8_t* sequence, int n)
{
    while (n > 0) {
        const int piece = n < ISDBT_PRBS_PERIOD ? n : ISDBT_PRBS_PERIOD;
        std::memcpy(out, sequence, static_cast<size_t>(piece));
        out += piece;
        n -= piece;
    }
}
