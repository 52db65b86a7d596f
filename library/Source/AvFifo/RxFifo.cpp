/*
 * Receives network packets from a card's pipe and turns them into frames for the application.
 * Attach, Configure and SetIpPars come before Start, which opens the pipe, prepares the socket and
 * starts a reader thread. That thread walks the records in the shared ring buffer and passes each
 * to the configured data interface, which delivers frames through the PushFrame callback; the
 * application takes them with Read and gives them back with ReleaseFrame. Stop undoes whatever
 * part of a start has happened, so the error paths use it too.
 */
#include <cstring>
#include <stdexcept>
#include <vector>

#include "AvFifo/RxFifoImpl.h"
#include "AvFifo/St2110Audio.h"
#include "AvFifo/St2022.h"
#include "AvFifo/St2110Raw.h"
#include "AvFifo/St2110Video.h"
#include "Common/IpNetwork.h"
#include "KvDevice.h"
#include "KvapiIpPars.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Network/KvPalPipe_Nw.h"
#include "Xp/Threads/IXpEvent.h"
#include "Xp/Net/IXpSocket.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Driver/IXpTrigEvtDriver.h"
#include "Xp/Net/IpAddress.h"
#include "Xp/Wire/NwPipeRecord.h"
#include "Xp/Xp.h"

