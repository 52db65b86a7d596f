/*
 * Runs the UDP endpoint of one data path: it converts packets between wire bytes and VdtpHeader,
 * receives on its own thread and sends for its callers. Open prepares and connects the socket,
 * Start launches ReceiveLoop, which hands each well-formed packet to the callback, and Close ends
 * the loop; Send is refused before Start and after Close. The send lock guards the send counter
 * and the socket's blocking mode, and atomic flags tie the receive thread to Close. VdtpTimeRef
 * does not depend on the channel and corrects a packet's receive time.
 */
#include "Network/VdtpChannel.h"

#include <cstring>

#include "Network/VdtpWire.h"
#include "Xp/Threads/IXpMutex.h"
#include "Xp/Net/IXpSocket.h"
#include "Xp/Threads/IXpThread.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

constexpr int kVdtpRxBufferBytes = 1048576;
constexpr int kVdtpTxBufferBytes = 32768;
constexpr int kVdtpRxTimeoutMs = 500;
// The receive thread waits in shorter steps, so that Close can join it before the socket
// goes: closing a descriptor under a thread that waits on it would race with its reuse.
constexpr int kVdtpRxWaitStepMs = 100;
constexpr int kVdtpTxTimeoutMs = 500;
// Every eighth send waits in blocking mode until the socket has taken the datagram.
constexpr int kVdtpBlockingEvery = 8;

uint16_t VdtpGetBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The 16-bit status and error words travel low byte first, unlike the other multi-byte fields of
// the header.
uint16_t VdtpGetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
uint32_t VdtpGetBe32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void VdtpPutBe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void VdtpPutLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void VdtpPutBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace

// Predicts when the packet should have arrived from the device time since the reference packet.
// With a reference at 1000 ms and a stamp 5400000 ticks later, 1100 is expected: arrival at 1130
// is 30 late and is set back to 1100, while arrival at 1095 is early and becomes the new
// reference. The reference thus follows the packets with the least network delay.
void VdtpTimeRef::Apply(VdtpHeader& h)
{
    // The signed difference survives the wrap of the 32-bit stamp, as long as the two packets are
    // less than about 39 seconds apart.
    const int32_t delta = static_cast<int32_t>(h.m_TimeStamp - m_TimeStamp);
    // 54 MHz ticks to ms, rounded; the 1/2048 term corrects the device clock's rate.
    const int32_t elapsed = static_cast<int32_t>(
        (int64_t{delta} + delta / 2048 + 27000) / 54000);
    const int32_t expected = static_cast<int32_t>(static_cast<uint32_t>(m_RxTime)
                                                  + static_cast<uint32_t>(elapsed));
    const int32_t late = static_cast<int32_t>(static_cast<uint32_t>(h.m_RxTime)
                                              - static_cast<uint32_t>(expected));
    // The unsigned comparison tests both limits at once: a value outside -99 to 99 starts a new
    // reference and leaves the packet's time as it is.
    if (static_cast<uint32_t>(late) + 99u > 198u || m_FirstPacket) {
        m_TimeStamp = h.m_TimeStamp;
        m_RxTime = h.m_RxTime;
        m_FirstPacket = false;
    } else if (late > 0) {
        h.m_RxTime = expected;
    } else {
        m_TimeStamp = h.m_TimeStamp;
        m_RxTime = h.m_RxTime;
    }
}

VdtpChannel::VdtpChannel(IXpSocket* socket, IVdtpClock& clock)
    : m_socket(socket != nullptr ? std::unique_ptr<IXpSocket>(socket) : Xp::Instance().CreateSocket()),
      m_clock(clock),
      m_thread(Xp::Instance().CreateThread()),
      m_sendLock(Xp::Instance().CreateMutex())
{
    m_sendLock->Create();
}

VdtpChannel::~VdtpChannel()
{
    // The receive thread has to be gone before the socket and the thread object are destroyed.
    // Close does nothing on a channel that was never started, so the socket is closed here as
    // well.
    Close();
    m_socket->Close();
    m_socket.reset();
    m_thread.reset();
    m_sendLock->Close();
    m_sendLock.reset();
}

