/*
 * Checks the address text parsers, formatters and classifiers, then the parameter records that
 * carry parsed addresses. Where the code follows standard notation, inet_pton and inet_ntop supply
 * the expected result; where it reads more leniently, tables spell out the expected bytes. Narrow
 * and V6 bring wide texts and IPv6 literals into the form these comparisons need. The last two
 * tests follow addresses from text into IpPars and on through its flat counterpart IpParsFixed,
 * whose conversions run in both directions. No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <string>

#include "KvapiIpPars.h"
#include "KvapiIpText.h"
#include "Xp/Net/IpAddress.h"

using namespace Kvapi;

namespace {

// Keeps the low byte of each wide character, which is exact for the ASCII texts used here. The
// input must be non-null and terminated.
std::string Narrow(const wchar_t* w)
{
    std::string s;
    for (; *w != L'\0'; w++)
        s.push_back(static_cast<char>(*w));
    return s;
}

// A literal that inet_pton refuses is recorded as a failure with its text, but the test goes on,
// because a function returning a value can't use the ASSERT macros.
std::array<uint8_t, 16> V6(const char* text)
{
    std::array<uint8_t, 16> a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
}

} // namespace

TEST(IpParseV6TextTest, AgreesWithInetPtonOnStandardForms)
{
    const wchar_t* cases[] = {
        L"fe80::1", L"::1", L"::", L"2001:db8::1:2", L"::ffff:1.2.3.4", L"1:2:3:4:5:6:7:8",
        L"1::", L"1::8", L"ff02::1:ff00:0", L"1:2:3:4:5:6:1.2.3.4", L"1::2:3:4:5:6:7",
        L"FE80::AbCd", L"0:0:0:0:0:0:0:0",
        // refused by both
        L"1:2", L"1::2::3", L"1:2:3:4:5:6:7::1.2.3.4", L":1:2:3", L"1:2:3:", L":::",
        L"1:2:3:4:5:6:7:8:9", L"1.2.3.4", L"", L"fe80::g", L"1:2:3:4:5:6:7", L"::1.2.3",
        L"1.2.3.4::1",
    };
    for (const wchar_t* text : cases) {
        const std::string narrow = Narrow(text);
        SCOPED_TRACE(narrow);
        uint8_t expected[16], got[16];
        // The fill pattern has to be in place before the call, so that a refused text which still
        // wrote some bytes shows up below.
        std::memset(got, 0xAA, sizeof got);
        const bool accepted = inet_pton(AF_INET6, narrow.c_str(), expected) == 1;
        ASSERT_EQ(IpParseV6Text(text, got), accepted);
        // inet_pton gives usable bytes only on success, so expected is compared in this branch
        // alone.
        if (accepted) {
            EXPECT_EQ(std::memcmp(got, expected, 16), 0);
        } else {
            for (uint8_t b : got)
                ASSERT_EQ(b, 0xAA) << "output touched on failure";
        }
    }
}

TEST(IpParseV6TextTest, ReadsTheLenientForms)
{
    // Each lenient text is paired with a strict one that gives the same bytes. 12345 is read as
    // 0x12345 and keeps 0x2345; 010 is octal 8 and 0x10 is 16; 300 keeps 300 - 256 = 44. Sixteen
    // dotted parts fill the sixteen bytes one by one, so 15 and 255 end up as the last group,
    // 0fff.
    struct
    {
        const wchar_t* text;
        const char* standard;  // what it means in the usual notation
    } cases[] = {
        {L"0x20::1", "20::1"},                  // group with a 0x prefix
        {L"12345::1", "2345::1"},               // more than four digits: low 16 bits
        {L"::ffff:010.0x10.0.1", "::ffff:8.16.0.1"},  // octal and hexadecimal dotted parts
        {L"::1.2.3.300", "::1.2.3.44"},         // low 8 bits of a dotted part
        {L"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.255", "102:304:506:708:90a:b0c:d0e:fff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        uint8_t got[16];
        ASSERT_TRUE(IpParseV6Text(c.text, got));
        // The array that V6 returns lives until the end of this full expression, long enough for
        // memcmp to read it.
        EXPECT_EQ(std::memcmp(got, V6(c.standard).data(), 16), 0);
    }
}

TEST(IpTextTest, FourPartTextsAsTheScanFormatReadsThem)
{
    // Exactly four numbers are required here: three or five parts are refused. Prefixes choose the
    // base, so 0x0A is 10 and 010 is 8, and a part above 255 keeps its low byte, 300 becoming 44.
    struct
    {
        const char* text;
        KVAPI_RESULT result;
        uint8_t bytes[4];
    } cases[] = {
        {"192.168.1.20", KVAPI_OK, {192, 168, 1, 20}},
        {"0x0A.010.0.1", KVAPI_OK, {10, 8, 0, 1}},
        {"300.1.1.1", KVAPI_OK, {44, 1, 1, 1}},
        {"10.0.0.1.5", KVAPI_E_INVALID_ARG, {}},
        {"10.0.0", KVAPI_E_INVALID_ARG, {}},
        {"a.b.c.d", KVAPI_E_INVALID_ARG, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t addr[16] = {};
        // A preset that is neither 0 nor 1 shows that the call writes the flag itself, for refused
        // texts as well.
        int ipv6 = 7;
        ASSERT_EQ(KvapiTextToIpAddr(c.text, addr, &ipv6), c.result);
        EXPECT_EQ(ipv6, 0);
        if (c.result == KVAPI_OK) {
            EXPECT_EQ(std::memcmp(addr, c.bytes, 4), 0);
        }
    }
    uint8_t addr[16];
    int ipv6 = 0;
    // The wide variant with a colon form takes the IPv6 path: the flag becomes 1 and all sixteen
    // bytes are filled.
    ASSERT_EQ(KvapiWTextToIpAddr(L"ff02::1", addr, &ipv6), KVAPI_OK);
    EXPECT_EQ(ipv6, 1);
    EXPECT_EQ(std::memcmp(addr, V6("ff02::1").data(), 16), 0);
}

TEST(IpTextTest, DottedQuadTextsMatchInetNtopAndPton)
{
    // The samples run from the shortest text, 7 characters, to the longest, 15.
    const uint8_t addrs[][4] = {{0, 0, 0, 0}, {10, 1, 2, 3}, {192, 168, 100, 200}, {255, 255, 255, 255}};
    for (const auto& a : addrs) {
        char expected[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, a, expected, sizeof expected), nullptr);
        char text[32];
        ASSERT_EQ(IpV4ToText(text, sizeof text, a), KVAPI_OK);
        EXPECT_STREQ(text, expected);
        wchar_t wide[32];
        // The size is a count of wide characters, not of bytes, hence 32 and not sizeof.
        ASSERT_EQ(IpV4ToWText(wide, 32, a), KVAPI_OK);
        EXPECT_EQ(Narrow(wide), expected);

        // Reading back from the text just written closes the round trip for both character types.
        uint8_t back[4], backWide[4];
        ASSERT_EQ(IpV4FromText(back, text), KVAPI_OK);
        ASSERT_EQ(IpV4FromWText(backWide, wide), KVAPI_OK);
        EXPECT_EQ(std::memcmp(back, a, 4), 0);
        EXPECT_EQ(std::memcmp(backWide, a, 4), 0);
    }
}

TEST(IpTextTest, BoundsAndLenientReading)
{
    const uint8_t a[4] = {192, 168, 100, 200};
    char text[8];
    EXPECT_EQ(IpV4ToText(text, sizeof text, a), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(IpV4ToText(text, 0, a), KVAPI_E_BUF_TOO_SMALL);
    // With this short buffer a null address still gives the buffer error, not KVAPI_E_INVALID_ARG.
    EXPECT_EQ(IpV4ToText(text, sizeof text, nullptr), KVAPI_E_BUF_TOO_SMALL);
    wchar_t wide[8];
    EXPECT_EQ(IpV4ToWText(wide, 8, a), KVAPI_E_BUF_TOO_SMALL);

    // Unlike KvapiTextToIpAddr, this reader accepts fewer than four parts and repeats the last
    // one: "1.2" gives 1, 2, 2, 2. Leading space and signs are allowed, numbers keep their low
    // byte (-1 is 255, 258 is 2), and a part without digits counts as 0.
    struct
    {
        const char* text;
        uint8_t bytes[4];
    } cases[] = {
        {"1.2", {1, 2, 2, 2}},
        {"10", {10, 10, 10, 10}},
        {" -1.+2.258.x", {255, 2, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t got[4];
        ASSERT_EQ(IpV4FromText(got, c.text), KVAPI_OK);
        EXPECT_EQ(std::memcmp(got, c.bytes, 4), 0);
    }
    uint8_t got[4];
    EXPECT_EQ(IpV4FromText(got, nullptr), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(IpV4FromWText(got, nullptr), KVAPI_E_INVALID_ARG);
}

TEST(IpAddressTest, PrefixLengthAndClasses)
{
    // The last bytes of a and b are 00000001 and 00000011, so they part at the seventh bit: 24 + 6
    // = 30. Against zero, 10 is 00001010 and shares four leading bits.
    const uint8_t a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 3}, zero[4] = {};
    EXPECT_EQ(IpCommonPrefixLength(false, a, b), 30);
    EXPECT_EQ(IpCommonPrefixLength(false, a, a), 32);
    EXPECT_EQ(IpCommonPrefixLength(false, a, zero), 4);
    const auto x = V6("2001:db8::1"), y = V6("2001:db8::1"), z = V6("2001:db9::");
    EXPECT_EQ(IpCommonPrefixLength(true, x.data(), y.data()), 128);
    // 0db8 and 0db9 differ in their lowest bit, which leaves 16 + 15 = 31 bits in common.
    EXPECT_EQ(IpCommonPrefixLength(true, x.data(), z.data()), 31);

    // febf and fec0 stand on either side of the end of the link-local range fe80::/10. A
    // source-specific group is expected to count as multicast too, so the last two flags are both
    // set for ff3e::8000:1.
    struct
    {
        const char* text;
        bool linkLocal, uniqueLocal, loopback, multicast, ssm;
    } v6[] = {
        {"fe80::1", true, false, false, false, false},
        {"febf::1", true, false, false, false, false},
        {"fec0::1", false, false, false, false, false},
        {"fd00::1", false, true, false, false, false},
        {"::1", false, false, true, false, false},
        {"ff02::1", false, false, false, true, false},
        {"ff3e::8000:1", false, false, false, true, true},
        {"2001:db8::1", false, false, false, false, false},
    };
    for (const auto& c : v6) {
        SCOPED_TRACE(c.text);
        const auto addr = V6(c.text);
        EXPECT_EQ(IpIsLinkLocalV6(addr.data()), c.linkLocal);
        EXPECT_EQ(IpIsUniqueLocalV6(addr.data()), c.uniqueLocal);
        EXPECT_EQ(IpIsLoopbackV6(addr.data()), c.loopback);
        EXPECT_EQ(IpIsMulticastV6(addr.data()), c.multicast);
        EXPECT_EQ(IpIsSsmV6(addr.data()), c.ssm);
    }
    const uint8_t ll[4] = {169, 254, 3, 4}, llb[4] = {169, 254, 255, 255}, lo[4] = {127, 0, 0, 1},
                  mc[4] = {239, 1, 2, 3}, ssm[4] = {232, 1, 1, 1}, bc[4] = {10, 0, 0, 255},
                  mask[4] = {255, 255, 255, 0};
    EXPECT_TRUE(IpIsLinkLocalV4(ll) && !IpIsLinkLocalBroadcastV4(ll) && IpIsLinkLocalBroadcastV4(llb));
    EXPECT_TRUE(IpIsLoopbackV4(lo) && !IpIsLoopbackV4(a));
    EXPECT_TRUE(IpIsMulticastV4(mc) && IpIsMulticastV4(ssm) && !IpIsMulticastV4(a));
    EXPECT_TRUE(IpIsSsmV4(ssm) && !IpIsSsmV4(mc));
    EXPECT_TRUE(IpIsBroadcastForMask(bc, mask) && !IpIsBroadcastForMask(a, mask));
}

TEST(IpAddressTest, SameSubnet)
{
    const auto global = V6("2001:db8:1::5"), other = V6("2001:db8:2::9"), zero = V6("::"),
               mask64 = V6("ffff:ffff:ffff:ffff::"), ll = V6("fe80::1"), ula = V6("fd00::1");
    // The addresses differ in their third group, inside the 64 bits the mask covers. Without a
    // mask only 20 01 is compared, and they match.
    EXPECT_FALSE(IpIsOnSubnetV6(global.data(), other.data(), mask64.data()));
    EXPECT_TRUE(IpIsOnSubnetV6(global.data(), other.data(), nullptr));  // first two bytes
    EXPECT_TRUE(IpIsOnSubnetV6(global.data(), zero.data(), mask64.data()));  // any global one
    // The all-zero wildcard stands for global addresses only, so link-local and unique-local ones
    // don't match it.
    EXPECT_FALSE(IpIsOnSubnetV6(ll.data(), zero.data(), nullptr));
    EXPECT_FALSE(IpIsOnSubnetV6(ula.data(), zero.data(), nullptr));

    const uint8_t a[4] = {10, 1, 2, 3}, b[4] = {10, 1, 9, 9}, m16[4] = {255, 255, 0, 0},
                  m24[4] = {255, 255, 255, 0}, ll4[4] = {169, 254, 1, 1};
    EXPECT_TRUE(IpIsOnSubnetV4(a, b, m16));
    EXPECT_FALSE(IpIsOnSubnetV4(a, b, m24));
    // A link-local second address matches although the masked bytes, 10.1.2 and 169.254.1, differ.
    EXPECT_TRUE(IpIsOnSubnetV4(a, ll4, m24));
}

TEST(IpParsTest, SetAddressesParsesAndChecksFamilies)
{
    IpPars pars;
    // A leftover entry is planted so that the empty list below proves the call clears old filters.
    pars.m_SrcFlt.push_back(SrcFltEntry{{9}, 99});
    ASSERT_EQ(pars.SetAddresses(L"ff02::5", nullptr), KVAPI_OK);
    // Bit 0 of the flags marks IPv6; the IPv4 call that follows must take it back.
    EXPECT_EQ(pars.Flags() & 1, 1);
    EXPECT_TRUE(pars.m_SrcFlt.empty());

    ASSERT_EQ(pars.SetAddresses("232.1.2.3", "10.0.0.9"), KVAPI_OK);
    EXPECT_EQ(pars.Flags() & 1, 0);
    const uint8_t group[4] = {232, 1, 2, 3}, source[4] = {10, 0, 0, 9};
    EXPECT_EQ(std::memcmp(pars.m_Ip, group, 4), 0);
    ASSERT_EQ(pars.m_SrcFlt.size(), 1u);
    EXPECT_EQ(std::memcmp(pars.m_SrcFlt[0].m_Ip, source, 4), 0);
    EXPECT_EQ(pars.m_SrcFlt[0].m_Port, 0);

    // An IPv6 group with an IPv4 source is refused for mixing families, but only after the old
    // list was replaced.
    EXPECT_EQ(pars.SetAddresses(L"ff3e::1", L"10.0.0.9"), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(pars.m_SrcFlt.size(), 1u);  // the entry stays appended
    EXPECT_EQ(pars.SetAddresses(L"not an address", nullptr), KVAPI_E_INVALID_ARG);

    // The cast selects the narrow overload, since a bare nullptr would fit both. A null address is
    // valid and resets the record to zero.
    ASSERT_EQ(pars.SetAddresses(static_cast<const char*>(nullptr), nullptr), KVAPI_OK);
    EXPECT_TRUE(IpIsZero(true, pars.m_Ip));
    EXPECT_TRUE(pars.m_SrcFlt.empty());
}

TEST(IpParsTest, FixedFormCarriesTheFirstFilterOfEachList)
{
    IpParsFixed fixed;
    fixed.Clear();
    IpPars pars;
    // A zero address together with a zero port means no filter, so neither list gets an entry.
    pars.AssignFromFixed(fixed);
    EXPECT_TRUE(pars.m_SrcFlt.empty());
    EXPECT_TRUE(pars.m_SrcFlt2.empty());

    fixed.m_Port = 5000;
    fixed.m_SrcFltPort2 = 1234;  // a port alone makes an entry
    // Elements past the first are set, so that a copy which missed part of an array would fail the
    // comparison below.
    fixed.m_Pars[3] = 77;
    fixed.m_ExtraPars[2] = -5;
    fixed.m_StreamPars[1] = 12;
    pars.AssignFromFixed(fixed);
    EXPECT_TRUE(pars.m_SrcFlt.empty());
    ASSERT_EQ(pars.m_SrcFlt2.size(), 1u);
    EXPECT_EQ(pars.m_SrcFlt2[0].m_Port, 1234);

    IpParsFixed back;
    back.Clear();
    back.AssignFromIpPars(pars);
    EXPECT_TRUE(back == fixed);
    back.m_Pars[3]++;
    EXPECT_TRUE(back != fixed);

    // Only the first entry of a list fits the fixed form.
    pars.m_SrcFlt.push_back(SrcFltEntry{{1, 2, 3, 4}, 10});
    pars.m_SrcFlt.push_back(SrcFltEntry{{5, 6, 7, 8}, 20});
    back.AssignFromIpPars(pars);
    EXPECT_EQ(back.m_SrcFltIp[3], 4);
    EXPECT_EQ(back.m_SrcFltPort, 10);

    EXPECT_EQ(KvapiSetIpAddresses(fixed, "239.0.0.1", "10.1.1.1"), KVAPI_OK);
    EXPECT_EQ(fixed.m_Ip[0], 239);
    EXPECT_EQ(fixed.m_SrcFltIp[0], 10);
    EXPECT_EQ(fixed.m_Port, 5000);  // untouched fields survive the round trip
    EXPECT_EQ(KvapiSetIpAddresses(fixed, L"ff3e::1", L"10.1.1.1"), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(fixed.m_SrcFltIp[0], 10);  // taken back whatever the result
}
