// The demodulation-service requests with XML texts against the stand-in: value documents,
// text replies read into the caller's outputs, statistics and stream selections.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DemodSvcFixture.h"
#include "Device/Hal/DemodSvcClient.h"
#include "KvConstelPoint.h"
#include "KvDemodPars.h"
#include "KvLnbStatus.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"

using Kvapi::DemodSvcClient;
using KvSim::DemodServiceStandIn;

namespace {

constexpr int32_t kWordTwo = 2; // a result word below 4096 that is not 0

class DemodSvcXmlTest : public KvSim::Test::DemodSvcTest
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
        // Destroyed before the base class tears down, so that the session can still be closed.
        m_client.reset();
        KvSim::Test::DemodSvcTest::TearDown();
    }
    // The text of the last request, as the stand-in read it.
    std::wstring LastText() const { return m_service.State().lastText; }
    std::unique_ptr<DemodSvcClient> m_client;
};

// Uses EXPECT because an ASSERT can't be used in a function that returns a value; on a failure the
// test goes on with whatever text there is.
std::wstring StatXml(const Kvapi::KvStatistic& s)
{
    std::wstring text;
    EXPECT_EQ(s.ToXml(text), KVAPI_OK);
    return text;
}

} // namespace

TEST(DemodSvcValueDocumentTest, OneElementEndedByALineBreak)
{
    // The old content must be replaced, not appended to. The same holds for each later call, which
    // reuses this string.
    std::wstring out = L"old";
    EXPECT_EQ(Kvapi::WriteXmlIntElement(L"TunerId", -1, out), KVAPI_OK);
    EXPECT_EQ(out, L"<TunerId>-1</TunerId>\r\n");
    // The number is above the 32-bit range, so a narrower conversion would change it.
    EXPECT_EQ(Kvapi::WriteXmlInt64Element(L"FreqHz", 5'000'000'001, out), KVAPI_OK);
    EXPECT_EQ(out, L"<FreqHz>5000000001</FreqHz>\r\n");
    EXPECT_EQ(Kvapi::WriteXmlDoubleElement(L"Lvl", 1.0 / 3, out), KVAPI_OK);
    EXPECT_EQ(out, L"<Lvl>0.333333</Lvl>\r\n");
    EXPECT_EQ(Kvapi::WriteXmlTextElement(L"Name", "a<b", out), KVAPI_OK);
    EXPECT_EQ(out.rfind(L"<Name>a", 0), 0u);
    EXPECT_EQ(out.find(L"a<b"), std::wstring::npos); // escaped
    int64_t read = 0;
    EXPECT_EQ(DemodSvcClient::ReadXmlInt64Element(L"<FreqHz>5000000001</FreqHz>", L"FreqHz", &read),
              KVAPI_OK);
    EXPECT_EQ(read, 5'000'000'001);
    EXPECT_EQ(DemodSvcClient::ReadXmlInt64Element(L"<FreqHz></FreqHz>", L"FreqHz", &read),
              KVAPI_E_INTERNAL);
    // The failed read of the empty element leaves the value of the read before it.
    EXPECT_EQ(read, 5'000'000'001);
}

TEST_F(DemodSvcXmlTest, TunerFrequencyAndAttributesComeFromTheirElements)
{
    // The 212-byte request: command, 51 characters, zero word.
    ASSERT_EQ(m_client->SetTunerFrequency(500000000, -1), KVAPI_OK);
    // The frequency element takes 28 characters and the tuner element 23, line breaks included,
    // which gives the 51; 4 + 4 * 51 + 4 = 212.
    EXPECT_EQ(m_service.Requests().back().body.size(), 212u);

    m_service.Update([](DemodServiceStandIn::Receiver& rx) { rx.tunerHz = 5'123'456'789; });
    int64_t hz = 0;
    ASSERT_EQ(m_client->GetTunerFrequency(&hz, 2), KVAPI_OK);
    EXPECT_EQ(hz, 5'123'456'789);
    // The tuner number goes out as given, unlike the port index, which is raised by one.
    EXPECT_EQ(LastText(), L"<TunerId>2</TunerId>\r\n");

    int32_t value = 0;
    for (int32_t id = 4; id <= 7; id++) {
        ASSERT_EQ(m_client->GetAttribute(id, &value), KVAPI_OK);
        EXPECT_EQ(value, m_service.State().attributes.at(id));
    }
    // Port index 0 is port 1 to the service.
    EXPECT_EQ(LastText(), L"<Port>1</Port>\r\n<AttributeId>7</AttributeId>\r\n");
    value = 99;
    // An error result from the service is handed to the caller unchanged, and the output keeps its
    // 99.
    EXPECT_EQ(m_client->GetAttribute(12, &value), 0x1040);
    EXPECT_EQ(value, 99);

    // A reply without its element leaves the output.
    m_service.SetTextReply(45, 0, L"<Hz>1</Hz>");
    hz = 7;
    EXPECT_EQ(m_client->GetTunerFrequency(&hz, -1), KVAPI_E_INTERNAL);
    EXPECT_EQ(hz, 7);
}

TEST_F(DemodSvcXmlTest, ConfigureTunerPicksItsCommandByTheFlag)
{
    m_service.Update([](DemodServiceStandIn::Receiver& rx) { rx.frontEndRate = 9'142'857; });
    for (const bool flag : {false, true}) {
        int32_t rate = 0;
        ASSERT_EQ(m_client->ConfigureTuner(4'700'000'000, 8, 1, 6, 9, &rate, flag), KVAPI_OK);
        // Both commands carry the same arguments and return the same rate; only the number
        // differs, 62 with the flag set and 63 without.
        EXPECT_EQ(m_service.Requests().back().Command(), flag ? 62 : 63);
        EXPECT_EQ(rate, 9'142'857);
    }
    EXPECT_EQ(LastText(), L"<FreqHz>4700000000</FreqHz>\r\n<TunBw>8</TunBw>\r\n<TunStd>1</TunStd>\r\n"
                          L"<IqBw>6</IqBw>\r\n<IqSr>9</IqSr>\r\n");
    // Replaces the reply to 63, the command sent when the flag is false, with one that lacks the
    // expected element. The call then fails and the rate stays 5.
    m_service.SetTextReply(63, 0, L"<Rate>1</Rate>");
    int32_t rate = 5;
    EXPECT_EQ(m_client->ConfigureTuner(1, 0, 0, 0, 0, &rate, false), KVAPI_E_INTERNAL);
    EXPECT_EQ(rate, 5);
}

TEST_F(DemodSvcXmlTest, LnbStatusNeedsPowerAndExternalPower)
{
    const struct
    {
        const wchar_t* reply;
        KVAPI_RESULT result;
        // Compared only when the call succeeds, so the failing cases leave it empty.
        Kvapi::LnbStatus status;
    } cases[] = {
        {L"<MaxPower>500</MaxPower><ExtPower>5</ExtPower><ErrorFlags>3</ErrorFlags>", KVAPI_OK, {500, true, 3}},
        {L"<ExtPower>0</ExtPower><MaxPower>1</MaxPower>", KVAPI_OK, {1, false, 0}},
        {L"<MaxPower>1</MaxPower><ErrorFlags>6</ErrorFlags>", KVAPI_E_INTERNAL, {}},
        {L"<ExtPower>1</ExtPower>", KVAPI_E_INTERNAL, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reply);
        m_service.SetTextReply(65, 0, c.reply);
        // The markers differ from what the second case expects in every field. It therefore proves
        // that the elements may come in either order, and that a missing ErrorFlags is written as
        // 0 and not just skipped.
        Kvapi::LnbStatus status{-1, true, -1};
        ASSERT_EQ(m_client->LnbGetStatus(&status), c.result);
        // Four bytes are the command alone: this request carries no text.
        EXPECT_EQ(m_service.Requests().back().body.size(), 4u);
        if (c.result == KVAPI_OK) {
            EXPECT_EQ(status.m_MaxPower, c.status.m_MaxPower);
            EXPECT_EQ(status.m_ExtPower, c.status.m_ExtPower);
            EXPECT_EQ(status.m_ErrorFlags, c.status.m_ErrorFlags);
        }
    }
}

TEST_F(DemodSvcXmlTest, ConstellationPointsMustMatchTheirCount)
{
    // A small result other than 0 is no error: the points are still read, and the caller gets the
    // 2 back in place of KVAPI_OK.
    m_service.SetResult(56, kWordTwo);
    const struct
    {
        const char* name;
        std::vector<std::pair<int32_t, int32_t>> served;
        int32_t asked;
        KVAPI_RESULT result;
        // How many points are stored even when the call fails. With two served for three asked,
        // both are stored; with four served, the first three are, and the fourth must not be
        // written.
        int written;
    } cases[] = {
        {"as many", {{1, -1}, {2, -2}, {3, -3}}, 3, kWordTwo, 3},
        {"fewer", {{1, -1}, {2, -2}}, 3, KVAPI_E_INTERNAL, 2},
        {"more", {{1, -1}, {2, -2}, {3, -3}, {4, -4}}, 3, KVAPI_E_INTERNAL, 3},
        {"none asked", {}, 0, kWordTwo, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_service.Update([&](DemodServiceStandIn::Receiver& rx) { rx.constellation = c.served; });
        // Longer than any count asked for, so that a write past the asked number would change one
        // of the 77 markers.
        Kvapi::KvConstelPoint points[5];
        for (auto& p : points)
            p = {77, 77};
        EXPECT_EQ(m_client->GetConstellationPoints(c.asked, points, 1), c.result);
        for (int i = 0; i < 5; i++) {
            const bool written = i < c.written;
            // The served points follow a pattern: entry i holds i + 1 and its negative, so entry 2
            // is (3, -3).
            EXPECT_EQ(points[i].m_X, written ? i + 1 : 77) << i;
            EXPECT_EQ(points[i].m_Y, written ? -(i + 1) : 77) << i;
        }
    }
    EXPECT_EQ(LastText(), L"<NumPoints>0</NumPoints>\r\n<StreamId>1</StreamId>\r\n");
    // A point without "Y", and elements of other names, between the points.
    m_service.SetTextReply(56, 0, L"<KvConstPoint X=\"5\"/><Other/><KvConstPoint X=\"-6\" Y=\"2\"/>");
    Kvapi::KvConstelPoint points[2];
    // A marker: the first point in the reply has no "Y", and the check below wants 0, so the
    // missing value must be written and not left at 9.
    points[0].m_Y = 9;
    // The element of another name is not counted, so two points match the two asked for.
    EXPECT_EQ(m_client->GetConstellationPoints(2, points, 0), KVAPI_OK);
    EXPECT_EQ(points[0].m_X, 5);
    EXPECT_EQ(points[0].m_Y, 0);
    EXPECT_EQ(points[1].m_X, -6);
}

TEST_F(DemodSvcXmlTest, StatisticsTravelWithStructuredValuesBothWays)
{
    Kvapi::KvStatistic level(5);
    ASSERT_EQ(level.SetValue(-47), KVAPI_OK);
    Kvapi::KvStatistic tps(779);
    Kvapi::KvTpsInfo info;
    info.m_CellId = 0x1234;
    info.m_Mode = 2;
    ASSERT_EQ(tps.SetValue(info), KVAPI_OK);
    Kvapi::KvStatistic isi(784);
    Kvapi::KvS2IsiList list;
    list.assign({1, 7, 200});
    ASSERT_EQ(isi.SetValue(list), KVAPI_OK);
    m_service.Update([&](DemodServiceStandIn::Receiver& rx) {
        rx.statistics[5] = StatXml(level);
        rx.statistics[779] = StatXml(tps);
        rx.statistics[784] = StatXml(isi);
    });

    // Asked for in an order other than that of the ids, so each value has to end up in the entry
    // that asked for it.
    Kvapi::KvStatistic asked[3] = {Kvapi::KvStatistic(779), Kvapi::KvStatistic(5), Kvapi::KvStatistic(784)};
    ASSERT_EQ(m_client->GetStatistics(3, asked), KVAPI_OK);
    EXPECT_EQ(m_service.Requests().back().Command(), 38);
    const Kvapi::KvTpsInfo* readTps = nullptr;
    ASSERT_EQ(asked[0].GetValue(readTps), KVAPI_OK);
    ASSERT_NE(readTps, nullptr);
    EXPECT_EQ(readTps->m_CellId, 0x1234);
    EXPECT_EQ(readTps->m_Mode, 2);
    int value = 0;
    ASSERT_EQ(asked[1].GetValue(value), KVAPI_OK);
    EXPECT_EQ(value, -47);
    const Kvapi::KvS2IsiList* readIsi = nullptr;
    ASSERT_EQ(asked[2].GetValue(readIsi), KVAPI_OK);
    ASSERT_NE(readIsi, nullptr);
    EXPECT_EQ(std::vector<int32_t>(*readIsi), (std::vector<int32_t>{1, 7, 200}));

    // Fewer statistics than asked for are an internal error, more do not fit.
    Kvapi::KvStatistic two[2] = {Kvapi::KvStatistic(5), Kvapi::KvStatistic(779)};
    // One statistic comes back for two asked, and below three for two. The two mismatches give
    // different errors.
    m_service.SetTextReply(38, 0, StatXml(level));
    EXPECT_EQ(m_client->GetStatistics(2, two), KVAPI_E_INTERNAL);
    m_service.SetTextReply(38, 0, StatXml(level) + StatXml(tps) + StatXml(isi));
    EXPECT_EQ(m_client->GetStatistics(2, two), KVAPI_E_BUF_TOO_SMALL);
}

TEST_F(DemodSvcXmlTest, SupportedStatisticsFillTheArrayOrGiveTheCount)
{
    m_service.Update([&](DemodServiceStandIn::Receiver& rx) {
        for (const int32_t id : {3, 5, 8})
            rx.statistics[id] = StatXml(Kvapi::KvStatistic(id));
    });
    Kvapi::KvStatistic two[2];
    // The count goes both ways: the array's size on the way in, the number of statistics on the
    // way out. When the array is too small, it stays as it was, at 2.
    int32_t count = 2;
    EXPECT_EQ(m_client->GetSupportedStatistics(&count, two), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(LastText(), L"<Count>2</Count>\r\n");
    // Without an array the call only asks for the number. It gives 3, which the last call then
    // passes as the size of its array.
    EXPECT_EQ(m_client->GetSupportedStatistics(&count, nullptr), KVAPI_OK);
    EXPECT_EQ(count, 3);
    Kvapi::KvStatistic three[3];
    EXPECT_EQ(m_client->GetSupportedStatistics(&count, three), KVAPI_OK);
    EXPECT_EQ(three[2].m_StatisticId, 8);
}

TEST_F(DemodSvcXmlTest, StreamSelectionsRoundTripThroughTheService)
{
    Kvapi::KvStreamSelPars t2;
    t2.m_StreamId = 1;
    t2.m_StreamType = 16; // DVB-T2: PLP and common PLP
    t2.m_Pars[0] = 3;
    t2.m_Pars[1] = -1;
    ASSERT_EQ(m_client->SetStreamSelection(t2), KVAPI_OK);
    // Sent twice on purpose for the count below: the service adds each selection to its list, even
    // one equal to an earlier one.
    ASSERT_EQ(m_client->SetStreamSelection(t2), KVAPI_OK);
    // Starts with five entries, so the size of 2 below shows that the list is replaced and not
    // extended.
    std::vector<Kvapi::KvStreamSelPars> read(5);
    ASSERT_EQ(m_client->GetStreamSelections(&read), KVAPI_OK);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(read[1] == t2);

    // A failure before the text is read leaves the list as it was.
    m_service.FailNext(59, DemodServiceStandIn::Fault::Unterminated);
    EXPECT_EQ(m_client->GetStreamSelections(&read), KVAPI_E_INTERNAL);
    EXPECT_EQ(read.size(), 2u);

    // The six numbers 4 to 9 are all different, so a swapped field or a mix-up between the three
    // kinds of selection would show in the comparison below.
    ASSERT_EQ(m_client->SetC2Selection(Kvapi::KvDvbC2StreamSel{4, 5, 6}), KVAPI_OK);
    ASSERT_EQ(m_client->SetT2Selection(Kvapi::KvDvbT2StreamSel{7, 8}), KVAPI_OK);
    ASSERT_EQ(m_client->SetS2Selection(Kvapi::KvDvbS2StreamSel{9}), KVAPI_OK);
    Kvapi::KvDvbC2StreamSel c2;
    Kvapi::KvDvbT2StreamSel t2sel;
    Kvapi::KvDvbS2StreamSel s2;
    ASSERT_EQ(m_client->GetC2Selection(&c2), KVAPI_OK);
    ASSERT_EQ(m_client->GetT2Selection(&t2sel), KVAPI_OK);
    ASSERT_EQ(m_client->GetS2Selection(&s2), KVAPI_OK);
    EXPECT_EQ(std::vector<int32_t>({c2.m_DSliceId, c2.m_PlpId, c2.m_CommonPlpId, t2sel.m_PlpId,
                                    t2sel.m_CommonPlpId, s2.m_Isi}),
              (std::vector<int32_t>{4, 5, 6, 7, 8, 9}));
}

TEST_F(DemodSvcXmlTest, TuneWithParametersPutsTheFrequencyFirst)
{
    Kvapi::KvDemodPars pars;
    ASSERT_EQ(pars.AllocPars(4), KVAPI_OK);
    std::wstring xml;
    ASSERT_EQ(pars.ToXml(xml), KVAPI_OK);
    ASSERT_EQ(m_client->Tune(int64_t{5'000'000'000}, pars), KVAPI_OK);
    EXPECT_EQ(m_service.Requests().back().Command(), 37);
    // The parameters' own XML follows the frequency unchanged, so one text carries both.
    EXPECT_EQ(LastText(), L"<FreqHz>5000000000</FreqHz>\r\n" + xml);

    Kvapi::KvDemodPars noForm;
    ASSERT_EQ(noForm.AllocPars(51), KVAPI_OK);
    const size_t before = m_service.Requests().size();
    EXPECT_EQ(m_client->Tune(int64_t{1}, noForm), KVAPI_E_INVALID_MODTYPE);
    // Parameters that can't be written stop the whole request, so the tuner is not moved to the
    // new frequency without them.
    EXPECT_EQ(m_service.Requests().size(), before);
}
