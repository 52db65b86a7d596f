/*
 * Runs a thread class and its message-loop subclass through start, run and stop, and checks the
 * order of the hooks and the fate of the messages. Posted messages go to a handler that notes
 * their ids in a Record, and their destructors note the deletion there too, so a test can tell a
 * handled message from one dropped or discarded. The Record is used from the loop's thread as well
 * as the test's, hence its mutex. Each message test declares it before the loop, so that it is
 * destroyed after it.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "MatrixTestSupport.h"
#include "Matrix/MxThread2.h"

using namespace Kvapi;
using Kvapi::Test::WaitFor;

namespace {

using ThreadMessage = MxThreadWithMsgLoop::ThreadMessage;

// Tests start their threads with normal scheduling: real-time priorities could starve a
// small machine.
const KvMxThreadSettings kNormal{{}, 0, 0};

// What happened to the messages of a test, from any thread.
class Record
{
public:
    void Handled(int id) { Add(m_Handled, id); }
    void Deleted(int id) { Add(m_Deleted, id); }
    std::vector<int> GetHandled() { return Get(m_Handled); }
    std::vector<int> GetDeleted() { return Get(m_Deleted); }

private:
    // Callers must not hold m_Lock: a std::mutex is not recursive.
    void Add(std::vector<int>& list, int id)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        list.push_back(id);
    }
    // The copy is made while the lock is held, so the caller can compare it while the loop goes on
    // adding ids.
    std::vector<int> Get(const std::vector<int>& list)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return list;
    }
    std::mutex m_Lock;
    std::vector<int> m_Handled;
    std::vector<int> m_Deleted;
};

class TestMessage : public ThreadMessage
{
public:
    TestMessage(Record& record, int id, int32_t type = 1)
        : ThreadMessage(7, type)
        , m_Record(record)
        , m_Id(id)
    {
    }
    // Runs on whichever thread deletes the message, so the list shows when the loop let go of it.
    // The Record must still exist then.
    ~TestMessage() override { m_Record.Deleted(m_Id); }

    Record& m_Record;
    int m_Id;
};

// Both ends are included: Range(2, 201) gives 200 ids. With last below first the list is empty.
std::vector<int> Range(int first, int last)
{
    std::vector<int> ids;
    for (int id = first; id <= last; id++)
        ids.push_back(id);
    return ids;
}

// A message loop that records its messages and tells when its quit message was posted.
class TestLoop : public MxThreadWithMsgLoop
{
public:
    // The default of 200 is the limit the full-queue tests count on. The handler lambda uses
    // m_Record and m_Extra, which are set after the base is built, so no message may be handled
    // before this constructor ends.
    explicit TestLoop(Record& record, uint32_t maxQueue = 200,
                      std::function<void(TestMessage&)> extra = nullptr)
        : MxThreadWithMsgLoop(
              "MX Test", [this](ThreadMessage& m) { Handle(m); }, maxQueue)
        , m_Record(record)
        , m_Extra(std::move(extra))
    {
    }

    KVAPI_RESULT PostMessage(ThreadMessage* message) override
    {
        // Read before the base call, since a queued message may be handled and deleted on the
        // loop's thread before that call returns.
        const bool quit = message->m_Type == kQuit;
        const KVAPI_RESULT r = MxThreadWithMsgLoop::PostMessage(message);
        // Set after posting, so a handler that sees the flag knows the quit message is already
        // queued.
        if (quit)
            m_QuitPosted.store(true);
        return r;
    }
    void Post(int id) { ASSERT_EQ(PostMessage(new TestMessage(m_Record, id)), KVAPI_OK); }

    // Not reset by a restart, so it is good for one run of a loop object.
    std::atomic<bool> m_QuitPosted{false};

private:
    void Handle(ThreadMessage& m)
    {
        // The cast is unchecked: the handler must be given TestMessage objects, which is what Post
        // creates.
        auto& message = static_cast<TestMessage&>(m);
        EXPECT_EQ(message.m_Tag, 7);
        // Noted before m_Extra runs, so a message whose handler is still blocked already counts as
        // handled.
        m_Record.Handled(message.m_Id);
        if (m_Extra)
            m_Extra(message);
    }
    Record& m_Record;
    std::function<void(TestMessage&)> m_Extra;
};

// A plain thread that logs its hooks.
class HookThread : public MxThread2
{
public:
    explicit HookThread(KVAPI_RESULT starting = KVAPI_OK)
        : MxThread2("MX Hooks")
        , m_Starting(starting)
    {
    }
    KVAPI_RESULT OnStarting() override
    {
        Add("starting");
        return m_Starting;
    }
    KVAPI_RESULT OnStopped() override
    {
        Add("stopped");
        return KVAPI_E_INTERNAL;  // ignored by Stop
    }
    void OnThreadEnter() override { Add("enter"); }
    void RunOnce() override
    {
        // fetch_add returns the old count, 0 on the first pass alone, so the log gets one "pass"
        // however long the thread runs. The count survives a restart, so a second run logs none.
        if (m_Passes.fetch_add(1) == 0)
            Add("pass");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void OnThreadExit() override { Add("exit"); }

    std::vector<std::string> Hooks()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Hooks;
    }
    std::atomic<int> m_Passes{0};

private:
    void Add(const char* hook)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Hooks.push_back(hook);
    }
    KVAPI_RESULT m_Starting;
    std::mutex m_Lock;
    std::vector<std::string> m_Hooks;
};

} // namespace

TEST(MxThread2Test, HooksRunInTheirOrder)
{
    HookThread thread;
    ASSERT_EQ(thread.Start(kNormal), KVAPI_OK);
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_EQ(thread.Start(kNormal), KVAPI_E_IN_USE) << "a running thread is not started twice";
    // Three passes show that RunOnce is repeated, while the log still holds a single "pass".
    ASSERT_TRUE(WaitFor([&] { return thread.m_Passes.load() > 2; }));
    EXPECT_EQ(thread.Stop(), KVAPI_OK);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.Hooks(),
              (std::vector<std::string>{"starting", "enter", "pass", "exit", "stopped"}));
    EXPECT_EQ(thread.Stop(), KVAPI_OK) << "a second Stop finds nothing to stop";
    // Still five entries: the second Stop called no hook.
    EXPECT_EQ(thread.Hooks().size(), 5u);

    ASSERT_EQ(thread.Start(kNormal), KVAPI_OK) << "a stopped thread starts again";
    EXPECT_EQ(thread.Stop(), KVAPI_OK);
}

// Start hands back the code of OnStarting. Neither "enter" nor "stopped" may follow, not even
// after a Stop.
TEST(MxThread2Test, FailingOnStartingCreatesNoThread)
{
    HookThread thread(KVAPI_E_OUT_OF_MEM);
    EXPECT_EQ(thread.Start(kNormal), KVAPI_E_OUT_OF_MEM);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.Stop(), KVAPI_OK);
    EXPECT_EQ(thread.Hooks(), std::vector<std::string>{"starting"});
}

TEST(MxThreadWithMsgLoopTest, FullQueueDropsTheEldestAndEarlyPostsRunInOrder)
{
    Record record;
    TestLoop loop(record);
    // The queue holds 200, so post 201 pushes out id 1 and leaves 2 to 201.
    for (int id = 1; id <= 201; id++)
        loop.Post(id);
    EXPECT_EQ(record.GetDeleted(), std::vector<int>{1}) << "only the eldest was dropped";
    EXPECT_TRUE(record.GetHandled().empty());

    ASSERT_EQ(loop.Start(kNormal), KVAPI_OK);
    ASSERT_TRUE(WaitFor([&] { return record.GetHandled().size() == 200; }));
    EXPECT_EQ(record.GetHandled(), Range(2, 201));
    EXPECT_EQ(loop.Stop(), KVAPI_OK);
    EXPECT_FALSE(loop.IsRunning());
    // Counted after Stop, because a message is noted as handled before it is deleted: 1 dropped
    // plus 200 handled.
    EXPECT_EQ(record.GetDeleted().size(), 201u);
}

TEST(MxThreadWithMsgLoopTest, QuitMessageJumpsTheQueueAndStaysFirst)
{
    Record record;
    TestLoop loop(record);
    for (int id = 1; id <= 200; id++)
        loop.Post(id);
    // The queue is full again, so this post costs id 1, and the next ordinary one costs id 2
    // although the quit message stands in front of it.
    ASSERT_EQ(loop.PostMessage(new TestMessage(record, 0, MxThreadWithMsgLoop::kQuit)),
              KVAPI_OK);
    EXPECT_EQ(record.GetDeleted(), std::vector<int>{1}) << "the first ordinary message went";
    loop.Post(201);
    EXPECT_EQ(record.GetDeleted(), (std::vector<int>{1, 2})) << "the quit message stayed";

    // The run ends on the quit message before it handles anything.
    ASSERT_EQ(loop.Start(kNormal), KVAPI_OK);
    // Ids 0 to 201 make 202 deletions, the quit message with id 0 included. They are awaited
    // before Stop, so the run itself must discard what it did not handle.
    ASSERT_TRUE(WaitFor([&] { return record.GetDeleted().size() == 202; }));
    EXPECT_TRUE(record.GetHandled().empty());
    EXPECT_EQ(loop.Stop(), KVAPI_OK);
}

TEST(MxThreadWithMsgLoopTest, StopWhileMessagesWait)
{
    Record record;
    std::atomic<bool> inFirst{false};
    // Filled in once the loop exists and before Start, so the handler does not meet a null
    // pointer.
    TestLoop* self = nullptr;
    TestLoop loop(record, 200, [&](TestMessage& m) {
        if (m.m_Id != 1)
            return;
        inFirst.store(true);
        // The batch in progress runs on while Stop queues its quit behind this handler.
        EXPECT_TRUE(WaitFor([&] { return self->m_QuitPosted.load(); }));
    });
    self = &loop;
    ASSERT_EQ(loop.Start(kNormal), KVAPI_OK);
    loop.Post(1);
    // Messages 2 and 3 must be posted while the handler is inside message 1; otherwise they could
    // join its batch and be handled.
    ASSERT_TRUE(WaitFor([&] { return inFirst.load(); }));
    loop.Post(2);
    loop.Post(3);
    EXPECT_EQ(loop.Stop(), KVAPI_OK);
    EXPECT_FALSE(loop.IsRunning());
    EXPECT_EQ(record.GetHandled(), std::vector<int>{1});

    loop.ClearQueue();
    std::vector<int> deleted = record.GetDeleted();
    // Sorted because the test does not fix the order in which the messages are deleted.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, Range(1, 3)) << "the waiting messages are deleted unhandled";
}

TEST(MxThreadWithMsgLoopTest, StopBeforeStartLeavesAQuitUntilCleared)
{
    Record record;
    TestLoop loop(record);
    EXPECT_EQ(loop.Stop(), KVAPI_OK);
    loop.Post(1);
    ASSERT_EQ(loop.Start(kNormal), KVAPI_OK);
    // Waits for the deletion, as message 1 is never handled: the quit queued by the early Stop
    // comes first.
    ASSERT_TRUE(WaitFor([&] { return record.GetDeleted() == std::vector<int>{1}; }));
    EXPECT_TRUE(record.GetHandled().empty()) << "the left quit ended the run first";
    EXPECT_EQ(loop.Stop(), KVAPI_OK);

    // Without this, a quit still queued could end the next run before message 2.
    loop.ClearQueue();
    loop.Post(2);
    ASSERT_EQ(loop.Start(kNormal), KVAPI_OK);
    ASSERT_TRUE(WaitFor([&] { return record.GetHandled() == std::vector<int>{2}; }));
    EXPECT_EQ(loop.Stop(), KVAPI_OK);
    EXPECT_EQ(loop.Stop(), KVAPI_OK);
}

TEST(MxThreadWithMsgLoopTest, PostersOnManyThreadsAndFromTheHandler)
{
    Record record;
    // Poster p sends ids p * 500 to p * 500 + 499, so 2000 ids run from 0 to 1999 and each tells
    // its poster and its place.
    constexpr int kPosters = 4, kEach = 500;
    TestLoop* self = nullptr;
    // The limit lies far above the 2002 messages, so none is dropped.
    TestLoop loop(record, 100000, [&](TestMessage& m) {
        if (m.m_Id < 0)
            self->Post(-m.m_Id + 1000000);  // a handler posts to its own loop
    });
    self = &loop;
    ASSERT_EQ(loop.Start(kNormal), KVAPI_OK);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; p++)
        posters.emplace_back([&loop, p] {
            for (int i = 0; i < kEach; i++)
                loop.Post(p * kEach + i);
        });
    for (std::thread& poster : posters)
        poster.join();
    // Posted after the joins, so it follows the posters' messages. Its handler posts -(-1) +
    // 1000000 = 1000001, which is therefore the last id handled.
    loop.Post(-1);
    ASSERT_TRUE(WaitFor([&] {
        const auto handled = record.GetHandled();
        return !handled.empty() && handled.back() == 1000001;
    }));
    EXPECT_EQ(loop.Stop(), KVAPI_OK);

    const std::vector<int> handled = record.GetHandled();
    ASSERT_EQ(handled.size(), size_t(kPosters * kEach + 2));
    int next[kPosters] = {};
    for (const int id : handled) {
        if (id < 0 || id >= kPosters * kEach)
            continue;
        // Id 1003 is poster 2's message 3, so next[2] must be 3 by then. How the posters
        // interleave is left open.
        EXPECT_EQ(id % kEach, next[id / kEach]++) << "each poster's messages in order";
    }
}
