// A matrix process with an output row and an input row on two SDI ports the host cables
// together: the callback paints each output picture with a grey level of its own and reads
// the grey level of each picture the input captures. Once the pictures painted come back
// on the input, whole and in order, the program ends with success. With "quad" each row is
// a 2160p50 picture on four 3G links: the port given and every second port after it.
//   matrix_callback <serial> <output port> <input port> [quad]     (ports count from 1)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "KvDevice.h"
#include "KvMxFramePieceProps.h"
#include "KvMxProcess.h"

using namespace Kvapi;

namespace {

bool Ok(KVAPI_RESULT r, const char* what)
{
    if (KvapiSucceeded(r))
        return true;
    std::fprintf(stderr, "matrix_callback: %s: error 0x%X\n", what, unsigned(r));
    return false;
}

struct Seen
{
    std::mutex m_lock;
    std::vector<int> m_levels;  // of the input's pictures, -1 for one that is not even
};

// Every line of every plane of a picture as one byte value.
void Paint(KvMxFrame& frame, int level)
{
    for (KvMxVideoBuf* buf : {&frame.m_VideoBuf1, &frame.m_VideoBuf2})
        for (int p = 0; p < buf->m_NumPlanes; ++p) {
            const KvMxPlaneBuf& plane = buf->m_Planes[p];
            if (plane.m_pBuf != nullptr && plane.m_Pitch > 0)
                std::memset(plane.m_pBuf, level, size_t(plane.m_Pitch) * size_t(plane.m_NumLines));
        }
}

// The picture's one value, -1 when it holds more than one; the pitch may pad a line.
int Level(KvMxFrame& frame)
{
    int level = -2;
    for (KvMxVideoBuf* buf : {&frame.m_VideoBuf1, &frame.m_VideoBuf2})
        for (int p = 0; p < buf->m_NumPlanes; ++p) {
            const KvMxPlaneBuf& plane = buf->m_Planes[p];
            if (plane.m_pBuf == nullptr || plane.m_Pitch <= 0)
                continue;
            const int width = plane.m_Width * plane.m_SymbolsPerPixel;  // bytes of an 8-bit line
            for (int l = 0; l < plane.m_NumLines; ++l)
                for (int i = 0; i < width; ++i) {
                    const int v = plane.m_pBuf[size_t(l) * size_t(plane.m_Pitch) + size_t(i)];
                    if (level == -2)
                        level = v;
                    else if (v != level)
                        return -1;
                }
        }
    return level;
}

void OnFrame(KvMxData* data, void* opaque)
{
    auto* seen = static_cast<Seen*>(opaque);
    KvMxFrame* out = data->m_Rows[0].m_pFrame;
    KvMxFrame* in = data->m_Rows[1].m_pFrame;
    if (out != nullptr)
        Paint(*out, 20 + int(data->m_FrameNumber % 200));
    if (in != nullptr && in->m_Status == KV_FRMSTATUS_OK) {
        std::lock_guard<std::mutex> hold(seen->m_lock);
        seen->m_levels.push_back(Level(*in));
    }
}

KvMxRowConfig PictureRow()
{
    KvMxRowConfig c;
    c.m_Enable = c.m_Video.m_Enable = true;
    c.m_Video.m_PixelFormat = UYVY422_8B;
    c.m_Video.m_StartLine1 = 1;
    c.m_Video.m_NumLines1 = -1;  // the whole picture
    return c;
}

// One port, or a 2160p50 picture on four 3G links: the port and every second port after it.
KvMxPort RowPort(KvDevice& device, int first, bool quad)
{
    if (!quad)
        return KvMxPort(&device, first, 0, 0);
    KvMxPort port(KvVideoStandard{KVAPI_VIDSTD_2160P50, 0}, KVAPI_VIDLNK_4K_SMPTE425);
    for (int link = 0; link < 4; ++link)
        Ok(port.AddPhysicalPort(&device, first + 2 * link, 0, 0), "add a link");
    return port;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: matrix_callback <serial> <output port> <input port>\n");
        return 2;
    }
    KvDevice device;
    if (!Ok(device.AttachToSerial(std::atoll(argv[1])), "attach the device"))
        return 1;
    const bool quad = argc > 4 && std::strcmp(argv[4], "quad") == 0;
    KvMxPort outPort = RowPort(device, std::atoi(argv[2]), quad), inPort = RowPort(device, std::atoi(argv[3]), quad);
    Seen seen;
    KvMxProcess process;
    // Ordinary threads: the matrix's real-time scheduling needs privileges a test run may lack.
    KvMxProcessOptions options;
    options.m_DmaThreads.m_Policy = options.m_ProcThreads.m_Policy = options.m_CbThreads.m_Policy = 0;
    options.m_DmaThreads.m_Priority = options.m_ProcThreads.m_Priority = options.m_CbThreads.m_Priority = 0;
    if (!Ok(process.AttachRowToOutput(0, outPort, 0), "attach the output row") ||
        !Ok(process.AttachRowToInput(1, inPort, false), "attach the input row") ||
        !Ok(process.SetRowConfig(0, PictureRow()), "configure the output row") ||
        !Ok(process.SetRowConfig(1, PictureRow()), "configure the input row") ||
        !Ok(process.SetProcessOptions(options), "set the options") ||
        !Ok(process.AddCallback(OnFrame, &seen), "add the callback") || !Ok(process.Start(), "start"))
        return 1;

    // At most 20 s for eight painted pictures to come back in the order they were painted.
    // A matrix that falls behind (a loaded machine) repeats the picture on air and leaves
    // late ones out, so repeats and gaps are allowed, but no picture out of its order.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool back = false;
    while (!back && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        std::lock_guard<std::mutex> hold(seen.m_lock);
        int run = 0;
        for (size_t i = 1; i < seen.m_levels.size(); ++i) {
            const int a = seen.m_levels[i - 1], b = seen.m_levels[i];
            if (a == b)
                continue;
            const int ahead = ((b - 20) - (a - 20) + 200) % 200;
            run = a >= 20 && b >= 20 && ahead >= 1 && ahead <= 50 ? run + 1 : 0;
            back = back || run >= 8;
        }
    }
    process.Stop();
    std::lock_guard<std::mutex> hold(seen.m_lock);
    if (!back) {
        std::fprintf(stderr, "matrix_callback: of %zu captured pictures none ran in order:", seen.m_levels.size());
        for (const int v : seen.m_levels)
            std::fprintf(stderr, " %d", v);
        std::fprintf(stderr, "\n");
        return 1;
    }
    std::printf("matrix_callback: the painted pictures came back in order (%zu captured)\n", seen.m_levels.size());
    return 0;
}
