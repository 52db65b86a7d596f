/*
 * Receives the packet stream of one device input port and hands it out as bytes. The channel calls
 * OnPacket for each packet, which takes status from extended headers, puts payloads into the FIFO
 * and asks the device again for sequence numbers that are missing; Read takes the data out on the
 * caller's thread. A second thread runs KeepAliveLoop, which measures silence in both directions.
 * The threads share their counters and flags as atomics. Attach must succeed before Start, and
 * Detach undoes both; the other calls are refused while nothing is attached.
 */
#include "Network/KveInpHandler.h"

#include "Network/VdtpPckRcvFifo.h"
#include "Network/VdtpWire.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

constexpr uint32_t kInpDefaultMode = 17;  // 188-byte packets
// Sets the resolution of both timers in KeepAliveLoop and about how long Detach waits for that
// thread to notice the stop flag.
constexpr int kInpKeepAliveStepMs = 10;

} // namespace

KveInpHandler::KveInpHandler(IVdtpClock& clock)
    : m_clock(clock), m_keepAliveThread(Xp::Instance().CreateThread())
{
}

KveInpHandler::~KveInpHandler()
{
    // Must come first, because Detach joins the thread through the object released on the next
    // line.
    Detach();
    m_keepAliveThread.reset();
}

KVAPI_RESULT KveInpHandler::Attach(const uint8_t* deviceIp, int port, int fifoSize,
                                   int keepAliveMs, int rxTimeoutMs, int maxGap,
                                   int releaseDelayMs, uint8_t* localIp, int* localPort)
{
    if (m_attached)
        return KVAPI_E_ATTACHED;
    // Clears what an earlier attachment left behind, so that the getters do not report old values
    // before the first extended header arrives.
    m_timeRef = VdtpTimeRef{};
    m_tsRate = 0;
    m_auxWord = 0;
    m_status = 0;
    m_latched = 0;
    m_packetSize = 0;
    m_clkDet = 0;
    m_asiLock = 0;
    m_rateOk = 0;
    m_asiInv = 0;
    m_fifoSize = fifoSize;
    m_keepAliveMs = keepAliveMs;
    m_rxTimeoutMs = rxTimeoutMs;
    m_maxGap = maxGap;
    m_releaseDelayMs = releaseDelayMs;
    m_msSinceKeepAlive = 0;
    m_msSincePacket = 0;
    // Payloads are dropped until SetRxControl(1); status is still taken from the headers
    // meanwhile.
    m_rxEnabled = false;

    auto* fifo = new VdtpPckRcvFifo(m_clock);
    // A size the FIFO refuses leaves it with one slot: every packet then counts as overflow.
    fifo->Init(fifoSize, maxGap, releaseDelayMs, kInpDefaultMode);
    if (fifo->IsInitialised())
        fifo->Reset();
    fifo->SetMode(kInpDefaultMode);

    // FIFO and channel stay in locals until Open succeeds, so a failed Attach leaves the members
    // untouched and can simply be repeated.
    auto* channel = new VdtpChannel(nullptr, m_clock);
    const KVAPI_RESULT r = channel->Open(deviceIp, VdtpWire::kInputPortBase + port, localIp,
                                         localPort, &KveInpHandler::OnPacketEntry, this);
    if (r != KVAPI_OK) {
        delete channel;
        delete fifo;
        return r;
    }
    m_fifo = fifo;
    m_channel = channel;
    // Set last: the other methods use m_fifo and m_channel as soon as they see this flag.
    m_attached = true;
    return KVAPI_OK;
}

KVAPI_RESULT KveInpHandler::Start()
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    // An earlier Detach left the flag set, and the new loop would end at once.
    m_keepAliveStop = false;
    if (m_keepAliveThread->Start(&KveInpHandler::KeepAliveEntry, this) != KVAPI_OK)
        return KVAPI_E_INTERNAL;
    m_keepAliveStarted = true;
    return m_channel->Start();
}

