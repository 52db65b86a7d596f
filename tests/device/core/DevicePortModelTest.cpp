// The port model a device builds from its driver's properties, on the HAL route.
#include <gtest/gtest.h>

#include <algorithm>

#include "HalDevice.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"

using namespace Kvapi;

namespace {

// FourPorts must fill the board before Init, because InitPorts builds the whole model from the
// properties it finds there. The checks then go from device-wide values to per-port results, and
// end with the log of property reads.
TEST_F(HalDeviceTest, InitPortsBuildsCapabilitiesSubPortsAndDataTypesPerPort)
{
    FourPorts();
    Init();

    EXPECT_EQ(m_Device->PortCount(), 4);
    EXPECT_EQ(m_Device->NumPorts(), 4);  // no "MAIN_PORT_COUNT"
    EXPECT_EQ(m_Device->RefClkFreq(), 27000000);
    EXPECT_EQ(m_Device->m_VpdMaxItemSize, 63);
    EXPECT_EQ(m_Device->m_VpdMaxLongItemSize, 0xFFFF);
    EXPECT_EQ(m_Device->Serial(), 4711);
    EXPECT_EQ(m_Device->m_Reads, 1);
    EXPECT_EQ(Board().Count("SetGpsMode"), 1);
    EXPECT_EQ(Board().Count("ClearGpsErrors"), 1);

    // An implied capability counts only under its parent and with its own property.
    EXPECT_EQ(m_Device->GetPortCaps(0),
              Caps({CAP_OUTPUT, CAP_DBLBUF, CAP_SDI, CAP_12GSDI, CAP_2160P50}));
    // Port 1 carries the DBLBUF property but no parent capability, so the property does not count
    // and the set stays empty.
    EXPECT_EQ(m_Device->GetPortCaps(1), KvCaps());
    EXPECT_EQ(m_Device->GetPortCaps(2), Caps({CAP_INPUT, CAP_OUTPUT, CAP_GENREF}));
    EXPECT_EQ(m_Device->GetPortCaps(3), Caps({CAP_IP}));

    // A sub-port number is word 2 of a "SUB_PORT_MAP" row: {0, 0, 1, 0} gives 1. The row order is
    // kept.
    EXPECT_EQ(m_Device->GetSubPorts(0), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(m_Device->HasSubPorts(0));
    EXPECT_FALSE(m_Device->HasSubPorts(1));
    // Port 0 has no "PORT_DATATYPE#" property and still answers the single type 0. Ports 1 and 2
    // show that gaps in the numbering are skipped: #0 = 1 and #3 = 7 give {1, 7}.
    EXPECT_EQ(m_Device->GetPortDataTypes(0), (std::vector<int>{0}));
    EXPECT_EQ(m_Device->GetPortDataTypes(1), (std::vector<int>{5}));
    EXPECT_EQ(m_Device->GetPortDataTypes(2), (std::vector<int>{1, 7}));

    // Every property key: the port, then -1, -1, 0, 0, -1.
    for (const KvHalPropKey& k : Board().m_PropKeys) {
        // Port -1 is the key of device-wide properties such as "PORT_COUNT", so it is as valid
        // here as ports 0 to 3.
        EXPECT_GE(k.m_Port, -1);
        EXPECT_LT(k.m_Port, 4);
        EXPECT_EQ(k.m_TypeNumber, -1);
        EXPECT_EQ(k.m_SubDevice, -1);
        EXPECT_EQ(k.m_Word3, 0);
        EXPECT_EQ(k.m_Word4, 0);
        EXPECT_EQ(k.m_Word5, -1);
    }
    // Implied rows are read only where a parent is set: DBLBUF once on port 0, never on 1.
    const auto reads = [&](const std::string& name, int port) {
        return std::count(Board().m_PropReads.begin(), Board().m_PropReads.end(),
                          TestBoard::Key{name, port});
    };
    EXPECT_EQ(reads(CapProperty(CAP_DBLBUF), 0), 1);
    EXPECT_EQ(reads(CapProperty(CAP_DBLBUF), 1), 0);
    EXPECT_EQ(reads(CapProperty(CAP_2160P50), 2), 0);
    // CAP_OUTPUT is not set on port 3, yet it is read there once: a capability that needs no
    // parent is looked up even where it turns out to be absent.
    EXPECT_EQ(reads(CapProperty(CAP_OUTPUT), 3), 1);
}

TEST_F(HalDeviceTest, InitPortsOutcomes)
{
    struct Case
    {
        const char* m_Name;
        // A plain function pointer is enough because the lambdas in the table capture nothing; a
        // capturing one would not convert.
        void (*m_Arrange)(TestBoard&, TestDevice&);
        KVAPI_RESULT m_Result;
        int m_PortCount;
        int m_NumPorts;
    };
    const Case cases[] = {
        {"main port count", [](TestBoard& b, TestDevice&) { b.SetProp("MAIN_PORT_COUNT", -1, 2); },
         KVAPI_OK, 4, 2},
        {"no port count", [](TestBoard& b, TestDevice&) { b.m_Props.erase({"PORT_COUNT", -1}); },
         KVAPI_E_NOT_FOUND, 0, 0},
        {"port count above the bound",
         [](TestBoard& b, TestDevice&) { b.SetProp("PORT_COUNT", -1, 1025); },
         KVAPI_E_INVALID_SIZE, 0, 0},
        {"negative port count", [](TestBoard& b, TestDevice&) { b.SetProp("PORT_COUNT", -1, -1); },
         KVAPI_E_INVALID_SIZE, 0, 0},
        {"no reference clock",
         [](TestBoard& b, TestDevice&) { b.m_Props.erase({"REF_CLK_FREQ", -1}); },
         KVAPI_E_NOT_FOUND, 0, 0},
        {"descriptor read fails",
         [](TestBoard&, TestDevice& d) { d.m_ReadResult = KVAPI_E_DEV_DRIVER; },
         KVAPI_E_DEV_DRIVER, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_Name);
        // Each case gets its own board and device, so a property changed or erased by one case
        // cannot reach the next.
        auto board = std::make_shared<TestBoard>();
        TestDevice* device = new TestDevice(new TestKvaHal(board));
        FourPorts(*board);
        // Runs after FourPorts, since it overrides or erases what that set, and before InitPorts,
        // which reads the outcome.
        c.m_Arrange(*board, *device);
        EXPECT_EQ(device->InitPorts(), c.m_Result);
        // Both counts are 0 after any failure, even when "PORT_COUNT" itself was good and the
        // reference clock was what was missing.
        EXPECT_EQ(device->PortCount(), c.m_PortCount);
        EXPECT_EQ(device->NumPorts(), c.m_NumPorts);
        if (c.m_Result != KVAPI_OK) {
            // A refused count sizes nothing and reads no port.
            for (const TestBoard::Key& k : board->m_PropReads)
                EXPECT_EQ(k.second, -1) << k.first;
        }
        // The checks above do not leave the loop when they fail, so every case gets to this
        // release.
        device->Release();
    }
}

TEST_F(HalDeviceTest, PortModelOutsideItsPortsIsEmpty)
{
    // Before the model exists, then on both sides of it.
    EXPECT_TRUE(m_Device->GetSubPorts(0).empty());
    EXPECT_EQ(m_Device->GetPortCaps(0), KvCaps());
    FourPorts();
    Init();
    // Ports 0 to 3 exist, so these are one below the first, one past the last and one far outside.
    for (int port : {-1, 4, 1000}) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(m_Device->GetSubPorts(port).empty());
        EXPECT_TRUE(m_Device->GetPortDataTypes(port).empty());
        EXPECT_FALSE(m_Device->HasSubPorts(port));
        EXPECT_EQ(m_Device->GetPortCaps(port), KvCaps());
        int value = 0;
        // The calls above answer with an empty value; those that return a result code name the bad
        // port instead.
        EXPECT_EQ(m_Device->GetAttribute(port, 4, &value), KVAPI_E_NO_SUCH_PORT);
        EXPECT_EQ(m_Device->GetAttributeForPars(port, 4, nullptr, &value), KVAPI_E_NO_SUCH_PORT);
    }
}

TEST_F(HalDeviceTest, TableReplyAboveTheCapacityCopiesNothingPastIt)
{
    FourPorts();
    Board().m_TableCountExtra = 10;  // the driver claims 13 entries and writes 3
    KvTableEntry entries[5];
    // The fill of -7 marks untouched rows. The array has 5 rows for a capacity of 3, so a write
    // past the capacity would show in the last two.
    for (KvTableEntry& e : entries)
        e = {{-7, -7, -7, -7}};
    int count = 0;
    EXPECT_EQ(m_Device->GetTableProperty(0, "SUB_PORT_MAP", 3, entries, &count),
              KVAPI_E_BUF_TOO_SMALL);
    // The count reports the driver's claim, 3 + 10, although the call is refused. Not even the 3
    // rows that were written reach the caller.
    EXPECT_EQ(count, 13);
    for (const KvTableEntry& e : entries)
        EXPECT_EQ(e.m_word[2], -7);

    // The port model takes a failed table as no sub-ports.
    Init();
    EXPECT_FALSE(m_Device->HasSubPorts(0));

    Board().m_TableCountExtra = 0;
    // A count equal to the capacity is accepted: 3 rows fill 3 places, and the fourth keeps its
    // fill.
    EXPECT_EQ(m_Device->GetTableProperty(0, "SUB_PORT_MAP", 3, entries, &count), KVAPI_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(entries[2].m_word[2], 3);
    EXPECT_EQ(entries[3].m_word[2], -7);
}

TEST_F(HalDeviceTest, PropertiesAreWrittenAtTheGettersWidth)
{
    // The low 32 bits of this value are all zero, so a bool taken from a 32-bit copy would come
    // out false.
    Board().SetProp("BIG", 2, 0x100000000LL);
    Board().SetProp("NINE", 2, 0x1FF);
    Board().SetProp("NEG", 2, -2);
    bool b = false;
    uint8_t u8 = 0;
    int8_t i8 = 0;
    uint16_t u16 = 0;
    int64_t i64 = 0;
    unsigned u = 0;
    EXPECT_EQ(m_Device->GetProperty("BIG", 2, &b), KVAPI_OK);
    EXPECT_TRUE(b);
    EXPECT_EQ(m_Device->GetPropertyUInt8("NINE", 2, &u8), KVAPI_OK);
    // 0x1FF loses its ninth bit. The byte left, 0xFF, is 255 unsigned and -1 in the signed getter
    // below.
    EXPECT_EQ(u8, 0xFF);
    EXPECT_EQ(m_Device->GetPropertyInt8("NINE", 2, &i8), KVAPI_OK);
    EXPECT_EQ(i8, -1);
    EXPECT_EQ(m_Device->GetPropertyUInt16("NEG", 2, &u16), KVAPI_OK);
    EXPECT_EQ(u16, 0xFFFE);
    EXPECT_EQ(m_Device->GetPropertyInt64("BIG", 2, &i64), KVAPI_OK);
    EXPECT_EQ(i64, 0x100000000LL);

    // A failed read leaves the output cleared.
    u = 99;
    // Starts from 99 so that the 0 below can only come from the call itself.
    EXPECT_EQ(m_Device->GetPropertyUInt("NONE", 2, &u), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(u, 0u);

    // The qualifiers reach the key, but the sub-device word is always -1.
    EXPECT_EQ(m_Device->GetPropertyUInt8("NINE", 2, &u8, PropQualifiers{2172, 5, 3, 4, 1}),
              KVAPI_OK);
    // The last key logged belongs to the read just above, so no other property read may come
    // between. The qualifier 5 is the one replaced by -1; 2172, 3, 4 and 1 pass through.
    const KvHalPropKey k = Board().m_PropKeys.back();
    EXPECT_EQ(std::vector<int>({k.m_Port, k.m_TypeNumber, k.m_SubDevice, k.m_Word3, k.m_Word4,
                                k.m_Word5}),
              (std::vector<int>{2, 2172, -1, 3, 4, 1}));
}

} // namespace
