// The demodulation service's event channel: the pipe's name, the service connecting in
// time, each event type reaching its receiver and malformed messages dropped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DemodSvcFixture.h"
#include "Device/Hal/DemodSvcClient.h"
#include "KvDemodPars.h"
#include "KvLnbStatus.h"
#include "KvScanProgress.h"
#include "XmlForms/ScanProgressXml.h"

using Kvapi::DemodSvcClient;
using KvSim::DemodServiceStandIn;

namespace {

// Everything a handler was told, in order.
class RecordingHandler : public Kvapi::IDemodEventHandler
{
public:
    // Each event becomes one line that starts with its type number, so a test can compare
    // arguments and order as plain strings.
    void OnType0Event(uint64_t a, uint64_t b) override { Add("0 " + std::to_string(a) + " " + std::to_string(b)); }
    // Of each 12-byte block only the first and last byte are recorded: enough to notice a block
    // copied from the wrong offset or cut short.
    void OnType1Event(uint64_t a, int32_t b, const uint8_t (&r1)[12], uint64_t c, int32_t d,
                      const uint8_t (&r2)[12]) override
    {
        Add("1 " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(r1[0]) + " "
            + std::to_string(r1[11]) + " " + std::to_string(c) + " " + std::to_string(d) + " "
            + std::to_string(r2[0]) + " " + std::to_string(r2[11]));
    }
    void OnLnbStatus(const Kvapi::LnbStatus& s) override
    {
        Add("4 " + std::to_string(s.m_MaxPower) + " " + std::to_string(s.m_ExtPower) + " "
            + std::to_string(s.m_ErrorFlags));
    }
    std::vector<std::string> Seen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    // Waits (bounded) until `count` events have come.
    bool WaitFor(size_t count) const
    {
        // 400 turns of 5 ms make about two seconds. It returns as soon as there are enough events,
        // so surplus ones show only in a later comparison of Seen().
        for (int i = 0; i < 400; i++) {
            if (Seen().size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    void Add(const std::string& s)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(s);
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

// Shared by both scan callbacks; each delivery adds one entry to both vectors under the same lock,
// so index n in one belongs to index n in the other.
struct ScanLog
{
    std::mutex mutex;
    std::vector<int64_t> frequencies;
    std::vector<int32_t> types; // of the demodulation parameters found, -1 for spectrum
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frequencies.size();
    }
};

// The progress object is read only during the call: the needed values are copied into the log and
// the pointer is not kept.
void OnBlindScan(const void* progress, void* user)
{
    const auto* p = static_cast<const Kvapi::KvBlindScanProgress*>(progress);
    auto* log = static_cast<ScanLog*>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->frequencies.push_back(p->m_FrequencyHz);
    log->types.push_back(p->m_DemodPars.GetModType());
}

void OnSpectrumScan(const void* progress, void* user)
{
    const auto* p = static_cast<const Kvapi::KvSpectrumScanProgress*>(progress);
    auto* log = static_cast<ScanLog*>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->frequencies.push_back(p->m_FrequencyHz);
    log->types.push_back(-1);
}

// Receivers put in place without a service, so that bodies can be handed over directly.
class DispatchingClient : public DemodSvcClient
{
public:
    using DemodSvcClient::InstallEventReceivers;
};

// Packs the values back to back, 8 bytes each in host byte order: {1, 2} gives 16 bytes.
std::vector<uint8_t> U64s(std::initializer_list<uint64_t> values)
{
    std::vector<uint8_t> out;
    for (const uint64_t v : values) {
        const size_t at = out.size();
        out.resize(at + 8);
        std::memcpy(out.data() + at, &v, 8);
    }
    return out;
}

// Lays out the fields without gaps: a at 0, b at 8, the first block at 12 to 23, c at 24, d at 32,
// the second block at 36 to 47, 48 bytes in all. The blocks carry marks in their first and last
// byte, 1 and 2, then 3 and 4, which are the bytes RecordingHandler prints.
std::vector<uint8_t> Type1Payload()
{
    std::vector<uint8_t> p(48, 0);
    const uint64_t a = 11, c = 33;
    const int32_t b = -22, d = -44;
    std::memcpy(p.data(), &a, 8);
    std::memcpy(p.data() + 8, &b, 4);
    p[12] = 1;
    p[23] = 2;
    std::memcpy(p.data() + 24, &c, 8);
    std::memcpy(p.data() + 32, &d, 4);
    p[36] = 3;
    p[47] = 4;
    return p;
}

// Messages are read within 5 ms of their arrival; this leaves ten times as long for a
// message that must be seen (or dropped) before the next step changes the receivers.
void LetTheEventThreadRead()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

class DemodSvcEventTest : public KvSim::Test::DemodSvcTest
{
protected:
    void SetUp() override
    {
        KvSim::Test::DemodSvcTest::SetUp();
        StartService();
    }
};

} // namespace

TEST(DemodSvcDispatchTest, EachTypeReachesItsReceiverAndMalformedBodiesAreDropped)
{
    using Svc = DemodServiceStandIn;
    RecordingHandler handler;
    ScanLog blind, spectrum;
    DispatchingClient client;
    // The case names give the sizes: 24 bytes come before the payload, so two 64-bit values make a
    // body of 40 bytes and three make 48. The length must fit the type: 40 is right for type 0 and
    // too short for type 1. In the status texts a missing element reads as 0, the order of
    // elements is free, and an ExtPower of 3 is reported as 1.
    const struct
    {
        const char* name;
        std::vector<uint8_t> body;
        bool due;
        const char* seen; // what the handler is told, if anything
    } cases[] = {
        {"23 bytes", std::vector<uint8_t>(23, 0), false, nullptr},
        {"type 5", Svc::EventBody(5, U64s({1, 2})), false, nullptr},
        {"type 0 of 48 bytes", Svc::EventBody(0, U64s({1, 2, 3})), false, nullptr},
        {"type 1 of 40 bytes", Svc::EventBody(1, U64s({1, 2})), false, nullptr},
        {"type 0", Svc::EventBody(0, U64s({7, 0xFFFFFFFFFFull})), true, "0 7 1099511627775"},
        {"type 1", Svc::EventBody(1, Type1Payload()), true, "1 11 -22 1 2 33 -44 3 4"},
        {"lnb without ExtPower",
         Svc::EventText(4, L"<MaxPower>1</MaxPower><ErrorFlags>6</ErrorFlags>"), true, "4 1 0 6"},
        {"lnb empty", Svc::EventText(4, L""), true, "4 0 0 0"},
        {"lnb", Svc::EventText(4, L"<ExtPower>3</ExtPower><MaxPower>2</MaxPower>"), true, "4 2 1 0"},
    };
    // Without receivers nothing is due.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Even the well-formed bodies are refused here, so the return value tells whether a
        // receiver took the event, not whether it was valid.
        EXPECT_FALSE(client.DispatchEvent(c.body.data(), static_cast<int>(c.body.size())));
    }
    client.InstallEventReceivers(&handler, &OnBlindScan, &blind, &OnSpectrumScan, &spectrum);
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client.DispatchEvent(c.body.data(), static_cast<int>(c.body.size())), c.due);
        // Only the due cases add a line, so comparing the whole list also proves that no malformed
        // body got through.
        if (c.seen != nullptr)
            expected.push_back(c.seen);
    }
    EXPECT_EQ(handler.Seen(), expected);

