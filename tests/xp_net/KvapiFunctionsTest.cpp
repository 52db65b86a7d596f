#include <gtest/gtest.h>

#include "KvapiFunctions.h"

using namespace Kvapi;

namespace {
uint32_t Ignore(uint32_t, KvEventArgs*)
{
    return 0;
}
} // namespace

TEST(KvapiFunctionsTest, GlobalEventMasksAreChecked)
{
    void* handle = nullptr;
    EXPECT_EQ(KvapiRegisterGlobalEvents(Ignore, nullptr, 3, nullptr), KVAPI_E_INVALID_ARG);
    for (const int mask : {0, 4, -2, 0x100}) {
        SCOPED_TRACE(mask);
        EXPECT_EQ(KvapiRegisterGlobalEvents(Ignore, nullptr, mask, &handle), KVAPI_E_INVALID_TYPE);
    }
    for (const int mask : {1, 2, 3, -1}) {
        SCOPED_TRACE(mask);
        const KVAPI_RESULT r = KvapiRegisterGlobalEvents(Ignore, nullptr, mask, &handle);
        EXPECT_NE(r, KVAPI_E_INVALID_TYPE);
        EXPECT_NE(r, KVAPI_E_INVALID_ARG);
        if (r == KVAPI_OK) {
            EXPECT_EQ(KvapiUnregisterEvents(handle), KVAPI_OK);
        }
    }
    EXPECT_EQ(KvapiUnregisterEvents(nullptr), KVAPI_E_INVALID_ARG);
}

TEST(KvapiFunctionsTest, RatesAreWrittenEvenWhenTheComputationFails)
{
    const int badType = -999;
    int rate = 12345;
    EXPECT_GE(KvapiModParsToTsRateInt(&rate, badType, -1, -1, -1, 1000000), 4096u);
    EXPECT_EQ(rate, 0);
    int num = 7, den = 7;
    EXPECT_GE(KvapiModParsToTsRateFrac(&num, &den, badType, -1, -1, -1, 1000000), 4096u);
    EXPECT_EQ(num, 0);
    EXPECT_EQ(den, 1);
    rate = 12345;
    EXPECT_GE(KvapiDvbTParsToTsRate(&rate, nullptr, 0), 4096u);
    EXPECT_EQ(rate, 0);

    int sym = 0;
    EXPECT_EQ(KvapiModPars2SymRate(&sym, 4, -1, -1, -1, 6, 0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(KvapiModParsToTsRateInt(nullptr, 4, -1, -1, -1, 1000000), KVAPI_E_INVALID_ARG);
}

TEST(KvapiFunctionsTest, ChannelFreqBase)
{
    const struct
    {
        int value, flag, result;
    } cases[] = {{0, 1, 470}, {0, 0, 488}, {-488, 0, 0}, {30, 5, 500}};
    for (const auto& c : cases) {
        int out = 0;
        ASSERT_EQ(KvapiChannelFreqBase(c.value, &out, c.flag), KVAPI_OK);
        EXPECT_EQ(out, c.result);
        ASSERT_EQ(KvapiChannelFreqBaseInverse(out, &out, c.flag), KVAPI_OK);
        EXPECT_EQ(out, c.value);
    }
}
