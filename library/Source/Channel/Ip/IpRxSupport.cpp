/*
 * Checks the parameters of a received IP stream, prepares the host side of that stream and works
 * out the buffer sizes for receiving it. Prepare comes first on a stream: it obtains the socket,
 * interface index, local address and netmask that Join and Leave then work with. Close deletes the
 * socket, so a group has to be left before it. The sizing functions keep no state: they derive
 * their results from the parameters and, in one case, from the previous sizes.
 */
#include "Channel/Ip/IpRxSupport.h"

#include <algorithm>
#include <cstring>

#include "Common/IpNetwork.h"
#include "Xp/Net/IXpNetwork.h"
#include "Xp/Net/IXpSocket.h"
#include "Xp/Net/IpAddress.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

constexpr int kSsmFilterDeviceType = 5517;

// Looks for one entry whose zero test equals the zero argument: true finds a wildcard source,
// false a specific one. An empty list gives false either way.
bool AnyFilter(bool ipv6, const std::vector<SrcFltEntry>& filters, bool zero)
{
    return std::any_of(filters.begin(), filters.end(),
                       [&](const SrcFltEntry& e) { return IpIsZero(ipv6, e.m_Ip) == zero; });
}

} // namespace

bool IpRxIsIpv6(const IpPars& pars) { return (pars.m_Pars[KVAPI_IPPAR_FLAGS] & KVAPI_IP_FLAG_IPV6) != 0; }

bool IpRxIsMulticast(bool ipv6, const uint8_t* address)
{
    return ipv6 ? IpIsMulticastV6(address) : IpIsMulticastV4(address);
}

KVAPI_RESULT IpRxCheckPars(const IpPars& pars, bool dualCapable, int portIndex)
{
    const int mode = pars.m_Pars[KVAPI_IPPAR_MODE];
    if (!(mode == KVAPI_IP_MODE_SINGLE || (mode == KVAPI_IP_MODE_DUAL && dualCapable)))
        return KVAPI_E_INVALID_MODE;
    // The mask leaves bits 0 and 5 as the accepted flags; one bit outside them refuses the whole
    // set.
    if ((uint32_t(pars.m_Pars[KVAPI_IPPAR_FLAGS]) & ~0x21u) != 0)
        return KVAPI_E_INVALID_FLAGS;
    const int fecMode = pars.m_Pars[KVAPI_IPPAR_FECMODE];
    if (fecMode < 0 || fecMode > 1)
        return KVAPI_E_INVALID_FECMODE;
    // With FEC off the matrix must be 0 by 0, because IpRxFecMatrix hands the given values on and
    // the sizing would otherwise start from a matrix not in use.
    if (fecMode == 0 && (pars.m_Pars[KVAPI_IPPAR_FECNUMROWS] != 0 || pars.m_Pars[KVAPI_IPPAR_FECNUMCOLS] != 0))
        return KVAPI_E_INVALID_FEC_MATRIX;
    if (IpRxIsIpv6(pars) && !NwIsIpv6Supported())
        return KVAPI_E_IPV6_NOT_SUPPORTED;
    if (pars.m_Port == 0)
        return KVAPI_E_INVALID_PORT;
    if (pars.m_Pars[KVAPI_IPPAR_PROTOCOL] != KVAPI_IP_PROTO_AUTO)
        return KVAPI_E_INVALID_PROTOCOL;
    if (mode == KVAPI_IP_MODE_DUAL) {
        if (pars.m_Port2 == 0)
            return KVAPI_E_INVALID_PORT;
        // A dual stream has to be opened on an even port index: 0 and 2 pass, 1 and 3 do not.
        if ((portIndex & 1) != 0)
            return KVAPI_E_INVALID_MODE;
        // Both paths must be tagged or both untagged, though their ids may differ. A non-zero
        // priority with id 0 already counts as tagged.
        const bool vlan1 = pars.m_StreamPars[KVAPI_IPSTREAM_VLANID] != 0 || pars.m_StreamPars[KVAPI_IPSTREAM_VLANPRIORITY] != 0;
        const bool vlan2 = pars.m_Pars[KVAPI_IPPAR_VLANID2] != 0 || pars.m_Pars[KVAPI_IPPAR_VLANPRIORITY2] != 0;
        if (vlan1 != vlan2)
            return KVAPI_E_INVALID_ARG;
    }
    return KVAPI_OK;
}

void IpRxFecMatrix(const IpPars& pars, int* rows, int* columns)
{
    *rows = pars.m_Pars[KVAPI_IPPAR_FECNUMROWS];
    *columns = pars.m_Pars[KVAPI_IPPAR_FECNUMCOLS];
    // One non-zero dimension is enough to keep the pair as given, so 0 rows with 10 columns stays
    // 0 by 10.
    if (*rows != 0 || *columns != 0 || pars.m_Pars[KVAPI_IPPAR_FECMODE] == 0)
        return;
    const bool video = pars.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] != 0;
    *columns = video ? 375 : 10;
    *rows = video ? 4 : 10;
}

