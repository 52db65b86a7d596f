// What each family's HAL lacks: the operation answers its refusal and sends the driver
// nothing, whether the family refuses it itself or leaves it to the base.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Device/Hal/IKvHal.h"
#include "Device/Kva/KvaHal.h"
#include "Device/Kva/KvaMultiHal.h"
#include "Device/Kvu/KvuHal.h"
#include "Device/Nic/NicHal.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "sim/SimUsbDevice.h"

namespace {

using Kvapi::IKvHal;

enum class Family { Kva, KvaMulti, Kvu, Nic };

const char* FamilyName(Family f)
{
    switch (f) {
    case Family::Kva:
        return "Kva";
    case Family::KvaMulti:
        return "KvaMulti";
    case Family::Kvu:
        return "Kvu";
    case Family::Nic:
        return "Nic";
    }
    return "?";
}

// One HAL of each family, attached where the family has a simulated driver: a classic card
// on node 0, a card of two sub-devices on nodes 1 and 2 (two ports each), a USB device.
class HalRefusalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto& classic = KvSim::SimKvaCard::AddTo(m_host, 0);
        auto& first = KvSim::SimKvaCard::AddTo(m_host, 1);
        auto& second = KvSim::SimKvaCard::AddTo(m_host, 2);
        // Located register blocks, so that a sub-device would serve what the card forwards.
        const std::pair<const char*, int> blocks[] = {
            {"REGISTERS_TX", 0x100},  {"REGISTERS_RX", 0x200},  {"REGISTERS_DMA", 0x300},
            {"REGISTERS_SPI", 0x400}, {"REGISTERS_MOD", 0x500}, {"REGISTERS_RF", 0x600}};
        for (KvSim::SimKvaCard* card : {&classic, &first, &second})
            for (const auto& [name, offset] : blocks)
                card->SetProperty(name, 0, offset);
        first.SetInfo32(16, 2172);
        second.SetInfo32(16, 2172);
        second.SetInfo32(20, 1);
        first.SetTableProperty("SUBDVC_PORT_MAP", 0, {{1, 0, 1, 0}, {2, 0, 2, 0}});
        first.SetTableProperty("SUBDVC_PORT_MAP", 1, {{3, 0, 1, 0}, {4, 0, 2, 0}});
        first.LinkSubDevice(1, std::dynamic_pointer_cast<KvSim::SimKvaCard>(
                                   m_host.FindNode(KvSim::SimKvaCard::NodePath(2))));
        KvSim::SimUsbConfig usb;
        usb.m_typeNumber = 685;
        usb.m_usbDeviceId = 0x0200 + 685 % 256;
        KvSim::SimUsbDevice::AddTo(m_host, 0, usb);

        ASSERT_EQ(m_kva.AttachDevice(0, -1, 0), KVAPI_OK);
        ASSERT_EQ(m_multi.AttachSubDevices({1, 2}), KVAPI_OK);
        ASSERT_EQ(m_kvu.AttachDevice(0, -1, 0), KVAPI_OK);
        m_kvaPort = ChannelOf(m_kva);
        m_multiPort = ChannelOf(m_multi);
        ASSERT_TRUE(m_kvaPort && m_multiPort);
    }

    // The HAL of the first port: the classic blocks are located on a port's HAL only.
    static std::unique_ptr<IKvHal> ChannelOf(IKvHal& device)
    {
        std::unique_ptr<IKvHal> hal;
        EXPECT_EQ(device.CreateChannelHal(&hal, 0, 0), KVAPI_OK);
        return hal;
    }

    IKvHal& Hal(Family f)
    {
        switch (f) {
        case Family::Kva:
            return *m_kvaPort;
        case Family::KvaMulti:
            return *m_multiPort;
        case Family::Kvu:
            return m_kvu;
        case Family::Nic:
            break;
        }
        return m_nic;
    }

    KvSim::SimHost m_host;
    Kvapi::KvaHal m_kva;
    Kvapi::KvaMultiHal m_multi;
    Kvapi::KvuHal m_kvu;
    Kvapi::NicHal m_nic;  // no adapter: what it lacks needs none
    std::unique_ptr<IKvHal> m_kvaPort;
    std::unique_ptr<IKvHal> m_multiPort;
};

struct Operation
{
    const char* name;
    std::function<KVAPI_RESULT(IKvHal&)> call;
};

const Operation kSpiLatch{"SpiLatch", [](IKvHal& h) { return h.SpiLatch(); }};
const Operation kSetAdcCtrlBit0{"SetAdcCtrlBit0", [](IKvHal& h) { return h.SetAdcCtrlBit0(1); }};
const Operation kIpRxAttach{"IpRxAttach", [](IKvHal& h) {
                                int channel = -1;
                                return h.IpRxAttach(&channel);
                            }};
const Operation kStartBlockTransfer{"StartBlockTransfer",
                                    [](IKvHal& h) { return h.StartBlockTransfer(); }};
