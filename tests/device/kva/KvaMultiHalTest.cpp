// A card of several sub-devices, each a simulated node: the port map, routing by port and by
// sub-device, properties answered by the first node, IO configuration and channel HALs.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Device/Kva/KvaMultiHal.h"
#include "Device/Hal/SubDvcPortMapEntry.h"
#include "IoConfigRecord.h"
#include "Xp/Driver/IXpAsyncIoCtl.h"
#include "Xp/Wire/KvaRequests.h"
#include "Xp/Xp.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"

using Kvapi::IKvHal;
using Kvapi::KvaMultiHal;
using Kvapi::KvHalPropKey;

namespace {

// One row of a card's port map. Numbers are 0-based here; MultiCard adds 1 to both ports when it
// writes them into the driver's table.
struct MapPort
{
    int cardPort;   // 0-based
    int subPort;    // 0-based
    int subDevice;
};

/// One node per listed sub-device index; node 0 answers the card's port map.
class MultiCard
{
public:
    // A position in subDevices is the node number and the value there is the sub-device index, so
    // {0, 2} makes node 1 report itself as sub-device 2.
    MultiCard(const std::vector<int>& subDevices, const std::vector<MapPort>& map)
    {
        for (size_t n = 0; n < subDevices.size(); ++n) {
            auto& card = KvSim::SimKvaCard::AddTo(m_host, int(n));
            card.SetInfo32(16, 2172);
            card.SetInfo32(20, subDevices[n]);
            card.SetInfo32(24, 3);  // hardware revision
            card.SetInfo32(28, 9);  // firmware version
            m_cards.push_back(&card);
        }
        std::vector<std::vector<std::array<int32_t, 4>>> tables;
        for (const MapPort& m : map) {
            // The tables are indexed by sub-device and grow as needed, so an index the map skips
            // gets an empty table. Sub-devices without a node may be named too.
            if (tables.size() <= size_t(m.subDevice))
                tables.resize(size_t(m.subDevice) + 1);
            // The table holds 1-based ports: card port 2 as port 0 of a sub-device becomes the row
            // {3, 0, 1, 0}.
            tables[size_t(m.subDevice)].push_back({m.cardPort + 1, 0, m.subPort + 1, 0});
        }
        for (size_t s = 0; s < tables.size(); ++s)
            m_cards[0]->SetTableProperty("SUBDVC_PORT_MAP", int(s), tables[s]);
        // The first node answers the others' properties.
        for (size_t n = 1; n < subDevices.size(); ++n) {
            const auto node = m_host.FindNode(KvSim::SimKvaCard::NodePath(int(n)));
            // The link is made under the sub-device index and not the node number; the two differ
            // when there are gaps.
            m_cards[0]->LinkSubDevice(subDevices[n],
                                      std::dynamic_pointer_cast<KvSim::SimKvaCard>(node));
        }
    }

    // Gives the node numbers to attach, counted from 0. They are not sub-device indices, which the
    // HAL learns from the nodes themselves.
    std::vector<int> Nodes() const
    {
        std::vector<int> nodes;
        for (size_t n = 0; n < m_cards.size(); ++n)
            nodes.push_back(int(n));
        return nodes;
    }

    // The host has the cards as its nodes; m_cards just points to them and is of use as long as
    // the host lives.
    KvSim::SimHost m_host;
    std::vector<KvSim::SimKvaCard*> m_cards;
};

/// Sub-devices 0 and 1 with two ports each; card ports 2 and 3 are sub-device 1's.
const std::vector<MapPort> kTwoByTwo = {{0, 0, 0}, {1, 1, 0}, {2, 0, 1}, {3, 1, 1}};

/// The group requests of one code that reached a node, in order.
std::vector<std::vector<uint8_t>> GroupRequests(const KvSim::SimHost& host, int node,
                                                uint32_t code)
{
    // Both the node's path and the request code have to match. The input bytes are copied, so the
    // result stays valid after the host's log is cleared.
    std::vector<std::vector<uint8_t>> found;
    for (const KvSim::SimRequest& r : host.Requests())
        if (r.m_path == KvSim::SimKvaCard::NodePath(node) && r.m_code == code)
            found.push_back(r.m_in);
    return found;
}

// Reads a 32-bit word by index. A request too short for that index gives 0 instead of a read past
// its end, so an expected 0 alone does not prove that the word was sent.
int32_t Word(const std::vector<uint8_t>& bytes, size_t index)
{
    int32_t v = 0;
    if (bytes.size() >= 4 * (index + 1))
        std::memcpy(&v, bytes.data() + 4 * index, 4);
    return v;
}

// Names a card port, 0-based, and leaves the rest of the key at its defaults. Device-level queries
// use a default key instead.
KvHalPropKey PortKey(int port)
{
    KvHalPropKey key;
    key.m_Port = port;
    return key;
}

} // namespace

