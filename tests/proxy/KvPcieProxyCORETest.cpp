/*
 * Runs the core proxy of a PCIe device against a simulated host and card. Open connects to the
 * device node and creates the sub-proxies, which share the core's driver; version, device
 * information and exclusive access requests then go through that driver. Minimum version gates, in
 * the core and in the application function utility, compare the card's driver version with tables
 * before a block may be used. The card must be added to the host before Open, and faults are
 * queued on the host just ahead of the call that should meet them.
 */
#include <gtest/gtest.h>

#include "Device/KvPcieDeviceInfo.h"
#include "Proxy/KvAfUtility.h"
#include "Proxy/KvPcieProxyCORE.h"
#include "Proxy/KvProxyCORE_DEBUG.h"
#include "Proxy/KvProxyCORE_EVENT.h"
#include "Proxy/KvProxyCORE_IOCONFIG.h"
#include "Proxy/KvProxyCORE_PROPS.h"
#include "Proxy/KvProxyCORE_TOD.h"
#include "Proxy/KvProxyCORE_VPD.h"
#include "Wire.h"
#include "sim/SimPcieCard.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// Failed queries set all four parts to -1, so the same comparison serves for success and failure.
bool SameVersion(const DriverVersion& v, std::array<int32_t, 4> want)
{
    return v.m_major == want[0] && v.m_minor == want[1] && v.m_bugfix == want[2] && v.m_build == want[3];
}

// Forces the incompatible answer, whatever version the card reports.
class IncompatibleCore : public KvPcieProxyCORE
{
public:
    bool HasIncompatibleDriver() const override { return true; }
};

} // namespace

TEST(KvPcieProxyCORETest, OpensTheNodeWithItsSubProxies)
{
    SimHost host;
    SimPcieCard::AddTo(host, 0);
    KvPcieProxyCORE core;
    core.Close();  // never opened: nothing happens
    ASSERT_EQ(core.Open(0, true), KVAPI_OK);
    std::string name;
    EXPECT_EQ(core.GetDriverName(&name), KVAPI_OK);
    EXPECT_EQ(name, "/dev/KvPcie0");

    // The order matters: the loop expects the type number to be the index plus one, from debug at
    // 1 to VPD at 6.
    const KvProxy* subs[] = {core.GetDebug(), core.GetEvent(), core.GetIoConfig(),
                             core.GetProps(), core.GetTod(), core.GetVpd()};
    for (int i = 0; i < 6; ++i) {
        ASSERT_NE(subs[i], nullptr);
        EXPECT_EQ(subs[i]->GetType(), KvProxyType(i + 1));
        EXPECT_EQ(subs[i]->GetDriver(), core.GetDriver());
        EXPECT_EQ(subs[i]->GetPortIndex(), -1);
        EXPECT_EQ(subs[i]->GetFbId(), 0u);
        EXPECT_EQ(subs[i]->GetFbName(), "");
    }

    core.Close();
    core.Close();
    EXPECT_FALSE(core.IsOpen());
    // Close also withdraws the sub-proxies, so pointers taken from the core must be fetched again
    // after another Open.
    EXPECT_EQ(core.GetProps(), nullptr);
    EXPECT_EQ(core.GetDriverName(&name), KVAPI_E_DEV_DRIVER);

    // The host has only card 0. A failed Open must leave the core closed and without sub-proxies.
    EXPECT_EQ(core.Open(4, true), KVAPI_E_NOT_FOUND);
    EXPECT_FALSE(core.IsOpen());
    EXPECT_EQ(core.GetVpd(), nullptr);
}

