// A private pipe directory per test and a connected pair of FIFO connections.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Ipc/IXpPipeListener.h"
#include "Xp/Xp.h"

namespace Kvapi::Test {

/// A fresh KVAPI_PIPES_PATH for the test, removed afterwards.
class PipeDirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/kvpipesXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        setenv("KVAPI_PIPES_PATH", m_dir.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KVAPI_PIPES_PATH");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    /// A service name no other test uses.
    static std::string UniqueName(const char* stem)
    {
        static std::atomic<int> counter{0};
        return std::string(stem) + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    }
    size_t EntriesInDir() const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(m_dir))
            n++;
        return n;
    }

    std::string m_dir;
};

struct ConnectedPair
{
    std::unique_ptr<IXpPipeListener> listener;
    std::unique_ptr<IXpPipeConnection> client;
    std::unique_ptr<IXpPipeConnection> server;
};

/// Listener, a client connected to it and the accepted server end.
inline ConnectedPair Connect(const std::string& service)
{
    ConnectedPair p;
    p.listener = Xp::Instance().CreatePipeListener();
    EXPECT_EQ(p.listener->Create(service.c_str()), KVAPI_OK);
    IXpPipeConnection* accepted = nullptr;
    KVAPI_RESULT acceptResult = KVAPI_E_INTERNAL;
    std::thread server([&] { acceptResult = p.listener->Accept(&accepted); });
    p.client = Xp::Instance().CreatePipeConnection();
    const KVAPI_RESULT connectResult = p.client->Connect(service.c_str());
    if (connectResult != KVAPI_OK)
        p.listener->Cancel();
    server.join();
    EXPECT_EQ(connectResult, KVAPI_OK);
    EXPECT_EQ(acceptResult, connectResult == KVAPI_OK ? KVAPI_OK : KVAPI_E_CANCELLED);
    p.server.reset(accepted);
    return p;
}

} // namespace Kvapi::Test