    // Progress texts: a zero-less text runs to the end of the body; one that does not
    // parse still reaches the callback with default values.
    Kvapi::KvSpectrumScanProgress sp;
    sp.m_FrequencyHz = 5'000'000'001;
    std::wstring spText;
    ASSERT_EQ(Kvapi::SpectrumScanProgressToXml(sp, spText), KVAPI_OK);
    std::vector<uint8_t> noZero = Svc::EventText(3, spText);
    noZero.resize(noZero.size() - 4);
    EXPECT_TRUE(client.DispatchEvent(noZero.data(), static_cast<int>(noZero.size())));
    const std::vector<uint8_t> junk = Svc::EventText(2, L"<BSprog");
    EXPECT_TRUE(client.DispatchEvent(junk.data(), static_cast<int>(junk.size())));
    EXPECT_EQ(spectrum.frequencies, std::vector<int64_t>{5'000'000'001});
    // A frequency of -1 is what an unparsed progress object holds.
    EXPECT_EQ(blind.frequencies, std::vector<int64_t>{-1});
    // 40 would be a valid length for type 0, so it is the null pointer that gets this refused.
    EXPECT_FALSE(client.DispatchEvent(nullptr, 40));
}

// A scan context may live on its caller's stack: once the callback is cleared, no delivery
// to it is running any more.
TEST(DemodSvcDispatchTest, ClearingTheBlindScanCallbackWaitsForTheDeliveryInFlight)
{
    // Steps the callback, the clearing thread and the test through a fixed order; all flags are
    // guarded by m.
    struct Gate
    {
        std::mutex m;
        std::condition_variable cv;
        bool inside = false, release = false, finished = false, cleared = false;
        int calls = 0;
    } gate;
    auto blocking = [](const void*, void* user) {
        auto& g = *static_cast<Gate*>(user);
        std::unique_lock<std::mutex> lock(g.m);
        g.calls++;
        g.inside = true;
        g.cv.notify_all();
        // Waiting gives up the mutex, so the test can look at the flags and set release while the
        // callback is held here. The limit of 20 seconds keeps a failing run from hanging.
        g.cv.wait_for(lock, std::chrono::seconds(20), [&] { return g.release; });
        g.finished = true;
    };
    DispatchingClient client;
    client.InstallEventReceivers(nullptr, +blocking, &gate, nullptr, nullptr);
    const std::vector<uint8_t> body = DemodServiceStandIn::EventText(2, L"<BSprog");
    std::thread events([&] { client.DispatchEvent(body.data(), static_cast<int>(body.size())); });
    bool finishedWhenCleared = false;
    {
        std::unique_lock<std::mutex> lock(gate.m);
        // The clear must not start before the callback is inside, or there would be no delivery
        // for it to wait for.
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate.inside; }));
    }
    std::thread clearer([&] {
        client.ClearBlindScanCallback();
        std::lock_guard<std::mutex> lock(gate.m);
        // Read right after the clear returns: had it not waited for the callback, finished would
        // still be false.
        finishedWhenCleared = gate.finished;
        gate.cleared = true;
        gate.cv.notify_all();
    });
    {
        // The clear stays blocked while the callback runs.
        std::unique_lock<std::mutex> lock(gate.m);
        // The wait is expected to time out; cleared turning true within the 50 ms would mean that
        // the clear had overtaken the callback.
        EXPECT_FALSE(gate.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return gate.cleared; }));
        gate.release = true;
        gate.cv.notify_all();
    }
    events.join();
    clearer.join();
    // Read without the lock, which is sound because its writer has been joined.
    EXPECT_TRUE(finishedWhenCleared);
    EXPECT_FALSE(client.DispatchEvent(body.data(), static_cast<int>(body.size())));
    EXPECT_EQ(gate.calls, 1);
}

