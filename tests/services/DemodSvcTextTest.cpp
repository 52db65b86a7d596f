// The demodulation-service requests with XML texts: the 32-bit text form and the checks of
// text replies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DemodSvcFixture.h"
#include "Device/Hal/DemodSvcClient.h"
#include "KvDemodPars.h"

using Kvapi::DemodSvcClient;
using Kvapi::KvDemodPars;
using KvSim::DemodServiceStandIn;

namespace {

class DemodSvcTextTest : public KvSim::Test::DemodSvcTest
{
protected:
    void SetUp() override
    {
        KvSim::Test::DemodSvcTest::SetUp();
        StartService();
        m_client = std::make_unique<DemodSvcClient>();
        ASSERT_EQ(m_client->Attach(5086200015, 0, 2139), KVAPI_OK);
    }
    void TearDown() override
    {
        // The client goes before the base class tears down, so that it can still close its
        // session.
        m_client.reset();
        KvSim::Test::DemodSvcTest::TearDown();
    }
    std::unique_ptr<DemodSvcClient> m_client;
};

using KvSim::Test::DvbTPars;

} // namespace

TEST_F(DemodSvcTextTest, ParametersTravelAsThirtyTwoBitTextAndReadBack)
{
    const KvDemodPars sent = DvbTPars();
    std::wstring xml;
    ASSERT_EQ(sent.ToXml(xml), KVAPI_OK);
    ASSERT_EQ(m_client->SetDemodPars(sent), KVAPI_OK);

    const auto requests = m_service.Requests();
    ASSERT_FALSE(requests.empty());
    const std::vector<uint8_t>& body = requests.back().body;
    // Four bytes for the command, four for each character and four for the closing zero word: 51
    // characters would make 212 bytes.
    ASSERT_EQ(body.size(), 4 * xml.size() + 8);
    std::vector<uint32_t> units(xml.size() + 2);
    std::memcpy(units.data(), body.data(), body.size());
    // Command 36 sets the parameters; 35, used in the next test, reads them.
    EXPECT_EQ(units.front(), 36u);
    EXPECT_EQ(units.back(), 0u);
    EXPECT_EQ(std::wstring(units.begin() + 1, units.end() - 1), xml);

    KvDemodPars read;
    EXPECT_EQ(m_client->GetDemodPars(&read), KVAPI_OK);
    std::wstring again;
    ASSERT_EQ(read.ToXml(again), KVAPI_OK);
    EXPECT_EQ(again, xml);
}

TEST_F(DemodSvcTextTest, BadTextRepliesAndWriterErrors)
{
    // Gives the port parameters to return, so that the failures below come from the faults and not
    // from an empty port.
    ASSERT_EQ(m_client->SetDemodPars(DvbTPars()), KVAPI_OK);
    const struct
    {
        const char* name;
        DemodServiceStandIn::Fault fault;
    } faults[] = {
        {"unterminated", DemodServiceStandIn::Fault::Unterminated},
        {"no text", DemodServiceStandIn::Fault::ResultOnly},
        {"not whole words", DemodServiceStandIn::Fault::ShortReply},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        m_service.FailNext(35, f.fault);
        KvDemodPars read;
        EXPECT_EQ(m_client->GetDemodPars(&read), KVAPI_E_INTERNAL);
    }
    // A service error needs no text.
    m_service.SetResult(35, KVAPI_E_NOT_SUPPORTED);
    // The same fault gave an internal error above. Here the service's own error comes through, so
    // the result must be looked at before the text.
    m_service.FailNext(35, DemodServiceStandIn::Fault::ResultOnly);
    KvDemodPars read;
    EXPECT_EQ(m_client->GetDemodPars(&read), KVAPI_E_NOT_SUPPORTED);

    // A set the writer has no form for is refused before anything is sent.
    KvDemodPars noForm;
    ASSERT_EQ(noForm.AllocPars(51), KVAPI_OK);
    const size_t before = m_service.Requests().size();
    EXPECT_EQ(m_client->SetDemodPars(noForm), KVAPI_E_INVALID_MODTYPE);
    // An unchanged request count shows that the text is made before anything goes out.
    EXPECT_EQ(m_service.Requests().size(), before);
}
