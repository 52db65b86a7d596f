#include "sim/SimFrameMemory.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#include <tmmintrin.h>
#define KV_SIM_FM_SSE2 1
#if defined(__GNUC__)
#include <immintrin.h>
#define KV_SIM_FM_AVX2 1
#endif
#endif

#include "VidStd/VidStdDriverCodes.h"
#include "Xp/Wire/DriverStatus.h"
#include "Xp/Wire/KvaRequests.h"

namespace KvSim {

using namespace KvWire;

namespace {

constexpr uint64_t kSimCardClockHz = 54000000;
constexpr uint32_t kSimPackedLines = 0xFFFFFFFF;

template <typename T>
T SimFmGet(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void SimFmPut(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

size_t SimFmBytes(uint32_t unit, size_t symbols)
{
    switch (unit) {
    case 0: return symbols;
    case 2: return 2 * symbols;
    default: return (10 * symbols + 7) / 8;
    }
}

size_t SimFmSymbolsIn(uint32_t unit, size_t bytes)
{
    switch (unit) {
    case 0: return bytes;
    case 2: return bytes / 2;
    default: return 8 * bytes / 10;
    }
}

#if defined(KV_SIM_FM_AVX2)
bool SimFmHasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// 10-bit symbols, least significant bit first, from a byte boundary: sixteen at a time
// into twenty bytes while eight more follow (the stores reach six bytes beyond the twenty,
// which the next symbols write again). Returns the symbols packed.
__attribute__((target("avx2"))) size_t SimFmPack10Avx2(const uint16_t* s, size_t n, uint8_t*& out)
{
    const __m256i mask = _mm256_set1_epi16(0x3FF);
    const __m256i weights = _mm256_set1_epi32(int32_t(1 << 26 | 1));  // (1, 1 << 10) pairs
    const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF);
    const __m256i high = _mm256_set1_epi64x(0xFFFFF00000);
    // bytes 0-4 and 8-12 of each 128-bit lane to its bytes 0-9
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4,
                                            8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
    uint8_t* o = out;
    size_t i = 0;
    for (; i + 24 <= n; i += 16, o += 20) {
        const __m256i x = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), mask);
        const __m256i y = _mm256_madd_epi16(x, weights);
        const __m256i g = _mm256_or_si256(_mm256_and_si256(y, low), _mm256_and_si256(_mm256_srli_epi64(y, 12), high));
        const __m256i b = _mm256_shuffle_epi8(g, gather);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 10), _mm256_extracti128_si256(b, 1));
    }
    out = o;
    return i;
}
#endif

// Packs symbols into bytes one after another; 10-bit units carry their bit position across
// calls (the runs of a request are packed as one bit stream).
class SimFmPacker
{
public:
    SimFmPacker(uint32_t unit, uint8_t* out) : m_unit(unit), m_out(out) {}

    void Put(const uint16_t* s, size_t n)
    {
        switch (m_unit) {
        case 0:
            for (size_t i = 0; i < n; ++i)
                m_out[i] = uint8_t(s[i] >> 2);
            m_out += n;
            return;
        case 2: {
            size_t i = 0;
#if defined(KV_SIM_FM_SSE2)
            const __m128i mask = _mm_set1_epi16(0x3FF);
            for (; i + 8 <= n; i += 8)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(m_out + 2 * i),
                                 _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), mask));
#endif
            for (; i < n; ++i)
                SimFmPut<uint16_t>(m_out + 2 * i, uint16_t(s[i] & 0x3FF));
            m_out += 2 * n;
            return;
        }
        default:
            break;
        }
        // Locals, so that the stores through out do not make the compiler reload the members.
        uint8_t* out = m_out;
        uint64_t acc = m_acc;
        int bits = m_bits;
        size_t i = 0;
        // Whole groups of four symbols (five bytes) while on a byte boundary.
        if (bits == 0) {
            if (m_unit == 1) {
                // Least significant bit first. While four more symbols follow, a group goes
                // as one 8-byte store (its last three bytes are written again by the next).
#if defined(KV_SIM_FM_AVX2)
                if (SimFmHasAvx2())
                    i = SimFmPack10Avx2(s, n, out);
#endif
#if defined(KV_SIM_FM_SSE2)
                // Eight symbols at a time: pairs joined by a multiply-add, then two 40-bit
                // groups of one 64-bit lane each, stored 5 bytes apart.
                {
                    const __m128i mask = _mm_set1_epi16(0x3FF);
                    const __m128i weights = _mm_set_epi16(1 << 10, 1, 1 << 10, 1, 1 << 10, 1, 1 << 10, 1);
                    const __m128i low = _mm_set1_epi64x(0xFFFFFFFF);
                    const __m128i high = _mm_set1_epi64x(0xFFFFF00000);
                    for (; i + 12 <= n; i += 8, out += 10) {
                        const __m128i x = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), mask);
                        const __m128i y = _mm_madd_epi16(x, weights);
                        const __m128i g = _mm_or_si128(_mm_and_si128(y, low), _mm_and_si128(_mm_srli_epi64(y, 12), high));
                        const uint64_t g0 = uint64_t(_mm_cvtsi128_si64(g));
                        const uint64_t g1 = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(g, g)));
                        std::memcpy(out, &g0, 8);
                        std::memcpy(out + 5, &g1, 8);
                    }
                }
