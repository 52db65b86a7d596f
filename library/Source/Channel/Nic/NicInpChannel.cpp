/*
 * Turns datagrams from a network adapter into a byte stream that callers read at their own pace.
 * Pool buffers circulate: the worker thread in Receive takes one from m_Free, formats a datagram
 * into it and queues it in m_Filled, and Read copies the bytes out and puts the buffer back in
 * m_Free. m_Lock guards both queues and the given-back bytes, while counters and status values
 * cross threads as atomics. The expected order is Attach, SetIpPars, SetRxControl, then Read;
 * address and mode can change only while reception is idle.
 */
#include "Channel/Nic/NicInpChannel.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Common/IpNetwork.h"
#include "Device/Core/Device.h"
#include "Device/Nic/NicHal.h"
#include "Proxy/Core/CritSecAutoLock.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Net/IpAddress.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "KvChannelCodes.h"

namespace Kvapi {

namespace {

constexpr int kNicInpTimeStampBit = 1 << 24;
constexpr int kReceiveTimeoutMs = 100;
constexpr int kWindowMs = 100;
// Windows last at least 100 ms, so the rate averages over roughly the last second.
constexpr size_t kMaxWindows = 10;

bool IsMulticast(const IpPars& p)
{
    return (p.Flags() & IpParsFixed::FlagIpv6) != 0 ? IpIsMulticastV6(p.m_Ip)
                                                     : IpIsMulticastV4(p.m_Ip);
}

// Buffer b lies later than a in 16-bit wrap-around order.
bool Later(uint16_t b, uint16_t a)
{
    // The unsigned difference handles the wrap: for b = 2 and a = 65534 it is 65532, so b is
    // later. Equal numbers give 0, so duplicates stay in order of arrival.
    return uint16_t(a - b) >= 0x7FFF;
}

} // namespace

// Has no check for a full queue. The array has one slot more than the pool has buffers, so m_Write
// cannot catch up with m_Read as long as a buffer sits in a queue only once.
void NicInpChannel::Queue::Push(Buffer* b)
{
    m_Slots[size_t(m_Write)] = b;
    m_Write = (m_Write + 1) % kSlots;
}

NicInpChannel::Buffer* NicInpChannel::Queue::Pop()
{
    if (Empty())
        return nullptr;
    Buffer* b = m_Slots[size_t(m_Read)];
    m_Read = (m_Read + 1) % kSlots;
    return b;
}

NicInpChannel::NicInpChannel(int port) : InpChannel(port) {}

NicInpChannel::~NicInpChannel()
{
    // The worker uses the lock and the pool, so it has to end before either goes away.
    m_Worker.Stop();
    if (m_Lock != nullptr) {
        m_Lock->Close();
        m_Lock.reset();
    }
}

KVAPI_RESULT NicInpChannel::Attach(Device* device, bool exclusive)
{
    if (m_Attached)
        return KVAPI_E_ATTACHED;
    if (!exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    if (const KVAPI_RESULT r = InpChannel::Attach(device, true); KvapiFailed(r))
        return r;
    // The cast gives null when the device's hardware layer is not a network adapter, and the
    // channel is then refused below.
    m_Nic = dynamic_cast<INicHal*>(Hal());
    m_RefClkFreq = device->RefClkFreq();
    // The time base counts in whole milliseconds: a clock below 1 kHz cannot carry it.
    if (m_Nic == nullptr || m_RefClkFreq < 1000)
        return KVAPI_E_NOT_SUPPORTED;
    m_Pool.reset(new (std::nothrow) Buffer[kPoolBuffers]());
    m_Free.reset(new (std::nothrow) Queue);
    m_Filled.reset(new (std::nothrow) Queue);
    if (m_Pool == nullptr || m_Free == nullptr || m_Filled == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    try {
        // GiveBack cannot report a failure, so its memory is claimed here, where an error can
        // still be returned.
        m_Returned.reserve(kMaxRead);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    m_Lock = Xp::Instance().CreateCritSec();
    if (m_Lock == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r = m_Lock->Create(); KvapiFailed(r))
        return r;
    // Needs the pool, both queues and the created lock, so it comes after all of them.
    EmptyQueues();
    m_RxControl = KVAPI_RXCTRL_IDLE;
    m_RxMode = 19;
    m_RateBps = 0;
    m_Flowing = false;
    m_SizeCode = 0;
    m_Kind = 2;
    m_ParsSet = false;
    // Set last, so after an early return the methods that check it still answer
    // KVAPI_E_NOT_ATTACHED.
    m_Attached = true;
    return KVAPI_OK;
}

KVAPI_RESULT NicInpChannel::CheckReadSize(const void*, int bytes)
{
    return bytes < 0 ? KVAPI_E_INVALID_SIZE : KVAPI_OK;
}

KVAPI_RESULT NicInpChannel::ClearFlags(int flags)
{
    // Other bits are ignored. If the pool is still full, the worker raises both flags again on its
    // next pass.
    if (flags & 2)
        m_Overflow = m_OverflowLatched = false;
    return KVAPI_OK;
}

// The status follows the present state of the pool; the latched flag stays until ClearFlags or
// Reset.
KVAPI_RESULT NicInpChannel::GetFlags(int* status, int* latched)
{
    *status = m_Overflow ? 2 : 0;
    *latched = m_OverflowLatched ? 2 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT NicInpChannel::GetFifoLoad(int* bytes)
{
    *bytes = m_Load;
    return KVAPI_OK;
}

KVAPI_RESULT NicInpChannel::GetMaxFifoSize(int* bytes)
{
    *bytes = kMaxFifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT NicInpChannel::GetRxControl(int* control)
{
    *control = m_RxControl;
    return KVAPI_OK;
}

KVAPI_RESULT NicInpChannel::GetRxMode(int* mode)
{
    *mode = m_RxMode;
    return KVAPI_OK;
}

KVAPI_RESULT NicInpChannel::GetStatus(int* packetSize, int* invalid, int* clock, int* lock,
                                      int* rateOk, int* inversion)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    *packetSize = m_SizeCode;
    *invalid = *lock = *inversion = -1;
    *clock = m_Flowing ? 1 : 0;
    *rateOk = m_RateBps > 9999 ? 1 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT NicInpChannel::GetTsRateBps(int* bps)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    *bps = m_RateBps;
    return KVAPI_OK;
}

// Delivers all the bytes asked for or returns an error. The waiting conditions are checked only
// while bytes are short, so data left in the pool can still be read after reception has stopped.
KVAPI_RESULT NicInpChannel::Read(uint8_t* buffer, int bytes)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    if (bytes > kMaxRead)
        return KVAPI_E_BUF_TOO_LARGE;
    if (bytes < 0 || (buffer == nullptr && bytes > 0))
        return KVAPI_E_INVALID_ARG;
    // The pool holds 2827 datagrams, fewer bytes than a read may ask for: once it is full
    // its bytes are taken, which frees it for the rest.
    for (int done = 0; done < bytes;) {
        // Datagrams of seven 188-byte packets fill the pool at 2827 * 1316 = 3720332 bytes, below
        // the 4194048 that kMaxRead allows. Without the FifoFull exit a larger read would wait
        // forever.
        while (m_Load < bytes - done && !FifoFull()) {
            KVAPI_RESULT end = KVAPI_OK;
            if (m_Detaching != nullptr && m_Detaching->load())
                end = KVAPI_E_CANCELLED;
            else if (m_RxControl == KVAPI_RXCTRL_IDLE)
                end = KVAPI_E_IDLE;
            if (end != KVAPI_OK) {
                GiveBack(buffer, done);  // an unfinished read loses nothing
                return end;
            }
            // Polls without holding the lock, so the worker can go on filling.
            XpSleep(5);
        }
        done += Take(buffer + done, bytes - done);
    }
    return KVAPI_OK;
}

void NicInpChannel::GiveBack(const uint8_t* bytes, int count)
{
    if (count <= 0 || !m_Attached)
        return;
    CritSecAutoLock lock(m_Lock.get());
    // Drops the part already read again, so the bytes given back now go directly in front of the
    // unread rest and the stream order holds.
    m_Returned.erase(m_Returned.begin(), m_Returned.begin() + std::ptrdiff_t(m_ReturnedAt));
    m_ReturnedAt = 0;
    try {
        m_Returned.insert(m_Returned.begin(), bytes, bytes + count);
    } catch (const std::bad_alloc&) {
        return;  // reserved at attach for a whole read; only a second give-back can get here
    }
    // Take subtracted these bytes when it handed them out, so they count as load again.
    m_Load += count;
}

bool NicInpChannel::FifoFull()
{
    // A stopped pool fills no further: taking it would only lose it to a read that cannot
    // complete.
    if (!m_Attached || m_RxControl == KVAPI_RXCTRL_IDLE)
        return false;
    CritSecAutoLock lock(m_Lock.get());
    return m_Free->Empty();
}

// Serves given-back bytes first because they are older than anything in m_Filled. May return less
// than asked when the queue runs dry.
int NicInpChannel::Take(uint8_t* out, int bytes)
{
    CritSecAutoLock lock(m_Lock.get());
    int taken = 0;
    if (m_ReturnedAt < m_Returned.size()) {
        const int n = int(std::min(size_t(bytes), m_Returned.size() - m_ReturnedAt));
        std::memcpy(out, m_Returned.data() + m_ReturnedAt, size_t(n));
        m_ReturnedAt += size_t(n);
        taken = n;
        m_Load -= n;
        if (m_ReturnedAt == m_Returned.size()) {
            m_Returned.clear();
            m_ReturnedAt = 0;
        }
    }
    while (taken < bytes && !m_Filled->Empty()) {
        // Only looks at the front buffer; it leaves the queue once it is used up, so a partly read
        // one keeps its place.
        Buffer* b = m_Filled->At(0);
        const int n = std::min(bytes - taken, b->m_Length);
        std::memcpy(out + taken, b->m_Data, size_t(n));
        taken += n;
        m_Load -= n;
        if (n == b->m_Length) {
            m_Free->Push(m_Filled->Pop());
        } else {
            // Taking 1000 of 1316 bytes moves the last 316 to the start and sets m_Length to 316
            // and m_Consumed to 1000. A nonzero m_Consumed also stops Receive from sorting another
            // buffer in front of this one.
            std::memmove(b->m_Data, b->m_Data + n, size_t(b->m_Length - n));
            b->m_Length -= n;
            b->m_Consumed += n;
        }
    }
    return taken;
}

// Rebuilds the free queue from the whole pool. The worker must not be running: a buffer it still
// held would end up in circulation twice.
void NicInpChannel::EmptyQueues()
{
    CritSecAutoLock lock(m_Lock.get());
    m_Free->Reset();
    m_Filled->Reset();
    for (int i = 0; i < kPoolBuffers; i++)
        m_Free->Push(&m_Pool[size_t(i)]);
    m_Returned.clear();
    m_ReturnedAt = 0;
    m_Load = 0;
}

KVAPI_RESULT NicInpChannel::Reset(int)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    // Stops the worker before the queues are rebuilt. On an idle channel this succeeds even
    // without IP parameters, because SetRxControl compares the state before it checks them.
    if (const KVAPI_RESULT r = SetRxControl(KVAPI_RXCTRL_IDLE); KvapiFailed(r))
        return r;
    EmptyQueues();
    m_Overflow = m_OverflowLatched = false;
    return KVAPI_OK;
}

KVAPI_RESULT NicInpChannel::SetRxControl(int control)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    if (control == m_RxControl)
        return KVAPI_OK;
    if (!m_ParsSet)
        return KVAPI_E_NO_IPPARS;
    if (m_RxControl == KVAPI_RXCTRL_IDLE && control == 1) {
        if (const KVAPI_RESULT r = m_Worker.Start(&ThreadMain, this); KvapiFailed(r))
            return r;
        // Changes only after the thread has started, so a failed start leaves the channel idle.
        m_RxControl = KVAPI_RXCTRL_RCV;
    } else if (m_RxControl == KVAPI_RXCTRL_RCV && control == 0) {
        // Idle first: a Read waiting on another thread ends at once.
        m_RxControl = KVAPI_RXCTRL_IDLE;
        return m_Worker.Stop();
    }
    return KVAPI_OK;
}

KVAPI_RESULT NicInpChannel::SetRxMode(int mode)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    // The worker copies the mode once when it starts, so a change during reception would not reach
    // it.
    if (m_RxControl != KVAPI_RXCTRL_IDLE)
        return KVAPI_E_NOT_IDLE;
    // The low five bits choose the packet format and bit 24 adds the time stamp; a mode with any
    // other bit set is refused.
    const int m = mode & 0x1F;
    if ((mode & ~(0x1F | kNicInpTimeStampBit)) != 0
        || (m != 17 && m != 18 && m != 19 && m != KVAPI_RXMODE_STRAW && m != 25))
        return KVAPI_E_NOT_SUPPORTED;
    m_RxMode = mode;
    return KVAPI_OK;
}

KVAPI_RESULT NicInpChannel::GetIpPars(IpPars* pars)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    if (m_ParsSet)
        *pars = m_Pars;
    else
        pars->Clear();
    return KVAPI_OK;
}