TEST(KvPcieProxyCORETest, ReadsDriverVersionsPerDevice)
{
    SimHost host;
    SimPcieCardConfig noNetwork;
    noNetwork.m_hasNwDriver = false;
    noNetwork.m_driverVersion = {1, 3, 1, 0};
    SimPcieCard::AddTo(host, 0);
    SimPcieCard::AddTo(host, 1, noNetwork);

    // One variable serves all queries on purpose: it still holds the version read before, so the
    // checks for -1 prove that a failure overwrites it.
    DriverVersion v;
    EXPECT_EQ(KvPcieProxyCORE::GetDriverVersionOfDevice(0, &v), KVAPI_OK);
    EXPECT_TRUE(SameVersion(v, {3, 3, 4, 369}));
    EXPECT_EQ(KvPcieProxyCORE::GetNwDriverVersionOfDevice(0, &v), KVAPI_OK);
    EXPECT_TRUE(SameVersion(v, {2, 1, 0, 100}));
    EXPECT_EQ(KvPcieProxyCORE::GetDriverVersionOfDevice(1, &v), KVAPI_OK);
    EXPECT_TRUE(SameVersion(v, {1, 3, 1, 0}));
    EXPECT_EQ(KvPcieProxyCORE::GetNwDriverVersionOfDevice(1, &v), KVAPI_E_NOT_FOUND);
    EXPECT_TRUE(SameVersion(v, {-1, -1, -1, -1}));
    EXPECT_EQ(KvPcieProxyCORE::GetDriverVersionOfDevice(2, &v), KVAPI_E_NOT_FOUND);
    EXPECT_TRUE(SameVersion(v, {-1, -1, -1, -1}));

    KvPcieProxyCORE core;
    ASSERT_EQ(core.Open(0, true), KVAPI_OK);
    // Only the next request fails, so the open core reports a communication error, unlike a core
    // that was never opened.
    host.FailNextIoctl(EIO);
    EXPECT_EQ(core.GetDriverVersion(&v), KVAPI_E_COMMUNICATION);
    EXPECT_TRUE(SameVersion(v, {-1, -1, -1, -1}));
    KvPcieProxyCORE closed;
    EXPECT_EQ(closed.GetDriverVersion(&v), KVAPI_E_DEV_DRIVER);
}

TEST(KvPcieProxyCORETest, FillsTheDeviceInformation)
{
    SimPcieCardConfig config;
    config.m_typeNumber = 5023;
    config.m_subType = 2;
    config.m_reserved8 = 77;
    // The values are chosen to show lost or misread bits: the serial needs 48 bits, and 0x81, 0xFF
    // and 0xBEEF would turn negative if they were sign-extended.
    config.m_serial = 0x123456789ABCull;
    config.m_revision = 3;
    config.m_firmwareVersion = 11;
    config.m_firmwareVariant = 4;
    config.m_newestFirmwareVersion = 12;
    config.m_firmwareStatus = 2;
    config.m_word44 = 0xBEEF;
    config.m_bytes46 = {0x81, 2, 3, 0xFF};
    config.m_vendorId = 0x1DA0;
    config.m_deviceId = 0x5023;
    config.m_subSystemId = 0x0102;
    config.m_subVendorId = 0x0304;
    config.m_pciBus = 9;
    config.m_pciSlot = 4;
    config.m_pcieWords = {10, 11, 12, 13, 14, 15, 16};

    // GetDeviceInfo tries the newer request first and falls back to the older one when the driver
    // does not know it. Both must fill the same fields, apart from the last extension word.
    for (bool newer : {true, false}) {
        SCOPED_TRACE(newer ? "newer request" : "older driver");
        SimHost host;
        config.m_newDeviceInfo = newer;
        SimPcieCard::AddTo(host, 0, config);
        KvPcieProxyCORE core;
        ASSERT_EQ(core.Open(0, true), KVAPI_OK);
        KvPcieDeviceInfo info;
        ASSERT_EQ(core.GetDeviceInfo(&info), KVAPI_OK);
        EXPECT_EQ(info.m_TypeNumber, 5023);
        EXPECT_EQ(info.m_SubType, 2);
        EXPECT_EQ(info.m_Reserved24, 77);
        EXPECT_EQ(info.m_Serial, 0x123456789ABCull);
        EXPECT_EQ(info.m_Revision, 3);
        EXPECT_EQ(info.m_FirmwareVersion, 11);
        EXPECT_EQ(info.m_FirmwareVariant, 4);
        EXPECT_EQ(info.m_NewestFirmwareVersion, 12);
        EXPECT_EQ(info.m_FirmwareStatus, 2);
        EXPECT_EQ(info.m_Word48, 0xBEEF);
        EXPECT_EQ(info.m_Byte52, 0x81);
        EXPECT_EQ(info.m_Byte56, 2);
        EXPECT_EQ(info.m_Byte60, 3);
        EXPECT_EQ(info.m_Byte64, 0xFF);
        EXPECT_EQ(info.m_VendorId, 0x1DA0);
        EXPECT_EQ(info.m_DeviceId, 0x5023);
        EXPECT_EQ(info.m_SubSystemId, 0x0102);
        EXPECT_EQ(info.m_SubVendorId, 0x0304);
        EXPECT_EQ(info.m_PciBus, 9);
        EXPECT_EQ(info.m_PciSlot, 4);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(info.m_Ext[i], 10 + i);
        // The older answer carries six of the seven words, so the last one must read 0 and not be
        // left unset.
        EXPECT_EQ(info.m_Ext[6], newer ? 16 : 0);
    }
}

