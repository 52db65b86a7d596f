// Vdtp: the packet record, the device-time reference and the UDP endpoint of one data path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KvapiResult.h"
#include "Network/VdtpClock.h"

namespace Kvapi {

class IXpMutex;
class IXpSocket;
class IXpThread;

/// One packet's header as parsing fills it and building reads it.
struct VdtpHeader
{
    uint16_t m_Length = 0;
    /// Bits 0-7 byte 0; bit 8 the retransmitted mark of byte 1.
    uint16_t m_Type = 0;
    uint16_t m_SeqNum = 0;
    uint16_t m_ErrorWord = 0;
    uint16_t m_StatusBits = 0;
    uint32_t m_TimeStamp = 0;
    int32_t m_FifoLoad = 0;
    int32_t m_TsRate = 0;
    uint32_t m_AuxWord = 0;
    /// Into the received datagram (valid during the callback only), or the data to send.
    const uint8_t* m_Payload = nullptr;
    /// Receive tick in ms; the device-time reference may move it earlier.
    int32_t m_RxTime = 0;
};

/// Smooths receive times against the device's 54 MHz time stamps.
struct VdtpTimeRef
{
    bool m_FirstPacket = true;
    uint32_t m_TimeStamp = 0;
    int32_t m_RxTime = 0;

    /// Takes network delay of up to 99 ms out of a packet's receive time.
    void Apply(VdtpHeader& header);
};

/// The UDP endpoint of one data path, with its receive thread and its send path.
class VdtpChannel
{
public:
    using PacketCallback = void (*)(void* context, VdtpHeader* header);

    /// Takes ownership of the socket; null makes the system's socket.
    explicit VdtpChannel(IXpSocket* socket = nullptr, IVdtpClock& clock = IVdtpClock::System());
    virtual ~VdtpChannel();
    VdtpChannel(const VdtpChannel&) = delete;
    VdtpChannel& operator=(const VdtpChannel&) = delete;

    /// KVAPI_E_ATTACHED (4096) for a malformed datagram.
    static KVAPI_RESULT ParseHeader(const uint8_t* data, int length, VdtpHeader* header);
    /// KVAPI_E_ATTACHED (4096) when the packet does not fit or has no payload pointer.
    static KVAPI_RESULT BuildPacket(const VdtpHeader* header, uint8_t* buffer, int capacity,
                                    int* size);

    /// Connects to the device (address in network order, port in host order) and reports the
    /// local address and port the system chose.
    KVAPI_RESULT Open(const uint8_t* deviceIp, int devicePort, uint8_t* localIp, int* localPort,
                      PacketCallback callback, void* context);
    KVAPI_RESULT Start();
    /// Builds and sends one packet; callable from any thread.
    KVAPI_RESULT Send(const VdtpHeader* header);
    KVAPI_RESULT Close();

private:
    static void ReceiveEntry(void* self);
    void ReceiveLoop();

    std::unique_ptr<IXpSocket> m_socket;
    IVdtpClock& m_clock;
    std::unique_ptr<IXpThread> m_thread;
    std::unique_ptr<IXpMutex> m_sendLock;
    int m_sendCount = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    bool m_connected = false;
    PacketCallback m_callback = nullptr;
    void* m_context = nullptr;
};

} // namespace Kvapi
