/*
 * Drives the SOAP clients, chiefly KvDeviceRpc, against a simulated network device and checks both
 * sides of the exchange. Tests prepare the device through its state or through a scripted answer,
 * make a call, then look at the outputs and at the requests the device recorded. A call reports
 * twice: its return value is the code of the SOAP exchange, and the result argument is the outcome
 * of the operation. A return value of 0 can therefore come with an error in the result. The last
 * two tests use clients of their own, without the fixture.
 */
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <new>

#include "Rpc/KvDebugRpc.h"
#include "Rpc/KvDeviceRpc.h"
#include "Rpc/KvManufRpc.h"
#include "Rpc/KvRpcContext.h"
#include "RpcTestSupport.h"
#include "envH.h"

namespace Kvapi {
namespace {

using KvRpcTest::StandInTest;
using KvSim::NetDevScript;
using KvSim::NetDevState;

class KvDeviceRpcTest : public StandInTest
{
protected:
    // The base class is set up first, since the endpoint is taken from it afterwards.
    // StalledDeviceEndsTheCallAfterTheTimeout replaces the 2000 ms with a shorter limit.
    void SetUp() override
    {
        StandInTest::SetUp();
        m_rpc.SetEndpoint(m_ep8000.c_str());
        m_rpc.SetTimeoutMs(2000);
    }
    KvDeviceRpc m_rpc;
    // Starts as a value other than KVAPI_OK, so a first call that never sets it cannot pass for a
    // success.
    KVAPI_RESULT m_result = 0xDEAD;
};

// Every operation's request, as the device receives it, against its golden form.
TEST_F(KvDeviceRpcTest, RequestsMatchTheirGoldenForms)
{
    // Gives the device something to answer with: the port read by dev_get_io_config, four bytes
    // for the I2C read of length 4, and the item that dev_vpd_delete removes.
    m_dev.WithState([](NetDevState& st) {
        st.ioConfig[2] = {5, 7};
        st.i2c[0x50] = "abcd";
        st.vpd["PN"] = "KV-1";
    });
    // The calls need these outputs, but their contents are not checked here; the requests are the
    // subject.
    uint32_t id = 0;
    int v1 = 0, v2 = 0;
    KveDeviceInfo info;
    char name[16];
    uint8_t buf[256];
    int size = 0;
    const uint8_t item[] = {0, 1, 2, 250};
    // Besides one plain call per operation, some rows aim at the encoding: negative numbers, a
    // device id of 0xFFFFFFFF, the bytes <&> that have a meaning of their own in XML, and null
    // pointers for a name, a keyword and item data.
    const struct {
        const char* golden;
        std::function<int()> call;
    } cases[] = {
        {"dev_attach", [&] { return m_rpc.Attach(m_result, id); }},
        {"dev_detach", [&] { return m_rpc.Detach(0x1001, m_result); }},
        {"dev_flash_display", [&] { return m_rpc.FlashDisplay(0x1001, 3, 100, -200, m_result); }},
        {"dev_get_descriptor", [&] { return m_rpc.GetDescriptor(m_result, info); }},
        {"dev_get_display_name", [&] { return m_rpc.GetDisplayName(0x1001, m_result, name, sizeof name); }},
        {"dev_get_firmware_version", [&] { return m_rpc.GetFirmwareVersion(0x1001, m_result, v1); }},
        {"dev_get_io_config", [&] { return m_rpc.GetIoConfig(0x1001, 2, m_result, v1, v2); }},
        {"dev_get_ref_clk_cnt", [&] { return m_rpc.GetRefClkCnt(0x1001, m_result, v1); }},
        {"dev_get_ref_clk_freq", [&] { return m_rpc.GetRefClkFreq(0xFFFFFFFF); }},
        {"dev_i2c_read", [&] { return m_rpc.I2CRead(0x1001, 0x50, 4, m_result, buf); }},
        {"dev_i2c_write", [&] { return m_rpc.I2CWrite(0x1001, 0x50, 3, reinterpret_cast<const uint8_t*>("<&>"), m_result); }},
        {"dev_led_control", [&] { return m_rpc.LedControl(0x1001, 2, m_result); }},
        {"dev_set_display_name", [&] { return m_rpc.SetDisplayName(0x1001, "Rack 4", m_result); }},
        {"dev_set_display_name_null", [&] { return m_rpc.SetDisplayName(0x1001, nullptr, m_result); }},
        {"dev_set_io_config", [&] { return m_rpc.SetIoConfig(0x1001, 2, 9, -1, m_result); }},
        {"dev_vpd_delete", [&] { return m_rpc.VpdDelete(0x1001, "PN", m_result); }},
        {"dev_vpd_read", [&] { size = 0; return m_rpc.VpdRead(0x1001, "SN", m_result, buf, sizeof buf, size); }},
        {"dev_vpd_write", [&] { return m_rpc.VpdWrite(0x1001, "XY", item, sizeof item, m_result); }},
        {"dev_vpd_write_null", [&] { return m_rpc.VpdWrite(0x1001, nullptr, nullptr, 0, m_result); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        // Drops the requests of earlier rows, so that what is inspected below belongs to this
        // call.
        m_dev.ClearRequests();
        ASSERT_EQ(c.call(), 0);
        const auto req = Last();
        EXPECT_EQ(req.port, 8000);
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(req.http.rfind("POST / HTTP/1.1", 0), 0u);
        EXPECT_EQ(req.http.find("SOAPAction"), std::string::npos);
        // The comparison uses a canonical form of the XML. An empty form means that xmllint is
        // missing; the skip then leaves the whole test, including the rows still to come.
        const std::string got = KvRpcTest::Canonical(req.xml);
        if (got.empty())
            GTEST_SKIP() << "xmllint is not installed";
        EXPECT_EQ(got, KvRpcTest::Golden(c.golden, req.xml));
    }
}

// Makes ten calls in a row on one client, and the count at the end depends on that number, so
// adding or removing a call means changing it. Values written by one call are read back by a later
// one.
TEST_F(KvDeviceRpcTest, CallsReachTheDeviceAndBringBackItsValues)
{
    m_dev.WithState([](NetDevState& st) {
        st.ioConfig[1] = {11, 22};
        st.i2c[0x20] = "xyz!";
    });
    uint32_t id = 0;
    ASSERT_EQ(m_rpc.Attach(m_result, id), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    EXPECT_EQ(id, 0x1001u);

    KveDeviceInfo info;
    ASSERT_EQ(m_rpc.GetDescriptor(m_result, info), 0);
    // Larger than a 32-bit integer can hold, so a serial number cut to 32 bits anywhere on the way
    // would fail.
    EXPECT_EQ(info.m_Serial, 4711000123);
    EXPECT_EQ(info.m_TypeNumber, 8120);
    EXPECT_EQ(0, memcmp(info.m_Ip, m_dev.Ip(), 4));
    EXPECT_EQ(info.m_Mac[5], 0x07);
    EXPECT_EQ(info.m_Port, 8000);

    int code = 0, extra = 0;
    ASSERT_EQ(m_rpc.SetIoConfig(id, 3, 4, 5, m_result), 0);
    ASSERT_EQ(m_rpc.GetIoConfig(id, 3, m_result, code, extra), 0);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(extra, 5);

    ASSERT_EQ(m_rpc.SetDisplayName(id, "Studio B", m_result), 0);
    // Filled beforehand, so the name must really be written and terminated by the call.
    char name[16] = "junk";
    ASSERT_EQ(m_rpc.GetDisplayName(id, m_result, name, sizeof name), 0);
    EXPECT_STREQ(name, "Studio B");

    uint8_t data[4] = {};
    ASSERT_EQ(m_rpc.I2CRead(id, 0x20, 4, m_result, data), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    EXPECT_EQ(0, memcmp(data, "xyz!", 4));

    // A zero byte in front and a 0xFF show that item data is carried by its length and not as a
    // terminated string.
    const uint8_t item[] = {0, 0xFF, 7};
    ASSERT_EQ(m_rpc.VpdWrite(id, "VV", item, 3, m_result), 0);
    uint8_t back[8] = {};
    // Receives the item's real length, 3, and not the 8 bytes of room in the buffer.
    int size = 0;
    ASSERT_EQ(m_rpc.VpdRead(id, "VV", m_result, back, sizeof back, size), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    ASSERT_EQ(size, 3);
    EXPECT_EQ(0, memcmp(back, item, 3));

    // GetRefClkFreq gives back only the call's code.
    EXPECT_EQ(m_rpc.GetRefClkFreq(id), 0);
    // Every call is its own connection.
    EXPECT_EQ(m_dev.Requests().size(), 10u);
}

// Oversized or short answers never reach past the caller's buffers.
TEST_F(KvDeviceRpcTest, AnswersLargerOrSmallerThanTheBuffersAreRefused)
{
    // The display name has 16 characters and needs 17 bytes with its terminator, one more than the
    // call below is told it has. The item is 9 bytes for a limit of 8, and the I2C address holds 2
    // bytes where 4 are asked for.
    m_dev.WithState([](NetDevState& st) {
        st.displayName = "sixteen chars!!!";
        st.vpd["BIG"] = std::string(9, 'v');
        st.i2c[0x30] = "ab";
    });
    // Filled with x to show how far the call writes: a refused name leaves an empty string, and
    // the byte behind its terminator stays as it was.
    char name[17];
    memset(name, 'x', sizeof name);
    ASSERT_EQ(m_rpc.GetDisplayName(1, m_result, name, 16), 0);
    EXPECT_EQ(m_result, KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(name[0], 0);
    EXPECT_EQ(name[1], 'x');

    uint8_t item[9] = {};
    // Reports the 9 bytes the item needs even though it is refused, so a caller can tell how much
    // room to provide. The first byte of the buffer stays 0.
    int size = 0;
    ASSERT_EQ(m_rpc.VpdRead(1, "BIG", m_result, item, 8, size), 0);
    EXPECT_EQ(m_result, KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(size, 9);
    EXPECT_EQ(item[0], 0);

    // The caller's bytes must survive a short answer: with 2 of 4 bytes delivered the result is
    // KVAPI_E_INTERNAL and the first byte is still 1.
    uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(m_rpc.I2CRead(1, 0x30, 4, m_result, data), 0);
    EXPECT_EQ(m_result, KVAPI_E_INTERNAL);
    EXPECT_EQ(data[0], 1);
    // An answer that reports success but brings no data element at all.
    m_dev.SetScript("KvDev:I2CRead", NetDevScript::Body("<KvDev:I2CReadResponse><KvapiResult>0</KvapiResult>"
                                                         "</KvDev:I2CReadResponse>"));
    ASSERT_EQ(m_rpc.I2CRead(1, 0x30, 2, m_result, data), 0);
    EXPECT_EQ(m_result, KVAPI_E_INTERNAL);
    EXPECT_EQ(data[0], 1);
}

TEST_F(KvDeviceRpcTest, I2CWriteWithAZeroByteSendsNothing)
{
    // The same array serves both calls. Length 3 includes the zero byte and is refused by the
    // client before anything is sent, with a return value of 0 and the error in m_result; length 1
    // stops in front of it and goes through.
    const uint8_t data[] = {'a', 0, 'b'};
    ASSERT_EQ(m_rpc.I2CWrite(1, 0x40, 3, data, m_result), 0);
    EXPECT_EQ(m_result, KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(m_dev.Requests().empty());
    ASSERT_EQ(m_rpc.I2CWrite(1, 0x40, 1, data, m_result), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    m_dev.WithState([](NetDevState& st) { EXPECT_EQ(st.i2cWritten[0x40], "a"); });
}

TEST_F(KvDeviceRpcTest, DisplayNameIsEmptyOnEveryFailure)
{
    const struct {
        const char* what;
        NetDevScript script;
        // Tells whether the call itself returns 0. That holds when the device answers with an
        // error or without a name, but not for a fault or a dropped connection.
        bool callOk;
    } cases[] = {
        {"device failure", NetDevScript::Result(KVAPI_E_NOT_ATTACHED), true},
        {"no name", NetDevScript::Body("<KvDev:GetDisplayNameResponse/>"), true},
        {"fault", NetDevScript::Fault("SOAP-ENV:Receiver"), false},
        {"dropped", [] { NetDevScript s; s.drop = true; return s; }(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_dev.SetScript("KvDev:GetDisplayName", c.script);
        // Set anew for each row, so an empty name afterwards is the work of this call and not of
        // the one before.
        char name[16] = "old";
        const int rc = m_rpc.GetDisplayName(1, m_result, name, sizeof name);
        EXPECT_EQ(rc == 0, c.callOk) << rc;
        EXPECT_EQ(name[0], 0);
    }
}

// A header left on the context (as the runtime keeps one an answer brought) does not
// ride on the next request.
TEST_F(KvDeviceRpcTest, HeaderOfAnAnswerIsNotSentAgain)
{
    NetDevScript s;
    s.header = "urn:uuid:1234";
    m_dev.SetScript("KvDev:LedControl", s);
    ASSERT_EQ(m_rpc.LedControl(1, 1, m_result), 0);

    // Plants a header on the context by hand, so the check does not depend on whether the runtime
    // kept the one from the first answer.
    struct soap* ctx = m_rpc.SoapContext();
    // Both the header and its string are allocated from the soap context, which frees them with
    // its other data. They must not be deleted here.
    auto* h = new (soap_malloc(ctx, sizeof(::SOAP_ENV__Header)))::SOAP_ENV__Header();
    h->wsa__MessageID = soap_strdup(ctx, "urn:uuid:1234");
    ctx->header = h;
    ASSERT_EQ(m_rpc.LedControl(1, 2, m_result), 0);
    const auto reqs = m_dev.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Looks for the word anywhere in the second request, so an empty header element would be
    // caught too.
    EXPECT_EQ(reqs[1].xml.find("Header"), std::string::npos) << reqs[1].xml;
}

TEST_F(KvDeviceRpcTest, StalledDeviceEndsTheCallAfterTheTimeout)
{
    // The limit of 300 ms lies well below the 3000 ms stall. The bound of 2500 ms at the end is
    // shorter than the stall, so a call that waited for the device would fail, while a slow
    // machine still has room.
    m_rpc.SetTimeoutMs(300);
    NetDevScript s;
    s.stallMs = 3000;
    s.times = 1;
    m_dev.SetScript("KvDev:GetFirmwareVersion", s);
    int version = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(m_rpc.GetFirmwareVersion(1, m_result, version), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
}

// Fault codes are compared by namespace, not by how the device spells the prefix.
TEST_F(KvDeviceRpcTest, FaultsGiveTheRuntimesCodes)
{
    const std::string env12 = "http://www.w3.org/2003/05/soap-envelope";
    // The same local name, Receiver, gives SOAP_SVR_FAULT under a different prefix bound to the
    // envelope namespace, but plain SOAP_FAULT in a foreign one. The older name Server and an
    // empty code count as server faults as well. An answer with an unexpected element is no fault,
    // and gives SOAP_TAG_MISMATCH.
    const struct {
        const char* what;
        NetDevScript script;
        int want;
    } cases[] = {
        {"receiver", NetDevScript::Fault("SOAP-ENV:Receiver"), SOAP_SVR_FAULT},
        {"sender", NetDevScript::Fault("SOAP-ENV:Sender"), SOAP_CLI_FAULT},
        {"server 1.1 name", NetDevScript::Fault("SOAP-ENV:Server"), SOAP_SVR_FAULT},
        {"must understand", NetDevScript::Fault("SOAP-ENV:MustUnderstand"), SOAP_MUSTUNDERSTAND},
        {"version mismatch", NetDevScript::Fault("SOAP-ENV:VersionMismatch"), SOAP_VERSIONMISMATCH},
        {"other prefix, envelope namespace", NetDevScript::Fault("f:Receiver", env12), SOAP_SVR_FAULT},
        {"foreign namespace", NetDevScript::Fault("f:Receiver", "urn:other"), SOAP_FAULT},
        {"empty code", NetDevScript::Fault(""), SOAP_SVR_FAULT},
        {"unrelated element", NetDevScript::Body("<KvDev:Other/>"), SOAP_TAG_MISMATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_dev.SetScript("KvDev:LedControl", c.script);
        EXPECT_EQ(m_rpc.LedControl(1, 1, m_result), c.want);
    }
}

TEST(KvRpcClientTest, WithoutContextEveryOperationAnswers20AndSendsNothing)
{
    // Creation fails only while the three clients are constructed. The switch is turned back
    // before the calls, so it cannot affect later tests, and the clients still have no context.
    KvRpcContext::SetCreationFails(true);
    KvDeviceRpc dev;
    KvDebugRpc dbg;
    KvManufRpc manuf;
    KvRpcContext::SetCreationFails(false);
    // Each output starts with a recognisable value, and the checks at the end require them
    // unchanged: without a context a call returns its code and touches nothing else.
    KVAPI_RESULT result = 0xDEAD;
    uint32_t u = 7;
    int size = 5;
    char name[16] = "keep";
    EXPECT_EQ(dev.Attach(result, u), 20);
    EXPECT_EQ(dev.GetDisplayName(1, result, name, sizeof name), 20);
    EXPECT_EQ(dev.I2CWrite(1, 2, 1, reinterpret_cast<const uint8_t*>("a"), result), 20);
    EXPECT_EQ(dbg.RegisterCmd(0, nullptr, 0, u, nullptr, size), 20);
    EXPECT_EQ(manuf.Detach(1, result), 20);
    // The refused Detach must not have advanced the counter.
    EXPECT_EQ(manuf.Counter(), 0u);
    EXPECT_EQ(result, 0xDEADu);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(size, 5);
    EXPECT_STREQ(name, "keep");
}

// Without an endpoint of its owner a client goes to port 80 of the local host.
TEST(KvRpcClientTest, DefaultEndpointIsPort80OfTheLocalHost)
{
    KvDeviceRpc dev;
    // Static because the hook below is a plain function pointer: a lambda converts to one only if
    // it captures nothing, so it cannot reach local variables.
    static std::string host;
    static int port;
    // Takes the place of the runtime's connect step and records where the client wanted to go.
    // Returning an invalid socket makes the call fail there, so nothing has to listen on port 80.
    dev.SoapContext()->fopen = [](struct soap*, const char*, const char* h, int p) -> SOAP_SOCKET {
        host = h;
        port = p;
        return SOAP_INVALID_SOCKET;
    };
    KVAPI_RESULT result;
    EXPECT_NE(dev.LedControl(1, 1, result), 0);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 80);
}

} // namespace
} // namespace Kvapi
