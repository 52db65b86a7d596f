// Which demodulator channel a port gets from its data types and capabilities, the port
// probe that acquires nothing, the service attribute read without a channel, and a
// layer-3 port attached and read through the public input channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Channel/Base/DemodInpChannel_Bb2.h"
#include "Channel/Demod/DemodInpChannelTrp_Bb2.h"
#include "Channel/L3/DemodInpChannelL3_Bb2.h"
#include "Channel/L3/DemodInpChannelPs_Bb2.h"
#include "Channel/Sdr/DemodInpChannelCid_Bb2.h"
#include "DemodCardFixture.h"
#include "Device/Core/DemodPortProbe.h"
#include "Device/Core/DevicePortLimits.h"
#include "KvDevice.h"
#include "KvInpChannel.h"
#include "KvDemodPars.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Core/KvPcieProxyCORE.h"

using namespace DemodTest;

namespace {

using DemodFactoryTest = DemodCardTest;

// Runs each row on a host and card of its own instead of the fixture's, so that no property of one
// row is left over for the next. The same choice is then checked twice: as the number from
// ChooseDemodDataType and as the class of the channel created.
TEST_F(DemodFactoryTest, DataTypesAndCapabilitiesChooseTheChannel)
{
    // The order of the list does not decide: {3, 2} gives layer 3 although 3, the packet stream,
    // stands first. A leading 0 sets the list aside, so {0, 2} with TRPMODE gives kDemodDataTrp
    // and not layer 3. Without a list L3MODE goes before RX_IQ, and RX_IQ before TRPMODE.
    const struct {
        const char* name;
        std::vector<int> types;
        std::vector<std::string> caps;
        int chosen;
    } cases[] = {
        {"layer 3 searched first", {3, 2}, {}, kDemodDataL3},
        {"anywhere in the list", {5, 6, 1}, {}, kDemodDataIq},
        {"leading 0: the capabilities decide", {0, 2}, {"TRPMODE"}, kDemodDataTrp},
        {"no list: L3MODE", {}, {"L3MODE", "RX_IQ"}, kDemodDataL3},
        {"no list: RX_IQ", {}, {"RX_IQ", "TRPMODE"}, kDemodDataIq},
        {"packet stream", {3}, {}, kDemodDataPs},
        {"I/Q with carrier ID", {1}, {"RX_CID"}, kDemodDataIq},
        {"nothing that fits", {5, 4}, {}, 0},
        {"no list, no capability", {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KvSim::SimHost host;
        KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(host, 0);
        card.SetProperty("CAP_DEMOD", 0, 1);
        for (const std::string& cap : c.caps)
            card.SetProperty("CAP_" + cap, 0, 1);
        // With no types this loop writes nothing, which makes the "no list" rows.
        for (size_t i = 0; i < c.types.size(); i++)
            card.SetProperty("PORT_DATATYPE#" + std::to_string(i), 0, c.types[i]);
        int count = 0, typeCounter = 0;
        Device* device = nullptr;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &device, -1, -1, -1, 0, &typeCounter,
                                     int64_t(kDemodSerial), false),
                  KVAPI_OK);
        EXPECT_EQ(ChooseDemodDataType(device, 0), c.chosen);
        std::unique_ptr<DemodInpChannel_Bb2> channel(CreateDemodInpChannel_Bb2(device, 0));
        // The variant of the data type; the carrier-ID one for an I/Q port with RX_CID.
        DemodInpChannel_Bb2* ch = channel.get();
        // RX_CID alone does not select a data type here; it only picks the variant once I/Q is
        // chosen.
        const bool cid = std::find(c.caps.begin(), c.caps.end(), "RX_CID") != c.caps.end();
        // In the rows with no fitting type ch is null. A dynamic_cast of null is null, so these
        // comparisons then hold as false against false.
        EXPECT_EQ(dynamic_cast<DemodInpChannelL3_Bb2*>(ch) != nullptr, c.chosen == kDemodDataL3);
        EXPECT_EQ(dynamic_cast<DemodInpChannelTrp_Bb2*>(ch) != nullptr, c.chosen == kDemodDataTrp);
        EXPECT_EQ(dynamic_cast<DemodInpChannelPs_Bb2*>(ch) != nullptr, c.chosen == kDemodDataPs);
        // Also true in the RX_CID row, so the carrier-ID channel has to remain a subclass of the
        // I/Q channel.
        EXPECT_EQ(dynamic_cast<DemodInpChannelIq_Bb2*>(ch) != nullptr, c.chosen == kDemodDataIq);
        EXPECT_EQ(dynamic_cast<DemodInpChannelCid_Bb2*>(ch) != nullptr, c.chosen == kDemodDataIq && cid);
        if (c.chosen == 0) {
            EXPECT_EQ(channel, nullptr);
            EXPECT_EQ(ProbeDemodPort_Bb2(device, 0), KVAPI_E_NO_SUCH_INPUT);
        }
        // Ports outside the device and a null device give a null channel or an empty list, not a
        // crash.
        EXPECT_EQ(CreateDemodInpChannel_Bb2(device, 1 + device->PortCount()), nullptr);
        EXPECT_EQ(CreateDemodInpChannel_Bb2(nullptr, 0), nullptr);
        EXPECT_TRUE(GetDefaultDemodDataTypes(device, -1).empty());
        device->Release();
    }
}

// Holds the port's DMA function through a second proxy, checks that the probe and an attach both
// report it in use, then releases it and checks that the earlier probes left nothing taken.
TEST_F(DemodFactoryTest, ProbeTellsWhetherTheDmaFunctionIsFreeAndTakesNothing)
{
    MakeL3Card();
    EXPECT_EQ(ProbeDemodPort_Bb2(nullptr, 0), KVAPI_E_INVALID_ARG);
    // Ports count from 0 at this level, so PortCount() is the first invalid one.
    EXPECT_EQ(ProbeDemodPort_Bb2(m_device, m_device->PortCount()), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(ProbeDemodPort_Bb2(m_device, 0), KVAPI_OK);
    EXPECT_EQ(m_device->ProbePortAccess(0), KVAPI_OK);
    {
        // Another process holds the port's DMA function.
        KvPcieProxyCORE other;
        // A proxy separate from m_device, so its claim competes with the device's own.
        ASSERT_EQ(other.Open(0, true), KVAPI_OK);
        KvAf dma;
        ASSERT_EQ(dma.InitUnnamed(7, &other, 0), KVAPI_OK);
        // Mode 1 takes the function and mode 2, at the end of this block, gives it back.
        ASSERT_EQ(dma.ExclusiveAccess(1), KVAPI_OK);
        EXPECT_EQ(ProbeDemodPort_Bb2(m_device, 0), KVAPI_E_IN_USE);
        // Creating a channel needs no hardware access, so it succeeds even now; only Attach meets
        // the conflict, and it must leave the channel detached.
        std::unique_ptr<DemodInpChannel_Bb2> refused(CreateDemodInpChannel_Bb2(m_device, 0));
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->Attach(m_device, true), KVAPI_E_IN_USE);
        EXPECT_FALSE(refused->IsAttached());
        EXPECT_EQ(dma.ExclusiveAccess(2), KVAPI_OK);
    }
    // The probes took nothing: the channel attaches.
    std::unique_ptr<DemodInpChannel_Bb2> channel(CreateDemodInpChannel_Bb2(m_device, 0));
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->Attach(m_device, true), KVAPI_OK);
    channel->Detach();
    // Detach has returned the DMA function, otherwise this probe would report it in use.
    EXPECT_EQ(ProbeDemodPort_Bb2(m_device, 0), KVAPI_OK);
    // A port without the DMA function cannot be probed.
    EXPECT_EQ(ProbeAf(m_device, 0, 30), KVAPI_E_NOT_FOUND);
}

