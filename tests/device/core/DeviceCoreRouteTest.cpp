// A device object on the CORE of a simulated PCIe card: the proxies it makes from the
// card's application functions, its port model, and the routes of its operations.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "HalDevice.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Pcie/PcieDevice.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxy.h"
#include "Proxy/Board/KvProxyCLKCNT.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Proxy/Board/KvProxyKA.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "sim/SimScriptedBlock.h"
#include "support/FbCodes.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// Driver type codes of the blocks the device keeps.
constexpr int64_t kSpimfCode = 24;
constexpr int64_t kLedbCode = 11;
constexpr int64_t kClkCntCode = 72;
constexpr int64_t kKaCode = 10;
constexpr int64_t kIqUpCode = 60;

// Fixture for a device that reaches a simulated card through a core proxy. A test first arranges
// properties and functions on m_Card, then calls Make, and may then inspect m_Device and the
// requests that m_Host recorded.
class CoreDeviceTest : public ::testing::Test
{
protected:
    // The body runs before the members are destroyed, so the device lets go of the card while
    // m_Host still exists.
    ~CoreDeviceTest() override
    {
        // m_Device stays null when Make gives up early or a test builds its own devices. Otherwise
        // the fixture holds one reference, given back with Release because the device is reference
        // counted.
        if (m_Device != nullptr)
            m_Device->Release();
    }

    static SimPcieCardConfig Config()
    {
        SimPcieCardConfig c;
        c.m_portCount = 4;
        return c;
    }

    /// Two flash instances by name, the LED board, the clock counters; no GPS, DDR, fans.
    void AddFunctions()
    {
        // The last number of each block is the id that GetFbId later returns, so the tests can
        // tell which instance a proxy was made from.
        m_Card.AddAfInstance("AF_SPIMF", -1, "FPGA", {{"BC_SPIMF_0", "SPIMF", kSpimfCode, 0x601}});
        m_Card.AddAfInstance("AF_SPIMF", -1, "BOOT", {{"BC_SPIMF_1", "SPIMF", kSpimfCode, 0x602}});
        // The card takes ownership of the block. m_Led is a borrowed pointer, cast back to the
        // scripted type so that a test can count the calls that arrive.
        m_Led = &static_cast<SimScriptedBlock&>(m_Card.AddBlock(std::make_unique<SimScriptedBlock>(
            kvtest::FbCode::LEDB, 0x610, -1)));
        // Blocks beside the kept ones are freed at once (the leak check sees them).
        m_Card.AddAfInstance("AF_LEDBOARD", -1, "",
                             {{"BC_LEDB_0", "LEDB", kLedbCode, 0x610},
                              {"BC_LEDB_1", "LEDB2", kLedbCode, 0x611}});
        // OTHER_CLK stands between the two wanted names and FRAC_CLK comes last, so a device that
        // picked its clock proxies by position instead of by name would get the wrong ids.
        m_Card.AddAfInstance("AF_TXCLKCNTRS", -1, "",
                             {{"BC_CLKCNT_0", "NON_FRAC_CLK", kClkCntCode, 0x620},
                              {"BC_CLKCNT_2", "OTHER_CLK", kClkCntCode, 0x622},
                              {"BC_CLKCNT_1", "FRAC_CLK", kClkCntCode, 0x621}});
        // This repeats the name FPGA with a different block, 0x603, to show which instance wins
        // when a name is announced twice.
        m_Card.AddAfInstance("AF_SPIMF", -1, "FPGA", {{"BC_SPIMF_2", "SPIMF", kSpimfCode, 0x603}});
    }

    // Call this after the functions and the driver version are set, since the flash and clock
    // proxies are expected to exist as soon as it returns, without InitPorts. A failed ASSERT
    // returns from this helper alone, and the calling test goes on with m_Device null.
    void Make()
    {
        auto* core = new KvPcieProxyCORE;
        ASSERT_EQ(core->Open(0, true), KVAPI_OK);
        // With a null first argument the core proxy is the device's one route, so each operation
        // must go through it or be refused.
        m_Device = new TestDevice(nullptr, core);
        // Opening the proxy and building the device send requests too. Dropping them lets a test
        // count from its own first operation.
        m_Host.ClearRequests();
    }

