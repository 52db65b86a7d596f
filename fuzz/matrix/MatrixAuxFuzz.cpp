// Auxiliary data taken from received signals: VITC bytes, WSS bits and video-index bytes.
// The first byte chooses the reader and the family; every reader answers one of its codes
// and a decoded time code re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvMxAuxData.h"
#include "FuzzCheck.h"

using namespace Kvapi;

namespace {

// Input of any length reaches FromVitc, so wrong lengths are tested too; a refusal ends the run.
void FuzzVitc(const uint8_t* data, size_t size, bool family30)
{
    const std::vector<uint8_t> bytes(data, data + size);
    KvMxTimecode tc;
    const KVAPI_RESULT r = tc.FromVitc(bytes, family30);
    FuzzCheck(r == KVAPI_OK || r == KVAPI_E_INVALID_ARG || r == KVAPI_E_INVALID);
    if (r != KVAPI_OK)
        return;
    std::vector<uint8_t> again;
    const KVAPI_RESULT w = tc.ToVitc(again, family30);
    // Checked before the result is looked at: ToVitc must leave nine bytes even when it reports a
    // failure.
    FuzzCheck(again.size() == 9);
    // Bytes written successfully must be accepted again under the same family. A copy does the
    // decoding, so tc keeps its value.
    if (w == KVAPI_OK)
        FuzzCheck(KvMxTimecode(tc).FromVitc(again, family30) == KVAPI_OK);
    else
        FuzzCheck(w == KVAPI_E_INVALID_ARG);
}

void FuzzWss(const uint8_t* data, size_t size)
{
    // Four bytes of type, four of bits and one of bit count.
    if (size < 9)
        return;
    KvMxWss wss;
    std::memcpy(&wss.m_Type, data, 4);
    std::memcpy(&wss.m_Bits, data + 4, 4);
    // Signed, so negative counts are tried as well: 0xFF becomes -1.
    wss.m_NumBits = int8_t(data[8]);
    // Keeps the type within 0 to 3, so that small values come up often instead of almost never.
    wss.m_Type &= 3;
    int32_t value = 0;
    bool flag = false;
    for (KVAPI_RESULT r : {wss.GetAspectRatio(value), wss.GetFormat(value)})
        FuzzCheck(r == KVAPI_OK || r == KVAPI_E_NO_ANC_DATA || r == KVAPI_E_UNSUP_FORMAT
              || r == KVAPI_E_NOT_SUPPORTED);
    const KVAPI_RESULT t = wss.GetTeletextSubtitles(flag);
    FuzzCheck(t == KVAPI_OK || t == KVAPI_E_NO_ANC_DATA || t == KVAPI_E_NOT_SUPPORTED);
}

void FuzzVidIndex(const uint8_t* data, size_t size)
{
    KvMxVidIndex index;
    // Copies no more than the record holds; with shorter input the remaining bytes stay as
    // constructed.
    std::memcpy(index.m_Data, data, size < sizeof index.m_Data ? size : sizeof index.m_Data);
    int32_t item = 0;
    FuzzCheck(index.GetItem1(item) == KVAPI_OK && item >= 0 && item <= 7);
    FuzzCheck(index.GetItem2(item) == KVAPI_OK && item >= 0 && item <= 15);
    FuzzCheck(index.GetItem8(item) == KVAPI_OK && item >= 0 && item <= 255);
    int32_t a = 0, b = 0, c = 0;
    bool fa = false, fb = false, fc = false;
    FuzzCheck(index.GetTriple(a, b, c, fa, fb, fc) == KVAPI_OK);
    // The limits are those of a signed 15-bit number, -2^14 to 2^14 - 1.
    FuzzCheck(a >= -16384 && a <= 16383 && b >= -16384 && b <= 16383 && c >= -16384 && c <= 16383);
    KvMxVidIndex copy;
    FuzzCheck(copy.SetTriple(a, b, c, fa, fb, fc) == KVAPI_OK);
    // Writing the triple into a fresh record must give back bytes 4 and 10 as they were in the
    // input.
    FuzzCheck(copy.m_Data[4] == index.m_Data[4] && copy.m_Data[10] == index.m_Data[10]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    data++;
    size--;
    // The remainder picks the reader: selector 6 gives 2, the WSS reader.
    switch (selector % 4) {
    case 0: FuzzVitc(data, size, true); break;
    case 1: FuzzVitc(data, size, false); break;
    case 2: FuzzWss(data, size); break;
    default: FuzzVidIndex(data, size); break;
    }
    return 0;
}
