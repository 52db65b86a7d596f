/*
 * Pins how attribute text turns into bool, int and double values and back. Each read starts from a
 * variable preset to a value the case does not expect, so a helper that leaves its output alone is
 * caught. The write checks fix the exact text, and the doubles are then read back from it.
 */
#include <gtest/gtest.h>

#include "Xml/XmlDocument.h"
#include "Xml/XmlValues.h"

using namespace Kvapi;

TEST(XmlValuesTest, ReadBoolInt)
{
    const XmlDocument doc;
    const struct
    {
        const wchar_t* text;
        bool value;
    } bools[] = {{L"false", false}, {L"0", false}, {L"true", true}, {L"1", true},
                 {L"False", true},  {L"", true},   {L" false", true}};
    for (const auto& b : bools) {
        bool value = !b.value;
        XmlReadBool(doc, b.text, value);
        EXPECT_EQ(value, b.value) << testing::PrintToString(std::wstring(b.text));
    }
    const struct
    {
        const wchar_t* text;
        int value;
    } ints[] = {{L"12abc", 12}, {L"abc", 0}, {L" -34", -34}, {L"+5", 5}, {L"", 0},
                 {L"2147483647", 2147483647}, {L"2147483648", 2147483647}, {L"99999999999999999999", 2147483647},
                 {L"-2147483648", -2147483647 - 1}, {L"-4294967297", -2147483647 - 1}};
    // Reading stops at the first character that is not part of the number, and values beyond the
    // int range stop at its ends: -4294967297 gives -2147483648, not the -1 that wrapping to 32
    // bits would give.
    for (const auto& i : ints) {
        int value = 99;
        XmlReadInt(doc, i.text, value);
        EXPECT_EQ(value, i.value) << testing::PrintToString(std::wstring(i.text));
    }
}

TEST(XmlValuesTest, WriteThenRead)
{
    const XmlDocument doc;
    EXPECT_EQ(XmlWriteInt(doc, -5), L"-5");
    EXPECT_EQ(XmlWriteBool(doc, false), L"false");
    EXPECT_EQ(XmlWriteBool(doc, true), L"true");
    const struct
    {
        double value;
        const wchar_t* text;
    } doubles[] = {{0.1, L"0.1"},       {1000000, L"1e+06"}, {3.14159265, L"3.14159"}, {1.5e-7, L"1.5e-07"},
                   {123456, L"123456"}, {0.0001, L"0.0001"}, {-2.5, L"-2.5"},          {0, L"0"}};
    for (const auto& d : doubles) {
        const std::wstring text = XmlWriteDouble(doc, d.value);
        EXPECT_EQ(text, d.text);
        double back = -1;
        XmlReadDouble(doc, text, back);
        // Six significant digits survive: 3.14159265 comes back 0.00000265 off, within the allowed
        // 0.00000314. For 0 the tolerance is 0, so it must match exactly.
        EXPECT_NEAR(back, d.value, std::abs(d.value) * 1e-6);
    }
    double value = 7;
    XmlReadDouble(doc, L"2.5e3xyz", value);
    EXPECT_EQ(value, 2500);
    XmlReadDouble(doc, L"none", value);
    EXPECT_EQ(value, 0);
}
