/*
 * Drives the output channel client against the simulated device at port 8000. Requests are
 * compared with golden files, settings are written and read back through the device, and scripted
 * answers that stray from the regular form show what the client tolerates. Two outcomes have to be
 * kept apart throughout: the return value says whether an answer was received and could be read,
 * while the result parameter holds the device's verdict or, in some cases, one the client puts in
 * its place. The last test needs no device, because its client has no context to send with.
 */
#include <cstring>
#include <functional>
#include <map>

#include "Rpc/KvOutpChannelRpc.h"
#include "RpcTestSupport.h"
#include "stdsoap2.h"

namespace Kvapi {
namespace {

using KvRpcTest::StandInTest;
using KvSim::NetDevScript;
using KvSim::NetDevState;

// The base SetUp must come first, since it starts the device and fills m_ep8000. The timeout keeps
// a call without an answer from blocking the run for longer than about two seconds.
class KvOutpChannelRpcTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        m_rpc.SetEndpoint(m_ep8000.c_str());
        m_rpc.SetTimeoutMs(2000);
    }
    KvOutpChannelRpc m_rpc;
    // None of the answers used here carries this value, so finding it after a call means that the
    // result was not written.
    KVAPI_RESULT m_result = 0xDEAD;
};

TEST_F(KvOutpChannelRpcTest, RequestsMatchTheirGoldenForms)
{
    uint32_t id = 0;
    int a = 0, b = 0, c = 0;
    IpParsFixed ip{};
    // Clear comes before the single assignments; the other way round it would wipe the address and
    // port set below.
    ip.Clear();
    ip.m_Ip[0] = 10, ip.m_Ip[3] = 5;
    ip.m_Port = 6000;
    const uint32_t ch = 7;
    // The get and set rows for the IP parameters share ip, and the get runs first, so whatever it
    // leaves in ip is what the set row sends. 0xFFFFFFFF and 2147483647 are the largest values of
    // their types, which a wrong conversion on the way into the XML would change.
    const struct {
        const char* golden;
        std::function<int()> call;
    } cases[] = {
        {"outp_attach", [&] { return m_rpc.Attach(1, false, m_result, id); }},
        {"outp_clear_fifo", [&] { return m_rpc.ClearFifo(ch, m_result); }},
        {"outp_clear_flags", [&] { return m_rpc.ClearFlags(ch, 3, m_result); }},
        {"outp_detach", [&] { return m_rpc.Detach(0xFFFFFFFF, m_result); }},
        {"outp_get_connection_params", [&] { return m_rpc.GetConnectionParams(0xFFFFFFFF, m_result, a, b, c); }},
        {"outp_get_fifo_load", [&] { return m_rpc.GetFifoLoad(ch, m_result, a); }},
        {"outp_get_fifo_size", [&] { return m_rpc.GetFifoSize(ch, m_result, a); }},
        {"outp_get_flags", [&] { return m_rpc.GetFlags(ch, m_result, a, b); }},
        {"outp_get_ip_pars", [&] { return m_rpc.GetIpPars(ch, m_result, ip); }},
        {"outp_get_max_fifo_size", [&] { return m_rpc.GetMaxFifoSize(ch, m_result, a); }},
        {"outp_get_transmit_byte_count", [&] { return m_rpc.GetTransmitByteCount(ch, m_result, a); }},
        {"outp_get_ts_rate_bps", [&] { return m_rpc.GetTsRateBps(ch, m_result, a); }},
        {"outp_get_tx_control", [&] { return m_rpc.GetTxControl(ch, m_result, a); }},
        {"outp_get_tx_mode", [&] { return m_rpc.GetTxMode(ch, m_result, a, b); }},
        {"outp_reset", [&] { return m_rpc.Reset(ch, 0, m_result); }},
        {"outp_set_connection_params", [&] { return m_rpc.SetConnectionParams(0xFFFFFFFF, 100, 250, 16, m_result); }},
        {"outp_set_fifo_size", [&] { return m_rpc.SetFifoSize(ch, 65536, m_result); }},
        {"outp_set_ip_pars", [&] { return m_rpc.SetIpPars(ch, m_result, ip); }},
        {"outp_set_ts_rate_bps", [&] { return m_rpc.SetTsRateBps(ch, 2147483647, m_result); }},
        {"outp_set_tx_control", [&] { return m_rpc.SetTxControl(ch, 3, m_result); }},
        {"outp_set_tx_mode", [&] { return m_rpc.SetTxMode(ch, 0, 1, m_result); }},
        {"outp_set_tx_polarity", [&] { return m_rpc.SetTxPolarity(ch, 1, m_result); }},
    };
    // This c hides the int c above, which the lambda for the connection parameters has already
    // captured.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        m_dev.ClearRequests();
        // Returning 0 only means that the exchange worked. m_result is not looked at, so it does
        // not matter here whether channel 7 is attached.
        ASSERT_EQ(c.call(), 0);
        const auto req = Last();
        EXPECT_EQ(req.port, 8000);
        // With a start position of 0, rfind can only match at the beginning, which makes this a
        // test for a prefix.
        EXPECT_EQ(req.http.rfind("POST / HTTP/1.1", 0), 0u);
        // SOAP 1.2 dropped this header of SOAP 1.1, so it must not appear.
        EXPECT_EQ(req.http.find("SOAPAction"), std::string::npos);
        const std::string got = KvRpcTest::Canonical(req.xml);
        // Skipping leaves the test at the first row, after its port and header checks have run;
        // the remaining rows are then not sent.
        if (got.empty())
            GTEST_SKIP() << "xmllint is not installed";
        EXPECT_EQ(got, KvRpcTest::Golden(c.golden, req.xml));
    }
}