KVAPI_RESULT NicInpChannel::SetIpPars(const IpPars* pars)
{
    if (const KVAPI_RESULT r = Attached(); KvapiFailed(r))
        return r;
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_RxControl != KVAPI_RXCTRL_IDLE)
        return KVAPI_E_NOT_IDLE;
    if (const KVAPI_RESULT r = NicCheckIpPars(*pars); KvapiFailed(r))
        return r;
    if ((pars->Flags() & IpParsFixed::FlagIpv6) != 0 && !NwIsIpv6Supported())
        return KVAPI_E_IPV6_NOT_SUPPORTED;
    // Leaves the old group while its parameters are still known. Clearing m_ParsSet here means
    // that a failure further down leaves the channel without parameters, and SetRxControl then
    // refuses to start.
    if (m_ParsSet) {
        m_Nic->LeaveMulticast(m_Pars);
        m_ParsSet = false;
    }
    if (const KVAPI_RESULT r = Hal()->IpRxSetIpPars(0, *pars); KvapiFailed(r))
        return r;
    if (IsMulticast(*pars)) {
        if (const KVAPI_RESULT r = m_Nic->JoinMulticast(*pars); KvapiFailed(r))
            return r;
    }
    m_Pars = *pars;
    m_ParsSet = true;
    return KVAPI_OK;
}