TEST(KvaMultiHal, PortMapRoutesPropertiesAndIoConfigToTheOwningSubDevice)
{
    MultiCard card({0, 1}, kTwoByTwo);
    KvaMultiHal hal;
    ASSERT_EQ(hal.AttachSubDevices(card.Nodes()), KVAPI_OK);
    int count = 0, present = 0;
    ASSERT_EQ(hal.GetNumSubDevices(&count), KVAPI_OK);
    ASSERT_EQ(hal.AllSubDevicesPresent(&present), KVAPI_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(hal.CardTypeNumber(), 2172);

    // The port count is the map's: no request.
    auto& queries = card.m_cards[0]->m_propertyQueries;
    // The number of queries at the first node before the port counts are asked for; it must be the
    // same afterwards, since the map already gives the answer 4.
    const size_t before = queries.size();
    for (const char* name : {"PORT_COUNT", "MAIN_PORT_COUNT"}) {
        int64_t ports = 0;
        EXPECT_EQ(hal.GetPropertyValue(name, KvHalPropKey{}, 10, &ports), KVAPI_OK);
        EXPECT_EQ(ports, 4) << name;
    }
    EXPECT_EQ(queries.size(), before);

    // Card port 3 is port 1 of sub-device 1, asked of the first node, which answers with
    // sub-device 1's value; card port 1 is the first node's own port 1.
    card.m_cards[1]->SetProperty("CAP_MATRIX", 1, 1);
    int64_t value = -1;
    ASSERT_EQ(hal.GetPropertyValue("CAP_MATRIX", PortKey(1), 10, &value), KVAPI_OK);
    EXPECT_EQ(value, 0);
    // Node 1's own query count is noted here. It must not move, because sub-device 1's value is
    // fetched through the first node.
    const size_t second = card.m_cards[1]->m_propertyQueries.size();
    ASSERT_EQ(hal.GetPropertyValue("CAP_MATRIX", PortKey(3), 10, &value), KVAPI_OK);
    EXPECT_EQ(value, 1);
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries.back().m_name, "CAP_MATRIX");
    // The card's port 3 has been translated before the query was sent: it names sub-device 1 and
    // port 1, not port 3.
    EXPECT_EQ(queries.back().m_subDevice, 1);
    EXPECT_EQ(queries.back().m_port, 1);
    EXPECT_EQ(queries.back().m_typeNumber, 2172);
    EXPECT_EQ(card.m_cards[1]->m_propertyQueries.size(), second);
    EXPECT_EQ(hal.GetPropertyValue("CAP_MATRIX", PortKey(4), 10, &value), KVAPI_E_NO_SUCH_PORT);

    // Card port 4 (1-based) is sub-device 1's port 2; the record comes back as port 4.
    card.m_cards[1]->SetIoConfig(1, "IODIR", "INPUT", "INPUT");
    // The two nodes hold opposite directions for the same port number, so a record sent to the
    // wrong node would come back as OUTPUT.
    card.m_cards[0]->SetIoConfig(1, "IODIR", "OUTPUT", "OUTPUT");
    Kvapi::IoConfigRecord rec;
    rec.m_Port = 4;
    rec.m_Group = Kvapi::IOCONFIG_IODIR;
    ASSERT_EQ(hal.GetIoConfig(&rec, 1), KVAPI_OK);
    EXPECT_EQ(rec.m_Port, 4);
    EXPECT_EQ(rec.m_Value, Kvapi::IOCONFIG_INPUT);
    // Ports in IO configuration records count from 1, so 0 and 5 lie just outside the four ports.
    for (int bad : {0, 5}) {
        rec.m_Port = bad;
        EXPECT_EQ(hal.GetIoConfig(&rec, 1), KVAPI_E_NO_SUCH_PORT) << bad;
        EXPECT_EQ(hal.SetIoConfig(&rec, 1), KVAPI_E_NO_SUCH_PORT) << bad;
    }

    std::vector<std::string> names;
    ASSERT_EQ(hal.GetDeviceNodeNames(&names), KVAPI_OK);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "/dev/Kva0");
    EXPECT_EQ(names[1], "/dev/Kva1");
}

