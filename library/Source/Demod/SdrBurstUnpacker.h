// Takes the packed I/Q bursts of the SDR receive firmware out of a receive stream's DMA
// buffer, checks or re-finds their headers and appends the samples as 16-bit I/Q pairs to
// a host ring.
//
// Burst: sync word, a word with the component width in bits 0-4 and the sample count n in
// bits 16-31, eight bytes not looked at, then 2 x n x width bits, I then Q per sample,
// packed most significant bit first into little-endian 32-bit words.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class KvBb2RxStream;
struct SdrHostRing;

class SdrBurstUnpacker
{
public:
    static constexpr uint32_t SyncWord = 0x789a8765;
    static constexpr int HeaderBytes = 16;

    /// Bytes of one burst, or -1 for a width or count Init refuses.
    static int BurstBytes(int samplesPerBurst, int width);

    /// KVAPI_E_INVALID_ARG for a width other than 10, 12 or 16, a count the header cannot
    /// carry (not 1..65535), a count whose bits do not fill whole words, or a null stream
    /// or ring; the unpacker then stays uninitialised.
    KVAPI_RESULT Init(KvBb2RxStream* stream, SdrHostRing* ring, int samplesPerBurst, int width);
    /// Moves every whole burst the stream holds into the ring as far as the ring has room.
    /// KVAPI_E_NOT_INITIALIZED before a successful Init, else the first failure of the
    /// stream.
    KVAPI_RESULT Transfer();

    int BurstLength() const { return m_BurstLength; }
    int OutputLength() const { return m_OutputLength; }

private:
    /// The bytes of the region taken: whole bursts and the garbage skipped before them.
    int ProcessRegion(const uint8_t* region, int size);
    bool HeaderAt(const uint8_t* at, const uint8_t* end) const;
    void UnpackBurst(const uint8_t* burst);

    KvBb2RxStream* m_Stream = nullptr;
    SdrHostRing* m_Ring = nullptr;
    int m_Width = 0;
    int m_SamplesPerBurst = 0;
    int m_BurstLength = 0;
    int m_OutputLength = 0;
    std::vector<uint8_t> m_Scratch;
    std::vector<int16_t> m_Samples;
    std::mutex m_Mutex;
    bool m_Initialised = false;
};

} // namespace Kvapi
