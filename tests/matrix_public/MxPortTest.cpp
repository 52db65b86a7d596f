// Matrix ports: adding physical ports, the link expansion of single-port 4K descriptions
// and the check of ports against the standard.
#include <gtest/gtest.h>

#include "Device/Core/Device.h"
#include "KvMxPort.h"
#include "Matrix/MxPortData.h"
#include "MatrixDevices.h"

using namespace Kvapi;
using Kvapi::Test::MatrixDevicesTest;

namespace {

constexpr int kPortVs2160p50 = 50, kPortVs2160p60 = 54, kPortVs2160p25 = 64, kPortVs1080i50 = 67,
              kPortVs1080i60 = 69, kPortVs1080p50 = 56;

class MxPortTest : public MatrixDevicesTest
{
protected:
    // A port of one standard over the classic card's 1-based ports.
    MxPortData Data(int vidStd, int linkStd, std::initializer_list<int> ports, int value2 = 0)
    {
        // The standard must be one that KvMxPort accepts, or GetData returns null and the copy
        // below would dereference it. An unset standard of -1 is accepted.
        KvMxPort port(KvVideoStandard{vidStd, 0}, linkStd);
        for (int p : ports)
            EXPECT_EQ(port.AddPhysicalPort(&m_Classic, p, 5, value2), KVAPI_OK);
        // GetData points into the local port, so the data is copied out before the port is
        // destroyed.
        MxPortData copy(*port.GetData());
        return copy;
    }
};

} // namespace

