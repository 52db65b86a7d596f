// Receive records come from the card: the fuzzer's bytes are a receive mode, a sink room
// and a chunking seed (four bytes each), then the record stream. The stream goes through
// the converter in random chunks; the sink must never get more than it offered, and no
// conversion may claim more bytes than it was given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "Channel/Base/TrpFmtConverter.h"

using namespace Kvapi;

namespace {

class BoundedSink : public IConverterOutput
{
public:
    explicit BoundedSink(int room) : m_room(room) {}
    int GetFreeSpace() override
    {
        m_offered = m_room - m_used;
        return m_offered;
    }
    void Write(const SecNsTime&, int tag, const char* data, int numBytes) override
    {
        if (tag != -1 || numBytes <= 0 || numBytes > m_offered || data == nullptr)
            std::abort();
        m_offered -= numBytes;
        m_used += numBytes;
        if (m_used > m_room / 2)
            m_used = 0;  // the reader drained it
    }

private:
    int m_room;
    int m_used = 0;
    int m_offered = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 12)
        return 0;
    int32_t mode = 0;
    uint32_t room = 0;
    uint32_t seed = 0;
    std::memcpy(&mode, data, 4);
    std::memcpy(&room, data + 4, 4);
    std::memcpy(&seed, data + 8, 4);
    BoundedSink sink(static_cast<int>(room % 4096));
    TrpFmtConverter conv(&sink);
    conv.SetRxMode(mode);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> chunk(1, 2000);
    std::vector<char> held;
    for (size_t at = 12; at < size;) {
        const size_t n = std::min(size - at, static_cast<size_t>(chunk(rng)));
        held.insert(held.end(), data + at, data + at + n);
        at += n;
        int consumed = -1;
        conv.Convert(held.data(), static_cast<int>(held.size()), consumed);
        if (consumed < 0 || static_cast<size_t>(consumed) > held.size())
            std::abort();
        held.erase(held.begin(), held.begin() + consumed);
        int flags = 0, latched = 0, bps = 0;
        conv.GetFlags(flags, latched);
        SecNsTime now;
        conv.GetTsRateBps(now, bps);
        if ((flags & ~0x6) || (latched & ~0x6) || (flags & ~latched))
            std::abort();
    }
    return 0;
}
