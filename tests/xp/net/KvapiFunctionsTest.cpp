/*
 * Checks the exported functions at their boundary: how event registration validates and stores its
 * arguments, what the rate functions write when they fail, and how the channel frequency offset is
 * applied and undone. Registrations go to a watcher shared by the whole process, so the first test
 * withdraws each subscription it makes and compares the count with the one at its start. The
 * output variables are mostly preset to values no call should return, which makes a missing write
 * visible.
 */
#include <gtest/gtest.h>

#include "KvapiFunctions.h"
#include "Device/Core/KvEventWatcherRegistry.h"

using namespace Kvapi;

namespace {

// Serves by its address, which the test compares with the callback stored in the subscription.
uint32_t Ignore(uint32_t, KvEventArgs*)
{
    return 0;
}

} // namespace

TEST(KvapiFunctionsTest, GlobalEventMasksAreChecked)
{
    KvEventWatcher& global = KvEventWatcherRegistry::Instance().GlobalWatcher();
    const size_t before = global.SubscriptionCount();
    int context = 0;
    void* handle = nullptr;
    // The mask 3 is valid here, so the null handle pointer is the sole reason for refusal.
    EXPECT_EQ(KvapiRegisterGlobalEvents(Ignore, &context, 3, nullptr), KVAPI_E_INVALID_ARG);
    // 0 selects nothing, 4 and 0x100 lie outside bits 1 and 2, and -2 is negative without being
    // the accepted -1.
    for (const int mask : {0, 4, -2, 0x100}) {
        SCOPED_TRACE(mask);
        EXPECT_EQ(KvapiRegisterGlobalEvents(Ignore, &context, mask, &handle), KVAPI_E_INVALID_TYPE);
    }
    EXPECT_EQ(global.SubscriptionCount(), before) << "nothing refused reaches the registry";

    // Valid masks subscribe to global events, -1 standing for both kinds.
    const struct { int mask; uint32_t subscribed; } valid[] = {{1, 1}, {2, 2}, {3, 3}, {-1, 3}};
    for (const auto& v : valid) {
        SCOPED_TRACE(v.mask);
        handle = nullptr;
        ASSERT_EQ(KvapiRegisterGlobalEvents(Ignore, &context, v.mask, &handle), KVAPI_OK);
        ASSERT_TRUE(global.Holds(handle));
        // The handle is the subscription object itself, so its fields have to be read before it is
        // withdrawn.
        const auto* s = static_cast<const KvEventSubscription*>(handle);
        EXPECT_EQ(s->m_Type, 2);
        EXPECT_EQ(s->m_Serial, -1);
        EXPECT_EQ(s->m_Callback, &Ignore);
        EXPECT_EQ(s->m_Mask, v.subscribed);
        EXPECT_EQ(s->m_Context, &context);
        EXPECT_EQ(KvapiUnregisterEvents(handle), KVAPI_OK);
        EXPECT_FALSE(global.Holds(handle));
        // The registry's refusal of a withdrawn handle is the result.
        EXPECT_EQ(KvapiUnregisterEvents(handle), KVAPI_E_NOT_FOUND);
    }
    EXPECT_EQ(global.SubscriptionCount(), before);
    EXPECT_EQ(KvapiUnregisterEvents(nullptr), KVAPI_E_INVALID_ARG);
}

TEST(KvapiFunctionsTest, RatesAreWrittenEvenWhenTheComputationFails)
{
    // A type without a library class passes the checks but has no rate: the unknown
    // rate -1/1 is written with KVAPI_E_NO_TSRATE.
    const int badType = -999;
    int rate = 12345;
    EXPECT_EQ(KvapiModParsToTsRateInt(&rate, badType, -1, -1, -1, 1000000), KVAPI_E_NO_TSRATE);
    EXPECT_EQ(rate, -1);
    int num = 7, den = 7;
    EXPECT_EQ(KvapiModParsToTsRateFrac(&num, &den, badType, -1, -1, -1, 1000000), KVAPI_E_NO_TSRATE);
    EXPECT_EQ(num, -1);
    EXPECT_EQ(den, 1);
    // A refused record fails before any rate: the preset 0 is written.
    rate = 12345;
    EXPECT_GE(KvapiDvbTParsToTsRate(&rate, nullptr, 0), 4096u);
    EXPECT_EQ(rate, 0);

    int sym = 0;
    EXPECT_EQ(KvapiModPars2SymRate(&sym, 4, -1, -1, -1, 6, 0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(KvapiModParsToTsRateInt(nullptr, 4, -1, -1, -1, 1000000), KVAPI_E_INVALID_ARG);
}

TEST(KvapiFunctionsTest, ChannelFreqBase)
{
    // A nonzero flag adds 470 and zero adds 488: 30 with flag 5 gives 500, and -488 with flag 0
    // gives 0.
    const struct
    {
        int value, flag, result;
    } cases[] = {{0, 1, 470}, {0, 0, 488}, {-488, 0, 0}, {30, 5, 500}};
    for (const auto& c : cases) {
        int out = 0;
        ASSERT_EQ(KvapiChannelFreqBase(c.value, &out, c.flag), KVAPI_OK);
        EXPECT_EQ(out, c.result);
        // The same variable is input and output; this works because the input is passed by value.
        // Here 500 - 470 leads back to 30.
        ASSERT_EQ(KvapiChannelFreqBaseInverse(out, &out, c.flag), KVAPI_OK);
        EXPECT_EQ(out, c.value);
    }
}