#endif
                if constexpr (std::endian::native == std::endian::little)
                    for (; i + 8 <= n; i += 4, out += 5) {
                        const uint64_t v = uint64_t(s[i] & 0x3FF) | uint64_t(s[i + 1] & 0x3FF) << 10 |
                                           uint64_t(s[i + 2] & 0x3FF) << 20 | uint64_t(s[i + 3] & 0x3FF) << 30;
                        std::memcpy(out, &v, 8);
                    }
                for (; i + 4 <= n; i += 4, out += 5) {
                    const uint64_t v = uint64_t(s[i] & 0x3FF) | uint64_t(s[i + 1] & 0x3FF) << 10 |
                                       uint64_t(s[i + 2] & 0x3FF) << 20 | uint64_t(s[i + 3] & 0x3FF) << 30;
                    out[0] = uint8_t(v);
                    out[1] = uint8_t(v >> 8);
                    out[2] = uint8_t(v >> 16);
                    out[3] = uint8_t(v >> 24);
                    out[4] = uint8_t(v >> 32);
                }
            } else {
                // Network order: most significant bit first.
                for (; i + 4 <= n; i += 4, out += 5) {
                    const uint64_t v = uint64_t(s[i] & 0x3FF) << 30 | uint64_t(s[i + 1] & 0x3FF) << 20 |
                                       uint64_t(s[i + 2] & 0x3FF) << 10 | uint64_t(s[i + 3] & 0x3FF);
                    out[0] = uint8_t(v >> 32);
                    out[1] = uint8_t(v >> 24);
                    out[2] = uint8_t(v >> 16);
                    out[3] = uint8_t(v >> 8);
                    out[4] = uint8_t(v);
                }
            }
        }
        for (; i < n; ++i) {
            const uint64_t v = s[i] & 0x3FF;
            if (m_unit == 1) {
                acc |= v << bits;
                for (bits += 10; bits >= 8; bits -= 8, acc >>= 8)
                    *out++ = uint8_t(acc);
            } else {
                acc = acc << 10 | v;
                for (bits += 10; bits >= 8; bits -= 8)
                    *out++ = uint8_t(acc >> (bits - 8));
            }
        }
        m_out = out;
        m_acc = acc;
        m_bits = bits;
    }

    /// Writes the last partial byte (zero bits behind the symbols); returns the end.
    uint8_t* Finish()
    {
        if (m_bits > 0)
            *m_out++ = uint8_t(m_unit == 1 ? m_acc : m_acc << (8 - m_bits));
        m_bits = 0;
        m_acc = 0;
        return m_out;
    }

private:
    uint32_t m_unit;
    uint8_t* m_out;
    uint64_t m_acc = 0;
    int m_bits = 0;
};

#if defined(KV_SIM_FM_SSE2)
// Eight 10-bit symbols (least significant bit first) from each ten bytes, a group at a time:
// each symbol's two bytes into a 16-bit lane, shifted up to the lane's top and back down.
// Reads 16 bytes per group.
__attribute__((target("ssse3"))) void SimFmUnpack10Ssse3(const uint8_t* b, size_t groups, uint16_t* s)
{
    const __m128i pairs = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9);
    const __m128i up = _mm_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1);
    for (size_t g = 0; g < groups; ++g, b += 10, s += 8) {
        const __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), pairs);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm_srli_epi16(_mm_mullo_epi16(x, up), 6));
    }
}

bool SimFmHasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

// Symbols first..first+n-1 of packed bytes.
void SimFmUnpack(const uint8_t* in, size_t first, size_t n, uint32_t unit, uint16_t* s)
{
    switch (unit) {
    case 0:
        for (size_t i = 0; i < n; ++i)
            s[i] = uint16_t(in[first + i] << 2);
        return;
    case 2: {
        size_t i = 0;
#if defined(KV_SIM_FM_SSE2)
        const __m128i mask = _mm_set1_epi16(0x3FF);
        for (; i + 8 <= n; i += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i),
                             _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * (first + i))), mask));
