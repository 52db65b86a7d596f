// The serial-bridge device's status lines come from its line: the fuzzer's bytes arrive in
// pieces whose sizes the first byte picks. Nothing of an unterminated line stays past the
// limit, and without a status line's opening no value moves.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Device/KvaNova/KvaNovaUart.h"
#include "FuzzCheck.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = size_t(data[0] % 64) + 1;
    const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
    KvaNovaUart uart;
    for (size_t at = 0; at < line.size(); at += piece) {
        const size_t n = std::min(piece, line.size() - at);
        uart.Feed(line.data() + at, int(n));
        FuzzCheck(uart.Pending() >= 0 && uart.Pending() <= KvaNovaUart::MaxPending);
    }
    if (line.find("[AGC=") == std::string::npos) {
        FuzzCheck(uart.Get(KvaNovaUart::AGC) == -1);
        FuzzCheck(uart.Get(KvaNovaUart::TEMP) == -1);
        FuzzCheck(uart.Get(KvaNovaUart::TEMP_DETAIL) == -1);
    }
    return 0;
}