IpRxStream::~IpRxStream() { Close(); }

// Deletes the owned socket without leaving the group. Clearing the pointer makes a second call
// harmless, which the destructor relies on after an explicit Close.
void IpRxStream::Close()
{
    delete m_Socket;
    m_Socket = nullptr;
    m_Joined = false;
}

KVAPI_RESULT IpRxStream::Prepare(bool ipv6, int vlanId, uint8_t* destination, uint16_t port,
                                 const std::vector<SrcFltEntry>& filters, int deviceType,
                                 uint8_t* programmed)
{
    // The old socket has to go before the next call overwrites m_Socket. If a later check fails,
    // the new socket stays owned here until the next Close.
    Close();
    if (const KVAPI_RESULT r = IpPrepareRxAddress(ipv6, m_Mac, vlanId, m_Local, m_Netmask,
                                                  destination, port, &m_Socket, &m_IfIndex);
        r != KVAPI_OK)
        return r;

    const bool multicast = IpRxIsMulticast(ipv6, destination);
    const bool broadcast = !ipv6 && IpIsBroadcastForMask(destination, m_Netmask);
    if (multicast) {
        const bool ssm = ipv6 ? IpIsSsmV6(destination) : IpIsSsmV4(destination);
        // For this device type a source-specific group may not have a wildcard source in its list.
        // An empty list still passes.
        if (deviceType == kSsmFilterDeviceType && ssm && AnyFilter(ipv6, filters, true))
            return KVAPI_E_INVALID_SRCIP_ADDR;
    } else {
        // Source filters are for multicast: a specific source is refused for unicast and
        // broadcast, while zero entries are tolerated.
        if (AnyFilter(ipv6, filters, false))
            return KVAPI_E_INVALID_SRCIP_ADDR;
        if (!broadcast && !IpIsZero(ipv6, destination)) {
            if (const KVAPI_RESULT r = IpCheckLocalAddress(ipv6, m_Mac, vlanId, destination, false);
                r != KVAPI_OK)
                return r;
            // Cleared only after the address has been checked as local. An IPv6 destination is
            // left as it is.
            if (!ipv6)
                std::memset(destination, 0, 4);
        }
    }
    // Copies 16 bytes for IPv4 too, so both buffers must have that size. A unicast stream gets the
    // host's own address.
    std::memcpy(programmed, (multicast || broadcast) ? destination : m_Local, 16);
    return KVAPI_OK;
}

KVAPI_RESULT IpRxStream::Join(bool ipv6, const uint8_t* group, const std::vector<SrcFltEntry>& filters)
{
    // Unicast and broadcast succeed without a join; m_Joined stays unset, so Leave has nothing to
    // undo.
    if (!IpRxIsMulticast(ipv6, group))
        return KVAPI_OK;
    const KVAPI_RESULT r = IpJoinGroup(ipv6, m_IfIndex, m_Socket, m_Local, group, filters);
    if (r == KVAPI_OK)
        m_Joined = true;
    return r;
}

void IpRxStream::Leave(bool ipv6, const uint8_t* group, const std::vector<SrcFltEntry>& filters)
{
    if (m_Joined)
        IpLeaveGroup(ipv6, m_IfIndex, m_Socket, m_Local, group, filters);
    m_Joined = false;
}

void IpRxStream::Refresh(bool ipv6, int vlanId)
{
    // Looked up into temporaries so that a failed lookup leaves the stored address and netmask
    // untouched.
    uint8_t address[16] = {}, netmask[16] = {};
    int index = 0;
    bool found = false;
    if (!ipv6) {
        found = Xp::Instance().GetAdapterIpAddress(m_Mac, vlanId, ADDR_KIND_IPV4, address, netmask,
                                                   nullptr, &index) == KVAPI_OK;
    } else {
        // The order is a preference: the first kind of address found wins.
        for (const int kind : {ADDR_KIND_LINK_LOCAL, ADDR_KIND_UNIQUE_LOCAL, ADDR_KIND_OTHER}) {
            found = Xp::Instance().GetAdapterIpAddress(m_Mac, vlanId, kind, address, netmask, nullptr,
                                                       &index) == KVAPI_OK;
            if (found)
                break;
        }
    }
    if (!found)
        return;
    const size_t n = ipv6 ? 16 : 4;
    std::memcpy(m_Local, address, n);
    std::memcpy(m_Netmask, netmask, n);
}

// The 525-line frame is 1126125 bytes, and the 3 added make it 1126128, or 281532 words. The
// 625-line frame, 1350000 bytes, already divides by 4.
int IpRxSdiFrameBytes(int standard)
{
    // 525 lines of 1716 words and 625 lines of 1728 words of 10 bits.
    if (standard == kVidStd525)
        return 900900 * 10 / 8 + 3;
    if (standard == kVidStd625)
        return 1080000 * 10 / 8;
    return 0;
}