// Reads attributes straight from the service for a port with no channel attached, by the free
// function and by the device's own GetAttribute.
TEST_F(DemodFactoryTest, AttributeQueryWithoutAChannel)
{
    MakeL3Card();
    int value = 0;
    EXPECT_EQ(QueryDemodSvcForPort(m_device, 0, 5, &value), KVAPI_OK);
    EXPECT_EQ(value, 950);
    EXPECT_EQ(m_device->GetAttribute(0, 4, &value), KVAPI_OK);
    EXPECT_EQ(value, 2150);
    EXPECT_EQ(QueryDemodSvcForPort(nullptr, 0, 5, &value), KVAPI_E_INVALID_ARG);
    // From here on the service refuses the session, so the query has to report a failure even
    // though the same call worked above.
    m_service.SetSessionResults(int32_t(KVAPI_E_IN_USE), 0);
    EXPECT_NE(QueryDemodSvcForPort(m_device, 0, 5, &value), KVAPI_OK);
}

// Checks the public attribute call from both ends: the value returned, and the exact requests the
// service received for it.
TEST_F(DemodFactoryTest, PublicAttributeOfADemodulatorPortAsksTheServiceOnce)
{
    MakeL3Card();
    // A value set only in this test, so the answer must come from the service and not from a
    // constant in the library.
    m_service.Update([](KvSim::DemodServiceStandIn::Receiver& rx) { rx.attributes[12] = 345; });
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(int64_t(kDemodSerial)), KVAPI_OK);
    // Requests are counted from here, so whatever the attach above sent is left out.
    const size_t before = m_service.Requests().size();
    int value = 0;
    ASSERT_EQ(device.GetAttribute(1, 12, value), KVAPI_OK);
    EXPECT_EQ(value, 345);
    // A client of its own, attached to port 1, asked once and closed again.
    const std::vector<KvSim::DemodServiceStandIn::Request> all = m_service.Requests();
    std::vector<int32_t> commands;
    for (size_t i = before; i < all.size(); ++i)
        commands.push_back(all[i].Command());
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 55), 1) << "one attribute request";
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 2), 1) << "its session closed";
    // Guards back(), which must not be called on an empty vector.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), -1) << "ends with the closing word";
    // The client has detached, so its port's state is gone: read the request itself.
    std::wstring asked;
    for (size_t i = before; i < all.size(); ++i) {
        if (all[i].Command() != 55)
            continue;
        // Skips the first 4 bytes, then takes each 4-byte unit as one character. A 12-byte body
        // gives two, from offsets 4 and 8; an incomplete unit at the end is ignored.
        for (size_t at = 4; at + 4 <= all[i].body.size(); at += 4) {
            uint32_t unit = 0;
            // Copied with memcpy because the body is a byte buffer with no promise of alignment.
            std::memcpy(&unit, all[i].body.data() + at, 4);
            asked.push_back(static_cast<wchar_t>(unit));
        }
    }
    EXPECT_NE(asked.find(L"<Port>1</Port>"), std::wstring::npos) << "the 1-based port";
    EXPECT_NE(asked.find(L"<AttributeId>12</AttributeId>"), std::wstring::npos);

    // An identifier the service does not know is its failure; no port 0 on the device.
    EXPECT_NE(device.GetAttribute(1, 13, value), KVAPI_OK);
    // Public ports count from 1, so 0 is refused as a port, unlike the unknown identifier above.
    EXPECT_EQ(device.GetAttribute(0, 12, value), KVAPI_E_NO_SUCH_PORT);
}

