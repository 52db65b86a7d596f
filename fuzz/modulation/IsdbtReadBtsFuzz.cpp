// Arbitrary bytes as a captured broadcast TS: the reader either refuses them or leaves a
// record that its own check accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KvModRecords.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    KvIsdbtPars p;
    if (p.ReadFromBts(data, static_cast<int>(size)) == KVAPI_OK) {
        int reason = 0;
        if (!p.m_ParsFilled || p.m_Multiplex || p.TotalSegments() > 39)
            std::abort();
        p.m_Multiplex = true;
        if (p.CheckValidity(reason) != KVAPI_OK)
            std::abort();
    }
    return 0;
}
