// The stand-in network-device service for tests that scan for devices or run the tool: a
// scan that cannot reach the service probes every multicast interface of the machine,
// which no test may do. Needs the kvservices library.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "NetDevServiceStandIn.h"
#include "Rpc/KveDeviceInfo.h"

namespace KvTest {

/// The service listening in dir (the pipe directory a child process is given), listing
/// the given devices; the caller's KVAPI_PIPES_PATH is left as it was.
class NetDevServiceInDir
{
public:
    explicit NetDevServiceInDir(const std::string& dir,
                                const std::vector<Kvapi::KveDeviceInfo>& devices = {})
    {
        const char* old = std::getenv("KVAPI_PIPES_PATH");
        const std::string saved = old != nullptr ? old : "";
        setenv("KVAPI_PIPES_PATH", (dir + "/").c_str(), 1);
        m_ok = m_service.Start();
        if (m_ok)
            m_service.SetDevices(devices);
        if (old != nullptr)
            setenv("KVAPI_PIPES_PATH", saved.c_str(), 1);
        else
            unsetenv("KVAPI_PIPES_PATH");
    }
    ~NetDevServiceInDir() { m_service.Stop(); }
    NetDevServiceInDir(const NetDevServiceInDir&) = delete;
    NetDevServiceInDir& operator=(const NetDevServiceInDir&) = delete;

    bool Ok() const { return m_ok; }
    KvSim::NetDevServiceStandIn& Service() { return m_service; }

private:
    KvSim::NetDevServiceStandIn m_service;
    bool m_ok = false;
};

/// For a whole test program: every test that starts without a KVAPI_PIPES_PATH of its own
/// gets a private directory where the stand-in service lists no device.
class NetDevServiceForScans : public ::testing::EmptyTestEventListener
{
public:
    static void Install()
    {
        ::testing::UnitTest::GetInstance()->listeners().Append(new NetDevServiceForScans);
    }

    void OnTestStart(const ::testing::TestInfo&) override
    {
        if (std::getenv("KVAPI_PIPES_PATH") != nullptr)
            return;
        if (m_dir.empty()) {
            char dir[] = "/tmp/kvscansvcXXXXXX";
            if (mkdtemp(dir) == nullptr)
                return;
            m_dir = dir;
            m_service = std::make_unique<NetDevServiceInDir>(m_dir);
        }
        setenv("KVAPI_PIPES_PATH", (m_dir + "/").c_str(), 1);
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override
    {
        m_service.reset();
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }

private:
    std::string m_dir;
    std::unique_ptr<NetDevServiceInDir> m_service;
};

} // namespace KvTest
