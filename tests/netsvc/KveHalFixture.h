// A stand-in network device with four ports (ASI input, ASI output, demodulator input,
// disabled) and the stand-in local service that describes it, in a private pipe directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "IoConfigRecord.h"
#include "NetDevStandIn.h"
#include "NetDevSvcFixture.h"
#include "Network/KveHal.h"
#include "Rpc/KveDeviceInfo.h"

namespace KvSim::Test {

constexpr int kKveAsiIn = 0, kKveAsiOut = 1, kKveDemodIn = 2, kKveDisabled = 3;

/// Gives the service the device's port model and the device its IO configuration.
inline void DescribeNetDev(NetDevServiceStandIn& svc, NetDevStandIn& dev)
{
    svc.SetProperty("PORT_COUNT", 4, 0, 0);
    svc.SetProperty("REF_CLK_FREQ", 54000000, 0, 0);
    svc.SetProperty("CAP_ASI", 0, 0, 0);
    svc.SetProperty("CAP_DEMOD", 0, 0, 0);
    svc.SetPortProperty("CAP_ASI", kKveAsiIn, 1);
    svc.SetPortProperty("CAP_ASI", kKveAsiOut, 1);
    svc.SetPortProperty("CAP_DEMOD", kKveDemodIn, 1);
    svc.SetPortProperty("CAP_INPUT", kKveAsiIn, 1);
    svc.SetPortProperty("CAP_INPUT", kKveDemodIn, 1);
    svc.SetPortProperty("CAP_OUTPUT", kKveAsiOut, 1);
    dev.WithState([](NetDevState& st) {
        st.ioConfig[kKveAsiIn + 1] = {1, 0};
        st.ioConfig[kKveAsiOut + 1] = {2, 0};
        st.ioConfig[kKveDemodIn + 1] = {1, 0};
        st.ioConfig[kKveDisabled + 1] = {0, 0};
    });
}

/// A loopback address no stand-in binds (they take 127.0.0.N), so nothing answers there,
/// whatever other test processes run beside this one.
inline void UnservedLoopbackIp(uint8_t ip[4])
{
    ip[0] = 127;
    ip[1] = 0;
    ip[2] = 1;
    ip[3] = 77;
}

/// The list record of a stand-in device.
inline Kvapi::KveDeviceInfo NetDevListEntry(NetDevStandIn& dev, int opMode = 0)
{
    Kvapi::KveDeviceInfo info;
    dev.WithState([&](NetDevState& st) {
        info.m_Serial = st.serial;
        info.m_TypeNumber = st.typeNumber;
        info.m_FirmwareVersion = st.firmwareVersion;
        info.m_FirmwareVariant = st.firmwareVariant;
        std::copy(st.mac, st.mac + 6, info.m_Mac);
    });
    std::copy(dev.Ip(), dev.Ip() + 4, info.m_Ip);
    info.m_OpMode = opMode;
    info.m_Port = 8000;
    return info;
}

class KveHalTest : public NetDevSvcTest
{
protected:
    void SetUp() override
    {
        NetDevSvcTest::SetUp();
        StartService();
        ASSERT_TRUE(m_dev.Start()) << "no loopback address to bind";
        DescribeNetDev(m_service, m_dev);
    }
    void TearDown() override
    {
        m_hal.reset();
        m_dev.Stop();
        NetDevSvcTest::TearDown();
    }
    void Connect()
    {
        m_hal = std::make_unique<Kvapi::KveHal>();
        ASSERT_EQ(m_hal->Connect(m_dev.Ip()), KVAPI_OK);
    }
    /// The operations the device received since the last call.
    std::vector<std::string> Ops()
    {
        std::vector<std::string> ops;
        for (const auto& r : m_dev.Requests())
            ops.push_back(r.op);
        m_dev.ClearRequests();
        return ops;
    }
    static int Count(const std::vector<std::string>& ops, const std::string& op)
    {
        return int(std::count(ops.begin(), ops.end(), op));
    }
    std::string LastXml(const std::string& op)
    {
        const auto all = m_dev.Requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->op == op)
                return it->xml;
        return {};
    }

    NetDevStandIn m_dev;
    std::unique_ptr<Kvapi::KveHal> m_hal;
};

} // namespace KvSim::Test
