// One transmitter a blind scan found.
#pragma once

#include <cstdint>

namespace Kvapi {

struct KvTransmitter
{
    int64_t m_FreqHz = 0;
    int32_t m_ModType = 0;
    int32_t m_SymbolRate = 0;
};

} // namespace Kvapi
