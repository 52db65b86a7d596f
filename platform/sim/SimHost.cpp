/*
 * Answers open, close, dup, ioctl, mmap, read and write calls for simulated device paths and hands
 * calls on other paths and descriptors to the system. Open turns a path into a SimFile on its
 * SimNode and a real descriptor number; later calls find the file by that number and pass it to
 * the node. The host's mutex guards the tables, faults and request log, and each node's mutex
 * guards the node's work. The methods here never take one while holding the other, so a lookup
 * copies a shared_ptr out and unlocks before it locks the node.
 */
#include "sim/SimHost.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "sim/SimFile.h"
#include "sim/SimNode.h"

namespace KvSim {

namespace {

std::string Hex(unsigned long code)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08lX", code);
    return text;
}

} // namespace

// Install returns the handler it replaces, which the destructor puts back. Nested hosts must
// therefore end in the reverse order of their construction.
SimHost::SimHost()
{
    m_previous = Kvapi::XpSys::Install(this);
    m_installed = true;
}

SimHost::SimHost(Detached) {}

SimHost::~SimHost()
{
    // Kept objects go first, while this host is still installed, so that descriptors they close in
    // their destructors still come here.
    m_kept.clear();
    if (m_installed)
        Kvapi::XpSys::Install(m_previous);
    // Files the library left open end here: their nodes forget them (holders, subscriptions).
    std::vector<std::shared_ptr<SimFile>> files;
    // Duplicated descriptors share one SimFile, so files are collected once each: with 7 and 8 on
    // the same file, OnClose runs once, not twice.
    for (const auto& [fd, open] : m_fds)
        if (std::find(files.begin(), files.end(), open.m_file) == files.end())
            files.push_back(open.m_file);
    for (const auto& file : files) {
        std::lock_guard lock(file->Node().Mutex());
        file->Node().OnClose(*file);
    }
}

void SimHost::Keep(std::shared_ptr<void> object)
{
    std::lock_guard lock(m_mutex);
    m_kept.push_back(std::move(object));
}

// A node already on the path is replaced for later opens only; open descriptors reach their node
// through their SimFile, not through this map.
void SimHost::AddNode(const std::string& path, std::shared_ptr<SimNode> node,
                      const std::string& familyPrefix)
{
    std::lock_guard lock(m_mutex);
    m_nodes[path] = std::move(node);
    if (!familyPrefix.empty() &&
        std::find(m_prefixes.begin(), m_prefixes.end(), familyPrefix) == m_prefixes.end())
        m_prefixes.push_back(familyPrefix);
}

// Open looks here before it looks at the nodes, so a redirect wins over a node of the same path.
void SimHost::AddRedirect(const std::string& path, const std::string& realPath,
                          const std::string& familyPrefix)
{
    std::lock_guard lock(m_mutex);
    m_redirects[path] = realPath;
    if (!familyPrefix.empty() &&
        std::find(m_prefixes.begin(), m_prefixes.end(), familyPrefix) == m_prefixes.end())
        m_prefixes.push_back(familyPrefix);
}

// The family prefix stays, so opening the removed path now fails with ENOENT if a prefix covers
// it, instead of reaching the system.
void SimHost::RemoveNode(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_nodes.erase(path);
}

std::shared_ptr<SimNode> SimHost::FindNode(const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_nodes.find(path);
    return it == m_nodes.end() ? nullptr : it->second;
}

std::vector<std::string> SimHost::NodePaths() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> paths;
    for (const auto& [path, node] : m_nodes)
        paths.push_back(path);
    return paths;
}