namespace Kvapi::AvFifo {

namespace {

constexpr int kRxMaxSourceFilters = 3;
// The reader looks at the pipe again after this long without a driver signal; it is
// also the longest Stop waits for it.
constexpr uint32_t kRxIdleWaitMs = 100;
constexpr int kRxVideoPipeType = 0;

std::vector<SrcFltEntry> RxSources(const IpPars& pars)
{
    std::vector<SrcFltEntry> out;
    for (const SrcFilter& f : pars.SrcFilters) {
        SrcFltEntry e{};
        std::memcpy(e.m_Ip, f.Ip, 16);
        e.m_Port = uint16_t(f.Port);
        out.push_back(e);
    }
    return out;
}

} // namespace

RxFifo::Impl::Impl() : FifoCore("RxFifo") {}

RxFifo::Impl::~Impl()
{
    // The reader calls into the interface, so it has to end before the interface is destroyed.
    Stop();
    m_Interface.reset();
}

void RxFifo::Impl::Attach(KvDevice* device, int portIndex, int pipeSelection, int overflowReporting)
{
    if (m_Attached)
        Detach();
    AttachPort(device, portIndex, pipeSelection);
    m_OverflowReporting = overflowReporting;
    std::unique_ptr<IXpEvent> e(Xp::Instance().CreateEvent());
    if (!e || e->Create(false) != KVAPI_OK) {
        ReleasePort();
        throw std::bad_alloc();
    }
    m_StartedEvent = std::move(e);
}

void RxFifo::Impl::Detach()
{
    // Stop needs the pipe that ReleasePort drops, and Clear would throw on a started FIFO.
    Stop();
    Clear();
    ReleasePort();
    if (m_StartedEvent)
        m_StartedEvent->Close();
    m_StartedEvent.reset();
}

void RxFifo::Impl::SetIpPars(const IpPars& pars)
{
    RequireAttached();
    // Comes before m_Ip changes, because Stop leaves the multicast group by the address still
    // stored there.
    RequireStopped("SetIpPars()");
    m_Ip = pars;
    m_IpParsSet = true;
}

void RxFifo::Impl::SetSharedBufferSize(int bytes)
{
    RequireStopped("SetSharedBufferSize()");
    m_SharedSize = bytes;
    m_AutoSize = false;
}

void RxFifo::Impl::Clear()
{
    RequireStopped("Clear()");
    // The queue goes first, as it points at frames of the interface.
    m_Queue.Clear();
    if (m_Interface)
        m_Interface->ClearFrames();
}

// Returns false when the link is not up or the multicast join fails, with the reason in
// m_LinkStatus; other failures throw. Both ways the FIFO ends up stopped.
bool RxFifo::Impl::Start()
{
    RequireAttached();
    RequireStopped("Start()");
    if (!m_Interface)
        ThrowNotConfigured();
    if (!m_IpParsSet)
        throw UsageError("Set IP parameters before starting the RxFifo");

    // m_PortIndex counts from 0, while this check gets the port number counted from 1.
    m_LinkStatus = CheckNetworkStatus(*m_Device, m_PortIndex + 1, m_Ip.IpVersion, m_Ip.VlanId);
    if (m_LinkStatus != kLinkUp)
        return false;

    // Selection 0 lets the interface choose, 1 to 3 fix the pair, and other values keep 4 and 4.
    int type = 4, kind = 4;
    switch (m_PipeSelection) {
    case 0: m_Interface->GetPipeType(type, kind); break;
    case 1: type = 0, kind = 4; break;
    case 2: type = 0, kind = 1; break;
    case 3: type = 1, kind = 4; break;
    default: break;
    }
    OpenPipe(type, kind);
    if (const KVAPI_RESULT r = m_Pipe->GetMacAddress(m_Mac); r != KVAPI_OK)
        StopAndThrow("KvPcie: Retrieving MAC address from driver failed", r);
    KvPipeProperties props;
    if (const KVAPI_RESULT r = m_Pipe->GetProperties(&props); r != KVAPI_OK)
        StopAndThrow("KvPcie: Getting pipe properties from driver failed", r);
    // The properties name the pipe's kind; its type is the one it was opened with.
    m_PipeType = type;
    AllocateShared(m_Interface->GetDefaultSharedBufferSize());

    const bool ipv6 = Ipv6();
    IXpSocket* socket = nullptr;
    const KVAPI_RESULT prepared = IpPrepareRxAddress(ipv6, m_Mac, m_Ip.VlanId, m_Local, m_Netmask, m_Ip.DstIp,
                                                     uint16_t(m_Ip.DstPort), &socket, &m_IfIndex);
    // Taken over before the result is checked, so that Stop also closes a socket left by a failed
    // preparation.
    m_Socket.reset(socket);
    if (prepared != KVAPI_OK)
        StopAndThrow("Failed to prepare the input pipe", prepared);

    m_Interface->ResetStatistics();
    m_Pipe->ClearFlags();
    // The interface has to be ready before the reader and the filter let the first record through.
    m_Interface->Start(m_Ip, [this](FrameImpl* f) { return PushFrame(f); });

    // Stop leaves this event set. Without the reset a new reader could pass its wait at once, find
    // m_Started false and end.
    m_StartedEvent->Reset();
    if (!m_Reader)
        m_Reader = Xp::Instance().CreateThread();
    if (!m_Reader || m_Reader->Start(&ReaderEntry, this) != KVAPI_OK) {
        Stop();
        throw std::bad_alloc();
    }
    // Set after the thread has really started, since Stop releases the reader on the strength of
    // this flag.
    m_ReaderRunning = true;
    m_Reader->SetPriority(kFifoThreadPriority);  // refused without the privilege
    m_Pipe->SetOperationalMode(2);
    try {
        ProgramIpFilter(true);
    } catch (...) {
        // The reader is still waiting for m_StartedEvent here; Stop sets the event with m_Started
        // false, so the thread ends without a pass.
        Stop();
        throw;
    }
    // The flag goes before the event: a reader woken first could see false and leave its loop.
    m_Started = true;
    m_StartedEvent->Set();

    const bool multicast = ipv6 ? IpIsMulticastV6(m_Ip.DstIp) : IpIsMulticastV4(m_Ip.DstIp);
    if (multicast) {
        if (IpJoinGroup(ipv6, m_IfIndex, m_Socket.get(), m_Local, m_Ip.DstIp, RxSources(m_Ip)) != KVAPI_OK) {
            // Stop does not touch m_LinkStatus, so GetLinkStatus can still report the failed join
            // afterwards.
            m_LinkStatus = kLinkNoMulticast;
            Stop();
            return false;
        }
        m_Joined = true;
    }
    return true;
}

// Enabling passes one source address, up to three source ports and up to three destination ports
// to the driver; disabling passes empty ones. Bad filters throw std::invalid_argument, which Start
// passes on after stopping.
void RxFifo::Impl::ProgramIpFilter(bool enable)
{
    if (!enable) {
        if (m_Pipe != nullptr)
            m_Pipe->SetIpPars(nullptr, nullptr, {}, {}, 0, false, false, 0, 0);
        return;
    }
    const std::vector<SrcFilter>& filters = m_Ip.SrcFilters;
    if (filters.size() > size_t(kRxMaxSourceFilters))
        throw std::invalid_argument("Too much source filters specified. The maximum number of source filters is 3");
    const bool ipv6 = Ipv6();
    // The driver call takes a single source address, so filters may differ in port alone. IPv4
    // addresses occupy the first 4 bytes, IPv6 all 16.
    for (const SrcFilter& f : filters)
        if (std::memcmp(f.Ip, filters[0].Ip, ipv6 ? 16 : 4) != 0)
            throw std::invalid_argument("All source filter addresses must be identical");
    uint16_t sourcePorts[3] = {};
    std::array<const uint16_t*, 3> sources{};
    size_t k = 0;
    // Port -1 adds no entry and leaves no gap: ports 5004, -1, 5006 give 5004, 5006 and a null
    // pointer. The size check above keeps k within the arrays.
    for (const SrcFilter& f : filters)
        if (f.Port != -1) {
            sourcePorts[k] = uint16_t(f.Port);
            sources[k] = &sourcePorts[k];
            k++;
        }
    uint16_t destPorts[3] = {uint16_t(m_Ip.DstPort), 0, 0};
    std::array<const uint16_t*, 3> dests{&destPorts[0], nullptr, nullptr};
    int first = 0, second = 0;
    // With FEC the two extra ports pass the filter as well; otherwise their pointers stay null.
    if (m_Interface->GetFecPorts(first, second)) {
        destPorts[1] = uint16_t(first);
        destPorts[2] = uint16_t(second);
        dests[1] = &destPorts[1];
        dests[2] = &destPorts[2];
    }
    const KVAPI_RESULT r = m_Pipe->SetIpPars(filters.empty() ? nullptr : filters[0].Ip, m_Ip.DstIp, sources, dests,
                                             1, ipv6, ipv6, m_Ip.VlanId, 0);
    if (KvapiFailed(r))
        throw DriverError("KvPcie: Error setting the IP filter in the driver", r);
}

// Works at any stage of a start and may be repeated, as the steps test what exists. The order
// matters: the reader ends before the pipe and interface it uses are shut down, and the group is
// left while the socket is still open. Frames already in m_Queue are not removed here.
void RxFifo::Impl::Stop()
{
    m_Started = false;
    // Wakes a reader that still waits for the start or uses this event for its idle wait.
    if (m_StartedEvent)
        m_StartedEvent->Set();
    if (m_ReaderRunning)
        m_Reader->Release();
    m_ReaderRunning = false;
    if (m_Joined)
        IpLeaveGroup(Ipv6(), m_IfIndex, m_Socket.get(), m_Local, m_Ip.DstIp, RxSources(m_Ip));
    m_Joined = false;
    if (m_Pipe != nullptr) {
        ProgramIpFilter(false);
        m_Pipe->SetOperationalMode(0);
        if (m_Pipe->IsBufferValid())
            m_Pipe->ReleaseBuffer();
        m_Pipe->ClosePipe();
    }
    if (m_Interface)
        m_Interface->Stop();
    if (m_Socket)
        m_Socket->Close();
    m_Socket.reset();
}

bool RxFifo::Impl::IsVideoPipe() const
{
    RequireAttached();
    // While started, the type the pipe was opened with decides. Before that, selections 1 and 3
    // already settle it, whereas selection 0 is resolved by the interface in Start.
    if (m_Started)
        return m_PipeType == kRxVideoPipeType;
    if (m_PipeSelection == 1)
        return true;
    if (m_PipeSelection == 3)
        return false;
    throw UsageError("RxFifo must be started before the pipe type is known");
}

int RxFifo::Impl::GetLinkStatus()
{
    // The flag is cleared as it is read, so one overflow throws once. With other reporting modes
    // it stays latched until Clear.
    if (m_OverflowReporting == 1 && m_Queue.TakeOverflow())
        throw OverflowError("Receive FIFO overflowed");
    const int s = m_LinkStatus;
    // Only up and no cable follow the card: pulling the cable turns 0 into 4 and plugging it in
    // turns it back. Other values, such as a failed multicast join, stay until the next Start.
    if (s == kLinkUp || s == kLinkNoCable)
        m_LinkStatus = LinkFromCard();
    return m_LinkStatus;
}

// Does not wait for a frame. The frame stays out of the pool until ReleaseFrame.
FrameImpl* RxFifo::Impl::Read()
{
    FrameImpl* frame = m_Queue.Pop();
    if (frame == nullptr)
        throw UsageError("RxFifo is empty");
    return frame;
}

void RxFifo::Impl::ReleaseFrame(FrameImpl* frame)
{
    if (!m_Interface)
        ThrowNotConfigured();
    m_Interface->Pool().Return(frame);
}

RxFifoStats RxFifo::Impl::GetStatistics() const
{
    return m_Interface ? m_Interface->Statistics() : RxFifoStats{};
}

void RxFifo::Impl::ReaderEntry(void* arg) { static_cast<Impl*>(arg)->Reader(); }

void RxFifo::Impl::Reader()
{
    std::unique_ptr<IXpTrigEvtDriver> event(Xp::Instance().CreateTrigEvtDriver());
    // If the driver event cannot be created or registered, the reader still works by polling at
    // the idle interval.
    const bool signalled = event && event->Create(m_PipeType == 1 ? 2 : 1) == KVAPI_OK &&
                           m_Pipe->RegisterEvent(event.get(), 1) == KVAPI_OK;
    if (!m_Started)
        m_StartedEvent->Wait();
    while (m_Started) {
        // Reads before waiting, so records that came in before the event was registered need no
        // signal.
        ReadPass();
        if (signalled)
            event->WaitTimeout(kRxIdleWaitMs);
        else
            m_StartedEvent->WaitTimeout(kRxIdleWaitMs);
    }
    if (event)
        event->Close();
}

// Walks whole records in a ring buffer from at, where available bytes are readable and contiguous
// of them lie before the buffer's end. The bounce buffer must hold the longest record. Moving the
// read offset is left to the caller, through m_Consumed.
RecordWalk WalkRecords(const uint8_t* start, const uint8_t* at, int available, int contiguous, uint8_t* bounce,
                       const std::function<void(const uint8_t*, int)>& onRecord)
{
    RecordWalk walk;
    constexpr int kUnit = int(KvWire::NwRecordUnit);
    while (available >= kUnit) {
        // The last record ended exactly at the buffer's end, so the rest lies in one piece from
        // the start.
        if (contiguous == 0) {
            at = start;
            contiguous = available;
        }
        // A header cut by the buffer's end, a wrong marker or too small a length means the
        // position is lost; no later record can be found from here.
        if (contiguous < kUnit || KvWire::NwRecGet16(at, KvWire::NwRecMarkerAt) != KvWire::NwRecordMarker ||
            at[KvWire::NwRecUnitsAt] < KvWire::NwRecordMinUnits) {
            walk.m_Resync = true;
            return walk;
        }
        const int len = int(KvWire::NwRecBytes(at));
        // The record is still being written; it stays unconsumed for the next pass.
        if (available < len)
            break;
        walk.m_Consumed += len;
        available -= len;
        const uint8_t* record = at;
        if (contiguous >= len) {
            at += len;
            contiguous -= len;
        } else {
            // A record across the end is joined in the bounce buffer. With 4096 available, 256
            // contiguous and a length of 1024, 256 bytes come from the end and 768 from the start;
            // reading goes on at start + 768 with 3072 bytes left, all contiguous.
            std::memcpy(bounce, at, size_t(contiguous));
            std::memcpy(bounce + contiguous, start, size_t(len - contiguous));
            record = bounce;
            at = start + (len - contiguous);
            contiguous = available;
        }
        try {
            onRecord(record, len);
        } catch (...) {
            // A record that makes the interface throw is consumed like any other.
        }
    }
    return walk;
}

bool RxFifo::Impl::ReadPass()
{
    int available = 0, contiguous = 0;
    const uint8_t* at = m_Pipe->GetReadPtr(&available, &contiguous);
    const uint8_t* start = m_Pipe->GetBuffer();
    if (at == nullptr || start == nullptr)
        return true;
    RxDataInterface& rx = *m_Interface;
    const RecordWalk walk = WalkRecords(start, at, available, contiguous, m_Bounce,
                                        [&rx](const uint8_t* r, int n) { rx.OnPacket(r, n); });
    if (walk.m_Resync) {
        // Skips to the write position and drops everything unread, including the count of records
        // just walked. If the offset cannot be had, the read position stays and the next pass
        // tries again.
        int write = 0;
        if (m_Pipe->GetWriteOffset(&write) == KVAPI_OK)
            m_Pipe->SetReadOffset(write);
        rx.CountResync();
        return false;
    }
    // Advanced once after the walk, because records are read in place and their space must not be
    // reused before OnPacket is done.
    if (walk.m_Consumed > 0)
        m_Pipe->AdvanceOffset(walk.m_Consumed);
    return true;
}

// ---- the public object ----------------------------------------------------------------

RxFifo::RxFifo() : m_Impl(std::make_unique<Impl>()) {}
RxFifo::~RxFifo() = default;

// Ports count from 1 here and from 0 inside.
void RxFifo::Attach(KvDevice* device, int port, int pipeSelection, int overflowReporting)
{
    m_Impl->Attach(device, port - 1, pipeSelection, overflowReporting);
}
void RxFifo::Detach() { m_Impl->Detach(); }
void RxFifo::Configure(const VideoRxPars& pars, int alignment, int extraBytes)
{
    // The interface is built when Impl::Configure calls the lambda. It captures the parameters by
    // reference, so it must not be kept beyond this call.
    m_Impl->Configure([&] { return std::make_unique<St2110::VideoRx>(pars, alignment, extraBytes); });
}
void RxFifo::Configure(const AudioPars& pars, int alignment, int extraBytes)
{
    m_Impl->Configure([&] { return std::make_unique<St2110::AudioRx>(pars, alignment, extraBytes); });
}
void RxFifo::Configure(const RawPars& pars, int alignment, int extraBytes)
{
    m_Impl->Configure([&] { return std::make_unique<St2110::RawRx>(pars, alignment, extraBytes); });
}
void RxFifo::Configure(const St2022RxPars& pars, int alignment, int extraBytes)
{
    m_Impl->Configure([&] { return std::make_unique<St2022::St2022Rx>(pars, alignment, extraBytes); });
}
void RxFifo::SetIpPars(const IpPars& pars) { m_Impl->SetIpPars(pars); }
void RxFifo::SetMaxSize(int frames) { m_Impl->SetMaxSize(frames); }
void RxFifo::SetSharedBufferSize(int bytes) { m_Impl->SetSharedBufferSize(bytes); }
void RxFifo::Clear() { m_Impl->Clear(); }
// Neither Start nor Stop takes a lock, so callers must not run them on two threads at once.
bool RxFifo::Start() { return m_Impl->Start(); }
void RxFifo::Stop() { m_Impl->Stop(); }
bool RxFifo::IsVideoPipe() const { return m_Impl->IsVideoPipe(); }
int RxFifo::GetMaxSize() const { return m_Impl->GetMaxSize(); }
int RxFifo::GetLoad() const { return m_Impl->GetLoad(); }
int RxFifo::GetSharedBufferSize() const { return m_Impl->GetSharedBufferSize(); }
int RxFifo::GetLinkStatus() { return m_Impl->GetLinkStatus(); }
FrameImpl* RxFifo::Read() { return m_Impl->Read(); }
void RxFifo::ReleaseFrame(FrameImpl* frame) { m_Impl->ReleaseFrame(frame); }
RxFifoStats RxFifo::GetStatistics() const { return m_Impl->GetStatistics(); }

} // namespace Kvapi::AvFifo