#endif
        for (; i < n; ++i)
            s[i] = uint16_t(SimFmGet<uint16_t>(in + 2 * (first + i)) & 0x3FF);
        return;
    }
    default:
        break;
    }
    size_t i = 0;
    if (first % 4 == 0) {
        // Four symbols from each five bytes.
        const uint8_t* b = in + first / 4 * 5;
        if (unit == 1) {
#if defined(KV_SIM_FM_SSE2)
            // Groups of eight while the 16-byte loads stay within the symbols' bytes.
            if (n >= 16 && SimFmHasSsse3()) {
                const size_t groups = (n - 8) / 8;
                SimFmUnpack10Ssse3(b, groups, s);
                i = 8 * groups;
                b += 10 * groups;
            }
#endif
            // While four more symbols follow, the group's bytes come as one 8-byte load.
            if constexpr (std::endian::native == std::endian::little)
                for (; i + 8 <= n; i += 4, b += 5) {
                    uint64_t v;
                    std::memcpy(&v, b, 8);
                    s[i] = uint16_t(v & 0x3FF);
                    s[i + 1] = uint16_t((v >> 10) & 0x3FF);
                    s[i + 2] = uint16_t((v >> 20) & 0x3FF);
                    s[i + 3] = uint16_t((v >> 30) & 0x3FF);
                }
            for (; i + 4 <= n; i += 4, b += 5) {
                const uint64_t v = uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 |
                                   uint64_t(b[3]) << 24 | uint64_t(b[4]) << 32;
                s[i] = uint16_t(v & 0x3FF);
                s[i + 1] = uint16_t((v >> 10) & 0x3FF);
                s[i + 2] = uint16_t((v >> 20) & 0x3FF);
                s[i + 3] = uint16_t((v >> 30) & 0x3FF);
            }
        } else {
            for (; i + 4 <= n; i += 4, b += 5) {
                const uint64_t v = uint64_t(b[0]) << 32 | uint64_t(b[1]) << 24 | uint64_t(b[2]) << 16 |
                                   uint64_t(b[3]) << 8 | uint64_t(b[4]);
                s[i] = uint16_t((v >> 30) & 0x3FF);
                s[i + 1] = uint16_t((v >> 20) & 0x3FF);
                s[i + 2] = uint16_t((v >> 10) & 0x3FF);
                s[i + 3] = uint16_t(v & 0x3FF);
            }
        }
    }
    // A 10-bit symbol always spans two bytes.
    for (; i < n; ++i) {
        const size_t at = 10 * (first + i);
        const uint8_t* b = in + at / 8;
        const unsigned shift = unsigned(at % 8);
        s[i] = unit == 1 ? uint16_t(((unsigned(b[0]) | unsigned(b[1]) << 8) >> shift) & 0x3FF)
                         : uint16_t(((unsigned(b[0]) << 8 | unsigned(b[1])) >> (6 - shift)) & 0x3FF);
    }
}

// A timing reference at s[i]: 3FF 000 000 (SD) or 3FF 3FF 000 000 000 000 (HD, two streams).
bool SimFmIsTrs(const std::vector<uint16_t>& s, size_t i, bool hd)
{
    if (hd)
        return i + 6 <= s.size() && s[i] == 0x3FF && s[i + 1] == 0x3FF && s[i + 2] == 0
               && s[i + 3] == 0 && s[i + 4] == 0 && s[i + 5] == 0;
    return i + 3 <= s.size() && s[i] == 0x3FF && s[i + 1] == 0 && s[i + 2] == 0;
}

} // namespace

SimFrameMemory::SimFrameMemory(int vidStd, int numFrames)
    : m_props(Kvapi::KvVideoStandard{vidStd, 0}), m_numFrames(numFrames),
      m_epoch(std::chrono::steady_clock::now())
{
    if (!IsValid())
        return;
    // Every frame starts as blanking behind its timing references (HD EAVs with the line
    // number, CRC words 0): made once, then copied into every frame.
    std::vector<uint16_t> blank(SymbolsPerFrame());
    const int spl = SymbolsPerLine();
    const int eav = m_props.GetNumSymsEav(), sav = m_props.GetNumSymsSav();
    const int hancEnd = eav + m_props.GetNumSymsHanc(false);
    const bool hd = !m_props.IsSd();
    for (int line = 1; line <= m_props.GetNumLines(); ++line) {
        uint16_t* l = blank.data() + size_t(line - 1) * size_t(spl);
        for (int i = 0; i < spl; ++i)
            l[i] = i % 2 == 0 ? 0x200 : 0x040;
        auto trs = [&](uint16_t* at, int words, bool isEav) {
            const uint16_t xyz = uint16_t(m_props.GetXyzWord(line, isEav));
            const int per = hd ? 2 : 1;
            std::fill_n(at, words, uint16_t(0));
            std::fill_n(at, per, uint16_t(0x3FF));
            std::fill_n(at + 3 * per, per, xyz);
        };
        trs(l, eav, true);
        trs(l + hancEnd, sav, false);
        if (hd) {
            // HD EAVs carry the line number (LN0, LN1) in both streams.
            const uint16_t ln0 = uint16_t(((line & 0x7F) << 2) | ((line & 0x40) ? 0 : 0x200));
            const uint16_t ln1 = uint16_t((((line >> 7) & 0xF) << 2) | 0x200);
            std::fill_n(l + 8, 2, ln0);
            std::fill_n(l + 10, 2, ln1);
        }
    }
    m_symbols.reserve(blank.size() * size_t(numFrames));
    for (int f = 0; f < numFrames; ++f)
        m_symbols.insert(m_symbols.end(), blank.begin(), blank.end());
}

