/*
 * Drives a ModPars container through its setters and checks what it stores, derives and refuses.
 * SetModControl takes a type code, three integer parameters and an optional record; the tests then
 * read the stored copy in m_Data or ask for values worked out from it, such as rates, filter type
 * and level correction. GetLibPars prepares a block that later queries reuse until a setter
 * releases it, so the order of calls matters in the test that counts translations. The table tests
 * build a new container per row, so no row inherits state from the one before.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Modulation/ModPars.h"
#include "dvbt/dvbt_mod.h"
#include "mod/sigmd_mod.h"

using namespace Kvapi;

TEST(ModParsTest, NewContainer)
{
    ModPars mp;
    const sigmd_mod_class* cls = nullptr;
    // A type of -1 means that no modulation is set yet. The library queries then fail or give
    // null, while the channel check and the packet size still have an answer.
    EXPECT_EQ(mp.m_Data.m_ModType, -1);
    EXPECT_EQ(mp.GetLibClass(&cls), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(mp.CheckMultiChannel(), KVAPI_OK);
    EXPECT_FALSE(mp.m_Data.HasSymbolRate());
    EXPECT_EQ(mp.GetTxPacketSize(), 188);
    EXPECT_EQ(mp.GetLibPars(), nullptr);
    EXPECT_FALSE(mp.UsesSwModEngine(KvFraction(-1, 1)));
}

TEST(ModParsTest, DvbTRecordFromExtraParameters)
{
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(3, 1, 2, 3, nullptr), KVAPI_OK);  // plain type: extra parameters stored
    ASSERT_EQ(mp.SetModControl(9, 2, 4 + 0x30 + 0x2000 + 0x10000, 7, nullptr), KVAPI_OK);
    const KvDvbTPars* t = mp.m_Data.Rec<KvDvbTPars>();
    // ASSERT ends the test if no record was built, so the reads below do not go through a null
    // pointer. The second parameter is split into bit fields: 4, 0x30, 0x2000 and 0x10000 land in
    // bandwidth, constellation, interleaving and transmission mode. A field with no bits set, here
    // the guard interval, reads 0.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->m_Bandwidth, 4);
    EXPECT_EQ(t->m_Constellation, 0x30);
    EXPECT_EQ(t->m_CodeRate, 2);
    EXPECT_EQ(t->m_GuardInterval, 0);
    EXPECT_EQ(t->m_Interleaving, 0x2000);
    EXPECT_EQ(t->m_TransmissionMode, 0x10000);
    EXPECT_EQ(t->m_CellId, 7);
    EXPECT_EQ(t->m_Hierarchy, 0);
    EXPECT_EQ(t->m_IndicatorsHp, 0);
    EXPECT_EQ(t->m_IndicatorsLp, 0);
    // A record type keeps the old extra parameters.
    EXPECT_EQ(mp.m_Data.m_ParXtra0, 1);
    EXPECT_EQ(mp.m_Data.m_ParXtra1, 2);
    EXPECT_EQ(mp.m_Data.m_SymRate, -1);

    // The caller's record is copied, not kept.
    KvDvbTPars mine;
    mine.Init();
    ASSERT_EQ(mp.SetModControl(9, -1, -1, -1, &mine), KVAPI_OK);
    EXPECT_NE(mp.m_Data.m_pXtraPars, static_cast<void*>(&mine));
    EXPECT_TRUE(*mp.m_Data.Rec<KvDvbTPars>() == mine);
}

TEST(ModParsTest, DefaultSymbolRates)
{
    // With no record, the rate follows from the type and its first parameter: type 6 gives
    // 5056941, 6875000 or 5274000 for 3, 2 and 1. The rows for types 5 and 0 have no default and
    // keep -1.
    const struct
    {
        int type, x0, rate;
    } cases[] = {{6, 3, 5056941}, {8, 3, 5360537}, {6, 2, 6875000}, {6, 1, 5274000}, {5, 3, -1},
                 {10, 0, 10762238}, {55, 0, 10762238}, {13, 0, 28860000}, {0, 0, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ModPars mp;
        ASSERT_EQ(mp.SetModControl(c.type, c.x0, -1, -1, nullptr), KVAPI_OK);
        EXPECT_EQ(mp.m_Data.m_SymRate, c.rate);
        EXPECT_EQ(mp.m_Data.m_pXtraPars != nullptr, c.type == 13);  // ISDB-S builds its record
    }
    KvDvbS2ModPars s2;
    s2.Init();
    s2.m_SymRate = 1234567;
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(33, -1, -1, -1, &s2), KVAPI_OK);
    EXPECT_EQ(mp.m_Data.m_SymRate, 1234567);
}

TEST(ModParsTest, MissingRecordIsRefusedAndNeverRead)
{
    for (int type : {11, 37, 50, 52, 56, 69, 70, 71, 72}) {
        SCOPED_TRACE(type);
        ModPars mp;
        mp.SetSymbolRate(1000);
        // The refusal is not a no-op: the new type is stored with a null record, while the symbol
        // rate set before stays at 1000. The queries below therefore meet a type whose record is
        // absent.
        EXPECT_EQ(mp.SetModControl(type, -1, -1, -1, nullptr), KVAPI_E_INVALID_MODPARS);
        EXPECT_EQ(mp.m_Data.m_ModType, type);
        EXPECT_EQ(mp.m_Data.m_pXtraPars, nullptr);
        EXPECT_EQ(mp.m_Data.m_SymRate, 1000);
        // Nothing dereferences the missing record.
        EXPECT_EQ(mp.m_Data.CheckValidity(), KVAPI_E_INVALID_MODPARS);
        EXPECT_EQ(mp.PrepareLibPars(), KVAPI_E_INVALID_MODPARS);
        EXPECT_EQ(mp.GetLibPars(), nullptr);
        EXPECT_EQ(mp.GetTsRate(0), KvFraction(-1, 1));
        EXPECT_EQ(mp.GetLibSampleRate().m_den, 0);
        mp.GetBandwidth();
        mp.GetFilterType(true);
        mp.m_Data.NeedsMultiStreamPath();
    }
    ModPars mp;
    // Type 13 builds its record from the first parameter, so a null record is allowed, but the
    // value must fit: 2 is refused, while 9 is accepted and sets m_AltFlag.
    EXPECT_EQ(mp.SetModControl(13, 2, -1, -1, nullptr), KVAPI_E_INVALID_MODPARS);
    ASSERT_EQ(mp.SetModControl(13, 9, -1, -1, nullptr), KVAPI_OK);
    EXPECT_TRUE(mp.m_Data.Rec<KvIsdbsPars>()->m_AltFlag);
}

TEST(ModParsTest, ChannelModellingNormalisesAndMerges)
{
    ModPars mp;
    KvCmPars set;
    set.Init();
    set.m_Paths.resize(33);
    EXPECT_EQ(mp.SetChannelModelling(true, set, 0), KVAPI_E_CM_NUMPATHS);
    EXPECT_EQ(mp.m_Data.m_CmPars[0].m_Paths.size(), 33u);  // stored unchanged
    set.m_Paths.resize(32);
    EXPECT_EQ(mp.SetChannelModelling(true, set, 0), KVAPI_OK);
    EXPECT_EQ(mp.SetChannelModelling(true, set, 16), KVAPI_E_CM_CHANNEL);

    auto path = [](int type, double att, double delay) {
        KvCmPath p;
        p.m_Type = type;
        p.m_Attenuation = att;
        p.m_Delay = delay;
        return p;
    };
    // The smallest delay, 5, is taken off, so 5, 7 and 8 become 0, 2 and 3. The two equal type 0
    // paths merge by adding their power, 3 - 3.01 = -0.01 dB, and the path at 9999 dB is dropped:
    // six paths in, four out.
    set.m_Paths = {path(0, 3, 5), path(0, 1, 7), path(0, 3, 5), path(0, 9999, 9), path(1, 2, 8), path(1, 2, 8)};
    ASSERT_EQ(mp.SetChannelModelling(true, set, 1), KVAPI_OK);
    const auto& out = mp.m_Data.m_CmPars[1].m_Paths;
    ASSERT_EQ(out.size(), 4u);
    EXPECT_DOUBLE_EQ(out[0].m_Delay, 0.0);
    EXPECT_NEAR(out[0].m_Attenuation, 3 - 10 * std::log10(2.0), 1e-12);
    EXPECT_DOUBLE_EQ(out[1].m_Delay, 2.0);
    EXPECT_DOUBLE_EQ(out[2].m_Delay, 3.0);  // type 1 paths stay separate
    EXPECT_DOUBLE_EQ(out[3].m_Delay, 3.0);

    // Delays this large do not shift to zero as in the set above: with the smallest at 2000000,
    // the first path still ends at 1000000.
    set.m_Paths = {path(0, 1, 2000000), path(0, 1, 2500000)};
    ASSERT_EQ(mp.SetChannelModelling(true, set, 2), KVAPI_OK);
    EXPECT_DOUBLE_EQ(mp.m_Data.m_CmPars[2].m_Paths[0].m_Delay, 1000000.0);
}

TEST(ModParsTest, PreparedParametersAreTranslatedOnce)
{
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(9, 2, 4 + 0x30 + 0x400 + 0x2000 + 0x10000, -1, nullptr), KVAPI_OK);
    ModLibPars* lib = mp.GetLibPars();
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->m_pClass, &dvbt_modulator);
    const int once = mp.TranslationCount();
    mp.GetTsRate(0);
    mp.GetLibSampleRate();
    mp.GetBandwidth();
    mp.GetLibPars();
    EXPECT_EQ(mp.TranslationCount(), once) << "rate queries reuse the prepared block";

    // A channel-modelling set changed under the same switch keeps the block; the switch
    // itself releases it, and so does SetMultiModConfig even when it refuses.
    KvCmPars set;
    set.Init();
    mp.SetChannelModelling(false, set, 0);
    EXPECT_TRUE(mp.LibParsReady());
    mp.SetChannelModelling(true, set, 0);
    EXPECT_FALSE(mp.LibParsReady());
    ASSERT_NE(mp.GetLibPars(), nullptr);
    // The refused call leaves the channel count at 1 yet drops the block, so a pointer taken from
    // GetLibPars before it must be fetched again.
    EXPECT_EQ(mp.SetMultiModConfig(5, 0), KVAPI_E_NUM_CHAN);
    EXPECT_FALSE(mp.LibParsReady());
    EXPECT_EQ(mp.NumChannels(), 1);
    // Negative rates are ignored and keep the block.
    ASSERT_NE(mp.GetLibPars(), nullptr);
    mp.SetSymbolRate(-5);
    mp.SetTsRate(KvFraction(-3, 1));
    mp.SetTsRate(KvFraction(1, 0));
    EXPECT_TRUE(mp.LibParsReady());
}

TEST(ModParsTest, MultiChannelPerType)
{
    const struct
    {
        int type, x0;
        KVAPI_RESULT want;
    } cases[] = {{9, 0, KVAPI_OK}, {37, 0, KVAPI_OK}, {32, 0, KVAPI_E_MULTIMOD_UNSUP}, {1, 0, KVAPI_E_MULTIMOD_UNSUP},
                 {70, 0, KVAPI_E_MULTIMOD_UNSUP}, {60, 0, KVAPI_E_MULTIMOD_UNSUP}, {6, 2, KVAPI_OK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ModPars mp;
        KvDvbS2MisPars mis;
        KvIsdbs3Pars s3;
        const void* rec = c.type == 37 ? static_cast<const void*>(&mis) : c.type == 70 ? &s3 : nullptr;
        // The result is not checked, because the verdict below rests on the stored type, and a
        // missing record does not keep the type from being stored.
        mp.SetModControl(c.type, c.x0, -1, -1, rec);
        ASSERT_EQ(mp.SetMultiModConfig(3, 8000000), KVAPI_OK);
        EXPECT_EQ(mp.CheckMultiChannel(), c.want);
    }
}

TEST(ModParsTest, Classification)
{
    ModPars mp;
    KvDvbS2ModPars s2;
    s2.Init();
    s2.m_Constellation = 32;
    s2.m_CodeRate = 1;
    s2.m_FecFrame = 0;
    s2.m_RollOff = 0x400;
    // The container holds a copy, so an edit to s2 counts after the next SetModControl. The steps
    // try one mark of S2X at a time: roll-off 0x400, then none with 0x800, then option 0x10000,
    // then code rate 20 with the option cleared again.
    mp.SetModControl(32, -1, -1, -1, &s2);
    EXPECT_TRUE(mp.m_Data.IsDvbS2X());
    s2.m_RollOff = 0x800;
    mp.SetModControl(32, -1, -1, -1, &s2);
    EXPECT_FALSE(mp.m_Data.IsDvbS2X());
    s2.m_Option = 0x10000;
    mp.SetModControl(32, -1, -1, -1, &s2);
    EXPECT_TRUE(mp.m_Data.IsDvbS2X());
    s2.m_Option = 0;
    s2.m_CodeRate = 20;  // an S2X MODCOD under an S2 type code
    mp.SetModControl(32, -1, -1, -1, &s2);
    EXPECT_TRUE(mp.m_Data.IsDvbS2X());

    mp.SetModControl(9, 0, 4 + 0x30 + 0x400 + 0x2000 + 0x10000, -1, nullptr);
    EXPECT_EQ(mp.GetFilterType(false), 0);
    EXPECT_EQ(mp.GetFilterType(true), 15);
    mp.SetMultiModConfig(2, 8000000);
    EXPECT_EQ(mp.GetFilterType(true), 0);

    ModPars s;
    s.SetModControl(0, 0, 0x500, -1, nullptr);
    EXPECT_EQ(s.GetFilterType(false), 7);
    EXPECT_FALSE(s.NeedsLibModulation(KvFraction(-1, 1)));
    s.SetSfnControl(1, 0);
    EXPECT_TRUE(s.NeedsLibModulation(KvFraction(-1, 1)));
    // Switched back so that the hardware type alone can turn the next answer to true.
    s.SetSfnControl(0, 0);
    s.m_HwTypeNumber = 5807;
    EXPECT_TRUE(s.NeedsLibModulation(KvFraction(-1, 1)));

    ModPars q;
    q.SetModControl(8, 2, -1, -1, nullptr);
    q.m_SampRateHwMin = -1;
    q.m_SampRateHwMax = 100000000;
    EXPECT_FALSE(q.NeedsRateConversion(KvFraction(-1, 1)));
    q.m_SampRateHwMin = q.m_SampRateHwAbsMin = 8000000;  // above what 6.875 Mbaud gives
    q.m_SampRateSrcMin = 1;
    EXPECT_TRUE(q.NeedsRateConversion(KvFraction(-1, 1)));
    EXPECT_EQ(q.GetQamFilterType(), 7);

    ModPars t2;
    KvDvbT2Pars rec;
    rec.Init(1);
    t2.SetModControl(11, -1, -1, -1, &rec);
    EXPECT_FALSE(t2.m_Data.NeedsMultiStreamPath());
    rec.ResizePlps(2);
    // ResizePlps grows the lists but leaves m_NumPlps as it was, so the count is raised separately
    // before the second PLP is seen.
    rec.m_NumPlps = 2;
    t2.SetModControl(11, -1, -1, -1, &rec);
    EXPECT_TRUE(t2.m_Data.NeedsMultiStreamPath());
}

TEST(ModParsTest, LevelCorrection)
{
    // Rows that differ in one input show what the factor depends on: in mode 4, type 6 gives 1.006
    // or 1.0125 by its first parameter; in mode 1, type 11 gives 1.2724, but 1.0 on device 5394.
    const struct
    {
        int mode, dev, type, x0;
        bool dac, flag2;
        double want;
    } cases[] = {
        {4, -1, 5, 2, true, false, 0.9691},  {4, 5394, 8, 2, false, false, 0.769},
        {4, -1, 6, 1, false, false, 1.006},  {4, -1, 6, 2, false, false, 1.0125},
        {3, -1, 6, 3, false, false, 0.982},  {3, -1, 8, 3, true, false, 1.0},
        {1, -1, 52, 0, false, false, 1.197}, {1, -1, 11, 0, false, false, 1.2724},
        {1, 5394, 11, 0, false, false, 1.0},
    };
    for (const auto& c : cases) {
        ModPars mp;
        KvDvbC2Pars c2;
        KvDvbT2Pars t2;
        t2.Init(1);
        mp.SetModControl(c.type, c.x0, -1, -1, c.type == 52 ? static_cast<const void*>(&c2) : &t2);
        mp.m_HwDataMode = c.mode;
        mp.m_HwTypeNumber = c.dev;
        mp.m_HwHasAd9789 = c.dac;
        mp.m_HwFlag2 = c.flag2;
        EXPECT_DOUBLE_EQ(mp.GetLevelCorrection(), c.want) << c.type;
    }
}
