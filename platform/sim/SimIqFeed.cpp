#include "sim/SimIqFeed.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "sim/SimFileStream.h"

namespace KvSim {

namespace {

// The interpolation kernel: a windowed sinc over 2 x kHalfTaps samples of the lower of
// the two rates, cut at 0.45 of that rate, so a signal of up to 0.4 of it passes flat and
// nothing above half of it folds back.
constexpr int kHalfTaps = 24;
constexpr int kKernelSteps = 256;  // table points per sample
constexpr double kCutoff = 0.9;    // of the half rate
constexpr double kKaiserBeta = 8.0;
// Rates this close are one rate: the file's samples pass as they are.
constexpr double kSameRate = 1e-6;
constexpr size_t kReadPairs = 8192;
constexpr double kPi = 3.14159265358979323846;

double BesselI0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

const std::vector<double>& Kernel()
{
    static const std::vector<double> table = [] {
        std::vector<double> k(size_t(kHalfTaps * kKernelSteps + 2), 0.0);
        const double norm = BesselI0(kKaiserBeta);
        for (size_t i = 0; i + 1 < k.size(); ++i) {
            const double u = double(i) / kKernelSteps;
            const double x = kCutoff * u;
            const double sinc = x == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            const double r = u / kHalfTaps;
            const double window = r >= 1 ? 0 : BesselI0(kKaiserBeta * std::sqrt(1 - r * r)) / norm;
            k[i] = kCutoff * sinc * window;
        }
        return k;
    }();
    return table;
}

int16_t Clamp16(float v)
{
    const float r = std::nearbyint(v);
    return int16_t(std::clamp(r, -32768.0f, 32767.0f));
}

} // namespace

SimIqFeed::SimIqFeed(SimIqFile file) : m_file(std::move(file)) {}

SimIqFeed::~SimIqFeed() = default;

bool SimIqFeed::Passes(const SimIqFile& file, const SimIqTune& tune)
{
    if (tune.m_sampleRate <= 0 || file.m_rate <= 0)
        return false;
    return std::abs(double(file.m_frequency - tune.m_frequency)) < tune.m_sampleRate / 2;
}

uint64_t SimIqFeed::Consumed() const
{
    std::lock_guard lock(m_mutex);
    return m_consumed;
}

bool SimIqFeed::Ended() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

void SimIqFeed::Pairs(const SimIqTune& tune, int16_t* iq, size_t pairs)
{
    std::lock_guard lock(m_mutex);
    PairsLocked(tune, iq, pairs);
}

void SimIqFeed::Words(const SimIqTune& tune, uint8_t* bytes, size_t count)
{
    std::lock_guard lock(m_mutex);
    size_t done = 0;
    while (done < count && m_pendingAt < 4)
        bytes[done++] = m_pending[m_pendingAt++];
    std::array<int16_t, 2 * 1024> block;
    while (done < count) {
        const size_t pairs = std::min((count - done + 3) / 4, block.size() / 2);
        PairsLocked(tune, block.data(), pairs);
        for (size_t p = 0; p < pairs; ++p) {
            uint8_t word[4];
            for (int h = 0; h < 2; ++h) {
                const uint16_t v = uint16_t(block[2 * p + size_t(h)]);
                word[2 * h] = uint8_t(v);
                word[2 * h + 1] = uint8_t(v >> 8);
            }
            const size_t take = std::min<size_t>(4, count - done);
            std::copy(word, word + take, bytes + done);
            done += take;
            if (take < 4) {
                std::copy(word, word + 4, m_pending);
                m_pendingAt = take;
            }
        }
    }
}

void SimIqFeed::PairsLocked(const SimIqTune& tune, int16_t* iq, size_t pairs)
{
    if (!Passes(m_file, tune)) {
        Noise(iq, pairs);
        return;
    }
    const double ratio = m_file.m_rate / tune.m_sampleRate;  // input samples per output
    const bool sameRate = std::abs(ratio - 1) < kSameRate;
    const double scale = std::min(1.0, 1.0 / ratio);
    const double span = kHalfTaps / scale;
    // The file's centre seen from the tuner, in cycles per sample of the file. Taken at a
    // lower rate the signal is mixed first, so the filter that keeps the band is the
    // tuner's; taken at a higher rate the file's band is kept and then mixed, so nothing of
    // it folds back at the file's own rate.
    const double offset = double(m_file.m_frequency - tune.m_frequency);
    const bool mixFirst = ratio > 1;
    const double cycles = offset / m_file.m_rate;
    if (sameRate)
        m_time = std::floor(m_time);
    for (size_t k = 0; k < pairs; ++k) {
        Sample s;
        if (sameRate) {
            if (!Fill(int64_t(m_time))) {
                Noise(iq + 2 * k, pairs - k);
                return;
            }
            s = m_history[size_t(m_time)];
            if (cycles != 0)
                s *= Turn(int64_t(m_time), cycles);
            m_time += 1;
        } else {
            // At the end of the file the kernel's far side reads silence.
            if (!Fill(int64_t(m_time + span)) && m_time >= double(m_history.size())) {
                Noise(iq + 2 * k, pairs - k);
                return;
            }
            s = Interpolate(m_time, scale, mixFirst ? cycles : 0);
            m_time += ratio;
            if (!mixFirst && offset != 0) {
                const double a = 2 * kPi * m_phase;
                s *= Sample(float(std::cos(a)), float(std::sin(a)));
                m_phase += offset / tune.m_sampleRate;
                m_phase -= std::floor(m_phase);
            }
        }
        iq[2 * k] = Clamp16(s.real());
        iq[2 * k + 1] = Clamp16(s.imag());
        // Drop what the kernel has left behind, in large steps.
        const double keep = m_time - span - 1;
        if (keep > double(4 * kReadPairs)) {
            const size_t drop = size_t(keep);
            m_history.erase(m_history.begin(), m_history.begin() + long(drop));
            m_historyStart += drop;
            m_time -= double(drop);
        }
    }
}

bool SimIqFeed::Fill(int64_t last)
{
    while (last >= int64_t(m_history.size())) {
        if (m_ended)
            return false;
        const size_t at = m_history.size();
        m_history.resize(at + kReadPairs);
        const size_t got = ReadFile(m_history.data() + at, kReadPairs);
        m_history.resize(at + got);
    }
    return true;
}

size_t SimIqFeed::ReadFile(Sample* out, size_t pairs)
{
    std::vector<uint8_t> bytes(4 * pairs);
    size_t got = 0;
    bool passEmpty = false;
    while (got == 0 && !m_ended) {
        if (!m_source)
            m_source = std::make_unique<SimFileSource>(m_file.m_path, false);
        const size_t n = m_source->Read(bytes.data(), bytes.size()) / 4;  // a cut-off pair is dropped
        got = n;
        if (n == pairs)
            break;
        // The pass ended: again from the start, unless the last pass gave nothing at all.
        const bool empty = n == 0 && passEmpty;
        m_source.reset();
        if (!m_file.m_loop || empty) {
            m_ended = true;
            break;
        }
        passEmpty = true;
    }
    for (size_t p = 0; p < got; ++p) {
        const auto word = [&](size_t at) { return float(int16_t(uint16_t(bytes[at] | bytes[at + 1] << 8))); };
        out[p] = Sample(word(4 * p), word(4 * p + 2));
    }
    m_consumed += got;
    return got;
}

SimIqFeed::Sample SimIqFeed::Turn(int64_t n, double cycles) const
{
    // In cycles, whole turns dropped: exact enough however long the file plays.
    const double turns = cycles * double(m_historyStart + uint64_t(n));
    const double a = 2 * kPi * (turns - std::floor(turns));
    return Sample(float(std::cos(a)), float(std::sin(a)));
}

SimIqFeed::Sample SimIqFeed::Interpolate(double at, double scale, double cycles) const
{
    const std::vector<double>& kernel = Kernel();
    const double span = kHalfTaps / scale;
    const int64_t first = std::max<int64_t>(0, int64_t(std::ceil(at - span)));
    const int64_t last = std::min<int64_t>(int64_t(m_history.size()) - 1, int64_t(std::floor(at + span)));
    std::complex<double> sum = 0;
    // The mixer's turn of each tap, one step a sample.
    std::complex<double> turn = 1;
    const std::complex<double> step = std::polar(1.0, 2 * kPi * cycles);
    if (cycles != 0 && first <= last)
        turn = Turn(first, cycles);
    for (int64_t n = first; n <= last; ++n, turn *= step) {
        const double u = std::abs(at - double(n)) * scale * kKernelSteps;
        const size_t i = size_t(u);
        if (i + 1 >= kernel.size())
            continue;
        const double f = u - double(i);
        const double h = (kernel[i] + f * (kernel[i + 1] - kernel[i])) * scale;
        sum += h * std::complex<double>(m_history[size_t(n)]) * turn;
    }
    return Sample(float(sum.real()), float(sum.imag()));
}

void SimIqFeed::Noise(int16_t* iq, size_t pairs)
{
    // A stretch of noise made once, played from where the last call stopped: a converter's
    // floor costs a copy, not a generator.
    static const std::vector<int16_t> table = [] {
        std::vector<int16_t> t(2 * kNoisePairs);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        const auto uniform = [&state] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return double(state >> 11) / double(uint64_t(1) << 53) - 0.5;
        };
        // Sums of four uniform values: near enough to Gaussian for a floor.
        const double gain = kNoiseRms * std::sqrt(3.0);
        for (int16_t& v : t)
            v = Clamp16(float(gain * (uniform() + uniform() + uniform() + uniform())));
        return t;
    }();
    while (pairs > 0) {
        const size_t n = std::min(pairs, kNoisePairs - m_noiseAt);
        std::copy_n(table.begin() + long(2 * m_noiseAt), 2 * n, iq);
        iq += 2 * n;
        pairs -= n;
        m_noiseAt = (m_noiseAt + n) % kNoisePairs;
    }
}

} // namespace KvSim
