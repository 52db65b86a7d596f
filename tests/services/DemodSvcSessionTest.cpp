// The demodulation-service client's connection, session and transactions against the
// in-process stand-in service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DemodSvcFixture.h"
#include "Device/Hal/DemodSvcClient.h"
#include "KvDemodPars.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"

using Kvapi::DemodSvcClient;
using KvSim::DemodServiceStandIn;

using KvSim::Test::ExpectOpenSession;

class DemodSvcSessionTest : public KvSim::Test::DemodSvcTest
{
};


TEST_F(DemodSvcSessionTest, AttachOpensAndInitialisesTheSessionAndTheRefusalsStopIt)
{
    StartService();
    const struct
    {
        int32_t openResult;
        int32_t initResult;
        KVAPI_RESULT attached;
        // Commands recorded while the client is alive: 1 opens the session, 3 initialises it and
        // 26 registers the event pipe. Each step depends on the one before, so a refused open
        // stops after 1 and a refused initialisation after 3.
        std::vector<int32_t> commands;
        std::vector<int32_t> closing; // after the destruction
    } cases[] = {
        // An attached client registers its event pipe and unregisters it at the end.
        {0, 0, KVAPI_OK, {1, 3, 26}, {26, 2, -1}},
        {KVAPI_E_NOT_SUPPORTED, 0, KVAPI_E_NOT_SUPPORTED, {1}, {2, -1}},
        {0, KVAPI_E_IN_USE, KVAPI_E_IN_USE, {1, 3}, {2, -1}},
    };
    int connection = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(connection);
        // Set before the client exists, because Attach meets both results within the one call.
        m_service.SetSessionResults(c.openResult, c.initResult);
        {
            DemodSvcClient client;
            EXPECT_EQ(client.Attach(5086200015, 2, 2139), c.attached);
            const auto requests = RequestsOn(connection);
            EXPECT_EQ(Commands(requests), c.commands);
            ASSERT_FALSE(requests.empty());
            // The client counts ports from 0 and the service from 1, so index 2 goes out as 3. The
            // serial number and 2139 go out unchanged.
            ExpectOpenSession(requests[0], 5086200015u, 3, 2139);
        }
        // Destroyed: the session is closed and the end marked.
        std::vector<int32_t> closing = c.commands;
        // For the first case the whole list becomes 1, 3, 26, 26, 2, -1.
        closing.insert(closing.end(), c.closing.begin(), c.closing.end());
        // The end of the connection may be recorded only after the destructor has returned, so
        // this polls for up to 400 times 5 ms, or 2 seconds. On a time-out the comparison below
        // fails and shows the partial list.
        for (int i = 0; i < 400 && RequestsOn(connection).size() < closing.size(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(Commands(RequestsOn(connection)), closing);
        connection++;
    }
}

TEST_F(DemodSvcSessionTest, AttachWithoutServiceFailsToConnect)
{
    DemodSvcClient client;
    // No service was started here. Attach gives the same connection error as a plain Connect, not
    // an error of its own.
    EXPECT_EQ(client.Attach(1, 0, 2139), KVAPI_E_CONNECT_TO_SERVICE);
    EXPECT_EQ(client.Connect(), KVAPI_E_CONNECT_TO_SERVICE);
}

TEST_F(DemodSvcSessionTest, VersionNeedsAnExactReply)
{
    StartService();
    m_service.SetVersion(5, 3, 1, 42);
    DemodSvcClient client;
    ASSERT_EQ(client.Connect(), KVAPI_OK);
    // Starts at -1, which none of the four expected numbers equals, so an output left unwritten
    // would show.
    int v[4] = {-1, -1, -1, -1};
    EXPECT_EQ(client.GetServiceVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{5, 3, 1, 42}));
    EXPECT_EQ(client.CheckServiceVersion(v[0], v[1], v[2], v[3]), KVAPI_OK);

    // Command 0 is the version request. A reply that is too short or too long fails the call as a
    // whole, and none of the four outputs is touched: all keep their 7.
    for (const auto fault : {DemodServiceStandIn::Fault::ShortReply, DemodServiceStandIn::Fault::LongReply}) {
        m_service.FailNext(0, fault);
        int w[4] = {7, 7, 7, 7};
        EXPECT_EQ(client.GetServiceVersion(&w[0], &w[1], &w[2], &w[3]), KVAPI_E_INTERNAL);
        EXPECT_EQ(std::vector<int>(w, w + 4), (std::vector<int>{7, 7, 7, 7}));
    }
    // The exchanges themselves worked, so the connection stayed.
    EXPECT_EQ(m_service.Connections(), 1);
}