TEST_F(DemodSvcEventTest, ThePipeIsNamedAfterTheDeviceThePortAndTheProcess)
{
    DemodSvcClient first, second;
    ASSERT_EQ(first.Attach(1234, 0, 2139), KVAPI_OK);
    ASSERT_EQ(second.Attach(1234, 0, 2139), KVAPI_OK);
    // The port index 0 passed to Attach appears in the name as 1.
    const std::string prefix = "KvapiDemodSvc_EvPipe_1234_1_" + std::to_string(getpid()) + "_";
    const std::string a = first.EventPipeName(), b = second.EventPipeName();
    ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
    ASSERT_EQ(b.rfind(prefix, 0), 0u) << b;
    // The last part counts up by one per client within the process, so nothing else may attach
    // between the two.
    EXPECT_EQ(std::stoi(b.substr(prefix.size())), std::stoi(a.substr(prefix.size())) + 1);
    EXPECT_TRUE(first.HasEventConnection());
    // The name travels in 32-bit units at offset 4, the mask (0 at first) at 264.
    const auto requests = m_service.Requests();
    const auto reg = std::find_if(requests.begin(), requests.end(),
                                  [](const auto& r) { return r.Command() == 26; });
    ASSERT_NE(reg, requests.end());
    // 4 bytes, then 65 units of 4 bytes for the name, then the 8-byte mask: 4 + 260 + 8 = 272.
    // That leaves room for 64 characters and the closing zero.
    ASSERT_EQ(reg->body.size(), 272u);
    uint32_t unit = 0;
    std::memcpy(&unit, reg->body.data() + 4, 4);
    EXPECT_EQ(unit, static_cast<uint32_t>('K'));
    std::memcpy(&unit, reg->body.data() + 4 + 4 * a.size(), 4);
    EXPECT_EQ(unit, 0u);
    uint64_t mask = 1;
    std::memcpy(&mask, reg->body.data() + 264, 8);
    EXPECT_EQ(mask, 0u);
}

