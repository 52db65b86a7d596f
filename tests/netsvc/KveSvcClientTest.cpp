// The network-device service client against the stand-in service: request records, exact
// replies, limits, reconnection and closing.
#include <functional>

#include "Device/Hal/KveSvcClient.h"
#include "NetDevSvcFixture.h"
#include "Xp/Wire/KveSvcWire.h"

namespace KvSim::Test {
namespace {

using Kvapi::KveSvcClient;
using Fault = NetDevServiceStandIn::Fault;

class KveSvcClientTest : public NetDevSvcTest
{
protected:
    void SetUp() override
    {
        NetDevSvcTest::SetUp();
        m_client = std::make_unique<KveSvcClient>();
    }
    void TearDown() override
    {
        // The client goes first, in the reverse order of SetUp, so that its connection is closed
        // while the base fixture still stands.
        m_client.reset();
        NetDevSvcTest::TearDown();
    }
    void OpenClient()
    {
        // The service has to be listening before the client opens; without it Open fails, as
        // OpenWithoutServiceFails shows.
        StartService();
        ASSERT_EQ(OpenOnLoad(*m_client), KVAPI_OK);
    }
    // Made after the pipe directory is set: a connection takes it when it is made.
    std::unique_ptr<KveSvcClient> m_client;
};

// One call of every command, with the request record it must produce.
struct KveCommandCase
{
    const char* name;
    // Also the index into KveSvcRecordSizes, and the value expected in the first four bytes of the
    // record.
    int32_t command;
    std::function<KVAPI_RESULT(KveSvcClient&)> call;
    // Writes only what follows the command number, since the test itself puts that at offset 0.
    // Bytes left alone stay zero and are compared as zero.
    std::function<void(std::vector<uint8_t>&)> fields;  // on a zeroed record of its size
};

const uint8_t kKveIp[4] = {192, 168, 1, 20};
constexpr int64_t kKveSerial = 0x0102030405060708;

// The calls run after this function has returned, so whatever they write to must outlive it. That
// is why the outputs are static and shared between the cases; their contents are not checked, only
// the record sent or the result code.
std::vector<KveCommandCase> KveCommandCases()
{
    // Captured by value in a mutable lambda, so the address passed on is that of the lambda's own
    // copy and not of this local.
    int64_t v64 = 0;
    static int a = 0, b = 0, c = 0, d = 0;
    static char text[100];
    static uint8_t data[256];
    return {
        {"GetServiceVersion", 0, [](KveSvcClient& k) { return k.GetServiceVersion(&a, &b, &c, &d); },
         [](std::vector<uint8_t>&) {}},
        {"GetPropertyValue", 1,
         [v64](KveSvcClient& k) mutable { return k.GetPropertyValue("PORT_COUNT", 2160, 7, 9, 2, &v64, &a, &b); },
         [](std::vector<uint8_t>& r) {
             // Ten characters without a NUL: the zeroed record supplies it. The name has the bytes
             // from 4 up to the next field at 56.
             std::memcpy(r.data() + 4, "PORT_COUNT", 10);
             NetPut<int32_t>(r, 56, 2160);
             NetPut<int32_t>(r, 60, 7);
             NetPut<int32_t>(r, 64, 9);
             // The index counts from 0 in the call and from 1 in the record, so 2 goes out as 3.
             NetPut<int32_t>(r, 68, 3);
         }},
        {"GetDeviceListNames", 2, [](KveSvcClient& k) { return k.GetDeviceListNames(text, text); },
         [](std::vector<uint8_t>&) {}},
        {"AttachDemodPort", 4,
         [](KveSvcClient& k) { return k.AttachDemodPort(kKveIp, kKveSerial, 0, &a, &b); },
         [](std::vector<uint8_t>& r) {
             // Here bytes 4 to 7 carry the address, so KveClearReserved must leave them alone for
             // this command.
             std::memcpy(r.data() + 4, kKveIp, 4);
             NetPut<int64_t>(r, 8, kKveSerial);
             NetPut<int32_t>(r, 16, 1);
         }},
        {"DetachDemodPort", 5, [](KveSvcClient& k) { return k.DetachDemodPort(kKveSerial, -1, 33); },
         [](std::vector<uint8_t>& r) {
             NetPut<int64_t>(r, 8, kKveSerial);
             // The same shift by one as for other ports: -1 becomes 0, a number that no real port
             // index produces.
             NetPut<int32_t>(r, 16, 0);
             NetPut<int32_t>(r, 20, 33);
         }},
        {"ExclusiveAccess", 6, [](KveSvcClient& k) { return k.ExclusiveAccess(kKveSerial, 1, 2, 33); },
         [](std::vector<uint8_t>& r) {
             NetPut<int64_t>(r, 8, kKveSerial);
             // The record's order differs from the call's: the arguments are 1, 2, 33, but 33 is
             // stored at 20, ahead of the action at 24. The port index 1 is stored as 2.
             NetPut<int32_t>(r, 16, 2);
             NetPut<int32_t>(r, 20, 33);
             NetPut<int32_t>(r, 24, 1);  // release goes as 1
         }},
        {"GetPropertyStr", 7,
         [](KveSvcClient& k) {
             // Passed in as the buffer's size and overwritten by the call, so each run needs a
             // fresh one.
             int length = sizeof text;
             return k.GetPropertyStr(2160, 9, 7, "NAME", 0, text, &length, &a);
         },
         [](std::vector<uint8_t>& r) {
             std::memcpy(r.data() + 4, "NAME", 4);
             NetPut<int32_t>(r, 56, 2160);
             // This call takes 9 before 7, the other way round from GetPropertyValue, yet both
             // records hold 7 at 60 and 9 at 64. Using two different numbers makes a swap visible.
             NetPut<int32_t>(r, 60, 7);
             NetPut<int32_t>(r, 64, 9);
             NetPut<int32_t>(r, 68, 1);
         }},
        {"InvalidateVpdCache", 8, [](KveSvcClient& k) { return k.InvalidateVpdCache(kKveSerial); },
         [](std::vector<uint8_t>& r) { NetPut<int64_t>(r, 8, kKveSerial); }},
        {"ReadVpdCache", 9,
         [](KveSvcClient& k) {
             int length = 0;
             return k.ReadVpdCache(kKveSerial, 2, "SN", data, &length);
         },
         [](std::vector<uint8_t>& r) {
             NetPut<int64_t>(r, 8, kKveSerial);
             std::memcpy(r.data() + 16, "SN", 2);
             // This number is sent as it is given, without the shift by one that port indexes get.
             NetPut<int32_t>(r, 32, 2);
         }},
        {"WriteVpdCache", 10,
         [](KveSvcClient& k) {
             const uint8_t item[3] = {'a', 'b', 'c'};
             return k.WriteVpdCache(kKveSerial, 2, 1, "SN", item, 3);
         },
         [](std::vector<uint8_t>& r) {
             NetPut<int64_t>(r, 8, kKveSerial);
             std::memcpy(r.data() + 16, "SN", 2);
             NetPut<int32_t>(r, 32, 2);
             // The length stands before a fixed data area of 256 bytes, from 40 to 295, of which
             // only the first three are used here.
             NetPut<int32_t>(r, 36, 3);
             std::memcpy(r.data() + 40, "abc", 3);
             // The call's third argument, stored as a single byte just behind the data area. The
             // seven bytes after it are reserved.
             r[296] = 1;
         }},
        {"RefreshDeviceList", 11, [](KveSvcClient& k) { return k.RefreshDeviceList(); },
         [](std::vector<uint8_t>&) {}},
    };
}

// Bytes the records leave reserved carry no meaning: they are compared as zero.
void KveClearReserved(int32_t command, std::vector<uint8_t>& r)
{
    // The serial number sits at offset 8, which leaves a gap of four bytes after the command.
    // Command 7 is left out because its name begins at 4.
    if (command >= 5 && command <= 10 && command != 7)
        std::memset(r.data() + 4, 0, 4);
    // Command 6 ends with a 32-bit field at 24, so the last four bytes, 28 to 31, are filler.
    if (command == 6)
        std::memset(r.data() + 28, 0, 4);
    if (command == 9)
        std::memset(r.data() + 36, 0, 4);
    // Filler behind the single byte at 296, taking the record to 304 bytes.
    if (command == 10)
        std::memset(r.data() + 297, 0, 7);
}

TEST_F(KveSvcClientTest, EveryCommandSendsItsRecordByteExact)
{
    OpenClient();
    m_service.SetPropertyStr("NAME", "x", 0);
    for (const auto& c : KveCommandCases()) {
        SCOPED_TRACE(c.name);
        c.call(*m_client);
        std::vector<uint8_t> sent = LastRequest(c.command);
        // Must stop the test on a wrong size, because the steps below write at fixed offsets and
        // would run past a shorter record.
        ASSERT_EQ(sent.size(), KvWire::KveSvcRecordSizes[c.command].request);
        std::vector<uint8_t> want(sent.size(), 0);
        NetPut<int32_t>(want, 0, c.command);
        c.fields(want);
        // Only the sent record needs clearing; the expected one was built from zeros.
        KveClearReserved(c.command, sent);
        EXPECT_EQ(sent, want);
    }
}

// A longer reply is refused just like a shorter one, not cut to size. The fault is armed again
// before each call because it applies to the next request of that command.
TEST_F(KveSvcClientTest, RepliesCountOnlyAtTheirExactSize)
{
    OpenClient();
    m_service.SetPropertyStr("NAME", "x", 0);
    for (const Fault fault : {Fault::ShortReply, Fault::LongReply}) {
        for (const auto& c : KveCommandCases()) {
            SCOPED_TRACE(std::string(c.name) + (fault == Fault::ShortReply ? " short" : " long"));
            m_service.FailNext(c.command, fault);
            EXPECT_EQ(c.call(*m_client), KVAPI_E_INTERNAL);
        }
    }
    // The pipe stays in step: the next command is answered normally.
    EXPECT_EQ(m_client->RefreshDeviceList(), KVAPI_OK);
}

// The service is running here, so a refusal can come only from the state of the client and not
// from a missing pipe.
TEST_F(KveSvcClientTest, CommandsNeedAnOpenClient)
{
    StartService();
    for (const auto& c : KveCommandCases()) {
        if (c.command == 0)
            continue;  // needs only the pipe, which is not there either
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(*m_client), KVAPI_E_NOT_INITIALIZED);
    }
    EXPECT_EQ(m_client->SetEventMask(3), KVAPI_E_NOT_INITIALIZED);
    // On an open client without events mask 0 succeeds and sends nothing, yet a closed client
    // refuses even that.
    EXPECT_EQ(m_client->SetEventMask(0), KVAPI_E_NOT_INITIALIZED);
    int a, b, c, d;
    EXPECT_EQ(m_client->GetServiceVersion(&a, &b, &c, &d), KVAPI_E_NOT_INITIALIZED);
    // Shows that the refused calls did not connect behind the caller's back.
    EXPECT_EQ(m_service.Connections(), 0);