// States 0 to 5 pass through unchanged; 6 and anything above become -1.
TEST(KvPcieProxyCORETest, KeepsOnlyKnownFirmwareStates)
{
    const struct
    {
        uint32_t raw;
        int32_t want;
    } cases[] = {{0, 0}, {5, 5}, {6, -1}, {0xFFFFFFFF, -1}};
    for (const auto& c : cases) {
        SimHost host;
        SimPcieCardConfig config;
        config.m_firmwareStatus = c.raw;
        SimPcieCard::AddTo(host, 0, config);
        KvPcieProxyCORE core;
        ASSERT_EQ(core.Open(0, true), KVAPI_OK);
        KvPcieDeviceInfo info;
        ASSERT_EQ(core.GetDeviceInfo(&info), KVAPI_OK);
        EXPECT_EQ(info.m_FirmwareStatus, c.want) << c.raw;
    }

    SimHost host;
    SimPcieCard::AddTo(host, 0);
    KvPcieProxyCORE core;
    KvPcieDeviceInfo info;
    EXPECT_EQ(core.GetDeviceInfo(&info), KVAPI_E_DEV_DRIVER);
    ASSERT_EQ(core.Open(0, true), KVAPI_OK);
    // The base type lacks the PCIe fields, so the core must recognise the object's real type and
    // refuse it before filling anything.
    KvDeviceInfoBase notPcie;
    EXPECT_EQ(core.GetDeviceInfo(&notPcie), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(core.SetDeviceInfo(KvDeviceInfoReply{}, &notPcie), KVAPI_E_INVALID_ARG);
    // Both requests failing: the older request's answer.
    host.AddFault(SimFault{.m_status = 0x1000F, .m_times = 2});
    EXPECT_EQ(core.GetDeviceInfo(&info), KVAPI_E_BUSY);
}

TEST(KvPcieProxyCORETest, GatesRefuseDriversOlderThanTheTables)
{
    enum Gate { Type, Af };
    const struct
    {
        std::array<int32_t, 4> driver;
        Gate gate;
        int key;
        KVAPI_RESULT want;
    } cases[] = {
        {{2, 0, 0, 313}, Type, 22, KVAPI_E_DRIVER_INCOMP},  // DATAFIFO needs 2.0.0.314
        {{2, 0, 0, 314}, Type, 22, KVAPI_OK},
        {{2, 0, 1, 0}, Type, 22, KVAPI_OK},
        {{1, 14, 0, 0}, Type, 69, KVAPI_OK},  // TODCLKCTRL 1.13.19.296: a lower build is fine
        {{1, 13, 19, 295}, Type, 69, KVAPI_E_DRIVER_INCOMP},
        {{1, 0, 4, 48}, Type, 7, KVAPI_OK},
        {{1, 0, 4, 47}, Type, 82, KVAPI_E_DRIVER_INCOMP},
        {{3, 3, 4, 368}, Type, 49, KVAPI_E_DRIVER_INCOMP},  // MBCREBOOT, the newest minimum
        {{-1, 99, 99, 99}, Type, 7, KVAPI_E_DRIVER_INCOMP},  // signed comparison
        {{2, 0, 0, 314}, Af, 25, KVAPI_OK},  // listed after AF 32
        {{2, 0, 0, 313}, Af, 25, KVAPI_E_DRIVER_INCOMP},
        {{0, 0, 1, 0}, Af, 0, KVAPI_OK},
        {{0, 0, 0, 999}, Af, 0, KVAPI_E_DRIVER_INCOMP},
        {{3, 3, 1, 364}, Af, 36, KVAPI_OK},
        {{9, 0, 0, 0}, Type, 3, KVAPI_E_NOT_SUPPORTED},   // CORE blocks have no minimum
        {{9, 0, 0, 0}, Type, 31, KVAPI_E_NOT_SUPPORTED},  // no such type
        {{9, 0, 0, 0}, Type, 83, KVAPI_E_NOT_SUPPORTED},
        {{9, 0, 0, 0}, Af, 13, KVAPI_E_NOT_SUPPORTED},    // no such application function
        {{9, 0, 0, 0}, Af, -1, KVAPI_E_NOT_SUPPORTED},
    };
    SimHost host;
    SimPcieCard& card = SimPcieCard::AddTo(host, 0);
    KvPcieProxyCORE core;
    ASSERT_EQ(core.Open(0, true), KVAPI_OK);
    KvAfUtility af(&core);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.gate == Type ? "type " : "AF ") << c.key << " driver "
                                        << c.driver[0] << "." << c.driver[1] << "." << c.driver[2]
                                        << "." << c.driver[3]);
        // The core stays open while the card's version changes, so each check has to ask the
        // driver again; a remembered version would fail these cases.
        card.SetDriverVersion(c.driver);
        EXPECT_EQ(c.gate == Type ? core.CheckProxyDriverVersion(c.key) : af.CheckAfDriverVersion(c.key),
                  c.want);
    }

    // A failing version query is reported as such by both gates.
    host.AddFault(SimFault{.m_code = KvPcieProxyCORE::DriverVersionCode, .m_status = 0x10007, .m_times = 2});
    EXPECT_EQ(core.CheckProxyDriverVersion(22), KVAPI_E_TIMEOUT);
    EXPECT_EQ(af.CheckAfDriverVersion(7), KVAPI_E_TIMEOUT);

    IncompatibleCore incompatible;
    ASSERT_EQ(incompatible.Open(0, true), KVAPI_OK);
    // Opening may have logged requests of its own. Clearing them lets the last check prove that
    // the refusal came without asking the driver.
    host.ClearRequests();
    EXPECT_EQ(incompatible.CheckProxyDriverVersion(7), KVAPI_E_DRIVER_INCOMP);
    EXPECT_TRUE(host.Requests().empty());
}

