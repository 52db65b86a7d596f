#include "Modulation/SwModPacker.h"

#include <bit>
#include <cstring>
#include <iterator>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Kvapi {

namespace {

// Formats 1 and 8 copy the delivered words as they lie in memory.
static_assert(std::endian::native == std::endian::little);

static_assert(std::size(kSwModFormats) == SwModPacker::kNumFormats);

inline void SwModStoreLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void SwModStoreLe16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// One component of a group: K is its place, so every shift and store folds to a constant.
template <int W, bool QFirst, int WordBits, size_t K>
inline void SwModPackValue(const uint16_t* quant, const int16_t* s, uint8_t* out, uint64_t& acc)
{
    constexpr size_t sample = K / 2;
    constexpr bool second = (K & 1) != 0;
    constexpr size_t comp = (second != QFirst) ? 1 : 0;  // I is component 0, Q component 1
    // Bits left over from earlier components that no written word has taken yet. With W 14 and
    // 32-bit words, K = 2 finds 28 bits held and makes it 42, so word 0 goes out after a shift by
    // 10 and the low 10 bits wait for the next word.
    constexpr int heldBefore = int((K * W) % WordBits);
    constexpr int heldAfter = heldBefore + W;
    // The cast maps negative samples to the upper half of the table, the same indexing
    // BuildQuantTable uses. Bits already written stay in acc; they are cut off later when the word
    // is narrowed.
    acc = (acc << W) | quant[static_cast<uint16_t>(s[2 * sample + comp])];
    if constexpr (heldAfter >= WordBits) {
        constexpr int word = int((K + 1) * W / WordBits) - 1;
        const uint32_t v = static_cast<uint32_t>(acc >> (heldAfter - WordBits));
        if constexpr (WordBits == 32)
            SwModStoreLe32(out + 4 * word, v);
        else
            SwModStoreLe16(out + 2 * word, v);
    }
}

// A group of samples whose components fill whole words, most significant bit first.
template <int W, bool QFirst, int WordBits, size_t... K>
inline void SwModPackGroup(const uint16_t* quant, const int16_t* s, uint8_t* out, std::index_sequence<K...>)
{
    // The comma fold runs K in ascending order, which the shared accumulator depends on. A group
    // ends exactly on a word boundary, so starting each one from zero loses no bits.
    uint64_t acc = 0;
    (SwModPackValue<W, QFirst, WordBits, K>(quant, s, out, acc), ...);
}

template <int W, bool QFirst, int WordBits, int GroupSamples>
void SwModPackPayload(const uint16_t* quant, const int16_t* samples, uint8_t* out, int count)
{
    // Eight samples of 14 bits give 8 * 2 * 14 / 8 = 28 bytes, which is seven 32-bit words.
    constexpr int groupBytes = GroupSamples * 2 * W / 8;
    for (int g = 0; g < count; g += GroupSamples) {
        SwModPackGroup<W, QFirst, WordBits>(quant, samples + 2 * g, out,
                                           std::make_index_sequence<2 * GroupSamples>());
        out += groupBytes;
    }
}

} // namespace

SwModPacker::SwModPacker() : m_Quant(std::make_unique<uint16_t[]>(65536)) {}

bool SwModPacker::FormatOf(int code, SwModFormat& format)
{
    if (code < 0 || code >= kNumFormats)
        return false;
    format = kSwModFormats[code];
    return true;
}

KVAPI_RESULT SwModPacker::BuildQuantTable(uint16_t* table, int code)
{
    if (code < 0 || code >= kNumFormats)
        return KVAPI_E_INTERNAL;
    const int w = kSwModFormats[code].m_Bits;
    // Full-width formats are copied directly, so the table stays as it was. Going on would also
    // make shift 0 and half a shift by -1.
    if (w == 16)
        return KVAPI_OK;
    const int shift = 16 - w;
    const int half = 1 << (shift - 1);
    const int lo = -(1 << (w - 1)), hi = (1 << (w - 1)) - 1;
    const uint32_t mask = (1u << w) - 1;
    // Rounds to nearest, with ties going to the even value. At 14 bits shift is 2 and half is 2: v
    // = 6 gives q 1 with remainder 2, a tie on an odd q, so 2; v = 2 ties on q 0 and stays 0.
    for (int v = -32768; v <= 32767; ++v) {
        int q = v >> shift;  // floor
        const int rem = v - q * (1 << shift);
        if (rem > half || (rem == half && (q & 1) != 0))
            ++q;
        // Rounding up can leave the range: 32767 at 14 bits becomes 8192 and is held at 8191.
        // Unclamped, the mask would turn it into the pattern of -8192.
        q = q < lo ? lo : (q > hi ? hi : q);
        // Only the low w bits may stay set, because SwModPackValue ORs the entry in beside its
        // neighbour and sign bits would overwrite that one.
        table[static_cast<uint16_t>(v)] = static_cast<uint16_t>(static_cast<uint32_t>(q) & mask);
    }
    return KVAPI_OK;
}

