/*
 * Receives a port's datagrams through its network pipe and unpacks them into a ring that Read
 * empties. The receive thread walks the pipe's records and gives them to the unpacker; with FEC
 * on, RTP packets go to the engine through Push, and a second thread feeds the engine's output to
 * the unpacker again. Attach opens the pipe, then SetIpPars sets up buffers, filter, group
 * membership and threads; until that has succeeded, switching to receive control 1 is refused.
 * SetFifoSize and Reset stop the threads and start them again from the stored parameters, provided
 * m_Configured says that a complete configuration stands.
 */
#include "Channel/Ip/IpInpChannel_Bb2.h"

#include <cstring>
#include <new>
#include <vector>

#include "Channel/Base/KvSdiUtility.h"
#include "Channel/Base/PendingChannels.h"
#include "IpRxStatistics.h"
#include "KvChannelCodes.h"
#include "Proxy/Network/KvPalPipe_Nw.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Net/IpAddress.h"
#include "Xp/Wire/NwPipeRecord.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int kIpInp2ThreadPriority = 3;
constexpr int kIpInp2LinkDown = 6;
constexpr int kIpInp2SdiModeBit = 0x1000;
constexpr int kIpInp2MinSdiPipe = 0x400000;
// SetIpPars has three source port slots to fill from the filters, so this limit also keeps its
// index within that array.
constexpr int kIpInp2MaxFilters = 3;
constexpr unsigned kIpInp2IdleSleepUs = 100;
constexpr uint32_t kIpInp2RateStepMs = 200;

// 0 means no SDI and -1 means that the standard is detected from the stream (see FrameStandard).
// The two ranges leave a gap: 61 and 67 pass, 62 to 66 are refused.
bool IpInp2ValidStandard(int s) { return s == 0 || s == -1 || (s >= 56 && s <= 61) || (s >= 67 && s <= 89); }

} // namespace

InpChannel* CreateIpInpChannel_Bb2(int port) { return new (std::nothrow) IpInpChannel_Bb2(port); }

IpInpChannel_Bb2::IpInpChannel_Bb2(int port) : IpInpBase(port) {}

IpInpChannel_Bb2::~IpInpChannel_Bb2() { Teardown(); }

// Also runs when Attach fails half way, so the steps have to cope with a pipe that was not opened
// and with threads that were not started.
void IpInpChannel_Bb2::Teardown()
{
    // Both threads use the pipe, the bounce buffer and the unpacker, so they have to be over
    // before these go.
    StopThreads();
    if (m_PipeOpen && m_Pipe != nullptr)
        m_Pipe->ClosePipe();
    m_PipeOpen = false;
    // The pipe was obtained from m_Af, so the pointer is dropped before m_Af is destroyed.
    m_Pipe = nullptr;
    m_Af.reset();
    m_Bounce.reset();
    UnsubscribeNetworkEvents();
    m_Unpacker.FreeRing();
    CloseStreams();
    m_RxThread.reset();
    m_FecThread.reset();
}

