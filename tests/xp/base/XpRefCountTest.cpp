#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Xp/Base/XpFunctions.h"
#include "Xp/Base/XpRefCount.h"

using namespace Kvapi;

TEST(XpRefCountTest, NotAttachedRefusesCalls)
{
    int32_t count = -1;  // a guard's starting value
    EXPECT_EQ(XpAddRef(&count), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(XpDetachRefCount(&count), KVAPI_E_NOT_ATTACHED);

    XpTakeRefCount(&count);
    EXPECT_EQ(XpAddRef(&count), KVAPI_OK);
    EXPECT_EQ(XpRelease(&count), KVAPI_OK);
    XpResetRefCount(&count);
    EXPECT_EQ(XpAddRef(&count), KVAPI_E_NOT_ATTACHED);

    EXPECT_EQ(XpAddRef(nullptr), KVAPI_E_OUT_OF_MEM);
    EXPECT_EQ(XpRelease(nullptr), KVAPI_E_OUT_OF_MEM);
    EXPECT_EQ(XpDetachRefCount(nullptr), KVAPI_E_OUT_OF_MEM);
}

TEST(XpRefCountTest, DetachTimesOutWhileCallsAreInFlight)
{
    int32_t count = -1;
    XpTakeRefCount(&count);
    ASSERT_EQ(XpAddRef(&count), KVAPI_OK);
    ASSERT_EQ(XpAddRef(&count), KVAPI_OK);
    EXPECT_EQ(count, 2);

    const uint64_t t0 = XpGetTimeNs();
    EXPECT_EQ(XpDetachRefCount(&count), KVAPI_E_TIMEOUT);
    EXPECT_GE(XpGetTimeNs() - t0, uint64_t{kXpDetachAttempts} * kXpDetachStepMs * 1000000u);
    EXPECT_EQ(count, 2);  // still attached

    XpRelease(&count);
    XpRelease(&count);
    EXPECT_EQ(XpDetachRefCount(&count), KVAPI_OK);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(XpAddRef(&count), KVAPI_E_NOT_ATTACHED);
}

TEST(XpRefCountTest, DetachWaitsForTheLastCallToLeave)
{
    int32_t count = -1;
    XpTakeRefCount(&count);
    ASSERT_EQ(XpAddRef(&count), KVAPI_OK);
    std::atomic<bool> detaching{false}, left{false};
    std::thread call([&] {
        while (!detaching)
            std::this_thread::yield();
        XpSleep(30);  // still in flight while the detach retries
        left = true;
        XpRelease(&count);
    });
    detaching = true;
    // One detach gives the call about 100 ms; a loaded machine may run it later, and a
    // detach that timed out leaves the object attached, so it is tried again. A detach that
    // did not wait would use up the attempts long before the call leaves.
    KVAPI_RESULT r;
    int attempts = 0;
    while ((r = XpDetachRefCount(&count)) == KVAPI_E_TIMEOUT && ++attempts < 50) {
    }
    EXPECT_EQ(r, KVAPI_OK);
    EXPECT_TRUE(left) << "detached while the call was in flight";
    call.join();
    EXPECT_EQ(count, -1);
}

TEST(XpRefCountTest, NoCallRunsAfterDetach)
{
    int32_t count = -1;
    XpTakeRefCount(&count);
    std::atomic<bool> implementation{true};  // what the guard protects
    std::atomic<bool> stop{false};
    std::atomic<int> entered{0};
    std::atomic<bool> detaching{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            auto burst = std::chrono::steady_clock::now();
            while (!stop) {
                if (XpAddRef(&count) == KVAPI_OK) {
                    EXPECT_TRUE(implementation.load());
                    entered++;
                    XpRelease(&count);
                }
                // Back to back, four callers hold the count above zero nearly all the time
                // and the detach, which looks every few milliseconds, waited minutes on free
                // cores: once it has begun, each caller calls in bursts of 20 us with gaps.
                if (detaching && std::chrono::steady_clock::now() - burst > std::chrono::microseconds(20)) {
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                    burst = std::chrono::steady_clock::now();
                }
            }
        });
    }
    while (entered < 1000)
        std::this_thread::yield();
    detaching = true;
    KVAPI_RESULT r;
    while ((r = XpDetachRefCount(&count)) == KVAPI_E_TIMEOUT) {
    }
    EXPECT_EQ(r, KVAPI_OK);
    implementation = false;
    XpSleep(20);
    stop = true;
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(count, -1);
}
