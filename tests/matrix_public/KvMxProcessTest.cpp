// The matrix process facade: its state table, the back-end choice from the ports' devices,
// the argument checks and the serialisation of every call under its lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KvMxProcess.h"
#include "Matrix/IMxProcess.h"
#include "Matrix/MxBackEnd.h"
#include "Matrix/MxPortData.h"
#include "Matrix/MxUtility.h"
#include "MatrixDevices.h"

using namespace Kvapi;
using Kvapi::Test::MatrixDevicesTest;

namespace {

// Shared by the fixture and every back end it makes, and outlives them, so calls and destructions
// can still be read once a back end is gone. The lock covers the call list and the start flags;
// the counters are changed without it.
struct BackEndLog
{
    std::mutex m_Lock;
    std::vector<std::string> m_Calls;
    int m_Created = 0;
    int m_Destroyed = 0;
    KVAPI_RESULT m_Reset = KVAPI_OK;
    // Start waits here until released, so another thread's call can be seen waiting.
    bool m_BlockStart = false;
    bool m_StartEntered = false;
    bool m_StartReleased = false;
    std::condition_variable m_Cv;

    // Takes the lock, which is not recursive, so code that already holds it has to append to the
    // list directly, as Start does.
    void Add(const std::string& call)
    {
        std::lock_guard g(m_Lock);
        m_Calls.push_back(call);
    }
    // Empties the list as it returns it, so each check compares only the calls made since the
    // previous one.
    std::vector<std::string> Take()
    {
        std::lock_guard g(m_Lock);
        return std::exchange(m_Calls, {});
    }
};

// Records every call; the delays follow the frame engine's rule for one phase and no rows.
class RecordingBackEnd : public IMxProcess
{
public:
    RecordingBackEnd(BackEndLog& log, bool memless) : m_Log(log), m_Memless(memless) { m_Log.m_Created++; }
    ~RecordingBackEnd() override { m_Log.m_Destroyed++; }

