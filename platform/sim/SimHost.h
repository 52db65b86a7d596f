// A simulated host: device nodes registered by path, the open files on them, scripted
// faults and the record of every request. While installed, the library's device-node
// calls reach it instead of the kernel.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Xp/Driver/XpSys.h"
#include "sim/SimFault.h"
#include "sim/SimIoctl.h"

namespace KvSim {

class SimFile;
class SimNode;

class SimHost : public Kvapi::IXpSysBackend
{
public:
    struct Detached {};
    /// Installs itself as the library's device-node backend until destroyed.
    SimHost();
    /// Not installed: for a caller that routes the calls itself.
    explicit SimHost(Detached);
    ~SimHost() override;
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    /// Registers a node; its family prefix becomes simulated as a whole (nodes of the
    /// family that are not registered do not exist while the host is installed).
    template <class Node>
    Node& Add(const std::string& path, std::shared_ptr<Node> node, const std::string& familyPrefix)
    {
        Node& ref = *node;
        AddNode(path, std::move(node), familyPrefix);
        return ref;
    }
    void AddNode(const std::string& path, std::shared_ptr<SimNode> node,
                 const std::string& familyPrefix);
    /// Opening the path opens the real path instead (a pseudo-terminal standing in for a
    /// serial device); its prefix becomes simulated as for a node.
    void AddRedirect(const std::string& path, const std::string& realPath,
                     const std::string& familyPrefix);
    /// The node disappears (a device unplugged); open files keep their node until closed.
    void RemoveNode(const std::string& path);
    std::shared_ptr<SimNode> FindNode(const std::string& path) const;
    std::vector<std::string> NodePaths() const;
    /// Keeps an object that drives nodes (a firmware model with its thread) as long as the
    /// host; such objects end before the nodes.
    void Keep(std::shared_ptr<void> object);

    /// True for a registered node or a path of a simulated family.
    bool OwnsPath(const char* path) const;
    bool OwnsFd(int fd) const;
    /// The open file behind a descriptor of a simulated node.
    std::shared_ptr<SimFile> FindFile(int fd) const;

    void AddFault(SimFault fault);
    void FailNextIoctl(int err) { AddFault(SimFault{.m_errno = err}); }
    void FailNextIoctlStatus(int32_t status) { AddFault(SimFault{.m_status = status}); }
    void ClearFaults();

    /// Requests kept; beyond it the older half is dropped, so a long run stays bounded.
    static constexpr size_t MaxRequests = size_t(1) << 16;
    /// The newest requests, oldest first.
    std::vector<SimRequest> Requests() const;
    void ClearRequests();
    void SetRecording(bool on);
    /// Receives one line per open, close and ioctl of a simulated node.
    void SetTrace(std::function<void(const std::string&)> trace);

    // The library's device-node calls. Calls on paths and descriptors that are not
    // simulated go to the system.
    int Open(const char* path, int flags) override;
    int Close(int fd) override;
    int Dup(int fd) override;
    int Ioctl(int fd, unsigned long code, void* arg) override;
    void* Mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset) override;
    int Munmap(void* addr, size_t length) override;
    ptrdiff_t Read(int fd, void* buffer, size_t size) override;
    ptrdiff_t Write(int fd, const void* data, size_t size) override;
    int Poll(pollfd* fds, unsigned long count, int timeoutMs) override;

private:
    struct OpenFd
    {
        std::shared_ptr<SimFile> m_file;
        std::string m_path;
    };

    bool ClaimedLocked(const std::string& path) const;
    /// The first scripted fault for the call; the caller holds m_mutex.
    bool TakeFault(const std::string& path, uint32_t code, SimFault* fault);
    void Trace(const std::string& line) const;

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<SimNode>> m_nodes;
    std::map<std::string, std::string> m_redirects;
    std::vector<std::string> m_prefixes;
    std::unordered_map<int, OpenFd> m_fds;
    std::unordered_map<const SimFile*, int> m_fdCounts;
    std::vector<SimFault> m_faults;
    std::vector<SimRequest> m_requests;
    std::atomic<bool> m_recording{true};
    std::atomic<bool> m_tracing{false};
    std::function<void(const std::string&)> m_trace;
    bool m_installed = false;
    std::vector<std::shared_ptr<void>> m_kept;
    Kvapi::IXpSysBackend* m_previous = nullptr;
};

} // namespace KvSim