uint16_t* SimFrameMemory::Frame(int64_t frame)
{
    const int64_t slot = ((frame % m_numFrames) + m_numFrames) % m_numFrames;
    return m_symbols.data() + size_t(slot) * SymbolsPerFrame();
}

std::chrono::nanoseconds SimFrameMemory::FramePeriod() const
{
    const int64_t num = std::max<int64_t>(1, m_props.GetFrameRateNum());
    const double scale = m_clockScale > 0 ? m_clockScale : 1.0;
    return std::chrono::nanoseconds(int64_t(double(int64_t(1000000000) * m_props.GetFrameRateDen() / num) * scale));
}

void SimFrameMemory::Cable(int outSide, int inSide)
{
    if (outSide < 0 || outSide > 1 || inSide < 0 || inSide > 1 || outSide == inSide)
        return;
    m_playout = true;
    m_sides[outSide].m_output = true;
    m_sides[inSide].m_cableFrom = outSide;
    m_lastTick = Counter();
}

void SimFrameMemory::CableFrom(SimFrameMemory& source, int outSide, int inSide)
{
    if (outSide < 0 || outSide > 1 || inSide < 0 || inSide > 1 || &source == this)
        return;
    source.m_playout = true;
    source.m_sides[outSide].m_output = true;
    source.m_lastTick = source.Counter();
    m_playout = true;
    m_sides[inSide].m_cableFrom = outSide;
    m_sides[inSide].m_source = &source;
    // One clock for the card: the input's ticks are the source's.
    m_clock = &source;
    m_lastTick = Counter();
}

void SimFrameMemory::Unplug(int inSide)
{
    if (inSide < 0 || inSide > 1 || m_sides[inSide].m_output)
        return;
    Advance(Counter());
    m_sides[inSide].m_cableFrom = -1;
    m_sides[inSide].m_source = nullptr;
}

std::vector<int> SimFrameMemory::Played(int side) const
{
    return side == 0 || side == 1 ? m_sides[side].m_played : std::vector<int>{};
}

void SimFrameMemory::Advance(int64_t frame)
{
    if (!m_playout)
        return;
    const size_t frameSyms = SymbolsPerFrame();
    for (int64_t t = std::max(m_lastTick + 1, frame - 4); t <= frame; ++t) {
        for (Side& o : m_sides)
            if (o.m_output) {
                if (o.m_next >= 0)
                    o.m_current = o.m_next;
                o.m_played.push_back(int(o.m_current));
            }
        for (Side& in : m_sides) {
            if (in.m_output || in.m_cableFrom < 0)
                continue;
            SimFrameMemory& src = in.m_source != nullptr ? *in.m_source : *this;
            if (&src != this)
                src.Advance(src.Counter());
            const Side& from = src.m_sides[in.m_cableFrom];
            const int64_t done = in.m_current;
            bool copied = false;
            if (&src != this) {
                copied = done >= 0 && from.m_current >= 0 && src.SymbolsPerFrame() == frameSyms;
                if (copied)
                    std::copy_n(src.Frame(from.m_current), frameSyms, Frame(done));
            } else if (done >= 0 && from.m_current >= 0 && (done % m_numFrames) != (from.m_current % m_numFrames)) {
                copied = true;
                std::copy_n(Frame(from.m_current), frameSyms, Frame(done));
            }
            if (copied && from.m_payloadId != 0)
                InsertPayloadId(Frame(done), from.m_payloadId);
            in.m_completed.emplace_back(t, done >= 0 ? int(done % m_numFrames) : 0);
            if (in.m_completed.size() > 64)
                in.m_completed.erase(in.m_completed.begin());
            in.m_current = in.m_next;
        }
    }
    m_lastTick = std::max(m_lastTick, frame);
}