const Operation kSetPowerMode{"SetPowerMode", [](IKvHal& h) { return h.SetPowerMode(1); }};
const Operation kSetUsbDriverValue{"SetUsbDriverValue",
                                   [](IKvHal& h) { return h.SetUsbDriverValue(1); }};
const Operation kGetFanSpeed{"GetFanSpeed", [](IKvHal& h) {
                                 int rpm = 0;
                                 return h.GetFanSpeed(0, &rpm);
                             }};
const Operation kGetModReg32Bit0{"GetModReg32Bit0", [](IKvHal& h) {
                                     int value = 0;
                                     return h.GetModReg32Bit0(&value);
                                 }};
const Operation kSetModReg32Bit0{"SetModReg32Bit0",
                                 [](IKvHal& h) { return h.SetModReg32Bit0(1); }};
const Operation kGetRfLock{"GetRfLock", [](IKvHal& h) {
                               uint8_t locked = 0;
                               return h.GetRfLock(&locked);
                           }};
const Operation kGetGpsMode{"GetGpsMode", [](IKvHal& h) {
                                int mode = 0;
                                return h.GetGpsMode(&mode);
                            }};
const Operation kRfChipRead{"RfChipRead", [](IKvHal& h) {
                                uint8_t value = 0;
                                return h.RfChipRead(0, &value);
                            }};
const Operation kGetRxFifoFill{"GetRxFifoFill",
                               [](IKvHal& h) { return KVAPI_RESULT(h.GetRxFifoFill()); }};

TEST_F(HalRefusalTest, WhatAFamilyLacksIsRefusedWithoutReachingTheDriver)
{
    constexpr KVAPI_RESULT kNo = KVAPI_E_NOT_SUPPORTED;
    const struct
    {
        const Operation& op;
        Family family;
        KVAPI_RESULT want;
    } cases[] = {
        // The base's refusals, which a card of sub-devices keeps rather than forwarding.
        {kSpiLatch, Family::KvaMulti, kNo},
        {kSpiLatch, Family::Kvu, kNo},
        {kSpiLatch, Family::Nic, kNo},
        {kSetAdcCtrlBit0, Family::KvaMulti, kNo},
        {kSetAdcCtrlBit0, Family::Kvu, kNo},
        {kIpRxAttach, Family::KvaMulti, kNo},
        {kIpRxAttach, Family::Kvu, kNo},
        {kIpRxAttach, Family::Nic, kNo},
        {kStartBlockTransfer, Family::KvaMulti, kNo},
        {kStartBlockTransfer, Family::Kvu, kNo},
        {kSetPowerMode, Family::KvaMulti, kNo},
        {kSetPowerMode, Family::Nic, kNo},
        {kGetRxFifoFill, Family::KvaMulti, kNo},
        {kGetRxFifoFill, Family::Kvu, kNo},
        {kSetUsbDriverValue, Family::Kva, kNo},
        {kSetUsbDriverValue, Family::KvaMulti, kNo},
        {kSetUsbDriverValue, Family::Nic, kNo},
        {kGetFanSpeed, Family::Kvu, kNo},
        {kGetFanSpeed, Family::Nic, kNo},
        {kGetRfLock, Family::Kva, kNo},
        {kGetRfLock, Family::KvaMulti, kNo},
        {kGetRfLock, Family::Kvu, kNo},
        {kGetRfLock, Family::Nic, kNo},
        // Refused by the family although the base could build them from registers.
        {kGetModReg32Bit0, Family::KvaMulti, kNo},
        {kSetModReg32Bit0, Family::KvaMulti, kNo},
        {kGetModReg32Bit0, Family::Nic, kNo},
        {kGetGpsMode, Family::Kvu, kNo},
        {kRfChipRead, Family::Kvu, kNo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op.name) + " on " + FamilyName(c.family));
        m_host.ClearRequests();
        EXPECT_EQ(c.op.call(Hal(c.family)), c.want);
        EXPECT_TRUE(m_host.Requests().empty());
    }
}

// Where a family has one of those operations it serves it, so the answers above are the
// families' refusals and not those of HALs that could not work; the driver calls show that
// the host records what reaches it.
TEST_F(HalRefusalTest, WhatAFamilyHasItServes)
{
    const struct
    {
        const Operation& op;
        Family family;
        bool driverCall;  // false: through the mapped registers
    } cases[] = {
        {kSpiLatch, Family::Kva, false},
        {kGetModReg32Bit0, Family::Kva, false},
        {kSetPowerMode, Family::Kva, true},
        {kIpRxAttach, Family::Kva, true},
        {kSetUsbDriverValue, Family::Kvu, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op.name) + " on " + FamilyName(c.family));
        m_host.ClearRequests();
        EXPECT_EQ(c.op.call(Hal(c.family)), KVAPI_OK);
        EXPECT_EQ(!m_host.Requests().empty(), c.driverCall);
    }
}

} // namespace
