/*
 * Checks a parameter object whose id selects a name, a description and a value type from a fixed
 * table. The tests go through lookup by id, reset on a new id, typed reads and writes, and
 * copying. ExpectDefaultKvPar states the empty state that an unknown id, a failed SetId and Clear
 * must all end in. The value fields share storage, which several tests use to look at the raw bits
 * behind a typed value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KvPar.h"

using namespace Kvapi;

namespace {

void ExpectDefaultKvPar(const KvPar& p)
{
    EXPECT_EQ(p.m_KvapiResult, 0u);
    EXPECT_EQ(p.m_ParId, 0);
    for (int x : p.m_IdXtra)
        EXPECT_EQ(x, -1);
    // Type and bits are both checked, because a stale value could hide behind the no-value type.
    EXPECT_EQ(p.m_ValueType, KvPar::kNoValue);
    EXPECT_EQ(p.m_ValueBits, 0u);
}

} // namespace

TEST(KvParTest, TheEightRowsOfTheTable)
{
    // The types are written as plain numbers, so renumbering the enumerators would fail here: 3 is
    // the type that takes an int, 1 the one that takes a bool.
    const struct { int m_Id, m_Type; const char* m_Name; const char* m_Description; } rows[] = {
        {1, 3, "DemodThreads", "Number of threads"},
        {2, 3, "LdpcMax", "LDPC maximum"},
        {3, 3, "LdpcAvg", "LDPC avg Limit"},
        {4, 3, "NumFfeTaps", "Number of ATSC Feed Forward Equalizer taps"},
        {5, 3, "NumDfeTaps", "Number of ATSC Decision Feedback Equalize taps"},
        {6, 3, "Clock sync delay", "ATSC delay for sample rate offset acquisition"},
        {7, 1, "EnaMerMeasurement", "Enable MER calculation"},
        {8, 1, "EnaQamSpecInversion", "Enable QAM spectral inversion"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.m_Id);
        KvPar p(row.m_Id);
        EXPECT_EQ(p.m_ParId, row.m_Id);
        EXPECT_EQ(p.m_ValueType, row.m_Type);
        const char* name = nullptr;
        const char* description = nullptr;
        ASSERT_EQ(p.GetName(&name, &description), KVAPI_OK);
        EXPECT_STREQ(name, row.m_Name);
        EXPECT_STREQ(description, row.m_Description);
        const wchar_t* wideName = nullptr;
        const wchar_t* wideDescription = nullptr;
        ASSERT_EQ(p.GetName(&wideName, &wideDescription), KVAPI_OK);
        // The narrow text is widened character by character, which is correct because the names
        // and descriptions are plain ASCII.
        EXPECT_EQ(std::wstring(wideName), std::wstring(row.m_Name, row.m_Name + std::strlen(row.m_Name)));
        EXPECT_EQ(std::wstring(wideDescription),
                  std::wstring(row.m_Description, row.m_Description + std::strlen(row.m_Description)));
    }
    // 0 and 9 are the direct neighbours of the valid range 1 to 8.
    for (int id : {0, 9, -1, 100}) {
        SCOPED_TRACE(id);
        KvPar p(id);
        ExpectDefaultKvPar(p);
        const char* name = "kept";
        const wchar_t* wide = L"kept";
        // One variable serves as both outputs, so a write to either would replace "kept".
        EXPECT_EQ(p.GetName(&name, &name), KVAPI_E_INTERNAL);
        EXPECT_EQ(p.GetName(&wide, &wide), KVAPI_E_INTERNAL);
        EXPECT_STREQ(name, "kept");
        EXPECT_EQ(std::wstring(wide), L"kept");
        // A failed SetId does not keep the rejected id: m_ParId goes back to 0.
        EXPECT_EQ(p.SetId(id), KVAPI_E_NOT_FOUND);
        ExpectDefaultKvPar(p);
    }
}

TEST(KvParTest, SetIdClearsEverything)
{
    // Dirties the result, the extra ids and the value first, so that SetId has something to clear.
    // The -1 sets bits in the value storage.
    KvPar p(2);
    p.m_KvapiResult = KVAPI_E_INVALID_ARG;
    p.m_IdXtra[0] = 3, p.m_IdXtra[3] = 7;
    ASSERT_EQ(p.SetValue(-1), KVAPI_OK);
    ASSERT_EQ(p.SetId(4), KVAPI_OK);
    EXPECT_EQ(p.m_KvapiResult, 0u);
    EXPECT_EQ(p.m_ParId, 4);
    EXPECT_EQ(p.m_IdXtra[0], -1);
    EXPECT_EQ(p.m_IdXtra[3], -1);
    EXPECT_EQ(p.m_ValueType, KvPar::kInt);
    EXPECT_EQ(p.m_ValueBits, 0u);
    EXPECT_EQ(p.SetId(9), KVAPI_E_NOT_FOUND);
    ExpectDefaultKvPar(p);
}

TEST(KvParTest, TypedValues)
{
    KvPar ldpc(2);
    ASSERT_EQ(ldpc.SetValue(-1), KVAPI_OK);
    double d = 0;
    // Conversion goes one way: int widens to double, but 0.5 is refused for an int parameter and
    // the stored -1 stays.
    EXPECT_EQ(ldpc.GetValue(d), KVAPI_OK);  // an int reads as a double
    EXPECT_EQ(d, -1.0);
    bool b = true;
    EXPECT_EQ(ldpc.GetValue(b), KVAPI_E_INVALID_TYPE);
    EXPECT_TRUE(b);
    EXPECT_EQ(ldpc.SetValue(0.5), KVAPI_E_INVALID_TYPE);
    int i = 0;
    EXPECT_EQ(ldpc.GetValue(i), KVAPI_OK);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(ldpc.SetValue(true), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(ldpc.m_ValueInt, -1);

    KvPar dbl;
    // No table row has the double type, so it is set by hand to reach this path.
    dbl.m_ValueType = KvPar::kDouble;
    EXPECT_EQ(dbl.SetValue(5), KVAPI_OK);  // an int stored as a double
    EXPECT_EQ(dbl.m_ValueDouble, 5.0);
    EXPECT_EQ(dbl.SetValue(0.25), KVAPI_OK);
    // 17 marks the variable, which shows that a refused read writes nothing.
    i = 17;
    EXPECT_EQ(dbl.GetValue(i), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(i, 17);
    EXPECT_EQ(dbl.GetValue(d), KVAPI_OK);
    EXPECT_EQ(d, 0.25);

    KvPar mer(7);
    EXPECT_EQ(mer.GetValue(i), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(mer.GetValue(d), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(mer.SetValue(1), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(mer.SetValue(true), KVAPI_OK);
    b = false;
    EXPECT_EQ(mer.GetValue(b), KVAPI_OK);
    EXPECT_TRUE(b);

    // Without a type there is nothing to store into, so each setter refuses and the object stays
    // in its default state.
    KvPar none;
    EXPECT_EQ(none.SetValue(1), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(none.SetValue(1.0), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(none.SetValue(true), KVAPI_E_INVALID_TYPE);
    ExpectDefaultKvPar(none);
    // no value operation writes the result field
    EXPECT_EQ(mer.m_KvapiResult, 0u);
}

TEST(KvParTest, CopiesTakeOnlyTheSelectedValue)
{
    KvPar src(6);
    src.m_KvapiResult = KVAPI_E_NOT_SUPPORTED;
    src.m_IdXtra[1] = 12;
    // All bits are set before the int is written over part of them, leaving 0xFFFFFFFF00000032 in
    // the source. The copy must hold just 50, which assumes the int sits in the low bytes of the
    // 64-bit word.
    src.m_ValueBits = ~uint64_t(0);
    src.m_ValueInt = 50;
    const KvPar copy(src);
    EXPECT_EQ(copy.m_KvapiResult, KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(copy.m_ParId, 6);
    EXPECT_EQ(copy.m_IdXtra[1], 12);
    EXPECT_EQ(copy.m_ValueInt, 50);
    EXPECT_EQ(copy.m_ValueBits, 50u);  // the int alone, not the other bytes

    KvPar untyped;
    untyped.m_KvapiResult = 7;
    untyped.m_ParId = 3;
    untyped.m_IdXtra[2] = 9;
    // These bits have no type to select them, so assignment must drop them and also clear the 8
    // held by the target. The type is taken from the source and not looked up again, or id 3 would
    // make it an int.
    untyped.m_ValueBits = 12345;
    KvPar target(1);
    ASSERT_EQ(target.SetValue(8), KVAPI_OK);
    target = untyped;
    EXPECT_EQ(target.m_KvapiResult, 7u);
    EXPECT_EQ(target.m_ParId, 3);
    EXPECT_EQ(target.m_IdXtra[2], 9);
    EXPECT_EQ(target.m_ValueType, 0);
    EXPECT_EQ(target.m_ValueBits, 0u);

    // Going through a reference makes a self-assignment that compilers do not warn about; the
    // fields must survive it.
    KvPar& self = target;
    target = self;
    EXPECT_EQ(target.m_ParId, 3);
    target.Clear();
    ExpectDefaultKvPar(target);
}
