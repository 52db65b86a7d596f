// How the clients read answers: leniently, by one table of answer bodies.
#include "Rpc/KvDeviceRpc.h"
#include "RpcTestSupport.h"
#include "stdsoap2.h"

namespace Kvapi {
namespace {

using KvSim::NetDevScript;

// The endpoint can only be set after the base SetUp has started the device.
class KvRpcReadingTest : public KvRpcTest::StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        m_rpc.SetEndpoint(m_ep8000.c_str());
    }
    KvDeviceRpc m_rpc;
};

// A child that is absent or empty reads as 0 and is no error, while malformed numbers, foreign
// types and envelope elements in the wrong place make the whole call fail.
TEST_F(KvRpcReadingTest, IoConfigAnswersReadLeniently)
{
    // 2147483648 is one above the largest int, and -1 fails because the result is unsigned.
    // xsd:short passes as it is derived from xsd:int, xsd:string does not. The IoConfig of 9 sits
    // inside an unknown child and is skipped with it, which leaves 5.
    const struct {
        const char* what;
        const char* children;
        int rc;
        KVAPI_RESULT result;
        int ioConfig;
        int parXtra;
    } cases[] = {
        {"canonical", "<KvapiResult>0</KvapiResult><IoConfig>5</IoConfig><ParXtra>7</ParXtra>", 0, 0, 5, 7},
        {"reversed", "<ParXtra>7</ParXtra><IoConfig>5</IoConfig><KvapiResult>4106</KvapiResult>", 0, 4106, 5, 7},
        {"unknown child with content", "<Extra><Deep a=\"1\"><IoConfig>9</IoConfig></Deep></Extra><IoConfig>5</IoConfig>",
         0, 0, 5, 0},
        {"repeated child read once", "<IoConfig>5</IoConfig><IoConfig>6</IoConfig>", 0, 0, 5, 0},
        {"missing result reads 0", "<IoConfig>1</IoConfig><ParXtra>2</ParXtra>", 0, 0, 1, 2},
        {"empty number reads 0", "<IoConfig></IoConfig><ParXtra/>", 0, 0, 0, 0},
        {"blanks around digits", "<IoConfig> 12 </IoConfig>", 0, 0, 12, 0},
        {"trailing letter", "<IoConfig>12a</IoConfig>", SOAP_TYPE, 0, 0, 0},
        {"out of int range", "<IoConfig>2147483648</IoConfig>", SOAP_TYPE, 0, 0, 0},
        {"negative result", "<KvapiResult>-1</KvapiResult>", SOAP_TYPE, 0, 0, 0},
        {"own xsi:type", "<IoConfig xsi:type=\"xsd:int\">3</IoConfig>", 0, 0, 3, 0},
        {"narrower xsi:type", "<IoConfig xsi:type=\"xsd:short\">3</IoConfig>", 0, 0, 3, 0},
        {"other xsi:type", "<IoConfig xsi:type=\"xsd:string\">3</IoConfig>", SOAP_TYPE, 0, 0, 0},
        {"envelope element inside", "<SOAP-ENV:Fault/><IoConfig>3</IoConfig>", SOAP_TAG_MISMATCH, 0, 0, 0},
        {"unknown child to understand", "<X SOAP-ENV:mustUnderstand=\"true\"/>", SOAP_MUSTUNDERSTAND, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_dev.SetScript("KvDev:GetIoConfig", NetDevScript::Body(std::string("<KvDev:GetIoConfigResponse>") +
                                                                c.children + "</KvDev:GetIoConfigResponse>"));
        // These starting values appear in no expected column, so a 0 for a missing child proves
        // that the client wrote it.
        KVAPI_RESULT result = 0xDEAD;
        int ioConfig = -1, parXtra = -1;
        ASSERT_EQ(m_rpc.GetIoConfig(1, 1, result, ioConfig, parXtra), c.rc);
        // After a failed read the outputs are not compared; the zeros in those rows are only
        // placeholders.
        if (c.rc != 0)
            continue;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(ioConfig, c.ioConfig);
        EXPECT_EQ(parXtra, c.parXtra);
    }
}

// Reading a long differs from reading an int in the test above: "123x" gives 123 instead of an
// error, and an empty element is an error instead of 0. Rows that must not be changed to match the
// int rules are the ones marked "long".
TEST_F(KvRpcReadingTest, DescriptorArraysAndLongsFollowTheDevicesForms)
{
    // The address has room for four bytes. Fewer items leave the rest at 0, a fifth is refused
    // with gSOAP's index error, and 256 exceeds a byte.
    const struct {
        const char* what;
        const char* info;
        int rc;
        int64_t serial;
        uint8_t ip3;
    } cases[] = {
        {"four items", "<m-Ip><item>10</item><item>0</item><item>0</item><item>7</item></m-Ip>", 0, 0, 7},
        {"three items leave a zero", "<m-Ip><item>10</item><item>0</item><item>1</item></m-Ip>", 0, 0, 0},
        {"five items", "<m-Ip><item>1</item><item>1</item><item>1</item><item>1</item><item>1</item></m-Ip>",
         SOAP_IOB, 0, 0},
        {"item out of byte range", "<m-Ip><item>256</item></m-Ip>", SOAP_TYPE, 0, 0},
        {"long: digits then letter", "<m-Serial>123x</m-Serial>", 0, 123, 0},
        {"long: no number", "<m-Serial>x1</m-Serial>", SOAP_TYPE, 0, 0},
        {"long: empty", "<m-Serial></m-Serial>", SOAP_TYPE, 0, 0},
        {"long: 64 bits", "<m-Serial>-9223372036854775808</m-Serial>", 0, INT64_MIN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_dev.SetScript("KvDev:GetDescriptor",
                        NetDevScript::Body(std::string("<KvDev:GetDescriptorResponse><KveDeviceInfo>") + c.info +
                                           "</KveDeviceInfo></KvDev:GetDescriptorResponse>"));
        KVAPI_RESULT result;
        KveDeviceInfo info;
        // Both fields are compared in every row that succeeds, so a row that sends only the serial
        // number also expects 0 in the last address byte.
        ASSERT_EQ(m_rpc.GetDescriptor(result, info), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(info.m_Serial, c.serial);
        EXPECT_EQ(info.m_Ip[3], c.ip3);
    }
}

TEST_F(KvRpcReadingTest, ServiceNamespaceIsMatchedByItsPattern)
{
    // The device speaks another version of the service: accepted by the pattern.
    NetDevScript s;
    // ParXtra is left out, which is allowed as a missing child reads as 0. The version is part of
    // the namespace on the root element, so the script replaces the full envelope and not just the
    // body.
    s.envelope = "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
                 "xmlns:d=\"" KV_RPC_TEST_NS_HOST "/ws/v7/kvapi/KvDevice\"><e:Body><d:GetIoConfigResponse>"
                 "<KvapiResult>0</KvapiResult><IoConfig>4</IoConfig></d:GetIoConfigResponse></e:Body></e:Envelope>";
    m_dev.SetScript("KvDev:GetIoConfig", s);
    KVAPI_RESULT result;
    int ioConfig = 0, parXtra = 0;
    ASSERT_EQ(m_rpc.GetIoConfig(1, 1, result, ioConfig, parXtra), 0);
    EXPECT_EQ(ioConfig, 4);
}

} // namespace
} // namespace Kvapi
