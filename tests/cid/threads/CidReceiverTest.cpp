// The receiver's attach checks, its answers for unknown signals, the starts and stops
// of its threads in any order and their scheduling levels.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CidAir.h"
#include "KvCidReceiver.h"
#include "KvDevice.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"
#include "Xp/Threads/IXpThread.h"

namespace Kvapi {
namespace {

using namespace std::chrono_literals;

// The serials differ so that AttachToSerial can tell the two simulated devices on the host apart.
constexpr int64_t kPortsSerial = 2178000105;
constexpr int64_t kPlainSerial = 2178000106;

// Port 1 carrier ID, port 2 a demodulator without it, port 3 no input at all; a second
// device without the capability anywhere.
class CidDevices : public ::testing::Test
{
protected:
    CidDevices()
    {
        // Port 1 has RX_DVBCID and an input, port 2 an input alone, and port 3 a frequency range
        // with no RX_ATSC flag. The attach cases below depend on this split.
        KvSim::SimBb2Desc desc;
        desc.SetProperty("Device.NumPorts", 3);
        desc.SetTextProperty("Device.Bus", "PCIe");
        desc.AddFlagTrait(1, "RX_DVBCID");
        desc.AddFlagTrait(1, "RX_ATSC");  // a demodulator port: input
        desc.AddFlagTrait(2, "RX_ATSC");
        desc.AddRangeTrait(3, "RX_RFFREQ", {{40000000, 1000000000}});
        KvSim::SimBb2DeviceConfig config;
        config.m_serial = kPortsSerial;
        KvSim::SimBb2Device::AddTo(m_Host, 1, config).SetDescription(desc);
        KvSim::SimBb2Desc plain;
        plain.SetProperty("Device.NumPorts", 1);
        plain.SetTextProperty("Device.Bus", "PCIe");
        plain.AddFlagTrait(1, "RX_ATSC");
        // The config is reused with just the serial changed, so the two devices differ in serial,
        // host index and description.
        config.m_serial = kPlainSerial;
        KvSim::SimBb2Device::AddTo(m_Host, 2, config).SetDescription(plain);
        // EXPECT is used because gtest's fatal ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(m_Device.AttachToSerial(kPortsSerial), KVAPI_OK);
        EXPECT_EQ(m_Plain.AttachToSerial(kPlainSerial), KVAPI_OK);
    }

    // Reports zero bytes and leaves the buffer untouched, for tests that need an external source
    // but no samples.
    static KvCidSampleCallback Silence()
    {
        return [](uint8_t*, int, int& delivered) { delivered = 0; };
    }

