// Follows one carrier-ID transmitter found by the acquisition: captures ten code periods
// to refine the frequency, then per code period tracks timing, frequency and phase and
// decides one bit for the frame path.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Demod/CidAcquisition.h"
#include "Demod/CidChipFilter.h"
#include "Demod/CidFrame.h"
#include "Demod/CidSpectrumMonitor.h"
#include "Demod/CidTracking.h"
#include "KvCidReceiver.h"
#include "KvapiResult.h"

namespace Kvapi {

class CidEventQueue;
class CidSampleBuffer;

/// The middle-period magnitude against the root of that period's on-time energy, in the
/// units of the lock test and the level table; 0 for a silent period.
double CidMiddleMagnitude(double magnitude, double energyRoot);

class CidDemodulator
{
public:
    static constexpr int kPeriodFloats = 2 * kCidCodePeriod;
    static constexpr int kCaptureFloats = 10 * kPeriodFloats;
    /// History entries kept: as many code periods as a frozen buffer holds.
    static constexpr size_t kHistoryLimit = 4096;
    /// Tracked periods after which a transmitter that has gone loses lock.
    static constexpr int kWeakSpan = 22;

    CidDemodulator(int id, CidEventQueue* queue, CidSampleBuffer* buffer);
    ~CidDemodulator();
    CidDemodulator(const CidDemodulator&) = delete;
    CidDemodulator& operator=(const CidDemodulator&) = delete;

    /// Starts the thread at input sample position and frequency; 0 also when it runs.
    KVAPI_RESULT Start(int position, double frequency);
    KVAPI_RESULT Stop();
    bool Running() const { return m_Thread.joinable(); }
    KvCidDemodStatus GetStatus() const;
    bool GetHistory(int position, CidHistoryEntry& entry) const;
    bool GetSpectrum(KvCidSpectrum& spectrum) const { return m_Spectrum.GetSpectrum(spectrum); }
    int State() const { return m_State.load(); }
    int LossCount() const { return m_Losses.load(); }

    // The tracking step's parts, on a complete window (public for tests).
    struct Correlation
    {
        double m_R = 0, m_Q = 0;
    };
    /// Metric of the three on-time periods at frequency offset b; with b = 0 the middle
    /// and the window correlations are kept.
    double Correlate(int candidate);
    /// Early/late discriminator step: -1, 0 or +1 samples.
    int TimingStep() const;
    void SetOnTime(int pass, const std::vector<std::complex<float>>& values);
    void SetEarlyLate(const std::vector<std::complex<float>>& early, const std::vector<std::complex<float>>& late);
    /// The middle correlation's magnitude (CidMiddleMagnitude) over the on-time samples of pass 1.
    double MiddleMagnitude() const;
    /// Lock test on the middle magnitude; false on the eleventh weak period in a row, or when
    /// the last kWeakSpan magnitudes average below the weak limit.
    bool LockTest(double middleMagnitude);
    /// Level bookkeeping after a successful step.
    void UpdateLevel(double middleMagnitude, double step);
    Correlation Middle() const { return m_Middle; }
    Correlation WindowCorr() const { return m_WindowCorr; }

private:
    void Run(int position, double frequency);
    bool Fetch();
    size_t Available() const { return m_Stream.size() - m_Read; }
    void ApplyPendingShift();
    void Compact();
    void EstimateFrequency();
    bool SlideWindow();
    void Despread();
    bool Track();
    void RecordHistory(int shift);
    void LoseLock();
    void FeedSpectrum(size_t from, int consumed);

    const int m_Id;
    CidEventQueue* m_Queue;
    CidSampleBuffer* m_Buffer;
    int m_Reader = -1;
    uint32_t m_Generation = 0;

    CidComplexFir m_Filter;
    CidNco m_Mixer{1792000.0};
    CidPhaseReference m_Reference;
    CidFramePath m_Frames;

    std::atomic<double> m_Frequency{0.0};
    double m_LastStep = 0.0;
    std::atomic<double> m_MeanStep{0.0};
    std::atomic<double> m_Level{0.0};
    std::atomic<double> m_LevelPlus24{0.0};
    std::atomic<int> m_Quality{KVAPI_CID_QUALITY_NO_SIGNAL};
    double m_LevelSum = 0.0;
    double m_StepSum = 0.0;
    int m_LevelCount = 0;
    int m_Weak = 0;
    // The lock test's last magnitudes, oldest overwritten first.
    std::array<double, kWeakSpan> m_Recent{};
    int m_RecentAt = 0;
    int m_RecentCount = 0;
    double m_MiddleMagnitude = 0.0;

    int m_PendingShift = 0;
    int m_TimingSteps = 0;
    int m_Period = 0;
    int m_CodePosition = 0;

    mutable std::mutex m_HistoryLock;
    std::map<int, CidHistoryEntry> m_History;

    // Fetched input not yet passed, interleaved; m_Read the next float.
    std::vector<float> m_Stream;
    size_t m_Read = 0;
    size_t m_CaptureStart = 0;
    bool m_Capturing = false;

    // The window's periods through the chip filter, at the early, on-time and late
    // sampling instants of each chip: the filter runs over each period once, as it enters.
    struct FilteredPeriod
    {
        std::vector<std::complex<float>> m_Early, m_OnTime, m_Late;
    };
    void FilterPeriod(const float* period);
    std::deque<FilteredPeriod> m_Window;
    bool m_WindowFilled = false;

    std::vector<std::complex<float>> m_OnTime[3];
    std::vector<std::complex<float>> m_Early;
    std::vector<std::complex<float>> m_Late;
    Correlation m_Middle;
    Correlation m_WindowCorr;
    std::vector<float> m_Code;

    CidSpectrumMonitor m_Spectrum;
    std::atomic<int> m_State{1};
    std::atomic<int> m_Losses{0};
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

} // namespace Kvapi