KVAPI_RESULT KveInpHandler::Detach()
{
    if (!m_attached)
        return KVAPI_OK;
    // Cleared before m_readers is examined below, so a Read that starts from now on is turned
    // away.
    m_attached = false;
    m_keepAliveStop = true;
    if (m_keepAliveStarted) {
        // The loop sends through m_channel, so its thread has to be gone before the channel is
        // closed and deleted.
        m_keepAliveThread->Join();
        m_keepAliveThread->Release();
        m_keepAliveStarted = false;
    }
    // Closed ahead of the FIFO teardown because OnPacket inserts into that FIFO.
    m_channel->Close();
    if (m_fifo->IsInitialised())
        m_fifo->Teardown();
    // A Read that passed the attached check is inside the FIFO or about to enter it; the
    // torn-down FIFO sends it back at once.
    while (m_readers.load() != 0)
        m_clock.Sleep(1);
    delete m_fifo;
    m_fifo = nullptr;
    delete m_channel;
    m_channel = nullptr;
    return KVAPI_OK;
}

KVAPI_RESULT KveInpHandler::Read(uint8_t* buffer, int length, int timeoutMs)
{
    // Counted before m_attached is tested. Either this call sees the flag already cleared, or
    // Detach sees the count and waits; testing first would leave a gap in which the FIFO could be
    // deleted.
    ++m_readers;
    KVAPI_RESULT r = KVAPI_E_NOT_ATTACHED;
    if (m_attached)
        r = m_fifo->Read(buffer, length, timeoutMs);
    --m_readers;
    return r;
}

KVAPI_RESULT KveInpHandler::GetFifoLoad(int* load)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    return m_fifo->GetLoad(load);
}

// Reports the size passed to Attach, even if the FIFO refused it.
KVAPI_RESULT KveInpHandler::GetFifoSize(int* size)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    *size = m_fifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT KveInpHandler::GetFlags(int* status, int* latched)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    *status = static_cast<int>(m_status.load());
    *latched = static_cast<int>(m_latched.load() | m_fifo->LatchedFlags().load());
    return KVAPI_OK;
}

// The mask applies to the latched bits, which are cleared in the handler and in the FIFO because
// GetFlags merges the two. The current status is zeroed whatever the mask, and later headers and
// keep-alive steps build it up again.
KVAPI_RESULT KveInpHandler::ClearFlags(int mask)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    m_status = 0;
    m_latched.fetch_and(~static_cast<uint32_t>(mask));
    m_fifo->LatchedFlags().fetch_and(~static_cast<uint32_t>(mask));
    return KVAPI_OK;
}

KVAPI_RESULT KveInpHandler::GetRxControl(int* control)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    *control = m_rxEnabled ? 1 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT KveInpHandler::SetRxControl(int control)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    if (control != 0 && control != 1)
        return KVAPI_E_INVALID_ARG;
    m_rxEnabled = control == 1;
    return KVAPI_OK;
}

KVAPI_RESULT KveInpHandler::GetRxMode(int* mode)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    *mode = static_cast<int>(m_fifo->GetMode());
    return KVAPI_OK;
}

KVAPI_RESULT KveInpHandler::SetRxMode(int mode)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    // The reset comes before SetMode judges the number, so a call that returns an error has still
    // reset an initialised FIFO.
    if (m_fifo->IsInitialised())
        m_fifo->Reset();
    return m_fifo->SetMode(static_cast<uint32_t>(mode));
}

KVAPI_RESULT KveInpHandler::ResetFifo()
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    if (!m_fifo->IsInitialised())
        return KVAPI_E_INTERNAL;
    return m_fifo->Reset();
}

KVAPI_RESULT KveInpHandler::GetStatus(int* packetSize, int* numInv, int* clkDet, int* asiLock,
                                      int* rateOk, int* asiInv)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    *packetSize = m_packetSize;
    *numInv = -1;  // the device does not count inverted packets
    *clkDet = m_clkDet;
    *asiLock = m_asiLock;
    *rateOk = m_rateOk;
    *asiInv = m_asiInv;
    return KVAPI_OK;
}

// Scales the device's figure when the packet size code is 3. With 20,400,000 measured and mode 17
// the result is 20,400,000 * 188 / 204 = 18,800,000; the product exceeds 32 bits, hence the 64-bit
// step.
KVAPI_RESULT KveInpHandler::GetTsRateBps(int* rate)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    const int32_t measured = m_tsRate;
    // The device measures 204-byte packets; the stream carries 188 of each unless the
    // receive mode keeps the Reed-Solomon bytes.
    if (m_packetSize == 3 && (m_fifo->GetMode() & 0x1Fu) != 20)
        *rate = static_cast<int>(int64_t{measured} * 188 / 204);
    else
        *rate = measured;
    return KVAPI_OK;
}

