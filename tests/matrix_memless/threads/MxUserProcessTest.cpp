// The callback stage: threads per phase and callback, the hand-over of a frame set, the
// report of a finished phase, and its refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "Matrix/MxUserProcess.h"
#include "ScriptedStages.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

// The state a test shares with one blocking callback: calls counts the entries and open lets it
// return. Both sides reach the two through waiter while threads run.
struct Gate
{
    ScriptWaiter waiter;
    bool open = false;
    int calls = 0;
};

// Counts the entry before it blocks, so a test that has seen calls reach 1 knows the callback is
// inside and stays there until open is set.
void GatedCallback(KvMxData*, void* opaque)
{
    auto& g = *static_cast<Gate*>(opaque);
    g.waiter.Update([&] { g.calls++; });
    g.waiter.WaitFor([&] { return g.open; });
}

// Counts before it throws, so the test can tell that the callback ran; opaque must point to a
// std::atomic<int>.
void ThrowingCallback(KvMxData*, void* opaque)
{
    static_cast<std::atomic<int>*>(opaque)->fetch_add(1);
    throw std::runtime_error("callback failure");
}

// An int is not a std::exception, so a handler for that type alone would let this one through.
void IntThrowingCallback(KvMxData*, void*)
{
    throw 5;
}

void QuickCallback(KvMxData*, void*) {}

// Copies under the waiter's mutex, since callback threads may be reporting a phase meanwhile.
std::vector<int> DonePhases(ScriptedProcess& p)
{
    std::lock_guard<std::mutex> lock(p.m_Waiter.m_Mutex);
    return p.m_DonePhases;
}

} // namespace

