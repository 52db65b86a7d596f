/*
 * Sends a byte stream to one device output port. Write cuts the data into packets, and
 * StoreAndSend keeps each in the send FIFO before it goes out, so that OnPacket can answer the
 * device's requests for lost ones. OnPacket also records the device's reported load, from which
 * GetFifoLoad estimates the present one. A second thread runs KeepAliveLoop to watch the link and
 * fill pauses in sending. Attach comes before Start, and Write needs a transmit control other than
 * idle; m_lock guards the figures behind the load estimate.
 */
#include "Network/KveOutpHandler.h"

#include <algorithm>
#include <cstring>

#include "Network/VdtpPckSndFifo.h"
#include "Network/VdtpWire.h"
#include "Xp/Threads/IXpMutex.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

constexpr int kOutpKeepAliveStepMs = 10;
constexpr int kOutpPacketBytes = VdtpWire::kPayloadSize;

} // namespace

KveOutpHandler::KveOutpHandler(IVdtpClock& clock)
    : m_clock(clock),
      m_keepAliveThread(Xp::Instance().CreateThread()),
      m_partial(new uint8_t[kOutpPacketBytes]()),
      m_lock(Xp::Instance().CreateMutex())
{
    m_lock->Create();
}

KveOutpHandler::~KveOutpHandler()
{
    // Ends the keep-alive thread and closes the channel while the buffer and lock they may use
    // still exist.
    Detach();
    delete[] m_partial;
    m_lock->Close();
    m_lock.reset();
    m_keepAliveThread.reset();
}

KVAPI_RESULT KveOutpHandler::Attach(const uint8_t* deviceIp, int port, int maxFifoSize,
                                    int keepAliveMs, int linkTimeout, int prefillMs,
                                    uint8_t* localIp, int* localPort)
{
    if (m_attached)
        return KVAPI_E_ATTACHED;
    m_timeRef = VdtpTimeRef{};
    m_status = 0;
    m_latched = 0;
    m_underflowPending = false;
    m_tsRate = 0;
    m_keepAliveMs = keepAliveMs;
    m_linkTimeout = linkTimeout;
    m_prefillMs = prefillMs;
    m_maxFifoSize = maxFifoSize;
    m_msSinceSend = 0;
    m_msSincePacket = 0;
    // Write refuses data in this state until SetTxControl selects another.
    m_txControl = kTxIdle;
    m_prefillPending = false;
    m_lock->Lock();
    m_partialCount = 0;
    m_devSeqNum = 0;
    m_devFifoLoad = 0;
    m_devTime = static_cast<int32_t>(m_clock.Ticks());
    m_lock->Unlock();

    auto* fifo = new VdtpPckSndFifo();
    fifo->Init(maxFifoSize);
    // Stays 0 when the FIFO refused the size, and GetFifoLoad then reports 0. Otherwise one slot
    // is not counted as capacity: 11 slots hold 10 packets.
    m_fifoSize = 0;
    if (fifo->IsInitialised()) {
        fifo->Reset();
        m_fifoSize = (fifo->SlotCount() - 1) * kOutpPacketBytes;
    }
    auto* channel = new VdtpChannel(nullptr, m_clock);
    const KVAPI_RESULT r = channel->Open(deviceIp, VdtpWire::kOutputPortBase + port, localIp,
                                         localPort, &KveOutpHandler::OnPacketEntry, this);
    if (r != KVAPI_OK) {
        delete channel;
        delete fifo;
        return r;
    }
    m_fifo = fifo;
    m_channel = channel;
    m_attached = true;
    return KVAPI_OK;
}

KVAPI_RESULT KveOutpHandler::Start()
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    // Undoes the stop request of an earlier Detach, without which the thread would finish
    // immediately.
    m_keepAliveStop = false;
    if (m_keepAliveThread->Start(&KveOutpHandler::KeepAliveEntry, this) != KVAPI_OK)
        return KVAPI_E_INTERNAL;
    m_keepAliveStarted = true;
    return m_channel->Start();
}

