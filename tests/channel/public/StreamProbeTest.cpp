// Stream probe and inject on a simulated card with a function-block core: attach rules,
// control states, and a counting pattern through the inject ring, the port loop and the
// probe ring.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "Channel/Probe/KvStInjectChannel_Bb2.h"
#include "Channel/Probe/KvStProbeChannel_Bb2.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "sim/SimCdmac.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "support/TestDevice.h"

using namespace Kvapi;

namespace {

constexpr int kRing = 1024 * 1024;

// What the inject port sends, the probe port receives; the probe's source waits (bounded)
// for the bytes.
struct Cable
{
    std::mutex m_Lock;
    std::condition_variable m_Cv;
    std::deque<uint8_t> m_Bytes;

    void Put(const uint8_t* b, size_t n)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Bytes.insert(m_Bytes.end(), b, b + n);
        m_Cv.notify_all();
    }
    void Take(uint8_t* b, size_t n)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        if (!m_Cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_Bytes.size() >= n; }))
            return;  // the test then sees the wrong bytes
        std::copy_n(m_Bytes.begin(), n, b);
        m_Bytes.erase(m_Bytes.begin(), m_Bytes.begin() + long(n));
    }
};

// A card of no family on the core route: its duplicate, which the device-event watcher
// of a channel's attach makes, is a second device on a core proxy of its own.
class CoreTestDevice : public TestDevice
{
public:
    explicit CoreTestDevice(KvPcieProxyCORE* core) : TestDevice(nullptr, core) {}
    KVAPI_RESULT CreateChannelDevice(Device** device, uint8_t flags) override
    {
        std::unique_ptr<KvPcieProxyCORE> core;
        if (const KVAPI_RESULT r = GetCoreProxy()->CreateCoreProxy(&core, flags); KvapiFailed(r))
            return r;
        *device = new CoreTestDevice(core.release());
        return KVAPI_OK;
    }
};

} // namespace

class StreamProbeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KvSim::SimCdmacConfig cfg;
        m_Inject = m_Card.AddDmaChannel(0, cfg, "AF_VORLEXSTPROBE");
        m_Probe = m_Card.AddDmaChannel(1, cfg, "AF_VORLEXSTPROBE");
        m_Card.AddDmaChannel(2, cfg);  // a plain DMA path: no stream probe there
        auto* core = new KvPcieProxyCORE;
        ASSERT_EQ(core->Open(0, true), KVAPI_OK);
        m_Device = new CoreTestDevice(core);
        m_Inject.m_cdmac->SetTxSink(
            [this](uint64_t, uint8_t* b, size_t n) { m_Cable.Put(b, n); });
        m_Probe.m_cdmac->SetRxSource(
            [this](uint64_t, uint8_t* b, size_t n) { m_Cable.Take(b, n); });
    }
    void TearDown() override { m_Device->Release(); }
    int RefCount()
    {
        m_Device->AddRef();
        return m_Device->Release();
    }

    KvSim::SimHost m_Host;
    KvSim::SimPcieCard& m_Card = KvSim::SimPcieCard::AddTo(m_Host, 0);
    KvSim::SimDmaChannel m_Inject{}, m_Probe{};
    Cable m_Cable;
    TestDevice* m_Device = nullptr;
};

TEST_F(StreamProbeTest, AttachRulesAndDeviceReference)
{
    const int base = RefCount();
    {
        KvStProbeChannel_Bb2 probe(1, kRing);
        int v = 0;
        EXPECT_EQ(probe.GetFifoLoad(&v), KVAPI_E_NOT_ATTACHED);
        EXPECT_EQ(probe.SetRxControl(1), KVAPI_E_NOT_ATTACHED);
        EXPECT_EQ(probe.Attach(m_Device, false), KVAPI_E_EXCL_MANDATORY);
        ASSERT_EQ(probe.Attach(m_Device, true), KVAPI_OK);
        EXPECT_EQ(RefCount(), base + 1);
        EXPECT_EQ(probe.Attach(m_Device, true), KVAPI_E_ATTACHED);
        EXPECT_EQ(probe.GetSdiFrameSize(nullptr, &v, nullptr), KVAPI_E_NOT_SDI_MODE);
        EXPECT_EQ(probe.GetStatus(&v, &v, &v, &v, &v, &v), KVAPI_E_NOT_SUPPORTED);

        // The function is held exclusively: a second probe on the port is refused.
        KvStProbeChannel_Bb2 second(1, kRing);
        EXPECT_TRUE(KvapiFailed(second.Attach(m_Device, true)));
    }
    EXPECT_EQ(RefCount(), base);
    KvStProbeChannel_Bb2 again(1, kRing);
    EXPECT_EQ(again.Attach(m_Device, true), KVAPI_OK);
    KvStProbeChannel_Bb2 plain(2, kRing);
    EXPECT_EQ(plain.Attach(m_Device, true), KVAPI_E_NOT_FOUND);
}

