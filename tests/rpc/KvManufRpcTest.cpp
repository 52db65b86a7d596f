/*
 * Runs the debug and manufacturing clients against the simulated device that the fixture starts,
 * checking both what they send and what they make of the answers. Requests are taken from the
 * device's log, brought into canonical form and compared with golden files. Answers come either
 * from device state set through WithState or from scripts that replace the reply of one operation.
 * The manufacturing tests share a session whose attached state, device id and token counter carry
 * over from call to call, so the order of Attach, operations and Detach inside a test matters.
 */
#include <cstring>

#include "Rpc/KvDebugRpc.h"
#include "Rpc/KvManufToken.h"
#include "Rpc/KveManufSession.h"
#include "RpcTestSupport.h"

namespace Kvapi {
namespace {

using KvRpcTest::StandInTest;
using KvSim::NetDevScript;
using KvSim::NetDevState;

// SetUp has to run the base version first: it starts the device and fills m_ep8001, which is empty
// until then.
class KvDebugRpcTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        m_rpc.SetEndpoint(m_ep8001.c_str());
    }
    KvDebugRpc m_rpc;
    // Starts at a value none of the answers here carries, so a result left unwritten cannot pass
    // for KVAPI_OK.
    uint32_t m_result = 0xDEAD;
};

TEST_F(KvDebugRpcTest, RequestsMatchTheirGoldenForms)
{
    uint32_t value = 0;
    uint8_t block[20];
    // The largest product is 19 * 13 = 247, so nothing wraps at 256 and the 20 bytes are all
    // different; a swapped or lost byte changes the request.
    for (int i = 0; i < 20; ++i)
        block[i] = static_cast<uint8_t>(i * 13);
    int size = 0;
    // block is command and answer buffer at once in the third row, so that call may alter it. The
    // last row sends no command block and therefore does not depend on what is left there.
    const struct {
        const char* golden;
        std::function<int()> call;
    } cases[] = {
        {"dbg_read_register", [&] { return m_rpc.ReadRegister(0, 256, m_result, value); }},
        {"dbg_write_register", [&] { return m_rpc.WriteRegister(0, 0x40, 0xFFFFFFFF, m_result); }},
        {"dbg_register_cmd", [&] { return m_rpc.RegisterCmd(0, block, 20, m_result, block, size); }},
        {"dbg_register_cmd_null", [&] { return m_rpc.RegisterCmd(0, nullptr, 0, m_result, block, size); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        // Without this, Last() could return the request of an earlier row if the call under test
        // sent nothing.
        m_dev.ClearRequests();
        ASSERT_EQ(c.call(), 0);
        const std::string got = KvRpcTest::Canonical(Last().xml);
        // An empty string means there is no canonical form to compare, so the whole test is
        // skipped at the first row instead of failing on each one.
        if (got.empty())
            GTEST_SKIP() << "xmllint is not installed";
        EXPECT_EQ(got, KvRpcTest::Golden(c.golden, Last().xml));
    }
}

// RegisterCmd has no parameter for the capacity of the answer buffer; the length of the command
// block is the limit. An answer that is not copied leaves the buffer alone and gives size 0, while
// the call itself still returns 0.
TEST_F(KvDebugRpcTest, RegisterCommandAnswerIsCopiedOnlyWhenItFits)
{
    m_dev.WithState([](NetDevState& st) {
        st.registers[4] = 0x11223344;
        st.registers[8] = 0xA5A5A5A5;
    });
    // The words go out as register addresses 4 and 8 and are overwritten in place by the two
    // register values, 2 * 4 = 8 bytes.
    uint32_t words[2] = {4, 8};
    int size = -1;
    ASSERT_EQ(m_rpc.RegisterCmd(0, reinterpret_cast<uint8_t*>(words), 8, m_result, reinterpret_cast<uint8_t*>(words),
                                size),
              0);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(words[0], 0x11223344u);
    EXPECT_EQ(words[1], 0xA5A5A5A5u);

    // Results 0 and 1 let the block through, 2 does not. In the last row the device reports 0, but
    // 12 Base64 characters without padding carry 9 bytes, one more than the 8 of the command, so
    // the client puts its own error in the result.
    const struct {
        const char* what;
        const char* body;
        uint32_t result;
        int size;
    } cases[] = {
        {"result 1 copies", "<KvapiResult>1</KvapiResult><CmdOut>AQIDBA==</CmdOut>", 1, 4},
        {"result 2 does not", "<KvapiResult>2</KvapiResult><CmdOut>AQIDBA==</CmdOut>", 2, 0},
        {"no block", "<KvapiResult>0</KvapiResult>", 0, 0},
        {"longer than the command block", "<KvapiResult>0</KvapiResult><CmdOut>AQIDBAUGBwgJ</CmdOut>",
         KVAPI_E_BUF_TOO_SMALL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_dev.SetScript("KvDbg:RegisterCmd",
                        NetDevScript::Body(std::string("<KvDbg:RegisterCmdResponse>") + c.body +
                                           "</KvDbg:RegisterCmdResponse>"));
        // The filler 9 shows whether anything was copied. size is not reset here: it still holds 4
        // when the second row starts, so the 0 expected there has to be written by the call.
        uint8_t buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        ASSERT_EQ(m_rpc.RegisterCmd(0, buf, 8, m_result, buf, size), 0);
        EXPECT_EQ(m_result, c.result);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(buf[0], c.size ? 1 : 9);
    }
}

// No endpoint is set here. The session's Attach takes the device's address, while tests that call
// the client directly must set the endpoint themselves.
class KveManufSessionTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        m_session.Client().SetTimeoutMs(2000);
    }
    KveManufSession m_session;
};

// Works on the client below the session, so the session's own check for being attached plays no
// part and the device id is passed by hand.
TEST_F(KveManufSessionTest, RequestsMatchTheirGoldenForms)
{
    KvManufRpc& rpc = m_session.Client();
    rpc.SetEndpoint(m_ep8001.c_str());
    KVAPI_RESULT r;
    uint32_t u = 0;
    uint8_t buf[64];
    int size = 0;
    const uint8_t data[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00};
    const uint32_t aux = KvManufToken::FixedAux();
    // Attached first with the device's own key; the table's Attach carries the key of
    // 10.0.0.7 (bytes 10, 0, 0, 7 from the lowest up), which this device refuses, so the
    // tokens below start from counter 0 whatever address the test got.
    const uint8_t* ip = m_dev.Ip();
    // The top byte is cast before the shift because a byte of 128 or more, shifted by 24 as an
    // int, would run into the sign bit.
    ASSERT_EQ(rpc.Attach(ip[0] | ip[1] << 8 | ip[2] << 16 | static_cast<uint32_t>(ip[3]) << 24, r, u), 0);
    ASSERT_EQ(r, KVAPI_OK);
    const uint32_t key = 0x0700000A;
    // Row order is part of the expected data: each request after the attach row uses the next
    // counter value, from 0 for manuf_execute_test to 11 for manuf_detach. A row put in between
    // shifts the tokens of those after it, and their golden files with them.
    const struct {
        const char* golden;
        std::function<int()> call;
    } cases[] = {
        {"manuf_attach", [&] { return rpc.Attach(key, r, u); }},
        {"manuf_execute_test", [&] { return rpc.ExecuteTest(0x5A17, 3, 4, 1, r, u); }},
        {"manuf_get_application", [&] { return rpc.GetApplication(0x5A17, r, u); }},
        {"manuf_set_application", [&] { return rpc.SetApplication(0x5A17, 7, 0, r); }},
        {"manuf_upload_firmware", [&] { return rpc.UploadFirmware(0x5A17, data, 5, 0, aux, r, u); }},
        {"manuf_upload_firmware_empty", [&] { return rpc.UploadFirmware(0x5A17, data, 0, 1, aux, r, u); }},
        {"manuf_vpd_delete", [&] { return rpc.VpdDelete(0x5A17, 2, 0, "PN", aux, r); }},
        {"manuf_vpd_delete_no_keyword", [&] { return rpc.VpdDelete(0x5A17, 4, 0, nullptr, aux, r); }},
        {"manuf_vpd_read", [&] { size = 0; return rpc.VpdRead(0x5A17, 8, 0, "SN", r, buf, sizeof buf, size); }},
        {"manuf_vpd_read_raw", [&] { size = 16; return rpc.VpdReadRaw(0x5A17, 2, 0, 32, r, buf, sizeof buf, size); }},
        {"manuf_vpd_write", [&] { return rpc.VpdWrite(0x5A17, 2, 0, "ZZ", data, 5, r); }},
        {"manuf_vpd_write_raw", [&] { return rpc.VpdWriteRaw(0x5A17, 4, 0, 8, data, 4, r); }},
        {"manuf_detach", [&] { return rpc.Detach(0x5A17, r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        m_dev.ClearRequests();
        ASSERT_EQ(c.call(), 0);
        // The attach row is meant to be refused, so its result says nothing about tokens.
        if (c.golden != std::string("manuf_attach")) {
            EXPECT_NE(r, 4118u);  // every token was accepted
        }
        const std::string got = KvRpcTest::Canonical(Last().xml);
        if (got.empty())
            GTEST_SKIP() << "xmllint is not installed";
        EXPECT_EQ(got, KvRpcTest::Golden(c.golden, Last().xml));
    }
}

TEST_F(KveManufSessionTest, AttachStatesFollowTheDevicesResult)
{
    uint32_t app = 0;
    // The session answers this itself; the empty log proves that nothing was sent.
    EXPECT_EQ(m_session.GetApplication(app), KVAPI_E_NOT_ATTACHED);
    EXPECT_TRUE(m_dev.Requests().empty());

    m_dev.SetScript("KvManuf:Attach", [] { auto s = NetDevScript::Result(2); s.times = 1; return s; }());
    EXPECT_EQ(m_session.Attach(m_dev.Ip()), 2u);
    EXPECT_FALSE(m_session.IsAttached());
    EXPECT_EQ(m_session.GetApplication(app), KVAPI_E_NOT_ATTACHED);
    // Neither the refused attach nor the operation rejected locally has used up a counter value.
    EXPECT_EQ(m_session.Client().Counter(), 0u);

    m_dev.SetScript("KvManuf:Attach", [] { auto s = NetDevScript::Result(1); s.times = 1; return s; }());
    // Result 1 counts as granted and is passed on unchanged, so callers must not take a nonzero
    // result as a failed attach.
    EXPECT_EQ(m_session.Attach(m_dev.Ip()), 1u);
    EXPECT_TRUE(m_session.IsAttached());
    EXPECT_EQ(m_session.Attach(m_dev.Ip()), KVAPI_E_ATTACHED);
    EXPECT_EQ(m_session.DeviceId(), 0x5A17u);
    EXPECT_EQ(m_session.GetApplication(app), KVAPI_OK);
    EXPECT_EQ(app, 2u);

    // The key is the address read least significant byte first, at port 8001.
    const auto reqs = m_dev.Requests();
    // Index 1 is the granted attach: the two GetApplication calls made while detached never
    // reached the log, which leaves the refused attach at index 0.
    ASSERT_GE(reqs.size(), 2u);
    const uint8_t* ip = m_dev.Ip();
    const uint32_t key = ip[0] | ip[1] << 8 | ip[2] << 16 | static_cast<uint32_t>(ip[3]) << 24;
    EXPECT_NE(reqs[1].xml.find("<Key>" + std::to_string(key) + "</Key>"), std::string::npos);
    EXPECT_EQ(reqs[1].port, 8001);

    EXPECT_EQ(m_session.Detach(), KVAPI_OK);
    EXPECT_FALSE(m_session.IsAttached());
    // Detaching a session that is not attached succeeds.
    EXPECT_EQ(m_session.Detach(), KVAPI_OK);
}

// Every request after a granted attach uses one counter value, failed ones too; the
// device refuses a token whose counter it has seen.
TEST_F(KveManufSessionTest, EveryRequestUsesUpOneCounterValue)
{
    ASSERT_EQ(m_session.Attach(m_dev.Ip()), KVAPI_OK);
    KvManufRpc& rpc = m_session.Client();
    EXPECT_EQ(rpc.Counter(), 0u);
    EXPECT_EQ(m_session.SetApplication(5, 0), KVAPI_OK);
    EXPECT_EQ(rpc.Counter(), 1u);
    m_dev.SetScript("KvManuf:GetApplication", NetDevScript::Fault("SOAP-ENV:Receiver"));
    uint32_t app = 0;
    // A SOAP fault is reported as a communication failure but does not end the attachment, and the
    // counter still moves from 1 to 2.
    EXPECT_EQ(m_session.GetApplication(app), KVAPI_E_COMMUNICATION);
    EXPECT_TRUE(m_session.IsAttached());
    EXPECT_EQ(rpc.Counter(), 2u);
    m_dev.ClearScripts();
    EXPECT_EQ(m_session.GetApplication(app), KVAPI_OK);
    EXPECT_EQ(app, 5u);

    // A counter value the device has seen already is refused: here the device is ahead.
    KVAPI_RESULT r = 0;
    rpc.SetEndpoint(m_ep8001.c_str());
    // The client stands at 3 after three requests, so its next token is behind the 10 the device
    // now expects. The call returns 0 because an answer arrived; the refusal is in r.
    m_dev.WithState([](NetDevState& st) { st.manufNextCounter = 10; });
    EXPECT_EQ(rpc.SetApplication(0x5A17, 1, 0, r), 0);
    EXPECT_EQ(r, 4118u);
    m_dev.WithState([](NetDevState& st) { EXPECT_EQ(st.refusedTokens, 1); });

    // A granted attach restarts the counter.
    m_session.Detach();
    // The Detach before this is needed, as an attached session would answer KVAPI_E_ATTACHED.
    ASSERT_EQ(m_session.Attach(m_dev.Ip()), KVAPI_OK);
    EXPECT_EQ(rpc.Counter(), 0u);
}

TEST_F(KveManufSessionTest, VpdReadsCopyOnlySuccessfulAnswersThatFit)
{
    m_dev.WithState([](NetDevState& st) {
        st.manufVpd["SN"] = "0123456789";
        st.rawVpd.replace(4, 3, "raw");
    });
    ASSERT_EQ(m_session.Attach(m_dev.Ip()), KVAPI_OK);
    uint8_t buf[16] = {};
    int size = 0;
    EXPECT_EQ(m_session.VpdRead(2, "SN", buf, sizeof buf, size), KVAPI_OK);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(0, memcmp(buf, "0123456789", 10));

    memset(buf, 0, sizeof buf);
    // Ten bytes do not fit in 4, and nothing is copied, not even the first four; the buffer was
    // zeroed so that a partial copy would show.
    EXPECT_EQ(m_session.VpdRead(2, "SN", buf, 4, size), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(buf[0], 0);

    EXPECT_EQ(m_session.VpdRead(2, "NONE", buf, sizeof buf, size), 4113u);
    EXPECT_EQ(size, 0);

    // For a raw read size is also input, the number of bytes wanted: 3 from offset 4, where "raw"
    // was placed. VpdRead only reports through it.
    size = 3;
    EXPECT_EQ(m_session.VpdReadRaw(2, 4, buf, sizeof buf, size), KVAPI_OK);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(0, memcmp(buf, "raw", 3));

    EXPECT_EQ(m_session.VpdWriteRaw(2, 0, reinterpret_cast<const uint8_t*>("ab"), 2), KVAPI_OK);
    m_dev.WithState([](NetDevState& st) { EXPECT_EQ(st.rawVpd.substr(0, 2), "ab"); });
}

TEST_F(KveManufSessionTest, UnreachableDeviceIsACommunicationFailure)
{
    // TearDown stops the device once more, so Stop has to tolerate a second call.
    m_dev.Stop();
    EXPECT_EQ(m_session.Attach(m_dev.Ip()), KVAPI_E_COMMUNICATION);
    EXPECT_FALSE(m_session.IsAttached());
}

} // namespace
} // namespace Kvapi
