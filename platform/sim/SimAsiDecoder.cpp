/*
 * Turns one 10-bit line symbol into a data byte, a comma or a violation by searching the sub-block
 * tables. Decode splits the symbol into a 6-bit and a 4-bit part, matches the first under the
 * current running disparity, carries the disparity over to the second and keeps the outcome for
 * the next call. Symbols of one link therefore have to pass through one decoder in line order.
 */
#include "sim/SimAsiDecoder.h"

#include <bit>
#include <initializer_list>

namespace KvSim {

namespace {

// Code words by input value, {for negative, for positive running disparity}; bit 0 is
// the first bit on the line (a of abcdei, f of fghj).
constexpr uint8_t kSim5b6b[32][2] = {
    {0x39, 0x06}, {0x2E, 0x11}, {0x2D, 0x12}, {0x23, 0x23}, {0x2B, 0x14}, {0x25, 0x25},
    {0x26, 0x26}, {0x07, 0x38}, {0x27, 0x18}, {0x29, 0x29}, {0x2A, 0x2A}, {0x0B, 0x0B},
    {0x2C, 0x2C}, {0x0D, 0x0D}, {0x0E, 0x0E}, {0x3A, 0x05}, {0x36, 0x09}, {0x31, 0x31},
    {0x32, 0x32}, {0x13, 0x13}, {0x34, 0x34}, {0x15, 0x15}, {0x16, 0x16}, {0x17, 0x28},
    {0x33, 0x0C}, {0x19, 0x19}, {0x1A, 0x1A}, {0x1B, 0x24}, {0x1C, 0x1C}, {0x1D, 0x22},
    {0x1E, 0x21}, {0x35, 0x0A}};
constexpr uint8_t kSim3b4b[8][2] = {{0xD, 0x2}, {0x9, 0x9}, {0xA, 0xA}, {0x3, 0xC},
                                    {0xB, 0x4}, {0x5, 0x5}, {0x6, 0x6}, {0x7, 0x8}};
constexpr uint8_t kSim3b4bA7[2] = {0xE, 0x1};
constexpr uint8_t kSimK28[2] = {0x3C, 0x03};
constexpr uint8_t kSimK28y5[2] = {0xA, 0x5};

// Disparity is 0 for negative and 1 for positive. A balanced word keeps it: 0x23 has three ones of
// six. 0x39 has four, so the result is 1.
int SimDisparityAfter(unsigned word, int bits, int disparity)
{
    const int ones = std::popcount(word);
    return 2 * ones == bits ? disparity : (2 * ones > bits ? 1 : 0);
}

// A7 replaces P7 where P7 would make a run of five equal bits with the 6b word.
bool SimUsesA7(int x, int disparity)
{
    return disparity == 0 ? (x == 17 || x == 18 || x == 20) : (x == 11 || x == 13 || x == 14);
}

} // namespace

SimAsiDecoder::Kind SimAsiDecoder::Decode(uint16_t symbol, uint8_t& byte)
{
    if (symbol > 0x3FF) {
        m_disparity = -1;
        return Kind::Invalid;
    }
    const unsigned six = symbol & 0x3F;
    const unsigned four = symbol >> 6;
    // A known disparity limits the search to its own column. An unknown one tries negative first,
    // so a symbol that fits both, such as 0x165, settles on negative.
    for (int rd : {0, 1}) {
        if (m_disparity >= 0 && rd != m_disparity)
            continue;
        if (six == kSimK28[rd]) {
            const int mid = SimDisparityAfter(six, 6, rd);
            if (four == kSimK28y5[mid]) {
                m_disparity = SimDisparityAfter(four, 4, mid);
                return Kind::Comma;
            }
            continue;
        }
        for (int x = 0; x < 32; ++x) {
            if (kSim5b6b[x][rd] != six)
                continue;
            const int mid = SimDisparityAfter(six, 6, rd);
            for (int y = 0; y < 8; ++y) {
                const uint8_t want = y == 7 && SimUsesA7(x, mid) ? kSim3b4bA7[mid] : kSim3b4b[y][mid];
                if (four == want) {
                    // For example x = 7 and y = 2 give 0x47. The byte is written only for Data.
                    byte = static_cast<uint8_t>(y << 5 | x);
                    m_disparity = SimDisparityAfter(four, 4, mid);
                    return Kind::Data;
                }
            }
        }
    }
    m_disparity = -1;
    return Kind::Invalid;
}

} // namespace KvSim