TEST_F(StreamProbeTest, ControlStatesAndReadSizes)
{
    // Nothing is injected here: a probe port that asks for bytes gets zeros at once, so a
    // stop never waits for the cable's time-out.
    m_Probe.m_cdmac->SetRxSource([](uint64_t, uint8_t* b, size_t n) { std::memset(b, 0, n); });
    KvStProbeChannel_Bb2 probe(1, kRing);
    ASSERT_EQ(probe.Attach(m_Device, true), KVAPI_OK);
    EXPECT_EQ(probe.SetRxControl(2), KVAPI_E_INVALID_ARG);
    uint32_t buf[4];
    EXPECT_EQ(probe.Read(reinterpret_cast<uint8_t*>(buf), 3), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(probe.Read(reinterpret_cast<uint8_t*>(buf) + 1, 4), KVAPI_E_INVALID_BUF);
    // Waiting on an idle probe ends at once.
    EXPECT_EQ(probe.Read(reinterpret_cast<uint8_t*>(buf), 16), KVAPI_E_IDLE);
    ASSERT_EQ(probe.SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(probe.SetRxControl(1), KVAPI_OK);  // already receiving: nothing to do
    EXPECT_EQ(probe.Read(reinterpret_cast<uint8_t*>(buf), 0), KVAPI_OK);
    ASSERT_EQ(probe.Reset(0), KVAPI_OK);
    int rx = -1;
    ASSERT_EQ(probe.GetRxControl(&rx), KVAPI_OK);
    EXPECT_EQ(rx, 0);

    KvStInjectChannel_Bb2 inject(0, kRing);
    ASSERT_EQ(inject.Attach(m_Device), KVAPI_OK);
    EXPECT_EQ(inject.SetTxControl(0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(inject.SetTxControl(4), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(inject.SetTxControl(2), KVAPI_OK);
    int state = 0;
    ASSERT_EQ(inject.Reset(0), KVAPI_OK);
    ASSERT_EQ(inject.GetTxControl(&state), KVAPI_OK);
    EXPECT_EQ(state, 1);
    int load = -1;
    EXPECT_EQ(inject.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
}

TEST_F(StreamProbeTest, CountingPatternReturnsByteExactThroughBothRings)
{
    KvStInjectChannel_Bb2 inject(0, kRing);
    // A ring never fills completely, so 1 MiB reads need a larger one.
    KvStProbeChannel_Bb2 probe(1, 4 * kRing);
    ASSERT_EQ(inject.Attach(m_Device), KVAPI_OK);
    ASSERT_EQ(probe.Attach(m_Device, true), KVAPI_OK);
    constexpr int kTotal = 6 * 1024 * 1024;
    std::vector<uint32_t> sent(kTotal / 4);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = uint32_t(i);
    std::vector<uint32_t> got(sent.size());
    // The card runs both controllers on one thread: the probe port waits until the inject
    // side has sent everything, then takes exactly that much.
    m_Probe.m_cdmac->Pause(true);
    m_Probe.m_cdmac->SetStreamLimit(kTotal);
    ASSERT_EQ(probe.SetRxControl(1), KVAPI_OK);
    ASSERT_EQ(inject.SetTxControl(3), KVAPI_OK);
    const auto* bytes = reinterpret_cast<const uint8_t*>(sent.data());
    for (int done = 0; done < kTotal;) {
        int load = 0;
        ASSERT_EQ(inject.GetFifoLoad(&load), KVAPI_OK);
        const int n = std::min({64 * 1024, kTotal - done, kRing - 4096 - load});
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_EQ(inject.Write(bytes + done, n), KVAPI_OK);
        done += n;
    }
    for (int i = 0; i < 10000; ++i) {
        std::lock_guard<std::mutex> lock(m_Cable.m_Lock);
        if (m_Cable.m_Bytes.size() >= size_t(kTotal))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_Probe.m_cdmac->Pause(false);
    auto* out = reinterpret_cast<uint8_t*>(got.data());
    for (int done = 0; done < kTotal; done += 1024 * 1024)
        ASSERT_EQ(probe.Read(out + done, 1024 * 1024), KVAPI_OK) << done;
    EXPECT_EQ(got, sent);
}

TEST_F(StreamProbeTest, ReadLargerThanASmallRingCompletesInRingSizedChunks)
{
    // A 64 KiB ring never holds a 1 MiB chunk: the read goes on in what the ring holds.
    constexpr int kSmall = 64 * 1024;
    m_Probe.m_cdmac->SetRxSource([](uint64_t at, uint8_t* b, size_t n) {
        for (size_t i = 0; i < n; ++i)
            b[i] = uint8_t((at + i) * 7 + ((at + i) >> 8));
    });
    KvStProbeChannel_Bb2 probe(1, kSmall);
    ASSERT_EQ(probe.Attach(m_Device, true), KVAPI_OK);
    ASSERT_EQ(probe.SetRxControl(1), KVAPI_OK);
    constexpr int kTotal = 5 * kSmall + 4096;
    std::vector<uint32_t> got(kTotal / 4);
    ASSERT_EQ(probe.Read(reinterpret_cast<uint8_t*>(got.data()), kTotal), KVAPI_OK);
    const auto* bytes = reinterpret_cast<const uint8_t*>(got.data());
    for (size_t i = 0; i < size_t(kTotal); ++i)
        ASSERT_EQ(bytes[i], uint8_t(i * 7 + (i >> 8))) << i;
}