// The number of sub-devices follows the highest index known, here 3 from the map, and so is 4
// although two nodes exist. Places without a node stay empty and must be refused rather than used.
TEST(KvaMultiHal, MissingSubDevicesLeaveGapsThatRouteNowhere)
{
    // Nodes of sub-devices 0 and 2; the map also names sub-devices 1 and 3.
    MultiCard card({0, 2}, {{0, 0, 0}, {1, 0, 1}, {3, 0, 2}, {4, 0, 3}});
    KvaMultiHal hal;
    ASSERT_EQ(hal.AttachSubDevices(card.Nodes()), KVAPI_OK);
    int count = 0, present = 1;
    ASSERT_EQ(hal.GetNumSubDevices(&count), KVAPI_OK);
    ASSERT_EQ(hal.AllSubDevicesPresent(&present), KVAPI_OK);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(present, 0);
    EXPECT_NE(hal.SubDevice(0), nullptr);
    EXPECT_EQ(hal.SubDevice(1), nullptr);
    EXPECT_NE(hal.SubDevice(2), nullptr);
    EXPECT_EQ(hal.SubDevice(3), nullptr);

    // Card port 2 was left out: it is port 0 of the first sub-device.
    ASSERT_EQ(hal.PortMap().size(), 5u);
    EXPECT_EQ(hal.PortMap()[2].m_SubDvcIndex, 0);
    EXPECT_EQ(hal.PortMap()[2].m_SubDvcPort, 0);

    int64_t value = -1;
    // Card port 1 belongs to sub-device 1, which has no node. A capability then reads as 0, while
    // a register block's offset is reported as not found.
    EXPECT_EQ(hal.GetPropertyValue("CAP_ASI", PortKey(1), 10, &value), KVAPI_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(hal.GetPropertyValue("REGISTERS_RX", PortKey(1), 10, &value), KVAPI_E_NOT_FOUND);
    std::unique_ptr<IKvHal> channel;
    // Two ways to have no usable port: port 1 is in the map but leads to an absent sub-device, and
    // port 5 is past the end of the map. In both cases the channel pointer stays empty.
    EXPECT_EQ(hal.CreateChannelHal(&channel, 1, 0), KVAPI_E_NO_SUCH_PORT);
    EXPECT_EQ(hal.CreateChannelHal(&channel, 5, 0), KVAPI_E_NO_SUCH_PORT);
    EXPECT_EQ(channel, nullptr);
    uint32_t reg = 0;
    // Register access takes an exact sub-device index. Here -1 is refused like other bad numbers,
    // while VpdRead in a later test takes it as the first sub-device.
    for (int sub : {-1, 1, 4, -2})
        EXPECT_EQ(hal.ReadSubDvcRegister(0, &reg, sub), KVAPI_E_NO_SUCH_DEVICE) << sub;
    EXPECT_EQ(hal.ReadSubDvcRegister(0, &reg, 2), KVAPI_OK);
}

TEST(KvaMultiHal, ChannelHalHoldsThePortsSubDeviceAndDeviceLevelOthers)
{
    MultiCard card({0, 1}, kTwoByTwo);
    KvaMultiHal hal;
    ASSERT_EQ(hal.AttachSubDevices(card.Nodes()), KVAPI_OK);
    std::unique_ptr<IKvHal> channel;
    // Card port 2 is port 0 of sub-device 1. The new HAL keeps the card's port number as its own
    // port and holds sub-device 0 as well, so card-wide operations still work through it.
    ASSERT_EQ(hal.CreateChannelHal(&channel, 2, 0), KVAPI_OK);
    auto* multi = dynamic_cast<KvaMultiHal*>(channel.get());
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->OwnPort(), 2);
    EXPECT_EQ(multi->CardTypeNumber(), 2172);
    ASSERT_NE(multi->SubDevice(0), nullptr);
    ASSERT_NE(multi->SubDevice(1), nullptr);
    EXPECT_EQ(multi->PortMap().size(), 4u);

    // Port timing: the own port's sub-device answers in its ports, the card's come back.
    Kvapi::KvaPortTiming timing;
    // Card port 3 is sent to sub-device 1 as its port 1 and has to be turned back on reading;
    // without the way back the result would be 1. Port 4 is one past the last and is refused.
    timing.m_Word0 = 3;
    ASSERT_EQ(multi->SetPortTiming(timing), KVAPI_OK);
    Kvapi::KvaPortTiming read;
    ASSERT_EQ(multi->GetPortTiming(&read), KVAPI_OK);
    EXPECT_EQ(read.m_Word0, 3);  // sub-device 1 stored its port 1
    timing.m_Word0 = 4;
    EXPECT_EQ(multi->SetPortTiming(timing), KVAPI_E_NO_SUCH_PORT);

    // No port of sub-device 1 has CAP_MATRIX: no modulo by zero.
    EXPECT_EQ(multi->DmaSetValueE(5), KVAPI_E_NOT_SUPPORTED);
}

// Port and buddy are 1-based card ports. 3 and 4 both lie on sub-device 1 and are accepted; 1 and
// 3 lie on different sub-devices. 0 and 5 are no ports of this card.
TEST(KvaMultiHal, DoubleBufferBuddyMustShareTheSubDevice)
{
    MultiCard card({0, 1}, kTwoByTwo);
    KvaMultiHal hal;
    ASSERT_EQ(hal.AttachSubDevices(card.Nodes()), KVAPI_OK);
    const struct
    {
        int port;
        int64_t buddy;
        KVAPI_RESULT result;
    } cases[] = {
        {3, 4, KVAPI_OK},               // buddy = the port count
        {1, 3, KVAPI_E_CONFIG},          // buddy on sub-device 1
        {3, 0, KVAPI_E_CONFIG},
        {3, 5, KVAPI_E_CONFIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " buddy " + std::to_string(c.buddy));
        // Writes of earlier rows are cleared on both nodes, so the sum below counts this row's
        // alone.
        for (auto* node : card.m_cards)
            node->m_ioConfigWrites.clear();
        Kvapi::IoConfigRecord rec;
        rec.m_Port = c.port;
        rec.m_Group = Kvapi::IOCONFIG_IODIR;
        rec.m_Value = Kvapi::IOCONFIG_OUTPUT;
        rec.m_SubValue = Kvapi::IOCONFIG_DBLBUF;
        rec.m_ParXtra0 = c.buddy;
        EXPECT_EQ(hal.SetIoConfig(&rec, 1), c.result);
        // Adding up both nodes shows that a refused record reached neither of them, not just that
        // the expected node stayed quiet.
        const size_t writes =
            card.m_cards[0]->m_ioConfigWrites.size() + card.m_cards[1]->m_ioConfigWrites.size();
        EXPECT_EQ(writes != 0, c.result == KVAPI_OK);
        if (c.result == KVAPI_OK) {
            ASSERT_EQ(card.m_cards[1]->m_ioConfigWrites.size(), 1u);
            // Card port 3 (1-based) is port 0 of sub-device 1.
            EXPECT_EQ(card.m_cards[1]->m_ioConfigWrites[0].m_port, 0);
        }
    }
}