    // Counts the recorded requests with this ioctl code since the last ClearRequests, whichever
    // operation sent them.
    int RequestsOf(uint32_t code) const
    {
        int n = 0;
        // The comparison yields 0 or 1, so adding it counts the matches.
        for (const SimRequest& r : m_Host.Requests())
            n += r.m_code == code;
        return n;
    }

    // m_Host has to be declared before m_Card, whose initializer uses it. Members are initialized
    // in the order of their declaration.
    SimHost m_Host;
    SimPcieCard& m_Card = SimPcieCard::AddTo(m_Host, 0, Config());
    SimScriptedBlock* m_Led = nullptr;
    TestDevice* m_Device = nullptr;
};

TEST_F(CoreDeviceTest, ProxiesOfTheApplicationFunctions)
{
    AddFunctions();
    Make();
    // These are ASSERTs because the proxies are dereferenced below, and a null one would crash the
    // whole test program.
    ASSERT_NE(m_Device->GetFlashProxy("FPGA"), nullptr);
    ASSERT_NE(m_Device->GetFlashProxy("BOOT"), nullptr);
    // A name announced twice is made twice by name (the first such instance), and the
    // second making replaces the first.
    EXPECT_EQ(m_Device->GetFlashProxy("FPGA")->GetFbId(), 0x601u);
    EXPECT_EQ(m_Device->GetFlashProxy("BOOT")->GetFbId(), 0x602u);
    EXPECT_EQ(m_Device->GetFlashProxy("OTHER"), nullptr);
    ASSERT_NE(m_Device->m_FracClk, nullptr);
    ASSERT_NE(m_Device->m_NonFracClk, nullptr);
    EXPECT_EQ(m_Device->m_FracClk->GetFbId(), 0x621u);
    EXPECT_EQ(m_Device->m_NonFracClk->GetFbId(), 0x620u);

    // The scripted block has id 0x610, the one announced as LEDB. A call counted there shows that
    // the device kept that block and not LEDB2 with id 0x611.
    EXPECT_EQ(m_Device->LedControl(2), KVAPI_OK);
    EXPECT_EQ(m_Led->Calls(KvWire::FbCmd::LEDB::SetLedControl), 1);

    // What the card lacks answers KVAPI_E_NOT_SUPPORTED.
    int a = 0, b = 0;
    std::vector<uint32_t> words;
    EXPECT_EQ(m_Device->ClearGpsErrors(), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Device->GetGpsStatus(&a, &b), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Device->GetGpsTime(&a), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Device->DdrRead(0, 4, &words), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Device->GetFanState(1, &a), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Device->GetTemperature(1, &a), KVAPI_E_NOT_SUPPORTED);
    // These getters return a pointer, so a missing function shows as null and not as an error
    // code.
    EXPECT_EQ(m_Device->GetRebootProxy(""), nullptr);
    EXPECT_EQ(m_Device->GetMbcRebootProxy(""), nullptr);
}

TEST_F(CoreDeviceTest, FunctionsNewerThanTheDriverAreAbsent)
{
    AddFunctions();
    m_Card.SetDriverVersion({3, 2, 0, 0});  // the clock counters need 3.2.0.357
    Make();
    EXPECT_EQ(m_Device->m_FracClk, nullptr);
    EXPECT_EQ(m_Device->m_NonFracClk, nullptr);
    // The flash and LED functions are still found, so the old driver hides single functions and
    // not the whole list.
    EXPECT_NE(m_Device->GetFlashProxy("FPGA"), nullptr);
    EXPECT_EQ(m_Device->LedControl(1), KVAPI_OK);
}

