/*
 * Sends a transport stream from a ring buffer as UDP or RTP datagrams, paced by the device's
 * reference clock. Write fills the ring and moves m_Write, while the worker in Transmit empties it
 * and moves m_Read, so the two sides need no lock, only acquire and release ordering. SetTxControl
 * leads from idle through hold, where the ring exists and accepts data, to send, where the worker
 * runs. Address, mode and FIFO size can change only in idle, but the rate may change while
 * sending.
 */
#include "Channel/Nic/NicOutpChannel.h"

#include <algorithm>
#include <cstring>

#include "Channel/Base/IpTxFormat.h"
#include "Device/Core/Device.h"
#include "Device/Nic/NicHal.h"
#include "Xp/Base/XpAlignedAlloc.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int kNicOutpIdle = 1;
constexpr int kHold = 2;
constexpr int kNicOutpSend = 3;
constexpr int kPacket = 188;
constexpr int kRingAlignment = 4096;
constexpr int kSendTimeoutMs = 500;

} // namespace

NicOutpChannel::NicOutpChannel(int port) : OutpChannel(port) {}

NicOutpChannel::~NicOutpChannel()
{
    if (m_Attached)
        SetTxControl(kNicOutpIdle);
    // Transmit reads the ring, so the thread must have ended before the memory is freed.
    m_Worker.Stop();
    FreeRing();
}

KVAPI_RESULT NicOutpChannel::Attach(Device* device)
{
    if (m_Attached)
        return KVAPI_E_ATTACHED;
    if (const KVAPI_RESULT r = OutpChannel::Attach(device); KvapiFailed(r))
        return r;
    m_Nic = dynamic_cast<INicHal*>(Hal());
    m_RefClkFreq = device->RefClkFreq();
    // The time base counts in whole milliseconds: a clock below 1 kHz cannot carry it.
    if (m_Nic == nullptr || m_RefClkFreq < 1000)
        return KVAPI_E_NOT_SUPPORTED;
    m_TxControl = kNicOutpIdle;
    m_TxMode = 17;
    m_RateBps = 0;
    m_ParsSet = false;
    m_Pars.Clear();
    m_FifoSize = kDefaultFifoSize;
    m_Status = m_Latched = 0;
    m_Attached = true;
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::ClearFlags(int flags)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    // Clears only the latched copy; the current status is left as it is.
    m_Latched &= ~(flags & (KVAPI_TX_FLAG_FIFO_UFL | KVAPI_TX_FLAG_SYNCERR | KVAPI_TX_FLAG_SENDFAIL));
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::GetFlags(int* status, int* latched)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    *status = m_Status;
    *latched = m_Latched;
    return KVAPI_OK;
}

// Adding the ring size keeps the difference positive after a wrap: with size 1000, write 100 and
// read 900 the load is 200. Without a ring the early return avoids a division by zero.
int NicOutpChannel::Load() const
{
    if (m_RingSize == 0)
        return 0;
    const int w = m_Write.load(std::memory_order_acquire);
    const int r = m_Read.load(std::memory_order_acquire);
    return (w - r + m_RingSize) % m_RingSize;
}