TEST(KvaMultiHal, FailedOrEmptyAttachLeavesNothingAttached)
{
    MultiCard card({0, 1}, kTwoByTwo);
    KvaMultiHal hal;
    EXPECT_EQ(hal.AttachSubDevices({}), KVAPI_E_INVALID_ARG);
    // Node 7 has no card.
    EXPECT_NE(hal.AttachSubDevices({0, 7}), KVAPI_OK);
    // Node 0 exists and could be attached, but the failure at node 7 undoes the whole attach, so
    // no sub-device is counted.
    int count = -1;
    ASSERT_EQ(hal.GetNumSubDevices(&count), KVAPI_OK);
    EXPECT_EQ(count, 0);
    // Card-wide calls on the empty HAL report that nothing is attached. Even the port count, which
    // otherwise comes from the map without a request, is refused.
    Kvapi::KvaDeviceInfo info;
    EXPECT_EQ(hal.GetDeviceInfo(&info), KVAPI_E_NOT_ATTACHED);
    int64_t value = 0;
    EXPECT_EQ(hal.GetPropertyValue("PORT_COUNT", KvHalPropKey{}, 10, &value),
              KVAPI_E_NOT_ATTACHED);
    uint32_t state = 0;
    EXPECT_EQ(hal.GetDeviceState(&state), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(hal.DmaSetValueE(1), KVAPI_E_NOT_ATTACHED);
    // A card of sub-devices is attached by its list of nodes; the single-device attach is refused
    // as unsupported, not as a missing card.
    EXPECT_EQ(hal.AttachDevice(0, -1, 0), KVAPI_E_NOT_SUPPORTED);

    // A driver reporting a sub-device index of 50 or a card port above 1,024.
    card.m_cards[1]->SetInfo32(20, 50);
    EXPECT_EQ(hal.AttachSubDevices(card.Nodes()), KVAPI_E_DEV_DRIVER);
    // The valid index is put back first, so the next refusal can come from the map alone.
    card.m_cards[1]->SetInfo32(20, 1);
    // This replaces sub-device 1's table by one row whose card port is 1025, one above the limit.
    card.m_cards[0]->SetTableProperty("SUBDVC_PORT_MAP", 1, {{1025, 0, 1, 0}});
    EXPECT_EQ(hal.AttachSubDevices(card.Nodes()), KVAPI_E_DEV_DRIVER);
    ASSERT_EQ(hal.GetNumSubDevices(&count), KVAPI_OK);
    EXPECT_EQ(count, 0);
}

TEST(KvaMultiHal, SubDeviceArgumentsSelectTheNode)
{
    MultiCard card({0, 1}, kTwoByTwo);
    card.m_cards[0]->m_vpd["PN"] = {'A', 'B'};
    card.m_cards[1]->m_vpd["PN"] = {'X', 'Y', 'Z'};
    card.m_cards[1]->Reg(0x40) = 0xCAFE;
    KvaMultiHal hal;
    ASSERT_EQ(hal.AttachSubDevices(card.Nodes()), KVAPI_OK);

    // The last argument of VpdRead is a sub-device index: -1 and 0 both mean the first, 1 the
    // second. The two nodes hold texts of different length, which tells them apart.
    const struct
    {
        int port;
        KVAPI_RESULT result;
        std::string value;
    } cases[] = {{-1, KVAPI_OK, "AB"}, {0, KVAPI_OK, "AB"}, {1, KVAPI_OK, "XYZ"},
                 {2, KVAPI_E_NO_SUCH_DEVICE, ""}, {-2, KVAPI_E_NO_SUCH_DEVICE, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        uint8_t buffer[16] = {};
        // The length goes in as the buffer's size and comes back as the number of bytes read. The
        // text has no end mark of its own, so the string is built from that length.
        int length = sizeof buffer;
        ASSERT_EQ(hal.VpdRead(1, "PN", buffer, &length, c.port), c.result);
        if (c.result == KVAPI_OK) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size_t(length)), c.value);
        }
    }

    uint32_t reg = 0;
    ASSERT_EQ(hal.ReadSubDvcRegister(0x40, &reg, 1), KVAPI_OK);
    EXPECT_EQ(reg, 0xCAFEu);
    ASSERT_EQ(hal.ReadSubDvcRegister(0x40, &reg, 0), KVAPI_OK);
    EXPECT_NE(reg, 0xCAFEu);
}