// One long sequence on a single channel: the id handed out by Attach is used until Detach, and
// later steps rely on state left by earlier ones. Mostly the value read back is checked and not
// the result of the set before it.
TEST_F(KvOutpChannelRpcTest, CallsReachTheDeviceAndBringBackItsValues)
{
    uint32_t id = 0;
    ASSERT_EQ(m_rpc.Attach(1, false, m_result, id), 0);
    ASSERT_EQ(m_result, KVAPI_OK);
    // The device has to be attached to first, because id names the channel whose state is filled
    // here. These values have no setter in the client and can only be planted from this side.
    m_dev.WithState([&](NetDevState& st) {
        auto& ch = st.channels[id];
        ch.flags = 4;
        ch.latched = 7;
        ch.fifoLoad = 1000;
        ch.byteCount = 376;
    });
    int a = 0, b = 0, c = 0;
    ASSERT_EQ(m_rpc.SetConnectionParams(id, 100, 250, 16, m_result), 0);
    ASSERT_EQ(m_rpc.GetConnectionParams(id, m_result, a, b, c), 0);
    EXPECT_EQ(a, 100);
    EXPECT_EQ(b, 250);
    EXPECT_EQ(c, 16);
    IpParsFixed ip{};
    ip.Clear();
    ip.m_Ip[0] = 172, ip.m_Ip[3] = 3;
    ip.m_Port = 6001;
    ip.m_Pars[8] = -4;  // FEC columns
    ASSERT_EQ(m_rpc.SetIpPars(id, m_result, ip), 0);
    // A second, cleared structure makes sure that the values compared below came from the device
    // and not from the one that was sent.
    IpParsFixed back{};
    back.Clear();
    ASSERT_EQ(m_rpc.GetIpPars(id, m_result, back), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    EXPECT_EQ(back.m_Ip[0], 172);
    EXPECT_EQ(back.m_Port, 6001);
    EXPECT_EQ(back.m_Pars[8], -4);
    ASSERT_EQ(m_rpc.SetFifoSize(id, 65536, m_result), 0);
    ASSERT_EQ(m_rpc.GetFifoSize(id, m_result, a), 0);
    EXPECT_EQ(a, 65536);
    // The device rejects the size, yet the call returns 0: a refusal is a normal answer and shows
    // up only in m_result.
    ASSERT_EQ(m_rpc.SetFifoSize(id, -1, m_result), 0);
    EXPECT_EQ(m_result, KVAPI_E_INVALID_SIZE);
    ASSERT_EQ(m_rpc.GetMaxFifoSize(id, m_result, a), 0);
    EXPECT_EQ(a, 0x100000);
    ASSERT_EQ(m_rpc.GetFifoLoad(id, m_result, a), 0);
    EXPECT_EQ(a, 1000);
    // a still holds 1000 at this point, so the 0 below must come from the new answer. Clearing the
    // FIFO leaves the byte count alone, which is read as 376 further down.
    ASSERT_EQ(m_rpc.ClearFifo(id, m_result), 0);
    ASSERT_EQ(m_rpc.GetFifoLoad(id, m_result, a), 0);
    EXPECT_EQ(a, 0);
    // The mask 3 takes the two low bits out of the latched flags, 7 & ~3 = 4. The current flags
    // were 4 already and stay so.
    ASSERT_EQ(m_rpc.ClearFlags(id, 3, m_result), 0);
    ASSERT_EQ(m_rpc.GetFlags(id, m_result, a, b), 0);
    EXPECT_EQ(a, 4);
    EXPECT_EQ(b, 4);
    ASSERT_EQ(m_rpc.GetTransmitByteCount(id, m_result, a), 0);
    EXPECT_EQ(a, 376);
    ASSERT_EQ(m_rpc.SetTsRateBps(id, 27000000, m_result), 0);
    ASSERT_EQ(m_rpc.GetTsRateBps(id, m_result, a), 0);
    EXPECT_EQ(a, 27000000);
    ASSERT_EQ(m_rpc.SetTxControl(id, 3, m_result), 0);
    ASSERT_EQ(m_rpc.GetTxControl(id, m_result, a), 0);
    EXPECT_EQ(a, 3);
    ASSERT_EQ(m_rpc.SetTxMode(id, 0x412, 1, m_result), 0);
    ASSERT_EQ(m_rpc.GetTxMode(id, m_result, a, b), 0);
    EXPECT_EQ(a, 0x412);
    EXPECT_EQ(b, 1);
    ASSERT_EQ(m_rpc.SetTxPolarity(id, 1, m_result), 0);
    ASSERT_EQ(m_rpc.Reset(id, 1, m_result), 0);
    // Polarity and resets are checked in the device itself, as no call here reads them back.
    m_dev.WithState([&](NetDevState& st) {
        EXPECT_EQ(st.channels[id].polarity, 1);
        EXPECT_EQ(st.channels[id].resets, 1);
    });
    ASSERT_EQ(m_rpc.Detach(id, m_result), 0);
    EXPECT_EQ(m_result, KVAPI_OK);
    // The second Detach of the same id is sent as well and is answered with an error, which shows
    // that the first one released the channel.
    ASSERT_EQ(m_rpc.Detach(id, m_result), 0);
    EXPECT_EQ(m_result, KVAPI_E_NOT_ATTACHED);
}

// Feeds the client answers with missing, repeated, reordered and unknown elements. Each row names
// an operation, the body to script for it, the expected return value and a check of the outputs.
TEST_F(KvOutpChannelRpcTest, AnswersReadLeniently)
{
    int a = 0, b = 0, c = 0;
    uint32_t id = 0;
    IpParsFixed ip{};
    // The keys also name the operation to script and, for regular rows, the response element, so
    // they must be spelled as the device knows them. GetIpPars plants port 99 before the call to
    // show whether ip was touched.
    const std::map<std::string, std::function<int()>> calls = {
        {"GetTxMode", [&] { return m_rpc.GetTxMode(1, m_result, a, b); }},
        {"GetFlags", [&] { return m_rpc.GetFlags(1, m_result, a, b); }},
        {"Attach", [&] { return m_rpc.Attach(1, false, m_result, id); }},
        {"GetConnectionParams", [&] { return m_rpc.GetConnectionParams(1, m_result, a, b, c); }},
        {"GetIpPars", [&] { ip.Clear(); ip.m_Port = 99; return m_rpc.GetIpPars(1, m_result, ip); }},
        {"SetIpPars", [&] { return m_rpc.SetIpPars(1, m_result, ip); }},
    };
    // When the parameters are missing or nil although the result is 0, the client reports
    // KVAPI_E_INTERNAL; an error from the device, such as 4137, is kept. Of two equal children the
    // first counts, and a MaxRxTime nested in an unknown element is skipped, so b becomes 2 and
    // not 8. SetIpPars accepts only the ChannelSetIpParsResponse element, which is why its two
    // rows bring whole bodies.
    const struct {
        const char* what;
        const char* op;
        const char* body;  ///< children of the response, or a whole body when it starts with '!'
        int rc;
        std::function<void()> check;
    } cases[] = {
        {"no stuff mode", "GetTxMode", "<KvapiResult>0</KvapiResult><TxMode>17</TxMode>", 0,
         [&] { EXPECT_EQ(a, 17); EXPECT_EQ(b, 0); }},
        {"flags reversed", "GetFlags", "<Latched>3</Latched><Flags>2</Flags><KvapiResult>1</KvapiResult>", 0,
         [&] { EXPECT_EQ(m_result, 1u); EXPECT_EQ(a, 2); EXPECT_EQ(b, 3); }},
        {"two channel ids: the first", "Attach", "<ChannelId>5</ChannelId><ChannelId>6</ChannelId>", 0,
         [&] { EXPECT_EQ(id, 5u); }},
        {"extra child with nested elements", "GetConnectionParams",
         "<MaxRxIdleTime>1</MaxRxIdleTime><Odd><MaxRxTime>8</MaxRxTime></Odd><MaxRxTime>2</MaxRxTime>"
         "<MaxRxErrorBurst>3</MaxRxErrorBurst>",
         0, [&] { EXPECT_EQ(a, 1); EXPECT_EQ(b, 2); EXPECT_EQ(c, 3); }},
        {"largest 32-bit result", "GetTxMode", "<KvapiResult>4294967295</KvapiResult>", 0,
         [&] { EXPECT_EQ(m_result, 0xFFFFFFFFu); }},
        {"ip pars missing", "GetIpPars", "<KvapiResult>0</KvapiResult>", 0,
         [&] { EXPECT_EQ(m_result, KVAPI_E_INTERNAL); EXPECT_EQ(ip.m_Port, 99); }},
        {"ip pars nil", "GetIpPars", "<KvapiResult>0</KvapiResult><TsIpPars xsi:nil=\"true\"/>", 0,
         [&] { EXPECT_EQ(m_result, KVAPI_E_INTERNAL); }},
        {"ip pars missing on a device error", "GetIpPars", "<KvapiResult>4137</KvapiResult>", 0,
         [&] { EXPECT_EQ(m_result, KVAPI_E_NO_IPPARS); }},
        {"ip pars reordered", "GetIpPars",
         "<TsIpPars><m-Port>17</m-Port><m-Ip><item>1</item><item>2</item><item>3</item><item>4</item></m-Ip>"
         "</TsIpPars><KvapiResult>0</KvapiResult>",
         0, [&] { EXPECT_EQ(m_result, KVAPI_OK); EXPECT_EQ(ip.m_Port, 17); EXPECT_EQ(ip.m_Ip[3], 4); }},
        {"set ip pars under its own name", "SetIpPars",
         "!<KvOutp:ChannelSetIpParsResponse><KvapiResult>0</KvapiResult></KvOutp:ChannelSetIpParsResponse>", 0,
         [&] { EXPECT_EQ(m_result, KVAPI_OK); }},
        {"set ip pars under the regular name", "SetIpPars",
         "!<KvOutp:SetIpParsResponse><KvapiResult>0</KvapiResult></KvOutp:SetIpParsResponse>", SOAP_TAG_MISMATCH,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body = c.body;
        // The mark is cut off and the rest used as it stands. Other bodies are wrapped by
        // operation, so GetTxMode ends up inside KvOutp:GetTxModeResponse.
        if (!body.empty() && body[0] == '!')
            body = body.substr(1);
        else
            body = std::string("<KvOutp:") + c.op + "Response>" + body + "</KvOutp:" + c.op + "Response>";
        m_dev.SetScript(std::string("KvOutp:") + c.op, NetDevScript::Body(body));
        // Reset for each row, so that a result left over from the row before cannot satisfy a
        // check.
        m_result = 0xDEAD;
        // at() throws for an operation that is not in the table, so a misspelled row cannot go
        // unnoticed.
        ASSERT_EQ(calls.at(c.op)(), c.rc);
        m_dev.ClearScripts();
        // A row with nullptr holds an empty function, and calling that would throw.
        if (c.check)
            c.check();
    }
}

// The output service's version segment is matched by its pattern.
TEST_F(KvOutpChannelRpcTest, OtherServiceVersionIsAccepted)
{
    NetDevScript s;
    // The whole envelope is given because the version, v7, sits in a namespace declaration on its
    // root. The prefixes e and d also differ from the ones in the bodies above, so the reader has
    // to go by namespace and not by prefix.
    s.envelope = "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
                 "xmlns:d=\"" KV_RPC_TEST_NS_HOST "/ws/v7/kvapi/KvOutpChannel\"><e:Body><d:GetFifoSizeResponse>"
                 "<KvapiResult>0</KvapiResult><FifoSize>4</FifoSize></d:GetFifoSizeResponse></e:Body></e:Envelope>";
    m_dev.SetScript("KvOutp:GetFifoSize", s);
    int size = 0;
    ASSERT_EQ(m_rpc.GetFifoSize(1, m_result, size), 0);
    EXPECT_EQ(size, 4);
}

// Uses TEST without the fixture, as nothing is sent. The outputs start at recognisable values and
// must keep them, so a caller that ignores the return value would go on with its old data.
TEST(KvOutpChannelRpcClientTest, WithoutContextOperationsAnswer20AndTouchNothing)
{
    KvRpcContext::SetCreationFails(true);
    KvOutpChannelRpc outp;
    // The switch is global and is consulted when a context is created. Turning it off straight
    // after the constructor confines the failure to outp; left on, it would reach clients built by
    // later tests.
    KvRpcContext::SetCreationFails(false);
    KVAPI_RESULT result = 0xDEAD;
    uint32_t id = 8;
    int mode = 3, stuff = 4;
    IpParsFixed ip{};
    ip.Clear();
    ip.m_Port = 12;
    EXPECT_EQ(outp.Attach(1, true, result, id), 20);
    EXPECT_EQ(outp.GetTxMode(1, result, mode, stuff), 20);
    EXPECT_EQ(outp.GetIpPars(1, result, ip), 20);
    EXPECT_EQ(outp.SetTxControl(1, 1, result), 20);
    EXPECT_EQ(result, 0xDEADu);
    EXPECT_EQ(id, 8u);
    EXPECT_EQ(mode, 3);
    EXPECT_EQ(stuff, 4);
    EXPECT_EQ(ip.m_Port, 12);
}

} // namespace
} // namespace Kvapi