// The record counts only with KVAPI_OK, since fields are filled before the last check. The payload
// pointer leads into data, so it lasts no longer than that buffer; m_RxTime is left to the caller.
KVAPI_RESULT VdtpChannel::ParseHeader(const uint8_t* data, int length, VdtpHeader* h)
{
    if (data == nullptr || h == nullptr || length < VdtpWire::kBasicHeaderSize)
        return KVAPI_E_ATTACHED;
    h->m_Type = static_cast<uint16_t>(data[0] | (data[1] & 1) << 8);
    // The length has 11 bits: bytes 0x05 0x24 give 1316. The upper five bits of byte 2 are
    // ignored.
    h->m_Length = static_cast<uint16_t>((data[2] & 7) << 8 | data[3]);
    h->m_SeqNum = VdtpGetBe16(data + 4);
    int headerSize = VdtpWire::kBasicHeaderSize;
    if ((data[0] & VdtpWire::kTypeExtended) != 0) {
        if (length < VdtpWire::kExtendedHeaderSize)
            return KVAPI_E_ATTACHED;
        h->m_TimeStamp = VdtpGetBe32(data + 8);
        h->m_FifoLoad = static_cast<int32_t>(VdtpGetBe32(data + 12));
        h->m_StatusBits = VdtpGetLe16(data + 16);
        h->m_ErrorWord = VdtpGetLe16(data + 18);
        h->m_TsRate = static_cast<int32_t>(VdtpGetBe32(data + 20));
        h->m_AuxWord = VdtpGetBe32(data + 24);
        headerSize = VdtpWire::kExtendedHeaderSize;
    } else {
        // A basic header lacks these fields, so they are zeroed rather than left with values from
        // an earlier packet.
        h->m_TimeStamp = 0;
        h->m_FifoLoad = 0;
        h->m_StatusBits = 0;
        h->m_ErrorWord = 0;
        h->m_TsRate = 0;
        h->m_AuxWord = 0;
    }
    h->m_Payload = (data[0] & VdtpWire::kTypePayload) != 0 ? data + headerSize : nullptr;
    // Keep-alives and requests must carry length 0 and nothing behind the header too.
    if (h->m_Length != length - headerSize)
        return KVAPI_E_ATTACHED;
    return KVAPI_OK;
}

KVAPI_RESULT VdtpChannel::BuildPacket(const VdtpHeader* h, uint8_t* buffer, int capacity,
                                      int* size)
{
    // The size is cleared first, so a failed build reports 0 bytes.
    if (size != nullptr)
        *size = 0;
    if (h == nullptr || buffer == nullptr || size == nullptr
        || capacity < VdtpWire::kBasicHeaderSize)
        return KVAPI_E_ATTACHED;
    buffer[0] = static_cast<uint8_t>(h->m_Type);
    buffer[1] = static_cast<uint8_t>(h->m_Type >> 8);
    VdtpPutBe16(buffer + 2, h->m_Length & VdtpWire::kLengthMask);
    VdtpPutBe16(buffer + 4, h->m_SeqNum);
    buffer[6] = 0;
    buffer[7] = 0;
    int headerSize = VdtpWire::kBasicHeaderSize;
    if ((h->m_Type & VdtpWire::kTypeExtended) != 0) {
        if (capacity < VdtpWire::kExtendedHeaderSize)
            return KVAPI_E_ATTACHED;
        VdtpPutBe32(buffer + 8, h->m_TimeStamp);
        VdtpPutBe32(buffer + 12, static_cast<uint32_t>(h->m_FifoLoad));
        VdtpPutLe16(buffer + 16, h->m_StatusBits);
        VdtpPutLe16(buffer + 18, h->m_ErrorWord);
        VdtpPutBe32(buffer + 20, static_cast<uint32_t>(h->m_TsRate));
        VdtpPutBe32(buffer + 24, h->m_AuxWord);
        headerSize = VdtpWire::kExtendedHeaderSize;
    }
    int total = headerSize;
    // Without the payload bit only the header is written. Its m_Length must then be 0, or
    // ParseHeader would reject the packet.
    if ((h->m_Type & VdtpWire::kTypePayload) != 0) {
        if (h->m_Length > capacity - headerSize || h->m_Payload == nullptr)
            return KVAPI_E_ATTACHED;
        std::memcpy(buffer + headerSize, h->m_Payload, h->m_Length);
        total += h->m_Length;
    }
    *size = total;
    return KVAPI_OK;
}