TEST(KvaMultiHal, RequestRecordsGoToTheSubDeviceTheirTagNames)
{
    MultiCard card({0, 1}, kTwoByTwo);
    KvaMultiHal hal;
    ASSERT_EQ(hal.AttachSubDevices(card.Nodes()), KVAPI_OK);
    std::unique_ptr<Kvapi::IXpAsyncIoCtl> request(Kvapi::Xp::Instance().CreateAsyncIoCtl());
    ASSERT_NE(request, nullptr);
    int type = 0, value = 0, extra = 0;
    // With two sub-devices the tags 0 and 1 are valid. The others are refused before the request
    // is prepared, started or decoded.
    for (int tag : {-1, -2, 2}) {
        SCOPED_TRACE(tag);
        request->m_tag = tag;
        EXPECT_EQ(hal.InitEventRequest(request.get()), KVAPI_E_INTERNAL);
        EXPECT_EQ(hal.StartAsyncRequest(request.get()), KVAPI_E_INTERNAL);
        EXPECT_EQ(hal.DecodeEventRequest(request.get(), &type, &value, &extra),
                  KVAPI_E_INTERNAL);
    }

    // Sub-device 1 reports its port 0 (1-based 1): card port 2, reported 1-based as 3.
    // Its port 5 has no card port: the value stays.
    const struct
    {
        // The node's port is looked up in the card's map: ports 0 and 1 become 3 and 4 in 1-based
        // card numbers. Port 5 is in no entry, so its own 1-based number 6 is passed on.
        uint32_t driverPort;
        int value;
    } cases[] = {{0, 3}, {1, 4}, {5, 6}};
    request->m_tag = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.driverPort);
        // One request record serves all rounds, so it is prepared and started again before each
        // event is posted.
        ASSERT_EQ(hal.InitEventRequest(request.get()), KVAPI_OK);
        ASSERT_EQ(hal.StartAsyncRequest(request.get()), KVAPI_OK);
        card.m_cards[1]->PostEvent(4, c.driverPort, 77);
        int index = -1;
        ASSERT_EQ(hal.WaitAnyAsyncRequest({request.get()}, &index), KVAPI_OK);
        EXPECT_EQ(index, 0);
        ASSERT_EQ(hal.DecodeEventRequest(request.get(), &type, &value, &extra), KVAPI_OK);
        // The node posts event type 4 and the decoded type is 16. The extra value 77 passes
        // through unchanged.
        EXPECT_EQ(type, 16);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(extra, 77);
    }

    // A tag naming a sub-device without a node.
    MultiCard gap({0, 2}, {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}});
    KvaMultiHal partial;
    ASSERT_EQ(partial.AttachSubDevices(gap.Nodes()), KVAPI_OK);
    // Tag 1 lies within the range of three sub-devices but has no node behind it. Preparing and
    // decoding report a missing device, while starting, cancelling and waiting report a missing
    // port, so callers see two different codes for one cause.
    request->m_tag = 1;
    EXPECT_EQ(partial.InitEventRequest(request.get()), KVAPI_E_NO_SUCH_DEVICE);
    EXPECT_EQ(partial.DecodeEventRequest(request.get(), &type, &value, &extra),
              KVAPI_E_NO_SUCH_DEVICE);
    EXPECT_EQ(partial.StartAsyncRequest(request.get()), KVAPI_E_NO_SUCH_PORT);
    EXPECT_EQ(partial.CancelAsyncRequest(request.get()), KVAPI_E_NO_SUCH_PORT);
    EXPECT_EQ(partial.WaitAsyncRequest(request.get()), KVAPI_E_NO_SUCH_PORT);
}

