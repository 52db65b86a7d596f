/*
 * Tests requests that wait until a device node is readable, run against a simulated PCIe card. The
 * event proxy fills in a record, StartAsyncIoCtl accepts it, and then it is waited for or
 * cancelled; waiting for a record that was not started fails. The simulated host lists the
 * requests it received, which tells the tests whether a wait really sent its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "Proxy/Core/KvProxyCORE_EVENT.h"
#include "Xp/Wire/Ioctl.h"
#include "Xp/Driver/XpAsyncIoCtlLinux.h"
#include "Xp/Driver/XpDriverLinux.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

constexpr uint32_t kEventCode = KvWire::FbEventCode;

class XpAsyncIoCtlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_driver.OpenByIndex(0, true, 1, 0, nullptr), KVAPI_OK);
    }

    // Event-wait records as the CORE's event proxy prepares them.
    std::unique_ptr<XpAsyncIoCtlLinux> PreparedWait(XpDriverLinux& driver, int eventMask)
    {
        KvProxyCORE_EVENT events(&driver, "", -1, 0);
        // The checks here are EXPECT because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one. The proxy ends with this function, while
        // the record and the driver live on in the caller.
        EXPECT_EQ(events.Subscribe(eventMask), KVAPI_OK);
        auto record = std::make_unique<XpAsyncIoCtlLinux>();
        EXPECT_EQ(events.PrepareEventWait(record.get()), KVAPI_OK);
        EXPECT_EQ(driver.StartAsyncIoCtl(record.get()), KVAPI_OK);
        return record;
    }

    size_t EventWaitsSent() const
    {
        size_t n = 0;
        // The size test must precede the access to m_in[8], which a shorter input does not have.
        // Each match adds one to the count.
        for (const SimRequest& r : m_host.Requests())
            n += r.m_code == kEventCode && r.m_in.size() >= 12 && r.m_in[8] == 0;
        return n;
    }

    // The host is declared first because the card is created in it. Members are destroyed in
    // reverse order, so the driver goes before the host.
    SimHost m_host;
    SimPcieCard& m_card = SimPcieCard::AddTo(m_host, 0);
    XpDriverLinux m_driver{"/dev/KvPcie"};
};

} // namespace

TEST_F(XpAsyncIoCtlTest, WaitPerformsTheRequestOnceTheNodeIsReadable)
{
    auto record = PreparedWait(m_driver, -1);
    // The delay gives the wait time to begin before there is anything to read.
    std::thread poster([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        m_card.PostEvent(4, 0, 5);
    });
    EXPECT_EQ(m_driver.WaitAsyncIoCtl(record.get()), KVAPI_OK);
    poster.join();
    EXPECT_EQ(record->m_status, 0);

    int type = 0, value = 0, value2 = 0;
    EXPECT_EQ(KvProxyCORE_EVENT::DecodeEvent(record.get(), &type, &value, &value2), KVAPI_OK);
    // The posted kind 4 comes back as the bit 1 << 4 = 16, the second number comes back one
    // higher, and the third unchanged.
    EXPECT_EQ(type, 16);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(value2, 5);
    EXPECT_EQ(EventWaitsSent(), 1u);
}

TEST_F(XpAsyncIoCtlTest, WaitAnyReportsTheRecordThatCompleted)
{
    // The second driver has an open file of its own, so each record gets its own event mask. One
    // call on m_driver still waits for both.
    XpDriverLinux other("/dev/KvPcie");
    ASSERT_EQ(other.OpenByIndex(0, true, 1, 0, nullptr), KVAPI_OK);
    auto first = PreparedWait(m_driver, 4);   // power events only
    auto second = PreparedWait(other, 16);    // the event of kind 4 only
    m_card.PostEvent(4, 2, 9);

    // Starts at a value that is neither a valid index nor the -1 of a cancelled wait.
    int index = -2;
    EXPECT_EQ(m_driver.WaitAsyncIoCtls({first.get(), second.get()}, &index), KVAPI_OK);
    EXPECT_EQ(index, 1);
    int type = 0, value = 0, value2 = 0;
    EXPECT_EQ(KvProxyCORE_EVENT::DecodeEvent(second.get(), &type, &value, &value2), KVAPI_OK);
    EXPECT_EQ(type, 16);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(value2, 9);
}

TEST_F(XpAsyncIoCtlTest, CancelEndsTheWaitWithoutTheRequest)
{
    auto record = PreparedWait(m_driver, -1);
    KVAPI_RESULT result = KVAPI_OK;
    // The waiter writes result and the test reads it only after join, so no lock is needed.
    std::thread waiter([&] { result = m_driver.WaitAsyncIoCtl(record.get()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_driver.CancelAsyncIoCtl(record.get()), KVAPI_OK);
    waiter.join();  // within one poll step
    EXPECT_EQ(result, KVAPI_E_CANCELLED);
    // Cancelling ended the wait before the event request went to the driver.
    EXPECT_EQ(EventWaitsSent(), 0u);

    // A record cancelled before the wait never waits.
    m_card.PostEvent(4, 0, 0);
    // The posted event would satisfy a live wait, yet the earlier cancel wins and index changes
    // from 0 to -1.
    int index = 0;
    EXPECT_EQ(m_driver.WaitAsyncIoCtls({record.get()}, &index), KVAPI_E_CANCELLED);
    EXPECT_EQ(index, -1);
}

TEST_F(XpAsyncIoCtlTest, OnlyThreeRequestCodesMayBeWaitedFor)
{
    // The drivers' codes, written out: a slip in the definition shows here.
    const uint32_t waitable[] = {0x800CBB57u, 0x800CAE55u, 0xC020CC68u};
    // Equal lengths are required first because the loop indexes both arrays.
    ASSERT_EQ(std::size(KvWire::AsyncIoctlCodes), std::size(waitable));
    for (size_t i = 0; i < std::size(waitable); ++i)
        EXPECT_EQ(KvWire::AsyncIoctlCodes[i], waitable[i]);
    for (uint32_t code : waitable) {
        XpAsyncIoCtlLinux record;
        record.m_code = code;
        EXPECT_EQ(m_driver.StartAsyncIoCtl(&record), KVAPI_OK) << std::hex << code;
        EXPECT_TRUE(record.m_started);
    }
    // Two of these are near misses: 0xC020CD68 differs from a permitted code only in its type
    // byte, and 0x800CBB58 only in its last digit.
    for (uint32_t code : {0u, 0xC020CD68u, 0x800CBB58u, KvWire::FbDriverVersionCode}) {
        XpAsyncIoCtlLinux record;
        record.m_code = code;
        // A marker that shows a refused start leaves the status alone.
        record.m_status = 77;
        EXPECT_EQ(m_driver.StartAsyncIoCtl(&record), KVAPI_E_NOT_SUPPORTED) << std::hex << code;
        EXPECT_FALSE(record.m_started);
        EXPECT_EQ(record.m_status, 77);
        EXPECT_EQ(record.m_descriptor, -1);
    }

    // A record that was never started is refused instead of blocking, and so is an empty list.
    XpAsyncIoCtlLinux idle;
    int index = 0;
    EXPECT_EQ(m_driver.WaitAsyncIoCtls({&idle}, &index), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(m_driver.WaitAsyncIoCtls({}, &index), KVAPI_E_INVALID_ARG);
}
