// Two processes: a service in a child process and its client here, talking framed
// messages over a FIFO pair, sharing a block of memory guarded by a named mutex.
#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "PipeTestSupport.h"
#include "Xp/Ipc/PipeMessenger.h"
#include "Xp/Base/XpFunctions.h"
#include "Xp/Ipc/XpNamedMutexLinux.h"
#include "Xp/Ipc/XpPipeListenerLinux.h"
#include "Xp/Ipc/XpSharedMemLinux.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

constexpr char Stamp[] = "the service was here";

// The service: accepts one client, then answers each message. The first carries the
// shared-memory key, which it opens and stamps while holding the named mutex; every
// later message is echoed. Exit code 0 when all went well.
int RunService(const std::string& service, const std::string& mutexName, int readyFd)
{
    XpPipeListenerLinux listener;
    if (listener.Create(service.c_str()) != KVAPI_OK)
        return 10;
    const char ready = 1;
    if (write(readyFd, &ready, 1) != 1)
        return 11;
    IXpPipeConnection* connection = nullptr;
    if (listener.Accept(&connection) != KVAPI_OK)
        return 12;
    PipeMessenger messenger(connection);

    void* body = nullptr;
    int32_t length = 0;
    if (!messenger.ReceiveMessage(&body, &length, 5000))
        return 13;
    const std::string key(static_cast<char*>(body), static_cast<size_t>(length));
    free(body);
    XpSharedMemLinux shared;
    void* block = nullptr;
    if (shared.Open(key.c_str(), 4096, &block, false) != KVAPI_OK)
        return 14;
    XpNamedMutexLinux mutex;
    if (mutex.CreateOrOpen(mutexName.c_str()) != KVAPI_OK || mutex.Lock(5000) != KVAPI_OK)
        return 15;
    std::memcpy(block, Stamp, sizeof Stamp);
    mutex.Unlock();
    if (!messenger.SendMessage("ok", 2))
        return 16;

    for (;;) {
        if (!messenger.ReceiveMessage(&body, &length, 5000))
            return 0;  // the client hung up
        const bool sent = messenger.SendMessage(body, length);
        free(body);
        if (!sent)
            return 17;
    }
}

} // namespace

class XpIpcProcessTest : public PipeDirTest
{
};

TEST_F(XpIpcProcessTest, ServiceAndClientExchangeFramedMessages)
{
    const std::string service = UniqueName("Svc");
    const std::string mutexName = "kvtest_ipc_" + std::to_string(getpid());
    struct MarkerCleanup
    {
        std::string path;
        ~MarkerCleanup() { unlink(path.c_str()); }
    } cleanup{"/dev/shm/sem." + mutexName};  // the marker stays by design
    XpNamedMutexLinux mutex;
    ASSERT_EQ(mutex.Create(mutexName.c_str()), KVAPI_OK);
    XpSharedMemLinux shared;
    void* block = nullptr;
    ASSERT_EQ(shared.Create(("kvtest_ipc_shm_" + std::to_string(getpid())).c_str(), 4096, &block),
              KVAPI_OK);
    char key[32];
    ASSERT_EQ(shared.GetKey(key, sizeof key), KVAPI_OK);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        _exit(RunService(service, mutexName, ready[1]));
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the service did not start";
    close(ready[0]);

    {
        PipeMessenger client;
        ASSERT_TRUE(client.Connect(service.c_str()));

        // The service must wait for the lock before it touches the block.
        ASSERT_EQ(mutex.Lock(0), KVAPI_OK);
        ASSERT_TRUE(client.SendMessage(key, static_cast<int32_t>(std::strlen(key))));
        XpSleep(200);
        EXPECT_EQ(static_cast<char*>(block)[0], 0);
        ASSERT_EQ(mutex.Unlock(), KVAPI_OK);
        void* body = nullptr;
        int32_t length = 0;
        ASSERT_TRUE(client.ReceiveMessage(&body, &length, 5000));
        EXPECT_EQ(std::string(static_cast<char*>(body), length), "ok");
        free(body);
        ASSERT_EQ(mutex.Lock(1000), KVAPI_OK);
        EXPECT_STREQ(static_cast<char*>(block), Stamp);
        ASSERT_EQ(mutex.Unlock(), KVAPI_OK);

        for (const int32_t size : {70000, 0, 3}) {
            SCOPED_TRACE(size);
            std::vector<uint8_t> sent(static_cast<size_t>(size));
            for (size_t i = 0; i < sent.size(); i++)
                sent[i] = static_cast<uint8_t>(i ^ (i >> 9));
            ASSERT_TRUE(client.SendMessage(sent.data(), size));
            ASSERT_TRUE(client.ReceiveMessage(&body, &length, 5000));
            ASSERT_NE(body, nullptr);
            ASSERT_EQ(length, size);
            if (!sent.empty()) {
                EXPECT_EQ(std::memcmp(body, sent.data(), sent.size()), 0);
            }
            free(body);
        }
    }  // the client hangs up

    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