// Reports 0 in idle even if the ring still holds old bytes, since these are dropped on leaving
// idle.
KVAPI_RESULT NicOutpChannel::GetFifoLoad(int* bytes)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    *bytes = m_TxControl == kNicOutpIdle ? 0 : Load();
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::GetFifoSize(int* bytes)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    *bytes = m_FifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::GetMaxFifoSize(int* bytes)
{
    *bytes = kMaxFifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::GetDefaultFifoSize(int* bytes)
{
    *bytes = kDefaultFifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::GetTsRateBps(int* bps)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    *bps = m_RateBps;
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::GetTxControl(int* control)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    *control = m_TxControl;
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::GetTxMode(int* mode, int* stuffing)
{
    *mode = m_TxMode;
    *stuffing = 0;
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::SetTsRateBps(int bps)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    if (bps > kMaxRate)
        return KVAPI_E_INVALID_RATE;
    // The worker reads the rate on each pass, so a change takes effect during sending. Zero or
    // less is accepted and pauses the output.
    m_RateBps = bps;
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::SetFifoSize(int bytes)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    if (m_TxControl != kNicOutpIdle)
        return KVAPI_E_NOT_IDLE;
    if (bytes < 1 || bytes > kMaxFifoSize)
        return KVAPI_E_INVALID_SIZE;
    // Only recorded here; AllocateRing applies it the next time the channel leaves idle.
    m_FifoSize = bytes;
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::SetTxMode(int mode, int)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    if (m_TxControl != kNicOutpIdle)
        return KVAPI_E_NOT_IDLE;
    if (mode != 17)
        return KVAPI_E_NOT_SUPPORTED;
    m_TxMode = mode;
    return KVAPI_OK;
}

// Keeps a ring of the right size and merely resets its positions, which discards what was left in
// it. If a new allocation fails, the ring is null and its size 0, so Load gives 0 and Write
// refuses.
KVAPI_RESULT NicOutpChannel::AllocateRing()
{
    if (m_Ring != nullptr && m_RingSize == m_FifoSize) {
        m_Read = m_Write = 0;
        return KVAPI_OK;
    }
    FreeRing();
    m_Ring = static_cast<uint8_t*>(AlignedAlloc(kRingAlignment, size_t(m_FifoSize)));
    if (m_Ring == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    m_RingSize = m_FifoSize;
    m_Read = m_Write = 0;
    return KVAPI_OK;
}

void NicOutpChannel::FreeRing()
{
    if (m_Ring != nullptr)
        AlignedFree(m_Ring);
    m_Ring = nullptr;
    m_RingSize = 0;
}

KVAPI_RESULT NicOutpChannel::SetTxControl(int control)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    if (control != kNicOutpIdle && control != kHold && control != kNicOutpSend)
        return KVAPI_E_INVALID_ARG;
    const int from = m_TxControl;
    if (from == control)
        return KVAPI_OK;
    if (from == kNicOutpSend) {
        // The worker reads the ring: it stops before anything else changes.
        const KVAPI_RESULT r = m_Worker.Stop();
        // The new state is taken even if Stop reports an error, which is then returned. Going to
        // hold keeps the unsent bytes for the next send.
        m_TxControl = control;
        return r;
    }
    if (from == kNicOutpIdle) {
        if (const KVAPI_RESULT r = AllocateRing(); KvapiFailed(r))
            return r;
        m_TxControl = kHold;
        // Send is reached by way of hold. If the worker then fails to start, the channel stays in
        // hold with its ring allocated.
        return control == kNicOutpSend ? SetTxControl(kNicOutpSend) : KVAPI_OK;
    }
    if (control == kNicOutpSend) {
        if (const KVAPI_RESULT r = m_Worker.Start(&ThreadMain, this); KvapiFailed(r))
            return r;
        m_TxControl = kNicOutpSend;
        return KVAPI_OK;
    }
    // Only hold to idle arrives here. The ring stays allocated for reuse.
    m_TxControl = control;
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::Reset(int)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = SetTxControl(kNicOutpIdle); KvapiFailed(r))
        return r;
    m_Status = m_Latched = 0;
    return KVAPI_OK;
}

// Takes the whole block or nothing and does not wait for room, so the caller has to check the load
// first.
KVAPI_RESULT NicOutpChannel::Write(const uint8_t* buffer, int bytes)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    if (m_TxControl == kNicOutpIdle || m_Ring == nullptr)
        return KVAPI_E_IDLE;
    if (bytes < 0 || (buffer == nullptr && bytes > 0))
        return KVAPI_E_INVALID_ARG;
    // Four bytes always stay free, because a completely full ring would have equal positions and
    // look empty. A ring of 1000 bytes holding 200 accepts at most 796.
    if (bytes > m_RingSize - Load() - 4)
        return KVAPI_E_INTERNAL;
    const int w = m_Write.load(std::memory_order_relaxed);
    // Splits the block at the end of the ring: 250 bytes at position 900 of 1000 become 100 there
    // and 150 at the start, and the new position is 150.
    const int first = std::min(bytes, m_RingSize - w);
    std::memcpy(m_Ring + w, buffer, size_t(first));
    std::memcpy(m_Ring, buffer + first, size_t(bytes - first));
    // Published after both copies, so a worker that sees the new position also sees the bytes.
    m_Write.store((w + bytes) % m_RingSize, std::memory_order_release);
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::GetIpPars(IpPars* pars)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    if (m_ParsSet)
        pars->AssignFromFixed(m_Pars);
    else
        pars->Clear();
    return KVAPI_OK;
}

