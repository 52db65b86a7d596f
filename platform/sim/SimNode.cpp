/*
 * Gives device nodes their shared defaults. Plain reads and writes fail with EINVAL unless
 * overridden, and mappings come from memfd regions kept by node offset. A region has the model's
 * own view and the library's mappings over the same pages, so each side sees what the other
 * writes.
 */
#include "sim/SimNode.h"

#include <cerrno>
#include <sys/mman.h>

namespace KvSim {

SimNode::~SimNode()
{
    for (auto& [offset, region] : m_regions)
        ::munmap(region.m_view, region.m_size);
}

ptrdiff_t SimNode::Read(SimFile&, void*, size_t)
{
    errno = EINVAL;
    return -1;
}

ptrdiff_t SimNode::Write(SimFile&, const void*, size_t)
{
    errno = EINVAL;
    return -1;
}

uint8_t* SimNode::AddRegion(uint64_t offset, size_t size)
{
    std::lock_guard lock(m_mutex);
    UniqueFd fd(MakeMemFd("kvsim-region", size));
    if (!fd.IsValid())
        return nullptr;
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (view == MAP_FAILED)
        return nullptr;
    auto* bytes = static_cast<uint8_t*>(view);
    m_regions[offset] = Region{std::move(fd), size, bytes};
    return bytes;
}

void* SimNode::Map(void* addr, size_t length, int prot, int flags, int64_t offset)
{
    std::lock_guard lock(m_mutex);
    if (offset >= 0 && !m_regions.empty()) {
        // The region that can hold the offset is the last one starting at or before it. With
        // regions at 0 and 8192, offset 12288 steps back to 8192 and leaves inside = 4096.
        auto it = m_regions.upper_bound(uint64_t(offset));
        if (it != m_regions.begin()) {
            --it;
            const uint64_t inside = uint64_t(offset) - it->first;
            if (inside + length <= it->second.m_size && length != 0)
                return ::mmap(addr, length, prot, flags, it->second.m_memFd.Get(), off_t(inside));
        }
    }
    errno = EINVAL;
    return MAP_FAILED;
}

} // namespace KvSim
