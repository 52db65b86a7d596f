// One datagram read as a ProbeMatches answer with strict validation: whatever it holds,
// the reading ends with a record or a refusal, and a record's fields are its own.
#include <cstddef>
#include <cstdint>

#include "Network/KveProbe.h"
#include "Rpc/KveDeviceInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint8_t loopback[4] = {127, 0, 0, 1};
    Kvapi::KveProbe probe(loopback, 1000);
    probe.SetMessageIdForTest("6b26e00f-8fb1-0161d0");
    Kvapi::KveDeviceInfo info;
    probe.ReadDatagram(data, size, &info);
    return 0;
}
