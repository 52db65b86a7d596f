// Output side of the software modulation engine: the library's samples packed into
// device blocks with their SFN emission times, and the output thread that moves them to
// the device and keeps the stream accounting.
#include <cmath>
#include <cstring>

#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IModControl.h"
#include "Modulation/SwModEngine.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Base/XpFunctions.h"
#include "mod/sigmd_mod.h"

namespace Kvapi {

namespace {

constexpr int64_t kSwModNsPerSecond = 1000000000;
// 10957 days of 86400 seconds, from 1970-01-01 to 2000-01-01.
constexpr int64_t kSwModSecondsTo2000 = 946684800;

// Nanoseconds of a fraction in [0, 1), rounded and kept below one second.
uint32_t SwModPhaseNs(const KvFraction& frac)
{
    // Rounding can reach a full second: 0.9999999999 gives 1000000000, which wraps to 0.
    int64_t ns = (frac * KvFraction(kSwModNsPerSecond)).Round();
    if (ns >= kSwModNsPerSecond)
        ns -= kSwModNsPerSecond;
    return static_cast<uint32_t>(ns < 0 ? 0 : ns);
}

} // namespace

void SwModEngine::OnModulatedSamples(void* engine, const void* samples, int bytes, const void* timing)
{
    if (engine != nullptr && samples != nullptr && bytes > 0)
        static_cast<SwModEngine*>(engine)->HandleSamples(static_cast<const int16_t*>(samples), bytes, timing);
}

// Works out when the first sample of a chunk is due. Mode 1 takes the running clock that
// HandleSamples advances, modes 0 and 5 have no time, and the others decode the library's stamp.
// False leaves the caller without a target.
bool SwModEngine::TargetTime(const void* timing, SwModTime& target) const
{
    const ModParsData& d = m_Pars->m_Data;
    if (d.m_SfnMode == 5 || d.m_SfnMode == 0)
        return false;
    if (d.m_SfnMode == 1) {
        target = m_SfnRunTime;
    } else {
        if (timing == nullptr)
            return false;
        sigmd_output_timestamp rec;
        // Copied out because the untyped pointer promises no alignment for the struct.
        std::memcpy(&rec, timing, sizeof(rec));
        const int32_t type = rec.type;
        const int64_t ticks = rec.ticks;
        const uint32_t modulus = rec.modulus;
        const uint16_t utc = static_cast<uint16_t>(rec.utc_offset);
        // A stamp over a zero modulus carries no time.
        if (type == 0 || modulus == 0)
            return false;
        // Ticks over modulus are seconds: 150 ticks at modulus 100 give 1.5 s.
        SwModTime s = SwModTime::From(KvFraction(ticks, modulus));
        if (type == 2)
            s.m_Whole += kSwModSecondsTo2000;
        // 0xFFFF stands for no offset, so nothing is subtracted then.
        if (utc != 0xFFFF)
            s.m_Whole -= utc;
        if (type == 1) {
            // A relative stamp gives the phase within the second only: place it on the
            // second nearest to where the stream is expected (first: at or after now).
            s.m_Whole = 0;
            SwModTime ref = m_SfnExpected;
            if (!m_SfnSynced.load()) {
                uint32_t ns = 0;
                SwModTime now;
                if (const_cast<SwModEngine*>(this)->DeviceTimeOfDay(now, ns) != KVAPI_OK)
                    return false;
                ref = now;
                // With now at 7.6 and a phase of 0.2, 7.2 has already passed and 8.2 is taken.
                s.m_Whole = ref.m_Whole;
                if (s < ref)
                    s.m_Whole += 1;
            } else {
                s.m_Whole = ref.m_Whole;
                // With 10.9 expected and a phase of 0.1, the first guess 10.1 is 0.8 early, so
                // 11.1 is taken. This keeps stamps continuous across a second boundary.
                const double diff = s.Minus(ref).ToDouble();
                if (diff > 0.5)
                    s.m_Whole -= 1;
                else if (diff < -0.5)
                    s.m_Whole += 1;
            }
        }
        target = s;
    }
    // Widened before subtracting so that two large 32-bit values cannot overflow.
    const int64_t offsetNs = int64_t(d.m_SfnTimeOffset) - int64_t(m_Pars->m_SfnModDelay);
    target = target + KvFraction(offsetNs, kSwModNsPerSecond);
    return true;
}

// Fixes the start time from the first usable target. If the device clock cannot be read,
// m_SfnSynced stays false, the caller drops the chunk and the next one tries again.
void SwModEngine::SfnStartFrom(const SwModTime& s, int n)
{
    SwModTime now;
    uint32_t ns = 0;
    if (DeviceTimeOfDay(now, ns) != KVAPI_OK)
        return;
    SwModTime start = s;
    SwModTime phaseOnly;
    // A whole second of 0 tells SfnStartCheck to compare only the phase within the second, so a
    // target that cannot be met starts at the same phase of some later second.
    phaseOnly.Assign(0, s.m_Frac);
    SwModTime nowMinus1 = now;
    nowMinus1.m_Whole -= 1;
    SwModTime nowPlus100 = now;
    nowPlus100.m_Whole += 100;
    // With now at 1000.5, a target of 999.0 is out of range, 1000.2 is merely late, and 1101.0 is
    // too far ahead. Targets from 1000.5 to 1100.5 are kept whole.
    if (s < nowMinus1) {
        m_SfnTimeOutOfRange = true;
        start = phaseOnly;
    } else if (s < now) {
        m_SfnLateStart = true;
        start = phaseOnly;
    } else if (nowPlus100 < s) {
        m_SfnTimeOutOfRange = true;
        start = phaseOnly;
    }
    // Built on s, not on the adjusted start, because later stamps continue from s.
    m_SfnExpected = s + KvFraction(n) / m_SampleRate;
    m_SfnStart = start;
    if (m_ModControl != nullptr && m_Pars->m_Data.m_SfnMode == 1) {
        const int64_t t = SwModPhaseNs(m_SfnStart.m_Frac);
        // Distance from the phase up to the next multiple of 4 ns, so 0 to 3: a phase of 10 gives
        // 12 - 10 = 2.
        m_ModControl->ApplySfnDelay(static_cast<int>((t + 3) / 4 * 4 - t));
    }
    // Set last, because the output thread reads m_SfnStart once it sees this flag.
    m_SfnSynced = true;
}

// Runs for each chunk from the library. Format 0 goes to the output FIFO as it is; other formats
// are cut into blocks of m_BlockSamples, with the remainder carried over to the next call. In
// timed modes, chunks before the first valid time are dropped.
void SwModEngine::HandleSamples(const int16_t* samples, int bytes, const void* timing)
{
    if (m_DumpSink != nullptr)
        std::fwrite(samples, 1, static_cast<size_t>(bytes), m_DumpSink);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(samples);
    if (m_IqFormat == 0) {
        // Waits in short steps so that a stop request ends the loop even while the FIFO stays
        // full.
        while (!m_ModStop.load()) {
            const KVAPI_RESULT r = m_OutFifo.Write(in, bytes, 10);
            if (r != KVAPI_E_TIMEOUT)
                break;
        }
        return;
    }
    bytes -= bytes % 4;  // a partial sample cannot be packed
    const int n = bytes / 4;
    const ModParsData& d = m_Pars->m_Data;
    SwModTime s;
    const bool hasTarget = TargetTime(timing, s);
    if (d.m_SfnMode != 0 && d.m_SfnMode != 5) {
        if (!m_SfnSynced.load()) {
            if (!hasTarget) {
                m_SamplesWithoutStamp += n;
                // floor(seconds) above 2
                const KvFraction seconds = KvFraction(m_SamplesWithoutStamp) / m_SampleRate;
                // A zero denominator is no valid duration and must not raise the flag.
                if (seconds.m_den != 0 && !(seconds < KvFraction(3)))
                    m_SfnNoTime = true;
                return;
            }
            SfnStartFrom(s, n);
            if (!m_SfnSynced.load())
                return;
        } else if (!hasTarget) {
            m_SfnTimeJump = true;
        } else {
            const KvFraction diff = s.Minus(m_SfnExpected);
            const KvFraction allowed(d.m_SfnAllowedTimeDiff, kSwModNsPerSecond);
            const KvFraction mag = diff < KvFraction(0) ? KvFraction(0) - diff : diff;
            if (mag > allowed) {
                m_SfnTimeJump = true;
                // Adopting the new time reports a lasting shift once instead of on every later
                // chunk.
                m_SfnExpected = s;
            }
            m_SfnExpected = m_SfnExpected + KvFraction(n) / m_SampleRate;
        }
    }
    const bool timed = d.m_SfnMode != 0;
    // Only the fraction is needed, since blocks are stamped with nanoseconds within the second.
    const KvFraction sFrac = hasTarget ? s.m_Frac : KvFraction(0, 1);
    // B is the block size in input bytes, 4 per sample; m_BlockBytes is its packed size in the
    // FIFO.
    const int B = m_BlockSamples * 4;
    int remaining = bytes;
    int packed = 0;
    while (remaining > 0 && !m_ModStop.load()) {
        uint8_t* dst = nullptr;
        int room = 0;
        const KVAPI_RESULT w = m_OutFifo.WaitWrite(dst, room, m_BlockBytes, 10);
        if (w == KVAPI_E_TIMEOUT)
            continue;
        if (w != KVAPI_OK)
            break;
        uint32_t e = 0;
        // Time of the sample at in. A fraction of 0.9 plus 0.3 s already packed gives 1.2, and
        // From moves the whole second out, leaving 0.2.
        if (timed)
            e = SwModPhaseNs(SwModTime::From(sFrac + KvFraction(packed) / m_SampleRate).m_Frac);
        const int c = m_CarryBytes;
        uint8_t* carry = reinterpret_cast<uint8_t*>(m_CarryBuffer.get());
        if (remaining + c < B) {
            std::memcpy(carry + c, in, static_cast<size_t>(remaining));
            // The carry keeps the time of its oldest sample, so later additions must not change
            // it.
            if (c == 0)
                m_CarryTime = e;
            m_CarryBytes += remaining;
            break;
        }
        if (c > 0) {
            // With B at 4096 and 1000 bytes carried, 3096 are taken and packed grows by 774
            // samples. The block gets m_CarryTime because its first sample came from an earlier
            // call.
            const int take = B - c;
            std::memcpy(carry + c, in, static_cast<size_t>(take));
            m_Packer.PackIqBlock(m_CarryBuffer.get(), dst, m_BlockSamples, m_IqFormat, timed, m_CarryTime);
            m_OutFifo.Commit(m_BlockBytes);
            m_CarryBytes = 0;
            in += take;
            remaining -= take;
            packed += take / 4;
        } else {
            m_Packer.PackIqBlock(reinterpret_cast<const int16_t*>(in), dst, m_BlockSamples, m_IqFormat, timed, e);
            m_OutFifo.Commit(m_BlockBytes);
            in += B;
            remaining -= B;
            packed += m_BlockSamples;
        }
    }
    // Advanced only after the chunk is stamped, so the next call finds the time of its own first
    // sample.
    if (d.m_SfnMode == 1)
        m_SfnRunTime = m_SfnRunTime + KvFraction(n) / m_SampleRate;
}

// ---------------------------------------------------------------------------
// Device access

int SwModEngine::GetDeviceFifoLoad()
{
    // A failed read and a negative load both come back as 0.
    int load = 0;
    if (m_ModControl != nullptr) {
        if (m_ModControl->GetFifoLoad(load) != KVAPI_OK)
            return 0;
    } else if (m_Hal != nullptr) {
        if (m_Hal->GetTxFifoLoad(&load) != KVAPI_OK)
            return 0;
    }
    return load < 0 ? 0 : load;
}

void SwModEngine::ClearDeviceFlags(int flags)
{
    if (m_ModControl != nullptr)
        m_ModControl->ClearFlags(flags);
    else if (m_Hal != nullptr)
        m_Hal->TxClearFlags(flags);
}

// Sets pending and applied state together, which also cancels a start still being held back for
// its SFN time.
void SwModEngine::ApplyTxControl(int state, bool signal)
{
    m_TxPendingState = state;
    m_TxAppliedState = state;
    if (m_ModControl != nullptr) {
        // Whole bytes per second, capped to fit an int; 0 when the rate has no valid denominator.
        const int64_t rate = m_DeviceByteRate.m_den != 0 ? m_DeviceByteRate.m_num / m_DeviceByteRate.m_den : 0;
        m_ModControl->SetTxControl(state, static_cast<int>(rate > INT32_MAX ? INT32_MAX : rate));
    } else if (m_Hal != nullptr) {
        m_Hal->SetTxControl(state);
    }
    if (signal) {
        // Cleared before the event, so the woken requester sees its request as taken.
        m_TxRequest = -1;
        m_TxEvent->Set();
    }
}

void SwModEngine::ResyncStreams()
{
    // Load and tick count are read back to back so that they describe nearly the same moment.
    m_DeviceFifoLoad = GetDeviceFifoLoad();
    m_ResyncTicks = GetClockTicks();
    for (int i = 0; i < NumStreams(); ++i)
        if (m_Streams[i]->m_RateTracking)
            m_Streams[i]->Resync(m_DeviceFifoLoad, m_Modulator);
}

// ---------------------------------------------------------------------------
// Output thread

void SwModEngine::OutputThreadEntry(void* engine)
{
    static_cast<SwModEngine*>(engine)->OutputThreadMain();
}

// Tells whether the start time is close enough to switch the transmitter on: less than 0.4 s
// ahead, or already reached. It needs a start time and some data in the device first; on false the
// output loop asks again.
bool SwModEngine::SfnStartCheck()
{
    if (!m_SfnSynced.load() || m_DeviceFifoLoad.load() <= 0)
        return false;
    SwModTime now;
    uint32_t ns = 0;
    if (DeviceTimeOfDay(now, ns) != KVAPI_OK)
        return false;
    int64_t d;
    if (m_SfnStart.m_Whole >= 1) {
        const KvFraction diff = m_SfnStart.Minus(now) * KvFraction(kSwModNsPerSecond);
        const KvFraction n = diff.Normalized();
        d = n.m_den != 0 ? n.m_num / n.m_den : 0;
    } else {
        // Time to the next occurrence of the phase. A start at 100000000 with the clock at
        // 900000000 gives 200000000, which is near enough.
        d = (int64_t(SwModPhaseNs(m_SfnStart.m_Frac)) - ns + kSwModNsPerSecond) % kSwModNsPerSecond;
    }
    // Under 1 ms, or already past, counts as late but still starts.
    if (d <= 999999) {
        m_SfnLateStart = true;
        return true;
    }
    return d <= 399999999;
}

// Each pass handles a control request, updates the underflow flags, then moves at most one piece
// from the output FIFO to the device and books it to the streams.
void SwModEngine::OutputThreadMain()
{
    // Without the privilege for level 4 the thread runs on at the priority it has.
    m_OutputThread->SetPriority(4);
    const int statusEvery = m_SlowStatus ? 10 : 1;
    const ModParsData& pd = m_Pars->m_Data;
    const bool sfnTimed = pd.m_SfnMode != 0 && pd.m_SfnMode != 5;
    m_DeviceFifoLoad = GetDeviceFifoLoad();
    int count = 0;
    m_OutputFirst = true;
    while (!m_OutputStop.load()) {
        const int req = m_TxRequest.load();
        if (sfnTimed && m_OutputFirst) {
            if (req == 1 || req == 2) {
                ApplyTxControl(req, true);
            } else if (req == 3) {
                // In timed modes the first switch to state 3 is only noted and acknowledged here,
                // so the requester need not wait for the start time. SfnStartCheck later releases
                // it.
                m_TxPendingState = 3;
                m_TxRequest = -1;
                m_TxEvent->Set();
            }
            if (m_TxAppliedState.load() != m_TxPendingState && SfnStartCheck()) {
                ApplyTxControl(m_TxPendingState, false);
                m_OutputFirst = false;
            }
        } else if (req >= 0) {
            ApplyTxControl(req, true);
        }

        const int load = m_DeviceFifoLoad.load();
        // The device is nearly drained while sending. If the output FIFO lacks a full unit, the
        // engine fell behind; otherwise data was ready and the underflow is booked to the device.
        // The latched flags are not cleared here.
        if (m_TxAppliedState.load() == 3 && load < m_TransferUnit / 2 && !sfnTimed) {
            for (int i = 0; i < NumStreams(); ++i)
                if (m_Streams[i]->m_Fifo.Load() <= 262143) {
                    m_InputLowNow = true;
                    m_InputLowLatched = true;
                }
            if (m_OutFifo.Load() < m_TransferUnit) {
                m_UnderflowNow = true;
                m_UnderflowLatched = true;
            } else {
                m_DevUnderflowNow = true;
                m_DevUnderflowLatched = true;
            }
        } else {
            m_UnderflowNow = false;
            m_InputLowNow = false;
        }

        m_OutFifoLoad = m_OutFifo.Load();
        // Goes on only when more than m_MaxWriteBytes are free, so the write below fits. The load
        // is read again while waiting, or the loop would not notice the device draining.
        if (m_MaxWriteBytes >= m_DeviceFifoSize - m_DeviceFifoLoad.load() || m_TxAppliedState.load() == 1) {
            XpSleep(10);
            m_DeviceFifoLoad = GetDeviceFifoLoad();
            continue;
        }
        uint8_t* ptr = nullptr;
        int contiguous = 0;
        if (m_OutFifo.WaitRead(ptr, contiguous, m_TransferUnit, 10) != KVAPI_OK) {
            m_DeviceFifoLoad = GetDeviceFifoLoad();
            continue;
        }
        // Whole transfer units only: 10000 contiguous bytes with a unit of 4096 give 8192.
        int m = contiguous / m_TransferUnit * m_TransferUnit;
        if (m > m_MaxWriteBytes)
            m = m_MaxWriteBytes;
        if (m <= 0)
            continue;
        if (m_ModControl != nullptr) {
            m_ModControl->Write(ptr, m, nullptr);
        } else if (m_Hal != nullptr) {
            int written = 0;
            m_Hal->TxWrite(ptr, m, &written);
        }
        m_OutFifo.Consume(m);
        // An estimate that only grows with each write until the load is next read from the device.
        m_DeviceFifoLoad += m;

        Lock();
        for (int i = 0; i < NumStreams(); ++i)
            m_Streams[i]->ConsumeDeviceBytes(m);
        // Counts writes, not passes: flags and stream timing are refreshed after each write, or
        // after every tenth with m_SlowStatus.
        if (++count >= statusEvery) {
            int status = 0, latched = 0;
            if (m_ModControl != nullptr && m_ModControl->GetFlags(status, latched) == KVAPI_OK) {
                m_DevUnderflowNow = (status & KVAPI_TX_FLAG_FIFO_UFL) != 0;
                if ((latched & KVAPI_TX_FLAG_FIFO_UFL) != 0)
                    m_DevUnderflowLatched = true;
            }
            ResyncStreams();
            count = 0;
        }
        Unlock();
    }
    // Cleared before the event is set, so a woken requester already sees the thread as ended.
    m_OutputRunning = false;
    // a requester still waiting must not hang on a thread that has gone
    m_TxEvent->Set();
}

} // namespace Kvapi
