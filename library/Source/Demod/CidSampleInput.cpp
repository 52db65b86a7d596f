/*
 * Runs a thread that takes interleaved int16 I/Q data from a device channel or an application
 * callback, brings it to 1,792,000 pairs per second and writes it to a sample buffer it does not
 * own. One of the two configure calls comes first, then Start, then Stop; DetachChannel is refused
 * until the thread has been joined. Run gathers one delivery at a time and hands it to Convert,
 * which picks its path by the configured rate. Apart from the atomic stop flag the members are
 * shared without a lock, so configure only while the thread is stopped.
 */
#include "Demod/CidSampleInput.h"

#include <chrono>
#include <cstring>

#include "Demod/CidEventQueue.h"
#include "Demod/CidFilterTaps.h"
#include "Demod/CidSampleBuffer.h"
#include "KvChannelCodes.h"
#include "KvDemodPars.h"
#include "KvDevice.h"
#include "KvInpChannel.h"
#include "Xp/Threads/IXpThread.h"

namespace Kvapi {

namespace {

constexpr int kCidDeviceType = 757;
constexpr int kCidPollMs = 10;

} // namespace

CidSampleInput::CidSampleInput()
{
    m_Decimator.SetInt16Divisor(32768.0f);
}

CidSampleInput::~CidSampleInput()
{
    // Destroying a joinable std::thread ends the program, and Run uses this object's members, so
    // the thread has to be joined first.
    Stop();
}

KVAPI_RESULT CidSampleInput::ConfigureDevice(KvDevice* device, int port, bool exclusive, CidSampleBuffer* buffer,
                                             CidEventQueue* queue)
{
    m_Queue = queue;
    if (!m_Channel)
        m_Channel = std::make_unique<KvInpChannel>();
    KVAPI_RESULT r = m_Channel->Attach(device, port, exclusive);
    if (r != KVAPI_OK)
        return r;
    KvDemodPars pars;
    (void)pars.SetModType(15);
    // Device samples already come at the output rate, so Convert takes its direct branch and
    // neither filter is set up.
    m_InputRate = kOutputRate;
    if (device->TypeNumber() != kCidDeviceType)
        return KVAPI_E_NOT_SUPPORTED;
    if (KvDemodIqPars* iq = pars.GetIqPars()) {
        iq->m_Bandwidth = 1700000;
        iq->m_IqType = 1;
        iq->m_SampleRate = kOutputRate;
    }
    if ((r = m_Channel->SetDemodControl(&pars)) != KVAPI_OK)
        return r;
    // Only a first value: Start tunes again, to m_TuningFrequency.
    if ((r = m_Channel->SetTunerFrequency(1000000000, -1)) != KVAPI_OK)
        return r;
    m_Bytes.assign(size_t(kReadBytes), 0);
    m_Work.assign(size_t(kWorkFloats / 2), {});
    m_Buffer = buffer;
    m_External = false;
    return KVAPI_OK;
}

KVAPI_RESULT CidSampleInput::ConfigureExternal(KvCidSampleCallback callback, int rate, CidSampleBuffer* buffer)
{
    if (rate == kIntermediateRate) {
        const auto& taps = CidResamplingFilter();
        (void)m_Resampler.Configure(kIntermediateRate, kOutputRate, taps.data(), int(taps.size()));
    } else if (rate == kHighRate) {
        const auto& taps = CidDecimationPrototype();
        m_Decimator.Init(m_M, taps.data(), int(taps.size()), true);
        (void)m_Resampler.Configure(kIntermediateRate, kOutputRate, nullptr, 0);
    } else if (rate != kOutputRate) {
        // An unknown rate is refused before any member has changed.
        return KVAPI_E_INVALID_ARG;
    }
    m_Callback = std::move(callback);
    m_InputRate = rate;
    m_Buffer = buffer;
    m_External = true;
    m_Bytes.assign(size_t(kReadBytes), 0);
    m_Work.assign(size_t(kWorkFloats / 2), {});
    // Pairs left over from an earlier stream must not be joined to the start of a new one.
    m_Carry.clear();
    return KVAPI_OK;
}

KVAPI_RESULT CidSampleInput::Start()
{
    if (m_Thread.joinable())
        return KVAPI_OK;
    if (!m_External) {
        if (!m_Channel)
            return KVAPI_E_NOT_ATTACHED;
        const KVAPI_RESULT r = m_Channel->SetTunerFrequency(m_TuningFrequency, -1);
        if (r != KVAPI_OK)
            return r;
    }
    // Cleared before the thread exists; otherwise Run could see the old stop request and return at
    // once.
    m_Stop = false;
    m_Thread = std::thread([this] { Run(); });
    return KVAPI_OK;
}

// Does no harm when no thread runs. It must not be called from the sample callback, which runs on
// the very thread joined here.
KVAPI_RESULT CidSampleInput::Stop()
{
    m_Stop = true;
    if (m_Thread.joinable())
        m_Thread.join();
    return KVAPI_OK;
}

KVAPI_RESULT CidSampleInput::DetachChannel()
{
    if (!m_Stop || m_Thread.joinable())
        return KVAPI_E_BUSY;
    return m_Channel ? m_Channel->Detach(1) : KVAPI_OK;
}

// Sleeps in slices of 10 ms, so that even the 100 ms wait notices a stop request after about one
// slice. Returns false when stopping.
bool CidSampleInput::SleepUnlessStopped(int ms)
{
    for (int waited = 0; waited < ms && !m_Stop; waited += kCidPollMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kCidPollMs));
    return !m_Stop;
}

