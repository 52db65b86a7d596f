/*
 * Searches buffered I/Q samples for carriers spread with a known repeating code. A scanner thread
 * filters the samples and deals them out to eight chip-rate branches; an analyser thread per
 * branch slides a one-code window along, removes the code and takes the strongest spectrum bin.
 * The scanner keeps the best branch per window position and reports a signal once the same code
 * phase and bin have passed the threshold three times. Init must precede Start, and Stop or the
 * destructor joins the thread.
 */
#include "Demod/CidAcquisition.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "Demod/CidChipFilter.h"
#include "Demod/CidEventQueue.h"
#include "Demod/CidFilterTaps.h"
#include "Demod/CidSampleBuffer.h"
#include "Xp/Threads/IXpThread.h"

namespace Kvapi {

namespace {

constexpr int kCidBranches = 8;
constexpr int kCidBranchSamples = 20480;
constexpr int kCidBlockSamples = kCidBranches * kCidBranchSamples;
constexpr float kCidThreshold = 25.0f;
// Lines are measured against the floor of their own spectrum (its RMS bin magnitude), so
// detection does not depend on the input's scale. The threshold stands as it is at this
// floor, which a band-filling input of RMS 0.22 of full scale gives: a line must reach 3.5
// times the floor, which the strongest of 4096 noise bins passes in about one spectrum in ten.
constexpr float kCidNominalFloor = 25.0f / 3.5f;
// A transmitter's signal repeats every code period, and so do the spectra of its misaligned
// windows: the code's own cyclic correlation reaches 0.106 of the line at shifts of 1394 and
// 2702 chips (more with noise), the strongest bins of the other windows about 0.08. A line
// counts only from a fifth of the strongest of the last code period on (14 dB).
constexpr float kCidLineRange = 5.0f;
// Visits a cell may age through before its hits are dropped; a visit counts when the cell's bin is
// the strongest at its phase, whether or not it passes the threshold.
constexpr int kCidCellWindow = 24;
// Hz, just over one bin of 224,000 / 4096 = 54.69 Hz: a neighbouring bin matches, one two bins off
// (109.4 Hz) does not.
constexpr double kCidFreqTolerance = 55.0;
constexpr int kCidChipTolerance = 4;
// Input samples, tested after whole blocks of 163,840: nine blocks give 1,474,560, so a pass ends
// after the tenth, at 1,638,400.
constexpr int kCidScanEnd = 1605632;

void CidSleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

std::vector<float> CidPrbsChips(bool complex)
{
    // A 15-stage shift register fed by its last two stages; an all-zero start state would hold the
    // output at +1. Read from the end it gives bits 0, 1, 0, 1, so the chips start +1, -1, +1, -1.
    int r[15] = {0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0};
    std::vector<float> chips;
    chips.reserve(complex ? 2 * kCidCodeChips : kCidCodeChips);
    for (int k = 0; k < kCidCodeChips; ++k) {
        const int bit = r[14];
        const float chip = bit != 0 ? -1.0f : 1.0f;
        chips.push_back(chip);
        if (complex)
            chips.push_back(chip);
        const int feedback = r[14] ^ r[13];
        for (int i = 14; i >= 1; --i)
            r[i] = r[i - 1];
        r[0] = feedback;
    }
    return chips;
}

float CidBinFrequency(int n, int bin)
{
    if (n <= 0 || bin <= 0 || bin >= n)
        return 0.0f;
    // Bins of the chip-rate spectrum: 224,000 / n Hz apart, whatever the transform size.
    const long double b = 224000.0L;
    const long double step = b / n;
    long double f = 0.0L;
    if (bin < n / 2) {
        for (int k = 0; k < bin; ++k)
            f += step;
        return float(f);
    }
    // The upper half holds the negative frequencies: with n = 4096, bin 4095 gives -54.6875 Hz and
    // bin 2048 gives -112,000 Hz.
    f = -b / 2;
    for (int k = n / 2; k < bin; ++k)
        f += step;
    return float(f);
}

float CidLineLevel(float magnitude, float floor)
{
    // A magnitude of 7 times the floor becomes 7 * 25 / 3.5 = 50. A zero floor, as from silence or
    // a failed plan, gives 0, which cannot pass the threshold.
    return floor > 0.0f ? magnitude * (kCidNominalFloor / floor) : 0.0f;
}

// --- analyser ---------------------------------------------------------------------------

DetectCidFreqPeaks::DetectCidFreqPeaks(const std::vector<float>& replica, const CidKernels& kernels)
    : m_Kernels(kernels)
{
    m_Window.SetCoefficients(int(replica.size()), replica.data());
    // A failed plan leaves the analyser without spectra: no peaks above 0.
    (void)m_Fft.Create(kCidCodeChips, false);
    m_Thread = std::thread([this] { Run(); });
}

DetectCidFreqPeaks::~DetectCidFreqPeaks()
{
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Stop = true;
        // Run's wait tests m_HasData alone, so the flag is needed to wake it; it checks m_Stop
        // before touching the block.
        m_HasData = true;
    }
    m_DataReady.notify_one();
    if (m_Thread.joinable())
        m_Thread.join();
}

// Hands over a pointer, not a copy: the block must stay unchanged until Wait returns. One Wait
// belongs to one Post, because Analyse writes m_Results outside the lock.
void DetectCidFreqPeaks::Post(const float* block, int n)
{
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Block = block;
        m_Count = n;
        m_HasData = true;
    }
    m_DataReady.notify_one();
}

