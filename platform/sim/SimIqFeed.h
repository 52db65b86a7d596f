// A signal on the air from a file, as a receiver port's tuner and converter deliver it.
// The file holds interleaved I and Q, signed 16-bit little-endian, at its own sample rate,
// recorded at a centre frequency. While the tuner passes it (the file's centre lies within
// half the converter's rate of the tuned frequency) the port gets the file's signal
// mixed by the difference and taken at the converter's rate; otherwise, and after the
// end of a file read once, the converter's own noise. The file moves on only while it
// passes, so a port tuned elsewhere meanwhile misses none of it.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KvSim {

class SimFileSource;

struct SimIqFile
{
    std::string m_path;
    double m_rate = 0;        ///< samples per second
    int64_t m_frequency = 0;  ///< Hz of the file's centre
    bool m_loop = false;
};

/// The port's tuner and converter at one moment.
struct SimIqTune
{
    int64_t m_frequency = 0;  ///< Hz the tuner is at
    double m_sampleRate = 0;  ///< the converter's output rate (Hz); 0 delivers noise
};

class SimIqFeed
{
public:
    explicit SimIqFeed(SimIqFile file);
    ~SimIqFeed();
    SimIqFeed(const SimIqFeed&) = delete;
    SimIqFeed& operator=(const SimIqFeed&) = delete;

    static bool Passes(const SimIqFile& file, const SimIqTune& tune);

    /// The next pairs (I, Q) the converter delivers at that tuning.
    void Pairs(const SimIqTune& tune, int16_t* iq, size_t pairs);
    /// The same as the converter's words, I then Q, each 16 bits little-endian; a pair cut
    /// off by the count goes on at the next call.
    void Words(const SimIqTune& tune, uint8_t* bytes, size_t count);
    /// Pairs of the file taken so far, over every pass of a loop.
    uint64_t Consumed() const;
    /// A file read once has ended.
    bool Ended() const;

    /// The converter's own noise: RMS in steps, of I and of Q.
    static constexpr double kNoiseRms = 12.0;

private:
    using Sample = std::complex<float>;
    void PairsLocked(const SimIqTune& tune, int16_t* iq, size_t pairs);
    // Makes the history reach input index `last` (relative to its first); false at the end.
    bool Fill(int64_t last);
    size_t ReadFile(Sample* out, size_t pairs);
    // The history at a position, mixed by `cycles` per input sample.
    Sample Interpolate(double at, double scale, double cycles) const;
    // The mixer's turn for input sample n of the history.
    Sample Turn(int64_t n, double cycles) const;
    void Noise(int16_t* iq, size_t pairs);

    SimIqFile m_file;
    mutable std::mutex m_mutex;
    std::unique_ptr<SimFileSource> m_source;
    bool m_ended = false;
    uint64_t m_consumed = 0;
    std::vector<Sample> m_history;  ///< input samples from m_time's window on
    uint64_t m_historyStart = 0;    ///< the file's sample at m_history[0], over every pass
    double m_time = 0;              ///< input position of the next output, in m_history
    double m_phase = 0;             ///< of a mixer behind the converter, in cycles
    static constexpr size_t kNoisePairs = 65536 + 1021;  // not a power of two: no short period
    size_t m_noiseAt = 0;
    uint8_t m_pending[4] = {};      ///< bytes of a pair a Words call cut off
    size_t m_pendingAt = 4;
};

} // namespace KvSim
