// Parameter-service XML bodies: value attributes, counted lists and descriptors, written
// and read back, and the malformed forms that must be refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Demod/ParSvcBodies.h"

namespace Svc = Kvapi::Service;

namespace {

// Catches the service exception only. The tests of the unsigned reader rely on this split, since
// they catch the standard library's exceptions themselves.
int32_t BodyCodeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Svc::Exc& e) {
        return e.m_Code;
    }
    return -1000;
}

// Wraps bare attributes in a closed ParVal element, so a case needs to state only its attributes.
Svc::ParValue ReadVal(const std::wstring& attributes)
{
    return Svc::ReadParValue(L"<ParVal " + attributes + L"/>", L"ParVal", false);
}

} // namespace

// Writes a value of each kind, checks the start of the text, and reads the text back to the same
// kind.
TEST(ParSvcBodiesTest, ValueAttributesInEachKind)
{
    // A double is written with six significant digits, so 3.14159265 goes out as 3.14159 and comes
    // back as 3.141590, not as the original value. The expected text of the last case stops after
    // the letter a, because the byte after it is written as a sign-extended wide character.
    const struct
    {
        Svc::ParValue value;
        const wchar_t* written; // attributes after the tag
        const char* readBack;   // ToString of the value read back
    } cases[] = {
        {Svc::ParValue(), L"VT=\"0\"", "???"},
        {Svc::ParValue(3.14159265), L"VT=\"1\" VV=\"3.14159\"", "3.141590"},
        {Svc::ParValue(-5), L"VT=\"2\" VV=\"-5\"", "-5"},
        {Svc::ParValue(std::numeric_limits<uint64_t>::max()), L"VT=\"3\" VV=\"18446744073709551615\"",
         "18446744073709551615"},
        {Svc::ParValue(true), L"VT=\"4\" VV=\"true\"", "1"},
        {Svc::ParValue(std::string("a\xE9")), L"VT=\"5\" VV=\"a", "a\xE9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.readBack);
        const std::wstring text = Svc::WriteParValue(L"ParVal", c.value);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. What follows the listed attributes is left open.
        EXPECT_EQ(text.rfind(std::wstring(L"<ParVal ") + c.written, 0), 0u) << std::string(text.begin(), text.end());
        const Svc::ParValue back = Svc::ReadParValue(text, L"ParVal", false);
        EXPECT_EQ(back.GetType(), c.value.GetType());
        EXPECT_EQ(back.ToString(), c.readBack);
    }
    // A narrow byte is written sign-extended.
    const std::wstring text = Svc::WriteParValue(L"P", Svc::ParValue(std::string("\xE9")));
    // With a signed char the byte 0xE9 is -23, and widening keeps that value instead of giving
    // U+00E9. The reader narrows it again, which is how the last case above gets its byte back.
    EXPECT_NE(text.find(static_cast<wchar_t>(-23)), std::wstring::npos);
    Svc::ParValue odd(1);
    odd.m_Type = 6;
    // Kinds outside 0 to 5 are refused on writing with code 19, on both sides of the range. On
    // reading, a kind outside the range gives 16.
    EXPECT_EQ(BodyCodeOf([&] { Svc::WriteParValue(L"P", odd); }), 19);
    odd.m_Type = -1;
    EXPECT_EQ(BodyCodeOf([&] { Svc::WriteParValue(L"P", odd); }), 19);
}

// Fixes how loosely each kind is parsed. Integers and doubles take what they can, bools accept
// just two spellings of each value, and unsigned values follow std::stoull.
TEST(ParSvcBodiesTest, ValueReadingNotationsAndRefusals)
{
    // Both the kind and an int value take their base from the prefix, so 0x2 is kind 2 and 010 is
    // octal 8.
    EXPECT_EQ(ReadVal(L"VT=\"0x2\" VV=\"010\"").GetInt(), 8);
    // Parsing stops at the first character that does not fit: 12abc gives 12, and a double with no
    // digits gives 0 without an error.
    EXPECT_EQ(ReadVal(L"VT=\"2\" VV=\"12abc\"").GetInt(), 12);
    EXPECT_EQ(ReadVal(L"VT=\"1\" VV=\"x\"").GetDouble(), 0.0);
    // Kind 0 carries no data, so a value attribute beside it is ignored.
    EXPECT_EQ(ReadVal(L"VT=\"0\" VV=\"9\"").m_Data.size(), 0u);
    EXPECT_TRUE(ReadVal(L"VT=\"4\" VV=\"TRUE\"").GetBool());
    EXPECT_FALSE(ReadVal(L"VT=\"4\" VV=\"FALSE\"").GetBool());
    // A string may lack its value attribute and is then empty. An int without one is refused, as
    // the last case of the table shows.
    EXPECT_EQ(ReadVal(L"VT=\"5\"").GetString(), "");
    // std::stoull negates in unsigned arithmetic, so -1 wraps to the largest 64-bit value and is
    // not refused.
    EXPECT_EQ(ReadVal(L"VT=\"3\" VV=\"-1\"").GetUInt64(), std::numeric_limits<uint64_t>::max());

    const struct
    {
        const char* name;
        const wchar_t* attributes;
    } refused[] = {
        {"bool capitalised", L"VT=\"4\" VV=\"True\""},
        {"bool digit", L"VT=\"4\" VV=\"1\""},
        {"no VT", L"VV=\"1\""},
        {"kind above 5", L"VT=\"6\" VV=\"1\""},
        {"negative kind", L"VT=\"-1\" VV=\"1\""},
        {"no VV", L"VT=\"2\""},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(BodyCodeOf([&] { ReadVal(r.attributes); }), 16);
    }
    EXPECT_EQ(BodyCodeOf([] { Svc::ReadParValue(L"<Other VT=\"0\"/>", L"ParVal", false); }), 16);
    // The unsigned reader's own exceptions pass through.
    try {
        // This number is 2^64, one more than the largest value that fits, so the conversion
        // reports a range error. The what() text compared below is the one libstdc++ gives.
        ReadVal(L"VT=\"3\" VV=\"18446744073709551616\"");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoull");
    }
    try {
        ReadVal(L"VT=\"3\" VV=\"x\"");
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "stoull");
    }
}

