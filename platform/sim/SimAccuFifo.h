// The device's DMA accumulator: per sample period the bytes the watched DMA moved. A test
// queues samples (Push) or gives a source; on every arm a read window begins, whose samples
// the source makes as their periods pass (with pacing on) or all at once (pacing off), each
// from the DMA running when it is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "sim/SimFunctionBlock.h"

namespace KvSim {

class SimAccuFifo : public SimFunctionBlock
{
public:
    static constexpr uint32_t Code = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::ACCUFIFO);
    /// Makes count samples of the period (ns).
    using Source = std::function<std::vector<int32_t>(int32_t count, int32_t periodNs)>;

    SimAccuFifo(uint32_t fbId, int32_t maxSamples = 8192) : SimFunctionBlock(Code, fbId, -1), m_maxSamples(maxSamples) {}

    void Push(const std::vector<int32_t>& samples);
    void SetSource(Source source);
    /// Off: samples exist as soon as they are made (benchmarks).
    void SetPacing(bool on);
    int32_t Period() const;
    int32_t SamplesPerRead() const;
    int Arms() const;

    int32_t Command(SimFbCall& call) override;

private:
    /// The samples whose time has come, made from the source first where it has one.
    size_t Ready();

    mutable std::mutex m_mutex;
    int32_t m_maxSamples;
    int32_t m_period = 1000;
    int32_t m_perRead = 1;
    std::deque<int32_t> m_samples;
    Source m_source;
    int32_t m_made = 0;  ///< samples of the current window the source made
    bool m_pacing = true;
    int m_arms = 0;
    std::chrono::steady_clock::time_point m_armedAt{};
};

} // namespace KvSim
