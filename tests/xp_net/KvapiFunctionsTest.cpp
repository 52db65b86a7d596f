/*
 * Checks which arguments the library's free functions refuse, what they pass on and what they
 * leave in their outputs. Event registration ends in the registry methods defined here, which
 * record each subscription and answer with g_answer. These records are globals, so the event test
 * resets them before use. The other tests call the rate and channel functions directly and start
 * from output values that would reveal an untouched result.
 */
#include <gtest/gtest.h>

#include <vector>

#include "KvapiFunctions.h"
#include "Network/KvEventWatcherRegistry.h"

using namespace Kvapi;

namespace {

// Only its address matters: the registry below stores callbacks and does not call them.
uint32_t Ignore(uint32_t, KvEventArgs*)
{
    return 0;
}

// The arguments of one Subscribe call. The braces there fill the members by position, so both
// orders must change together.
struct Subscription
{
    int type;
    Device* device;
    KvBb2Device* bb2Device;
    KvEventCallback callback;
    uint32_t mask;
    void* context;
};

// What the registry below was given, and what it answers.
std::vector<Subscription> g_subscriptions;
std::vector<void*> g_unsubscribed;
KVAPI_RESULT g_answer = KVAPI_OK;
// Its address serves as the handle given out; the value is not used.
int g_handle;

} // namespace

// The library's registry can make no subscription yet; this test links a recording one
// in its place, to see what the free functions hand it and what they do with its answer.
namespace Kvapi {

KvEventWatcherRegistry& KvEventWatcherRegistry::Instance()
{
    static KvEventWatcherRegistry registry;
    return registry;
}

KVAPI_RESULT KvEventWatcherRegistry::Subscribe(int type, Device* device, KvBb2Device* bb2Device,
                                               KvEventCallback callback, uint32_t mask, void* context,
                                               void** handle)
{
    // Recorded before the answer is chosen, so refused subscriptions show up too. The handle is
    // written only on success, which the check for an unchanged handle relies on.
    g_subscriptions.push_back({type, device, bb2Device, callback, mask, context});
    if (g_answer != KVAPI_OK)
        return g_answer;
    *handle = &g_handle;
    return KVAPI_OK;
}

KVAPI_RESULT KvEventWatcherRegistry::Unsubscribe(void* handle)
{
    if (handle == nullptr)
        return KVAPI_E_INVALID_ARG;
    g_unsubscribed.push_back(handle);
    return KVAPI_OK;
}

} // namespace Kvapi

TEST(KvapiFunctionsTest, GlobalEventMasksAreChecked)
{
    g_subscriptions.clear();
    g_unsubscribed.clear();
    g_answer = KVAPI_OK;
    int context = 0;
    void* handle = nullptr;
    EXPECT_EQ(KvapiRegisterGlobalEvents(Ignore, &context, 3, nullptr), KVAPI_E_INVALID_ARG);
    // Only bits 1 and 2 are valid. The value -2 has bit 2 set along with all higher bits, so
    // merely masking it with 3 would wrongly let it pass as 2.
    for (const int mask : {0, 4, -2, 0x100}) {
        SCOPED_TRACE(mask);
        EXPECT_EQ(KvapiRegisterGlobalEvents(Ignore, &context, mask, &handle), KVAPI_E_INVALID_TYPE);
    }
    EXPECT_TRUE(g_subscriptions.empty()) << "nothing refused reaches the registry";

    // Valid masks subscribe to global events, -1 standing for both kinds.
    const struct { int mask; uint32_t subscribed; } valid[] = {{1, 1}, {2, 2}, {3, 3}, {-1, 3}};
    for (const auto& v : valid) {
        SCOPED_TRACE(v.mask);
        // Cleared in each round so that exactly one entry is expected. g_unsubscribed is left to
        // grow and must hold four handles after the loop.
        g_subscriptions.clear();
        handle = nullptr;
        ASSERT_EQ(KvapiRegisterGlobalEvents(Ignore, &context, v.mask, &handle), KVAPI_OK);
        ASSERT_EQ(g_subscriptions.size(), 1u);
        const Subscription& s = g_subscriptions[0];
        EXPECT_EQ(s.type, 2);
        EXPECT_EQ(s.device, nullptr);
        EXPECT_EQ(s.bb2Device, nullptr);
        EXPECT_EQ(s.callback, &Ignore);
        EXPECT_EQ(s.mask, v.subscribed);
        EXPECT_EQ(s.context, &context);
        EXPECT_EQ(handle, &g_handle);
        EXPECT_EQ(KvapiUnregisterEvents(handle), KVAPI_OK);
    }
    EXPECT_EQ(g_unsubscribed, std::vector<void*>(std::size(valid), &g_handle));

    // The registry's refusal is the result, and the handle stays as it was.
    g_answer = KVAPI_E_OUT_OF_RESOURCES;
    // A non-null value other than &g_handle, so any write to the handle would be noticed.
    handle = &context;
    EXPECT_EQ(KvapiRegisterGlobalEvents(Ignore, &context, -1, &handle), KVAPI_E_OUT_OF_RESOURCES);
    EXPECT_EQ(handle, &context);
    g_answer = KVAPI_OK;
    EXPECT_EQ(KvapiUnregisterEvents(nullptr), KVAPI_E_INVALID_ARG);
}

TEST(KvapiFunctionsTest, RatesAreWrittenEvenWhenTheComputationFails)
{
    const int badType = -999;
    int rate = 12345;
    EXPECT_GE(KvapiModParsToTsRateInt(&rate, badType, -1, -1, -1, 1000000), 4096u);
    EXPECT_EQ(rate, 0);
    // Both start at 7 to reveal an untouched output. A failure must give 0/1, which a caller can
    // still divide.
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
    // A flag of 0 adds 488 and a non-zero one adds 470: -488 with flag 0 gives 0, and 30 with flag
    // 5 gives 500. The inverse must lead back, here from 500 to 30.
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