KVAPI_RESULT KveInpHandler::GetAuxWord(int* word)
{
    if (!m_attached)
        return KVAPI_E_NOT_ATTACHED;
    *word = static_cast<int>(m_auxWord.load());
    return KVAPI_OK;
}

void KveInpHandler::OnPacketEntry(void* self, VdtpHeader* header)
{
    static_cast<KveInpHandler*>(self)->OnPacket(header);
}

void KveInpHandler::KeepAliveEntry(void* self)
{
    static_cast<KveInpHandler*>(self)->KeepAliveLoop();
}

void KveInpHandler::SendControl(uint8_t type, uint16_t seqNum)
{
    VdtpHeader h;
    h.m_Type = type;
    h.m_Length = 0;
    h.m_SeqNum = seqNum;
    m_channel->Send(&h);  // a lost request or keep-alive goes out again next period
}

void KveInpHandler::OnPacket(VdtpHeader* h)
{
    const bool payload = (h->m_Type & VdtpWire::kTypePayload) != 0;
    // Anything but a whole slot would put stale bytes into the stream: take it as lost.
    if (payload && h->m_Length != VdtpWire::kPayloadSize)
        return;
    // An accepted packet proves the link is alive even without payload; one with a wrong payload
    // length has already been left out.
    m_msSincePacket = 0;
    if ((h->m_Type & VdtpWire::kTypeExtended) != 0) {
        const uint16_t bits = h->m_StatusBits;
        m_packetSize = bits & VdtpWire::kStatusPacketSizeMask;
        m_clkDet = (bits & VdtpWire::kStatusClkDet) != 0;
        m_asiLock = (bits & VdtpWire::kStatusAsiLock) != 0;
        m_rateOk = (bits & VdtpWire::kStatusRateOk) != 0;
        m_asiInv = (bits & VdtpWire::kStatusAsiInv) != 0;
        uint32_t status = (bits & VdtpWire::kStatusOverUnderflow) != 0
                              ? VdtpWire::kFlagOverUnderflow : 0u;
        if ((bits & VdtpWire::kStatusDeviceCondition) != 0)
            status |= VdtpWire::kFlagDevice;
        if (h->m_ErrorWord != 0)
            status |= VdtpWire::kFlagDataError;
        // Replaces the whole word, which also drops kFlagNoPacket, while m_latched keeps
        // collecting bits until ClearFlags.
        m_status = status;
        m_latched.fetch_or(status);
        m_tsRate = h->m_TsRate;
        m_auxWord = h->m_AuxWord;
        m_timeRef.Apply(*h);
    }
    if (!m_rxEnabled || !payload || !m_fifo->IsInitialised())
        return;
    uint16_t first = 0;
    int missing = 0;
    // Insert reports a gap as its first number and a count. With first 65534 and missing 3, the
    // cast below wraps and the requests go out for 65534, 65535 and 0.
    m_fifo->Insert(h->m_SeqNum, h->m_RxTime, h->m_Payload, &first, &missing);
    for (int i = 0; i < missing; ++i) {
        // A request is traffic too, so the next keep-alive can wait a full period.
        m_msSinceKeepAlive = 0;
        SendControl(VdtpWire::kTypeRequest, static_cast<uint16_t>(first + i));
    }
}

void KveInpHandler::KeepAliveLoop()
{
    while (!m_keepAliveStop) {
        const uint32_t before = m_clock.Ticks();
        m_clock.Sleep(kInpKeepAliveStepMs);
        if (m_keepAliveStop)
            break;
        // The real time is measured because Sleep may overrun. Unsigned subtraction survives a
        // wrap of the tick counter: from 0xFFFFFFFB to 5 gives 10.
        const int32_t elapsed = static_cast<int32_t>(m_clock.Ticks() - before);
        // fetch_add returns the old value, so elapsed is added again to get the new total. With a
        // timeout of 2000, a total of 2000 still passes and 2010 sets the flag.
        if (m_msSincePacket.fetch_add(elapsed) + elapsed > m_rxTimeoutMs) {
            m_status.fetch_or(VdtpWire::kFlagNoPacket);
            m_latched.fetch_or(VdtpWire::kFlagNoPacket);
        } else {
            m_status.fetch_and(~VdtpWire::kFlagNoPacket);
        }
        if (m_msSinceKeepAlive.fetch_add(elapsed) + elapsed > m_keepAliveMs) {
            m_msSinceKeepAlive = 0;
            SendControl(VdtpWire::kTypeKeepAlive, 0);
        }
    }
}

} // namespace Kvapi
