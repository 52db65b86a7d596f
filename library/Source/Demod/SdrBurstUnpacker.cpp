/*
 * Pulls fixed-size bursts out of a receive stream's DMA buffer and appends their samples to a host
 * ring as 16-bit I/Q pairs. Init fixes the burst format. Transfer then peeks at the stream, has
 * ProcessRegion find and unpack bursts, and advances the stream by the bytes that were used up.
 * Bytes without a matching header are skipped word by word until the next one. The ring's free
 * space limits the work, so what does not fit stays in the stream for a later Transfer.
 */
#include "Demod/SdrBurstUnpacker.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Bb2/KvBb2RxStream.h"
#include "Demod/SdrHostRing.h"

namespace Kvapi {

namespace {

inline uint32_t SdrBurstLoadLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Value K of a group of words, most significant bit first, placed in the top Width bits
// of a 16-bit pattern. Every shift is a constant.
template <int Width, size_t K>
inline int16_t SdrUnpackValue(const uint32_t* w)
{
    // With Width 12 and K 2 the value starts at bit 24 of word 0 and needs four bits more than
    // that word has left. The low 8 bits of w[0] move up by 4 and the top 4 bits of w[1] come down
    // by 28. The final shift by 4 leaves the sign bit in bit 15.
    constexpr int bit = Width * int(K);
    constexpr int idx = bit / 32;
    constexpr int off = bit % 32;
    constexpr uint32_t mask = (uint32_t(1) << Width) - 1;
    uint32_t v;
    if constexpr (off + Width <= 32)
        v = (w[idx] >> (32 - off - Width)) & mask;
    else
        v = ((w[idx] << (off + Width - 32)) | (w[idx + 1] >> (64 - off - Width))) & mask;
    return int16_t(uint16_t(v << (16 - Width)));
}

template <int Width, int Words, size_t... K>
inline void SdrUnpackGroup(const uint32_t* w, int16_t* dst, std::index_sequence<K...>)
{
    ((dst[K] = SdrUnpackValue<Width, K>(w)), ...);
}

// Groups of Words payload words, each 32 x Words / Width values.
template <int Width, int Words>
void SdrUnpackGroups(const uint8_t* src, int groups, int16_t* dst)
{
    // A group is the shortest run of words that ends on a value boundary: 2 values for 16 bits, 8
    // for 12 bits, 16 for 10 bits.
    constexpr int values = 32 * Words / Width;
    for (int g = 0; g < groups; ++g, src += 4 * Words, dst += values) {
        uint32_t w[Words];
        for (int i = 0; i < Words; ++i)
            w[i] = SdrBurstLoadLe32(src + 4 * i);
        SdrUnpackGroup<Width, Words>(w, dst, std::make_index_sequence<size_t(values)>{});
    }
}

} // namespace

int SdrBurstUnpacker::BurstBytes(int samplesPerBurst, int width)
{
    if (width != 10 && width != 12 && width != 16)
        return -1;
    if (samplesPerBurst < 1 || samplesPerBurst > 0xFFFF)
        return -1;
    // 1024 samples at 12 bits give 24576 bits, so 3072 payload bytes and a burst of 3088. The
    // whole-word rule makes the count a multiple of 4 at 12 bits and of 8 at 10 bits, which keeps
    // the divisions in UnpackBurst exact.
    const int64_t bits = int64_t(2) * samplesPerBurst * width;
    if (bits % 32 != 0)
        return -1;
    return int(HeaderBytes + bits / 8);
}

KVAPI_RESULT SdrBurstUnpacker::Init(KvBb2RxStream* stream, SdrHostRing* ring,
                                    int samplesPerBurst, int width)
{
    std::lock_guard lock(m_Mutex);
    m_Initialised = false;
    const int burst = BurstBytes(samplesPerBurst, width);
    if (burst < 0 || stream == nullptr || ring == nullptr)
        return KVAPI_E_INVALID_ARG;
    m_Stream = stream;
    m_Ring = ring;
    m_Width = width;
    m_SamplesPerBurst = samplesPerBurst;
    m_BurstLength = burst;
    m_OutputLength = 4 * samplesPerBurst;
    m_Scratch.assign(size_t(burst), 0);
    m_Samples.assign(size_t(2) * size_t(samplesPerBurst), 0);
    m_Initialised = true;
    return KVAPI_OK;
}

KVAPI_RESULT SdrBurstUnpacker::Transfer()
{
    std::lock_guard lock(m_Mutex);
    if (!m_Initialised)
        return KVAPI_E_NOT_INITIALIZED;
    int total = 0;
    int contiguous = 0;
    const uint8_t* at = m_Stream->Peek(&total, &contiguous);
    if (at == nullptr)
        return KVAPI_OK;
    while (total >= m_BurstLength && m_Ring->Free() >= m_OutputLength) {
        int consumed = 0;
        if (contiguous < m_BurstLength) {
            // The next burst wraps around the end of the DMA buffer.
            if (auto r = m_Stream->Read(m_Scratch.data(), m_BurstLength); r != KVAPI_OK)
                return r;
            // The copy holds one burst length only. If it starts with garbage, just that garbage
            // is consumed and the next pass starts at the header found.
            consumed = ProcessRegion(m_Scratch.data(), m_BurstLength);
        } else {
            consumed = ProcessRegion(at, contiguous);
        }
        // Without progress the loop would come back to the same bytes forever.
        if (consumed <= 0)
            return KVAPI_OK;
        if (auto r = m_Stream->Advance(consumed); r != KVAPI_OK)
            return r;
        total -= consumed;
        if (total < m_BurstLength)
            return KVAPI_OK;
        at = m_Stream->Peek(&total, &contiguous);
        if (at == nullptr)
            return KVAPI_OK;
    }
    return KVAPI_OK;
}

bool SdrBurstUnpacker::HeaderAt(const uint8_t* at, const uint8_t* end) const
{
    if (end - at < 8 || SdrBurstLoadLe32(at) != SyncWord)
        return false;
    const uint32_t format = SdrBurstLoadLe32(at + 4);
    // The format must match the Init values too, so a chance sync word in the payload or a burst
    // of another format is rarely taken for a header. Width 12 with 1024 samples reads 0x0400000C.
    return int(format & 0x1F) == m_Width && int(format >> 16) == m_SamplesPerBurst;
}

int SdrBurstUnpacker::ProcessRegion(const uint8_t* region, int size)
{
    const uint8_t* at = region;
    const uint8_t* const end = region + size;
    // UnpackBurst does not check for room itself, so the ring is asked again before each burst.
    while (end - at >= m_BurstLength && m_Ring->Free() >= m_OutputLength) {
        if (!HeaderAt(at, end)) {
            while (end - at >= 4 && !HeaderAt(at, end)) {
                // A sync word whose format word lies beyond the region may start a burst
                // that continues there: leave it for the next pass.
                if (end - at < 8 && SdrBurstLoadLe32(at) == SyncWord)
                    return int(at - region);
                at += 4;
            }
            // A header was found but its burst runs past the region. The position stays on the
            // header, so only the garbage before it counts as consumed.
            if (end - at < m_BurstLength)
                break;
        }
        UnpackBurst(at);
        at += m_BurstLength;
    }
    return int(at - region);
}

void SdrBurstUnpacker::UnpackBurst(const uint8_t* burst)
{
    SdrHostRing& ring = *m_Ring;
    // Relaxed is enough here because this side alone moves the write pointer.
    uint8_t* write = ring.m_Write.load(std::memory_order_relaxed);
    // Straight into the ring when the burst's output does not wrap there.
    const bool direct = ring.m_End - write >= m_OutputLength &&
                        reinterpret_cast<uintptr_t>(write) % alignof(int16_t) == 0;
    int16_t* samples = direct ? reinterpret_cast<int16_t*>(write) : m_Samples.data();
    const uint8_t* payload = burst + HeaderBytes;
    switch (m_Width) {
    case 16:
        SdrUnpackGroups<16, 1>(payload, m_SamplesPerBurst, samples);
        break;
    case 12:
        SdrUnpackGroups<12, 3>(payload, m_SamplesPerBurst / 4, samples);
        break;
    case 10:
        SdrUnpackGroups<10, 5>(payload, m_SamplesPerBurst / 8, samples);
        break;
    }
    if (!direct) {
        const auto* out = reinterpret_cast<const uint8_t*>(samples);
        // With 4096 bytes to store and 1000 left before the end, 1000 go there and 3096 to the
        // base. A misaligned write pointer also comes this way and may need no second copy.
        const int first = std::min<int>(m_OutputLength, int(ring.m_End - write));
        std::memcpy(write, out, size_t(first));
        if (first < m_OutputLength)
            std::memcpy(ring.m_Base, out + first, size_t(m_OutputLength - first));
    }
    // The modulo turns a position at the end into the base. The release store comes last so that a
    // reader who sees the new pointer also sees the samples.
    const int offset = int((write - ring.m_Base + m_OutputLength) % ring.m_Size);
    ring.m_Write.store(ring.m_Base + offset, std::memory_order_release);
}

} // namespace Kvapi
