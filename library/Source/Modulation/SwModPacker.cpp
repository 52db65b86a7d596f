#include "Modulation/SwModPacker.h"

#include <cstring>
#include <utility>

namespace Kvapi {

namespace {

constexpr SwModFormat kSwModFormats[SwModPacker::kNumFormats] = {
    {16, 4, 1, 0},       {16, 8176, 2040, 16}, {14, 8192, 2336, 16}, {12, 8176, 2720, 16},
    {12, 16384, 5460, 4}, {10, 8176, 3264, 16}, {10, 8192, 3276, 2},  {8, 8192, 4088, 16},
    {16, 8176, 2040, 16}, {14, 8192, 2336, 16}, {12, 8176, 2720, 16}, {10, 8176, 3264, 16},
    {8, 8192, 4088, 16},
};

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

// One group of samples whose components fill whole words, most significant bit first.
// The value positions are compile-time constants, so the shifts fold away.
template <int W, bool QFirst, int WordBits, size_t... K>
inline void SwModPackGroup(const uint16_t* quant, const int16_t* s, uint8_t* out,
                           std::index_sequence<K...>)
{
    uint64_t acc = 0;
    int held = 0;
    int word = 0;
    auto put = [&](size_t k) {
        const size_t sample = k / 2;
        const bool second = (k & 1) != 0;
        // I is component 0 of a sample, Q component 1.
        const size_t comp = (second != QFirst) ? 1 : 0;
        acc = (acc << W) | quant[static_cast<uint16_t>(s[2 * sample + comp])];
        held += W;
        if (held >= WordBits) {
            held -= WordBits;
            const uint32_t v = static_cast<uint32_t>(acc >> held);
            if constexpr (WordBits == 32)
                SwModStoreLe32(out + 4 * word, v);
            else
                SwModStoreLe16(out + 2 * word, v);
            ++word;
        }
    };
    (put(K), ...);
}

template <int W, bool QFirst, int WordBits, int GroupSamples>
void SwModPackPayload(const uint16_t* quant, const int16_t* samples, uint8_t* out, int count)
{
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
    if (w == 16)
        return KVAPI_OK;
    const int shift = 16 - w;
    const int half = 1 << (shift - 1);
    const int lo = -(1 << (w - 1)), hi = (1 << (w - 1)) - 1;
    const uint32_t mask = (1u << w) - 1;
    for (int v = -32768; v <= 32767; ++v) {
        int q = v >> shift;  // floor
        const int rem = v - q * (1 << shift);
        if (rem > half || (rem == half && (q & 1) != 0))
            ++q;
        q = q < lo ? lo : (q > hi ? hi : q);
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
    if (count % need != 0)
        return KVAPI_E_INVALID_ARG;
    const SwModFormat& f = kSwModFormats[code];
    uint8_t* out = dst;
    if (f.m_HeaderBytes == 16) {
        SwModStoreLe32(out, kSyncWord);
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
    case 8:
        for (int k = 0; k < count; ++k) {
            const uint32_t i = static_cast<uint16_t>(samples[2 * k]);
            const uint32_t qv = static_cast<uint16_t>(samples[2 * k + 1]);
            SwModStoreLe32(out + 4 * k, i << 16 | qv);
        }
        break;
    case 2: SwModPackPayload<14, true, 32, 8>(q, samples, out, count); break;
    case 9: SwModPackPayload<14, false, 32, 8>(q, samples, out, count); break;
    case 3: SwModPackPayload<12, true, 32, 4>(q, samples, out, count); break;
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
