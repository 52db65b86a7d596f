/*
 * Gives a local network adapter the interface of a device HAL, with a UDP socket in place of
 * hardware. AttachDevice picks an adapter and stores its identity in m_Info, which the socket
 * calls then use for binding and multicast. To receive, call IpRxSetIpPars, then JoinMulticast for
 * a group, then Receive; to send, call OpenTxSocket, then Send. Both directions share the one
 * m_Socket, so opening for one closes the other's; CreateChannelHal gives a channel a HAL with a
 * socket of its own.
 */
#include "Device/Nic/NicHal.h"

#include <cstring>
#include <vector>

#include "Common/IpNetwork.h"
#include "KvapiIpPars.h"
#include "Device/Core/Device.h"
#include "Xp/Net/IXpSocket.h"
#include "Xp/Net/IpAddress.h"
#include "Xp/Base/StrHashDjb2.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "Xp/Net/XpNicAdapters.h"

namespace Kvapi {

namespace {

constexpr int kMaxAdapters = 99;
constexpr int kReceiveBuffer = 0x100000;
constexpr int32_t kReceiveTimeoutMs = 500;
// OpenTxSocket compares m_Info.m_Flags with this value to recognise the pseudo adapter.
constexpr int kPseudoFlags = KV_NIC_ANY_LOCAL;
// The word of the IP parameters that carries the multicast time-to-live in its low byte.

struct PropertyRow
{
    const char* m_Name;
    int64_t m_Value;
    int m_Type;
    int m_Port;
};

// A row matches on both name and port: -1 marks a value of the whole device, 0 one of its single
// port.
const PropertyRow kProperties[] = {
    {"PORT_COUNT", 1, PROP_INT, -1},    {"REF_CLK_FREQ", 54000000, PROP_UINT, -1},
    {"CAP_IP", 1, PROP_BOOL, 0},        {"CAP_INTTSRATE", 1, PROP_BOOL, 0},
    {"CAP_TS", 1, PROP_BOOL, 0},        {"CAP_TRPMODE", 1, PROP_BOOL, 0},
    {"CAP_TX_T2MI", 1, PROP_BOOL, 0},
};

bool IsIpv6(const IpPars& p)
{
    return (p.Flags() & IpParsFixed::FlagIpv6) != 0;
}

bool IsMulticast(bool ipv6, const uint8_t* address)
{
    return ipv6 ? IpIsMulticastV6(address) : IpIsMulticastV4(address);
}

XpSockAddr V4(uint16_t port, const uint8_t* address)
{
    return XpSockAddr::Ip(false, address, port);
}

XpSockAddr V6(uint16_t port, const uint8_t* address, int scope)
{
    return XpSockAddr::Ip(true, address, port, uint32_t(scope));
}

KVAPI_RESULT MakeSocket(bool ipv6, std::unique_ptr<IXpSocket>* out)
{
    std::unique_ptr<IXpSocket> s = Xp::Instance().CreateSocket();
    if (s == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    KVAPI_RESULT r = s->CreateUdp(ipv6);
    // Address reuse has to be set before the socket is bound; the callers bind after this returns.
    // *out is written only on success.
    if (r == KVAPI_OK)
        r = s->SetReuseAddress(true);
    if (r != KVAPI_OK) {
        s->Close();
        return r;
    }
    *out = std::move(s);
    return KVAPI_OK;
}

} // namespace

uint64_t NicSerialFromHash(uint32_t hash, const uint8_t mac[6])
{
    uint64_t m = 0;
    for (int i = 0; i < 6; i++)
        m = (m << 8) | mac[i];
    // The MAC fills bits 0 to 47, so the addition cannot carry into bit 62, and the shifted hash
    // covers bits 24 to 55. The low 24 bits therefore stay the last three MAC bytes. Example: MAC
    // 00:00:00:00:00:01 with hash 1 gives 0x4000000000000001 XOR 0x1000000 = 0x4000000001000001.
    return (m + 0x4000000000000000ull) ^ (uint64_t(hash) << 24);
}

uint64_t NicSerialFromMac(const char* adapterName, const uint8_t mac[6])
{
    return NicSerialFromHash(StrHashDjb2(adapterName), mac);
}

NicHal::~NicHal()
{
    CloseSocket();
}

void NicHal::CloseSocket()
{
    if (m_Socket != nullptr) {
        m_Socket->Close();
        m_Socket.reset();
    }
}

KVAPI_RESULT NicHal::OpenSocket(bool ipv6)
{
    // The old socket goes first, so m_Socket is empty if making the new one fails.
    CloseSocket();
    return MakeSocket(ipv6, &m_Socket);
}

KVAPI_RESULT NicHal::CheckNoSocket() const
{
    return m_Socket != nullptr ? KVAPI_E_INTERNAL : KVAPI_OK;
}

// The channel HAL copies the adapter's identity but not the socket, so channels open and close
// theirs independently.
KVAPI_RESULT NicHal::CreateChannelHal(std::unique_ptr<IKvHal>* hal, int, uint8_t)
{
    if (hal == nullptr)
        return KVAPI_E_INVALID_ARG;
    *hal = std::make_unique<NicHal>(m_Info);
    return KVAPI_OK;
}

KVAPI_RESULT NicHal::AttachDevice(int adapter, int, uint8_t)
{
    DetachDevice();
    // One element more than the enumeration may fill, kept for the pseudo adapter appended below.
    std::vector<NicAdapterRecord> records(kMaxAdapters + 1);
    int count = 0;
    const KVAPI_RESULT r = XpEnumNicAdapters(kMaxAdapters, &count, records.data());
    // A list cut short by the buffer is still used; other errors end the attach before m_Info is
    // reset.
    if (r != KVAPI_OK && r != KVAPI_E_BUF_TOO_SMALL)
        return r;
    m_Info = NicInfo{};
    // Without a real adapter there is no pseudo adapter either; its index below is derived from
    // the last real record.
    if (count == 0)
        return KVAPI_E_NO_SUCH_DEVICE;
    NicAdapterRecord& pseudo = records[size_t(count)];
    pseudo = NicAdapterRecord{};
    // The fixed MAC and the hash of a fixed name give the pseudo adapter the same serial number on
    // every machine.
    std::memset(pseudo.m_Mac, 0xFF, sizeof pseudo.m_Mac);
    pseudo.m_Type = NIC_TYPE_ETHERNET;
    pseudo.m_Index = records[size_t(count) - 1].m_Index + 1;
    pseudo.m_Hash = StrHashDjb2(PseudoAdapterName);
    count++;

    const NicAdapterRecord* taken = nullptr;
    int eligible = 0;
    // The index counts eligible records only. With the records Ethernet, another type, Ethernet,
    // pseudo, adapter 0 is the first, 1 the third, 2 the pseudo adapter, and 3 finds nothing.
    for (int i = 0; i < count && taken == nullptr; i++) {
        const NicAdapterRecord& e = records[size_t(i)];
        const uint32_t oui = uint32_t(e.m_Mac[0]) << 16 | uint32_t(e.m_Mac[1]) << 8 | e.m_Mac[2];
        // The maker's own devices are never local adapters.
        if (e.m_Type != NIC_TYPE_ETHERNET || oui == KvMakerOui)
            continue;
        if (eligible++ == adapter)
            taken = &e;
    }
    if (taken == nullptr)
        return KVAPI_E_NO_SUCH_DEVICE;

    // Comparing addresses works because records is not resized after the pseudo entry is placed.
    const bool isPseudo = taken == &pseudo;
    m_Info.m_TypeNumber = TypeNumber;
    m_Info.m_Flags = isPseudo ? kPseudoFlags : 0;
    std::memcpy(m_Info.m_Mac, taken->m_Mac, 6);
    m_Info.m_Serial = NicSerialFromHash(taken->m_Hash, taken->m_Mac);
    m_Info.m_AdapterIndex = taken->m_Index;
    // The pseudo adapter keeps all-zero addresses, so binding to them means any local address.
    if (isPseudo)
        return KVAPI_OK;
    // The result is ignored, so an adapter without an IPv4 address still attaches.
    NwGetAdapterIpAddress(m_Info.m_Mac, 0, 0, m_Info.m_Ipv4, nullptr, nullptr, nullptr);
    // The IPv6 addresses packed from the first slot, link-local first.
    int slot = 0;
    for (int kind = 1; kind <= 3 && slot < 3; kind++) {
        if (NwGetAdapterIpAddress(m_Info.m_Mac, 0, kind, m_Info.m_Ipv6[slot], nullptr, nullptr,
                                  nullptr) != KVAPI_OK)
            break;
        slot++;
    }
    return KVAPI_OK;
}

KVAPI_RESULT NicHal::DetachDevice()
{
    CloseSocket();
    return KVAPI_OK;
}

KVAPI_RESULT NicHal::GetRefClkCnt(uint32_t* count)
{
    // The counter is derived from the system tick count at 54000 per tick, which for millisecond
    // ticks agrees with REF_CLK_FREQ: 1000 ticks give 54000000. It moves in steps of 54000, and
    // the cut to 32 bits makes it wrap after about 79.5 seconds.
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    *count = uint32_t(uint64_t(XpGetTickCount()) * 54000u);
    return KVAPI_OK;
}

KVAPI_RESULT NicHal::GetRefClkCnt64(uint64_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT NicHal::GetPropertyValue(const char* name, const KvHalPropKey& key, int valueKind,
                                      int64_t* value)
{
    if (name == nullptr || value == nullptr)
        return KVAPI_E_INVALID_ARG;
    for (const PropertyRow& row : kProperties) {
        if (std::strcmp(row.m_Name, name) != 0 || row.m_Port != key.m_Port)
            continue;
        if (valueKind != row.m_Type)
            return KVAPI_E_INVALID_TYPE;
        *value = row.m_Value;
        return KVAPI_OK;
    }
    // A capability without a matching row reads as 0 whatever valueKind is, also when only the
    // port differs: CAP_IP on port 1 gives 0, while PORT_COUNT on port 0 is not found.
    if (std::strncmp(name, "CAP_", 4) == 0) {
        *value = 0;
        return KVAPI_OK;
    }
    return KVAPI_E_NOT_FOUND;
}

KVAPI_RESULT NicHal::GetSpectrum(DemodScanCallback, void*, int, int64_t, int64_t, int64_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT NicHal::DemodSvcCommand51()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT NicHal::StartBlindScan(DemodScanCallback, void*, const KvDemodPars&, int64_t, int64_t,
                                    int64_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT NicHal::DemodSvcQuery20(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT NicHal::StartSpectrumScan(DemodScanCallback, void*, int, int64_t, int64_t, int64_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT NicHal::DemodSvcCommand53()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT NicHal::GetModReg32Bit0(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT NicHal::SetModReg32Bit0(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT NicHal::GetModReg84Lo(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT NicHal::SetModReg84Lo(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT NicHal::GetMacAddress(int port, uint8_t* mac)
{
    if (port > 0)
        return KVAPI_E_NO_SUCH_PORT;
    if (mac == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Six bytes, as the other HALs write: callers pass a six-byte buffer.
    std::memcpy(mac, m_Info.m_Mac, 6);
    return KVAPI_OK;
}

KVAPI_RESULT NicHal::IpRxSetIpPars(int, const IpPars& p)
{
    const bool ipv6 = IsIpv6(p);
    if (const KVAPI_RESULT r = OpenSocket(ipv6); r != KVAPI_OK)
        return r;
    // Buffer size and time-out are set before the bind, so they already apply when the first
    // datagram can arrive.
    KVAPI_RESULT r = m_Socket->SetReceiveBuffer(kReceiveBuffer);
    if (r == KVAPI_OK)
        r = m_Socket->SetReceiveTimeoutMs(kReceiveTimeoutMs);
    // Bound to the group for a multicast address (an address of the adapter would not
    // receive the group's datagrams), else to the adapter's address.
    if (r == KVAPI_OK && !ipv6) {
        r = m_Socket->BindTo(V4(p.m_Port, IsMulticast(false, p.m_Ip) ? p.m_Ip : m_Info.m_Ipv4));
    } else if (r == KVAPI_OK) {
        const bool group = IsMulticast(true, p.m_Ip);
        // The adapter index goes along as the scope, because a link-local IPv6 address is
        // ambiguous without one.
        r = m_Socket->BindTo(V6(p.m_Port, group ? p.m_Ip : m_Info.m_Ipv6[0],
                                m_Info.m_AdapterIndex));
    }
    // A half-configured socket is dropped, so a later Receive fails with KVAPI_E_INTERNAL instead
    // of waiting on it.
    if (r != KVAPI_OK)
        CloseSocket();
    return r;
}

KVAPI_RESULT NicHal::JoinMulticast(const IpPars& p)
{
    // The membership belongs to the socket, so IpRxSetIpPars must come first, and calling it again
    // means joining again.
    if (m_Socket == nullptr)
        return KVAPI_E_INTERNAL;
    const bool ipv6 = IsIpv6(p);
    if (!IsMulticast(ipv6, p.m_Ip))
        return KVAPI_E_INVALID_ARG;
    return IpJoinGroup(ipv6, m_Info.m_AdapterIndex, m_Socket.get(), m_Info.m_Ipv4, p.m_Ip, p.m_SrcFlt);
}

KVAPI_RESULT NicHal::LeaveMulticast(const IpPars& p)
{
    if (m_Socket == nullptr)
        return KVAPI_E_INTERNAL;
    const bool ipv6 = IsIpv6(p);
    // Leaving is best effort: a unicast address is accepted without action, and the result of
    // leaving a group is not reported.
    if (IsMulticast(ipv6, p.m_Ip))
        IpLeaveGroup(ipv6, m_Info.m_AdapterIndex, m_Socket.get(), m_Info.m_Ipv4, p.m_Ip, p.m_SrcFlt);
    return KVAPI_OK;
}

KVAPI_RESULT NicHal::GetNicInfo(NicInfo* info)
{
    if (info == nullptr)
        return KVAPI_E_INVALID_ARG;
    *info = m_Info;
    return KVAPI_OK;
}

KVAPI_RESULT NicHal::OpenTxSocket(int, const IpPars& p)
{
    const bool ipv6 = IsIpv6(p);
    if (const KVAPI_RESULT r = OpenSocket(ipv6); r != KVAPI_OK)
        return r;
    const bool loopback = !ipv6 && IpIsLoopbackV4(p.m_Ip);
    KVAPI_RESULT r = KVAPI_OK;
    if (!ipv6) {
        // No bind for loopback, where the system picks the source address, nor when the
        // destination is the adapter's own address, where the socket would occupy the very address
        // and port it sends to.
        if (!loopback && std::memcmp(p.m_Ip, m_Info.m_Ipv4, 4) != 0)
            r = m_Socket->BindTo(V4(p.m_Port, m_Info.m_Ipv4));
    } else {
        r = m_Socket->BindTo(V6(p.m_Port, m_Info.m_Ipv6[0], m_Info.m_AdapterIndex));
    }
    if (r == KVAPI_OK)
        r = m_Socket->SetBlocking(false);
    if (r == KVAPI_OK && IsMulticast(ipv6, p.m_Ip)) {
        // Only the low byte counts: a word of 0x0140 gives a time-to-live of 0x40, that is 64.
        const int ttl = p.m_Pars[KVAPI_IPPAR_TIMETOLIVE] & 0xFF;
        r = m_Socket->SetMulticastTtl(ipv6, ttl);
        if (r == KVAPI_OK)
            r = m_Socket->SetMulticastInterface(ipv6, m_Info.m_AdapterIndex, m_Info.m_Ipv4);
    }
    if (r == KVAPI_OK) {
        // Connecting fixes the destination, which is why Send passes no address.
        r = m_Socket->ConnectTo(ipv6 ? V6(p.m_Port, p.m_Ip, m_Info.m_AdapterIndex)
                                     : V4(p.m_Port, p.m_Ip));
    }
    // Loopback traffic needs no link, so the checks below are skipped for it.
    if (r != KVAPI_OK || loopback)
        return r;
    if (m_Info.m_Flags == kPseudoFlags)
        return FindLinkedAdapter(ipv6, p);
    bool up = false;
    // KVAPI_E_NO_LINK is returned with the socket still open and connected.
    if (Xp::Instance().IsLinkUp(m_Info.m_Mac, 0, m_Socket.get(), &up) != KVAPI_OK || !up)
        return KVAPI_E_NO_LINK;
    return KVAPI_OK;
}

KVAPI_RESULT NicHal::FindLinkedAdapter(bool ipv6, const IpPars& p)
{
    if (m_Socket == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    std::vector<NicAdapterRecord> records(kMaxAdapters + 1);
    int count = 0;
    const KVAPI_RESULT e = XpEnumNicAdapters(int(records.size()), &count, records.data());
    if ((e != KVAPI_OK && e != KVAPI_E_BUF_TOO_SMALL) || count == 0)
        return KVAPI_E_NO_LINK;
    for (int i = 0; i < count; i++) {
        const NicAdapterRecord& rec = records[size_t(i)];
        const uint8_t* address = ipv6 ? rec.m_Ipv6 : rec.m_Ipv4;
        if (IpIsZero(ipv6, address))
            continue;
        // A destination that is one of this machine's own addresses needs no link.
        if (std::memcmp(address, p.m_Ip, ipv6 ? 16 : 4) == 0)
            return KVAPI_OK;
        // The link query takes a socket, so each candidate gets a temporary one bound to its own
        // address. A failed bind ends the search with that error; a link that is down moves on to
        // the next adapter.
        std::unique_ptr<IXpSocket> probe;
        if (const KVAPI_RESULT r = MakeSocket(ipv6, &probe); r != KVAPI_OK)
            return r;
        const KVAPI_RESULT r =
            probe->BindTo(ipv6 ? V6(p.m_Port, address, rec.m_Index) : V4(p.m_Port, address));
        bool up = false;
        if (r == KVAPI_OK && Xp::Instance().IsLinkUp(rec.m_Mac, 0, probe.get(), &up) != KVAPI_OK)
            up = false;
        probe->Close();
        probe.reset();
        if (r != KVAPI_OK)
            return r;
        if (up)
            return KVAPI_OK;
    }
    return KVAPI_E_NO_LINK;
}

KVAPI_RESULT NicHal::Receive(uint8_t* buffer, int length, int* count, int timeoutMs)
{
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    *count = 0;
    if (m_Socket == nullptr)
        return KVAPI_E_INTERNAL;
    // A negative length must be refused before the cast, which would turn -1 into 4294967295.
    if (buffer == nullptr || length < 0)
        return KVAPI_E_INVALID_ARG;
    // A datagram that is already queued is taken at once; only an empty queue waits.
    uint32_t n = uint32_t(length);
    KVAPI_RESULT r = m_Socket->ReceiveQueued(buffer, &n);
    if (r == KVAPI_E_INSUF_LOAD) {
        // n is both capacity and result, so it is set again before the second attempt.
        n = uint32_t(length);
        r = m_Socket->ReceiveTimeout(buffer, &n, 0, timeoutMs);
    }
    if (r != KVAPI_OK)
        return r;
    *count = int(n);
    return KVAPI_OK;
}

KVAPI_RESULT NicHal::Send(const uint8_t* buffer, int length, int timeoutMs)
{
    if (m_Socket == nullptr)
        return KVAPI_E_INTERNAL;
    // A null buffer is accepted with length 0, which asks for an empty datagram.
    if (length < 0 || (buffer == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    return m_Socket->SendTimeout(buffer, uint32_t(length), 0, timeoutMs);
}

} // namespace Kvapi