KVAPI_RESULT KveOutpHandler::Detach()
{
    if (!m_attached)
        return KVAPI_OK;
    m_attached = false;
    // The keep-alive thread is stopped and joined first since it sends through m_channel; the
    // channel is then closed before the FIFO, from which OnPacket fetches packets, is torn down.
    m_keepAliveStop = true;
    if (m_keepAliveStarted) {
        m_keepAliveThread->Join();
        m_keepAliveThread->Release();
        m_keepAliveStarted = false;
    }
    m_channel->Close();
    if (m_fifo->IsInitialised())
        m_fifo->Teardown();
    delete m_fifo;
    m_fifo = nullptr;
    delete m_channel;
    m_channel = nullptr;
    return KVAPI_OK;
}

bool KveOutpHandler::StoreAndSend(const uint8_t* packet)
{
    VdtpHeader h;
    h.m_Type = VdtpWire::kTypePayload;
    h.m_Length = kOutpPacketBytes;
    // Store fills in the sequence number the header carries. Storing first means the packet can
    // already be fetched when a request for it comes in.
    if (m_fifo->Store(packet, &h.m_SeqNum) != KVAPI_OK)
        return false;
    m_msSinceSend = 0;
    h.m_Payload = packet;
    // A packet that did not go out waits in the send FIFO for the device's request: failing
    // the call now would make the caller write it twice.
    m_channel->Send(&h);
    return true;
}

// Accepts any length and keeps an incomplete tail in m_partial for the next call. With 50 bytes
// held, the first kOutpPacketBytes - 50 new bytes complete that packet, whole packets then go out
// straight from the caller's buffer, and the rest is held again.
KVAPI_RESULT KveOutpHandler::Write(const uint8_t* data, int length)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    if (m_txControl == kTxIdle)
        return KVAPI_E_IDLE;
    if ((m_status & VdtpWire::kFlagNoPacket) != 0)
        return KVAPI_E_NO_LINK;
    if (length < 0 || (data == nullptr && length != 0))
        return KVAPI_E_INVALID_ARG;
    int partial = m_partialCount;
    // Data shorter than a packet takes this path even with nothing held; it is then used up here
    // and the steps below find length 0.
    if (partial > 0 || length < kOutpPacketBytes) {
        const int take = std::min(kOutpPacketBytes - partial, length);
        std::memcpy(m_partial + partial, data, static_cast<size_t>(take));
        data += take;
        length -= take;
        if (partial + take == kOutpPacketBytes) {
            m_lock->Lock();
            // Zeroed before the packet is stored, so that GetFifoLoad does not count these bytes
            // both as partial and as in flight.
            m_partialCount = 0;
            m_lock->Unlock();
            if (!StoreAndSend(m_partial))
                return KVAPI_E_INTERNAL;
        } else {
            m_lock->Lock();
            m_partialCount = partial + take;
            m_lock->Unlock();
        }
    }
    for (; length >= kOutpPacketBytes; data += kOutpPacketBytes, length -= kOutpPacketBytes) {
        if (!StoreAndSend(data))
            return KVAPI_E_INTERNAL;
    }
    if (length > 0) {
        std::memcpy(m_partial, data, static_cast<size_t>(length));
        m_lock->Lock();
        m_partialCount = length;
        m_lock->Unlock();
    }
    if (m_txControl == kTxHold && m_prefillPending) {
        // Bits per second times milliseconds, divided by 8000, gives bytes: 8,000,000 bps and 100
        // ms make 100,000. The wait below happens once for each SetTxControl(kTxHold), in the
        // first Write that finds this load reached.
        const int64_t threshold = int64_t{m_tsRate} * m_prefillMs / 8000;
        int load = 0;
        GetFifoLoad(&load);
        if (load >= threshold) {
            m_clock.Sleep(m_prefillMs);
            m_prefillPending = false;
        }
    }
    return KVAPI_OK;
}

