// Arbitrary buffers into the CMMB frame-length measurement: the first byte picks the
// packet size. A found length is a positive whole number of bytes within the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cmmb/cmmb_mod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    frac64 out{0, 0};
    const int format = data[0] & 1 ? 9 : 8;
    const int n = static_cast<int>(size - 1);
    if (cmmb_find_frame_length(&out, format, data + 1, n) == 0 && (out.num <= 0 || out.num >= n || out.den != 1))
        std::abort();
    return 0;
}
