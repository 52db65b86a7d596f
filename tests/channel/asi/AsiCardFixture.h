// A simulated five-port new-generation card and the device over it, with helpers that
// announce ASI/SDI ports and read back the commands their blocks received.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Pcie/PcieDevice.h"
#include "Xp/Wire/FbCommands.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSdiRx.h"
#include "sim/SimStateBlock.h"

namespace AsiTest {

using namespace Kvapi;

// Sets up a simulated card, describes its ports and creates a real device over it, so that tests
// can check which commands the device sends. Tests first add transmit or receive ports, then call
// CreateDevice, act on the device and read the host's recorded requests back as mode strings or
// counts. Port indexes are 0-based in the helpers, while the mode strings count ports from 1.
constexpr uint64_t kSlaveSerial = 5086200015ull;
// These codes identify the type of block a recorded request was sent to.
constexpr uint32_t kPhyCode = KvProxyTypeCode(KvProxyType::SDITXPHY);
constexpr uint32_t kTxpCode = KvProxyTypeCode(KvProxyType::SDITXP);
constexpr uint32_t kRxPhyCode = KvProxyTypeCode(KvProxyType::CHSDIRXPHYONLY);

// Each port has a range of 16 ids, with offsets 1 to 3 for its blocks, so ids never clash between
// ports. Port index 2 gets 0x421, 0x422 and 0x423.
inline uint32_t PhyId(int index) { return 0x400 + 16 * uint32_t(index) + 1; }
inline uint32_t TxpId(int index) { return 0x400 + 16 * uint32_t(index) + 2; }
inline uint32_t RxPhyId(int index) { return 0x400 + 16 * uint32_t(index) + 3; }

inline KvSim::SimPcieCardConfig FivePorts()
{
    KvSim::SimPcieCardConfig c;
    c.m_portCount = 5;
    return c;
}

inline int32_t WireI32(const std::vector<uint8_t>& b, size_t at)
{
    // A payload too short for the field yields -1, which cannot be told apart from a stored -1.
    // The copy avoids an unaligned read.
    int32_t v = -1;
    if (b.size() >= at + 4)
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Holds the host, the card and the device for one test. The device is absent until CreateDevice
// succeeds, and it is released before the simulation goes away.
class SlavePortsTest : public ::testing::Test
{
protected:
    /// A transmit slave on the port (0-based): its IODIR and capability, and an
    /// application function of that name with a physical layer and maybe a protocol block.
    void AddTxPort(int index, const std::string& af, const std::string& value, const std::string& sub,
                   int64_t master, const std::string& cap, bool protocol)
    {
        // Callers give the master as a 1-based port number, so 0 becomes -1, the value AddRxPort
        // also writes.
        m_card.SetIoConfig(index, "IODIR", {value, sub, master - 1});  // the wire's master is 0-based
        if (!cap.empty())
            m_card.SetProperty("CAP_" + cap, index, 1);
        // The model block and the declaration in the application function must use the same id,
        // since that is what ties them together.
        m_card.AddModelBlock(KvProxyType::SDITXPHY, index, PhyId(index));
        std::vector<KvSim::SimFbDecl> blocks{{"DF_SDITXPHY_1", "", 20, PhyId(index)}};
        if (protocol) {
            m_card.AddModelBlock(KvProxyType::SDITXP, index, TxpId(index));
            blocks.push_back({"BC_SDITXP_1", "", 18, TxpId(index)});
        }
        m_card.AddAfInstance(af, index, "", blocks);
    }

    /// A receive slave: IODIR, capability and the receiver's physical layer.
    KvSim::SimSdiRx* AddRxPort(int index, const std::string& af, const std::string& value,
                               const std::string& cap)
    {
        // A receiver has the same value as its own subvalue, and -1 in place of a master.
        m_card.SetIoConfig(index, "IODIR", {value, value, -1});
        if (!cap.empty())
            m_card.SetProperty("CAP_" + cap, index, 1);
        // The card takes ownership of the block. The returned pointer is only for a test to drive
        // the receiver with, and must not be deleted.
        auto* rx = static_cast<KvSim::SimSdiRx*>(&m_card.AddBlock(
            std::make_unique<KvSim::SimSdiRx>(m_card, KvSim::SimSdiRx::Kind::ChSdiRxPhy, RxPhyId(index), index)));
        m_card.AddAfInstance(af, index, "", {{"DF_CHSDIRXPHYONLY_1", "", 56, RxPhyId(index)}});
        return rx;
    }

    void CreateDevice()
    {
        // Requests made during creation are dropped, so later checks see only what the test itself
        // caused. A failing assertion leaves just this helper, not the calling test.
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &m_device, -1, -1, -1, 0, &typeCounter,
                                     int64_t(kSlaveSerial), false),
                  KVAPI_OK);
        m_host.ClearRequests();
    }

    void TearDown() override
    {
        // This also runs after a failed creation, when there may be no device to release.
        if (m_device != nullptr)
            m_device->Release();
    }

    /// The operational-mode commands sent since the last clear, as "phy<port> <mode>".
    std::vector<std::string> ModeCommands() const
    {
        std::vector<std::string> out;
        for (const auto& r : m_host.Requests()) {
            // Requests to other block types get no name and are skipped below.
            const char* kind = r.m_code == kPhyCode ? "phy" : r.m_code == kTxpCode ? "txp"
                               : r.m_code == kRxPhyCode                          ? "rx"
                                                                                 : nullptr;
            if (kind == nullptr)
                continue;
            // In these requests the 0-based port is at byte 12, the command at 16 and the mode at
            // 24. Port 2 set to mode 1 on the physical layer reads "phy3 1".
            const int32_t command = WireI32(r.m_in, 16);
            // Command numbers belong to a block type, so each is compared only together with its
            // own type code.
            const bool mode = (r.m_code == kPhyCode && command == KvWire::FbCmd::SDITXPHY::SetOperationalMode) ||
                              (r.m_code == kTxpCode && command == KvWire::FbCmd::SDITXP::SetOperationalMode) ||
                              (r.m_code == kRxPhyCode &&
                               command == KvWire::FbCmd::CHSDIRXPHYONLY::SetOperationalMode);
            if (mode)
                out.push_back(kind + std::to_string(WireI32(r.m_in, 12) + 1) + " " +
                              std::to_string(WireI32(r.m_in, 24)));
        }
        return out;
    }

    int IoConfigWrites() const
    {
        int n = 0;
        // Only writes of the IO configuration count. Each match adds 1, and other commands to the
        // same block add nothing.
        for (const auto& r : m_host.Requests())
            n += r.m_code == KvProxyTypeCode(KvProxyType::CORE_IOCONFIG) &&
                 WireI32(r.m_in, 16) == KvWire::FbCmd::CORE_IOCONFIG::SetIoConfig;
        return n;
    }

    std::string IoDir(int index) const
    {
        KvSim::SimIoConfigEntry e;
        // The result has the form value/subvalue, or "none" if the port has no IODIR entry.
        return m_card.GetIoConfig(index, "IODIR", &e) ? e.m_value + "/" + e.m_subValue : "none";
    }

    // The host has to be declared before m_card, because members are initialised in order and the
    // card is added to it.
    KvSim::SimHost m_host;
    KvSim::SimPcieCard& m_card = KvSim::SimPcieCard::AddTo(m_host, 0, FivePorts());
    Device* m_device = nullptr;
};

} // namespace AsiTest