    ASSERT_EQ(OpenOnLoad(*m_client), KVAPI_OK);
    EXPECT_TRUE(m_client->IsConnected());
    ASSERT_EQ(m_client->Close(), KVAPI_OK);
    EXPECT_FALSE(m_client->IsConnected());
    EXPECT_EQ(m_client->RefreshDeviceList(), KVAPI_E_NOT_INITIALIZED);
}

TEST_F(KveSvcClientTest, OpenChecksTheServiceVersion)
{
    const struct
    {
        int version[4];
        KVAPI_RESULT want;
    } cases[] = {
        {{5, 1, 2, 999}, KVAPI_E_SERVICE_INCOMP},
        {{5, 0, 9, 0}, KVAPI_E_SERVICE_INCOMP},
        {{4, 9, 9, 0}, KVAPI_E_SERVICE_INCOMP},
        {{5, 1, 3, 0}, KVAPI_OK},
        {{5, 2, 0, 0}, KVAPI_OK},
        {{6, 0, 0, 0}, KVAPI_OK},
    };
    StartService();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version[0] << "." << c.version[1] << "." << c.version[2]);
        m_service.SetVersion(c.version[0], c.version[1], c.version[2], c.version[3]);
        // A new client for each case, because Open on an already open one sends nothing and would
        // not check the version again.
        KveSvcClient client;
        EXPECT_EQ(OpenOnLoad(client), c.want);
        EXPECT_EQ(client.IsConnected(), c.want == KVAPI_OK);
    }
}