TEST_F(DemodSvcEventTest, AServiceThatNeverConnectsFailsTheAttachInAboutASecond)
{
    m_service.FailNext(26, DemodServiceStandIn::Fault::NoEventConnection);
    ScanLog log;
    RecordingHandler handler;
    DemodSvcClient client;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Attach(1, 0, 2139), KVAPI_E_TIMEOUT);
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the attach really waited; the upper one leaves room for a slow
    // machine.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_FALSE(client.HasEventConnection());
    // No event connection: scans and handlers are refused before anything is sent.
    const size_t before = m_service.Requests().size();
    EXPECT_EQ(client.SpectrumScan(&OnSpectrumScan, &log, 0, 1, 2, 3), KVAPI_E_INTERNAL);
    EXPECT_EQ(client.BlindScan(&OnBlindScan, &log, Kvapi::KvDemodPars(), 1, 2, 3), KVAPI_E_INTERNAL);
    EXPECT_EQ(client.RegisterEventHandler(&handler, 1), KVAPI_E_INTERNAL);
    EXPECT_EQ(m_service.Requests().size(), before);
}

TEST_F(DemodSvcEventTest, HandlerEventsArriveOverThePipeAndBadLengthsAreSkipped)
{
    RecordingHandler handler;
    DemodSvcClient client;
    ASSERT_EQ(client.Attach(7, 1, 2139), KVAPI_OK);
    // A null handler registers no events at all.
    ASSERT_EQ(client.RegisterEventHandler(nullptr, 0xFF), KVAPI_OK);
    EXPECT_EQ(m_service.State().eventMask, 0u);
    // A refused registration stores no handler.
    m_service.SetResult(26, 0x1040);
    EXPECT_EQ(client.RegisterEventHandler(&handler, 0x5), 0x1040);
    ASSERT_TRUE(m_service.SendEventBody(DemodServiceStandIn::EventBody(0, U64s({1, 1}))));
    LetTheEventThreadRead();
    m_service.SetResult(26, 0);
    ASSERT_EQ(client.RegisterEventHandler(&handler, 0x5), KVAPI_OK);
    EXPECT_EQ(m_service.State().eventMask, 0x5u);

    // A length beyond 1024 discards what is pending; the next message is read normally.
    ASSERT_TRUE(m_service.SendEventBytes({0x01, 0x04, 0xAA, 0xBB}));
    // Sent at once, the next message could itself count as pending and be discarded.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(m_service.SendEventBody(DemodServiceStandIn::EventBody(0, U64s({2, 3}))));
    ASSERT_TRUE(m_service.SendEventBody(DemodServiceStandIn::EventText(4, L"<MaxPower>9</MaxPower>")));
    ASSERT_TRUE(handler.WaitFor(2));
    EXPECT_EQ(handler.Seen(), (std::vector<std::string>{"0 2 3", "4 9 0 0"}));
}

