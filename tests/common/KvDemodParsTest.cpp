/*
 * Tests a parameter set that holds at most one record, whose kind follows from a modulation type
 * code: how the record is created, swapped, copied, freed and validated. Two tables drive the
 * allocation tests, one pairing accepted codes with a record kind and one listing refused codes,
 * and a list of probes asks an object which kind it holds. The validity tests share a helper that
 * allocates a code, fills in a baseline that must pass, applies one change and compares the result
 * code. Rows with several faults at once pin the order of the checks, because the first failure
 * decides the result. The table-driven loops build a fresh object per row, so no row depends on an
 * earlier one.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <vector>

#include "KvDemodPars.h"

using namespace Kvapi;

namespace {

// Which record kind a code carries: the index of its predicate in DemodPredicates.
enum DemodKindIdx {
    // The order must match the list that DemodProbes returns, because the tests compare a loop
    // index with these values. kDemodKinds has to stay last: it then equals the number of kinds,
    // 14, and bounds the loops.
    kIdxDvbS, kIdxQam, kIdxDvbT, kIdxAtsc, kIdxDvbT2, kIdxIsdbt, kIdxIq, kIdxIqTuner, kIdxDvbS2,
    kIdxDvbT2Mi, kIdxDvbC2, kIdxDab, kIdxAtsc3, kIdxType72, kDemodKinds
};

// Two separate views of one kind: what the predicate says and whether the getter returns a record.
// Testing both catches an object whose code and stored record disagree.
struct DemodKindProbe
{
    // Holds a pointer to a member function; std::function calls it on the object passed as the
    // argument.
    std::function<bool(const KvDemodPars&)> m_Is;
    std::function<bool(const KvDemodPars&)> m_HasRecord;
};

// Entry k has to belong to enumerator k. A new kind needs an enumerator before kDemodKinds and an
// entry here at the same position; with too few entries the loops would index past the end of the
// vector, which operator[] does not check.
std::vector<DemodKindProbe> DemodProbes()
{
    return {
        {&KvDemodPars::IsDvbS, [](const KvDemodPars& p) { return p.GetDvbSPars() != nullptr; }},
        {&KvDemodPars::IsQam, [](const KvDemodPars& p) { return p.GetQamPars() != nullptr; }},
        {&KvDemodPars::IsDvbT, [](const KvDemodPars& p) { return p.GetDvbTPars() != nullptr; }},
        {&KvDemodPars::IsAtsc, [](const KvDemodPars& p) { return p.GetAtscPars() != nullptr; }},
        {&KvDemodPars::IsDvbT2, [](const KvDemodPars& p) { return p.GetDvbT2Pars() != nullptr; }},
        {&KvDemodPars::IsIsdbt, [](const KvDemodPars& p) { return p.GetIsdbtPars() != nullptr; }},
        {&KvDemodPars::IsIq, [](const KvDemodPars& p) { return p.GetIqPars() != nullptr; }},
        {&KvDemodPars::IsIqTuner, [](const KvDemodPars& p) { return p.GetIqTunerPars() != nullptr; }},
        {&KvDemodPars::IsDvbS2, [](const KvDemodPars& p) { return p.GetDvbS2Pars() != nullptr; }},
        {&KvDemodPars::IsDvbT2Mi, [](const KvDemodPars& p) { return p.GetDvbT2MiPars() != nullptr; }},
        {&KvDemodPars::IsDvbC2, [](const KvDemodPars& p) { return p.GetDvbC2Pars() != nullptr; }},
        {&KvDemodPars::IsDab, [](const KvDemodPars& p) { return p.GetDabPars() != nullptr; }},
        {&KvDemodPars::IsAtsc3, [](const KvDemodPars& p) { return p.GetAtsc3Pars() != nullptr; }},
        {&KvDemodPars::IsModType72, [](const KvDemodPars& p) { return p.GetModType72Pars() != nullptr; }},
    };
}

// Pairs each accepted code with the single kind it must produce. Several codes may share a kind: 3
// to 8 and 54 all expect kIdxQam, while 15 and 78126315 both expect kIdxIq.
const struct { int m_Code; int m_Kind; } kDemodTypeTable[] = {
    {0, kIdxDvbS},   {3, kIdxQam},    {4, kIdxQam},    {5, kIdxQam},    {6, kIdxQam},
    {7, kIdxQam},    {8, kIdxQam},    {54, kIdxQam},   {9, kIdxDvbT},   {10, kIdxAtsc},
    {11, kIdxDvbT2}, {12, kIdxIsdbt}, {15, kIdxIq},    {78126315, kIdxIq}, {16, kIdxIqTuner},
    {32, kIdxDvbS2}, {33, kIdxDvbS2}, {34, kIdxDvbS2}, {35, kIdxDvbS2}, {37, kIdxDvbS2},
    {60, kIdxDvbS2}, {61, kIdxDvbS2}, {62, kIdxDvbS2}, {63, kIdxDvbS2}, {64, kIdxDvbS2},
    {65, kIdxDvbS2}, {66, kIdxDvbS2}, {67, kIdxDvbS2}, {51, kIdxDvbT2Mi}, {52, kIdxDvbC2},
    {53, kIdxDab},   {69, kIdxAtsc3}, {72, kIdxType72},
};

// Includes gaps and direct neighbours of accepted codes: 36 lies between 35 and 37, and 78126314
// and 78126316 surround 78126315. The value -1 is left out because AllocPars accepts it as the
// empty state, which the refusal test checks separately.
const int kRefusedDemodCodes[] = {1, 2, 13, 14, 17, 24, 31, 36, 38, 45, 50, 55, 59, 68, 70, 71, 73,
                                  -2, 78126314, 78126316, INT_MIN, INT_MAX};

} // namespace

// Walks each row through a whole life cycle: allocate, probe all kinds, free, probe again. After
// FreePars the type must be -1 and neither view of any kind may still answer true.
TEST(KvDemodParsTest, EveryCodeOfTheTypeTableGetsItsOwnRecordKind)
{
    const auto probes = DemodProbes();
    for (const auto& row : kDemodTypeTable) {
        // Adds the code to failure messages; without it a failure in the loop would not say which
        // row caused it.
        SCOPED_TRACE(row.m_Code);
        KvDemodPars p;
        // ASSERT leaves the whole test on failure, so the later rows are not run either. The
        // probes below would mean nothing without a record.
        ASSERT_EQ(p.AllocPars(row.m_Code), KVAPI_OK);
        EXPECT_EQ(p.GetModType(), row.m_Code);
        for (int k = 0; k < kDemodKinds; k++) {
            SCOPED_TRACE(k);
            // The comparison yields the expected bool, so wrong positives are caught as well. For
            // code 9 the row's kind is 2: the probe at k = 2 must say true and the other 13 must
            // say false.
            EXPECT_EQ(probes[k].m_Is(p), k == row.m_Kind);
            EXPECT_EQ(probes[k].m_HasRecord(p), k == row.m_Kind);
        }
        p.FreePars();
        EXPECT_EQ(p.GetModType(), -1);
        for (int k = 0; k < kDemodKinds; k++)
            EXPECT_FALSE(probes[k].m_Is(p) || probes[k].m_HasRecord(p));
    }
}

// A refused code must not merely return an error; it must also drop whatever the object held
// before.
TEST(KvDemodParsTest, RefusedCodesLeaveTheSetEmpty)
{
    const auto probes = DemodProbes();
    for (int code : kRefusedDemodCodes) {
        SCOPED_TRACE(code);
        KvDemodPars p;
        // Start from a real record. If the object were empty here, a refusal that wrongly kept the
        // old record would go unnoticed.
        ASSERT_EQ(p.AllocPars(9), KVAPI_OK);
        EXPECT_EQ(p.AllocPars(code), KVAPI_E_INVALID_MODTYPE);
        EXPECT_EQ(p.GetModType(), -1);
        for (int k = 0; k < kDemodKinds; k++)
            EXPECT_FALSE(probes[k].m_HasRecord(p));
        // An emptied object fails validation with the same result code that the refused allocation
        // returned.
        EXPECT_EQ(p.CheckValidity(), KVAPI_E_INVALID_MODTYPE);
    }
    // Asking for -1 is a success, unlike the other negative codes in the refused list, and gives
    // the empty state.
    KvDemodPars p;
    EXPECT_EQ(p.AllocPars(-1), KVAPI_OK);
    EXPECT_EQ(p.GetModType(), -1);
}

// Reuses one object for four codes, so each AllocPars has to replace the previous kind with a
// record in its start state. Start values need not be valid: bandwidth 0 for code 12 is refused by
// CheckValidity, so the validity tests set it first.
TEST(KvDemodParsTest, StartValues)
{
    KvDemodPars p;
    ASSERT_EQ(p.AllocPars(12), KVAPI_OK);
    EXPECT_EQ(p.GetIsdbtPars()->m_SubChannel, 22);
    EXPECT_EQ(p.GetIsdbtPars()->m_Bandwidth, 0);
    EXPECT_EQ(p.GetIsdbtPars()->m_NumSegments, 0);
    ASSERT_EQ(p.AllocPars(60), KVAPI_OK);
    // Not zero like most numeric start values checked here, so zero-filling a new record would not
    // be enough.
    EXPECT_EQ(p.GetDvbS2Pars()->m_Hm, 5);
    EXPECT_FALSE(p.GetDvbS2Pars()->m_Am);
    EXPECT_TRUE(p.GetDvbS2Pars()->m_ModCods.empty());
    EXPECT_EQ(p.GetDvbS2Pars()->m_CodeRate, 0);
    ASSERT_EQ(p.AllocPars(51), KVAPI_OK);
    EXPECT_EQ(p.GetDvbT2MiPars()->m_Word0, -1);
    EXPECT_EQ(p.GetDvbT2MiPars()->m_Word1, -1);
    EXPECT_FALSE(p.GetDvbT2MiPars()->m_Flag);
    ASSERT_EQ(p.AllocPars(16), KVAPI_OK);
    EXPECT_TRUE(p.GetIqTunerPars()->m_FilterCoefs.empty());
    EXPECT_EQ(p.GetIqTunerPars()->m_ScaleFactor, 0.0);
    EXPECT_EQ(p.GetIqTunerPars()->m_LpfCutOff, 0);
}

// SetModType with the current code must leave the record alone, while a change of code discards
// it. Callers can therefore repeat the call without losing values they have set.
TEST(KvDemodParsTest, SetModTypeKeepsAnUnchangedRecord)
{
    KvDemodPars p;
    ASSERT_EQ(p.SetModType(12), KVAPI_OK);
    // Differs from the start value 22, so a record that was silently rebuilt would show up below.
    p.GetIsdbtPars()->m_SubChannel = 7;
    // Comparing addresses proves that the same record is kept; comparing values alone could not
    // tell it from an equal copy.
    const KvDemodIsdbtPars* before = p.GetIsdbtPars();
    EXPECT_EQ(p.SetModType(12), KVAPI_OK);
    EXPECT_EQ(p.GetIsdbtPars(), before);
    EXPECT_EQ(p.GetIsdbtPars()->m_SubChannel, 7);
    EXPECT_EQ(p.SetModType(9), KVAPI_OK);
    EXPECT_EQ(p.GetIsdbtPars(), nullptr);
    // Going from 12 to 9 and back builds a new record: the 7 written earlier is gone and the start
    // value 22 is back.
    ASSERT_EQ(p.SetModType(12), KVAPI_OK);
    EXPECT_EQ(p.GetIsdbtPars()->m_SubChannel, 22);
    // As with AllocPars, a refused code empties the object instead of leaving the old type in
    // place.
    EXPECT_EQ(p.SetModType(36), KVAPI_E_INVALID_MODTYPE);
    EXPECT_EQ(p.GetModType(), -1);
}

// Covers copy construction, assignment over another kind, over the same kind, to itself and from
// an empty object.
TEST(KvDemodParsTest, CopiesAreDeepAndFollowTheSourcesCode)
{
    KvDemodPars s2;
    ASSERT_EQ(s2.AllocPars(33), KVAPI_OK);
    s2.GetDvbS2Pars()->m_SymRate = 27500000;
    // The key is a type and rate pair, the second argument the setting stored under it. This fills
    // the map so that the copies below have nested data to carry over.
    s2.GetDvbS2Pars()->SetModCod({33, 2}, {true, 86});

    KvDemodPars copy(s2);
    ASSERT_NE(copy.GetDvbS2Pars(), nullptr);
    // A different address shows that the copy has its own record. The writes to the copy that
    // follow confirm it from the other side, since the source must keep its values.
    EXPECT_NE(copy.GetDvbS2Pars(), s2.GetDvbS2Pars());
    EXPECT_EQ(copy.GetDvbS2Pars()->m_SymRate, 27500000);
    // Writes to the same key with another setting, so a map shared between both objects would
    // change the {true, 86} expected in the source.
    copy.GetDvbS2Pars()->SetModCod({33, 2}, {false, 1});
    copy.GetDvbS2Pars()->m_SymRate = 1;
    EXPECT_EQ(s2.GetDvbS2Pars()->m_SymRate, 27500000);
    EXPECT_EQ(s2.GetDvbS2Pars()->m_ModCods.at({33, 2}), (KvDemodModCodSetting{true, 86}));

    KvDemodPars target;  // another kind first: it takes the source's
    ASSERT_EQ(target.AllocPars(16), KVAPI_OK);
    // Gives the old record some content, so the assignment has to discard a filled record and not
    // just an untouched one.
    target.GetIqTunerPars()->m_FilterCoefs.push_back({1, 0.5});
    target = s2;
    EXPECT_EQ(target.GetModType(), 33);
    EXPECT_EQ(target.GetIqTunerPars(), nullptr);
    ASSERT_NE(target.GetDvbS2Pars(), nullptr);
    EXPECT_EQ(target.GetDvbS2Pars()->m_ModCods.size(), 1u);

    KvDemodPars same;  // the same kind: values replaced
    ASSERT_EQ(same.AllocPars(33), KVAPI_OK);
    // This key does not occur in the source. An assignment that merged the maps would leave two
    // entries and fail the comparison below.
    same.GetDvbS2Pars()->SetModCod({32, 0}, {true, 18});
    same = s2;
    EXPECT_EQ(same.GetDvbS2Pars()->m_ModCods, s2.GetDvbS2Pars()->m_ModCods);

    // The reference makes source and target the same object without writing a plain
    // self-assignment, which some compilers warn about. An assignment that released its record
    // before reading the source would lose the values checked here.
    KvDemodPars& self = same;
    same = self;
    EXPECT_EQ(same.GetDvbS2Pars()->m_SymRate, 27500000);
    EXPECT_EQ(same.GetDvbS2Pars()->m_ModCods.size(), 1u);

    // Assigning an empty object must clear the target, including its type code, and not skip the
    // copy because there is no record to take.
    same = KvDemodPars();
    EXPECT_EQ(same.GetModType(), -1);
    EXPECT_EQ(same.GetDvbS2Pars(), nullptr);
}

namespace {

// One row of a validity table: a change to make to a valid record and the result CheckValidity
// must then give.
struct ValidityCase
{
    // Label shown in failure messages; it takes no part in the check.
    const char* m_What;
    std::function<void(KvDemodPars&)> m_Change;
    KVAPI_RESULT m_Want;
};

// Runs each row on a newly allocated object of the given code, so changes do not add up. The
// callbacks receive the object, not a record, and fetch the record themselves. A failed ASSERT
// returns from this helper only, so the calling test goes on with its next table.
void RunValidityCases(int code, const std::function<void(KvDemodPars&)>& valid,
                      const std::vector<ValidityCase>& cases)
{
    for (const ValidityCase& c : cases) {
        SCOPED_TRACE(c.m_What);
        KvDemodPars p;
        ASSERT_EQ(p.AllocPars(code), KVAPI_OK);
        valid(p);
        // The baseline must pass before the change is made; otherwise an error seen afterwards
        // could come from the baseline and not from the row.
        ASSERT_EQ(p.CheckValidity(), KVAPI_OK);
        c.m_Change(p);
        EXPECT_EQ(p.CheckValidity(), c.m_Want);
    }
}

} // namespace

// Checks the accepted values and their order of testing for code 0. A symbol rate of -1 passes
// while -2 fails, and INT_MAX passes, so no upper limit applies.
TEST(KvDemodParsValidityTest, DvbS)
{
    // The braces fill m_CodeRate, m_SpecInv and m_SymRate in that order and overwrite the whole
    // record.
    auto v = [](KvDemodPars& p) { *p.GetDvbSPars() = {15, 0x30, -1}; };
    auto s = [](KvDemodPars& p) { return p.GetDvbSPars(); };
    // The last two rows fix the order. {3, 0x20, -2} is wrong in all three fields and reports the
    // rate; with the rate corrected to 0, the same values report m_SpecInv, ahead of the symbol
    // rate.
    RunValidityCases(0, v, {
        {"cr 0", [&](KvDemodPars& p) { s(p)->m_CodeRate = 0; }, KVAPI_OK},
        {"cr 6", [&](KvDemodPars& p) { s(p)->m_CodeRate = 6; }, KVAPI_OK},
        {"cr 3", [&](KvDemodPars& p) { s(p)->m_CodeRate = 3; }, KVAPI_E_INVALID_RATE},
        {"cr -1", [&](KvDemodPars& p) { s(p)->m_CodeRate = -1; }, KVAPI_E_INVALID_RATE},
        {"cr 16", [&](KvDemodPars& p) { s(p)->m_CodeRate = 16; }, KVAPI_E_INVALID_RATE},
        {"inv 0x10", [&](KvDemodPars& p) { s(p)->m_SpecInv = 0x10; }, KVAPI_OK},
        {"inv 0x20", [&](KvDemodPars& p) { s(p)->m_SpecInv = 0x20; }, KVAPI_E_INVALID_MODPARS},
        {"symb -2", [&](KvDemodPars& p) { s(p)->m_SymRate = -2; }, KVAPI_E_INVALID_SYMRATE},
        {"symb big", [&](KvDemodPars& p) { s(p)->m_SymRate = INT_MAX; }, KVAPI_OK},
        {"rate first", [&](KvDemodPars& p) { *s(p) = {3, 0x20, -2}; }, KVAPI_E_INVALID_RATE},
        {"inv before symb", [&](KvDemodPars& p) { *s(p) = {0, 0x20, -2}; }, KVAPI_E_INVALID_MODPARS},
    });
}

// The first part holds for all seven codes of this kind; the second looks at interleaving, which
// matters under annex 3.
TEST(KvDemodParsValidityTest, Qam)
{
    auto q = [](KvDemodPars& p) { return p.GetQamPars(); };
    for (int code : {3, 4, 5, 6, 7, 8, 54}) {
        SCOPED_TRACE(code);
        // Annex 3 is accepted for codes 6, 8 and 54 and refused for 3, 4, 5 and 7, so the expected
        // result of that row depends on the code.
        const bool annexB = code == 6 || code == 8 || code == 54;
        // The interleaving value 99 is deliberate: it must be ignored for annex 1 and 2. The annex
        // 3 row rewrites the whole record, because there the interleaving does count.
        RunValidityCases(code, [](KvDemodPars& p) { *p.GetQamPars() = {1, 99, -1}; }, {
            {"annex 2", [&](KvDemodPars& p) { q(p)->m_Annex = 2; }, KVAPI_OK},
            {"annex 0", [&](KvDemodPars& p) { q(p)->m_Annex = 0; }, KVAPI_E_INVALID_J83ANNEX},
            {"annex 4", [&](KvDemodPars& p) { q(p)->m_Annex = 4; }, KVAPI_E_INVALID_J83ANNEX},
            {"annex 3", [&](KvDemodPars& p) { *q(p) = {3, 15, 0}; },
             annexB ? KVAPI_OK : KVAPI_E_INVALID_J83ANNEX},
            {"symb -2", [&](KvDemodPars& p) { q(p)->m_SymRate = -2; }, KVAPI_E_INVALID_SYMRATE},
        });
    }
    // Annex 3 makes the interleaving value matter. The accepted values have gaps: 10, 12 and 14
    // pass but 11 and 13 do not, so a plain range check would be wrong. The last row shows the
    // same 11 passing once the annex is 1.
    auto b = [](KvDemodPars& p) { *p.GetQamPars() = {3, 0, -1}; };
    RunValidityCases(6, b, {
        {"il 10", [&](KvDemodPars& p) { q(p)->m_Interleaving = 10; }, KVAPI_OK},
        {"il 11", [&](KvDemodPars& p) { q(p)->m_Interleaving = 11; }, KVAPI_E_INVALID_INTERLVNG},
        {"il 12", [&](KvDemodPars& p) { q(p)->m_Interleaving = 12; }, KVAPI_OK},
        {"il 13", [&](KvDemodPars& p) { q(p)->m_Interleaving = 13; }, KVAPI_E_INVALID_INTERLVNG},
        {"il 14", [&](KvDemodPars& p) { q(p)->m_Interleaving = 14; }, KVAPI_OK},
        {"il 16", [&](KvDemodPars& p) { q(p)->m_Interleaving = 16; }, KVAPI_E_INVALID_INTERLVNG},
        {"il -1", [&](KvDemodPars& p) { q(p)->m_Interleaving = -1; }, KVAPI_E_INVALID_INTERLVNG},
        {"il before symb", [&](KvDemodPars& p) { *q(p) = {3, 11, -2}; }, KVAPI_E_INVALID_INTERLVNG},
        {"il unused for annex 1", [&](KvDemodPars& p) { *q(p) = {1, 11, 0}; }, KVAPI_OK},
    });
}

// Each field must hold one of a set of values, not lie in a range: guard 0xF00 passes while 0x500
// and 0 fail.
TEST(KvDemodParsValidityTest, DvbT)
{
    auto t = [](KvDemodPars& p) { return p.GetDvbTPars(); };
    // Fills rate, bandwidth, constellation, guard, interleaving and transmission mode in that
    // order.
    auto v = [](KvDemodPars& p) { *p.GetDvbTPars() = {0, 1, 0x10, 0x100, 0x1000, 0x10000}; };
    // The order rows count on 0 being a valid rate. With all fields zero the bandwidth is reported
    // first; once bandwidth and constellation are good, the guard is.
    RunValidityCases(9, v, {
        {"cr 5", [&](KvDemodPars& p) { t(p)->m_CodeRate = 5; }, KVAPI_E_INVALID_RATE},
        {"bw 4", [&](KvDemodPars& p) { t(p)->m_Bandwidth = 4; }, KVAPI_OK},
        {"bw 0", [&](KvDemodPars& p) { t(p)->m_Bandwidth = 0; }, KVAPI_E_INVALID_BANDWIDTH},
        {"bw 5", [&](KvDemodPars& p) { t(p)->m_Bandwidth = 5; }, KVAPI_E_INVALID_BANDWIDTH},
        {"co 0xF0", [&](KvDemodPars& p) { t(p)->m_Constellation = 0xF0; }, KVAPI_OK},
        {"co 0x40", [&](KvDemodPars& p) { t(p)->m_Constellation = 0x40; }, KVAPI_E_INVALID_CONSTEL},
        {"co 0", [&](KvDemodPars& p) { t(p)->m_Constellation = 0; }, KVAPI_E_INVALID_CONSTEL},
        {"gu 0xF00", [&](KvDemodPars& p) { t(p)->m_Guard = 0xF00; }, KVAPI_OK},
        {"gu 0x500", [&](KvDemodPars& p) { t(p)->m_Guard = 0x500; }, KVAPI_E_INVALID_GUARD},
        {"gu 0", [&](KvDemodPars& p) { t(p)->m_Guard = 0; }, KVAPI_E_INVALID_GUARD},
        {"il 0xF000", [&](KvDemodPars& p) { t(p)->m_Interleaving = 0xF000; }, KVAPI_OK},
        {"il 0x3000", [&](KvDemodPars& p) { t(p)->m_Interleaving = 0x3000; }, KVAPI_E_INVALID_INTERLVNG},
        {"mode 0xF0000", [&](KvDemodPars& p) { t(p)->m_TransMode = 0xF0000; }, KVAPI_OK},
        {"mode 0x40000", [&](KvDemodPars& p) { t(p)->m_TransMode = 0x40000; }, KVAPI_E_INVALID_TRANSMODE},
        {"order", [&](KvDemodPars& p) { *t(p) = {0, 0, 0, 0, 0, 0}; }, KVAPI_E_INVALID_BANDWIDTH},
        {"order 2", [&](KvDemodPars& p) { *t(p) = {0, 1, 0x10, 0, 0, 0}; }, KVAPI_E_INVALID_GUARD},
    });
}

// Collects the kinds with few checked fields. An empty baseline callback means that the start
// values must already be valid as allocated.
TEST(KvDemodParsValidityTest, SmallKinds)
{
    RunValidityCases(10, [](KvDemodPars&) {}, {
        {"co 3", [](KvDemodPars& p) { p.GetAtscPars()->m_Constellation = 3; }, KVAPI_OK},
        {"co 2", [](KvDemodPars& p) { p.GetAtscPars()->m_Constellation = 2; }, KVAPI_E_INVALID_CONSTEL},
        {"co 4", [](KvDemodPars& p) { p.GetAtscPars()->m_Constellation = 4; }, KVAPI_E_INVALID_CONSTEL},
    });
    RunValidityCases(11, [](KvDemodPars&) {}, {
        {"bw 5", [](KvDemodPars& p) { p.GetDvbT2Pars()->m_Bandwidth = 5; }, KVAPI_OK},
        {"bw 6", [](KvDemodPars& p) { p.GetDvbT2Pars()->m_Bandwidth = 6; }, KVAPI_E_INVALID_BANDWIDTH},
        {"bw -1", [](KvDemodPars& p) { p.GetDvbT2Pars()->m_Bandwidth = -1; }, KVAPI_E_INVALID_BANDWIDTH},
        {"prof 1", [](KvDemodPars& p) { p.GetDvbT2Pars()->m_Profile = 1; }, KVAPI_OK},
        {"prof 2", [](KvDemodPars& p) { p.GetDvbT2Pars()->m_Profile = 2; }, KVAPI_E_INVALID_T2PROFILE},
        {"prof -1", [](KvDemodPars& p) { p.GetDvbT2Pars()->m_Profile = -1; }, KVAPI_E_INVALID_T2PROFILE},
    });
    auto i = [](KvDemodPars& p) { return p.GetIsdbtPars(); };
    // Code 12 needs a baseline because its start bandwidth of 0 is refused. The sub-channel keeps
    // its start value 22; its limits 0 and 41 are both accepted.
    RunValidityCases(12, [&](KvDemodPars& p) { i(p)->m_Bandwidth = 16, i(p)->m_NumSegments = 1; }, {
        {"bw 64", [&](KvDemodPars& p) { i(p)->m_Bandwidth = 64; }, KVAPI_OK},
        {"bw 80", [&](KvDemodPars& p) { i(p)->m_Bandwidth = 80; }, KVAPI_E_INVALID_BANDWIDTH},
        {"bw 8", [&](KvDemodPars& p) { i(p)->m_Bandwidth = 8; }, KVAPI_E_INVALID_BANDWIDTH},
        {"sub 41", [&](KvDemodPars& p) { i(p)->m_SubChannel = 41; }, KVAPI_OK},
        {"sub 0", [&](KvDemodPars& p) { i(p)->m_SubChannel = 0; }, KVAPI_OK},
        {"sub 42", [&](KvDemodPars& p) { i(p)->m_SubChannel = 42; }, KVAPI_E_INVALID_SUBCH},
        {"sub -1", [&](KvDemodPars& p) { i(p)->m_SubChannel = -1; }, KVAPI_E_INVALID_SUBCH},
        {"segs 13", [&](KvDemodPars& p) { i(p)->m_NumSegments = 13; }, KVAPI_OK},
        {"segs 2", [&](KvDemodPars& p) { i(p)->m_NumSegments = 2; }, KVAPI_E_INVALID_NUMSEGM},
        {"bw before sub", [&](KvDemodPars& p) { i(p)->m_Bandwidth = 0, i(p)->m_SubChannel = 42; },
         KVAPI_E_INVALID_BANDWIDTH},
    });
    // Both codes share a record kind and must follow the same rules.
    for (int code : {15, 78126315}) {
        SCOPED_TRACE(code);
        auto q = [](KvDemodPars& p) { return p.GetIqPars(); };
        // The accepted bandwidths do not form one range: 1700000, 5000000 and 9000000 pass, while
        // 4000000 and 7999999 between them fail. The upper limit 248000000 is itself allowed, one
        // more is not.
        RunValidityCases(code, [&](KvDemodPars& p) { q(p)->m_Bandwidth = 1700000; }, {
            {"bw 9000000", [&](KvDemodPars& p) { q(p)->m_Bandwidth = 9000000; }, KVAPI_OK},
            {"bw 248000000", [&](KvDemodPars& p) { q(p)->m_Bandwidth = 248000000; }, KVAPI_OK},
            {"bw 248000001", [&](KvDemodPars& p) { q(p)->m_Bandwidth = 248000001; }, KVAPI_E_INVALID_BANDWIDTH},
            {"bw 7999999", [&](KvDemodPars& p) { q(p)->m_Bandwidth = 7999999; }, KVAPI_E_INVALID_BANDWIDTH},
            {"bw 4000000", [&](KvDemodPars& p) { q(p)->m_Bandwidth = 4000000; }, KVAPI_E_INVALID_BANDWIDTH},
            {"bw 5000000", [&](KvDemodPars& p) { q(p)->m_Bandwidth = 5000000; }, KVAPI_OK},
            {"iqdt 1", [&](KvDemodPars& p) { q(p)->m_IqType = 1; }, KVAPI_OK},
            {"iqdt 2", [&](KvDemodPars& p) { q(p)->m_IqType = 2; }, KVAPI_E_INVALID_ARG},
            {"iqdt before bw", [&](KvDemodPars& p) { q(p)->m_IqType = -1, q(p)->m_Bandwidth = 0; },
             KVAPI_E_INVALID_ARG},
        });
    }
    // Of the fields tried here only the bandwidth is restricted; m_Word0 takes even -99.
    RunValidityCases(51, [](KvDemodPars&) {}, {
        {"bw 6", [](KvDemodPars& p) { p.GetDvbT2MiPars()->m_Bandwidth = 6; }, KVAPI_E_INVALID_BANDWIDTH},
        {"others free", [](KvDemodPars& p) { p.GetDvbT2MiPars()->m_Word0 = -99; }, KVAPI_OK},
    });
    RunValidityCases(52, [](KvDemodPars& p) { p.GetDvbC2Pars()->m_Bandwidth = 6; }, {
        {"bw 8", [](KvDemodPars& p) { p.GetDvbC2Pars()->m_Bandwidth = 8; }, KVAPI_OK},
        {"bw 7", [](KvDemodPars& p) { p.GetDvbC2Pars()->m_Bandwidth = 7; }, KVAPI_E_INVALID_BANDWIDTH},
    });
    // The change does nothing, so this checks that a record of code 53 is valid just as allocated.
    RunValidityCases(53, [](KvDemodPars&) {}, {{"always", [](KvDemodPars&) {}, KVAPI_OK}});
    for (int code : {69, 72}) {
        SCOPED_TRACE(code);
        // The conditional expression needs both getters to return compatible pointer types, so one
        // set of rows can serve codes 69 and 72.
        auto a = [code](KvDemodPars& p) { return code == 69 ? p.GetAtsc3Pars() : p.GetModType72Pars(); };
        RunValidityCases(code, [](KvDemodPars&) {}, {
            {"bw 2", [&](KvDemodPars& p) { a(p)->m_Bandwidth = 2; }, KVAPI_OK},
            {"bw 3", [&](KvDemodPars& p) { a(p)->m_Bandwidth = 3; }, KVAPI_E_INVALID_BANDWIDTH},
            {"bw -1", [&](KvDemodPars& p) { a(p)->m_Bandwidth = -1; }, KVAPI_E_INVALID_BANDWIDTH},
        });
    }
    // An object that was never given a type reports the type as invalid, without a record to look
    // at.
    KvDemodPars none;
    EXPECT_EQ(none.CheckValidity(), KVAPI_E_INVALID_MODTYPE);
}

// The order rows show the sequence: the filter and notch settings first, then the tuner standard,
// its bandwidth, and the scale factor after those.
TEST(KvDemodParsValidityTest, IqTuner)
{
    auto t = [](KvDemodPars& p) { return p.GetIqTunerPars(); };
    // Puts several values on their limits: coefficients of -1.0 and 1.0 and a scale factor of 1.0
    // must all pass. The six settings at -1 must pass too, whereas -2 is refused where it is
    // tried.
    auto v = [&](KvDemodPars& p) {
        t(p)->m_TunerStd = 5, t(p)->m_TunerBandwidth = 8000000;
        t(p)->m_LpfCutOff = t(p)->m_LpfOffset = t(p)->m_HighPass = -1;
        t(p)->m_DcNotch = t(p)->m_IfNotch = t(p)->m_IfNotch2 = -1;
        t(p)->m_FilterCoefs = {{0, -1.0}, {1, 1.0}};
        t(p)->m_ScaleFactor = 1.0;
    };
    // A bandwidth is judged together with the standard. 6000000 passes for standards 2 and 6 but
    // fails for the baseline's 5, and 8000000 passes for 5 but fails for 3. A row that changes the
    // standard therefore often has to set the bandwidth as well.
    RunValidityCases(16, v, {
        {"dcn 1", [&](KvDemodPars& p) { t(p)->m_DcNotch = 1; }, KVAPI_OK},
        {"dcn 2", [&](KvDemodPars& p) { t(p)->m_DcNotch = 2; }, KVAPI_E_INVALID_ARG},
        {"dcn -2", [&](KvDemodPars& p) { t(p)->m_DcNotch = -2; }, KVAPI_E_INVALID_ARG},
        {"hp 4", [&](KvDemodPars& p) { t(p)->m_HighPass = 4; }, KVAPI_OK},
        {"hp 5", [&](KvDemodPars& p) { t(p)->m_HighPass = 5; }, KVAPI_E_INVALID_ARG},
        {"ifn 2", [&](KvDemodPars& p) { t(p)->m_IfNotch = 2; }, KVAPI_E_INVALID_ARG},
        {"ifn2r -2", [&](KvDemodPars& p) { t(p)->m_IfNotch2 = -2; }, KVAPI_E_INVALID_ARG},
        {"lpfcu 4", [&](KvDemodPars& p) { t(p)->m_LpfCutOff = 4; }, KVAPI_OK},
        {"lpfcu 5", [&](KvDemodPars& p) { t(p)->m_LpfCutOff = 5; }, KVAPI_E_INVALID_ARG},
        {"lpfof 3", [&](KvDemodPars& p) { t(p)->m_LpfOffset = 3; }, KVAPI_OK},
        {"lpfof 4", [&](KvDemodPars& p) { t(p)->m_LpfOffset = 4; }, KVAPI_E_INVALID_ARG},
        {"std 0", [&](KvDemodPars& p) { t(p)->m_TunerStd = 0; }, KVAPI_E_INVALID_MODE},
        {"std 7", [&](KvDemodPars& p) { t(p)->m_TunerStd = 7; }, KVAPI_E_INVALID_MODE},
        {"std 4 1.7 MHz", [&](KvDemodPars& p) { t(p)->m_TunerStd = 4, t(p)->m_TunerBandwidth = 1700000; }, KVAPI_OK},
        {"std 4 5 MHz", [&](KvDemodPars& p) { t(p)->m_TunerStd = 4, t(p)->m_TunerBandwidth = 5000000; },
         KVAPI_E_INVALID_BANDWIDTH},
        {"std 2 6 MHz", [&](KvDemodPars& p) { t(p)->m_TunerStd = 2, t(p)->m_TunerBandwidth = 6000000; }, KVAPI_OK},
        {"std 3 8 MHz", [&](KvDemodPars& p) { t(p)->m_TunerStd = 3, t(p)->m_TunerBandwidth = 8000000; },
         KVAPI_E_INVALID_BANDWIDTH},
        {"std 6 6 MHz", [&](KvDemodPars& p) { t(p)->m_TunerStd = 6, t(p)->m_TunerBandwidth = 6000000; }, KVAPI_OK},
        {"std 1 7 MHz", [&](KvDemodPars& p) { t(p)->m_TunerStd = 1, t(p)->m_TunerBandwidth = 7000000; },
         KVAPI_E_INVALID_BANDWIDTH},
        {"std 5 6 MHz", [&](KvDemodPars& p) { t(p)->m_TunerBandwidth = 6000000; }, KVAPI_E_INVALID_BANDWIDTH},
        {"coef above 1", [&](KvDemodPars& p) { t(p)->m_FilterCoefs.push_back({2, 1.0001}); }, KVAPI_E_INVALID_ARG},
        {"coef below -1", [&](KvDemodPars& p) { t(p)->m_FilterCoefs[0].m_Coef = -1.5; }, KVAPI_E_INVALID_ARG},
        {"sf 0", [&](KvDemodPars& p) { t(p)->m_ScaleFactor = 0.0; }, KVAPI_OK},
        {"sf above 1", [&](KvDemodPars& p) { t(p)->m_ScaleFactor = 1.01; }, KVAPI_E_INVALID_ARG},
        {"sf negative", [&](KvDemodPars& p) { t(p)->m_ScaleFactor = -0.01; }, KVAPI_E_INVALID_ARG},
        {"settings before std", [&](KvDemodPars& p) { t(p)->m_TunerStd = 0, t(p)->m_LpfOffset = 9; },
         KVAPI_E_INVALID_ARG},
        {"std before bw", [&](KvDemodPars& p) { t(p)->m_TunerStd = 9, t(p)->m_TunerBandwidth = 1; },
         KVAPI_E_INVALID_MODE},
        {"bw before coefs", [&](KvDemodPars& p) { t(p)->m_TunerBandwidth = 1, t(p)->m_ScaleFactor = 3; },
         KVAPI_E_INVALID_BANDWIDTH},
    });
}

// Covers the record's own fields with an empty modcod map; the entries of that map have their own
// test.
TEST(KvDemodParsValidityTest, DvbS2)
{
    auto s = [](KvDemodPars& p) { return p.GetDvbS2Pars(); };
    // Sets the symbol rate alone and relies on the start values for the rest, such as code rate 0
    // and m_Hm 5.
    auto v = [&](KvDemodPars& p) { s(p)->m_SymRate = -1; };
    // In the last row the key {63, 0} would by itself give KVAPI_E_INVALID_MODTYPE, so the
    // expected KVAPI_E_INVALID_MODPARS proves that m_Hm is checked before the map.
    RunValidityCases(32, v, {
        {"cr 12", [&](KvDemodPars& p) { s(p)->m_CodeRate = 12; }, KVAPI_OK},
        {"cr 13", [&](KvDemodPars& p) { s(p)->m_CodeRate = 13; }, KVAPI_E_INVALID_RATE},
        {"cr 15", [&](KvDemodPars& p) { s(p)->m_CodeRate = 15; }, KVAPI_OK},
        {"cr 17", [&](KvDemodPars& p) { s(p)->m_CodeRate = 17; }, KVAPI_E_INVALID_RATE},
        {"cr 18", [&](KvDemodPars& p) { s(p)->m_CodeRate = 18; }, KVAPI_OK},
        {"cr 37", [&](KvDemodPars& p) { s(p)->m_CodeRate = 37; }, KVAPI_OK},
        {"cr 38", [&](KvDemodPars& p) { s(p)->m_CodeRate = 38; }, KVAPI_E_INVALID_RATE},
        {"cr -1", [&](KvDemodPars& p) { s(p)->m_CodeRate = -1; }, KVAPI_E_INVALID_RATE},
        {"plt 3", [&](KvDemodPars& p) { s(p)->m_Pilots = 3; }, KVAPI_OK},
        {"plt 2", [&](KvDemodPars& p) { s(p)->m_Pilots = 2; }, KVAPI_E_INVALID_PILOTS},
        {"inv 0x20", [&](KvDemodPars& p) { s(p)->m_SpecInv = 0x20; }, KVAPI_E_INVALID_MODPARS},
        {"fec 8", [&](KvDemodPars& p) { s(p)->m_FecFrame = 8; }, KVAPI_OK},
        {"fec 4", [&](KvDemodPars& p) { s(p)->m_FecFrame = 4; }, KVAPI_E_INVALID_MODPARS},
        {"symb -2", [&](KvDemodPars& p) { s(p)->m_SymRate = -2; }, KVAPI_E_INVALID_SYMRATE},
        {"hm 0", [&](KvDemodPars& p) { s(p)->m_Hm = 0; }, KVAPI_OK},
        {"hm -1", [&](KvDemodPars& p) { s(p)->m_Hm = -1; }, KVAPI_E_INVALID_MODPARS},
        {"pilots before inv", [&](KvDemodPars& p) { s(p)->m_Pilots = 2, s(p)->m_SpecInv = 1; },
         KVAPI_E_INVALID_PILOTS},
        {"symb before hm", [&](KvDemodPars& p) { s(p)->m_SymRate = -5, s(p)->m_Hm = -1; },
         KVAPI_E_INVALID_SYMRATE},
        {"hm before modcods", [&](KvDemodPars& p) { s(p)->m_Hm = -1, s(p)->SetModCod({63, 0}, {}); },
         KVAPI_E_INVALID_MODPARS},
    });
    // The detection form of type 37 takes only code rate 15, pilots 3 and frame code 12.
    RunValidityCases(37, [&](KvDemodPars& p) { *s(p) = {15, 3, 0x10, 12, -1, true, 0, {}}; }, {
        {"cr 0", [&](KvDemodPars& p) { s(p)->m_CodeRate = 0; }, KVAPI_E_INVALID_RATE},
        {"plt 1", [&](KvDemodPars& p) { s(p)->m_Pilots = 1; }, KVAPI_E_INVALID_PILOTS},
        {"fec 8", [&](KvDemodPars& p) { s(p)->m_FecFrame = 8; }, KVAPI_E_INVALID_MODPARS},
        {"inv 0x30", [&](KvDemodPars& p) { s(p)->m_SpecInv = 0x30; }, KVAPI_OK},
    });
}

// Tests which code rates each modulation type allows inside the modcod map, one entry per object,
// and then which entry decides when several are bad.
TEST(KvDemodParsValidityTest, ModCodPairs)
{
    // The allowed rates differ by type and have gaps: rate 0 passes for 32 but not for 34, and for
    // 33 rates 10 and 23 pass while 9 and 24 fail. Types 63 and 37 are refused as entries although
    // AllocPars accepts them as codes.
    const struct { int m_Type, m_Rate; KVAPI_RESULT m_Want; } cases[] = {
        {32, 0, KVAPI_OK},  {32, 4, KVAPI_OK},  {32, 5, KVAPI_E_INVALID_RATE}, {32, 6, KVAPI_E_INVALID_RATE},
        {32, 7, KVAPI_OK},  {32, 12, KVAPI_OK}, {32, 13, KVAPI_E_INVALID_RATE}, {32, 17, KVAPI_E_INVALID_RATE},
        {32, 18, KVAPI_OK}, {32, 25, KVAPI_OK}, {32, 26, KVAPI_E_INVALID_RATE}, {32, 33, KVAPI_OK},
        {32, 34, KVAPI_E_INVALID_RATE}, {32, -1, KVAPI_E_INVALID_RATE},
        {33, 1, KVAPI_OK},  {33, 3, KVAPI_E_INVALID_RATE}, {33, 4, KVAPI_OK}, {33, 9, KVAPI_E_INVALID_RATE},
        {33, 10, KVAPI_OK}, {33, 23, KVAPI_OK}, {33, 24, KVAPI_E_INVALID_RATE}, {33, 27, KVAPI_OK},
        {33, 28, KVAPI_E_INVALID_RATE}, {33, 29, KVAPI_OK}, {33, 31, KVAPI_E_INVALID_RATE}, {33, 32, KVAPI_OK},
        {33, 34, KVAPI_OK}, {33, 35, KVAPI_E_INVALID_RATE},
        {34, 0, KVAPI_E_INVALID_RATE}, {34, 1, KVAPI_OK}, {34, 5, KVAPI_E_INVALID_RATE}, {34, 24, KVAPI_OK},
        {34, 25, KVAPI_E_INVALID_RATE}, {34, 29, KVAPI_OK}, {34, 35, KVAPI_E_INVALID_RATE}, {34, 37, KVAPI_OK},
        {35, 4, KVAPI_OK},  {35, 5, KVAPI_E_INVALID_RATE}, {35, 33, KVAPI_OK}, {35, 34, KVAPI_E_INVALID_RATE},
        {35, 36, KVAPI_OK},
        {60, 26, KVAPI_OK}, {60, 25, KVAPI_E_INVALID_RATE}, {61, 10, KVAPI_OK}, {61, 2, KVAPI_E_INVALID_RATE},
        {62, 1, KVAPI_OK},  {62, 0, KVAPI_E_INVALID_RATE}, {64, 33, KVAPI_OK}, {64, 32, KVAPI_E_INVALID_RATE},
        {65, 36, KVAPI_OK}, {65, 1, KVAPI_E_INVALID_RATE}, {66, 2, KVAPI_OK}, {66, 36, KVAPI_E_INVALID_RATE},
        {67, 31, KVAPI_OK}, {67, 32, KVAPI_E_INVALID_RATE},
        {63, 0, KVAPI_E_INVALID_MODTYPE}, {37, 15, KVAPI_E_INVALID_MODTYPE}, {36, 1, KVAPI_E_INVALID_MODTYPE},
        {31, 0, KVAPI_E_INVALID_MODTYPE}, {68, 0, KVAPI_E_INVALID_MODTYPE},
    };
    for (const auto& c : cases) {
        // Builds a label such as 32/5 that names the failing pair.
        SCOPED_TRACE(testing::Message() << c.m_Type << "/" << c.m_Rate);
        KvDemodPars p;
        // The object's own code stays 34 in every row while the entry's type varies, so an entry
        // is judged by its own type and not by that of the object.
        ASSERT_EQ(p.AllocPars(34), KVAPI_OK);
        p.GetDvbS2Pars()->SetModCod({c.m_Type, c.m_Rate}, {true, 1});
        EXPECT_EQ(p.CheckValidity(), c.m_Want);
    }
    // Entries are checked in key order: the first bad one decides.
    KvDemodPars p;
    ASSERT_EQ(p.AllocPars(34), KVAPI_OK);
    // The entries go in with the larger key first. Checking in insertion order would report the
    // type of {63, 0}; since {32, 5} sorts ahead of it, the result must be the rate error.
    p.GetDvbS2Pars()->SetModCod({63, 0}, {});
    p.GetDvbS2Pars()->SetModCod({32, 5}, {});
    EXPECT_EQ(p.CheckValidity(), KVAPI_E_INVALID_RATE);
}
