// The carrier-ID scan: every code phase, sampling instant and carrier bin at once. For each
// chip position the last 4096 chips of each of the eight sampling branches are multiplied
// with the code and transformed; an aligned transmitter shows as a line at its offset. A
// cell [code phase][bin] that sees a line three times within 25 visits reports a signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Demod/CidKernels.h"
#include "Demod/FftPlan.h"
#include "Demod/FirFilter.h"
#include "KvapiResult.h"

namespace Kvapi {

class CidEventQueue;
class CidSampleBuffer;

constexpr int kCidInputRate = 1792000;
constexpr int kCidChipRate = 224000;
constexpr int kCidCodeChips = 4096;
constexpr int kCidCodePeriod = 32768;
constexpr int kCidPassSamples = 1638400;
constexpr int kCidScannerPriority = 1;  // Xp level of the scanner thread

/// The 4096 chips of the code (+1/-1), each twice in a row in the complex form.
std::vector<float> CidPrbsChips(bool complex);
/// Frequency of bin of an n-point spectrum at the chip rate (224,000 / n Hz per bin), bins
/// from n/2 on negative.
float CidBinFrequency(int n, int bin);

/// A line's magnitude as the detection threshold sees it: scaled to the nominal floor
/// from the RMS bin magnitude of its own spectrum; 0 for an empty spectrum.
float CidLineLevel(float magnitude, float floor);

struct CidSignalInfo
{
    double m_Frequency = 0.0;
    int32_t m_CodePhase = 0;
    int32_t m_Position = 0;
    double m_Reserved = 0.0;
    double m_Time = 0.0;
};

struct CidHistoryEntry
{
    double m_Frequency = 0.0;
    int32_t m_CodePosition = 0;  ///< input samples within the code period
};

/// Where running demodulators stood at an input position, by signal id.
class ICidDemodHistory
{
public:
    virtual ~ICidDemodHistory() = default;
    virtual std::map<int, CidHistoryEntry> HistoryAt(int position) = 0;
};

/// One sampling branch: the sliding window of 4096 chips, its spectrum per chip.
class DetectCidFreqPeaks
{
public:
    struct Peak
    {
        float m_Magnitude;
        int32_t m_Bin;
        float m_Floor;  ///< RMS magnitude over the spectrum's bins: the root of the window energy
    };

    DetectCidFreqPeaks(const std::vector<float>& replica, const CidKernels& kernels);
    ~DetectCidFreqPeaks();
    DetectCidFreqPeaks(const DetectCidFreqPeaks&) = delete;
    DetectCidFreqPeaks& operator=(const DetectCidFreqPeaks&) = delete;

    /// Hands a block of n complex samples (interleaved) to the analyser thread.
    void Post(const float* block, int n);
    /// Waits for the block's peaks, one per sample once the window is full.
    void Wait(std::vector<Peak>& peaks);

private:
    void Run();
    void Analyse();

    const float* m_Block = nullptr;
    int m_Count = 0;
    std::vector<Peak> m_Results;
    FirFilter m_Window;
    int m_Fill = 0;
    FftPlan m_Fft;
    CidKernels m_Kernels;
    std::mutex m_Lock;
    std::condition_variable m_DataReady;
    std::condition_variable m_ResultsReady;
    bool m_HasData = false;
    bool m_HasResults = false;
    bool m_Stop = false;
    std::thread m_Thread;
};

class CidAcquisition
{
public:
    CidAcquisition() = default;
    ~CidAcquisition();
    CidAcquisition(const CidAcquisition&) = delete;
    CidAcquisition& operator=(const CidAcquisition&) = delete;

    KVAPI_RESULT Init(CidEventQueue* queue, CidSampleBuffer* buffer, ICidDemodHistory* demods);
    /// Freezes the buffer and starts a pass; a finished pass's thread is joined first.
    KVAPI_RESULT Start();
    KVAPI_RESULT Stop();
    KVAPI_RESULT GetProgress(int* percent) const;
    /// Throws std::out_of_range("map::at") for an id never found.
    CidSignalInfo GetSignalInfo(int id) const;
    KVAPI_RESULT GetSignals(std::vector<int>& ids) const;
    int State() const { return m_State.load(); }

    /// One visit of cell [w][bin] with the line level x (CidLineLevel); 1 when a signal was
    /// reported. Visits come in code-phase order, a smaller w starting the next code period.
    int DetectSignal(float x, int bin, int w, int branch);
    /// Zeroes the counter tables and the signal map (the start of a pass).
    void ClearCells();
    void SetSamplesScanned(int n) { m_SamplesScanned = n; }

private:
    void Run();
    uint8_t& Hits(int w, int bin) { return m_Hits[size_t(w) * kCidCodeChips + size_t(bin)]; }
    uint8_t& Ages(int w, int bin) { return m_Ages[size_t(w) * kCidCodeChips + size_t(bin)]; }

    std::atomic<int> m_SamplesScanned{0};
    std::thread m_Thread;
    std::atomic<int> m_State{0};
    int m_Phase = 0;
    std::atomic<bool> m_Stop{false};
    CidEventQueue* m_Queue = nullptr;
    CidSampleBuffer* m_Buffer = nullptr;
    ICidDemodHistory* m_Demods = nullptr;
    std::vector<uint8_t> m_Hits;
    std::vector<uint8_t> m_Ages;
    // Strongest line of the code period under way and of the one before.
    float m_StrongestNow = 0.0f;
    float m_StrongestBefore = 0.0f;
    int m_LastPhase = 0;
    mutable std::mutex m_SignalsLock;
    std::map<int, CidSignalInfo> m_Signals;
};

} // namespace Kvapi
