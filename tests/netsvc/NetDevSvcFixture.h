// A private pipe directory with the in-process stand-in network-device service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "NetDevServiceStandIn.h"

namespace KvSim::Test {

class NetDevSvcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/kvnetdevsvcXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        setenv("KVAPI_PIPES_PATH", (m_dir + "/").c_str(), 1);
    }
    void TearDown() override
    {
        m_service.Stop();
        unsetenv("KVAPI_PIPES_PATH");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    void StartService() { ASSERT_TRUE(m_service.Start()); }

    // The last request the service received with that command word.
    std::vector<uint8_t> LastRequest(int32_t command) const
    {
        const auto requests = m_service.Requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->Command() == command)
                return it->body;
        return {};
    }
    void WaitForRequests(size_t count) const
    {
        for (int i = 0; i < 400 && m_service.Requests().size() < count; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::string m_dir;
    KvSim::NetDevServiceStandIn m_service;
};

// Open of a client of the stand-in service. The handshake gives the service 500 ms, and
// on a loaded machine its accept thread may run later than that; a handshake that ran out
// leaves no FIFO and no connection behind, so it is made again, five times at most.
template <class Client>
KVAPI_RESULT OpenOnLoad(Client& client)
{
    KVAPI_RESULT r = client.Open();
    for (int attempt = 1; attempt < 5 && r == KVAPI_E_CONNECT_TO_SERVICE; attempt++)
        r = client.Open();
    return r;
}

template <class T>
void NetPut(std::vector<uint8_t>& b, size_t at, T v)
{
    std::memcpy(b.data() + at, &v, sizeof v);
}

} // namespace KvSim::Test
