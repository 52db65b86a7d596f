/*
 * Supplies memory and reference code for tests that convert lines between packed sample layouts. A
 * Plane asks PlaneBytes for the space its lines take, lets a GuardedBuffer place it against a
 * PROT_NONE page, and aims its descriptor past the lead bytes. Planes hands out those descriptors,
 * snapshots the contents for comparison and refills them with random data. The Get and Put
 * functions compute sample k straight from its bit position, with no bounds check.
 */
#include "TransformTestSupport.h"
#include "support/FastRandom.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace Kvapi::Test {

// With 4096-byte pages, size 5000 gives a body of 8192 and a mapping of 16384. Data then starts at
// offset 7288 and ends at 12288, where the last guard page begins.
GuardedBuffer::GuardedBuffer(size_t size, uint8_t fill) : m_Size(size)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t body = (size + page - 1) / page * page;
    m_MapSize = body + 2 * page;
    void* map = mmap(nullptr, m_MapSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        throw std::runtime_error("mmap");
    m_pMap = static_cast<uint8_t*>(map);
    // Size 0 has no body to open up; its data pointer is the trailing guard page itself.
    if (body != 0 && mprotect(m_pMap + page, body, PROT_READ | PROT_WRITE) != 0)
        throw std::runtime_error("mprotect");
    m_pData = m_pMap + page + body - size;
    std::memset(m_pData, fill, size);
}

GuardedBuffer::~GuardedBuffer()
{
    if (m_pMap)
        munmap(m_pMap, m_MapSize);
}

// The mapping stays where it is, so descriptors into it survive a move, as when a vector of planes
// grows.
GuardedBuffer::GuardedBuffer(GuardedBuffer&& other) noexcept
    : m_pMap(other.m_pMap), m_MapSize(other.m_MapSize), m_pData(other.m_pData), m_Size(other.m_Size)
{
    // Keeps the source's destructor from unmapping memory that now belongs to this object.
    other.m_pMap = nullptr;
}

// Two words of rng seed a generator of eight bytes a step: some buffers are whole frames.
void GuardedBuffer::Randomize(std::mt19937& rng)
{
    kvtest::SplitMix64 g{uint64_t(rng()) << 32 | uint32_t(rng())};
    kvtest::FillRandom(m_pData, m_Size, g);
}

namespace {

size_t PlaneBytes(int lines, int stride, size_t lineBytes, size_t lead)
{
    if (lines <= 0)
        return lead;
    // The last line gets no stride padding, so its end meets the guard page: lead 4, stride 100, 3
    // lines of 80 bytes make 4 + 200 + 80 = 284.
    if (stride > 0)
        return lead + size_t(stride) * size_t(lines - 1) + lineBytes;
    return lead + lineBytes * size_t(lines);
}

} // namespace

Plane::Plane(int samples, int lines, int stride, size_t lineBytes, size_t lead, uint8_t fill)
    : m_Buffer(PlaneBytes(lines, stride, lineBytes, lead), fill)
{
    m_Desc.m_pData = m_Buffer.Data() + lead;
    m_Desc.m_Samples = samples;
    m_Desc.m_Lines = lines;
    m_Desc.m_Stride = stride;
}

std::vector<MxLineDesc> Planes::Descs() const
{
    std::vector<MxLineDesc> d;
    for (const auto& p : m_Planes)
        d.push_back(p.m_Desc);
    return d;
}

std::vector<std::vector<uint8_t>> Planes::Bytes() const
{
    std::vector<std::vector<uint8_t>> b;
    for (const auto& p : m_Planes)
        b.push_back(p.m_Buffer.Bytes());
    return b;
}

void Planes::Randomize(std::mt19937& rng)
{
    for (auto& p : m_Planes)
        p.m_Buffer.Randomize(rng);
}

unsigned Get10Model(const uint8_t* p, int k)
{
    unsigned v = 0;
    for (int b = 0; b < 10; ++b) {
        // Least significant bit first: sample 1 covers stream bits 10 to 19, from bit 2 of byte 1.
        const int bit = 10 * k + b;
        v |= unsigned((p[bit / 8] >> (bit % 8)) & 1) << b;
    }
    return v;
}

void Put10Model(uint8_t* p, int k, unsigned v)
{
    for (int b = 0; b < 10; ++b) {
        const int bit = 10 * k + b;
        // Clears the one bit before setting it, so neighbouring samples sharing the byte keep
        // theirs.
        p[bit / 8] = uint8_t((p[bit / 8] & ~(1 << (bit % 8))) | (((v >> b) & 1) << (bit % 8)));
    }
}

unsigned GetNboModel(const uint8_t* p, int k)
{
    unsigned v = 0;
    for (int b = 0; b < 10; ++b) {
        const int bit = 10 * k + b;  // stream bit, most significant first
        v = v << 1 | unsigned((p[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return v;
}

unsigned GetV210Model(const uint8_t* p, int k)
{
    // Three samples share a little-endian 32-bit word: k = 4 is in word 1, shifted by 10.
    const uint8_t* w = p + 4 * (k / 3);
    const uint32_t word = w[0] | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
    return (word >> (10 * (k % 3))) & 0x3FF;
}

unsigned Get16(const uint8_t* p, int k)
{
    return p[2 * k] | unsigned(p[2 * k + 1]) << 8;
}

void Put16(uint8_t* p, int k, unsigned v)
{
    p[2 * k] = uint8_t(v);
    p[2 * k + 1] = uint8_t(v >> 8);
}

size_t Bytes10(int samples)
{
    // Rounds up to whole bytes: 6 samples are 60 bits, hence 8 bytes.
    return (size_t(samples) * 10 + 7) / 8;
}

void Fill16(uint8_t* p, size_t bytes, std::mt19937& rng)
{
    kvtest::SplitMix64 g{uint64_t(rng()) << 32 | uint32_t(rng())};
    // An odd trailing byte is left untouched.
    kvtest::FillRandom(p, bytes & ~size_t(1), g, 0x03FF03FF03FF03FFull);
}

CpuFeatures HostFeatures()
{
    CpuFeatures f;
    GetCpuFeatures(f);
    return f;
}

} // namespace Kvapi::Test
