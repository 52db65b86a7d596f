/*
 * Checks that the PLP input and virtual output records survive being written as XML and read back,
 * and pins down how the reader treats incomplete, unknown or oversized input. SplitInput supplies
 * a filled record for the round trip, while Wrap puts hand-written children into the root element
 * for the reading rules. Both tests read several texts into the same record, so an assertion may
 * depend on what an earlier read left behind, and the order of the blocks matters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "KvModRecords.h"

using namespace Kvapi;

namespace {

// The PID list holds a negative entry, so the round trip covers signed values too.
KvPlpInputPars SplitInput()
{
    KvPlpInputPars in;
    in.Init(3, 1);
    KvBigTsSplitPars& s = in.m_BigTsSplit;
    s.m_Enabled = true;
    s.m_IsCommonPlp = true;
    s.m_SplitSdtIn = false;
    s.m_Pids = {0x100, 0x101, -1};
    s.m_OnwId = 1;
    s.m_TsId = 2;
    s.m_ServiceId = 3;
    s.m_PmtPid = 0x20;
    s.m_NewTsId = -1;
    // Only the first three loop bytes are in use. They are the smallest value, the first with the
    // top bit set and the largest, so a signed conversion on the way would show.
    s.m_SdtLoopDataLength = 3;
    s.m_SdtLoopData[0] = 0;
    s.m_SdtLoopData[1] = 0x80;
    s.m_SdtLoopData[2] = 0xFF;
    return in;
}

std::wstring Wrap(const std::wstring& children)
{
    return L"<PlpInputs>" + children + L"</PlpInputs>";
}

#ifdef KV_XMLLINT
// Returns false also when no temporary file can be created, so that case looks like malformed XML
// to the caller.
bool WellFormedForXmllint(const std::wstring& text)
{
    char name[] = "/tmp/kv_mod_xml_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return false;
    // mkstemp is needed only to reserve a unique name. The stream below opens the file again by
    // that name.
    close(fd);
    {
        // The inner scope ends the stream's life, which flushes and closes the file before xmllint
        // reads it.
        std::ofstream out(name);
        for (wchar_t c : text)
            out.put(static_cast<char>(c));  // the texts here are ASCII
    }
    const std::string cmd = std::string(KV_XMLLINT) + " --noout " + name + " 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    std::remove(name);
    return rc == 0;
}
#endif

} // namespace

TEST(PlpInputXmlTest, RoundTrips)
{
    const KvPlpInputPars in = SplitInput();
    std::wstring text;
    ASSERT_EQ(in.ToXml(L"PlpInputs", text), KVAPI_OK);
    KvPlpInputPars back;
    // These arguments differ from the 3 and 1 in SplitInput, so a field that FromXml fails to set
    // can show up as a difference.
    back.Init(9, 0);
    ASSERT_EQ(back.FromXml(text, L"PlpInputs"), KVAPI_OK);
    EXPECT_TRUE(back == in);
    EXPECT_EQ(back.m_BigTsSplit.m_Pids, in.m_BigTsSplit.m_Pids);
    EXPECT_EQ(back.m_BigTsSplit.m_SdtLoopDataLength, 3);
    // Unary plus promotes the byte to int, so a failure prints a number and not a character.
    EXPECT_EQ(+back.m_BigTsSplit.m_SdtLoopData[2], 0xFF);

    KvVirtOutputPars v;
    v.m_Enabled = true;
    v.m_DataType = 1;
    v.m_Gain = 0.25;
    std::wstring vtext;
    ASSERT_EQ(v.ToXml(L"VirtOutput", vtext), KVAPI_OK);
    EXPECT_NE(vtext.find(L"0.25"), std::wstring::npos);
    KvVirtOutputPars vback;
    ASSERT_EQ(vback.FromXml(vtext, L"VirtOutput"), KVAPI_OK);
    EXPECT_TRUE(vback == v);
    EXPECT_EQ(vback.m_DataType, 1);

    // Disabled records write only their switch and read back as defaults.
    KvPlpInputPars plain = in;
    plain.m_BigTsSplit.m_Enabled = false;
    ASSERT_EQ(plain.ToXml(L"PlpInputs", text), KVAPI_OK);
    EXPECT_EQ(text.find(L"Pids"), std::wstring::npos);
    // The record still holds the PIDs and TS id of the first read, so this shows that a disabled
    // split resets them.
    ASSERT_EQ(back.FromXml(text, L"PlpInputs"), KVAPI_OK);
    EXPECT_TRUE(back.m_BigTsSplit.m_Pids.empty());
    EXPECT_EQ(back.m_BigTsSplit.m_TsId, -1);
    v.m_Enabled = false;
    ASSERT_EQ(v.ToXml(L"VirtOutput", vtext), KVAPI_OK);
    EXPECT_EQ(vtext.find(L"Gain"), std::wstring::npos);
    ASSERT_EQ(vback.FromXml(vtext, L"VirtOutput"), KVAPI_OK);
    // Before this read the values were 1 and 0.25.
    EXPECT_EQ(vback.m_DataType, 0);
    EXPECT_EQ(vback.m_Gain, 1.0);

#ifdef KV_XMLLINT
    // text was overwritten by the short disabled form above, so the full split is written again
    // for xmllint.
    ASSERT_EQ(in.ToXml(L"PlpInputs", text), KVAPI_OK);
    EXPECT_TRUE(WellFormedForXmllint(text)) << std::string(text.begin(), text.end());
    v.m_Enabled = true;
    ASSERT_EQ(v.ToXml(L"VirtOutput", vtext), KVAPI_OK);
    EXPECT_TRUE(WellFormedForXmllint(vtext));
#else
    GTEST_SKIP() << "xmllint is not installed (scripts/install-deps.sh installs libxml2-utils)";
#endif
}

TEST(PlpInputXmlTest, ReadingRules)
{
    KvPlpInputPars in;
    const struct
    {
        const char* what;
        std::wstring text;
        KVAPI_RESULT want;
    } errors[] = {
        {"not XML", L"<PlpInputs><FifoIdx>1</FifoIdx>", KVAPI_E_XML_SYNTAX},
        {"other element", L"<Other/>", KVAPI_E_XML_ELEM},
        {"no BigTsSplit", Wrap(L"<FifoIdx>4</FifoIdx><DataType>GSE</DataType>"), KVAPI_E_XML_ELEM},
    };
    // All three texts go into the same record. The last one fails only after FifoIdx and DataType
    // were read, which the checks after the loop rely on.
    for (const auto& e : errors) {
        SCOPED_TRACE(e.what);
        EXPECT_EQ(in.FromXml(e.text, L"PlpInputs"), e.want);
    }
    EXPECT_EQ(in.m_FifoIdx, 4);  // what was read before the failure stays
    EXPECT_EQ(in.m_DataType, 2);

    // Names match case-sensitively: "ts188" gives 1 like the unknown "x", not 0 like "TS188".
    const struct
    {
        const wchar_t* text;
        int want;
    } types[] = {{L"TS188", 0}, {L"ts188", 1}, {L"TS204", 1}, {L"GSE", 2}, {L"ALP", 3}, {L"x", 1}};
    for (const auto& t : types) {
        // The empty BigTsSplit is required, as the error table shows, while a missing FifoIdx is
        // accepted.
        ASSERT_EQ(in.FromXml(Wrap(std::wstring(L"<DataType>") + t.text + L"</DataType><BigTsSplit/>"),
                             L"PlpInputs"),
                  KVAPI_OK);
        EXPECT_EQ(in.m_DataType, t.want);
    }

    KvVirtOutputPars v;
    // An unknown type name in an enabled record reads as 3.
    ASSERT_EQ(v.FromXml(L"<V><Enabled>yes</Enabled><DataType>foo</DataType></V>", L"V"), KVAPI_OK);
    EXPECT_TRUE(v.m_Enabled);
    EXPECT_EQ(v.m_DataType, 3);
    // With the switch off, the valid type name is ignored and the type falls back to 0.
    ASSERT_EQ(v.FromXml(L"<V><Enabled>0</Enabled><DataType>IQ_FLOAT32</DataType></V>", L"V"), KVAPI_OK);
    EXPECT_FALSE(v.m_Enabled);
    EXPECT_EQ(v.m_DataType, 0);
    // Children are read in order: a Gain before DataType is not found again.
    ASSERT_EQ(v.FromXml(L"<V><Enabled>true</Enabled><Gain>3</Gain><DataType>IQ_FLOAT32</DataType></V>", L"V"),
              KVAPI_OK);
    EXPECT_EQ(v.m_DataType, 1);
    EXPECT_EQ(v.m_Gain, 1.0);

    // SDT loop bytes keep their low eight bits; the 169th is refused.
    std::wstring loop = L"<Enabled>true</Enabled><SdtLoopData>300</SdtLoopData>";
    ASSERT_EQ(in.FromXml(Wrap(L"<BigTsSplit>" + loop + L"</BigTsSplit>"), L"PlpInputs"), KVAPI_OK);
    EXPECT_EQ(in.m_BigTsSplit.m_SdtLoopDataLength, 1);
    // 300 is 0x12C, and its low byte 0x2C is 44.
    EXPECT_EQ(+in.m_BigTsSplit.m_SdtLoopData[0], 44);
    std::wstring full = L"<Enabled>true</Enabled>";
    for (int i = 0; i < 168; i++)
        full += L"<SdtLoopData>" + std::to_wstring(i) + L"</SdtLoopData>";
    ASSERT_EQ(in.FromXml(Wrap(L"<BigTsSplit>" + full + L"</BigTsSplit>"), L"PlpInputs"), KVAPI_OK);
    EXPECT_EQ(in.m_BigTsSplit.m_SdtLoopDataLength, 168);
    full += L"<SdtLoopData>1</SdtLoopData>";
    EXPECT_EQ(in.FromXml(Wrap(L"<BigTsSplit>" + full + L"</BigTsSplit>"), L"PlpInputs"), KVAPI_E_XML_ELEM);
    // The refused byte must not push the length past the array's capacity, even though the read
    // failed.
    EXPECT_LE(in.m_BigTsSplit.m_SdtLoopDataLength, 168);

    // The PID list is counted first, then read in order; other elements are passed over.
    ASSERT_EQ(in.FromXml(Wrap(L"<FifoIdx>2</FifoIdx><BigTsSplit><Enabled>1</Enabled><Pids>5</Pids><Junk/>"
                              L"<Pids>6</Pids><TsId>9</TsId></BigTsSplit>"),
                         L"PlpInputs"),
              KVAPI_OK);
    EXPECT_EQ(in.m_BigTsSplit.m_Pids, std::vector<int32_t>({5, 6}));
    EXPECT_EQ(in.m_BigTsSplit.m_TsId, 9);
    // An element that is absent from an enabled split reads as -1.
    EXPECT_EQ(in.m_BigTsSplit.m_OnwId, -1);
}
