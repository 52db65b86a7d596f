// Writes SDI frames into the frame buffer of an output port and reads them back, byte for
// byte, from the frame buffer of the input port the host cables to it: each frame goes on
// air at its frame time and is captured by the input in the same frame time.
//   sdi_frames <serial> <output port> <input port> [frames]      (ports count from 1)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "KvDevice.h"
#include "KvFrameBuffer.h"
#include "KvapiVidStd.h"

using namespace Kvapi;

namespace {

bool Ok(KVAPI_RESULT r, const char* what)
{
    if (KvapiSucceeded(r))
        return true;
    std::fprintf(stderr, "sdi_frames: %s: error 0x%X\n", what, unsigned(r));
    return false;
}

// Frame buffers transfer from and to buffers on a 32-byte boundary.
struct Frame
{
    explicit Frame(size_t bytes)
        : m_words(static_cast<uint16_t*>(std::aligned_alloc(32, (bytes + 31) / 32 * 32))), m_count(bytes / 2)
    {
    }
    ~Frame() { std::free(m_words); }
    Frame(Frame&& other) noexcept : m_words(other.m_words), m_count(other.m_count) { other.m_words = nullptr; }
    Frame(const Frame&) = delete;
    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(m_words); }
    bool operator==(const Frame& other) const
    {
        return m_count == other.m_count && std::memcmp(m_words, other.m_words, m_count * 2) == 0;
    }
    uint16_t* m_words;
    size_t m_count;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: sdi_frames <serial> <output port> <input port> [frames]\n");
        return 2;
    }
    const int count = argc > 4 ? std::atoi(argv[4]) : 5;
    KvDevice device;
    KvFrameBuffer out, in;
    if (!Ok(device.AttachToSerial(std::atoll(argv[1])), "attach the device") ||
        !Ok(out.AttachToOutput(&device, std::atoi(argv[2]), 0), "attach the output buffer") ||
        !Ok(in.AttachToInput(&device, std::atoi(argv[3])), "attach the input buffer") ||
        !Ok(in.Start(true), "start the input") || !Ok(out.Start(true), "start the output"))
        return 1;

    // A whole frame as 16-bit symbols: two bytes per symbol of the buffer's standard.
    KvFrameBufInfo info;
    KvVidStdInfo geometry;
    if (!Ok(out.GetBufferInfo(info), "read the buffer's standard") ||
        !Ok(KvapiGetVidStdInfo(KvVideoStandard{info.m_VidStd, 0}, &geometry), "read the standard's geometry"))
        return 1;
    const int frameBytes = geometry.m_NumSymsPerFrame * 2;
    int64_t first = 0, last = 0;
    // The output takes frames some frame times ahead of the one on air: the furthest ones
    // leave the most time to write them.
    if (!Ok(out.GetFrameRange(&first, &last), "read the output's frames"))
        return 1;
    if (last - first + 1 < count) {
        std::fprintf(stderr, "sdi_frames: the output buffer takes %lld frames ahead, not %d\n",
                     (long long)(last - first + 1), count);
        return 1;
    }
    const int64_t from = last - count + 1;
    std::vector<Frame> sent;
    for (int k = 0; k < count; ++k) {
        // Symbols of the frame: a pattern of 10-bit values that names the frame.
        Frame frame{size_t(frameBytes)};
        for (size_t i = 0; i < frame.m_count; ++i)
            frame.m_words[i] = uint16_t(0x040 + (i * 7 + size_t(k) * 131) % 0x380);
        int size = frameBytes;
        if (!Ok(out.WriteRaw(from + k, frame.Bytes(), &size, KVAPI_FB_FMT_16B), "write a frame"))
            return 1;
        sent.push_back(std::move(frame));
    }
    // Wait (at most 5 s) until the input has captured the last of them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (!Ok(in.GetFrameRange(&first, &last), "read the input's frames"))
            return 1;
        if (last >= from + count - 1)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "sdi_frames: the input captured up to frame %lld, not %lld\n", (long long)last,
                         (long long)(from + count - 1));
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int k = 0; k < count; ++k) {
        Frame got{size_t(frameBytes)};
        int size = frameBytes;
        if (!Ok(in.ReadRaw(from + k, got.Bytes(), &size, KVAPI_FB_FMT_16B), "read a frame"))
            return 1;
        if (!(got == sent[size_t(k)])) {
            std::fprintf(stderr, "sdi_frames: frame %lld came back changed\n", (long long)(from + k));
            return 1;
        }
    }
    out.Start(false);
    in.Start(false);
    std::printf("sdi_frames: %d frames of %d bytes came back byte for byte\n", count, frameBytes);
    return 0;
}