TEST(MxUserProcessTest, ThreadsPerPhaseAndCallback)
{
    ScriptedProcess owner;
    MxUserProcess& u = owner.GetUserProcess();
    EXPECT_EQ(u.CreateThreads(9), KVAPI_E_NOT_INITIALIZED);  // no callbacks comes first
    ASSERT_EQ(u.AddCallback(QuickCallback, nullptr), KVAPI_OK);
    ASSERT_EQ(u.AddCallback(QuickCallback, nullptr), KVAPI_OK);
    // With callbacks present the count itself is judged: 9 and 0 are refused, and the 3 below is
    // accepted.
    EXPECT_EQ(u.CreateThreads(9), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(u.CreateThreads(0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(u.StartThreads(KvMxThreadSettings()), KVAPI_E_STATE);
    ASSERT_EQ(u.CreateThreads(3), KVAPI_OK);
    EXPECT_EQ(u.CreateThreads(3), KVAPI_E_STATE);
    // Each phase holds one thread per callback, so the callback list is closed once the threads
    // exist.
    EXPECT_EQ(u.AddCallback(QuickCallback, nullptr), KVAPI_E_STARTED);
    ASSERT_EQ(u.GetPhases().size(), 3u);
    for (int j = 0; j < 3; j++) {
        const auto& threads = u.GetPhases()[size_t(j)]->m_Threads;
        ASSERT_EQ(threads.size(), 2u);
        for (int k = 0; k < 2; k++) {
            EXPECT_EQ(threads[size_t(k)]->GetName(), "MX CbThread " + std::to_string(j) + "." + std::to_string(k));
            // The phase sits above bit 16 and the callback index below it: phase 2, callback 1
            // gives 0x20001.
            EXPECT_EQ(threads[size_t(k)]->m_Id, (j << 16) | k);
        }
    }
    ASSERT_EQ(u.StartThreads(KvMxThreadSettings()), KVAPI_OK);
    EXPECT_EQ(u.DeleteThreads(), KVAPI_E_STATE);
    EXPECT_EQ(u.Start(KvMxThreadSettings(), 3), KVAPI_E_STARTED);
    EXPECT_EQ(u.StopThreads(), KVAPI_OK);
    EXPECT_EQ(u.GetState(), 3);
    EXPECT_EQ(u.Reset(), KVAPI_OK);
    EXPECT_EQ(u.GetState(), 0);
    // Reset also drops the callbacks, not just the threads.
    EXPECT_EQ(u.GetNumCallbacks(), 0u);
}

TEST(MxUserProcessTest, APhaseIsDoneWhenItsLastCallbackReturns)
{
    ScriptedProcess owner;
    owner.m_ForwardDone = false;
    MxUserProcess& u = owner.GetUserProcess();
    Gate first, second;
    std::atomic<int> thrown{0};
    ASSERT_EQ(u.AddCallback(GatedCallback, &first), KVAPI_OK);
    ASSERT_EQ(u.AddCallback(GatedCallback, &second), KVAPI_OK);
    ASSERT_EQ(u.AddCallback(ThrowingCallback, &thrown), KVAPI_OK);
    ASSERT_EQ(u.AddCallback(IntThrowingCallback, nullptr), KVAPI_OK);
    ASSERT_EQ(u.Start(KvMxThreadSettings(), 2), KVAPI_OK);

    KvMxData data;
    // Index 1 of the phases 0 and 1, so a report that always named phase 0 would fail.
    data.m_Phase = 1;
    ASSERT_EQ(u.StartPhase(&data), KVAPI_OK);
    // Both gated callbacks must be inside before either gate opens, or the check for an early
    // report would prove nothing.
    ASSERT_TRUE(first.waiter.WaitFor([&] { return first.calls == 1; }));
    ASSERT_TRUE(second.waiter.WaitFor([&] { return second.calls == 1; }));
    second.waiter.Update([&] { second.open = true; });
    // Polls for at most 200 * 5 ms, one second, and stops as soon as the throwing callback has
    // counted itself.
    for (int k = 0; k < 200 && thrown.load() == 0; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(thrown.load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the throwing ones report back
    EXPECT_TRUE(DonePhases(owner).empty());  // the first still runs
    first.waiter.Update([&] { first.open = true; });
    ASSERT_TRUE(owner.m_Waiter.WaitFor([&] { return owner.m_DonePhases.size() == 1; }));
    EXPECT_EQ(DonePhases(owner), std::vector<int>{1});
    // All four callbacks were counted back, including the two that ended in an exception.
    EXPECT_EQ(u.GetPhases()[1]->m_Pending.load(), 0);

    // The gates and the counter are declared after owner and so are destroyed before it; the stage
    // is shut down while they still exist.
    EXPECT_EQ(u.Shutdown(), KVAPI_OK);
}

TEST(MxUserProcessTest, AFrameSetSignalledButNotTakenIsReportedAtExit)
{
    ScriptedProcess owner;
    owner.m_ForwardDone = false;
    MxUserProcess& u = owner.GetUserProcess();
    Gate a, b;
    ASSERT_EQ(u.AddCallback(GatedCallback, &a), KVAPI_OK);
    ASSERT_EQ(u.AddCallback(GatedCallback, &b), KVAPI_OK);
    ASSERT_EQ(u.CreateThreads(2), KVAPI_OK);  // never started: nothing takes the frame set
    KvMxData data;
    data.m_Phase = 1;
    ASSERT_EQ(u.StartPhase(&data), KVAPI_OK);
    const auto& threads = u.GetPhases()[1]->m_Threads;
    // The test thread calls the exit hook itself. This accounts for one of the phase's two
    // callbacks, so the phase is not done until the second exit.
    threads[0]->OnThreadExit();
    EXPECT_TRUE(DonePhases(owner).empty());
    threads[1]->OnThreadExit();
    EXPECT_EQ(DonePhases(owner), std::vector<int>{1});
    // The events were taken by the exits: a second exit reports nothing.
    threads[1]->OnThreadExit();
    EXPECT_EQ(DonePhases(owner).size(), 1u);
    u.GetPhases()[0]->m_Threads[0]->OnThreadExit();  // never signalled
    EXPECT_EQ(DonePhases(owner).size(), 1u);
    // The exits report the frame set without running a callback; with no thread started, the
    // counts can be read directly.
    EXPECT_EQ(a.calls + b.calls, 0);
}
