// The demodulation-service requests of fixed layout against the stand-in service: request
// bytes, reply lengths, outputs and results.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "DemodSvcFixture.h"
#include "Device/Hal/DemodSvcClient.h"

using Kvapi::DemodSvcClient;
using KvSim::DemodServiceStandIn;

namespace {

class DemodSvcRequestTest : public KvSim::Test::DemodSvcTest
{
protected:
    void SetUp() override
    {
        KvSim::Test::DemodSvcTest::SetUp();
        StartService();
        // The pipe directory is taken when the client is made.
        m_owned = std::make_unique<DemodSvcClient>();
        ASSERT_EQ(Client().Attach(5086200015, 0, 2139), KVAPI_OK);
    }
    void TearDown() override
    {
        m_owned.reset();
        KvSim::Test::DemodSvcTest::TearDown();
    }
    // The body of the last request the service received.
    std::vector<uint8_t> LastBody() const
    {
        const auto requests = m_service.Requests();
        return requests.empty() ? std::vector<uint8_t>() : requests.back().body;
    }
    std::unique_ptr<DemodSvcClient> m_owned;
    DemodSvcClient& Client() { return *m_owned; }
};

std::vector<uint8_t> RequestWords(std::initializer_list<int32_t> words)
{
    std::vector<uint8_t> out(4 * words.size());
    size_t at = 0;
    for (const int32_t w : words) {
        std::memcpy(out.data() + at, &w, 4);
        at += 4;
    }
    return out;
}

} // namespace

TEST_F(DemodSvcRequestTest, FixedLayoutRequestsAndTheirReplyLengths)
{
    int outs[4] = {};
    const struct
    {
        const char* name;
        std::function<KVAPI_RESULT(DemodSvcClient&)> call;
        std::vector<uint8_t> body;
        bool orLonger; // the reply may be longer than its result word
    } cases[] = {
        {"SetDemodOption", [](DemodSvcClient& c) { return c.Command34(-3); }, RequestWords({34, -3}), false},
        {"SetModeSwitch", [](DemodSvcClient& c) { return c.Command47(9); }, RequestWords({47, 9}), false},
        {"LnbSendBurst", [](DemodSvcClient& c) { return c.LnbSendBurst(1); }, RequestWords({19, 1}), false},
        {"LnbEnableTone", [](DemodSvcClient& c) { return c.LnbEnableTone(1); }, RequestWords({18, 1}), false},
        {"LnbSetVoltage", [](DemodSvcClient& c) { return c.LnbSetVoltage(18); }, RequestWords({17, 18}), false},
        {"SetDemodControl", [](DemodSvcClient& c) { return c.SetDemodControlValues(4, 5, -6, 7); },
         RequestWords({15, 4, 5, -6, 7}), false},
        {"GetDemodControl", [&](DemodSvcClient& c) { return c.GetDemodControl(&outs[0], &outs[1], &outs[2], &outs[3]); },
         RequestWords({6}), false},
        {"CancelBlindScan", [](DemodSvcClient& c) { return c.Command51(); }, RequestWords({51}), true},
        {"CancelSpectrumScan", [](DemodSvcClient& c) { return c.Command53(); }, RequestWords({53}), true},
        {"LnbSendDiseqcMsg", [](DemodSvcClient& c) {
             const uint8_t msg[3] = {0xE0, 0x10, 0x38};
             return c.LnbSendDiseqcMsg(msg, 3);
         },
         [] {
             std::vector<uint8_t> b = RequestWords({20, 0, 3});
             b.insert(b.end(), {0xE0, 0x10, 0x38});
             return b;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t command;
        std::memcpy(&command, c.body.data(), 4);
        EXPECT_EQ(c.call(Client()), KVAPI_OK);
        EXPECT_EQ(LastBody(), c.body);

        m_service.SetResult(command, KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(c.call(Client()), KVAPI_E_NOT_SUPPORTED);
        m_service.SetResult(command, 0);

        // Replies are 12 bytes for the cancels, which take anything from 8 bytes on.
        m_service.FailNext(command, DemodServiceStandIn::Fault::ShortReply);
        EXPECT_EQ(c.call(Client()), c.orLonger ? KVAPI_OK : KVAPI_E_INTERNAL);
        m_service.FailNext(command, DemodServiceStandIn::Fault::LongReply);
        EXPECT_EQ(c.call(Client()), c.orLonger ? KVAPI_OK : KVAPI_E_INTERNAL);
        // A wrong length is no broken exchange: the connection stays.
        EXPECT_EQ(m_service.Connections(), 1);
    }
}

TEST_F(DemodSvcRequestTest, TuneCarriesTheFullFrequencyOnItsBoundary)
{
    const int64_t hz = 0x1'2345'6789; // above 4 GHz
    ASSERT_EQ(Client().Tune(hz, 4, 5, 6, 7), KVAPI_OK);
    const std::vector<uint8_t> body = LastBody();
    ASSERT_EQ(body.size(), 32u);
    uint64_t atEight = 0;
    std::memcpy(&atEight, body.data() + 8, 8);
    EXPECT_EQ(atEight, static_cast<uint64_t>(hz));
    std::vector<uint8_t> rest(body.begin() + 16, body.end());
    EXPECT_EQ(rest, RequestWords({4, 5, 6, 7}));
    EXPECT_EQ(m_service.State().tunedHz, static_cast<uint64_t>(hz));
}

TEST_F(DemodSvcRequestTest, DemodControlOutputsAreWrittenOnlyFromAWholeReply)
{
    ASSERT_EQ(Client().SetDemodControlValues(8, 1, 2, 3), KVAPI_OK);
    // A service error with the whole reply still gives the values.
    m_service.SetResult(6, KVAPI_E_NOT_SUPPORTED);
    int v[4] = {-1, -1, -1, -1};
    EXPECT_EQ(Client().GetDemodControl(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{8, 1, 2, 3}));

    m_service.FailNext(6, DemodServiceStandIn::Fault::ShortReply);
    int w[4] = {-1, -1, -1, -1};
    EXPECT_EQ(Client().GetDemodControl(&w[0], &w[1], &w[2], &w[3]), KVAPI_E_INTERNAL);
    EXPECT_EQ(std::vector<int>(w, w + 4), (std::vector<int>{-1, -1, -1, -1}));
}

TEST_F(DemodSvcRequestTest, DiseqcAnswersMustMatchTheirCountAndFitNoBuffer)
{
    const uint8_t msg[4] = {0xE0, 0x10, 0x38, 0xF0};
    const struct
    {
        std::vector<uint8_t> answer;
        int32_t claimed;
        KVAPI_RESULT result;
    } cases[] = {
        {{}, 0, KVAPI_OK},
        {{0xE4, 0x01, 0x02}, 3, KVAPI_E_BUF_TOO_SMALL}, // the channel takes no answer
        {{0xE4, 0x01, 0x02}, 4, KVAPI_E_INTERNAL},      // count beyond the bytes sent
        {{0xE4}, 0, KVAPI_E_INTERNAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claimed);
        m_service.SetDiseqcAnswer(c.answer, c.claimed);
        EXPECT_EQ(Client().LnbSendDiseqcMsg(msg, 4), c.result);
    }
    EXPECT_EQ(m_service.State().lastDiseqc, std::vector<uint8_t>(msg, msg + 4));
    EXPECT_EQ(Client().LnbSendDiseqcMsg(nullptr, 2), KVAPI_E_INVALID_ARG);
}