KVAPI_RESULT NicOutpChannel::SetIpPars(const IpPars* pars)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_TxControl != kNicOutpIdle)
        return KVAPI_E_NOT_IDLE;
    // The upper limit matches the datagram array in Transmit, which has room for seven packets.
    const int perIp = pars->m_Pars[KVAPI_IPPAR_NUMTPPERIP];
    if (perIp < 1 || perIp > 7)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = NicCheckIpPars(*pars); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = m_Nic->OpenTxSocket(0, *pars); KvapiFailed(r))
        return r;
    // Stored only after the socket has opened, so a failure keeps the previous parameters.
    m_Pars.AssignFromIpPars(*pars);
    m_ParsSet = true;
    return KVAPI_OK;
}

void NicOutpChannel::ThreadMain(void* self)
{
    static_cast<NicOutpChannel*>(self)->Transmit();
}

void NicOutpChannel::Transmit()
{
    // Read once, as SetIpPars refuses changes outside idle.
    const int perIp = std::clamp(m_Pars.m_Pars[KVAPI_IPPAR_NUMTPPERIP], 1, 7);
    const bool rtp = m_Pars.m_Pars[KVAPI_IPPAR_PROTOCOL] == KVAPI_IP_PROTO_RTP;
    const int header = rtp ? IpTx::kRtp : 0;
    const int payload = perIp * kPacket;
    uint8_t datagram[IpTx::kRtp + 7 * kPacket];
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    const double f = m_RefClkFreq;
    uint32_t reference = 0;
    GetDevice()->GetRefClkCnt(&reference);
    double carry = 0;
    while (!m_Worker.StopRequested()) {
        const int rate = m_RateBps;
        uint32_t now = 0;
        GetDevice()->GetRefClkCnt(&now);
        // Seconds of sending time saved up: the time since the reference plus what earlier
        // datagrams left over. Seven packets are 10528 bits, due every 1 ms at 10528000 bit/s; at
        // 1.3 ms one is sent and 0.3 ms carries over, so late wake-ups do not lower the average
        // rate.
        const double e = double(now - reference) / f + carry;
        // Rate 0 sends nothing: the datagram's time never comes.
        if (rate <= 0 || double(payload) * 8 / rate > e) {
            XpSleep(1);
            continue;
        }
        const double d = double(payload) * 8 / rate;
        // Only this thread moves m_Read, so relaxed order is enough here; the acquire on m_Write
        // pairs with the release in Write.
        const int read = m_Read.load(std::memory_order_relaxed);
        const int load = (m_Write.load(std::memory_order_acquire) - read + m_RingSize) % m_RingSize;
        if (load < payload) {
            SetFlag(KVAPI_TX_FLAG_FIFO_UFL);
            // The waiting time moves into carry, so a long shortage does not run into the wrap of
            // the 32-bit clock. Once data arrives, datagrams follow without pause until the saved
            // time is used up.
            carry = e;
            reference = now;
            XpSleep(1);
            continue;
        }
        ClearStatus(KVAPI_TX_FLAG_FIFO_UFL);
        reference = now;
        carry = e - d;
        if (rtp)
            IpTxWriteRtpHeader(datagram, IpTx::kPtTs, sequence, timestamp, 0);
        const int first = std::min(payload, m_RingSize - read);
        std::memcpy(datagram + header, m_Ring + read, size_t(first));
        std::memcpy(datagram + header + first, m_Ring, size_t(payload - first));
        // Moved only after the copy, because Write may reuse the space at once.
        m_Read.store((read + payload) % m_RingSize, std::memory_order_release);
        // Checks the sync byte of the first packet only. The datagram is dropped and its time is
        // spent, but the RTP sequence number does not advance, so the receiver sees no gap in the
        // numbers.
        if (datagram[header] != 0x47) {
            SetFlag(KVAPI_TX_FLAG_SYNCERR);
            continue;
        }
        ClearStatus(KVAPI_TX_FLAG_SYNCERR);
        sequence++;
        // RTP time runs at 90 kHz: 10528 bits at 10528000 bit/s add 90 ticks.
        timestamp += uint32_t(int64_t(90000.0 * payload * 8 / rate));
        // A failed send is flagged and not repeated; the loop goes on with the next datagram.
        if (KvapiFailed(m_Nic->Send(datagram, header + payload, kSendTimeoutMs)))
            SetFlag(KVAPI_TX_FLAG_SENDFAIL);
        else
            ClearStatus(KVAPI_TX_FLAG_SENDFAIL);
    }
}

} // namespace Kvapi
