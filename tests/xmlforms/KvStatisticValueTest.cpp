// Structured statistic values: the owned record's creation, reuse, lending, release and
// deep copies, for every structured value type.
#include <gtest/gtest.h>

#include "KvStatistic.h"

using namespace Kvapi;

namespace {

// One statistic id per structured value type, with a change that makes a record differ
// from a new one (a list entry where the record has a list).
template <class T> struct StatCase;
// The new slice gets a PLP of its own, so the deep-copy tests compare a list inside a list and not
// just the outer one.
template <> struct StatCase<KvC2L1Part2Data> { static constexpr int32_t kId = 768; static void Change(KvC2L1Part2Data& r) { r.m_DSlices.emplace_back(); r.m_DSlices[0].m_Plps.emplace_back(); } };
template <> struct StatCase<KvC2PlpSigData> { static constexpr int32_t kId = 769; static void Change(KvC2PlpSigData& r) { r.m_Plps.emplace_back(); } };
template <> struct StatCase<KvT2L1Data> { static constexpr int32_t kId = 770; static void Change(KvT2L1Data& r) { r.m_L1Post.m_Plps.emplace_back(); } };
template <> struct StatCase<KvIsdbtParamData> { static constexpr int32_t kId = 771; static void Change(KvIsdbtParamData& r) { r.m_Layers[2].m_Mod = 3; } };
// 1LL << 40 is 1099511627776, whose low 32 bits are all zero. A copy that passed the counter
// through 32 bits would turn it into 0 and fail the comparison.
template <> struct StatCase<KvLdpcStats> { static constexpr int32_t kId = 772; static void Change(KvLdpcStats& r) { r.m_Counters2[1] = 1LL << 40; } };
template <> struct StatCase<KvModAdaptData> { static constexpr int32_t kId = 773; static void Change(KvModAdaptData& r) { r.m_Hem = true; } };
template <> struct StatCase<KvModAdaptStats> { static constexpr int32_t kId = 774; static void Change(KvModAdaptStats& r) { r.m_Counters[3] = 9; } };
template <> struct StatCase<KvPlpNumBlocks> { static constexpr int32_t kId = 775; static void Change(KvPlpNumBlocks& r) { r.m_NumBlocksMax = 14; } };
template <> struct StatCase<KvVitDecStats> { static constexpr int32_t kId = 777; static void Change(KvVitDecStats& r) { r.m_Counters[0] = 5; } };
// This change touches a string, a list nested in a list, and one element of a fixed array, so a
// copy that missed any of these storage kinds would compare unequal.
template <> struct StatCase<KvDabEnsembleInfo> { static constexpr int32_t kId = 776; static void Change(KvDabEnsembleInfo& r) { r.m_Label = "Ensemble"; r.m_Services.emplace_back(); r.m_Services[0].m_Components.push_back({1, 2, "Comp", 3}); r.m_SubChannels[4] = 5; } };
template <> struct StatCase<KvRsDecStats> { static constexpr int32_t kId = 778; static void Change(KvRsDecStats& r) { r.m_Locked = true; } };
template <> struct StatCase<KvTpsInfo> { static constexpr int32_t kId = 779; static void Change(KvTpsInfo& r) { r.m_CellId = -1; } };
template <> struct StatCase<KvDabTiiList> { static constexpr int32_t kId = 780; static void Change(KvDabTiiList& r) { r.push_back({1, 2, -3.5}); } };
template <> struct StatCase<KvAtsc3L1Data> { static constexpr int32_t kId = 781; static void Change(KvAtsc3L1Data& r) { r.m_L1Detail.m_Subframes.emplace_back(); r.m_L1Detail.m_Subframes[0].m_Plps.emplace_back(); } };
template <> struct StatCase<KvT2TxIdList> { static constexpr int32_t kId = 782; static void Change(KvT2TxIdList& r) { r.push_back({7, 1.25}); } };
template <> struct StatCase<KvAtsc3TxIdInfo> { static constexpr int32_t kId = 783; static void Change(KvAtsc3TxIdInfo& r) { r.m_Items.push_back({2, 0.5}); } };
template <> struct StatCase<KvS2IsiList> { static constexpr int32_t kId = 784; static void Change(KvS2IsiList& r) { r.push_back(5); } };
template <> struct StatCase<KvS2IsiSigData> { static constexpr int32_t kId = 785; static void Change(KvS2IsiSigData& r) { r.m_Pls.emplace_back(); } };

// The fixture is empty because the tests take all they need from StatCase. StatCase itself is only
// declared in its general form, so a type added to the list below without a specialization above
// fails to compile.
template <class T>
class KvStatisticRecordTest : public ::testing::Test {};

using StructuredRecords =
    ::testing::Types<KvC2L1Part2Data, KvC2PlpSigData, KvT2L1Data, KvIsdbtParamData, KvLdpcStats, KvModAdaptData,
                     KvModAdaptStats, KvPlpNumBlocks, KvVitDecStats, KvDabEnsembleInfo, KvRsDecStats, KvTpsInfo,
                     KvDabTiiList, KvAtsc3L1Data, KvT2TxIdList, KvAtsc3TxIdInfo, KvS2IsiList, KvS2IsiSigData>;
TYPED_TEST_SUITE(KvStatisticRecordTest, StructuredRecords);

TYPED_TEST(KvStatisticRecordTest, FirstSetCreatesTheRecordLaterSetsReuseIt)
{
    using T = TypeParam;
    // The id alone fixes which record type the statistic accepts. No record exists until the first
    // SetValue, and reading before that succeeds with a null pointer, so callers must test the
    // pointer as well as the result.
    KvStatistic s(StatCase<T>::kId);
    // The address 1 is a marker that is never dereferenced. Starting from null would not show
    // whether GetValue writes the pointer when there is no record.
    const T* record = reinterpret_cast<const T*>(1);
    ASSERT_EQ(s.GetValue(record), KVAPI_OK);
    EXPECT_EQ(record, nullptr);

    T changed;
    StatCase<T>::Change(changed);
    // If Change left the record equal to a new one, the comparisons below would pass even when
    // SetValue copied nothing, so the test stops here in that case.
    ASSERT_FALSE(changed == T());
    ASSERT_EQ(s.SetValue(changed), KVAPI_OK);
    ASSERT_EQ(s.GetValue(record), KVAPI_OK);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(*record == changed);

    // the second value replaces the first, lists included, in the same record
    const T* first = record;
    // The pointer that GetValue lent stays valid across this call, but what it points to changes:
    // first and record both see the new contents. A caller that needs the old value must copy it
    // beforehand.
    ASSERT_EQ(s.SetValue(T()), KVAPI_OK);
    ASSERT_EQ(s.GetValue(record), KVAPI_OK);
    EXPECT_EQ(record, first);
    EXPECT_TRUE(*record == T());

    s.m_Result = KVAPI_E_TIMEOUT;  // a stored source error comes back with the record
    // The return value is the stored m_Result, not a verdict on the read itself, so an error code
    // can arrive together with a usable record.
    EXPECT_EQ(s.GetValue(record), KVAPI_E_TIMEOUT);
    EXPECT_EQ(record, first);
}

// Both ways of copying are checked together: the constructor, which starts from nothing, and
// assignment, which must replace an existing state.
TYPED_TEST(KvStatisticRecordTest, CopiesOwnTheirRecords)
{
    using T = TypeParam;
    T changed;
    StatCase<T>::Change(changed);
    // The source lives on the heap so that it can be destroyed halfway through the test while its
    // copies are still in use.
    auto source = std::make_unique<KvStatistic>(StatCase<T>::kId);
    source->m_IdXtra[1] = 3;
    // SetValue on the next line succeeds without resetting this field. That is why the reads below
    // return 5 and not KVAPI_OK.
    source->m_Result = 5;
    ASSERT_EQ(source->SetValue(changed), KVAPI_OK);

    KvStatistic copy(*source);
    // Id 3 takes an integer, so the assignment has to change the id and the value type as well as
    // bring in a record.
    KvStatistic assigned(3);
    assigned = *source;
    for (KvStatistic* target : {&copy, &assigned}) {
        const T* own = nullptr;
        const T* theirs = nullptr;
        EXPECT_EQ(target->GetValue(own), 5u);
        source->GetValue(theirs);
        ASSERT_NE(own, nullptr);
        // Equal addresses would mean one record with two owners: a change through one would show
        // in the other, and destroying both would free it twice.
        EXPECT_NE(own, theirs);
        EXPECT_TRUE(*own == changed);
        EXPECT_EQ(target->m_IdXtra[1], 3);
        EXPECT_EQ(target->m_StatisticId, StatCase<T>::kId);
    }
    // changing the copy leaves the source; destroying the source leaves the copy
    ASSERT_EQ(copy.SetValue(T()), KVAPI_OK);
    const T* theirs = nullptr;
    source->GetValue(theirs);
    EXPECT_TRUE(*theirs == changed);
    source.reset();
    const T* own = nullptr;
    assigned.GetValue(own);
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(*own == changed);

    // a source without a record gives a copy without one
    const KvStatistic empty(StatCase<T>::kId);
    // The target still holds a record and the result 5 from the earlier assignment. Both must go,
    // so the read below gives KVAPI_OK and a null pointer.
    assigned = empty;
    EXPECT_EQ(assigned.GetValue(own), KVAPI_OK);
    EXPECT_EQ(own, nullptr);
}

TYPED_TEST(KvStatisticRecordTest, FreeValueReturnsToTheDefaultState)
{
    using T = TypeParam;
    KvStatistic s(StatCase<T>::kId);
    ASSERT_EQ(s.SetValue(T()), KVAPI_OK);
    // FreeValue clears more than the record: id, value type, extra ids and value all go back to
    // their defaults. With the id gone the statistic no longer accepts the record type it had, so
    // the last read is refused.
    s.FreeValue();
    EXPECT_EQ(s.m_StatisticId, 0);
    EXPECT_EQ(s.m_ValueType, KvStatistic::kNoValue);
    EXPECT_EQ(s.m_IdXtra[0], -1);
    EXPECT_EQ(s.m_Value.m_Double, 0.0);
    const T* record = nullptr;
    EXPECT_EQ(s.GetValue(record), KVAPI_E_INVALID_TYPE);
}

TEST(KvStatisticStructuredTest, WrongTypeIsRefusedAndStored)
{
    KvStatistic s(3);
    ASSERT_EQ(s.SetValue(42), KVAPI_OK);
    // The refused value leaves the integer 42 in place, but the error is written to m_Result and
    // so also shows up in later reads of the right type.
    EXPECT_EQ(s.SetValue(KvAtsc3L1Data()), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(s.m_Result, static_cast<int32_t>(KVAPI_E_INVALID_TYPE));
    int value = 0;
    EXPECT_EQ(s.GetValue(value), KVAPI_E_INVALID_TYPE);  // the stored result
    EXPECT_EQ(value, 42);

    KvStatistic t2(770);
    const KvC2L1Part2Data* c2 = reinterpret_cast<const KvC2L1Part2Data*>(1);
    // Asking for the wrong record type leaves the caller's pointer as it was. This differs from a
    // matching type without a record, where the pointer is set to null.
    EXPECT_EQ(t2.GetValue(c2), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(c2, reinterpret_cast<const KvC2L1Part2Data*>(1));
    EXPECT_EQ(t2.SetValue(KvC2L1Part2Data()), KVAPI_E_INVALID_TYPE);
    const KvT2L1Data* t2rec = nullptr;
    // The type matches this time. The error is the one stored by the refused SetValue just above,
    // and the pointer is null because that call created no record.
    EXPECT_EQ(t2.GetValue(t2rec), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(t2rec, nullptr);
}

TEST(KvStatisticStructuredTest, AssignmentOverARecordAndToItself)
{
    KvStatistic dab(776);
    KvDabEnsembleInfo ensemble;
    StatCase<KvDabEnsembleInfo>::Change(ensemble);
    ASSERT_EQ(dab.SetValue(ensemble), KVAPI_OK);

    KvStatistic& self = dab;
    // An assignment that released its own record before copying would have nothing left to copy
    // from. The check below reaches through two lists to a string to show that the contents
    // survived.
    dab = self;
    const KvDabEnsembleInfo* kept = nullptr;
    ASSERT_EQ(dab.GetValue(kept), KVAPI_OK);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->m_Services[0].m_Components[0].m_Label, "Comp");

    KvStatistic integer(3);
    integer.SetValue(-7);
    // An integer now replaces a structured value, so the value type must change along with it. The
    // pointer kept is not used after this, since it referred to the record being replaced.
    dab = integer;
    EXPECT_EQ(dab.m_ValueType, KvStatistic::kInt);
    int value = 0;
    EXPECT_EQ(dab.GetValue(value), KVAPI_OK);
    EXPECT_EQ(value, -7);
}

TEST(KvStatisticStructuredTest, NewRecordsHoldTheUnsetMarker)
{
    const KvAtsc3Plp plp;
    // Each element is checked because a C++ initializer list with a single value sets only the
    // first element of an array and leaves the others at zero.
    for (int32_t id : plp.m_BondedRfIds)
        EXPECT_EQ(id, kKvUnset);
    for (int32_t n : plp.m_HtiNumFecBlocks)
        EXPECT_EQ(n, kKvUnset);
    EXPECT_FALSE(plp.m_LlsFlag);
    const KvAtsc3L1Detail detail;
    for (int32_t id : detail.m_BondedBsids)
        EXPECT_EQ(id, kKvUnset);
    // The marker is not the default everywhere: this offset and the C2 demodulation value below
    // start at 0, so 0 there does not tell whether a value was ever received.
    EXPECT_EQ(detail.m_TimeOffset, 0);
    const KvC2L1Part2Data c2;
    EXPECT_EQ(c2.m_ReservedTone, kKvUnset);
    EXPECT_EQ(c2.m_DemodValue, 0);
    EXPECT_EQ(KvTpsInfo().m_CellId, 0);  // TPS starts at zero
}

} // namespace
