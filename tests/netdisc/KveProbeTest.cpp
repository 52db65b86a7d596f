// Strict reading of ProbeMatches answers and their conversion into device records.
#include <gtest/gtest.h>

#include <cstring>

#include "Network/KveEnum.h"
#include "Network/KveProbe.h"
#include "ProbeMatchesText.h"
#include "Rpc/KveDeviceInfo.h"

namespace Kvapi::Test {
namespace {

// Checks the answer reader without a network: text built by ProbeMatchesText goes straight into
// KveProbe, and the returned verdict and filled record are compared. One helper sets the id that
// answers must relate to, then reads the text as a datagram. The remaining tests cover address
// parsing and the form of the generated message ids.
const uint8_t kKveLoopback[4] = {127, 0, 0, 1};

// The default id matches the "own RelatesTo" case below; an answer that relates to "id-0" is
// therefore Foreign.
KveProbe::Answer ReadText(const std::string& text, KveDeviceInfo* info, const char* sentId = "id-1")
{
    KveProbe probe(kKveLoopback, 1000);
    // The id the answers relate to; nothing goes out without a Send.
    probe.SetMessageIdForTest(sentId);
    return probe.ReadDatagram(text.data(), text.size(), info);
}

TEST(KveProbeTest, AValidAnswerBecomesARecord)
{
    ProbeMatchesText m;
    KveDeviceInfo info;
    ASSERT_EQ(ReadText(m.Text(), &info), KveProbe::Answer::Device);
    EXPECT_EQ(info.m_Serial, 4321);
    EXPECT_EQ(info.m_TypeNumber, 2160);
    EXPECT_EQ(info.m_FirmwareVersion, 3);
    EXPECT_EQ(info.m_FirmwareVariant, 1);
    EXPECT_EQ(info.m_OpMode, 2);
    const uint8_t ip[4] = {192, 168, 1, 20};
    EXPECT_EQ(std::memcmp(info.m_Ip, ip, 4), 0);
    EXPECT_EQ(info.m_Port, 8000);
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(std::memcmp(info.m_Mac, mac, 6), 0);
}

TEST(KveProbeTest, StrictReadingAcceptsAndRejects)
{
    // Starts from the text that the first test accepts and changes one property, so a rejection
    // can be put down to that property alone.
    auto with = [](auto change) {
        ProbeMatchesText m;
        change(m);
        return m.Text();
    };
    const struct
    {
        const char* name;
        std::string text;
        // Foreign is a readable answer to some other probe; Invalid covers a wrong structure, a
        // missing part or text that does not parse.
        KveProbe::Answer want;
    } cases[] = {
        {"children in another order", with([](auto& m) { m.reversed = true; }), KveProbe::Answer::Device},
        {"no XAddrs", with([](auto& m) { m.withXAddrs = false; }), KveProbe::Answer::Device},
        {"own RelatesTo", with([](auto& m) { m.relatesTo = "id-1"; }), KveProbe::Answer::Device},
        {"RelatesTo another probe", with([](auto& m) { m.relatesTo = "id-0"; }), KveProbe::Answer::Foreign},
        {"two ProbeMatch", with([](auto& m) { m.matches = 2; }), KveProbe::Answer::Invalid},
        {"no endpoint reference", with([](auto& m) { m.withEndpoint = false; }), KveProbe::Answer::Invalid},
        {"no MetadataVersion", with([](auto& m) { m.withMetadataVersion = false; }), KveProbe::Answer::Invalid},
        {"another kind of device", with([](auto& m) { m.withDeviceInfo = false; }), KveProbe::Answer::Invalid},
        {"device record without Mac", with([](auto& m) { m.dropInfoField = "Mac"; }), KveProbe::Answer::Invalid},
        {"device record without Port", with([](auto& m) { m.dropInfoField = "Port"; }), KveProbe::Answer::Invalid},
        {"a Probe body", with([](auto& m) { m.body = "<wsd:Probe><wsd:ProbeType/></wsd:Probe>"; }),
         KveProbe::Answer::Invalid},
        {"not XML", "\x01\x02 not a message", KveProbe::Answer::Invalid},
        {"cut short", with([](auto&) {}).substr(0, 300), KveProbe::Answer::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KveDeviceInfo info;
        EXPECT_EQ(ReadText(c.text, &info), c.want);
    }
}

TEST(KveProbeTest, XAddrsForms)
{
    const struct
    {
        const char* text;
        uint8_t ip[4];
        int32_t port;
    } cases[] = {
        {"http://192.168.1.20:8000/kvapi/path", {192, 168, 1, 20}, 8000},
        {"http://10.0.0.7", {10, 0, 0, 7}, 0},
        {"http://10.0.0.7:80 http://10.0.0.8:80", {10, 0, 0, 7}, 80},
        {"http://300.1.2.3:1", {44, 1, 2, 3}, 1},  // cut to 8 bits
        {"https://10.0.0.7:80", {0, 0, 0, 0}, 0},
        {"urn:uuid:1", {0, 0, 0, 0}, 0},
        {nullptr, {0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(absent)");
        // Filled with nines so that a case expecting zeros passes only if the reader writes them.
        uint8_t ip[4] = {9, 9, 9, 9};
        int32_t port = 9;
        KveProbe::ReadXAddrs(c.text, ip, &port);
        EXPECT_EQ(std::memcmp(ip, c.ip, 4), 0);
        EXPECT_EQ(port, c.port);
    }
}

TEST(KveProbeTest, MessageIdsCountFromD0)
{
    KveEnum enumerator;
    char first[50], second[50];
    enumerator.MakeMessageId(first, sizeof first);
    enumerator.MakeMessageId(second, sizeof second);
    unsigned seconds = 0, low = 0, high = 0, counter = 0;
    char rest = 0;
    // Four conversions, not five: the final %c must find nothing, so no text may follow the
    // counter. The length is 8 + 1 + 4 + 1 + 4 + 2 = 20.
    ASSERT_EQ(std::sscanf(first, "%8x-%4x-%4x%2x%c", &seconds, &low, &high, &counter, &rest), 4) << first;
    EXPECT_EQ(std::strlen(first), 20u);
    EXPECT_EQ(counter, 0xD0u);
    const std::string next(second);
    ASSERT_EQ(next.size(), 20u);
    // The counter is the last two hex digits, from index 18, and goes up by one with each id.
    EXPECT_EQ(next.substr(18), "d1");
}

} // namespace
} // namespace Kvapi::Test