    // Members are destroyed in reverse order, so the host must stay declared ahead of the devices
    // that attach to it.
    KvSim::SimHost m_Host;
    KvDevice m_Device;
    KvDevice m_Plain;
    KvDevice m_Detached;
};

TEST_F(CidDevices, AttachChecksInOrder)
{
    struct Case
    {
        const char* what;
        // The call is stored as a function taking the receiver, so the loop below can run every
        // row on a fresh one.
        std::function<KVAPI_RESULT(KvCidReceiver&)> attach;
        KVAPI_RESULT want;
    };
    // Port 3 lacks both an input and carrier ID, yet its row wants KVAPI_E_NO_KV_INPUT, so the
    // input check has to come before the capability check. The shared-access row uses port 1,
    // which meets the other conditions, leaving the access mode as the sole reason to refuse.
    const std::vector<Case> cases = {
        {"device mode, no device", [](KvCidReceiver& r) { return r.Attach(nullptr, 1, true); }, KVAPI_E_DEVICE},
        {"device mode, detached device", [&](KvCidReceiver& r) { return r.Attach(&m_Detached, 1, true); },
         KVAPI_E_DEVICE},
        {"port 0", [&](KvCidReceiver& r) { return r.Attach(&m_Device, 0, true); }, KVAPI_E_NO_SUCH_PORT},
        {"port beyond the device", [&](KvCidReceiver& r) { return r.Attach(&m_Device, 4, true); },
         KVAPI_E_NO_SUCH_PORT},
        {"shared access", [&](KvCidReceiver& r) { return r.Attach(&m_Device, 1, false); }, KVAPI_E_EXCL_MANDATORY},
        {"port without input", [&](KvCidReceiver& r) { return r.Attach(&m_Device, 3, true); }, KVAPI_E_NO_KV_INPUT},
        {"input port without carrier ID", [&](KvCidReceiver& r) { return r.Attach(&m_Device, 2, true); },
         KVAPI_E_NOT_SUPPORTED},
        // The checks pass; the port's SDR receive channel then finds no demodulation service.
        {"carrier-ID port", [&](KvCidReceiver& r) { return r.Attach(&m_Device, 1, true); },
         KVAPI_E_CONNECT_TO_SERVICE},
        {"external, no device", [](KvCidReceiver& r) { return r.Attach(nullptr, Silence(), 1792000); },
         KVAPI_E_DEVICE},
        {"external, device without carrier ID", [&](KvCidReceiver& r) { return r.Attach(&m_Plain, Silence(), 1792000); },
         KVAPI_E_NOT_SUPPORTED},
        {"external, 2,000,000 samples per second",
         [&](KvCidReceiver& r) { return r.Attach(&m_Device, Silence(), 2000000); }, KVAPI_E_INVALID_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvCidReceiver rx;
        EXPECT_EQ(c.attach(rx), c.want);
        // A failed attach leaves the receiver as it was: not attached, and attachable.
        EXPECT_FALSE(rx.IsAttached());
        std::vector<int> ids;
        EXPECT_EQ(rx.GetSignals(ids), KVAPI_E_NOT_ATTACHED);
        // The same receiver is attached again after its failure. This also shows 5,000,000 samples
        // per second accepted, where the last row has 2,000,000 refused.
        EXPECT_EQ(rx.Attach(&m_Device, Silence(), 5000000), KVAPI_OK);
    }

    KvCidReceiver rx;
    ASSERT_EQ(rx.Attach(&m_Device, Silence(), 25000000), KVAPI_OK);
    EXPECT_EQ(rx.Attach(&m_Device, Silence(), 1792000), KVAPI_E_ATTACHED);
    // In the table above this same call got as far as KVAPI_E_CONNECT_TO_SERVICE. Getting
    // KVAPI_E_ATTACHED here means the attached check runs before the service is looked for.
    EXPECT_EQ(rx.Attach(&m_Device, 1, true), KVAPI_E_ATTACHED);
    // External mode: the device's descriptor with the union of its capabilities.
    EXPECT_EQ(rx.Descriptor().m_PortClass, 2);
    EXPECT_TRUE(rx.Descriptor().m_Caps.Has(CAP_RX_CID));
    EXPECT_TRUE(rx.Descriptor().m_Caps.Has(CAP_RX_ATSC));
    EXPECT_EQ(rx.Detach(), KVAPI_OK);
    EXPECT_EQ(rx.Detach(), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(rx.StartAcquisition(), KVAPI_E_NOT_ATTACHED);
}

TEST_F(CidDevices, SignalsNeverFoundKeepTheirAnswers)
{
    KvCidReceiver rx;
    ASSERT_EQ(rx.Attach(&m_Device, Silence(), 1792000), KVAPI_OK);
    // Starting or stopping an unknown signal throws, while the status and spectrum calls below
    // answer with a result code. Callers have to handle both styles.
    EXPECT_THROW(rx.StartDemod(7), std::out_of_range);
    try {
        rx.StopDemod(7);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        // The text is what libstdc++ puts in the exception from std::map::at, so a lookup that
        // reports a missing key in other words would fail here.
        EXPECT_STREQ(e.what(), "map::at");
    }
    bool available = true;
    KvCidSpectrum spectrum;
    EXPECT_EQ(rx.GetSpectrum(7, available, spectrum), KVAPI_E_INVALID_ARG);
    KvCidDemodStatus st;
    // Seeded with values other than the expected 3 and 0, so a call that returned KVAPI_OK without
    // writing would be caught.
    st.m_State = 0;
    st.m_ChipRate = 1;
    ASSERT_EQ(rx.GetDemodStatus(7, st), KVAPI_OK);
    EXPECT_EQ(st.m_State, 3);
    EXPECT_EQ(st.m_ChipRate, 0);
    EXPECT_EQ(st.m_Quality, 2);
    std::vector<int> ids;
    ASSERT_EQ(rx.GetDemodulators(ids), KVAPI_OK);
    EXPECT_TRUE(ids.empty());
    int percent = 0;
    ASSERT_EQ(rx.GetAcquisitionProgress(percent), KVAPI_OK);
    // Progress reads 1, not 0, before a scan has been started, which is why the thread test below
    // takes 1 as its lower bound.
    EXPECT_EQ(percent, 1);
}

// A short burst of samples at a time, then silence: the input thread keeps polling.
TEST_F(CidDevices, ThreadsStartAndStopInAnyOrderAndGoWithTheReceiver)
{
    // Atomic because the callback counts on the input thread while the test reads here. It is
    // declared before the receivers, so it outlives the threads that hold a reference to it.
    std::atomic<int> calls{0};
    auto source = std::make_shared<cidtest::Air>(1792000, std::vector<cidtest::Transmitter>{{0.0, 1.0f, 0}}, 0.01);
    auto callback = [source, &calls](uint8_t* buffer, int size, int& delivered) {
        const int n = ++calls;
        // Short, odd and empty deliveries among whole ones.
        delivered = n % 4 == 0 ? 0 : n % 4 == 1 ? size - 2 : std::min(size, 4000);
        // A pair is two 16-bit values, four bytes. With a size of 8192, call 1 delivers 8190
        // bytes, not a whole number of pairs, so the buffer is not filled; calls 2 and 3 deliver
        // 4000 bytes, 1000 pairs; call 4 delivers nothing.
        if (delivered > 0 && delivered % 4 == 0)
            source->Fill(reinterpret_cast<int16_t*>(buffer), delivered / 4);
    };
    {
        KvCidReceiver rx;
        ASSERT_EQ(rx.Attach(&m_Device, callback, 1792000), KVAPI_OK);
        EXPECT_EQ(rx.StopAcquisition(), KVAPI_OK);  // nothing running
        ASSERT_EQ(rx.StartAcquisition(), KVAPI_OK);
        ASSERT_EQ(rx.StartAcquisition(), KVAPI_OK);  // restarts
        std::this_thread::sleep_for(300ms);
        EXPECT_GT(calls.load(), 0);
        int percent = 0;
        rx.GetAcquisitionProgress(percent);
        EXPECT_GE(percent, 1);
        EXPECT_LE(percent, 100);
        EXPECT_EQ(rx.StopAcquisition(), KVAPI_OK);
        EXPECT_EQ(rx.StopAcquisition(), KVAPI_OK);
        // Read straight after the stop returns, so a callback arriving later, from a thread still
        // polling, changes the count within the 150 ms wait.
        const int after = calls.load();
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(calls.load(), after) << "the input thread ends with its last user";
        ASSERT_EQ(rx.StartAcquisition(), KVAPI_OK);
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(rx.Detach(), KVAPI_OK);  // with the scan running
        ASSERT_EQ(rx.Attach(&m_Device, callback, 1792000), KVAPI_OK);
        ASSERT_EQ(rx.StartAcquisition(), KVAPI_OK);
        std::this_thread::sleep_for(200ms);
        // Destroyed with the scan and the input running.
    }
    KvCidReceiver a;
    ASSERT_EQ(a.Attach(&m_Device, callback, 1792000), KVAPI_OK);
    ASSERT_EQ(a.StartAcquisition(), KVAPI_OK);
    // Moved while the scan runs. The attachment goes with the move: a then answers as detached,
    // and after a second move, by assignment, c accepts the stop.
    KvCidReceiver b(std::move(a));
    EXPECT_FALSE(a.IsAttached());
    EXPECT_EQ(a.StopAcquisition(), KVAPI_E_NOT_ATTACHED);
    KvCidReceiver c;
    c = std::move(b);
    EXPECT_EQ(c.StopAcquisition(), KVAPI_OK);
}

// The threads of this process by scheduling: first-in first-out, and normal at nice 10.
struct ThreadLevels
{
    int m_Fifo = 0;
    int m_Nice10 = 0;
};

// Takes a snapshot from Linux's per-thread directory, whose entries are named by thread id.
// Threads may start or end during the walk, so callers compare counts taken at settled moments or
// poll.
ThreadLevels CountThreadLevels()
{
    ThreadLevels levels;
    // With the error code, a directory that cannot be opened gives an empty walk and zero counts
    // instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const pid_t tid = pid_t(std::stol(entry.path().filename().string()));
        // For a thread that has ended since it was listed this returns -1, which matches neither
        // policy, so it is not counted.
        const int policy = sched_getscheduler(tid);
        if (policy == SCHED_FIFO) {
            ++levels.m_Fifo;
        } else if (policy == SCHED_OTHER) {
            // getpriority returns -1 both as a valid nice value and on failure, so errno has to be
            // cleared first to tell them apart.
            errno = 0;
            if (getpriority(PRIO_PROCESS, id_t(tid)) == 10 && errno == 0)
                ++levels.m_Nice10;
        }
    }
    return levels;
}

// The input thread runs at level 5 (real time) where the system allows it, the scanner at
// level 1 (nice 10) and its analysers at the default; a refused level changes nothing else.
TEST_F(CidDevices, ThreadsRunAtTheirLevelsAndARefusedLevelIsIgnored)
{
    // Both results start at the opposite of what counts as success below, so a call that never ran
    // cannot pass for one that did.
    KVAPI_RESULT realTime = KVAPI_E_INTERNAL;
    KVAPI_RESULT outside = KVAPI_OK;
    std::atomic<pid_t> probeTid{0};
    // The priority call acts on the thread that makes it, so a short-lived thread tries the levels
    // and the test's own thread keeps its scheduling.
    std::thread probe([&] {
        probeTid = gettid();
        outside = XpSetCurrentThreadPriority(6);
        realTime = XpSetCurrentThreadPriority(5);
    });
    probe.join();
    EXPECT_EQ(outside, KVAPI_E_INVALID_ARG);
    const bool realTimeAllowed = realTime == KVAPI_OK;
    // A joined thread may stay listed for a moment, at its real-time level.
    const std::string probeTask = "/proc/self/task/" + std::to_string(probeTid.load());
    // Waits at most 500 times 2 ms, about a second. A probe still listed at real time would raise
    // the baseline and hide the input thread's own entry.
    for (int i = 0; i < 500 && std::filesystem::exists(probeTask); ++i)
        std::this_thread::sleep_for(2ms);

    const ThreadLevels before = CountThreadLevels();
    std::atomic<int> calls{0};
    auto callback = [&calls](uint8_t* buffer, int size, int& delivered) {
        // About real time: a thousand pairs a millisecond.
        ++calls;
        delivered = std::min(size, 4000);
        std::memset(buffer, 0, size_t(delivered));
        std::this_thread::sleep_for(1ms);
    };
    KvCidReceiver rx;
    ASSERT_EQ(rx.Attach(&m_Device, callback, 1792000), KVAPI_OK);
    ASSERT_EQ(rx.StartAcquisition(), KVAPI_OK);
    ThreadLevels during;
    // Polls for up to 200 times 10 ms, about two seconds, since the threads need time to start and
    // set their levels. Real time is waited for only if the probe got it. On timeout the last
    // snapshot goes to the checks below, which then fail with their messages.
    for (int i = 0; i < 200; ++i) {
        during = CountThreadLevels();
        if (calls.load() > 0 && during.m_Nice10 > before.m_Nice10 &&
            (!realTimeAllowed || during.m_Fifo > before.m_Fifo))
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(calls.load(), 0) << "the input runs whatever its level";
    // The difference must be exactly 1: a Linux thread inherits the nice value of its creator, so
    // an analyser left at nice 10 would be counted too.
    EXPECT_EQ(during.m_Nice10 - before.m_Nice10, 1) << "the scanner only, not its analysers";
    EXPECT_EQ(during.m_Fifo - before.m_Fifo, realTimeAllowed ? 1 : 0);
    EXPECT_EQ(rx.StopAcquisition(), KVAPI_OK);
    const ThreadLevels after = CountThreadLevels();
    EXPECT_EQ(after.m_Fifo, before.m_Fifo);
    EXPECT_EQ(after.m_Nice10, before.m_Nice10);
}

} // namespace
} // namespace Kvapi
