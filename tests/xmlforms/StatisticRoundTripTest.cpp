// Random records through a "kvstat" text and back: every value type with a form comes back
// equal, with the lists written last first coming back reversed.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "KvStatistic.h"
#include "XmlForms/StatisticXml.h"
#include "XmlFormsTestUtil.h"

using namespace Kvapi;
using namespace Kvapi::XmlFormsTest;

namespace {

// Builds records from a seeded generator. The number sequence of std::mt19937 is fixed by the C++
// standard, and ranges are cut with a plain remainder instead of a library distribution, so a
// failing seed gives the same records with another standard library.
class RandomRecords
{
public:
    explicit RandomRecords(uint32_t seed) : m_rng(seed) {}

    // About one draw in four is a special value: a pick of 0 gives the unset marker and a pick of
    // 1 gives -1. The other six picks make a second draw over the full 32-bit range, negative
    // numbers included.
    int32_t Int()
    {
        const uint32_t pick = m_rng() % 8;
        if (pick == 0)
            return kKvUnset;
        if (pick == 1)
            return -1;
        return static_cast<int32_t>(m_rng());
    }
    bool Flag() { return (m_rng() & 1) != 0; }
    // The upper limit is included: Count(3) gives 0, 1, 2 or 3. Zero matters, because an empty
    // list must still be written in a form that the reader accepts.
    size_t Count(size_t most) { return m_rng() % (most + 1); }
    // For a single array argument both Fill templates match, and the compiler prefers this one as
    // the more specialized. The other could not take an array, since arrays cannot be assigned to.
    template <size_t N>
    void Fill(int32_t (&values)[N])
    {
        for (int32_t& v : values)
            v = Int();
    }
    // The comma fold runs from left to right and calls Int once per field, so the fields take
    // their draws in the order listed. Reordering the arguments changes the records that a seed
    // produces.
    template <class... F>
    void Fill(F&... fields)
    {
        ((fields = Int()), ...);
    }