void SimFrameMemory::InsertPayloadId(uint16_t* frame, uint32_t payloadId) const
{
    const auto word = [](uint32_t v) {
        v &= 0xFF;
        return uint16_t(v | (std::popcount(v) % 2 != 0 ? 0x100u : 0x200u));
    };
    // SD lines are one stream; an HD line's luma words are every second one, from the second.
    const bool sd = m_props.IsSd();
    const size_t first = size_t(m_props.GetNumSymsEav()) + (sd ? 0 : 1), step = sd ? 1 : 2;
    const size_t room = size_t(m_props.GetNumSymsHanc(false)) / step;
    uint16_t packet[11] = {0x000, 0x3FF, 0x3FF, word(0x41), word(0x01), word(4)};
    for (int b = 0; b < 4; ++b)
        packet[6 + b] = word(payloadId >> (8 * b));
    uint32_t sum = 0;
    for (int i = 3; i < 10; ++i)
        sum += packet[i] & 0x1FFu;
    sum &= 0x1FF;
    packet[10] = uint16_t(sum | (~sum & 0x100) << 1);
    const int lines = m_props.CountLines();
    for (int line = 1; line <= lines; ++line) {
        if (!m_props.IsSwitchingLine(line - 3))
            continue;
        uint16_t* hanc = frame + size_t(line - 1) * size_t(SymbolsPerLine()) + first;
        const auto at = [hanc, step](size_t i) -> uint16_t& { return hanc[i * step]; };
        // A payload identifier already there (a captured frame played out again) is replaced.
        size_t w = 0;
        while (w + 6 <= room && at(w) == 0x000 && at(w + 1) == 0x3FF && at(w + 2) == 0x3FF &&
               !((at(w + 3) & 0xFF) == 0x41 && (at(w + 4) & 0xFF) == 0x01 && (at(w + 5) & 0xFF) == 4))
            w += 7 + (at(w + 5) & 0xFF);
        if (w + 11 > room)
            continue;
        for (size_t i = 0; i < 11; ++i)
            at(w + i) = packet[i];
    }
}

uint64_t SimFrameMemory::FrameTicks(int64_t frame) const
{
    const uint64_t num = uint64_t(std::max<int64_t>(1, m_props.GetFrameRateNum()));
    const uint64_t den = uint64_t(m_props.GetFrameRateDen());
    const uint64_t f = uint64_t(std::max<int64_t>(0, frame));
    // Whole seconds first, so that large frame numbers do not overflow.
    return f / num * den * kSimCardClockHz + f % num * den * kSimCardClockHz / num;
}

int64_t SimFrameMemory::Counter() const
{
    if (m_clock != nullptr)
        return m_clock->Counter();
    if (!m_paced)
        return m_counter;
    return m_counter + (std::chrono::steady_clock::now() - m_epoch) / FramePeriod();
}

void SimFrameMemory::Step(int64_t frames)
{
    m_counter += frames;
    m_frameEvent.notify_all();
}

void SimFrameMemory::SetPaced(bool paced)
{
    m_counter = Counter();
    m_epoch = std::chrono::steady_clock::now();
    m_paced = paced;
    m_frameEvent.notify_all();
}

bool SimFrameMemory::IsFrameCommand(uint32_t command, const uint8_t* in, uint32_t inSize)
{
    switch (command) {
    case KvaDmaCmd::Query:
    case KvaDmaCmd::Stop:
    case KvaDmaCmd::FrameCounter:
    case KvaDmaCmd::SetValueE:
    case KvaDmaCmd::Status:
    case KvaDmaCmd::Prepare:
    case KvaDmaCmd::SetValue64:
    case KvaDmaCmd::Pairs:
    case KvaDmaCmd::Configure:
    case KvaDmaCmd::QueryEx:
        return true;
    case KvaDmaCmd::ReadChunk:
    case KvaDmaCmd::WriteChunk: {
        if (inSize < sizeof(KvaDmaChunkRequest))
            return false;
        // The driver's frame types; 3 and 5 are the stream transfers.
        const uint32_t type = SimFmGet<uint32_t>(in + sizeof(KvaHead) + offsetof(KvaDmaDesc, m_type));
        return type == 0 || type == 1 || type == 2 || type == 4 || type == 7;
    }
    default:
        return false;
    }
}

size_t SimFrameMemory::RunSymbols(const Run& run)
{
    if (run.m_step <= 1)
        return size_t(run.m_count);
    const size_t groups = size_t(run.m_count) / 4;
    return 4 * ((groups + size_t(run.m_step) - 1) / size_t(run.m_step));
}