// Estimates the load as the device's last report, plus packets sent after it and bytes not yet
// sent, minus what has played out since. The result is clamped to 0..m_fifoSize, because the
// estimate can fall below zero once the device has run dry.
KVAPI_RESULT KveOutpHandler::GetFifoLoad(int* load)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    // The send FIFO's lock is taken apart from ours: the streaming locks never nest.
    const uint16_t next = m_fifo->NextSeqNum();
    m_lock->Lock();
    int64_t drained = 0;
    // The device is taken to consume data only in this state. At 8,000,000 bps, 40 ms since the
    // report make 40,000 bytes.
    if (m_txControl == kTxSend) {
        const int32_t since = static_cast<int32_t>(m_clock.Ticks()
                                                   - static_cast<uint32_t>(m_devTime));
        drained = int64_t{since} * m_tsRate / 8000;
    }
    // Counts the packets after the one the device last reported. With next 2 and m_devSeqNum 65534
    // this is 3, for 65535, 0 and 1; the 16-bit casts handle the wrap and keep a small negative
    // difference small.
    const int inFlight = static_cast<int16_t>(static_cast<uint16_t>(next - m_devSeqNum - 1));
    const int64_t estimate = int64_t{m_partialCount} + int64_t{inFlight} * kOutpPacketBytes
                             + m_devFifoLoad - drained;
    m_lock->Unlock();
    *load = static_cast<int>(std::clamp<int64_t>(estimate, 0, m_fifoSize.load()));
    return KVAPI_OK;
}

KVAPI_RESULT KveOutpHandler::GetFifoSize(int* size)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    if (!m_fifo->IsInitialised())
        return KVAPI_E_INTERNAL;
    *size = (m_fifo->SlotCount() - 1) * kOutpPacketBytes;
    return KVAPI_OK;
}

KVAPI_RESULT KveOutpHandler::SetFifoSize(int size)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    // The size can change only while Write and retransmission are both shut off by the idle state.
    if (m_txControl != kTxIdle)
        return KVAPI_E_IN_USE;
    if (auto r = m_fifo->SetSize(size); r != KVAPI_OK)
        return r;
    // Updated only after the FIFO has accepted the size, as it is the upper limit of GetFifoLoad.
    m_fifoSize = size;
    return KVAPI_OK;
}

KVAPI_RESULT KveOutpHandler::GetMaxFifoSize(int* size)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    *size = m_maxFifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT KveOutpHandler::GetFlags(int* status, int* latched)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    *status = static_cast<int>(m_status.load());
    *latched = static_cast<int>(m_latched.load());
    return KVAPI_OK;
}

KVAPI_RESULT KveOutpHandler::ClearFlags(int mask)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    // Cleared whole, whatever the mask; OnPacket and KeepAliveLoop set the bits again if their
    // conditions persist.
    m_status = 0;
    m_latched.fetch_and(~static_cast<uint32_t>(mask));
    return KVAPI_OK;
}

KVAPI_RESULT KveOutpHandler::GetTxControl(int* control)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    *control = m_txControl;
    return KVAPI_OK;
}

KVAPI_RESULT KveOutpHandler::SetTxControl(int control)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    m_txControl = control;
    // Choosing kTxHold again arms the prefill wait anew, and any other state cancels it.
    m_prefillPending = control == kTxHold;
    return KVAPI_OK;
}

// The rate is not sent to the device here; it feeds the prefill threshold and the drain estimate.
KVAPI_RESULT KveOutpHandler::SetTsRate(int bps)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    m_tsRate = bps;
    return KVAPI_OK;
}

KVAPI_RESULT KveOutpHandler::ClearFifo()
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    const KVAPI_RESULT r = m_fifo->IsInitialised() ? m_fifo->Reset() : KVAPI_E_INTERNAL;
    const uint16_t next = m_fifo->IsInitialised() ? m_fifo->NextSeqNum() : uint16_t{1};
    m_lock->Lock();
    // With the last reported number just below the next one, GetFifoLoad finds nothing in flight.
    // Together with the zero loads and the fresh time the estimate restarts at 0.
    m_devSeqNum = static_cast<uint16_t>(next - 1);
    m_devTime = static_cast<int32_t>(m_clock.Ticks());
    m_devFifoLoad = 0;
    m_partialCount = 0;
    m_underflowPending = false;
    m_lock->Unlock();
    return r;
}

