/*
 * Turns the bytes sent to a modulator port into a file of 16-bit I/Q samples. Take appends each
 * piece to m_pending, converts what is complete into m_iq, either by copying plain pairs or by
 * having PackedFormatOf pick a format and SimUnpackIqBlock decode the block, and passes m_iq to
 * Emit, which runs Apply, writes and counts. Pending bytes, stage, mode and counters are shared
 * under m_mutex; Take and the setters lock it, and Emit expects it to be held. SetPacked has to
 * come before the first bytes of the new mode, since a change drops what is pending.
 */
#include "sim/SimIqSink.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Modulation/SwModPacker.h"

namespace KvSim {

namespace {

using Kvapi::SwModPacker;

// The unpacker's own reading of each code: which component comes first, the word width
// the codes are packed into, and whether a 16-bit pair holds I in its upper half.
struct Layout
{
    bool m_qFirst;
    int m_wordBits;
    bool m_iHigh;
};

// Indexed by format code, so the row order matters and each code that Formats walks through needs
// a row. The last flag is read for 16-bit formats alone; the word width matters to the others.
constexpr Layout kLayouts[13] = {
    {false, 32, false}, {false, 32, false}, {true, 32, false},  {true, 32, false},  {false, 32, false},
    {true, 32, false},  {false, 16, false}, {true, 32, false},  {false, 32, true},  {false, 32, false},
    {false, 32, false}, {false, 32, false}, {false, 32, false},
};

const std::vector<SimIqFormat>& Formats()
{
    // Built once, in code order, so that the index of an entry equals its code and SimIqFormatOf
    // can index directly.
    static const std::vector<SimIqFormat> formats = [] {
        std::vector<SimIqFormat> v;
        for (int code = 0; code < SwModPacker::kNumFormats; ++code) {
            const Kvapi::SwModFormat& f = Kvapi::kSwModFormats[code];
            v.push_back({code, f.m_Bits, f.m_BlockBytes, f.m_BlockSamples, f.m_HeaderBytes, kLayouts[code].m_qFirst,
                         kLayouts[code].m_wordBits});
        }
        return v;
    }();
    return formats;
}

uint32_t Le(const uint8_t* p, int bytes)
{
    uint32_t v = 0;
    for (int k = bytes - 1; k >= 0; --k)
        v = v << 8 | p[k];
    return v;
}

// Clamped before the cast, because a double outside the int16_t range has no defined conversion:
// 32768, the negation of -32768, becomes 32767.
int16_t Saturated(double v)
{
    const double r = std::nearbyint(v);
    return int16_t(std::clamp(r, -32768.0, 32767.0));
}

} // namespace

const SimIqFormat* SimIqFormatOf(int code)
{
    const std::vector<SimIqFormat>& all = Formats();
    return code >= 0 && code < int(all.size()) ? &all[size_t(code)] : nullptr;
}

int SimIqBlockWidth(const uint8_t* block)
{
    if (Le(block, 4) != SwModPacker::kSyncWord)
        return 0;
    return int(Le(block + 4, 4) & 0xFF);
}

bool SimUnpackIqBlock(const SimIqFormat& f, const uint8_t* block, std::vector<int16_t>* iq)
{
    if (f.m_header == 16 || f.m_header == 4) {
        if (Le(block, 4) != SwModPacker::kSyncWord)
            return false;
    } else if (f.m_header == 2 && Le(block, 2) != SwModPacker::kSyncWord16) {
        return false;
    }
    const uint8_t* d = block + f.m_header;
    if (f.m_bits == 16) {
        const bool iHigh = kLayouts[f.m_code].m_iHigh;
        for (int k = 0; k < f.m_blockSamples; ++k) {
            const uint32_t word = Le(d + 4 * k, 4);
            const auto lo = int16_t(word & 0xFFFF), hi = int16_t(word >> 16);
            iq->push_back(iHigh ? hi : lo);
            iq->push_back(iHigh ? lo : hi);
        }
        return true;
    }
    // The codes run from the top bit of each word down, word after word.
    const int wordBytes = f.m_wordBits / 8;
    size_t bit = 0;
    const auto next = [&] {
        uint32_t v = 0;
        for (int k = 0; k < f.m_bits; ++k, ++bit) {
            // Codes may straddle words: with 10-bit codes in 32-bit words the fourth starts at bit
            // 30, takes two bits from the bottom of word 0 and eight from the top of word 1.
            const size_t word = bit / size_t(f.m_wordBits);
            const int within = int(bit % size_t(f.m_wordBits));
            v = v << 1 | (Le(d + word * size_t(wordBytes), wordBytes) >> (f.m_wordBits - 1 - within) & 1u);
        }
        // Sign-extended, then to the 16-bit scale the library quantised from.
        const int s = int(v) >= 1 << (f.m_bits - 1) ? int(v) - (1 << f.m_bits) : int(v);
        return int16_t(s * (1 << (16 - f.m_bits)));
    };
    for (int k = 0; k < f.m_blockSamples; ++k) {
        // The first initializer is complete before the second starts, which keeps the two codes in
        // stream order.
        const int16_t first = next(), second = next();
        iq->push_back(f.m_qFirst ? second : first);
        iq->push_back(f.m_qFirst ? first : second);
    }
    return true;
}

SimIqSink::SimIqSink(std::string path, std::vector<int> formats) : m_file(std::move(path)), m_formats(std::move(formats))
{
}

SimIqSink::~SimIqSink() = default;

void SimIqSink::SetPacked(bool packed)
{
    std::lock_guard lock(m_mutex);
    if (packed != m_packed)
        m_pending.clear();  // a new stream starts with its first block
    m_packed = packed;
}

void SimIqSink::SetStage(const SimIqStage& stage)
{
    std::lock_guard lock(m_mutex);
    m_stage = stage;
}

SimIqStage SimIqSink::Stage() const
{
    std::lock_guard lock(m_mutex);
    return m_stage;
}

uint64_t SimIqSink::Samples() const
{
    std::lock_guard lock(m_mutex);
    return m_samples;
}

uint64_t SimIqSink::BadBlocks() const
{
    std::lock_guard lock(m_mutex);
    return m_badBlocks;
}

const SimIqFormat* SimIqSink::PackedFormatOf(const uint8_t* block) const
{
    // A 16-byte header names the width; the card's format of that width reads the block.
    const int width = SimIqBlockWidth(block);
    // The order of m_formats decides: a format with a shorter header is taken as soon as it is
    // reached, whatever the block holds, and its sync word is checked later by SimUnpackIqBlock.
    for (const int code : m_formats) {
        const SimIqFormat* f = SimIqFormatOf(code);
        if (f == nullptr || f->m_code == 0)
            continue;
        if (f->m_header != 16 || f->m_bits == width)
            return f;
    }
    return nullptr;
}

// Expects an even number of values. Mute wins over level and inversion. At 6 dB the gain is 0.501,
// so 10000 becomes 5012.
void SimIqSink::Apply(const SimIqStage& stage, std::vector<int16_t>* iq)
{
    if (stage.m_muted) {
        std::fill(iq->begin(), iq->end(), int16_t(0));
        return;
    }
    const double gain = std::pow(10.0, -stage.m_levelDb / 20.0);
    const bool scaled = std::fabs(gain - 1.0) > 1e-9;
    for (size_t k = 0; k < iq->size(); k += 2) {
        double i = (*iq)[k], q = (*iq)[k + 1];
        if (scaled) {
            i *= gain;
            q *= gain;
        }
        if (stage.m_inverted)
            q = -q;
        (*iq)[k] = Saturated(i);
        (*iq)[k + 1] = Saturated(q);
    }
}

void SimIqSink::Emit(std::vector<int16_t>& iq)
{
    if (iq.empty())
        return;
    Apply(m_stage, &iq);
    // Little-endian on disk; this machine's order already is.
    m_file.Write(iq.data(), iq.size() * sizeof(int16_t));
    m_samples += iq.size() / 2;
    iq.clear();
}

void SimIqSink::Take(const uint8_t* bytes, size_t count)
{
    std::lock_guard lock(m_mutex);
    m_pending.insert(m_pending.end(), bytes, bytes + count);
    size_t at = 0;
    if (!m_packed) {
        // With 10 bytes pending, 8 are converted into four values and 2 wait for the next piece.
        const size_t whole = m_pending.size() / 4 * 4;
        m_iq.resize(whole / 2);
        std::memcpy(m_iq.data(), m_pending.data(), whole);
        at = whole;
    } else {
        // 16 bytes cover the longest header, so the format can be chosen before the whole block
        // has arrived.
        while (m_pending.size() - at >= 16) {
            const SimIqFormat* f = PackedFormatOf(&m_pending[at]);
            if (f == nullptr || m_pending.size() - at < size_t(f->m_blockBytes)) {
                if (f == nullptr) {
                    // Not a block the card knows: look for the next sync word.
                    ++m_badBlocks;
                    // The search moves in 4-byte steps and counts each of them, so a sync word is
                    // found at a multiple of four from here.
                    at += 4;
                    continue;
                }
                break;
            }
            if (!SimUnpackIqBlock(*f, &m_pending[at], &m_iq))
                ++m_badBlocks;
            at += size_t(f->m_blockBytes);
        }
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(at));
    Emit(m_iq);
    m_file.Flush();
}

} // namespace KvSim
