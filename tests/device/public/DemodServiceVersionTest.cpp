#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KvapiVersion.h"
#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Ipc/IXpPipeListener.h"
#include "Xp/Ipc/PipeMessenger.h"
#include "Xp/Xp.h"

using namespace Kvapi;

namespace {

// A demodulation service that answers the version request with a canned reply and
// records the command word of every message it receives.
class FakeDemodService
{
public:
    explicit FakeDemodService(std::vector<int32_t> versionReply) : m_reply(std::move(versionReply))
    {
        m_listener = Xp::Instance().CreatePipeListener();
        EXPECT_EQ(m_listener->Create("DemodRecvPipe"), KVAPI_OK);
        // Started last, because Serve uses the listener that was created just above.
        m_thread = std::thread([this] { Serve(); });
        // A loaded machine may start the thread late: the client's 500 ms handshake
        // begins only once the service listens.
        m_ready.get_future().wait();
    }
    // A thread that is still joinable when destroyed would terminate the program. Finish may
    // already have been called by the test; it then only returns the list.
    ~FakeDemodService() { Finish(); }
    /// Waits for the service to end; the commands it received.
    std::vector<int32_t> Finish()
    {
        if (m_thread.joinable()) {
            m_listener->Cancel();
            // The join must come before m_commands is read: Serve appends to it on its own thread
            // without a lock.
            m_thread.join();
        }
        return m_commands;
    }

private:
    void Serve()
    {
        IXpPipeConnection* accepted = nullptr;
        // Signalled just before Accept, since Accept blocks. A promise can be fulfilled only once,
        // so Serve runs once per object.
        m_ready.set_value();
        if (m_listener->Accept(&accepted) != KVAPI_OK)
            return;
        PipeMessenger pipe(accepted);
        for (;;) {
            void* body = nullptr;
            int32_t length = 0;
            // The bound on the wait lets the thread end even when the client falls silent, so the
            // join in Finish cannot hang here.
            if (!pipe.ReceiveMessage(&body, &length, 2000))
                return;
            // A message shorter than four bytes leaves the command at 0 and is handled as a
            // version request.
            int32_t command = 0;
            if (length >= 4)
                std::memcpy(&command, body, 4);
            // The received body belongs to this loop and is released once the command word has
            // been copied out.
            std::free(body);
            m_commands.push_back(command);
            // The length is in bytes: a reply of six words is sent as 24. The second word is the
            // status the client returns, and the four after it are the version numbers.
            if (command == 0)
                pipe.SendMessage(m_reply.data(), int32_t(m_reply.size() * 4));
            else if (command == 2) {
                const int32_t closed[2] = {0, 0};
                pipe.SendMessage(closed, sizeof closed);
            } else if (command == -1)
                return;
        }
    }

    std::vector<int32_t> m_reply;
    std::promise<void> m_ready;
    std::unique_ptr<IXpPipeListener> m_listener;
    std::vector<int32_t> m_commands;
    std::thread m_thread;
};

// A service that accepts the client and then never answers properly: silent, answering
// one byte every 90 ms, or sending the same junk byte without end. It gives up after
// eight seconds, so a client without bounded waits returns late instead of never.
class MisbehavingService
{
public:
    enum Kind { Silent, Trickling, Junk };

