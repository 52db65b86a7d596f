/*
 * Computes MD5 digests. Md5HexDigest starts the four-word state, lets Md5Transform consume the
 * whole 64-byte blocks, then pads the remaining bytes, appends the message length and formats the
 * state as text. Both feed Block, which mixes one block into the state, so blocks must be passed
 * in message order.
 */
#include "Common/Md5.h"

#include <bit>
#include <cstring>

namespace Kvapi {

namespace {

static_assert(std::endian::native == std::endian::little,
              "message words are loaded with memcpy and need a little-endian host");

// The round functions in the forms that leave the fewest operations on the
// dependency chain through b; G is split into two independent adds.
template <int S, uint32_t K>
inline void StepF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x)
{
    // Selects bit by bit: where b has a 1 the result is the bit of c, where it has a 0 the bit of
    // d.
    a += x + K + (d ^ (b & (c ^ d)));
    a = std::rotl(a, S) + b;
}

template <int S, uint32_t K>
inline void StepG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x)
{
    // The terms c & ~d and b & d never share a set bit, so adding them separately equals OR-ing
    // them first; no carry can arise between them.
    a += x + K + (c & ~d);
    a += b & d;
    a = std::rotl(a, S) + b;
}

template <int S, uint32_t K>
inline void StepH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x)
{
    a += x + K + (b ^ c ^ d);
    a = std::rotl(a, S) + b;
}

template <int S, uint32_t K>
inline void StepI(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x)
{
    a += x + K + (c ^ (b | ~d));
    a = std::rotl(a, S) + b;
}