TEST_F(DemodSvcSessionTest, ABrokenPipeReconnectsWithTheSameIdentity)
{
    StartService();
    DemodSvcClient client;
    // All eight bytes of the serial number differ, so a truncated or reordered one would not pass
    // the check of the second open below.
    ASSERT_EQ(client.Attach(0x1122334455667788, 0, 7), KVAPI_OK);
    // The fault hits only the next version request; the one after it is answered normally.
    m_service.FailNext(0, DemodServiceStandIn::Fault::DropConnection);
    int v[4] = {};
    EXPECT_EQ(client.GetServiceVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_INTERNAL);
    // The request is not repeated; the new connection opens the session again, without
    // InitSession, and carries the next request.
    EXPECT_EQ(client.GetServiceVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
    EXPECT_EQ(m_service.Connections(), 2);
    const auto second = RequestsOn(1);
    // Only the open, 1, comes before the version request, 0: neither the initialisation, 3, nor
    // the event pipe's registration, 26, is repeated.
    EXPECT_EQ(Commands(second), (std::vector<int32_t>{1, 0}));
    ASSERT_FALSE(second.empty());
    ExpectOpenSession(second[0], 0x1122334455667788u, 1, 7);
}

// The reopened session finds the port as the lost connection left it.
TEST_F(DemodSvcSessionTest, AReopenedSessionKeepsThePortsSettings)
{
    StartService();
    DemodSvcClient client;
    ASSERT_EQ(client.Attach(42, 3, 7), KVAPI_OK);
    ASSERT_EQ(client.SetDemodControl(8, 1, 2, 3), KVAPI_OK);
    // Command 6 is the read of the demodulator control, so the settings are already stored when
    // the connection drops.
    m_service.FailNext(6, DemodServiceStandIn::Fault::DropConnection);
    int32_t v[4] = {-1, -1, -1, -1};
    EXPECT_EQ(client.GetDemodControl(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_INTERNAL);
    EXPECT_EQ(client.GetDemodControl(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
    EXPECT_EQ(m_service.Connections(), 2);
    // Written over the first connection and read over the second. Nothing sets them again in
    // between, so they must come from state that outlived the dropped pipe.
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{8, 1, 2, 3}));
}

// Two clients on two ports of one device at once: each port keeps its own tuning,
// parameters, selection and statistics; a detach drops the port, a re-attach starts afresh.
TEST_F(DemodSvcSessionTest, EachAttachedPortHasAReceiverOfItsOwn)
{
    StartService();
    const uint64_t serial = 5086200015;
    const DemodServiceStandIn::PortId portA{serial, 1}, portB{serial, 2};
    // One value for each kind of state a port holds. The two sets below differ in every field, so
    // a value that leaked from one port to the other would be noticed.
    struct Settings
    {
        int64_t tunerHz;
        int32_t modType;
        Kvapi::KvDvbT2StreamSel t2;
        int32_t block0;
        int32_t level;
    };
    const Settings wantA{474'000'000, 8, {3, 1}, 11, -40};
    // 5.2 GHz does not fit in 32 bits, so the frequency must stay 64-bit all the way to the
    // service and back.
    const Settings wantB{5'200'000'000, 12, {7, -1}, 22, -55};
    // A failed ASSERT in this lambda leaves only the lambda; the test itself goes on to the
    // comparisons.
    auto apply = [this](DemodSvcClient& client, const DemodServiceStandIn::PortId& port, const Settings& s) {
        ASSERT_EQ(client.SetTunerFrequency(s.tunerHz, 0), KVAPI_OK);
        ASSERT_EQ(client.SetDemodControl(s.modType, 1, 2, 3), KVAPI_OK);
        ASSERT_EQ(client.SetT2Selection(s.t2), KVAPI_OK);
        Kvapi::KvDemodSvcConfig block;
        block.m_Words[0] = s.block0;
        ASSERT_EQ(client.SetParameterBlock(&block), KVAPI_OK);
        // The statistic is not set through the client: its XML text is put straight into the
        // port's receiver, from which GetStatistics reads it later.
        Kvapi::KvStatistic level(5);
        ASSERT_EQ(level.SetValue(s.level), KVAPI_OK);
        std::wstring text;
        ASSERT_EQ(level.ToXml(text), KVAPI_OK);
        ASSERT_TRUE(m_service.Update(port, [&](DemodServiceStandIn::Receiver& rx) { rx.statistics[5] = text; }));
    };
    auto expect = [](DemodSvcClient& client, const Settings& s) {
        int64_t hz = 0;
        EXPECT_EQ(client.GetTunerFrequency(&hz, 0), KVAPI_OK);
        EXPECT_EQ(hz, s.tunerHz);
        int32_t v[4] = {-1, -1, -1, -1};
        EXPECT_EQ(client.GetDemodControl(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
        // Only the modulation type is compared, since the other three values are 1, 2, 3 on both
        // ports.
        EXPECT_EQ(v[0], s.modType);
        Kvapi::KvDvbT2StreamSel t2;
        EXPECT_EQ(client.GetT2Selection(&t2), KVAPI_OK);
        EXPECT_EQ(t2.m_PlpId, s.t2.m_PlpId);
        EXPECT_EQ(t2.m_CommonPlpId, s.t2.m_CommonPlpId);
        Kvapi::KvDemodSvcConfig block;
        EXPECT_EQ(client.GetParameterBlock(&block), KVAPI_OK);
        EXPECT_EQ(block.m_Words[0], s.block0);
        Kvapi::KvStatistic level(5);
        EXPECT_EQ(client.GetStatistics(1, &level), KVAPI_OK);
        int value = 0;
        EXPECT_EQ(level.GetValue(value), KVAPI_OK);
        EXPECT_EQ(value, s.level);
    };

    // Declared outside the block so that it outlives the other client: the end of the block
    // detaches port 1 while port 2 stays attached.
    DemodSvcClient b;
    {
        DemodSvcClient a;
        ASSERT_EQ(a.Attach(serial, 0, 2139), KVAPI_OK);
        ASSERT_EQ(b.Attach(serial, 1, 2139), KVAPI_OK);
        // Both ports are set up before either is read. If they shared state, the second set would
        // have overwritten the first by the time port 1 is checked.
        apply(a, portA, wantA);
        apply(b, portB, wantB);
        {
            SCOPED_TRACE("port 1");
            expect(a, wantA);
        }
        {
            SCOPED_TRACE("port 2");
            expect(b, wantB);
        }
    }
    // Detached: port 1's state is gone, port 2 keeps its own.
    for (int i = 0; i < 400 && m_service.State(portA); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(m_service.State(portA).has_value());
    ASSERT_TRUE(m_service.State(portB).has_value());
    EXPECT_EQ(m_service.State(portB)->tunerHz, wantB.tunerHz);
    {
        SCOPED_TRACE("port 2 after port 1 left");
        expect(b, wantB);
    }

    DemodSvcClient again;
    ASSERT_EQ(again.Attach(serial, 0, 2139), KVAPI_OK);
    // Starts at -1, so the 0 expected below must have been read from the service.
    int64_t hz = -1;
    EXPECT_EQ(again.GetTunerFrequency(&hz, 0), KVAPI_OK);
    EXPECT_EQ(hz, 0);
    int32_t v[4] = {-1, -1, -1, -1};
    EXPECT_EQ(again.GetDemodControl(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{0, 0, 0, 0}));
    const auto fresh = m_service.State(portA);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(fresh->t2Sel.empty());
    EXPECT_EQ(fresh->parameterBlock[0], 0);
    EXPECT_TRUE(fresh->statistics.empty());
    EXPECT_EQ(fresh->attributes.at(4), 2150) << "the port's tuning limits are there from the start";
}

// Outside a session the service serves no port.
// What the simulated host's card models learn their tuning from: after each request the
// port and its model, the frequency and the I/Q rate of the tuner set-ups and tunings.
TEST_F(DemodSvcSessionTest, TheObserverSeesEachRequestsPortAndItsTuning)
{
    struct Seen
    {
        uint64_t serial;
        int32_t port;
        int64_t hz;
        int64_t rate;
    };
    // Guards the list, which the observer may fill on another thread while the test reads it.
    std::mutex mutex;
    std::vector<Seen> seen;
    // Installed before the service starts, so that no request can come in without it.
    m_service.SetObserver([&](const DemodServiceStandIn::PortId& port, const DemodServiceStandIn::Receiver& rx) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({port.serial, port.port, rx.tunerHz, rx.iqSampleRate});
    });
    StartService();
    DemodSvcClient client;
    ASSERT_EQ(client.Attach(5086200015, 1, 2139), KVAPI_OK);
    int32_t frontEnd = 0;
    Kvapi::KvDemodPars iq;
    // The type is set first because the I/Q parameters are fetched and written through right
    // after. Their last number, 5000000, is the rate the second case expects.
    ASSERT_EQ(iq.SetModType(15), KVAPI_OK);
    *iq.GetIqPars() = {8000000, 1, 5000000};
    Kvapi::KvDemodPars dvbt;
    ASSERT_EQ(dvbt.SetModType(9), KVAPI_OK);
    dvbt.GetDvbTPars()->m_Bandwidth = 4;
    const struct
    {
        // The order of the cases matters, because the rate carries over: the first sets 9142857,
        // the second 5000000, and the third, which has no rate, must still show 5000000.
        std::function<KVAPI_RESULT()> request;
        int64_t hz, rate;
    } cases[] = {
        {[&] { return client.ConfigureTuner(474000000, 8000000, 4, 8000000, 9142857, &frontEnd, false); }, 474000000,
         9142857},
        {[&] { return client.Tune(1200000000, iq); }, 1200000000, 5000000},
        // Parameters without a rate leave the rate of the I/Q set up last.
        {[&] { return client.Tune(482000000, dvbt); }, 482000000, 5000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        ASSERT_EQ(c.request(), KVAPI_OK);
        // Taken only after the request has returned. The observer needs the same mutex, so holding
        // it during the request could block the service while the client waits for its reply.
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().serial, 5086200015u);
        // Port index 1 is port 2 to the service.
        EXPECT_EQ(seen.back().port, 2);
        EXPECT_EQ(seen.back().hz, c.hz);
        EXPECT_EQ(seen.back().rate, c.rate);
    }
}

TEST_F(DemodSvcSessionTest, RequestsOutsideASessionAreRefused)
{
    StartService();
    DemodSvcClient client;
    // Connect alone opens no session. The version can still be asked for, but the tuner calls are
    // refused.
    ASSERT_EQ(client.Connect(), KVAPI_OK);
    int v[4] = {};
    EXPECT_EQ(client.GetServiceVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
    int64_t hz = 0;
    EXPECT_EQ(client.SetTunerFrequency(474'000'000, 0), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(client.GetTunerFrequency(&hz, 0), KVAPI_E_NOT_ATTACHED);
    // The refused request must not have reached the receiver: the frequency is still 0, not 474
    // MHz.
    EXPECT_EQ(m_service.State().tunerHz, 0);
}

TEST_F(DemodSvcSessionTest, AClientNeverConnectedConnectsWithTheInitialIdentity)
{
    StartService();
    DemodSvcClient client;
    int v[4] = {};
    // The first request finds no connection and fails, but leaves a connection behind, so the same
    // call succeeds the second time. Only that second request shows up in the recorded commands.
    EXPECT_EQ(client.GetServiceVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_INTERNAL);
    EXPECT_EQ(client.GetServiceVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
    const auto requests = RequestsOn(0);
    EXPECT_EQ(Commands(requests), (std::vector<int32_t>{1, 0}));
    ASSERT_FALSE(requests.empty());
    // With no Attach before it, the open carries a serial number with all bits set, and -1 for
    // both the port and the last value.
    ExpectOpenSession(requests[0], ~uint64_t{0}, -1, -1);
}

TEST_F(DemodSvcSessionTest, ASilentServiceIsLeftOnABoundOrWhenTheClientCloses)
{
    StartService();
    DemodSvcClient client;
    ASSERT_EQ(client.Attach(1, 0, 2139), KVAPI_OK);

    // With a bound set, the request gives up on its own.
    m_service.FailNext(0, DemodServiceStandIn::Fault::NoReply);
    client.SetReplyTimeout(100);
    int v[4] = {};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.GetServiceVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_INTERNAL);
    // A loose limit: it only has to tell a bounded wait from an endless one, and it also covers
    // the reconnect.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The hung connection was replaced by a new one with the session reopened.
    EXPECT_EQ(m_service.Connections(), 2);

    // Without a bound, closing the client from another thread ends the wait.
    client.SetReplyTimeout(-1);
    m_service.FailNext(0, DemodServiceStandIn::Fault::NoReply);
    const size_t before = m_service.Requests().size();
    KVAPI_RESULT waited = KVAPI_OK;
    std::thread requester([&] { waited = client.GetServiceVersion(&v[0], &v[1], &v[2], &v[3]); });
    WaitForRequests(before + 1);
    client.Close();
    // The thread writes the result and the outputs, so it has to finish before they are read.
    requester.join();
    EXPECT_EQ(waited, KVAPI_E_INTERNAL);
    // A closed client sends nothing more and is not reconnected.
    EXPECT_EQ(client.GetServiceVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_INTERNAL);
    EXPECT_EQ(m_service.Connections(), 2);
}

TEST(DemodSvcClientXmlTest, ReadsOneTopLevelIntegerElement)
{
    const struct
    {
        const wchar_t* text;
        KVAPI_RESULT result;
        int value;
    } cases[] = {
        {L"<Lock>1</Lock><Level>-42</Level>", KVAPI_OK, -42},
        {L"<Level> 12dB</Level>", KVAPI_OK, 12},
        {L"<Level></Level>", KVAPI_E_INTERNAL, 99},
        {L"<Lock>1</Lock>", KVAPI_E_INTERNAL, 99},
        {L"<Outer><Level>5</Level></Outer>", KVAPI_E_INTERNAL, 99},
        {L"", KVAPI_E_INTERNAL, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text);
        int value = 99;
        // The text may start with a space and end in other characters, so " 12dB" gives 12. An
        // empty element does not count as 0, and one nested inside another element is not found. A
        // failure leaves the 99 in place.
        EXPECT_EQ(DemodSvcClient::ReadXmlIntElement(c.text, L"Level", &value), c.result);
        EXPECT_EQ(value, c.value);
    }
}

TEST(DemodSvcClientLifeTest, DestroyingAClientThatNeverConnectedIsQuiet)
{
    DemodSvcClient client;
    client.Close();
    int v[4] = {3, 3, 3, 3};
    // Closing first makes the difference: an unclosed client would try to connect after a failed
    // request, while this one stays closed and leaves the outputs alone.
    EXPECT_EQ(client.GetServiceVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_INTERNAL);
    EXPECT_EQ(v[0], 3);
}
