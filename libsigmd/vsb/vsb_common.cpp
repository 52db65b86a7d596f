#include "vsb/vsb_common.h"

const uint8_t vsb_pn511[511] = {
    0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0,
    0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 0, 1,
    0, 1, 1, 1, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 0,
    0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 1, 1,
    1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1,
    0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0,
    1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0,
    0, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 0,
    0, 1, 1, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 0, 1, 1,
    0, 0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1,
    1, 0, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1,
    1, 0, 0, 1, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 1,
    1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0,
    1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0,
    1, 1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1,
    0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0,
};

const uint8_t vsb_pn63[63] = {
    1, 1, 1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 1,
    1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0,
};

const uint8_t vsb_mode_code[5][24] = {
    {0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0},
    // placeholders: the codes of the uncoded modes are not known here
    {1, 1, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1},
    {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
    {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0},
    {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0},
};

int vsb_reserved_bit(int j)
{
    return vsb_pn63[j % 63];
}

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

void vsb_segment_map(int c, vsb_dibit out[VSB_DATA_SYMBOLS])
{
    const int q = c & 3;
    // rows of the group a coder fills in this segment: first the completion of the
    // byte begun in the previous segment, then whole rows, then the start of the next
    constexpr int kTail[4] = {0, 3, 2, 1};   // dibits completing the previous byte
    constexpr int kFirstRow[4] = {0, 18, 35, 52};
    constexpr int kRows[4] = {17, 16, 16, 17};
    constexpr int kHead[4] = {1, 2, 3, 0};   // dibits starting the next byte
    for (int d = 0; d < 12; ++d) {
        const int now = ((d - 4 * (c % 3)) % 12 + 12) % 12;
        const int before = ((d - 4 * ((c + 2) % 3)) % 12 + 12) % 12;
        int k = 0;
        auto put = [&](int row, int col, int dibit) {
            out[now + 12 * k].byte = static_cast<uint16_t>(row * 12 + col);
            out[now + 12 * k].shift = static_cast<uint8_t>(6 - 2 * dibit);
            ++k;
        };
        for (int t = 0; t < kTail[q]; ++t)
            put(kFirstRow[q] - 1, before, 4 - kTail[q] + t);
        for (int r = 0; r < kRows[q]; ++r)
            for (int t = 0; t < 4; ++t)
                put(kFirstRow[q] + r, now, t);
        for (int t = 0; t < kHead[q]; ++t)
            put(kFirstRow[q] + kRows[q], now, t);
    }
}
