// Received SDI words are outside input: the fuzzer's bytes are a scan position, a
// time-stamp count and words for the compressed-frame scan, and a frame for the frame
// checks. Frame bounds stay inside the data; the checks never read past the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Channel/Base/KvSdiUtility.h"
#include "Channel/Base/NonIpInpChannel.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int h = data[0] % 3;
    const bool continuing = (data[0] & 4) != 0;
    std::vector<uint32_t> words((size - 2) / 4);
    if (!words.empty())
        std::memcpy(words.data(), data + 2, words.size() * 4);
    const int n = int(words.size());
    const int pos = n == 0 ? 0 : data[1] % (n + 1);
    int start = 0, end = 0;
    NonIpInpChannel::ScanFrame(words.data(), pos, n, h, continuing, &start, &end);
    // A continued frame starts at the scan position, which may be the end of the data.
    if (start < -1 || start > n || (!continuing && start == n) || end >= n || end < -1)
        std::abort();
    if (end >= 0 && (start < 0 || end - h < (continuing ? 0 : start) + h))
        std::abort();

    // The frame checks on the same bytes, held in a buffer of exactly their size.
    std::vector<uint8_t> frame(data, data + size);
    KvSdiUtility util;
    for (uint32_t format : {0x029u, 0x049u, 0x089u, 0x032u, 0x051u})
        (void)util.ValidateFrame(frame.data(), int64_t(frame.size()), format);
    (void)ValidateSdiFrameForStandard(frame.data(), int64_t(frame.size()),
                                      KvVideoStandard{KVAPI_VIDSTD_720P50, 0}, 0x040);
    return 0;
}
