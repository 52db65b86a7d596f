/*
 * Gives the pixel-conversion tests guarded memory, CPU feature sets and access to single symbols.
 * Fill writes seeded random bytes into a line, GetSym and SetSym find symbol k from the line's
 * layout, and LineBytes gives the size such a line takes. HostRuns compares a kind with the
 * features of the running CPU. g_ComplementFill is shared state that changes what Fill writes
 * until it is cleared again.
 */
#include "PxCnvTestSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace PxCnvTest {

GuardedBuffer::GuardedBuffer(size_t capacity)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Page protection works on whole pages, so the capacity is rounded up: with 4096-byte pages,
    // 5000 becomes 8192, and Capacity() reports 8192.
    const size_t data = (capacity + page - 1) / page * page;
    m_MapSize = data + 2 * page;
    void* map = mmap(nullptr, m_MapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    m_Map = static_cast<uint8_t*>(map);
    mprotect(m_Map, page, PROT_NONE);
    mprotect(m_Map + page + data, page, PROT_NONE);
    m_Data = m_Map + page;
    m_Capacity = data;
}

GuardedBuffer::~GuardedBuffer()
{
    munmap(m_Map, m_MapSize);
}

CpuFeatures Avx2Cpu()
{
    return {1, 1, 1, 1, 1, 1, 1};
}

CpuFeatures Sse41Cpu()
{
    return {1, 1, 1, 1, 1, 0, 0};
}

CpuFeatures Ssse3Cpu()
{
    return {1, 1, 1, 0, 0, 0, 0};
}

CpuFeatures PlainCpu()
{
    return {1, 1, 0, 0, 0, 0, 0};
}

CpuFeatures HostCpu()
{
    CpuFeatures cpu;
    GetCpuFeatures(cpu);
    return cpu;
}

bool HostRuns(PxCnvImplType kind, std::string& why)
{
    const CpuFeatures cpu = HostCpu();
    const bool runs = kind == PXCNV_AVX2 ? cpu.m_avx2 : kind == PXCNV_SSE41 ? cpu.m_sse41
                    : kind == PXCNV_SSSE3 ? cpu.m_ssse3 : true;
    if (!runs)
        why = "this CPU lacks " + KindName(kind);
    return runs;
}

int64_t LineBytes(int bits, int64_t symbols)
{
    if (symbols <= 0)
        return 0;
    // A started word counts whole: 4 symbols take 4 * (6 / 3) = 8 bytes.
    if (bits == kV210)
        return 4 * ((symbols + 2) / 3);
    return (symbols * bits + 7) / 8;
}

uint32_t GetSym(const uint8_t* line, int bits, int64_t k)
{
    if (bits == kV210) {
        uint32_t w;
        std::memcpy(&w, line + k / 3 * 4, 4);
        return w >> (10 * (k % 3)) & 0x3FF;
    }
    if (bits == 8)
        return line[k];
    if (bits == 16)
        return uint32_t(line[2 * k] | line[2 * k + 1] << 8);
    SymbolPtr10 s(const_cast<uint8_t*>(line), int(k + 1));
    return s.Get(int(k));
}

void SetSym(uint8_t* line, int bits, int64_t k, uint32_t v)
{
    if (bits == kV210) {
        uint32_t w;
        std::memcpy(&w, line + k / 3 * 4, 4);
        // Symbol 4 lies in the second word at shift 10. The read-modify-write keeps the word's
        // other two symbols and its top two bits.
        const int shift = int(10 * (k % 3));
        w = (w & ~(0x3FFu << shift)) | (v & 0x3FF) << shift;
        std::memcpy(line + k / 3 * 4, &w, 4);
    } else if (bits == 8) {
        line[k] = uint8_t(v);
    } else if (bits == 16) {
        line[2 * k] = uint8_t(v);
        line[2 * k + 1] = uint8_t(v >> 8);
    } else {
        SymbolPtr10 s(line, int(k + 1));
        s.Set(int(k), v);
    }
}

bool g_ComplementFill = false;

void Fill(uint8_t* p, size_t bytes, std::mt19937& rng)
{
    const uint32_t flip = g_ComplementFill ? 0xFFFFFFFF : 0;
    size_t i = 0;
    for (; i + 4 <= bytes; i += 4) {
        const uint32_t v = uint32_t(rng()) ^ flip;
        std::memcpy(p + i, &v, 4);
    }
    // The tail draws once per byte, so the generator's state afterwards depends on the length.
    for (; i < bytes; ++i)
        p[i] = uint8_t(rng() ^ flip);
}

std::string KindName(PxCnvImplType kind)
{
    const std::wstring w = PxCnvImplTypeToString(kind);
    return std::string(w.begin(), w.end());
}

std::string ConvName(PxCnvId id)
{
    const std::wstring& w = PxCnvGetConversion(id).m_Name;
    return std::string(w.begin(), w.end());
}

} // namespace PxCnvTest
