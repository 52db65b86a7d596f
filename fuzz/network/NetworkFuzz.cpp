// Datagrams from a device: the header parser, then the input path's packet handling into
// its FIFO, with the clock stepped per datagram so that slots come due and gaps get filled.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Network/KveInpHandler.h"
#include "Network/VdtpChannel.h"
#include "Network/VdtpClock.h"

namespace {

class FuzzClock : public Kvapi::IVdtpClock
{
public:
    uint32_t Ticks() override { return m_now; }
    void Sleep(int ms) override { m_now += static_cast<uint32_t>(ms); }
    uint32_t m_now = 0;
};

struct FuzzInput
{
    FuzzClock clock;
    Kvapi::KveInpHandler handler{clock};
    FuzzInput()
    {
        // Attached to a loopback port nobody listens on and never started: requests and
        // keep-alives go nowhere.
        const uint8_t ip[4] = {127, 0, 0, 1};
        uint8_t local[4];
        int port;
        handler.Attach(ip, 1, 16 * 1024, 100, 200, 16, 100, local, &port);
        handler.SetRxControl(1);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzInput in;
    if (size < 1)
        return 0;
    // The first byte picks the receive mode; then datagrams as (16-bit length, bytes, step).
    in.handler.SetRxMode(data[0] % 2 == 0 ? 17 : 18);
    size_t at = 1;
    std::vector<uint8_t> datagram;
    while (at + 3 <= size) {
        const size_t length = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], 1500);
        const uint8_t step = data[at + 2];
        at += 3;
        const size_t n = std::min(length, size - at);
        datagram.assign(data + at, data + at + n);  // exact size, so over-reads show
        at += n;
        Kvapi::VdtpHeader h;
        h.m_RxTime = static_cast<int32_t>(in.clock.m_now);
        if (Kvapi::VdtpChannel::ParseHeader(datagram.data(), static_cast<int>(n), &h) == KVAPI_OK)
            in.handler.OnPacket(&h);
        in.clock.m_now += step;
        int load = 0;
        if (in.handler.GetFifoLoad(&load) == KVAPI_OK && load > 0) {
            std::vector<uint8_t> out(static_cast<size_t>(load));
            in.handler.Read(out.data(), load, 10);
        }
    }
    in.handler.ResetFifo();
    return 0;
}