void DetectCidFreqPeaks::Wait(std::vector<Peak>& peaks)
{
    std::unique_lock<std::mutex> lock(m_Lock);
    m_ResultsReady.wait(lock, [this] { return m_HasResults; });
    m_HasResults = false;
    peaks = m_Results;
}

void DetectCidFreqPeaks::Run()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_Lock);
            m_DataReady.wait(lock, [this] { return m_HasData; });
            m_HasData = false;
            if (m_Stop)
                return;
        }
        Analyse();
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_HasResults = true;
        }
        m_ResultsReady.notify_one();
    }
}

void DetectCidFreqPeaks::Analyse()
{
    m_Results.clear();
    // Summed afresh once a block, so rounding cannot build up over the pass.
    const float* window = m_Window.Window();
    double energy = 0.0;
    for (int k = 0; window != nullptr && k < 2 * kCidCodeChips; ++k)
        energy += double(window[k]) * window[k];
    // Slides the window by one complex sample. The oldest sample's energy is read before the two
    // pushes, which drop it from the window.
    auto push = [&](int i) {
        const float* w = m_Window.Window();
        const double leaving = w != nullptr ? double(w[0]) * w[0] + double(w[1]) * w[1] : 0.0;
        const double re = m_Block[2 * i], im = m_Block[2 * i + 1];
        m_Window.Push(float(re));
        m_Window.Push(float(im));
        energy += re * re + im * im - leaving;
    };
    // m_Fill outlasts the block, so the window is filled once; later blocks carry on from the last
    // samples of the one before and yield a peak for each new sample.
    int i = 0;
    for (; m_Fill < kCidCodeChips && i < m_Count; ++i, ++m_Fill)
        push(i);
    for (; i < m_Count; ++i) {
        push(i);
        Peak p{0.0f, 0, 0.0f};
        if (m_Fft.Size() == kCidCodeChips) {
            // Window times code, element by element: at the right code phase the chips cancel and
            // the carrier is left as a line in the spectrum.
            m_Kernels.m_Window(m_Window.Window(), m_Window.Coefficients(), &m_Fft.Input()[0].re, 2 * kCidCodeChips);
            (void)m_Fft.Execute();
            m_Kernels.m_Peak(&m_Fft.Output()[0].re, kCidCodeChips, &p.m_Magnitude, &p.m_Bin);
            // The code is +1/-1, so the product keeps the window's energy; over the bins of
            // an unscaled transform its mean square is that energy.
            p.m_Floor = float(std::sqrt(std::max(energy, 0.0)));
        }
        m_Results.push_back(p);
    }
}

// --- scanner ----------------------------------------------------------------------------

CidAcquisition::~CidAcquisition()
{
    m_Stop = true;
    if (m_Thread.joinable())
        m_Thread.join();
}

KVAPI_RESULT CidAcquisition::Init(CidEventQueue* queue, CidSampleBuffer* buffer, ICidDemodHistory* demods)
{
    if (queue == nullptr || buffer == nullptr || demods == nullptr)
        return KVAPI_E_INIT_ERROR;
    m_Queue = queue;
    m_Buffer = buffer;
    m_Demods = demods;
    m_State = 0;
    return KVAPI_OK;
}

