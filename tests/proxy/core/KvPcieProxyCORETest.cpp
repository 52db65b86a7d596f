/*
 * Runs the core proxy against simulated cards: opening and closing, driver versions, device
 * information, minimum-version gates and a second core on the same file. Each test builds its own
 * host and adds cards by index before a core opens one. Queries then go to the simulated driver,
 * whose configuration, version or injected faults decide the answer. The gate for block types sits
 * in the core, the one for application functions in KvAfUtility, which works through the core it
 * is given. Queries on a closed core are expected to give KVAPI_E_DEV_DRIVER.
 */
#include <gtest/gtest.h>

#include <span>

#include "Proxy/Core/KvPcieDeviceInfo.h"
#include "Proxy/Af/KvAfUtility.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_DEBUG.h"
#include "Proxy/Core/KvProxyCORE_EVENT.h"
#include "Proxy/Core/KvProxyCORE_IOCONFIG.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"
#include "Proxy/Core/KvProxyCORE_VPD.h"
#include "support/Wire.h"
#include "sim/SimPcieCard.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

bool SameVersion(const DriverVersion& v, std::array<int32_t, 4> want)
{
    // The match must be exact in all four fields; the tests also use it with four times -1, the
    // value a failed version query leaves behind.
    return v.m_major == want[0] && v.m_minor == want[1] && v.m_bugfix == want[2] && v.m_build == want[3];
}

// Reports an incompatible driver whatever the card says, so the gate's refusal can be tested apart
// from any version comparison.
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

    const KvProxy* subs[] = {core.GetDebug(), core.GetEvent(), core.GetIoConfig(),
                             core.GetProps(), core.GetTod(), core.GetVpd()};
    for (int i = 0; i < 6; ++i) {
        ASSERT_NE(subs[i], nullptr);
        // The array above must stay in type order, since entry i is expected to have type i + 1:
        // debug is 1 and VPD is 6.
        EXPECT_EQ(subs[i]->GetType(), KvProxyType(i + 1));
        EXPECT_EQ(subs[i]->GetDriver(), core.GetDriver());
        // Port -1, block id 0 and an empty name are what these sub-proxies carry, as they belong
        // to the card as a whole and not to a block on a port.
        EXPECT_EQ(subs[i]->GetPortIndex(), -1);
        EXPECT_EQ(subs[i]->GetFbId(), 0u);
        EXPECT_EQ(subs[i]->GetFbName(), "");
    }

    core.Close();
    // A second Close must be harmless, and afterwards the sub-proxies are gone, so pointers
    // fetched earlier from the core must not be used any more.
    core.Close();
    EXPECT_FALSE(core.IsOpen());
    EXPECT_EQ(core.GetProps(), nullptr);
    EXPECT_EQ(core.GetDriverName(&name), KVAPI_E_DEV_DRIVER);

    // No card was added at index 4. The failed Open has to leave the core in the closed state,
    // without sub-proxies.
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

    // The same variable is reused for each query, so the -1 fields after a failure prove that the
    // earlier reading was overwritten and not left standing.
    DriverVersion v;
    EXPECT_EQ(KvPcieProxyCORE::GetDriverVersionOfDevice(0, &v), KVAPI_OK);
    EXPECT_TRUE(SameVersion(v, {3, 3, 4, 369}));
    EXPECT_EQ(KvPcieProxyCORE::GetNwDriverVersionOfDevice(0, &v), KVAPI_OK);
    EXPECT_TRUE(SameVersion(v, {2, 1, 0, 100}));
    EXPECT_EQ(KvPcieProxyCORE::GetDriverVersionOfDevice(1, &v), KVAPI_OK);
    EXPECT_TRUE(SameVersion(v, {1, 3, 1, 0}));
    // Card 1 exists but has no network driver, which gives the same result as the missing card 2
    // further down.
    EXPECT_EQ(KvPcieProxyCORE::GetNwDriverVersionOfDevice(1, &v), KVAPI_E_NOT_FOUND);
    EXPECT_TRUE(SameVersion(v, {-1, -1, -1, -1}));
    EXPECT_EQ(KvPcieProxyCORE::GetDriverVersionOfDevice(2, &v), KVAPI_E_NOT_FOUND);
    EXPECT_TRUE(SameVersion(v, {-1, -1, -1, -1}));

    KvPcieProxyCORE core;
    ASSERT_EQ(core.Open(0, true), KVAPI_OK);
    // The fault hits one ioctl, the version query that follows; EIO from the system comes back as
    // a communication error.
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
    // The serial needs more than 32 bits, so a copy through a 32-bit field would lose its upper
    // part.
    config.m_serial = 0x123456789ABCull;
    config.m_revision = 3;
    config.m_firmwareVersion = 11;
    config.m_firmwareVariant = 4;
    config.m_newestFirmwareVersion = 12;
    config.m_firmwareStatus = 2;
    config.m_word44 = 0xBEEF;
    // 0x81 and 0xFF have their top bit set: read as signed bytes they would arrive as -127 and -1
    // instead of 129 and 255.
    config.m_bytes46 = {0x81, 2, 3, 0xFF};
    config.m_vendorId = 0x1DA0;
    config.m_deviceId = 0x5023;
    config.m_subSystemId = 0x0102;
    config.m_subVendorId = 0x0304;
    config.m_pciBus = 9;
    config.m_pciSlot = 4;
    config.m_pcieWords = {10, 11, 12, 13, 14, 15, 16};

    // The same card data is read twice, once with the newer request available and once without it,
    // where the core has to get by with the older one.
    for (bool newer : {true, false}) {
        SCOPED_TRACE(newer ? "newer request" : "older driver");
        // A fresh host per pass lets the card be added at index 0 again with the changed
        // configuration.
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
        // The seventh extension word arrives only with the newer request. With the older one it
        // must read 0, not some leftover value.
        EXPECT_EQ(info.m_Ext[6], newer ? 16 : 0);
    }
}

