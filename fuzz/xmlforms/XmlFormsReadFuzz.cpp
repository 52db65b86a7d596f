// Text from the demodulation service through the statistic list reader, the stream-
// selection list reader and the scan-progress readers: one input byte per character.
// Counts in the text must never size an allocation or a loop beyond the elements present.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "KvScanProgress.h"
#include "KvStatistic.h"
#include "XmlForms/StatisticXml.h"
#include "FuzzCheck.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring text(data, data + size);

    KvStatistic* allocated = nullptr;
    int count = 0;
    const KVAPI_RESULT r = KvStatistic::ListFromXml(text, allocated, count);
    FuzzCheck(KvapiFailed(r) ? allocated == nullptr && count == 0 : allocated != nullptr && count >= 0);
    for (int i = 0; i < count; i++) {
        std::wstring again;
        allocated[i].ToXml(again);  // whatever was read can be written
    }
    delete[] allocated;

    KvStatistic mine[4];
    KvStatistic* array = mine;
    count = 4;
    const KVAPI_RESULT r2 = KvStatistic::ListFromXml(text, array, count);
    FuzzCheck(array == mine && count >= 0 && count <= 4);
    FuzzCheck(r2 != KVAPI_E_BUF_TOO_SMALL || count == 4);

    std::vector<KvStreamSelPars> selections;
    StreamSelParsListFromXml(text, selections);
    FuzzCheck(selections.size() <= size);

    KvBlindScanProgress blind;
    blind.FromXml(text);
    KvSpectrumScanProgress spectrum;
    spectrum.FromXml(text);
    return 0;
}
