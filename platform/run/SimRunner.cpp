#include "SimRunner.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

#include "DemodServiceStandIn.h"
#include "DescribedNetDev.h"
#include "NetDevServiceStandIn.h"
#include "ParServiceStandIn.h"
#include "sim/SimHost.h"
#include "sim/SimTuning.h"

namespace KvSim {

namespace {

// The child's pid while it runs, for the signal handler.
volatile pid_t g_child = 0;

void ForwardSignal(int signal)
{
    // A pid of 0 would make kill signal the whole process group, the runner included, so nothing
    // is sent while no child is recorded.
    if (g_child > 0)
        ::kill(g_child, signal);
}

// The service as the host's receivers see it: tuners that report the IF their mixer
// takes and the front-end rate of their converter, and whose tuning the card models of
// the program read from the pipe directory (SimTuning).
void ServeTuners(DemodServiceStandIn& service, const std::string& pipeDir)
{
    service.Update([](DemodServiceStandIn::Receiver& rx) {
        // The service reports this entry where word 2 of a port's parameter block is -1.
        rx.tunerInUse[2] = 4570000;
        rx.frontEndRate = 80000000;
        // One L-band range (MHz) for the frequency check and the traits alike.
        rx.attributes = {{4, 2150}, {5, 950}, {6, 2150}, {7, 950}};
    });
    // What a port showed at the previous call, kept to tell which of the two frequency fields has
    // changed since.
    struct Last
    {
        int64_t tuner = 0, tuned = 0;
        SimTuning published;
    };
    // Held by shared pointer because the service copies the observer before each call, and the
    // copies must share one map. The calls come from several session threads, hence the mutex.
    auto last = std::make_shared<std::map<DemodServiceStandIn::PortId, Last>>();
    auto mutex = std::make_shared<std::mutex>();
    service.SetObserver([pipeDir, last, mutex](const DemodServiceStandIn::PortId& port,
                                               const DemodServiceStandIn::Receiver& rx) {
        std::lock_guard lock(*mutex);
        Last& was = (*last)[port];
        // The frequency of the tuning request seen last, of either form.
        SimTuning now = was.published;
        // If tunedHz goes from 0 to 1000000000 while tunerHz stays put, 1000000000 is published.
        // If both changed, tunerHz wins because it is tested second.
        if (rx.tunedHz != uint64_t(was.tuned))
            now.m_frequency = int64_t(rx.tunedHz);
        if (rx.tunerHz != was.tuner)
            now.m_frequency = rx.tunerHz;
        now.m_sampleRate = rx.iqSampleRate;
        was.tuner = rx.tunerHz;
        was.tuned = int64_t(rx.tunedHz);
        // The observer also runs after commands that tune nothing; those end here without a write.
        if (now == was.published)
            return;
        if (SimPublishTuning(pipeDir, port.serial, port.port, now))
            was.published = now;
    });
}

} // namespace

SimRunner::SimRunner() = default;

SimRunner::~SimRunner()
{
    // Harmless after an explicit Stop, which leaves nothing for a second call to do.
    Stop();
}

bool SimRunner::Load(const std::string& source, std::string* error)
{
    // Built here only to be checked; the program's preload builds its own.
    SimHost host(SimHost::Detached{});
    m_services = {};
    if (!LoadSimHost(host, source, error, &m_services))
        return false;
    std::error_code ec;
    // A built-in name is kept as it is. A file path is made absolute, so that it still names the
    // same file if the program changes its working directory.
    m_source = BuiltInSimHost(source) != nullptr ? source : std::filesystem::absolute(source, ec).string();
    return true;
}

bool SimRunner::Start(std::string* error)
{
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/kvsim-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        *error = std::string("cannot make a pipe directory: ") + std::strerror(errno);
        return false;
    }
    // Set before any service starts: a failure further down leaves the started parts in the
    // members, and Stop, at the latest from the destructor, cleans them up.
    m_pipeDir = std::string(dir) + "/";
    // The stand-ins make their pipes in the directory the library will look in.
    ::setenv("KVAPI_PIPES_PATH", m_pipeDir.c_str(), 1);
    m_netDevService = std::make_unique<NetDevServiceStandIn>();
    if (!m_netDevService->Start()) {
        *error = "cannot start the network-device service";
        return false;
    }
    // Its list holds exactly the described devices, each served before the program runs.
    std::vector<SimNetDevConfig> netDevs;
    if (!SimNetDevConfigs(m_services, &netDevs, error))
        return false;
    for (const SimNetDevConfig& config : netDevs) {
        m_netDevs.push_back(std::make_unique<DescribedNetDev>(config));
        if (!m_netDevs.back()->Start(error))
            return false;
    }
    SimListNetDevs(*m_netDevService, netDevs);
    if (m_services.m_demodService) {
        m_demod = std::make_unique<DemodServiceStandIn>();
        // Done before Start, so that the first client already meets these tuner values and the
        // observer.
        ServeTuners(*m_demod, m_pipeDir);
        if (!m_demod->Start()) {
            *error = "cannot start the demodulation service";
            return false;
        }
    }
    if (m_services.m_parService) {
        m_par = std::make_unique<ParServiceStandIn>();
        if (!m_par->Start()) {
            *error = "cannot start the parameter service";
            return false;
        }
    }
    return true;
}

