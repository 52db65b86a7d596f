#include "stream/atsc_randomizer.h"

void vsb_randomizer_table(uint8_t* buffer, int n)
{
    // stage X(k) in bit k - 1; field-start state F180 (X16 X15 X14 X13 X9 X8)
    uint32_t s = 0xF180;
    constexpr uint32_t kFeedback = 1u | 1u << 1 | 1u << 3 | 1u << 6 | 1u << 7 | 1u << 11 | 1u << 12 | 1u << 13;
    for (int i = 0; i < n; ++i) {
        // output taps X14 X13 X12 X11 X7 X4 X3 X1, most significant first
        buffer[i] = static_cast<uint8_t>((s >> 13 & 1) << 7 | (s >> 12 & 1) << 6 | (s >> 11 & 1) << 5 |
                                         (s >> 10 & 1) << 4 | (s >> 6 & 1) << 3 | (s >> 3 & 1) << 2 |
                                         (s >> 2 & 1) << 1 | (s & 1));
        const uint32_t top = s >> 15 & 1;
        s = (s << 1) & 0xFFFF;
        if (top)
            s ^= kFeedback;
    }
}
