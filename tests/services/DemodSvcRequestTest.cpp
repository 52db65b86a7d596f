// The demodulation-service requests of fixed layout against the stand-in service: request
// bytes, reply lengths, outputs and results.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DemodSvcFixture.h"
#include "Device/Hal/DemodSvcClient.h"
#include "KvDemodPars.h"
#include "KvLnbStatus.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "XmlForms/StatisticXml.h"

using Kvapi::DemodSvcClient;
using KvSim::DemodServiceStandIn;

namespace {

// Drives a real client through its public calls and compares the bytes the in-process service
// received, and the results and outputs the client hands back, with tables of expected values.
// SetUp brings up the directory, the service and an attached client in that order, and TearDown
// undoes it in reverse. Replies are disturbed by command number through SetResult and FailNext, so
// the table loops take the command from the first word of the expected body. RequestWords builds
// bodies made of plain integers and TextWords those that carry XML.
class DemodSvcRequestTest : public KvSim::Test::DemodSvcTest
{
protected:
    void SetUp() override
    {
        // The base sets KVAPI_PIPES_PATH, which has to happen before the client below is
        // constructed.
        KvSim::Test::DemodSvcTest::SetUp();
        StartService();
        // The pipe directory is taken when the client is made.
        m_owned = std::make_unique<DemodSvcClient>();
        // Attaching opens the one connection that the tests later expect to be still the only one.
        ASSERT_EQ(Client().Attach(5086200015, 0, 2139), KVAPI_OK);
    }
    void TearDown() override
    {
        // The client goes first, while the service it is connected to is still running.
        m_owned.reset();
        KvSim::Test::DemodSvcTest::TearDown();
    }
    // The body of the last request the service received.
    std::vector<uint8_t> LastBody() const
    {
        // With no request recorded this gives an empty body, so a comparison fails normally
        // instead of back() being called on an empty vector.
        const auto requests = m_service.Requests();
        return requests.empty() ? std::vector<uint8_t>() : requests.back().body;
    }
    // Held by pointer because a plain member would be constructed with the fixture, before SetUp
    // has set the pipe directory.
    std::unique_ptr<DemodSvcClient> m_owned;
    DemodSvcClient& Client() { return *m_owned; }
};

// Packs the words without gaps in the machine's own byte order: {34, -3} becomes 8 bytes, the
// command at offset 0 and -3 at offset 4.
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

// A text request: the command, the characters as 32-bit units, a zero word.
std::vector<uint8_t> TextWords(int32_t command, const std::wstring& text)
{
    // The 8 extra bytes are the command and the closing zero word, which the zero fill supplies.
    // Three characters give 20 bytes: command at 0, characters at 4, 8 and 12, zero word at 16.
    std::vector<uint8_t> out(4 * text.size() + 8, 0);
    std::memcpy(out.data(), &command, 4);
    for (size_t i = 0; i < text.size(); i++) {
        const uint32_t unit = static_cast<uint32_t>(text[i]);
        std::memcpy(out.data() + 4 + 4 * i, &unit, 4);
    }
    return out;
}

using KvSim::Test::DvbTPars;

// A DVB-T2 stream: PLP 3, no common PLP.
Kvapi::KvStreamSelPars T2StreamSel()
{
    Kvapi::KvStreamSelPars sel;
    sel.m_StreamId = 1;
    sel.m_StreamType = 16;
    sel.m_Pars[0] = 3;
    sel.m_Pars[1] = -1;
    return sel;
}

} // namespace