TEST_F(KveSvcClientTest, OpenOnAnOpenClientSendsNothing)
{
    OpenClient();
    const size_t before = m_service.Requests().size();
    EXPECT_EQ(m_client->Open(), KVAPI_OK);
    EXPECT_EQ(m_service.Requests().size(), before);
}

TEST_F(KveSvcClientTest, OpenWithoutServiceFails)
{
    EXPECT_EQ(m_client->Open(), KVAPI_E_CONNECT_TO_SERVICE);
    EXPECT_FALSE(m_client->IsConnected());
}

TEST_F(KveSvcClientTest, TextAndDataLimitsAreCheckedBeforeSending)
{
    // Refused calls come first, bracketed by a request count that must not move; then the largest
    // permitted sizes must pass.
    OpenClient();
    m_service.SetProperty(std::string(49, 'p'), 5, 0, 0);
    // A name may take 50 bytes with its NUL, a key 16: 49 and 15 characters are the longest that
    // fit.
    const std::string name49(49, 'p'), name50(50, 'p');
    const std::string key15(15, 'k'), key16(16, 'k');
    // One byte above the limit, so the call with 257 has a real buffer behind it.
    std::vector<uint8_t> data(257, 1);
    int64_t value = 0;
    int v2 = 0, v3 = 0, length = 0;
    char text[8];
    const size_t before = m_service.Requests().size();
    EXPECT_EQ(m_client->GetPropertyValue(name50.c_str(), 1, 0, 0, -1, &value, &v2, &v3), KVAPI_E_BUF_TOO_SMALL);
    length = sizeof text;
    EXPECT_EQ(m_client->GetPropertyStr(1, 0, 0, name50.c_str(), -1, text, &length, &v2), KVAPI_E_BUF_TOO_SMALL);
    length = 0;
    EXPECT_EQ(m_client->ReadVpdCache(1, 0, key16.c_str(), data.data(), &length), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(m_client->WriteVpdCache(1, 0, 1, key16.c_str(), data.data(), 1), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(m_client->WriteVpdCache(1, 0, 1, key15.c_str(), data.data(), 257), KVAPI_E_BUF_TOO_SMALL);
    // An unknown action gives a different error from an oversized text, but is also caught before
    // anything is sent.
    EXPECT_EQ(m_client->ExclusiveAccess(1, 0, 4, 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_client->ExclusiveAccess(1, 0, 0, 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_service.Requests().size(), before);

    EXPECT_EQ(m_client->GetPropertyValue(name49.c_str(), 1, 0, 0, -1, &value, &v2, &v3), KVAPI_OK);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(m_client->WriteVpdCache(1, 0, 1, key15.c_str(), data.data(), 256), KVAPI_OK);
    NetDevServiceStandIn::VpdItem item;
    ASSERT_TRUE(m_service.FindVpd(1, 0, key15, &item));
    EXPECT_EQ(item.data.size(), 256u);
}

TEST_F(KveSvcClientTest, PropertyTextIsCopiedOnlyWhenItFits)
{
    OpenClient();
    m_service.SetPropertyStr("MODEL", "KV-2160", 42);
    char text[16];
    int value = 0;
    int length = 7;  // the text's length: no room for its NUL
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(m_client->GetPropertyStr(1, 0, 0, "MODEL", -1, text, &length, &value), KVAPI_E_BUF_TOO_SMALL);
    // Even when the text is refused, its length and the number that goes with it are delivered, so
    // a caller can size a new buffer: 7 characters need 8 bytes.
    EXPECT_EQ(length, 7);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(text[0], '#');
    length = 8;
    EXPECT_EQ(m_client->GetPropertyStr(1, 0, 0, "MODEL", -1, text, &length, &value), KVAPI_OK);
    EXPECT_STREQ(text, "KV-2160");
    // On return the length leaves out the NUL, although on entry the buffer had to have room for
    // it.
    EXPECT_EQ(length, 7);

    // A service failure leaves the length at 0.
    length = sizeof text;
    EXPECT_EQ(m_client->GetPropertyStr(1, 0, 0, "NONE", -1, text, &length, &value), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(length, 0);

    // A reply text without its NUL is no text.
    m_service.FailNext(KvWire::KveSvcGetPropertyStr, Fault::TextWithoutNul);
    length = sizeof text;
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(m_client->GetPropertyStr(1, 0, 0, "MODEL", -1, text, &length, &value), KVAPI_E_INTERNAL);
    EXPECT_EQ(text[0], '#');
    EXPECT_EQ(length, 0);
}

TEST_F(KveSvcClientTest, VpdCacheRoundTripAndItsLengthRules)
{
    OpenClient();
    std::vector<uint8_t> item(256);
    // Multiplying by 7 gives 256 different byte values, so a shifted or truncated copy cannot
    // match.
    for (size_t i = 0; i < item.size(); i++)
        item[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(m_client->WriteVpdCache(kKveSerial, 1, 1, "XT", item.data(), 256), KVAPI_OK);

    uint8_t buffer[256] = {};
    int length = 0;  // 0: a buffer of 256 bytes
    EXPECT_EQ(m_client->ReadVpdCache(kKveSerial, 1, "XT", buffer, &length), KVAPI_OK);
    EXPECT_EQ(length, 256);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 256), item);

    length = 100;
    EXPECT_EQ(m_client->ReadVpdCache(kKveSerial, 1, "XT", buffer, &length), KVAPI_E_BUF_TOO_SMALL);
    // Unlike the property text, the size needed is not reported: the caller's 100 stays.
    EXPECT_EQ(length, 100);

    // A failure of the service gives no data.
    length = 0;
    EXPECT_EQ(m_client->ReadVpdCache(kKveSerial, 1, "NO", buffer, &length), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(length, 0);

    // Absence is remembered too.
    ASSERT_EQ(m_client->WriteVpdCache(kKveSerial, 1, 0, "AB", nullptr, 0), KVAPI_OK);
    NetDevServiceStandIn::VpdItem absent;
    ASSERT_TRUE(m_service.FindVpd(kKveSerial, 1, "AB", &absent));
    EXPECT_EQ(absent.present, 0);

    ASSERT_EQ(m_client->InvalidateVpdCache(kKveSerial), KVAPI_OK);
    EXPECT_FALSE(m_service.FindVpd(kKveSerial, 1, "XT", &absent));

    // A reply claiming more than its record holds copies nothing.
    ASSERT_EQ(m_client->WriteVpdCache(kKveSerial, 1, 1, "XT", item.data(), 4), KVAPI_OK);
    m_service.FailNext(KvWire::KveSvcReadVpdCache, Fault::DataAbove256);
    std::memset(buffer, 0xEE, sizeof buffer);
    length = 0;
    EXPECT_EQ(m_client->ReadVpdCache(kKveSerial, 1, "XT", buffer, &length), KVAPI_E_INTERNAL);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(length, 0);
}

TEST_F(KveSvcClientTest, ValuesAndIdsComeFromTheReply)
{
    OpenClient();
    // The value needs more than 32 bits and the second one is negative, so a narrowed or unsigned
    // copy would show.
    m_service.SetProperty("PORT_COUNT", 0x123456789, -4, 17);
    int64_t value = 0;
    int v2 = 0, v3 = 0;
    EXPECT_EQ(m_client->GetPropertyValue("PORT_COUNT", 2160, 0, 0, -1, &value, &v2, &v3), KVAPI_OK);
    EXPECT_EQ(value, 0x123456789);
    EXPECT_EQ(v2, -4);
    EXPECT_EQ(v3, 17);

    int channel = 0, attach = 0, attach2 = 0;
    EXPECT_EQ(m_client->AttachDemodPort(kKveIp, kKveSerial, 2, &channel, &attach), KVAPI_OK);
    EXPECT_EQ(channel, 103);  // the stand-in answers 100 + port number
    EXPECT_EQ(m_client->AttachDemodPort(kKveIp, kKveSerial, 2, &channel, &attach2), KVAPI_OK);
    // The same port attached twice yields two ids, so the id must be taken from each reply and
    // cannot be derived from the arguments.
    EXPECT_NE(attach, attach2);

    char mutexName[100], shmName[100];
    EXPECT_EQ(m_client->GetDeviceListNames(mutexName, shmName), KVAPI_OK);
    EXPECT_EQ(std::string(mutexName), m_service.ListMutexName());
    EXPECT_EQ(std::string(shmName), m_service.ListShmName());

    // The service's result passes through unchanged.
    m_service.SetResult(KvWire::KveSvcRefreshDeviceList, KVAPI_E_IN_USE);
    EXPECT_EQ(m_client->RefreshDeviceList(), KVAPI_E_IN_USE);
}

TEST_F(KveSvcClientTest, BrokenPipeFailsOneCommandAndTheNextWorks)
{
    OpenClient();
    m_service.FailNext(KvWire::KveSvcRefreshDeviceList, Fault::DropConnection);
    // The command hit by the break is reported as failed and not quietly repeated. The client
    // still counts as connected, and the next command makes the second connection.
    EXPECT_EQ(m_client->RefreshDeviceList(), KVAPI_E_INTERNAL);
    EXPECT_TRUE(m_client->IsConnected());
    EXPECT_EQ(m_client->RefreshDeviceList(), KVAPI_OK);
    EXPECT_EQ(m_service.Connections(), 2);
}

TEST_F(KveSvcClientTest, CloseSendsTheClosingMessage)
{
    OpenClient();
    ASSERT_EQ(m_client->Close(), KVAPI_OK);
    // Close can return before the service has read the message, so the test waits for two
    // requests: the version query made on opening and the closing message.
    WaitForRequests(2);
    const auto requests = m_service.Requests();
    ASSERT_FALSE(requests.empty());
    // Four bytes of 0xFF, which is -1 where a request has its command number.
    EXPECT_EQ(requests.back().body, std::vector<uint8_t>(4, 0xFF));
    // Open connects afresh.
    EXPECT_EQ(OpenOnLoad(*m_client), KVAPI_OK);
    EXPECT_EQ(m_service.Connections(), 2);
}

} // namespace
} // namespace KvSim::Test
