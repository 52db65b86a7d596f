// Receiving 1,316-byte datagrams through a local adapter's HAL against a plain recv loop on
// a socket set up alike (1 MiB receive buffer, bound to the same kind of address). Each
// iteration receives a batch that was queued with the timer paused.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Device/Nic/NicHal.h"
#include "KvapiIpPars.h"

using namespace Kvapi;

namespace {

constexpr int kDatagram = 1316;
constexpr int kBatch = 256;

class Sender
{
public:
    explicit Sender(uint16_t port)
        : m_fd(socket(AF_INET, SOCK_DGRAM, 0))
        , m_payload(kDatagram, 0x47)
    {
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(port);
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Sender() { close(m_fd); }
    bool Batch()
    {
        for (int i = 0; i < kBatch; i++)
            if (sendto(m_fd, m_payload.data(), m_payload.size(), 0,
                       reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to) != kDatagram)
                return false;
        return true;
    }

private:
    int m_fd;
    std::vector<uint8_t> m_payload;
    sockaddr_in m_to{};
};

// Each iteration receives one batch that was sent with the timer paused.
template <class ReceiveOne>
void RunBatches(benchmark::State& state, uint16_t port, ReceiveOne receiveOne)
{
    Sender sender(port);
    for (auto _ : state) {
        state.PauseTiming();
        const bool sent = sender.Batch();
        state.ResumeTiming();
        if (!sent) {
            state.SkipWithError("send");
            return;
        }
        for (int i = 0; i < kBatch; i++) {
            if (!receiveOne()) {
                state.SkipWithError("receive");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * kDatagram);
}

// The pseudo adapter: bound to any address, so the loopback sender reaches it.
bool AttachAnyLocalNic(NicHal* hal)
{
    for (int k = 0; k < 100; k++) {
        NicInfo info;
        if (hal->AttachDevice(k, -1, 0) == KVAPI_OK && hal->GetNicInfo(&info) == KVAPI_OK &&
            info.m_Flags == 2)
            return true;
    }
    return false;
}

void BM_NicHalReceive(benchmark::State& state)
{
    NicHal hal;
    if (!AttachAnyLocalNic(&hal)) {
        state.SkipWithError("no local adapter");
        return;
    }
    IpPars pars;
    pars.m_Port = 42611;
    if (hal.IpRxSetIpPars(0, pars) != KVAPI_OK) {
        state.SkipWithError("receive socket");
        return;
    }
    std::vector<uint8_t> buffer(2048);
    RunBatches(state, pars.m_Port, [&] {
        int n = 0;
        return hal.Receive(buffer.data(), int(buffer.size()), &n, 500) == KVAPI_OK && n == kDatagram;
    });
}

void BM_PlainRecv(benchmark::State& state)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const int buffer = 0x100000, on = 1;
    timeval timeout{0, 500000};
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(42612);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        state.SkipWithError("bind");
        return;
    }
    std::vector<uint8_t> data(2048);
    RunBatches(state, 42612, [&] { return recv(fd, data.data(), data.size(), 0) == kDatagram; });
    close(fd);
}

} // namespace

BENCHMARK(BM_NicHalReceive);
BENCHMARK(BM_PlainRecv);
