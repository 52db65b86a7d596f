// Relays a transport stream: what an ASI input port receives is sent out of an ASI output
// port, a block at a time, until the input has nothing more for a second. With the host's
// ts= files on both ports this copies one TS file into another.
//   asi_relay <serial> <input port> <output port>      (ports count from 1)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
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
    std::fprintf(stderr, "asi_relay: %s: error 0x%X\n", what, unsigned(r));
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: asi_relay <serial> <input port> <output port>\n");
        return 2;
    }
    KvDevice device;
    KvInpChannel in;
    KvOutpChannel out;
    if (!Ok(device.AttachToSerial(std::atoll(argv[1])), "attach the device") ||
        !Ok(in.Attach(&device, std::atoi(argv[2]), true), "attach the input") ||
        !Ok(out.Attach(&device, std::atoi(argv[3])), "attach the output"))
        return 1;
    if (!Ok(in.SetRxMode(KVAPI_RXMODE_ST188), "set the receive mode") || !Ok(out.SetTxMode(KVAPI_TXMODE_188, 0), "set the transmit mode") ||
        !Ok(out.SetTxControl(KVAPI_TXCTRL_SEND), "start sending") || !Ok(in.SetRxControl(KVAPI_RXCTRL_RCV), "start receiving"))
        return 1;

    // Whole blocks while they come; then what is left in the FIFO.
    std::vector<unsigned char> block(188 * 1000);
    long long relayed = 0;
    for (;;) {
        const KVAPI_RESULT r = in.Read(block.data(), int(block.size()), 1000);
        int n = int(block.size());
        if (r == KVAPI_E_TIMEOUT) {
            if (!Ok(in.GetFifoLoad(n), "read the FIFO load"))
                return 1;
            n -= n % 188;
            if (n == 0)
                break;
            if (!Ok(in.Read(block.data(), n, 0), "read the rest"))
                return 1;
        } else if (!Ok(r, "read")) {
            return 1;
        }
        if (!Ok(out.Write(block.data(), n), "write"))
            return 1;
        relayed += n;
    }
    // What the output still holds goes out before it detaches (at most 5 s).
    for (int waited = 0; waited < 5000; waited += 10) {
        int load = 0;
        if (!Ok(out.GetFifoLoad(load), "read the output's FIFO load"))
            return 1;
        if (load == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("asi_relay: %lld bytes relayed\n", relayed);
    return relayed > 0 ? 0 : 1;
}
