// The four-value form of the demodulation parameter set and the DVB-S2 MODCOD set.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "KvDemodPars.h"

using namespace Kvapi;

namespace {

// Draws an index with both bounds included, hence size minus one. The list must not be empty, or
// that subtraction would wrap around to a huge bound.
int PickOf(std::mt19937& rng, std::initializer_list<int> values)
{
    std::uniform_int_distribution<size_t> pick(0, values.size() - 1);
    return *(values.begin() + pick(rng));
}

// Both ends can be drawn, and lo must not exceed hi.
int AnyInt(std::mt19937& rng, int lo, int hi)
{
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// Groups the outputs of GetModControl so that one comparison, through the defaulted operator,
// checks the type and the three values together.
struct FourValues
{
    int m_Type = 0, m_X0 = 0, m_X1 = 0, m_X2 = 0;
    bool operator==(const FourValues&) const = default;
};

FourValues ReadFourValues(const KvDemodPars& p, KVAPI_RESULT want)
{
    // The four distinct seeds are values the tests don't expect back, so an output left unwritten
    // shows up in the caller's comparison. That matters for refused kinds too, where the outputs
    // must still be set.
    FourValues v{11, 22, 33, 44};
    EXPECT_EQ(p.GetModControl(&v.m_Type, &v.m_X0, &v.m_X1, &v.m_X2), want);
    return v;
}

} // namespace

TEST(KvDemodParsFormTest, FourValuesRestoreEveryFieldTheyCarry)
{
    // The fixed seed repeats the same draws from run to run with a given standard library, so a
    // failing round can be reproduced.
    std::mt19937 rng(68);
    for (int round = 0; round < 50; round++) {
        SCOPED_TRACE(round);
        {  // DVB-S
            KvDemodPars p;
            ASSERT_EQ(p.AllocPars(0), KVAPI_OK);
            *p.GetDvbSPars() = {PickOf(rng, {0, 1, 2, 4, 6, 15}), PickOf(rng, {0, 0x10, 0x30}),
                                AnyInt(rng, -1, 45000000)};
            const KvDemodDvbSPars r = *p.GetDvbSPars();
            const FourValues v = ReadFourValues(p, KVAPI_OK);
            // The inversion goes through the mask 0x30. The values drawn for it, 0, 0x10 and 0x30,
            // lie inside the mask, which is why the round trip below can expect the field back
            // unchanged.
            EXPECT_EQ(v, (FourValues{0, r.m_CodeRate, r.m_SpecInv & 0x30, r.m_SymRate}));
            // Starts without a kind, so SetModControl has to create the parameter block itself
            // before filling it.
            KvDemodPars back;
            ASSERT_EQ(back.SetModControl(v.m_Type, v.m_X0, v.m_X1, v.m_X2), KVAPI_OK);
            EXPECT_EQ(back.GetDvbSPars()->m_CodeRate, r.m_CodeRate);
            EXPECT_EQ(back.GetDvbSPars()->m_SpecInv, r.m_SpecInv);
            EXPECT_EQ(back.GetDvbSPars()->m_SymRate, r.m_SymRate);
        }
        for (int code : {3, 4, 5, 6, 7, 8, 54}) {  // QAM
            KvDemodPars p;
            ASSERT_EQ(p.AllocPars(code), KVAPI_OK);
            *p.GetQamPars() = {AnyInt(rng, 1, 3), PickOf(rng, {0, 1, 5, 10, 12, 14, 15}),
                               AnyInt(rng, -1, 7000000)};
            const KvDemodQamPars r = *p.GetQamPars();
            const FourValues v = ReadFourValues(p, KVAPI_OK);
            // The annex is drawn from 1 to 3 and so survives the cut to its low four bits; the
            // interleaving needs no mask here, as the drawn values stay below 16.
            EXPECT_EQ(v, (FourValues{code, r.m_Annex & 0xF, r.m_Interleaving, r.m_SymRate}));
            KvDemodPars back;
            ASSERT_EQ(back.SetModControl(v.m_Type, v.m_X0, v.m_X1, v.m_X2), KVAPI_OK);
            EXPECT_EQ(back.GetQamPars()->m_Annex, r.m_Annex);
            EXPECT_EQ(back.GetQamPars()->m_Interleaving, r.m_Interleaving);
            EXPECT_EQ(back.GetQamPars()->m_SymRate, r.m_SymRate);
        }
        {  // DVB-T: the five fields packed in their nibbles
            KvDemodPars p;
            ASSERT_EQ(p.AllocPars(9), KVAPI_OK);
            *p.GetDvbTPars() = {PickOf(rng, {0, 1, 2, 4, 6, 15}), AnyInt(rng, 1, 4),
                                PickOf(rng, {0x10, 0x20, 0x30, 0xF0}),
                                PickOf(rng, {0x100, 0x200, 0x300, 0x400, 0xF00}),
                                PickOf(rng, {0x1000, 0x2000, 0xF000}),
                                PickOf(rng, {0x10000, 0x20000, 0x30000, 0xF0000})};
            const KvDemodDvbTPars r = *p.GetDvbTPars();
            const FourValues v = ReadFourValues(p, KVAPI_OK);
            // Adding works like a bitwise OR because the fields occupy different hex digits. For
            // example, bandwidth 2, constellation 0x20, guard 0x100, interleaving 0x2000 and mode
            // 0x10000 give 0x12122.
            const int packed = r.m_Bandwidth + r.m_Constellation + r.m_Guard + r.m_Interleaving + r.m_TransMode;
            // The code rate travels alone in the second value, and the fourth, which this kind
            // does not use, reads -1.
            EXPECT_EQ(v, (FourValues{9, r.m_CodeRate, packed, -1}));
            KvDemodPars back;
            ASSERT_EQ(back.SetModControl(v.m_Type, v.m_X0, v.m_X1, v.m_X2), KVAPI_OK);
            const KvDemodDvbTPars& b = *back.GetDvbTPars();
            EXPECT_EQ(b.m_CodeRate, r.m_CodeRate);
            EXPECT_EQ(b.m_Bandwidth, r.m_Bandwidth);
            EXPECT_EQ(b.m_Constellation, r.m_Constellation);
            EXPECT_EQ(b.m_Guard, r.m_Guard);
            EXPECT_EQ(b.m_Interleaving, r.m_Interleaving);
            EXPECT_EQ(b.m_TransMode, r.m_TransMode);
            // The values drawn above are ones the check accepts, so a field unpacked into the
            // wrong digit could also show up here.
            EXPECT_EQ(back.CheckValidity(), KVAPI_OK);
        }
        {  // ATSC
            KvDemodPars p;
            ASSERT_EQ(p.AllocPars(10), KVAPI_OK);
            p.GetAtscPars()->m_Constellation = PickOf(rng, {0, 1, 3});
            const FourValues v = ReadFourValues(p, KVAPI_OK);
            EXPECT_EQ(v, (FourValues{10, p.GetAtscPars()->m_Constellation, -1, -1}));
            KvDemodPars back;
            ASSERT_EQ(back.SetModControl(v.m_Type, v.m_X0, v.m_X1, v.m_X2), KVAPI_OK);
            EXPECT_EQ(back.GetAtscPars()->m_Constellation, p.GetAtscPars()->m_Constellation);
        }
        for (int code : {15, 78126315}) {  // I/Q: only the sample rate travels
            KvDemodPars p;
            ASSERT_EQ(p.AllocPars(code), KVAPI_OK);
            *p.GetIqPars() = {AnyInt(rng, 8000000, 248000000), 1, AnyInt(rng, 0, 100000000)};
            const FourValues v = ReadFourValues(p, KVAPI_OK);
            // The sample rate sits in the third value, with -1 on either side, unlike the other
            // kinds, which put their symbol rate last.
            EXPECT_EQ(v, (FourValues{code, -1, p.GetIqPars()->m_SampleRate, -1}));
            KvDemodPars back;
            ASSERT_EQ(back.SetModControl(v.m_Type, v.m_X0, v.m_X1, v.m_X2), KVAPI_OK);
            EXPECT_EQ(back.GetModType(), code);
            EXPECT_EQ(back.GetIqPars()->m_SampleRate, p.GetIqPars()->m_SampleRate);
            // Bandwidth and I/Q type are not among the four values, so the restored set holds
            // fixed defaults here whatever the source had.
            EXPECT_EQ(back.GetIqPars()->m_Bandwidth, 8000000);
            EXPECT_EQ(back.GetIqPars()->m_IqType, 0);
        }
        for (int code : {32, 33, 34, 35, 37, 60, 61, 62, 63, 64, 65, 66, 67}) {  // S2 family
            KvDemodPars p;
            ASSERT_EQ(p.AllocPars(code), KVAPI_OK);
            KvDemodDvbS2Pars& s = *p.GetDvbS2Pars();
            s.m_CodeRate = AnyInt(rng, 0, 37);
            s.m_Pilots = PickOf(rng, {0, 1, 3});
            s.m_SpecInv = PickOf(rng, {0, 0x10, 0x30});
            s.m_FecFrame = PickOf(rng, {0, 8, 12});
            s.m_SymRate = AnyInt(rng, -1, 60000000);
            const FourValues v = ReadFourValues(p, KVAPI_OK);
            // The three flags share one value without overlapping: pilots use bits 0 and 1, the
            // frame bits 2 and 3, the inversion bits 4 and 5. Frame 12, pilots 1 and inversion
            // 0x10 give 0x1D.
            EXPECT_EQ(v, (FourValues{code, s.m_CodeRate, s.m_FecFrame | s.m_Pilots | s.m_SpecInv, s.m_SymRate}));
            KvDemodPars back;  // same code already: am, hm and the MODCOD list stay
            ASSERT_EQ(back.AllocPars(code), KVAPI_OK);
            // These three are outside the four values. They are set before the call to show that
            // setting the same kind again updates the existing block instead of replacing it with
            // a new one.
            back.GetDvbS2Pars()->m_Am = true;
            back.GetDvbS2Pars()->m_Hm = 9;
            back.GetDvbS2Pars()->SetModCod({32, 1}, {true, 3});
            ASSERT_EQ(back.SetModControl(v.m_Type, v.m_X0, v.m_X1, v.m_X2), KVAPI_OK);
            const KvDemodDvbS2Pars& b = *back.GetDvbS2Pars();
            EXPECT_EQ(b.m_CodeRate, s.m_CodeRate);
            EXPECT_EQ(b.m_Pilots, s.m_Pilots);
            EXPECT_EQ(b.m_SpecInv, s.m_SpecInv);
            EXPECT_EQ(b.m_FecFrame, s.m_FecFrame);
            EXPECT_EQ(b.m_SymRate, s.m_SymRate);
            EXPECT_TRUE(b.m_Am);
            EXPECT_EQ(b.m_Hm, 9);
            EXPECT_EQ(b.m_ModCods.size(), 1u);
        }
    }
}

TEST(KvDemodParsFormTest, TheSetterMasksWhatItTakes)
{
    KvDemodPars p;
    // 0x7F carries bits outside the inversion field; masked with 0x30 it leaves 0x30.
    ASSERT_EQ(p.SetModControl(0, 4, 0x7F, 1000), KVAPI_OK);
    EXPECT_EQ(p.GetDvbSPars()->m_SpecInv, 0x30);
    // Both values keep just their low four bits: 0x13 becomes 3 and 0x2B becomes 0xB.
    ASSERT_EQ(p.SetModControl(6, 0x13, 0x2B, 5), KVAPI_OK);
    EXPECT_EQ(p.GetQamPars()->m_Annex, 3);
    EXPECT_EQ(p.GetQamPars()->m_Interleaving, 0xB);
    ASSERT_EQ(p.SetModControl(10, 0, 0, 0), KVAPI_OK);
    // The kind is already 10 from the line before, so this covers the update of an existing block.
    // 7 is cut to its low two bits, 3.
    ASSERT_EQ(p.SetModControl(10, 7, 0, 0), KVAPI_OK);
    EXPECT_EQ(p.GetAtscPars()->m_Constellation, 3);
    // Each field takes its own hex digit of 0x123456, in place and not shifted down: 6, 0x50,
    // 0x400, 0x3000 and 0x20000. The leading 1 belongs to no field and is dropped.
    ASSERT_EQ(p.SetModControl(9, 4, 0x123456, 0), KVAPI_OK);
    EXPECT_EQ(p.GetDvbTPars()->m_Bandwidth, 6);
    EXPECT_EQ(p.GetDvbTPars()->m_Constellation, 0x50);
    EXPECT_EQ(p.GetDvbTPars()->m_Guard, 0x400);
    EXPECT_EQ(p.GetDvbTPars()->m_Interleaving, 0x3000);
    EXPECT_EQ(p.GetDvbTPars()->m_TransMode, 0x20000);
    // no validation in either direction
    EXPECT_NE(p.CheckValidity(), KVAPI_OK);
    int t = 0, a = 0, b = 0, c = 0;
    EXPECT_EQ(p.GetModControl(&t, &a, &b, &c), KVAPI_OK);
    // Reading back joins the five digits again, giving 0x23456 without the dropped leading 1. The
    // read succeeds although the set has just failed its validity check.
    EXPECT_EQ(b, 0x23456);
}

TEST(KvDemodParsFormTest, KindsWithoutTheForm)
{
    // These kinds have a parameter block but no four-value form. Reading still reports the type,
    // with -1 for the rest.
    for (int code : {11, 12, 16, 52}) {
        SCOPED_TRACE(code);
        KvDemodPars p;
        ASSERT_EQ(p.AllocPars(code), KVAPI_OK);
        EXPECT_EQ(ReadFourValues(p, KVAPI_E_NOT_SUPPORTED), (FourValues{code, -1, -1, -1}));
        KvDemodPars q;
        // Starts as type 0 so that the change of kind is visible: the setter refuses the values
        // but has already switched to the requested code. Callers can't count on a failed call
        // leaving the set as it was.
        ASSERT_EQ(q.AllocPars(0), KVAPI_OK);
        EXPECT_EQ(q.SetModControl(code, 1, 2, 3), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(q.GetModType(), code);
    }
    // Even from an empty set the refused call creates the block, and the arguments are not stored:
    // bandwidth and profile read 0, not 3.
    KvDemodPars t2;
    EXPECT_EQ(t2.SetModControl(11, 3, 3, 3), KVAPI_E_NOT_SUPPORTED);
    ASSERT_NE(t2.GetDvbT2Pars(), nullptr);
    EXPECT_EQ(t2.GetDvbT2Pars()->m_Bandwidth, 0);
    EXPECT_EQ(t2.GetDvbT2Pars()->m_Profile, 0);
    KvDemodPars isdbt;
    EXPECT_EQ(isdbt.SetModControl(12, 1, 1, 1), KVAPI_E_NOT_SUPPORTED);
    // 22 is the value a new block starts with; the 1 passed in has not reached it.
    EXPECT_EQ(isdbt.GetIsdbtPars()->m_SubChannel, 22);

    // These codes can be allocated too, but both directions answer with KVAPI_E_INVALID_MODTYPE
    // instead of KVAPI_E_NOT_SUPPORTED. The type is still reported, and still switched by the
    // setter.
    for (int code : {51, 53, 69, 72}) {
        SCOPED_TRACE(code);
        KvDemodPars p;
        ASSERT_EQ(p.AllocPars(code), KVAPI_OK);
        EXPECT_EQ(ReadFourValues(p, KVAPI_E_INVALID_MODTYPE), (FourValues{code, -1, -1, -1}));
        KvDemodPars q;
        EXPECT_EQ(q.SetModControl(code, 1, 2, 3), KVAPI_E_INVALID_MODTYPE);
        EXPECT_EQ(q.GetModType(), code);
    }
    KvDemodPars mi;
    EXPECT_EQ(mi.SetModControl(51, 1, 2, 3), KVAPI_E_INVALID_MODTYPE);
    EXPECT_EQ(mi.GetDvbT2MiPars()->m_Word0, -1);

    // A set without a kind reports type -1 and fails the read, with the other outputs at -1 as
    // well.
    KvDemodPars none;
    EXPECT_EQ(ReadFourValues(none, KVAPI_E_INVALID_MODTYPE), (FourValues{-1, -1, -1, -1}));
    ASSERT_EQ(none.AllocPars(9), KVAPI_OK);
    // Passing -1 succeeds and clears the kind, ignoring the other three arguments.
    EXPECT_EQ(none.SetModControl(-1, 1, 2, 3), KVAPI_OK);
    EXPECT_EQ(none.GetModType(), -1);
    ASSERT_EQ(none.AllocPars(9), KVAPI_OK);
    // Code 36 fails and also drops the DVB-T block that was there: the type falls back to -1 and
    // the pointer is null. Codes such as 51 above fail with the same result but keep the requested
    // type.
    EXPECT_EQ(none.SetModControl(36, 1, 2, 3), KVAPI_E_INVALID_MODTYPE);
    EXPECT_EQ(none.GetModType(), -1);
    EXPECT_EQ(none.GetDvbTPars(), nullptr);
}

TEST(KvDemodModCodSetTest, SetModCodAddsOrReplaces)
{
    KvDemodDvbS2Pars s;
    EXPECT_EQ(s.SetModCod({33, 2}, {true, 86}), KVAPI_OK);
    EXPECT_EQ(s.SetModCod({999, -5}, {false, 7}), KVAPI_OK);  // a key no table knows
    EXPECT_EQ(s.m_ModCods.size(), 2u);
    // The same key with another setting overwrites the entry, so the size stays at 2.
    EXPECT_EQ(s.SetModCod({33, 2}, {false, 1}), KVAPI_OK);
    EXPECT_EQ(s.m_ModCods.size(), 2u);
    EXPECT_EQ(s.m_ModCods.at({33, 2}), (KvDemodModCodSetting{false, 1}));
    EXPECT_EQ(s.RemoveModCod(33, 2), KVAPI_OK);
    // The first removal took the entry out, so the second finds nothing and leaves the other entry
    // alone.
    EXPECT_EQ(s.RemoveModCod(33, 2), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(s.m_ModCods.size(), 1u);
    // keys order by type, then rate, signed
    s.SetModCod({-1, 5}, {});
    s.SetModCod({-1, -3}, {});
    // Inserted as 5 then -3, the two keys of type -1 come out as -3 then 5. An unsigned comparison
    // would put type -1 after 999.
    auto it = s.m_ModCods.begin();
    EXPECT_EQ(it->first, (KvDemodModCod{-1, -3}));
    EXPECT_EQ((++it)->first, (KvDemodModCod{-1, 5}));
    EXPECT_EQ((++it)->first, (KvDemodModCod{999, -5}));
}

TEST(KvDemodModCodSetTest, DefaultTableOnlyForItsDeviceType)
{
    KvDemodDvbS2Pars s;
    // One entry shares a key with the default table but has another setting, the other has a key
    // the table lacks. Together they show whether the table replaces the old content or merges
    // with it.
    s.SetModCod({32, 0}, {false, 99});
    s.SetModCod({67, 1}, {true, 1});
    const auto before = s.m_ModCods;
    // Includes the direct neighbours of 5581 and its negative. A refused type must leave the
    // existing entries as they are.
    for (int type : {5376, 0, 5580, 5582, -5581}) {
        EXPECT_EQ(s.SetDefaultModCods(type), KVAPI_E_NOT_SUPPORTED);
        EXPECT_EQ(s.m_ModCods, before);
    }
    // Rows are in the map's own order, by type and then rate, because the loop below steps through
    // the map and this table side by side. A new row has to keep that order.
    const struct { int m_Type, m_Rate, m_Snr; } table[] = {
        {32, 0, 18},  {32, 1, 37},  {32, 2, 46},  {32, 3, 52},  {32, 4, 56},  {32, 7, 5},
        {32, 8, 5},   {32, 9, 5},   {32, 10, 30}, {32, 11, 64}, {32, 12, 66}, {33, 1, 73},
        {33, 2, 86},  {33, 4, 101}, {33, 10, 65}, {33, 11, 113}, {33, 12, 115}, {34, 1, 104},
        {34, 2, 116}, {34, 3, 123}, {34, 4, 128}, {34, 11, 139}, {34, 12, 141}, {35, 2, 153},
        {35, 3, 167}, {35, 4, 175}, {35, 11, 194}, {35, 12, 202},
    };
    // The first pass must remove the 67/1 entry and turn 32/0 from false, 99 into true, 18,
    // leaving exactly 28 entries. The second shows that loading the table again changes nothing.
    for (int twice = 0; twice < 2; twice++) {
        ASSERT_EQ(s.SetDefaultModCods(5581), KVAPI_OK);
        ASSERT_EQ(s.m_ModCods.size(), 28u);
        auto it = s.m_ModCods.begin();
        for (const auto& row : table) {
            SCOPED_TRACE(testing::Message() << row.m_Type << "/" << row.m_Rate);
            EXPECT_EQ(it->first, (KvDemodModCod{row.m_Type, row.m_Rate}));
            EXPECT_EQ(it->second, (KvDemodModCodSetting{true, row.m_Snr}));
            ++it;
        }
    }
    KvDemodPars p;
    ASSERT_EQ(p.AllocPars(32), KVAPI_OK);
    // Sets a symbol rate of -1, which the validity check below has to accept along with the table.
    p.GetDvbS2Pars()->m_SymRate = -1;
    ASSERT_EQ(p.GetDvbS2Pars()->SetDefaultModCods(5581), KVAPI_OK);
    EXPECT_EQ(p.CheckValidity(), KVAPI_OK);  // every built-in pair passes the check
}