TEST(KvaMultiHal, OwnPortOperationsReachThePortsSubDevice)
{
    MultiCard card({0, 1}, kTwoByTwo);
    // The MOD block of sub-device 1's port 1 is placed at 0x200 before the attach. Word 32 of it
    // is therefore register 0x220 of that node.
    card.m_cards[1]->SetProperty("REGISTERS_MOD", 1, 0x200);
    KvaMultiHal hal;
    ASSERT_EQ(hal.AttachSubDevices(card.Nodes()), KVAPI_OK);
    std::unique_ptr<IKvHal> channel;
    ASSERT_EQ(hal.CreateChannelHal(&channel, 3, 0), KVAPI_OK);  // sub-device 1, port 1

    ASSERT_EQ(channel->WriteRegister(0x40, 0x1234), KVAPI_OK);
    EXPECT_EQ(card.m_cards[1]->Reg(0x40), 0x1234u);
    EXPECT_NE(card.m_cards[0]->Reg(0x40), 0x1234u);
    ASSERT_EQ(hal.WriteRegister(0x44, 0x77), KVAPI_OK);  // device level: the first
    EXPECT_EQ(card.m_cards[0]->Reg(0x44), 0x77u);
    ASSERT_EQ(channel->WriteModRegister(32, 0x10), KVAPI_OK);
    EXPECT_EQ(card.m_cards[1]->Reg(0x220), 0x10u);

    // The modulator bit its base would build from that block is not offered.
    EXPECT_EQ(channel->SetModReg32Bit0(1), KVAPI_E_NOT_SUPPORTED);
    int bit = -1;
    EXPECT_EQ(channel->GetModReg32Bit0(&bit), KVAPI_E_NOT_SUPPORTED);
    // The value written before must still be there: the refused bit operation must not have
    // changed the register it would work on.
    EXPECT_EQ(card.m_cards[1]->Reg(0x220), 0x10u);
    EXPECT_EQ(channel->SetModReg84Hi(1, 3), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(channel->SetModTableEntry(1, 2, 3, 4), KVAPI_E_NOT_SUPPORTED);
    // 0x254 and 0x268 are words 84 and 104 of the MOD block at 0x200. Both still read 0 after the
    // refused calls.
    EXPECT_EQ(card.m_cards[1]->Reg(0x254), 0u);
    EXPECT_EQ(card.m_cards[1]->Reg(0x268), 0u);
    // The sample clock is read from the port's sub-device.
    card.m_cards[1]->Reg(0x240) = 1u << 2;
    int mhz = 0;
    // The clock choice is read from word 64 of the MOD block, register 0x240 of node 1, where bit
    // 2 gives 2400 MHz.
    ASSERT_EQ(channel->GetSampleClockMhz(&mhz), KVAPI_OK);
    EXPECT_EQ(mhz, 2400);

    // Failsafe of the own port: the sub-device's channel sends its own port 1.
    card.m_host.ClearRequests();
    ASSERT_EQ(channel->SetFailsafeConfig(1, 20), KVAPI_OK);
    auto sent = GroupRequests(card.m_host, 1, KvWire::KvaTxGroup);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Word(sent[0], 0), int32_t(KvWire::KvaTxCmd::FailsafeConfig));
    // The port word is 1, the sub-device's own number, and not the card's port 3.
    EXPECT_EQ(Word(sent[0], 1), 1);
    EXPECT_EQ(Word(sent[0], 3), 20);
    EXPECT_TRUE(GroupRequests(card.m_host, 0, KvWire::KvaTxGroup).empty());
}

TEST(KvaMultiHal, FailsafeOfACardPortGoesToItsSubDevicePort)
{
    MultiCard card({0, 1}, kTwoByTwo);
    KvaMultiHal hal;
    ASSERT_EQ(hal.AttachSubDevices(card.Nodes()), KVAPI_OK);
    // Ports are 0-based card ports. Port 2 arrives at node 1 as port 0; -1 goes to the first node
    // and stays -1, while -2 and 4 are refused.
    const struct
    {
        int port;
        KVAPI_RESULT result;
        int node;
        int32_t subPort;
    } cases[] = {{-1, KVAPI_OK, 0, -1}, {1, KVAPI_OK, 0, 1}, {2, KVAPI_OK, 1, 0},
                 {3, KVAPI_OK, 1, 1},   {4, KVAPI_E_NO_SUCH_PORT, -1, 0},
                 {-2, KVAPI_E_NO_SUCH_PORT, -1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        card.m_host.ClearRequests();
        EXPECT_EQ(hal.SetFailsafeAlivePort(c.port), c.result);
        const auto first = GroupRequests(card.m_host, 0, KvWire::KvaTxGroup);
        const auto second = GroupRequests(card.m_host, 1, KvWire::KvaTxGroup);
        // A refused port must not cause a request at either node, so there is no request left to
        // look into.
        if (c.node < 0) {
            EXPECT_TRUE(first.empty() && second.empty());
            continue;
        }
        const auto& sent = c.node == 0 ? first : second;
        EXPECT_TRUE((c.node == 0 ? second : first).empty());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Word(sent[0], 0), int32_t(KvWire::KvaTxCmd::FailsafeAlive));
        EXPECT_EQ(Word(sent[0], 1), c.subPort);
    }
}

