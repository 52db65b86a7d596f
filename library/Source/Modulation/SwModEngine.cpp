// Set-up and teardown of the software modulation engine: buffers, threads, the library
// modulator and its channel modelling.
#include "Modulation/SwModEngine.h"

#include <cmath>
#include <cstring>

#include "Device/Core/Device.h"
#include "Device/Core/IKvaDevice.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IModControl.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "dvbs2/dvbs2_mod.h"
#include "mod/multi_mod.h"
#include "mod/sigmd_mod.h"

namespace Kvapi {

// The channel model's path types go to the library unchanged.
static_assert(int(KVAPI_CM_PATH_STATIC) == OUTPUT_PATH_STATIC && int(KVAPI_CM_PATH_SHIFTED) == OUTPUT_PATH_SHIFTED &&
              int(KVAPI_CM_PATH_RAYLEIGH_CLASSICAL) == OUTPUT_PATH_CLASSICAL &&
              int(KVAPI_CM_PATH_RAYLEIGH_GAUSSIAN) == OUTPUT_PATH_GAUSSIAN);

namespace {

constexpr int kSwModDefaultClockHz = 54000000;
constexpr int kSwModOutFifoTarget = 4194304;
constexpr int kSwModStreamFifoExtra = 1048576;

// Floor of a fraction with a positive denominator.
int64_t SwModFloor(const KvFraction& f)
{
    const KvFraction n = f.Normalized();
    if (n.m_den == 0)
        return 0;
    int64_t q = n.m_num / n.m_den;
    // Integer division rounds towards zero, so negative values with a remainder go one lower: -7/2
    // gives -3, then -4.
    if (n.m_num % n.m_den != 0 && n.m_num < 0)
        --q;
    return q;
}

} // namespace

// ---------------------------------------------------------------------------
// Device clock of the PCI-card family.

KVAPI_RESULT SwModDeviceClock::GetRefClkCnt(uint32_t& count)
{
    // A null device also gives a null result from the cast, so it needs no check of its own.
    auto* kva = dynamic_cast<IKvaDevice*>(m_Device);
    if (kva == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return kva->GetRefClkCnt(&count);
}

int SwModDeviceClock::RefClkFreq()
{
    return m_Device != nullptr ? m_Device->RefClkFreq() : 0;
}

KVAPI_RESULT SwModDeviceClock::GetTimeOfDayNs(uint32_t& ns)
{
    auto* kva = dynamic_cast<IKvaDevice*>(m_Device);
    if (kva == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    int status = 0, errors = 0;
    if (auto r = m_Device->GetGpsStatus(&status, &errors); r != KVAPI_OK)
        return r;
    // Both low status bits must be set. Bit 1 alone reports a missing sync; with bit 1 clear the
    // clock reference is reported missing, whatever bit 0 says.
    if ((status & 3) != 3)
        return (status & 2) != 0 ? KVAPI_E_NO_GPSSYNC : KVAPI_E_NO_GPSCLKREF;
    SecNsTime t;
    if (auto r = kva->GetTime(&t); r != KVAPI_OK)
        return r;
    ns = t.m_nanoseconds;
    return KVAPI_OK;
}

// ---------------------------------------------------------------------------
// SwModTime

SwModTime SwModTime::From(const KvFraction& seconds)
{
    SwModTime t;
    const KvFraction n = seconds.Normalized();
    if (n.m_den == 0)
        return t;
    // Splitting at the floor keeps the fraction in the range 0 to below 1 even for negative times:
    // -1/4 becomes whole -1 and fraction 3/4. The comparison operator relies on this.
    t.m_Whole = SwModFloor(n);
    t.m_Frac = (n - KvFraction(t.m_Whole)).Normalized();
    return t;
}

void SwModTime::Assign(int64_t whole, const KvFraction& frac)
{
    // The fraction may lie outside 0 to 1; its whole part is carried over, so Assign(5, 3/2) gives
    // 6 and 1/2.
    const SwModTime f = From(frac);
    m_Whole = whole + f.m_Whole;
    m_Frac = f.m_Frac;
}

SwModTime SwModTime::operator+(const SwModTime& o) const
{
    SwModTime t;
    t.Assign(m_Whole + o.m_Whole, m_Frac + o.m_Frac);
    return t;
}

KvFraction SwModTime::Minus(const SwModTime& o) const
{
    return KvFraction(m_Whole - o.m_Whole) + (m_Frac - o.m_Frac);
}

bool SwModTime::operator<(const SwModTime& o) const
{
    // Comparing the whole parts first is valid only because both fractions are below 1 and not
    // negative.
    return m_Whole != o.m_Whole ? m_Whole < o.m_Whole : m_Frac < o.m_Frac;
}

// ---------------------------------------------------------------------------
// Construction

SwModEngine::SwModEngine() : m_Scratch(std::make_unique<uint8_t[]>(kScratchBytes))
{
    // All streams are created up front, whatever number a later Open uses, so loops over m_Streams
    // need no null checks.
    for (auto& s : m_Streams)
        s = std::make_unique<SwModStream>();
    m_OutFifo.Init();
    m_StateLock = Xp::Instance().CreateCritSec();
    m_CmLock = Xp::Instance().CreateCritSec();
    if (m_StateLock)
        m_StateLock->Create();
    if (m_CmLock)
        m_CmLock->Create();
    m_OutputThread = Xp::Instance().CreateThread();
    m_ModThread = Xp::Instance().CreateThread();
    m_TxEvent = Xp::Instance().CreateEvent();
    if (m_TxEvent)
        m_TxEvent->Create(false);
}

SwModEngine::~SwModEngine()
{
    // The channel closes the engine first; a still open one is aborted rather than left
    // with threads that run on freed members.
    if (m_Modulator != nullptr || ThreadsRunning())
        Abort();
    if (m_StateLock)
        m_StateLock->Close();
    if (m_CmLock)
        m_CmLock->Close();
    m_ModStop = m_OutputStop = true;
    if (m_TxEvent)
        m_TxEvent->Close();
}

void SwModEngine::SetMuxDumpStream(std::FILE* stream)
{
    if (m_Streams[0])
        m_Streams[0]->m_Mux.SetDumpStream(stream);
}

void SwModEngine::Lock()
{
    m_StateLock->Lock();
}

void SwModEngine::Unlock()
{
    m_StateLock->Unlock();
}

int SwModEngine::NumStreams() const
{
    if (m_Pars == nullptr)
        return 0;
    const int n = m_Pars->NumChannels();
    // Limits the count to what m_Streams holds. Without parameters the result is 0, so loops over
    // the streams do nothing.
    return n < 1 ? 1 : (n > kMaxStreams ? kMaxStreams : n);
}

int SwModEngine::StreamFifoSize(int stream) const
{
    return stream >= 0 && stream < kMaxStreams ? m_Streams[stream]->m_Fifo.Size() : 0;
}

uint32_t SwModEngine::GetClockTicks()
{
    uint32_t ticks = 0;
    if (m_UseDeviceClock && m_Device != nullptr && m_Device->GetRefClkCnt(ticks) == KVAPI_OK)
        return ticks;
    // The fallback turns milliseconds into ticks of the default 54 MHz clock: 1000 ms gives
    // 54000000. The 32-bit result wraps after about 79.5 seconds, so callers can use only
    // differences of nearby readings.
    return XpGetTickCount() * 54000u;
}

// ---------------------------------------------------------------------------
// Open

KVAPI_RESULT SwModEngine::Open(ISwModDeviceClock* device, IKvHal* hal, IModControl* modControl,
                               ModPars* pars, bool slowStatus, int inputFifoSize, int deviceFifoSize)
{
    // A second Open would take over the buffers and the modulator of the first.
    if (m_Modulator != nullptr || m_OutFifo.HasBuffer() || ThreadsRunning())
        return KVAPI_E_INTERNAL;
    // One of the two device interfaces is enough; only having neither is refused.
    if (pars == nullptr || (hal == nullptr && modControl == nullptr) || inputFifoSize < 0 ||
        deviceFifoSize < 0)
        return KVAPI_E_INVALID_ARG;
    // The constructor cannot report a failed creation, so missing locks, threads or events are
    // reported here.
    if (!m_StateLock || !m_CmLock || !m_OutputThread || !m_ModThread || !m_TxEvent)
        return KVAPI_E_OUT_OF_MEM;
    m_Hal = hal;
    m_Device = device;
    m_ModControl = modControl;
    m_SlowStatus = slowStatus;

    m_UseDeviceClock = false;
    m_ClockHz = kSwModDefaultClockHz;
    uint32_t probe = 0;
    // The device clock is used only when it can be read and has a positive frequency; otherwise
    // ticks and m_ClockHz both stay on the 54 MHz fallback.
    if (device != nullptr && device->GetRefClkCnt(probe) == KVAPI_OK && device->RefClkFreq() > 0) {
        m_UseDeviceClock = true;
        m_ClockHz = device->RefClkFreq();
    }

    m_Pars = pars;
    m_InputFifoSize = inputFifoSize;
    m_DeviceFifoSize = deviceFifoSize;

    m_IqFormat = pars->SelectHwIqFormat();
    SwModFormat fmt;
    if (!SwModPacker::FormatOf(m_IqFormat, fmt)) {
        m_Pars = nullptr;
        return KVAPI_E_UNSUP_FORMAT;
    }
    m_BlockBytes = fmt.m_BlockBytes;
    m_BlockSamples = fmt.m_BlockSamples;
    // Size of unpacked samples, 32 bits each, relative to the packed hardware format. A block of 4
    // samples in 10 bytes gives 128/80 = 8/5.
    const KvFraction ratio = KvFraction(int64_t(m_BlockSamples) * 32, int64_t(m_BlockBytes) * 8).Normalized();
    m_Packer.Prepare(m_IqFormat);
    // Both sizes are rounded down so that no packed block is ever split. For a 10-byte block the
    // unit is 16380 bytes and the largest write 32 units, or 524160 bytes.
    m_TransferUnit = m_BlockBytes * (16384 / m_BlockBytes);
    m_MaxWriteBytes = m_TransferUnit * (524288 / m_TransferUnit);

    for (int i = 0; i < NumStreams(); ++i) {
        if (auto r = m_Streams[i]->Init(pars, i, ratio); r != KVAPI_OK) {
            m_Pars = nullptr;
            return r;
        }
    }

    m_SampleRate = pars->GetLibSampleRate();
    if (!pars->m_Data.HasSymbolRate()) {
        // A TS rate asked for apart from the one the parameters were prepared with moves
        // the output rate with it.
        const int64_t e = KvFraction(pars->m_Data.m_TsRateNum, pars->m_Data.m_TsRateDen).Normalized().Round();
        const int64_t p = pars->LibTsRate().Normalized().Round();
        // Scales the output rate by requested over prepared TS rate: 30 Mbps against 20 Mbps turns
        // 8000000 samples per second into 12000000.
        if (e > 0 && p > 0 && e != p)
            m_SampleRate = KvFraction(m_SampleRate.Round() * e / p, 1);
    }
    const int unitBits = pars->GetLibOutputUnitBits();
    // Bytes per second as the device takes them. With 32-bit units, 10000000 samples per second
    // and a ratio of 8/5 this is 40000000 / (8/5) = 25000000.
    m_DeviceByteRate = (m_SampleRate * KvFraction(unitBits, 8) / ratio).Normalized();

    const ModParsData& d = pars->m_Data;
    m_SfnDelayMs = 0;
    m_SfnRunTime = SwModTime();
    if (d.m_SfnMode != 0 && d.m_SfnMode != 5) {
        if (d.m_SfnMode == 1) {
            SwModTime now;
            uint32_t ns = 0;
            if (auto r = DeviceTimeOfDay(now, ns); r != KVAPI_OK) {
                m_Pars = nullptr;
                return r;
            }
            m_SfnRunTime.Assign(now.m_Whole, KvFraction(0, 1));
            // When the offset within the current second has already gone by, the run starts from
            // the next second.
            if (static_cast<int64_t>(ns) > d.m_SfnTimeOffset)
                m_SfnRunTime.m_Whole += 1;
        }
        // Playing time in milliseconds of one largest write, rounded up below. For 524160 bytes,
        // ratio 8/5 and 10000000 samples per second it is 20.97, so 21; with the fixed 30 and no
        // modulator delay the total is 51.
        const KvFraction first = (KvFraction(1000) * KvFraction(m_MaxWriteBytes / 4) * ratio / m_SampleRate).Normalized();
        int64_t ms = first.m_den != 0 ? SwModFloor(first) : 0;
        if (first.m_den != 0 && KvFraction(ms) < first)
            ++ms;
        m_SfnDelayMs = static_cast<int32_t>(ms + pars->m_SfnModDelay / 1000000 + 30);
    }
    m_SfnSynced = false;
    m_SamplesWithoutStamp = 0;

    if (auto r = OpenModulator(); r != KVAPI_OK) {
        m_Pars = nullptr;
        return r;
    }
    ApplyChannelModelling();
    if (auto r = AllocateBuffers(); r != KVAPI_OK) {
        // Undoes the earlier steps in full, because a modulator or buffer left behind would make
        // the next Open refuse to run.
        FreeBuffers();
        sigmd_mod_close(m_Modulator);
        m_Modulator = nullptr;
        m_Pars = nullptr;
        return r;
    }

    m_UnderflowNow = m_UnderflowLatched = false;
    m_DevUnderflowNow = m_DevUnderflowLatched = false;
    m_InputLowNow = m_InputLowLatched = false;
    ClearDeviceFlags(-1);
    ClearSfnFlags();
    // The stop that StopThreads put on the rings in an earlier session has to be lifted before new
    // threads use them.
    for (int i = 0; i < NumStreams(); ++i)
        m_Streams[i]->m_Fifo.Resume();
    m_OutFifo.Resume();
    m_OutputStop = false;
    // The request and the running flag are set before the thread starts. RequestTxControl waits
    // only while the flag is set, so setting it later could end the wait below too early.
    m_TxRequest = 1;
    m_OutputRunning = true;
    if (auto r = m_OutputThread->Start(&SwModEngine::OutputThreadEntry, this); r != KVAPI_OK) {
        m_OutputRunning = false;
        sigmd_mod_close(m_Modulator);
        m_Modulator = nullptr;
        FreeBuffers();
        m_Pars = nullptr;
        return r;
    }
    RequestTxControl(-2);  // waits for the request for state 1 to be taken

    m_ModRunning = false;
    m_ModStop = false;
    if (auto r = m_ModThread->Start(&SwModEngine::ModulationThreadEntry, this); r != KVAPI_OK) {
        // The output thread is already running here, so it is stopped and joined before the
        // modulator and the buffers go away.
        m_OutputStop = true;
        m_OutputThread->Join();
        m_OutputThread->Release();
        sigmd_mod_close(m_Modulator);
        m_Modulator = nullptr;
        FreeBuffers();
        m_Pars = nullptr;
        return r;
    }
    // Gives the modulation thread up to five seconds to report itself running. The unsigned
    // difference stays right when the tick count wraps.
    const uint32_t t0 = XpGetTickCount();
    while (!m_ModRunning.load() && XpGetTickCount() - t0 < 5000)
        XpSleep(1);
    return KVAPI_OK;
}

KVAPI_RESULT SwModEngine::DeviceTimeOfDay(SwModTime& now, uint32_t& ns)
{
    if (m_Device == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (auto r = m_Device->GetTimeOfDayNs(ns); r != KVAPI_OK)
        return r;
    KvFraction tod;
    if (auto r = tod.FromTimeOfDayRounded(ns); r != KVAPI_OK)
        return r;
    now = SwModTime::From(tod);
    return KVAPI_OK;
}

KVAPI_RESULT SwModEngine::OpenModulator()
{
    ModLibPars* lib = m_Pars->GetLibPars();
    if (lib == nullptr || lib->m_pClass == nullptr || lib->m_pPars == nullptr)
        return KVAPI_E_INTERNAL;
    const ModParsData& d = m_Pars->m_Data;
    // Channel modelling or added noise needs the extra output stage; the flag goes into the
    // parameters because the library reads them when the modulator is opened.
    const int32_t stage = (d.GetCmEnable(0) || d.m_CmNoiseEnable) ? 1 : 0;
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->multi_output = stage;
    // Any value that differs between runs serves as the seed.
    h->noise_seed = static_cast<int32_t>(static_cast<uint32_t>(XpGetTimeNs()) ^
                                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
    // The library hands this pointer back to the static callback, so the engine has to outlive the
    // modulator.
    h->opaque = this;
    h->write_cb = &SwModEngine::OnModulatedSamples;
    // Framed DVB-S2X input is fetched by the library through a second callback, which needs its
    // own pointer to the engine.
    if (d.IsDvbS2XFramed() && lib->m_pClass == &dvbs2_modulator) {
        auto* s2 = static_cast<dvbs2_mod_params*>(lib->m_pPars);
        s2->data_opaque = this;
        s2->data_cb = &SwModEngine::OnInputRequest;
    }
    // Each channel of a multi-channel modulator has its own header, so the stage has to be set in
    // every one of them as well as in the outer block.
    if (lib->m_pClass == &multi_modulator) {
        auto* mp = static_cast<multi_mod_params*>(lib->m_pPars);
        for (int i = 0; i < mp->channel_count && i < kMaxStreams; ++i)
            if (mp->channels != nullptr && mp->channels[i].params != nullptr)
                // the sub-blocks are the ModPars' own, prepared for this open
                static_cast<sigmd_mod_header*>(const_cast<void*>(mp->channels[i].params))->multi_output = stage;
    }
    m_Modulator = sigmd_mod_open(lib->m_pClass, lib->m_pPars);
    return m_Modulator != nullptr ? KVAPI_OK : KVAPI_E_INTERNAL;
}

void SwModEngine::ApplyChannelModelling()
{
    const ModParsData& d = m_Pars->m_Data;
    m_NoiseLevel = 100.0;
    // b is the attenuation in dB applied to every path; the noise setting is its starting value.
    double b = d.m_CmNoiseEnable ? d.m_CmNoiseDb : 0.0;
    const bool set0 = d.GetCmEnable(0);
    const KvCmPars& cm = d.m_CmPars[0];
    m_PathCount = static_cast<int32_t>(cm.m_Paths.size() < size_t(kMaxPaths) ? cm.m_Paths.size() : kMaxPaths);
    if (!set0 && !d.m_CmNoiseEnable)
        return;
    const bool noise = set0 && cm.m_EnableAwgn;
    if (noise) {
        const double s = cm.m_Snr;
        // Splits unit power between signal and noise. For an SNR of 0 dB the noise level is 3.01
        // and b grows by 3.01, so both are halved; for 10 dB they are 10.41 and 0.41.
        m_NoiseLevel = 10.0 * std::log10(std::pow(10.0, s / 10.0) + 1.0);
        b = m_NoiseLevel - s + b;
        // b is already fixed at this point, so this and the DRM correction shift the noise alone
        // and leave the path amplitudes as they are.
        if (d.IsIqDirect())
            m_NoiseLevel -= 80.1;
        if (d.IsDrm() && d.m_pXtraPars != nullptr) {
            const int32_t w = static_cast<const int32_t*>(d.m_pXtraPars)[1];
            const double r = m_Pars->GetOutputSampleRate().ToDouble();
            if (w >= 1 && r > 0)
                m_NoiseLevel += 10.0 * std::log10(w / r);
        }
    }
    const float rate = m_Pars->GetLibSampleRate().ToFloat();
    if (set0 && cm.m_EnablePaths && m_PathCount > 0) {
        for (int k = 0; k < m_PathCount; ++k) {
            const KvCmPath& p = cm.m_Paths[static_cast<size_t>(k)];
            sigmd_path& q = m_Paths[k];
            q.type = p.m_Type;
            // Microseconds to the nearest whole sample: 1.2 at 8000000 samples per second is 9.6,
            // stored as 10.
            q.delay = static_cast<int32_t>(p.m_Delay * 1e-6 * rate + 0.5);
            // Attenuations add up in dB and reduce the amplitude: 20 dB with b at 0 gives 0.1.
            q.amplitude = static_cast<float>(std::pow(10.0, (b + p.m_Attenuation) / -20.0));
            q.phase = static_cast<float>(p.m_Phase * 3.14159265358979323846 / 180.0);
            const bool fading = p.m_Type == KVAPI_CM_PATH_RAYLEIGH_CLASSICAL || p.m_Type == KVAPI_CM_PATH_RAYLEIGH_GAUSSIAN;
            // Doppler becomes cycles per sample. It goes into shift for a shifted path and into
            // doppler for a fading one, and a static path gets neither.
            q.shift = p.m_Type == KVAPI_CM_PATH_SHIFTED ? static_cast<float>(p.m_Doppler / rate) : 0.0f;
            q.doppler = fading ? static_cast<float>(p.m_Doppler / rate) : 0.0f;
        }
    } else {
        // Without configured paths a single undelayed one still carries b, so the signal is
        // lowered to make room for the noise.
        m_Paths[0] = sigmd_path{0, 0, static_cast<float>(std::pow(10.0, b / -20.0)), 0.0f, 0.0f, 0.0f};
        m_PathCount = 1;
    }
    auto apply = [&](sigmd_mod_handle* h) {
        if (h == nullptr)
            return;
        sigmd_mod_set_noise(h, 0, noise ? 1 : 0, noise ? static_cast<float>(m_NoiseLevel) : 0.0f, 1);
        sigmd_mod_set_paths(h, 0, m_Paths, m_PathCount);
    };
    apply(m_Modulator);
    // The channels inside a multi-channel modulator get the same noise and paths as the outer
    // handle; a channel without a handle is skipped.
    if (m_Pars->NumChannels() > 1)
        for (int i = 0; i < m_Pars->NumChannels(); ++i)
            apply(multi_mod_get_channel(m_Modulator, i));
}

// Runs the change while holding the lock that guards m_CmChanged and passes its result through.
// The change must return normally, since the unlock is an ordinary statement after it.
KVAPI_RESULT SwModEngine::WithCmLock(const std::function<KVAPI_RESULT()>& change)
{
    if (!m_CmLock)
        return change();
    m_CmLock->Lock();
    const KVAPI_RESULT r = change();
    m_CmLock->Unlock();
    return r;
}

// Only raises the flag; nothing is handed to the library from the calling thread.
void SwModEngine::ChannelModellingChanged()
{
    m_CmLock->Lock();
    m_CmChanged = true;
    m_CmLock->Unlock();
}

KVAPI_RESULT SwModEngine::AllocateBuffers()
{
    // A whole number of largest writes: 8 of 524160 bytes give 4193280, just under the target.
    const int outFifoSize = m_MaxWriteBytes * (kSwModOutFifoTarget / m_MaxWriteBytes);
    double r = 0;
    for (int i = 0; i < NumStreams(); ++i) {
        const double ri = m_Streams[i]->m_RatioDevice.ToDouble();
        // The smallest ratio among the streams gives the largest result below, so the device
        // buffer is cut no further than that stream asks.
        if (i == 0 || ri < r)
            r = ri;
    }
    if (r > 0 && std::isfinite(r)) {
        // Lowers the device buffer to what the input size allows, never raising it. With 8 MiB of
        // input, a ratio of 0.5 and an output ring of 4193280 bytes, h is 10486784, so a 16 MiB
        // device buffer becomes 40 x 262144 = 10485760. The floor of four largest writes also
        // covers an input smaller than the 1 MiB extra.
        int64_t h = static_cast<int64_t>((static_cast<double>(m_InputFifoSize) - kSwModStreamFifoExtra) / r) -
                    outFifoSize;
        if (h < 4 * int64_t(m_MaxWriteBytes))
            h = 4 * int64_t(m_MaxWriteBytes);
        if (h < m_DeviceFifoSize)
            m_DeviceFifoSize = static_cast<int32_t>(h / 262144 * 262144);
    }
    for (int i = 0; i < NumStreams(); ++i) {
        SwModStream& s = *m_Streams[i];
        int64_t m = int64_t(m_InputFifoSize) + kSwModStreamFifoExtra;
        // Packets grow from 188 to 204 bytes for this kind of stream, so the ring grows in
        // proportion to hold the same number of packets.
        if (s.IsIsdbtHier() && m_Pars->GetTxPacketSize() != 204)
            m = m / 188 * 204;
        // Rounded down to 4096 and extended by 8192: 9437184 gives 9445376. The sum is 64-bit so
        // that it can be tested before the cast to int.
        const int64_t size = m / 4096 * 4096 + 8192;
        if (size > INT32_MAX || s.m_Fifo.Reallocate(static_cast<int>(size)) != KVAPI_OK)
            return KVAPI_E_OUT_OF_MEM;
    }
    if (m_OutFifo.HasBuffer())
        return KVAPI_E_INTERNAL;
    if (m_OutFifo.Allocate(outFifoSize) != KVAPI_OK)
        return KVAPI_E_OUT_OF_MEM;
    if (m_IqFormat != 0) {
        // Room for one block of samples, two 16-bit values each, needed only when the hardware
        // format is not 0.
        m_CarryBuffer = std::make_unique<int16_t[]>(2 * static_cast<size_t>(m_BlockSamples));
        m_CarryBytes = 0;
    }
    return KVAPI_OK;
}

void SwModEngine::FreeBuffers()
{
    m_OutFifo.Free();
    for (auto& s : m_Streams)
        s->m_Fifo.Free();
    m_CarryBuffer.reset();
    m_CarryBytes = 0;
}

// ---------------------------------------------------------------------------
// Transmit control and teardown

void SwModEngine::RequestTxControl(int state)
{
    // -2: only wait for the request already posted.
    if (state != -2)
        m_TxRequest = state;
    // The output thread takes requests on every pass; the steps keep the wait bounded if
    // it has gone.
    while (m_TxRequest.load() >= 0 && m_OutputRunning.load())
        m_TxEvent->WaitTimeout(100);
}

KVAPI_RESULT SwModEngine::EnterHold()
{
    // Without an open modulator there is no output thread to take the request.
    if (m_Modulator == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // The output is put on hold first and the streams follow under the state lock, so their mode
    // changes only after the wait for the output thread.
    RequestTxControl(2);
    Lock();
    for (int i = 0; i < NumStreams(); ++i)
        m_Streams[i]->m_Mode = 2;
    Unlock();
    return KVAPI_OK;
}

void SwModEngine::StopThreads()
{
    m_ModStop = true;
    m_OutputStop = true;
    // Writers blocked on a full stream ring and the handler's waits end now.
    for (auto& s : m_Streams)
        s->m_Fifo.Stop();
    m_OutFifo.Stop();
    m_OutputThread->Join();
    m_ModThread->Join();
    m_OutputThread->Release();
    m_ModThread->Release();
    m_OutputRunning = false;
    m_ModRunning = false;
}

KVAPI_RESULT SwModEngine::Close()
{
    if (m_Modulator == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // Must come before StopThreads, because only a running output thread can take the request.
    RequestTxControl(1);
    StopThreads();
    // Safe to release only after both threads are joined, as the modulator calls back into the
    // engine.
    sigmd_mod_close(m_Modulator);
    m_Modulator = nullptr;
    m_OutFifoLoad = 0;
    m_DeviceFifoLoad = 0;
    m_UnderflowNow = m_DevUnderflowNow = m_InputLowNow = false;
    ClearSfnFlags();
    FreeBuffers();
    return KVAPI_OK;
}

// Unlike Close it posts no transmit request and accepts an engine without a modulator, which lets
// the destructor use it whenever threads or a modulator are left.
KVAPI_RESULT SwModEngine::Abort()
{
    StopThreads();
    if (m_Modulator != nullptr)
        sigmd_mod_close(m_Modulator);
    m_Modulator = nullptr;
    FreeBuffers();
    return KVAPI_OK;
}

} // namespace Kvapi