// The caller holds m_mutex. A prefix claims paths without a node too: "/dev/card" claims
// "/dev/card7", while the shorter "/dev/car" does not match.
bool SimHost::ClaimedLocked(const std::string& path) const
{
    if (m_nodes.count(path) != 0)
        return true;
    for (const std::string& prefix : m_prefixes)
        if (path.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

bool SimHost::OwnsPath(const char* path) const
{
    if (path == nullptr)
        return false;
    std::lock_guard lock(m_mutex);
    return ClaimedLocked(path);
}

bool SimHost::OwnsFd(int fd) const
{
    std::lock_guard lock(m_mutex);
    return m_fds.count(fd) != 0;
}

std::shared_ptr<SimFile> SimHost::FindFile(int fd) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_fds.find(fd);
    return it == m_fds.end() ? nullptr : it->second.m_file;
}

void SimHost::AddFault(SimFault fault)
{
    std::lock_guard lock(m_mutex);
    m_faults.push_back(std::move(fault));
}

void SimHost::ClearFaults()
{
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

// The caller holds m_mutex. The first match in the order of adding wins; an empty path or a zero
// code matches everything. A fault with m_times 2 serves two calls and is then erased, while one
// with 0 is never counted down and stays until ClearFaults.
bool SimHost::TakeFault(const std::string& path, uint32_t code, SimFault* fault)
{
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if ((!it->m_path.empty() && it->m_path != path) || (it->m_code != 0 && it->m_code != code))
            continue;
        *fault = *it;
        if (it->m_times > 0 && --it->m_times == 0)
            m_faults.erase(it);
        return true;
    }
    return false;
}

std::vector<SimRequest> SimHost::Requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void SimHost::ClearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

void SimHost::SetRecording(bool on)
{
    m_recording.store(on);
}

void SimHost::SetTrace(std::function<void(const std::string&)> trace)
{
    std::lock_guard lock(m_mutex);
    // The flag is set before the move, because a moved-from function no longer tells reliably
    // whether it was set. Ioctl reads the flag to avoid building lines nobody wants.
    m_tracing.store(static_cast<bool>(trace));
    m_trace = std::move(trace);
}

void SimHost::Trace(const std::string& line) const
{
    std::function<void(const std::string&)> trace;
    {
        // The function is copied out and called unlocked, so it may call back into the host.
        std::lock_guard lock(m_mutex);
        trace = m_trace;
    }
    if (trace)
        trace(line);
}

int SimHost::Open(const char* path, int flags)
{
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::shared_ptr<SimNode> node;
    {
        std::lock_guard lock(m_mutex);
        // The descriptor returned here is not entered in m_fds, so later calls on it go straight
        // to the system.
        if (const auto r = m_redirects.find(path); r != m_redirects.end())
            return ::open(r->second.c_str(), flags);
        const auto it = m_nodes.find(path);
        if (it != m_nodes.end())
            node = it->second;
        else if (!ClaimedLocked(path))
            node = nullptr;
        else {
            errno = ENOENT;
            return -1;
        }
    }
    if (node == nullptr)
        return ::open(path, flags);

    UniqueFd own(MakeEventFd());
    if (!own.IsValid())
        return -1;
    auto file = std::make_shared<SimFile>(node, std::move(own));
    {
        std::lock_guard lock(node->Mutex());
        if (const int err = node->OnOpen(*file); err != 0) {
            errno = err;
            return -1;
        }
    }
    // The caller gets a duplicate, so closing its number leaves the file's own event descriptor
    // open for the node.
    const int fd = SysDup(file->EventFd());
    if (fd < 0)
        return -1;
    {
        std::lock_guard lock(m_mutex);
        m_fds[fd] = OpenFd{file, path};
        m_fdCounts[file.get()] = 1;
    }
    Trace("open " + std::string(path) + " = " + std::to_string(fd));
    return fd;
}

int SimHost::Close(int fd)
{
    std::shared_ptr<SimFile> file;
    std::string path;
    bool last = false;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_fds.find(fd);
        if (it != m_fds.end()) {
            file = it->second.m_file;
            path = it->second.m_path;
            // The entry goes before the number is closed: once closed, the system may give the
            // same number to an Open on another thread, whose new entry would then be erased.
            m_fds.erase(it);
            if (--m_fdCounts[file.get()] == 0) {
                m_fdCounts.erase(file.get());
                last = true;
            }
        }
    }
    if (file == nullptr)
        return ::close(fd);
    SysClose(fd);
    if (last) {
        SimNode& node = file->Node();
        std::lock_guard lock(node.Mutex());
        node.OnClose(*file);
    }
    Trace("close " + path);
    return 0;
}

int SimHost::Dup(int fd)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_fds.find(fd);
    if (it == m_fds.end())
        return ::dup(fd);
    const int copy = SysDup(fd);
    if (copy < 0)
        return -1;
    m_fds[copy] = it->second;
    ++m_fdCounts[it->second.m_file.get()];
    return copy;
}