TEST(KvaMultiHal, EncoderOperationsReachThePortsSubDevice)
{
    MultiCard card({0, 1}, kTwoByTwo);
    // The encoder is put on node 1 alone, at its port 1, which is the card's port 3.
    card.m_cards[1]->AddEncoder(1, {});
    KvaMultiHal hal;
    ASSERT_EQ(hal.AttachSubDevices(card.Nodes()), KVAPI_OK);
    std::unique_ptr<IKvHal> channel;
    ASSERT_EQ(hal.CreateChannelHal(&channel, 3, 0), KVAPI_OK);  // sub-device 1, port 1
    // The factory returns the general HAL interface; the encoder calls belong to another interface
    // of the same object, which is reached by a cast that is checked for null.
    auto* encoder = dynamic_cast<Kvapi::IKvaHal*>(channel.get());
    ASSERT_NE(encoder, nullptr);
    card.m_host.ClearRequests();
    int state = -1, a = 0, b = 0, c = 0;
    ASSERT_EQ(encoder->GetEncStatus(&state, &a, &b, &c), KVAPI_OK);
    ASSERT_EQ(encoder->EncAccess(1, 3), KVAPI_OK);
    EXPECT_TRUE(GroupRequests(card.m_host, 0, KvWire::KvaEncoder).empty());
    const auto sent = GroupRequests(card.m_host, 1, KvWire::KvaEncoder);
    ASSERT_EQ(sent.size(), 2u);
    // Behind the size header: command and the sub-device's port.
    EXPECT_EQ(Word(sent[0], 2), int32_t(KvWire::KvaEncCmd::Status));
    EXPECT_EQ(Word(sent[0], 3), 1);
    EXPECT_EQ(Word(sent[1], 2), int32_t(KvWire::KvaEncCmd::Access));
    // The access call leaves a claim on encoder port 1 of the sub-device, which shows that the
    // node carried it out and did not just receive it.
    EXPECT_NE(card.m_cards[1]->ClaimHolder(KvWire::KvaEncoder, 1), nullptr);

    // Pair modes of a card port go to that port's sub-device, as its own port there.
    card.m_host.ClearRequests();
    // The result is not looked at here, as the test is about where the request goes. Card port 2
    // turns into port 0 of sub-device 1; in this request the port stands in word 4, not in word 3
    // as in the status request.
    hal.SetAudPairModes(2, {1, 2});
    const auto pairs = GroupRequests(card.m_host, 1, KvWire::KvaEncoder);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(Word(pairs[0], 2), int32_t(KvWire::KvaEncCmd::SetPairModes));
    EXPECT_EQ(Word(pairs[0], 4), 0);
    EXPECT_EQ(hal.SetAudPairModes(4, {1}), KVAPI_E_NO_SUCH_PORT);
}

TEST(KvaMultiHal, OperationsACardOfSubDevicesLacksReachNoNode)
{
    MultiCard card({0, 1}, kTwoByTwo);
    KvaMultiHal hal;
    ASSERT_EQ(hal.AttachSubDevices(card.Nodes()), KVAPI_OK);
    // The requests made by the attach are dropped, so that the check at the end can ask for an
    // entirely empty log.
    card.m_host.ClearRequests();
    uint8_t flag = 0;
    int a = 0;
    uint32_t mask = 0;
    const std::pair<const char*, std::function<KVAPI_RESULT()>> calls[] = {
        {"network speed", [&] { return hal.GetNwSpeed(2, &flag, &a); }},
        {"mac address", [&] { uint8_t mac[6]; return hal.GetMacAddress(0, mac); }},
        {"ip rx attach", [&] { return hal.IpRxAttach(&a); }},
        {"block transfer", [&] { return hal.SetupBlockTransfer(0, 1, 1); }},
        {"block transfer status", [&] { return hal.GetBlockTransferStatus(&mask); }},
        {"block transfer wait", [&] { return hal.WaitBlockTransfer(100); }},
        {"power mode", [&] { return hal.SetPowerMode(1); }},
        {"tx loop source", [&] { return hal.SetTxLoopSource(1, 2); }},
        {"rx loop-back write", [&] { const uint8_t d[4] = {}; return hal.RxLoopbackWrite(d, 4); }},
        {"dma state", [&] { return hal.GetDmaState(&a, &a); }},
        {"rf params", [&] { return hal.SetRfParams(1, 2, 3, 4, 5, 6); }},
        {"usb value", [&] { return hal.SetUsbDriverValue(1); }},
        {"rx fifo fill", [&] { return KVAPI_RESULT(hal.GetRxFifoFill()); }},
    };
    // Each call must be refused by the HAL itself. Handing it to the first sub-device instead
    // would leave a request in the log or give another result.
    for (const auto& [what, call] : calls)
        EXPECT_EQ(call(), KVAPI_E_NOT_SUPPORTED) << what;
    EXPECT_TRUE(card.m_host.Requests().empty());
}

TEST(KvaMultiHal, DescribedCardSharesItsModelAcrossNodes)
{
    // The sub-device's node is described first; the first node links it when it is built.
    KvSim::SimHost host;
    std::string error;
    // Node 1 and node 0 share serial and board number and so form one card. Node 2 also calls
    // itself sub-device 1 but has another serial and board, so it must not be taken for this
    // card's. In portmap each entry is sub-device and 1-based port, in the order of the card's
    // ports.
    ASSERT_TRUE(KvSim::BuildSimHost(host,
                                    "kva 1 type=2178 serial=7 board=0x61 subdvc=1\n"
                                    "kva 0 type=2178 serial=7 board=0x61 portmap=0.2,1.1,1.2\n"
                                    "kva 2 type=2178 serial=8 board=0x62 subdvc=1\n",
                                    &error))
        << error;
    auto second = std::dynamic_pointer_cast<KvSim::SimKvaCard>(host.FindNode("/dev/Kva1"));
    ASSERT_NE(second, nullptr);
    second->SetProperty("CAP_ASI", 0, 1);

    KvaMultiHal hal;
    ASSERT_EQ(hal.AttachSubDevices({0, 1}), KVAPI_OK);
    ASSERT_EQ(hal.PortMap().size(), 3u);
    // The same map with 0-based ports: 0.2 is port 1 of sub-device 0, and 1.1 and 1.2 are ports 0
    // and 1 of sub-device 1.
    const int routes[3][2] = {{0, 1}, {1, 0}, {1, 1}};
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(hal.PortMap()[size_t(p)].m_SubDvcIndex, routes[p][0]) << p;
        EXPECT_EQ(hal.PortMap()[size_t(p)].m_SubDvcPort, routes[p][1]) << p;
    }
    // Card port 1 is sub-device 1's port 0: the first node answers with node 1's value.
    int64_t value = -1;
    ASSERT_EQ(hal.GetPropertyValue("CAP_ASI", PortKey(1), 10, &value), KVAPI_OK);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(hal.GetPropertyValue("CAP_ASI", PortKey(0), 10, &value), KVAPI_OK);
    EXPECT_EQ(value, 0);

    // The map answers only the card's type number.
    std::vector<Kvapi::SubDvcPortMapEntry> map;
    // Asking for another type number is no error; it succeeds with an empty map.
    EXPECT_EQ(hal.GetSubDvcPortMapOfType(2179, &map), KVAPI_OK);
    EXPECT_TRUE(map.empty());

    // Each text breaks one rule: an empty entry in the middle, a sub-device index of 50, an entry
    // without a port, port 0 where ports count from 1, an empty list, and a character left over
    // behind the number.
    for (const char* bad : {"portmap=0.1,,1.1", "portmap=50.1", "portmap=0", "portmap=0.0",
                            "portmap=", "portmap=0.1x"}) {
        KvSim::SimHost other;
        EXPECT_FALSE(KvSim::BuildSimHost(other, std::string("kva 0 ") + bad + "\n", &error))
            << bad;
    }
}

