/*
 * Constant data for header coding and bit interleaving, with one lookup that turns modulation,
 * code length and code rate into a column count, a twist and a demultiplexer. The twist and
 * demultiplexer arrays it hands out have as many entries as the column count, which is therefore
 * the loop bound for both. They have static lifetime, so a caller may keep the pointers and must
 * not free them. The generator rows are plain data that the lookup does not touch.
 */
#include "dvbc2/dvbc2_tables.h"

const uint32_t dvbc2_rm_generator[16] = {
    0xFFFFFFFFu, 0x0000FFFFu, 0x00FF00FFu, 0x0F0F0F0Fu, 0x33333333u, 0x55555555u, 0x000000FFu, 0x00000F0Fu,
    0x00003333u, 0x00005555u, 0x000F000Fu, 0x00330033u, 0x00550055u, 0x03030303u, 0x05050505u, 0x11111111u,
};

namespace {

// Column twists and demultiplexers per modulation 1..5 and code length (16200, 64800).
constexpr int kC2Twist16s[8] = {0, 0, 0, 1, 7, 20, 20, 21};
constexpr int kC2Twist16l[8] = {0, 0, 2, 4, 4, 5, 7, 7};
constexpr int kC2Twist64s[12] = {0, 0, 0, 2, 2, 2, 3, 3, 3, 6, 7, 7};
constexpr int kC2Twist64l[12] = {0, 0, 2, 2, 3, 4, 4, 5, 5, 7, 8, 9};
constexpr int kC2Twist256s[8] = {0, 0, 0, 1, 7, 20, 20, 21};
constexpr int kC2Twist256l[16] = {0, 2, 2, 2, 2, 3, 7, 15, 16, 20, 22, 22, 27, 27, 28, 32};
constexpr int kC2Twist1024s[20] = {0, 0, 0, 2, 2, 2, 2, 2, 5, 5, 5, 5, 5, 7, 7, 7, 7, 8, 8, 10};
constexpr int kC2Twist1024l[20] = {0, 1, 3, 4, 5, 6, 6, 9, 13, 14, 14, 16, 21, 21, 23, 25, 25, 26, 28, 30};
constexpr int kC2Twist4096s[24] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 7, 9, 9, 9, 10, 10, 10, 10, 10, 11};
constexpr int kC2Twist4096l[12] = {0, 0, 2, 2, 3, 4, 4, 5, 5, 7, 8, 9};

constexpr int kC2Demux16[8] = {7, 1, 4, 2, 5, 3, 6, 0};
constexpr int kC2Demux64[12] = {11, 7, 3, 10, 6, 2, 9, 5, 1, 8, 4, 0};
constexpr int kC2Demux256s[8] = {7, 3, 1, 5, 2, 6, 4, 0};
constexpr int kC2Demux256l[16] = {15, 1, 13, 3, 8, 11, 9, 5, 10, 6, 4, 7, 12, 2, 14, 0};
// 256-QAM 64800 bits at code rate 2/3: the alternative demultiplexer of the T2 family.
constexpr int kC2Demux256l23[16] = {7, 2, 9, 0, 4, 6, 13, 3, 14, 10, 15, 5, 8, 12, 11, 1};
constexpr int kC2Demux1024s[20] = {8, 3, 7, 10, 19, 4, 9, 5, 17, 6, 14, 11, 2, 18, 16, 15, 0, 1, 13, 12};
constexpr int kC2Demux1024l[20] = {8, 16, 7, 19, 4, 15, 3, 12, 0, 11, 10, 9, 13, 2, 14, 5, 17, 6, 18, 1};
constexpr int kC2Demux4096s[24] = {10, 15, 4, 19, 21, 16, 23, 18, 11, 14, 22, 5,
                                   6,  17, 13, 20, 1, 3,  9,  2,  7,  8,  12, 0};
constexpr int kC2Demux4096l[12] = {8, 0, 6, 1, 4, 5, 2, 3, 7, 10, 11, 9};

}  // namespace

int dvbc2_bit_tables(int* planes, const int** twist, const int** demux, int modulation, int fec_type, int code_rate)
{
    *planes = 0;
    *twist = *demux = nullptr;
    // The outputs are cleared before this check, so a rejected call leaves 0 planes and two null
    // pointers, not stale values.
    if (modulation < 1 || modulation > 7 || fec_type < 0 || fec_type > 1 || code_rate < 1 || code_rate > 5)
        return -1;
    const bool l = fec_type == 1;
    switch (modulation) {
    // Eight columns hold two 4-bit cells. Column 0 feeds bit kC2Demux16[0] = 7 of the 8-bit cell
    // word, at both code lengths.
    case 1:
        *planes = 8;
        *twist = l ? kC2Twist16l : kC2Twist16s;
        *demux = kC2Demux16;
        break;
    case 2:
        *planes = 12;
        *twist = l ? kC2Twist64l : kC2Twist64s;
        *demux = kC2Demux64;
        break;
    // Long frames use two 8-bit cells per row, short ones a single cell. The code rate matters
    // only here, and only for long frames: code 1 takes the alternative demultiplexer.
    case 3:
        *planes = l ? 16 : 8;
        *twist = l ? kC2Twist256l : kC2Twist256s;
        *demux = !l ? kC2Demux256s : code_rate == 1 ? kC2Demux256l23 : kC2Demux256l;
        break;
    case 4:
        *planes = 20;
        *twist = l ? kC2Twist1024l : kC2Twist1024s;
        *demux = l ? kC2Demux1024l : kC2Demux1024s;
        break;
    case 5:
        *planes = l ? 12 : 24;
        *twist = l ? kC2Twist4096l : kC2Twist4096s;
        *demux = l ? kC2Demux4096l : kC2Demux4096s;
        break;
    // Modulations 6 and 7 keep the null pointers set above, so callers must test them before
    // indexing.
    default:
        *planes = 2 * modulation + 2;  // 14 or 16, one cell per row
        break;
    }
    return 0;
}