KVAPI_RESULT IpRxSdiFrameSize(int standard, int rxMode, int* size, bool* done)
{
    const int bytes = IpRxSdiFrameBytes(standard);
    if (bytes == 0)
        return KVAPI_E_NOT_SUPPORTED;
    const int headerWords = (rxMode & KVAPI_RXMODE_TIMESTAMP32) != 0 ? 1 : (rxMode & KVAPI_RXMODE_TIMESTAMP64) != 0 ? 2 : 0;
    // Counted in 32-bit words: a 625-line frame with SDI header and 64-bit time stamp needs 337500
    // + 8 + 2 = 337510. On failure size is left alone.
    const int total = bytes / 4 + ((rxMode & KVAPI_RXMODE_SDI_HEADER) != 0 ? 8 : 0) + headerWords;
    if (*size < total)
        return KVAPI_E_BUF_TOO_SMALL;
    *size = total;
    *done = false;
    return KVAPI_OK;
}

int IpRxRingSize(const IpPars& pars, int requestedFifo)
{
    if (requestedFifo != 0)
        return requestedFifo;
    const int64_t bitrate = pars.m_ExtraPars[KVAPI_IPPROFILE_MAXBITRATE];
    // At 270000000 bit/s this gives 33750000 * 40 / 1000 = 1350000 bytes.
    if (bitrate != 0)
        return int(bitrate / 8 * 40 / 1000);
    return kIpRxDefaultRing;
}

IpRxSizes IpRxComputeSizes(const IpPars& pars, int requestedFifo, int fecRows, int fecColumns,
                           const IpRxSizes& previous)
{
    // Starting from the previous sizes lets the early return below change nothing but the ring.
    IpRxSizes s = previous;
    s.m_Ring = IpRxRingSize(pars, requestedFifo);

    int64_t fec = 0;
    if (pars.m_Pars[KVAPI_IPPAR_FECMODE] != 0) {
        const int64_t c = fecColumns, r = fecRows;
        // With one dimension 0 the other stands in for the product. A 10 by 10 matrix gives 2 *
        // (10 + 10 + 100) = 240 datagrams, 10 columns alone 2 * (10 + 0 + 10) = 40.
        const int64_t m = (c != 0 && r != 0) ? c * r : (c != 0 ? c : r);
        fec = 2 * (c + r + m);
    }

    int64_t skew, bitrate;
    switch (pars.m_ExtraPars[KVAPI_IPPROFILE_PROFILE]) {
    case 2: skew = 10; bitrate = 10000000; break;
    case 3: skew = 50; bitrate = 10000000; break;
    case 4: skew = 450; bitrate = 10000000; break;
    case 5: case 8: skew = 10; bitrate = 270000000; break;
    case 6: case 9: skew = 50; bitrate = 270000000; break;
    case 7: case 10: skew = 450; bitrate = 270000000; break;
    default:
        skew = pars.m_ExtraPars[KVAPI_IPPROFILE_MAXSKEW] != 0 ? pars.m_ExtraPars[KVAPI_IPPROFILE_MAXSKEW] : 50;
        bitrate = pars.m_ExtraPars[KVAPI_IPPROFILE_MAXBITRATE] != 0 ? pars.m_ExtraPars[KVAPI_IPPROFILE_MAXBITRATE]
                                                                   : 270000000;
        break;
    }
    const int tps = pars.m_Pars[KVAPI_IPPAR_NUMTPPERIP];
    const int n = (tps >= 1 && tps <= 7) ? tps : 7;
    const bool dual = pars.m_Pars[KVAPI_IPPAR_MODE] == KVAPI_IP_MODE_DUAL;
    const double h = double(bitrate) * 0.125 / n;
    // Milliseconds of stream to hold; a dual stream adds the skew between its paths, so a skew of
    // 50 gives 90.
    const double window = dual ? 40.0 + double(skew) : 40.0;

    double datagrams;
    switch (pars.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD]) {
    case 0: datagrams = h * window / 188.0 / 1000.0; break;
    case kVidStd525: datagrams = double(bitrate) / 11000.0 * window / 1000.0; break;
    case kVidStd625: case -1: datagrams = double(bitrate) / 10998.0 * window / 1000.0; break;
    default: return s;
    }
    // A single stream starts from 12 packets, a dual one from the datagrams of the skew time, at
    // least 40 ms. The FEC count then acts as a lower limit.
    int64_t packets = dual ? int64_t(h * double(std::max<int64_t>(skew, 40)) / 188.0 / 1000.0) : 12;
    packets = std::max(packets, fec);
    s.m_Packets = int(packets);
    // The fraction is cut before multiplying, so the size is a whole number of 1686-byte slots. At
    // 270 Mbit/s, 7 packets per datagram, single and without FEC, 1025.8 becomes 1025 slots, or
    // 1728150 bytes.
    s.m_Jitter = int(int64_t(datagrams + double(fec)) * 1686);
    return s;
}

} // namespace Kvapi