TEST_F(MxPortTest, AddPhysicalPortRefusalsKeepEarlierEntries)
{
    AttachClassic();
    AttachBb2();
    KvDevice detached;
    KvMxPort port(&m_Classic, 2, 1, 2);
    ASSERT_NE(port.GetData(), nullptr);
    // A null device and a device that was never attached get the same code, while an attached but
    // different card is refused as not supported. After all three, the entry from the constructor
    // is still the only one.
    EXPECT_EQ(port.AddPhysicalPort(nullptr, 3, 0, 0), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(port.AddPhysicalPort(&detached, 3, 0, 0), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(port.AddPhysicalPort(&m_Bb2, 1, 0, 0), KVAPI_E_NOT_SUPPORTED);
    ASSERT_EQ(port.GetData()->m_Ports.size(), 1u);
    EXPECT_EQ(port.GetData()->m_Ports[0].m_Port, 2);
    EXPECT_EQ(port.GetData()->m_Ports[0].m_Value2, 2);

    // Both arguments are checked before anything is stored, so a bad standard or a bad link
    // standard leaves m_VidStd at -1.
    EXPECT_EQ(port.SetVidStd(KvVideoStandard{1000, 0}, -1), KVAPI_E_INVALID_VIDSTD);
    EXPECT_EQ(port.SetVidStd(KvVideoStandard{kPortVs1080i50, 0}, 4), KVAPI_E_INVALID_LINKSTD);
    EXPECT_EQ(port.GetData()->m_VidStd.m_VidStd, -1);
    EXPECT_EQ(port.SetVidStd(KvVideoStandard{kPortVs1080i50, 0}, -1), KVAPI_OK);

    // Copies hold their own device references and compare by serial and port.
    KvMxPort copy(port);
    EXPECT_TRUE(copy.GetData()->Equals(*port.GetData()));
    EXPECT_EQ(copy.GetData()->m_VidStd.m_VidStd, kPortVs1080i50);
    // A port without entries, or one built from an unknown standard, has no data at all, so
    // GetData can return null.
    EXPECT_EQ(KvMxPort().GetData(), nullptr);
    EXPECT_EQ(KvMxPort(KvVideoStandard{1000, 0}, -1).GetData(), nullptr);
    // Only the copy gains port 3, after which the two differ; shared data would still compare
    // equal to itself.
    ASSERT_EQ(copy.AddPhysicalPort(&m_Classic, 3, 0, 0), KVAPI_OK);
    EXPECT_FALSE(copy.GetData()->Equals(*port.GetData()));
}

TEST_F(MxPortTest, ResolvesSingleLinkAndQuadLinks)
{
    // Caps and SetIoConfig take 0-based indexes, while the cases below use 1-based ports: index 0
    // is port 1 and index 4 is port 5.
    Caps(0, {"12GSDI", "6GSDI"});
    Caps(4, {"QUADLINK"});
    // Ports 2, 3 and 4 (1-based) are double-buffered slaves of port 1; the driver names
    // the master by its 0-based index.
    for (int p = 1; p <= 3; p++) {
        m_Card.SetIoConfig(p, "IODIR", "OUTPUT", "DBLBUF");
        m_Card.SetIoConfigParam(p, "IODIR", 0);
    }
    m_Card.SetIoConfig(7, "IODIR", "OUTPUT", "DBLBUF");  // names no master
    AttachClassic();

    // With link standard -1, ResolveLinks chooses. Port 1 has slaves, so it becomes a single link,
    // 3 at 2160p50 and 2 at 2160p25, and ports 2 to 4 join as slaves. Port 5 has QUADLINK but no
    // slaves, so it gets 0 and the next three ports as ordinary partners. An explicit 1 or 3 is
    // kept, and 3 adds nothing where there are no slaves.
    const struct { int vidStd, linkStd, port; int wantLinkStd; std::vector<int> wantPorts; bool slaves; } cases[] = {
        {kPortVs2160p50, -1, 1, 3, {1, 2, 3, 4}, true},
        {kPortVs2160p25, -1, 1, 2, {1, 2, 3, 4}, true},
        {kPortVs2160p60, -1, 5, 0, {5, 6, 7, 8}, false},
        {kPortVs2160p60, 1, 5, 1, {5, 6, 7, 8}, false},
        {kPortVs2160p60, 3, 5, 3, {5}, false},      // no slaves of port 5
        {kPortVs2160p50, -1, 6, -1, {6}, false},    // nothing to choose from
        {kPortVs1080i50, -1, 1, -1, {1}, false},    // not 4K
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        MxPortData source = Data(c.vidStd, c.linkStd, {c.port});
        // Set on the source to show that the flag is carried into the resolved copy.
        source.m_SharedAccess = true;
        const MxPortData r = MxPortData::ResolveLinks(source);
        EXPECT_EQ(r.m_LinkStd, c.wantLinkStd);
        EXPECT_TRUE(r.m_SharedAccess);
        // A fatal check, because the loop below indexes wantPorts by the size of the result.
        ASSERT_EQ(r.m_Ports.size(), c.wantPorts.size());
        for (size_t k = 0; k < r.m_Ports.size(); k++) {
            EXPECT_EQ(r.m_Ports[k].m_Port, c.wantPorts[k]);
            EXPECT_EQ(r.m_Ports[k].m_IsSlave, k > 0 && c.slaves);
            // The original entry keeps the 5 that Data gave it; the added entries carry 4, slaves
            // and quad link partners alike.
            EXPECT_EQ(r.m_Ports[k].m_Value1, k == 0 ? 5 : 4);
        }
        // ResolveLinks works on a copy, so the source still holds its single entry.
        EXPECT_EQ(source.m_Ports.size(), 1u);
    }
    // Two entries are never expanded.
    EXPECT_EQ(MxPortData::ResolveLinks(Data(kPortVs2160p50, -1, {1, 5})).m_Ports.size(), 2u);
}

TEST_F(MxPortTest, ChecksPortsAgainstTheStandard)
{
    for (int p = 0; p < 4; p++)
        Caps(p, {"MATRIX2", "INPUT", "OUTPUT", "QUADLINK", "3GSDI", "1080P50", "HDSDI", "1080I50",
                 "1080I60"});
    // Index 4 is port 5, the 12G port. The loop below makes ports 6, 7 and 8 its slaves through
    // MONITOR and master index 4, and gives INPUT to 6 and 7 only.
    Caps(4, {"MATRIX2", "INPUT", "12GSDI", "2160P50"});
    for (int p = 5; p <= 7; p++) {
        Caps(p, {"MATRIX2", "12GSDI", "2160P50"});
        if (p < 7)
            Caps(p, {"INPUT"});
        m_Card.SetIoConfig(p, "IODIR", "MONITOR", "MONITOR");
        m_Card.SetIoConfigParam(p, "IODIR", 4);
    }
    AttachClassic();
    MxPortData unknownStd = Data(-1, -1, {1});
    unknownStd.m_VidStd.m_VidStd = 1000;  // KvMxPort refuses to store it

    const MxPortData single12g = MxPortData::ResolveLinks(Data(kPortVs2160p50, 3, {5}));
    ASSERT_EQ(single12g.m_Ports.size(), 4u);
    // 1080i50 on one port must leave the link standard at -1. Quad link 2160p50 needs link
    // standard 0 and exactly four entries: three give an invalid standard, while four with -1 or 2
    // give an invalid link standard. An unset standard passes only together with an unset link
    // standard. For 1080i60 the second value may run from -2200 to 2200, so 2201 is refused.
    const struct { MxPortData data; bool input; KVAPI_RESULT want; } cases[] = {
        {Data(kPortVs1080i50, -1, {1}), true, KVAPI_OK},
        {Data(kPortVs1080i50, -1, {1}), false, KVAPI_OK},
        {Data(kPortVs1080i50, 0, {1}), true, KVAPI_E_INVALID_LINKSTD},
        {Data(kPortVs2160p50, 0, {1, 2, 3, 4}), true, KVAPI_OK},
        {Data(kPortVs2160p50, 0, {1, 2, 3}), true, KVAPI_E_INVALID_VIDSTD},
        {Data(kPortVs2160p50, -1, {1, 2, 3, 4}), true, KVAPI_E_INVALID_LINKSTD},
        {Data(kPortVs2160p50, 2, {1, 2, 3, 4}), true, KVAPI_E_INVALID_LINKSTD},
        {Data(kPortVs1080p50, -1, {1, 2}), true, KVAPI_E_INVALID_VIDSTD},
        {Data(kPortVs1080p50, -1, {5}), true, KVAPI_E_NOT_SUPPORTED},  // lacks 1080P50
        {Data(kPortVs2160p50, 3, {5}), true, KVAPI_E_INVALID_VIDSTD},   // slaves not resolved
        {MxPortData::ResolveLinks(Data(kPortVs2160p50, 3, {5})), true, KVAPI_E_NOT_SUPPORTED},
        {unknownStd, true, KVAPI_E_INVALID_VIDSTD},
        {Data(-1, -1, {1}), true, KVAPI_OK},
        {Data(-1, 3, {5}), true, KVAPI_E_INVALID_VIDSTD},
        {Data(kPortVs1080i60, -1, {1}, 2200), true, KVAPI_OK},
        {Data(kPortVs1080i60, -1, {1}, -2200), true, KVAPI_OK},
        {Data(kPortVs1080i60, -1, {1}, 2201), true, KVAPI_E_CONFIG},
        {Data(kPortVs1080i50, -1, {6}), true, KVAPI_E_NOT_SUPPORTED},  // lacks 1080I50
    };
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(cases[i].data.CheckVidStd(cases[i].input), cases[i].want) << i;

    // Port 8 lacks INPUT, and an output check needs OUTPUT or INTOUTPUT.
    MxPortData noInput = single12g;
    EXPECT_EQ(noInput.CheckVidStd(true), KVAPI_E_NOT_SUPPORTED);
    // With INPUT on index 7, all four ports of the link can receive. The card is attached again
    // and the ports are resolved anew, so the check sees the added capability. The output check
    // still fails because none of the ports 5 to 8 has OUTPUT or INTOUTPUT.
    Caps(7, {"INPUT"});
    AttachClassic();
    const MxPortData ok12g = MxPortData::ResolveLinks(Data(kPortVs2160p50, 3, {5}));
    EXPECT_EQ(ok12g.CheckVidStd(true), KVAPI_OK);
    EXPECT_EQ(ok12g.CheckVidStd(false), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(MxPortTest, LinkStandardOnFunctionBlockDevicePasses)
{
    AttachFunctionBlockCard({"MATRIX2", "INPUT", "HDSDI", "1080I50"});
    // Fatal, since the next line dereferences the device.
    ASSERT_NE(m_Fb.GetDevice(), nullptr);
    EXPECT_TRUE(m_Fb.GetDevice()->UsesFunctionBlocks());
    // Link standard 0 with 1080i50 is refused on the classic card with KVAPI_E_INVALID_LINKSTD; on
    // a function block device the same pair passes. The output check fails only for the
    // capability, as OUTPUT is not in the list above.
    KvMxPort port(KvVideoStandard{kPortVs1080i50, 0}, 0);
    ASSERT_EQ(port.AddPhysicalPort(&m_Fb, 1, 0, 0), KVAPI_OK);
    EXPECT_EQ(port.GetData()->CheckVidStd(true), KVAPI_OK);
    EXPECT_EQ(port.GetData()->CheckVidStd(false), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(MxPortTest, FindsEntriesAndReadsThePortStandard)
{
    Caps(2, {"QUADLINK"});
    m_Card.SetIoConfig(0, "IOSTD", "HDSDI", "1080I50");
    AttachClassic();
    // Starts at 0 so that the -1 written for an empty port list is visible.
    int found = 0;
    const MxPortData none;
    EXPECT_EQ(none.FindEntry(found).m_Port, -1);
    EXPECT_EQ(found, -1);
    const MxPortData two = Data(kPortVs1080i50, -1, {1, 3}, 9);
    EXPECT_EQ(two.FindEntry(found).m_Port, 3);
    EXPECT_EQ(found, 3);
    // Index 2 above is port 3, the one with QUADLINK. Port numbers start at 1, so 0 is answered
    // with false instead of being looked up.
    EXPECT_TRUE(two.IsQuadLinkPort(3));
    EXPECT_FALSE(two.IsQuadLinkPort(1));
    EXPECT_FALSE(two.IsQuadLinkPort(0));
    // The second value comes from the entry with that port number; port 4 has no entry and reads
    // as 0.
    EXPECT_EQ(two.GetPortValue2(1), 9);
    EXPECT_EQ(two.GetPortValue2(4), 0);

    // Filled with other values to show that a failed read resets the standard to -1 instead of
    // leaving the caller's value.
    KvVideoStandard standard{1, 1};
    EXPECT_EQ(two.ReadPortVidStd(standard), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(standard.m_VidStd, -1);
    EXPECT_EQ(none.ReadPortVidStd(standard), KVAPI_E_NOT_ATTACHED);
    // Reading needs exactly one entry here. The data itself holds no standard, so the 1080i50
    // comes from the card's IOSTD setting on index 0.
    ASSERT_EQ(Data(-1, -1, {1}).ReadPortVidStd(standard), KVAPI_OK);
    EXPECT_EQ(standard.m_VidStd, kPortVs1080i50);
}
