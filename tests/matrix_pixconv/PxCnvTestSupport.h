// Shared pieces of the pixel-conversion tests: lines that end (or start) at a PROT_NONE
// page, the CPU profiles the kinds are selected for, and symbol access by layout.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Matrix/PixelConversions/PxCnvKernel.h"
#include "Matrix/PixelConversions/PxCnvRegistry.h"
#include "Xp/Base/XpCpu.h"

namespace PxCnvTest {

using namespace Kvapi;
using namespace Kvapi::PixelConversions;

/// A data area between two inaccessible pages; a line placed at its end or start faults on
/// the first byte read or written past it.
class GuardedBuffer
{
public:
    explicit GuardedBuffer(size_t capacity);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    uint8_t* AtEnd(size_t bytes) const { return m_Data + m_Capacity - bytes; }
    uint8_t* AtStart(size_t offset = 0) const { return m_Data + offset; }
    uint8_t* Data() const { return m_Data; }
    size_t Capacity() const { return m_Capacity; }

private:
    uint8_t* m_Map = nullptr;
    uint8_t* m_Data = nullptr;
    size_t m_Capacity = 0;
    size_t m_MapSize = 0;
};

/// The four CPU profiles the selection is checked for, and the host's.
CpuFeatures Avx2Cpu();
CpuFeatures Sse41Cpu();   // SSE4.1 without AVX2
CpuFeatures Ssse3Cpu();   // SSSE3 only
CpuFeatures PlainCpu();   // none of them
CpuFeatures HostCpu();
/// Whether the host runs kernels of that kind; a reason for the skip when not.
bool HostRuns(PxCnvImplType kind, std::string& why);

/// Symbol layouts: 8, 10 (packed), 16 bits, or V210 (three 10-bit symbols per word).
constexpr int kV210 = 30;
int64_t LineBytes(int bits, int64_t symbols);
uint32_t GetSym(const uint8_t* line, int bits, int64_t k);
void SetSym(uint8_t* line, int bits, int64_t k, uint32_t v);

/// Random bytes, or their complement while g_ComplementFill is set: two fills from the same
/// seed then differ in every bit, so whatever a kernel leaves alone shows.
void Fill(uint8_t* p, size_t bytes, std::mt19937& rng);
extern bool g_ComplementFill;

std::string KindName(PxCnvImplType kind);
std::string ConvName(PxCnvId id);

} // namespace PxCnvTest