    KvTpsInfo Tps()
    {
        KvTpsInfo r;
        Fill(r.m_LengthIndicator, r.m_Constellation, r.m_HpCodeRate, r.m_LpCodeRate, r.m_Guard, r.m_Interleaving,
             r.m_Mode, r.m_Hierarchy, r.m_CellId, r.m_HpDvbH, r.m_LpDvbH, r.m_OddBits, r.m_EvenBits);
        return r;
    }
    KvModAdaptData ModAdapt()
    {
        KvModAdaptData r;
        // Flags are drawn apart from Fill, which would compile for a bool but turn each nonzero
        // integer into true, so that false would hardly ever occur.
        r.m_Hem = Flag();
        r.m_Npd = Flag();
        Fill(r.m_Issy, r.m_Bufs, r.m_Tto, r.m_BufStat);
        return r;
    }
    KvPlpNumBlocks NumBlocks()
    {
        KvPlpNumBlocks r;
        Fill(r.m_NumBlocks, r.m_NumBlocksMin, r.m_NumBlocksMax);
        return r;
    }
    KvIsdbtParamData Isdbt()
    {
        KvIsdbtParamData r;
        Fill(r.m_BroadcastType, r.m_Mode, r.m_GuardInterval, r.m_PartialReception);
        for (KvIsdbtLayer& l : r.m_Layers)
            Fill(l.m_Segments, l.m_Mod, l.m_CodeRate, l.m_TimeInterleaving);
        return r;
    }
    KvC2L1Part2Data C2()
    {
        KvC2L1Part2Data r;
        // The counts m_NumDSlice and m_NumNotch are random and unrelated to the lengths of the
        // lists filled below. A reader that sized its lists by these numbers would therefore fail
        // the comparison.
        Fill(r.m_NetworkId, r.m_C2SystemId, r.m_StartFrequency, r.m_C2Bandwidth, r.m_GuardInterval, r.m_C2FrameLength,
             r.m_ChangeCounter, r.m_ReservedTone, r.m_NumDSlice, r.m_NumNotch);
        // Counting down draws the length once, at the start. A condition such as i < Count(3)
        // would draw a new limit on each pass.
        for (size_t i = Count(3); i > 0; i--) {
            KvC2DataSlice s;
            Fill(s.m_Id, s.m_TunePos, s.m_OffsetLeft, s.m_OffsetRight, s.m_TiDepth, s.m_Type, s.m_FecHeaderType,
                 s.m_ConstConf, s.m_LeftNotch, s.m_NumPlp);
            for (size_t j = Count(3); j > 0; j--) {
                KvC2PlpL1P2 p;
                Fill(p.m_PlpId, p.m_Bundled, p.m_PlpType, p.m_PayloadType, p.m_GroupId, p.m_Start, p.m_FecType,
                     p.m_Mod, p.m_Cod, p.m_Reprocessing, p.m_TsId, p.m_OrigNetworkId);
                s.m_Plps.push_back(p);
            }
            r.m_DSlices.push_back(s);
        }
        for (size_t i = Count(3); i > 0; i--)
            r.m_Notches.push_back({Int(), Int()});
        return r;
    }
    KvC2PlpSigData C2Sig()
    {
        KvC2PlpSigData r;
        r.m_NumPlp = Int();
        // The braces guarantee that the Int calls run from left to right, which plain function
        // arguments would not, so each seed keeps its meaning with another compiler.
        for (size_t i = Count(4); i > 0; i--)
            r.m_Plps.push_back({Int(), Int(), Int(), Int(), Int()});
        return r;
    }
    KvT2L1Data T2()
    {
        KvT2L1Data r;
        KvT2P1Data& p1 = r.m_P1;
        p1.m_Valid = Flag();
        Fill(p1.m_FftSize, p1.m_Miso, p1.m_Fef, p1.m_Profile);
        KvT2L1PreData& pre = r.m_L1Pre;
        pre.m_Valid = Flag();
        Fill(pre.m_Type, pre.m_BwtExt, pre.m_S1, pre.m_S2, pre.m_L1Repetition, pre.m_GuardInterval, pre.m_Papr,
             pre.m_L1Mod, pre.m_L1Cod, pre.m_L1FecType, pre.m_L1PostSize, pre.m_L1PostInfoSize, pre.m_PilotPattern,
             pre.m_TxIdAvailability, pre.m_CellId, pre.m_NetworkId, pre.m_T2SystemId, pre.m_NumT2Frames,
             pre.m_NumDataSymbols, pre.m_RegenFlag, pre.m_L1PostExtension, pre.m_NumRf, pre.m_CurrentRfIdx,
             pre.m_T2Version, pre.m_L1PostScrambled, pre.m_T2BaseLite);
        KvT2L1PostData& post = r.m_L1Post;
        post.m_Valid = Flag();
        Fill(post.m_SubSlicesPerFrame, post.m_NumPlp, post.m_NumAux, post.m_FefType, post.m_FefLength,
             post.m_FefInterval);
        // Of the three L1-post lists, the RF and auxiliary entries are expected back in this
        // order, while the PLPs filled between them are expected reversed. The T2 overload of
        // AsRead must keep to that split.
        for (size_t i = Count(3); i > 0; i--)
            post.m_Rfs.push_back({Int(), Int()});
        for (size_t i = Count(4); i > 0; i--) {
            KvT2PlpL1 p;
            Fill(p.m_PlpId, p.m_PlpType, p.m_PayloadType, p.m_FfFlag, p.m_FirstRfIdx, p.m_FirstFrameIdx, p.m_GroupId,
                 p.m_Cod, p.m_Mod, p.m_Rotation, p.m_FecType, p.m_NumBlocksMax, p.m_FrameInterval, p.m_TimeIlLength,
                 p.m_TimeIlType, p.m_InBandAFlag, p.m_InBandBFlag, p.m_Reserved1, p.m_PlpMode, p.m_StaticFlag,
                 p.m_StaticPaddingFlag);
            post.m_Plps.push_back(p);
        }
        for (size_t i = Count(2); i > 0; i--)
            post.m_Auxs.push_back({Int(), Int()});
        return r;
    }
    KvS2IsiList Isis()
    {
        KvS2IsiList r;
        for (size_t i = Count(5); i > 0; i--)
            r.push_back(Int());
        return r;
    }
    KvS2IsiSigData IsiSig()
    {
        KvS2IsiSigData r;
        Fill(r.m_Isi, r.m_FrameCount);
        for (size_t i = Count(4); i > 0; i--)
            r.m_Pls.push_back({Int(), Int(), Int(), Int(), Int()});
        return r;
    }
    KvAtsc3L1Data Atsc3()
    {
        KvAtsc3L1Data r;
        KvAtsc3Bootstrap& b = r.m_Bootstrap;
        Fill(b.m_MinorVersion, b.m_NumSymbols, b.m_EaWakeUp, b.m_MinTimeToNext, b.m_SystemBandwidth,
             b.m_BsrCoefficient, b.m_PreambleStructure, b.m_L1BasicFecMode, b.m_PreambleFftSize, b.m_PreambleGuard,
             b.m_PreamblePilots);
        KvAtsc3L1Basic& l = r.m_L1Basic;
        Fill(l.m_Version, l.m_MimoSpEncoding, l.m_TimeInfoFlag, l.m_PaprReduction, l.m_FrameLengthMode,
             l.m_FrameLength, l.m_ExcessSamples, l.m_TimeOffset, l.m_AdditionalSamples, l.m_NumSubframes,
             l.m_PreambleNumSymbols, l.m_PreambleReducedCarriers, l.m_L1DetailContentTag, l.m_L1DetailSize,
             l.m_L1DetailFecType, l.m_L1DetailParityMode, l.m_L1DetailTotalCells, l.m_FirstSubMiso,
             l.m_FirstSubFftSize, l.m_FirstSubReducedCarriers, l.m_FirstSubGuard, l.m_FirstSubNumSymbols,
             l.m_FirstSubPilotPattern, l.m_FirstSubPilotBoost);
        l.m_LlsFlag = Flag();
        l.m_ReturnChannel = Flag();
        l.m_FirstSubMimo = Flag();
        l.m_FirstSubSbsFirst = Flag();
        l.m_FirstSubSbsLast = Flag();
        KvAtsc3L1Detail& d = r.m_L1Detail;
        Fill(d.m_Version, d.m_NumRf, d.m_Bsid, d.m_TimeSec, d.m_TimeMsec, d.m_TimeUsec, d.m_TimeNsec);
        Fill(d.m_BondedBsids);
        const int64_t high = Int();
        // The upper half comes from the signed draw and the lower half from a fresh 32-bit draw.
        // With high = -1 and a low draw of 1 the result is -4294967295. The shift is done on an
        // unsigned value because shifting a negative one is undefined before C++20.
        d.m_TimeOffset = static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | m_rng());
        for (size_t i = Count(3); i > 0; i--) {
            KvAtsc3Subframe s;
            s.m_Mimo = Flag();
            s.m_SbsFirst = Flag();
            s.m_SbsLast = Flag();
            s.m_FreqInterleaver = Flag();
            Fill(s.m_Miso, s.m_FftSize, s.m_ReducedCarriers, s.m_GuardInterval, s.m_NumOfdmSymbols, s.m_PilotPattern,
                 s.m_PilotBoost, s.m_Multiplex, s.m_SbsNullCells);
            for (size_t j = Count(3); j > 0; j--) {
                KvAtsc3Plp p;
                p.m_LlsFlag = Flag();
                p.m_TiExtendedInterleaving = Flag();
                p.m_HtiInterSubframe = Flag();
                p.m_HtiCellInterleaver = Flag();
                Fill(p.m_Id, p.m_Layer, p.m_Start, p.m_Size, p.m_ScramblerType, p.m_FecCodeLength, p.m_FecOuterCode,
                     p.m_Mod, p.m_Cod, p.m_TiMode, p.m_FecBlockStart, p.m_CtiFecBlockStart, p.m_NumChannelBonded,
                     p.m_ChannelBondingFormat, p.m_PlpType, p.m_NumSubslices, p.m_SubsliceInterval, p.m_CtiDepth,
                     p.m_CtiStartRow, p.m_HtiNumTiBlocks, p.m_HtiNumFecBlocksMax, p.m_LdmInjectionLevel);
                Fill(p.m_BondedRfIds);
                Fill(p.m_HtiNumFecBlocks);
                s.m_Plps.push_back(p);
            }
            d.m_Subframes.push_back(s);
        }
        return r;
    }

private:
    // Each draw moves this state on, so a record depends on the seed and on all the draws made
    // before it.
    std::mt19937 m_rng;
};