KVAPI_RESULT SwModPacker::Prepare(int code)
{
    return BuildQuantTable(m_Quant.get(), code);
}

KVAPI_RESULT SwModPacker::PackIqBlock(const int16_t* samples, uint8_t* dst, int count, int code,
                                      bool timed, uint32_t emissionNs) const
{
    if (code <= 0 || code >= kNumFormats || count < 0)
        return KVAPI_E_INVALID_ARG;
    // Samples per whole group of words.
    const int need = (code == 2 || code == 5 || code == 9 || code == 11) ? 8
                     : (code == 3 || code == 10 || code == 4 || code == 6) ? 4
                     : (code == 7 || code == 12)                           ? 2
                                                                           : 1;
    // The packing loop works in whole groups, so a remainder would make it read and write past
    // count samples. A full block of code 2 has 2336 samples: 292 groups of 28 bytes, plus 16
    // header bytes, is 8192.
    if (count % need != 0)
        return KVAPI_E_INVALID_ARG;
    const SwModFormat& f = kSwModFormats[code];
    uint8_t* out = dst;
    if (f.m_HeaderBytes == 16) {
        SwModStoreLe32(out, kSyncWord);
        // Sample count in the upper half, the timed flag in bit 8, component width in the low
        // byte: 2336 timed samples of 14 bits give 0x0920010E.
        SwModStoreLe32(out + 4, static_cast<uint32_t>(count) << 16 | (timed ? 0x100u : 0u) |
                                    static_cast<uint32_t>(f.m_Bits));
        SwModStoreLe32(out + 8, timed ? emissionNs : 0);
        SwModStoreLe32(out + 12, 0);
    } else if (f.m_HeaderBytes == 4) {
        SwModStoreLe32(out, kSyncWord);
    } else {
        SwModStoreLe16(out, kSyncWord16);
    }
    out += f.m_HeaderBytes;
    const uint16_t* q = m_Quant.get();
    switch (code) {
    case 1:
        std::memcpy(out, samples, static_cast<size_t>(count) * 4);
        break;
    case 8: {
        // I in the upper half: the delivered little-endian word turned by 16 bits.
        int k = 0;
#if defined(__SSE2__)
        // Four samples at a time: swap the halves of every 32-bit word.
        for (; k + 4 <= count; k += 4) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 2 * k));
            // 0xB1 selects words 1, 0, 3, 2, so the two halves of each sample change places.
            v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), v);
        }
#endif
        // Two samples per 64-bit word.
        for (; k + 1 < count; k += 2) {
            uint64_t w;
            std::memcpy(&w, samples + 2 * k, 8);
            // From high to low, Q1 I1 Q0 I0 becomes I1 Q1 I0 Q0. The masks keep bits from crossing
            // into the other sample.
            w = (w << 16 & 0xFFFF0000FFFF0000ull) | (w >> 16 & 0x0000FFFF0000FFFFull);
            std::memcpy(out + 4 * k, &w, 8);
        }
        // The pair loop leaves one sample over when count is odd, and it is the last one.
        if (count % 2 != 0) {
            uint32_t w;
            std::memcpy(&w, samples + 2 * (count - 1), 4);
            w = w << 16 | w >> 16;
            std::memcpy(out + 4 * (count - 1), &w, 4);
        }
        break;
    }
    case 2: SwModPackPayload<14, true, 32, 8>(q, samples, out, count); break;
    case 9: SwModPackPayload<14, false, 32, 8>(q, samples, out, count); break;
    case 3: SwModPackPayload<12, true, 32, 4>(q, samples, out, count); break;
    // Codes 4 and 10 share a payload layout and differ only in header and block size.
    case 4:
    case 10: SwModPackPayload<12, false, 32, 4>(q, samples, out, count); break;
    case 5: SwModPackPayload<10, true, 32, 8>(q, samples, out, count); break;
    case 11: SwModPackPayload<10, false, 32, 8>(q, samples, out, count); break;
    case 6: SwModPackPayload<10, false, 16, 4>(q, samples, out, count); break;
    case 7: SwModPackPayload<8, true, 32, 2>(q, samples, out, count); break;
    case 12: SwModPackPayload<8, false, 32, 2>(q, samples, out, count); break;
    default: return KVAPI_E_INVALID_ARG;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