void KveOutpHandler::OnPacketEntry(void* self, VdtpHeader* header)
{
    static_cast<KveOutpHandler*>(self)->OnPacket(header);
}

void KveOutpHandler::KeepAliveEntry(void* self)
{
    static_cast<KveOutpHandler*>(self)->KeepAliveLoop();
}

void KveOutpHandler::OnPacket(VdtpHeader* h)
{
    m_msSincePacket = 0;
    const bool request = (h->m_Type & VdtpWire::kTypeRequest) != 0;
    if ((h->m_Type & VdtpWire::kTypeExtended) != 0) {
        uint32_t status = 0;
        // Underflow is also inferred when the device reports an empty FIFO while sending. A
        // sequence number of 0 is exempt from this second test.
        if ((h->m_StatusBits & VdtpWire::kStatusOverUnderflow) != 0
            || (h->m_FifoLoad == 0 && h->m_SeqNum != 0 && m_txControl == kTxSend)) {
            status = VdtpWire::kFlagOverUnderflow;
            m_underflowPending = true;
        }
        if ((h->m_StatusBits & VdtpWire::kStatusDeviceCondition) != 0)
            status |= VdtpWire::kFlagDevice;
        if (h->m_ErrorWord != 0)
            status |= VdtpWire::kFlagDataError;
        // Overwrites kFlagNoPacket as well, so Write accepts data again as soon as an extended
        // header arrives.
        m_status = status;
        m_latched.fetch_or(status);
        m_timeRef.Apply(*h);
        // In a request the sequence number names the packet wanted, not the device's progress, so
        // it must not enter the load estimate.
        if (!request) {
            m_lock->Lock();
            m_devSeqNum = h->m_SeqNum;
            m_devFifoLoad = h->m_FifoLoad;
            m_devTime = h->m_RxTime;
            m_lock->Unlock();
            return;
        }
    }
    if (m_txControl == kTxIdle || !request)
        return;
    // Get fills this local buffer, so the packet being resent does not depend on what Write does
    // to the FIFO meanwhile.
    uint8_t packet[kOutpPacketBytes];
    if (m_fifo->Get(h->m_SeqNum, packet) != KVAPI_OK)
        return;  // older than the send FIFO, or never sent in this run
    m_msSinceSend = 0;
    VdtpHeader again;
    again.m_Type = VdtpWire::kTypePayload | VdtpWire::kTypeRetransmitted << 8;
    again.m_Length = kOutpPacketBytes;
    // The packet goes out under its original number, which is the one the device asked for.
    again.m_SeqNum = h->m_SeqNum;
    again.m_Payload = packet;
    m_channel->Send(&again);
}

void KveOutpHandler::KeepAliveLoop()
{
    while (!m_keepAliveStop) {
        const uint32_t before = m_clock.Ticks();
        // The short sleep lets Detach join soon; the flag is tested again afterwards so that
        // nothing is sent once a stop is requested.
        m_clock.Sleep(kOutpKeepAliveStepMs);
        if (m_keepAliveStop)
            break;
        const int32_t elapsed = static_cast<int32_t>(m_clock.Ticks() - before);
        // m_linkTimeout counts in units of 10 ms: a value of 50 allows 500 ms of silence, and a
        // total of 510 sets the flag that makes Write return KVAPI_E_NO_LINK.
        if (m_msSincePacket.fetch_add(elapsed) + elapsed > 10 * m_linkTimeout) {
            m_status.fetch_or(VdtpWire::kFlagNoPacket);
            m_latched.fetch_or(VdtpWire::kFlagNoPacket);
        } else {
            m_status.fetch_and(~VdtpWire::kFlagNoPacket);
        }
        // StoreAndSend and retransmissions reset this counter, so a keep-alive goes out only after
        // a pause longer than m_keepAliveMs.
        if (m_msSinceSend.fetch_add(elapsed) + elapsed > m_keepAliveMs) {
            m_msSinceSend = 0;
            VdtpHeader h;
            h.m_Type = VdtpWire::kTypeKeepAlive;
            m_channel->Send(&h);  // a lost keep-alive goes out again next period
        }
    }
}

} // namespace Kvapi