// What the reader gives back: the lists written last first come back reversed.
KvC2L1Part2Data AsRead(KvC2L1Part2Data r)
{
    // The outer and inner lists are reversed separately: slices A with PLPs 1, 2 and B with none
    // come back as B, then A with PLPs 2, 1. The notches keep their order.
    std::reverse(r.m_DSlices.begin(), r.m_DSlices.end());
    for (KvC2DataSlice& s : r.m_DSlices)
        std::reverse(s.m_Plps.begin(), s.m_Plps.end());
    r.m_DemodFlag = false;  // not carried
    r.m_DemodValue = 0;
    return r;
}
KvC2PlpSigData AsRead(KvC2PlpSigData r)
{
    std::reverse(r.m_Plps.begin(), r.m_Plps.end());
    return r;
}
KvT2L1Data AsRead(KvT2L1Data r)
{
    std::reverse(r.m_L1Post.m_Plps.begin(), r.m_L1Post.m_Plps.end());
    return r;
}
KvS2IsiSigData AsRead(KvS2IsiSigData r)
{
    std::reverse(r.m_Pls.begin(), r.m_Pls.end());
    return r;
}
// The overloads above win for the types whose lists come back reversed. Other types land here,
// including the ATSC 3.0 record, whose subframes and PLPs must come back in their original order.
template <class T>
T AsRead(T r)
{
    return r;
}

