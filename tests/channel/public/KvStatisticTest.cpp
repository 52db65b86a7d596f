// The statistic record and its table: ids, value types and names, typed access and reset.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <set>

#include "KvStatistic.h"

using namespace Kvapi;

namespace {

TEST(KvStatisticTest, IdGivesTheRowsValueTypeAndNames)
{
    // The last row's type is given as a plain number. Structured statistics have value types from
    // 4 upwards, as the band test below checks.
    const struct { int32_t id; int32_t type; const char* shortName; } cases[] = {
        {3, KvStatistic::kInt, "BadPckCnt"},
        {517, KvStatistic::kBool, "SpectrumInv"},
        {267, KvStatistic::kDouble, "FreqShift"},
        {770, 6, "T2L1Data"},  // structured: no record until one is set
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const KvStatistic s(c.id);
        EXPECT_EQ(s.m_StatisticId, c.id);
        EXPECT_EQ(s.m_ValueType, c.type);
        EXPECT_EQ(s.m_Result, KVAPI_OK);
        const char* shortName = nullptr;
        const char* longName = nullptr;
        ASSERT_EQ(s.GetName(&shortName, &longName), KVAPI_OK);
        EXPECT_STREQ(shortName, c.shortName);
        const wchar_t* wideShort = nullptr;
        const wchar_t* wideLong = nullptr;
        ASSERT_EQ(s.GetName(&wideShort, &wideLong), KVAPI_OK);
        // Equal lengths are required first, so the loop over the narrow name cannot read past the
        // end of the wide one. Each wide character must be its narrow counterpart widened.
        ASSERT_EQ(std::wcslen(wideLong), std::strlen(longName));
        for (size_t i = 0; longName[i] != 0; i++)
            EXPECT_EQ(wideLong[i], wchar_t(longName[i]));
    }
}

TEST(KvStatisticTest, IdsWithoutARowGiveTheEmptyStatistic)
{
    // 4 has no row; 0 ends the table and is never found.
    for (int32_t id : {4, 0, 265, -1}) {
        SCOPED_TRACE(id);
        // Starting from a valid statistic shows that a failed SetId clears the earlier id and type
        // instead of leaving them in place.
        KvStatistic s(3);
        EXPECT_EQ(s.SetId(id), KVAPI_E_NOT_FOUND);
        EXPECT_EQ(s.m_StatisticId, 0);
        EXPECT_EQ(s.m_ValueType, KvStatistic::kNoValue);
        EXPECT_EQ(KvStatistic(id).m_ValueType, KvStatistic::kNoValue);
        const char* shortName = "kept";
        const char* longName = "kept";
        EXPECT_EQ(s.GetName(&shortName, &longName), KVAPI_E_INTERNAL);
        // GetName fails without touching the caller's pointer, so a preset name survives.
        EXPECT_STREQ(shortName, "kept");
    }
}

// The table's id bands and their value types, as the table's own description gives them.
TEST(KvStatisticTest, TableBandsHaveTheirValueTypes)
{
    std::set<int32_t> ids;
    // The scan runs beyond the known bands on both sides. An unexpected row falls into the last
    // branch and fails its limits of 768 and 785.
    for (int32_t id = -1; id < 1100; id++) {
        const int32_t type = KvStatistic::ValueTypeOf(id);
        if (type == KvStatistic::kNoValue)
            continue;
        ids.insert(id);
        SCOPED_TRACE(id);
        if (id >= 1 && id <= 34) {
            EXPECT_EQ(type, KvStatistic::kInt);
        } else if (id >= 256 && id <= 279) {
            const bool integer = (id >= 261 && id <= 263) || id == 266 ||
                                 (id >= 271 && id <= 273) || id == 276 || id == 277;
            EXPECT_EQ(type, integer ? KvStatistic::kInt : KvStatistic::kDouble);
        } else if (id >= 512 && id <= 519) {
            EXPECT_EQ(type, KvStatistic::kBool);
        } else {
            EXPECT_GE(id, 768);
            EXPECT_LE(id, 785);
            EXPECT_GE(type, 4);
            EXPECT_LE(type, 21);
        }
    }
    // The total follows from the bands: 34 - 5 = 29, 24 - 1 = 23, then 8 and 18, together 78. With
    // the six absent ids checked below, this leaves no room for another gap.
    EXPECT_EQ(ids.size(), 78u);
    for (int32_t missing : {4, 17, 18, 19, 20, 265})
        EXPECT_EQ(ids.count(missing), 0u) << missing;
}

TEST(KvStatisticTest, TypedAccessChecksTheValueType)
{
    KvStatistic s(3);
    EXPECT_EQ(s.SetValue(42), KVAPI_OK);
    // A double on an integer statistic: refused, remembered in the result, value kept.
    EXPECT_EQ(s.SetValue(1.5), KVAPI_E_INVALID_TYPE);
    double d = 7;
    EXPECT_EQ(s.GetValue(d), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(d, 7);
    int v = 0;
    // Reading returns the stored result, not the outcome of the read itself. The refused double
    // left KVAPI_E_INVALID_TYPE behind, so even a read of the right type reports it while still
    // delivering 42.
    EXPECT_EQ(s.GetValue(v), KVAPI_E_INVALID_TYPE);  // the stored result, with the value
    EXPECT_EQ(v, 42);
    s.m_Result = KVAPI_E_NOT_LOCKED;
    v = 0;
    EXPECT_EQ(s.GetValue(v), KVAPI_E_NOT_LOCKED);
    EXPECT_EQ(v, 42);

    s.m_IdXtra[1] = 5;
    // Copied before the reset, so that the later checks can tell whether FreeValue on the original
    // affects the copy.
    const KvStatistic copy = s;
    EXPECT_EQ(copy.m_IdXtra[1], 5);
    EXPECT_EQ(copy.m_Result, KVAPI_E_NOT_LOCKED);
    s.FreeValue();
    const KvStatistic fresh{};
    EXPECT_EQ(s.m_StatisticId, 0);
    EXPECT_EQ(s.m_ValueType, KvStatistic::kNoValue);
    EXPECT_EQ(s.m_Result, KVAPI_OK);
    EXPECT_EQ(s.m_IdXtra[1], -1);
    // Compared with a fresh object, so the test does not need to know what an empty value looks
    // like.
    EXPECT_EQ(s.m_Value.m_Double, fresh.m_Value.m_Double);
    EXPECT_EQ(copy.GetValue(v), KVAPI_E_NOT_LOCKED);  // the copy is its own

    KvStatistic flag(517);
    bool on = false;
    EXPECT_EQ(flag.SetValue(true), KVAPI_OK);
    EXPECT_EQ(flag.GetValue(on), KVAPI_OK);
    EXPECT_TRUE(on);
}

} // namespace
