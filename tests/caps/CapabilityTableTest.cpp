/*
 * Checks the 256-bit capability set and the table that gives its bits their names. The first tests
 * treat the set as four signed 64-bit words, where bit 63 of a word makes it negative, and cover
 * building, combining, searching, ordering and printing. The table tests then go from index to
 * name and back, and from a top-level index to the set it implies. They compare against a separate
 * list of names, and pre-fill outputs to show what a failed call does to them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "Caps/CapabilityTable.h"
#include "NameLists.h"
#include "support/CapsOf.h"

using namespace Kvapi;
using kvtest::CapsOf;
using kvtest::CapsRange;

TEST(KvCapsTest, FromIndexSetsOneBitAndAbsorbsOutOfRange)
{
    EXPECT_EQ(KvCaps::FromIndex(0).GetWord(0), 1);
    EXPECT_EQ(KvCaps::FromIndex(63).GetWord(0), INT64_MIN);
    EXPECT_EQ(KvCaps::FromIndex(64).GetWord(1), 1);
    // 200 is 3 * 64 + 8, hence bit 8 of word 3.
    EXPECT_EQ(KvCaps::FromIndex(200).GetWord(3), int64_t(1) << 8);
    EXPECT_EQ(KvCaps::FromIndex(255).GetWord(3), INT64_MIN);
    EXPECT_TRUE(KvCaps::FromIndex(256).IsEmpty());
    EXPECT_TRUE(KvCaps::FromIndex(-1).IsEmpty());
    EXPECT_EQ(KvCaps::FromIndex(7).GetWord(4), 0);
}

TEST(KvCapsTest, SetAlgebra)
{
    const KvCaps a = CapsOf({1, 64, 130, 255});
    const KvCaps b = CapsOf({1, 130, 200});
    EXPECT_EQ(KvCaps::And(a, b), CapsOf({1, 130}));
    EXPECT_EQ(KvCaps::Or(a, b), CapsOf({1, 64, 130, 200, 255}));
    KvCaps c = a;
    c.AndAssign(b);
    EXPECT_TRUE(KvCaps::Equals(c, CapsOf({1, 130})));
    c.OrAssign(CapsOf({3}));
    EXPECT_TRUE(KvCaps::Equals(c, CapsOf({1, 3, 130})));
    EXPECT_TRUE(KvCaps::NotEquals(a, b));
    EXPECT_FALSE(KvCaps::NotEquals(a, a));

    // The complement covers the unnamed top bits too.
    const KvCaps notA = a.Not();
    EXPECT_TRUE(KvCaps::And(notA, a).IsEmpty());
    // 240 lies above the 230 indexes of the name table but is still a real bit of the set.
    EXPECT_TRUE(KvCaps::And(notA, KvCaps::FromIndex(240)).IsNotEmpty());
    EXPECT_EQ(KvCaps::Or(notA, a), KvCaps::FromWords(-1, -1, -1, -1));
    c.Clear();
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_FALSE(c.IsNotEmpty());
}

TEST(KvCapsTest, FirstIndexScansTheWholeSet)
{
    EXPECT_EQ(KvCaps{}.FirstIndex(), -1);
    EXPECT_EQ(CapsOf({64, 200}).FirstIndex(), 64);
    EXPECT_EQ(CapsOf({255}).FirstIndex(), 255);
    EXPECT_EQ(CapsOf({0, 255}).FirstIndex(), 0);
}

TEST(KvCapsTest, OrderComparesWordsSignedFromTheTop)
{
    // Words are compared from 3 down to 0 as signed numbers, so this is not an order by index. Bit
    // 255 makes word 3 negative and sorts below bit 0, and bit 63 does the same within word 0. Bit
    // 192 makes word 3 equal to 1 and beats bit 191, which leaves it at 0.
    const struct { KvCaps a, b; bool less; } cases[] = {
        {CapsOf({255}), CapsOf({0}), true},   // word 3 negative
        {CapsOf({0}), CapsOf({255}), false},
        {CapsOf({0}), CapsOf({1}), true},
        {CapsOf({63}), CapsOf({0}), true},    // word 0 decides, signed
        {CapsOf({192}), CapsOf({191}), false},
        {CapsOf({5}), CapsOf({5}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.FirstIndex());
        EXPECT_EQ(KvCaps::Less(c.a, c.b), c.less);
        EXPECT_EQ(KvCaps::Greater(c.b, c.a), c.less);
    }
}

TEST(KvCapsTest, ToStringNamesNamedBitsOnly)
{
    EXPECT_EQ(CapsOf({87, 95}).ToString(), "ASI\nIP");
    EXPECT_EQ(CapsOf({230}).ToString(), "");
    EXPECT_EQ(KvCaps{}.ToString(), "");
    // Bits 48 and 240 have no name and leave no blank line behind. Names appear in index order
    // without the CAP_ prefix.
    EXPECT_EQ(CapsOf({48, 53, 229, 240}).ToString(), "INPUT\nENC_MP2V");
}

TEST(CapabilityTableTest, EveryListedNameMapsToItsIndexAndBack)
{
    const CapabilityNameMap& map = GetCapabilityNameMap();
    const auto& names = CapabilityNames();
    // 198 names for 230 indexes leave gaps, which the loop below expects to be refused.
    ASSERT_EQ(names.size(), 198u);
    EXPECT_EQ(map.MapSize(), names.size());
    EXPECT_EQ(&map, &GetCapabilityNameMap());
    EXPECT_EQ(CapabilityNameMap::Count(), 230);

    for (int i = 0; i < CapabilityCount; ++i) {
        SCOPED_TRACE(i);
        char buffer[40];
        const auto it = names.find(i);
        if (it == names.end()) {
            // Shows that a refused call empties the buffer rather than leaving old text in it.
            std::strcpy(buffer, "x");
            EXPECT_EQ(GetCapabilityName(map, i, buffer, sizeof buffer), KVAPI_E_INVALID_ARG);
            EXPECT_STREQ(buffer, "");
            EXPECT_EQ(map.Row(i).m_Name, nullptr);
            continue;
        }
        ASSERT_EQ(GetCapabilityName(map, i, buffer, sizeof buffer), KVAPI_OK);
        EXPECT_EQ(buffer, "CAP_" + it->second);
        int index = 0;
        EXPECT_EQ(CapabilityNameToIndex(map, it->second.c_str(), &index), KVAPI_OK);
        EXPECT_EQ(index, i);
    }
}

TEST(CapabilityTableTest, NameBufferBounds)
{
    const CapabilityNameMap& map = GetCapabilityNameMap();
    char buffer[32];
    // CAP_ASI has seven characters and needs an eighth byte for the terminator. With seven bytes
    // the result is an empty string, not a shortened name.
    EXPECT_EQ(GetCapabilityName(map, 87, buffer, 8), KVAPI_OK);
    EXPECT_STREQ(buffer, "CAP_ASI");
    EXPECT_EQ(GetCapabilityName(map, 87, buffer, 7), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(GetCapabilityName(map, 229, buffer, sizeof buffer), KVAPI_OK);
    EXPECT_STREQ(buffer, "CAP_ENC_MP2V");
    // 230 and -1 are out of range, while the others are gaps between named indexes.
    for (int bad : {230, -1, 0, 27, 48, 49, 161, 203}) {
        std::strcpy(buffer, "x");
        EXPECT_EQ(GetCapabilityName(map, bad, buffer, sizeof buffer), KVAPI_E_INVALID_ARG) << bad;
        EXPECT_STREQ(buffer, "");
    }
}

TEST(CapabilityTableTest, NameLookupIsExact)
{
    const CapabilityNameMap& map = GetCapabilityNameMap();
    // Lookup takes the bare name, so the CAP_ form that GetCapabilityName writes must lose its
    // prefix first. Starting from 7 proves that a miss stores -1.
    for (const char* name : {"CAP_ASI", "asi", "Asi", "ASI ", "", "NOPE"}) {
        int index = 7;
        EXPECT_EQ(CapabilityNameToIndex(map, name, &index), KVAPI_E_INVALID_ARG) << name;
        EXPECT_EQ(index, -1);
    }
    int index = 7;
    EXPECT_EQ(CapabilityNameToIndex(map, nullptr, &index), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(CapabilityNameToIndex(map, "ASI", &index), KVAPI_OK);
    EXPECT_EQ(index, 87);
}

TEST(CapabilityTableTest, ImpliedSetsOfTopLevelRows)
{
    const CapabilityNameMap& map = GetCapabilityNameMap();
    // Rows 53 to 57 include their own bit in the set, whereas 84 and the later ones list just
    // their sub-modes. 55 and 57 share 59 to 62. A top-level row not listed here succeeds with an
    // empty set.
    const std::map<int, KvCaps> implied = {
        {53, CapsOf({53, 58})},
        {54, CapsOf({54})},
        {55, CapsOf({55, 59, 60, 61, 62})},
        {56, CapsOf({56})},
        {57, CapsOf({57, 59, 60, 61, 62})},
        {84, CapsRange(103, 108)},
        {85, CapsRange(109, 114)},
        {86, CapsRange(115, 119)},
        {93, CapsRange(120, 140)},
        {100, CapsOf({141, 142})},
        {102, CapsOf({143, 144})},
    };
    const auto& names = CapabilityNames();
    // Runs one step past both ends, so out-of-range indexes are tried as well.
    for (int i = -1; i <= CapabilityCount; ++i) {
        SCOPED_TRACE(i);
        const bool named = names.count(i) != 0;
        // These are the indexes that other rows imply. They have names but imply nothing
        // themselves, so asking for their set is an error.
        const bool subMode = (i >= 58 && i <= 62) || (i >= 103 && i <= 144);
        KvCaps out = CapsOf({1});
        if (!named || subMode) {
            EXPECT_EQ(GetImpliedCaps(map, i, &out), KVAPI_E_INVALID_ARG);
            EXPECT_EQ(out, CapsOf({1}));  // untouched
            continue;
        }
        ASSERT_EQ(GetImpliedCaps(map, i, &out), KVAPI_OK);
        const auto it = implied.find(i);
        EXPECT_EQ(out, it == implied.end() ? KvCaps{} : it->second);
        EXPECT_TRUE(map.Row(i).m_TopLevel);
    }
    // 58 has a name but is a sub-mode, and 0 has no name; neither counts as top level.
    EXPECT_FALSE(map.Row(58).m_TopLevel);
    EXPECT_FALSE(map.Row(0).m_TopLevel);
}