// Requests answered by a result word alone: their bodies, a service error passed on, and
// replies one byte short or four bytes long refused.
TEST_F(DemodSvcRequestTest, RequestsWithAResultReplyAndTheirReplyLengths)
{
    // The table's lambdas capture these outputs and the block by reference, so they must outlive
    // the loop. The GetParameterBlock row writes into the same block that the SetParameterBlock
    // row sends; that row comes first, so the service already holds 1 to 9.
    int outs[4] = {};
    Kvapi::KvDemodSvcConfig block;
    for (int i = 0; i < 9; i++)
        block.m_Words[i] = i + 1;
    // Static, so that the lambdas without captures in the table can name them.
    static const Kvapi::KvDvbC2StreamSel c2{3, 4, -1};
    static const Kvapi::KvDvbT2StreamSel t2{2, 7};
    static const Kvapi::KvDvbS2StreamSel s2{5};
    std::wstring c2Text, t2Text, s2Text;
    // The expected text comes from the library's own conversion, so these rows check the command
    // and the framing around the XML rather than its wording.
    ASSERT_EQ(Kvapi::DvbC2StreamSelToXml(c2, c2Text), KVAPI_OK);
    ASSERT_EQ(Kvapi::DvbT2StreamSelToXml(t2, t2Text), KVAPI_OK);
    ASSERT_EQ(Kvapi::DvbS2StreamSelToXml(s2, s2Text), KVAPI_OK);
    const Kvapi::KvDemodPars pars = DvbTPars();
    std::wstring parsText, selText;
    ASSERT_EQ(pars.ToXml(parsText), KVAPI_OK);
    const Kvapi::KvStreamSelPars sel = T2StreamSel();
    ASSERT_EQ(sel.ToXml(selText), KVAPI_OK);
    // 272 bytes: the pipe's name in 32-bit units from offset 4, the event mask at 264.
    std::vector<uint8_t> registration(272, 0);
    const int32_t registerCommand = 26;
    std::memcpy(registration.data(), &registerCommand, 4);
    const std::string pipeName = Client().EventPipeName();
    ASSERT_FALSE(pipeName.empty());
    // The name field runs from offset 4 to 264, room for 65 units, and what the name does not fill
    // stays zero. The mask at 264 is left zero too: the call passes 0x7, but with a null handler
    // no events are asked for.
    for (size_t i = 0; i < pipeName.size(); i++) {
        // Going through uint8_t keeps a character above 127 from being sign-extended into the
        // upper bytes of its unit.
        const uint32_t unit = static_cast<uint8_t>(pipeName[i]);
        std::memcpy(registration.data() + 4 + 4 * i, &unit, 4);
    }
    // Each call runs four times in the loop, so it must be repeatable and send the same body
    // again. In the plain Tune row the frequency 0x100000002 shows up as the words 2 and 1, low
    // half first, behind a zero word that brings it to offset 8.
    const struct
    {
        const char* name;
        std::function<KVAPI_RESULT(DemodSvcClient&)> call;
        std::vector<uint8_t> body;
        bool orLonger; // the reply may be longer than its result word
    } cases[] = {
        {"SetDemodOption", [](DemodSvcClient& c) { return c.SetDemodOption(-3); }, RequestWords({34, -3}), false},
        {"SetModeSwitch", [](DemodSvcClient& c) { return c.SetModeSwitch(9); }, RequestWords({47, 9}), false},
        {"LnbSendBurst", [](DemodSvcClient& c) { return c.LnbSendBurst(1); }, RequestWords({19, 1}), false},
        {"LnbEnableTone", [](DemodSvcClient& c) { return c.LnbEnableTone(1); }, RequestWords({18, 1}), false},
        {"LnbSetVoltage", [](DemodSvcClient& c) { return c.LnbSetVoltage(18); }, RequestWords({17, 18}), false},
        {"SetDemodControl", [](DemodSvcClient& c) { return c.SetDemodControl(4, 5, -6, 7); },
         RequestWords({15, 4, 5, -6, 7}), false},
        {"GetDemodControl", [&](DemodSvcClient& c) { return c.GetDemodControl(&outs[0], &outs[1], &outs[2], &outs[3]); },
         RequestWords({6}), false},
        {"CancelBlindScan", [](DemodSvcClient& c) { return c.CancelBlindScan(); }, RequestWords({51}), true},
        {"CancelSpectrumScan", [](DemodSvcClient& c) { return c.CancelSpectrumScan(); }, RequestWords({53}), true},
        {"SetAntPower", [](DemodSvcClient& c) { return c.SetAntPower(1); }, RequestWords({25, 1}), false},
        {"SetErrorStatMode", [](DemodSvcClient& c) { return c.SetErrorStatMode(2, -1); },
         RequestWords({32, 2, -1}), false},
        {"SetParameterBlock", [&](DemodSvcClient& c) { return c.SetParameterBlock(&block); },
         RequestWords({12, 1, 2, 3, 4, 5, 6, 7, 8, 9}), false},
        {"GetParameterBlock", [&](DemodSvcClient& c) { return c.GetParameterBlock(&block); },
         RequestWords({11}), false},
        {"SetStreamId", [](DemodSvcClient& c) { return c.SetStreamId(1); },
         TextWords(58, L"<StreamId>1</StreamId>\r\n"), false},
        {"SetEqualiserSetting", [](DemodSvcClient& c) { return c.SetEqualiserSetting(-2); },
         TextWords(43, L"<EqualiserSetting>-2</EqualiserSetting>\r\n"), false},
        {"SetEnable", [](DemodSvcClient& c) { return c.SetEnable(true); },
         TextWords(49, L"<Enable>1</Enable>\r\n"), false},
        {"LnbEnable", [](DemodSvcClient& c) { return c.LnbEnable(false, 750); },
         TextWords(64, L"<Enable>0</Enable>\r\n<Power>750</Power>\r\n"), false},
        {"SetTunerFrequency", [](DemodSvcClient& c) { return c.SetTunerFrequency(500000000, -1); },
         TextWords(46, L"<FreqHz>500000000</FreqHz>\r\n<TunerId>-1</TunerId>\r\n"), false},
        {"SetC2Selection", [](DemodSvcClient& c) { return c.SetC2Selection(c2); },
         TextWords(40, c2Text), false},
        {"SetT2Selection", [](DemodSvcClient& c) { return c.SetT2Selection(t2); },
         TextWords(42, t2Text), false},
        {"SetS2Selection", [](DemodSvcClient& c) { return c.SetS2Selection(s2); },
         TextWords(61, s2Text), false},
        {"Tune", [](DemodSvcClient& c) { return c.Tune(uint64_t{0x1'0000'0002}, 8, 1, -2, 3); },
         RequestWords({27, 0, 2, 1, 8, 1, -2, 3}), false},
        {"Tune with parameters", [&](DemodSvcClient& c) { return c.Tune(int64_t{474'000'000}, pars); },
         TextWords(37, L"<FreqHz>474000000</FreqHz>\r\n" + parsText), false},
        {"SetDemodPars", [&](DemodSvcClient& c) { return c.SetDemodPars(pars); }, TextWords(36, parsText), false},
        {"SetStreamSelection", [&](DemodSvcClient& c) { return c.SetStreamSelection(sel); },
         TextWords(57, selText), false},
        {"BlindScan", [&](DemodSvcClient& c) { return c.BlindScan(nullptr, nullptr, pars, 2, 950, 2150); },
         TextWords(50, parsText + L"<StartFreqHz>950</StartFreqHz>\r\n<FreqHzSteps>2</FreqHzSteps>\r\n"
                              L"<EndFreqHz>2150</EndFreqHz>\r\n"),
         false},
        {"SpectrumScan", [](DemodSvcClient& c) { return c.SpectrumScan(nullptr, nullptr, 1, 5, 10, 20); },
         TextWords(52, L"<ScanType>1</ScanType>\r\n<StartFreqHz>10</StartFreqHz>\r\n"
                       L"<FreqHzSteps>5</FreqHzSteps>\r\n<EndFreqHz>20</EndFreqHz>\r\n"),
         false},
        // A null handler registers the pipe with no events.
        {"RegisterEventHandler", [](DemodSvcClient& c) { return c.RegisterEventHandler(nullptr, 0x7); },
         registration, false},
        {"LnbSendDiseqcMsg", [](DemodSvcClient& c) {
             // The buffers are local to the call because the capacity is also an output: a shared
             // variable could enter the next round with a changed value and alter the body sent.
             const uint8_t msg[3] = {0xE0, 0x10, 0x38};
             uint8_t answer[4];
             int32_t capacity = 4;
             return c.LnbSendDiseqcMsg(msg, 3, answer, &capacity);
         },
         [] {
             // The message bytes follow the three words directly and are not padded to a whole
             // word, so the body is 12 + 3 = 15 bytes and RequestWords alone cannot build it.
             std::vector<uint8_t> b = RequestWords({20, 4, 3});
             b.insert(b.end(), {0xE0, 0x10, 0x38});
             return b;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The command number selects which replies SetResult and FailNext affect, so a wrong first
        // word in a row would disturb some other request.
        int32_t command;
        std::memcpy(&command, c.body.data(), 4);
        EXPECT_EQ(c.call(Client()), KVAPI_OK);
        EXPECT_EQ(LastBody(), c.body);

        // The reply keeps its proper length here and only the result word changes, so the client
        // has to return the service's code as it is. The result is then put back to 0, so that the
        // next checks depend on the length alone.
        m_service.SetResult(command, KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(c.call(Client()), KVAPI_E_NOT_SUPPORTED);
        m_service.SetResult(command, 0);

        // Replies are 12 bytes for the cancels, which take anything from 8 bytes on.
        m_service.FailNext(command, DemodServiceStandIn::Fault::ShortReply);
        // A cancel reply cut by one byte still has 11 bytes, and one lengthened by four has 16;
        // both reach the 8 that are needed, so they succeed. The other requests accept one exact
        // length.
        EXPECT_EQ(c.call(Client()), c.orLonger ? KVAPI_OK : KVAPI_E_INTERNAL);
        m_service.FailNext(command, DemodServiceStandIn::Fault::LongReply);
        EXPECT_EQ(c.call(Client()), c.orLonger ? KVAPI_OK : KVAPI_E_INTERNAL);
        // A wrong length is no broken exchange: the connection stays.
        EXPECT_EQ(m_service.Connections(), 1);
    }
}

// Requests answered with a text: their bodies, the text read, a service error passed on
// without text, and replies without text, without the closing zero word or not in whole
// words refused.
TEST_F(DemodSvcRequestTest, RequestsWithATextReplyAndTheirReplyChecks)
{
    // Something to read back for every request.
    ASSERT_EQ(Client().SetDemodPars(DvbTPars()), KVAPI_OK);
    ASSERT_EQ(Client().SetStreamSelection(T2StreamSel()), KVAPI_OK);
    ASSERT_EQ(Client().SetC2Selection(Kvapi::KvDvbC2StreamSel{1, 2, 3}), KVAPI_OK);
    ASSERT_EQ(Client().SetT2Selection(Kvapi::KvDvbT2StreamSel{4, 5}), KVAPI_OK);
    ASSERT_EQ(Client().SetS2Selection(Kvapi::KvDvbS2StreamSel{6}), KVAPI_OK);
    // The service is given this statistic's XML under key 5, the same number the GetStatistics row
    // asks for, so that request finds a value to return.
    Kvapi::KvStatistic level(5);
    ASSERT_EQ(level.SetValue(-47), KVAPI_OK);
    std::wstring levelText;
    ASSERT_EQ(level.ToXml(levelText), KVAPI_OK);
    m_service.Update([&](DemodServiceStandIn::Receiver& rx) {
        rx.statistics[5] = levelText;
        rx.tunerHz = 4'800'000'000;
        rx.lnbMaxPower = 500;
    });
    // Built from the number alone, without a value, because this is the form in which the request
    // names what it wants.
    Kvapi::KvStatistic asked(5);
    std::wstring askedText;
    ASSERT_EQ(Kvapi::StatisticsToXml(&asked, 1, askedText), KVAPI_OK);

    // The value is only a place to write to, while hz is compared after the loop.
    int32_t value = 0;
    int64_t hz = 0;
    // Rows that pass a zero count with a null array must succeed as well: nothing is to be copied,
    // yet the reply still has to carry a well-formed text.
    const struct
    {
        const char* name;
        std::function<KVAPI_RESULT(DemodSvcClient&)> call;
        std::vector<uint8_t> body;
    } cases[] = {
        {"GetConstellationPoints", [](DemodSvcClient& c) { return c.GetConstellationPoints(0, nullptr, 1); },
         TextWords(56, L"<NumPoints>0</NumPoints>\r\n<StreamId>1</StreamId>\r\n")},
        {"GetDemodPars", [](DemodSvcClient& c) { Kvapi::KvDemodPars p; return c.GetDemodPars(&p); },
         RequestWords({35})},
        {"GetAttribute", [&](DemodSvcClient& c) { return c.GetAttribute(4, &value); },
         TextWords(55, L"<Port>1</Port>\r\n<AttributeId>4</AttributeId>\r\n")},
        {"GetStatistics", [](DemodSvcClient& c) { Kvapi::KvStatistic s(5); return c.GetStatistics(1, &s); },
         TextWords(38, askedText)},
        {"GetSupportedStatistics", [](DemodSvcClient& c) { int32_t n = 0; return c.GetSupportedStatistics(&n, nullptr); },
         TextWords(54, L"<Count>0</Count>\r\n")},
        {"LnbGetStatus", [](DemodSvcClient& c) { Kvapi::LnbStatus st; return c.LnbGetStatus(&st); },
         RequestWords({65})},
        {"GetC2Selection", [](DemodSvcClient& c) { Kvapi::KvDvbC2StreamSel x; return c.GetC2Selection(&x); },
         RequestWords({39})},
        {"GetT2Selection", [](DemodSvcClient& c) { Kvapi::KvDvbT2StreamSel x; return c.GetT2Selection(&x); },
         RequestWords({41})},
        {"GetS2Selection", [](DemodSvcClient& c) { Kvapi::KvDvbS2StreamSel x; return c.GetS2Selection(&x); },
         RequestWords({60})},
        {"GetStreamSelections",
         [](DemodSvcClient& c) { std::vector<Kvapi::KvStreamSelPars> l; return c.GetStreamSelections(&l); },
         RequestWords({59})},
        {"GetTunerFrequency", [&](DemodSvcClient& c) { return c.GetTunerFrequency(&hz, -1); },
         TextWords(45, L"<TunerId>-1</TunerId>\r\n")},
        {"ConfigureTuner", [&](DemodSvcClient& c) { return c.ConfigureTuner(5'000'000'001, 8, 1, 6, 9, &value, false); },
         TextWords(63, L"<FreqHz>5000000001</FreqHz>\r\n<TunBw>8</TunBw>\r\n<TunStd>1</TunStd>\r\n"
                       L"<IqBw>6</IqBw>\r\n<IqSr>9</IqSr>\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t command;
        std::memcpy(&command, c.body.data(), 4);
        EXPECT_EQ(c.call(Client()), KVAPI_OK);
        EXPECT_EQ(LastBody(), c.body);
        // The result word is still 0 here, so a reply with the result alone claims success but
        // lacks its text and is refused, just like a text without its closing zero word or one
        // that is not in whole words.
        for (const auto fault : {DemodServiceStandIn::Fault::ResultOnly, DemodServiceStandIn::Fault::Unterminated,
                                 DemodServiceStandIn::Fault::ShortReply}) {
            m_service.FailNext(command, fault);
            EXPECT_EQ(c.call(Client()), KVAPI_E_INTERNAL);
        }
        // The same reply without text is now accepted, because its result word reports an error:
        // the client must look at the result before it demands a text, or the service's code would
        // be lost behind KVAPI_E_INTERNAL.
        m_service.SetResult(command, KVAPI_E_NOT_SUPPORTED);
        m_service.FailNext(command, DemodServiceStandIn::Fault::ResultOnly);
        EXPECT_EQ(c.call(Client()), KVAPI_E_NOT_SUPPORTED);
        m_service.SetResult(command, 0);
        EXPECT_EQ(m_service.Connections(), 1);
    }
    // This frequency needs 33 bits. Cut to 32 anywhere on the way, it would come back as
    // 505,032,704.
    EXPECT_EQ(hz, 4'800'000'000);
}

// Checks where the 64-bit frequency sits in the request: the command takes bytes 0 to 3, the
// frequency starts at 8 and not at 4, and the four remaining arguments fill 16 to 31.
TEST_F(DemodSvcRequestTest, TuneCarriesTheFullFrequencyOnItsBoundary)
{
    const int64_t hz = 0x1'2345'6789; // above 4 GHz
    ASSERT_EQ(Client().Tune(static_cast<uint64_t>(hz), 4, 5, 6, 7), KVAPI_OK);
    const std::vector<uint8_t> body = LastBody();
    // Must stop the test on a wrong size, since the copy and the iterators below rely on 32 bytes
    // being there.
    ASSERT_EQ(body.size(), 32u);
    uint64_t atEight = 0;
    std::memcpy(&atEight, body.data() + 8, 8);
    EXPECT_EQ(atEight, static_cast<uint64_t>(hz));
    std::vector<uint8_t> rest(body.begin() + 16, body.end());
    EXPECT_EQ(rest, RequestWords({4, 5, 6, 7}));
    // The service's own reading of the request must give the same number, so both ends agree on
    // the offset and the width.
    EXPECT_EQ(m_service.State().tunedHz, static_cast<uint64_t>(hz));
}

// Whether the outputs are written depends on the length of the reply and not on its result word,
// so a caller can receive values together with an error.
TEST_F(DemodSvcRequestTest, DemodControlOutputsAreWrittenOnlyFromAWholeReply)
{
    // Four different values, none of them -1, so that swapped outputs and untouched ones can both
    // be told apart.
    ASSERT_EQ(Client().SetDemodControl(8, 1, 2, 3), KVAPI_OK);
    // A service error with the whole reply still gives the values.
    m_service.SetResult(6, KVAPI_E_NOT_SUPPORTED);
    int v[4] = {-1, -1, -1, -1};
    EXPECT_EQ(Client().GetDemodControl(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{8, 1, 2, 3}));

    // The error result set above is still in place, so KVAPI_E_INTERNAL also shows that the length
    // is judged before the result word is passed on.
    m_service.FailNext(6, DemodServiceStandIn::Fault::ShortReply);
    int w[4] = {-1, -1, -1, -1};
    EXPECT_EQ(Client().GetDemodControl(&w[0], &w[1], &w[2], &w[3]), KVAPI_E_INTERNAL);
    EXPECT_EQ(std::vector<int>(w, w + 4), (std::vector<int>{-1, -1, -1, -1}));
}

// The length argument goes in as the capacity and comes out as the answer's size on success; on
// failure it keeps the capacity.
TEST_F(DemodSvcRequestTest, DiseqcAnswersMustMatchTheirCountAndFitTheCapacity)
{
    const uint8_t msg[4] = {0xE0, 0x10, 0x38, 0xF0};
    // The claimed count is what the reply states, and the answer is what it really carries. They
    // must be equal: 4 claimed with 3 sent is refused, and so is 0 claimed with 1 sent. Only a
    // consistent answer is then measured against the capacity, so 3 bytes into 2 give
    // KVAPI_E_BUF_TOO_SMALL.
    const struct
    {
        std::vector<uint8_t> answer;
        int32_t claimed;
        int32_t capacity;
        KVAPI_RESULT result;
        int32_t lengthAfter;
    } cases[] = {
        {{}, 0, 8, KVAPI_OK, 0},
        {{0xE4, 0x01, 0x02}, 3, 8, KVAPI_OK, 3},
        {{0xE4, 0x01, 0x02}, 3, 2, KVAPI_E_BUF_TOO_SMALL, 2},
        {{0xE4, 0x01, 0x02}, 3, 0, KVAPI_E_BUF_TOO_SMALL, 0}, // sent expecting no answer
        {{0xE4, 0x01, 0x02}, 4, 8, KVAPI_E_INTERNAL, 8},      // count beyond the bytes sent
        {{0xE4}, 0, 8, KVAPI_E_INTERNAL, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.claimed << " into " << c.capacity);
        m_service.SetDiseqcAnswer(c.answer, c.claimed);
        // No answer in the table starts with 0x55, so a first byte that still has this value shows
        // that nothing was copied.
        uint8_t answer[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
        int32_t length = c.capacity;
        // A capacity of 0 goes with a null buffer, which the call must accept.
        EXPECT_EQ(Client().LnbSendDiseqcMsg(msg, 4, c.capacity > 0 ? answer : nullptr, &length),
                  c.result);
        EXPECT_EQ(length, c.lengthAfter);
        if (c.result == KVAPI_OK && c.lengthAfter > 0) {
            // The comparison takes three bytes because the only successful row with an answer has
            // three; a row with another length needs this changed.
            EXPECT_EQ(std::vector<uint8_t>(answer, answer + 3), c.answer);
        }
        if (c.result != KVAPI_OK) {
            EXPECT_EQ(answer[0], 0x55);
        }
        // The capacity travels at offset 4.
        const std::vector<uint8_t> body = LastBody();
        // The capacity is sent even when it is 0 or too small, so the request goes out in every
        // row and the refusals come from looking at the reply.
        int32_t sentCapacity = 0;
        std::memcpy(&sentCapacity, body.data() + 4, 4);
        EXPECT_EQ(sentCapacity, c.capacity);
    }
    EXPECT_EQ(m_service.State().lastDiseqc, std::vector<uint8_t>(msg, msg + 4));
    // A null answer with capacity 0 was accepted above, so what is refused here is the null
    // message with a length of 2.
    int32_t none = 0;
    EXPECT_EQ(Client().LnbSendDiseqcMsg(nullptr, 2, nullptr, &none), KVAPI_E_INVALID_ARG);
}

// Sends nine different words, 100 to 108, and reads them into a second block, so a shifted or
// dropped word shows up as a mismatch.
TEST_F(DemodSvcRequestTest, ParameterBlockWordsComeBackFromTheService)
{
    Kvapi::KvDemodSvcConfig set;
    for (int i = 0; i < 9; i++)
        set.m_Words[i] = 100 + i;
    ASSERT_EQ(Client().SetParameterBlock(&set), KVAPI_OK);
    Kvapi::KvDemodSvcConfig read;
    ASSERT_EQ(Client().GetParameterBlock(&read), KVAPI_OK);
    EXPECT_EQ(std::vector<int32_t>(read.m_Words, read.m_Words + 9),
              std::vector<int32_t>(set.m_Words, set.m_Words + 9));
    // A short reply leaves the caller's words.
    m_service.FailNext(11, DemodServiceStandIn::Fault::ShortReply);
    // A new block starts with zero words while the service still holds 100 as its first, so a 0
    // afterwards proves that the short reply was not copied.
    Kvapi::KvDemodSvcConfig untouched;
    EXPECT_EQ(Client().GetParameterBlock(&untouched), KVAPI_E_INTERNAL);
    EXPECT_EQ(untouched.m_Words[0], 0);
}