// Needs 64 readable bytes at p, which may be unaligned because they are copied out with memcpy.
inline void Block(uint32_t state[4], const uint8_t* p)
{
    uint32_t x[16];
    std::memcpy(x, p, sizeof x);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // The four variables change places from call to call instead of being moved: the one passed
    // first is updated, and after four steps the order is back to a, b, c, d. This round takes the
    // words in order.
    StepF<7, 0xd76aa478>(a, b, c, d, x[0]);
    StepF<12, 0xe8c7b756>(d, a, b, c, x[1]);
    StepF<17, 0x242070db>(c, d, a, b, x[2]);
    StepF<22, 0xc1bdceee>(b, c, d, a, x[3]);
    StepF<7, 0xf57c0faf>(a, b, c, d, x[4]);
    StepF<12, 0x4787c62a>(d, a, b, c, x[5]);
    StepF<17, 0xa8304613>(c, d, a, b, x[6]);
    StepF<22, 0xfd469501>(b, c, d, a, x[7]);
    StepF<7, 0x698098d8>(a, b, c, d, x[8]);
    StepF<12, 0x8b44f7af>(d, a, b, c, x[9]);
    StepF<17, 0xffff5bb1>(c, d, a, b, x[10]);
    StepF<22, 0x895cd7be>(b, c, d, a, x[11]);
    StepF<7, 0x6b901122>(a, b, c, d, x[12]);
    StepF<12, 0xfd987193>(d, a, b, c, x[13]);
    StepF<17, 0xa679438e>(c, d, a, b, x[14]);
    StepF<22, 0x49b40821>(b, c, d, a, x[15]);

    // The word index now advances by 5 modulo 16, starting at 1: 1, 6, 11, 0 and so on.
    StepG<5, 0xf61e2562>(a, b, c, d, x[1]);
    StepG<9, 0xc040b340>(d, a, b, c, x[6]);
    StepG<14, 0x265e5a51>(c, d, a, b, x[11]);
    StepG<20, 0xe9b6c7aa>(b, c, d, a, x[0]);
    StepG<5, 0xd62f105d>(a, b, c, d, x[5]);
    StepG<9, 0x02441453>(d, a, b, c, x[10]);
    StepG<14, 0xd8a1e681>(c, d, a, b, x[15]);
    StepG<20, 0xe7d3fbc8>(b, c, d, a, x[4]);
    StepG<5, 0x21e1cde6>(a, b, c, d, x[9]);
    StepG<9, 0xc33707d6>(d, a, b, c, x[14]);
    StepG<14, 0xf4d50d87>(c, d, a, b, x[3]);
    StepG<20, 0x455a14ed>(b, c, d, a, x[8]);
    StepG<5, 0xa9e3e905>(a, b, c, d, x[13]);
    StepG<9, 0xfcefa3f8>(d, a, b, c, x[2]);
    StepG<14, 0x676f02d9>(c, d, a, b, x[7]);
    StepG<20, 0x8d2a4c8a>(b, c, d, a, x[12]);

    // Here the index starts at 5 and advances by 3 modulo 16.
    StepH<4, 0xfffa3942>(a, b, c, d, x[5]);
    StepH<11, 0x8771f681>(d, a, b, c, x[8]);
    StepH<16, 0x6d9d6122>(c, d, a, b, x[11]);
    StepH<23, 0xfde5380c>(b, c, d, a, x[14]);
    StepH<4, 0xa4beea44>(a, b, c, d, x[1]);
    StepH<11, 0x4bdecfa9>(d, a, b, c, x[4]);
    StepH<16, 0xf6bb4b60>(c, d, a, b, x[7]);
    StepH<23, 0xbebfbc70>(b, c, d, a, x[10]);
    StepH<4, 0x289b7ec6>(a, b, c, d, x[13]);
    StepH<11, 0xeaa127fa>(d, a, b, c, x[0]);
    StepH<16, 0xd4ef3085>(c, d, a, b, x[3]);
    StepH<23, 0x04881d05>(b, c, d, a, x[6]);
    StepH<4, 0xd9d4d039>(a, b, c, d, x[9]);
    StepH<11, 0xe6db99e5>(d, a, b, c, x[12]);
    StepH<16, 0x1fa27cf8>(c, d, a, b, x[15]);
    StepH<23, 0xc4ac5665>(b, c, d, a, x[2]);

    // The last round starts at 0 and advances by 7 modulo 16.
    StepI<6, 0xf4292244>(a, b, c, d, x[0]);
    StepI<10, 0x432aff97>(d, a, b, c, x[7]);
    StepI<15, 0xab9423a7>(c, d, a, b, x[14]);
    StepI<21, 0xfc93a039>(b, c, d, a, x[5]);
    StepI<6, 0x655b59c3>(a, b, c, d, x[12]);
    StepI<10, 0x8f0ccc92>(d, a, b, c, x[3]);
    StepI<15, 0xffeff47d>(c, d, a, b, x[10]);
    StepI<21, 0x85845dd1>(b, c, d, a, x[1]);
    StepI<6, 0x6fa87e4f>(a, b, c, d, x[8]);
    StepI<10, 0xfe2ce6e0>(d, a, b, c, x[15]);
    StepI<15, 0xa3014314>(c, d, a, b, x[6]);
    StepI<21, 0x4e0811a1>(b, c, d, a, x[13]);
    StepI<6, 0xf7537e82>(a, b, c, d, x[4]);
    StepI<10, 0xbd3af235>(d, a, b, c, x[11]);
    StepI<15, 0x2ad7d2bb>(c, d, a, b, x[2]);
    StepI<21, 0xeb86d391>(b, c, d, a, x[9]);

    // The block's result is added to the state it started from, which chains the blocks together.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

const uint8_t* Md5Transform(uint32_t state[4], const uint8_t* data, size_t size)
{
    // A size of 130 runs two blocks and returns data + 128, leaving 2 bytes to the caller.
    for (size_t blocks = size / 64; blocks > 0; --blocks, data += 64)
        Block(state, data);
    return data;
}

std::string Md5HexDigest(const std::vector<uint8_t>& data)
{
    // The starting state defined by MD5; the digest is only standard with these values.
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const size_t n = data.size();
    const uint8_t* tail = Md5Transform(state, data.data(), n);
    const size_t rest = n % 64;

    uint8_t block[64] = {};
    // For an empty vector tail may be null, which memcpy must not be given even for a size of 0.
    if (rest != 0)
        std::memcpy(block, tail, rest);
    // The marker byte is required even if the data fills whole blocks; rest is at most 63, so it
    // fits.
    block[rest] = 0x80;
    // With rest at 55 exactly 8 bytes remain and one block is enough; with 56 only 7 remain, so a
    // second block is needed.
    if (64 - rest - 1 < 8) {  // no room for the length: it goes in a block of its own
        Block(state, block);
        std::memset(block, 0, sizeof block);
    }
    const uint64_t bits = static_cast<uint64_t>(n) * 8;  // modulo 2^64, as MD5 counts
    // The length takes bytes 56 to 63, least significant byte first, which the little-endian host
    // provides.
    std::memcpy(block + 56, &bits, sizeof bits);
    Block(state, block);

    static const char kHex[] = "0123456789ABCDEF";
    uint8_t digest[16];
    // MD5 outputs each state word least significant byte first, which is again the host's memory
    // order.
    std::memcpy(digest, state, sizeof digest);
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return text;
}

} // namespace Kvapi