int SimFrameMemory::MakeLayout(const uint8_t* desc, Layout* layout, bool withRuns) const
{
    const auto d = SimFmGet<KvaDmaDesc>(desc);
    const int lines = m_props.GetNumLines();
    const int start = int32_t(d.m_word2);
    int count = int32_t(d.m_word3);
    if (count == -1)
        count = lines - start + 1;
    if (start < 1 || start > lines || count < 0 || count > lines - start + 1 || d.m_unitCode > 3)
        return -DRV_E_INVALID_ARG;
    const int eav = m_props.GetNumSymsEav(), sav = m_props.GetNumSymsSav();
    const int hanc = m_props.GetNumSymsHanc(false), video = m_props.GetNumSymsVideo();
    int first = 0, symbols = 0;
    bool anc = true;
    layout->m_factor = 1;
    switch (d.m_type) {
    case 7:  // whole lines
        symbols = SymbolsPerLine();
        anc = false;
        break;
    case 1:  // horizontal ANC space with both timing references
        symbols = eav + hanc + sav;
        break;
    case 2:
        if (d.m_kind != 0) {  // vertical ANC: each line behind its SAV
            first = eav + hanc;
            symbols = sav + video;
        } else {
            first = eav + hanc + sav;
            symbols = video;
            anc = false;
            if (d.m_orderCode > 2)
                return -DRV_E_INVALID_ARG;
            layout->m_factor = 1 << d.m_orderCode;
        }
        break;
    default:
        return -DRV_E_NOT_SUPPORTED;
    }
    layout->m_unit = d.m_unitCode;
    layout->m_stride = anc || d.m_word9 == kSimPackedLines ? 0 : d.m_word9;
    // Every run of a request has the same length: the sizes need no walk over the lines.
    const size_t numRuns = count > 0 ? size_t((count + layout->m_factor - 1) / layout->m_factor) : 0;
    const size_t perRun = RunSymbols(Run{0, symbols, layout->m_factor});
    if (numRuns != 0 && layout->m_stride != 0 && layout->m_stride < SimFmBytes(layout->m_unit, perRun))
        return -DRV_E_INVALID_ARG;
    layout->m_symbols = numRuns * perRun;
    layout->m_bytes = layout->m_stride != 0 ? numRuns * layout->m_stride : SimFmBytes(layout->m_unit, layout->m_symbols);
    layout->m_runs.clear();
    if (withRuns) {
        layout->m_runs.reserve(numRuns);
        for (int line = start; line < start + count; line += layout->m_factor)
            layout->m_runs.push_back(
                Run{size_t(line - 1) * size_t(SymbolsPerLine()) + size_t(first), symbols, layout->m_factor});
    }
    return 0;
}

void SimFrameMemory::ReadRuns(const Layout& layout, const uint16_t* frame, uint8_t* host, size_t n) const
{
    if (n == 0)
        return;
    // Packed straight into the host buffer unless the host takes less than the whole.
    std::vector<uint8_t> part;
    uint8_t* dst = host;
    if (n < layout.m_bytes) {
        part.resize(layout.m_bytes);
        dst = part.data();
    }
    const auto put = [frame](SimFmPacker& packer, const Run& run) {
        if (run.m_step <= 1) {
            packer.Put(frame + run.m_at, size_t(run.m_count));
            return;
        }
        for (int g = 0; g + 4 <= run.m_count; g += 4 * run.m_step)
            packer.Put(frame + run.m_at + size_t(g), 4);
    };
    if (layout.m_stride == 0) {
        SimFmPacker packer(layout.m_unit, dst);
        for (const Run& run : layout.m_runs)
            put(packer, run);
        packer.Finish();
    } else {
        for (size_t i = 0; i < layout.m_runs.size(); ++i) {
            uint8_t* lineAt = dst + i * layout.m_stride;
            SimFmPacker packer(layout.m_unit, lineAt);
            put(packer, layout.m_runs[i]);
            uint8_t* end = packer.Finish();
            std::memset(end, 0, size_t(lineAt + layout.m_stride - end));
        }
    }
    if (dst != host)
        std::memcpy(host, dst, n);
}