TEST_F(CoreDeviceTest, InitPortsOnTheCore)
{
    m_Card.SetProperty("REF_CLK_FREQ", -1, 27000000);  // the core route's clock is fixed
    m_Card.SetProperty(CapProperty(CAP_INPUT), 0, 1);
    m_Card.SetProperty(CapProperty(CAP_SHAREDANT), 0, 1);
    m_Card.SetProperty(CapProperty(CAP_FAILSAFE), 1, 1);
    m_Card.SetProperty(CapProperty(CAP_OUTPUT), 3, 1);
    m_Card.SetProperty(CapProperty(CAP_FAILSAFE), 3, 1);
    // The third word of an entry is the sub-port's number, and GetSubPorts returns it as it
    // stands: 3 here.
    m_Card.SetTableProperty("SUB_PORT_MAP", 2, {{0, 0, 3, 0}});
    m_Card.SetProperty("PORT_DATATYPE#1", 3, 9);
    // The function sits on port 3 while port 1 also has CAP_FAILSAFE, so the search for a
    // keep-alive proxy has to go past port 1.
    m_Card.AddAfInstance("AF_KEEPALIVE", 3, "", {{"BC_KA_3", "KA", kKaCode, 0x630}});
    Make();
    ASSERT_EQ(m_Device->InitPorts(), KVAPI_OK);
    EXPECT_EQ(m_Device->PortCount(), 4);
    EXPECT_EQ(m_Device->NumPorts(), 4);
    EXPECT_EQ(m_Device->RefClkFreq(), 54000000);
    EXPECT_EQ(m_Device->m_VpdMaxItemSize, 512);  // the sixth word of the VPD layout
    EXPECT_EQ(m_Device->m_VpdMaxLongItemSize, 512);
    EXPECT_EQ(m_Device->GetPortCaps(0), Caps({CAP_INPUT, CAP_SHAREDANT}));
    EXPECT_EQ(m_Device->GetPortCaps(3), Caps({CAP_OUTPUT, CAP_FAILSAFE}));
    EXPECT_EQ(m_Device->GetSubPorts(2), (std::vector<int>{3}));
    EXPECT_EQ(m_Device->GetPortDataTypes(3), (std::vector<int>{9}));
    // Port 1 is the first FAILSAFE port but has no keep-alive function; port 3 has.
    ASSERT_NE(m_Device->GetKeepAliveProxy(), nullptr);
    EXPECT_EQ(m_Device->GetKeepAliveProxy()->GetPortIndex(), 3);
}

