// Received picture lines that carry WSS or line-21 captions, and received HANC buffers
// that are rebuilt into lines of fixed length: the first byte chooses the reader, the rest
// is the line or buffer, of any length and content. A decoded record re-encodes to a line
// that decodes to the same record; a rebuild writes whole lines only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Matrix/MxActionTf.h"
#include "Matrix/MxActionVbi.h"

namespace {

void CheckLine(bool condition)
{
    if (!condition)
        std::abort();
}

void FuzzWssLine(const std::vector<uint8_t>& line)
{
    Kvapi::KvMxWss wss;
    const KVAPI_RESULT r = Kvapi::Hlm1_0::WssDecodeSamples(wss, line.data(), int32_t(line.size()));
    CheckLine(r == KVAPI_OK || (r == KVAPI_E_INVALID_BUF && line.size() < 720));
    if (wss.m_Type == 0) {
        CheckLine(wss.m_NumBits == 0 && wss.m_Bits == 0);
        return;
    }
    const int n = wss.m_NumBits;
    CheckLine(wss.m_Type == 1 && (n == 4 || n == 8 || n == 11 || n == 14));
    CheckLine((wss.m_Bits >> n) == 0);
    std::vector<uint8_t> again(720);
    CheckLine(Kvapi::Hlm1_0::WssEncodeSamples(wss, again.data(), 720) == KVAPI_OK);
    Kvapi::KvMxWss back;
    Kvapi::Hlm1_0::WssDecodeSamples(back, again.data(), 720);
    CheckLine(back.m_Type == 1 && back.m_NumBits == n && back.m_Bits == wss.m_Bits);
}

void FuzzLine21Line(const std::vector<uint8_t>& line)
{
    Kvapi::KvMxLine21 rec;
    const KVAPI_RESULT r = Kvapi::Hlm1_0::Line21DecodeSamples(rec, line.data(), int32_t(line.size()));
    CheckLine(r == KVAPI_OK || (r == KVAPI_E_INVALID_BUF && line.size() < 720));
    if (!rec.m_Valid)
        return;
    std::vector<uint8_t> again(720);
    CheckLine(Kvapi::Hlm1_0::Line21EncodeSamples(rec, again.data(), 720) == KVAPI_OK);
    Kvapi::KvMxLine21 back;
    Kvapi::Hlm1_0::Line21DecodeSamples(back, again.data(), 720);
    CheckLine(back.m_Valid && back.m_Data[0] == rec.m_Data[0] && back.m_Data[1] == rec.m_Data[1]);
}

void FuzzHancRebuild(const uint8_t* data, size_t size)
{
    // 16-bit symbols exactly as many as given, on the heap.
    std::vector<uint16_t> src(size / 2);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = uint16_t(data[2 * i] | (data[2 * i + 1] << 8));
    constexpr int32_t kE = 16, kH = 32, kA = 8, kLines = 40;
    std::vector<uint16_t> dst(size_t(kE + kH + kA) * kLines);
    const int32_t n = Kvapi::Hlm1_0::MxRebuildHancLines(src.data(), int32_t(src.size()), dst.data(),
                                                         int32_t(dst.size()), kE, kH, kA, kLines);
    CheckLine(n == int32_t(dst.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Exactly the line's bytes on the heap, so a read past it is seen.
    const std::vector<uint8_t> line(data + 1, data + size);
    switch (data[0] % 3) {
    case 0: FuzzWssLine(line); break;
    case 1: FuzzLine21Line(line); break;
    default: FuzzHancRebuild(data + 1, size - 1); break;
    }
    return 0;
}