// The counter has 32 bits and wraps; callers subtract two readings as uint32_t, which stays right
// across one wrap.
uint32_t NicInpChannel::Ticks() const
{
    uint32_t now = 0;
    GetDevice()->GetRefClkCnt(&now);
    return now;
}

void NicInpChannel::ThreadMain(void* self)
{
    static_cast<NicInpChannel*>(self)->Receive();
}

// Closes the current window once 100 ms have passed and recomputes the rate from the windows kept.
// Ten windows of 125000 bytes over 1000 ms give 1250000 * 8 * 1000 / 1000 = 10000000 bit/s.
void NicInpChannel::Measure(uint32_t now)
{
    // At least 1, because Attach refuses clocks below 1 kHz; the divisions below depend on that.
    const uint32_t ticksPerMs = uint32_t(m_RefClkFreq / 1000);
    if ((now - m_Window.m_Start) / ticksPerMs < kWindowMs)
        return;
    m_Window.m_End = now;
    m_Windows.push_back(m_Window);
    if (m_Windows.size() > kMaxWindows)
        m_Windows.pop_front();
    int64_t bytes = 0;
    for (const Window& w : m_Windows)
        bytes += w.m_Bytes;
    // A single window is not trusted for a rate, so the rate stays 0 for about the first 200 ms.
    if (m_Windows.size() >= 2) {
        const int64_t ms = (m_Windows.back().m_End - m_Windows.front().m_Start) / ticksPerMs;
        if (ms > 0) {
            int64_t rate = bytes * 8 * 1000 / ms;
            // For 204-byte packets the rate is given as if they had 188 bytes: 10200000 bit/s
            // becomes 9400000. The raw mode keeps the full figure.
            if (m_SizeCode == 3 && (m_Mode & 0x1F) != KVAPI_RXMODE_STRAW)
                rate = rate * 188 / 204;
            m_RateBps = int(std::min<int64_t>(rate, INT32_MAX));
        }
    }
    m_Flowing = bytes > 0;
    // Starts where the last window ended, so no time falls between two windows.
    m_Window = Window{now, now, 0};
}

