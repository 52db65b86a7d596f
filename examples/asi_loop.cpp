// Sends a transport stream out of an ASI output port and reads it back, byte for byte,
// from the ASI input port the host cables to it, on the same card or another one.
//   asi_loop <serial> <output port> <serial> <input port> [packets]   (ports count from 1)
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "KvDevice.h"
#include "KvInpChannel.h"
#include "KvOutpChannel.h"

using namespace Kvapi;

namespace {

bool Ok(KVAPI_RESULT r, const char* what)
{
    if (KvapiSucceeded(r))
        return true;
    std::fprintf(stderr, "asi_loop: %s: error 0x%X\n", what, unsigned(r));
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: asi_loop <serial> <output port> <serial> <input port> [packets]\n");
        return 2;
    }
    const int packets = argc > 5 ? std::atoi(argv[5]) : 2000;

    KvDevice sender, receiver;
    KvOutpChannel out;
    KvInpChannel in;
    if (!Ok(sender.AttachToSerial(std::atoll(argv[1])), "attach the sending device") ||
        !Ok(receiver.AttachToSerial(std::atoll(argv[3])), "attach the receiving device") ||
        !Ok(out.Attach(&sender, std::atoi(argv[2])), "attach the output") ||
        !Ok(in.Attach(&receiver, std::atoi(argv[4]), true), "attach the input"))
        return 1;

    // 188-byte packets on both sides, a stream of 20 Mbit/s; receive first, then send.
    if (!Ok(in.SetRxMode(KVAPI_RXMODE_ST188), "set the receive mode") || !Ok(in.SetRxControl(KVAPI_RXCTRL_RCV), "start receiving") ||
        !Ok(out.SetTxMode(KVAPI_TXMODE_188, 0), "set the transmit mode"))
        return 1;
    // An output whose rate is clocked from outside (a classic card's) keeps that rate.
    if (const KVAPI_RESULT r = out.SetTsRateBps(20000000); r != KVAPI_E_INVALID_TSRATESEL && !Ok(r, "set the rate"))
        return 1;
    if (!Ok(out.SetTxControl(KVAPI_TXCTRL_SEND), "start sending"))
        return 1;

    // Packets numbered in their payload, sent in blocks of 100.
    std::vector<unsigned char> sent(size_t(packets) * 188);
    for (int p = 0; p < packets; ++p) {
        unsigned char* packet = &sent[size_t(p) * 188];
        packet[0] = 0x47;
        for (int i = 1; i < 188; ++i)
            packet[i] = (unsigned char)(p * 7 + i);
    }
    std::vector<unsigned char> got(sent.size());
    for (int p = 0; p < packets; p += 100) {
        const int n = (packets - p < 100 ? packets - p : 100) * 188;
        if (!Ok(out.Write(&sent[size_t(p) * 188], n), "write") || !Ok(in.Read(&got[size_t(p) * 188], n, 2000), "read"))
            return 1;
    }
    for (size_t i = 0; i < sent.size(); ++i)
        if (got[i] != sent[i]) {
            std::fprintf(stderr, "asi_loop: byte %zu differs: sent 0x%02X, got 0x%02X\n", i, sent[i], got[i]);
            return 1;
        }
    std::printf("asi_loop: %d packets came back byte for byte\n", packets);
    return 0;
}
