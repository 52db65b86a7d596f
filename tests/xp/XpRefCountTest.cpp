/*
 * Tests the reference count that keeps calls out of an implementation once it is detached. The
 * count is -1 while not attached and otherwise the number of calls in flight. XpTakeRefCount opens
 * it, XpAddRef and XpRelease enclose each call, and XpDetachRefCount waits for zero before it sets
 * -1 again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Xp/XpFunctions.h"
#include "Xp/XpRefCount.h"

using namespace Kvapi;

namespace {
// Frees with plain delete, so XpNewRefCount has to allocate with new.
struct CountDeleter
{
    void operator()(int32_t* count) const { delete count; }
};
using Count = std::unique_ptr<int32_t, CountDeleter>;
} // namespace

TEST(XpRefCountTest, NotAttachedRefusesCalls)
{
    Count count(XpNewRefCount());
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(*count, -1);
    EXPECT_EQ(XpAddRef(count.get()), KVAPI_E_NOT_ATTACHED);
    // A refused call must not raise the count: -1 plus one would be 0, which reads as attached and
    // idle.
    EXPECT_EQ(*count, -1);
    EXPECT_EQ(XpDetachRefCount(count.get()), KVAPI_E_NOT_ATTACHED);

    XpTakeRefCount(count.get());
    EXPECT_EQ(XpAddRef(count.get()), KVAPI_OK);
    EXPECT_EQ(XpRelease(count.get()), KVAPI_OK);
    XpResetRefCount(count.get());
    EXPECT_EQ(XpAddRef(count.get()), KVAPI_E_NOT_ATTACHED);

    EXPECT_EQ(XpAddRef(nullptr), KVAPI_E_OUT_OF_MEM);
    EXPECT_EQ(XpRelease(nullptr), KVAPI_E_OUT_OF_MEM);
    EXPECT_EQ(XpDetachRefCount(nullptr), KVAPI_E_OUT_OF_MEM);
}

TEST(XpRefCountTest, DetachTimesOutWhileCallsAreInFlight)
{
    Count count(XpNewRefCount());
    XpTakeRefCount(count.get());
    ASSERT_EQ(XpAddRef(count.get()), KVAPI_OK);
    ASSERT_EQ(XpAddRef(count.get()), KVAPI_OK);
    EXPECT_EQ(*count, 2);

    const uint64_t t0 = XpGetTimeNs();
    EXPECT_EQ(XpDetachRefCount(count.get()), KVAPI_E_TIMEOUT);
    // Attempts times milliseconds times 1000000 gives nanoseconds. It is a lower bound because a
    // busy machine may take longer.
    EXPECT_GE(XpGetTimeNs() - t0, uint64_t{kXpDetachAttempts} * kXpDetachStepMs * 1000000u);
    EXPECT_EQ(*count, 2);  // still attached

    XpRelease(count.get());
    XpRelease(count.get());
    EXPECT_EQ(XpDetachRefCount(count.get()), KVAPI_OK);
    EXPECT_EQ(*count, -1);
    EXPECT_EQ(XpAddRef(count.get()), KVAPI_E_NOT_ATTACHED);
}

TEST(XpRefCountTest, DetachWaitsForTheLastCallToLeave)
{
    Count count(XpNewRefCount());
    XpTakeRefCount(count.get());
    ASSERT_EQ(XpAddRef(count.get()), KVAPI_OK);
    std::thread call([&] {
        // The release must come before the detach gives up, so this sleep has to stay shorter than
        // its total wait.
        XpSleep(30);
        XpRelease(count.get());
    });
    EXPECT_EQ(XpDetachRefCount(count.get()), KVAPI_OK);
    call.join();
    EXPECT_EQ(*count, -1);
}

TEST(XpRefCountTest, NoCallRunsAfterDetach)
{
    Count count(XpNewRefCount());
    XpTakeRefCount(count.get());
    std::atomic<bool> implementation{true};  // what the guard protects
    std::atomic<bool> stop{false};
    std::atomic<int> entered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            while (!stop) {
                if (XpAddRef(count.get()) != KVAPI_OK)
                    continue;
                EXPECT_TRUE(implementation.load());
                entered++;
                XpRelease(count.get());
            }
        });
    }
    // Makes sure that calls are really running before the detach starts.
    while (entered < 1000)
        std::this_thread::yield();
    KVAPI_RESULT r;
    // Four busy callers can keep the count above zero for a whole attempt. A timeout leaves the
    // count attached, so trying again is valid.
    while ((r = XpDetachRefCount(count.get())) == KVAPI_E_TIMEOUT) {
    }
    EXPECT_EQ(r, KVAPI_OK);
    // Cleared after the detach succeeded. A call let in during the sleep that follows would see
    // false and fail the check in its thread.
    implementation = false;
    XpSleep(20);
    stop = true;
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(*count, -1);
}