NicInpChannel::Formatted NicInpChannel::FormatDatagram(const uint8_t* d, int length, int mode,
                                                      uint32_t timeStamp, uint16_t* packetCount,
                                                      uint8_t* out)
{
    const auto wholePackets = [](int bytes) {
        return bytes > 0 && (bytes % 188 == 0 || bytes % 204 == 0);
    };
    Formatted f;
    int offset = NicRtp::PayloadOffset(d, length);
    f.m_Kind = 1;
    // RTP is accepted only if whole packets follow its header. Otherwise the entire datagram is
    // tried as plain UDP, and it is invalid if that does not divide evenly either.
    if (offset < 0 || !wholePackets(length - offset)) {
        offset = 0;
        f.m_Kind = wholePackets(length) ? 0 : 2;
    }
    if (f.m_Kind == 2)
        return f;
    if (f.m_Kind == 1)
        f.m_Sequence = NicRtp::Sequence(d);
    const int payload = length - offset;
    // The smallest length that both sizes divide is 9588, far above the 1484 bytes Receive
    // accepts, so the choice is unambiguous there.
    const int h = payload % 188 != 0 ? 204 : 188;
    const int n = payload / h;
    f.m_PacketSize = h;

    const int m = mode & 0x1F;
    const int stamp = (mode & kNicInpTimeStampBit) ? 4 : 0;
    const int body = m == 17 ? 188 : m == 18 ? 204 : m == 25 ? 208 : h;
    // Whatever the datagram holds, the buffer is never written past its end.
    if (n * (stamp + body) > kBufferData)
        return f;
    uint8_t* at = out;
    for (int i = 0; i < n; i++) {
        const uint8_t* packet = d + offset + i * h;
        // Written low byte first, with the same value for every packet of the datagram.
        if (stamp != 0) {
            for (int k = 0; k < 4; k++)
                at[k] = uint8_t(timeStamp >> (8 * k));
            at += 4;
        }
        // Cut to 188 or filled to 204; the trailer of mode 25 follows the 204 bytes.
        const int copy = std::min(h, body);
        std::memcpy(at, packet, size_t(copy));
        // A 188-byte packet gets 16 zero bytes to reach 204. The limit of 204 leaves the last four
        // bytes of mode 25 to the trailer.
        if (body > copy)
            std::memset(at + copy, 0, size_t(std::min(body, 204) - copy));
        if (m == 25) {
            at[204] = 0x58;
            at[205] = uint8_t(h);
            // The count is stored low byte first, runs on across datagrams and wraps to 0 after
            // 65535.
            at[206] = uint8_t(*packetCount);
            at[207] = uint8_t(*packetCount >> 8);
            ++*packetCount;
        }
        at += body;
    }
    f.m_Packets = n;
    f.m_Bytes = int(at - out);
    return f;
}