// Clients of two ports keep their event connections side by side; each hears only its own.
TEST_F(DemodSvcEventTest, ClientsOfTwoPortsEachHearTheirOwnEvents)
{
    RecordingHandler first, second;
    DemodSvcClient a, b;
    ASSERT_EQ(a.Attach(7, 0, 2139), KVAPI_OK);
    ASSERT_EQ(a.RegisterEventHandler(&first, 0x1), KVAPI_OK);
    ASSERT_EQ(b.Attach(7, 1, 2139), KVAPI_OK);
    ASSERT_EQ(b.RegisterEventHandler(&second, 0x1), KVAPI_OK);
    EXPECT_EQ(m_service.State({7, 1})->eventMask, 0x1u);
    ASSERT_TRUE(m_service.SendEventBody(a.EventPipeName(), DemodServiceStandIn::EventBody(0, U64s({1, 2}))));
    ASSERT_TRUE(m_service.SendEventBody(b.EventPipeName(), DemodServiceStandIn::EventBody(0, U64s({3, 4}))));
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(second.WaitFor(1));
    // Both events are in by now; the extra wait lets a copy sent to the wrong client show up
    // before the lists are compared.
    LetTheEventThreadRead();
    EXPECT_EQ(first.Seen(), (std::vector<std::string>{"0 1 2"}));
    EXPECT_EQ(second.Seen(), (std::vector<std::string>{"0 3 4"}));
}

// A body that stops short is dropped once its half second has passed; one completed
// well within that time is read whole.
TEST_F(DemodSvcEventTest, ABodyCutShortIsDroppedAfterItsTimeOut)
{
    RecordingHandler handler;
    DemodSvcClient client;
    ASSERT_EQ(client.Attach(7, 1, 2139), KVAPI_OK);
    ASSERT_EQ(client.RegisterEventHandler(&handler, 0x1), KVAPI_OK);
    const std::vector<uint8_t> body = DemodServiceStandIn::EventBody(0, U64s({5, 6}));
    // Two length bytes, low one first, precede the body. With a body of 40 bytes the message has
    // 42: head holds the length and 10 body bytes, rest the other 30.
    std::vector<uint8_t> message = {static_cast<uint8_t>(body.size()), 0};
    message.insert(message.end(), body.begin(), body.end());
    const std::vector<uint8_t> head(message.begin(), message.begin() + 12);
    const std::vector<uint8_t> rest(message.begin() + 12, message.end());

    ASSERT_TRUE(m_service.SendEventBytes(head));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(m_service.SendEventBytes(rest));
    ASSERT_TRUE(handler.WaitFor(1));

    // The rest never comes: read on, it would swallow the next message as its body.
    ASSERT_TRUE(m_service.SendEventBytes(head));
    // Well past the half second, so that the reader has given up the 10 body bytes before a new
    // length arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    ASSERT_TRUE(m_service.SendEventBody(DemodServiceStandIn::EventBody(0, U64s({7, 8}))));
    ASSERT_TRUE(handler.WaitFor(2));
    EXPECT_EQ(handler.Seen(), (std::vector<std::string>{"0 5 6", "0 7 8"}));
}

