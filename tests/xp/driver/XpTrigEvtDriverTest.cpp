/*
 * Tests an event object that a driver sets by queuing signal 50 to the process with the object's
 * address as the signal value. The tests create events with positive ids, read their addresses
 * through GetDriverEventInfo and queue the signal themselves in the driver's place. WaitTimeout
 * then shows what arrived: KVAPI_OK once, then KVAPI_E_TIMEOUT, because a successful wait resets
 * the event. The signal handler is shared by the whole process, so closing or deleting one event
 * must leave the others reachable.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "Xp/Driver/XpTrigEvtDriverLinux.h"

using namespace Kvapi;

namespace {

constexpr int kDriverSignal = 50;

// What the driver does: queue signal 50 with the object's address as its value.
void SendDriverSignal(uint64_t address)
{
    sigval value;
    value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    // A failed ASSERT returns from this helper alone; the calling test carries on.
    ASSERT_EQ(sigqueue(getpid(), kDriverSignal, value), 0);
    // Handled before the next one is sent: ThreadSanitizer defers signals and keeps
    // only one pending per number.
    XpSleep(1);
}

// The event must have been created, or GetDriverEventInfo fails. EXPECT is used because ASSERT
// needs a function that returns void.
uint64_t AddressOf(IXpTrigEvtDriver& event)
{
    DriverEventInfo info;
    EXPECT_EQ(event.GetDriverEventInfo(&info), KVAPI_OK);
    return info.Address;
}

} // namespace

TEST(XpTrigEvtDriverTest, CreateArgumentsAndStates)
{
    std::unique_ptr<IXpTrigEvtDriver> event(Xp::Instance().CreateTrigEvtDriver());
    DriverEventInfo info;
    // A zero wait tells the states apart: not initialized before Create, timed out at line-up with
    // a created but unset event.
    EXPECT_EQ(event->WaitTimeout(0), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(event->GetDriverEventInfo(&info), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(event->Create(0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(event->Create(-3), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(event->Create(7), KVAPI_OK);
    EXPECT_EQ(event->Create(8), KVAPI_E_IN_USE);
    EXPECT_EQ(event->GetDriverEventInfo(nullptr), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(event->WaitTimeout(0), KVAPI_E_TIMEOUT);
    event->Close();
    EXPECT_EQ(event->WaitTimeout(0), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(event->Create(9), KVAPI_OK);
}

TEST(XpTrigEvtDriverTest, DriverEventInfoLayout)
{
    XpTrigEvtDriverLinux event;
    ASSERT_EQ(event.Create(0x01020304), KVAPI_OK);
    unsigned char bytes[32];
    // The 0xAA fill makes the zero checks below meaningful: a byte that GetDriverEventInfo skips
    // stays 0xAA and fails.
    std::memset(bytes, 0xAA, sizeof bytes);
    ASSERT_EQ(event.GetDriverEventInfo(reinterpret_cast<DriverEventInfo*>(bytes)), KVAPI_OK);

    int32_t id;
    uint64_t address;
    // The id takes bytes 0 to 3 and the address bytes 8 to 15; the gap and bytes 16 to 31 must be
    // zero.
    std::memcpy(&id, bytes, 4);
    std::memcpy(&address, bytes + 8, 8);
    EXPECT_EQ(id, 0x01020304);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(&event));
    for (const int offset : {4, 5, 6, 7}) {
        EXPECT_EQ(bytes[offset], 0) << offset;
    }
    for (int offset = 16; offset < 32; ++offset) {
        EXPECT_EQ(bytes[offset], 0) << offset;
    }
}

TEST(XpTrigEvtDriverTest, SignalSetsTheEventWithAutomaticReset)
{
    XpTrigEvtDriverLinux event;
    ASSERT_EQ(event.Create(1), KVAPI_OK);
    const uint64_t address = AddressOf(event);

    SendDriverSignal(address);
    EXPECT_EQ(event.WaitTimeout(2000), KVAPI_OK);
    EXPECT_EQ(event.WaitTimeout(0), KVAPI_E_TIMEOUT);

    // Two signals before a wait set it once.
    SendDriverSignal(address);
    SendDriverSignal(address);
    EXPECT_EQ(event.WaitTimeout(2000), KVAPI_OK);
    EXPECT_EQ(event.WaitTimeout(0), KVAPI_E_TIMEOUT);
}

TEST(XpTrigEvtDriverTest, SignalOnTheWaitingThreadEndsItsWait)
{
    XpTrigEvtDriverLinux event;
    ASSERT_EQ(event.Create(2), KVAPI_OK);
    KVAPI_RESULT result = KVAPI_E_INTERNAL;
    uint64_t waitedNs = 0;
    std::thread waiter([&] {
        const uint64_t t0 = XpGetTimeNs();
        result = event.WaitTimeout(10000);
        waitedNs = XpGetTimeNs() - t0;
    });
    XpSleep(50);
    // The handler runs on the thread that is inside the wait.
    sigval value;
    value.sival_ptr = &event;
    // pthread_sigqueue picks the waiting thread, whereas sigqueue lets the kernel choose one. The
    // handle stays valid until join.
    ASSERT_EQ(pthread_sigqueue(waiter.native_handle(), kDriverSignal, value), 0);
    waiter.join();
    EXPECT_EQ(result, KVAPI_OK);
    // 10000000000 ns equals the 10000 ms time-out, so a smaller value means the signal ended the
    // wait.
    EXPECT_LT(waitedNs, 10000000000u);
}

TEST(XpTrigEvtDriverTest, OneSignalReleasesOneOfTwoWaiters)
{
    XpTrigEvtDriverLinux event;
    ASSERT_EQ(event.Create(3), KVAPI_OK);
    constexpr uint32_t kTimeoutMs = 300;
    KVAPI_RESULT results[2];
    uint64_t waitedNs[2];
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value so that each thread writes its own slot while the loop
        // goes on.
        waiters.emplace_back([&, i] {
            const uint64_t t0 = XpGetTimeNs();
            results[i] = event.WaitTimeout(kTimeoutMs);
            waitedNs[i] = XpGetTimeNs() - t0;
        });
    }
    XpSleep(50);
    SendDriverSignal(AddressOf(event));
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ((results[0] == KVAPI_OK) + (results[1] == KVAPI_OK), 1);
    for (int i = 0; i < 2; ++i) {
        if (results[i] != KVAPI_OK) {
            EXPECT_EQ(results[i], KVAPI_E_TIMEOUT);
            // The waiter that loses must stay for its full time-out, 300 * 1000000 = 300000000 ns;
            // a wake-up that cut its wait short would fail here.
            EXPECT_GE(waitedNs[i], uint64_t{kTimeoutMs} * 1000000u);
        }
    }
}

TEST(XpTrigEvtDriverTest, ClosingOneEventKeepsSignalsReachingTheOthers)
{
    XpTrigEvtDriverLinux closed;
    XpTrigEvtDriverLinux live;
    ASSERT_EQ(closed.Create(4), KVAPI_OK);
    ASSERT_EQ(live.Create(5), KVAPI_OK);
    const uint64_t closedAddress = AddressOf(closed);
    const uint64_t liveAddress = AddressOf(live);
    // Both addresses are read before this, since a closed event no longer reports one.
    closed.Close();

    struct sigaction disposition;
    // With a null new action, sigaction just reads the disposition. SA_SIGINFO is what delivers
    // the address to the handler, and SA_RESETHAND would remove the handler after one signal.
    ASSERT_EQ(sigaction(kDriverSignal, nullptr, &disposition), 0);
    EXPECT_TRUE(disposition.sa_flags & SA_SIGINFO);
    EXPECT_FALSE(disposition.sa_flags & SA_RESETHAND);

    // The signal naming the closed event is handled (and ignored) before the next is sent.
    for (int round = 0; round < 3; ++round) {
        SendDriverSignal(closedAddress);
        SendDriverSignal(liveAddress);
        EXPECT_EQ(live.WaitTimeout(2000), KVAPI_OK);
        EXPECT_EQ(live.WaitTimeout(0), KVAPI_E_TIMEOUT);
    }
    // The same object has the same address, so a signal wrongly stored while it was closed would
    // show up in this wait.
    ASSERT_EQ(closed.Create(6), KVAPI_OK);
    EXPECT_EQ(closed.WaitTimeout(0), KVAPI_E_TIMEOUT);  // nothing left over
}

TEST(XpTrigEvtDriverTest, SignalNamingADeletedObjectIsIgnored)
{
    std::unique_ptr<IXpTrigEvtDriver> gone = Xp::Instance().CreateTrigEvtDriver();
    ASSERT_EQ(gone->Create(10), KVAPI_OK);
    const uint64_t goneAddress = AddressOf(*gone);
    gone.reset();

    SendDriverSignal(goneAddress);
    SendDriverSignal(0x10);  // nothing of ours at all

    // A fresh event that still receives its signal shows that the handler survived both foreign
    // addresses.
    XpTrigEvtDriverLinux marker;
    ASSERT_EQ(marker.Create(11), KVAPI_OK);
    SendDriverSignal(AddressOf(marker));
    EXPECT_EQ(marker.WaitTimeout(2000), KVAPI_OK);
}
