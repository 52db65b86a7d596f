#include <gtest/gtest.h>

#include "KvapiFunctions.h"
#include "Modulation/ModParsRates.h"

using namespace Kvapi;

namespace {

constexpr int kRatesDvbT8k = 4 + 0x30 + 0x100 + 0x2000 + 0x20000;  // 8 MHz, 64-QAM, 1/32, native, 8K

} // namespace

TEST(ModParsRatesTest, TsRates)
{
    int rate = 0, num = 0, den = 0;
    // Default symbol rates when none is given.
    ASSERT_EQ(KvapiModParsToTsRateInt(&rate, 10, 0, 64, -1, -1), KVAPI_OK);
    EXPECT_EQ(rate, 19392658);
    // DVB-S 3/4 at 27.5 Mbaud, as an integer and as a 31-bit pair.
    ASSERT_EQ(KvapiModParsToTsRateInt(&rate, 0, 2, 0, -1, 27500000), KVAPI_OK);
    EXPECT_EQ(rate, 38014706);
    ASSERT_EQ(KvapiModParsToTsRateFrac(&num, &den, 0, 2, 0, -1, 27500000), KVAPI_OK);
    EXPECT_EQ(KvFraction(num, den), KvFraction(27500000LL * 3 * 188, 2 * 204));
    // No symbol rate and no default: the unknown rate.
    EXPECT_EQ(KvapiModParsToTsRateInt(&rate, 0, 2, 0, -1, -1), KVAPI_E_NO_TSRATE);
    EXPECT_EQ(rate, -1);
    // Parameters the check refuses give their code and the preset 0.
    EXPECT_EQ(KvapiModParsToTsRateInt(&rate, 0, 9, 0, -1, 1000000), KVAPI_E_INVALID_RATE);
    EXPECT_EQ(rate, 0);

    KvDvbTPars t;
    t.Init();
    t.m_GuardInterval = 0x100;
    t.m_CodeRate = 1;
    ASSERT_EQ(KvapiDvbTParsToTsRate(&rate, &t, 0), KVAPI_OK);
    EXPECT_EQ(rate, 24128342);
    ASSERT_EQ(KvapiModParsToTsRateInt(&rate, 9, 1, kRatesDvbT8k, -1, -1), KVAPI_OK);
    EXPECT_EQ(rate, 24128342);

    // Fixed-type forms without a record.
    rate = 5;
    EXPECT_EQ(KvapiDvbT2ParsToTsRate(&rate, static_cast<const KvDvbT2Pars*>(nullptr), 0), KVAPI_E_INVALID_MODPARS);
    EXPECT_EQ(rate, 0);
    EXPECT_EQ(KvapiType37ParsToTsRate(&rate, static_cast<const KvDvbS2MisPars*>(nullptr), 0),
              KVAPI_E_INVALID_MODPARS);
    EXPECT_EQ(KvapiDvbC2ParsToTsRate(&rate, static_cast<const KvDvbC2Pars*>(nullptr), 0), KVAPI_E_INVALID_MODPARS);
    EXPECT_EQ(KvapiType56ParsToTsRate(&rate, static_cast<const KvIsdbTmmPars*>(nullptr), 0),
              KVAPI_E_INVALID_MODPARS);

    // A DVB-T2 PLP through the library.
    KvDvbT2Pars t2;
    t2.Init(1);
    ASSERT_EQ(KvapiDvbT2ParsToTsRate(&num, &den, &t2, 0), KVAPI_OK);
    EXPECT_GT(num, 0);
    EXPECT_GT(den, 0);
}

TEST(ModParsRatesTest, SymbolRates)
{
    int sym = 77;
    EXPECT_EQ(KvapiModPars2SymRate(&sym, 9, 1, kRatesDvbT8k, -1, 24000000), KVAPI_E_NO_SYMRATE);
    EXPECT_EQ(sym, 77);
    EXPECT_EQ(KvapiModPars2SymRate(&sym, 9, 3, kRatesDvbT8k, -1, 24000000), KVAPI_E_INVALID_RATE);  // refused first
    ASSERT_EQ(KvapiModPars2SymRate(&sym, 10, 0, 64, -1, -5), KVAPI_OK);  // a negative rate is ignored
    EXPECT_EQ(sym, 10762238);
    ASSERT_EQ(KvapiModPars2SymRate(&sym, 0, 2, 0, -1, -5), KVAPI_OK);
    EXPECT_EQ(sym, -1);
    ASSERT_EQ(KvapiModPars2SymRate(&sym, 0, 2, 0, -1, 38014706), KVAPI_OK);
    EXPECT_EQ(sym, 27500000);
    ASSERT_EQ(KvapiModPars2SymRate(&sym, 0, 2, 0, -1, 1938750000, -51), KVAPI_OK);
    EXPECT_EQ(sym, -1) << "a negative pair is no rate";
    ASSERT_EQ(KvapiModPars2SymRate(&sym, 0, 2, 0, -1, 1938750000, 51), KVAPI_OK);
    EXPECT_EQ(sym, 27500000);
    EXPECT_EQ(KvapiModPars2SymRate(&sym, 0, 2, 0, -1, 1, 0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(ModPars2SymRateNoXtra(&sym, 0, 2, 0, -1, KvFraction(5, 0)), KVAPI_E_INVALID_ARG);
}

TEST(ModParsRatesTest, BandwidthAndSampleRate)
{
    KvDvbT2Pars t2;
    t2.Init(1);
    int bw = 0, fs = 0;
    ASSERT_EQ(KvapiModParsToBandwidthSampleRate(&bw, &fs, 11, -1, -1, -1, &t2, -1), KVAPI_OK);
    EXPECT_EQ(bw, 8000000);
    EXPECT_EQ(fs, 9142857);  // 64/7 MHz
    ASSERT_EQ(KvapiModParsToBandwidthSampleRate(&bw, &fs, 0, 2, 0, -1, nullptr, 1000000), KVAPI_OK);
    EXPECT_LT(bw, 0);
    EXPECT_GT(fs, 0);
    // A type without a library class has no sample rate: 0, not a division by zero.
    ASSERT_EQ(KvapiModParsToBandwidthSampleRate(&bw, &fs, -999, 0, 0, 0, nullptr, -1), KVAPI_OK);
    EXPECT_EQ(fs, 0);
    EXPECT_EQ(bw, -1);
    EXPECT_EQ(KvapiModParsToBandwidthSampleRate(&bw, &fs, 11, -1, -1, -1, nullptr, -1), KVAPI_E_INVALID_MODPARS);
    EXPECT_EQ(KvapiModParsToBandwidthSampleRate(nullptr, &fs, 0, 2, 0, -1, nullptr, -1), KVAPI_E_INVALID_ARG);
}