void SimFrameMemory::WriteRuns(const Layout& layout, bool compact, uint16_t* frame, const uint8_t* host,
                               size_t n) const
{
    // Only whole symbols of the bytes sent are stored.
    const size_t sent = SimFmSymbolsIn(layout.m_unit, n);
    if (compact) {
        // Compact lines: EAV, packets, SAV; the rest of the line's HANC becomes blanking.
        // The request's symbols, in a buffer each thread keeps for its next request.
        thread_local std::vector<uint16_t> all;
        all.resize(sent);
        SimFmUnpack(host, 0, all.size(), layout.m_unit, all.data());
        const size_t eav = size_t(m_props.GetNumSymsEav()), sav = size_t(m_props.GetNumSymsSav());
        const size_t hanc = size_t(m_props.GetNumSymsHanc(false));
        const bool hd = !m_props.IsSd();
        // A line's HANC blanking, copied behind the packets of each line.
        std::vector<uint16_t> blanking(eav + hanc);
        for (size_t i = 0; i < blanking.size(); ++i)
            blanking[i] = i % 2 == 0 ? 0x200 : 0x040;
        size_t at = 0;
        for (const Run& run : layout.m_runs) {
            if (at + eav > all.size())
                break;
            uint16_t* dst = frame + run.m_at;
            std::copy_n(all.data() + at, eav, dst);
            at += eav;
            // The next timing reference: from one 3FF word to the next.
            size_t end = at;
            while (end < all.size()) {
                end = size_t(std::find(all.begin() + std::ptrdiff_t(end), all.end(), uint16_t(0x3FF)) - all.begin());
                if (end >= all.size() || SimFmIsTrs(all, end, hd))
                    break;
                ++end;
            }
            const size_t packets = std::min(end - at, hanc);
            std::copy_n(all.data() + at, packets, dst + eav);
            std::copy(blanking.begin() + std::ptrdiff_t(eav + packets), blanking.end(), dst + eav + packets);
            const size_t savWords = std::min(sav, all.size() - end);
            std::copy_n(all.data() + end, savWords, dst + eav + hanc);
            at = end + savWords;
        }
    } else if (layout.m_stride == 0) {
        // Straight from the host buffer into each line.
        const size_t total = std::min(layout.m_symbols, sent);
        size_t at = 0;
        for (const Run& run : layout.m_runs) {
            const size_t k = std::min(total - at, size_t(run.m_count));
            SimFmUnpack(host, at, k, layout.m_unit, frame + run.m_at);
            at += k;
        }
    } else {
        for (size_t i = 0; i < layout.m_runs.size(); ++i) {
            const size_t from = i * layout.m_stride;
            const size_t avail = n > from ? std::min<size_t>(n - from, layout.m_stride) : 0;
            const size_t k = std::min(size_t(layout.m_runs[i].m_count), SimFmSymbolsIn(layout.m_unit, avail));
            SimFmUnpack(host + from, 0, k, layout.m_unit, frame + layout.m_runs[i].m_at);
        }
    }
}

int SimFrameMemory::Chunk(std::recursive_mutex& lock, const uint8_t* in, uint8_t* out, uint32_t room, uint32_t alignment,
                          bool read)
{
    const auto request = SimFmGet<KvaDmaChunkRequest>(in);
    if (room < 4)
        return -DRV_E_INVALID_ARG;
    // The host buffer is the request's address; word 0 of the descriptor the frame.
    if (alignment > 1 && (request.m_cardOffset % alignment != 0 || request.m_length % alignment != 0))
        return -DRV_E_INVALID_ARG;
    Layout layout;
    if (const int r = MakeLayout(in + sizeof(KvaHead), &layout, m_copyData); r != 0)
        return r;
    auto* host = reinterpret_cast<uint8_t*>(uintptr_t(request.m_cardOffset));
    const size_t n = std::min<size_t>(request.m_length, layout.m_bytes);
    if (n != 0 && host == nullptr)
        return -DRV_E_INVALID_ARG;
    if (!read && layout.m_factor != 1)
        return -DRV_E_NOT_SUPPORTED;
    if (!m_copyData) {
        ++m_transfers;
        SimFmPut<uint32_t>(out, uint32_t(n));
        return 0;
    }
    uint16_t* frame = Frame(int64_t(request.m_desc.m_word0));
    const auto d = SimFmGet<KvaDmaDesc>(in + sizeof(KvaHead));
    // The symbols move without the node's lock (the storage never moves; the host does not
    // transfer a buffer that is on air or being captured into), so that the ports' transfers
    // and frame waits go on beside each other.
    {
        struct Relock
        {
            std::recursive_mutex& m_lock;
            ~Relock() { m_lock.lock(); }
        };
        lock.unlock();
        const Relock relock{lock};
        if (read)
            ReadRuns(layout, frame, host, n);
        else
            WriteRuns(layout, d.m_type == 1 && d.m_kind == 2, frame, host, n);
    }
    ++m_transfers;
    SimFmPut<uint32_t>(out, uint32_t(n));
    return 0;
}

