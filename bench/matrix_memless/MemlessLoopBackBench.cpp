// The memoryless matrix at real time: a 1080i50 V210 output row on port 1 of a simulated
// card cabled to an input row on port 2, real threads, the card's clock at the standard's
// frame rate. The callback paints every output frame with a value taken from its number;
// every input frame must hold one painted frame whole (both fields), never one twice. The
// argument is the measured window in seconds; the counters give the underflows, re-primes,
// black and unpainted frames and the CPU time per frame, split into the library's named
// threads and the rest (the card's model), with the machine's load beside them; the
// threads' run-queue waits, sampled while it runs, tell a starved loop from a slow one.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Pcie/PcieDevice.h"
#include "Matrix/MxPostProcessMemless.h"
#include "Matrix/MxProcessMemless.h"
#include "matrix_memless/MemlessFixture.h"
#include "sim/SimCdmac.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSdiRx.h"
#include "sim/SimSdiTx.h"
#include "support/BenchCheck.h"

namespace {

using namespace Kvapi;

constexpr uint64_t kRtCardSerial = 5086200289ull;
constexpr uint32_t kRtFmtId = 0x610;
constexpr uint32_t kRtRxId = 0x630;
constexpr int kRtVs1080i50 = 67;
// Matched frames a run needs before its figures count; a slow run is given extra time to reach
// them.
constexpr int kRtMinMatched = 8;

// Maps a frame number to a value from 40 to 189 that repeats after 150 frames. The second modulo
// keeps negative numbers in range: -1 gives 149 and so 189, while 0 and 150 both give 40. Staying
// at 40 or above lets RtAnalyse tell painted frames from black.
uint8_t RtValue(int64_t frame)
{
    return uint8_t(40 + ((frame % 150) + 150) % 150);
}

// A V210 word with three equal 10-bit samples.
uint32_t RtWord(int value8)
{
    // Shifting by two turns 8 bits into 10: 40 becomes 160 and the word 0x0A0280A0. The highest
    // painted value, 189, becomes 756, which still fits its 10 bits.
    const uint32_t s = uint32_t(value8) << 2;
    return s | s << 10 | s << 20;
}

void RtPaint(KvMxVideoBuf& buf, int value8)
{
    KvMxPlaneBuf& p = buf.m_Planes[0];
    if (p.m_pBuf == nullptr || p.m_BufSize < 4)
        return;
    const uint32_t w = RtWord(value8);
    std::memcpy(p.m_pBuf, &w, 4);
    // Fills the buffer by doubling what is already painted; source and target never overlap
    // because n is at most have. A 20-byte buffer grows 4, 8, 16, 20. The padding behind each row
    // is painted too.
    for (size_t have = 4; have < size_t(p.m_BufSize);) {
        const size_t n = std::min(have, size_t(p.m_BufSize) - have);
        std::memcpy(p.m_pBuf + have, p.m_pBuf, n);
        have += n;
    }
}

// The value every sample of a picture's first (or last) row holds; -1 when they differ.
int RtRowValue(const KvMxVideoBuf& buf, bool lastRow)
{
    const KvMxPlaneBuf& p = buf.m_Planes[0];
    // V210 stores six pixels in 16 bytes, so a width of 1920 gives 320 groups or 5120 bytes. Only
    // this part of the row is compared, not the padding up to the pitch.
    const int bytes = (p.m_Width + 5) / 6 * 16;
    if (p.m_pBuf == nullptr || p.m_Pitch <= 0 || p.m_BufSize < p.m_Pitch || bytes <= 0 || bytes > p.m_Pitch)
        return -1;
    const uint8_t* row = p.m_pBuf + size_t(lastRow ? p.m_BufSize / p.m_Pitch - 1 : 0) * size_t(p.m_Pitch);
    uint32_t first = 0;
    std::memcpy(&first, row, 4);
    // The first sample gives the candidate value, and rebuilding the word from it rejects unequal
    // samples as well as non-zero low bits. The resulting -1 lies below 40, so RtAnalyse counts a
    // first row like this as unpainted.
    const int value = int(first & 0x3FF) >> 2;
    if (first != RtWord(value))
        return -1;
    for (int i = 4; i + 4 <= bytes; i += 4)
        if (std::memcmp(row + i, row, 4) != 0)
            return -1;
    return value;
}

// What one input frame showed. Sampling the first row of field 1 and the last row of field 2 spans
// the whole frame, so a frame put together from two painted ones shows up as two different values.
struct RtSeen
{
    int64_t m_Frame;
    int32_t m_Status;
    int m_First;  // field 1's first row
    int m_Last;   // field 2's last row
};

// The callback writes both containers while the benchmark thread reads them, so each access goes
// through the mutex.
struct RtLog
{
    std::mutex m_Mutex;
    std::vector<RtSeen> m_In;
    std::set<int64_t> m_Painted;
};

void RtCallback(KvMxData* data, void* opaque)
{
    auto* log = static_cast<RtLog*>(opaque);
    if (data->m_Rows.size() < 2)
        return;
    // Row 0 is the output and row 1 the input, as attached in the benchmark. Painting and row
    // scanning happen outside the lock, so the benchmark thread's analysis is not held up by pixel
    // work.
    if (KvMxFrame* out = data->m_Rows[0].m_pFrame) {
        RtPaint(out->m_VideoBuf1, RtValue(data->m_FrameNumber));
        RtPaint(out->m_VideoBuf2, RtValue(data->m_FrameNumber));
        out->m_HasVideo = true;
        std::lock_guard lock(log->m_Mutex);
        log->m_Painted.insert(data->m_FrameNumber);
    }
    if (KvMxFrame* in = data->m_Rows[1].m_pFrame) {
        // The status is kept beside the values because the picture of a frame that is not OK is
        // not judged later.
        const RtSeen seen{data->m_FrameNumber, in->m_Status, RtRowValue(in->m_VideoBuf1, false),
                          RtRowValue(in->m_VideoBuf2, true)};
        std::lock_guard lock(log->m_Mutex);
        log->m_In.push_back(seen);
    }
}

/// The process with counters on the recoveries it goes through.
class RtProcess : public MxProcessMemless
{
public:
    // Stopping here, and not only in the base class, matters: once this destructor is done the
    // counters are gone and virtual calls no longer reach the overrides below.
    ~RtProcess() override { Stop(); }
    void EnterFastRecovery(int64_t frame) override
    {
        // Only the step from off into recovery is counted, so further calls during the same
        // recovery add nothing. The state is read before the base method gets the chance to change
        // it.
        if (m_FastRecovery == kFrOff)
            m_FastRecoveries.fetch_add(1);
        MxProcessMemless::EnterFastRecovery(frame);
    }
    void OnRowResync(int row, int64_t frame) override
    {
        m_Resyncs.fetch_add(1);
        MxProcessMemless::OnRowResync(row, frame);
    }
    std::atomic<int64_t> m_FastRecoveries{0};
    std::atomic<int64_t> m_Resyncs{0};
};

/// What the input frames held, against the painted frames.
struct RtFindings
{
    // These do not fail the run. slips counts changes of the delay between painting and receiving,
    // not the first delay found.
    int matched = 0, unpainted = 0, notOk = 0, slips = 0;
    int unknown = 0, halves = 0, repeats = 0;  // faults
    int64_t firstFault = -1;
    std::map<int32_t, int> statuses;  // of the frames not OK
};

// Matches the logged input frames from the given number on with the painted ones. It takes no lock
// itself, so the caller must hold the log's mutex.
RtFindings RtAnalyse(const RtLog& log, int64_t from)
{
    RtFindings r;
    // The delay in frames from the painted frame to the input frame that shows it; INT64_MIN means
    // none found yet, and it is tested first so that it never enters the subtraction.
    int64_t d = INT64_MIN;
    int previous = -1;
    int64_t previousFrame = -1;
    auto holds = [&](int64_t n, int value) { return log.m_Painted.count(n) != 0 && RtValue(n) == value; };
    for (const RtSeen& s : log.m_In) {
        if (s.m_Frame < from)
            continue;
        if (s.m_Status != KV_FRMSTATUS_OK) {
            ++r.notOk;
            ++r.statuses[s.m_Status];
            continue;
        }
        if (s.m_First < 40) {
            // Black, or a frame the process sent before its callback ran: late.
            ++r.unpainted;
            continue;
        }
        if (d == INT64_MIN || !holds(s.m_Frame - d, s.m_First)) {
            // Looks for the smallest delay that explains the value. Input frame 212 showing 100
            // matches painted frame 210, as 40 + 210 % 150 = 100, so k is 2. Values repeat after
            // 150 frames, so a longer search could add only ambiguous answers.
            int64_t k = 0;
            while (k < 150 && !holds(s.m_Frame - k, s.m_First))
                ++k;
            if (k == 150) {
                ++r.unknown;
                r.firstFault = r.firstFault < 0 ? s.m_Frame : r.firstFault;
                continue;
            }
            r.slips += d != INT64_MIN ? 1 : 0;
            d = k;
        }
        if (s.m_Last != s.m_First) {
            ++r.halves;
            r.firstFault = r.firstFault < 0 ? s.m_Frame : r.firstFault;
        }
        // A repeat needs two consecutive frame numbers with the same value; after a gap, such as a
        // skipped frame that was not OK, the comparison does not apply. A real repeat also moves
        // the delay by one and so counts as a slip too.
        if (s.m_First == previous && s.m_Frame == previousFrame + 1) {
            ++r.repeats;
            r.firstFault = r.firstFault < 0 ? s.m_Frame : r.firstFault;
        }
        previous = s.m_First;
        previousFrame = s.m_Frame;
        // Torn and repeated frames are counted here as well; the faults are judged separately by
        // the caller.
        ++r.matched;
    }
    return r;
}

/// CPU time (ms) of every thread of the process, by thread name.
std::map<std::string, double> RtThreadCpu()
{
    std::map<std::string, double> cpu;
    const double msPerTick = 1000.0 / double(sysconf(_SC_CLK_TCK));
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return cpu;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string line;
        std::getline(f, line);
        // The name may itself contain spaces or parentheses, so it runs from the first opening to
        // the last closing one. If a thread ended after it was listed, the line is empty and it is
        // passed over.
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        // After the name: state, then fields 4.. ; utime and stime are fields 14 and 15.
        unsigned long long utime = 0, stime = 0;
        // Parsing starts two characters behind the closing parenthesis, at the state. Threads
        // sharing a name are added up under it.
        if (std::sscanf(line.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime) == 2)
            cpu[line.substr(open + 1, close - open - 1)] += double(utime + stime) * msPerTick;
    }
    closedir(dir);
    return cpu;
}

