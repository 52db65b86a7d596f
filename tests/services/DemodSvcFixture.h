// A private pipe directory with the in-process stand-in demodulation service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DemodServiceStandIn.h"
#include "KvDemodPars.h"

namespace KvSim::Test {

// Runs a demodulation service inside the test process over a fresh temporary directory, whose path
// SetUp publishes in KVAPI_PIPES_PATH. SetUp leaves the service stopped, so a test or derived
// fixture calls StartService itself. The service records the messages it receives, and the helpers
// filter that record, wait on it, or build the bodies to compare it with.
class DemodSvcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/kvdemodsvcXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        setenv("KVAPI_PIPES_PATH", (m_dir + "/").c_str(), 1);
    }
    void TearDown() override
    {
        // The service stops first, while its directory and the variable still exist.
        m_service.Stop();
        unsetenv("KVAPI_PIPES_PATH");
        // With an error code, a failed removal does not throw out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    void StartService() { ASSERT_TRUE(m_service.Start()); }

    std::vector<KvSim::DemodServiceStandIn::Request> RequestsOn(int connection) const
    {
        std::vector<KvSim::DemodServiceStandIn::Request> out;
        for (const auto& r : m_service.Requests())
            if (r.connection == connection)
                out.push_back(r);
        return out;
    }
    static std::vector<int32_t> Commands(const std::vector<KvSim::DemodServiceStandIn::Request>& requests)
    {
        std::vector<int32_t> out;
        for (const auto& r : requests)
            out.push_back(r.Command());
        return out;
    }
    // Waits (bounded) until the service has received `count` messages.
    void WaitForRequests(size_t count) const
    {
        // Gives up after about two seconds (400 waits of 5 ms) without failing, so the caller must
        // still check the count.
        for (int i = 0; i < 400 && m_service.Requests().size() < count; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::string m_dir;
    KvSim::DemodServiceStandIn m_service;
};

inline std::vector<uint8_t> OpenSessionBody(uint64_t serial, int32_t port, int32_t type)
{
    // Bytes 4 to 7 stay zero and put the serial at offset 8.
    std::vector<uint8_t> b(24, 0);
    const int32_t command = 1;
    std::memcpy(b.data(), &command, 4);
    std::memcpy(b.data() + 8, &serial, 8);
    std::memcpy(b.data() + 16, &port, 4);
    std::memcpy(b.data() + 20, &type, 4);
    return b;
}

// Bytes 4 to 7 of the request are padding with no meaning.
inline void ExpectOpenSession(const KvSim::DemodServiceStandIn::Request& r, uint64_t serial, int32_t port,
                       int32_t type)
{
    ASSERT_EQ(r.body.size(), 24u);
    std::vector<uint8_t> body = r.body;
    std::memset(body.data() + 4, 0, 4);
    EXPECT_EQ(body, OpenSessionBody(serial, port, type));
}

// A DVB-T set (code 4) with its start values, which has an XML form.
inline Kvapi::KvDemodPars DvbTPars()
{
    Kvapi::KvDemodPars p;
    EXPECT_EQ(p.AllocPars(4), KVAPI_OK);
    return p;
}

} // namespace KvSim::Test