TEST_F(DemodSvcEventTest, ScanProgressReachesTheCallbackOfTheAcceptedStart)
{
    // The user value outlives the client, whose destruction ends the event thread.
    ScanLog log;
    DemodSvcClient client;
    ASSERT_EQ(client.Attach(7, 0, 2139), KVAPI_OK);
    // Progress before any start meets no callback.
    Kvapi::KvBlindScanProgress found;
    found.m_FrequencyHz = 11'700'000'000;
    found.m_ChannelFound = true;
    ASSERT_EQ(found.m_DemodPars.AllocPars(4), KVAPI_OK);
    std::wstring bsText;
    ASSERT_EQ(Kvapi::BlindScanProgressToXml(found, bsText), KVAPI_OK);
    ASSERT_TRUE(m_service.SendEventBody(DemodServiceStandIn::EventText(2, bsText)));
    // Without this wait the event could be read after the start below and be counted as its
    // progress.
    LetTheEventThreadRead();

    Kvapi::KvDemodPars pars;
    ASSERT_EQ(pars.AllocPars(4), KVAPI_OK);
    std::wstring parsText;
    ASSERT_EQ(pars.ToXml(parsText), KVAPI_OK);
    m_service.SetResult(50, 2); // not an error: accepted
    ASSERT_EQ(client.BlindScan(&OnBlindScan, &log, pars, 1000, 950'000'000, 2'150'000'000), KVAPI_OK);
    // The arguments come as step, start, end, while the text has start first, then step, then end.
    EXPECT_EQ(m_service.State().lastText,
              parsText + L"<StartFreqHz>950000000</StartFreqHz>\r\n<FreqHzSteps>1000</FreqHzSteps>\r\n"
                         L"<EndFreqHz>2150000000</EndFreqHz>\r\n");
    ASSERT_TRUE(m_service.SendEventBody(DemodServiceStandIn::EventText(2, bsText)));
    for (int i = 0; i < 400 && log.Count() < 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(log.Count(), 1u);
    EXPECT_EQ(log.frequencies[0], 11'700'000'000);
    EXPECT_EQ(log.types[0], 4);

    // A refused start clears the callback: later progress is dropped.
    m_service.SetResult(50, 0x1040);
    EXPECT_EQ(client.BlindScan(&OnBlindScan, &log, pars, 1, 2, 3), 0x1040);
    ASSERT_TRUE(m_service.SendEventBody(DemodServiceStandIn::EventText(2, bsText)));
    // Lets the dropped event be read before the next start; the count of 2 further down shows it
    // was not logged.
    LetTheEventThreadRead();

    ASSERT_EQ(client.SpectrumScan(&OnSpectrumScan, &log, 3, 10, 20, 30), KVAPI_OK);
    EXPECT_EQ(m_service.State().lastText,
              L"<ScanType>3</ScanType>\r\n<StartFreqHz>20</StartFreqHz>\r\n<FreqHzSteps>10</FreqHzSteps>\r\n"
              L"<EndFreqHz>30</EndFreqHz>\r\n");
    Kvapi::KvSpectrumScanProgress sp;
    sp.m_FrequencyHz = 42;
    std::wstring spText;
    ASSERT_EQ(Kvapi::SpectrumScanProgressToXml(sp, spText), KVAPI_OK);
    ASSERT_TRUE(m_service.SendEventBody(DemodServiceStandIn::EventText(3, spText)));
    for (int i = 0; i < 400 && log.Count() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Leaves time for a surplus entry to arrive, which would raise the count above 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(log.Count(), 2u);
    EXPECT_EQ(log.frequencies[1], 42);
    EXPECT_EQ(log.types[1], -1);
}

// Starts replace the callback pair while progress arrives: the event thread must always
// see a callback with its own user value.
TEST_F(DemodSvcEventTest, TheCallbackPairIsReplacedAsOneUnit)
{
    // The tag says which callback the value belongs to, so a torn pair can be recognised.
    struct Tagged
    {
        ScanLog log;
        int tag;
    } first{{}, 1}, second{{}, 2};
    DemodSvcClient client;
    ASSERT_EQ(client.Attach(7, 0, 2139), KVAPI_OK);
    // Static, because the callbacks must capture nothing to become plain function pointers; set to
    // 0 each time since a static keeps its value when the test is repeated in one process.
    static std::atomic<int> mismatches{0};
    mismatches = 0;
    auto one = [](const void*, void* user) {
        if (static_cast<Tagged*>(user)->tag != 1)
            mismatches++;
    };
    auto two = [](const void*, void* user) {
        if (static_cast<Tagged*>(user)->tag != 2)
            mismatches++;
    };
    Kvapi::KvSpectrumScanProgress sp;
    std::wstring spText;
    ASSERT_EQ(Kvapi::SpectrumScanProgressToXml(sp, spText), KVAPI_OK);
    std::atomic<bool> stop{false};
    // Keeps progress coming during the whole loop, so deliveries can fall between and into the
    // replacements.
    std::thread sender([&] {
        while (!stop)
            m_service.SendEventBody(DemodServiceStandIn::EventText(3, spText));
    });
    for (int i = 0; i < 100; i++) {
        const bool odd = i % 2 != 0;
        // Odd turns pair one with first, even turns two with second, so each start changes both
        // halves. Calling one with second would find tag 2 and count a mismatch.
        ASSERT_EQ(client.SpectrumScan(odd ? +one : +two, odd ? &first : &second, 0, 1, 2, 3), KVAPI_OK);
    }
    stop = true;
    sender.join();
    EXPECT_EQ(mismatches.load(), 0);
}
