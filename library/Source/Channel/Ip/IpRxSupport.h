// What both IP input channels share: the parameter checks, a stream's host side (address,
// membership socket and joins), the FEC matrix defaults, the buffer sizing and the address
// refresh on network events.
#pragma once

#include <cstdint>

#include "KvapiIpPars.h"
#include "KvapiResult.h"

namespace Kvapi {

class IXpSocket;


inline constexpr int kVidStd525 = 88;
inline constexpr int kVidStd625 = 89;
inline constexpr uint32_t kNetworkChangeEvent = 0x1000000;
inline constexpr int kNetworkEventType = 3;

bool IpRxIsIpv6(const IpPars& pars);
bool IpRxIsMulticast(bool ipv6, const uint8_t* address);

/// Checks of the mode, flags, FEC, IPv6, port, protocol and dual-stream fields, in order.
KVAPI_RESULT IpRxCheckPars(const IpPars& pars, bool dualCapable, int portIndex);

/// FEC rows and columns: as given, or the defaults when FEC is on and both are 0.
void IpRxFecMatrix(const IpPars& pars, int* rows, int* columns);

/// The host side of one received stream.
struct IpRxStream
{
    IpRxStream() = default;
    ~IpRxStream();
    IpRxStream(const IpRxStream&) = delete;
    IpRxStream& operator=(const IpRxStream&) = delete;

    /// Host address selection, source-filter check and the address programmed into the
    /// card (written to programmed, 16 bytes). destination may be cleared in the caller's
    /// copy (a local unicast IPv4 destination becomes 0.0.0.0).
    KVAPI_RESULT Prepare(bool ipv6, int vlanId, uint8_t* destination, uint16_t port,
                         const std::vector<SrcFltEntry>& filters, int deviceType,
                         uint8_t* programmed);
    /// Any-source or source-specific joins on the membership socket.
    KVAPI_RESULT Join(bool ipv6, const uint8_t* group, const std::vector<SrcFltEntry>& filters);
    /// Leaves what Join joined; results are ignored.
    void Leave(bool ipv6, const uint8_t* group, const std::vector<SrcFltEntry>& filters);
    /// Rereads the interface's address and netmask; unchanged when the host has none.
    void Refresh(bool ipv6, int vlanId);
    void Close();

    IXpSocket* m_Socket = nullptr;
    bool m_Joined = false;
    uint8_t m_Mac[6] = {};
    int m_IfIndex = 0;
    uint8_t m_Local[16] = {};
    uint8_t m_Netmask[16] = {};
};

/// Bytes of one SD-SDI frame as the ring stores it (10-bit samples packed, 525-line frames
/// made whole words); 0 for other standards.
int IpRxSdiFrameBytes(int standard);
/// A read of whole SDI frames: the frame's words with the header words the receive mode
/// adds. KVAPI_E_NOT_SUPPORTED for other standards, KVAPI_E_BUF_TOO_SMALL below it.
KVAPI_RESULT IpRxSdiFrameSize(int standard, int rxMode, int* size, bool* done);

/// Ring, jitter buffer and packet counts of the driver's receive engine.
struct IpRxSizes
{
    int m_Ring = 0;
    int m_Jitter = 0;
    int m_Packets = 0;
};

inline constexpr int kIpRxDefaultRing = 4194036;
inline constexpr int kIpRxExtraArea = 0x4000;

/// The ring alone: the requested size, else 40 ms at the maximum bit rate, else the default.
int IpRxRingSize(const IpPars& pars, int requestedFifo);
/// Every size; a video standard other than 0, 88, 89 or -1 keeps previous's jitter and
/// packet counts.
IpRxSizes IpRxComputeSizes(const IpPars& pars, int requestedFifo, int fecRows, int fecColumns,
                           const IpRxSizes& previous);

} // namespace Kvapi
