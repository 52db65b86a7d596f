// Pinning the modulation library's kernel choice in tests and benchmarks: the feature
// word is restored when the guard goes, and a path the processor lacks is not pinned.
#pragma once

#include <cstdint>

#include "core/utils.h"

namespace kvtest {

/// True when the feature word has every feature of flags (the detection bit aside).
inline bool CpuHas(uint32_t word, uint32_t flags)
{
    flags &= ~SIGMD_CPU_DETECTED;
    return (word & flags) == flags;
}

/// True when this processor, as the library sees it now, has every feature of flags.
inline bool HasCpu(uint32_t flags)
{
    return CpuHas(sigmd_get_cpu_flags(), flags);
}

/// Keeps the feature word found at construction and stores it back when destroyed.
class CpuFlagsGuard
{
public:
    CpuFlagsGuard() : m_saved(sigmd_get_cpu_flags()) {}
    ~CpuFlagsGuard() { sigmd_set_cpu_flags_word(m_saved); }
    CpuFlagsGuard(const CpuFlagsGuard&) = delete;
    CpuFlagsGuard& operator=(const CpuFlagsGuard&) = delete;

    /// Whether the word found at construction has every feature of flags, whatever
    /// has been pinned since.
    bool Has(uint32_t flags) const { return CpuHas(m_saved, flags); }
    /// Pins flags (0 pins the plain kernels); false, pinning nothing, when the
    /// processor lacks one of them.
    bool Pin(uint32_t flags) const
    {
        if (!Has(flags))
            return false;
        sigmd_set_cpu_flags_word(flags);
        return true;
    }

private:
    uint32_t m_saved;
};

} // namespace kvtest
