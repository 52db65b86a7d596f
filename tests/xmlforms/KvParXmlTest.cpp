/*
 * Checks the XML form of a single KvPar and of arrays of them. Single parameters are written,
 * compared with the exact text and read back into an object that held something else. The reader
 * tests reuse one object, so several expectations depend on the order of the calls. The array
 * tests cover both ways of receiving the result: a null pointer asks for a new array, while a
 * non-null one offers the caller's own room with its size in count.
 */
#include <gtest/gtest.h>

#include "KvPar.h"
#include "XmlFormsTestUtil.h"

using namespace Kvapi;
using namespace Kvapi::XmlFormsTest;

namespace {

// Sets only the first extra index; the others keep their start value of -1, which the expected
// text relies on.
KvPar KvParWith(int id, KVAPI_RESULT result, int xid0)
{
    KvPar p(id);
    p.m_KvapiResult = result;
    p.m_IdXtra[0] = xid0;
    return p;
}

} // namespace

TEST(KvParXmlTest, OneElementPerValueType)
{
    KvPar b = KvParWith(7, KVAPI_E_NOT_SUPPORTED, 2);
    ASSERT_EQ(b.SetValue(true), KVAPI_OK);
    KvPar i = KvParWith(2, 0, -1);
    ASSERT_EQ(i.SetValue(-1), KVAPI_OK);
    KvPar d;
    // The fields are set directly, without SetValue, so the type and the value must be set
    // together for the writer to find the right member.
    d.m_ParId = 0, d.m_ValueType = KvPar::kDouble, d.m_ValueDouble = 0.1234567;
    KvPar big = d;
    big.m_ValueDouble = 1234567.0;
    KvPar none = KvParWith(0, 0, 5);
    none.m_ParId = 3;  // an id with no value type
    const struct { const KvPar* m_Par; const wchar_t* m_Value; } cases[] = {
        {&b, L" vt=\"1\" bl=\"1\""},
        {&i, L" vt=\"3\" int=\"-1\""},
        {&d, L" vt=\"2\" dbl=\"0.123457\""},
        {&big, L" vt=\"2\" dbl=\"1.23457e+06\""},
        {&none, L" vt=\"0\""},
    };
    for (const auto& c : cases) {
        const KvPar& p = *c.m_Par;
        std::wstring text;
        ASSERT_EQ(p.ToXml(text), KVAPI_OK);
        const std::wstring want = L"<kvpar res=\"" + std::to_wstring(p.m_KvapiResult) + L"\" pid=\"" +
                                  std::to_wstring(p.m_ParId) + L"\" xid0=\"" + std::to_wstring(p.m_IdXtra[0]) +
                                  L"\" xid1=\"-1\" xid2=\"-1\" xid3=\"-1\"" + c.m_Value + L"/>\r\n";
        EXPECT_EQ(Narrow(text), Narrow(want));
        ExpectWellFormed(text);
        // A different parameter with a value of its own, so a field the reader forgets to set
        // shows up as a difference.
        KvPar back(5);
        ASSERT_EQ(back.SetValue(99), KVAPI_OK);
        ASSERT_EQ(back.FromXml(text), KVAPI_OK) << Narrow(text);
        EXPECT_EQ(back.m_KvapiResult, p.m_KvapiResult);
        EXPECT_EQ(back.m_ParId, p.m_ParId);
        EXPECT_EQ(back.m_IdXtra[0], p.m_IdXtra[0]);
        EXPECT_EQ(back.m_ValueType, p.m_ValueType);
        // Six significant digits are written: 1234567 becomes 1.23457e+06 and returns as 1234570.
        // The other types compare the raw bits, so for the parameter without a value the old 99
        // must be gone too.
        if (p.m_ValueType == KvPar::kDouble)
            EXPECT_EQ(back.m_ValueDouble, p.m_ValueDouble > 1 ? 1234570.0 : 0.123457);
        else
            EXPECT_EQ(back.m_ValueBits, p.m_ValueBits);
    }
    KvPar odd;
    odd.m_ValueType = 9;
    std::wstring text = L"kept";
    EXPECT_EQ(odd.ToXml(text), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(text, L"kept");
}

TEST(KvParXmlTest, ReaderErrors)
{
    const std::wstring head = L"<kvpar res=\"1\" pid=\"7\" xid0=\"2\" xid1=\"3\" xid2=\"4\" xid3=\"5\"";
    KvPar p;
    EXPECT_EQ(p.FromXml(head + L" vt=\"1\" bl=\"true\"/>"), KVAPI_OK);
    EXPECT_FALSE(p.m_ValueBool);  // not a number
    EXPECT_EQ(p.FromXml(head + L" vt=\"1\" bl=\"-3\"/>"), KVAPI_OK);
    EXPECT_TRUE(p.m_ValueBool);
    EXPECT_EQ(p.FromXml(head + L" vt=\"3\" int=\"42abc\"/>"), KVAPI_OK);
    EXPECT_EQ(p.m_ValueInt, 42);
    // The type is stored before it is judged, so the refused 7 can be seen in the object
    // afterwards.
    EXPECT_EQ(p.FromXml(head + L" vt=\"7\" int=\"1\"/>"), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(p.m_ValueType, 7);
    EXPECT_EQ(p.FromXml(head + L" vt=\"2\"/>"), KVAPI_E_INTERNAL);
    EXPECT_EQ(p.FromXml(head + L" vt=\"3\" int=\"\"/>"), KVAPI_E_INTERNAL);
    EXPECT_EQ(p.m_ParId, 7);  // what was read stays
    EXPECT_EQ(p.m_IdXtra[3], 5);
    EXPECT_EQ(p.FromXml(L"<kvpar pid=\"7\" xid0=\"2\" xid1=\"3\" xid2=\"4\" xid3=\"5\" vt=\"0\"/>"), KVAPI_E_INTERNAL);
    // With res missing, the first attribute asked for, the read ends before pid, and the 7 left by
    // the earlier reads has been reset to the start value.
    EXPECT_EQ(p.m_ParId, 0);
    EXPECT_EQ(p.m_ValueType, 0);
    EXPECT_EQ(p.FromXml(L"<kvpar res=\"1\" pid=\"7\" xid0=\"2\" xid2=\"4\" xid3=\"5\" vt=\"0\"/>"), KVAPI_E_INTERNAL);
    EXPECT_EQ(p.m_IdXtra[0], 2);
    EXPECT_EQ(p.m_IdXtra[1], -1);
    // Attributes are read in a fixed order and the first missing one ends the read. The text does
    // have xid2="4", but xid1 comes before it, so index 2 keeps its -1.
    EXPECT_EQ(p.m_IdXtra[2], -1);
    EXPECT_EQ(p.FromXml(L"<kvparx res=\"1\"/>"), KVAPI_E_INTERNAL);
    EXPECT_EQ(p.FromXml(L""), KVAPI_E_INTERNAL);
}

TEST(KvParXmlTest, Arrays)
{
    KvPar three[3] = {KvPar(1), KvPar(7), KvPar(4)};
    ASSERT_EQ(three[0].SetValue(4), KVAPI_OK);
    ASSERT_EQ(three[1].SetValue(true), KVAPI_OK);
    ASSERT_EQ(three[2].SetValue(96), KVAPI_OK);
    std::wstring text = L"old";
    ASSERT_EQ(KvParsToXml(three, 3, text), KVAPI_OK);
    ExpectWellFormed(text);
    std::wstring one;
    ASSERT_EQ(three[1].ToXml(one), KVAPI_OK);
    EXPECT_NE(text.find(one), std::wstring::npos);

    std::wstring empty = L"old";
    EXPECT_EQ(KvParsToXml(three, 0, empty), KVAPI_OK);
    EXPECT_TRUE(empty.empty());
    // Changed only after text was produced; the reads below still use the good text of all three.
    three[1].m_ValueType = 9;
    std::wstring failed = L"old";
    EXPECT_EQ(KvParsToXml(three, 3, failed), KVAPI_E_INVALID_TYPE);
    // Unlike ToXml of a single parameter, which leaves the text alone on failure, the array writer
    // clears it.
    EXPECT_TRUE(failed.empty());

    // the library's array
    KvPar* made = nullptr;
    // With a null pointer the incoming count is no limit; it is overwritten with the number of
    // elements read.
    int count = 99;
    ASSERT_EQ(KvParsFromXml(text, made, count), KVAPI_OK);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(made[0].m_ValueInt, 4);
    EXPECT_TRUE(made[1].m_ValueBool);
    EXPECT_EQ(made[2].m_ParId, 4);
    EXPECT_EQ(made[2].m_ValueInt, 96);
    // The array made for the caller belongs to the caller and is released with delete[].
    delete[] made;

    // the caller's array: too small, then big enough
    KvPar room[4];
    KvPar* mine = room;
    count = 2;
    EXPECT_EQ(KvParsFromXml(text, mine, count), KVAPI_E_BUF_TOO_SMALL);
    // The needed size is not reported: count keeps the caller's 2 although the text holds three
    // elements.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(mine, room);
    count = 4;
    ASSERT_EQ(KvParsFromXml(text, mine, count), KVAPI_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(room[2].m_ValueInt, 96);

    // an error in the second element
    const std::wstring broken = L"<kvpar res=\"0\" pid=\"1\" xid0=\"-1\" xid1=\"-1\" xid2=\"-1\" xid3=\"-1\" vt=\"3\" int=\"2\"/>"
                                L"<kvpar res=\"0\" pid=\"1\" vt=\"3\" int=\"2\"/>";
    // The second element lacks xid0. In this mode nothing is handed over on failure, so there is
    // nothing to release, while the caller's own array keeps its pointer and only count drops to
    // 0.
    made = nullptr;
    count = 5;
    EXPECT_EQ(KvParsFromXml(broken, made, count), KVAPI_E_INTERNAL);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(made, nullptr);
    KvPar two[2];
    mine = two;
    count = 2;
    EXPECT_EQ(KvParsFromXml(broken, mine, count), KVAPI_E_INTERNAL);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(mine, two);
    EXPECT_EQ(two[0].m_ValueInt, 2);  // read before the failure

    made = nullptr;
    count = 3;
    ASSERT_EQ(KvParsFromXml(L"<other/>", made, count), KVAPI_OK);
    EXPECT_EQ(count, 0);
    EXPECT_NE(made, nullptr);  // an empty array of the caller's to release
    delete[] made;
}
