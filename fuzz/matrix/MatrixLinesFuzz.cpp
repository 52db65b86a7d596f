// Received picture lines that carry WSS or line-21 captions: the first byte chooses the
// decoder, the rest is the line, of any length and content. A decoded record re-encodes
// to a line that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Exactly the line's bytes on the heap, so a read past it is seen.
    const std::vector<uint8_t> line(data + 1, data + size);
    if ((data[0] & 1) == 0)
        FuzzWssLine(line);
    else
        FuzzLine21Line(line);
    return 0;
}