int SimFrameMemory::WaitFrame(std::recursive_mutex& lock, const uint8_t* in, uint8_t* out,
                              uint32_t room, int side)
{
    // With play-out on, an input without a cable has no signal.
    const bool silent = m_playout && side >= 0 && side <= 1 && !m_sides[side].m_output && m_sides[side].m_cableFrom < 0;
    if (room < 40)
        return -DRV_E_INVALID_ARG;
    const auto lastSeen = SimFmGet<int64_t>(in + sizeof(KvaHead));
    const auto timeoutMs = SimFmGet<int32_t>(in + sizeof(KvaHead) + 8);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    int64_t frame = Counter();
    while (frame <= lastSeen || silent) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return -DRV_E_TIMEOUT;
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        const SimFrameMemory& clock = m_clock != nullptr ? *m_clock : *this;
        if (clock.m_paced) {
            // Up to the next frame boundary of the paced counter, not a period from now.
            const auto boundary = clock.m_epoch + clock.FramePeriod() * (frame - clock.m_counter + 1);
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(boundary - now) +
                                      std::chrono::microseconds(50));
        }
        // The host holds the node's lock once: waiting lets the test step the counter.
        std::unique_lock<std::recursive_mutex> held(lock, std::adopt_lock);
        ++m_waiting;
        m_frameEvent.wait_for(held, wait);
        --m_waiting;
        held.release();
        frame = Counter();
    }
    SimFmPut<int64_t>(out, frame);
    const auto stamp = [&](int64_t f) {
        const uint64_t ticks = m_ticksPerFrame > 0 ? uint64_t(std::max<int64_t>(0, f)) * uint64_t(m_ticksPerFrame)
                                                   : FrameTicks(f);
        return ticks + uint64_t(m_tickOffset);
    };
    SimFmPut<uint64_t>(out + 8, stamp(frame));
    SimFmPut<uint64_t>(out + 16, stamp(frame + 1));
    SimFmPut<int64_t>(out + 24, frame);
    // Frames that came and went since the last one seen; with play-out, an input's
    // completed buffer.
    SimFmPut<uint32_t>(out + 32, lastSeen >= 0 ? uint32_t(frame - lastSeen - 1) : 0u);
    if (m_playout && side >= 0 && side <= 1) {
        Advance(frame);
        uint32_t done = 0;
        for (const auto& [tick, buffer] : m_sides[side].m_completed)
            if (tick == frame)
                done = uint32_t(buffer);
        SimFmPut<uint32_t>(out + 32, done);
    }
    return 0;
}

int SimFrameMemory::Answer(std::recursive_mutex& lock, const uint8_t* in, uint32_t inSize,
                           uint8_t* out, uint32_t room, uint32_t alignment, int side)
{
    const bool sided = m_playout && side >= 0 && side <= 1;
    if (sided)
        Advance(Counter());
    const uint32_t command = SimFmGet<uint32_t>(in);
    const uint8_t* args = in + sizeof(KvaHead);
    switch (command) {
    case KvaDmaCmd::Query:
    case KvaDmaCmd::FrameCounter:
        if (room < 8)
            return -DRV_E_INVALID_ARG;
        SimFmPut<int64_t>(out, Counter());
        return 0;
    case KvaDmaCmd::QueryEx:
        return WaitFrame(lock, in, out, room, side);
    case KvaDmaCmd::Stop:
        m_running = false;
        return 0;
    case KvaDmaCmd::SetValueE:
        m_bufferIndex = SimFmGet<int32_t>(args);
        return 0;
    case KvaDmaCmd::Status:
        if (room < 8)
            return -DRV_E_INVALID_ARG;
        SimFmPut<uint32_t>(out, uint32_t(Kvapi::VidStdToDriverCode(m_props.GetVidStd().m_VidStd)));
        SimFmPut<uint32_t>(out + 4, uint32_t(m_numFrames));
        return 0;
    case KvaDmaCmd::Prepare: {
        Layout layout;
        if (room < 4)
            return -DRV_E_INVALID_ARG;
        if (const int r = MakeLayout(args, &layout, false); r != 0)
            return r;
        SimFmPut<uint32_t>(out, uint32_t(layout.m_bytes));
        return 0;
    }
    case KvaDmaCmd::SetValue64:
        m_nextFrame = SimFmGet<int64_t>(args);
        if (sided)
            m_sides[side].m_next = m_nextFrame;
        return 0;
    case KvaDmaCmd::Pairs: {
        if (room < 16)
            return -DRV_E_INVALID_ARG;
        const int64_t frame = int64_t(uint64_t(SimFmGet<uint32_t>(args)) |
                                      uint64_t(SimFmGet<uint32_t>(args + 4)) << 32);
        SimFmPut<uint64_t>(out, FrameTicks(frame));
        SimFmPut<uint64_t>(out + 8, FrameTicks(frame + 1));
        return 0;
    }
    case KvaDmaCmd::Configure:
        m_startFrame = SimFmGet<int64_t>(args);
        m_startFlags = SimFmGet<uint32_t>(args + 8);
        std::memcpy(m_startWords, args + 12, sizeof m_startWords);
        m_running = true;
        if (sided) {
            // One clock for both ports: a start names the port's first buffer only. The
            // first word is the payload identifier an output port sends.
            m_sides[side].m_next = m_startFrame >= 0 ? m_startFrame : m_sides[side].m_next;
            m_sides[side].m_payloadId = uint32_t(m_startWords[0]);
            return 0;
        }
        if (m_startFrame >= 0) {
            m_counter = m_startFrame;
            m_epoch = std::chrono::steady_clock::now();
        }
        m_frameEvent.notify_all();
        return 0;
    case KvaDmaCmd::ReadChunk:
    case KvaDmaCmd::WriteChunk:
        if (inSize < sizeof(KvaDmaChunkRequest))
            return -DRV_E_INVALID_ARG;
        return Chunk(lock, in, out, room, alignment, command == KvaDmaCmd::ReadChunk);
    default:
        return 0;
    }
}

} // namespace KvSim
