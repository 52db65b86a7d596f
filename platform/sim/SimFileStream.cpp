/*
 * Streams bytes to and from files that are opened on first use, with each object's state behind
 * its own mutex. A sink latches its first failure and refuses later writes; a source fills the
 * caller's buffer across as many rewinds as it needs when looping.
 */
#include "sim/SimFileStream.h"

#include <cerrno>
#include <cstring>

namespace KvSim {

SimFileSink::~SimFileSink()
{
    if (m_file != nullptr)
        std::fclose(m_file);
}

bool SimFileSink::Write(const void* data, size_t size)
{
    std::lock_guard lock(m_mutex);
    // The latched failure keeps later calls from reopening, and so emptying, the file and from
    // printing the message again.
    if (m_failed)
        return false;
    if (m_file == nullptr) {
        m_file = std::fopen(m_path.c_str(), "wb");
        if (m_file == nullptr) {
            std::fprintf(stderr, "kvsim: cannot write %s: %s\n", m_path.c_str(), std::strerror(errno));
            m_failed = true;
            return false;
        }
    }
    if (size != 0 && std::fwrite(data, 1, size, m_file) != size) {
        std::fprintf(stderr, "kvsim: cannot write %s: %s\n", m_path.c_str(), std::strerror(errno));
        m_failed = true;
        return false;
    }
    // Counts complete writes only; the bytes of a write cut short are left out.
    m_written += size;
    return true;
}

void SimFileSink::Flush()
{
    std::lock_guard lock(m_mutex);
    if (m_file != nullptr)
        std::fflush(m_file);
}

uint64_t SimFileSink::Written() const
{
    std::lock_guard lock(m_mutex);
    return m_written;
}

SimFileSource::~SimFileSource()
{
    if (m_file != nullptr)
        std::fclose(m_file);
}

// The caller must hold m_mutex. A failed open is remembered and not tried again.
bool SimFileSource::OpenLocked()
{
    if (m_file != nullptr)
        return true;
    if (m_failed)
        return false;
    m_file = std::fopen(m_path.c_str(), "rb");
    if (m_file == nullptr) {
        std::fprintf(stderr, "kvsim: cannot read %s: %s\n", m_path.c_str(), std::strerror(errno));
        m_failed = true;
    }
    return m_file != nullptr;
}

size_t SimFileSource::Read(void* data, size_t size)
{
    std::lock_guard lock(m_mutex);
    if (m_ended || !OpenLocked())
        return 0;
    auto* out = static_cast<uint8_t*>(data);
    size_t done = 0;
    bool rewound = false;
    // A looping 10-byte file asked for 25 bytes is read as 10, 10 and 5.
    while (done < size) {
        const size_t n = std::fread(out + done, 1, size - done, m_file);
        done += n;
        // Leaving here means that a read of exactly the file's length does not set m_ended; the
        // next one does.
        if (done == size)
            break;
        if (std::ferror(m_file)) {
            std::fprintf(stderr, "kvsim: cannot read %s: %s\n", m_path.c_str(), std::strerror(errno));
            m_failed = true;
            break;
        }
        if (!m_loop) {
            m_ended = true;
            break;
        }
        // Nothing read since the last rewind: an empty file, which would spin here.
        if (rewound && n == 0)
            break;
        std::rewind(m_file);
        rewound = true;
    }
    return done;
}

bool SimFileSource::Ended() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

} // namespace KvSim
