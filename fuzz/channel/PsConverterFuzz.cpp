// Packet-stream records come from the demodulator interface: the fuzzer's first bytes pick
// the receive mode, the stamp bits and the sink's room, the rest is the record stream, fed
// in pieces as the channel feeds it. The sink must never get more than it offered, and no
// call may claim more bytes than it was given.
#include <cstdint>
#include <cstdlib>

#include "Channel/L3/PsFmtConverter.h"

using namespace Kvapi;

namespace {

class PsBoundedSink : public IConverterOutput
{
public:
    explicit PsBoundedSink(int room) : m_room(room) {}
    int GetFreeSpace() override { return m_room - m_used; }
    void Write(const SecNsTime&, int tag, const char* data, int numBytes) override
    {
        if (tag != -1 || numBytes <= 0 || numBytes > m_room - m_used || data == nullptr)
            std::abort();
        m_used += numBytes;
        if (m_used > m_room / 2)
            m_used = 0;  // the reader drained it
    }

private:
    int m_room;
    int m_used = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    static const int kModes[] = {17, 18, 19, 20, 25, 27, 21, 0};
    int mode = kModes[data[0] & 7];
    if (data[0] & 0x10)
        mode |= 0x1000000;
    if (data[0] & 0x20)
        mode |= 0x4000000;
    const int room = 64 + data[1] * 16;
    const int piece = 268 + data[2] * 4;
    data += 3;
    size -= 3;
    PsBoundedSink sink(room);
    PsFmtConverter conv(&sink);
    conv.SetRxMode(mode);
    size_t at = 0;
    while (size - at >= 268) {
        const int n = int(size - at < size_t(piece) ? size - at : size_t(piece));
        int consumed = -1;
        conv.ProcessBuffer(data + at, n, &consumed);
        if (consumed < 0 || consumed > n)
            std::abort();
        if (consumed == 0)
            break;
        at += size_t(consumed);
    }
    return 0;
}