int NicInpChannel::Fill(Buffer* b, const uint8_t* d, int length, uint32_t timeStamp)
{
    const Formatted f = FormatDatagram(d, length, m_Mode, timeStamp, &m_PacketCount, b->m_Data);
    m_Kind = f.m_Kind;
    // An invalid datagram leaves the last known packet size in place.
    if (f.m_Kind != 2)
        m_SizeCode = f.m_PacketSize == 204 ? 3 : 2;
    if (f.m_Packets == 0)
        return 0;
    b->m_Length = f.m_Bytes;
    b->m_Consumed = 0;
    b->m_TimeStamp = timeStamp;
    b->m_Kind = f.m_Kind;
    // Plain UDP carries no sequence number, so a local count takes its place; Receive does not
    // sort such buffers.
    b->m_Sequence = f.m_Kind == 1 ? f.m_Sequence : m_UdpCount;
    if (f.m_Kind == 0)
        m_UdpCount++;
    // Counts the packets as they arrived, so time stamps, cutting and filling do not change the
    // measured rate.
    m_Window.m_Bytes += int64_t(f.m_PacketSize) * f.m_Packets;
    return f.m_Packets;
}

void NicInpChannel::Receive()
{
    uint32_t now = Ticks();
    m_Windows.clear();
    m_Window = Window{now, now, 0};
    m_TimeStamp = 0;
    m_UdpCount = 0;
    m_PacketCount = 0;
    // Fixed for the whole run, so all datagrams of one run share a format.
    m_Mode = m_RxMode;
    uint8_t datagram[kBufferData];
    Buffer* held = nullptr;
    while (!m_Worker.StopRequested()) {
        now = Ticks();
        // Runs on every pass, also after a timeout, so the rate falls to 0 when the datagrams
        // stop.
        Measure(now);
        // A buffer survives timeouts and dropped datagrams and is reused; a new one is fetched
        // only after the last was queued.
        if (held == nullptr) {
            CritSecAutoLock lock(m_Lock.get());
            held = m_Free->Pop();
        }
        if (held == nullptr) {
            // A full pool leaves the datagrams in the socket until Read makes room.
            m_Overflow = m_OverflowLatched = true;
            XpSleep(1);
            continue;
        }
        m_Overflow = false;
        int length = 0;
        // The timeout bounds how long a stop request can go unnoticed on a silent network.
        const KVAPI_RESULT r = m_Nic->Receive(datagram, kBufferData, &length, kReceiveTimeoutMs);
        if (r == KVAPI_E_TIMEOUT || (KvapiSucceeded(r) && length == 0))
            continue;
        if (KvapiFailed(r)) {
            XpSleep(1);
            continue;
        }
        // Until a rate is known, the time stamp is the arrival time.
        if (m_RateBps < 1)
            m_TimeStamp = Ticks();
        const int packets = Fill(held, datagram, length, m_TimeStamp);
        if (packets == 0)
            continue;
        // Advances by the nominal duration of the packets, 1504 bits each, so uneven arrival does
        // not show in the stamps. With a 27 MHz clock, 7 packets at 15040000 bit/s add 18900
        // ticks, or 0.7 ms.
        if (const int rate = m_RateBps; rate >= 1)
            m_TimeStamp += uint32_t(int64_t(m_RefClkFreq) * packets * 1504 / rate);
        {
            CritSecAutoLock lock(m_Lock.get());
            m_Filled->Push(held);
            if (held->m_Kind == 1) {
                // Back past every later sequence number, but never in front of a buffer
                // Read has started on: its rest must stay whole.
                for (int i = m_Filled->Size() - 1; i > 0; i--) {
                    Buffer*& before = m_Filled->At(i - 1);
                    if (before->m_Consumed != 0 || !Later(before->m_Sequence, held->m_Sequence))
                        break;
                    std::swap(before, m_Filled->At(i));
                }
            }
            m_Load += held->m_Length;
        }
        held = nullptr;
    }
    // Returns the unused buffer; otherwise the pool would shrink by one with such a stop.
    if (held != nullptr) {
        CritSecAutoLock lock(m_Lock.get());
        m_Free->Push(held);
    }
}

} // namespace Kvapi
