/*
 * Checks reading, writing and deleting VPD items, erasing sections, and access to the raw area,
 * all against a simulated card. The item tests compare exact request bytes, because section and
 * flag bits are altered on the way to the driver. Another test makes sure that bad arguments are
 * caught before anything is sent. Accepted calls pass -1 as the port; the refusal cases show that
 * real ports are rejected.
 */
#include "support/CoreFixture.h"
#include "Proxy/Core/KvProxyCORE_VPD.h"

using namespace Kvapi;
using namespace KvSim;

using KvProxyCORE_VPDTest = CoreFixture;

TEST_F(KvProxyCORE_VPDTest, ReadsItemsAndTheirLength)
{
    m_card.SetVpdItem("SN", SimVpdItem{1, {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'}, 0});
    KvProxyCORE_VPD& vpd = *m_core.GetVpd();

    int size = 0;
    // A null buffer asks only for the length: the request carries 0xFFFF as its last word, and
    // size comes back as 10.
    EXPECT_EQ(vpd.ReadItem(1, "SN", nullptr, &size, -1), KVAPI_OK);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(LastRequest(KvProxyCORE_VPD::IoctlCode),
              std::vector<uint8_t>(Wire().Fb(0, -1, 2).I32(1).I32(2).Text("SN", 16).I32(0).U32(0xFFFF)));

    uint8_t buffer[16] = {};
    size = 4;
    // Ten bytes do not fit in four, so the read fails and size keeps the caller's 4. With room for
    // 16 it drops to the real length, 10.
    EXPECT_EQ(vpd.ReadItem(1, "SN", buffer, &size, -1), KVAPI_E_EEPROM_READ);
    EXPECT_EQ(size, 4);
    size = 16;
    EXPECT_EQ(vpd.ReadItem(7, "SN", buffer, &size, -1), KVAPI_OK);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "1234567890");

    EXPECT_EQ(vpd.ReadItem(2, "SN", buffer, &size, -1), KVAPI_E_NOT_FOUND) << "another section";
    // A driver timeout is reported as the same read error as a short buffer, so a caller cannot
    // tell the two apart by the result.
    m_host.FailNextIoctlStatus(KvWire::DRV_E_TIMEOUT);
    EXPECT_EQ(vpd.ReadItem(1, "SN", buffer, &size, -1), KVAPI_E_EEPROM_READ);
}

TEST_F(KvProxyCORE_VPDTest, WritesWithExchangedFlagBits)
{
    KvProxyCORE_VPD& vpd = *m_core.GetVpd();
    const uint8_t data[] = {0xAB, 0xCD};
    const struct
    {
        int flags;
        int32_t sent;
    } cases[] = {{0, 0}, {1, 2}, {2, 1}, {3, 3}, {4, 0}, {7, 3}};
    // Bits 0 and 1 change places and bit 2 is dropped: 1 becomes 2, 3 stays 3, 7 becomes 3.
    // Section 9 goes out as 1, its low three bits, whereas a read refuses section 8.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(vpd.WriteItem(9, "PN", data, 2, c.flags, -1), KVAPI_OK);
        EXPECT_EQ(LastRequest(KvProxyCORE_VPD::IoctlCode),
                  std::vector<uint8_t>(Wire().Fb(0, -1, 3).I32(1).I32(2).Text("PN", 16).I32(c.sent).I32(2)
                                           .U16(0xCDAB)));
        SimVpdItem item;
        ASSERT_TRUE(m_card.GetVpdItem("PN", &item));
        EXPECT_EQ(item.m_data, std::vector<uint8_t>(data, data + 2));
    }
    EXPECT_EQ(vpd.DeleteItem(1, "PN", 1, -1), KVAPI_OK);
    EXPECT_EQ(LastRequest(KvProxyCORE_VPD::IoctlCode),
              std::vector<uint8_t>(Wire().Fb(0, -1, 4).I32(1).I32(2).Text("PN", 16).I32(2)));
    EXPECT_EQ(vpd.DeleteItem(1, "PN", 0, -1), KVAPI_E_NOT_FOUND);
    // Both arguments are reduced first: 0xF to 7, and 0x5 to 1, whose bit then changes place and
    // arrives as 2.
    EXPECT_EQ(vpd.EraseSections(0xF, 0x5), KVAPI_OK);
    EXPECT_EQ(m_card.LastVpdErase(), std::make_pair(7, 2));
}

TEST_F(KvProxyCORE_VPDTest, RefusesBadArgumentsBeforeSending)
{
    KvProxyCORE_VPD& vpd = *m_core.GetVpd();
    uint8_t buffer[8];
    int size = 8;
    // The keyword field takes 16 bytes with the terminator, so 15 characters are the longest
    // keyword.
    const std::string keyword15(15, 'K');
    const struct
    {
        const char* name;
        // Each call is held back in a function so that it runs after the request log is cleared;
        // the empty log then proves this call sent nothing.
        std::function<KVAPI_RESULT()> call;
        KVAPI_RESULT want;
    } cases[] = {
        {"read, no section", [&] { return vpd.ReadItem(0, "SN", buffer, &size, -1); }, KVAPI_E_INVALID_ARG},
        {"read, section bits beyond 3", [&] { return vpd.ReadItem(8, "SN", buffer, &size, -1); }, KVAPI_E_INVALID_ARG},
        {"read, keyword of 16", [&] { return vpd.ReadItem(1, (keyword15 + "K").c_str(), buffer, &size, -1); },
         KVAPI_E_BUF_TOO_SMALL},
        {"read, a port", [&] { return vpd.ReadItem(1, "SN", buffer, &size, 0); }, KVAPI_E_INVALID_ARG},
        {"write, no section", [&] { return vpd.WriteItem(0, "SN", buffer, 1, 0, -1); }, KVAPI_E_INVALID_ARG},
        {"write, negative length", [&] { return vpd.WriteItem(1, "SN", buffer, -1, 0, -1); }, KVAPI_E_INVALID_ARG},
        {"delete, a port", [&] { return vpd.DeleteItem(1, "SN", 0, 2); }, KVAPI_E_INVALID_ARG},
        {"raw read, a section", [&] { return vpd.ReadRaw(1, buffer, 0, &size, -1); }, KVAPI_E_INVALID_ARG},
        {"raw read, no buffer", [&] { return vpd.ReadRaw(0, nullptr, 0, &size, -1); }, KVAPI_E_INVALID_BUF},
        {"raw write, a port", [&] { return vpd.WriteRaw(0, buffer, 0, 4, 1); }, KVAPI_E_INVALID_ARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_host.ClearRequests();
        EXPECT_EQ(c.call(), c.want);
        EXPECT_TRUE(m_host.Requests().empty());
    }
    EXPECT_EQ(vpd.WriteItem(1, keyword15.c_str(), buffer, 0, 0, -1), KVAPI_OK) << "15 characters fit";
}

TEST_F(KvProxyCORE_VPDTest, RawAreaRoundTrip)
{
    KvProxyCORE_VPD& vpd = *m_core.GetVpd();
    const uint8_t data[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(vpd.WriteRaw(0, data, 100, 5, -1), KVAPI_OK);
    uint8_t back[5] = {};
    int size = 5;
    EXPECT_EQ(vpd.ReadRaw(0, back, 100, &size, -1), KVAPI_OK);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(data, data + 5));
    // Five bytes from offset 100 end at 104, which holds the last one.
    EXPECT_EQ(m_card.VpdRaw()[104], 5);
    size = 8;
    // 510 + 8 = 518 runs past 512, the figure GetProperties is expected to return below.
    EXPECT_EQ(vpd.ReadRaw(0, back, 510, &size, -1), KVAPI_E_INVALID_ARG) << "beyond the area";

    int32_t properties[6] = {};
    EXPECT_EQ(vpd.GetProperties(properties), KVAPI_OK);
    EXPECT_EQ(properties[5], 512);
}
