// Shared pieces of the RPC tests: a stand-in device per fixture and canonical XML.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "NetDevStandIn.h"

namespace KvRpcTest {

/// The document in canonical form (xmllint --c14n), or "" when xmllint is missing.
std::string Canonical(const std::string& xml);
/// Golden file tests/data/rpc/<name>.xml in canonical form; with KV_RPC_WRITE_GOLDEN set
/// the file is written from xml first.
std::string Golden(const std::string& name, const std::string& xml);

class StandInTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dev.Start()) << "no loopback address to bind";
        m_ep8000 = m_dev.Endpoint(8000);
        m_ep8001 = m_dev.Endpoint(8001);
    }
    void TearDown() override { m_dev.Stop(); }
    /// The last request the device logged.
    KvSim::NetDevRequest Last()
    {
        auto all = m_dev.Requests();
        return all.empty() ? KvSim::NetDevRequest{} : all.back();
    }

    KvSim::NetDevStandIn m_dev;
    std::string m_ep8000, m_ep8001;
};

} // namespace KvRpcTest