int SimRunner::Run(const std::string& preload, const std::vector<std::string>& argv)
{
    // The simulator goes first, ahead of libraries the caller already preloads, because the
    // dynamic linker resolves symbols in list order.
    std::string preloads = preload;
    if (const char* other = std::getenv("LD_PRELOAD"); other != nullptr && other[0] != '\0')
        preloads += std::string(":") + other;
    ::setenv("LD_PRELOAD", preloads.c_str(), 1);
    ::setenv("KVSIM_HOST", m_source.c_str(), 1);
    ::setenv("KVSIM_RUNNER", "1", 1);

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs the closing null. The other pointers borrow the strings of argv, which must
    // hold at least the program name.
    args.push_back(nullptr);

    // sa_flags stays 0, without SA_RESTART, so a forwarded signal interrupts waitpid; the loop
    // below then waits again.
    struct sigaction forward = {}, oldInt = {}, oldTerm = {}, oldHup = {};
    forward.sa_handler = ForwardSignal;
    ::sigemptyset(&forward.sa_mask);
    ::sigaction(SIGINT, &forward, &oldInt);
    ::sigaction(SIGTERM, &forward, &oldTerm);
    ::sigaction(SIGHUP, &forward, &oldHup);
    // The child puts the old dispositions back before exec, because an ignored signal stays
    // ignored across exec and the program should inherit what the runner was given.
    const pid_t child = ::fork();
    if (child == 0) {
        ::sigaction(SIGINT, &oldInt, nullptr);
        ::sigaction(SIGTERM, &oldTerm, nullptr);
        ::sigaction(SIGHUP, &oldHup, nullptr);
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "kvsim: cannot run %s: %s\n", args[0], std::strerror(errno));
        // _Exit skips the destructors and the stdio buffers copied from the parent, which still
        // owns them.
        std::_Exit(errno == ENOENT ? 127 : 126);
    }
    if (child < 0) {
        std::fprintf(stderr, "kvsim: cannot start %s: %s\n", args[0], std::strerror(errno));
        return 126;
    }
    g_child = child;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Once the child is reaped its pid may be reused, so the handler must no longer aim at it.
    g_child = 0;
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
    // A program ended by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

void SimRunner::Stop()
{
    // The services stop before the directory is removed, since their pipes and the published
    // tunings live in it.
    if (m_par)
        m_par->Stop();
    if (m_demod)
        m_demod->Stop();
    m_netDevs.clear();
    if (m_netDevService)
        m_netDevService->Stop();
    m_par.reset();
    m_demod.reset();
    m_netDevService.reset();
    if (!m_pipeDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_pipeDir, ec);
        m_pipeDir.clear();
    }
}

} // namespace KvSim
