/*
 * Exercises MxUserProcess, which runs user callbacks on its own threads and reports to its engine
 * when a phase is done. A recording engine collects the posted messages under a lock, while a
 * counting callback can be told to sleep or to throw. One test covers the rules for registering,
 * starting and stopping; the other starts two phases and checks that each is reported once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KvMxFrame.h"
#include "Matrix/MxDmaProcess.h"
#include "Matrix/MxEngineCallbacks.h"

namespace Kvapi::Test {
namespace {

using Hlm1_0::IMxEngine;
using Hlm1_0::MxControlMsg;

class CbEngine : public IMxEngine
{
public:
    void PostControlMessage(const MxControlMsg& m) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Messages.push_back(m);
    }
    const KvMxProcessOptions& GetProcessOptions() const override { return m_Options; }
    // Returns a copy taken under the lock, so the caller can inspect it while stage threads go on
    // posting.
    std::vector<MxControlMsg> Messages()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Messages;
    }
    /// Waits (bounded) for n messages.
    bool WaitFor(size_t n)
    {
        // Gives up after 500 polls of 2 ms, about one second. It returns as soon as at least n
        // messages exist, so a caller that needs an exact count must check it separately.
        for (int i = 0; i < 500; ++i) {
            if (Messages().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::mutex m_Lock;
    std::vector<MxControlMsg> m_Messages;
    KvMxProcessOptions m_Options;
};

// The fields are atomic because several callback threads may use one counter at the same time.
struct CbCounter
{
    std::atomic<int> m_Calls{0};
    std::atomic<int> m_Throw{0};  ///< 1 an int, 2 a std::exception, 3 anything else
    std::atomic<int> m_DelayMs{0};
};

void CountingCallback(KvMxData*, void* opaque)
{
    auto* c = static_cast<CbCounter*>(opaque);
    if (c->m_DelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(c->m_DelayMs.load()));
    // Counted after the delay but before the throw, so a call that ends in an exception is still
    // included in the total.
    c->m_Calls++;
    switch (c->m_Throw.load()) {
    case 1: throw 7;
    case 2: throw std::runtime_error("callback failed");
    case 3: throw "text";
    default: break;
    }
}

KvMxThreadSettings CbSettings()
{
    KvMxThreadSettings s;
    s.m_Policy = 0;
    s.m_Priority = 0;
    return s;
}

TEST(MxEngineCallbacksTest, RegistrationAndStartRules)
{
    CbEngine engine;
    Hlm1_0::MxUserProcess stage;
    stage.SetOwner(&engine);
    // A start without any registered callback is refused.
    EXPECT_EQ(stage.Start(1, CbSettings()), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(stage.AddCallback(nullptr, nullptr), KVAPI_E_INVALID_ARG);
    CbCounter c;
    // Fills every slot, so that the next registration fails for lack of room; Reset then empties
    // the list.
    for (size_t i = 0; i < Hlm1_0::MxUserProcess::kMaxCallbacks; ++i)
        ASSERT_EQ(stage.AddCallback(CountingCallback, &c), KVAPI_OK);
    EXPECT_EQ(stage.AddCallback(CountingCallback, &c), KVAPI_E_OUT_OF_RESOURCES);
    stage.Reset();
    EXPECT_EQ(stage.GetNumCallbacks(), 0u);

    for (int j = 0; j < 3; ++j)
        ASSERT_EQ(stage.AddCallback(CountingCallback, &c), KVAPI_OK);
    ASSERT_EQ(stage.Start(2, CbSettings()), KVAPI_OK);
    // Two phases times three callbacks give six threads. The first number in a name is the phase
    // and the second the callback, with the phase changing fastest.
    EXPECT_EQ(stage.GetThreadNames(),
              (std::vector<std::string>{"MX CbThread 0.0", "MX CbThread 1.0", "MX CbThread 0.1", "MX CbThread 1.1",
                                        "MX CbThread 0.2", "MX CbThread 1.2"}));
    EXPECT_EQ(stage.Start(2, CbSettings()), KVAPI_E_STARTED);
    EXPECT_EQ(stage.AddCallback(CountingCallback, &c), KVAPI_E_STARTED);
    stage.Stop();
    EXPECT_FALSE(stage.IsStarted());
    // The callbacks stay for the next start.
    EXPECT_EQ(stage.Start(1, CbSettings()), KVAPI_OK);
    stage.Stop();
}

TEST(MxEngineCallbacksTest, EachPhaseReportsOnceWhateverTheCallbacksThrow)
{
    for (int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        CbEngine engine;
        Hlm1_0::MxUserProcess stage;
        stage.SetOwner(&engine);
        // The quick counter is registered on both sides of the slow one, so exceptions occur in
        // callbacks before and after one that is still sleeping.
        CbCounter quick, slow;
        quick.m_Throw = mode;
        slow.m_DelayMs = 20;
        ASSERT_EQ(stage.AddCallback(CountingCallback, &quick), KVAPI_OK);
        ASSERT_EQ(stage.AddCallback(CountingCallback, &slow), KVAPI_OK);
        ASSERT_EQ(stage.AddCallback(CountingCallback, &quick), KVAPI_OK);
        ASSERT_EQ(stage.Start(2, CbSettings()), KVAPI_OK);
        KvMxData d0, d1;
        d0.m_Phase = 0;
        d1.m_Phase = 1;
        stage.StartPhase(d0);
        stage.StartPhase(d1);
        ASSERT_TRUE(engine.WaitFor(2));
        // Leaves time for a surplus message to arrive, longer than the slow callback's 20 ms,
        // before the exact count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const std::vector<MxControlMsg> m = engine.Messages();
        ASSERT_EQ(m.size(), 2u);
        for (const MxControlMsg& msg : m)
            EXPECT_EQ(msg.m_Type, MxControlMsg::kCallbackDone);
        // Each phase once, whichever finished first.
        EXPECT_EQ(m[0].m_Index + m[1].m_Index, 1);
        // Two registrations over two phases make 4 quick calls, and one registration makes 2 slow
        // ones, so an exception must not keep any callback from running in either phase.
        EXPECT_EQ(quick.m_Calls.load(), 4);
        EXPECT_EQ(slow.m_Calls.load(), 2);
        stage.Stop();
    }
}

} // namespace
} // namespace Kvapi::Test
