// A device object on the test HAL, and the property table of a classic card with 4 ports
// (or more, for the multi-link and multi-device cases).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "Caps/CapabilityTable.h"
#include "support/TestDevice.h"
#include "support/TestKvaHal.h"

/// "CAP_" and the table's name of the capability.
inline std::string CapProperty(int index)
{
    return std::string("CAP_") + Kvapi::GetCapabilityNameMap().Row(index).m_Name;
}

inline Kvapi::KvCaps Caps(std::initializer_list<int> indices)
{
    Kvapi::KvCaps c;
    for (int i : indices)
        c = Kvapi::KvCaps::Or(c, Kvapi::KvCaps::FromIndex(i));
    return c;
}

class HalDeviceTest : public ::testing::Test
{
protected:
    ~HalDeviceTest() override
    {
        if (m_Device != nullptr)
            m_Device->Release();
    }

    TestBoard& Board() { return *m_Board; }

    static void SetCaps(TestBoard& board, int port, std::initializer_list<int> indices)
    {
        for (int i : indices)
            board.SetProp(CapProperty(i), port, 1);
    }
    void SetCaps(int port, std::initializer_list<int> indices) { SetCaps(*m_Board, port, indices); }

    /// A 4-port card (or ports): an output with sub-ports 1 to 3 on a 12G link; a port
    /// whose only capability property is one that is implied, and data type #2 = 5; a
    /// bidirectional genlock reference port; an IP port.
    static void FourPorts(TestBoard& b, int ports = 4)
    {
        b.SetProp("PORT_COUNT", -1, ports);
        b.SetProp("REF_CLK_FREQ", -1, 27000000);
        SetCaps(b, 0, {Kvapi::CAP_OUTPUT, Kvapi::CAP_DBLBUF, Kvapi::CAP_SDI, Kvapi::CAP_12GSDI,
                       Kvapi::CAP_2160P50});
        b.m_Tables[{"SUB_PORT_MAP", 0}] = {{{0, 0, 1, 0}}, {{0, 0, 2, 0}}, {{0, 0, 3, 0}}};
        SetCaps(b, 1, {Kvapi::CAP_DBLBUF});
        b.SetProp("PORT_DATATYPE#2", 1, 5);
        SetCaps(b, 2, {Kvapi::CAP_INPUT, Kvapi::CAP_OUTPUT, Kvapi::CAP_GENREF});
        b.SetProp("PORT_DATATYPE#0", 2, 1);
        b.SetProp("PORT_DATATYPE#3", 2, 7);
        SetCaps(b, 3, {Kvapi::CAP_IP});
    }
    void FourPorts(int ports = 4) { FourPorts(*m_Board, ports); }

    void SetIo(int port1, int group, int value, int subValue = -1)
    {
        m_Board->m_IoConfig[{port1, group}] = Kvapi::IoConfigRecord{port1, group, value,
                                                                    subValue, -1, -1};
    }

    /// Builds the port model; a test that needs it fails here when it cannot be built.
    void Init() { ASSERT_EQ(m_Device->InitPorts(), KVAPI_OK); }

    std::shared_ptr<TestBoard> m_Board = std::make_shared<TestBoard>();
    TestKvaHal* m_Hal = new TestKvaHal(m_Board);
    TestDevice* m_Device = new TestDevice(m_Hal);
};
