// The serial-bridge device against pseudo-terminals standing in for its nodes: the scan,
// attach, the commands the worker sends and the status lines it parses. The tests wait for
// lines and values, not for time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Device/KvaNova/KvaNovaUart.h"
#include "KvKvaNovaDevice.h"
#include "sim/SimHost.h"
#include "sim/SimPtyDevice.h"

using namespace Kvapi;
using KvSim::SimPtyDevice;

namespace {

const std::string kLine = "[AGC=12(ADC=1/2,ATTN=3,DAC=4),Temp=41(40)]";

// Polls the getter until it answers the value, for at most two seconds.
template <class Getter>
bool Eventually(Getter get, int want)
{
    for (int waited = 0; waited < 2000; waited += 2) {
        int v = 0;
        if (get(&v) == KVAPI_OK && v == want)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class KvaNovaTest : public ::testing::Test
{
protected:
    void AddNodes(std::initializer_list<int> indices)
    {
        for (int i : indices)
            m_Nodes.push_back(std::make_unique<SimPtyDevice>(m_Host, i));
    }

    KvSim::SimHost m_Host;
    std::vector<std::unique_ptr<SimPtyDevice>> m_Nodes;
};

} // namespace

TEST(KvaNovaParseTest, StatusLinesWholeSplitAndMalformed)
{
    KvaNovaUart uart;
    uart.Feed(kLine.data(), int(kLine.size()));
    EXPECT_EQ(uart.Get(KvaNovaUart::AGC), 12);
    EXPECT_EQ(uart.Get(KvaNovaUart::TEMP), 41);
    EXPECT_EQ(uart.Get(KvaNovaUart::TEMP_DETAIL), 40);

    // Split inside ATTN and followed by a line end: parsed once the ']' is in.
    const std::string next = "[AGC=-5(ADC= 1/2,ATTN=3,DAC=4),Temp=30(31)]\r\n";
    const size_t cut = next.find("TN");
    uart.Feed(next.data(), int(cut));
    EXPECT_EQ(uart.Get(KvaNovaUart::AGC), 12);
    EXPECT_EQ(uart.Pending(), int(cut));
    uart.Feed(next.data() + cut, int(next.size() - cut));
    EXPECT_EQ(uart.Get(KvaNovaUart::AGC), -5);
    EXPECT_EQ(uart.Get(KvaNovaUart::TEMP), 30);

    const char* const unchanged[] = {
        "noise[AGC=1(ADC=1/2,ATTN=3),Temp=2(3)]",           // no DAC field
        "[AGC=99999999999(ADC=1/2,ATTN=3,DAC=4),Temp=2(3)]",  // out of range
        "[AGC=2147483648(ADC=1/2,ATTN=3,DAC=4),Temp=2(3)]",   // one past the int range
        "[AGC=7(ADC=1/2,ATTN=3,DAC=4),Temp=2(-2147483649)]",  // one below it
        "[AGC=7(ADC=1/2,ATTN=3,DAC=4),Temp=2]",              // no detail
    };
    for (const char* line : unchanged) {
        uart.Feed(line, int(std::strlen(line)));
        EXPECT_EQ(uart.Get(KvaNovaUart::AGC), -5) << line;
        EXPECT_EQ(uart.Get(KvaNovaUart::TEMP_DETAIL), 31) << line;
    }

    // An unterminated line of 101 bytes is dropped; of 100 it is kept.
    KvaNovaUart a, b;
    const std::string open101 = "[" + std::string(100, 'x');
    a.Feed(open101.data(), 101);
    EXPECT_EQ(a.Pending(), 0);
    b.Feed(open101.data(), 100);
    EXPECT_EQ(b.Pending(), 100);
    b.Feed("]", 1);
    EXPECT_EQ(b.Pending(), 1);
}

TEST_F(KvaNovaTest, ScanCountsTheNodesThatOpen)
{
    int count = -1;
    EXPECT_EQ(KvKvaNovaDevice::Scan(4, &count, nullptr), KVAPI_E_NO_DEVICE);
    EXPECT_EQ(count, 0);
    AddNodes({2, 7});
    KvaNovaDeviceEntry entries[2];
    EXPECT_EQ(KvKvaNovaDevice::Scan(0, &count, entries), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(KvKvaNovaDevice::Scan(2, &count, entries), KVAPI_OK);
    EXPECT_EQ(entries[0].m_Node, "/dev/KvaNova2");
    EXPECT_EQ(entries[1].m_Node, "/dev/KvaNova7");
    EXPECT_EQ(entries[1].m_Id, -1);

    KvKvaNovaDevice device;
    EXPECT_EQ(device.AttachById(5), KVAPI_E_NOT_FOUND);
    ASSERT_EQ(device.AttachById(-1), KVAPI_OK);
    int64_t id = 0;
    EXPECT_EQ(device.GetId(&id), KVAPI_OK);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(device.AttachById(-1), KVAPI_E_ATTACHED);
    EXPECT_EQ(device.Attach(entries[1]), KVAPI_E_ATTACHED);
    // The first node is the one attached: its status lines arrive.
    m_Nodes[0]->Send(kLine);
    EXPECT_TRUE(Eventually([&](int* v) { return device.GetAgc(v); }, 12));
}

TEST_F(KvaNovaTest, CommandsGoOutInOrderWithTheirFollowUp)
{
    AddNodes({0});
    KvKvaNovaDevice device;
    int value = 0;
    EXPECT_EQ(device.GetAgc(&value), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(device.SetAttnFreq(1), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(device.Detach(), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(device.Attach({-1, "/dev/KvaNova0"}), KVAPI_OK);
    for (auto get : {&KvKvaNovaDevice::GetAgc, &KvKvaNovaDevice::GetTemperature,
                     &KvKvaNovaDevice::GetTempDetail}) {
        ASSERT_EQ((device.*get)(&value), KVAPI_OK);
        EXPECT_EQ(value, -1);
    }

    // A frequency and an output change together: the frequency first, each followed by "g".
    ASSERT_EQ(device.SetAttnOutput(3), KVAPI_OK);
    ASSERT_EQ(device.SetAttnFreq(7), KVAPI_OK);
    SimPtyDevice& node = *m_Nodes[0];
    EXPECT_EQ(node.ReadLine(), "attn_freq 7");
    EXPECT_EQ(node.ReadLine(), "g");
    EXPECT_EQ(node.ReadLine(), "attn_output 3");
    EXPECT_EQ(node.ReadLine(), "g");

    // The same value again sends nothing; of two values in a row only the last goes out
    // (the worker may see the first when the two calls fall into different cycles).
    ASSERT_EQ(device.SetAttnFreq(7), KVAPI_OK);
    ASSERT_EQ(device.SetAttnOutput(-4), KVAPI_OK);
    EXPECT_EQ(node.ReadLine(), "attn_output -4");
    EXPECT_EQ(node.ReadLine(), "g");

    node.Send("\r\n[AGC=9(ADC=1/2,ATTN=3,DAC=4),Tem");
    node.Send("p=41(40)]\r\n");
    EXPECT_TRUE(Eventually([&](int* v) { return device.GetTempDetail(v); }, 40));
    ASSERT_EQ(device.GetAgc(&value), KVAPI_OK);
    EXPECT_EQ(value, 9);
    ASSERT_EQ(device.GetTemperature(&value), KVAPI_OK);
    EXPECT_EQ(value, 41);

    // A silent device does not hold detach up; a new attach starts from -1 again.
    ASSERT_EQ(device.Detach(), KVAPI_OK);
    EXPECT_EQ(device.Detach(), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(device.GetAgc(&value), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(device.Attach({-1, "/dev/KvaNova0"}), KVAPI_OK);
    ASSERT_EQ(device.GetAgc(&value), KVAPI_OK);
    EXPECT_EQ(value, -1);
    ASSERT_EQ(device.SetAttnFreq(7), KVAPI_OK);
    EXPECT_EQ(node.ReadLine(), "attn_freq 7");
}

TEST_F(KvaNovaTest, AttachToAMissingNodeFails)
{
    KvKvaNovaDevice device;
    EXPECT_EQ(device.Attach({-1, "/dev/KvaNova3"}), KVAPI_E_NOT_FOUND);
    EXPECT_FALSE(device.IsAttached());
    EXPECT_EQ(device.Attach({-1, "/dev/KvaNova" + std::string(300, '9')}), KVAPI_E_BUF_TOO_SMALL);
}