int SimHost::Ioctl(int fd, unsigned long code, void* arg)
{
    std::shared_ptr<SimFile> file;
    std::string path;
    SimFault fault;
    bool faulted = false;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_fds.find(fd);
        if (it != m_fds.end()) {
            file = it->second.m_file;
            path = it->second.m_path;
            // The fault is used up here, even if the node then fails to decode the request.
            faulted = TakeFault(path, uint32_t(code), &fault);
        }
    }
    if (file == nullptr)
        return ::ioctl(fd, code, arg);

    SimNode& node = file->Node();
    SimIoctl call{*file, code, arg};
    call.m_fd = fd;
    std::vector<uint8_t> in;
    int err;
    int rc;
    {
        // One hold of the node's lock for decoding and answering: the data path of a
        // simulated DMA ring makes millions of these calls.
        std::unique_lock lock(node.Mutex());
        err = node.Decode(call);
        // The reply may land over the request, so keep what the node read before it answers.
        if (m_recording.load(std::memory_order_relaxed) && call.m_inAt != nullptr)
            in.assign(call.m_inAt, call.m_inAt + call.m_inSize);
        if (faulted && fault.m_delayMs > 0) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(fault.m_delayMs));
            lock.lock();
        }
        // An injected errno comes before an injected status, and both before a decoding error; in
        // these cases the node never answers. A status of 5 returns -5. A fault with only a delay
        // or a reply change still lets the node answer.
        if (faulted && fault.m_errno != 0) {
            rc = -1;
            err = fault.m_errno;
        } else if (faulted && fault.m_status != 0) {
            rc = -fault.m_status;
        } else if (err != 0) {
            rc = -1;
        } else {
            for (;;) {
                // Cleared so that a -1 from the node is not paired with an errno left by an
                // earlier call.
                errno = 0;
                rc = node.Answer(call);
                err = rc == -1 ? errno : 0;
                if (call.m_answerAt == std::chrono::steady_clock::time_point{})
                    break;
                // The node waits for its hardware: the node's other requests go on meanwhile.
                const auto at = std::exchange(call.m_answerAt, {});
                lock.unlock();
                std::this_thread::sleep_until(at);
                lock.lock();
            }
        }
    }
    // Runs before recording, so the log holds the altered reply.
    if (rc == 0 && faulted && fault.m_mutateReply && call.m_replyAt != nullptr)
        fault.m_mutateReply(call.m_replyAt, call.m_replyRoom);

    if (m_recording.load(std::memory_order_relaxed)) {
        SimRequest record{path, fd, code, arg, std::move(in), {}, rc, rc == -1 ? err : 0};
        if (rc == 0 && call.m_replyAt != nullptr)
            record.m_reply.assign(call.m_replyAt, call.m_replyAt + call.m_replyRoom);
        std::lock_guard lock(m_mutex);
        // Dropping the older half at once keeps erasing rare: with a limit of 1000, one erase
        // makes room for 500 records.
        if (m_requests.size() >= MaxRequests)
            m_requests.erase(m_requests.begin(), m_requests.begin() + MaxRequests / 2);
        m_requests.push_back(std::move(record));
    }
    if (m_tracing.load(std::memory_order_relaxed))
        Trace("ioctl " + path + " " + Hex(code) + " = " + std::to_string(rc));
    // Set last, since recording and tracing may change errno on the way.
    if (rc == -1)
        errno = err;
    return rc;
}

void* SimHost::Mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset)
{
    const std::shared_ptr<SimFile> file = FindFile(fd);
    if (file == nullptr)
        return ::mmap64(addr, length, prot, flags, fd, offset);
    return file->Node().Map(addr, length, prot, flags, offset);
}

// Goes to the system for simulated mappings too, so a node's Map must return memory that munmap
// can release.
int SimHost::Munmap(void* addr, size_t length)
{
    return ::munmap(addr, length);
}

ptrdiff_t SimHost::Read(int fd, void* buffer, size_t size)
{
    const std::shared_ptr<SimFile> file = FindFile(fd);
    if (file == nullptr)
        return ::read(fd, buffer, size);
    std::lock_guard lock(file->Node().Mutex());
    return file->Node().Read(*file, buffer, size);
}

ptrdiff_t SimHost::Write(int fd, const void* data, size_t size)
{
    const std::shared_ptr<SimFile> file = FindFile(fd);
    if (file == nullptr)
        return ::write(fd, data, size);
    std::lock_guard lock(file->Node().Mutex());
    return file->Node().Write(*file, data, size);
}

// Simulated descriptors are real event descriptors, so one set may mix them with the system's own.
int SimHost::Poll(pollfd* fds, unsigned long count, int timeoutMs)
{
    return ::poll(fds, count, timeoutMs);
}

} // namespace KvSim
