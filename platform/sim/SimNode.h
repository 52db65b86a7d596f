// Base of every simulated device node: decoding and answering ioctls, memory regions for
// mmap, plain reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "sim/SimIoctl.h"
#include "sim/SimSys.h"

namespace KvSim {

class SimFile;

class SimNode
{
public:
    virtual ~SimNode();

    /// errno to refuse the open, 0 to accept.
    virtual int OnOpen(SimFile&) { return 0; }
    /// The last descriptor of the file was closed.
    virtual void OnClose(SimFile&) {}

    /// Locates the request and its reply room without acting on it; 0, or the errno of a
    /// request the node cannot read at all (unknown code, no buffer).
    virtual int Decode(SimIoctl& call) = 0;
    /// Acts on a decoded request: 0, -1 with errno, or a negated driver status.
    /// Runs under the node's lock.
    virtual int Answer(SimIoctl& call) = 0;

    virtual ptrdiff_t Read(SimFile& file, void* buffer, size_t size);
    virtual ptrdiff_t Write(SimFile& file, const void* data, size_t size);

    /// A region of memfd-backed memory that the library maps at this node offset (a page
    /// multiple). The returned pointer is the model's own view of it.
    uint8_t* AddRegion(uint64_t offset, size_t size);
    /// Maps part of a region; MAP_FAILED with errno when [offset, offset + length) lies
    /// in no region.
    void* Map(void* addr, size_t length, int prot, int flags, int64_t offset);

    /// Serialises the model between the library's calls and the test's.
    std::recursive_mutex& Mutex() const { return m_mutex; }

private:
    struct Region
    {
        UniqueFd m_memFd;
        size_t m_size;
        uint8_t* m_view;
    };

    mutable std::recursive_mutex m_mutex;
    std::map<uint64_t, Region> m_regions;  // by node offset
};

} // namespace KvSim