TEST_F(CoreDeviceTest, TextAndTablePropertiesFitTheCallersBuffer)
{
    m_Card.SetStringProperty("NAME", 1, "abcdef");
    m_Card.SetTableProperty("TABLE", -1, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    Make();
    // The filler makes an unwanted write visible: a refused call must leave the text as it was.
    char text[8] = "zzzzzzz";
    // "abcdef" needs seven bytes with its terminator, so 6 is one too few and 7 below is an exact
    // fit.
    int size = 6;
    EXPECT_EQ(m_Device->GetPropertyStr("NAME", 1, text, &size), KVAPI_E_BUF_TOO_SMALL);
    // A refused text read leaves the size at the caller's 6 and does not report the 7 it needs.
    // The table read below does report its needed count.
    EXPECT_EQ(size, 6);
    EXPECT_EQ(text[0], 'z');
    size = 7;
    EXPECT_EQ(m_Device->GetPropertyStr("NAME", 1, text, &size), KVAPI_OK);
    EXPECT_STREQ(text, "abcdef");
    EXPECT_EQ(m_Device->GetPropertyStr("NAME", 1, nullptr, &size), KVAPI_E_INVALID_BUF);

    KvTableEntry entries[3] = {};
    // Marks the third entry. With room for two entries the call must not write here, so the -7 has
    // to survive.
    entries[2].m_word[0] = -7;
    int count = 0;
    EXPECT_EQ(m_Device->GetTableProperty(-1, "TABLE", 2, entries, &count), KVAPI_E_BUF_TOO_SMALL);
    // The count is the table's full size even on failure, so a caller can allocate three entries
    // and ask again.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(entries[2].m_word[0], -7);
    EXPECT_EQ(m_Device->GetTableProperty(-1, "TABLE", 3, entries, &count), KVAPI_OK);
    EXPECT_EQ(entries[2].m_word[2], 11);
}

TEST_F(CoreDeviceTest, VpdIdIsAnItemOnTheCore)
{
    m_Card.SetVpdItem("VPDID", SimVpdItem{2, {'c', 'a', 'r', 'd'}, 0});
    Make();
    char text[64];
    // The stored item is four characters without a terminator, so the reading side has to add it.
    ASSERT_EQ(m_Device->VpdReadStr("VPDID", text), KVAPI_OK);
    EXPECT_STREQ(text, "card");
    uint8_t raw[4];
    int length = 4;
    // Each refused call differs in one argument from the accepted one at the end: first 1 instead
    // of 0, then port 2 instead of -1, then a null buffer.
    EXPECT_EQ(m_Device->VpdReadRaw(1, raw, 0, &length, -1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_Device->VpdReadRaw(0, raw, 0, &length, 2), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_Device->VpdReadRaw(0, nullptr, 0, &length, -1), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(m_Device->VpdReadRaw(0, raw, 0, &length, -1), KVAPI_OK);
}

TEST_F(CoreDeviceTest, MultiLinkStandardSendsASecondRequest)
{
    // Raises the fixture's four ports to eight, so that sub-ports 5, 6 and 7 lie on the card.
    m_Card.SetProperty("PORT_COUNT", -1, 8);
    m_Card.SetTableProperty("SUB_PORT_MAP", 0, {{0, 0, 5, 0}, {0, 0, 6, 0}, {0, 0, 7, 0}});
    Make();
    ASSERT_EQ(m_Device->InitPorts(), KVAPI_OK);
    m_Host.ClearRequests();
    // Records count ports from 1 and card properties count from 0. Port 1 therefore takes the map
    // stored at index 0, whose entries 5, 6 and 7 are again numbers from 1.
    const IoConfigRecord r{1, IOCONFIG_IOSTD, IOCONFIG_12GSDI, -1, -1, -1};
    EXPECT_EQ(m_Device->SetIoConfig(&r, 1), KVAPI_OK);
    // One request is for the port itself and one carries the three sub-ports together. A request
    // for each sub-port would give four.
    EXPECT_EQ(RequestsOf(kvtest::FbCode::CORE_IOCONFIG), 2);
    SimIoConfigEntry entry;
    // Sub-ports 5, 6 and 7 of the map are the card's indexes 4, 5 and 6, and each must have
    // received the standard of the main port.
    for (int port : {4, 5, 6}) {
        ASSERT_TRUE(m_Card.GetIoConfig(port, "IOSTD", &entry)) << port;
        EXPECT_EQ(entry.m_value, "12GSDI");
    }
}

TEST_F(CoreDeviceTest, PortProbeByDirectionAndFunction)
{
    // Each port takes another branch of the probe: 0 is an ASI input, 1 a modulator output, 2 a
    // modulator set to MONITOR, and 3 has neither capabilities nor a direction.
    m_Card.SetProperty(CapProperty(CAP_INPUT), 0, 1);
    m_Card.SetProperty(CapProperty(CAP_ASI), 0, 1);
    m_Card.SetProperty(CapProperty(CAP_OUTPUT), 1, 1);
    m_Card.SetProperty(CapProperty(CAP_MOD), 1, 1);
    m_Card.SetProperty(CapProperty(CAP_OUTPUT), 2, 1);
    m_Card.SetProperty(CapProperty(CAP_MOD), 2, 1);
    m_Card.SetIoConfig(0, "IODIR", {"INPUT", "", -1, -1});
    m_Card.SetIoConfig(1, "IODIR", {"OUTPUT", "", -1, -1});
    m_Card.SetIoConfig(2, "IODIR", {"MONITOR", "", -1, -1});
    // The function announced next names block 0x640, so a block with that id must be on the card
    // to answer the probe.
    m_Card.AddBlock(std::make_unique<SimScriptedBlock>(kvtest::FbCode::IQUP, 0x640, 1));
    m_Card.AddAfInstance("AF_IQMODCHAN", 1, "", {{"BC_IQUP_1", "IQUP", kIqUpCode, 0x640}});
    Make();
    ASSERT_EQ(m_Device->InitPorts(), KVAPI_OK);
    m_Host.ClearRequests();
    // The modulator output probes its function's blocks with exclusive-access command 3.
    EXPECT_EQ(m_Device->ProbePortAccess(1), KVAPI_OK);
    int probes = 0;
    for (const SimRequest& r : m_Host.Requests())
        probes += r.m_code == KvWire::FbExclusiveAccessCode;
    // The function has a single block, so exactly one exclusive-access request is expected.
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(m_Device->ProbePortAccess(0), KVAPI_E_NOT_FOUND);        // an ASI input without AF_ASISDIRX
    EXPECT_EQ(m_Device->ProbePortAccess(2), KVAPI_E_NOT_IMPLEMENTED);  // neither direction
    EXPECT_EQ(m_Device->ProbePortAccess(3), KVAPI_OK);                 // no IO capability
    TestDevice none;
    EXPECT_EQ(KvaDevice::ApplyModPortFunction(&none, 1), KVAPI_E_NOT_IMPLEMENTED);
}

TEST_F(CoreDeviceTest, PcieChannelDeviceIsASecondObjectOnTheSameCard)
{
    // The test needs a PcieDevice and so does not use Make. m_Device stays null, and the test must
    // release both devices itself.
    auto* core = new KvPcieProxyCORE;
    ASSERT_EQ(core->Open(0, true), KVAPI_OK);
    PcieDevice* first = new PcieDevice(core);
    ASSERT_EQ(first->InitPorts(), KVAPI_OK);
    Device* second = nullptr;
    ASSERT_EQ(first->CreateChannelDevice(&second, 0), KVAPI_OK);
    ASSERT_NE(second, nullptr);
    // The second device has a core proxy of its own, so releasing the first does not take away its
    // route.
    EXPECT_NE(second->GetCoreProxy(), first->GetCoreProxy());
    EXPECT_EQ(second->Serial(), first->Serial());
    EXPECT_EQ(second->PortCount(), 4);
    first->Release();
    // Asked again after the first device was released, to show that the second one does not depend
    // on it.
    EXPECT_EQ(second->PortCount(), 4);
    second->Release();
}

// One table over the operations: the core route sends its proxy's request; a device with
// neither route answers KVAPI_E_NOT_SUPPORTED.
TEST_F(CoreDeviceTest, EachOperationTakesItsRouteOrIsNotSupported)
{
    // The property and the IO configuration are there so that GetPropertyInt and GetIoConfigValue
    // have something to find and can succeed.
    m_Card.SetProperty("P", -1, 1);
    m_Card.SetIoConfig(0, "IODIR", {"INPUT", "", -1, -1});
    uint8_t bytes[16] = {};
    int n = 0;
    uint32_t u = 0;
    uint64_t u64 = 0;
    int a = 0, b = 0, c = 0, d = 0;
    const IoConfigRecord record{1, IOCONFIG_IODIR, IOCONFIG_INPUT, -1, -1, -1};
    // The row order matters, as the rows share the card and the locals: the VPD item is written
    // before it is read and deleted, and the register is written before it is read.
    const struct
    {
        const char* m_Name;
        // Takes the base class by reference, so the same call can run on the core device and on
        // the one without a route.
        std::function<KVAPI_RESULT(Device&)> m_Call;
        uint32_t m_Core;  // ioctl code of the CORE block it uses, or 0
    } ops[] = {
        {"GetPropertyInt", [&](Device& x) { return x.GetPropertyInt("P", -1, &a); },
         kvtest::FbCode::CORE_PROPS},
        {"GetIoConfigValue", [&](Device& x) { return x.GetIoConfigValue(0, IOCONFIG_IODIR, &a); },
         kvtest::FbCode::CORE_IOCONFIG},
        {"SetIoConfig", [&](Device& x) { return x.SetIoConfig(&record, 1); },
         kvtest::FbCode::CORE_IOCONFIG},
        {"VpdWrite", [&](Device& x) { return x.VpdWrite("PN", bytes, 2); },
         kvtest::FbCode::CORE_VPD},
        {"VpdRead", [&](Device& x) { n = 16; return x.VpdRead("PN", bytes, &n); },
         kvtest::FbCode::CORE_VPD},
        {"VpdDelete", [&](Device& x) { return x.VpdDelete("PN"); }, kvtest::FbCode::CORE_VPD},
        {"WriteRegisterMasked", [&](Device& x) { return x.WriteRegisterMasked(16, 0xF0, 4, 3); },
         kvtest::FbCode::CORE_DEBUG},
        {"ReadRegister", [&](Device& x) { return x.ReadRegister(16, &u); },
         kvtest::FbCode::CORE_DEBUG},
        {"RegisterEvents", [&](Device& x) { return x.RegisterEvents(-1); },
         kvtest::FbCode::CORE_EVENT},
        {"UnregisterEvents", [&](Device& x) { return x.UnregisterEvents(); },
         kvtest::FbCode::CORE_EVENT},
        {"GetRefClkCnt64", [&](Device& x) { return x.GetRefClkCnt64(&u64); },
         kvtest::FbCode::CORE_TOD},
        {"DebugCommand", [&](Device& x) { return x.DebugCommand(2); }, kvtest::FbCode::CORE_DEBUG},
        {"GetDriverVersion", [&](Device& x) { return x.GetDriverVersion(&a, &b, &c, &d); },
         0},
    };
    Make();
    TestDevice none;
    for (const auto& op : ops) {
        SCOPED_TRACE(op.m_Name);
        m_Host.ClearRequests();
        // Accepts any successful code, not just KVAPI_OK.
        EXPECT_TRUE(KvapiSucceeded(op.m_Call(*m_Device)));
        // A row with code 0 names no CORE block, so it is enough that some request reached the
        // host. The others need at least one with their code, since an operation may send several.
        if (op.m_Core != 0)
            EXPECT_GE(RequestsOf(op.m_Core), 1);
        else
            EXPECT_FALSE(m_Host.Requests().empty());
        EXPECT_EQ(op.m_Call(none), KVAPI_E_NOT_SUPPORTED);
    }
    // Value 3 shifted left by 4 gives 0x30, inside the mask 0xF0. The later refused read on the
    // device without a route must also have left u alone.
    EXPECT_EQ(u, 0x30u);  // the masked write, read back
    // Without a route this one answers KVAPI_E_INTERNAL, unlike the calls around it.
    EXPECT_EQ(none.GetDeviceAttribute(17, &a), KVAPI_E_INTERNAL);
    EXPECT_EQ(none.InitPorts(), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(none.ProbePortAccess(0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(none.ApplyGenlockTiming(-1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(none.PropagateGenref(), KVAPI_E_NOT_SUPPORTED);
    // The core route has no genlock steps of its own, and no HAL-only operations.
    EXPECT_EQ(m_Device->ApplyGenlockTiming(-1), KVAPI_OK);
    EXPECT_EQ(m_Device->PropagateGenref(), KVAPI_OK);
    EXPECT_EQ(m_Device->I2cRead(-1, 0x50, bytes, 1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Device->VpdWriteId("x", true, -1), KVAPI_E_NOT_SUPPORTED);
}

} // namespace
