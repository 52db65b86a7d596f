// What a modulator port transmits, into a file: the card's transmit stream (16-bit I/Q
// pairs, or the packed blocks of its unpacker) turned back into samples, with the port's
// output level, mute and spectrum inversion applied as the card applies them, written as
// interleaved signed 16-bit little-endian I and Q.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimFileStream.h"

namespace KvSim {

/// One transmit format of the unpacker, by the library's format code: code 0 is plain
/// 16-bit pairs, I first; codes 1 to 12 are blocks of blockBytes with a header (a sync
/// word, and for 16-byte headers the sample count and width) and blockSamples pairs of
/// `bits`-bit two's-complement codes, packed from the top bit of each little-endian word.
struct SimIqFormat
{
    int m_code;
    int m_bits;
    int m_blockBytes;
    int m_blockSamples;
    int m_header;  ///< 0, 2, 4 or 16 bytes
    bool m_qFirst;
    int m_wordBits;
};

/// The format of a code 0 to 12; null for another.
const SimIqFormat* SimIqFormatOf(int code);

/// Unpacks one block of a format (code 0: one sample) into I/Q pairs appended to iq, each
/// code scaled to 16 bits; false (nothing appended) when its sync word is not there.
bool SimUnpackIqBlock(const SimIqFormat& format, const uint8_t* block, std::vector<int16_t>* iq);

/// The width a block's 16-byte header announces (0 for a block without one).
int SimIqBlockWidth(const uint8_t* block);

/// How the card's output stage changes the samples.
struct SimIqStage
{
    double m_levelDb = 0;   ///< below the port's maximum level (0: as sent)
    bool m_inverted = false;  ///< Q negated: the spectrum mirrored
    bool m_muted = false;     ///< zeros in place of the samples
};

class SimIqSink
{
public:
    /// formats: the block formats the card's unpacker knows (a packed stream picks among
    /// them by its headers' width); the stream starts plain (code 0).
    SimIqSink(std::string path, std::vector<int> formats);
    ~SimIqSink();
    SimIqSink(const SimIqSink&) = delete;
    SimIqSink& operator=(const SimIqSink&) = delete;

    /// The unpacker's mode: plain 16-bit pairs or packed blocks.
    void SetPacked(bool packed);
    void SetStage(const SimIqStage& stage);
    SimIqStage Stage() const;
    /// The card's transmit stream, in pieces of any size; bytes of a block still
    /// incomplete wait for the next piece. Written through at once.
    void Take(const uint8_t* bytes, size_t count);
    /// Samples written so far.
    uint64_t Samples() const;
    /// Blocks whose sync word was not there (skipped).
    uint64_t BadBlocks() const;
    const std::string& Path() const { return m_file.Path(); }

    /// The samples a stage makes of unpacked ones (in place).
    static void Apply(const SimIqStage& stage, std::vector<int16_t>* iq);

private:
    const SimIqFormat* PackedFormatOf(const uint8_t* block) const;
    void Emit(std::vector<int16_t>& iq);

    SimFileSink m_file;
    std::vector<int> m_formats;
    mutable std::mutex m_mutex;
    bool m_packed = false;
    SimIqStage m_stage;
    std::vector<uint8_t> m_pending;
    std::vector<int16_t> m_iq;
    uint64_t m_samples = 0;
    uint64_t m_badBlocks = 0;
};

} // namespace KvSim
