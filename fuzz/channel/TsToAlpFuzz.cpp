// Link-layer packets come from the demodulator: the fuzzer's first byte is the ainca flag,
// the rest a run of 188-byte packets whose header bytes are forced to PID 0x2D on every
// second packet, so units form and get cut. Every packet written must lie inside the unit
// buffer's bytes and be at least two bytes long.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Channel/Demod/TsToAlp.h"

using namespace Kvapi;

namespace {

class AlpCheckSink : public IConverterOutput
{
public:
    int GetFreeSpace() override { return 1 << 20; }
    void Write(const SecNsTime&, int tag, const char* data, int numBytes) override
    {
        if (data == nullptr || numBytes < 2 || numBytes > TsToAlp::kUnitSize || tag < -1 || tag > 63)
            std::abort();
        // Touch every byte: a packet reaching past the unit shows up under the sanitizer.
        volatile unsigned sum = 0;
        for (int i = 0; i < numBytes; i++)
            sum = sum + uint8_t(data[i]);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t ainca = data[0] & 1;
    data++;
    size--;
    AlpCheckSink sink;
    TsToAlp alp(&sink);
    SecNsTime t;
    uint8_t packet[188];
    for (size_t at = 0, n = 0; at + 188 <= size; at += 188, n++) {
        std::memcpy(packet, data + at, 188);
        if (n % 2 == 0) {
            packet[0] = 0x47;
            packet[1] = uint8_t(packet[1] & 0x40);
            packet[2] = 0x2D;
        }
        t.Set(uint32_t(n), 0);
        alp.AddPacket(packet, &t, ainca);
    }
    return 0;
}