// Walks the public API in the order a client needs: attach the device, attach the channel, set the
// parameters, start reception, detach. Public port 1 is port 0 of the card.
TEST_F(DemodFactoryTest, PublicInputChannelAttachesAndReadsALayer3Port)
{
    MakeL3Card();
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(int64_t(kDemodSerial)), KVAPI_OK);
    KvInpChannel channel;
    ASSERT_EQ(channel.Attach(&device, 1, true), KVAPI_OK);
    KvInpChannel second;
    KvDemodPars pars;
    ASSERT_EQ(pars.SetModType(0), KVAPI_OK);
    // Has to come before SetRxControl(1), as reception does not start without current parameters.
    EXPECT_EQ(channel.SetDemodControl(&pars), KVAPI_OK);
    EXPECT_EQ(channel.SetTunerFrequency(int64_t(1100) * 1000000, -1), KVAPI_OK);
    // Read from the service's own state, which shows the frequency in Hz arrived unchanged.
    EXPECT_EQ(m_service.State().tunerHz, int64_t(1100) * 1000000);
    int max = 0;
    EXPECT_EQ(channel.GetMaxFifoSize(max), KVAPI_OK);
    // One 4-byte word less than 8 MiB, that is 8388604.
    EXPECT_EQ(max, 8 * 1024 * 1024 - 4);
    EXPECT_EQ(channel.SetRxControl(1), KVAPI_OK);
    int control = 0;
    EXPECT_EQ(channel.GetRxControl(control), KVAPI_OK);
    EXPECT_EQ(control, 1);
    EXPECT_EQ(channel.Detach(0), KVAPI_OK);
    // Succeeds only because the first channel's Detach released the exclusive port.
    EXPECT_EQ(second.Attach(&device, 1, true), KVAPI_OK);
    EXPECT_EQ(second.Detach(0), KVAPI_OK);
    EXPECT_EQ(device.Detach(), KVAPI_OK);
}

} // namespace
