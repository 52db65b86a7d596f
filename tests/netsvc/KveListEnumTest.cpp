// The shared device list of the stand-in service read through the enumerator.
#include <sys/shm.h>

#include "Device/Hal/KveSvcClient.h"
#include "NetDevSvcFixture.h"
#include "Network/KveListEnum.h"
#include "Xp/Wire/KveSvcWire.h"

namespace KvSim::Test {
namespace {

using KvapiService::KveListEnum;

std::vector<Kvapi::KveDeviceInfo> ListDevices(size_t count)
{
    std::vector<Kvapi::KveDeviceInfo> out(count);
    for (size_t i = 0; i < count; i++) {
        // Starts just above the 32-bit range, so a serial cut to 32 bits would not match.
        out[i].m_Serial = 0x100000000LL + static_cast<int64_t>(i);
        out[i].m_TypeNumber = 2100 + static_cast<int32_t>(i % 7);
        out[i].m_FirmwareVersion = static_cast<int32_t>(i);
        // The index is spread over the last two bytes, which keeps addresses distinct beyond 256
        // entries: 300 becomes 1 and 44.
        const uint8_t ip[4] = {10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        std::memcpy(out[i].m_Ip, ip, 4);
        out[i].m_Mac[0] = 0x00;
        out[i].m_Mac[5] = static_cast<uint8_t>(i);
        out[i].m_OpMode = 1;
        out[i].m_Port = 8000;
    }
    return out;
}

bool SameInfo(const Kvapi::KveDeviceInfo& a, const Kvapi::KveDeviceInfo& b)
{
    // Compares whole records byte by byte, including any padding.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Processes attached to the stand-in's list block.
int ListAttachments(const std::string& key)
{
    // Without IPC_CREAT this only looks up an existing block, so asking for the count cannot
    // create one.
    const int id = shmget(std::stoi(key), 0, 0);
    shmid_ds info{};
    if (id < 0 || shmctl(id, IPC_STAT, &info) != 0)
        return -1;
    return static_cast<int>(info.shm_nattch);
}

class KveListEnumTest : public NetDevSvcTest
{
protected:
    std::vector<Kvapi::KveDeviceInfo> ReadAll(KveListEnum& list)
    {
        std::vector<Kvapi::KveDeviceInfo> out;
        Kvapi::KveDeviceInfo info;
        // The limit ends the loop even if Next never returns false. It is twice the block's
        // capacity, so reading too many entries still shows in the size.
        while (out.size() < 2 * KvWire::KveListMaxEntries && list.Next(&info))
            out.push_back(info);
        return out;
    }
};

TEST_F(KveListEnumTest, ReadsTheEntriesInOrderAndRewinds)
{
    StartService();
    const auto devices = ListDevices(3);
    m_service.SetDevices(devices);
    KveListEnum list;
    ASSERT_TRUE(list.Open(false));
    EXPECT_FALSE(list.Open(false));  // already open: stays open
    EXPECT_TRUE(list.IsOpen());
    auto read = ReadAll(list);
    ASSERT_EQ(read.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_TRUE(SameInfo(read[i], devices[i])) << i;
    list.Rewind();
    Kvapi::KveDeviceInfo first;
    ASSERT_TRUE(list.Next(&first));
    EXPECT_TRUE(SameInfo(first, devices[0]));
    list.Close();
    // After Close, Next reports the end instead of reading a block that is no longer attached.
    EXPECT_FALSE(list.Next(&first));
}

TEST_F(KveListEnumTest, EmptyListOpensAndEndsAtOnce)
{
    StartService();
    KveListEnum list;
    ASSERT_TRUE(list.Open(false));
    Kvapi::KveDeviceInfo info;
    EXPECT_FALSE(list.Next(&info));
}

TEST_F(KveListEnumTest, OpenFailsWithoutServiceOrListAndKeepsNothing)
{
    {
        KveListEnum list;
        EXPECT_FALSE(list.Open(false));
    }
    StartService();
    // The enumerator accepts version 1, set again further down, and refuses this one.
    m_service.SetListVersion(2);
    KveListEnum list;
    EXPECT_FALSE(list.Open(false));
    EXPECT_FALSE(list.IsOpen());
    EXPECT_EQ(ListAttachments(m_service.ListShmName()), 1);  // the service's own
    WaitForRequests(3);
    EXPECT_EQ(m_service.Requests().back().body, std::vector<uint8_t>(4, 0xFF));

    // A refresh the service fails.
    m_service.SetListVersion(1);
    m_service.SetResult(KvWire::KveSvcRefreshDeviceList, KVAPI_E_INTERNAL);
    EXPECT_FALSE(list.Open(true));
    EXPECT_TRUE(list.Open(false));
    // The service and the open enumerator make two; a third would mean that the failed refresh had
    // left its attachment behind.
    EXPECT_EQ(ListAttachments(m_service.ListShmName()), 2);
}

TEST_F(KveListEnumTest, RefreshIsAskedForOnlyWithTheFlag)
{
    StartService();
    KveListEnum list;
    ASSERT_TRUE(list.Open(false));
    list.Close();
    ASSERT_TRUE(list.Open(true));
    const auto commands = m_service.Commands();
    // Two opens but one refresh: the first open, without the flag, reads the list as it stands.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), KvWire::KveSvcRefreshDeviceList), 1);
}

TEST_F(KveListEnumTest, AHeldLockEndsTheReading)
{
    StartService();
    m_service.SetDevices(ListDevices(2));
    KveListEnum list;
    // Bounds the wait for the lock, which is held on purpose below.
    list.SetLockTimeout(100);
    ASSERT_TRUE(list.Open(false));
    ASSERT_TRUE(m_service.LockList());
    Kvapi::KveDeviceInfo info;
    EXPECT_FALSE(list.Next(&info));
    EXPECT_FALSE(list.IsSequenceAbove(0));
    m_service.UnlockList();
    EXPECT_TRUE(list.Next(&info));
    // The first entry is still next, so the read that timed out did not advance the position.
    EXPECT_EQ(info.m_Serial, 0x100000000LL);
}

TEST_F(KveListEnumTest, ACountAboveTheBlockIsClamped)
{
    StartService();
    const auto devices = ListDevices(KvWire::KveListMaxEntries);
    m_service.SetDevices(devices);
    // Overwrites only the count, after the block has been filled to capacity. A reader that
    // believed it would run past the last entry.
    m_service.SetListCount(100000);
    KveListEnum list;
    ASSERT_TRUE(list.Open(false));
    const auto read = ReadAll(list);
    ASSERT_EQ(read.size(), devices.size());
    EXPECT_TRUE(SameInfo(read.back(), devices.back()));
}

} // namespace
} // namespace KvSim::Test
