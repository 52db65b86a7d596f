// Input side of the software modulation engine: the stream records with their exact
// accounting, the caller's writes, the modulation thread that feeds the library, and the
// status operations of the channel.
#include <cstring>

#include "Device/Hal/IModControl.h"
#include "Modulation/SwModEngine.h"
#include "Modulation/SwModInputReaders.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Base/XpFunctions.h"
#include "core/sigmd_format.h"
#include "mod/sigmd_mod.h"

namespace Kvapi {

namespace {

// Upper limit of one piece in PushLoop, so that the other streams, the stop flag and
// channel-modelling changes get their turn between pieces.
constexpr int kSwModPushChunk = 16384;
constexpr int kSwModMaxRecordWrite = 65535;

// For these types the boundaries of the caller's writes matter, so each write is stored as a
// record with a header instead of as plain bytes.
bool SwModPacketInputType(const ModParsData& d)
{
    return d.IsAtsc3Stltp() || d.IsDvbS2XFramed();
}

} // namespace

// ---------------------------------------------------------------------------
// SwModStream

SwModStream::SwModStream()
{
    // Sets up the lock and events; the ring has no buffer yet and refuses writes until one is
    // allocated.
    m_Fifo.Init();
}

SwModStream::~SwModStream()
{
    m_Fifo.Destroy();
}

bool SwModStream::IsPacketInput() const
{
    return m_Pars != nullptr && SwModPacketInputType(m_Pars->m_Data);
}

// Waits without limit for room, so a full ring holds up the multiplexer until the modulation
// thread has drained it or the ring is stopped.
void SwModStream::OnMuxOutput(void* context, const uint8_t* packet, int length)
{
    static_cast<SwModStream*>(context)->m_Fifo.Write(packet, length, -1);
}

// Prepares the accounting, which is kept in bytes as the caller writes them. m_RatioLib is input
// bytes per byte of library output, and m_RatioDevice is input bytes per device byte, so ratio has
// to be library bytes per device byte.
KVAPI_RESULT SwModStream::Init(ModPars* pars, int index, const KvFraction& ratio)
{
    m_Pars = pars;
    m_Index = index;
    m_Mode = 1;
    m_TsByteRate = pars->GetTsByteRate(0).Normalized();
    m_Credit = KvFraction(0, 1);
    const ModParsData& d = pars->m_Data;
    const int t = d.m_ModType;
    // Without rate tracking the credit stays untouched and GetLoad reports the real fill of the
    // ring.
    m_RateTracking = !(t == 36 || t == 51 || t == 68 || t == 70 || t == 71 || t == 72 || d.IsDvbS2XFramed());
    m_WrittenSinceResync = 0;
    m_LoadBase = 0;
    m_LastInputCount = 0;
    m_IsdbtHier = d.IsIsdbT() && pars->GetIsdbtFirstFlag();
    if (m_IsdbtHier)
        if (auto r = m_Mux.Init(pars, &SwModStream::OnMuxOutput, this); r != KVAPI_OK)
            return r;
    ModLibPars* lib = pars->GetLibPars();
    if (lib == nullptr || lib->m_pClass == nullptr)
        return KVAPI_E_INTERNAL;
    frac64 rate{0, 1};
    KvFraction r1(1, 0);
    // The library's rate is turned upside down, so a numerator of 0 must be kept out of the
    // denominator. If r1 comes to 1/8 and the formats have 8 and 32 bits, the ratio is 1/8 * 8/32
    // = 1/32, and 3200 library bytes stand for 100 input bytes.
    if (sigmd_mod_get_stream_rate(lib->m_pClass, &rate, index, lib->m_pPars) >= 0 && rate.num != 0)
        r1 = KvFraction(static_cast<int64_t>(rate.den), static_cast<int64_t>(rate.num)).Normalized();
    const auto* h = static_cast<const sigmd_mod_header*>(lib->m_pPars);
    const int inBits = sigmd_format_bits(h->input_format);
    const int outBits = sigmd_format_bits(h->output_format);
    const KvFraction r2 = outBits != 0 ? KvFraction(inBits, outBits).Normalized() : KvFraction(1, 0);
    m_RatioLib = (r1 * r2).Normalized();
    // 47/51 is 188/204: every 204 bytes on the library's side count as 188 bytes written by the
    // caller.
    if (m_IsdbtHier && pars->GetTxPacketSize() != 204)
        m_RatioLib = (m_RatioLib * KvFraction(47, 51)).Normalized();
    m_RatioDevice = (m_RatioLib * ratio).Normalized();
    return KVAPI_OK;
}

// Called under the engine's lock. The credit is an exact fraction, so repeated adding and
// subtracting builds up no rounding error.
void SwModStream::AddWritten(int n)
{
    if (!m_RateTracking)
        return;
    m_Credit = (m_Credit + KvFraction(n)).Normalized();
    m_WrittenSinceResync += n;
}

void SwModStream::ConsumeDeviceBytes(int m)
{
    if (m_RateTracking)
        m_Credit = (m_Credit - KvFraction(m) * m_RatioDevice).Normalized();
}

void SwModStream::ConsumeLibraryBytes(int k)
{
    if (m_RateTracking)
        m_Credit = (m_Credit - KvFraction(k) * m_RatioLib).Normalized();
}

// Settles the credit against the library's own input count and makes a new base for GetLoad. With
// a credit of 1000 after the correction, a device ratio of 1/32 and 64000 bytes in the device, the
// base is 1000 + 2000 = 3000.
void SwModStream::Resync(int deviceLoad, sigmd_mod_handle* modulator)
{
    const int64_t c = modulator != nullptr ? static_cast<int64_t>(sigmd_mod_get_input_count(modulator, m_Index)) : 0;
    // Taken modulo 2^32, so a wrapped count still gives the right step: from 0xFFFFFFF0 to 0x10 is
    // 32.
    const int32_t delta = static_cast<int32_t>(static_cast<uint32_t>(c) - static_cast<uint32_t>(m_LastInputCount));
    m_Credit = (m_Credit - KvFraction(delta)).Normalized();
    m_LastInputCount = c;
    m_LoadBase = static_cast<int32_t>(m_Credit.Round() +
                                      static_cast<int64_t>(m_RatioDevice.ToDouble() * deviceLoad + 0.5));
    // The credit already contains these bytes; keeping them here would count them twice.
    m_WrittenSinceResync = 0;
}

// Builds the same base as Resync but without asking the library. Mode 2 stops GetLoad from
// subtracting elapsed time, so from here the load grows with writes alone.
void SwModStream::HoldAt(int deviceLoad)
{
    m_LoadBase = static_cast<int32_t>(m_Credit.Round() +
                                      static_cast<int64_t>(m_RatioDevice.ToDouble() * deviceLoad + 0.5));
    m_WrittenSinceResync = 0;
    m_Mode = 2;
}

// Estimates the load between resyncs as base plus bytes written since, less, in mode 3, what has
// been sent in the elapsed time.
void SwModStream::GetLoad(int& load, double elapsedSeconds)
{
    if (m_RateTracking) {
        int64_t l = int64_t(m_LoadBase) + m_WrittenSinceResync;
        if (m_Mode == 3) {
            const double p = m_Pars->GetTxPacketSize();
            // The byte rate refers to 188-byte packets and is scaled to the caller's packet size:
            // 1000000 bytes/s over 0.01 s with 204-byte packets subtracts 10851.
            l -= static_cast<int64_t>(elapsedSeconds * m_TsByteRate.ToDouble() * p / 188.0);
        }
        // The estimate can run below zero when input stops while time goes on, hence the clamp.
        load = static_cast<int>(l < 0 ? 0 : (l > INT32_MAX ? INT32_MAX : l));
    } else {
        load = m_Fifo.Load();
    }
}

void SwModStream::RefreshTsRate()
{
    m_TsByteRate = m_Pars->GetTsByteRate(0).Normalized();
}

KVAPI_RESULT SwModStream::WriteRecord(const uint8_t* data, int n, int64_t timeNum, int64_t timeDen)
{
    if (n > kSwModMaxRecordWrite)
        return KVAPI_E_INVALID_SIZE;
    // Header and payload go in as one piece: a reader never sees half a record.
    if (n + kSwModRecordHeader > m_Fifo.MaxWrite())
        return KVAPI_E_BUF_TOO_LARGE;
    uint8_t header[kSwModRecordHeader];
    SwModMakeRecordHeader(header, n, timeNum, timeDen);
    // Room for header and payload together is awaited first. This thread alone fills the ring, so
    // that room cannot shrink and the two writes below need not wait for more.
    while (!m_Fifo.HasRoom(n + kSwModRecordHeader)) {
        uint8_t* p = nullptr;
        int c = 0;
        const KVAPI_RESULT r = m_Fifo.WaitWrite(p, c, n + kSwModRecordHeader, -1);
        if (r != KVAPI_OK)
            return r;
    }
    if (auto r = m_Fifo.Write(header, kSwModRecordHeader, -1); r != KVAPI_OK)
        return r;
    return m_Fifo.Write(data, n, -1);
}

// Blocks until the data is stored or the ring is stopped. Untimed packets get the record time 0/1,
// which does not advance the packet clock in InputRequest.
KVAPI_RESULT SwModStream::Write(const uint8_t* data, int n)
{
    if (n < 0 || (n > 0 && data == nullptr))
        return KVAPI_E_INVALID_ARG;
    if (m_IsdbtHier)
        return m_Mux.Write(data, n);
    if (IsPacketInput())
        return WriteRecord(data, n, 0, 1);
    return m_Fifo.Write(data, n, -1);
}

KVAPI_RESULT SwModStream::WriteTimed(const uint8_t* data, int n, const KvFraction& time)
{
    if (!IsPacketInput())
        return KVAPI_E_NOT_SUPPORTED;
    if (n < 0 || (n > 0 && data == nullptr))
        return KVAPI_E_INVALID_ARG;
    return WriteRecord(data, n, time.m_num, time.m_den);
}

// ---------------------------------------------------------------------------
// Writes and status

KVAPI_RESULT SwModEngine::Write(const uint8_t* data, int n, int stream)
{
    if (!ValidStream(stream))
        return KVAPI_E_NUM_CHAN;
    if (m_Modulator == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (n < 0 || (n > 0 && data == nullptr))
        return KVAPI_E_INVALID_ARG;
    SwModStream& s = *m_Streams[stream];
    // Refused before it is counted: a write that can never fit would hang.
    if (!s.IsIsdbtHier() && !s.IsPacketInput() && n > s.m_Fifo.MaxWrite())
        return KVAPI_E_BUF_TOO_LARGE;
    // Also tested before the count, because bytes that WriteRecord refuses later would stay in the
    // load.
    if (s.IsPacketInput() && n > kSwModMaxRecordWrite)
        return KVAPI_E_INVALID_SIZE;
    // The lock covers the count but not the write: s.Write may block until the modulation thread
    // makes room, and status calls need the lock in the meantime.
    Lock();
    s.AddWritten(n);
    Unlock();
    return s.Write(data, n);
}

KVAPI_RESULT SwModEngine::WriteTimed(const uint8_t* data, int n, const KvFraction& time)
{
    if (m_Modulator == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // Record times are supported on stream 0 alone, the one InputRequest reads from.
    SwModStream& s = *m_Streams[0];
    if (!s.IsPacketInput())
        return KVAPI_E_NOT_SUPPORTED;
    if (n > kSwModMaxRecordWrite)
        return KVAPI_E_INVALID_SIZE;
    Lock();
    s.AddWritten(n);
    Unlock();
    return s.WriteTimed(data, n, time);
}

KVAPI_RESULT SwModEngine::GetFifoLoad(int& load, int stream)
{
    if (!ValidStream(stream))
        return KVAPI_E_NUM_CHAN;
    Lock();
    SwModStream& s = *m_Streams[stream];
    // Init leaves a stream in mode 1, so its load reads 0 until Hold or Send changes the mode.
    if (s.m_Mode == 1) {
        load = 0;
    } else {
        // Unsigned subtraction survives one wrap of the tick counter, so fewer than 2^32 ticks may
        // pass between resyncs.
        const uint32_t ticks = GetClockTicks() - m_ResyncTicks;
        const double elapsed = m_ClockHz > 0 ? static_cast<double>(ticks) / m_ClockHz : 0.0;
        s.GetLoad(load, elapsed);
    }
    Unlock();
    return KVAPI_OK;
}

// Hands out the figures stored last, without asking the device; GetBufferStatusNow reads the rings
// and the device afresh.
KVAPI_RESULT SwModEngine::GetBufferStatus(int& a, int& b, int& c)
{
    a = m_OutFifoLoad.load();
    b = m_DeviceFifoLoad.load();
    c = m_DeviceFifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT SwModEngine::GetBufferStatusNow(int& a, int& b, int& c, int& d)
{
    a = m_Streams[0]->m_Fifo.Load();
    b = m_OutFifo.Load() + m_CarryBytes;
    c = GetDeviceFifoLoad();
    d = m_DeviceFifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT SwModEngine::GetFlags(int& status, int& latched)
{
    uint32_t st = 0, la = 0;
    for (int i = 0; i < NumStreams(); ++i)
        if (m_Streams[i]->IsIsdbtHier())
            m_Streams[i]->m_Mux.GetStatus(st, la);
    if (m_UnderflowNow.load())
        st |= 0x100;
    if (m_DevUnderflowNow.load())
        st |= 0x200;
    if (m_InputLowNow.load())
        st |= 2;
    if (m_UnderflowLatched.load())
        la |= 0x100;
    if (m_DevUnderflowLatched.load())
        la |= 0x200;
    if (m_InputLowLatched.load())
        la |= 2;
    // Current flags count only while transmit state 3 is applied. Latched ones are reported in
    // every state and stay until ClearFlags.
    status = m_TxAppliedState.load() == 3 ? static_cast<int>(st) : 0;
    latched = static_cast<int>(la);
    return KVAPI_OK;
}

KVAPI_RESULT SwModEngine::ClearFlags(int flags)
{
    if (flags & 0x100)
        m_UnderflowNow = m_UnderflowLatched = false;
    if (flags & 0x200)
        m_DevUnderflowNow = m_DevUnderflowLatched = false;
    if (flags & 2)
        m_InputLowNow = m_InputLowLatched = false;
    for (int i = 0; i < NumStreams(); ++i)
        if (m_Streams[i]->IsIsdbtHier())
            m_Streams[i]->m_Mux.ClearFlags(static_cast<uint32_t>(flags));
    ClearDeviceFlags(flags);
    return KVAPI_OK;
}

KVAPI_RESULT SwModEngine::GetSfnFlags(int& status, int& latched)
{
    // These conditions are kept in latched form only, so the current status is always 0.
    status = 0;
    latched = (m_SfnTimeOutOfRange.load() ? 4 : 0) | (m_SfnTimeJump.load() ? 8 : 0) |
              (m_SfnNoTime.load() ? 0x10 : 0) | (m_SfnLateStart.load() ? 0x20 : 0);
    return KVAPI_OK;
}

KVAPI_RESULT SwModEngine::GetSfnDelay(int& ms)
{
    ms = m_SfnDelayMs;
    return KVAPI_OK;
}

KVAPI_RESULT SwModEngine::ClearSfnFlags()
{
    m_SfnTimeOutOfRange = m_SfnTimeJump = m_SfnNoTime = m_SfnLateStart = false;
    return KVAPI_OK;
}

KVAPI_RESULT SwModEngine::RefreshTsRates()
{
    Lock();
    for (int i = 0; i < NumStreams(); ++i)
        m_Streams[i]->RefreshTsRate();
    // GetLoad multiplies all the time since the last resync by the current rate, so a new rate
    // needs a new base under the same lock.
    ResyncStreams();
    Unlock();
    return KVAPI_OK;
}

// Starts transmission once enough data is queued in both the streams and the device. It gives
// KVAPI_E_INSUF_LOAD and changes no state if the level is not reached.
KVAPI_RESULT SwModEngine::Send()
{
    if (m_Modulator == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // With a transfer unit of 500000 and a device FIFO of 1000000 the level is 500000; with a FIFO
    // of 500000 it is 300000. In SFN mode the level is 0, so neither check holds up the start.
    const int startLevel = m_Pars->m_Data.m_SfnMode != 0
                               ? 0
                               : std::min(m_TransferUnit, static_cast<int>(0.6 * m_DeviceFifoSize));
    for (int i = 0; i < NumStreams(); ++i) {
        int load = 0;
        if (auto r = GetFifoLoad(load, i); r != KVAPI_OK)
            return r;
        // The level is converted to input bytes: 64000 device bytes at a ratio of 1/32 ask for
        // 2000. A stream still in mode 1 reports 0 and fails a positive level.
        if (static_cast<double>(load) < m_Streams[i]->m_RatioDevice.ToDouble() * startLevel)
            return KVAPI_E_INSUF_LOAD;
    }
    int d = GetDeviceFifoLoad();
    const uint32_t t0 = GetClockTicks();
    const uint32_t ms0 = XpGetTickCount();
    while (d < startLevel) {
        XpSleep(10);
        d = GetDeviceFifoLoad();
        // On the device's clock and, should that clock stand still, on the host's.
        if (GetClockTicks() - t0 > 10799999u || XpGetTickCount() - ms0 > 200)
            return KVAPI_E_INSUF_LOAD;
    }
    RequestTxControl(3);
    // Tick base and mode change under one lock, so GetFifoLoad cannot combine mode 3 with an old
    // base and subtract time from before the start.
    Lock();
    m_ResyncTicks = GetClockTicks();
    for (int i = 0; i < NumStreams(); ++i)
        m_Streams[i]->m_Mode = 3;
    Unlock();
    return KVAPI_OK;
}

KVAPI_RESULT SwModEngine::Hold()
{
    if (m_Modulator == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    RequestTxControl(2);
    // Read once, after the request and outside the lock, so that all streams are held at the same
    // device load.
    const int d = GetDeviceFifoLoad();
    Lock();
    for (int i = 0; i < NumStreams(); ++i)
        m_Streams[i]->HoldAt(d);
    Unlock();
    return KVAPI_OK;
}

// ---------------------------------------------------------------------------
// Modulation thread

void SwModEngine::ModulationThreadEntry(void* engine)
{
    static_cast<SwModEngine*>(engine)->ModulationThreadMain();
}

// The modulation type picks one loop for the whole run. The loops set m_ModRunning, and it is
// cleared here after they return.
void SwModEngine::ModulationThreadMain()
{
    m_ModThread->SetPriority(4);
    if (m_Pars->m_Data.IsDvbS2XFramed())
        PullLoop();
    else
        PushLoop();
    m_ModRunning = false;
}

void SwModEngine::PullLoop()
{
    // With all three times equal, InputRequest hands out nothing until the library has reported a
    // later time.
    m_NextPacketTime = m_PrevLibTime = m_LastLibTime = KvFraction(-1, 1);
    m_ModRunning = true;
    while (!m_ModStop.load()) {
        if (m_CmChanged.load()) {
            // Applied between two library calls on the thread that makes them, with the lock
            // keeping the settings still meanwhile.
            m_CmLock->Lock();
            ApplyChannelModelling();
            m_CmChanged = false;
            m_CmLock->Unlock();
        }
        // Passes no data: the input of this type is fetched through InputRequest. A negative
        // result brings a pause instead of a busy loop.
        if (sigmd_mod_write(m_Modulator, -1, nullptr, 0) < 0)
            XpSleep(10);
    }
}

int SwModEngine::OnInputRequest(void* engine, int, uint8_t* dst, int capacity, const int64_t time[2])
{
    return static_cast<SwModEngine*>(engine)->InputRequest(dst, capacity, time);
}

// Hands the library the next record when its packet clock is behind the library's time, and
// returns 0 when it is not yet due or not complete. The return value is the full payload length
// even if capacity or a null dst limits the copy, and the record is consumed whole.
int SwModEngine::InputRequest(uint8_t* dst, int capacity, const int64_t time[2])
{
    if (time != nullptr) {
        const KvFraction t = KvFraction(time[0], time[1]).Normalized();
        // Repeated requests for the same time must not overwrite the previous time, which the
        // catch-up below relies on.
        if (!(t == m_LastLibTime)) {
            m_PrevLibTime = m_LastLibTime;
            m_LastLibTime = t;
        }
    }
    if (!(m_NextPacketTime < m_LastLibTime))
        return 0;
    SwModFifo& f = m_Streams[0]->m_Fifo;
    SwModRecordHeader h;
    if (!SwModFindRecord(f, h))
        return 0;
    const int total = h.m_Length + kSwModRecordHeader;
    const uint8_t* rec = SwModContiguous(f, total, m_Scratch.get());
    if (rec == nullptr)
        return 0;
    const int n = h.m_Length;
    const int copy = capacity < n ? (capacity < 0 ? 0 : capacity) : n;
    if (dst != nullptr)
        std::memcpy(dst, rec + kSwModRecordHeader, static_cast<size_t>(copy));
    f.Consume(total);
    // A record time over a zero denominator counts as none.
    const KvFraction t = h.m_TimeDen != 0 ? KvFraction(h.m_TimeNum, h.m_TimeDen).Normalized() : KvFraction(0, 1);
    const KvFraction next = m_NextPacketTime + t;
    // A packet clock more than half a second late jumps forward, so a gap in the input is not
    // followed by a long burst. With a previous library time of 10, a clock of 4 and a record time
    // of 1/100, 4.01 is below 9.5 and the clock becomes 10.
    m_NextPacketTime = next < m_PrevLibTime - KvFraction(1, 2) ? m_PrevLibTime : next;
    return n;
}

int SwModEngine::FeedPackets(int i)
{
    SwModFifo& f = m_Streams[i]->m_Fifo;
    SwModRecordHeader h;
    if (!SwModFindRecord(f, h))
        return 0;
    const int total = h.m_Length + kSwModRecordHeader;
    uint8_t* p = nullptr;
    int c = 0;
    // The header is written before the payload, so the rest of the record may still be on its way.
    // The wait is short because other streams need their turn.
    if (f.WaitRead(p, c, total, 1) != KVAPI_OK)
        return 0;
    const uint8_t* rec = SwModContiguous(f, total, m_Scratch.get());
    if (rec == nullptr)
        return 0;
    sigmd_mod_write(m_Modulator, i, rec + kSwModRecordHeader, h.m_Length);
    // Consumed after the library call, since rec may point into the ring and the writer could
    // overwrite freed bytes.
    f.Consume(total);
    return total;
}

int SwModEngine::FeedIsdbS3Blocks(int i)
{
    SwModFifo& f = m_Streams[i]->m_Fifo;
    const uint8_t* b = SwModContiguous(f, kSwModIsdbS3Block, m_Scratch.get());
    if (b == nullptr)
        return 0;
    sigmd_mod_write(m_Modulator, i, b, kSwModIsdbS3Block);
    f.Consume(kSwModIsdbS3Block);
    return kSwModIsdbS3Block;
}

int SwModEngine::FeedDrmAfPackets(int i)
{
    SwModFifo& f = m_Streams[i]->m_Fifo;
    uint32_t l = 0;
    if (!SwModFindAfPacket(f, l))
        return 0;
    const int total = static_cast<int>(l) + kSwModAfOverhead;
    uint8_t* p = nullptr;
    int c = 0;
    if (f.WaitRead(p, c, total, 1) != KVAPI_OK)
        return 0;
    // Header and payload are enough here; what follows the payload is not passed on, but Consume
    // removes it with the total.
    const uint8_t* pkt = SwModContiguous(f, static_cast<int>(l) + kSwModAfHeader, m_Scratch.get());
    if (pkt == nullptr)
        return 0;
    sigmd_mod_write(m_Modulator, i, pkt + kSwModAfHeader, static_cast<int>(l));
    f.Consume(total);
    return total;
}

// Gives every stream one piece per pass, so a busy stream cannot starve the others. The feed
// functions return the ring bytes they used, and 0 from all of them leads to the wait at the end.
void SwModEngine::PushLoop()
{
    m_ModRunning = true;
    const ModParsData& d = m_Pars->m_Data;
    int lastActive = 0;
    // Samples that need no library pass straight to the output; the answer changes only
    // with the channel modelling.
    auto passThrough = [&] {
        return !d.GetCmEnable(0) && !d.m_CmPars[0].m_EnableAwgn && !d.m_CmNoiseEnable &&
               m_Pars->NumChannels() == 1 && d.IsIqDirect() && !m_Pars->NeedsLibModulation(KvFraction(-1, 1));
    };
    bool direct = passThrough();
    while (!m_ModStop.load()) {
        if (m_CmChanged.load()) {
            m_CmLock->Lock();
            ApplyChannelModelling();
            direct = passThrough();
            m_CmChanged = false;
            m_CmLock->Unlock();
        }
        bool any = false;
        for (int i = 0; i < NumStreams() && !m_ModStop.load(); ++i) {
            int used = 0;
            if (d.IsAtsc3Stltp()) {
                used = FeedPackets(i);
            } else if (d.IsIsdbS3()) {
                used = FeedIsdbS3Blocks(i);
            } else if (d.IsDrm()) {
                used = FeedDrmAfPackets(i);
            } else {
                SwModFifo& f = m_Streams[i]->m_Fifo;
                uint8_t* p = nullptr;
                int contiguous = 0;
                // Does not wait, because another stream may have data ready.
                if (f.WaitRead(p, contiguous, 1, 0) == KVAPI_OK) {
                    int c = contiguous < kSwModPushChunk ? contiguous : kSwModPushChunk;
                    if (direct) {
                        // Cuts the piece to whole 4-byte I/Q pairs: of 1023 bytes 1020 go out and
                        // 3 stay in the ring.
                        c -= c % 4;
                        OnModulatedSamples(this, p, c, nullptr);
                    } else {
                        const int e = sigmd_mod_write(m_Modulator, i, p, c);
                        // With several channels the library may take less than offered: if it
                        // returns 4096 of 16384, the other 12288 bytes stay for the next pass, and
                        // an error consumes nothing. With one channel the piece counts as used
                        // whatever is returned.
                        if (m_Pars->NumChannels() > 1)
                            c = e < 0 ? 0 : e;
                    }
                    f.Consume(c);
                    used = c;
                }
            }
            if (used > 0) {
                any = true;
                lastActive = i;
            }
        }
        if (!any) {
            uint8_t* p = nullptr;
            int c = 0;
            // Sleeps on the stream that last had data, the likeliest to get more. The 10 ms limit
            // brings the loop back to the other streams and the stop flag.
            m_Streams[lastActive]->m_Fifo.WaitRead(p, c, 1, 10);
        }
    }
}

} // namespace Kvapi
