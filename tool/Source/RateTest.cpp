/*
 * Measures one port's DMA rate, optionally with extra load on other ports, and redraws a progress
 * line until a character or the end of input arrives. Run attaches the device, starts the gauge,
 * copies the test port's direction to the ports to be loaded, starts their loads, then polls the
 * gauge while a second thread blocks on the input. Set-up failures throw, so cleanup rests on two
 * scope objects: one stops the gauge, the other stops the loads and then puts the port directions
 * back.
 */
#include "RateTest.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <future>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "KvapiDeviceText.h"

namespace Lanthor {

namespace {

const char* const kCanceling = " Canceling sustainable DMA rate test.";

// Messages end with a full stop and kCanceling starts with a blank, so the two join into one line.
// Run doesn't catch the exception; unwinding does the cleanup.
[[noreturn]] void Fail(const std::string& message)
{
    throw std::runtime_error(message + kCanceling);
}

std::string ErrorText(const std::string& what, KVAPI_RESULT r)
{
    return what + " (ERROR=" + KvapiResultName(r) + ").";
}

// nanosleep writes the unslept time back into left, so after a signal the loop sleeps just the
// rest. The period must stay below 1000 ms, as tv_nsec has to be under one second; 250 ms gives
// 250,000,000.
void SleepPeriod()
{
    timespec left{0, RateTest::kPeriodMs * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The ports the test changed, put back as they were found however the test ends.
class PortRestorer
{
public:
    PortRestorer(IRateTestRig& rig, std::ostream& out) : m_Rig(rig), m_Out(out) {}
    ~PortRestorer() { Restore(); }
    PortRestorer(const PortRestorer&) = delete;
    PortRestorer& operator=(const PortRestorer&) = delete;

    void Remember(const Kvapi::IoConfigRecord& original) { m_Saved.push_back(original); }
    std::vector<std::unique_ptr<IRateLoad>>& Loads() { return m_Loads; }

    // When set-up breaks off, this also stops loads that were never started or whose Attach
    // failed. Clearing the list makes a second call do nothing.
    void StopLoads()
    {
        for (auto& load : m_Loads)
            load->Stop();
        m_Loads.clear();
    }

    // Loads stop first, so no port is switched back under a running load. A failed restore is
    // printed, not thrown, since the destructor also comes here, and the remaining ports still get
    // their turn. Emptying m_Saved leaves the destructor nothing to do after an explicit call.
    void Restore()
    {
        StopLoads();
        for (auto it = m_Saved.rbegin(); it != m_Saved.rend(); ++it)
            if (const KVAPI_RESULT r = m_Rig.SetIoConfig(*it); r > 4095)
                m_Out << ErrorText("Failed to restore IO-direction of port " +
                                       std::to_string(it->m_Port),
                                   r)
                      << "\n";
        m_Saved.clear();
    }

private:
    IRateTestRig& m_Rig;
    std::ostream& m_Out;
    std::vector<Kvapi::IoConfigRecord> m_Saved;
    std::vector<std::unique_ptr<IRateLoad>> m_Loads;
};

// The gauge, stopped on every way out once it was started.
class GaugeRun
{
public:
    explicit GaugeRun(IRateTestRig& rig) : m_Rig(rig) {}
    ~GaugeRun() { Stop(); }
    GaugeRun(const GaugeRun&) = delete;
    GaugeRun& operator=(const GaugeRun&) = delete;

    KVAPI_RESULT Start()
    {
        const KVAPI_RESULT r = m_Rig.GaugeStart();
        // Stays false after a failed start, so Stop calls GaugeStop only when there is a started
        // gauge to stop.
        m_Started = r == KVAPI_OK;
        return r;
    }
    void Stop()
    {
        if (m_Started)
            m_Rig.GaugeStop();
        m_Started = false;
    }

private:
    IRateTestRig& m_Rig;
    bool m_Started = false;
};

} // namespace

RateTest::RateTest(IRateTestRig& rig, std::ostream& out, std::istream& input,
                   ITerminal& terminal)
    : m_Rig(rig)
    , m_Out(out)
    , m_Input(input)
    , m_Terminal(terminal)
{
}

// Each part is cut off, not rounded: 3725.9 s gives 1 hour, then 125.9 / 60 = 2 minutes, then 5
// seconds, so 01:02:05.
std::string RateTest::FormatDuration(double seconds)
{
    const int64_t hours = int64_t(seconds / 3600);
    const int64_t minutes = int64_t((seconds - 3600.0 * double(hours)) / 60);
    const int64_t rest = int64_t(seconds - 3600.0 * double(hours) - 60.0 * double(minutes));
    std::ostringstream s;
    s << std::setfill('0') << std::setw(2) << hours << ':' << std::setw(2) << minutes << ':'
      << std::setw(2) << rest;
    return s.str();
}

// The unit is picked before rounding: 2,500,000 gives 2.5 Mbps, while 999,960,000 is still below
// the Gbps limit and gives 1000.0 Mbps.
std::string RateTest::FormatRate(int64_t rate)
{
    std::ostringstream s;
    s << std::fixed << std::setprecision(1);
    if (rate >= 1000000000)
        s << double(rate) / 1000000000.0 << " Gbps";
    else if (rate >= 1000000)
        s << double(rate) / 1000000.0 << " Mbps";
    else
        s << double(rate) / 1000.0 << " kbps";
    return s.str();
}

std::string RateTest::ProgressLine(double seconds, int64_t rate)
{
    return "\r  Duration=" + FormatDuration(seconds) + ", Sustainable DMA rate=" +
           FormatRate(rate) + " (Press ENTER to stop test).";
}

void RateTest::Run(const RateTestOptions& options)
{
    const int port = options.port;
    if (m_Rig.AttachToSerial(options.serial) != KVAPI_OK)
        Fail("Failed to attach to device with SN=" + std::to_string(options.serial) + ".");

    const Kvapi::DeviceDescriptor& device = m_Rig.Descriptor();
    char model[64];
    Kvapi::KvapiDeviceDescText(&device, 0, model, sizeof model);
    m_Out << "Performing sustainable DMA rate test on " << model << " with SN=" << options.serial
          << ", Port=" << port;
    if (options.extraRate > 0)
        m_Out << " (+" << options.extraRate << "Mbps/port)";
    m_Out << ".\n"
          << "Run test for at least 60 seconds to get a reliable estimation.\n";

    if (const KVAPI_RESULT r = m_Rig.GaugeAttach(port); r != KVAPI_OK)
        Fail(ErrorText("Failed to initialize transfer-rate tester", r));
    // Declared before ports, so on an exception the ports are restored first and the gauge stops
    // after them.
    GaugeRun gauge(m_Rig);
    if (const KVAPI_RESULT r = gauge.Start(); r != KVAPI_OK)
        Fail(ErrorText("Failed to start transfer-rate tester", r));

    Kvapi::IoConfigRecord direction{port, Kvapi::IOCONFIG_IODIR, -1, -1, -1, -1};
    if (const KVAPI_RESULT r = m_Rig.GetIoConfig(direction); r != KVAPI_OK)
        Fail(ErrorText("Failed to get IO-direction of test port", r));

    PortRestorer ports(m_Rig, m_Out);
    const int numPorts = device.m_NumPorts;
    if (options.extraRate > 0 && numPorts > 0) {
        // A load that does not run would make the measurement look better than it is, so
        // each failure to set one up ends the test.
        std::vector<int> loaded;
        for (int p = 1; p <= numPorts; p++) {
            const Kvapi::KvCaps caps = m_Rig.PortCaps(p);
            if (p == port || !(caps.Has(Kvapi::CAP_INPUT) || caps.Has(Kvapi::CAP_OUTPUT)))
                continue;
            Kvapi::IoConfigRecord original{p, Kvapi::IOCONFIG_IODIR, -1, -1, -1, -1};
            if (const KVAPI_RESULT r = m_Rig.GetIoConfig(original); r != KVAPI_OK)
                Fail(ErrorText("Failed to get IO-direction of port " + std::to_string(p), r));
            Kvapi::IoConfigRecord clone = direction;
            clone.m_Port = p;
            if (const KVAPI_RESULT r = m_Rig.SetIoConfig(clone); r != KVAPI_OK)
                Fail(ErrorText("Failed to clone IO-direction to port " + std::to_string(p), r));
            // Remembered before the load is attached, so a failure from here on still restores
            // this port.
            ports.Remember(original);
            ports.Loads().push_back(m_Rig.CreateLoad());
            if (const KVAPI_RESULT r = ports.Loads().back()->Attach(p); r != KVAPI_OK)
                Fail(ErrorText("Failed to start DMA load on port " + std::to_string(p), r));
            // Grows in step with Loads(), since a failed Attach throws; the loop below relies on
            // equal indexes.
            loaded.push_back(p);
        }
        for (size_t i = 0; i < loaded.size(); i++) {
            IRateLoad& load = *ports.Loads()[i];
            // The first failing call skips the rest, and its result is the one reported. The rate
            // goes from Mbit/s to bit/s, so 5 becomes 5,000,000.
            KVAPI_RESULT r = load.SetTestMode(0);
            if (r == KVAPI_OK)
                r = load.SetTestRate(options.extraRate * 1000000);
            if (r == KVAPI_OK)
                r = load.Start();
            if (r != KVAPI_OK)
                Fail(ErrorText("Failed to start DMA load on port " + std::to_string(loaded[i]), r));
        }
    }

    {
        EchoOff echoOff(m_Terminal);
        // The clock starts once the reader listens, so a key or end of input that is
        // already there ends the test after the first period, however late the thread runs.
        std::promise<void> listening;
        std::future<void> listeningNow = listening.get_future();
        // The future from std::async waits in its destructor, so this block can't be left before
        // get() has returned. That keeps the promise alive for the thread and, as echoOff was
        // declared first, echo comes back only after the read.
        std::future<int> enter = std::async(std::launch::async, [this, &listening] {
            listening.set_value();
            return m_Input.get();
        });
        listeningNow.wait();
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            SleepPeriod();
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - start);
            const double seconds = double(elapsed.count()) / 1000000000.0;
            // Preset, so a reading that writes nothing shows as 0.0 kbps.
            int64_t rate = 0;
            m_Rig.GaugeGetRate(&rate);
            m_Out << ProgressLine(seconds, rate) << std::flush;
            // A zero wait only polls, so the key is noticed at the end of a period, after its line
            // is printed.
            if (enter.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                break;
        }
        m_Out << "\n";
        gauge.Stop();
        ports.StopLoads();
        // The reader has finished, so the stream can be touched here. After end of input, its eof
        // state would otherwise make later reads fail.
        m_Input.clear();
    }
    ports.Restore();
}

} // namespace Lanthor
