// A statistics read of 20 values, two of them structured, through the demodulation-service
// client and the in-process stand-in, beside a bare framed exchange of the same bytes
// with the same service.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DemodServiceStandIn.h"
#include "Device/Hal/DemodSvcClient.h"
#include "KvStatistic.h"
#include "Xp/Ipc/PipeMessenger.h"
#include "XmlForms/StatisticXml.h"

namespace {

// Compares the cost of reading statistics through DemodSvcClient with that of sending the same
// request over a plain PipeMessenger connection. Both talk to one in-process service held by
// BenchSetup, which is built on first use and shared by the two benchmarks. Its constructor
// prepares the reply text, attaches the client, encodes the request and opens the bare session, in
// that order. The list from Wanted must match the order of the served values, since the reply is
// fixed text. Any setup or checking failure aborts the process.
constexpr int kBenchStatCount = 20;
constexpr int32_t kBenchTpsId = 779;
constexpr int32_t kBenchIsiId = 784;

// The integer statistics of the table used, by id.
const int32_t kBenchIntIds[] = {3, 5, 21, 6, 22, 8, 9, 7};

// Being noreturn, it lets the callers go straight on after a failed check without an error path of
// their own.
[[noreturn]] void BenchFail(const char* what)
{
    std::fprintf(stderr, "bench_services: %s\n", what);
    std::abort();
}

// The service with its statistics, a client attached to it and the wanted statistics.
struct BenchSetup
{
    BenchSetup()
    {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char dir[] = "/tmp/kvsvcbenchXXXXXX";
        if (mkdtemp(dir) == nullptr)
            BenchFail("no pipe directory");
        m_dir = dir;
        // The variable is set before the service starts and before either connection is made, so
        // that they use this private directory; the 1 replaces a value already in the environment.
        setenv("KVAPI_PIPES_PATH", (m_dir + "/").c_str(), 1);
        if (!m_service.Start())
            BenchFail("stand-in did not start");
        m_service.Update([this](KvSim::DemodServiceStandIn::Receiver& rx) {
            // The last two places are kept for the structured values, leaving 18 integers. With
            // eight ids in the table, i = 1, 9 and 17 all use id 5 and differ just by index; their
            // values are 1001, 1009 and 1017.
            for (int i = 0; i < kBenchStatCount - 2; i++) {
                Kvapi::KvStatistic s(Id(i));
                s.m_IdXtra[0] = i; // the same id with another index is another statistic
                s.SetValue(1000 + i);
                std::wstring text;
                s.ToXml(text);
                m_served += text;
            }
            Kvapi::KvStatistic tps(kBenchTpsId);
            Kvapi::KvTpsInfo info;
            info.m_CellId = 0x4321;
            tps.SetValue(info);
            Kvapi::KvStatistic isi(kBenchIsiId);
            Kvapi::KvS2IsiList list;
            list.assign({1, 2, 3, 4, 5, 6, 7, 8});
            isi.SetValue(list);
            std::wstring text;
            tps.ToXml(text);
            m_served += text;
            isi.ToXml(text);
            m_served += text;
            rx.statistics.clear();
        });
        // The reply holds the values in the order asked for.
        m_service.SetTextReply(38, 0, m_served);
        // The client attaches after the reply is installed, so the service is ready to answer
        // before the first read.
        m_client = std::make_unique<Kvapi::DemodSvcClient>();
        if (m_client->Attach(5086200015, 0, 2139) != KVAPI_OK)
            BenchFail("attach failed");
        Wanted(m_stats);
        std::wstring request;
        if (Kvapi::StatisticsToXml(m_stats, kBenchStatCount, request) != KVAPI_OK)
            BenchFail("request text");
        // The message is a 4-byte command, 4 bytes per character and 4 closing zero bytes: a
        // request of 100 characters takes 408 bytes. The zero fill supplies the ending.
        m_request.assign(4 * request.size() + 8, 0);
        const int32_t command = 38;
        std::memcpy(m_request.data(), &command, 4);
        for (size_t i = 0; i < request.size(); i++) {
            // Widening each character to 32 bits fixes the layout in the message independently of
            // the type of the string.
            const uint32_t unit = static_cast<uint32_t>(request[i]);
            std::memcpy(m_request.data() + 4 + 4 * i, &unit, 4);
        }
        m_bare = std::make_unique<Kvapi::PipeMessenger>();
        if (!m_bare->Reset() || !m_bare->Connect("DemodRecvPipe"))
            BenchFail("bare connection");
        // The bare connection holds a session on the client's port, so that the service
        // answers it as it answers the client.
        std::vector<uint8_t> open(24, 0);
        const int32_t openCommand = 1, port = 1, type = 2139;
        const uint64_t serial = 5086200015;
        // The fields sit at offsets 0, 8, 16 and 20 of the 24 bytes; bytes 4 to 7 stay zero and
        // put the 64-bit serial at an offset divisible by 8.
        std::memcpy(open.data(), &openCommand, 4);
        std::memcpy(open.data() + 8, &serial, 8);
        std::memcpy(open.data() + 16, &port, 4);
        std::memcpy(open.data() + 20, &type, 4);
        void* opened = nullptr;
        int32_t openedLength = 0;
        if (!m_bare->SendMessage(open.data(), 24) || !m_bare->ReceiveMessage(&opened, &openedLength, 5000))
            BenchFail("bare session");
        // ReceiveMessage hands over a buffer that the caller must release with free.
        std::free(opened);
        // The length is checked after the release because it was stored separately from the
        // buffer.
        if (openedLength != 8)
            BenchFail("bare session reply");
    }
    ~BenchSetup()
    {
        // Both connections close before the service stops, and the directory is removed last, when
        // nothing uses its pipes. The error_code overload keeps a failed removal from throwing out
        // of the destructor.
        m_client.reset();
        m_bare.reset();
        m_service.Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    static int32_t Id(int i) { return kBenchIntIds[i % 8]; }
    // Fills the request side: ids and indexes without values. The order is the 18 integers, then
    // TPS, then ISI, the same as in the served text.
    static void Wanted(Kvapi::KvStatistic* stats)
    {
        for (int i = 0; i < kBenchStatCount - 2; i++) {
            stats[i] = Kvapi::KvStatistic(Id(i));
            stats[i].m_IdXtra[0] = i;
        }
        stats[kBenchStatCount - 2] = Kvapi::KvStatistic(kBenchTpsId);
        stats[kBenchStatCount - 1] = Kvapi::KvStatistic(kBenchIsiId);
    }
    // A full check of what the client read.
    void CheckClient()
    {
        // A fresh array is used, so values left by an earlier read cannot satisfy the checks.
        Kvapi::KvStatistic stats[kBenchStatCount];
        Wanted(stats);
        if (m_client->GetStatistics(kBenchStatCount, stats) != KVAPI_OK)
            BenchFail("GetStatistics failed");
        for (int i = 0; i < kBenchStatCount - 2; i++) {
            int v = 0;
            if (stats[i].GetValue(v) != KVAPI_OK || v != 1000 + i || stats[i].m_IdXtra[0] != i)
                BenchFail("integer statistic wrong");
        }
        const Kvapi::KvTpsInfo* tps = nullptr;
        const Kvapi::KvS2IsiList* isi = nullptr;
        if (stats[kBenchStatCount - 2].GetValue(tps) != KVAPI_OK || tps == nullptr
            || tps->m_CellId != 0x4321)
            BenchFail("TPS statistic wrong");
        // The size is tested before element 7 is read; the last element must be 8, as the list was
        // served as 1 to 8.
        if (stats[kBenchStatCount - 1].GetValue(isi) != KVAPI_OK || isi == nullptr || isi->size() != 8
            || (*isi)[7] != 8)
            BenchFail("ISI statistic wrong");
    }
    // One bare exchange; the reply length it received.
    int32_t Bare()
    {
        // Each request is paired with one receive; leaving a reply unread would make the next call
        // return the length of the previous answer.
        if (!m_bare->SendMessage(m_request.data(), static_cast<int32_t>(m_request.size())))
            BenchFail("bare send");
        void* reply = nullptr;
        int32_t length = 0;
        if (!m_bare->ReceiveMessage(&reply, &length, 5000))
            BenchFail("bare receive");
        std::free(reply);
        return length;
    }

    std::string m_dir;
    KvSim::DemodServiceStandIn m_service;
    std::wstring m_served;
    std::unique_ptr<Kvapi::DemodSvcClient> m_client;
    std::unique_ptr<Kvapi::PipeMessenger> m_bare;
    std::vector<uint8_t> m_request;
    Kvapi::KvStatistic m_stats[kBenchStatCount];
};

BenchSetup& Setup()
{
    // The library may call a benchmark function several times to settle its iteration count, and
    // the static keeps the service and connections across those calls. Its destructor runs at
    // program exit.
    static BenchSetup setup;
    return setup;
}

void BM_ClientGetStatistics(benchmark::State& state)
{
    BenchSetup& s = Setup();
    s.CheckClient();
    Kvapi::KvStatistic stats[kBenchStatCount];
    for (auto _ : state) {
        // GetStatistics writes into the array, so the request is restored before each read. That
        // small cost is counted in the client's time.
        BenchSetup::Wanted(stats);
        benchmark::DoNotOptimize(s.m_client->GetStatistics(kBenchStatCount, stats));
    }
}
BENCHMARK(BM_ClientGetStatistics)->Unit(benchmark::kMicrosecond);

void BM_BareStatisticsExchange(benchmark::State& state)
{
    BenchSetup& s = Setup();
    // The full reply is the served text at 4 bytes per character plus 12 bytes of framing. A
    // different length means that the service did not answer with the statistics.
    const size_t expected = 4 * s.m_served.size() + 12;
    if (static_cast<size_t>(s.Bare()) != expected)
        BenchFail("bare reply length");
    for (auto _ : state)
        benchmark::DoNotOptimize(s.Bare());
}
BENCHMARK(BM_BareStatisticsExchange)->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