    MisbehavingService(Kind kind, uint8_t junk) : m_kind(kind), m_junk(junk)
    {
        m_listener = Xp::Instance().CreatePipeListener();
        EXPECT_EQ(m_listener->Create("DemodRecvPipe"), KVAPI_OK);
        m_thread = std::thread([this] { Serve(); });
        m_ready.get_future().wait();
    }
    ~MisbehavingService()
    {
        // The flag must be set before the join; the loop in Serve looks at it about every 10 ms.
        // It is atomic because two threads use it.
        m_stop = true;
        m_listener->Cancel();
        m_thread.join();
    }

private:
    void Serve()
    {
        IXpPipeConnection* accepted = nullptr;
        m_ready.set_value();
        if (m_listener->Accept(&accepted) != KVAPI_OK)
            return;
        std::unique_ptr<IXpPipeConnection> pipe(accepted);
        const std::vector<uint8_t> junk(4096, m_junk);
        // The counter adds up the sleeps, not the time spent in Write. Trickling sends at 0, 90,
        // 180 and so on, so 24 bytes need about two seconds: a client that restarted its wait at
        // each byte would not time out in that span.
        for (int ms = 0; ms < 8000 && !m_stop; ms += 10) {
            if (m_kind == Junk)
                pipe->Write(junk.data(), junk.size(), 10);
            else if (m_kind == Trickling && ms % 90 == 0)
                pipe->Write(junk.data(), 1, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    Kind m_kind;
    uint8_t m_junk;
    std::atomic<bool> m_stop{false};
    std::promise<void> m_ready;
    std::unique_ptr<IXpPipeListener> m_listener;
    std::thread m_thread;
};

class DemodServiceVersionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/kvdemodXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        setenv("KVAPI_PIPES_PATH", (m_dir + "/").c_str(), 1);
    }
    void TearDown() override
    {
        // Cleared so that later tests in the process do not look for pipes in the removed
        // directory.
        unsetenv("KVAPI_PIPES_PATH");
        std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
};

} // namespace

TEST_F(DemodServiceVersionTest, AsksTheServiceAndClosesTheSession)
{
    std::vector<int32_t> commands;
    int v[4] = {-1, -1, -1, -1};
    {
        FakeDemodService service({0, 0, 5, 1, 3, 77});
        EXPECT_EQ(KvapiGetServiceVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
        commands = service.Finish();
    }
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{5, 1, 3, 77}));
    // The whole conversation in order: 0 asks for the version, 2 closes the session and -1 ends
    // the service loop.
    EXPECT_EQ(commands, (std::vector<int32_t>{0, 2, -1}));
}

TEST_F(DemodServiceVersionTest, ServiceErrorsAndShortRepliesPassThrough)
{
    int v[4] = {9, 9, 9, 9};
    {
        FakeDemodService service({0, int32_t(KVAPI_E_NOT_SUPPORTED), 1, 2, 3, 4});
        EXPECT_EQ(KvapiGetServiceVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_NOT_SUPPORTED);
    }
    {
        // The status says success but the reply stops after 8 bytes, before the version numbers,
        // which must give an error and not partly filled outputs.
        FakeDemodService service({0, 0});
        int w[4] = {9, 9, 9, 9};
        EXPECT_EQ(KvapiGetServiceVersion(&w[0], &w[1], &w[2], &w[3]), KVAPI_E_INTERNAL);
        EXPECT_EQ(std::vector<int>(w, w + 4), (std::vector<int>{9, 9, 9, 9})) << "outputs untouched";
    }
}

TEST_F(DemodServiceVersionTest, NoServiceCannotBeReached)
{
    int v[4];
    EXPECT_EQ(KvapiGetServiceVersion(&v[0], &v[1], &v[2], &v[3]), KVAPI_E_CONNECT_TO_SERVICE);
    // Whatever pipe the client made for itself has to be gone again after the failed call.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir)) << "no FIFO left behind";
}

TEST_F(DemodServiceVersionTest, AServiceThatDoesNotAnswerProperlyIsGivenUpInTime)
{
    const struct
    {
        MisbehavingService::Kind kind;
        uint8_t junk;
        KVAPI_RESULT want;
    } cases[] = {
        {MisbehavingService::Silent, 0, KVAPI_E_TIMEOUT},
        {MisbehavingService::Trickling, 0x18, KVAPI_E_TIMEOUT},  // a 24-byte reply, slowly
        {MisbehavingService::Junk, 0x6A, KVAPI_E_INTERNAL},      // 27242 bytes of nothing
        {MisbehavingService::Junk, 0xFF, KVAPI_E_INTERNAL},      // a long form without its zeros
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind) * 256 + c.junk);
        MisbehavingService service(c.kind, c.junk);
        int v[4] = {9, 9, 9, 9};
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(KvapiGetServiceVersion(&v[0], &v[1], &v[2], &v[3]), c.want);
        // Five seconds is less than the eight for which the service keeps going, so a client that
        // returns only because the service gave up fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{9, 9, 9, 9}));
    }
}
