// The demodulator channels' worker step over a receive DMA ring the card filled: the
// fuzzer's first bytes pick the converter (transport records or packet-stream records),
// its receive mode, the ring's size and where the card started writing; the rest is what
// the card wrote, delivered into the ring as fast as it is released. The step must read
// only unread ring bytes (the ring is an exact heap block), release whole words and never
// more than was written, and keep making progress.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Channel/Base/DemodRxPump.h"
#include "Channel/Base/TrpFmtConverter.h"
#include "Channel/L3/PsFmtConverter.h"

using namespace Kvapi;

namespace {

class PumpSink : public IConverterOutput
{
public:
    int GetFreeSpace() override { return 1 << 16; }
    void Write(const SecNsTime&, int, const char* data, int numBytes) override
    {
        if (numBytes <= 0 || numBytes > (1 << 16) || data == nullptr)
            std::abort();
    }
};

// A ring of the card: bytes written behind a read offset, wrapping at the end.
class PumpRing
{
public:
    PumpRing(size_t size, size_t start) : m_data(size), m_read(start % size) {}

    // Writes what fits of the stream behind the unread bytes.
    size_t Fill(const uint8_t* stream, size_t n)
    {
        n = std::min(n, m_data.size() - m_load);
        for (size_t i = 0; i < n; i++)
            m_data[(m_read + m_load + i) % m_data.size()] = stream[i];
        m_load += n;
        return n;
    }
    const uint8_t* GetReadPtr(int* load, int* contiguous)
    {
        *load = int(m_load);
        *contiguous = int(std::min(m_load, m_data.size() - m_read));
        // An exact block per call: a read past the contiguous bytes is caught.
        m_window.assign(m_data.begin() + std::ptrdiff_t(m_read),
                        m_data.begin() + std::ptrdiff_t(m_read) + *contiguous);
        return m_load == 0 ? nullptr : m_window.data();
    }
    KVAPI_RESULT PeekData(void* dst, int count)
    {
        if (count < 0 || count % 4 != 0 || size_t(count) > m_load)
            std::abort();
        for (int i = 0; i < count; i++)
            static_cast<uint8_t*>(dst)[i] = m_data[(m_read + size_t(i)) % m_data.size()];
        return KVAPI_OK;
    }
    KVAPI_RESULT SkipData(int count)
    {
        if (count <= 0 || count % 4 != 0 || size_t(count) > m_load)
            std::abort();
        m_read = (m_read + size_t(count)) % m_data.size();
        m_load -= size_t(count);
        return KVAPI_OK;
    }
    size_t Load() const { return m_load; }

private:
    std::vector<uint8_t> m_data;
    std::vector<uint8_t> m_window;
    size_t m_read;
    size_t m_load = 0;
};

// Fills and pumps until a pass releases nothing; a full ring must always release some.
template <class Step>
void PumpAll(PumpRing& ring, size_t ringSize, const uint8_t* data, size_t size, Step step)
{
    for (size_t fed = 0;;) {
        fed += ring.Fill(data + fed, size - fed);
        const size_t before = ring.Load();
        step();
        if (ring.Load() == before) {
            if (before == ringSize)
                std::abort();
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    static const int kModes[] = {17, 18, 19, 20, 25, 27, 0x1000011, 0x4000019};
    const bool ps = (data[0] & 1) != 0;
    const int mode = kModes[(data[0] >> 1) & 7];
    // At least two of the largest chunk, so a full ring always holds one.
    const size_t ringSize = 2 * 864 + 4 * size_t(data[1]) * 4;
    const size_t start = 4 * size_t(data[2]) * 4;
    data += 4;
    size -= 4;
    PumpSink sink;
    PumpRing ring(ringSize, start);
    if (ps) {
        PsFmtConverter conv(&sink);
        conv.SetRxMode(mode);
        int unused = 0;
        uint8_t* copy = conv.GetReadChunk(&unused);
        auto chunk = [&conv] {
            int n = 0;
            conv.GetReadChunk(&n);
            return std::max(n, PsFmtConverter::kMaxRecord);
        };
        PumpAll(ring, ringSize, data, size, [&] {
            DemodPumpRing(ring, copy, chunk, [&conv](const uint8_t* d, int n, int* consumed) {
                conv.ProcessBuffer(d, n, consumed);
            });
        });
    } else {
        TrpFmtConverter conv(&sink);
        conv.SetRxMode(mode);
        auto chunk = [&conv] {
            return conv.IsOutOfSync() ? TrpFmtConverter::kScratchSize : TrpFmtConverter::kRecordSize;
        };
        PumpAll(ring, ringSize, data, size, [&] {
            DemodPumpRing(ring, reinterpret_cast<uint8_t*>(conv.Scratch()), chunk,
                          [&conv](const uint8_t* d, int n, int* consumed) {
                              conv.Convert(reinterpret_cast<const char*>(d), n, *consumed);
                          });
        });
    }
    return 0;
}
