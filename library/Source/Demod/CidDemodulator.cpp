/*
 * Follows one transmitter on its own thread: Run captures input, estimates the carrier offset from
 * it, rewinds to the start of the capture and then advances one code period per step. In each step
 * SlideWindow filters, Despread mixes, Track corrects timing and frequency and tests the lock, and
 * the bit decision goes to the frame step, whose return value is the next state. That order
 * matters, because each stage reads members the previous one left behind. Status fields are
 * atomics and the history has its own lock, so other threads can read both while the loop runs.
 */
#include "Demod/CidDemodulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Demod/CidEventQueue.h"
#include "Demod/CidFilterTaps.h"
#include "Demod/CidSampleBuffer.h"
#include "Demod/FftPlan.h"

namespace Kvapi {

namespace {

// Trial offsets run from -10 to +10 Hz in 1 Hz steps around the current frequency, so a step can
// move the carrier by at most 10 Hz. Index 10 is the unshifted trial.
constexpr int kCidCandidates = 21;
constexpr int kCidZeroCandidate = 10;
constexpr double kCidWeakMagnitude = 10.0;
// The lock test and the level table are applied to the middle-period magnitude measured
// against the root of the period's on-time energy, so neither depends on the input's scale.
// Their values stand as they are at this floor, which a band-filling input of RMS 0.22 of
// full scale gives through the chip filter (64 x 0.22 x the root of the taps' energy), as
// the acquisition's threshold does; the noise's own correlation then has this RMS.
constexpr double kCidNominalEnergyRoot = 7.04;
// The count has to exceed this limit, so the eleventh weak period in a row loses lock.
constexpr int kCidWeakLimit = 10;
// At 32,768 / 1,792,000 s (about 18.3 ms) per period, 56 periods publish a new level about every
// 1.02 s.
constexpr int kCidLevelPeriod = 56;
constexpr double kCidLevelDivisor = 55.0;
constexpr double kCidHalfPi = 1.5707963267948966;
// The bin spacing is 224,000 / 65,536, about 3.4 Hz, so the error left by rounding to a bin is
// well inside the ±10 Hz the tracking trials cover.
constexpr int kCidEstimateFft = 65536;
// 64 floats are 32 complex samples, which bounds how far a negative timing shift can step back
// after Compact has dropped data.
constexpr size_t kCidHeldBehind = 64;  // floats kept before the read point for a repeated sample

// A function-local static is built once, on first use, even when several demodulator threads
// arrive together; afterwards it is only read and needs no lock.
const std::vector<float>& CidSharedCode()
{
    static const std::vector<float> code = CidPrbsChips(false);
    return code;
}

// The code times the correlation oscillator's rotations, per candidate and pass, as
// interleaved (re, im) and swapped (im, re): a correlation is then two eight-lane dot
// products. The oscillator starts at phase 0 every step, so the tables are fixed.
struct CidCorrelationTables
{
    std::vector<std::vector<float>> m_Plain;
    std::vector<std::vector<float>> m_Swapped;
};

// Tables lie in order of candidate, then pass, so a pair is found at 3 * candidate + pass. 21
// candidates x 3 passes x 2 forms x 8192 floats take about 4.1 MB, held once for the process
// instead of once per demodulator.
const CidCorrelationTables& CidSharedTables()
{
    static const CidCorrelationTables tables = [] {
        CidCorrelationTables t;
        const std::vector<float>& code = CidSharedCode();
        for (int ci = 0; ci < kCidCandidates; ++ci) {
            const double b = double(ci - kCidZeroCandidate);
            // One oscillator serves all three passes of a candidate, so its phase runs on across
            // the period boundaries. Restarting it per pass would remove the phase advance between
            // periods that tells neighbouring offsets apart. At 1 Hz that advance is about 6.6
            // degrees per period.
            CidNco nco{double(kCidChipRate)};
            for (int pass = 0; pass < 3; ++pass) {
                std::vector<float> plain(size_t(2 * kCidCodeChips)), swapped(size_t(2 * kCidCodeChips));
                for (int k = 0; k < kCidCodeChips; ++k) {
                    // The zero candidate keeps the bare code. The others carry an extra constant
                    // quarter turn from the sin/cos order, which changes no magnitude and so does
                    // not disturb the comparison between candidates.
                    double re = 1.0, im = 0.0;
                    if (b != 0.0) {
                        nco.Advance(b);
                        const double theta = nco.Phase() * 3.14159265359 / 180.0;
                        re = std::sin(theta);
                        im = std::cos(theta);
                    }
                    const double c = code[size_t(k)];
                    plain[size_t(2 * k)] = float(c * re);
                    plain[size_t(2 * k + 1)] = float(c * im);
                    swapped[size_t(2 * k)] = float(c * im);
                    swapped[size_t(2 * k + 1)] = float(c * re);
                }
                t.m_Plain.push_back(std::move(plain));
                t.m_Swapped.push_back(std::move(swapped));
            }
        }
        return t;
    }();
    return tables;
}

void CidDemodSleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// Sizes the despread buffers to one value per chip, since the correlation loops index them without
// a bounds check. It also builds the shared tables up front, so the first tracking step does not
// have to pay for them.
CidDemodulator::CidDemodulator(int id, CidEventQueue* queue, CidSampleBuffer* buffer)
    : m_Id(id), m_Queue(queue), m_Buffer(buffer), m_Code(CidSharedCode())
{
    for (auto& v : m_OnTime)
        v.assign(size_t(kCidCodeChips), {});
    m_Early.assign(size_t(kCidCodeChips), {});
    m_Late.assign(size_t(kCidCodeChips), {});
    (void)CidSharedTables();
}

CidDemodulator::~CidDemodulator()
{
    // Destroying a std::thread that is still joinable terminates the process, so the worker is
    // joined here. Stop's error result when nothing runs is of no interest at this point.
    Stop();
}

// While a thread exists the call succeeds without any effect, and the new position and frequency
// are ignored.
KVAPI_RESULT CidDemodulator::Start(int position, double frequency)
{
    if (m_Thread.joinable())
        return KVAPI_OK;
    // Cleared before the thread is created; otherwise Run could see an earlier stop request and
    // leave at once.
    m_Stop = false;
    m_Thread = std::thread([this, position, frequency] { Run(position, frequency); });
    return KVAPI_OK;
}

// Blocks until Run has left its loop. The flag is looked at between steps, so the wait covers the
// step under way or a sleep of up to 20 ms.
KVAPI_RESULT CidDemodulator::Stop()
{
    if (!m_Thread.joinable())
        return KVAPI_E_INVALID;
    m_Stop = true;
    m_Thread.join();
    return KVAPI_OK;
}

// Each field is loaded separately, so a snapshot taken during an update can mix values of two
// neighbouring periods.
KvCidDemodStatus CidDemodulator::GetStatus() const
{
    KvCidDemodStatus s;
    const int state = m_State.load();
    s.m_State = state >= 1 && state <= 4     ? KVAPI_CID_DEMOD_ACQUIRING
                : state == 5 || state == 6 ? KVAPI_CID_DEMOD_SYNCING
                : state == 7               ? KVAPI_CID_DEMOD_FRAMES
                                           : KVAPI_CID_DEMOD_STOPPED;
    s.m_Frequency = m_Frequency.load();
    s.m_ChipRate = kCidChipRate;
    s.m_MeanStep = m_MeanStep.load();
    s.m_Quality = m_Quality.load();
    s.m_Level = m_Level.load();
    s.m_LevelPlus24 = m_LevelPlus24.load();
    return s;
}

// The entry is looked up by whole code period: input position 70,000 gives key 2. False means that
// period was not tracked or has already been evicted.
bool CidDemodulator::GetHistory(int position, CidHistoryEntry& entry) const
{
    std::lock_guard<std::mutex> guard(m_HistoryLock);
    const auto it = m_History.find(position / kCidCodePeriod);
    if (it == m_History.end())
        return false;
    entry = it->second;
    return true;
}

// Stores where the code period starts and the frequency for the current period, then moves on to
// the next one. The position is taken modulo the code period, so a shift across its edge also
// changes the period number.
void CidDemodulator::RecordHistory(int shift)
{
    if (shift != 0) {
        m_CodePosition += shift;
        if (m_CodePosition > kCidCodePeriod) {
            ++m_Period;
            m_CodePosition = 0;
        } else if (m_CodePosition < 0) {
            --m_Period;
            m_CodePosition = kCidCodePeriod;
        }
    }
    std::lock_guard<std::mutex> guard(m_HistoryLock);
    // emplace leaves an existing entry alone: if an edge crossing leads back to a period already
    // recorded, the first record stays. Eviction starts at the lowest period number.
    m_History.emplace(m_Period, CidHistoryEntry{m_Frequency.load(), m_CodePosition});
    // Only what the acquisition can still ask for: a frozen buffer's worth of periods.
    while (m_History.size() > kHistoryLimit)
        m_History.erase(m_History.begin());
    ++m_Period;
}

// Appends one block to the stream and returns true only when data arrived. On false the caller has
// to read the state again, since a buffer reset or a failed read calls LoseLock here.
bool CidDemodulator::Fetch()
{
    // Read before the reader is added: a reset in between then shows as a generation mismatch
    // later instead of going unnoticed.
    uint32_t gen = m_Buffer->Generation();
    if (m_Reader < 0 || gen != m_Generation) {
        // The buffer was reset under us: start over from its new beginning.
        if (m_Reader >= 0) {
            m_Stream.clear();
            m_Read = 0;
            m_CaptureStart = 0;
            LoseLock();
        }
        int id = -1;
        if (m_Buffer->AddReader(0, &id) != KVAPI_OK) {
            CidDemodSleep(10);
            return false;
        }
        m_Reader = id;
        m_Generation = gen;
    }
    const size_t from = m_Stream.size();
    // The stream grows by a full block so ReadCopy can write straight into it, and is cut back
    // afterwards to the n floats delivered.
    m_Stream.resize(from + size_t(CidSampleBuffer::kBlockFloats));
    int n = 0;
    if (m_Buffer->ReadCopy(m_Reader, m_Generation, m_Stream.data() + from, CidSampleBuffer::kBlockFloats, &n) !=
        KVAPI_OK) {
        // After a failed read the held samples no longer join up with what comes next, so they are
        // dropped with all indices into them. The negative reader id makes the next call attach
        // again.
        m_Stream.clear();
        m_Read = 0;
        m_CaptureStart = 0;
        m_Reader = -1;
        LoseLock();
        return false;
    }
    m_Stream.resize(from + size_t(n));
    if (n == 0) {
        CidDemodSleep(10);
        return false;
    }
    // While capturing, the spectrum is fed as blocks arrive; during tracking Run feeds it period
    // by period instead.
    if (m_Capturing)
        FeedSpectrum(from, n);
    return true;
}

void CidDemodulator::FeedSpectrum(size_t from, int consumed)
{
    m_Spectrum.Feed(m_Stream.data() + from, int(m_Stream.size() - from), consumed);
}

// Shifts count complex samples, two floats each: -1 moves the read point back 2 floats so a sample
// is used twice, +1 skips one. A forward shift stays pending until enough data is held.
void CidDemodulator::ApplyPendingShift()
{
    if (m_PendingShift < 0) {
        const size_t back = size_t(-2 * m_PendingShift);
        // Repeated samples come from data held before the read point, never before it.
        m_Read = m_Read >= back ? m_Read - back : 0;
        m_PendingShift = 0;
    } else if (m_PendingShift > 0 && Available() >= size_t(2 * m_PendingShift)) {
        m_Read += size_t(2 * m_PendingShift);
        m_PendingShift = 0;
    }
}

// Erasing from the front of the vector moves everything behind it, so it waits until four periods
// have been consumed. During a capture nothing may be erased, because m_CaptureStart is an index
// into the same vector and the capture is read a second time.
void CidDemodulator::Compact()
{
    if (m_Capturing || m_Read < size_t(4 * kPeriodFloats))
        return;
    const size_t drop = m_Read - kCidHeldBehind;
    m_Stream.erase(m_Stream.begin(), m_Stream.begin() + std::ptrdiff_t(drop));
    m_Read -= drop;
}

// Filters one period of raw input, before any mixing. The result therefore stays valid when the
// frequency changes, and Despread can mix the same three periods anew at each step. 32,768 samples
// at a spacing of 8 give exactly the 4096 values per output that the vectors hold.
void CidDemodulator::FilterPeriod(const float* period)
{
    FilteredPeriod f;
    f.m_Early.resize(size_t(kCidCodeChips));
    f.m_OnTime.resize(size_t(kCidCodeChips));
    f.m_Late.resize(size_t(kCidCodeChips));
    // Chip phases 0, 1 and 2 of 8: early, on time and late.
    std::complex<float>* const out[3] = {f.m_Early.data(), f.m_OnTime.data(), f.m_Late.data()};
    m_Filter.Filter(period, kCidCodePeriod, 8, 3, out);
    m_Window.push_back(std::move(f));
}

// Keeps three consecutive filtered periods, oldest first. The first call after a start or a lost
// lock needs three periods at once, later calls only one. False means more input is needed, and
// the window is then unchanged.
bool CidDemodulator::SlideWindow()
{
    if (!m_WindowFilled) {
        if (Available() < size_t(3 * kPeriodFloats))
            return false;
        m_Window.clear();
        for (int p = 0; p < 3; ++p) {
            FilterPeriod(m_Stream.data() + m_Read);
            m_Read += size_t(kPeriodFloats);
        }
        m_WindowFilled = true;
        return true;
    }
    ApplyPendingShift();
    // A shift still pending here means the samples to skip have not arrived; filtering now would
    // use the old timing.
    if (m_PendingShift > 0 || Available() < size_t(kPeriodFloats))
        return false;
    FilterPeriod(m_Stream.data() + m_Read);
    m_Window.pop_front();
    m_Read += size_t(kPeriodFloats);
    return true;
}

// Refines the frequency from the capture. In each period the strongest of the eight sampling
// branches contributes its magnitude spectrum, and the highest bin of the sum gives the
// correction. Adding magnitudes ignores phase, so sign changes between periods cannot cancel the
// line. If the plan cannot be created or no period shows a peak, the frequency stays as it was.
void CidDemodulator::EstimateFrequency()
{
    const float* capture = m_Stream.data() + m_CaptureStart;
    const std::vector<float> replica = CidPrbsChips(true);
    FftPlan fft;
    if (fft.Create(kCidEstimateFft, false) != KVAPI_OK)
        return;
    std::vector<std::vector<float>> branches(8, std::vector<float>(size_t(2 * kCidCodeChips)));
    std::vector<float> acc(size_t(kCidEstimateFft), 0.0f);
    std::vector<float> mags(static_cast<size_t>(kCidEstimateFft));
    const CidKernels& kernels = CidBestKernels();
    const double f = m_Frequency.load();
    size_t at = 0;
    bool any = false;
    for (int pass = 0; pass < 10; ++pass) {
        if (at + size_t(kPeriodFloats) > size_t(kCaptureFloats))
            break;
        for (int p = 0; p < kCidCodeChips; ++p)
            for (int b = 0; b < 8; ++b, at += 2) {
                const std::complex<float> m = m_Mixer.Mix({capture[at], capture[at + 1]}, f);
                const std::complex<float> y = m_Filter.Step(m.real(), m.imag());
                branches[size_t(b)][size_t(2 * p)] = y.real();
                branches[size_t(b)][size_t(2 * p + 1)] = y.imag();
            }
        float best = 0.0f;
        int bestBranch = -1;
        for (int b = 0; b < 8; ++b) {
            // Only the first 4096 complex inputs are written, one code period of chips; the longer
            // transform gives finer bin spacing than the 54.7 Hz of a 4096-point one.
            kernels.m_Window(branches[size_t(b)].data(), replica.data(), &fft.Input()[0].re, 2 * kCidCodeChips);
            (void)fft.Execute();
            float mag = 0.0f;
            int32_t bin = 0;
            kernels.m_Peak(&fft.Output()[0].re, kCidEstimateFft, &mag, &bin);
            if (mag > best) {
                best = mag;
                bestBranch = b;
                // Copied at once, because the next branch's transform overwrites the output.
                for (int k = 0; k < kCidEstimateFft; ++k) {
                    const sigmd_cf32 v = fft.Output()[k];
                    mags[size_t(k)] = std::sqrt(v.re * v.re + v.im * v.im);
                }
            }
        }
        if (bestBranch < 0)
            continue;
        for (int k = 0; k < kCidEstimateFft; ++k)
            acc[size_t(k)] += mags[size_t(k)];
        any = true;
    }
    if (!any)
        return;
    const int bin = int(std::max_element(acc.begin(), acc.end()) - acc.begin());
    // The capture was mixed with f first, so the bin is an offset from f. Bins in the upper half
    // are negative: bin 65,535 lowers the frequency by about 3.4 Hz.
    m_Frequency = f + double(CidBinFrequency(kCidEstimateFft, bin));
}

void CidDemodulator::Despread()
{
    // The mixer at the step's frequency over the three periods, evaluated at the samples
    // that are used (rotations stepped chip by chip from exact anchors); its state moves on
    // by the one period the window slides.
    const double f = m_Frequency.load();
    const double phase0 = m_Mixer.Phase();
    // Phase advance per input sample in degrees. Adding 360 before the second fmod keeps it
    // positive for negative frequencies: -1000 Hz gives about 359.8 instead of -0.2.
    const double d = f == 0.0 ? 0.0 : std::fmod(f * (360.0 / double(kCidInputRate)) + 360.0, 360.0);
    constexpr double kDegToRad = 3.14159265359 / 180.0;
    // Rotation (sin t + j cos t) at sample k of a pass; one chip on multiplies it by e^(-j 8d).
    auto rotation = [&](int pass, int k) {
        // The k + 1 reflects that the phase advances before it is used, so the first sample of the
        // window sits at phase0 + d.
        const double t = std::fmod(phase0 + (double(pass) * kCidCodePeriod + k + 1) * d, 360.0) * kDegToRad;
        return std::complex<double>(std::sin(t), std::cos(t));
    };
    const std::complex<double> chipStep = std::polar(1.0, -8.0 * d * kDegToRad);
    auto mixRun = [&](const std::vector<std::complex<float>>& in, std::vector<std::complex<float>>& out, int pass,
                      int offset) {
        if (f == 0.0) {
            out = in;
            return;
        }
        // The products written out: the same values as std::complex's for finite inputs,
        // without its NaN recovery call in the loop.
        const double sr = chipStep.real(), si = chipStep.imag();
        double zr = 0.0, zi = 0.0;
        for (int j = 0; j < kCidCodeChips; ++j) {
            // A fresh sine and cosine every 256 chips keeps the rounding error of the repeated
            // multiplication from building up, at a cost of 16 exact evaluations per period.
            if (j % 256 == 0) {
                const std::complex<double> z = rotation(pass, 8 * j + offset);
                zr = z.real();
                zi = z.imag();
            } else {
                const double r = zr * sr - zi * si;
                zi = zr * si + zi * sr;
                zr = r;
            }
            const double xr = in[size_t(j)].real(), xi = in[size_t(j)].imag();
            out[size_t(j)] = {float(xr * zr - xi * zi), float(xr * zi + xi * zr)};
        }
    };
    for (int pass = 0; pass < 3; ++pass) {
        const FilteredPeriod& p = m_Window[size_t(pass)];
        mixRun(p.m_OnTime, m_OnTime[pass], pass, 1);
        // Timing is judged on the middle period alone, so early and late values are needed only
        // there. The offsets 0, 1 and 2 are the sample positions FilterPeriod picked within a
        // chip.
        if (pass == 1) {
            mixRun(p.m_Early, m_Early, pass, 0);
            mixRun(p.m_Late, m_Late, pass, 2);
        }
    }
    // Advances by one period, not three: the next step's first period is this step's second, and
    // it has to start at the phase it had here.
    if (f != 0.0)
        m_Mixer.SetPhase(std::fmod(phase0 + double(kCidCodePeriod) * d, 360.0));
}

// Places given values where Despread would leave its own. The resize pads with zeros or truncates
// to 4096, so the correlation loops stay in bounds; pass must be 0 to 2.
void CidDemodulator::SetOnTime(int pass, const std::vector<std::complex<float>>& values)
{
    m_OnTime[pass] = values;
    m_OnTime[pass].resize(size_t(kCidCodeChips));
}

void CidDemodulator::SetEarlyLate(const std::vector<std::complex<float>>& early,
                                  const std::vector<std::complex<float>>& late)
{
    m_Early = early;
    m_Late = late;
    m_Early.resize(size_t(kCidCodeChips));
    m_Late.resize(size_t(kCidCodeChips));
}

int CidDemodulator::TimingStep() const
{
    double er = 0, eq = 0, lr = 0, lq = 0;
    for (int k = 0; k < kCidCodeChips; ++k) {
        const double c = m_Code[size_t(k)];
        er += c * m_Early[size_t(k)].real();
        eq += c * m_Early[size_t(k)].imag();
        lr += c * m_Late[size_t(k)].real();
        lq += c * m_Late[size_t(k)].imag();
    }
    const double e = std::sqrt(er * er + eq * eq);
    const double l = std::sqrt(lr * lr + lq * lq);
    // Without any correlation there is no direction to follow, and the division below would be 0 /
    // 0.
    if (l + e == 0.0)
        return 0;
    const double d = (e - l) * 0.5 / (l + e);
    return d < -0.05 ? 1 : d > 0.05 ? -1 : 0;
}

// Magnitude of the three periods' correlations added up at one trial offset. The zero candidate
// also stores m_Middle and m_WindowCorr, which the lock test and the bit decision read, so it has
// to be run once in each step.
double CidDemodulator::Correlate(int candidate)
{
    const CidCorrelationTables& t = CidSharedTables();
    const CidLanesPairKernel lanes = CidBestKernels().m_LanesPair;
    const bool zero = candidate == kCidZeroCandidate;
    double sumR = 0, sumQ = 0, aligned = 0;
    for (int i = 0; i < 3; ++i) {
        // (x_re + j x_im)(w_re + j w_im): R = sum x_re w_re - x_im w_im, Q = x_re w_im + x_im w_re.
        const float* x = reinterpret_cast<const float*>(m_OnTime[i].data());
        float a[8], b[8];
        lanes(x, t.m_Plain[size_t(3 * candidate + i)].data(), t.m_Swapped[size_t(3 * candidate + i)].data(),
              2 * kCidCodeChips, a, b);
        double r = double(a[0] + a[2] + a[4] + a[6]) - double(a[1] + a[3] + a[5] + a[7]);
        double q = double(b[0] + b[2] + b[4] + b[6]) + double(b[1] + b[3] + b[5] + b[7]);
        const double w = std::atan2(q, r);
        // Stored before the possible sign flip below, so the middle period keeps the sign it was
        // received with.
        if (zero && i == 1)
            m_Middle = {r, q};
        const double ref = i == 0 ? w : aligned;
        // A data bit can turn a period by 180 degrees. A period more than 90 degrees away from the
        // one before is negated so that the three add up: after 10 degrees, one at 185 is flipped
        // to 5, and the next is compared with 5. The sum therefore carries the sign of the first
        // period.
        const double diff = std::arg(std::polar(1.0, ref) / std::polar(1.0, w));
        if (std::fabs(diff) > kCidHalfPi) {
            r = -r;
            q = -q;
        }
        aligned = std::atan2(q, r);
        sumR += r;
        sumQ += q;
    }
    if (zero)
        m_WindowCorr = {sumR, sumQ};
    return std::hypot(sumR, sumQ);
}

double CidMiddleMagnitude(double magnitude, double energyRoot)
{
    return energyRoot > 0.0 ? magnitude * (kCidNominalEnergyRoot / energyRoot) : 0.0;
}

double CidDemodulator::MiddleMagnitude() const
{
    double energy = 0.0;
    for (const std::complex<float>& v : m_OnTime[1])
        energy += double(v.real()) * v.real() + double(v.imag()) * v.imag();
    return CidMiddleMagnitude(std::hypot(m_Middle.m_R, m_Middle.m_Q), std::sqrt(energy));
}

// At the nominal floor noise alone reaches 10.0 in one period in six to ten, often enough to
// keep the weak count from reaching eleven; its mean over kWeakSpan periods is about 6.6
// with a spread near 0.7, so a mean below 10.0 over the span loses lock as well.
bool CidDemodulator::LockTest(double middleMagnitude)
{
    // A ring whose order does not matter, since only the sum is used. The mean is tested only once
    // all kWeakSpan slots hold values from after the last loss.
    m_Recent[size_t(m_RecentAt)] = middleMagnitude;
    m_RecentAt = (m_RecentAt + 1) % kWeakSpan;
    m_RecentCount = std::min(m_RecentCount + 1, kWeakSpan);
    bool lost = false;
    if (middleMagnitude < kCidWeakMagnitude) {
        lost = ++m_Weak > kCidWeakLimit;
    } else {
        m_Weak = 0;
    }
    if (!lost && m_RecentCount == kWeakSpan) {
        double sum = 0.0;
        for (const double m : m_Recent)
            sum += m;
        lost = sum < kCidWeakMagnitude * kWeakSpan;
    }
    // Both counts start afresh, so a newly acquired signal is not judged by the periods that led
    // to the loss.
    if (lost) {
        m_Weak = 0;
        m_RecentCount = 0;
    }
    return !lost;
}

// Sums up silently and publishes level, mean step and quality together once per group of periods.
// Steps count by absolute value, so a frequency swinging between +3 and -3 Hz shows as unsteady
// instead of averaging to zero. LoseLock leaves a partial group standing, and it continues after
// the next lock.
void CidDemodulator::UpdateLevel(double middleMagnitude, double step)
{
    m_LevelSum += middleMagnitude;
    m_StepSum += std::fabs(step);
    if (++m_LevelCount < kCidLevelPeriod)
        return;
    const double average = m_LevelSum / kCidLevelDivisor;
    const double mean = m_StepSum / kCidLevelDivisor;
    const double level = CidLevelOf(average);
    m_Level = level;
    m_LevelPlus24 = level + 24.0;
    m_MeanStep = mean;
    m_Quality = level == 0.0 || level <= -24.0 ? KVAPI_CID_QUALITY_NO_SIGNAL
                : mean > 2.0                   ? KVAPI_CID_QUALITY_UNSTEADY
                                               : KVAPI_CID_QUALITY_GOOD;
    m_LevelSum = m_StepSum = 0.0;
    m_LevelCount = 0;
}

// Both corrections take effect in the next step: the timing shift when the window slides, the
// frequency when Despread mixes again. The correlations of the current step still belong to the
// old frequency. A false result means lock is lost and Run has to call LoseLock.
bool CidDemodulator::Track()
{
    const int step = TimingStep();
    m_PendingShift += step;
    m_TimingSteps += step;
    double best = -1.0;
    int winner = kCidZeroCandidate;
    for (int ci = 0; ci < kCidCandidates; ++ci) {
        const double metric = Correlate(ci);
        if (metric > best) {
            best = metric;
            winner = ci;
        }
    }
    m_LastStep = double(winner - kCidZeroCandidate);
    m_Frequency = m_Frequency.load() + m_LastStep;
    // Comes after the frequency update, so the history holds the corrected value.
    RecordHistory(m_PendingShift);
    m_MiddleMagnitude = MiddleMagnitude();
    return LockTest(m_MiddleMagnitude);
}

// The first three losses lead back to a new capture that starts from the last frequency; the
// fourth parks the thread in state 0, where it only sleeps until it is stopped. The losses are
// counted across the run, as regaining lock does not clear the count.
void CidDemodulator::LoseLock()
{
    m_Frames.Reset();
    m_Reference.Reset();
    m_WindowFilled = false;
    m_Capturing = false;
    const int losses = ++m_Losses;
    m_State = losses >= 4 ? 0 : 2;
}

void CidDemodulator::Run(int position, double frequency)
{
    m_Generation = m_Buffer->Generation();
    // The position counts complex samples and the reader floats, hence the factor 2. The attempt
    // is repeated until the buffer accepts it or a stop is requested.
    while (!m_Stop && m_Buffer->AddReader(2 * int64_t(position), &m_Reader) != KVAPI_OK)
        CidDemodSleep(10);
    // Splits the start position for the history: 100,000 gives period 3 and code position 1696.
    m_Period = position / kCidCodePeriod;
    m_CodePosition = int(std::fmod(double(position), double(kCidCodePeriod)));
    m_Frequency = frequency;
    m_Mixer.SetRate(double(kCidInputRate));
    const auto& taps = CidChipFilter();
    m_Filter.SetTaps(taps.data(), int(taps.size()));
    m_Spectrum.Configure(512, 10, 10, 40960);

    while (!m_Stop) {
        const int state = m_State.load();
        switch (state) {
        case 0:
            CidDemodSleep(20);
            break;
        case 1:
            m_State = 2;
            break;
        case 2:
            // The start is marked once per capture; later passes through this state only fetch
            // until enough is held.
            if (!m_Capturing) {
                m_Capturing = true;
                m_CaptureStart = m_Read;
            }
            if (Available() < size_t(kCaptureFloats)) {
                (void)Fetch();
                break;
            }
            m_State = 4;
            break;
        case 4:
            EstimateFrequency();
            // The captured samples are used again for tracking, so no input is lost to the
            // estimate. The filter still holds the end of the capture and is cleared, since its
            // next input is the beginning.
            m_Read = m_CaptureStart;
            m_Capturing = false;
            m_Filter.Clear();
            m_WindowFilled = false;
            m_State = 5;
            break;
        default: {
            if (!SlideWindow()) {
                if (!Fetch())
                    break;
                Compact();
                break;
            }
            // SlideWindow has already moved the read point past the newest period, so the spectrum
            // takes it from one period back.
            FeedSpectrum(m_Read - size_t(kPeriodFloats), kPeriodFloats);
            Despread();
            if (!Track()) {
                LoseLock();
                break;
            }
            double r = m_WindowCorr.m_R, q = m_WindowCorr.m_Q;
            const int bit = m_Reference.Decide(r, q, m_Middle.m_R, m_Middle.m_Q);
            UpdateLevel(m_MiddleMagnitude, m_LastStep);
            m_State = CidFrameStep(m_Frames, state, bit, m_Queue, m_Id);
            break;
        }
        }
    }
    // GetStatus reports this value as stopped. The reader is given back only after the loop, when
    // nothing reads through it any more.
    m_State = 8;
    if (m_Reader >= 0)
        (void)m_Buffer->RemoveReader(m_Reader);
    m_Reader = -1;
}

} // namespace Kvapi
