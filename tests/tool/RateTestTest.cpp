/*
 * Runs RateTest without hardware, against a fake rig, a fake terminal and a controlled input, and
 * checks the printed text, the error message and the order of the device calls. The loads write
 * into the same log as their rig, so calls to the gauge, the ports and the loads form one
 * sequence. RunTest turns a thrown runtime_error into text the tests can compare. The input
 * decides how long a run lasts: a string stream is readable or at its end at once, while
 * BlockingInput waits until the rig pushes a character.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "RateTest.h"

using namespace Lanthor;
using Kvapi::IoConfigRecord;
using Kvapi::KvCaps;

namespace {

class FakeTerminal : public ITerminal
{
public:
    // The order is kept, so a run that switches echo off and restores it leaves false, true.
    void SetEcho(bool on) override { calls.push_back(on); }
    std::vector<bool> calls;
};

// Standard input that blocks until a test pushes a character or ends it.
class BlockingInput : public std::streambuf
{
public:
    // There is a single slot: a second character pushed before the first is read replaces it. Zero
    // means that nothing is pending, so a null character would not wake the reader.
    void Push(char c)
    {
        std::lock_guard lock(m_mutex);
        m_pending = c;
        m_cv.notify_all();
    }

protected:
    // The stream calls this when its buffer is empty. The pending character is not cleared, so
    // once something was pushed, later reads return it again at once and never block.
    int_type underflow() override
    {
        std::unique_lock lock(m_mutex);
        // The condition covers a push that came before the wait as well as spurious wake-ups.
        m_cv.wait(lock, [this] { return m_pending != 0; });
        m_current = m_pending;
        // The stream reads through these pointers after the call returns, so the character has to
        // live in a member, not in a local.
        setg(&m_current, &m_current, &m_current + 1);
        return traits_type::to_int_type(m_current);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    char m_pending = 0;
    char m_current = 0;
};

// A device of four ports with a log of every call the test makes.
class FakeRig : public IRateTestRig
{
public:
    // Refers to the rig that created it, so the rig must outlive it.
    struct Load : IRateLoad
    {
        FakeRig& rig;
        int port = 0;
        explicit Load(FakeRig& r) : rig(r) {}
        KVAPI_RESULT Attach(int p) override
        {
            // Later log entries name the load by this port, so Attach has to come before the other
            // calls.
            port = p;
            return rig.Log("load attach " + std::to_string(p), KVAPI_OK);
        }
        KVAPI_RESULT SetTestMode(int mode) override
        {
            return rig.Log("load " + std::to_string(port) + " mode " + std::to_string(mode), KVAPI_OK);
        }
        KVAPI_RESULT SetTestRate(int64_t rate) override
        {
            return rig.Log("load " + std::to_string(port) + " rate " + std::to_string(rate), KVAPI_OK);
        }
        KVAPI_RESULT Start() override
        {
            // The call is logged even when it fails, so a log entry proves the attempt, not the
            // success.
            return rig.Log("load " + std::to_string(port) + " start",
                           port == rig.failingLoad ? KVAPI_E_NOT_IMPLEMENTED : KVAPI_OK);
        }
        KVAPI_RESULT Stop() override { return rig.Log("load " + std::to_string(port) + " stop", KVAPI_OK); }
    };

    FakeRig()
    {
        descriptor.m_Category = Kvapi::KV_CAT_PCI;
        descriptor.m_TypeNumber = 2179;
        descriptor.m_NumPorts = 4;
        // Port 1 has input only, port 2 output only, port 3 neither and port 4 both. With port 1
        // under test, that leaves 2 and 4 to carry extra load.
        caps = {{1, KvCaps::FromIndex(Kvapi::CAP_INPUT)},
                {2, KvCaps::FromIndex(Kvapi::CAP_OUTPUT)},
                {3, KvCaps()},
                {4, KvCaps::Or(KvCaps::FromIndex(Kvapi::CAP_INPUT),
                               KvCaps::FromIndex(Kvapi::CAP_OUTPUT))}};
        for (int p = 1; p <= 4; p++)
            direction[p] = {p, Kvapi::IOCONFIG_IODIR, Kvapi::IOCONFIG_INPUT, -1, -1, -1};
        // Port 1 differs from all the others in value and sub-value, so copying its direction to
        // another port, and putting the old one back, both leave a visible change.
        direction[1].m_Value = Kvapi::IOCONFIG_OUTPUT;
        direction[1].m_SubValue = Kvapi::IOCONFIG_DBLBUF;
    }

    // Returns the result it is given, so a fake call can log and answer in one statement.
    KVAPI_RESULT Log(const std::string& what, KVAPI_RESULT r)
    {
        log.push_back(what);
        return r;
    }

    // The serial is ignored; the outcome depends only on the attach field.
    KVAPI_RESULT AttachToSerial(int64_t) override { return Log("attach", attach); }
    const Kvapi::DeviceDescriptor& Descriptor() const override { return descriptor; }
    // A port without an entry gets empty capabilities. Neither this query nor Descriptor is
    // logged, so the expected logs do not depend on how often they are asked.
    KvCaps PortCaps(int port) const override
    {
        const auto it = caps.find(port);
        return it == caps.end() ? KvCaps() : it->second;
    }
    KVAPI_RESULT GaugeAttach(int p) override { return Log("gauge attach " + std::to_string(p), gaugeAttach); }
    KVAPI_RESULT GaugeStart() override { return Log("gauge start", gaugeStart); }
    // Left out of the log, because the number of polls in a run depends on timing.
    KVAPI_RESULT GaugeGetRate(int64_t* rate) override
    {
        if (throwOnRate)
            throw std::runtime_error("rate");
        // The counter is raised before the comparison, so it is at least 1 and the default
        // enterAfter of 0 never matches.
        if (++rateCalls == enterAfter && input != nullptr)
            input->Push('\n');
        *rate = 1200000000;
        return KVAPI_OK;
    }
    KVAPI_RESULT GaugeStop() override { return Log("gauge stop", KVAPI_OK); }
    // The caller sets the port in the record and gets the whole record back; on failure it is left
    // as it was.
    KVAPI_RESULT GetIoConfig(IoConfigRecord& r) override
    {
        if (r.m_Port == failingRead)
            return Log("get " + std::to_string(r.m_Port), KVAPI_E_NOT_SUPPORTED);
        r = direction[r.m_Port];
        return Log("get " + std::to_string(r.m_Port), KVAPI_OK);
    }
    KVAPI_RESULT SetIoConfig(const IoConfigRecord& r) override
    {
        // A refused write leaves the stored direction alone and logs no value, which sets it apart
        // from a successful one.
        if (r.m_Port == failingWrite)
            return Log("set " + std::to_string(r.m_Port), KVAPI_E_IN_USE);
        direction[r.m_Port] = r;
        return Log("set " + std::to_string(r.m_Port) + " value " + std::to_string(r.m_Value), KVAPI_OK);
    }
    std::unique_ptr<IRateLoad> CreateLoad() override { return std::make_unique<Load>(*this); }

    Kvapi::DeviceDescriptor descriptor{};
    std::map<int, KvCaps> caps;
    std::map<int, IoConfigRecord> direction;
    std::vector<std::string> log;
    KVAPI_RESULT attach = KVAPI_OK, gaugeAttach = KVAPI_OK, gaugeStart = KVAPI_OK;
    // Each holds the port whose call shall fail. Ports count from 1, so 0 means none.
    int failingRead = 0, failingWrite = 0, failingLoad = 0;
    bool throwOnRate = false;
    int rateCalls = 0;
    int enterAfter = 0;
    BlockingInput* input = nullptr;
};

// An empty error means that Run returned normally.
struct Outcome
{
    std::string out;
    std::string error;
};

// The text is collected after the catch, so whatever was printed before a failure is kept. By then
// the RateTest temporary is gone too, so its cleanup is already in the rig's log. Other exception
// types are not caught and fail the test.
Outcome RunTest(FakeRig& rig, std::istream& input, FakeTerminal& terminal, RateTestOptions options)
{
    std::ostringstream out;
    Outcome o;
    try {
        RateTest(rig, out, input, terminal).Run(options);
    } catch (const std::runtime_error& e) {
        o.error = e.what();
    }
    o.out = out.str();
    return o;
}

// Valid for runs without extra load; with it, the first line also names the load per port.
const char* const kHeader =
    "Performing sustainable DMA rate test on KVA-2179 with SN=5086200015, Port=1.\n"
    "Run test for at least 60 seconds to get a reliable estimation.\n";

} // namespace

// Durations are cut to whole seconds, so 65.9 gives 00:01:05, and hours may pass two digits. The
// unit of a rate is chosen before rounding: 999999999 is still below one Gbps, and 999.999999 Mbps
// then rounds to "1000.0 Mbps".
TEST(RateTestTest, ProgressLineFormats)
{
    EXPECT_EQ(RateTest::FormatDuration(65.9), "00:01:05");
    EXPECT_EQ(RateTest::FormatDuration(0.25), "00:00:00");
    EXPECT_EQ(RateTest::FormatDuration(360061.0), "100:01:01");
    EXPECT_EQ(RateTest::FormatRate(1200000000), "1.2 Gbps");
    EXPECT_EQ(RateTest::FormatRate(1000000000), "1.0 Gbps");
    EXPECT_EQ(RateTest::FormatRate(999999999), "1000.0 Mbps");
    EXPECT_EQ(RateTest::FormatRate(2500000), "2.5 Mbps");
    EXPECT_EQ(RateTest::FormatRate(999999), "1000.0 kbps");
    EXPECT_EQ(RateTest::FormatRate(0), "0.0 kbps");
    EXPECT_EQ(RateTest::ProgressLine(65.0, 1200000000),
              "\r  Duration=00:01:05, Sustainable DMA rate=1.2 Gbps (Press ENTER to stop test).");
}

TEST(RateTestTest, EndOfInputEndsTheTestAfterOneLine)
{
    FakeRig rig;
    FakeTerminal terminal;
    std::istringstream input("");
    const Outcome o = RunTest(rig, input, terminal, {5086200015, 1, 0});
    EXPECT_EQ(o.error, "");
    // Any duration below one second prints as 00:00:00, so the 0.25 here does not demand exact
    // timing.
    EXPECT_EQ(o.out, std::string(kHeader) + RateTest::ProgressLine(0.25, 1200000000) + "\n");
    EXPECT_EQ(terminal.calls, (std::vector<bool>{false, true}));
    EXPECT_EQ(rig.log, (std::vector<std::string>{"attach", "gauge attach 1", "gauge start", "get 1",
                                                 "gauge stop"}))
        << "without extra load no other port is touched";
    EXPECT_FALSE(input.fail()) << "the input's error state is cleared";
}

TEST(RateTestTest, RunsUntilEnter)
{
    FakeRig rig;
    FakeTerminal terminal;
    BlockingInput buffer;
    std::istream input(&buffer);
    rig.input = &buffer;
    // Enter arrives from inside the third rate query. The count is checked with "at least", since
    // further polls may happen before the input is noticed.
    rig.enterAfter = 3;
    const Outcome o = RunTest(rig, input, terminal, {5086200015, 1, 0});
    EXPECT_EQ(o.error, "");
    EXPECT_GE(rig.rateCalls, 3);
    EXPECT_EQ(o.out.substr(o.out.size() - 1), "\n");
    EXPECT_EQ(terminal.calls, (std::vector<bool>{false, true}));
}

TEST(RateTestTest, ExtraLoadOnTheOtherDataPortsAndTheirDirectionPutBack)
{
    FakeRig rig;
    FakeTerminal terminal;
    std::istringstream input("\n");
    const Outcome o = RunTest(rig, input, terminal, {5086200015, 1, 500});
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.out.substr(0, o.out.find('\n') + 1),
              "Performing sustainable DMA rate test on KVA-2179 with SN=5086200015, Port=1 "
              "(+500Mbps/port).\n");
    const std::string output = std::to_string(Kvapi::IOCONFIG_OUTPUT);
    const std::string inputValue = std::to_string(Kvapi::IOCONFIG_INPUT);
    // The order matters: every port is switched and attached before the first load starts, the
    // loads stop before any direction changes back, and directions return in reverse order. 500
    // Mbps becomes 500000000 bits per second. Port 3, without capabilities, is not touched.
    EXPECT_EQ(rig.log,
              (std::vector<std::string>{
                  "attach", "gauge attach 1", "gauge start", "get 1",
                  "get 2", "set 2 value " + output, "load attach 2",
                  "get 4", "set 4 value " + output, "load attach 4",
                  "load 2 mode 0", "load 2 rate 500000000", "load 2 start",
                  "load 4 mode 0", "load 4 rate 500000000", "load 4 start",
                  "gauge stop", "load 2 stop", "load 4 stop",
                  "set 4 value " + inputValue, "set 2 value " + inputValue}));
    // The log shows only the value, so this checks that the sub-value came back as well.
    EXPECT_EQ(rig.direction[2].m_SubValue, -1);
}

TEST(RateTestTest, SetUpFailuresCancelWithTheirMessage)
{
    const std::string cancel = " Canceling sustainable DMA rate test.";
    // The two flags say which cleanup to expect: one gauge stop if the gauge had started, and one
    // stop of load 2 if that load had been attached.
    struct Case
    {
        void (*setup)(FakeRig&);
        std::string error;
        bool gaugeStarted;
        bool loadOnPort2;
    };
    // The cases follow the order of the set-up. Any attach result other than plain KVAPI_OK
    // cancels, even the one for tainted firmware. A failure on port 4 comes after port 2 was
    // attached, so load 2 must be stopped although, with a failed read or write, it never started.
    const Case cases[] = {
        {[](FakeRig& r) { r.attach = KVAPI_OK_TAINTED_FW; },
         "Failed to attach to device with SN=5086200015." + cancel, false, false},
        {[](FakeRig& r) { r.gaugeAttach = KVAPI_E_NO_SUCH_PORT; },
         "Failed to initialize transfer-rate tester (ERROR=KVAPI_E_NO_SUCH_PORT)." + cancel, false,
         false},
        {[](FakeRig& r) { r.gaugeStart = KVAPI_E_NOT_INITIALIZED; },
         "Failed to start transfer-rate tester (ERROR=KVAPI_E_NOT_INITIALIZED)." + cancel, false,
         false},
        {[](FakeRig& r) { r.failingRead = 1; },
         "Failed to get IO-direction of test port (ERROR=KVAPI_E_NOT_SUPPORTED)." + cancel, true,
         false},
        {[](FakeRig& r) { r.failingRead = 4; },
         "Failed to get IO-direction of port 4 (ERROR=KVAPI_E_NOT_SUPPORTED)." + cancel, true, true},
        {[](FakeRig& r) { r.failingWrite = 4; },
         "Failed to clone IO-direction to port 4 (ERROR=KVAPI_E_IN_USE)." + cancel, true, true},
        {[](FakeRig& r) { r.failingLoad = 4; },
         "Failed to start DMA load on port 4 (ERROR=KVAPI_E_NOT_IMPLEMENTED)." + cancel, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        FakeRig rig;
        c.setup(rig);
        FakeTerminal terminal;
        std::istringstream input("");
        const Outcome o = RunTest(rig, input, terminal, {5086200015, 1, 500});
        EXPECT_EQ(o.error, c.error);
        EXPECT_TRUE(terminal.calls.empty()) << "echo was never switched off";
        // The device is left as it was found: every other port's direction back, every
        // load stopped, the gauge stopped once started.
        for (int p = 2; p <= 4; p++)
            EXPECT_EQ(rig.direction[p].m_Value, Kvapi::IOCONFIG_INPUT) << p;
        // A gauge whose start failed must not be stopped.
        EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "gauge stop"), c.gaugeStarted ? 1 : 0);
        EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "load 2 stop"), c.loadOnPort2 ? 1 : 0);
    }
}

TEST(RateTestTest, AnErrorWhileMeasuringStillRestoresEchoAndPorts)
{
    FakeRig rig;
    rig.throwOnRate = true;
    FakeTerminal terminal;
    std::istringstream input("");
    const Outcome o = RunTest(rig, input, terminal, {5086200015, 1, 500});
    EXPECT_EQ(o.error, "rate");
    // The rate is first read after echo went off, so unlike a set-up failure this one has to
    // switch it on again.
    EXPECT_EQ(terminal.calls, (std::vector<bool>{false, true}));
    EXPECT_EQ(rig.direction[2].m_Value, Kvapi::IOCONFIG_INPUT);
    EXPECT_EQ(rig.direction[4].m_Value, Kvapi::IOCONFIG_INPUT);
    EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "gauge stop"), 1);
}

TEST(RateTestTest, OnlyPortsWithADirectionCarryLoad)
{
    FakeRig rig;
    // With a single port there is no other one to load, even though 500 Mbps is asked for.
    rig.descriptor.m_NumPorts = 1;
    FakeTerminal terminal;
    std::istringstream input("");
    RunTest(rig, input, terminal, {5086200015, 1, 500});
    // Matches entries that begin with "load", whatever the port or call.
    EXPECT_EQ(std::count_if(rig.log.begin(), rig.log.end(),
                            [](const std::string& s) { return s.rfind("load", 0) == 0; }),
              0);

    FakeRig three;
    FakeTerminal t2;
    std::istringstream in2("");
    // Testing port 2 makes port 1 a load carrier, which shows that the excluded port follows the
    // option and is not fixed.
    RunTest(three, in2, t2, {5086200015, 2, 100});
    EXPECT_EQ(std::count(three.log.begin(), three.log.end(), "load attach 1"), 1);
    EXPECT_EQ(std::count(three.log.begin(), three.log.end(), "load attach 3"), 0) << "no direction";
    EXPECT_EQ(std::count(three.log.begin(), three.log.end(), "load attach 2"), 0) << "the test port";
    EXPECT_EQ(std::count(three.log.begin(), three.log.end(), "load attach 4"), 1);
}