/// Run-queue wait (ms) of each thread but the caller, its total since it started; the
/// library names its threads, the card's model keeps the program's name.
std::map<int, double> RtWaits(bool library)
{
    const int self = int(gettid());
    std::map<int, double> waits;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return waits;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        // A name starting with bench_ belongs to the program itself, any other to the library; the
        // flag picks the group. The calling thread is left out because it does the measuring.
        if ((name.rfind("bench_", 0) != 0) != library || std::atoi(e->d_name) == self)
            continue;
        double run = 0, wait = 0;
        // The second number in schedstat is the time spent waiting on the run queue in
        // nanoseconds, so 2500000 becomes 2.5 ms.
        if (std::ifstream(task + "/schedstat") >> run >> wait)
            waits[std::atoi(e->d_name)] = wait / 1e6;
    }
    closedir(dir);
    return waits;
}

/// Watches the run-queue waits of one group of threads every kStep while the loop runs:
/// the longest wait of one thread within a step, and the longest within the steps before
/// each event: an underflow the transmitter counted or a fast recovery the process entered.
struct RtWaitWatch
{
    explicit RtWaitWatch(bool library) : m_Library(library) {}

    static constexpr auto kStep = std::chrono::milliseconds(20);
    static constexpr int kBefore = 10;  // steps looked back from an underflow

