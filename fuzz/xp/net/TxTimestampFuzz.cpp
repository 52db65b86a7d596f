// A socket's error-queue control block holds the transmit time stamps: the fuzzer's bytes
// are the control block (an exact copy, so a read past it shows) and, as well, a received
// frame whose UDP payload is looked for. A found offset lies inside the frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Xp/Net/XpSocketLinux.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    int64_t seconds = 0, nanoseconds = 0;
    XpSocketLinux::ParseTxTimestamp(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &seconds, &nanoseconds);
    const int offset = XpSocketLinux::UdpPayloadOffset(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    if (offset > int(size))
        std::abort();
    return 0;
}