// Covers the counted lists in both directions: first what was written reads back, then how the
// count and the entries are weighed against each other.
TEST(ParSvcBodiesTest, CountedListsRoundTripAndTheirCounts)
{
    const std::vector<Svc::ParIdVal> ids = {{3, Svc::ParValue(7)}, {9, Svc::ParValue("x")}, {-1, Svc::ParValue()}};
    const std::vector<Svc::ParIdVal> idsBack = Svc::ReadParIdValList(Svc::WriteParIdValList(L"ParIdVals", ids), L"ParIdVals");
    // The size check is fatal, since the lines after it index into the list.
    ASSERT_EQ(idsBack.size(), 3u);
    EXPECT_EQ(idsBack[1].m_ParId, 9);
    EXPECT_EQ(idsBack[1].m_Value.GetString(), "x");
    EXPECT_EQ(idsBack[2].m_Value.GetType(), 0);
    const std::vector<Svc::ParStrVal> strs = {{"Gain", Svc::ParValue(1.5)}};
    const auto strsBack = Svc::ReadParStrValList(Svc::WriteParStrValList(L"L", strs), L"L");
    ASSERT_EQ(strsBack.size(), 1u);
    EXPECT_EQ(strsBack[0].m_Str, "Gain");
    EXPECT_EQ(strsBack[0].m_Value.GetDouble(), 1.5);
    // The integer and string lists are read back by the same readers the simple replies use, so
    // writer and reader must agree on the element form.
    EXPECT_EQ(Svc::ReadIntList(Svc::WriteIntList(L"ParIds", {1, -2, 3}), L"ParIds"), (std::vector<int32_t>{1, -2, 3}));
    EXPECT_EQ(Svc::ReadStringList(Svc::WriteStringList(L"G", {"a", "b"}), L"G"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Svc::ReadValInt64(Svc::WriteValInt64(L"S", -5'000'000'000), L"S"), -5'000'000'000);

    // Entries among other elements, the count against the entries.
    const std::wstring mixed = L"<L Cnt=\"2\"><X/><ParIdVal ParId=\"1\" VT=\"0\"/><Y/><ParIdVal ParId=\"2\" VT=\"0\"/></L>";
    // The count refers to matching entries, not to child elements: two ParIdVal entries stand
    // among four children, and the second is still found behind Y.
    const auto read = Svc::ReadParIdValList(mixed, L"L");
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].m_ParId, 2);
    // The entry here has neither id nor kind, but a count of zero means it is not examined.
    EXPECT_TRUE(Svc::ReadParIdValList(L"<L Cnt=\"0\"><ParIdVal/></L>", L"L").empty());
    // The count also sets the upper limit: one of the two entries is returned and the other is
    // left unread without an error.
    EXPECT_EQ(Svc::ReadParIdValList(L"<L Cnt=\"1\"><ParIdVal ParId=\"1\" VT=\"0\"/><ParIdVal ParId=\"2\" VT=\"0\"/></L>", L"L").size(), 1u);
    // Promising more entries than there are is refused, as are an entry without its string and a
    // list without a count.
    EXPECT_EQ(BodyCodeOf([] { Svc::ReadParIdValList(L"<L Cnt=\"3\"><ParIdVal ParId=\"1\" VT=\"0\"/><ParIdVal ParId=\"2\" VT=\"0\"/></L>", L"L"); }), 16);
    EXPECT_EQ(BodyCodeOf([] { Svc::ReadParStrValList(L"<L Cnt=\"1\"><ParStrVal VT=\"0\"/></L>", L"L"); }), 16);
    EXPECT_EQ(BodyCodeOf([] { Svc::ReadParIdValList(L"<L><ParIdVal ParId=\"1\" VT=\"0\"/></L>", L"L"); }), 16);
}

// Writes two descriptors, one with limits and enumerated values and one with neither, and reads
// them back. The refused texts after that differ from a readable descriptor in one respect each.
TEST(ParSvcBodiesTest, DescriptorsWithTheirLimitsAndEnumeratedValues)
{
    Svc::ParDesc d;
    d.m_ParId = 12;
    d.m_Name = "Bandwidth";
    d.m_ValueType = 2;
    d.m_W = true;
    d.m_Min = Svc::ParValue(5);
    d.m_Max = Svc::ParValue(8);
    d.m_Def = Svc::ParValue(8);
    // The second enumerated value has an empty text and must still read back. An empty descriptor
    // name is refused.
    d.m_EValDescs = {{5, "5 MHz"}, {8, ""}};
    // The second descriptor is initialised by position, so its values follow the declaration order
    // of the fields. Its limits have no kind and come back as kind 0.
    const std::wstring text = Svc::WriteParDescList(L"ParDescs", {d, Svc::ParDesc{13, "X", "d", {}, {}, {}, {}, 0, false}});
    // Pins the order of the attributes as well as their values. The count of enumerated values is
    // an attribute, and each limit has its own pair of kind and value.
    EXPECT_NE(text.find(L"ParId=\"12\" Name=\"Bandwidth\" Desc=\"\" VT=\"2\" W=\"true\" ECount=\"2\" MinVT=\"2\" MinVV=\"5\" MaxVT=\"2\" MaxVV=\"8\" DefVT=\"2\" DefVV=\"8\""),
              std::wstring::npos);
    const auto back = Svc::ReadParDescList(text, L"ParDescs");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].m_Name, "Bandwidth");
    EXPECT_TRUE(back[0].m_W);
    EXPECT_EQ(back[0].m_Max.GetInt(), 8);
    ASSERT_EQ(back[0].m_EValDescs.size(), 2u);
    EXPECT_EQ(back[0].m_EValDescs[0].m_Idf, "5 MHz");
    EXPECT_EQ(back[0].m_EValDescs[1].m_IntVal, 8);
    EXPECT_EQ(back[1].m_ParId, 13);
    EXPECT_EQ(back[1].m_Min.GetType(), 0);
    // An empty list is still written as an element with a count of 0, not as empty text.
    EXPECT_EQ(Svc::WriteParDescList(L"ParDescs", {}).find(L"<ParDescs Cnt=\"0\"/>"), 0u);

    // Head and tail hold the attributes that stay the same, leaving name and count for each case
    // to fill in. Neither contains a description, which may be missing and then reads as empty.
    const std::wstring head = L"<D Cnt=\"1\"><ParDesc ParId=\"1\" ";
    const std::wstring tail = L" VT=\"2\" W=\"false\" MinVT=\"0\" MaxVT=\"0\" DefVT=\"0\"";
    const auto noDesc = Svc::ReadParDescList(head + L"Name=\"n\" ECount=\"1\"" + tail + L"><EValDesc IntVal=\"010\"/></ParDesc></D>", L"D");
    EXPECT_EQ(noDesc.at(0).m_Desc, "");
    EXPECT_EQ(noDesc.at(0).m_EValDescs.at(0).m_IntVal, 10); // decimal
    // The count of enumerated values is required even when it would be 0, and so are the kinds of
    // the three limits. The W flag follows the spelling rule of bool values, so a digit is not
    // accepted.
    const struct
    {
        const char* name;
        std::wstring text;
    } refused[] = {
        {"empty name", head + L"Name=\"\" ECount=\"0\"" + tail + L"/></D>"},
        {"fewer enumerated values", head + L"Name=\"n\" ECount=\"2\"" + tail + L"><EValDesc IntVal=\"1\"/></ParDesc></D>"},
        {"no ECount", head + L"Name=\"n\"" + tail + L"/></D>"},
        {"W not a bool", L"<D Cnt=\"1\"><ParDesc ParId=\"1\" Name=\"n\" ECount=\"0\" VT=\"2\" W=\"1\" MinVT=\"0\" MaxVT=\"0\" DefVT=\"0\"/></D>"},
        {"no limits", L"<D Cnt=\"1\"><ParDesc ParId=\"1\" Name=\"n\" ECount=\"0\" VT=\"2\" W=\"true\"/></D>"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(BodyCodeOf([&] { Svc::ReadParDescList(r.text, L"D"); }), 16);
    }
}
