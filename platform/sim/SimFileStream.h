// Signals through files: what a simulated port sends goes to a file, what it receives
// comes from one. Files are opened at the first byte, not when the host is built, so a
// process that loads the simulator without using the port (a wrapper such as timeout)
// leaves them alone. Relative paths are taken from the working directory at that time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace KvSim {

/// Appends what it is given to a file it creates (or empties) at the first write.
class SimFileSink
{
public:
    explicit SimFileSink(std::string path) : m_path(std::move(path)) {}
    ~SimFileSink();
    SimFileSink(const SimFileSink&) = delete;
    SimFileSink& operator=(const SimFileSink&) = delete;

    /// False when the file cannot be made or written (reported once on stderr).
    bool Write(const void* data, size_t size);
    void Flush();
    const std::string& Path() const { return m_path; }
    uint64_t Written() const;

private:
    std::string m_path;
    mutable std::mutex m_mutex;
    std::FILE* m_file = nullptr;
    bool m_failed = false;
    uint64_t m_written = 0;
};

/// Reads a file from its start, once or again and again.
class SimFileSource
{
public:
    SimFileSource(std::string path, bool loop) : m_path(std::move(path)), m_loop(loop) {}
    ~SimFileSource();
    SimFileSource(const SimFileSource&) = delete;
    SimFileSource& operator=(const SimFileSource&) = delete;

    /// Up to size bytes; fewer only at the end of a file read once (then 0 on), or when
    /// the file cannot be read (reported once on stderr). An empty file gives nothing.
    size_t Read(void* data, size_t size);
    /// The file ended and does not loop.
    bool Ended() const;
    const std::string& Path() const { return m_path; }

private:
    bool OpenLocked();

    std::string m_path;
    bool m_loop;
    mutable std::mutex m_mutex;
    std::FILE* m_file = nullptr;
    bool m_failed = false;
    bool m_ended = false;
};

} // namespace KvSim
