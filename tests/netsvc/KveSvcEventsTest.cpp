// Service events on the client's event pipe: registration, the message checks, cancelling
// and enabling again.
#include <atomic>

#include "Device/Hal/KveSvcClient.h"
#include "NetDevSvcFixture.h"
#include "Xp/Wire/KveSvcWire.h"
#include "Xp/Base/XpFunctions.h"

namespace KvSim::Test {
namespace {

using Kvapi::KveSvcClient;
using Fault = NetDevServiceStandIn::Fault;

// Events travel the other way from commands: the client listens on a pipe of its own, tells the
// service its name over the command pipe, and the service connects to it. The tests use one client
// for both directions.
class KveSvcEventsTest : public NetDevSvcTest
{
protected:
    void SetUp() override
    {
        NetDevSvcTest::SetUp();
        m_client = std::make_unique<KveSvcClient>();
    }
    void TearDown() override
    {
        m_client.reset();
        NetDevSvcTest::TearDown();
    }
    void OpenWithEvents()
    {
        StartService();
        ASSERT_EQ(OpenOnLoad(*m_client), KVAPI_OK);
        ASSERT_EQ(m_client->SetEventMask(3), KVAPI_OK);
        // Without this wait a test could send an event before the service has its end of the event
        // pipe.
        ASSERT_TRUE(m_service.WaitEventConnection(1000));
    }
    // Fields that do not fit in the size are left out, so short bodies can be made as well: one of
    // 12 bytes holds the kind and zeros. The size must be at least 4.
    static std::vector<uint8_t> EventBody(int32_t kind, int64_t serial, uint32_t code, size_t size)
    {
        std::vector<uint8_t> b(size, 0);
        NetPut<int32_t>(b, 0, kind);
        if (size >= 16)
            NetPut<int64_t>(b, 8, serial);
        if (size >= 20)
            NetPut<uint32_t>(b, 16, code);
        return b;
    }
    // Made after the pipe directory is set: a connection takes it when it is made.
    std::unique_ptr<KveSvcClient> m_client;
};

TEST_F(KveSvcEventsTest, RegistersItsPipeAndReceivesAnEvent)
{
    OpenWithEvents();
    const std::vector<uint8_t> reg = LastRequest(KvWire::KveSvcRegisterEventPipe);
    // 4 bytes of command, 64 characters of 4 bytes each, and 4 bytes of mask at offset 260.
    ASSERT_EQ(reg.size(), 264u);
    std::string name;
    for (size_t i = 0; i < 64; i++) {
        uint32_t c;
        std::memcpy(&c, reg.data() + 4 + 4 * i, 4);
        if (c == 0)
            break;
        name.push_back(static_cast<char>(c));
    }
    // The process id in the name keeps two processes from listening on the same pipe.
    EXPECT_EQ(name, "KvapiKveSvc_EvPipe_" + std::to_string(Kvapi::XpGetProcessId()));
    uint32_t mask;
    std::memcpy(&mask, reg.data() + 260, 4);
    EXPECT_EQ(mask, 3u);

    ASSERT_TRUE(m_service.SendEvent(0x1122334455667788, 2));
    uint32_t code = 0;
    Kvapi::KvEventArgs args;
    // A marker, to show that the wait fills in only some of the fields.
    args.m_Value1 = 77;
    ASSERT_EQ(m_client->WaitEvent(&code, &args), KVAPI_OK);
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(args.m_Category, 3);
    EXPECT_EQ(args.m_Serial, 0x1122334455667788);
    EXPECT_EQ(args.m_Value1, 77);  // left as the caller set it
}

TEST_F(KveSvcEventsTest, BadMessagesAreSkippedFlushedOrRefused)
{
    OpenWithEvents();
    uint32_t code = 0;
    Kvapi::KvEventArgs args;
    // Another kind, and an event of the wrong size: skipped; the next good one arrives.
    ASSERT_TRUE(m_service.SendEventMessage(EventBody(1, 5, 9, 24), 24));
    ASSERT_TRUE(m_service.SendEventMessage(EventBody(0, 5, 9, 28), 28));
    ASSERT_TRUE(m_service.SendEvent(6, 1));
    ASSERT_EQ(m_client->WaitEvent(&code, &args), KVAPI_OK);
    EXPECT_EQ(args.m_Serial, 6);
    EXPECT_EQ(code, 1u);

    // A body shorter than its header fields.
    ASSERT_TRUE(m_service.SendEventMessage(EventBody(0, 5, 9, 12), 12));
    // Too short to be judged at all, so the wait ends with an error instead of moving on to the
    // next message.
    EXPECT_EQ(m_client->WaitEvent(&code, &args), KVAPI_E_INTERNAL);

    // A length beyond any message: what is pending is dropped, the next event comes.
    std::atomic<KVAPI_RESULT> result{KVAPI_E_INTERNAL};
    // The wait has to be running already, because flushing drops whatever is pending. If event 7
    // were queued together with the bad message it would be lost too; hence the pauses before and
    // after the bad message.
    std::thread waiter([&] { result = m_client->WaitEvent(&code, &args); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(m_service.SendEventMessage(std::vector<uint8_t>(64, 0xAB), 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(m_service.SendEvent(7, 2));
    waiter.join();
    ASSERT_EQ(result, KVAPI_OK);
    EXPECT_EQ(args.m_Serial, 7);

    // A body that never completes fails within its own time-out.
    ASSERT_TRUE(m_service.SendEventMessage(EventBody(0, 5, 9, 10), 24));
    EXPECT_EQ(m_client->WaitEvent(&code, &args), KVAPI_E_TIMEOUT);
}

TEST_F(KveSvcEventsTest, CancelEndsARunningWaitWithinAPoll)
{
    OpenWithEvents();
    std::atomic<KVAPI_RESULT> result{KVAPI_OK};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        uint32_t code = 0;
        Kvapi::KvEventArgs args;
        result = m_client->WaitEvent(&code, &args);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // With no event sent the wait must still be running, otherwise the cancel below would prove
    // nothing.
    EXPECT_FALSE(done);
    const auto begin = std::chrono::steady_clock::now();
    m_client->CancelEventWait();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    EXPECT_EQ(result, KVAPI_E_CANCELLED);
    uint32_t code = 0;
    Kvapi::KvEventArgs args;
    // The cancel is not used up by the wait it ended: later waits fail too, until events are
    // enabled again.
    EXPECT_EQ(m_client->WaitEvent(&code, &args), KVAPI_E_CANCELLED);
}

TEST_F(KveSvcEventsTest, EnablingAgainAfterCancelDeliversEvents)
{
    OpenWithEvents();
    m_client->CancelEventWait();
    // Enabling again lifts the cancelled state and sets up the event pipe anew.
    ASSERT_EQ(m_client->SetEventMask(2), KVAPI_OK);
    // The service connected a second time.
    ASSERT_TRUE(m_service.SendEvent(42, 2));
    uint32_t code = 0;
    Kvapi::KvEventArgs args;
    ASSERT_EQ(m_client->WaitEvent(&code, &args), KVAPI_OK);
    EXPECT_EQ(args.m_Serial, 42);
}

TEST_F(KveSvcEventsTest, ChangingTheMaskOnlyRegistersAgain)
{
    OpenWithEvents();
    // Events are already on, so only the registration is sent again. The event below arrives
    // without waiting for a new connection.
    ASSERT_EQ(m_client->SetEventMask(1), KVAPI_OK);
    const std::vector<uint8_t> reg = LastRequest(KvWire::KveSvcRegisterEventPipe);
    uint32_t mask;
    std::memcpy(&mask, reg.data() + 260, 4);
    EXPECT_EQ(mask, 1u);
    ASSERT_TRUE(m_service.SendEvent(3, 1));
    uint32_t code = 0;
    Kvapi::KvEventArgs args;
    EXPECT_EQ(m_client->WaitEvent(&code, &args), KVAPI_OK);
}

TEST_F(KveSvcEventsTest, ServiceThatNeverConnectsIsWaitedForBoundedly)
{
    StartService();
    ASSERT_EQ(OpenOnLoad(*m_client), KVAPI_OK);
    // Has to be set before the mask, since it is SetEventMask that waits for the service to
    // connect.
    m_client->SetEventConnectTimeout(100);
    m_service.FailNext(KvWire::KveSvcRegisterEventPipe, Fault::NoEventConnect);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(m_client->SetEventMask(3), KVAPI_E_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2000));
    uint32_t code = 0;
    Kvapi::KvEventArgs args;
    // A failed attempt leaves events off, not half enabled.
    EXPECT_EQ(m_client->WaitEvent(&code, &args), KVAPI_E_NOT_INITIALIZED);
    // A later attempt listens afresh and succeeds.
    ASSERT_EQ(m_client->SetEventMask(3), KVAPI_OK);
    ASSERT_TRUE(m_service.SendEvent(9, 2));
    EXPECT_EQ(m_client->WaitEvent(&code, &args), KVAPI_OK);
}

TEST_F(KveSvcEventsTest, MaskZeroStopsEventsAndSendsNothingWhenNoneWereOn)
{
    StartService();
    ASSERT_EQ(OpenOnLoad(*m_client), KVAPI_OK);
    const size_t before = m_service.Requests().size();
    // There is no registration to withdraw, so this succeeds without a request.
    EXPECT_EQ(m_client->SetEventMask(0), KVAPI_OK);
    EXPECT_EQ(m_service.Requests().size(), before);

    ASSERT_EQ(m_client->SetEventMask(3), KVAPI_OK);
    EXPECT_EQ(m_client->SetEventMask(0), KVAPI_OK);
    const std::vector<uint8_t> reg = LastRequest(KvWire::KveSvcRegisterEventPipe);
    // Starts at 1 so that the 0 expected below must come from the record.
    uint32_t mask = 1;
    std::memcpy(&mask, reg.data() + 260, 4);
    EXPECT_EQ(mask, 0u);
    uint32_t code = 0;
    Kvapi::KvEventArgs args;
    // Switching events off gives a different error from cancelling a wait, so a caller can tell
    // the two apart.
    EXPECT_EQ(m_client->WaitEvent(&code, &args), KVAPI_E_NOT_INITIALIZED);
}

} // namespace
} // namespace KvSim::Test
