// A network device: found by the scan, attached by its IPv4 address and by its serial
// number, a transport stream written to one of its outputs and read back from one of its
// inputs (the host wires the output to the input), byte for byte.
//   scripts/simrun examples/hosts/network.host build-examples/network_device
#include <Kvapi.h>
#include <KvInpChannel.h>
#include <KvOutpChannel.h>

#include <cstdio>
#include <vector>

using namespace Kvapi;

namespace {

int Fail(const char* what, KVAPI_RESULT r)
{
    std::fprintf(stderr, "%s: %s\n", what, KvapiResultName(r));
    return 1;
}

// The first port of a class (KV_PORT_INPUT, KV_PORT_OUTPUT), counted from 1; 0 for none.
int FirstPort(KvDevice& device, int portClass)
{
    int ports = 0;
    device.GetHwFuncDescs(0, &ports, nullptr);
    std::vector<HwFunctionDescriptor> functions(static_cast<size_t>(ports));
    if (device.GetHwFuncDescs(ports, &ports, functions.data()) != KVAPI_OK)
        return 0;
    for (const HwFunctionDescriptor& f : functions)
        if (f.m_PortClass == portClass)
            return f.m_Port;
    return 0;
}

} // namespace

int main()
{
    // The scan with network devices: one descriptor per device, category KV_CAT_NW.
    int count = 0;
    KVAPI_RESULT r = KvapiDeviceScan(0, &count, nullptr, true, 0);
    if (r != KVAPI_OK && r != KVAPI_E_BUF_TOO_SMALL)
        return Fail("scan", r);
    std::vector<DeviceDescriptor> devices(static_cast<size_t>(count));
    if ((r = KvapiDeviceScan(count, &count, devices.data(), true, 1)) != KVAPI_OK)
        return Fail("scan", r);
    const DeviceDescriptor* found = nullptr;
    for (const DeviceDescriptor& d : devices) {
        if (d.m_Category != KV_CAT_NW)
            continue;
        std::printf("network device %d, serial %lld, at %d.%d.%d.%d\n", d.m_TypeNumber,
                    static_cast<long long>(d.m_Serial), d.m_Ip[0], d.m_Ip[1], d.m_Ip[2], d.m_Ip[3]);
        if (found == nullptr)
            found = &d;
    }
    if (found == nullptr) {
        std::fprintf(stderr, "no network device found\n");
        return 1;
    }

    // Attached by its address, it is the device the scan described.
    KvDevice byAddress;
    if ((r = byAddress.AttachToIpAddr(found->m_Ip)) != KVAPI_OK)
        return Fail("attach by address", r);
    DeviceDescriptor attached{};
    byAddress.GetDescriptor(&attached);
    byAddress.Detach();
    if (attached.m_Serial != found->m_Serial) {
        std::fprintf(stderr, "the device at that address has serial %lld\n", static_cast<long long>(attached.m_Serial));
        return 1;
    }

    KvDevice device;
    if ((r = device.AttachToSerial(found->m_Serial)) != KVAPI_OK)
        return Fail("attach by serial", r);
    const int outPort = FirstPort(device, KV_PORT_OUTPUT), inPort = FirstPort(device, KV_PORT_INPUT);
    if (outPort == 0 || inPort == 0) {
        std::fprintf(stderr, "the device needs an output and an input port\n");
        return 1;
    }

    // The input receives first: what reaches an input that does not receive is lost.
    KvInpChannel in;
    if ((r = in.Attach(&device, inPort, true)) != KVAPI_OK)
        return Fail("attach input", r);
    if ((r = in.SetRxControl(KVAPI_RXCTRL_RCV)) != KVAPI_OK)
        return Fail("receive", r);

    KvOutpChannel out;
    if ((r = out.Attach(&device, outPort)) != KVAPI_OK)
        return Fail("attach output", r);
    if ((r = out.SetTsRateBps(10000000)) != KVAPI_OK)
        return Fail("TS rate", r);
    if ((r = out.SetTxControl(KVAPI_TXCTRL_SEND)) != KVAPI_OK)
        return Fail("send", r);

    // 1024 TS packets: the device takes the stream in 1024-byte pieces, and this is a whole
    // number of them (a last part piece waits for the next write).
    std::vector<uint8_t> ts(188 * 1024);
    for (size_t i = 0; i < ts.size(); i++) {
        const size_t packet = i / 188, at = i % 188;
        ts[i] = at == 0 ? 0x47 : at == 1 ? 0x01 : at == 2 ? 0x00 : at == 3 ? uint8_t(0x10 | (packet & 0x0F))
                                                                             : uint8_t(packet * 31 + at);
    }
    if ((r = out.Write(ts.data(), static_cast<int>(ts.size()))) != KVAPI_OK)
        return Fail("write", r);
    std::vector<uint8_t> back(ts.size());
    if ((r = in.Read(back.data(), static_cast<int>(back.size()), 10000)) != KVAPI_OK)
        return Fail("read", r);
    if (back != ts) {
        std::fprintf(stderr, "the stream came back changed\n");
        return 1;
    }
    std::printf("%zu bytes out of port %d and back in at port %d, byte for byte\n", ts.size(), outPort, inPort);
    out.Detach(0);
    in.Detach(0);
    return 0;
}