KVAPI_RESULT VdtpChannel::Open(const uint8_t* deviceIp, int devicePort, uint8_t* localIp,
                               int* localPort, PacketCallback callback, void* context)
{
    if (m_running || callback == nullptr || deviceIp == nullptr)
        return KVAPI_E_INTERNAL;
    if (auto r = m_socket->CreateUdp(false); r != KVAPI_OK)
        return r;
    KVAPI_RESULT r = m_socket->SetReceiveBuffer(kVdtpRxBufferBytes);
    if (r == KVAPI_OK)
        r = m_socket->SetSendBuffer(kVdtpTxBufferBytes);
    if (r == KVAPI_OK)
        r = m_socket->SetReceiveTimeoutMs(kVdtpRxTimeoutMs);
    // Connecting a UDP socket limits reception to this peer and fixes the local address, so
    // LocalAddress is asked only afterwards.
    if (r == KVAPI_OK)
        r = m_socket->ConnectTo(
            XpSockAddr::Ip(false, deviceIp, static_cast<uint16_t>(devicePort)));
    XpSockAddr local;
    if (r == KVAPI_OK)
        r = m_socket->LocalAddress(&local);
    if (r == KVAPI_OK)
        r = m_socket->SetBlocking(false);
    if (r != KVAPI_OK) {
        m_socket->Close();
        return r;
    }
    if (localIp != nullptr && !local.CopyV4(localIp))
        std::memset(localIp, 0, 4);
    if (localPort != nullptr)
        *localPort = local.Port();
    // The callback is stored before Start, as the receive thread reads it without a lock.
    m_callback = callback;
    m_context = context;
    m_connected = true;
    m_sendCount = 0;
    return KVAPI_OK;
}

KVAPI_RESULT VdtpChannel::Start()
{
    // The flag is cleared before the thread starts; left set by an earlier Close, it would end the
    // loop at once. If the thread does not start, the socket is closed and Open is needed again.
    m_stop = false;
    if (m_thread->Start(&VdtpChannel::ReceiveEntry, this) != KVAPI_OK) {
        m_socket->Close();
        return KVAPI_E_INTERNAL;
    }
    m_running = true;
    return KVAPI_OK;
}

void VdtpChannel::ReceiveEntry(void* self)
{
    static_cast<VdtpChannel*>(self)->ReceiveLoop();
}

void VdtpChannel::ReceiveLoop()
{
    m_thread->SetPriority(3);  // raised priority needs privileges; without them it runs normal
    uint8_t buffer[VdtpWire::kMaxPacketSize];
    while (!m_stop) {
        uint32_t length = sizeof buffer;
        const KVAPI_RESULT r = m_socket->ReceiveTimeout(buffer, &length, 0, kVdtpRxWaitStepMs);
        // A stop request that came during the wait must not lead to another callback.
        if (m_stop)
            break;
        if (r != KVAPI_OK) {
            // The pause keeps a socket that fails at once from turning this loop into a busy one.
            m_clock.Sleep(1);
            continue;
        }
        if (length == 0 || m_callback == nullptr)
            continue;
        VdtpHeader h;
        h.m_RxTime = static_cast<int32_t>(m_clock.Ticks());
        // The callback runs on this thread and the header points into the buffer, which the next
        // receive overwrites. It must not call Close, which would wait for its own thread.
        if (length > 7 && ParseHeader(buffer, static_cast<int>(length), &h) == KVAPI_OK)
            m_callback(m_context, &h);
    }
}

KVAPI_RESULT VdtpChannel::Send(const VdtpHeader* h)
{
    if (!m_running)
        return KVAPI_E_INTERNAL;
    uint8_t buffer[VdtpWire::kMaxPacketSize];
    int size = 0;
    if (auto r = BuildPacket(h, buffer, sizeof buffer, &size); r != KVAPI_OK)
        return r;
    // The packet is built before the lock is taken, so callers wait for each other only at the
    // socket. Counter and blocking mode change together under the lock: seven sends go out
    // non-blocking, the eighth blocking, and the count starts again.
    m_sendLock->Lock();
    const bool blocking = ++m_sendCount >= kVdtpBlockingEvery;
    KVAPI_RESULT outcome = blocking ? m_socket->SetBlocking(true) : KVAPI_OK;
    if (outcome == KVAPI_OK) {
        outcome = m_connected ? m_socket->SendTimeout(buffer, static_cast<uint32_t>(size), 0,
                                                      kVdtpTxTimeoutMs)
                              : KVAPI_E_COMMUNICATION;
    }
    if (blocking) {
        m_sendCount = 0;
        // The socket goes back to non-blocking even after a failed send; if that fails, the call
        // reports an error although the datagram may have gone out.
        if (m_socket->SetBlocking(false) != KVAPI_OK)
            outcome = KVAPI_E_COMMUNICATION;
    }
    m_sendLock->Unlock();
    return outcome;
}

KVAPI_RESULT VdtpChannel::Close()
{
    if (m_running) {
        // Stop, join, close, in this order: the loop notices the flag after at most about one wait
        // step, and only then may the socket go.
        m_stop = true;
        m_thread->Join();
        m_thread->Release();
        m_socket->Close();
        m_running = false;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