TEST(KvPcieProxyCORETest, KeepsOnlyKnownFirmwareStates)
{
    const struct
    {
        uint32_t raw;
        int32_t want;
    } cases[] = {{0, 0}, {5, 5}, {6, -1}, {0xFFFFFFFF, -1}};
    // 5 is the highest status expected to pass unchanged; 6 and anything above, such as
    // 0xFFFFFFFF, become -1.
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
    // A plain base object has no room for the PCIe fields, so both the query and the direct fill
    // must refuse it although the core is open.
    KvDeviceInfoBase notPcie;
    EXPECT_EQ(core.GetDeviceInfo(&notPcie), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(core.SetDeviceInfo(KvDeviceInfoReply{}, &notPcie), KVAPI_E_INVALID_ARG);
    // Both requests failing: the older request's answer.
    host.AddFault(SimFault{.m_status = KvWire::DRV_E_BUSY, .m_times = 2});
    // The fault is set for two requests because a failed newer request is followed by the older
    // one; with a single fault the second request could still succeed.
    EXPECT_EQ(core.GetDeviceInfo(&info), KVAPI_E_BUSY);
}

TEST(KvPcieProxyCORETest, GatesRefuseDriversOlderThanTheTables)
{
    enum Gate { Type, Af };
    const struct
    {
        std::array<int32_t, 4> driver;
        Gate gate;
        // A block type or an application function id, depending on the gate. A key without a
        // minimum gives KVAPI_E_NOT_SUPPORTED, even with driver 9.0.0.0.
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
        // The version changes while the core stays open, and the results must follow it, so a gate
        // may not rely on a version remembered from an earlier check.
        card.SetDriverVersion(c.driver);
        EXPECT_EQ(c.gate == Type ? core.CheckProxyDriverVersion(c.key) : af.CheckAfDriverVersion(c.key),
                  c.want);
    }

    // A failing version query is reported as such by both gates.
    host.AddFault(SimFault{.m_code = KvPcieProxyCORE::DriverVersionCode, .m_status = KvWire::DRV_E_TIMEOUT, .m_times = 2});
    EXPECT_EQ(core.CheckProxyDriverVersion(22), KVAPI_E_TIMEOUT);
    EXPECT_EQ(af.CheckAfDriverVersion(7), KVAPI_E_TIMEOUT);

    IncompatibleCore incompatible;
    ASSERT_EQ(incompatible.Open(0, true), KVAPI_OK);
    // Requests made up to this point, including those of opening, must be dropped for the empty
    // log below to mean anything.
    host.ClearRequests();
    EXPECT_EQ(incompatible.CheckProxyDriverVersion(7), KVAPI_E_DRIVER_INCOMP);
    // The refusal comes before the driver is asked: no request goes out at all.
    EXPECT_TRUE(host.Requests().empty());
}

// Every row of both tables, written out from the driver interface: its minimum passes
// and the version just below it is refused.
TEST(KvPcieProxyCORETest, EveryGateHoldsAtItsMinimum)
{
    using Version = std::array<int32_t, 4>;
    struct Row
    {
        int key;
        Version minimum;
        // Stays null for block types, whose rows are not checked for a name.
        const char* afName = nullptr;
    };
    // Row order does not matter to the test, as each row is checked by its own key; 19, for
    // instance, comes after 28.
    const Row types[] = {
        {7, {1, 0, 4, 48}},
        {8, {2, 0, 3, 334}},
        {9, {1, 0, 4, 48}},
        {10, {1, 0, 4, 48}},
        {11, {1, 0, 4, 48}},
        {12, {1, 0, 5, 50}},
        {13, {1, 0, 4, 48}},
        {14, {2, 0, 2, 328}},
        {15, {2, 0, 2, 328}},
        {16, {3, 2, 0, 357}},
        {17, {1, 0, 4, 48}},
        {18, {1, 0, 4, 48}},
        {20, {2, 0, 3, 334}},
        {21, {2, 0, 0, 314}},
        {22, {2, 0, 0, 314}},
        {23, {2, 0, 0, 314}},
        {24, {2, 0, 0, 314}},
        {25, {1, 11, 8, 270}},
        {26, {3, 3, 1, 364}},
        {27, {2, 0, 0, 314}},
        {28, {1, 0, 4, 48}},
        {19, {2, 0, 0, 314}},
        {29, {2, 0, 3, 334}},
        {30, {1, 11, 0, 262}},
        {32, {2, 0, 3, 334}},
        {33, {2, 0, 3, 334}},
        {34, {2, 0, 3, 334}},
        {35, {2, 0, 0, 314}},
        {36, {2, 0, 3, 334}},
        {37, {2, 0, 3, 334}},
        {38, {2, 0, 0, 314}},
        {39, {2, 0, 0, 314}},
        {40, {2, 0, 0, 314}},
        {41, {2, 0, 3, 334}},
        {42, {2, 0, 0, 314}},
        {43, {2, 0, 0, 314}},
        {44, {2, 0, 0, 314}},
        {45, {1, 0, 4, 48}},
        {46, {1, 0, 4, 48}},
        {48, {1, 0, 10, 56}},
        {49, {3, 3, 4, 369}},
        {47, {2, 0, 0, 1}},
        {50, {1, 0, 4, 48}},
        {51, {1, 7, 1, 154}},
        {53, {1, 2, 1, 68}},
        {54, {1, 2, 1, 68}},
        {52, {1, 5, 4, 143}},
        {55, {1, 4, 0, 111}},
        {56, {1, 0, 4, 48}},
        {57, {1, 4, 0, 111}},
        {58, {1, 0, 4, 48}},
        {59, {1, 0, 4, 48}},
        {60, {1, 0, 4, 48}},
        {61, {1, 0, 4, 48}},
        {63, {1, 0, 4, 48}},
        {64, {1, 0, 4, 48}},
        {65, {1, 0, 4, 48}},
        {66, {1, 2, 1, 68}},
        {67, {1, 0, 4, 48}},
        {68, {1, 0, 4, 48}},
        {69, {1, 13, 19, 296}},
        {70, {1, 0, 4, 48}},
        {62, {1, 10, 3, 260}},
        {72, {2, 0, 0, 314}},
        {71, {2, 0, 0, 314}},
        {73, {1, 0, 4, 48}},
        {74, {1, 0, 4, 48}},
        {75, {1, 0, 4, 48}},
        {77, {1, 0, 4, 48}},
        {76, {1, 0, 4, 48}},
        {78, {1, 0, 4, 48}},
        {79, {1, 0, 4, 48}},
        {80, {1, 0, 4, 48}},
        {81, {1, 0, 4, 48}},
        {82, {1, 0, 4, 48}},
    };
    // Id 0 is a valid entry with an empty name, so success and an empty string are expected there,
    // while 13 has no entry and is tested as unknown at the end.
    const Row afs[] = {
        {0, {0, 0, 1, 0}, ""},
        {1, {1, 3, 0, 91}, "AF_ASISDIMON"},
        {2, {0, 0, 1, 0}, "AF_ASISDIRX"},
        {3, {0, 0, 1, 0}, "AF_ASISDITX"},
        {4, {2, 0, 0, 314}, "AF_CIDCHANNEL"},
        {5, {2, 0, 0, 314}, "AF_DDRFRONT"},
        {6, {0, 0, 1, 0}, "AF_VORLEXSTPROBE"},
        {7, {1, 0, 5, 50}, "AF_DMA"},
        {8, {1, 0, 5, 50}, "AF_DMAPERFACCU"},
        {9, {1, 1, 0, 60}, "AF_GENLOCKCTRL_AF"},
        {10, {3, 3, 1, 364}, "AF_GPIO"},
        {11, {2, 0, 0, 314}, "AF_GPSTIME"},
        {12, {0, 0, 1, 0}, "AF_I2CM"},
        {14, {2, 0, 4, 334}, "AF_IQDEMODRX"},
        {15, {2, 0, 0, 314}, "AF_IQMODCHAN"},
        {16, {1, 2, 2, 69}, "AF_KEEPALIVE"},
        {17, {0, 0, 1, 0}, "AF_LEDBOARD"},
        {18, {3, 3, 0, 0}, "AF_MBCFLASH_AF"},
        {19, {3, 3, 0, 0}, "AF_MBCREBOOT_AF"},
        {20, {2, 0, 0, 1}, "AF_NW"},
        {21, {0, 0, 1, 0}, "AF_REBOOT"},
        {22, {1, 5, 1, 129}, "AF_SDIPHYONLYRX"},
        {23, {1, 5, 1, 129}, "AF_SDIPHYONLYTX"},
        {24, {2, 0, 4, 334}, "AF_SDRFRONTEND"},
        {26, {0, 0, 1, 0}, "AF_SPIM"},
        {27, {0, 0, 1, 0}, "AF_SPIMF"},
        {28, {0, 2, 0, 0}, "AF_TEMPFANMGR_AF"},
        {29, {1, 13, 19, 296}, "AF_TODCLKCTRL_AF"},
        {30, {0, 0, 1, 0}, "AF_TSTRPRX"},
        {31, {3, 2, 0, 357}, "AF_TXCLKCNTRS"},
        {32, {2, 0, 0, 314}, "AF_ATTNCTRL"},
        {25, {2, 0, 0, 314}, "AF_SFNCTRL"},
        {33, {2, 0, 0, 314}, "AF_IO"},
        {34, {2, 0, 0, 314}, "AF_DEMODCHANNEL"},
        {35, {2, 0, 0, 314}, "AF_DISEQCCONTROL"},
        {36, {3, 3, 1, 364}, "AF_LNBPOWERCTRL"},
        {37, {0, 0, 1, 0}, "AF_AD5320"},
        {38, {0, 0, 1, 0}, "AF_ADS4246"},
        {39, {0, 0, 1, 0}, "AF_DATASTMUX"},
        {40, {0, 0, 1, 0}, "AF_IQCGRAB"},
        {41, {0, 0, 1, 0}, "AF_IQFIR"},
        {42, {0, 0, 1, 0}, "AF_IQPWR"},
        {43, {0, 0, 1, 0}, "AF_IQSRC5923"},
        {44, {0, 0, 1, 0}, "AF_LNBH25"},
        {45, {0, 0, 1, 0}, "AF_S2STATS"},
        {46, {0, 0, 1, 0}, "AF_AFS2CRDEMOD"},
    };
    // The version just below: the last field that is not 0 goes down by one, the fields
    // after it up to a large value.
    auto below = [](Version v) {
        for (int i = 3; i >= 0; --i) {
            if (v[i] > 0) {
                --v[i];
                for (int j = i + 1; j < 4; ++j)
                    v[j] = 99999;
                return v;
            }
        }
        return v;
    };
    SimHost host;
    SimPcieCard& card = SimPcieCard::AddTo(host, 0);
    KvPcieProxyCORE core;
    ASSERT_EQ(core.Open(0, true), KVAPI_OK);
    KvAfUtility af(&core);
    for (const bool isType : {true, false}) {
        // The two arrays differ in length and so in type; spans give both branches one common type
        // to loop over.
        for (const Row& row : isType ? std::span<const Row>(types) : std::span<const Row>(afs)) {
            SCOPED_TRACE(testing::Message() << (isType ? "type " : "AF ") << row.key);
            auto check = [&](int key) { return isType ? core.CheckProxyDriverVersion(key) : af.CheckAfDriverVersion(key); };
            // Sets the card to exactly the minimum, which must pass: the bound is inclusive.
            card.SetDriverVersion(row.minimum);
            EXPECT_EQ(check(row.key), KVAPI_OK);
            if (row.minimum != Version{0, 0, 0, 0}) {
                card.SetDriverVersion(below(row.minimum));
                EXPECT_EQ(check(row.key), KVAPI_E_DRIVER_INCOMP);
            }
            if (isType)
                continue;
            std::string name;
            ASSERT_EQ(af.GetAfName(row.key, &name), KVAPI_OK);
            EXPECT_EQ(name, row.afName);
            AfTableRow info{};
            // The info row must agree with the name lookup and with the minimum the gate has just
            // enforced.
            ASSERT_EQ(af.GetAfInfo(row.key, &info), KVAPI_OK);
            EXPECT_EQ(info.m_afId, row.key);
            EXPECT_STREQ(info.m_afName, row.afName);
            EXPECT_EQ((Version{info.m_minimum.m_major, info.m_minimum.m_minor, info.m_minimum.m_bugfix,
                               info.m_minimum.m_build}),
                      row.minimum);
        }
    }
    // A non-empty start value shows that a failed name lookup leaves the caller's string alone.
    std::string name = "kept";
    AfTableRow info{};
    EXPECT_EQ(af.GetAfName(13, &name), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(af.GetAfInfo(-1, &info), KVAPI_E_NOT_SUPPORTED);
    // Id 1 is a known key, so the refusal here is due to the null output pointer alone.
    EXPECT_EQ(af.GetAfName(1, nullptr), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(af.GetAfInfo(1, nullptr), KVAPI_E_INVALID_ARG);
}

TEST(KvPcieProxyCORETest, SecondCoreSharesTheOpenFile)
{
    SimHost host;
    SimPcieCard::AddTo(host, 0);
    auto core = std::make_unique<KvPcieProxyCORE>();
    // Starts as a real object, so finding it null after the failed call proves that the call
    // itself cleared it.
    auto second = std::make_unique<KvPcieProxyCORE>();
    EXPECT_EQ(core->CreateCoreProxy(&second, 0), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(second, nullptr);

    ASSERT_EQ(core->Open(0, true), KVAPI_OK);
    ASSERT_EQ(core->CreateCoreProxy(&second, 0), KVAPI_OK);
    // The second core has a driver object of its own, and its sub-proxies must use that one, not
    // the first core's, which may be gone earlier.
    EXPECT_NE(second->GetDriver(), core->GetDriver());
    EXPECT_EQ(second->GetProps()->GetDriver(), second->GetDriver());
    EXPECT_EQ(core->ExclusiveAccess(1, 0), KVAPI_OK);
    EXPECT_EQ(second->ExclusiveAccess(3, 0), KVAPI_OK) << "one open file, one holder";

    // Destroying the first core must not close the file they share: the second still gets the
    // version through it.
    core.reset();
    DriverVersion v;
    EXPECT_EQ(second->GetDriverVersion(&v), KVAPI_OK);
    EXPECT_TRUE(SameVersion(v, {3, 3, 4, 369}));
}
