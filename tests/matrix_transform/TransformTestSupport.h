// Lines for the transform tests: buffers whose last byte sits right before an inaccessible
// page (and whose mapping starts after one), and a scalar model of the sample layouts.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "Matrix/MxTransform.h"

namespace Kvapi::Test {

class GuardedBuffer
{
public:
    /// size bytes ending at a PROT_NONE page; filled with `fill`.
    explicit GuardedBuffer(size_t size, uint8_t fill = 0xA5);
    ~GuardedBuffer();
    GuardedBuffer(GuardedBuffer&& other) noexcept;
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(GuardedBuffer&&) = delete;

    uint8_t* Data() const { return m_pData; }
    size_t Size() const { return m_Size; }
    std::vector<uint8_t> Bytes() const { return {m_pData, m_pData + m_Size}; }
    void Randomize(std::mt19937& rng);

private:
    uint8_t* m_pMap = nullptr;
    size_t m_MapSize = 0;
    uint8_t* m_pData = nullptr;
    size_t m_Size = 0;
};

/// One plane: its guarded buffer and the descriptor over it. `lead` bytes before line 0
/// shift the start off alignment; stride -1 packs lines back to back.
struct Plane
{
    Plane(int samples, int lines, int stride, size_t lineBytes, size_t lead = 0, uint8_t fill = 0xA5);
    GuardedBuffer m_Buffer;
    MxLineDesc m_Desc;
};

/// Planes of one side of a conversion, as the operation takes them.
struct Planes
{
    std::vector<Plane> m_Planes;
    std::vector<MxLineDesc> Descs() const;
    std::vector<std::vector<uint8_t>> Bytes() const;
    void Randomize(std::mt19937& rng);
};

// Scalar model of the layouts, bit by bit.
unsigned Get10Model(const uint8_t* p, int k);
void Put10Model(uint8_t* p, int k, unsigned v);
unsigned GetNboModel(const uint8_t* p, int k);
unsigned GetV210Model(const uint8_t* p, int k);
unsigned Get16(const uint8_t* p, int k);
void Put16(uint8_t* p, int k, unsigned v);
size_t Bytes10(int samples);

/// Random 10-bit values in 16-bit words (bits 10-15 zero), for sources of 16-bit formats.
void Fill16(uint8_t* p, size_t bytes, std::mt19937& rng);

/// The CPU's features, and whether it has what each implementation class needs.
CpuFeatures HostFeatures();

} // namespace Kvapi::Test
