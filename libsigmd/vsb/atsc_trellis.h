#pragma once
// The twelve interleaved 4-state trellis decoders of 8-VSB side by side: add-compare-
// select over a data segment, and the trace-back of the oldest decisions.

#include <cstdint>

namespace sigmd_detail {

constexpr int kAtscTrellisSteps = 690;  // ten segments of one decoder
constexpr int kAtscTrellisPerSegment = 69;

// metric[s][d] is decoder d's path metric of state s (never negative); decisions and
// symbols hold each step of the twelve decoders. All twelve advance together.
struct atsc_trellis_bank {
    int32_t metric[4][12];
    uint8_t decisions[kAtscTrellisSteps][12];
    float symbols[kAtscTrellisSteps][12];
    int32_t write;
    int32_t count;
};

// One data segment of 828 values: decoder (first + s) % 12 takes the values s, s + 12,
// s + 24 ...; first is 0, 4 or 8. The base form goes decoder by decoder, the other four
// decoders a step; both leave the same bank.
void atsc_trellis_acs_plain(atsc_trellis_bank* b, const float* x, int first);
void atsc_trellis_acs(atsc_trellis_bank* b, const float* x, int first);

// Each decoder's oldest 69 decisions as Z2 << 1 | X1, traced back from its best state;
// false (and nothing written) when fewer are held.
bool atsc_trellis_get_data(atsc_trellis_bank* b, uint8_t out[12][kAtscTrellisPerSegment]);

} // namespace sigmd_detail