TEST(KvaMultiHal, EachRoutingRuleReachesItsNode)
{
    MultiCard card({0, 1}, kTwoByTwo);
    KvaMultiHal hal;
    ASSERT_EQ(hal.AttachSubDevices(card.Nodes()), KVAPI_OK);
    std::unique_ptr<IKvHal> channel;
    ASSERT_EQ(hal.CreateChannelHal(&channel, 3, 0), KVAPI_OK);  // sub-device 1, port 1
    int a = 0, b = 0, c = 0, d = 0;
    uint8_t bytes[8] = {};
    // A marker for requests without a port word. It cannot be -1 or 0, since both can be real
    // values of that word.
    constexpr int32_t kNoPort = -99;
    // The rows cover the ways a call finds its node: always the first, by a port argument, by the
    // channel's own port, or by the first argument's kind. ExclusiveAccess uses its second
    // argument as a port for kind 3, so 2 leads to node 1, port 0; for kind 1 the channel's own
    // port decides.
    const struct
    {
        const char* what;
        std::function<KVAPI_RESULT()> call;
        uint32_t code;
        int node;
        int32_t port;     // the group request's port word
        size_t portWord;  // after the size header where the request has one
    } cases[] = {
        {"first, whatever the own port", [&] { return channel->GetDriverVersion(&a, &b, &c, &d); },
         KvWire::KvaDriverVersion, 0, kNoPort, 0},
        {"port argument", [&] { return hal.GetRxLoopStatus(3, &bytes[0], &bytes[1]); },
         KvWire::KvaRxGroup, 1, 1, 1},
        {"port argument -1 as port 0", [&] { return hal.DmaQuery(-1, bytes, 5); }, KvWire::KvaDma,
         0, 0, 3},
        {"port argument 2", [&] { return hal.DmaQuery(2, bytes, 5); }, KvWire::KvaDma, 1, 0, 3},
        {"kind 3 takes a port", [&] { return hal.ExclusiveAccess(3, 2); }, KvWire::KvaPort, 1, 0,
         3},
        {"other kinds the own port", [&] { return channel->ExclusiveAccess(1, 0); },
         KvWire::KvaPort, 1, 1, 3},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        card.m_host.ClearRequests();
        ASSERT_EQ(t.call(), KVAPI_OK);
        const auto sent = GroupRequests(card.m_host, t.node, t.code);
        ASSERT_EQ(sent.size(), 1u);
        // With nodes 0 and 1, 1 - node is the other one; it must not have received the request
        // too.
        EXPECT_TRUE(GroupRequests(card.m_host, 1 - t.node, t.code).empty());
        if (t.port != kNoPort) {
            EXPECT_EQ(Word(sent[0], t.portWord), t.port);
        }
    }

    // All: both nodes register; the device's I2C lock is the first sub-device's.
    ASSERT_EQ(hal.RegisterEvents(3), KVAPI_OK);
    EXPECT_TRUE(card.m_cards[0]->m_eventsRegistered);
    EXPECT_TRUE(card.m_cards[1]->m_eventsRegistered);
    // Event registration goes to both nodes, but the lock is taken on one. The holder is checked
    // on each node before the unlock and on the first again after it.
    ASSERT_EQ(hal.I2cLock(100), KVAPI_OK);
    EXPECT_NE(card.m_cards[0]->I2cLockHolder(), nullptr);
    EXPECT_EQ(card.m_cards[1]->I2cLockHolder(), nullptr);
    EXPECT_EQ(hal.I2cUnlock(), KVAPI_OK);
    EXPECT_EQ(card.m_cards[0]->I2cLockHolder(), nullptr);
}