KVAPI_RESULT CidAcquisition::Start()
{
    if (m_Queue == nullptr || m_Buffer == nullptr || m_Demods == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    m_Buffer->SetFrozen(true);
    // Already scanning: state 1 is set below before the thread starts, so a second Start at once
    // also lands here. A finished pass has state 2 and goes on to a new thread.
    if (m_State == 1 && m_Thread.joinable()) {
        m_Stop = false;
        return KVAPI_OK;
    }
    // A finished pass keeps its idle thread: end it before the next pass.
    if (m_Thread.joinable()) {
        m_Stop = true;
        m_Thread.join();
    }
    m_Stop = false;
    m_State = 1;
    m_Thread = std::thread([this] { Run(); });
    return KVAPI_OK;
}

KVAPI_RESULT CidAcquisition::Stop()
{
    if (m_Buffer != nullptr)
        m_Buffer->SetFrozen(false);
    if (!m_Thread.joinable())
        return KVAPI_E_INVALID;
    m_Stop = true;
    m_Thread.join();
    m_State = 0;
    return KVAPI_OK;
}

KVAPI_RESULT CidAcquisition::GetProgress(int* percent) const
{
    // Reads 1 at no samples and is capped at 100. The count is kept after a finished pass until
    // the thread ends, then returns to 0.
    if (percent != nullptr)
        *percent = std::min(100, int(m_SamplesScanned.load() / double(kCidPassSamples) * 100.0) + 1);
    return KVAPI_OK;
}

CidSignalInfo CidAcquisition::GetSignalInfo(int id) const
{
    std::lock_guard<std::mutex> guard(m_SignalsLock);
    return m_Signals.at(id);
}

KVAPI_RESULT CidAcquisition::GetSignals(std::vector<int>& ids) const
{
    std::lock_guard<std::mutex> guard(m_SignalsLock);
    for (const auto& s : m_Signals)
        ids.push_back(s.first);
    return KVAPI_OK;
}

void CidAcquisition::ClearCells()
{
    m_Hits.assign(size_t(kCidCodeChips) * kCidCodeChips, 0);
    m_Ages.assign(size_t(kCidCodeChips) * kCidCodeChips, 0);
    m_StrongestNow = m_StrongestBefore = 0.0f;
    m_LastPhase = 0;
    std::lock_guard<std::mutex> guard(m_SignalsLock);
    m_Signals.clear();
}

// Takes the strongest line x at code phase w and returns 1 once its cell has three hits, otherwise
// 0. A repeat of a listed signal in the same bin raises no further event; a neighbouring bin
// raises one under the known id.
int CidAcquisition::DetectSignal(float x, int bin, int w, int branch)
{
    if (w < 0 || w >= kCidCodeChips || bin < 0 || bin >= kCidCodeChips || m_Hits.empty())
        return 0;
    // A phase lower than the last one means the code period has wrapped, so the current maximum
    // becomes the previous period's.
    if (w < m_LastPhase) {
        m_StrongestBefore = m_StrongestNow;
        m_StrongestNow = 0.0f;
    }
    m_LastPhase = w;
    m_StrongestNow = std::max(m_StrongestNow, x);
    // With a strongest level of 200 the threshold rises to 200 / 5 = 40; with 100 it stays at 25,
    // as 20 is lower.
    const float threshold = std::max(kCidThreshold, std::max(m_StrongestNow, m_StrongestBefore) / kCidLineRange);
    uint8_t& a = Ages(w, bin);
    uint8_t& h = Hits(w, bin);
    // The age starts at 1 with the first hit and grows on later visits; the one that takes it to
    // 25 clears the cell, and may itself count as a new first hit.
    if (a != 0) {
        ++a;
        if (a > kCidCellWindow) {
            a = 0;
            h = 0;
        }
    }
    if (!(x > threshold))
        return 0;
    if (h < 255)
        ++h;
    if (a == 0)
        a = 1;
    if (h <= 2)
        return 0;

    const float f = CidBinFrequency(kCidCodeChips, bin);
    int id = 0;
    {
        std::lock_guard<std::mutex> guard(m_SignalsLock);
        for (const auto& s : m_Signals) {
            if (std::fabs(double(f) - s.second.m_Frequency) < kCidFreqTolerance &&
                std::abs(w - s.second.m_CodePhase) <= kCidChipTolerance) {
                // Exact comparison works because both values come from CidBinFrequency, which
                // gives the same result for the same bin.
                if (double(f) == s.second.m_Frequency)
                    return 1;
                id = s.first;
            }
        }
    }
    const int scanned = m_SamplesScanned.load();
    // The first input sample of the detection's code window.
    const int position = scanned + branch - kCidCodePeriod;
    if (m_Demods != nullptr) {
        for (const auto& d : m_Demods->HistoryAt(position)) {
            // Code positions compared in chips: the demodulator counts input samples.
            const int chips = d.second.m_CodePosition / 8;
            int distance = std::abs(w - chips);
            // The code is cyclic: w = 4094 against chip 1 differs by 4093, which becomes 3.
            distance = std::min(distance, kCidCodeChips - distance);
            if (std::fabs(double(f) - d.second.m_Frequency) < kCidFreqTolerance && distance <= kCidChipTolerance)
                id = d.first;
        }
    }
    if (id == 0) {
        std::lock_guard<std::mutex> guard(m_SignalsLock);
        id = m_Signals.empty() ? 1 : m_Signals.rbegin()->first + 1;
        m_Signals[id] = CidSignalInfo{double(f), w, position, 0.0, scanned / double(kCidInputRate)};
    }
    if (m_Queue != nullptr)
        m_Queue->Push(std::make_shared<KvCidAcqNewSignal>(id, 0, double(f)));
    return 1;
}

void CidAcquisition::Run()
{
    m_State = 1;
    m_Queue->Push(std::make_shared<KvCidAcqStateUpdate>(KVAPI_CID_ACQ_SCANNING));
    m_SamplesScanned = 0;
    int reader = -1;
    bool haveReader = m_Buffer->AddReader(0, &reader) == KVAPI_OK;

    const auto& taps = CidChipFilter();
    CidComplexFir filter;
    filter.SetTaps(taps.data(), int(taps.size()));
    const std::vector<float> replica = CidPrbsChips(true);
    std::vector<std::vector<float>> branches(kCidBranches, std::vector<float>(2 * kCidBranchSamples));
    std::vector<std::unique_ptr<DetectCidFreqPeaks>> analysers;
    for (int b = 0; b < kCidBranches; ++b)
        analysers.push_back(std::make_unique<DetectCidFreqPeaks>(replica, CidBestKernels()));
    // Lowered once the analysers exist, so that they keep the default level (threads
    // inherit their creator's); a refused level leaves the scanner as it is.
    (void)XpSetCurrentThreadPriority(kCidScannerPriority);
    std::vector<std::vector<DetectCidFreqPeaks::Peak>> results(kCidBranches);
    ClearCells();

    const float* run = nullptr;
    int runUsable = 0;  // floats
    int runPos = 0;
    int inBlock = 0;    // complex samples collected into the branches
    int w = 0;
    bool firstBlock = true;
    m_Phase = 0;
    while (!m_Stop) {
        std::this_thread::yield();
        if (m_Phase == 0) {
            if (runPos >= runUsable) {
                if (haveReader && runPos > 0)
                    (void)m_Buffer->Consume(reader, runPos);
                runUsable = runPos = 0;
                int count = 0;
                if (haveReader)
                    (void)m_Buffer->GetReadBlock(reader, &count, &run);
                // Whole groups of 16 floats, one complex sample for each of the 8 branches: 100
                // floats give 96, and the other 4 are left unconsumed for a later read.
                runUsable = count / 16 * 16;
                if (runUsable == 0) {
                    CidSleepMs(10);
                    continue;
                }
            }
            for (; runPos < runUsable && inBlock < kCidBlockSamples; runPos += 2, ++inBlock) {
                const std::complex<float> c = filter.Step(run[runPos], run[runPos + 1]);
                // Sample 19 goes to branch 3 as its sample 2 (float 4): a branch takes one input
                // sample in eight, shifted by one from its neighbour.
                float* dst = branches[size_t(inBlock % kCidBranches)].data() + 2 * (inBlock / kCidBranches);
                dst[0] = c.real();
                dst[1] = c.imag();
            }
            if (inBlock == kCidBlockSamples)
                m_Phase = 1;
        } else if (m_Phase == 1) {
            // All blocks are posted before the first wait, so the analysers work at the same time;
            // after the last wait the branches may be overwritten.
            for (int b = 0; b < kCidBranches; ++b)
                analysers[size_t(b)]->Post(branches[size_t(b)].data(), kCidBranchSamples);
            for (int b = 0; b < kCidBranches; ++b)
                analysers[size_t(b)]->Wait(results[size_t(b)]);
            const size_t count = results[0].size();
            if (firstBlock)
                m_SamplesScanned += 8 * (kCidBranchSamples - int(count));  // the window fill
            firstBlock = false;
            for (size_t q = 0; q < count; ++q) {
                float best = 0.0f;
                int branch = 0;
                for (int b = 0; b < kCidBranches; ++b) {
                    const auto& r = results[size_t(b)];
                    if (q < r.size() && r[q].m_Magnitude > best) {
                        best = r[q].m_Magnitude;
                        branch = b;
                    }
                }
                // One step of the window is one chip, 8 input samples; counted first because
                // DetectSignal derives its position from the total.
                m_SamplesScanned += 8;
                const auto& r = results[size_t(branch)][q];
                DetectSignal(CidLineLevel(best, r.m_Floor), r.m_Bin, w, branch);
                w = w == kCidCodeChips - 1 ? 0 : w + 1;
            }
            inBlock = 0;
            m_Phase = 0;
            if (m_SamplesScanned > kCidScanEnd) {
                m_State = 2;
                // The thread stays alive and idle, so m_SamplesScanned keeps its final value until
                // Stop or a new Start.
                m_Phase = 2;
                if (haveReader) {
                    (void)m_Buffer->RemoveReader(reader);
                    haveReader = false;
                }
                m_Queue->Push(std::make_shared<KvCidAcqStateUpdate>(KVAPI_CID_ACQ_FINISHED));
            }
        } else {
            CidSleepMs(20);
        }
    }
    if (haveReader)
        (void)m_Buffer->RemoveReader(reader);
    m_Phase = 0;
    m_SamplesScanned = 0;
}

} // namespace Kvapi