// Writes the record through one statistic and reads it through another. The function returns void
// because the ASSERT macros need that; a failed one leaves only this function, so the caller still
// goes on with the next record type.
template <class T>
void ExpectRoundTrip(int32_t id, const T& record)
{
    KvStatistic s(id);
    // A nonzero result and one changed extra id show that the header fields travel with the
    // record. Had they kept their defaults, losing them in the text would go unnoticed.
    s.m_Result = 0x10;
    s.m_IdXtra[3] = 1;
    ASSERT_EQ(s.SetValue(record), KVAPI_OK);
    std::wstring text;
    ASSERT_EQ(s.ToXml(text), KVAPI_OK);
    ExpectWellFormed(text);

    // This statistic starts as an integer one with another id, so FromXml has to replace both the
    // id and the value type before it can store a record.
    KvStatistic back(3);
    // FromXml reports how the reading went and returns KVAPI_OK here, although the result carried
    // in the text is 0x10. That one comes back from GetValue below.
    ASSERT_EQ(back.FromXml(text), KVAPI_OK) << Narrow(text);
    EXPECT_EQ(back.m_StatisticId, id);
    EXPECT_EQ(back.m_ValueType, s.m_ValueType);
    EXPECT_EQ(back.m_Result, 0x10);
    EXPECT_EQ(back.m_IdXtra[3], 1);
    EXPECT_EQ(back.m_IdXtra[0], -1);
    const T* read = nullptr;
    ASSERT_EQ(back.GetValue(read), 0x10u);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(*read == AsRead(record)) << Narrow(text);
}

TEST(StatisticRoundTripTest, RandomRecordsComeBack)
{
    // One generator serves all the records of a pass, so inserting or reordering a call below
    // changes the records after it for each seed. The trace adds the seed to a failure message.
    for (uint32_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(seed);
        RandomRecords rnd(seed);
        ExpectRoundTrip(779, rnd.Tps());
        ExpectRoundTrip(773, rnd.ModAdapt());
        ExpectRoundTrip(775, rnd.NumBlocks());
        ExpectRoundTrip(771, rnd.Isdbt());
        ExpectRoundTrip(768, rnd.C2());
        ExpectRoundTrip(769, rnd.C2Sig());
        ExpectRoundTrip(770, rnd.T2());
        ExpectRoundTrip(784, rnd.Isis());
        ExpectRoundTrip(785, rnd.IsiSig());
        ExpectRoundTrip(781, rnd.Atsc3());
    }
}

TEST(StatisticRoundTripTest, PlainValuesAndListsComeBack)
{
    // The ids cover an integer, a double, a bool and a structured type. The first three carry
    // their value in an attribute, the last would carry a nested element.
    KvStatistic stats[4] = {KvStatistic(3), KvStatistic(258), KvStatistic(512), KvStatistic(770)};
    stats[0].SetValue(INT32_MIN);  // the unset marker is an ordinary integer here
    stats[1].SetValue(3.25e-09);
    stats[2].SetValue(true);
    stats[3].m_Result = KVAPI_E_NOT_SUPPORTED;  // a structured value without a record
    std::wstring text;
    ASSERT_EQ(StatisticsToXml(stats, 4, text), KVAPI_OK);

    // A null array asks ListFromXml to allocate one of the right size and hand it over, which is
    // why the test releases it with delete[] at the end.
    KvStatistic* back = nullptr;
    int count = 0;
    ASSERT_EQ(KvStatistic::ListFromXml(text, back, count), KVAPI_OK);
    ASSERT_EQ(count, 4);
    int i = 0;
    EXPECT_EQ(back[0].GetValue(i), KVAPI_OK);
    EXPECT_EQ(i, INT32_MIN);
    double d = 0;
    EXPECT_EQ(back[1].GetValue(d), KVAPI_OK);
    // This comparison allows a difference of up to 4 units in the last place, so the decimal text
    // does not have to restore the double bit for bit.
    EXPECT_DOUBLE_EQ(d, 3.25e-09);
    bool b = false;
    EXPECT_EQ(back[2].GetValue(b), KVAPI_OK);
    EXPECT_TRUE(b);
    const KvT2L1Data* t2 = reinterpret_cast<const KvT2L1Data*>(1);
    // A structured statistic without a record still makes the round trip: its error code comes
    // back as the stored result, and the reader creates no record for it.
    EXPECT_EQ(back[3].GetValue(t2), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(t2, nullptr);
    delete[] back;
}

} // namespace
