// Text from the demodulation service and from applications through the readers of the
// demodulation parameter set and of the tuning parameters: one input byte per character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KvDemodPars.h"
#include "KvPar.h"

using namespace Kvapi;

namespace {

void CheckDemodFuzz(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring text(data, data + size);

    KvDemodPars pars;
    if (pars.FromXml(text) == KVAPI_OK) {
        // Whatever reads back writes, and the written form reads back to the same text.
        std::wstring again;
        CheckDemodFuzz(pars.ToXml(again) == KVAPI_OK);
        KvDemodPars back;
        CheckDemodFuzz(back.FromXml(again) == KVAPI_OK);
        std::wstring third;
        CheckDemodFuzz(back.ToXml(third) == KVAPI_OK && third == again);
    }
    pars.CheckValidity();
    KvDemodPars copy(pars);
    CheckDemodFuzz(copy.GetModType() == pars.GetModType());

    KvPar par;
    if (par.FromXml(text) == KVAPI_OK) {
        std::wstring again;
        CheckDemodFuzz(par.ToXml(again) == KVAPI_OK);
    }

    KvPar* made = nullptr;
    int count = 0;
    const KVAPI_RESULT r = KvParsFromXml(text, made, count);
    CheckDemodFuzz(r == KVAPI_OK ? made != nullptr && count >= 0 && static_cast<size_t>(count) <= size
                                 : made == nullptr && count == 0);
    delete[] made;

    KvPar room[3];
    KvPar* mine = room;
    count = 3;
    KvParsFromXml(text, mine, count);
    CheckDemodFuzz(mine == room && count >= 0 && count <= 3);
    return 0;
}
