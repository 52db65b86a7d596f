// Transport streams over IP, out and back in, byte for byte: a local network adapter's
// output sends UDP and RTP datagrams on the loopback network and its input receives them;
// each card IP port the scan finds sends to the adapter's input, and receives from the
// adapter's output at the port's own address. The adapter is the scan's "Any local NIC"
// (the loopback adapter itself is no Ethernet adapter the library offers); the IP
// parameters are given by their public names.
//   scripts/simrun examples/hosts/ip.host build-examples/ip_loop [first UDP port]
// UDP ports from the first one up (by default one from the process id, 20001 to 31991).
#include <Kvapi.h>
#include <KvChannelCodes.h>
#include <KvDeviceInt.h>
#include <KvInpChannel.h>
#include <KvOutpChannel.h>
#include <KvapiDeviceScan.h>
#include <KvapiIpPars.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Kvapi;

namespace {

constexpr int kRate = 10000000;
constexpr int kPerDatagram = 7;
constexpr int kChunk = 10 * kPerDatagram * 188;  // ten datagrams

bool Failed(const std::string& what, KVAPI_RESULT r)
{
    if (r == KVAPI_OK)
        return false;
    std::fprintf(stderr, "%s: %s\n", what.c_str(), KvapiResultName(r));
    return true;
}

std::string Dotted(const uint8_t* a)
{
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// 1400 packets of the given seed: sync byte, a PID, a counter and a pattern.
std::vector<uint8_t> Stream(int seed)
{
    std::vector<uint8_t> ts(1400 * 188);
    for (size_t p = 0; p < 1400; ++p) {
        uint8_t* packet = ts.data() + p * 188;
        packet[0] = 0x47;
        packet[1] = 0x01;
        packet[2] = uint8_t(seed);
        packet[3] = uint8_t(0x10 | (p & 0x0F));
        for (size_t i = 4; i < 188; ++i)
            packet[i] = uint8_t(p * 7 + i * 13 + size_t(seed));
    }
    return ts;
}

IpPars Pars(const char* address, int port, int protocol)
{
    IpPars p;
    p.SetAddresses(address, nullptr);
    p.m_Port = uint16_t(port);
    p.m_Pars[KVAPI_IPPAR_PROTOCOL] = protocol;
    p.m_Pars[KVAPI_IPPAR_NUMTPPERIP] = kPerDatagram;
    return p;
}

// The output sends the stream to the address and port the input receives at; true when the
// input read it whole and unchanged.
bool RoundTrip(const std::string& what, KvOutpChannel& out, KvInpChannel& in, const std::string& to, int port,
               int protocol, int seed)
{
    const std::vector<uint8_t> ts = Stream(seed);
    // An input takes either protocol as it comes.
    const IpPars rx = Pars(to.c_str(), port, KVAPI_IP_PROTO_AUTO);
    const IpPars tx = Pars(to.c_str(), port, protocol);
    if (Failed(what + ": input parameters", in.SetIpPars(&rx)) ||
        Failed(what + ": receive mode", in.SetRxMode(KVAPI_RXMODE_STMP2)) ||
        Failed(what + ": receive", in.SetRxControl(KVAPI_RXCTRL_RCV)) ||
        Failed(what + ": output parameters", out.SetIpPars(&tx)) ||
        Failed(what + ": rate", out.SetTsRateBps(kRate)) ||
        Failed(what + ": hold", out.SetTxControl(KVAPI_TXCTRL_HOLD)) ||
        Failed(what + ": write", out.Write(ts.data(), int(ts.size()))) ||
        Failed(what + ": send", out.SetTxControl(KVAPI_TXCTRL_SEND)))
        return false;
    std::vector<uint8_t> got(ts.size());
    for (size_t at = 0; at < got.size(); at += kChunk)
        if (Failed(what + ": read", in.Read(got.data() + at, kChunk, 10000)))
            return false;
    out.SetTxControl(KVAPI_TXCTRL_IDLE);
    in.SetRxControl(KVAPI_RXCTRL_IDLE);
    if (got != ts) {
        std::fprintf(stderr, "%s: the stream arrived changed\n", what.c_str());
        return false;
    }
    std::printf("%s, %s to %s:%d: %zu bytes, byte for byte\n", what.c_str(),
                protocol == KVAPI_IP_PROTO_RTP ? "RTP" : "UDP", to.c_str(), port, ts.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int port = argc > 1 ? std::atoi(argv[1]) : 20001 + int(getpid() % 1200) * 10;
    if (port <= 20000 || port > 65000) {
        std::fprintf(stderr, "the first UDP port is 20001 to 65000\n");
        return 1;
    }

    // The hardware functions with local adapters: the cards' IP ports with their
    // addresses, and the adapters.
    int count = 0;
    KVAPI_RESULT r = KvapiHwFuncScan(0, &count, nullptr, false, true, 0);
    if (r != KVAPI_OK && r != KVAPI_E_BUF_TOO_SMALL) {
        Failed("scan", r);
        return 1;
    }
    std::vector<HwFunctionDescriptor> functions(static_cast<size_t>(count));
    if (Failed("scan", KvapiHwFuncScan(count, &count, functions.data(), false, true, 0)))
        return 1;
    const HwFunctionDescriptor* nic = nullptr;
    std::vector<const HwFunctionDescriptor*> cardPorts;
    for (const HwFunctionDescriptor& f : functions) {
        if (f.m_Device.m_Category == KV_CAT_LOCAL_NW && f.m_Device.m_SubType == KV_NIC_ANY_LOCAL)
            nic = &f;
        else if (f.m_Device.m_Category != KV_CAT_LOCAL_NW && f.m_PortClass == KV_PORT_IP)
            cardPorts.push_back(&f);
    }
    if (nic == nullptr) {
        std::fprintf(stderr, "the scan offers no \"Any local NIC\"\n");
        return 1;
    }

    // The adapter's output and input, each channel on a device of its own. An input of
    // a local adapter needs exclusive access.
    KvDeviceInt adapterOut, adapterIn;
    if (Failed("attach the adapter", adapterOut.AttachToSerialInt(nic->m_Device.m_Serial, false)) ||
        Failed("attach the adapter", adapterIn.AttachToSerialInt(nic->m_Device.m_Serial, false)))
        return 1;
    KvOutpChannel nicOut;
    KvInpChannel nicIn;
    if (Failed("adapter output", nicOut.Attach(&adapterOut, 1)) ||
        Failed("adapter input", nicIn.Attach(&adapterIn, 1, true)))
        return 1;
    bool ok = RoundTrip("adapter out -> adapter in", nicOut, nicIn, "127.0.0.1", port++, KVAPI_IP_PROTO_UDP, 1) &&
              RoundTrip("adapter out -> adapter in", nicOut, nicIn, "127.0.0.1", port++, KVAPI_IP_PROTO_RTP, 2);

    // Each card IP port sends to the adapter and receives from it at its own address.
    int seed = 3;
    for (size_t i = 0; i < cardPorts.size() && ok; ++i) {
        const HwFunctionDescriptor* f = cardPorts[i];
        KvDevice card;
        if (Failed("attach the card", card.AttachToSerial(f->m_Device.m_Serial)))
            return 1;
        KvOutpChannel out;
        KvInpChannel in;
        const std::string name = "serial " + std::to_string(f->m_Device.m_Serial) + " port " + std::to_string(f->m_Port);
        if (Failed(name + " output", out.Attach(&card, f->m_Port)) ||
            Failed(name + " input", in.Attach(&card, f->m_Port, true)))
            return 1;
        // The protocols take turns from port to port.
        const int protocol = i % 2 == 0 ? KVAPI_IP_PROTO_UDP : KVAPI_IP_PROTO_RTP;
        const int other = protocol == KVAPI_IP_PROTO_RTP ? KVAPI_IP_PROTO_UDP : KVAPI_IP_PROTO_RTP;
        ok = RoundTrip(name + " out -> adapter in", out, nicIn, "127.0.0.1", port++, protocol, seed++) &&
             RoundTrip("adapter out -> " + name + " in", nicOut, in, Dotted(f->m_Ip), port++, other, seed++);
    }
    if (!ok)
        return 1;
    std::printf("%zu card IP ports and the adapter carried every stream out and back\n", cardPorts.size());
    return 0;
}