    void Step(uint64_t events)
    {
        // The waits are totals, so a step's wait is the difference from the previous reading. A
        // thread seen for the first time has no earlier value and is passed over, which makes the
        // first call a mere baseline that records 0.
        const std::map<int, double> now = RtWaits(m_Library);
        double worst = 0;
        for (const auto& [tid, ms] : now) {
            const auto before = m_Last.find(tid);
            if (before != m_Last.end())
                worst = std::max(worst, ms - before->second);
        }
        m_Last = now;
        m_Recent.push_back(worst);
        // Ten steps of 20 ms are kept, so an event looks back over about 200 ms.
        if (m_Recent.size() > kBefore)
            m_Recent.erase(m_Recent.begin());
        m_Worst = std::max(m_Worst, worst);
        m_Steps++;
        m_Over10 += worst > 10.0 ? 1 : 0;
        // Several events within one step give one entry. m_Events has to be preset to the current
        // count, or events from before the window would be recorded at the first step.
        if (events > m_Events)
            m_BeforeEvent.push_back(*std::max_element(m_Recent.begin(), m_Recent.end()));
        m_Events = events;
    }

    bool m_Library;
    std::map<int, double> m_Last;
    std::vector<double> m_Recent;
    std::vector<double> m_BeforeEvent;
    double m_Worst = 0;
    int64_t m_Steps = 0, m_Over10 = 0;
    uint64_t m_Events = 0;
};

double RtProcessCpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

double RtLoad()
{
    std::ifstream f("/proc/loadavg");
    // Stays -1 when the file cannot be opened; otherwise it takes the first figure, the one-minute
    // average.
    double load = -1;
    f >> load;
    return load;
}

void BM_MemlessLoopBack1080i50(benchmark::State& state)
{
    const auto window = std::chrono::seconds(state.range(0));
    KvSim::SimHost host;
    KvSim::SimPcieCardConfig config;
    config.m_portCount = 2;
    config.m_serial = kRtCardSerial;
    KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(host, 0, config);
    for (int port = 0; port < 2; ++port)
        for (const char* cap : {"SDI", "HDSDI", "3GSDI", "1080I50", "MATRIX2"})
            card.SetProperty(std::string("CAP_") + cap, port, 1);
    card.SetProperty("CAP_OUTPUT", 0, 1);
    card.SetIoConfig(0, "IODIR", {"OUTPUT", "OUTPUT", -1});
    card.SetProperty("CAP_INPUT", 1, 1);
    card.SetIoConfig(1, "IODIR", {"INPUT", "INPUT", -1});
    KvSim::SimCdmacConfig dmaConfig;
    dmaConfig.m_fifoSize = 64 * 1024;
    KvSim::SimDmaChannel dma = card.AddDmaChannel(0, dmaConfig);
    // The card takes over the block, and the plain pointer is kept to read the counters later. The
    // three block ids, 0x610 to 0x612, must agree with those in the instance entries below.
    auto* tx = static_cast<KvSim::SimSdiTx*>(
        &card.AddBlock(std::make_unique<KvSim::SimSdiTx>(card, kRtFmtId, 0, *dma.m_cdmac)));
    card.AddModelBlock(KvProxyType::SDITXP, 0, kRtFmtId + 1);
    card.AddBlock(std::make_unique<KvSim::SimSdiTxPhy>(*tx, kRtFmtId + 2, 0));
    card.AddAfInstance("AF_ASISDITX", 0, "",
                       {{"BC_SDITXF_1", "", 17, kRtFmtId},
                        {"BC_SDITXP_1", "", 18, kRtFmtId + 1},
                        {"DF_SDITXPHY_1", "", 20, kRtFmtId + 2}});
    auto* rx = static_cast<KvSim::SimSdiRx*>(&card.AddBlock(
        std::make_unique<KvSim::SimSdiRx>(card, KvSim::SimSdiRx::Kind::ChSdiRx, kRtRxId, 1, 64u << 20)));
    card.AddAfInstance("AF_ASISDIRX", 1, "", {{"DF_CHSDIRX_1", "", 55, kRtRxId}});
    rx->SetProperties({0, 0, 0, 0, 256});
    tx->Cable(*rx);
    Device* device = nullptr;
    int count = 0, typeCounter = 0;
    if (PcieDevice::Create(1, 0, 0, &count, nullptr, &device, -1, -1, -1, 0, &typeCounter, int64_t(config.m_serial),
                           false) != KVAPI_OK) {
        state.SkipWithError("no device");
        return;
    }
    // Builds the port data for one connector and adds a device reference for its KvRef; the
    // function's own reference is released at the end.
    auto port = [&](int n) {
        MxPortData data;
        device->AddRef();
        MxPhysPort entry;
        entry.m_Device = KvRef<Device>(device);
        entry.m_Port = n;
        data.m_Ports.push_back(std::move(entry));
        data.m_VidStd = KvVideoStandard{kRtVs1080i50, 0};
        return data;
    };

    RtLog log;
    auto process = std::make_unique<RtProcess>();
    MxPortData out = port(1), in = port(2);
    const KvMxRowConfig row = Test::MemlessRow(V210);
    // The chain stops at the first failure. The row numbers must agree with RtCallback, and the
    // callback is added before Start so that painting can begin with the first frames.
    if (process->AttachRowToOutput(0, out, 0) != KVAPI_OK || process->AttachRowToInput(1, in) != KVAPI_OK ||
        process->SetRowConfig(0, row) != KVAPI_OK || process->SetRowConfig(1, row) != KVAPI_OK ||
        process->AddCallback(RtCallback, &log) != KVAPI_OK || process->Start() != KVAPI_OK) {
        process.reset();
        device->Release();
        state.SkipWithError("the process did not start");
        return;
    }
    auto matched = [&](int64_t from) {
        std::lock_guard lock(log.m_Mutex);
        return RtAnalyse(log, from).matched;
    };

    for (auto _ : state) {
        // The window opens once a painted frame came back (start-up and priming before it).
        const auto start = std::chrono::steady_clock::now();
        while (matched(INT64_MIN) == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Counting starts behind the newest logged frame, which keeps start-up out. If nothing
        // arrived within the 30 seconds, the limit stays at INT64_MAX, no frame qualifies and the
        // check further down fails.
        int64_t from = INT64_MAX;
        {
            std::lock_guard lock(log.m_Mutex);
            from = log.m_In.empty() ? INT64_MAX : log.m_In.back().m_Frame + 1;
        }
        const double load = RtLoad();
        // The counters run from the start of the process, so their values are noted here and
        // subtracted when the window closes.
        const uint64_t sent0 = tx->FramesSent(), under0 = tx->Underflows(), dropped0 = rx->DroppedFrames();
        const int64_t fr0 = process->m_FastRecoveries.load(), resync0 = process->m_Resyncs.load();
        const std::map<std::string, double> threads0 = RtThreadCpu();
        const double cpu0 = RtProcessCpuMs();
        const auto open = std::chrono::steady_clock::now();
        RtWaitWatch watch(true), model(false);
        auto events = [&] { return tx->Underflows() + uint64_t(process->m_FastRecoveries.load()); };
        watch.m_Events = model.m_Events = events();
        watch.Step(watch.m_Events);
        model.Step(model.m_Events);
        // Sleeping until fixed points in time keeps the step from drifting by the cost of
        // sampling. A 3 second window gives 149 steps besides the baseline. Both watches get the
        // same event count, which keeps their event lists parallel.
        for (auto next = open + RtWaitWatch::kStep; next < open + window; next += RtWaitWatch::kStep) {
            std::this_thread::sleep_until(next);
            const uint64_t e = events();
            watch.Step(e);
            model.Step(e);
        }
        // A loaded machine may need longer for the frames the check needs (bounded).
        while (matched(from) < kRtMinMatched && std::chrono::steady_clock::now() - open < window + std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The closing figures are read before Stop, so that shutting down does not show in them.
        // The elapsed time is measured, not taken from the argument, because the wait for enough
        // frames may have lengthened the window.
        const double cpu = RtProcessCpuMs() - cpu0;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - open).count();
        const std::map<std::string, double> threads1 = RtThreadCpu();
        const uint64_t sent = tx->FramesSent() - sent0, underflows = tx->Underflows() - under0;
        const uint64_t dropped = rx->DroppedFrames() - dropped0;
        const int64_t fastRecoveries = process->m_FastRecoveries.load() - fr0;
        const int64_t resyncs = process->m_Resyncs.load() - resync0;
        process->Stop();
        RtFindings f;
        {
            std::lock_guard lock(log.m_Mutex);
            f = RtAnalyse(log, from);
        }
        // The cast gives null for a stage of another type; the check below rejects that before the
        // stage is used.
        const auto* stage = dynamic_cast<const MxPostProcessMemless*>(process->GetOutputStageOfRow(0));
        // One fault is enough to reject the run, and the number of the first faulty frame is
        // printed. The break still passes through the cleanup after the loop.
        if (f.unknown + f.halves + f.repeats > 0) {
            std::fprintf(stderr, "frame %lld: %d unknown, %d torn, %d repeated\n", (long long)f.firstFault, f.unknown,
                         f.halves, f.repeats);
            state.SkipWithError("an input frame did not hold one painted frame once");
            break;
        }
        // Requiring at least one sent frame also protects the divisions by sent below.
        if (!kvtest::BenchCheck(state, f.matched >= kRtMinMatched && sent > 0 && stage != nullptr,
                                "too few painted frames came back"))
            break;
        double library = 0, other = 0;
        std::string split;
        for (const auto& [name, ms] : threads1) {
            // A thread missing from the first reading started within the window, so its whole time
            // counts. Threads that ended before the second reading are absent from this split,
            // though the process total still includes them.
            const auto before = threads0.find(name);
            const double used = ms - (before != threads0.end() ? before->second : 0.0);
            // The library names its threads; the card's model and this one keep the program's name.
            (name.rfind("bench_", 0) == 0 ? other : library) += used;
            if (used > 0)
                split += " [" + name + "] " + std::to_string(used / double(sent)).substr(0, 5);
        }
        std::fprintf(stderr, "CPU ms per frame by thread:%s\n", split.c_str());
        std::string statuses;
        for (const auto& [status, n] : f.statuses)
            statuses += " " + std::to_string(status) + ":" + std::to_string(n);
        std::fprintf(stderr, "input frames not OK (status:count):%s\n", statuses.c_str());
        std::string before;
        // Entry i of both lists belongs to the same event and is printed as library wait, slash,
        // model wait.
        for (size_t i = 0; i < watch.m_BeforeEvent.size() && i < model.m_BeforeEvent.size(); ++i)
            before += " " + std::to_string(watch.m_BeforeEvent[i]).substr(0, 5) + "/" +
                      std::to_string(model.m_BeforeEvent[i]).substr(0, 5);
        std::fprintf(stderr,
                     "longest run-queue wait in the %lld ms before each underflow or fast recovery (ms, library/card "
                     "model):%s\n",
                     (long long)(RtWaitWatch::kBefore * RtWaitWatch::kStep.count()), before.c_str());
        state.SetIterationTime(seconds);
        state.counters["load1"] = load;
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        state.counters["cpus"] = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
        // 1080i50 carries 25 frames a second, so 75 frames sent in 3 seconds give 1.0.
        state.counters["x_realtime"] = double(sent) / 25.0 / seconds;
        state.counters["frames_sent"] = double(sent);
        state.counters["frames_matched"] = f.matched;
        state.counters["unpainted"] = f.unpainted;
        state.counters["in_not_ok"] = f.notOk;
        state.counters["latency_moves"] = f.slips;
        state.counters["underflows"] = double(underflows);
        // Unlike the underflows above, this and the black frame count are totals of the stage, not
        // differences over the window.
        state.counters["reprimes_total"] = double(stage->GetNumUnderflows());
        state.counters["black_total"] = double(stage->GetNumBlackFrames());
        state.counters["fast_recoveries"] = double(fastRecoveries);
        state.counters["resyncs"] = double(resyncs);
        state.counters["rx_dropped"] = double(dropped);
        state.counters["bad_headers"] = double(tx->BadHeaders());
        state.counters["wait_max_ms"] = watch.m_Worst;
        state.counters["model_wait_max_ms"] = model.m_Worst;
        state.counters["wait_over10ms_pct"] = 100.0 * double(watch.m_Over10) / double(std::max<int64_t>(watch.m_Steps, 1));
        state.counters["cpu_ms_frame"] = cpu / double(sent);
        state.counters["lib_ms_frame"] = library / double(sent);
        state.counters["sim_ms_frame"] = other / double(sent);
    }
    // The process goes first, while the device, the log and the simulated card it works with still
    // exist.
    process.reset();
    device->Release();
}

// One iteration per argument, because the loop body stops the process and nothing starts it again.
// The time reported is the measured window passed to SetIterationTime, without start-up.
BENCHMARK(BM_MemlessLoopBack1080i50)->Arg(3)->Arg(30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