    // A null pointer is turned away before the count goes up. The 33rd callback is refused and not
    // logged.
    KVAPI_RESULT AddCallback(KvMxCallback callback, void*) override
    {
        if (callback == nullptr)
            return KVAPI_E_INVALID_ARG;
        if (++m_Callbacks > 32)
            return KVAPI_E_OUT_OF_RESOURCES;
        m_Log.Add("AddCallback");
        return KVAPI_OK;
    }
    KVAPI_RESULT Reset() override { m_Log.Add("Reset"); return m_Log.m_Reset; }
    // The shared mark is read from the port's record, so it shows up only if the facade wrote it
    // there before forwarding.
    KVAPI_RESULT AttachRowToInput(int row, MxPortData& port) override
    {
        m_Log.Add("AttachRowToInput " + std::to_string(row) + (port.m_SharedAccess ? " shared" : ""));
        return KVAPI_OK;
    }
    KVAPI_RESULT AttachRowToOutput(int row, MxPortData&, int delay) override
    {
        m_Log.Add("AttachRowToOutput " + std::to_string(row) + " " + std::to_string(delay));
        return KVAPI_OK;
    }
    // These answer not supported, while the facade is expected to answer not implemented, so the
    // result alone tells who replied.
    KVAPI_RESULT Reserved6() override { m_Log.Add("Reserved6"); return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Reserved7() override { m_Log.Add("Reserved7"); return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Reserved11() override { m_Log.Add("Reserved11"); return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetNumPhases(int phases) override
    {
        m_Phases = phases;
        m_Log.Add("SetNumPhases " + std::to_string(phases));
        return KVAPI_OK;
    }
    // Fails on purpose after logging, with a code the facade could also give; the log entry then
    // proves that the answer came from here.
    KVAPI_RESULT SetRowConfig(int row, const KvMxRowConfig&) override
    {
        m_Log.Add("SetRowConfig " + std::to_string(row));
        return KVAPI_E_NOT_ATTACHED;
    }
    KVAPI_RESULT SetRowVidStd(int row, const KvVideoStandard& s) override
    {
        m_Log.Add("SetRowVidStd " + std::to_string(row) + " " + std::to_string(s.m_VidStd));
        return KVAPI_OK;
    }
    // One phase gives a time of 1 and a delay of 2, eight give 8 and 9.
    KVAPI_RESULT GetMinDelay(int& delay, double& time) override
    {
        time = m_Phases;
        delay = m_Phases + 1;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetMinDelayWithMargin(int& delay, double& time) override
    {
        const KVAPI_RESULT r = GetMinDelay(delay, time);
        delay += 1;
        return r;
    }
    KVAPI_RESULT SetDelay(int delay) override
    {
        m_Log.Add("SetDelay " + std::to_string(delay));
        return delay < 2 ? KVAPI_E_INVALID_DELAY : KVAPI_OK;
    }
    KVAPI_RESULT Start() override
    {
        // The lock is held through the push and the flag, and the wait lets go of it so that the
        // test can set the release flag. Calling Add here would lock the same mutex twice.
        std::unique_lock g(m_Log.m_Lock);
        m_Log.m_Calls.push_back("Start");
        m_Log.m_StartEntered = true;
        m_Log.m_Cv.notify_all();
        m_Log.m_Cv.wait(g, [this] { return !m_Log.m_BlockStart || m_Log.m_StartReleased; });
        m_Started = true;
        return KVAPI_OK;
    }
    KVAPI_RESULT Stop() override
    {
        m_Log.Add("Stop");
        m_Started = false;
        return KVAPI_OK;
    }
    KVAPI_RESULT SetProcessOptions(const KvMxProcessOptions&) override
    {
        m_Log.Add("SetProcessOptions");
        return KVAPI_OK;
    }
    KVAPI_RESULT PrintProfilingInfo() override { m_Log.Add("PrintProfilingInfo"); return KVAPI_OK; }

    bool IsMemless() const { return m_Memless; }

private:
    BackEndLog& m_Log;
    bool m_Memless;
    int m_Callbacks = 0;
    int m_Phases = 1;
};

void NoCallback(KvMxData*, void*) {}

// Installs a factory that makes recording back ends. The factory is global and its create function
// points into this fixture, so the destructor has to take it out again before the log goes away;
// an empty factory brings back the built-in choice.
class KvMxProcessTest : public MatrixDevicesTest
{
protected:
    KvMxProcessTest()
    {
        MxBackEndFactory factory;
        factory.m_Create = [this](bool memless) -> std::unique_ptr<IMxProcess> {
            m_Log.Add(memless ? "create memless" : "create engine");
            return std::make_unique<RecordingBackEnd>(m_Log, memless);
        };
        factory.m_IsMemless = [](const IMxProcess& p) {
            return static_cast<const RecordingBackEnd&>(p).IsMemless();
        };
        SetMxBackEndFactory(factory);
    }
    ~KvMxProcessTest() override { SetMxBackEndFactory({}); }

    // Devices come first, since the ports are built from their addresses. The checks need a void
    // function that can return early, which a constructor is not.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AttachClassic());
        ASSERT_NO_FATAL_FAILURE(AttachFunctionBlockCard({"MATRIX2", "INPUT"}));
        m_ClassicPort = KvMxPort(&m_Classic, 1, 0, 0);
        m_FbPort = KvMxPort(&m_Fb, 1, 0, 0);
    }

    BackEndLog m_Log;
    KvMxPort m_ClassicPort;
    KvMxPort m_FbPort;
};

} // namespace

TEST_F(KvMxProcessTest, EmptyProcessAnswersNotAttached)
{
    KvMxProcess process;
    int delay = 0;
    double time = 0;
    const KVAPI_RESULT results[] = {
        process.AddCallback(NoCallback, nullptr), process.Reset(), process.Reserved6(),
        process.Reserved7(), process.Reserved11(), process.SetNumPhases(1),
        process.SetRowConfig(0, KvMxRowConfig()), process.SetRowVidStd(0, KvVideoStandard()),
        process.GetMinDelay(delay, time), process.GetMinDelayWithMargin(delay, time),
        process.SetDelay(3), process.Start(), process.Stop(),
        process.SetProcessOptions(KvMxProcessOptions()), process.PrintProfilingInfo(),
    };
    for (size_t i = 0; i < std::size(results); i++)
        EXPECT_EQ(results[i], KVAPI_E_NOT_ATTACHED) << i;
    EXPECT_FALSE(process.IsStarted());
    EXPECT_TRUE(m_Log.Take().empty());

    // A port without a record, and a factory that is not there.
    KvMxPort none;
    EXPECT_EQ(process.AttachRowToInput(0, none, false), KVAPI_E_NOT_ATTACHED);
    // Dropping the test's factory leaves the built-in one, which makes nothing for a classic port,
    // and a failed creation leaves the process empty.
    SetMxBackEndFactory({});
    EXPECT_EQ(process.AttachRowToInput(0, m_ClassicPort, false), KVAPI_E_NOT_IMPLEMENTED);
    EXPECT_EQ(process.AddCallback(NoCallback, nullptr), KVAPI_E_NOT_ATTACHED);
}

TEST_F(KvMxProcessTest, BuiltInFactoryMakesThePipelineForFunctionBlockDevices)
{
    SetMxBackEndFactory({});
    // The pipeline is made and stays; its input stage looks for the port's receive function,
    // which this card does not announce. The frame engine of classic cards is not built, so
    // nothing is made for them.
    KvMxProcess fb;
    EXPECT_EQ(fb.AttachRowToInput(0, m_FbPort, false), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(fb.AddCallback(NoCallback, nullptr), KVAPI_OK);
    EXPECT_EQ(fb.AttachRowToInput(1, m_ClassicPort, false), KVAPI_E_ATTACHED)
        << "a classic port does not fit the pipeline";
    KvMxProcess classic;
    EXPECT_EQ(classic.AttachRowToInput(0, m_ClassicPort, false), KVAPI_E_NOT_IMPLEMENTED);
    EXPECT_EQ(classic.AddCallback(NoCallback, nullptr), KVAPI_E_NOT_ATTACHED);
    EXPECT_TRUE(m_Log.Take().empty()) << "the test's factory is gone";
}

TEST_F(KvMxProcessTest, FirstAttachChoosesTheBackEnd)
{
    KvMxProcess process;
    // A bad row still leaves the back end in place for the next call.
    EXPECT_EQ(process.AttachRowToInput(16, m_ClassicPort, false), KVAPI_E_INVALID_ROW);
    EXPECT_EQ(process.AttachRowToInput(-1, m_ClassicPort, false), KVAPI_E_INVALID_ROW);
    EXPECT_EQ(process.AddCallback(NoCallback, nullptr), KVAPI_OK);
    // One creation and no attach: the back end is chosen first, then the row is checked against 0
    // to 15, and a bad row is not forwarded.
    EXPECT_EQ(m_Log.Take(), (std::vector<std::string>{"create engine", "AddCallback"}));

    EXPECT_EQ(process.AttachRowToInput(15, m_ClassicPort, true), KVAPI_OK);
    EXPECT_TRUE(m_ClassicPort.GetData()->m_SharedAccess);
    EXPECT_EQ(process.AttachRowToOutput(2, m_ClassicPort, 10), KVAPI_OK);
    // Output delays go up to 10. These two refusals come from the facade, as the log below holds
    // only the call with 10.
    EXPECT_EQ(process.AttachRowToOutput(2, m_ClassicPort, 11), KVAPI_E_INVALID_DELAY);
    EXPECT_EQ(process.AttachRowToOutput(2, m_ClassicPort, -1), KVAPI_E_INVALID_DELAY);
    EXPECT_EQ(process.AttachRowToOutput(2, m_FbPort, 0), KVAPI_E_ATTACHED);
    // A port made from a video standard alone has no device entries. It is refused as unfit when a
    // back end is in place, and as an invalid port on a first attach, which the next test shows.
    KvMxPort noEntries(KvVideoStandard{67, 0}, -1);
    EXPECT_EQ(process.AttachRowToOutput(2, noEntries, 0), KVAPI_E_ATTACHED);
    EXPECT_EQ(m_Log.Take(), (std::vector<std::string>{"AttachRowToInput 15 shared", "AttachRowToOutput 2 10"}));

    // Reset forgets the back end; the next attach makes the other kind.
    EXPECT_EQ(process.Reset(), KVAPI_OK);
    EXPECT_EQ(m_Log.m_Destroyed, 1);
    EXPECT_EQ(process.AddCallback(NoCallback, nullptr), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(process.AttachRowToInput(0, m_FbPort, false), KVAPI_OK);
    EXPECT_EQ(m_Log.Take(), (std::vector<std::string>{"Reset", "create memless", "AttachRowToInput 0"}));
}

TEST_F(KvMxProcessTest, MixedOrEmptyPortsAreRefusedOnTheFirstAttach)
{
    KvMxProcess process;
    // One entry asks for the frame engine and the other for the pipeline, so no single back end
    // could serve the port.
    KvMxPort mixed(&m_Classic, 1, 0, 0);
    ASSERT_EQ(mixed.AddPhysicalPort(&m_Fb, 1, 0, 0), KVAPI_OK);
    EXPECT_EQ(process.AttachRowToInput(0, mixed, false), KVAPI_E_INVALID_PORT);
    KvMxPort noEntries(KvVideoStandard{67, 0}, -1);
    EXPECT_EQ(process.AttachRowToOutput(0, noEntries, 1), KVAPI_E_INVALID_PORT);
    EXPECT_EQ(process.AddCallback(NoCallback, nullptr), KVAPI_E_NOT_ATTACHED);
    // The devices are examined before the factory is asked, so nothing was created and thrown
    // away.
    EXPECT_EQ(m_Log.m_Created, 0);
}

TEST_F(KvMxProcessTest, ChecksArgumentsAndForwards)
{
    KvMxProcess process;
    ASSERT_EQ(process.AttachRowToInput(0, m_ClassicPort, false), KVAPI_OK);
    m_Log.Take();
    EXPECT_EQ(process.SetNumPhases(0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(process.SetNumPhases(9), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(process.SetNumPhases(1), KVAPI_OK);
    EXPECT_EQ(process.SetNumPhases(8), KVAPI_OK);
    EXPECT_EQ(process.SetRowConfig(16, KvMxRowConfig()), KVAPI_E_INVALID_ROW);
    EXPECT_EQ(process.SetRowConfig(3, KvMxRowConfig()), KVAPI_E_NOT_ATTACHED);  // the back end's answer
    EXPECT_EQ(process.SetRowVidStd(16, KvVideoStandard{67, 0}), KVAPI_E_INVALID_ROW);
    EXPECT_EQ(process.SetRowVidStd(4, KvVideoStandard{67, 0}), KVAPI_OK);
    // The facade leaves the lower limit to the back end: the refused delay of 1 appears in the
    // log, unlike the refused phase counts and rows.
    EXPECT_EQ(process.SetDelay(1), KVAPI_E_INVALID_DELAY);
    KvMxProcessOptions bad;
    bad.m_NumWorkers = 7;
    EXPECT_EQ(process.SetProcessOptions(bad), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(process.SetProcessOptions(KvMxProcessOptions()), KVAPI_OK);
    // None of these reaches the back end; a forwarded call would have answered not supported and
    // left an entry.
    for (auto reserved : {&KvMxProcess::Reserved6, &KvMxProcess::Reserved7, &KvMxProcess::Reserved11})
        EXPECT_EQ((process.*reserved)(), KVAPI_E_NOT_IMPLEMENTED);
    EXPECT_EQ(process.PrintProfilingInfo(), KVAPI_OK);
    EXPECT_EQ(m_Log.Take(), (std::vector<std::string>{"SetNumPhases 1", "SetNumPhases 8", "SetRowConfig 3",
                                                      "SetRowVidStd 4 67", "SetDelay 1",
                                                      "SetProcessOptions", "PrintProfilingInfo"}));

    int delay = 0, withMargin = 0;
    double time = 0, timeWithMargin = -1;
    ASSERT_EQ(process.GetMinDelay(delay, time), KVAPI_OK);
    ASSERT_EQ(process.GetMinDelayWithMargin(withMargin, timeWithMargin), KVAPI_OK);
    // With the eight phases set last, the delay is 9 and with margin 10, while the time is 8 in
    // both; the -1 start value makes an unwritten time visible.
    EXPECT_EQ(withMargin, delay + 1);
    EXPECT_EQ(timeWithMargin, time);

    EXPECT_EQ(process.AddCallback(nullptr, nullptr), KVAPI_E_INVALID_ARG);
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(process.AddCallback(NoCallback, nullptr), KVAPI_OK) << i;
    EXPECT_EQ(process.AddCallback(NoCallback, nullptr), KVAPI_E_OUT_OF_RESOURCES);
}

TEST_F(KvMxProcessTest, StartedProcessRefusesConfiguration)
{
    KvMxProcess process;
    ASSERT_EQ(process.AttachRowToInput(0, m_ClassicPort, false), KVAPI_OK);
    EXPECT_EQ(process.Stop(), KVAPI_E_NOT_STARTED);
    ASSERT_EQ(process.Start(), KVAPI_OK);
    EXPECT_TRUE(process.IsStarted());
    int delay = 0;
    double time = 0;
    // The started state is checked before anything else here: Reserved6, which otherwise answers
    // not implemented, also reports it, and so does the plain delay query.
    const KVAPI_RESULT results[] = {
        process.Reset(), process.Start(), process.AddCallback(NoCallback, nullptr),
        process.AttachRowToInput(1, m_ClassicPort, false), process.AttachRowToOutput(1, m_ClassicPort, 1),
        process.SetNumPhases(2), process.SetRowConfig(0, KvMxRowConfig()), process.SetDelay(4),
        process.GetMinDelay(delay, time), process.SetProcessOptions(KvMxProcessOptions()),
        process.Reserved6(),
    };
    for (size_t i = 0; i < std::size(results); i++)
        EXPECT_EQ(results[i], KVAPI_E_STARTED) << i;
    EXPECT_EQ(process.Stop(), KVAPI_OK);
    EXPECT_FALSE(process.IsStarted());
    EXPECT_EQ(process.SetNumPhases(2), KVAPI_OK);

    // A failing Reset keeps the back end.
    m_Log.m_Reset = KVAPI_E_INTERNAL;
    EXPECT_EQ(process.Reset(), KVAPI_E_INTERNAL);
    EXPECT_EQ(process.SetNumPhases(3), KVAPI_OK);
    // The back end is given up only after its own Reset has succeeded.
    EXPECT_EQ(m_Log.m_Destroyed, 0);
}

TEST_F(KvMxProcessTest, DestructorStopsAndDestroysTheBackEnd)
{
    {
        KvMxProcess process;
        ASSERT_EQ(process.AttachRowToInput(0, m_ClassicPort, false), KVAPI_OK);
        ASSERT_EQ(process.Start(), KVAPI_OK);
        m_Log.Take();
    }
    // The process was never stopped by hand, so the one entry comes from its destructor, which
    // stops the back end before destroying it.
    EXPECT_EQ(m_Log.Take(), (std::vector<std::string>{"Stop"}));
    EXPECT_EQ(m_Log.m_Destroyed, 1);
}

TEST_F(KvMxProcessTest, CallsWaitWhileStartRuns)
{
    KvMxProcess process;
    ASSERT_EQ(process.AttachRowToInput(0, m_ClassicPort, false), KVAPI_OK);
    m_Log.Take();
    m_Log.m_BlockStart = true;
    std::thread starter([&] { EXPECT_EQ(process.Start(), KVAPI_OK); });
    {
        std::unique_lock g(m_Log.m_Lock);
        // The second call must not begin before Start is inside, or it could win the lock and
        // succeed. The flag is tested under the log's lock, so an early notification is not lost.
        ASSERT_TRUE(m_Log.m_Cv.wait_for(g, std::chrono::seconds(10), [&] { return m_Log.m_StartEntered; }));
    }
    // Atomic because it is read while the other thread runs; phases is read only after the join.
    std::atomic<bool> done{false};
    KVAPI_RESULT phases = KVAPI_OK;
    std::thread other([&] {
        phases = process.SetNumPhases(2);
        done = true;
    });
    // The pause gives a call that does not wait time to finish. A slow machine can hide such a
    // mistake but cannot make a correct process fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());  // still waiting for the lock
    {
        std::lock_guard g(m_Log.m_Lock);
        m_Log.m_StartReleased = true;
    }
    m_Log.m_Cv.notify_all();
    starter.join();
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(phases, KVAPI_E_STARTED);  // it ran after Start finished
    EXPECT_EQ(process.Stop(), KVAPI_OK);
}

TEST_F(KvMxProcessTest, LogThreadRunsWhileAProcessExists)
{
    MxUtility& logger = MxUtility::GetLogger();
    // The thread may already be running for someone else, so the end state is compared with the
    // one found here and not with false.
    const bool before = logger.IsRunning();
    {
        KvMxProcess a;
        EXPECT_TRUE(logger.IsRunning());
        {
            KvMxProcess b;
            EXPECT_TRUE(logger.IsRunning());
        }
        // The end of b must not stop the thread while a still exists.
        EXPECT_TRUE(logger.IsRunning());
    }
    EXPECT_EQ(logger.IsRunning(), before);
}