TEST(KvPcieProxyCORETest, SecondCoreSharesTheOpenFile)
{
    SimHost host;
    SimPcieCard::AddTo(host, 0);
    auto core = std::make_unique<KvPcieProxyCORE>();
    // A pointer that is not null shows that a failed CreateCoreProxy resets it; it is never
    // dereferenced.
    KvPcieProxyCORE* second = reinterpret_cast<KvPcieProxyCORE*>(1);
    EXPECT_EQ(core->CreateCoreProxy(&second, 0), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(second, nullptr);

    ASSERT_EQ(core->Open(0, true), KVAPI_OK);
    ASSERT_EQ(core->CreateCoreProxy(&second, 0), KVAPI_OK);
    // The caller owns the new core and has to delete it.
    std::unique_ptr<KvPcieProxyCORE> owned(second);
    EXPECT_NE(second->GetDriver(), core->GetDriver());
    EXPECT_EQ(second->GetProps()->GetDriver(), second->GetDriver());
    // The two cores have separate driver objects over one open file. Exclusive access belongs to
    // the file, so the second core is not locked out by the first.
    EXPECT_EQ(core->ExclusiveAccess(1, 0), KVAPI_OK);
    EXPECT_EQ(second->ExclusiveAccess(3, 0), KVAPI_OK) << "one open file, one holder";

    // Destroying the first core must not close the file under the second, which still has to reach
    // the card.
    core.reset();
    DriverVersion v;
    EXPECT_EQ(second->GetDriverVersion(&v), KVAPI_OK);
    EXPECT_TRUE(SameVersion(v, {3, 3, 4, 369}));
}