void CidSampleInput::Convert(const int16_t* pairs, int n)
{
    if (m_Buffer == nullptr || n <= 0)
        return;
    if (m_InputRate == kHighRate) {
        // Whole steps of M pairs; the rest waits for the next delivery.
        m_Carry.insert(m_Carry.end(), pairs, pairs + 2 * size_t(n));
        // Rounds down to a multiple of m_M: with 12 pairs held and m_M at 5, whole is 10 and two
        // pairs stay in m_Carry.
        const int whole = int(m_Carry.size() / 2) / m_M * m_M;
        if (m_Work.size() < size_t(whole / m_M) + 2)
            m_Work.resize(size_t(whole / m_M) + 2);
        int decimated = 0;
        m_Decimator.DecimateComplexInt16(m_Carry.data(), whole, m_Work.data(), &decimated);
        m_Carry.erase(m_Carry.begin(), m_Carry.begin() + 2 * whole);
        int out = 0;
        // Input and output share m_Work. Going from 5,000,000 to 1,792,000 gives about 0.36 output
        // samples per input sample, so the result needs less room than the input.
        m_Resampler.ResampleComplex(m_Work.data(), decimated, m_Work.data(), &out);
        (void)m_Buffer->WriteFloat(reinterpret_cast<const float*>(m_Work.data()), 2 * out);
    } else if (m_InputRate == kIntermediateRate) {
        // Step is taken as input pairs per output sample, so this is the expected output count
        // with two to spare.
        const size_t room = size_t(double(n) / m_Resampler.Step()) + 2;
        if (m_Work.size() < room)
            m_Work.resize(room);
        int out = 0;
        m_Resampler.ResampleInt16(pairs, n, m_Work.data(), &out);
        (void)m_Buffer->WriteFloat(reinterpret_cast<const float*>(m_Work.data()), 2 * out);
    } else {
        (void)m_Buffer->WriteInt16(pairs, 2 * n);
    }
}

void CidSampleInput::Run()
{
    // Real time where allowed; a refused level leaves the thread as it is.
    (void)XpSetCurrentThreadPriority(kCidInputPriority);
    if (!SleepUnlessStopped(100))
        return;
    if (!m_External) {
        (void)m_Channel->ClearFifo();
        (void)m_Channel->SetRxControl(KVAPI_RXCTRL_RCV);
    }
    while (!m_Stop) {
        int64_t room = 0;
        m_Buffer->GetWriteState(nullptr, nullptr, &room);
        // One delivery is at most 20,480 pairs, or 40,960 floats at the output rate, which is
        // kWorkFloats. Waiting for that much room means a delivery is written whole.
        if (room < kWorkFloats) {
            SleepUnlessStopped(kCidPollMs);
            continue;
        }
        int delivered = 0;
        if (m_External) {
            if (m_Callback)
                m_Callback(m_Bytes.data(), kReadBytes, delivered);
            if (delivered == 0) {
                SleepUnlessStopped(kCidPollMs);
                continue;
            }
            // Not whole I/Q pairs, or more than offered: not samples to trust.
            if (delivered < 0 || delivered > kReadBytes || delivered % 4 != 0)
                continue;
        } else {
            int load = 0;
            // At the device rate 20,480 pairs take about 11.4 ms to arrive, so a FIFO that is
            // short of a block is polled again after 10 ms.
            if (m_Channel->GetFifoLoad(load) != KVAPI_OK || load < kReadBytes) {
                SleepUnlessStopped(kCidPollMs);
                continue;
            }
            if (m_Channel->Read(m_Bytes.data(), kReadBytes) != KVAPI_OK)
                continue;
            int flags = 0, latched = 0;
            // The event only reports the overflow; the block just read is still converted.
            if (m_Channel->GetFlags(flags, latched) == KVAPI_OK && flags != 0 && latched == 2 && m_Queue != nullptr)
                m_Queue->Push(std::make_shared<KvCidHwFifoOverflow>());
            (void)m_Channel->ClearFlags(latched);
            delivered = kReadBytes;
        }
        m_Pairs.resize(size_t(delivered / 2));
        // The bytes are taken as int16 in host order; copying avoids reading them through a
        // pointer of another type.
        std::memcpy(m_Pairs.data(), m_Bytes.data(), size_t(delivered));
        Convert(m_Pairs.data(), delivered / 4);
    }
    if (!m_External)
        (void)m_Channel->SetRxControl(KVAPI_RXCTRL_IDLE);
}

} // namespace Kvapi