KVAPI_RESULT IpInpChannel_Bb2::Attach(Device* device, bool exclusive)
{
    if (!exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    // An earlier attachment may have left values behind: the streams, the requested FIFO size and
    // the unpacker go back to their starting state.
    CloseStreams();
    m_RequestedFifo = 0;
    m_Unpacker.SetRxMode(17);
    m_Unpacker.SetRxControl(KVAPI_RXCTRL_IDLE);
    m_Unpacker.Reset();
    m_Bounce.reset(new (std::nothrow) uint8_t[kBounceBytes]);
    if (m_RxThread == nullptr)
        m_RxThread = Xp::Instance().CreateThread();
    if (m_FecThread == nullptr)
        m_FecThread = Xp::Instance().CreateThread();
    if (!m_Bounce || m_RxThread == nullptr || m_FecThread == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    // Capabilities and core proxy are used from here on, so the base class has to be attached
    // first. What can fail for lack of memory was made before it.
    if (const KVAPI_RESULT r = InpChannel::Attach(device, true); KvapiFailed(r))
        return r;
    m_DualCapable = GetCaps().Has(CAP_IPPAIR);

    m_Af = std::make_unique<KvAf>();
    if (const KVAPI_RESULT r = m_Af->Init(kNwAfId, "", GetCoreProxy(), Port()); r != KVAPI_OK) {
        Teardown();
        return r;
    }
    KVAPI_RESULT r = m_Af->GetPal("", &m_Pipe);
    if (r == KVAPI_OK)
        r = m_Pipe->OpenPipe(0, 1);
    if (r == KVAPI_OK) {
        // Set only once OpenPipe has succeeded, because Teardown and StopThreads decide by this
        // flag whether the pipe may be closed or switched.
        m_PipeOpen = true;
        r = SubscribeNetworkEvents(device);
    }
    if (r != KVAPI_OK) {
        Teardown();
        return r;
    }
    if (m_Pipe->GetMacAddress(m_Stream[0].m_Mac) != KVAPI_OK) {
        Teardown();
        return KVAPI_E_DEV_DRIVER;
    }
    return KVAPI_OK;
}

// ---- threads ------------------------------------------------------------------------

KVAPI_RESULT IpInpChannel_Bb2::StartEngine()
{
    m_Engine.ResetCounters();
    return m_Engine.Start();
}

// Gets everything the threads read ready, starts them, and switches the pipe on last. A failure of
// that last step leaves the threads running: both callers then call Unconfigure, which stops them.
KVAPI_RESULT IpInpChannel_Bb2::StartThreads()
{
    m_Unpacker.ClearRate();
    // Left true by the previous StopThreads; the loops would end at once if it were not cleared
    // before they start.
    m_Stop = false;
    // The pipe's offsets are reset before the receive thread reads them.
    m_Pipe->ClearFlags();
    // The engine runs before the first record reaches it (its reset would throw records
    // away), and an engine that cannot run fails the start instead of receiving nothing.
    if (FecOn()) {
        if (const KVAPI_RESULT r = StartEngine(); r != KVAPI_OK) {
            m_Engine.Stop();
            return r;
        }
    }
    if (const KVAPI_RESULT r = m_RxThread->Start(&ReceiveEntry, this); r != KVAPI_OK) {
        StopThreads();
        return r;
    }
    // Marks the thread as started, so that StopThreads releases it; a thread whose start failed is
    // not released.
    m_RxRunning = true;
    m_RxThread->SetPriority(kIpInp2ThreadPriority);  // may be refused without the privilege
    if (FecOn()) {
        if (const KVAPI_RESULT r = m_FecThread->Start(&FecEntry, this); r != KVAPI_OK) {
            StopThreads();
            return r;
        }
        m_FecRunning = true;
        m_FecThread->SetPriority(kIpInp2ThreadPriority);
    }
    return m_Pipe->SetOperationalMode(2);
}

// May be called repeatedly: the running flags make a second call skip the threads. The engine
// stops last, because the receive thread pushes packets into it and the FEC thread takes them out.
void IpInpChannel_Bb2::StopThreads()
{
    m_Stop = true;
    if (m_PipeOpen && m_Pipe != nullptr)
        m_Pipe->SetOperationalMode(0);
    if (m_RxRunning)
        m_RxThread->Release();
    if (m_FecRunning)
        m_FecThread->Release();
    m_RxRunning = m_FecRunning = false;
    m_Engine.Stop();
}

void IpInpChannel_Bb2::ReceiveEntry(void* arg) { static_cast<IpInpChannel_Bb2*>(arg)->ReceiveLoop(); }
void IpInpChannel_Bb2::FecEntry(void* arg) { static_cast<IpInpChannel_Bb2*>(arg)->FecLoop(); }

void IpInpChannel_Bb2::ReceiveLoop()
{
    uint32_t noted = XpGetTickCount();
    while (!m_Stop) {
        const KVAPI_RESULT r = ProcessPipe();
        const uint32_t now = XpGetTickCount();
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to
        // 0x000000D9 it gives 233, which is over 200, so the rate is updated.
        if (now - noted > kIpInp2RateStepMs) {
            noted = now;
            uint64_t ticks = 0;
            KvProxyCORE_TOD* tod = GetCoreProxy() != nullptr ? GetCoreProxy()->GetTod() : nullptr;
            // Without a time of day block, or when reading it fails, ticks stays 0 and haveTime
            // tells the unpacker not to rely on it.
            const bool haveTime = tod != nullptr && tod->GetTimeTicks(&ticks) == KVAPI_OK;
            m_Unpacker.UpdateRate(ticks, haveTime);
        }
        if (r == KVAPI_E_INSUF_LOAD)
            XpSleepUs(kIpInp2IdleSleepUs);
    }
}

void IpInpChannel_Bb2::FecLoop()
{
    while (!m_Stop) {
        if (!m_Engine.HasPacket()) {
            XpSleepUs(kIpInp2IdleSleepUs);
            continue;
        }
        // Empties the engine's queue before looking at m_Stop again. A packet is held from
        // PopPacket until ReleasePacket, so its data is used only in between.
        while (m_Engine.HasPacket()) {
            AvFifo::EnginePacket* p = m_Engine.PopPacket();
            m_Unpacker.OnRtpRecord(p->Data(), p->Length());
            m_Engine.ReleasePacket(p);
        }
    }
}

void IpInpChannel_Bb2::Push(const uint8_t* record, int length) { m_Engine.OnPacket(record, length); }

// Takes the whole records that lie in the pipe, in order. load counts the bytes waiting,
// contiguous those of them that can be read before the buffer's end.
KVAPI_RESULT IpInpChannel_Bb2::ProcessPipe()
{
    int load = 0, contiguous = 0;
    uint8_t* at = m_Pipe->GetReadPtr(&load, &contiguous);
    if (at == nullptr || load < int(KvWire::NwRecordUnit))
        return KVAPI_E_INSUF_LOAD;
    uint8_t* start = m_Pipe->GetBuffer();
    while (load >= int(KvWire::NwRecordUnit)) {
        // Records are whole 8-byte units, so a record's descriptor never wraps.
        const uint32_t bytes = KvWire::NwRecBytes(at);
        // Without a valid marker the next record's start is unknown, so everything loaded is
        // dropped. The minimum length also keeps a zero length from holding the loop at the same
        // place.
        if (KvWire::NwRecGet16(at, KvWire::NwRecMarkerAt) != KvWire::NwRecordMarker ||
            bytes < KvWire::NwRecordMinUnits * KvWire::NwRecordUnit || contiguous < int(KvWire::NwRecordUnit)) {
            m_Pipe->AdvanceOffset(load);
            return KVAPI_E_OUT_OF_SYNC;
        }
        // The rest of this record has not arrived. The offset stays where it is, so the next pass
        // reads the record again from its start.
        if (load < int(bytes))
            return KVAPI_OK;
        const uint8_t* record = at;
        // With 1000 bytes left before the buffer's end, a 1500-byte record is put together from
        // those 1000 and the first 500 at the start.
        if (int(bytes) > contiguous) {
            std::memcpy(m_Bounce.get(), at, size_t(contiguous));
            std::memcpy(m_Bounce.get() + contiguous, start, bytes - size_t(contiguous));
            record = m_Bounce.get();
        }
        m_Unpacker.OnRecord(record, int(bytes));
        // Comes after OnRecord, because advancing gives the record's room back to the writer,
        // which may then overwrite it.
        m_Pipe->AdvanceOffset(int(bytes));
        load -= int(bytes);
        if (int(bytes) >= contiguous)
            return KVAPI_OK;  // the next pass starts at the buffer start
        at += bytes;
        contiguous -= int(bytes);
    }
    return KVAPI_OK;
}

// ---- parameters and buffers ---------------------------------------------------------

KVAPI_RESULT IpInpChannel_Bb2::SetIpPars(const IpPars* given)
{
    // Checks the parameters first, then replaces the configuration in the order stream address,
    // buffers, pipe filter, group membership, engine, threads. A failure in the second part, a
    // link that is down included, leaves the channel unconfigured.
    if (given == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Held to the end, because Unconfigure expects it and Restart takes it before it reads
    // m_Configured and m_Pars.
    std::lock_guard lock(m_ParsLock);
    if (m_Pipe == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (m_Unpacker.RxControl() != 0)
        return KVAPI_E_IN_USE;
    // A refused call leaves the running configuration alone.
    if (!IpInp2ValidStandard(given->m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD]))
        return KVAPI_E_INVALID_VIDSTD;
    if (const KVAPI_RESULT r = IpRxCheckPars(*given, m_DualCapable, Port()); r != KVAPI_OK)
        return r;
    const bool ipv6 = IpRxIsIpv6(*given);
    // Nothing prepares a host address or membership socket for a second stream on these
    // cards: a multicast second stream would never be joined.
    if (given->m_Pars[KVAPI_IPPAR_MODE] == KVAPI_IP_MODE_DUAL && IpRxIsMulticast(ipv6, given->m_Ip2))
        return KVAPI_E_INVALID_MODE;
    const std::vector<SrcFltEntry>& filters = given->m_SrcFlt;
    const size_t n = ipv6 ? 16 : 4;
    // The pipe's filter takes one source address and up to three source ports, so several filters
    // may differ in their port but not in their address. For IPv4 only the first 4 of the 16
    // address bytes are compared.
    if (filters.size() > size_t(kIpInp2MaxFilters))
        return KVAPI_E_INVALID_SRCIP_ADDR;
    for (const SrcFltEntry& e : filters)
        if (std::memcmp(e.m_Ip, filters[0].m_Ip, n) != 0)
            return KVAPI_E_INVALID_SRCIP_ADDR;

    // From here on the old configuration is gone: only a complete one enables reception.
    Unconfigure();

    bool flag = false;
    int state = 0;
    if (const KVAPI_RESULT r = m_Pipe->GetLinkStatus(&flag, &state); r != KVAPI_OK)
        return r;
    if (state == kIpInp2LinkDown)
        return KVAPI_E_NO_LINK;

    IpPars pars = *given;
    // Prepare fills this with the destination address that the pipe's filter is given further
    // down.
    uint8_t programmed[16] = {};
    if (const KVAPI_RESULT r = m_Stream[0].Prepare(ipv6, pars.m_StreamPars[KVAPI_IPSTREAM_VLANID], pars.m_Ip, pars.m_Port,
                                                   pars.m_SrcFlt, GetTypeNumber(), programmed);
        r != KVAPI_OK)
        return r;
    IpRxFecMatrix(pars, &m_FecRows, &m_FecColumns);

    // The ring size depends on the new parameters, so the old buffers go first. Unconfigure has
    // stopped the threads that used them.
    FreeBuffers();
    if (const KVAPI_RESULT r = MakeBuffers(pars); r != KVAPI_OK)
        return r;

    // Holds pointers to the ports that are set, closed up to the front: filters with ports 0 and
    // 5002 give one pointer to 5002 and two nulls.
    std::array<const uint16_t*, 3> sourcePorts{};
    size_t k = 0;
    for (const SrcFltEntry& e : filters)
        if (e.m_Port != 0)
            sourcePorts[k++] = &e.m_Port;
    // The FEC streams arrive on the media port plus 2 and plus 4: media on 5000 means FEC on 5002
    // and 5004. With FEC off those two slots stay null.
    const uint16_t ports[3] = {pars.m_Port, uint16_t(pars.m_Port + 2), uint16_t(pars.m_Port + 4)};
    const bool fec = pars.m_Pars[KVAPI_IPPAR_FECMODE] != 0;
    const std::array<const uint16_t*, 3> destPorts{&ports[0], fec ? &ports[1] : nullptr,
                                                   fec ? &ports[2] : nullptr};
    if (const KVAPI_RESULT r = m_Pipe->SetIpPars(filters.empty() ? nullptr : filters[0].m_Ip, programmed,
                                                 sourcePorts, destPorts, 0, ipv6, ipv6,
                                                 pars.m_StreamPars[KVAPI_IPSTREAM_VLANID], 0);
        r != KVAPI_OK)
        return r;
    // FecOn and FrameStandard read m_Pars, so it has to be stored before the engine is set up and
    // the threads start.
    m_Pars = pars;

    if (const KVAPI_RESULT r = m_Stream[0].Join(ipv6, m_Pars.m_Ip, m_Pars.m_SrcFlt); r != KVAPI_OK) {
        Unconfigure();
        return r;
    }
    if (FecOn()) {
        // Any standard but 0 counts as SDI here, so -1, the detected one, does too.
        const bool sdi = m_Pars.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] != 0;
        m_Engine.Init(m_Pars.m_Port, m_Pars.m_Port + 2, m_Pars.m_Port + 4, sdi ? 1 : 0, sdi ? 98 : 33,
                      sdi ? 99 : 96, sdi ? 99 : 96, 32, 0);
        // Set before the threads start, so that the first record already takes the right way:
        // through Push with FEC on, straight into the ring with a null sink.
        m_Unpacker.SetFecSink(this);
    } else {
        m_Unpacker.SetFecSink(nullptr);
    }
    if (const KVAPI_RESULT r = StartThreads(); r != KVAPI_OK) {
        Unconfigure();
        return r;
    }
    m_Configured = true;
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel_Bb2::MakeBuffers(const IpPars& pars)
{
    const int ring = IpRxRingSize(pars, m_RequestedFifo);
    if (!m_Unpacker.AllocateRing(ring))
        return KVAPI_E_OUT_OF_MEM;
    // The pipe buffer follows the ring's size, but for SDI it has at least 4 MiB: a 1 MiB ring
    // then gets a 4 MiB pipe buffer, and the ring itself stays at 1 MiB.
    int pipeBytes = ring;
    if (pipeBytes < kIpInp2MinSdiPipe && pars.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] != 0)
        pipeBytes = kIpInp2MinSdiPipe;
    const KVAPI_RESULT r = m_Pipe->AllocateBuffer(pipeBytes, &m_PipeRing);
    // Counts as success: the ring is kept and the pipe's flags are not cleared here.
    if (r == KVAPI_E_IDLE)
        return KVAPI_OK;
    if (r != KVAPI_OK) {
        m_Unpacker.FreeRing();
        return r;
    }
    m_Pipe->ClearFlags();
    return KVAPI_OK;
}

// The threads must be stopped before this, since they read from the pipe buffer and write to the
// ring.
void IpInpChannel_Bb2::FreeBuffers()
{
    m_Unpacker.FreeRing();
    if (m_Pipe != nullptr && m_Pipe->IsBufferValid())
        m_Pipe->ReleaseBuffer();
}

// On a channel without configuration the size is just remembered: Restart does nothing then, and
// the next SetIpPars makes its buffers with it.
KVAPI_RESULT IpInpChannel_Bb2::SetFifoSize(int bytes)
{
    if (m_Unpacker.RxControl() != 0)
        return KVAPI_E_IN_USE;
    if (bytes == m_RequestedFifo)
        return KVAPI_OK;
    if (bytes < 0 || bytes > kMaxFifoSize)
        return KVAPI_E_INVALID_SIZE;
    StopThreads();
    m_RequestedFifo = bytes;
    return Restart(true);
}

// The caller has stopped the threads already. With newBuffers the ring and the pipe buffer are
// made again from m_Pars, otherwise they stay.
KVAPI_RESULT IpInpChannel_Bb2::Restart(bool newBuffers)
{
    std::lock_guard lock(m_ParsLock);
    if (!m_Configured)
        return KVAPI_OK;
    KVAPI_RESULT r = KVAPI_OK;
    if (newBuffers) {
        FreeBuffers();
        r = MakeBuffers(m_Pars);
    }
    if (r == KVAPI_OK)
        r = StartThreads();
    if (r != KVAPI_OK)
        Unconfigure();
    return r;
}

// The buffers stay allocated; the next SetIpPars replaces them.
void IpInpChannel_Bb2::Unconfigure()
{
    StopThreads();
    m_Configured = false;
    LeaveGroups();
    m_Pars.Clear();
}

KVAPI_RESULT IpInpChannel_Bb2::GetIpPars(IpPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    pars->Clear();
    *pars = m_Pars;
    // With FEC on, the matrix reported is the engine's, in place of the one in the stored
    // parameters.
    if (FecOn()) {
        int l = 0, d = 0;
        m_Engine.GetFecMatrix(&l, &d);
        pars->m_Pars[KVAPI_IPPAR_FECNUMCOLS] = l;
        pars->m_Pars[KVAPI_IPPAR_FECNUMROWS] = d;
    }
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel_Bb2::GetIpStat(IpRxStatistics* statistics)
{
    if (statistics == nullptr)
        return KVAPI_E_INVALID_ARG;
    *statistics = IpRxStatistics{};
    // The three counters are packets expected, lost before FEC and lost after it. Without FEC
    // nothing is repaired, so both loss counters show the same number.
    if (FecOn()) {
        int64_t expected = 0, before = 0, after = 0;
        m_Engine.GetCounters(&expected, &before, &after);
        statistics->m_Counters[0] = int32_t(expected);
        statistics->m_Counters[1] = int32_t(before);
        statistics->m_Counters[2] = int32_t(after);
    } else {
        statistics->m_Counters[0] = int32_t(m_Unpacker.PacketCount());
        statistics->m_Counters[1] = int32_t(m_Unpacker.LostPackets());
        statistics->m_Counters[2] = int32_t(m_Unpacker.LostPackets());
    }
    return KVAPI_OK;
}

// ---- reception ----------------------------------------------------------------------

KVAPI_RESULT IpInpChannel_Bb2::SetRxControl(int control)
{
    // Only the change to 1 needs a configuration; repeating 1, or going to another state, passes
    // without one.
    if (control == 1 && m_Unpacker.RxControl() != 1 && !m_Configured)
        return KVAPI_E_NO_IPPARS;
    m_Unpacker.SetRxControl(control);
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel_Bb2::SetRxMode(int mode)
{
    m_Unpacker.SetRxMode(mode);
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel_Bb2::GetRxControl(int* control)
{
    *control = m_Unpacker.RxControl();
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel_Bb2::GetRxMode(int* mode)
{
    *mode = m_Unpacker.RxMode();
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel_Bb2::Reset(int)
{
    // The unpacker must not be reset while the threads feed it. The buffers are kept, but
    // StartThreads clears the pipe, so records still waiting there are dropped.
    StopThreads();
    m_Unpacker.Reset();
    return Restart(false);
}

KVAPI_RESULT IpInpChannel_Bb2::ClearFlags(int flags)
{
    m_Unpacker.ClearLatched(flags);
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel_Bb2::GetFlags(int* flags, int* latched)
{
    *flags = m_Unpacker.Flags();
    *latched = m_Unpacker.Latched();
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel_Bb2::GetStatus(int* packetSize, int* invalidBytes, int* clockDetect, int* lock,
                                         int* rateOk, int* inversion)
{
    // Each output may be null. A clock counts as detected when the measured rate is not 0; the
    // four values set to -1 are not measured here.
    if (packetSize != nullptr)
        *packetSize = m_Unpacker.PacketSize();
    if (clockDetect != nullptr)
        *clockDetect = m_Unpacker.Rate() != 0 ? 1 : 0;
    for (int* out : {invalidBytes, lock, rateOk, inversion})
        if (out != nullptr)
            *out = -1;
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel_Bb2::GetTsRateBps(int* rate)
{
    *rate = int(m_Unpacker.Rate());
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel_Bb2::GetFifoLoad(int* load)
{
    *load = m_Unpacker.Load();
    return KVAPI_OK;
}

KVAPI_RESULT IpInpChannel_Bb2::Read(uint8_t* buffer, int bytes)
{
    return m_Unpacker.Read(buffer, bytes);
}

// ---- SDI frames ---------------------------------------------------------------------

int IpInpChannel_Bb2::FrameStandard() const
{
    const int stored = m_Pars.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD];
    return stored == -1 ? m_Unpacker.DetectedStandard() : stored;
}

KVAPI_RESULT IpInpChannel_Bb2::GetSdiFrameSize(uint32_t*, int* size, bool* done)
{
    return IpRxSdiFrameSize(FrameStandard(), m_Unpacker.RxMode(), size, done);
}

KVAPI_RESULT IpInpChannel_Bb2::CheckSdiFrame(uint32_t* buffer, int, int* size, bool* done)
{
    // Checks a frame the caller has read. *size counts 32-bit words, so 1000 stands for 4000
    // bytes; it is read only for the two standards that can be validated, and must be above 0.
    if ((m_Unpacker.RxMode() & kIpInp2SdiModeBit) == 0)
        return KVAPI_E_NOT_SDI_MODE;
    const int standard = m_Unpacker.DetectedStandard();
    const KVAPI_RESULT r =
        (standard != kVidStd525 && standard != kVidStd625) || *size <= 0
            ? KVAPI_E_NOT_SUPPORTED
            : KvSdiUtility().ValidateFrame(reinterpret_cast<const uint8_t*>(buffer), int64_t(*size) * 4,
                                           standard == kVidStd525 ? 0x51 : 0x49);
    // A bad frame is reported through *done and *size, not through the result: the FIFO is
    // emptied, reception is set again and the caller starts over with KVAPI_OK.
    if (r != KVAPI_OK) {
        ClearFifo();
        SetRxControl(KVAPI_RXCTRL_RCV);
        *size = 0;
        *done = false;
        return KVAPI_OK;
    }
    *done = true;
    return KVAPI_OK;
}

} // namespace Kvapi
